// Anchors shared by the benchmark programs: the plainest fast way to do
// what a library operation does, straight into the screen's rows.
#ifndef KVID_BENCH_ANCHORS_H
#define KVID_BENCH_ANCHORS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvid.h"

namespace kvid_bench {

// f(P{}) with P the pixel type of a depth of 8, 16 or 32 bits.
template <typename F>
void with_pixel_type(int bpp, F f) {
    if (bpp == 32)
        f(uint32_t{});
    else if (bpp == 16)
        f(uint16_t{});
    else
        f(uint8_t{});
}

// The anchor for glyphs: a table-driven blit. 16 entries of 4-pixel masks
// (all ones where a nibble's bit is set); a glyph row of 8 pixels is two
// table lookups, two and/xor and two stores of four pixels each (a 128-bit
// vector at 32 bpp, 64 bits at 16, 32 at 8).
typedef uint32_t Vec4x32 __attribute__((vector_size(16)));
template <typename P>
struct Four;
template <>
struct Four<uint8_t> {
    using T = uint32_t;
    static T splat(uint32_t v) { return (v & 0xFF) * 0x01010101u; }
};
template <>
struct Four<uint16_t> {
    using T = uint64_t;
    static T splat(uint32_t v) { return (v & 0xFFFF) * 0x0001000100010001ull; }
};
template <>
struct Four<uint32_t> {
    using T = Vec4x32;
    static T splat(uint32_t v) { return T{v, v, v, v}; }
};
template <typename P>
struct MaskTable {
    typename Four<P>::T m[16];
    MaskTable() {
        for (unsigned n = 0; n < 16; n++) {
            P px[4];
            for (unsigned k = 0; k < 4; k++) px[k] = (n >> (3 - k)) & 1 ? static_cast<P>(~P{0}) : P{0};
            memcpy(&m[n], px, sizeof px);
        }
    }
};

// Glyphs of `w` pixels (a multiple of 8) and `h` rows, row_bytes = w / 8,
// at scale 1, each character w further right.
template <typename P>
void table_text(kvid &fb, const unsigned char *font, int w, int h, const char *text, int x, int y, uint32_t fg,
                uint32_t bg) {
    static const MaskTable<P> table;
    using T = typename Four<P>::T;
    const T f = Four<P>::splat(fg), b = Four<P>::splat(bg), d = f ^ b;
    const int rb = w / 8;
    for (const char *c = text; *c; ++c, x += w) {
        if (x + w > static_cast<int>(fb.var.xres)) break;
        const unsigned char *glyph = font + static_cast<size_t>(static_cast<unsigned char>(*c)) * h * rb;
        for (int r = 0; r < h; r++) {
            uint8_t *row = fb.mem + size_t{fb.stride} * static_cast<size_t>(y + r) + size_t(x) * sizeof(P);
            for (int k = 0; k < rb; k++) {
                const unsigned bits = glyph[r * rb + k];
                const T hi = b ^ (d & table.m[bits >> 4]), lo = b ^ (d & table.m[bits & 15]);
                memcpy(row + (8 * k) * sizeof(P), &hi, sizeof hi);
                memcpy(row + (8 * k + 4) * sizeof(P), &lo, sizeof lo);
            }
        }
    }
}

// The anchor for lines: an integer line loop, stores straight into rows.
template <typename P>
void direct_line(kvid &fb, int x1, int y1, int x2, int y2, P v) {
    int dx = abs(x2 - x1), sx = x1 < x2 ? 1 : -1, dy = -abs(y2 - y1), sy = y1 < y2 ? 1 : -1, err = dx + dy;
    for (;;) {
        reinterpret_cast<P *>(fb.mem + size_t{fb.stride} * static_cast<size_t>(y1))[x1] = v;
        if (x1 == x2 && y1 == y2) break;
        const int e2 = 2 * err;
        if (e2 >= dy) err += dy, x1 += sx;
        if (e2 <= dx) err += dx, y1 += sy;
    }
}

}  // namespace kvid_bench

#endif
