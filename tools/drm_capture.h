// What a KMS device shows, read without taking the device: no master, no
// mode set, no buffer of its own, so it works while another program (a
// display server, a kiosk) drives the display. The kernel gives a handle to
// the framebuffer a CRTC scans out (GETFB2, else GETFB) only to the master
// and to root (CAP_SYS_ADMIN); anyone else is told so.
#ifndef KVID_TOOLS_DRM_CAPTURE_H
#define KVID_TOOLS_DRM_CAPTURE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kvid_tools {

struct Screen {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, rows top down
};

// The visible screen of the output named (the kernel's connector name, as
// kvid_set_drm_output takes it; null or "" for the first connected one with
// a CRTC that shows a framebuffer). False with *why set.
bool capture_drm(const char *device, const char *output, Screen *screen, std::string *why);

}  // namespace kvid_tools

#endif
