// Interposers for the libc calls that write to the file system by name.
// C, not C++: the definitions must match glibc's declarations exactly, and
// C has no exception specifications to disagree about.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
// Must stand before the first system header: it makes RTLD_NEXT, renameat2 and the 64-bit variants
// visible. With the two macros above undefined, the headers neither wrap open() inline nor
// redirect it to open64(), so both can be defined here.
#define _GNU_SOURCE 1

#include "fuzz/write_guard.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

// Canonical path of the permitted directory, with its length kept for the prefix test in check().
// It must be set before arming: with an empty one, any absolute path would count as inside.
static char g_allowed[PATH_MAX];
static size_t g_allowedLength;
// Atomic because guarded calls can come from any thread.
static atomic_int g_armed;

// realpath removes links and dots, so that the result compares with what resolve() delivers. The
// directory must therefore exist already.
void vexWriteGuardAllow(const char *directory)
{
    if (!realpath(directory, g_allowed)) {
        fprintf(stderr, "write guard: cannot resolve %s\n", directory);
        abort();
    }
    g_allowedLength = strlen(g_allowed);
}

// A plain switch that does not nest: one call with 0 disarms, however often it was armed.
void vexWriteGuardArm(int armed) { atomic_store(&g_armed, armed); }

// The directory a relative name starts from.
static int baseOf(int dirfd, char *out)
{
    // The special value AT_FDCWD is no real descriptor and has no entry in /proc/self/fd.
    if (dirfd == AT_FDCWD)
        return getcwd(out, PATH_MAX) != NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    // readlink does not terminate its result, hence the byte held back for the NUL.
    const ssize_t n = readlink(link, out, PATH_MAX - 1);
    // A bad descriptor makes the name unresolvable, which check() treats as outside.
    if (n < 0)
        return 0;
    out[n] = '\0';
    return 1;
}

static int join(char *out, const char *dir, const char *name)
{
    // snprintf returns the length it needed, so a value of PATH_MAX or more means the path was
    // cut; a cut path must not be judged. The output must not overlap the inputs.
    const int n = snprintf(out, PATH_MAX, "%s/%s", dir, name);
    return n > 0 && n < PATH_MAX;
}

// Canonical form of an absolute path whose tail may not exist yet: the
// deepest existing ancestor resolved, the rest appended as it stands.
static int canonicalAncestor(const char *path, char *out)
{
    // A private copy, because the loop shortens it at each slash.
    char work[PATH_MAX];
    snprintf(work, sizeof work, "%s", path);
    char rest[PATH_MAX] = "";
    // With only /box present, /box/a/b fails and moves "b" to rest, /box/a fails and makes it
    // "a/b", then /box resolves and the result is /box/a/b.
    for (;;) {
        if (realpath(work, out)) {
            if (rest[0] && strlen(out) + strlen(rest) + 1 < PATH_MAX) {
                // The root already ends in a slash.
                if (strcmp(out, "/") != 0)
                    strcat(out, "/");
                strcat(out, rest);
            }
            return 1;
        }
        char *slash = strrchr(work, '/');
        // Nothing but a missing name directly under the root is left, and the path counts as
        // unresolvable.
        if (!slash || slash == work)
            return 0;
        // Built in a second buffer, because snprintf must not read from the buffer it writes to.
        char tail[PATH_MAX];
        snprintf(tail, sizeof tail, "%s%s%s", slash + 1, rest[0] ? "/" : "", rest);
        snprintf(rest, sizeof rest, "%s", tail);
        *slash = '\0';
    }
}

