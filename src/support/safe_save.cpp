// Saving a named file without reaching through a planted link and without
// losing the old file: see safe_save.h.
#include "safe_save.h"

#include "messages.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvid_internal {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's MAXSYMLINKS

enum class Walk { found, missing, refused, failed };

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The kernel's rule for following a link (fs/namei.c may_follow_link): in a
// sticky, world-writable directory only a link of the follower or of the
// directory's owner is followed.
bool may_follow(const struct stat &link, const struct stat &dir) {
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// The root directory for an absolute path: the parent of the path's first
// component when that is a directory, else "/". (An emulator that maps
// absolute paths into a target's sysroot maps "/" itself there, but not
// the names it does not hold: this way the walk sees what the path's own
// lookup sees.)
int open_root(const char *path) {
    while (*path == '/') path++;
    char first[NAME_MAX + 2] = "/";
    size_t n = 0;
    while (path[n] && path[n] != '/' && n < NAME_MAX) {
        first[n + 1] = path[n];
        n++;
    }
    first[n + 1] = 0;
    if (n > 0) {
        const int top = open(first, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (top >= 0 && fstat(top, &st) == 0 && S_ISDIR(st.st_mode)) {
            const int root = openat(top, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(top);
            if (root >= 0) return root;
        } else if (top >= 0) {
            close(top);
        }
    }
    return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Walks `path` one component at a time from directory descriptors, checking
// every link met on the way; ends with the descriptor of the directory the
// last component lies in (*dir) and that component's name. errno is set
// when it gives Walk::failed.
Walk walk(const char *path, int *dir, char *name, size_t name_size, struct stat *st, char *why, size_t why_size) {
    char pending[2 * PATH_MAX + 2];
    const size_t length = strlen(path);
    if (length == 0) {
        errno = ENOENT;
        return Walk::failed;
    }
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return Walk::failed;
    }
    memcpy(pending, path, length + 1);
    *dir = pending[0] == '/' ? open_root(pending) : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir < 0) return Walk::failed;
    size_t at = 0;
    int links = 0;
    for (;;) {
        while (pending[at] == '/') at++;
        size_t end = at;
        while (pending[end] && pending[end] != '/') end++;
        size_t next = end;
        while (pending[next] == '/') next++;
        const bool last = pending[next] == 0;
        const bool slash_after = end != next;  // "name/": a directory is meant
        if (end == at || end - at >= name_size) {
            // "/", "dir/" or a name no file system takes.
            errno = end == at ? EISDIR : ENAMETOOLONG;
            return Walk::failed;
        }
        memcpy(name, pending + at, end - at);
        name[end - at] = 0;
        if (!strcmp(name, ".") || !strcmp(name, "..")) {
            if (last) {
                errno = EISDIR;
                return Walk::failed;
            }
            const int up = openat(*dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return Walk::failed;
            close(*dir);
            *dir = up;
            at = next;
            continue;
        }
        if (fstatat(*dir, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last && !slash_after) return Walk::missing;
            return Walk::failed;
        }
        if (S_ISLNK(st->st_mode)) {
            struct stat here;
            if (fstat(*dir, &here) != 0) return Walk::failed;
            if (!may_follow(*st, here)) {
                snprintf(why, why_size,
                         "the link %s in a sticky world-writable directory belongs to neither you nor the "
                         "directory's owner: not followed",
                         name);
                return Walk::refused;
            }
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return Walk::failed;
            }
            char target[PATH_MAX];
            const ssize_t n = readlinkat(*dir, name, target, sizeof target - 1);
            if (n < 0) return Walk::failed;
            if (n == 0) {
                errno = ENOENT;
                return Walk::failed;
            }
            // What is left of the path now goes on from the link's target.
            const size_t rest = strlen(pending + end);
            if (static_cast<size_t>(n) + rest + 1 > sizeof pending) {
                errno = ENAMETOOLONG;
                return Walk::failed;
            }
            memmove(pending + n, pending + end, rest + 1);
            memcpy(pending, target, static_cast<size_t>(n));
            at = 0;
            if (target[0] == '/') {
                const int root = open_root(pending);
                if (root < 0) return Walk::failed;
                close(*dir);
                *dir = root;
            }
            continue;
        }
        if (last && !slash_after) return Walk::found;
        if (!S_ISDIR(st->st_mode)) {
            errno = ENOTDIR;
            return Walk::failed;
        }
        if (last) {
            errno = EISDIR;
            return Walk::failed;
        }
        const int down = openat(*dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (down < 0) return Walk::failed;
        close(*dir);
        *dir = down;
        at = next;
    }
}

// "<name>.kvid-<pid>-<n>", the name cut so that the whole fits NAME_MAX.
void temp_name(char *out, size_t size, const char *name, long pid, unsigned n) {
    char suffix[48];
    const int s = snprintf(suffix, sizeof suffix, ".kvid-%ld-%u", pid, n);
    size_t keep = strlen(name);
    if (keep + static_cast<size_t>(s) > NAME_MAX) keep = NAME_MAX - static_cast<size_t>(s);
    snprintf(out, size, "%.*s%s", static_cast<int>(keep), name, suffix);
}

// The pid of a temporary file of `name`, or 0 when `entry` is not one.
long temp_owner(const char *entry, const char *name) {
    // The last ".kvid-": the name itself may hold one.
    const char *mark = nullptr;
    for (const char *p = strstr(entry, ".kvid-"); p; p = strstr(p + 1, ".kvid-")) mark = p;
    if (!mark) return 0;
    char *end;
    errno = 0;
    const long pid = strtol(mark + 6, &end, 10);
    if (errno || pid <= 0 || *end != '-') return 0;
    const unsigned long n = strtoul(end + 1, &end, 10);
    if (*end || n > 99) return 0;
    char expect[NAME_MAX + 1];
    temp_name(expect, sizeof expect, name, pid, static_cast<unsigned>(n));
    return strcmp(expect, entry) == 0 ? pid : 0;
}

}  // namespace

bool SafeSave::refuse(const char *text) {
    refused_ = true;
    if (text != why_) snprintf(why_, sizeof why_, "%s", text);
    close_fd(&dir_);
    return false;
}

bool SafeSave::open_in_place(const char *path, mode_t mode) {
    close_fd(&dir_);
    in_place_ = true;
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, mode);
    return fd_ >= 0;
}

void SafeSave::clear_stale() const {
    const int list = openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) return;
    DIR *d = fdopendir(list);
    if (!d) {
        close(list);
        return;
    }
    while (const dirent *e = readdir(d)) {
        const long pid = temp_owner(e->d_name, name_);
        if (pid == 0 || pid == getpid()) continue;
        // Only a file of this user whose maker is gone, and never what a
        // link leads to (unlinkat removes the name itself).
        struct stat st;
        if (fstatat(dir_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dir_, e->d_name, 0);
    }
    closedir(d);
}

bool SafeSave::open(const char *path, mode_t mode, How how) {
    finish(false);
    refused_ = in_place_ = failed_ = false;
    why_[0] = temp_[0] = 0;
    struct stat st;
    const Walk found = walk(path, &dir_, name_, sizeof name_, &st, why_, sizeof why_);
    if (found == Walk::refused) return refuse(why_);
    // What the kernel's own lookup of the path reaches (its link protection
    // included).
    const int walk_error = errno;
    struct stat seen;
    const int kernel = ::open(path, O_PATH | O_CLOEXEC);
    const int kernel_error = errno;
    const bool seen_ok = kernel >= 0 && fstat(kernel, &seen) == 0;
    if (kernel >= 0) close(kernel);
    // Not a regular file (a device, a pipe, also one behind /dev/stdout or
    // /proc/self/fd, whose link text names no path): written as it stands.
    if (seen_ok && !S_ISREG(seen.st_mode)) return open_in_place(path, mode);
    if (found == Walk::failed) {
        close_fd(&dir_);
        errno = walk_error;
        return false;
    }
    // It must be the file the walk reached.
    const bool same = found == Walk::found ? seen_ok && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino
                                           : kernel < 0 && kernel_error == ENOENT;
    if (!same) {
        if (kernel < 0 && kernel_error != ENOENT) {
            close_fd(&dir_);
            errno = kernel_error;
            return false;
        }
        return refuse("the path changed while it was being saved");
    }
    if (how == in_place_only) return open_in_place(path, mode);
    if (found == Walk::found) {
        // Refused where an open for writing would be refused.
        const int probe = openat(dir_, name_, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) {
            const int e = errno;
            close_fd(&dir_);
            errno = e;
            return false;
        }
        close(probe);
    }
    clear_stale();
    for (unsigned n = 0; fd_ < 0 && n < 100; n++) {
        temp_name(temp_, sizeof temp_, name_, static_cast<long>(getpid()), n);
        fd_ = openat(dir_, temp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd_ >= 0 || errno == EEXIST) continue;
        temp_[0] = 0;
        // No new file can be made there: the path is written as it stands.
        if (errno == EACCES || errno == EPERM) return open_in_place(path, mode);
        const int e = errno;
        close_fd(&dir_);
        errno = e;
        return false;
    }
    if (fd_ < 0) {
        temp_[0] = 0;
        close_fd(&dir_);
        errno = EEXIST;
        return false;
    }
    if (found == Walk::found) {
        // The owner first: giving a file away clears its set-id bits.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            if (fchown(fd_, st.st_uid, st.st_gid) != 0) {
            }  // where it may not be given, the new file's own owner stands
        }
        fchmod(fd_, st.st_mode & 07777);
    }
    return true;
}

