// Row-span primitives over the pixel-format descriptions: fill a run of a
// row with one value, store single pixels without a call, convert a row of
// bitmap (or BMP file) pixels into a row of screen pixels, and encode a row
// of screen pixels as a BMP row. Each picks its depth once per call, never
// per pixel. Not installed.
#ifndef KVID_SPANS_H
#define KVID_SPANS_H

#include <cstdint>
#include <climits>
#include <cstring>
#include <type_traits>

#include "kvid.h"
#include "channels.h"
#include "pixel_store.h"
#include "pixfmt.h"

namespace kvid_internal {

// Pixels x0..x1 of row r set to value (the bits the depth holds), clipped to
// what lands. Same bytes as the depth's writer called for each pixel.
void fill_run(const Surface &s, const Row &r, int64_t x0, int64_t x1, uint32_t value);

// Pixels x0..x1 of rows y1 to y2 (in that order, as the rows written one
// after another), each as fill_span; the pattern made once.
void fill_rows(const Surface &s, int64_t y1, int64_t y2, int64_t x0, int64_t x1, uint32_t value);

// Pixels x0..x1 of row y.
inline void fill_span(const Surface &s, int64_t y, int64_t x0, int64_t x1, uint32_t value) {
    if (x1 < x0) return;
    const Row r = s.row(y);
    if (r.hi >= r.lo) fill_run(s, r, x0, x1, value);
}

// A pixel of 8 or more bits stored at p, as the depth's writer stores it.
template <unsigned Bits>
inline void store_bytes(uint8_t *p, uint32_t v) {
    static_assert(Bits >= 8, "below 8 bits a pixel has a bit position");
    store_at<Bits>(p, 0, v);
}

// One pixel, stored as the depth's writer stores it; the caller has made
// sure it lands. Bits is the surface's, known at compile time.
template <unsigned Bits>
inline void store_pixel(const Surface &s, const Row &r, int64_t x, uint32_t v) {
    uintptr_t at = r.start;
    if constexpr (Bits < 8)
        at += static_cast<uintptr_t>(pixel_offset<Bits>(static_cast<uint64_t>(x)));
    else
        at += static_cast<uintptr_t>(x * int64_t{Bits / 8});
    store_at<Bits>(reinterpret_cast<uint8_t *>(at), pixel_shift<Bits>(static_cast<uint64_t>(x), s.msb_first), v);
}

// Pixel x of table entry e (which the caller knows exists) stored when it
// lands, as the depth's writer stores it; the row table's pointer type
// follows from the bits (16: 16-bit table, 32: 32-bit table, else bytes).
// Screen is true when the caller knows the surface is a framebuffer page.
template <unsigned Bits, bool Screen = false>
inline void put_pixel_in_entry(const Surface &s, int64_t e, int64_t x, uint32_t v) {
    using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
    Row r;
    r.start = reinterpret_cast<uintptr_t>(static_cast<Unit *const *>(s.table)[e]);
    if (!Screen && s.bounded) {
        if (x < 0 || x >= s.width) return;
    } else if constexpr (Bits < 8) {
        if (x < 0) return;
        const int64_t at = static_cast<int64_t>(r.start - s.lo) + x / (8 / Bits);
        if (at < 0 || at >= static_cast<int64_t>(s.hi - s.lo)) return;
    } else {
        const int64_t at = static_cast<int64_t>(r.start - s.lo) + x * int64_t{Bits / 8};
        if (at < 0 || at > static_cast<int64_t>(s.hi - s.lo) - int64_t{Bits / 8}) return;
    }
    store_pixel<Bits>(s, r, x, v);
}

// Calls f(BitsTag<Bits>{}) for the surface's bits.
template <typename F>
inline void with_bits(const Surface &s, F &&f) {
    with_memory_bits(s.bits, static_cast<F &&>(f));
}

// A screen's colour encoder as values: what the library's make_rgb for the
// record gives, (r, g, b) -> transp | red term | green term | blue term, each
// term ((c & mask) << left) >> right. Made from the record's make_rgb slot
// when it holds one of the library's encoders; `linear` false otherwise
// (the 1- and 4-bit encoders are called directly, a caller's own through
// its slot).
struct Encoder {
    enum Kind { linear, one_bit, four_bit, foreign } kind = foreign;
    uint32_t base = 0;
    uint32_t mask[3] = {0, 0, 0}, left[3] = {0, 0, 0}, right[3] = {0, 0, 0};
    Layout layout = Layout::other;  // linear: the layout the terms make
    kvid *fb = nullptr;

