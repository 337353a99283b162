// Text layout shared by framebuffer and bitmap text: one pattern over any
// record with put_pixel and get_pixel slots (kvid and bmp). Not installed.
#ifndef KVID_TEXT_H
#define KVID_TEXT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kvid.h"

namespace kvid_internal {
namespace text {

// Positions are worked out in 64 bits: a text placed near the end of the int
// range must not overflow. A pixel whose coordinate is outside the int range
// cannot be on any screen or bitmap and is dropped.
using Coord = int64_t;

inline int clamp_int(Coord v) {
    return static_cast<int>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

template <class R>
bool has_pixel_slots(const R *r) {
    return r && r->put_pixel && r->get_pixel;
}

// One run of 8 * scale pixels, along x (Down false) or y (Down true). Each bit
// either writes its colour or, when that colour is transparent, writes back
// what is there; the choice is made per bit, never per pixel. The result is
// start + 8 * scale * r, r the last writer's result.
template <bool Down, class R>
Coord put_run(R *rec, int pattern, Coord x, Coord y, uint32_t set_colour, uint32_t clear_colour, bool keep_set,
              bool keep_clear, int scale) {
    auto *const put = rec->put_pixel;
    auto *const get = rec->get_pixel;
    const Coord start = Down ? y : x, fixed = Down ? x : y;
    int r = 1;  // the result when every pixel is dropped before a write
    if (fixed < INT32_MIN || fixed > INT32_MAX) return start + Coord{8} * scale * r;
    const int at = static_cast<int>(fixed);
    for (int n = 7; n >= 0; --n) {
        const bool set = (pattern >> n) & 1;
        const Coord p = start + Coord{7 - n} * scale;
        // The part of the bit's pixels [p, p + scale) that is within int.
        const int first = static_cast<int>(p < INT32_MIN ? INT32_MIN : p);
        const int64_t end = p + scale < Coord{INT32_MAX} + 1 ? p + scale : Coord{INT32_MAX} + 1;
        const int count = end > first ? static_cast<int>(end - first) : 0;
        if (set ? keep_set : keep_clear) {
            for (int i = 0; i < count; ++i) {
                const int px = Down ? at : first + i, py = Down ? first + i : at;
                r = put(rec, px, py, get(rec, px, py));
            }
        } else {
            const uint32_t colour = set ? set_colour : clear_colour;
            for (int i = 0; i < count; ++i) r = put(rec, Down ? at : first + i, Down ? first + i : at, colour);
        }
    }
    return start + Coord{8} * scale * r;
}

template <class R>
Coord byte_pattern(R *rec, int pattern, Coord x, Coord y, int fg, int bg, int direction, int scale) {
    const bool down = direction == 1 || direction == 3;
    if (scale <= 0 || !has_pixel_slots(rec)) return down ? y : x;
    // A negative colour is transparent. With both negative, the set bits
    // are still written, with fg taken as a pixel value.
    bool keep_set = false, keep_clear = false;
    if (bg < 0) {
        keep_clear = true;
    } else if (fg < 0) {
        keep_set = true;
    }
    const uint32_t set_colour = static_cast<uint32_t>(fg), clear_colour = static_cast<uint32_t>(bg);
    return down ? put_run<true>(rec, pattern, x, y, set_colour, clear_colour, keep_set, keep_clear, scale)
                : put_run<false>(rec, pattern, x, y, set_colour, clear_colour, keep_set, keep_clear, scale);
}

// One glyph; the last run's result, 0 when no run was drawn.
template <class R>
Coord ascii(R *rec, int code, Coord x, Coord y, int fg, int bg, int direction, int scale) {
    if (code < 0 || code > 255 || !has_pixel_slots(rec)) return 0;
    const unsigned char *glyph = kvid_fontdata_8x8 + 8 * code;
    const Coord s = scale;
    Coord result = 0;
    switch (direction) {
        case 1:  // quarter turn clockwise: glyph row 0 is the rightmost column
            for (int r = 7; r >= 0; --r)
                for (int j = 0; j < scale; ++j)
                    result = byte_pattern(rec, glyph[r], x + (7 - r) * s + j, y, fg, bg, 1, scale);
            break;
        case 2:  // upside down, reaching up from row y
            for (int r = 0; r < 8; ++r)
                for (int j = 0; j < scale; ++j)
                    result = byte_pattern(rec, glyph[r], x, y - r * s - j, fg, bg, 2, scale);
            break;
        case 3:  // transposed: glyph row r is column r
            for (int r = 0; r < 8; ++r)
                for (int j = 0; j < scale; ++j)
                    result = byte_pattern(rec, glyph[r], x + r * s + j, y, fg, bg, 3, scale);
            break;
        default:  // upright
            for (int r = 0; r < 8; ++r)
                for (int j = 0; j < scale; ++j)
                    result = byte_pattern(rec, glyph[r], x, y + r * s + j, fg, bg, direction, scale);
            break;
    }
    return result;
}

// Every byte of text as its glyph, each drawn scale times one pixel further
// across the line (a character is 9 * scale - 1 pixels thick). The last
// glyph's result, 0 when none was drawn.
template <class R>
Coord string(R *rec, const char *text, int x, int y, int fg, int bg, int direction, int scale) {
    const bool across_x = direction == 1 || direction == 3;  // shifted along x, written along y
    Coord cx = x, cy = y, result = 0;
    const Coord advance = Coord{8} * scale;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); c && *c; ++c) {
        for (int j = 0; j < scale; ++j)
            result = ascii(rec, *c, across_x ? cx + j : cx, across_x ? cy : cy + j, fg, bg, direction, scale);
        switch (direction) {
            case 1: cy += advance; break;
            case 2: cx -= advance; break;
            case 3: cy -= advance; break;
            default: cx += advance; break;
        }
    }
    return result;
}

// printf into the 1024-byte text buffer; longer output is cut at 1023
// characters, and a format error gives the empty text.
inline void format_text(char (&buffer)[1024], const char *format, va_list args) {
    if (vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
}

}  // namespace text
}  // namespace kvid_internal

#endif
