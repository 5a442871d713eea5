#pragma once

#include <QByteArray>
#include <QString>

class PackageInventory;
class PackageVerifier;

// The documents of "list --json" and "verify --json" (docs/json.md).
// Schema goes up when a field changes meaning or goes; added fields keep it.
namespace JsonReport {

inline constexpr int Schema = 1;

// `verifier` has verified the inventory's package with content digests on:
// it supplies the SHA-256 of each entry (and, for verify, the findings and
// the integrity check).
QByteArray list(const PackageInventory &inventory, const PackageVerifier &verifier);
QByteArray verify(const PackageInventory &inventory, const PackageVerifier &verifier, bool accepted);
// For a package that cannot be read at all (missing, not a package name,
// shorter than its lead-in): "readable" false, the reason in "damage", no
// chunks; with a verifier (verify), its findings and "accepted" false.
QByteArray unreadable(const QString &path, const QString &reason, const PackageVerifier *verifier);

} // namespace JsonReport
