// UTF-8 text in a loaded font, on the framebuffer and in bitmaps: console
// fonts as one-bit glyphs (blitted row by row where whole glyphs land),
// scalable fonts as coverage blended over the pixels below. Every pixel goes
// through a plotter at its screen position (glyph_draw.h).
#include <climits>
#include <cstring>

#include "damage.h"
#include "fonts.h"
#include "glyph_draw.h"
#include "messages.h"
#include "rotation.h"
#include "turned_text.h"

using namespace kvid_internal;
using namespace kvid_internal::text;

namespace {

// One glyph of a text: a PSF glyph's bits, or a scalable glyph's coverage.
struct Step {
    const uint8_t *bits = nullptr;  // PSF
    Coverage cov;                   // scalable
    int advance = 0;                // font pixels
};

// Walks the glyphs of UTF-8 text: sequences first, then code points; what
// the font lacks, and bytes that are not UTF-8, as the replacement glyph.
class Glyphs {
 public:
    Glyphs(const kvid_font *f, const char *text)
        : f_(f), p_(reinterpret_cast<const unsigned char *>(text)), end_(p_ + strlen(text)) {}
    bool next(Step &s) {
        while (p_ < end_) {
            if (f_->kind == kvid_font::psf) {
                uint32_t g;
                bool found;
                if (!(f_->sequence_size && psf_sequence(f_, p_, end_, g))) g = psf_glyph(f_, next_code_point(p_, end_), found);
                s.bits = f_->glyphs + static_cast<size_t>(g) * f_->height * f_->row_bytes;
                s.advance = f_->width;
                return true;
            }
            if (scalable_glyph(f_, next_code_point(p_, end_), s.cov)) {
                s.advance = s.cov.advance;
                return true;
            }
        }
        return false;
    }

 private:
    const kvid_font *f_;
    const unsigned char *p_, *end_;
};

// The drawn box, grown glyph by glyph (for the damage report).
struct Box {
    Coord x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    void add(int direction, Coord ox, Coord oy, Coord cell_h, Coord a0, Coord b0, Coord a1, Coord b1) {
        if (a1 < a0 || b1 < b0) return;
        Coord xs[2], ys[2];
        place(direction, ox, oy, cell_h, a0, b0, xs[0], ys[0]);
        place(direction, ox, oy, cell_h, a1, b1, xs[1], ys[1]);
        for (int i = 0; i < 2; ++i) {
            x0 = xs[i] < x0 ? xs[i] : x0, x1 = xs[i] > x1 ? xs[i] : x1;
            y0 = ys[i] < y0 ? ys[i] : y0, y1 = ys[i] > y1 ? ys[i] : y1;
        }
    }
};

// The cell corner of each glyph: along the line for directions 0 and 1;
// for 2 and 3, which advance to the left and upwards, each glyph after the
// first ends where the one before it begins.
struct Pen {
    int direction;
    Coord x, y, s;
    Coord along = 0;
    bool first = true;
    void corner(int advance, Coord &ox, Coord &oy) {
        const bool back = direction == 2 || direction == 3;
        if (back && !first) along += advance * s;
        ox = direction == 1 || direction == 3 ? x : direction == 2 ? x - along : x + along;
        oy = direction == 1 ? y + along : direction == 3 ? y - along : y;
    }
    void done(int advance) {
        if (!(direction == 2 || direction == 3)) along += advance * s;
        first = false;
    }
};

// ---- colours for blending ------------------------------------------------

// Red, green, blue (8 bits) of pixel values and back, for one record:
// above 8 bpp the channel decoder and the encoder of the record's depth, at
// 8 bpp and below the palette and its nearest entry.
class Blend {
 public:
    static Blend for_screen(kvid *fb) {
        Blend b;
        b.fb_ = fb;
        const unsigned depth = fb->var.bits_per_pixel;
        if (depth <= 8) {
            b.indexed_ = true;
            b.entries_ = depth >= 1 ? 1u << depth : 1;
            for (unsigned i = 0; i < b.entries_; ++i) {
                b.pal_[i][0] = static_cast<uint8_t>(fb->red[i] >> 8);
                b.pal_[i][1] = static_cast<uint8_t>(fb->green[i] >> 8);
                b.pal_[i][2] = static_cast<uint8_t>(fb->blue[i] >> 8);
            }
        } else {
            b.enc_ = screen_encoder(fb);
            b.wide_ = depth >= 24;
            const Decoder d(fb);
            for (int c = 0; c < 3; ++c) {  // the decoder's channels are blue, green, red
                b.chan_[c].offset = d.offset[2 - c], b.chan_[c].mask = d.mask[2 - c];
                b.chan_[c].shift = d.shift[2 - c], b.chan_[c].length = d.length[2 - c];
            }
        }
        return b;
    }
    static Blend for_bitmap(bmp *bm) {
        Blend b;
        b.bmp_ = bm;
        if (bm->bpp <= 8) {
            b.indexed_ = true;
            uint32_t n = bm->bpp >= 1 && bm->bpp <= 8 ? 1u << bm->bpp : 1;
            if (bm->colors_used && bm->colors_used < n) n = bm->colors_used;
            if (!bm->palette) n = 0;
            b.entries_ = n;
            for (unsigned i = 0; i < n; ++i) {
                b.pal_[i][0] = static_cast<uint8_t>(bm->palette[i] >> 16);
                b.pal_[i][1] = static_cast<uint8_t>(bm->palette[i] >> 8);
                b.pal_[i][2] = static_cast<uint8_t>(bm->palette[i]);
            }
        }
        return b;
    }
    void set_fg(uint32_t fg) {
        fgv_ = fg;
        decode(fg, f_);
    }
    // Coverage a (0..255) of the foreground over the pixel value below.
    uint32_t mix(uint32_t below, unsigned a) {
        if (a == 0) return below;
        if (a == 255) return fgv_;
        if (indexed_) {
            const uint32_t key = (below & 0xFF) << 8 | a, slot = (key * 2654435761u) >> 22;
            if (memo_key_[slot] == key + 1) return memo_[slot];
            uint8_t d[3], o[3];
            decode(below, d);
            for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(mix_channel(f_[c], d[c], a));
            memo_key_[slot] = key + 1;
            return memo_[slot] = nearest(o);
        }
        uint8_t d[3], o[3];
        decode(below, d);
        for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(mix_channel(f_[c], d[c], a));
        return encode(o);
    }
    // (f a + d (255 - a) + 127) / 255, the quotient truncated: t / 255 is
    // (t + 1 + (t >> 8)) >> 8 for every t up to 65535, which covers it.
    static uint32_t mix_channel(uint32_t f, uint32_t d, uint32_t a) {
        const uint32_t t = f * a + d * (255 - a) + 127;
        return (t + 1 + (t >> 8)) >> 8;
    }
    const Encoder &encoder() const { return enc_; }
    bool indexed() const { return indexed_; }
    const uint8_t *fg_rgb() const { return f_; }
    uint32_t fg_value() const { return fgv_; }