bool SafeSave::write(const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0 && !failed_) {
        const ssize_t put = ::write(fd_, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            failed_ = true;
            error_ = put < 0 ? errno : ENOSPC;
            break;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return !failed_;
}

bool SafeSave::finish(bool keep) {
    if (fd_ < 0) {
        close_fd(&dir_);
        return false;
    }
    int error = failed_ ? error_ : errno;  // a failed write's, when the picture is not kept
    bool ok = keep && !failed_;
    if (ok && !in_place_ && fsync(fd_) != 0) {
        ok = false;
        error = errno;
    }
    if (close(fd_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    fd_ = -1;
    if (temp_[0]) {
        if (ok && renameat(dir_, temp_, dir_, name_) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok) unlinkat(dir_, temp_, 0);
        temp_[0] = 0;
    }
    close_fd(&dir_);
    errno = error;
    return ok;
}

bool save_open(SafeSave *save, const char *path, mode_t mode, const char *text, SafeSave::How how) {
    if (save->open(path, mode, how)) return true;
    if (save->refused()) msg("%s: %s\n", text, save->why());
    else perror_msg(text);
    return false;
}

bool save_finish(SafeSave *save, const char *operation, const char *path, bool leading) {
    if (save->fd() < 0) return false;
    const bool in_place = save->in_place();
    if (save->finish(true)) return true;
    msg("%skvid ERROR: (%s) %s: could not be written in whole (%s)%s%s", leading ? "\n" : "", operation, path,
        strerror(errno), in_place ? "" : "; the file is left as it was", leading ? "" : "\n");
    return false;
}

}  // namespace kvid_internal
