// Text layout shared by framebuffer and bitmap text: one pattern over any
// record with put_pixel and get_pixel slots (kvid and bmp). Not installed.
#ifndef KVID_TEXT_LAYOUT_H
#define KVID_TEXT_LAYOUT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "glyph_blit.h"
#include "kvid.h"
#include "pixfmt.h"
#include "spans.h"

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


// The fast path, taken when the record's slots hold the library's own writer
// and reader: runs of equal font bits are spans written straight into
// memory, and rows or columns that cannot land are skipped, so the cost
// follows the pixels that land, never the scale. A pixel whose colour is
// transparent is read and written back by the slow path: a no-op where the
// reader reads memory, a 0 written where it reads 0 (a framebuffer pixel
// outside the virtual area that still lands in the mapping).
class Painter {
 public:
    static bool make(kvid *fb, bool keeps, Painter &p) {
        if (!own_screen_writer(fb) || (keeps && !own_screen_reader(fb))) return false;
        p.s_ = screen_surface(fb);
        p.screen_ = true;
        return true;
    }
    static bool make(bmp *b, bool keeps, Painter &p) {
        if (!own_bitmap_writer(b) || (keeps && !own_bitmap_reader(b))) return false;
        p.s_ = bitmap_surface(b);
        p.screen_ = false;
        return true;
    }
    // Any other record (the turned screen of rotation.h): its own slots.
    template <class R>
    static bool make(R *, bool, Painter &) {
        return false;
    }
    const Surface &surface() const { return s_; }
    bool screen() const { return screen_; }

    // One run of 8 * scale pixels from `start` along x (down false) or y
    // at `fixed`, bit 7 first. Bits in `paint` are written in fg where `bits`
    // has them set, bg where clear; the others are transparent (kept).
    void run(bool down, Coord fixed, Coord start, int scale, unsigned paint, unsigned bits, uint32_t fg,
             uint32_t bg) const {
        if (fixed < INT32_MIN || fixed > INT32_MAX || !s_.usable()) return;
        if (!down) {
            const Row r = s_.row(fixed);
            if (r.hi < r.lo) return;
            if (paint == 0xFF) {
                bool done = false;
                with_bits(s_, [&](auto tag) { done = run_whole<decltype(tag)::value>(fixed, start, scale, bits, fg, bg); });
                if (done) return;
            }
            for (int n = 7; n >= 0; --n) {
                const Coord p = start + Coord{7 - n} * scale, q = p + scale - 1;
                if ((paint >> n) & 1)
                    fill_run(s_, r, p, q, (bits >> n) & 1 ? fg : bg);
                else
                    keep_row(r, fixed, p, q);
            }
            return;
        }
        // Down a column: one row per pixel, in order.
        const Coord x = fixed;
        with_bits(s_, [&](auto tag) {
            constexpr unsigned kBits = decltype(tag)::value;
            for (int n = 7; n >= 0; --n) {
                const Coord p = start + Coord{7 - n} * scale;
                Coord a = p, b = p + scale - 1;
                if (a < -s_.first) a = -s_.first;
                if (b > s_.entries - s_.first - 1) b = s_.entries - s_.first - 1;
                const bool painted = (paint >> n) & 1;
                if (!painted && !screen_) continue;
                const uint32_t colour = painted ? ((bits >> n) & 1 ? fg : bg) : 0;
                for (Coord y = a; y <= b; ++y) {
                    if (!painted && s_.readable(x, y)) continue;
                    const Row r = s_.row(y);
                    if (x >= r.lo && x <= r.hi) store_pixel<kBits>(s_, r, x, colour);
                }
            }
        });
    }