// Where a call on (dirfd, name) lands: the parent resolved, and the last
// component followed too when the call follows links (a dangling link
// names the file that a create would make).
static int resolve(int dirfd, const char *name, int followLast, char *out)
{
    char path[PATH_MAX];
    if (name[0] == '/') {
        snprintf(path, sizeof path, "%s", name);
    } else {
        char base[PATH_MAX];
        // An absolute name ignores dirfd, as the kernel does; a relative one needs its base.
        if (!baseOf(dirfd, base) || !join(path, base, name))
            return 0;
    }
    // Each round splits off the last component and, if it is a link to follow, starts again with
    // the link's target. Forty matches the limit Linux itself sets on links in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        char parent[PATH_MAX];
        snprintf(parent, sizeof parent, "%s", path);
        char *slash = strrchr(parent, '/');
        const char *last = slash ? slash + 1 : parent;
        char lastName[PATH_MAX];
        // Copied out before parent is changed below, since last points into it.
        snprintf(lastName, sizeof lastName, "%s", last);
        if (slash == parent)
            snprintf(parent, sizeof parent, "/");
        else if (slash)
            *slash = '\0';
        char resolvedParent[PATH_MAX];
        // Links in the parent are followed even when the call does not follow the last component,
        // because the kernel does so too.
        if (!canonicalAncestor(parent, resolvedParent))
            return 0;
        // These endings name a directory and not an entry in it, so the whole path is resolved:
        // /box/a/.. becomes /box, and a climb out of the directory shows.
        if (strcmp(lastName, ".") == 0 || strcmp(lastName, "..") == 0 || lastName[0] == '\0') {
            char whole[PATH_MAX];
            return join(whole, resolvedParent, lastName) && canonicalAncestor(whole, out);
        }
        // An empty string stands for the root, so that "/" and "x" give "/x" and not "//x".
        if (!join(out, strcmp(resolvedParent, "/") == 0 ? "" : resolvedParent, lastName))
            return 0;
        struct stat info;
        // lstat looks at the link itself. A name that does not exist yet is already the answer:
        // the call would create it there.
        if (!followLast || lstat(out, &info) != 0 || !S_ISLNK(info.st_mode))
            return 1;
        char target[PATH_MAX];
        const ssize_t n = readlink(out, target, sizeof target - 1);
        if (n < 0)
            return 1;
        target[n] = '\0';
        // A relative target counts from the directory holding the link: "../etc/x" in /box leads
        // to /box/../etc/x, and the next round finds /etc/x.
        if (target[0] == '/')
            snprintf(path, sizeof path, "%s", target);
        else if (!join(path, resolvedParent, target))
            return 0;
    }
    return 1; // a loop of links: the call fails with ELOOP
}

// Called by the wrappers before the real function, so a forbidden write is stopped before it
// happens. A null or empty name is passed on, and the real call reports its own error.
static void check(const char *call, int dirfd, const char *name, int followLast)
{
    if (!atomic_load(&g_armed) || !name || !name[0])
        return;
    // Resolving a name that does not exist sets errno, and the guarded call should leave no trace
    // of that in its caller.
    const int saved = errno;
    char where[PATH_MAX];
    const int known = resolve(dirfd, name, followLast, where);
    // The character after the prefix must be a slash or the end: with /tmp/w1 allowed,
    // /tmp/w1/box/x is inside and /tmp/w10/x is not.
    const int inside = known && strncmp(where, g_allowed, g_allowedLength) == 0 &&
                       (where[g_allowedLength] == '/' || where[g_allowedLength] == '\0');
    if (!inside) {
        // Disarmed first, so that writes made while the process goes down, such as a crash handler
        // saving the input, do not end up here again.
        atomic_store(&g_armed, 0);
        fprintf(stderr, "\n*** write outside the sandbox: %s(\"%s\") -> %s (allowed: %s)\n", call, name,
                known ? where : "(unresolvable)", g_allowed);
        abort();
    }
    errno = saved;
}

// O_RDONLY is 0, so a plain read with O_CLOEXEC or O_DIRECTORY gives 0, while O_RDONLY with
// O_CREAT counts as a write.
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

// The next definition of the call: libc's.
#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) \
        real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static mode_t modeArgument(int flags, va_list args)
{
    // The caller passes a mode only with these flags, and reading an absent argument is undefined.
    // The bare __O_TMPFILE bit is tested because O_TMPFILE also contains O_DIRECTORY, which would
    // match ordinary directory opens.
    return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

// The pattern of all wrappers: check the name, look up the real function on first use, forward the
// arguments unchanged. Opens for reading are not checked.
int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags))
        check("open", AT_FDCWD, path, !(flags & O_NOFOLLOW));
    REAL(open);
    return real_open(path, flags, mode);
}

