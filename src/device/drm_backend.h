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

#include "kvid.h"

namespace kvid_drm {

// "/dev/dri/..." paths are DRM devices.
bool is_drm_path(const char *path);
// True while fd is a DRM device opened here.
bool owns(int fd);
// Forgets a device whose descriptor was closed without close_device (a
// record brought up and put away by hand): fd is now another file's.
void forget(int fd);

// Opens the device, becomes master, finds a connected connector, its
// encoder and CRTC and their current mode, makes the first page (XRGB8888),
// shows it (with the screen found copied into it) and keeps what the CRTC
// showed for the release. A descriptor, or -1 with errno. The record is kept
// to follow a change of the number of pages (fix.smem_len, mem_end).
int open_device(kvid *fb, const char *path);
// The screen information of the current mode and pages.
int get_fix(int fd, fb_fix_screeninfo *fix);
int get_var(int fd, fb_var_screeninfo *var);
// A mode request: another depth makes the pages anew in that format (EINVAL
// when the plane lacks it); yres_virtual 2 * yres adds a second page, yres
// drops it; yoffset 0 or yres flips to that page and waits for its vblank.
// Anything else (another resolution, horizontal panning) is EINVAL.
int put_var(int fd, fb_var_screeninfo *var);
// The colour map: at C8 the CRTC's gamma LUT; at the true-colour formats a
// map the device keeps but does not show (as fbdev drivers do). The kernel's
// fb_cmap range rules.
int get_cmap(int fd, fb_cmap *cmap);
int put_cmap(int fd, const fb_cmap *cmap);
// The pages, mapped one after the other; MAP_FAILED with errno.
void *map(int fd, size_t len);
int unmap(int fd, void *mem, size_t len);
// Shows again what the CRTC showed at open (framebuffer, position, mode,
// gamma), drops master, frees the pages and closes. Safe in the signal trap.
int close_device(int fd);
// Closes a descriptor this process got from the one that opened the device
// (a forked child): the mapping goes and the descriptor closes, but the
// pages, the CRTC, the gamma and master stay the opener's.
int abandon(int fd);
// The gamma LUT found at open (size entries per channel, at most 256);
// -1 with ENOTTY when the CRTC has none.
int found_lut(int fd, uint16_t (*lut)[256], uint32_t *size);
// Writes lut as the CRTC's gamma and takes it as the one found, so that the
// release puts it back: the LUT a killed program left is not kept.
int take_found_lut(int fd, const uint16_t (*lut)[256], uint32_t size);
// Tells a driver that needs it (DIRTYFB) what changed on the visible page:
// the damage kept since the last report, or the whole page when none was.
int flush(int fd);
// Automatic reports after each drawing call on or off; turning it on sends
// what was kept. Nothing on a device that is not DRM.
int set_auto_flush(int fd, bool on);

}  // namespace kvid_drm

#endif