    // An opaque run along row y when all of it lands, stored through a
    // pointer of the depth's unit; false (nothing written) when some of it
    // does not land. A row the page lacks takes nothing: true.
    template <unsigned Bits>
    bool run_whole(Coord y, Coord start, int scale, unsigned bits, uint32_t fg, uint32_t bg) const {
        using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
        const Coord e = s_.first + y, end = start + Coord{8} * scale - 1;
        if (y < INT32_MIN || y > INT32_MAX || e < 0 || e >= s_.entries) return true;
        if (Bits < 8 || start < INT32_MIN || end > INT32_MAX) return false;
        const uintptr_t row = reinterpret_cast<uintptr_t>(static_cast<Unit *const *>(s_.table)[e]);
        constexpr int64_t B = Bits / 8;
        if (s_.bounded) {
            if (start < 0 || end >= s_.width) return false;
        } else {
            const int64_t off = static_cast<int64_t>(row - s_.lo);
            if (off + start * B < 0 || off + (end + 1) * B > static_cast<int64_t>(s_.hi - s_.lo)) return false;
        }
        Unit *q = reinterpret_cast<Unit *>(row + static_cast<uintptr_t>(start * B));
        if constexpr (Bits != 24) {
            if (scale == 1) {  // one pixel a bit: eight stores without a loop per bit
                for (int n = 0; n < 8; ++n) q[n] = static_cast<Unit>((bits >> (7 - n)) & 1 ? fg : bg);
                return true;
            }
        }
        for (int n = 7; n >= 0; --n) {
            const uint32_t v = (bits >> n) & 1 ? fg : bg;
            if constexpr (Bits == 24) {
                for (int i = 0; i < scale; ++i, q += 3) {
                    q[0] = static_cast<uint8_t>(v);
                    q[1] = static_cast<uint8_t>(v >> 8);
                    q[2] = static_cast<uint8_t>(v >> 16);
                }
            } else {
                for (int i = 0; i < scale; ++i) *q++ = static_cast<Unit>(v);
            }
        }
        return true;
    }

    // The result the last writer call of a run gives: always 1 on a
    // framebuffer; on a bitmap whether its last pixel inside the int range
    // was stored (1 when the run has none).
    int last_result(bool down, Coord fixed, Coord start, int scale) const {
        if (screen_) return 1;
        const Coord end = start + Coord{8} * scale - 1;
        if (fixed < INT32_MIN || fixed > INT32_MAX || end < INT32_MIN || start > INT32_MAX) return 1;
        const Coord last = end > INT32_MAX ? INT32_MAX : end;
        const Coord x = down ? fixed : last, y = down ? last : fixed;
        return s_.usable() && x >= 0 && y >= 0 && x < s_.width && y < s_.entries;
    }

    // The lines (rows, or columns when `columns`) that can take a pixel.
    void line_range(bool columns, Coord &lo, Coord &hi) const {
        lo = 0;
        hi = -1;
        if (!s_.usable()) return;
        if (!columns) {
            lo = -s_.first;
            hi = s_.entries - s_.first - 1;
            return;
        }
        if (!screen_) {
            hi = s_.width - 1;
            return;
        }
        // A column lands wherever some row takes it.
        lo = INT64_MAX;
        hi = INT64_MIN;
        for (Coord y = -s_.first; y < s_.entries - s_.first; ++y) {
            const Row r = s_.row(y);
            if (r.hi < r.lo) continue;
            if (r.lo < lo) lo = r.lo;
            if (r.hi > hi) hi = r.hi;
        }
    }

 private:
    // Kept pixels of a row: on a framebuffer the ones the reader reads as 0
    // are written as 0.
    void keep_row(const Row &r, Coord y, Coord p, Coord q) const {
        if (!screen_) return;
        if (!s_.readable(0, y)) {
            fill_run(s_, r, p, q, 0);
            return;
        }
        fill_run(s_, r, p, q < -1 ? q : -1, 0);
        fill_run(s_, r, p > s_.read_w ? p : s_.read_w, q, 0);
    }
    Surface s_;
    bool screen_ = true;
};

// The colour rule of a byte pattern: which bits are painted, in what.
struct Colours {
    bool keep_set = false, keep_clear = false;
    uint32_t fg = 0, bg = 0;
    Colours(int fg_, int bg_) : fg(static_cast<uint32_t>(fg_)), bg(static_cast<uint32_t>(bg_)) {
        if (bg_ < 0)
            keep_clear = true;
        else if (fg_ < 0)
            keep_set = true;
    }
    bool keeps() const { return keep_set || keep_clear; }
    Paint mode() const { return keep_clear ? Paint::set_only : keep_set ? Paint::clear_only : Paint::both; }
    // The painted bits of one pattern.
    unsigned paint(unsigned pattern) const { return keep_clear ? pattern : keep_set ? ~pattern & 0xFF : 0xFF; }
};

inline Coord fast_byte_pattern(const Painter &p, int pattern, Coord x, Coord y, const Colours &c, bool down,
                               int scale) {
    const unsigned bits = static_cast<unsigned>(pattern) & 0xFF;
    p.run(down, down ? x : y, down ? y : x, scale, c.paint(bits), bits, c.fg, c.bg);
    return (down ? y : x) + Coord{8} * scale * p.last_result(down, down ? x : y, down ? y : x, scale);
}

