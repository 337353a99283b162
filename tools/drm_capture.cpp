// Reading a KMS device's screen: see drm_capture.h.
#include "drm_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "drm_output.h"
#include "drm_plane.h"
#include "drm_props.h"
#include "drm_uapi.h"

namespace kvid_tools {

#if !KVID_HAVE_DRM

// Copies the framebuffer that one CRTC is scanning out into a Screen of 0xRRGGBB pixels. With DRM
// support, capture_drm opens the device, find_crtc picks the CRTC, the kernel describes its
// framebuffer and gives a GEM handle, and a dumb-buffer mapping of that handle is decoded row by
// row. The plane's rotation is read before the size checks, because a quarter turn swaps the
// sides, and is applied last, by scan_out. Each return after the handle is obtained closes it
// first. Without DRM support the capture only sets *why and returns false.
bool capture_drm(const char *, const char *, Screen *, std::string *why) {
    *why = "this build of kvid has no DRM support (the kernel's DRM headers were missing)";
    return false;
}

#else

namespace {

// DRM structures carry user pointers as 64-bit integers whatever the word size of the process, and
// going through uintptr_t widens a 32-bit address without sign extension.
template <typename T>
uint64_t ptr(T *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// Retries a call that was interrupted or told to try again, at most 64 times, so a device that
// keeps answering EAGAIN cannot hang the capture. On failure errno is still the last ioctl's,
// which the strerror messages of the callers rely on.
int call(int fd, unsigned long request, void *arg) {
    for (int tries = 0; tries < 64; ++tries) {
        int r = ioctl(fd, request, arg);
        if (r == 0 || (errno != EINTR && errno != EAGAIN)) return r;
    }
    return -1;
}

// A descriptor closed at the end of the capture, whatever path it takes.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The CRTC of the output asked for: connected, with a framebuffer shown.
bool find_crtc(int fd, const char *output, drm_mode_crtc *crtc, std::string *why) {
    uint32_t connectors[32];
    drm_mode_card_res res{};
    res.connector_id_ptr = ptr(connectors);
    res.count_connectors = 32;
    if (call(fd, DRM_IOCTL_MODE_GETRESOURCES, &res)) {
        *why = std::string("it is no KMS device: ") + strerror(errno);
        return false;
    }
    const bool named = output && *output;
    // The kernel fills in no more ids than there is room for but sets count_connectors to the
    // number it has, hence the second bound.
    for (uint32_t i = 0; i < res.count_connectors && i < 32; ++i) {
        drm_mode_get_connector con{};
        con.connector_id = connectors[i];
        // A connection of 1 is the kernel's "connected". A connector that cannot be read is passed
        // over like an unplugged one.
        if (call(fd, DRM_IOCTL_MODE_GETCONNECTOR, &con) || con.connection != 1) continue;
        char name[48];
        kvid_drm::connector_name(con.connector_type, con.connector_type_id, name, sizeof name);
        if (named && strcmp(name, output)) continue;
        drm_mode_get_encoder enc{};
        enc.encoder_id = con.encoder_id;
        *crtc = drm_mode_crtc{};
        // The way to the picture runs from connector to encoder to CRTC, and an id of 0 on the way
        // means that nothing is attached there.
        if (con.encoder_id && !call(fd, DRM_IOCTL_MODE_GETENCODER, &enc) && enc.crtc_id) {
            crtc->crtc_id = enc.crtc_id;
            if (!call(fd, DRM_IOCTL_MODE_GETCRTC, crtc) && crtc->mode_valid && crtc->fb_id) return true;
        }
        // A named output that is connected but dark ends the search with its own message. Without
        // a name the loop goes on to the next connector.
        if (named) {
            *why = std::string("the output ") + output + " is dark (its CRTC shows no framebuffer)";
            return false;
        }
    }
    *why = named ? std::string("no connected output ") + output : "no connected output shows a framebuffer";
    return false;
}

// The picture of the framebuffer (fw x fh) as a plane turned by rotation
// (counter-clockwise, as DRM counts) scans it out.
void scan_out(Screen *s, uint64_t rotation) {
    if (!plane_turns(rotation)) return;
    const uint32_t fw = s->width, fh = s->height;
    std::vector<uint32_t> out(s->pixels.size());
    // The box starts as the whole framebuffer and comes back as the panel's, so x2 and y2 end up
    // as the new sides: 1080 x 1920 turned by 90 gives 1920 x 1080.
    int x1 = 0, y1 = 0, x2 = static_cast<int>(fw), y2 = static_cast<int>(fh);
    scan_out_box(rotation, fw, fh, 4, reinterpret_cast<const uint8_t *>(s->pixels.data()),
                 reinterpret_cast<uint8_t *>(out.data()), &x1, &y1, &x2, &y2);
    s->pixels.swap(out);
    s->width = static_cast<uint32_t>(x2);
    s->height = static_cast<uint32_t>(y2);
}

}  // namespace

bool capture_drm(const char *device, const char *output, Screen *screen, std::string *why) {
    Fd card{open(device, O_RDWR | O_CLOEXEC)};
    if (card.fd < 0) card.fd = open(device, O_RDONLY | O_CLOEXEC);
    if (card.fd < 0) {
        *why = strerror(errno);
        return false;
    }
    drm_mode_crtc crtc;
    if (!find_crtc(card.fd, output, &crtc, why)) return false;
    uint32_t width, height, pitch, offset, format, handle;
    drm_mode_fb_cmd2 fb2{};
    fb2.fb_id = crtc.fb_id;
    // GETFB2 names the pixel format outright. Only plane 0 is read, which is enough for the
    // single-plane formats accepted below.
    if (!call(card.fd, DRM_IOCTL_MODE_GETFB2, &fb2)) {
        width = fb2.width, height = fb2.height, pitch = fb2.pitches[0], offset = fb2.offsets[0];
        format = fb2.pixel_format, handle = fb2.handles[0];
    } else {
        // Kernels before 5.7: the legacy call, bpp and depth for a format.
        drm_mode_fb_cmd fb{};
        fb.fb_id = crtc.fb_id;
        if (call(card.fd, DRM_IOCTL_MODE_GETFB, &fb)) {
            *why = std::string("the kernel does not describe the framebuffer shown: ") + strerror(errno);
            return false;
        }
        width = fb.width, height = fb.height, pitch = fb.pitch, offset = 0, handle = fb.handle;
        // A pair not listed, such as 32 bpp with depth 32, leaves format 0, which becomes cpp 0
        // and is refused below.
        format = fb.bpp == 32 && fb.depth == 24   ? DRM_FORMAT_XRGB8888
                 : fb.bpp == 16 && fb.depth == 16 ? DRM_FORMAT_RGB565
                 : fb.bpp == 8                    ? DRM_FORMAT_C8
                                                  : 0;
    }
    if (!handle) {
        *why = "another program shows it, and the kernel gives its framebuffer (GETFB2) only to the DRM master "
               "and to root: run kvid-shot as root";
        return false;
    }
    drm_gem_close gem{};
    gem.handle = handle;
    const uint32_t cpp = format == DRM_FORMAT_XRGB8888 || format == DRM_FORMAT_ARGB8888 ? 4
                         : format == DRM_FORMAT_RGB565                                 ? 2
                         : format == DRM_FORMAT_C8                                     ? 1
                                                                                       : 0;
    // A plane turned by a quarter scans a framebuffer of the mode's sides swapped.
    const uint64_t rotation = plane_rotation(card.fd, crtc.fb_id);
    const bool quarter = plane_turns_quarter(rotation);
    // The area to read, in framebuffer pixels: with a 1920 x 1080 mode and a quarter turn, w is
    // 1080 and h is 1920.
    const uint32_t w = quarter ? crtc.mode.vdisplay : crtc.mode.hdisplay, h = quarter ? crtc.mode.hdisplay : crtc.mode.vdisplay;
    // These bounds keep the row loop inside the mapping. The first two sums are made in 64 bits so
    // that a large x or y cannot wrap past the test, and once they pass, crtc.x + w is known to
    // fit 32 bits.
    if (!cpp || !w || !h || crtc.x + uint64_t{w} > width || crtc.y + uint64_t{h} > height ||
        uint64_t{crtc.x + w} * cpp > pitch) {
        call(card.fd, DRM_IOCTL_GEM_CLOSE, &gem);
        *why = cpp ? "the framebuffer shown is smaller than its mode" : "the framebuffer shown is in a format kvid-shot does not read";
        return false;
    }
    drm_mode_map_dumb map{};
    map.handle = handle;
    // The mapping begins at the start of the buffer, not of the picture, so its length has to
    // include offset.
    const size_t bytes = offset + size_t{height} * pitch;
    void *mem = MAP_FAILED;
    // MAP_DUMB gives no address, only an offset to hand to mmap on the same descriptor.
    if (!call(card.fd, DRM_IOCTL_MODE_MAP_DUMB, &map))
        mem = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, card.fd, static_cast<off_t>(map.offset));
    if (mem == MAP_FAILED) {
        *why = std::string("the framebuffer shown cannot be mapped: ") + strerror(errno);
        call(card.fd, DRM_IOCTL_GEM_CLOSE, &gem);
        return false;
    }
    // At C8 the CRTC's gamma LUT is the palette.
    uint16_t lut[3][256];
    // A grey ramp remains in use if the LUT has another size or cannot be read: index 128 is
    // stored as 128 << 8, and the >> 8 in the decoder gives 128 back for each channel.
    for (int i = 0; i < 256; ++i) lut[0][i] = lut[1][i] = lut[2][i] = static_cast<uint16_t>(i << 8);
    if (format == DRM_FORMAT_C8 && crtc.gamma_size == 256) {
        drm_mode_crtc_lut g{};
        g.crtc_id = crtc.crtc_id;
        g.gamma_size = 256;
        g.red = ptr(lut[0]), g.green = ptr(lut[1]), g.blue = ptr(lut[2]);
        call(card.fd, DRM_IOCTL_MODE_GETGAMMA, &g);
    }
    screen->width = w;
    screen->height = h;
    screen->pixels.assign(size_t{w} * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
        // Rows are pitch bytes apart, which can be more than width * cpp, and the mode may show a
        // part of a larger framebuffer that starts at crtc.x, crtc.y.
        const uint8_t *row = static_cast<const uint8_t *>(mem) + offset + size_t{crtc.y + y} * pitch + size_t{crtc.x} * cpp;
        uint32_t *to = &screen->pixels[size_t{y} * w];
        for (uint32_t x = 0; x < w; ++x) {
            if (cpp == 4) {
                uint32_t v;
                memcpy(&v, row + 4 * x, 4);
                // Drops the top byte, which is unused in XRGB and alpha in ARGB.
                to[x] = v & 0xffffff;
            } else if (cpp == 2) {
                uint16_t v;
                memcpy(&v, row + 2 * x, 2);
                uint32_t r = v >> 11 & 0x1f, g = v >> 5 & 0x3f, b = v & 0x1f;
                // Repeating the top bits below stretches a channel to the full range: red 31
                // becomes 248 | 7 = 255, red 16 becomes 128 | 4 = 132.
                to[x] = ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
            } else {
                uint8_t i = row[x];
                to[x] = static_cast<uint32_t>(lut[0][i] >> 8) << 16 | static_cast<uint32_t>(lut[1][i] >> 8) << 8 | static_cast<uint32_t>(lut[2][i] >> 8);
            }
        }
    }
    munmap(mem, bytes);
    call(card.fd, DRM_IOCTL_GEM_CLOSE, &gem);
    scan_out(screen, rotation);
    return true;
}

#endif

}  // namespace kvid_tools
