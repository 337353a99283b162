// Drawing glyphs: every pixel of a text goes through a plotter's put or keep
// at a screen position (the place where a later rotation of the whole
// screen would go); whole upright glyphs that land go through the row blit
// (glyph_blit.h). Not installed.
#ifndef KVID_GLYPH_DRAW_H
#define KVID_GLYPH_DRAW_H

#include <cstdint>
#include <cstring>

#include "glyph_blit.h"
#include "rotation.h"
#include "spans.h"
#include "text_layout.h"

namespace kvid_internal {
namespace text {

// The pixel path through the record's own slots: every pixel a call, a kept
// one read and written back.
template <class R>
struct SlotPlotter {
    R *rec;
    void put(Coord x, Coord y, uint32_t v) const {
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return;
        rec->put_pixel(rec, static_cast<int>(x), static_cast<int>(y), v);
    }
    void keep(Coord x, Coord y) const {
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return;
        const int px = static_cast<int>(x), py = static_cast<int>(y);
        rec->put_pixel(rec, px, py, rec->get_pixel(rec, px, py));
    }
    uint32_t get(Coord x, Coord y) const {
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return 0;
        return rec->get_pixel(rec, static_cast<int>(x), static_cast<int>(y));
    }
};

// Pixel x of row y stored when it lands, as the depth's writer stores it.
template <unsigned Bits>
inline void put_pixel_at(const Surface &s, int64_t y, int64_t x, uint32_t v) {
    const int64_t e = s.first + y;
    if (e < 0 || e >= s.entries || x < INT32_MIN || x > INT32_MAX) return;
    put_pixel_in_entry<Bits>(s, e, x, v);
}

// The same pixels stored straight into memory, as the library's own writer
// and reader of the depth leave them.
template <unsigned Bits>
struct MemoryPlotter {
    const Surface *s;
    bool screen;
    void put(Coord x, Coord y, uint32_t v) const { put_pixel_at<Bits>(*s, y, x, v); }
    void keep(Coord x, Coord y) const {
        // A framebuffer pixel outside the virtual area reads as 0, and that is
        // written where it lands; a bitmap refuses such a pixel.
        if (screen && !s->readable(x, y)) put_pixel_at<Bits>(*s, y, x, 0);
    }
    uint32_t get(Coord x, Coord y) const { return load_pixel<Bits>(*s, x, y); }
};

// The same with the depth chosen per pixel by a switch, for the depths
// without a row blit (below 8 bits, 24): their text is made once.
struct AnyMemoryPlotter {
    const Surface *s;
    bool screen;
    void put(Coord x, Coord y, uint32_t v) const {
        with_bits(*s, [&](auto tag) { put_pixel_at<decltype(tag)::value>(*s, y, x, v); });
    }
    void keep(Coord x, Coord y) const {
        if (screen && !s->readable(x, y)) put(x, y, 0);
    }
    uint32_t get(Coord x, Coord y) const {
        uint32_t v = 0;
        with_bits(*s, [&](auto tag) { v = load_pixel<decltype(tag)::value>(*s, x, y); });
        return v;
    }
};

// Where glyph pixel (a, b) (a across the glyph, b down it, from its cell's
// corner at (ox, oy)) lands in each direction: upright; turned clockwise in
// a cell `cell_h` high; upside down from row oy; transposed.
inline void place(int direction, Coord ox, Coord oy, Coord cell_h, Coord a, Coord b, Coord &x, Coord &y) {
    switch (direction) {
        case 1: x = ox + cell_h - 1 - b, y = oy + a; break;
        case 2: x = ox + a, y = oy - b; break;
        case 3: x = ox + b, y = oy + a; break;
        default: x = ox + a, y = oy + b; break;
    }
}

// A one-bit glyph, every font pixel scale x scale screen pixels, through the
// plotter: glyph rows top down, each font row's screen lines in order, each
// left to right (in its own orientation).
template <class Plotter>
void plot_mono(const Plotter &pl, const uint8_t *glyph, int w, int h, int row_bytes, Coord ox, Coord oy,
               int direction, int scale, const Colours &c) {
    const Coord s = scale, cell_h = Coord{h} * s;
    for (int r = 0; r < h; ++r) {
        const uint8_t *row = glyph + r * row_bytes;
        for (int j = 0; j < scale; ++j)
            for (int col = 0; col < w; ++col) {
                const bool set = (row[col >> 3] >> (7 - (col & 7))) & 1;
                const bool kept = set ? c.keep_set : c.keep_clear;
                for (int i = 0; i < scale; ++i) {
                    Coord x, y;
                    place(direction, ox, oy, cell_h, col * s + i, r * s + j, x, y);
                    if (kept)
                        pl.keep(x, y);
                    else
                        pl.put(x, y, set ? c.fg : c.bg);
                }
            }
    }
}

}  // namespace text
}  // namespace kvid_internal

#endif