// Line k of a glyph's 8 * scale lines, in drawing order, and where it lies.
struct GlyphLine {
    int row;      // glyph row
    Coord at;     // the line's row (or column)
};
inline GlyphLine glyph_line(int direction, Coord x, Coord y, int scale, Coord k) {
    const int r = static_cast<int>(k / scale), j = static_cast<int>(k % scale);
    const Coord s = scale;
    switch (direction) {
        case 1: return {7 - r, x + r * s + j};        // rows 7 to 0, left to right
        case 2: return {r, y - r * s - j};            // rows 0 to 7, upwards
        case 3: return {r, x + r * s + j};
        default: return {r, y + r * s + j};
    }
}

// The last of a glyph's lines (glyph row 7 or, turned clockwise, 0).
inline GlyphLine last_glyph_line(int direction, Coord x, Coord y, int scale) {
    const Coord last = Coord{8} * scale - 1;
    switch (direction) {
        case 1: return {0, x + last};
        case 2: return {7, y - last};
        case 3: return {7, x + last};
        default: return {7, y + last};
    }
}

// One glyph: its 8 * scale runs in order, those off every line skipped.
inline Coord fast_ascii(const Painter &p, int code, Coord x, Coord y, const Colours &c, int direction, int scale) {
    if (scale <= 0) return 0;
    const unsigned char *glyph = kvid_fontdata_8x8 + 8 * code;
    const bool down = direction == 1 || direction == 3;
    Coord lo, hi;
    p.line_range(down, lo, hi);
    // Lines run monotonically with k: the k whose line can land.
    const Coord total = Coord{8} * scale;
    const bool rising = direction != 2;
    const Coord first_line = glyph_line(direction, x, y, scale, 0).at;
    Coord k0 = rising ? lo - first_line : first_line - hi, k1 = rising ? hi - first_line : first_line - lo;
    if (k0 < 0) k0 = 0;
    if (k1 > total - 1) k1 = total - 1;
    for (Coord k = k0; k <= k1; ++k) {
        const GlyphLine g = glyph_line(direction, x, y, scale, k);
        const unsigned bits = glyph[g.row];
        p.run(down, g.at, down ? y : x, scale, c.paint(bits), bits, c.fg, c.bg);
    }
    // The last run's result, whether or not it could land.
    const GlyphLine last = last_glyph_line(direction, x, y, scale);
    const Coord start = down ? y : x;
    return start + Coord{8} * scale * p.last_result(down, last.at, start, scale);
}