 private:
    void decode(uint32_t v, uint8_t *rgb) const {
        if (indexed_) {
            const uint32_t i = entries_ ? (v & 0xFF) % entries_ : 0;
            memcpy(rgb, entries_ ? pal_[i] : pal_[0], 3);
            return;
        }
        if (bmp_) {
            rgb[0] = static_cast<uint8_t>(bmp_->r_from_rgb(v));
            rgb[1] = static_cast<uint8_t>(bmp_->g_from_rgb(v));
            rgb[2] = static_cast<uint8_t>(bmp_->b_from_rgb(v));
            return;
        }
        for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>(channel(v, c));
    }

 public:
    // Channel c (red, green, blue) of a screen value as 8 bits, as the
    // channel decoder reads it: at 24 and 32 bpp its bits at their offset; at
    // 15 and 16 moved to the top of a byte, their top bits repeated below.
    // Its constants: the shift (offset at 24 and 32 bpp), mask and length.
    void channel_constants(int c, uint32_t &shift, uint32_t &mask, uint32_t &length) const {
        const Chan &k = chan_[c];
        shift = wide_ ? k.offset : k.shift, mask = k.mask, length = k.length;
    }
    uint32_t channel(uint32_t v, int c) const {
        const Chan &k = chan_[c];
        if (wide_) return Decoder::shr(v, k.offset) & k.mask;
        const uint32_t top = Decoder::shr(v << 8, k.shift) & k.mask & 0xFF;
        return top | Decoder::shr(top, k.length);
    }

