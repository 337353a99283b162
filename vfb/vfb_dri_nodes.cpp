/*
 * Builds and removes the small tree of real files that stands in for a KMS device's /dev/dri
 * directory and sysfs entries, and translates system paths into that tree. Creation walks kDirs
 * from parent to child and then adds the card file, the uevent text and the subsystem link;
 * removal goes the opposite way. Both sides take their directories from the same table, so a
 * directory added there is made and removed alike. Nothing is held in memory between calls.
 */
#include "vfb_dri_nodes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vfb_sys.h"

namespace kvid_vfb {

namespace {

// The number is passed twice because the longest pattern has two %d; patterns that use fewer
// ignore the extra argument. A truncated result counts as failure, so no caller acts on a cut
// path.
bool format(char *out, size_t size, const char *fmt, const char *dir, int num) {
    int n = snprintf(out, size, fmt, dir, num, num);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The directories from the top down, then the files.
const char *const kDirs[] = {"%s/dri", "%s/sys", "%s/sys/bus", "%s/sys/bus/platform", "%s/sys/dev",
                             "%s/sys/dev/char", "%s/sys/dev/char/226:%d", "%s/sys/dev/char/226:%d/device",
                             "%s/sys/dev/char/226:%d/device/drm", "%s/sys/dev/char/226:%d/device/drm/card%d"};

}  // namespace

int make_dri_nodes(const char *dir, int num) {
    char path[4096];
    for (const char *d : kDirs) {
        if (!format(path, sizeof path, d, dir, num)) return -ENAMETOOLONG;
        // An existing directory is accepted, since the upper levels are shared by the devices
        // under dir.
        if (mkdir(path, 0755) && errno != EEXIST) return -errno;
    }
    if (!format(path, sizeof path, "%s/dri/card%d", dir, num)) return -ENAMETOOLONG;
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    sys_close(fd);
    // A platform device named after the simulator, as a device-tree node.
    static const char uevent[] =
        "DRIVER=kvid-vfb\nOF_NAME=kvid-vfb\nOF_FULLNAME=/kvid-vfb\nOF_COMPATIBLE_0=kvid,vfb\n"
        "OF_COMPATIBLE_N=1\nMODALIAS=of:Nkvid-vfbT(null)Ckvid,vfb\n";
    if (!format(path, sizeof path, "%s/sys/dev/char/226:%d/device/uevent", dir, num)) return -ENAMETOOLONG;
    fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    bool written = write(fd, uevent, sizeof uevent - 1) == static_cast<ssize_t>(sizeof uevent - 1);
    sys_close(fd);
    if (!written) return -EIO;
    if (!format(path, sizeof path, "%s/sys/dev/char/226:%d/device/subsystem", dir, num)) return -ENAMETOOLONG;
    // symlink fails with EEXIST on an existing name, so a link left by an earlier call goes first.
    unlink(path);
    // The target is relative to the link's own directory: four levels up from
    // sys/dev/char/226:N/device is sys, which gives sys/bus/platform inside the same tree.
    return symlink("../../../../bus/platform", path) ? -errno : 0;
}

// The files go first because rmdir refuses a directory that is not empty.
void remove_dri_nodes(const char *dir, int num) {
    char path[4096];
    if (format(path, sizeof path, "%s/dri/card%d", dir, num)) unlink(path);
    if (format(path, sizeof path, "%s/sys/dev/char/226:%d/device/uevent", dir, num)) unlink(path);
    if (format(path, sizeof path, "%s/sys/dev/char/226:%d/device/subsystem", dir, num)) unlink(path);
    // Bottom up; a directory another device still uses stays.
    for (size_t i = sizeof kDirs / sizeof kDirs[0]; i-- > 0;)
        if (format(path, sizeof path, kDirs[i], dir, num)) rmdir(path);
}

// The /sys path is appended whole to dir: with dir /tmp/v, /sys/dev/char/226:0/device becomes
// /tmp/v/sys/dev/char/226:0/device. A card path such as /dev/dri/card0 gives false here.
bool dri_node_path(const char *dir, const char *path, char *out, size_t size) {
    if (!dir || !path) return false;
    const char *rest;
    if (!strcmp(path, "/dev/dri") || !strcmp(path, "/dev/dri/"))
        rest = "/dri";
    else if (!strncmp(path, "/sys/dev/char/226:", 18))
        rest = path;
    else
        return false;
    int n = snprintf(out, size, "%s%s", dir, rest);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace kvid_vfb
