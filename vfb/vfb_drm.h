// The virtual framebuffer's KMS device: what a small DRM display driver
// answers on /dev/dri/cardN (one connector, encoder, CRTC and primary plane,
// dumb buffers, framebuffers, page flips with vblank events, master, dirty
// rectangles, a gamma LUT), and the files of a device directory that hold it.
//
// Per device number N the directory holds "cardN" (the state below) and one
// "cardN.bo<id>" memory file per buffer object. The console's framebuffer
// (what the kernel's fbdev emulation shows) is object 1, made with the device.
#ifndef KVID_VFB_DRM_H
#define KVID_VFB_DRM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace kvid_vfb {

// Pixel formats a plane may list (bit set in DrmConfig::formats).
enum DrmFormatBit : uint32_t { DrmXrgb8888 = 1, DrmRgb565 = 2, DrmC8 = 4 };

struct DrmConfig {
    uint32_t width, height;  // the one mode the (first) connector offers
    uint32_t formats;        // DrmFormatBit set of the primary plane
    uint32_t gamma_size;     // 0: the CRTC has no gamma LUT (SETGAMMA gives ENOSYS)
    uint32_t dirty;          // 1: the driver shows a buffer only after DIRTYFB (virtio-gpu, udl)
    uint32_t pitch_align;    // dumb buffer pitch rounded up to this (0: width * cpp)
    uint32_t vblank_us;      // vblank period (16667 for 60 Hz)
    uint32_t console;        // 1: a console framebuffer is shown at start and after the last close
    uint32_t console_bpp;    // the console framebuffer's depth (the fbdev emulation's
                             // preferred_bpp): 32 XRGB8888, 16 RGB565 or 8 C8
    // The outputs, each a connector with its encoder, CRTC and primary
    // plane: one (type connector_type), or two (a board's LVDS panel of
    // width x height and an HDMI output of second_width x second_height).
    uint32_t outputs;
    uint32_t connector_type;  // DRM_MODE_CONNECTOR_*, of the only output
    uint32_t second_width, second_height;
    // The primary planes' "rotation" property: the DRM_MODE_ROTATE_* bits
    // offered (rotate-0 always among them), 0 for no property.
    uint32_t rotations;
};

constexpr uint32_t kDrmMaxOutputs = 2;

// The default: 640x480 at 60 Hz, XRGB8888, RGB565 and C8, a 256-entry gamma
// LUT, a console framebuffer at 32 bpp, no dirty rectangles needed.
DrmConfig drm_default_config();

// Makes device N of dir (replacing one there). 0 or -errno.
int create_drm_device(const char *dir, int num, const DrmConfig &cfg);
void remove_drm_device(const char *dir, int num);
bool drm_device_exists(const char *dir, int num);

// What the device shows now (a due page flip counts as done), as 24-bit
// 0xRRGGBB pixels, row by row. False when there is no device. A disabled
// CRTC shows black at the mode's size.
struct DrmPicture {
    uint32_t width = 0, height = 0;
    uint32_t *pixels = nullptr;  // malloc'ed, free() it
};
bool drm_scanout(const char *dir, int num, DrmPicture *picture);
// The same for the CRTC of output 0 or 1.
bool drm_scanout_output(const char *dir, int num, uint32_t output, DrmPicture *picture);
// The last picture a program showed before its files were closed (when
// the program ran with KVID_VFB_SHOT set): false when there is none.
bool drm_last_picture(const char *dir, int num, DrmPicture *picture);
void drm_forget_last_picture(const char *dir, int num);

// What a test may read of the state: the framebuffer the CRTC shows, the
// console's framebuffer, the master, the open files, DIRTYFB calls and the
// union of their rectangles since the device was made, completed flips.
struct DrmReport {
    uint32_t crtc_fb, console_fb, mode_valid;
    uint32_t master;         // file id of the master, 0 when none
    uint32_t open_files;
    uint32_t objects;        // buffer objects alive, the console's included
    uint32_t framebuffers;   // framebuffers alive, the console's included
    uint32_t dirty_calls;
    uint32_t dirty_x1, dirty_y1, dirty_x2, dirty_y2;
    // The last DIRTYFB: its framebuffer, its number of clips (0: the whole
    // framebuffer) and its first clip (x2, y2 exclusive).
    uint32_t last_fb, last_clips;
    uint32_t last_x1, last_y1, last_x2, last_y2;
    // All of the last DIRTYFB's clips, as given (x2, y2 exclusive), up to
    // kReportClips of them.
    static constexpr uint32_t kReportClips = 256;
    struct Clip {
        uint16_t x1, y1, x2, y2;
    } last_list[kReportClips];
    uint32_t flips;          // page flips completed
    uint32_t flips_early;    // events read before their vblank (never, if the model holds)
    uint32_t second_crtc_fb;  // what the second output's CRTC shows (0: off or none)
    uint16_t gamma_red[256], gamma_green[256], gamma_blue[256];
    uint32_t plane_rotation;  // the first output's plane: its DRM_MODE_ROTATE_* value
};
bool drm_report(const char *dir, int num, DrmReport *report);
// Fault injection: from call after+1 of request (a DRM_IOCTL_*) on, that
// call fails with err; err 0 heals.
bool drm_fail(const char *dir, int num, unsigned long request, int err, unsigned after = 0);

// The interposer's entry points for /dev/dri/cardN descriptors.
bool drm_path(const char *path, int *num);
int drm_open(const char *dir, int num, int flags);  // a descriptor, or -1 with errno
bool drm_fd(int fd);
int drm_num(int fd);  // the device number of a DRM descriptor, -1 for another
int drm_ioctl(int fd, unsigned long request, void *arg);  // 0, or -1 with errno
void *drm_mmap(void *addr, size_t len, int prot, int flags, int fd, int64_t off);
void drm_close(int fd);  // before the descriptor itself is closed

}  // namespace kvid_vfb

#endif
