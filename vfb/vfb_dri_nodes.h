// What a KMS device of the simulator shows of itself outside its ioctls:
// the /dev/dri directory and the sysfs entries libdrm reads to enumerate
// devices (drmGetDevices2, drmOpenByName): /sys/dev/char/226:N/device with
// its drm/cardN directory, its subsystem link (a platform device) and its
// uevent. They are real files of the device directory ("dri/", "sys/"),
// and the interposer maps the system's paths onto them.
#ifndef KVID_VFB_DRI_NODES_H
#define KVID_VFB_DRI_NODES_H

#include <stddef.h>

namespace kvid_vfb {

constexpr int kDrmMajor = 226;

// Makes or removes the files of device num. 0 or -errno.
int make_dri_nodes(const char *dir, int num);
void remove_dri_nodes(const char *dir, int num);

// The file of dir that stands for path (/dev/dri, or any path under
// /sys/dev/char/226:*, which the real system's devices must not answer);
// false when path is none of these or the result does not fit.
bool dri_node_path(const char *dir, const char *path, char *out, size_t size);

}  // namespace kvid_vfb

#endif
