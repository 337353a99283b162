// Pixel-format descriptions of framebuffer pages and bitmaps.
#include "pixfmt.h"

#include <sys/mman.h>

#include "bitmaps.h"
#include "pixel_store.h"

namespace kvid_internal {

namespace {

// Rounding towards minus infinity for a positive divisor.
template <int64_t B>
int64_t floor_div(int64_t a) {
    return a >= 0 ? a / B : -((-a + B - 1) / B);
}

}  // namespace

namespace {

// Bounds of the pixels of B bytes whose every byte lies in [0, size) from
// a row start at `off`; constant divisors, so no division instruction.
template <int64_t B>
void whole_units(int64_t off, int64_t size, int64_t &lo_x, int64_t &hi_x) {
    lo_x = -floor_div<B>(off);
    hi_x = floor_div<B>(size - B - off);
}

}  // namespace

void Surface::landing(Row &r) const {
    int64_t lo_x = 0, hi_x = -1;
    if (bounded) {
        hi_x = width - 1;
    } else {
        // Offset of the row start from the memory, as a signed number.
        const int64_t off = static_cast<int64_t>(r.start - lo);
        const int64_t size = static_cast<int64_t>(hi - lo);
        with_memory_bits(bits, [&](auto tag) {
            constexpr unsigned kBits = decltype(tag)::value;
            if constexpr (kBits < 8) {
                constexpr int64_t per_byte = 8 / kBits;
                lo_x = off >= 0 ? 0 : -off * per_byte;
                hi_x = (size - off) * per_byte - 1;
            } else {
                whole_units<kBits / 8>(off, size, lo_x, hi_x);
            }
        });
    }
    r.lo = lo_x < INT_MIN ? INT_MIN : lo_x;
    r.hi = hi_x > INT_MAX ? INT_MAX : hi_x;
}

Layout channel_layout(const kvid *fb, unsigned bits) {
    const fb_bitfield &r = fb->var.red, &g = fb->var.green, &b = fb->var.blue;
    if (bits == 16) {
        // Channel at `offset` with `length` bits, its mask and shift the usual ones.
        const auto is = [](const fb_bitfield &f, uint32_t mask, uint32_t shift, uint32_t offset, uint32_t length) {
            return f.offset == offset && f.length == length && shift == offset + length &&
                   (mask & 0xFF) == (0xFFu << (8 - length) & 0xFF);
        };
        const auto at = [&](uint32_t bo, uint32_t go, uint32_t gl, uint32_t ro) {
            return is(b, fb->blue_mask, fb->blue_shift, bo, 5) && is(g, fb->green_mask, fb->green_shift, go, gl) &&
                   is(r, fb->red_mask, fb->red_shift, ro, 5);
        };
        if (at(0, 5, 6, 11)) return Layout::r5g6b5;
        if (at(11, 5, 6, 0)) return Layout::b5g6r5;
        if (at(0, 5, 5, 10)) return Layout::x1r5g5b5;
        if (at(10, 5, 5, 0)) return Layout::x1b5g5r5;
    } else if (bits == 24 || bits == 32) {
        if (b.offset == 0 && g.offset == 8 && r.offset == 16 && fb->blue_mask == 0xFF && fb->green_mask == 0xFF &&
            fb->red_mask == 0xFF)
            return bits == 24 ? Layout::r8g8b8 : Layout::x8r8g8b8;
    }
    return Layout::other;
}

Surface bitmap_surface(const bmp *b) {
    Surface s;
    if (!b || !b->data || !bmp_depth_ok(b->bpp)) return s;
    s.table_kind = bitmap_format_of(b->bpp)->view;
    with_row_view(s.table_kind, [&](const auto &view) { s.table = b->*view.bitmap_rows; });
    if (!s.table) return s;
    // Sizes compare as unsigned numbers, as the codecs compare them.
    const int64_t w = static_cast<uint32_t>(b->width), h = static_cast<uint32_t>(b->height);
    s.bounded = true;
    s.msb_first = true;
    s.width = s.read_w = w;
    s.entries = s.read_h = h;
    s.bits = b->bpp;
    return s;
}

bool own_screen_reader(const kvid *fb) {
    const Format *f = format_of(fb->var.bits_per_pixel);
    return f && fb->get_pixel == f->get_pixel;
}

bool own_bitmap_writer(const bmp *b) {
    const Format *f = bitmap_format_of(b->bpp);
    return f && b->put_pixel == f->bmp_put;
}

bool own_bitmap_reader(const bmp *b) {
    const Format *f = bitmap_format_of(b->bpp);
    return f && b->get_pixel == f->bmp_get;
}

bool own_bitmap_colour_reader(const bmp *b) {
    const Format *f = bitmap_format_of(b->bpp);
    return f && b->get_pixel_rgb == f->bmp_get_rgb;
}

}  // namespace kvid_internal
