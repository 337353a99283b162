// Drawing into bitmaps: lines, rays, rectangles and text through the bitmap's
// own pixel slots, and whole-bitmap pasting, copying and flipping.
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bitmaps.h"
#include "text_layout.h"
#include "pixfmt.h"
#include "spans.h"

using namespace kvid_internal;

namespace {

// Truncation towards zero, limited to the int range (a line far outside any
// bitmap must not make the conversion undefined).
template <typename F>
int trunc_to_int(F v) {
    if (v != v) return 0;
    if (v <= F(-2147483648.0)) return INT_MIN;
    if (v >= F(2147483648.0)) return INT_MAX;
    return static_cast<int>(v);
}

bool can_draw(const bmp *b) { return b && b->put_pixel; }

// The bitmap lines truncate: the minor coordinate is the truncated intercept
// plus the truncated product t * m, worked out in F (double for the exact
// line, float for the fast one). Returns the last writer's result.
// The line with the bitmap's own writer: the same pixels straight into the
// rows, only the part of the line inside the bitmap visited (no two pixels
// of a bitmap share memory, so the order does not matter); the result is
// the last writer call's, whether the end point was stored.
template <typename F>
int line_fast(const Surface &s, int x1, int y1, int x2, int y2, uint32_t colour) {
    const int64_t dx = int64_t{x2} - x1, dy = int64_t{y2} - y1;
    auto inside = [&](int64_t x, int64_t y) { return x >= 0 && y >= 0 && x < s.width && y < s.entries; };
    if (!s.usable()) return 0;
    if (dx == 0 && dy != 0) {
        const int64_t lo = y1 < y2 ? y1 : y2, hi = y1 < y2 ? y2 : y1;
        with_bits(s, [&](auto tag) {
            for (int64_t y = lo < 0 ? 0 : lo; y <= hi && y < s.entries; ++y)
                if (x1 >= 0 && x1 < s.width) store_pixel<decltype(tag)::value>(s, s.row(y), x1, colour);
        });
        return inside(x2, y2);
    }
    if (dy == 0) {
        fill_span(s, y1, x1 < x2 ? x1 : x2, x1 < x2 ? x2 : x1, colour);
        return inside(x2, y2);
    }
    const bool y_major = (dx < 0 ? -dx : dx) < (dy < 0 ? -dy : dy);
    const int a1 = y_major ? y1 : x1, b1 = y_major ? x1 : y1, a2 = y_major ? y2 : x2, b2 = y_major ? x2 : y2;
    const F m = static_cast<F>(int64_t{b2} - b1) / static_cast<F>(int64_t{a2} - a1);
    const int64_t k = trunc_to_int<F>(static_cast<F>(b1) - m * static_cast<F>(a1));
    auto minor = [&](int64_t t) {
        const int64_t v = k + trunc_to_int<F>(static_cast<F>(t) * m);
        return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
    };
    const int64_t limit = y_major ? s.entries : s.width;
    int64_t lo = a1 < a2 ? a1 : a2, hi = a1 < a2 ? a2 : a1;
    if (lo < 0) lo = 0;
    if (hi > limit - 1) hi = limit - 1;
    with_bits(s, [&](auto tag) {
        for (int64_t t = lo; t <= hi; ++t) {
            const int64_t c = minor(t);
            const int64_t x = y_major ? c : t, y = y_major ? t : c;
            if (inside(x, y)) store_pixel<decltype(tag)::value>(s, s.row(y), x, colour);
        }
    });
    const int64_t c = minor(a2);
    return y_major ? inside(c, a2) : inside(a2, c);
}

template <typename F>
int line(bmp *b, int x1, int y1, int x2, int y2, uint32_t colour) {
    if (own_bitmap_writer(b)) return line_fast<F>(bitmap_surface(b), x1, y1, x2, y2, colour);
    const int64_t dx = int64_t{x2} - x1, dy = int64_t{y2} - y1;
    int result = 0;
    if (dx == 0 || dy == 0) {
        // Straight: along y when dx is 0 (a single point included), else along x.
        const bool vertical = dx == 0;
        const int64_t from = vertical ? y1 : x1, to = vertical ? y2 : x2;
        const int64_t step = from <= to ? 1 : -1;
        for (int64_t t = from;; t += step) {
            result = vertical ? b->put_pixel(b, x1, static_cast<int>(t), colour)
                              : b->put_pixel(b, static_cast<int>(t), y1, colour);
            if (t == to) break;
        }
        return result;
    }
    const bool y_major = (dx < 0 ? -dx : dx) < (dy < 0 ? -dy : dy);
    const int a1 = y_major ? y1 : x1, b1 = y_major ? x1 : y1, a2 = y_major ? y2 : x2, b2 = y_major ? x2 : y2;
    const F m = static_cast<F>(int64_t{b2} - b1) / static_cast<F>(int64_t{a2} - a1);
    const int64_t k = trunc_to_int<F>(static_cast<F>(b1) - m * static_cast<F>(a1));
    const int64_t step = a1 <= a2 ? 1 : -1;
    for (int64_t t = a1;; t += step) {
        const int64_t minor64 = k + trunc_to_int<F>(static_cast<F>(t) * m);
        const int minor = static_cast<int>(minor64 < INT_MIN ? INT_MIN : minor64 > INT_MAX ? INT_MAX : minor64);
        result = y_major ? b->put_pixel(b, minor, static_cast<int>(t), colour)
                         : b->put_pixel(b, static_cast<int>(t), minor, colour);
        if (t == a2) break;
    }
    return result;
}

// End point of a ray: each coordinate truncated, not rounded.
void ray_end(int x, int y, double length, double angle, int *x2, int *y2) {
    double s, c;
    sincos(angle, &s, &c);
    *x2 = trunc_to_int<double>(x + length * c);
    *y2 = trunc_to_int<double>(y + length * s);
}

// Entries of a bitmap's palette storage.
uint32_t palette_entries(const bmp *b) {
    return b->palette && b->palette_size > 0 ? static_cast<uint32_t>(b->palette_size) / 4 : 0;
}

size_t min_size(uint64_t a, uint64_t b) { return static_cast<size_t>(a < b ? a : b); }

enum class Paste { index, encode, colour };

const uint8_t *row_bytes(const bmp *b, uint32_t y) {
    if (b->rows) return b->rows[y];
    if (b->rows16) return reinterpret_cast<const uint8_t *>(b->rows16[y]);
    return b->rows32 ? reinterpret_cast<const uint8_t *>(b->rows32[y]) : nullptr;
}

// Pasting whole rows when every slot involved is the library's own: the
// source's index or colour (its reader's value) becomes the destination's
// pixel through one conversion chosen for the whole picture. False when a
// slot is a caller's, who then sees every pixel.
bool paste_rows(bmp *dst, bmp *src, Paste how, uint32_t w, uint32_t h) {
    if (!own_bitmap_writer(dst) || !(how == Paste::index ? own_bitmap_reader(src) : own_bitmap_colour_reader(src)))
        return false;
    if (how == Paste::encode && dst->make_rgb != bmp_make_rgb_16bit) return false;
    const Surface to = bitmap_surface(dst);
    if (!to.usable()) return false;
    Conversion conv;
    // The colour as the colour reader gives it (0xRRGGBB), or 5-6-5.
    Encoder &e = conv.encoder;
    e = how == Paste::encode ? rgb565_encoder() : rgb888_encoder();
    uint32_t values[256];
    if (src->bpp <= 8) {
        const uint32_t entries = palette_entries(src);
        for (uint32_t i = 0; i < (1u << src->bpp); i++) {
            const uint32_t c = src->palette && i < entries ? src->palette[i] : 0;
            values[i] = how == Paste::index ? i : how == Paste::colour ? c : e(c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF);
        }
        conv.kind = Conversion::table;
        conv.values = values;
        conv.identity = how == Paste::index;
    } else if (src->bpp == 32 && how == Paste::colour) {
        // The whole 32-bit value goes across, its top byte too.
        if (dst->bpp != 32) return false;
        for (uint32_t y = 0; y < h; y++) memmove(dst->rows32[y], src->rows32[y], 4 * size_t{w});
        return true;
    } else {
        conv.kind = Conversion::encode;
    }
    for (uint32_t y = 0; y < h; y++) {
        const SourceRow row{row_bytes(src, y), src->bpp};
        if (!row.bytes) return true;
        convert_row(to, to.row(y), 0, row, 0, w, conv);
    }
    return true;
}

}  // namespace

