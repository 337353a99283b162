// The simulator's own files (state files, memory files, terminal masters)
// are opened with raw system calls, past the interposer: they must never be
// taken for a device, and they must work inside a signal trap.
#ifndef KVID_VFB_SYS_H
#define KVID_VFB_SYS_H

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvid_vfb {

inline int sys_open(const char *path, int flags, int mode = 0) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
inline void sys_close(int fd) { syscall(SYS_close, fd); }
inline int sys_fcntl(int fd, int cmd, long arg = 0) { return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg)); }
inline int sys_ioctl(int fd, unsigned long request, void *arg) {
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
inline bool sys_exists(const char *path) { return syscall(SYS_faccessat, AT_FDCWD, path, F_OK) == 0; }

}  // namespace kvid_vfb

#endif