 private:
    uint32_t encode(const uint8_t *o) const {
        if (bmp_) return bmp_->make_rgb(o[0], o[1], o[2]);
        return enc_(o[0], o[1], o[2]);
    }
    // The first palette entry at the least squared distance.
    uint32_t nearest(const uint8_t *o) const {
        uint32_t best = 0, best_d = UINT32_MAX;
        for (uint32_t i = 0; i < entries_; ++i) {
            const int dr = pal_[i][0] - o[0], dg = pal_[i][1] - o[1], db = pal_[i][2] - o[2];
            const uint32_t d = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
            if (d < best_d) best_d = d, best = i;
        }
        return best;
    }

    struct Chan {
        uint32_t offset = 0, mask = 0, shift = 0, length = 0;
    };
    Chan chan_[3];
    kvid *fb_ = nullptr;
    bmp *bmp_ = nullptr;
    Encoder enc_;
    bool indexed_ = false, wide_ = false;
    uint32_t entries_ = 0;
    uint8_t pal_[256][3] = {};
    uint8_t f_[3] = {};
    uint32_t fgv_ = 0;
    uint32_t memo_key_[1024] = {};
    uint32_t memo_[1024];
};

typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));

// Coverage rows over a 16- or 32-bit screen whose encoder is the library's
// linear one, straight in memory: decode, mix, encode, per pixel, without a
// call. `at` is row r's pointer at the glyph's first column. Out of line:
// a glyph's call is nothing beside its pixels, and both callers share it.
template <unsigned Bits>
__attribute__((noinline)) void mix_rows(uint8_t *const *at, ptrdiff_t offset, const Coverage &g, const Blend &b) {
    using Unit = std::conditional_t<Bits == 16, uint16_t, uint32_t>;
    const Encoder &e = b.encoder();
    const uint32_t f0 = b.fg_rgb()[0], f1 = b.fg_rgb()[1], f2 = b.fg_rgb()[2], fgv = b.fg_value();
    // The decoder's and encoder's constants in locals, read once.
    uint32_t sh[3], mk[3], len[3];
    for (int c = 0; c < 3; ++c) {
        b.channel_constants(c, sh[c], mk[c], len[c]);
        // A shift of 32 or more gives 0, as the decoder has it: as a mask of 0,
        // so that no shift in the loop needs a test.
        if (sh[c] >= 32) sh[c] = 0, mk[c] = 0;
        if (len[c] >= 32) len[c] = 31;
    }
    const uint32_t base = e.base, em0 = e.mask[0], em1 = e.mask[1], em2 = e.mask[2];
    const uint32_t el0 = e.left[0], el1 = e.left[1], el2 = e.left[2], er0 = e.right[0], er1 = e.right[1], er2 = e.right[2];
    auto chan = [&](uint32_t v, int c) -> uint32_t {
        if constexpr (Bits == 32) {
            return (v >> sh[c]) & mk[c];
        } else {
            const uint32_t top = ((v << 8) >> sh[c]) & mk[c] & 0xFF;
            return top | top >> len[c];
        }
    };
    for (int r = 0; r < g.height; ++r) {
        Unit *q = reinterpret_cast<Unit *>(at[r] + offset);
        const uint8_t *cov = g.rows + static_cast<ptrdiff_t>(r) * g.pitch;
        // Four pixels of no coverage are skipped without reading them (the
        // spaces between strokes); otherwise each pixel is mixed without a
        // branch, so that the reads of the pixels below overlap.
        auto mix = [&](Unit *p, uint32_t a) {
            Unit d;
            memcpy(&d, p, sizeof d);
            const uint32_t o0 = Blend::mix_channel(f0, chan(d, 0), a), o1 = Blend::mix_channel(f1, chan(d, 1), a),
                           o2 = Blend::mix_channel(f2, chan(d, 2), a);
            const uint32_t v = base | ((o0 & em0) << el0) >> er0 | ((o1 & em1) << el1) >> er1 | ((o2 & em2) << el2) >> er2;
            const uint32_t full = 0u - static_cast<uint32_t>(a == 255), none = 0u - static_cast<uint32_t>(a == 0);
            const uint32_t w = (fgv & full) | (v & ~full);
            const Unit out = static_cast<Unit>((d & none) | (w & ~none));
            memcpy(p, &out, sizeof out);
        };
        // The same for four pixels at once, in vectors of four 32-bit lanes.
        auto mix4 = [&](Unit *p, const uint8_t *c4) {
            U32x4 d, a = {c4[0], c4[1], c4[2], c4[3]};
            if constexpr (Bits == 32) {
                memcpy(&d, p, sizeof d);
            } else {
                uint16_t h[4];
                memcpy(h, p, sizeof h);
                d = U32x4{h[0], h[1], h[2], h[3]};
            }
            const U32x4 ia = 255 - a;
            auto channel4 = [&](int c) -> U32x4 {
                if constexpr (Bits == 32) {
                    return (d >> sh[c]) & mk[c];
                } else {
                    const U32x4 top = ((d << 8) >> sh[c]) & (mk[c] & 0xFF);
                    return top | top >> len[c];
                }
            };
            // Two channels a lane, in 16-bit halves: every product and sum of
            // the blend fits 16 bits, so the multiplies are 16-bit ones.
            auto mix_two = [&](uint32_t fs, U32x4 below) {
                const U32x4 f4 = {fs, fs, fs, fs};
                const U16x8 t = reinterpret_cast<U16x8>(f4) * reinterpret_cast<U16x8>(a | a << 16) +
                                reinterpret_cast<U16x8>(below) * reinterpret_cast<U16x8>(ia | ia << 16) + 127;
                return reinterpret_cast<U32x4>((t + 1 + (t >> 8)) >> 8);
            };
            const U32x4 o01 = mix_two(f0 | f1 << 16, channel4(0) | channel4(1) << 16), o2 = mix_two(f2, channel4(2));
            const U32x4 o0 = o01 & 0xFFFF, o1 = o01 >> 16;
            const U32x4 v = base | ((o0 & em0) << el0) >> er0 | ((o1 & em1) << el1) >> er1 | ((o2 & em2) << el2) >> er2;
            const U32x4 full = reinterpret_cast<U32x4>(a == 255), none = reinterpret_cast<U32x4>(a == 0);
            const U32x4 out = (d & none) | (((fgv & full) | (v & ~full)) & ~none);
            if constexpr (Bits == 32) {
                memcpy(p, &out, sizeof out);
            } else {
                const uint16_t h[4] = {static_cast<uint16_t>(out[0]), static_cast<uint16_t>(out[1]),
                                       static_cast<uint16_t>(out[2]), static_cast<uint16_t>(out[3])};
                memcpy(p, h, sizeof h);
            }
        };
        int i = 0;
        for (; i + 4 <= g.width; i += 4) {
            uint32_t four;
            memcpy(&four, cov + i, 4);
            if (four == 0) continue;
            mix4(q + i, cov + i);
        }
        for (; i < g.width; ++i) mix(q + i, cov[i]);
    }
}