    // The linear terms alone, whatever the kind.
    uint32_t linear_value(uint32_t r, uint32_t g, uint32_t b) const {
        return base | ((r & mask[0]) << left[0]) >> right[0] | ((g & mask[1]) << left[1]) >> right[1] |
               ((b & mask[2]) << left[2]) >> right[2];
    }

    uint32_t operator()(uint32_t r, uint32_t g, uint32_t b) const {
        switch (kind) {
            case linear: return linear_value(r, g, b);
            case one_bit: return kvid_make_rgb__1bit(fb, static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
            case four_bit: return kvid_make_rgb__4bit(fb, static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
            default: return fb->make_rgb(fb, static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
        }
    }
};
Encoder screen_encoder(kvid *fb);
// The 3-3-2 code of an 8 bpp screen's reduced palette, whatever its slot.
Encoder code332_encoder();
// A bitmap's colours: 0xRRGGBB as the colour readers give them, and 5-6-5
// as bmp_make_rgb_16bit makes them.
Encoder rgb888_encoder();
Encoder rgb565_encoder();

// A row of source pixels: a bitmap's row or a BMP file's row, in the BMP
// layout (below 8 bits the leftmost pixel in the high bits; 16 bits 5-6-5;
// 24 bits blue, green, red; 32 bits 0x00RRGGBB in machine order).
struct SourceRow {
    const uint8_t *bytes = nullptr;  // byte 0 of the row
    unsigned bpp = 0;                // 1, 4, 8, 16, 24 or 32
};

// How source pixels become screen values, chosen once per call: an index
// source through a table of 2^bpp values, a colour source through an encoder
// (the screen's, or the 3-3-2 code of an 8 bpp screen's reduced palette),
// after 16-bit channels are widened to 8 bits.
struct Conversion {
    enum Kind { table, encode } kind = table;
    const uint32_t *values = nullptr;  // table: 256 entries
    bool identity = false;             // table: every index is its own value
    Encoder encoder;
};

// Converts source pixels sx..sx+n-1 and writes them to screen row r from
// column x on; only the pixels that land are written. Bytes as the screen's
// writer would leave them after one call per pixel, in order.
void convert_row(const Surface &dst, const Row &r, int64_t x, const SourceRow &src, uint32_t sx, uint32_t n,
                 const Conversion &how);

// The channel decoder of the screen's depth, with its constants read once:
// at 24 and 32 bits (value >> offset) & mask, at 15 and 16 the channel's bits
// moved to the top of the byte with its top bits repeated below.
struct Decoder {
    static uint32_t shr(uint32_t v, uint32_t s) { return s < 32 ? v >> s : 0; }
    uint32_t offset[3], mask[3], shift[3], length[3];
    explicit Decoder(const kvid *fb) {
        const fb_bitfield *f[3] = {&fb->var.blue, &fb->var.green, &fb->var.red};
        const uint32_t masks[3] = {fb->blue_mask, fb->green_mask, fb->red_mask};
        const uint32_t shifts[3] = {fb->blue_shift, fb->green_shift, fb->red_shift};
        for (int c = 0; c < 3; c++) {
            offset[c] = f[c]->offset;
            mask[c] = masks[c];
            shift[c] = shifts[c];
            length[c] = f[c]->length;
        }
    }
    // Blue, green, red of a 24- or 32-bit value.
    void wide(uint32_t v, uint8_t *out) const {
        for (int c = 0; c < 3; c++) out[c] = static_cast<uint8_t>(shr(v, offset[c]) & mask[c]);
    }
    void narrow(uint32_t v, uint8_t *out) const {
        for (int c = 0; c < 3; c++) {
            const uint32_t top = shr(v << 8, shift[c]) & mask[c] & 0xFF;
            out[c] = static_cast<uint8_t>(top | shr(top, length[c]));
        }
    }
};

// Encodes rows of the visible page in the file form of the screen's depth
// (4 and 8 bits as they are, the leftmost of two 4-bit pixels in the high
// nibble; every other depth as blue, green, red through the channel
// decoder), with the decoder's constants read once.
class RowEncoder {
 public:
    explicit RowEncoder(const kvid *fb);
    // `count` pixels of visible row y from column x into `out`; a row that
    // does not lie wholly in the mapping is written as zeros. False when the
    // depth has no file form (1 and 2 bits).
    bool encode(int y, int x, uint32_t count, uint8_t *out) const;

 private:
    const kvid *fb_;
    Surface s_;
};

}  // namespace kvid_internal

#endif
