// Pixel-format descriptions of framebuffer pages and bitmaps.
#include "pixfmt.h"

#include <sys/mman.h>

#include "bitmaps.h"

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
        switch (bits) {
            case 1:
            case 2:
            case 4: {
                const int64_t per_byte = 8 / bits;
                lo_x = off >= 0 ? 0 : -off * per_byte;
                hi_x = (size - off) * per_byte - 1;
                break;
            }
            case 8: whole_units<1>(off, size, lo_x, hi_x); break;
            case 16: whole_units<2>(off, size, lo_x, hi_x); break;
            case 24: whole_units<3>(off, size, lo_x, hi_x); break;
            case 32: whole_units<4>(off, size, lo_x, hi_x); break;
            default: break;
        }
    }
    r.lo = lo_x < INT_MIN ? INT_MIN : lo_x;
    r.hi = hi_x > INT_MAX ? INT_MAX : hi_x;
}

Surface bitmap_surface(const bmp *b) {
    Surface s;
    if (!b || !b->data || !bmp_depth_ok(b->bpp)) return s;
    switch (b->bpp) {
        case 16:
            s.table = b->rows16;
            s.table_kind = Table::halves;
            break;
        case 32:
            s.table = b->rows32;
            s.table_kind = Table::words;
            break;
        default: s.table = b->rows; s.table_kind = Table::bytes;
    }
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
    auto *const get = fb->get_pixel;
    switch (fb->var.bits_per_pixel) {
        case 1: return get == kvid_get_pixel__1bit;
        case 2: return get == kvid_get_pixel__2bit;
        case 4: return get == kvid_get_pixel__4bit;
        case 8: return get == kvid_get_pixel__8bit;
        case 15:
        case 16: return get == kvid_get_pixel_16bit;
        case 24: return get == kvid_get_pixel_24bit;
        case 32: return get == kvid_get_pixel_32bit;
        default: return false;
    }
}

bool own_bitmap_writer(const bmp *b) {
    auto *const put = b->put_pixel;
    switch (b->bpp) {
        case 1: return put == bmp_put_pixel__1bit;
        case 4: return put == bmp_put_pixel__4bit;
        case 8: return put == bmp_put_pixel__8bit;
        case 16: return put == bmp_put_pixel_16bit;
        case 24: return put == bmp_put_pixel_24bit;
        case 32: return put == bmp_put_pixel_32bit;
        default: return false;
    }
}

bool own_bitmap_reader(const bmp *b) {
    auto *const get = b->get_pixel;
    switch (b->bpp) {
        case 1: return get == bmp_get_pixel__1bit;
        case 4: return get == bmp_get_pixel__4bit;
        case 8: return get == bmp_get_pixel__8bit;
        case 16: return get == bmp_get_pixel_16bit;
        case 24: return get == bmp_get_pixel_24bit;
        case 32: return get == bmp_get_pixel_32bit;
        default: return false;
    }
}

bool own_bitmap_colour_reader(const bmp *b) {
    auto *const get = b->get_pixel_rgb;
    switch (b->bpp) {
        case 1: return get == bmp_get_pixel_rgb__1bit;
        case 4: return get == bmp_get_pixel_rgb__4bit;
        case 8: return get == bmp_get_pixel_rgb__8bit;
        case 16: return get == bmp_get_pixel_rgb_16bit;
        case 24: return get == bmp_get_pixel_24bit;
        case 32: return get == bmp_get_pixel_32bit;
        default: return false;
    }
}

}  // namespace kvid_internal