// One character of a string: scale glyphs, each one line further across,
// drawn as the final picture they leave, line by line in the order in which
// each line is last written, so that even pixels sharing memory end as in
// the pixel-by-pixel path. Line d (0 .. 9s-2 from the first glyph's first
// line, upwards from y + s - 1 in direction 2) is covered by the glyphs j of
// a range, each with glyph row r(j); opaque, the last glyph's row shows; with
// a transparent colour, a bit is painted when any glyph paints it (the kept
// ones change nothing), which the caller allows only where that holds.
inline void fast_character(const Painter &p, int code, Coord x, Coord y, const Colours &c, int direction,
                           int scale) {
    const unsigned char *glyph = kvid_fontdata_8x8 + 8 * code;
    const bool down = direction == 1 || direction == 3;
    const Coord s = scale, lines = 9 * s - 1;
    const Coord origin = down ? x : direction == 2 ? y - 8 * s + 1 : y;  // line d = 0
    Coord lo, hi;
    p.line_range(down, lo, hi);
    Coord d0 = lo - origin, d1 = hi - origin;
    if (d0 < 0) d0 = 0;
    if (d1 > lines - 1) d1 = lines - 1;
    if (d1 < d0) return;
    auto draw = [&](Coord d) {
        // The glyphs j covering line d, and the glyph row each shows there.
        Coord jlo, jhi;
        if (direction == 2) {
            // Glyph j covers d from j to j + 8s - 1, counted from the top.
            const Coord e = d - (8 * s - 1);  // line relative to y
            jlo = e > 0 ? e : 0;
            jhi = e + 8 * s - 1 < s - 1 ? e + 8 * s - 1 : s - 1;
            auto row_of = [&](Coord j) { return static_cast<int>((j - e) / s); };
            const unsigned last = glyph[row_of(jhi)], other = glyph[row_of(jlo)];
            unsigned paint, bits = last;
            if (!c.keeps())
                paint = 0xFF;
            else
                paint = c.paint(last) | c.paint(other);
            if (c.keeps()) bits = c.keep_clear ? 0xFF : 0;
            p.run(false, y + e, x, scale, paint, bits, c.fg, c.bg);
            return;
        }
        jlo = d - 8 * s + 1 > 0 ? d - 8 * s + 1 : 0;
        jhi = d < s - 1 ? d : s - 1;
        auto row_of = [&](Coord j) {
            const int r = static_cast<int>((d - j) / s);
            return direction == 1 ? 7 - r : r;
        };
        const unsigned last = glyph[row_of(jhi)], other = glyph[row_of(jlo)];
        unsigned paint = 0xFF, bits = last;
        if (c.keeps()) {
            paint = c.paint(last) | c.paint(other);
            bits = c.keep_clear ? 0xFF : 0;
        }
        p.run(down, origin + d, down ? y : x, scale, paint, bits, c.fg, c.bg);
    };
    if (!c.keeps()) {
        // Opaque: each glyph row shows on an interval of lines, worked out
        // without a division per line.
        auto lines_of = [&](Coord from, Coord to, bool up, int r) {
            if (from < d0) from = d0;
            if (to > d1) to = d1;
            const unsigned bits = glyph[direction == 1 ? 7 - r : r];
            auto line = [&](Coord d) {
                if (down) {
                    p.run(true, origin + d, y, scale, 0xFF, bits, c.fg, c.bg);
                    return;
                }
                with_bits(p.surface(), [&](auto tag) {
                    if (!p.template run_whole<decltype(tag)::value>(origin + d, x, scale, bits, c.fg, c.bg))
                        p.run(false, origin + d, x, scale, 0xFF, bits, c.fg, c.bg);
                });
            };
            if (up)
                for (Coord d = to; d >= from; --d) line(d);
            else
                for (Coord d = from; d <= to; ++d) line(d);
        };
        if (direction != 2) {
            // Glyph row 0 on lines 0 .. 2s-2, row r on rs+s-1 .. rs+2s-2.
            lines_of(0, 2 * s - 2, false, 0);
            for (int r = 1; r < 8; ++r) lines_of(r * s + s - 1, r * s + 2 * s - 2, false, r);
        } else {
            // The top s-1 lines show row 7, top down; then from the bottom up
            // row k on (8-k)s-1 .. (9-k)s-2.
            lines_of(0, s - 2, false, 7);
            for (int k = 0; k < 8; ++k) {
                const Coord from = (8 - k) * s - 1;
                lines_of(from > s - 1 ? from : s - 1, (9 - k) * s - 2, true, k);
            }
        }
        return;
    }
    if (direction != 2) {
        for (Coord d = d0; d <= d1; ++d) draw(d);
        return;
    }
    // Upside down: the top s - 1 lines are last written by the early glyphs
    // (top down), the rest by the last glyph, bottom up.
    for (Coord d = d0; d <= d1 && d < s - 1; ++d) draw(d);
    for (Coord d = d1; d >= d0 && d >= s - 1; --d) draw(d);
}

// Whether a character may be drawn as its final picture: always on a bitmap
// (no two pixels share memory and a kept pixel is always read back); on a
// framebuffer always when opaque, and with a transparent colour when the
// whole character lies where the reader reads memory.
inline bool collapses(const Painter &p, const Colours &c, Coord x, Coord y, int direction, int scale) {
    if (!p.screen() || !c.keeps()) return true;
    const Coord s = scale;
    const bool down = direction == 1 || direction == 3;
    const Coord x0 = x, x1 = x + (down ? 9 * s - 2 : 8 * s - 1);
    const Coord y0 = direction == 2 ? y - 8 * s + 1 : y, y1 = direction == 2 ? y + s - 1 : y + (down ? 8 * s - 1 : 9 * s - 2);
    return p.surface().readable(x0, y0) && p.surface().readable(x1, y1);
}