// ---- drawing ---------------------------------------------------------------

// The pixel-by-pixel parts of scalable glyphs (scaled, turned, off the
// line's rows, the background box) are made once per kind of record, not
// per depth: straight into memory they take the depth per pixel.
template <class Plotter>
const Plotter &slow_plotter(const Plotter &pl) {
    return pl;
}
template <unsigned Bits>
AnyMemoryPlotter slow_plotter(const MemoryPlotter<Bits> &pl) {
    return AnyMemoryPlotter{pl.s, pl.screen};
}

template <class Plotter>
__attribute__((noinline)) void background_box(const Plotter &pl, int direction, Coord ox, Coord oy, Coord cell_h,
                                              Coord along, uint32_t bg) {
    for (Coord b = 0; b < cell_h; ++b)
        for (Coord a = 0; a < along; ++a) {
            Coord px, py;
            place(direction, ox, oy, cell_h, a, b, px, py);
            pl.put(px, py, bg);
        }
}

// Coverage blended pixel by pixel, each font pixel s x s screen pixels.
template <class Plotter>
__attribute__((noinline)) void coverage_pixels(const Plotter &pl, const Coverage &g, int direction, Coord ox, Coord oy,
                                               Coord cell_h, Coord a0, Coord b0, Coord s, Blend *blend) {
    for (int r = 0; r < g.height; ++r)
        for (Coord j = 0; j < s; ++j)
            for (int col = 0; col < g.width; ++col) {
                const unsigned a = g.rows[static_cast<ptrdiff_t>(r) * g.pitch + col];
                if (a == 0) continue;
                for (Coord i = 0; i < s; ++i) {
                    Coord px, py;
                    place(direction, ox, oy, cell_h, a0 + col * s + i, b0 + r * s + j, px, py);
                    pl.put(px, py, blend->mix(pl.get(px, py), a));
                }
            }
}