// A symbol of its own, which code built for 64-bit file offsets calls directly; guarding open()
// alone would miss it.
int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags))
        check("open64", AT_FDCWD, path, !(flags & O_NOFOLLOW));
    REAL(open64);
    return real_open64(path, flags, mode);
}

// Here a relative name counts from dirfd, so the descriptor goes to the check as well.
int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags))
        check("openat", dirfd, path, !(flags & O_NOFOLLOW));
    REAL(openat);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags))
        check("openat64", dirfd, path, !(flags & O_NOFOLLOW));
    REAL(openat64);
    return real_openat64(dirfd, path, flags, mode);
}

// Amounts to an open with O_CREAT, O_WRONLY and O_TRUNC, so there are no flags to test and a final
// link is followed.
int creat(const char *path, mode_t mode)
{
    check("creat", AT_FDCWD, path, 1);
    REAL(creat);
    return real_creat(path, mode);
}

// A link as last component is not followed: mkdir fails with EEXIST, so the name itself is judged.
int mkdir(const char *path, mode_t mode)
{
    check("mkdir", AT_FDCWD, path, 0);
    REAL(mkdir);
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    check("mkdirat", dirfd, path, 0);
    REAL(mkdirat);
    return real_mkdirat(dirfd, path, mode);
}

// Both names change, one disappearing and the other being replaced, so both must lie inside. Links
// are moved as links.
int rename(const char *from, const char *to)
{
    check("rename", AT_FDCWD, from, 0);
    check("rename", AT_FDCWD, to, 0);
    REAL(rename);
    return real_rename(from, to);
}

// Each name has its own base descriptor, and the pairs must not be mixed up.
int renameat(int fromfd, const char *from, int tofd, const char *to)
{
    check("renameat", fromfd, from, 0);
    check("renameat", tofd, to, 0);
    REAL(renameat);
    return real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags)
{
    check("renameat2", fromfd, from, 0);
    check("renameat2", tofd, to, 0);
    REAL(renameat2);
    return real_renameat2(fromfd, from, tofd, to, flags);
}

// Removes the link and not its target, so a link inside may be deleted wherever it points.
int unlink(const char *path)
{
    check("unlink", AT_FDCWD, path, 0);
    REAL(unlink);
    return real_unlink(path);
}

// AT_REMOVEDIR changes what may be removed, not which name is meant, so the flags do not matter to
// the check.
int unlinkat(int dirfd, const char *path, int flags)
{
    check("unlinkat", dirfd, path, 0);
    REAL(unlinkat);
    return real_unlinkat(dirfd, path, flags);
}

int rmdir(const char *path)
{
    check("rmdir", AT_FDCWD, path, 0);
    REAL(rmdir);
    return real_rmdir(path);
}

// Only the place of the new link is checked, as target is mere text at this point. A later write
// through the link is judged by where it leads.
int symlink(const char *target, const char *path)
{
    check("symlink", AT_FDCWD, path, 0);
    REAL(symlink);
    return real_symlink(target, path);
}

int symlinkat(const char *target, int dirfd, const char *path)
{
    check("symlinkat", dirfd, path, 0);
    REAL(symlinkat);
    return real_symlinkat(target, dirfd, path);
}

int link(const char *from, const char *to)
{
    check("link", AT_FDCWD, to, 0);
    REAL(link);
    return real_link(from, to);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags)
{
    check("linkat", tofd, to, 0);
    REAL(linkat);
    return real_linkat(fromfd, from, tofd, to, flags);
}

// A mode change passes through a final link to its target, hence the 1.
int chmod(const char *path, mode_t mode)
{
    check("chmod", AT_FDCWD, path, 1);
    REAL(chmod);
    return real_chmod(path, mode);
}

// The flag decides whether the link or its target is meant, and the check has to follow the same
// choice.
int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    check("fchmodat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    REAL(fchmodat);
    return real_fchmodat(dirfd, path, mode, flags);
}

int chown(const char *path, uid_t uid, gid_t gid)
{
    check("chown", AT_FDCWD, path, 1);
    REAL(chown);
    return real_chown(path, uid, gid);
}

// Changes the owner of the link itself, hence 0 where chown passes 1.
int lchown(const char *path, uid_t uid, gid_t gid)
{
    check("lchown", AT_FDCWD, path, 0);
    REAL(lchown);
    return real_lchown(path, uid, gid);
}

