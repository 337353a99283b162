// Reading a device's screen as another program sees it, and the pixel value
// a colour has in the device's mode, worked out from the mode alone (not
// through the library): for tests of what transfers leave on the screen.
#ifndef KVID_SCREEN_PIXELS_H
#define KVID_SCREEN_PIXELS_H

#include <gtest/gtest.h>
#include <linux/fb.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kvid.h"
#include "kvid_test.h"

namespace kvid_test {

// The visible screen of a device: pixel values read from its memory with
// the device's own row length. Sub-byte pixels: the leftmost in the low bits.
class ScreenPixels {
 public:
    explicit ScreenPixels(Device &dev) : mem_(dev.memory()), size_(dev.memory_size()), var_(dev.var()), fix_(dev.fix()) {}
    uint32_t at(int x, int y) const {
        const uint32_t bpp = var_.bits_per_pixel == 15 ? 16 : var_.bits_per_pixel;  // 15: in 16 bits
        const size_t row = static_cast<size_t>(y + static_cast<int>(var_.yoffset)) * fix_.line_length;
        const size_t bit = (static_cast<size_t>(x) + var_.xoffset) * bpp;
        const uint8_t *p = mem_ + row + bit / 8;
        if (row + (bit + bpp + 7) / 8 > size_) return 0xDEADBEEF;
        switch (bpp) {
            case 1: case 2: case 4: return (*p >> (bit % 8)) & ((1u << bpp) - 1);
            case 8: return *p;
            case 16: return p[0] | uint32_t{p[1]} << 8;
            case 24: return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
            default: return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        }
    }
    // All visible pixels, row by row.
    std::vector<uint32_t> all() const {
        std::vector<uint32_t> v;
        for (uint32_t y = 0; y < var_.yres; y++)
            for (uint32_t x = 0; x < var_.xres; x++) v.push_back(at(static_cast<int>(x), static_cast<int>(y)));
        return v;
    }
    // Checks every visible pixel: where drawn(x, y, &value) is true that value,
    // elsewhere what `before` (from all()) held. Reports the first difference.
    template <class F>
    void expect(const std::vector<uint32_t> &before, F drawn) const {
        for (uint32_t y = 0; y < var_.yres; y++)
            for (uint32_t x = 0; x < var_.xres; x++) {
                const int sx = static_cast<int>(x), sy = static_cast<int>(y);
                uint32_t want = before.at(static_cast<size_t>(y) * var_.xres + x);
                drawn(sx, sy, &want);
                const uint32_t got = at(sx, sy);
                if (got != want) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << got << ", not " << want;
                    return;
                }
            }
    }
    // The same for a w x h area at (sx, sy) showing picture(px, py) from (px0, py0).
    template <class F>
    void expect_area(const std::vector<uint32_t> &before, int sx, int sy, int w, int h, int px0, int py0,
                     F picture) const {
        expect(before, [&](int x, int y, uint32_t *v) {
            if (x < sx || x >= sx + w || y < sy || y >= sy + h) return false;
            *v = picture(px0 + x - sx, py0 + y - sy);
            return true;
        });
    }
    const fb_var_screeninfo &var() const { return var_; }
    // Fills the device memory with a pattern, so that untouched pixels show.
    void scribble() {
        for (size_t i = 0; i < size_; i++) mem_[i] = static_cast<uint8_t>(i * 37 + 11);
    }

 private:
    uint8_t *mem_;
    size_t size_;
    fb_var_screeninfo var_;
    fb_fix_screeninfo fix_;
};

// Entries 0 to n - 1 of a device's colour map.
struct DevicePalette {
    std::vector<uint16_t> r, g, b;
    DevicePalette(const Device &dev, unsigned n) : r(n), g(n), b(n) { dev.cmap(r.data(), g.data(), b.data(), nullptr, n); }
};

// Checks the colour map of a 4 or 8 bpp device after a transfer, against
// what it held before: the reduced palette, or else the first `count`
// entries 0x00RRGGBB (components x 256) and the rest as before.
inline void expect_cmap(kvid *fb, const Device &dev, const DevicePalette &before, bool reduced,
                        const uint32_t *entries = nullptr, unsigned count = 0) {
    const unsigned n = static_cast<unsigned>(before.r.size());
    const DevicePalette after(dev, n);
    if (reduced && n == 16) {
        // The reduced 16-colour palette: installing it again changes nothing.
        kvid_set_cmap_reduction(fb);
        const DevicePalette again(dev, n);
        EXPECT_EQ(after.r, again.r);
        EXPECT_EQ(after.g, again.g);
        EXPECT_EQ(after.b, again.b);
        EXPECT_NE(after.r, before.r);
        return;
    }
    for (unsigned i = 0; i < n; i++) {
        SCOPED_TRACE(testing::Message() << "colour map entry " << i);
        uint32_t r = before.r[i], g = before.g[i], b = before.b[i];
        if (reduced) {  // the reduced 3-3-2 palette
            r = (i & 0xE0) << 8;
            g = (i & 0x1C) << 11;
            b = (i & 0x03) << 14;
        } else if (i < count) {
            r = (entries[i] >> 16 & 0xFF) << 8;
            g = (entries[i] >> 8 & 0xFF) << 8;
            b = (entries[i] & 0xFF) << 8;
        }
        EXPECT_EQ(after.r[i], r);
        EXPECT_EQ(after.g[i], g);
        EXPECT_EQ(after.b[i], b);
    }
}

inline const char *layout_name(Layout l) { return l == Layout::RGB ? "RGB" : l == Layout::BGR ? "BGR" : "kernel"; }

// The value of colour 0xRRGGBB in the mode: each channel's top bits at its
// offset (a transparency channel all ones) above 8 bits, the 3-3-2 code at 8
// bits, the 16-colour index at 4.
inline uint32_t mode_value(const fb_var_screeninfo &var, uint32_t rgb) {
    const uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    if (var.bits_per_pixel == 8) return (r & 0xE0) | (g & 0xE0) >> 3 | b >> 6;
    if (var.bits_per_pixel == 4) return kvid_make_rgb__4bit(nullptr, static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
    auto channel = [](uint32_t c, const fb_bitfield &f) -> uint32_t {
        if (f.length == 0 || f.length > 8 || f.offset >= 32) return 0;
        return (c >> (8 - f.length)) << f.offset;
    };
    uint32_t v = channel(r, var.red) | channel(g, var.green) | channel(b, var.blue);
    if (var.bits_per_pixel == 32 || var.bits_per_pixel == 24) v |= channel(0xFF, var.transp);
    return v;
}

}  // namespace kvid_test

#endif