// One text through a plotter (every pixel at its position) and, where the
// record's slots are the library's own, the row blits.
template <class Plotter, unsigned Bits>
Box draw_text(const Plotter &pl, const Painter *fast, const kvid_font *f, const char *text, Coord x, Coord y,
              int fg, int bg, int direction, int scale, Blend *blend) {
    Box box;
    const Colours c(fg, bg);
    const Coord s = scale, cell_h = Coord{f->height} * s;
    Pen pen{direction, x, y, s};
    Glyphs glyphs(f, text);
    Step st;
    const bool upright_1 = scale == 1 && direction != 1 && direction != 2 && direction != 3;
    // Console glyphs upright or upside down at scale 1 share the line's rows:
    // found once, then every glyph that lands whole is blitted.
    LineRows<Bits> line;
    const bool rows = fast && f->kind == kvid_font::psf && scale == 1 && direction != 1 && direction != 3 &&
                      line.make(fast->surface(), fast->screen(), y, f->height, direction == 2, c.keeps());
    // Scalable glyphs upright at scale 1 read and write the line's rows
    // (those that reach above or below it find their own).
    const bool line_rows = fast && f->kind == kvid_font::scalable && upright_1 && (Bits == 16 || Bits == 32) &&
                           blend->encoder().kind == Encoder::linear &&
                           line.make(fast->surface(), fast->screen(), y, f->height, false, true);
    while (glyphs.next(st)) {
        Coord ox, oy;
        pen.corner(st.advance, ox, oy);
        if (f->kind == kvid_font::psf) {
            if constexpr (blits(Bits)) {
                if (rows && line.fits(ox, f->width))
                    blit_rows<Bits / 8>(c.mode(), line.start, static_cast<ptrdiff_t>(ox * (Bits / 8)), st.bits, f->width,
                                        f->height, f->row_bytes, c.fg, c.bg);
                else
                    plot_mono(pl, st.bits, f->width, f->height, f->row_bytes, ox, oy, direction, scale, c);
            } else {
                plot_mono(pl, st.bits, f->width, f->height, f->row_bytes, ox, oy, direction, scale, c);
            }
            box.add(direction, ox, oy, cell_h, 0, 0, Coord{f->width} * s - 1, cell_h - 1);
        } else {
            const Coverage &g = st.cov;
            if (bg >= 0) {
                // The glyph's advance box in the background first.
                background_box(slow_plotter(pl), direction, ox, oy, cell_h, st.advance * s, c.bg);
                box.add(direction, ox, oy, cell_h, 0, 0, st.advance * s - 1, cell_h - 1);
            }
            if (fg >= 0 && g.width > 0 && g.height > 0) {
                const Coord a0 = Coord{g.left} * s, b0 = Coord{f->ascender - g.top} * s;
                bool rows_done = false;
                if constexpr (Bits == 16 || Bits == 32) {
                    const Coord gx = ox + a0, gy = oy + b0;
                    if (line_rows && b0 >= 0 && b0 + g.height <= f->height && line.fits(gx, g.width)) {
                        // Within the line's rows, found once for the line.
                        mix_rows<Bits>(line.start + b0, static_cast<ptrdiff_t>(gx * (Bits / 8)), g, *blend);
                        rows_done = true;
                    } else if (fast && upright_1 && blend->encoder().kind == Encoder::linear) {
                        uint8_t *at[1024];
                        rows_done = g.height <= 1024 &&
                                    box_readable(fast->surface(), fast->screen(), gx, gy, gx + g.width - 1, gy + g.height - 1);
                        for (int r = 0; rows_done && r < g.height; ++r)
                            rows_done = (at[r] = landing_row<Bits>(fast->surface(), gy + r, gx, g.width)) != nullptr;
                        if (rows_done) mix_rows<Bits>(at, 0, g, *blend);
                    }
                }
                if (!rows_done) coverage_pixels(slow_plotter(pl), g, direction, ox, oy, cell_h, a0, b0, s, blend);
                box.add(direction, ox, oy, cell_h, a0, b0, a0 + Coord{g.width} * s - 1, b0 + Coord{g.height} * s - 1);
            }
        }
        pen.done(st.advance);
    }
    return box;
}

template <unsigned Bits>
Box draw_in(const Painter &painter, const kvid_font *f, const char *text, int x, int y, int fg, int bg, int direction,
            int scale, Blend *blend) {
    const MemoryPlotter<Bits> pl{&painter.surface(), painter.screen()};
    return draw_text<MemoryPlotter<Bits>, Bits>(pl, &painter, f, text, x, y, fg, bg, direction, scale, blend);
}