int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags)
{
    check("fchownat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    REAL(fchownat);
    return real_fchownat(dirfd, path, uid, gid, flags);
}

// Setting timestamps changes the file without opening it, so the check in open() would not see it.
int utime(const char *path, const struct utimbuf *times)
{
    check("utime", AT_FDCWD, path, 1);
    REAL(utime);
    return real_utime(path, times);
}

int utimes(const char *path, const struct timeval times[2])
{
    check("utimes", AT_FDCWD, path, 1);
    REAL(utimes);
    return real_utimes(path, times);
}

// Acts on the link itself, unlike utimes.
int lutimes(const char *path, const struct timeval times[2])
{
    check("lutimes", AT_FDCWD, path, 0);
    REAL(lutimes);
    return real_lutimes(path, times);
}

int futimesat(int dirfd, const char *path, const struct timeval times[2])
{
    // A null path changes the descriptor's own file: already opened, already checked.
    if (path)
        check("futimesat", dirfd, path, 1);
    REAL(futimesat);
    return real_futimesat(dirfd, path, times);
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags)
{
    check("utimensat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
    REAL(utimensat);
    return real_utimensat(dirfd, path, times, flags);
}

// Alters the content by name without an open, so it needs its own check.
int truncate(const char *path, off_t length)
{
    check("truncate", AT_FDCWD, path, 1);
    REAL(truncate);
    return real_truncate(path, length);
}

int truncate64(const char *path, off64_t length)
{
    check("truncate64", AT_FDCWD, path, 1);
    REAL(truncate64);
    return real_truncate64(path, length);
}

// Extended attributes belong to the file a final link leads to; the variant with the leading l
// below touches the link's own.
int setxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
    check("setxattr", AT_FDCWD, path, 1);
    REAL(setxattr);
    return real_setxattr(path, name, value, size, flags);
}

int lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
    check("lsetxattr", AT_FDCWD, path, 0);
    REAL(lsetxattr);
    return real_lsetxattr(path, name, value, size, flags);
}

int removexattr(const char *path, const char *name)
{
    check("removexattr", AT_FDCWD, path, 1);
    REAL(removexattr);
    return real_removexattr(path, name);
}

int lremovexattr(const char *path, const char *name)
{
    check("lremovexattr", AT_FDCWD, path, 0);
    REAL(lremovexattr);
    return real_lremovexattr(path, name);
}

// Creates the name and fails when anything, even a dangling link, already has it, so nothing is
// followed.
int mknod(const char *path, mode_t mode, dev_t dev)
{
    check("mknod", AT_FDCWD, path, 0);
    REAL(mknod);
    return real_mknod(path, mode, dev);
}

int mknodat(int dirfd, const char *path, mode_t mode, dev_t dev)
{
    check("mknodat", dirfd, path, 0);
    REAL(mknodat);
    return real_mknodat(dirfd, path, mode, dev);
}

int mkfifo(const char *path, mode_t mode)
{
    check("mkfifo", AT_FDCWD, path, 0);
    REAL(mkfifo);
    return real_mkfifo(path, mode);
}

int mkfifoat(int dirfd, const char *path, mode_t mode)
{
    check("mkfifoat", dirfd, path, 0);
    REAL(mkfifoat);
    return real_mkfifoat(dirfd, path, mode);
}

// Checked with the X characters still in place: they stand in the last component, so the directory
// being judged is the final one. The file is created exclusively, so no existing link is followed.
int mkstemp(char *pattern)
{
    check("mkstemp", AT_FDCWD, pattern, 0);
    REAL(mkstemp);
    return real_mkstemp(pattern);
}

int mkostemp(char *pattern, int flags)
{
    check("mkostemp", AT_FDCWD, pattern, 0);
    REAL(mkostemp);
    return real_mkostemp(pattern, flags);
}

// The same reasoning as for mkstemp, with a directory as the result.
char *mkdtemp(char *pattern)
{
    check("mkdtemp", AT_FDCWD, pattern, 0);
    REAL(mkdtemp);
    return real_mkdtemp(pattern);
}
