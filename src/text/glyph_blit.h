// The glyph row blit: whole rows of one-bit glyph pixels that land are
// written four pixels a store, from a table of nibble masks, at 8, 16 and
// 32 bits per pixel; the bytes one writer call per pixel would leave. Not
// installed.
#ifndef KVID_GLYPH_BLIT_H
#define KVID_GLYPH_BLIT_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "spans.h"

namespace kvid_internal {
namespace text {

// Four pixels of B bytes as one value, so a nibble of glyph bits is one
// store: 32 bits at 8 bpp, 64 at 16, a 128-bit vector at 32.
typedef uint32_t Pixels4x32 __attribute__((vector_size(16)));
template <unsigned B>
struct Quad;
template <>
struct Quad<1> {
    using T = uint32_t;
    static T splat(uint32_t v) { return (v & 0xFFu) * 0x01010101u; }
};
template <>
struct Quad<2> {
    using T = uint64_t;
    static T splat(uint32_t v) { return (v & 0xFFFFu) * 0x0001000100010001ull; }
};
template <>
struct Quad<4> {
    using T = Pixels4x32;
    static T splat(uint32_t v) { return T{v, v, v, v}; }
};

// Mask of the pixels a nibble sets, the leftmost (bit 3) first in memory.
template <unsigned B>
struct NibbleMasks {
    unsigned char m[16][4 * B];
};
template <unsigned B>
constexpr NibbleMasks<B> make_nibble_masks() {
    NibbleMasks<B> t{};
    for (unsigned n = 0; n < 16; ++n)
        for (unsigned k = 0; k < 4; ++k)
            if ((n >> (3 - k)) & 1)
                for (unsigned b = 0; b < B; ++b) t.m[n][k * B + b] = 0xFF;
    return t;
}
template <unsigned B>
inline constexpr NibbleMasks<B> kNibbleMasks = make_nibble_masks<B>();

// How a glyph's bits become pixels: both painted, or the clear (keep_clear)
// or the set (keep_set) ones left as they are.
enum class Paint { both, set_only, clear_only };

// w pixels from dst, from the bits of row (bit 7 of row[0] first): set bits
// fg, clear bits bg, those not painted left alone.
template <unsigned B, Paint M>
inline void blit_row(uint8_t *dst, const uint8_t *row, int w, typename Quad<B>::T fg, typename Quad<B>::T bg,
                     uint32_t fg1, uint32_t bg1) {
    using T = typename Quad<B>::T;
    int x = 0;
    for (; x + 4 <= w; x += 4) {
        const unsigned nibble = (row[x >> 3] >> ((x & 4) ? 0 : 4)) & 0xF;
        T m, out;
        memcpy(&m, kNibbleMasks<B>.m[nibble], sizeof m);
        if constexpr (M == Paint::both) {
            out = bg ^ ((fg ^ bg) & m);
        } else {
            T old;
            memcpy(&old, dst + x * B, sizeof old);
            out = M == Paint::set_only ? (old & ~m) | (fg & m) : (old & m) | (bg & ~m);
        }
        memcpy(dst + x * B, &out, sizeof out);
    }
    for (; x < w; ++x) {
        const bool set = (row[x >> 3] >> (7 - (x & 7))) & 1;
        if (M == Paint::set_only && !set) continue;
        if (M == Paint::clear_only && set) continue;
        store_bytes<B * 8>(dst + x * B, set ? fg1 : bg1);
    }
}

// Row y's pointer at pixel x when pixels x .. x + w - 1 all land (null
// otherwise): through the row table, as the depth's writer addresses it.
template <unsigned Bits>
inline uint8_t *landing_row(const Surface &s, int64_t y, int64_t x, int w) {
    using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
    constexpr int64_t B = Bits / 8;
    const int64_t e = s.first + y;
    if (e < 0 || e >= s.entries) return nullptr;
    const uintptr_t row = reinterpret_cast<uintptr_t>(static_cast<Unit *const *>(s.table)[e]);
    if (s.bounded) {
        if (x < 0 || x + w > s.width) return nullptr;
    } else {
        const int64_t off = static_cast<int64_t>(row - s.lo);
        if (x < INT32_MIN || x + w - 1 > INT32_MAX || off + x * B < 0 ||
            off + (x + w) * B > static_cast<int64_t>(s.hi - s.lo))
            return nullptr;
    }
    return reinterpret_cast<uint8_t *>(row + static_cast<uintptr_t>(x * B));
}

// Whether a transparent pixel at (x, y) of a framebuffer reads back what is
// in memory: elsewhere its reader gives 0, which is then written.
inline bool box_readable(const Surface &s, bool screen, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return !screen || (s.readable(x0, y0) && s.readable(x1, y1));
}

// A glyph of h rows of w bits (row_bytes a row) drawn upright at scale 1
// with its top-left pixel at (x, y) (rows upwards from y when `up`), when
// every pixel lands; false, nothing written, otherwise. Rows in order, each
// left to right: the order of the pixel path, so even rows that share
// memory end the same.
template <unsigned Bits>
inline bool blit_glyph(const Surface &s, bool screen, const uint8_t *glyph, int w, int h, int row_bytes, int64_t x,
                       int64_t y, bool up, Paint mode, uint32_t fg1, uint32_t bg1) {
    if constexpr (Bits == 8 || Bits == 16 || Bits == 32) {
        constexpr unsigned B = Bits / 8;
        uint8_t *rows[256];
        if (h > 256) return false;
        const int64_t step = up ? -1 : 1;
        for (int r = 0; r < h; ++r)
            if (!(rows[r] = landing_row<Bits>(s, y + step * r, x, w))) return false;
        const int64_t top = up ? y - h + 1 : y;
        if (mode != Paint::both && !box_readable(s, screen, x, top, x + w - 1, top + h - 1)) return false;
        using Q = Quad<B>;
        const typename Q::T fg = Q::splat(fg1), bg = Q::splat(bg1);
        if (mode == Paint::set_only)
            for (int r = 0; r < h; ++r) blit_row<B, Paint::set_only>(rows[r], glyph + r * row_bytes, w, fg, bg, fg1, bg1);
        else if (mode == Paint::clear_only)
            for (int r = 0; r < h; ++r) blit_row<B, Paint::clear_only>(rows[r], glyph + r * row_bytes, w, fg, bg, fg1, bg1);
        else
            for (int r = 0; r < h; ++r) blit_row<B, Paint::both>(rows[r], glyph + r * row_bytes, w, fg, bg, fg1, bg1);
        return true;
    } else {
        (void)s, (void)screen, (void)glyph, (void)w, (void)h, (void)row_bytes, (void)x, (void)y, (void)up, (void)mode, (void)fg1, (void)bg1;
        return false;
    }
}

}  // namespace text
}  // namespace kvid_internal

#endif
