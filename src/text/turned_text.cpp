// Text for a turned viewer: the glyph word turned and blitted on the panel,
// and the per-pixel screen for everything else.
#include "turned_text.h"

#include "screen_cache.h"
#include "glyph_draw.h"
#include "text_layout.h"

namespace kvid_internal {
namespace text {

int TurnedScreen::put(TurnedScreen *v, int x, int y, uint32_t value) {
    if (!v->r.inside(x, y)) return 1;
    int64_t px, py;
    v->r.point(x, y, px, py);
    if (v->bits == 0) return v->fb->put_pixel(v->fb, static_cast<int>(px), static_cast<int>(py), value);
    const int64_t e = v->s.first + py;
    if (e < 0 || e >= v->s.entries) return 1;
    with_memory_bits(v->bits, [&](auto tag) { put_pixel_in_entry<decltype(tag)::value, true>(v->s, e, px, value); });
    return 1;
}

uint32_t TurnedScreen::get(TurnedScreen *v, int x, int y) {
    if (!v->r.inside(x, y)) return 0;
    int64_t px, py;
    v->r.point(x, y, px, py);
    if (v->bits == 0) return v->fb->get_pixel(v->fb, static_cast<int>(px), static_cast<int>(py));
    uint32_t value = 0;
    with_memory_bits(v->bits, [&](auto tag) { value = load_pixel<decltype(tag)::value>(v->s, px, py); });
    return value;
}

TurnedScreen turned_screen(kvid *fb) {
    const Rotation r = rotation_of(fb);
    if (own_screen_writer(fb) && own_screen_reader(fb)) {
        const Surface &s = screen_of(fb);
        if (s.usable()) return {fb, s, r, s.bits};
    }
    return {fb, Surface{}, r, 0};
}

namespace {

// Each row's bits reversed.
inline uint64_t mirror_rows(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    return ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// Bit 8r + c moved to 8c + r: three exchanges of blocks across the diagonal.
inline uint64_t transpose_bits(uint64_t v) {
    uint64_t t = (v ^ (v >> 7)) & 0x00AA00AA00AA00AAull;
    v ^= t ^ (t << 7);
    t = (v ^ (v >> 14)) & 0x0000CCCC0000CCCCull;
    v ^= t ^ (t << 14);
    t = (v ^ (v >> 28)) & 0x00000000F0F0F0F0ull;
    return v ^ t ^ (t << 28);
}

// An 8x8 glyph's rows as one word, row r in byte r (bit 7 the leftmost
// column).
inline uint64_t glyph_word(const uint8_t *g) {
    uint64_t v = 0;
    for (int r = 0; r < 8; ++r) v |= uint64_t{g[r]} << (8 * r);
    return v;
}

// The word of the glyph turned: transposed (column a becomes row a), then
// each row's bits reversed (mirror) and the rows reversed.
inline uint64_t turn_glyph_word(uint64_t v, bool transpose, bool mirror, bool reverse_rows) {
    // Column c of a row is its bit 7 - c; the transpose wants it at bit c.
    if (transpose) {
        v = transpose_bits(mirror_rows(v));
        if (!mirror) v = mirror_rows(v);
    } else if (mirror) {
        v = mirror_rows(v);
    }
    return reverse_rows ? __builtin_bswap64(v) : v;
}

}  // namespace

bool TurnedGlyphs::make(kvid *fb, int fg, int bg) {
    r_ = rotation_of(fb);
    const Colours c(fg, bg);
    if (!r_.on() || !own_screen_writer(fb) || !own_screen_reader(fb)) return false;
    const Surface &s = screen_of(fb);
    if (!blits(s.bits)) return false;
    s_ = s;
    t_ = blit_target(s, true);
    bits_ = s.bits;
    fg_ = c.fg, bg_ = c.bg;
    mode_ = static_cast<int>(c.mode());
    return true;
}

namespace {

// Where the glyphs of a line land on the panel: glyph k's top-left corner
// at (left + k dx, top + k dy), its word turned the same way for all.
struct LineMap {
    bool transpose, mirror, reverse;
    int64_t left, top, dx, dy;
};

LineMap line_map(const Rotation &r, int64_t x, int64_t y, int direction) {
    // Glyph pixel (a, b) of the first glyph lands at p + a u + b v.
    auto panel = [&](int64_t a, int64_t b, int64_t *out) {
        Coord vx, vy;
        place(direction, x, y, 8, a, b, vx, vy);
        r.point(vx, vy, out[0], out[1]);
    };
    int64_t p[2], q[2], w[2];
    panel(0, 0, p);
    panel(1, 0, q);
    panel(0, 1, w);
    const int64_t ux = q[0] - p[0], uy = q[1] - p[1], vx = w[0] - p[0], vy = w[1] - p[1];
    LineMap m;
    // Transposed when glyph columns run down the panel.
    m.transpose = ux == 0;
    const int64_t across = m.transpose ? vx : ux, down = m.transpose ? uy : vy;
    m.mirror = across < 0, m.reverse = down < 0;
    m.left = across > 0 ? p[0] : p[0] - 7, m.top = down > 0 ? p[1] : p[1] - 7;
    // The next glyph's corner, 8 along the direction.
    const int64_t ax = direction == 0 ? 8 : direction == 2 ? -8 : 0, ay = direction == 1 ? 8 : direction == 3 ? -8 : 0;
    int64_t n[2], o[2];
    r.point(ax, ay, n[0], n[1]);
    r.point(0, 0, o[0], o[1]);
    m.dx = n[0] - o[0], m.dy = n[1] - o[1];
    return m;
}

// Glyph `code` at (left, top) on the panel, turned as the map says, when
// it is wholly on the viewer's screen (pixels off it are dropped) and each
// row lands; false otherwise. A row that does not land is found as it comes:
// the rows before it are drawn again, to the same pixels, by the caller's
// per-pixel path (opaque or kept, every pixel ends as its last write leaves
// it).
template <unsigned Bits, Paint M>
inline bool blit_turned(const BlitTarget &t, const Rotation &r, const LineMap &m, int code, int64_t left,
                        int64_t top, typename Quad<Bits / 8>::T f4, typename Quad<Bits / 8>::T b4, uint64_t invert) {
    using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
    constexpr int64_t B = Bits / 8;
    if (left < 0 || top < 0 || left + 7 >= r.pw || top + 7 >= r.ph) return false;
    const int64_t e0 = t.first + top;
    if (e0 < 0 || e0 > t.entries - 8 || t.hi - t.lo < 8 * B) return false;
    if (M != Paint::both && !t.readable(left, top, left + 7, top + 7)) return false;
    const uint64_t word =
        turn_glyph_word(glyph_word(kvid_fontdata_8x8 + 8 * code), m.transpose, m.mirror, m.reverse) ^ invert;
    Unit *const *rows = static_cast<Unit *const *>(t.table) + e0;
    const uintptr_t room = t.hi - t.lo - 8 * B, dx = static_cast<uintptr_t>(left * B);
    for (int i = 0; i < 8; ++i) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(rows[i]) + dx;
        if (at - t.lo > room) return false;
        uint8_t *dst = reinterpret_cast<uint8_t *>(at);
        const unsigned bits = static_cast<unsigned>(word >> (8 * i)) & 0xFF;
        blit_nibble<B, M>(dst, bits >> 4, f4, b4);
        blit_nibble<B, M>(dst + 4 * B, bits & 15, f4, b4);
    }
    return true;
}

template <unsigned Bits, Paint M>
void line_bits(const Surface &s, const BlitTarget &t, const Rotation &r, const LineMap &m, const unsigned char *text,
               int64_t x, int64_t y, int direction, uint32_t fg, uint32_t bg,
               void (*slow)(void *, int, int64_t, int64_t), void *ctx, bool invert = false) {
    using Q = Quad<Bits / 8>;
    const typename Q::T f4 = Q::splat(fg), b4 = Q::splat(bg);
    int64_t left = m.left, top = m.top;
    const int64_t ax = direction == 0 ? 8 : direction == 2 ? -8 : 0, ay = direction == 1 ? 8 : direction == 3 ? -8 : 0;
    const uint64_t inverted = invert ? ~uint64_t{0} : 0;
    LineRows<Bits> line;
    if (!m.transpose && m.dy == 0 && top >= 0 && top + 7 < r.ph &&
        line.make(s, true, top, 8, false, M != Paint::both)) {
        // Along a panel row (0 and 180 degrees, or a line down a quarter
        // turn): the eight rows found once, each glyph's columns checked.
        const int64_t lo = line.lo > 0 ? line.lo : 0, hi = line.hi < r.pw - 1 ? line.hi : r.pw - 1;
        for (; *text; ++text, left += m.dx, x += ax, y += ay) {
            if (left < lo || left + 7 > hi) {
                slow(ctx, *text, x, y);
                continue;
            }
            const uint64_t word =
                turn_glyph_word(glyph_word(kvid_fontdata_8x8 + 8 * *text), false, m.mirror, m.reverse) ^ inverted;
            uint8_t rows[8];
            for (int i = 0; i < 8; ++i) rows[i] = static_cast<uint8_t>(word >> (8 * i));
            blit_rows<Bits / 8, M, 8>(line.start, static_cast<ptrdiff_t>(left * (Bits / 8)), rows, 8, 8, 1, fg, bg);
        }
        return;
    }
    for (; *text; ++text, left += m.dx, top += m.dy, x += ax, y += ay)
        if (!blit_turned<Bits, M>(t, r, m, *text, left, top, f4, b4, inverted)) slow(ctx, *text, x, y);
}

template <unsigned Bits>
void line_bits(Paint mode, const Surface &s, const BlitTarget &t, const Rotation &r, const LineMap &m, const unsigned char *text,
               int64_t x, int64_t y, int direction, uint32_t fg, uint32_t bg,
               void (*slow)(void *, int, int64_t, int64_t), void *ctx) {
    // A kept colour: set only, the glyph's bits as they are; clear only,
    // the same with the bits inverted and bg painted (the word turned the
    // same way either way), made once for both.
    if (mode == Paint::both) return line_bits<Bits, Paint::both>(s, t, r, m, text, x, y, direction, fg, bg, slow, ctx);
    const bool clear = mode == Paint::clear_only;
    return line_bits<Bits, Paint::set_only>(s, t, r, m, text, x, y, direction, clear ? bg : fg, bg, slow, ctx, clear);
}

}  // namespace

void TurnedGlyphs::line(const unsigned char *text, int64_t x, int64_t y, int direction,
                        void (*slow)(void *, int, int64_t, int64_t), void *ctx) const {
    const LineMap m = line_map(r_, x, y, direction);
    const Paint mode = static_cast<Paint>(mode_);
    switch (bits_) {
        case 8: return line_bits<8>(mode, s_, t_, r_, m, text, x, y, direction, fg_, bg_, slow, ctx);
        case 16: return line_bits<16>(mode, s_, t_, r_, m, text, x, y, direction, fg_, bg_, slow, ctx);
        case 32: return line_bits<32>(mode, s_, t_, r_, m, text, x, y, direction, fg_, bg_, slow, ctx);
        default: return;
    }
}

bool TurnedGlyphs::draw(int code, int64_t x, int64_t y, int direction) const {
    // One glyph: the line's loop over a text of one, the slow path noted.
    if (code < 1 || code > 255) return false;
    const unsigned char text[2] = {static_cast<unsigned char>(code), 0};
    bool drawn = true;
    line(text, x, y, direction, [](void *ctx, int, int64_t, int64_t) { *static_cast<bool *>(ctx) = false; }, &drawn);
    return drawn;
}

}  // namespace text
}  // namespace kvid_internal
