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

// Four pixels of a nibble (bit 3 leftmost) at dst: set ones fg, clear ones
// bg, those not painted left alone.
template <unsigned B, Paint M>
inline void blit_nibble(uint8_t *dst, unsigned nibble, typename Quad<B>::T fg, typename Quad<B>::T bg) {
    using T = typename Quad<B>::T;
    T m, out;
    memcpy(&m, kNibbleMasks<B>.m[nibble], sizeof m);
    if constexpr (M == Paint::both) {
        out = bg ^ ((fg ^ bg) & m);
    } else {
        T old;
        memcpy(&old, dst, sizeof old);
        out = M == Paint::set_only ? (old & ~m) | (fg & m) : (old & m) | (bg & ~m);
    }
    memcpy(dst, &out, sizeof out);
}

// Mask of the pixels a glyph byte sets (bit 7 leftmost, first in memory),
// a byte a pixel: eight pixels at 8 bits are one store, and at 16 bits the
// mask's bytes doubled make one 16-byte store.
struct ByteMasks {
    unsigned char m[256][8];
};
constexpr ByteMasks make_byte_masks() {
    ByteMasks t{};
    for (unsigned n = 0; n < 256; ++n)
        for (unsigned k = 0; k < 8; ++k) t.m[n][k] = (n >> (7 - k)) & 1 ? 0xFF : 0;
    return t;
}
inline constexpr ByteMasks kByteMasks = make_byte_masks();

// Whether 16-byte vectors are the target's own: without them (an ARM core
// without NEON) the doubled mask is built byte by byte, slower and larger
// than two nibble stores.
#if defined(__SSE2__) || defined(__ARM_NEON)
constexpr bool kByteVectors = true;
#else
constexpr bool kByteVectors = false;
#endif
typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// One glyph byte of eight pixels at dst: set ones fg, clear ones bg (f4,
// b4: four pixels of each). Elsewhere the two nibble stores.
template <unsigned B>
__attribute__((always_inline)) inline void blit_byte(uint8_t *dst, unsigned bits, typename Quad<B>::T f4,
                                                     typename Quad<B>::T b4) {
    if constexpr (B == 1) {
        uint64_t m, out;
        memcpy(&m, kByteMasks.m[bits], sizeof m);
        const uint64_t b = uint64_t{b4} * 0x100000001ull, d = (uint64_t{f4} ^ uint64_t{b4}) * 0x100000001ull;
        out = b ^ (d & m);
        memcpy(dst, &out, sizeof out);
    } else if constexpr (B == 2 && kByteVectors) {
        Bytes8 m8;
        memcpy(&m8, kByteMasks.m[bits], sizeof m8);
        const Bytes16 m = __builtin_shufflevector(m8, m8, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        Bytes16 b, d;
        const uint64_t halves[2] = {b4, b4}, diff[2] = {f4 ^ b4, f4 ^ b4};
        memcpy(&b, halves, sizeof b);
        memcpy(&d, diff, sizeof d);
        const Bytes16 out = b ^ (d & m);
        memcpy(dst, &out, sizeof out);
    } else {
        blit_nibble<B, Paint::both>(dst, bits >> 4u, f4, b4);
        blit_nibble<B, Paint::both>(dst + 4 * B, bits & 15u, f4, b4);
    }
}

// h glyph rows of w bits (bit 7 of a row's first byte leftmost, row_bytes a
// row) at rows[r] + offset: a byte (or two nibbles) a store, the last pixels one by one.
// Rows in order, each left to right, as the pixel path writes them. W is w
// when known at compile time (the common 8 and 16), else 0.
template <unsigned B, Paint M, int W>
inline void blit_rows(uint8_t *const *rows, ptrdiff_t offset, const uint8_t *glyph, int w_, int h, int row_bytes_,
                      uint32_t fg1, uint32_t bg1) {
    using Q = Quad<B>;
    const typename Q::T fg = Q::splat(fg1), bg = Q::splat(bg1);
    const int w = W ? W : w_, row_bytes = W ? W / 8 : row_bytes_;
    const int bytes = w >> 3;
    for (int r = 0; r < h; ++r, glyph += row_bytes) {
        uint8_t *dst = rows[r] + offset;
        for (int k = 0; k < bytes; ++k, dst += 8 * B) {
            const unsigned bits = glyph[k];
            if constexpr (M == Paint::both && B <= 2) {
                blit_byte<B>(dst, bits, fg, bg);
                continue;
            }
            blit_nibble<B, M>(dst, bits >> 4, fg, bg);
            blit_nibble<B, M>(dst + 4 * B, bits & 15, fg, bg);
        }
        if (W % 8 == 0 && W) continue;
        int x = bytes * 8;
        if (w & 4) {
            blit_nibble<B, M>(dst, glyph[bytes] >> 4, fg, bg);
            dst += 4 * B;
            x += 4;
        }
        for (; x < w; ++x, dst += B) {
            const bool set = (glyph[x >> 3] >> (7 - (x & 7))) & 1;
            if (M == Paint::set_only && !set) continue;
            if (M == Paint::clear_only && set) continue;
            store_bytes<B * 8>(dst, set ? fg1 : bg1);
        }
    }
}

template <unsigned B, Paint M>
__attribute__((always_inline)) inline void blit_rows(uint8_t *const *rows, ptrdiff_t offset, const uint8_t *glyph, int w, int h, int row_bytes,
                      uint32_t fg, uint32_t bg) {
    if (w == 8 && row_bytes == 1) return blit_rows<B, M, 8>(rows, offset, glyph, w, h, row_bytes, fg, bg);
    if (w == 16 && row_bytes == 2) return blit_rows<B, M, 16>(rows, offset, glyph, w, h, row_bytes, fg, bg);
    blit_rows<B, M, 0>(rows, offset, glyph, w, h, row_bytes, fg, bg);
}

template <unsigned B>
__attribute__((always_inline)) inline void blit_rows(Paint mode, uint8_t *const *rows, ptrdiff_t offset, const uint8_t *glyph, int w, int h,
                      int row_bytes, uint32_t fg, uint32_t bg) {
    switch (mode) {
        case Paint::set_only: return blit_rows<B, Paint::set_only>(rows, offset, glyph, w, h, row_bytes, fg, bg);
        case Paint::clear_only: return blit_rows<B, Paint::clear_only>(rows, offset, glyph, w, h, row_bytes, fg, bg);
        default: return blit_rows<B, Paint::both>(rows, offset, glyph, w, h, row_bytes, fg, bg);
    }
}

// The depths whose glyph rows are blitted.
constexpr bool blits(unsigned bits) { return bits == 8 || bits == 16 || bits == 32; }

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
        const int64_t off = static_cast<int64_t>(row - s.lo) + x * B;
        if (x < INT32_MIN || x + w - 1 > INT32_MAX || off < 0 || off + w * B > static_cast<int64_t>(s.hi - s.lo))
            return nullptr;
    }
    return reinterpret_cast<uint8_t *>(row + static_cast<uintptr_t>(x * B));
}