// The text on a record: straight into memory when its slots are the
// library's own (with the depth chosen once), else through the slots.
template <class R>
Box draw(R *rec, const kvid_font *f, const char *text, int x, int y, int fg, int bg, int direction, int scale,
         Blend *blend) {
    Box box;
    if (scale <= 0) return box;
    if constexpr (std::is_same_v<R, kvid>) {
        if (rec->rotation) {
            // Turned: every pixel at its viewer's position, mapped (turned_text.h).
            TurnedScreen v = turned_screen(rec);
            return draw_text<SlotPlotter<TurnedScreen>, 0>(SlotPlotter<TurnedScreen>{&v}, nullptr, f, text, x, y, fg, bg,
                                                           direction, scale, blend);
        }
    }
    const Colours c(fg, bg);
    // A scalable font reads what it blends over.
    const bool reads = c.keeps() || f->kind == kvid_font::scalable;
    Painter painter;
    if (Painter::make(rec, reads, painter) && painter.surface().usable()) {
        // Made per depth only where rows are blitted.
        switch (painter.surface().bits) {
            case 8: return draw_in<8>(painter, f, text, x, y, fg, bg, direction, scale, blend);
            case 16: return draw_in<16>(painter, f, text, x, y, fg, bg, direction, scale, blend);
            case 32: return draw_in<32>(painter, f, text, x, y, fg, bg, direction, scale, blend);
            default: {
                const AnyMemoryPlotter pl{&painter.surface(), painter.screen()};
                return draw_text<AnyMemoryPlotter, 0>(pl, &painter, f, text, x, y, fg, bg, direction, scale, blend);
            }
        }
    }
    const SlotPlotter<R> pl{rec};
    return draw_text<SlotPlotter<R>, 0>(pl, nullptr, f, text, x, y, fg, bg, direction, scale, blend);
}

bool scalable_missing(const kvid_font *f, const char *operation) {
    if (f->kind == kvid_font::scalable && !f->face) {
        msg("kvid ERROR: (%s) FONT HAS NO FACE\n", operation);
        return true;
    }
    return false;
}

}  // namespace

int kvid_font_measure(const kvid_font *font, const char *utf8, int scale, int *width, int *height) {
    if (width) *width = 0;
    if (height) *height = 0;
    if (!font || !utf8) return 0;
    if (scale <= 0) return 1;
    int64_t along = 0;
    Glyphs glyphs(font, utf8);
    Step st;
    while (glyphs.next(st)) along += static_cast<int64_t>(st.advance) * scale;
    const int64_t across = static_cast<int64_t>(font->height) * scale;
    if (width) *width = static_cast<int>(along > INT_MAX ? INT_MAX : along);
    if (height) *height = static_cast<int>(across > INT_MAX ? INT_MAX : across);
    return 1;
}

int kvid_put_text(kvid *fb, const kvid_font *font, const char *utf8, int x, int y, int fg, int bg, int direction,
                  int scale) {
    if (!fb || !fb->initialized) return not_initialized("kvid_put_text");
    if (!font || !utf8 || !has_pixel_slots(fb) || scalable_missing(font, "kvid_put_text")) return fb->initialized;
    Blend *blend = nullptr;
    Blend made;
    if (font->kind == kvid_font::scalable) {
        made = Blend::for_screen(fb);
        made.set_fg(static_cast<uint32_t>(fg));
        blend = &made;
    }
    const Box box = draw(fb, font, utf8, x, y, fg, bg, direction, scale, blend);
    if (box.x1 >= box.x0) damaged_viewer(fb, box.x0, box.y0, box.x1, box.y1);
    return fb->initialized;
}

int bmp_put_text(bmp *bm, const kvid_font *font, const char *utf8, int x, int y, int fg, int bg, int direction,
                 int scale) {
    if (!bm || !font || !utf8 || !has_pixel_slots(bm) || scalable_missing(font, "bmp_put_text")) return 0;
    Blend *blend = nullptr;
    Blend made;
    if (font->kind == kvid_font::scalable) {
        if (!bm->make_rgb || !bm->r_from_rgb || !bm->g_from_rgb || !bm->b_from_rgb) return 0;
        made = Blend::for_bitmap(bm);
        made.set_fg(static_cast<uint32_t>(fg));
        blend = &made;
    }
    draw(bm, font, utf8, x, y, fg, bg, direction, scale, blend);
    return 1;
}