// An upright glyph at scale 1 that lands whole, blitted row by row straight
// from the record (no painter: one glyph a call costs little more than its
// stores); false (nothing drawn) when the slots are not the library's own,
// some pixel would not land, or a kept pixel would not read back.
__attribute__((always_inline)) inline bool blit_8x8(const BlitTarget &t, unsigned bits, int code, Coord x, Coord y,
                                                    const Colours &c) {
    const uint8_t *glyph = kvid_fontdata_8x8 + 8 * code;
    switch (bits) {
        case 8: return blit_glyph<8>(t, glyph, 8, 8, 1, x, y, false, c.mode(), c.fg, c.bg);
        case 16: return blit_glyph<16>(t, glyph, 8, 8, 1, x, y, false, c.mode(), c.fg, c.bg);
        case 32: return blit_glyph<32>(t, glyph, 8, 8, 1, x, y, false, c.mode(), c.fg, c.bg);
        default: return false;
    }
}
__attribute__((always_inline)) inline bool blit_8x8(kvid *fb, int code, Coord x, Coord y, const Colours &c) {
    if (!own_screen_writer(fb) || (c.keeps() && !own_screen_reader(fb))) return false;
    PageRows p;
    if (!page_rows(fb, false, p)) return false;
    const int64_t rw = fb->initialized ? fb->var.xres_virtual : 0, rh = fb->initialized ? fb->var.yres_virtual : 0;
    const BlitTarget t{p.table, p.first, fb->var.yres_virtual, reinterpret_cast<uintptr_t>(fb->mem),
                       reinterpret_cast<uintptr_t>(fb->mem_end), false, 0, rw, rh, true};
    return blit_8x8(t, p.bits, code, x, y, c);
}
template <class R>
inline bool blit_8x8(R *, int, Coord, Coord, const Colours &) {
    return false;
}
inline bool blit_8x8(bmp *b, int code, Coord x, Coord y, const Colours &c) {
    if (!own_bitmap_writer(b) || (c.keeps() && !own_bitmap_reader(b))) return false;
    const Surface s = bitmap_surface(b);
    return blit_8x8(blit_target(s, false), s.bits, code, x, y, c);
}

template <class R>
Coord byte_pattern(R *rec, int pattern, Coord x, Coord y, int fg, int bg, int direction, int scale) {
    const bool down = direction == 1 || direction == 3;
    if (scale <= 0 || !has_pixel_slots(rec)) return down ? y : x;
    Painter painter;
    const Colours colours(fg, bg);
    if (Painter::make(rec, colours.keeps(), painter))
        return fast_byte_pattern(painter, pattern, x, y, colours, down, scale);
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
    const Colours colours(fg, bg);
    // Upright at scale 1 and landing whole: its last run lands, x + 8.
    if (scale == 1 && direction != 1 && direction != 2 && direction != 3 && blit_8x8(rec, code, x, y, colours))
        return x + 8;
    Painter painter;
    if (Painter::make(rec, colours.keeps(), painter)) return fast_ascii(painter, code, x, y, colours, direction, scale);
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
    Painter painter;
    const Colours colours(fg, bg);
    const bool fast = has_pixel_slots(rec) && Painter::make(rec, colours.keeps(), painter);
    auto character = [&](unsigned char c) {
        if (fast && scale > 0 && collapses(painter, colours, cx, cy, direction, scale)) {
            fast_character(painter, c, cx, cy, colours, direction, scale);
            // The last glyph's result: its last run, as fast_ascii works it out.
            const Coord lx = across_x ? cx + scale - 1 : cx, ly = across_x ? cy : cy + scale - 1;
            const bool down = direction == 1 || direction == 3;
            const GlyphLine last = last_glyph_line(direction, lx, ly, scale);
            const Coord start = down ? ly : lx;
            result = start + advance * painter.last_result(down, last.at, start, scale);
        } else {
            for (int j = 0; j < scale; ++j)
                result = ascii(rec, c, across_x ? cx + j : cx, across_x ? cy : cy + j, fg, bg, direction, scale);
        }
        switch (direction) {
            case 1: cy += advance; break;
            case 2: cx -= advance; break;
            case 3: cy -= advance; break;
            default: cx += advance; break;
        }
    };
    const unsigned char *c = reinterpret_cast<const unsigned char *>(text);
    if (fast && scale == 1 && direction != 1 && direction != 2 && direction != 3 && painter.surface().usable()) {
        // Upright at scale 1: the line's eight rows found once, then each
        // glyph that lands whole blitted (its last run lands: x + 8).
        with_bits(painter.surface(), [&](auto tag) {
            constexpr unsigned kBits = decltype(tag)::value;
            if constexpr (blits(kBits)) {
                LineRows<kBits> line;
                if (line.make(painter.surface(), painter.screen(), cy, 8, false, colours.keeps())) {
                    for (; c && *c; ++c) {
                        if (!line.fits(cx, 8)) {
                            character(*c);
                            continue;
                        }
                        blit_rows<kBits / 8>(colours.mode(), line.start, static_cast<ptrdiff_t>(cx * (kBits / 8)),
                                             kvid_fontdata_8x8 + 8 * *c, 8, 8, 1, colours.fg, colours.bg);
                        result = cx + 8;
                        cx += 8;
                    }
                }
            }
        });
    }
    for (; c && *c; ++c) character(*c);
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