// What a glyph blit needs of a surface: its row table from row 0, the
// memory pixels land in (or, for a bitmap, its width), and what reads back.
struct BlitTarget {
    const void *table;
    int64_t first, entries;
    uintptr_t lo, hi;
    bool bounded;
    int64_t width, read_w, read_h;
    bool screen;
    bool readable(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
        return !screen || (x0 >= 0 && y0 >= 0 && x1 < read_w && y1 < read_h);
    }
};
inline BlitTarget blit_target(const Surface &s, bool screen) {
    return {s.table, s.first, s.entries, s.lo, s.hi, s.bounded, s.width, s.read_w, s.read_h, screen};
}

// Whether the kept pixels of a box of a framebuffer read back what is in
// memory: elsewhere its reader gives 0, which is then written.
inline bool box_readable(const Surface &s, bool screen, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return !screen || (s.readable(x0, y0) && s.readable(x1, y1));
}

// One glyph of h rows of w bits drawn upright at scale 1 with its top-left
// pixel at (x, y) (rows upwards from y when `up`), when every pixel lands
// (and, with a kept colour, reads back); false, nothing written, otherwise.
template <unsigned Bits>
__attribute__((always_inline)) inline bool blit_glyph(const BlitTarget &s, const uint8_t *glyph, int w, int h,
                                                      int row_bytes, int64_t x, int64_t y, bool up, Paint mode,
                                                      uint32_t fg, uint32_t bg) {
    if constexpr (blits(Bits)) {
        using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
        constexpr int64_t B = Bits / 8;
        constexpr int kRows = 256;
        uint8_t *rows[kRows];
        const int64_t top = up ? y - h + 1 : y, e0 = s.first + top;
        if (h > kRows || e0 < 0 || e0 > s.entries - h) return false;
        if (mode != Paint::both && !s.readable(x, top, x + w - 1, top + h - 1)) return false;
        Unit *const *table = static_cast<Unit *const *>(s.table);
        // Each row's pixels x .. x + w - 1 in [lo, hi): one unsigned test a row.
        uint64_t room = 0;
        if (s.bounded) {
            if (x < 0 || x + w > s.width) return false;
        } else {
            const uint64_t size = s.hi - s.lo;
            if (x < INT32_MIN || x + w - 1 > INT32_MAX || size < static_cast<uint64_t>(w * B)) return false;
            room = size - static_cast<uint64_t>(w * B);
        }
        for (int r = 0; r < h; ++r) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(table[up ? e0 + h - 1 - r : e0 + r]) + static_cast<uintptr_t>(x * B);
            if (!s.bounded && at - s.lo > room) return false;
            rows[r] = reinterpret_cast<uint8_t *>(at);
        }
        blit_rows<Bits / 8>(mode, rows, 0, glyph, w, h, row_bytes, fg, bg);
        return true;
    } else {
        (void)s, (void)glyph, (void)w, (void)h, (void)row_bytes, (void)x, (void)y, (void)up, (void)mode, (void)fg,
            (void)bg;
        return false;
    }
}

// The h rows of a line of upright glyphs from row y (upwards when `up`),
// found once for the line: each row's pixel 0, and the columns where a
// pixel lands in every row (and, with a kept colour, reads back).
template <unsigned Bits>
struct LineRows {
    static constexpr int kRows = 256;
    uint8_t *start[kRows];
    int64_t lo = 0, hi = -1;

    bool make(const Surface &s, bool screen, int64_t y, int h, bool up, bool keeps) {
        if (!blits(Bits) || h > kRows) return false;
        lo = INT64_MIN, hi = INT64_MAX;
        for (int r = 0; r < h; ++r) {
            const int64_t ry = up ? y - r : y + r;
            const Row row = s.row(ry);
            if (row.hi < row.lo || (keeps && screen && !s.readable(0, ry))) return false;
            start[r] = reinterpret_cast<uint8_t *>(row.start);
            lo = row.lo > lo ? row.lo : lo;
            hi = row.hi < hi ? row.hi : hi;
        }
        if (keeps && screen) {
            lo = lo < 0 ? 0 : lo;
            hi = hi > s.read_w - 1 ? s.read_w - 1 : hi;
        }
        return lo <= hi;
    }
    bool fits(int64_t x, int w) const { return x >= lo && x + w - 1 <= hi; }
};

}  // namespace text
}  // namespace kvid_internal

#endif