extern "C" {

double bmp_put_line(bmp *b, int x1, int y1, int x2, int y2, int colour) {
    if (can_draw(b)) line<double>(b, x1, y1, x2, y2, static_cast<uint32_t>(colour));
    // The squares are summed in 64 bits: a line longer than 46340 pixels
    // would overflow 32.
    const int64_t dx = int64_t{x2} - x1, dy = int64_t{y2} - y1;
    return std::sqrt(static_cast<double>(dx * dx + dy * dy));
}

int bmp_put_line_fast(bmp *b, int x1, int y1, int x2, int y2, int colour) {
    return can_draw(b) ? line<float>(b, x1, y1, x2, y2, static_cast<uint32_t>(colour)) : 0;
}

double bmp_put_ray(bmp *b, int x, int y, int colour, double length, double angle) {
    int x2, y2;
    ray_end(x, y, length, angle, &x2, &y2);
    return bmp_put_line(b, x, y, x2, y2, colour);
}

int bmp_put_ray_fast(bmp *b, int x, int y, int colour, double length, double angle) {
    int x2, y2;
    ray_end(x, y, length, angle, &x2, &y2);
    return bmp_put_line_fast(b, x, y, x2, y2, colour);
}

void bmp_put_rectangle(bmp *b, int x1, int y1, int x2, int y2, int colour, int filled) {
    if (x1 == x2) {
        bmp_put_line_fast(b, x1, y1, x1, y2, colour);
    } else if (y1 == y2) {
        bmp_put_line_fast(b, x1, y1, x2, y1, colour);
    } else if (filled) {
        const int64_t step = y1 <= y2 ? 1 : -1;
        for (int64_t y = y1;; y += step) {
            bmp_put_line_fast(b, x1, static_cast<int>(y), x2, static_cast<int>(y), colour);
            if (y == y2) break;
        }
    } else {
        bmp_put_line_fast(b, x1, y1, x2, y1, colour);
        bmp_put_line_fast(b, x1, y2, x2, y2, colour);
        bmp_put_line_fast(b, x1, y1, x1, y2, colour);
        bmp_put_line_fast(b, x2, y1, x2, y2, colour);
    }
}

int bmp_put_byte_pattern(bmp *b, int pattern, int x, int y, int fg, int bg, int direction, int scale) {
    return text::clamp_int(text::byte_pattern(b, pattern, x, y, fg, bg, direction, scale));
}

int bmp_put_ascii(bmp *b, int code, int x, int y, int fg, int bg, int direction, int scale) {
    return text::clamp_int(text::ascii(b, code, x, y, fg, bg, direction, scale));
}

int bmp_put_string(bmp *b, const char *s, int x, int y, int fg, int bg, int direction, int scale) {
    return text::clamp_int(text::string(b, s, x, y, fg, bg, direction, scale));
}

int bmp_printf(bmp *b, int x, int y, int fg, int bg, int direction, int scale, const char *format, ...) {
    fflush(stdout);
    char s[1024];
    va_list args;
    va_start(args, format);
    text::format_text(s, format, args);
    va_end(args);
    return bmp_put_string(b, s, x, y, fg, bg, direction, scale);
}

void bmp_into_bmp(bmp *dst, bmp *src) {
    if (!dst || !src || !dst->data || !src->data || !dst->put_pixel || !src->get_pixel || !src->get_pixel_rgb)
        return;
    const unsigned to = dst->bpp, from = src->bpp;
    enum { none, index, encode, colour } action = none;
    if (to <= 8 && (to == 1 || to == 4 || to == 8) && from <= to && (from == 1 || from == 4 || from == 8))
        action = index;
    else if (to == 16 && bmp_depth_ok(from))
        action = encode;
    else if ((to == 24 || to == 32) && bmp_depth_ok(from))
        action = colour;
    if (action == none || (action == encode && !dst->make_rgb)) return;
    if (action == index && src->palette && dst->palette) {
        // The source's entries, as many as the destination's palette holds.
        memmove(dst->palette, src->palette, 4 * size_t{min_size(palette_entries(src), palette_entries(dst))});
    }
    const uint32_t w = static_cast<uint32_t>(dst->width) < static_cast<uint32_t>(src->width)
                           ? static_cast<uint32_t>(dst->width)
                           : static_cast<uint32_t>(src->width);
    const uint32_t h = static_cast<uint32_t>(dst->height) < static_cast<uint32_t>(src->height)
                           ? static_cast<uint32_t>(dst->height)
                           : static_cast<uint32_t>(src->height);
    if (paste_rows(dst, src, action == index ? Paste::index : action == encode ? Paste::encode : Paste::colour, w, h))
        return;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const int px = static_cast<int>(x), py = static_cast<int>(y);
            uint32_t v;
            if (action == index) {
                v = src->get_pixel(src, px, py);
            } else {
                v = src->get_pixel_rgb(src, px, py);
                if (action == encode) v = dst->make_rgb(v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF);
            }
            dst->put_pixel(dst, px, py, v);
        }
}

