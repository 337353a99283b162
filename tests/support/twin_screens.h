// Two framebuffer records over two equal blocks of ordinary memory, in the
// same mode: `fast` keeps the library's own pixel writer in its slot, `slow`
// has a forwarding writer that calls the library's writer for each pixel
// (so the library must take its pixel-by-pixel path there). Whatever both
// draw must leave the two blocks byte for byte equal. Modes cover padded
// rows, panning, a mapping shorter than the virtual area and both pages.
#ifndef KVID_TWIN_SCREENS_H
#define KVID_TWIN_SCREENS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hand_record.h"
#include "kvid.h"

namespace kvid_test {

struct TwinMode {
    uint32_t bpp = 8;
    uint32_t xres = 24, yres = 10;
    uint32_t xres_virtual = 24, yres_virtual = 20;
    uint32_t xoffset = 0, yoffset = 0;
    uint32_t line_length = 0;  // 0: rows not padded
    int64_t cut = 0;           // bytes the mapping lacks at its end (negative: more than the area)
    bool bgr = false;
    bool transp = false;       // 32 bits: an 8-bit transparency channel at 24
    bool swapped = false;      // draw on the second page
    std::string describe() const {
        return "bpp " + std::to_string(bpp) + " " + std::to_string(xres) + "x" + std::to_string(yres) + " virtual " +
               std::to_string(xres_virtual) + "x" + std::to_string(yres_virtual) + " offsets " +
               std::to_string(xoffset) + "," + std::to_string(yoffset) + " line_length " +
               std::to_string(line_length) + " cut " + std::to_string(cut) + (bgr ? " bgr" : "") + (transp ? " transp" : "") +
               (swapped ? " swapped" : "");
    }
};

// The library's writer for a depth, which the forwarding slot calls.
inline int (*library_writer(uint32_t bpp))(kvid *, int, int, uint32_t) {
    switch (bpp) {
        case 1: return kvid_put_pixel__1bit;
        case 2: return kvid_put_pixel__2bit;
        case 4: return kvid_put_pixel__4bit;
        case 8: return kvid_put_pixel__8bit;
        case 15:
        case 16: return kvid_put_pixel_16bit;
        case 24: return kvid_put_pixel_24bit;
        default: return kvid_put_pixel_32bit;
    }
}

inline int forwarding_writer(kvid *fb, int x, int y, uint32_t v) {
    return library_writer(fb->var.bits_per_pixel)(fb, x, y, v);
}
inline uint32_t forwarding_reader(kvid *fb, int x, int y) {
    uint32_t (*get)(kvid *, int, int) = nullptr;
    switch (fb->var.bits_per_pixel) {
        case 1: get = kvid_get_pixel__1bit; break;
        case 2: get = kvid_get_pixel__2bit; break;
        case 4: get = kvid_get_pixel__4bit; break;
        case 8: get = kvid_get_pixel__8bit; break;
        case 15:
        case 16: get = kvid_get_pixel_16bit; break;
        case 24: get = kvid_get_pixel_24bit; break;
        default: get = kvid_get_pixel_32bit; break;
    }
    return get(fb, x, y);
}

// One record over ordinary memory in a twin mode, its bytes filled from a
// seed, the off-screen page found (and swapped in when asked).
class MemScreen {
 public:
    MemScreen(const TwinMode &m, uint32_t seed) : hand_(hand(m)), fb(hand_.fb) {
        std::mt19937 fill(seed);
        std::vector<uint8_t> now = hand_.bytes();
        for (size_t i = 0; i < now.size(); i++) hand_.memory()[i] = static_cast<uint8_t>(fill());
        if (m.bpp == 32 && m.transp) {
            fb.var.transp.offset = 24;  // a transparency channel that the encoder fills
            fb.var.transp.length = 8;
            kvid_get_sizeof_colors(&fb);
        }
        fb.fd = -1;
        fb.cmap_initialized = 1;
        fb.max_x = static_cast<int>(m.xres) - 1;
        fb.max_y = static_cast<int>(m.yres) - 1;
        kvid_set_functions(&fb);
        kvid_make_off_screen_matrix(&fb);
        kvid_find_off_screen(&fb);
        if (m.swapped) kvid_swap_screens(&fb);
    }
    // The mapping and the guard words after it.
    std::vector<uint8_t> bytes() const { return hand_.bytes(); }

 private:
    static HandMode hand(const TwinMode &m) {
        HandMode h;
        h.bpp = m.bpp;
        h.xres = m.xres;
        h.yres = m.yres;
        h.xres_virtual = m.xres_virtual;
        h.yres_virtual = m.yres_virtual;
        h.xoffset = m.xoffset;
        h.yoffset = m.yoffset;
        h.bgr = m.bgr;
        h.line_length = m.line_length;
        const uint64_t row = (uint64_t{m.xres_virtual} * (m.bpp == 15 ? 16 : m.bpp) + 7) / 8;
        const int64_t area = static_cast<int64_t>((m.line_length > row ? m.line_length : row) * m.yres_virtual);
        h.bytes = static_cast<size_t>(area - m.cut > 16 ? area - m.cut : 16);
        return h;
    }
    HandRecord hand_;

 public:
    kvid &fb;
};

// The pair: equal memory, the slow one with forwarding slots.
struct TwinScreens {
    TwinScreens(const TwinMode &m, uint32_t seed) : fast(m, seed), slow(m, seed) {
        slow.fb.put_pixel = forwarding_writer;
        slow.fb.get_pixel = forwarding_reader;
    }
    MemScreen fast, slow;
};

// A random mode: any depth, padded or not, panned or not, a mapping cut
// short or not, either page.
inline TwinMode random_mode(std::mt19937 &rng) {
    static const uint32_t depths[] = {1, 2, 4, 8, 15, 16, 24, 32};
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    TwinMode m;
    m.bpp = depths[pick(8)];
    m.xres = 8 + pick(40);
    m.yres = 8 + pick(16);
    m.xres_virtual = m.xres + (pick(2) ? pick(20) : 0);
    m.yres_virtual = m.yres * (pick(2) ? 2 : 1) + pick(4);
    m.xoffset = pick(m.xres_virtual - m.xres + 1);
    m.yoffset = pick(m.yres_virtual - m.yres + 1);
    if (pick(3) == 0) {
        const uint32_t row = (m.xres_virtual * (m.bpp == 15 ? 16 : m.bpp) + 7) / 8;
        m.line_length = (row + 4 + pick(16)) & ~3u;
    }
    if (pick(3) == 0) m.cut = static_cast<int64_t>(pick(64));
    m.bgr = pick(2);
    m.transp = pick(2);
    m.swapped = pick(3) == 0;
    return m;
}

}  // namespace kvid_test

#endif
