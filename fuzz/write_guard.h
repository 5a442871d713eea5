#pragma once

// While armed, every call that creates, changes or removes a file by name
// (open for writing, mkdir, rename, unlink, symlink, chmod, chown, utimes,
// xattrs, mknod, ...) is checked against one allowed directory; a write
// anywhere else prints what was attempted and aborts the process, so that
// the fuzzer keeps the input. The calls are interposed by this executable:
// link write_guard.c into harnesses only.
#ifdef __cplusplus
extern "C" {
#endif

// The directory writes may go below; its canonical form is taken now.
void vexWriteGuardAllow(const char *directory);
void vexWriteGuardArm(int armed);

#ifdef __cplusplus
}

// Armed for its lifetime.
struct ArmedWriteGuard {
    ArmedWriteGuard() { vexWriteGuardArm(1); }
    ~ArmedWriteGuard() { vexWriteGuardArm(0); }
    ArmedWriteGuard(const ArmedWriteGuard &) = delete;
    ArmedWriteGuard &operator=(const ArmedWriteGuard &) = delete;
};
#endif