uint8_t *bmp_copy(bmp *dst, bmp *src) {
    if (!dst) return nullptr;
    if (!src || !src->data || src == dst) return dst->image;  // nothing to copy
    if (!dst->data || dst->bpp != src->bpp || dst->width != src->width || dst->height != src->height) {
        bmp_free(dst);
        bmp_init(dst, src->width, src->height, src->bpp);
        if (!dst->data) return dst->image;
    }
    // Equal geometry means both hold the packed rows; the sizes taken are
    // never more than the destination's storage (nor the source's).
    if (src->bpp <= 8 && src->palette && dst->palette)
        memcpy(dst->palette, src->palette, 4 * size_t{min_size(palette_entries(src), palette_entries(dst))});
    memcpy(dst->image, src->image, min_size(src->image_size, dst->image_size));
    return dst->image;
}

uint8_t *bmp_flip(bmp *b) {
    if (!b || !b->data) return b ? b->image : nullptr;
    // Row y and row height - 1 - y trade places; rows are packed, so each
    // exchange is a whole-row swap through a small buffer, with no copy of
    // the picture.
    const uint32_t height = static_cast<uint32_t>(b->height);
    const size_t row = static_cast<size_t>(bmp_row_bytes(static_cast<uint32_t>(b->width), b->bpp));
    uint8_t buffer[512];
    for (uint32_t y = 0; y < height / 2; y++) {
        uint8_t *low = b->image + row * y, *high = b->image + row * (height - 1 - y);
        for (size_t done = 0; done < row; done += sizeof buffer) {
            const size_t n = row - done < sizeof buffer ? row - done : sizeof buffer;
            memcpy(buffer, low + done, n);
            memcpy(low + done, high + done, n);
            memcpy(high + done, buffer, n);
        }
    }
    return b->image;
}

}  // extern "C"
