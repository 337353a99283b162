// The DRM/KMS device backend: a /dev/dri/cardN device behind the same calls
// the fbdev code makes. Each call answers like the fbdev system call it
// stands for (0, or -1 with errno; open gives a descriptor), so the layer
// above keeps its messages and its order of steps.
//
// The device shows one or two dumb buffers ("pages") in one pixel format;
// the mapping holds them one after the other, so that the virtual area is
// yres rows per page with line_length bytes per row, as on fbdev.
#ifndef KVID_DRM_H
#define KVID_DRM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device_ops.h"
#include "kvid.h"

namespace kvid_drm {

// "/dev/dri/..." paths are DRM devices.
inline bool is_drm_path(const char *path) { return path && strncmp(path, "/dev/dri/", 9) == 0; }
// True while fd is a DRM device opened here.
bool owns(int fd);
// Forgets a device whose descriptor was closed without close_device (a
// record brought up and put away by hand): fd is now another file's.
void forget(int fd);

// The operations table (device_ops.h). Opening becomes master, finds a
// connected connector, its encoder and CRTC and their current mode, makes
// the first page (XRGB8888), shows it (with the screen found copied into
// it) and keeps what the CRTC showed for the release; the record is kept to
// follow a change of the number of pages (fix.smem_len, mem_end). A mode
// request of another depth makes the pages anew in that format (EINVAL when
// the plane lacks it); yres_virtual 2 * yres adds a second page, yres drops
// it; yoffset 0 or yres flips to that page and waits for its vblank.
// Anything else (another resolution, horizontal panning) is EINVAL. The
// colour map is the CRTC's gamma LUT at C8; at the true-colour formats a map
// the device keeps but does not show (as fbdev drivers do), with the
// kernel's fb_cmap range rules. The pages map one after the other. Close
// shows again what the CRTC showed at open (framebuffer, position, mode,
// gamma), drops master, frees the pages and closes (safe in the signal
// trap); abandon leaves the pages, the CRTC, the gamma and master to the
// opener. The LUT taken as found is the one the release puts back: the LUT
// a killed program left is not kept. Damage goes to drivers that want
// DIRTYFB; a flush with none kept reports the whole visible page.
const kvid_device::Ops &ops();

}  // namespace kvid_drm

#endif
