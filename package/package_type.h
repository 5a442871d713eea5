#pragma once

// The package type code of the header chunk: which parts of the device an
// update writes.
enum PackageType : int {
    BOOT_AND_SERVICE_PACKAGE = 1, // boot loader and service-system images
    SYSTEM_PACKAGE = 2,           // scripts and the system partitions
    FULL_PACKAGE = 3,             // both
};

inline constexpr bool isKnownPackageType(int type) { return type >= BOOT_AND_SERVICE_PACKAGE && type <= FULL_PACKAGE; }
inline constexpr bool writesBootAndService(int type) { return type == BOOT_AND_SERVICE_PACKAGE || type == FULL_PACKAGE; }
inline constexpr bool writesSystemPart(int type) { return type == SYSTEM_PACKAGE || type == FULL_PACKAGE; }
// A system-only package must carry "pre.sh", "clean.sh" and "post.sh"; other
// types run each of them only when the package has it.
inline constexpr bool requiresSystemScripts(int type) { return type == SYSTEM_PACKAGE; }
// The scripts the install sequence runs by name, each with one empty argument.
inline constexpr const char *SystemScripts[] = {"pre.sh", "clean.sh", "post.sh"};
