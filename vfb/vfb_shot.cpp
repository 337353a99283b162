// The screenshot copy: see vfb_shot.h. Only system calls, since the kvid
// library's release may run in its signal trap.
#include "vfb_shot.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vfb_model.h"
#include "vfb_sys.h"

namespace kvid_vfb {

namespace {

// The device kvid-vfb wants a picture of, or -1; *dir the device directory.
int shot_device(const char **dir) {
    const char *num = getenv("KVID_VFB_SHOT");
    *dir = getenv("KVID_VFB_DIR");
    // An unset or empty variable gives -1, on which both entry points return before they use dir,
    // possibly null here.
    if (!num || !*num || !*dir || !**dir) return -1;
    return atoi(num);
}

bool in_graphics(const char *dir) {
    ConsoleState con;
    return load_console(dir, &con) && foreground(con).mode == KD_GRAPHICS;
}

bool marker(char *path, size_t size, const char *dir, const char *name) {
    // snprintf returns the length the whole path needs without its terminator, so a result equal
    // to size already means it was cut: 4096 bytes hold at most 4095 characters.
    return snprintf(path, size, "%s/shot/%s", dir, name) < static_cast<int>(size);
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void touch(const char *path) {
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// The device's state and memory into <dir>/shot/.
void copy_device(const char *dir, int num) {
    char shot[4096], from[4096], to[4096];
    DeviceState dev;
    if (!shot_dir(shot, sizeof shot, dir) || !load_device(dir, num, &dev)) return;
    // The result is not checked, since from the second copy on the directory is already there.
    mkdir(shot, 0755);
    if (!device_file(from, sizeof from, dir, num, ".mem") || !device_file(to, sizeof to, shot, num, ".mem")) return;
    int in = sys_open(from, O_RDONLY | O_CLOEXEC);
    // The target is opened only once the source is, so a missing memory file does not truncate an
    // earlier picture.
    int out = in < 0 ? -1 : sys_open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        char buf[16384];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, static_cast<size_t>(n)) != n) break;
        close(out);
    }
    if (in >= 0) close(in);
    // Stored under the same number as the .mem copy, so that load_device can read shot/ like any
    // device directory.
    store_device(shot, num, dev);
}

}  // namespace

bool shot_dir(char *path, unsigned long size, const char *dir) {
    return snprintf(path, size, "%s/shot", dir) < static_cast<int>(size);
}

void shot_on_hold() {
    const char *dir;
    int num = shot_device(&dir);
    if (num < 0 || !in_graphics(dir)) return;
    copy_device(dir, num);
    char fresh[4096];
    // Tells shot_on_console that the picture predates the write-back of the saved screen.
    if (marker(fresh, sizeof fresh, dir, "fresh")) touch(fresh);
}

void shot_on_console(int from, int to) {
    const char *dir;
    int num = shot_device(&dir);
    char fresh[4096], released[4096];
    if (num < 0 || !marker(fresh, sizeof fresh, dir, "fresh") || !marker(released, sizeof released, dir, "released"))
        return;
    if (from == KD_GRAPHICS && to == KD_TEXT) {
        // After a hold the device memory may already show the restored screen, and a second copy
        // would overwrite the program's picture with it.
        if (!exists(fresh)) copy_device(dir, num);
        unlink(fresh);
        // Comes after the copy, so whoever sees this marker does not find a picture still being
        // written.
        touch(released);
    } else if (from != KD_GRAPHICS && to == KD_GRAPHICS) {
        // A leftover "fresh" would make the next return to text skip its copy and keep the old
        // picture.
        unlink(fresh);
        unlink(released);
    }
}

}  // namespace kvid_vfb
