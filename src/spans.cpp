// Row spans: fills, row conversion and row encoding over the pixel-format
// descriptions. Every loop here is chosen once per row or per call and
// writes memory directly; none calls a pixel slot.
#include "spans.h"

#include <cstring>

namespace kvid_internal {

namespace {

// n bytes from p filled with a pattern of `period` bytes (2, 3 or 4) that
// starts at p. Whole blocks of a common multiple of the periods, which the
// compiler turns into wide stores.
void fill_periodic(uint8_t *p, size_t n, const uint8_t *pattern, unsigned period) {
    bool same = true;
    for (unsigned i = 1; i < period; i++) same = same && pattern[i] == pattern[0];
    if (same) {
        memset(p, pattern[0], n);
        return;
    }
    constexpr size_t kBlock = 48;  // 2, 3 and 4 divide it
    uint8_t block[kBlock];
    for (size_t i = 0; i < kBlock; i++) block[i] = pattern[i % period];
    while (n >= kBlock) {
        memcpy(p, block, kBlock);
        p += kBlock;
        n -= kBlock;
    }
    memcpy(p, block, n);
}

// Pixels i0..i1 of one byte, which holds 8 / bits of them.
uint8_t byte_mask(unsigned bits, bool msb_first, unsigned i0, unsigned i1) {
    const unsigned per_byte = 8 / bits, unit = (1u << bits) - 1;
    unsigned m = 0;
    for (unsigned i = i0; i <= i1; i++) m |= unit << ((msb_first ? per_byte - 1 - i : i) * bits);
    return static_cast<uint8_t>(m);
}

void fill_packed(const Surface &s, const Row &r, int64_t x0, int64_t x1, uint32_t value) {
    const unsigned bits = s.bits, per_byte = 8 / bits;
    const uint32_t v = value & ((1u << bits) - 1);
    const uint8_t all = static_cast<uint8_t>(bits == 1 ? (v ? 0xFF : 0) : bits == 2 ? v * 0x55 : v * 0x11);
    uint8_t *first = s.at(r, x0), *last = s.at(r, x1);
    const unsigned i0 = static_cast<unsigned>(x0 % per_byte), i1 = static_cast<unsigned>(x1 % per_byte);
    if (first == last) {
        const uint8_t m = byte_mask(bits, s.msb_first, i0, i1);
        *first = static_cast<uint8_t>((*first & ~m) | (all & m));
        return;
    }
    const uint8_t m0 = byte_mask(bits, s.msb_first, i0, per_byte - 1);
    const uint8_t m1 = byte_mask(bits, s.msb_first, 0, i1);
    *first = static_cast<uint8_t>((*first & ~m0) | (all & m0));
    if (last - first > 1) memset(first + 1, all, static_cast<size_t>(last - first - 1));
    *last = static_cast<uint8_t>((*last & ~m1) | (all & m1));
}

uint32_t shl(uint32_t v, uint32_t s) { return s < 32 ? v << s : 0; }

// A channel of `bits` bits widened to 8 by repeating its top bits below.
inline uint32_t widen5(uint32_t c) { return (c & 0x1F) << 3 | (c & 0x1F) >> 2; }
inline uint32_t widen6(uint32_t c) { return (c & 0x3F) << 2 | (c & 0x3F) >> 4; }

template <bool Linear>
inline uint32_t encode(const Encoder &e, uint32_t r, uint32_t g, uint32_t b) {
    if constexpr (Linear)
        return e.base | ((r & e.mask[0]) << e.left[0]) >> e.right[0] | ((g & e.mask[1]) << e.left[1]) >> e.right[1] |
               ((b & e.mask[2]) << e.left[2]) >> e.right[2];
    else
        return e(r, g, b);
}

// Source pixel fetchers: the screen value of source pixel i.
struct FetchIndex {
    const uint8_t *bytes;
    unsigned bpp;
    const uint32_t *values;
    uint32_t operator()(uint32_t i) const {
        const unsigned per_byte = 8 / bpp;
        const unsigned shift = (per_byte - 1 - i % per_byte) * bpp;
        return values[(bytes[i / per_byte] >> shift) & ((1u << bpp) - 1)];
    }
};
struct FetchIndex8 {
    const uint8_t *bytes;
    const uint32_t *values;
    uint32_t operator()(uint32_t i) const { return values[bytes[i]]; }
};
template <bool Linear>
struct Fetch16 {
    const uint8_t *bytes;
    const Encoder *enc;
    uint32_t operator()(uint32_t i) const {
        uint16_t v;
        memcpy(&v, bytes + 2 * size_t{i}, 2);
        return encode<Linear>(*enc, widen5(v >> 11u), widen6(v >> 5u), widen5(v));
    }
};
template <bool Linear>
struct Fetch24 {
    const uint8_t *bytes;
    const Encoder *enc;
    uint32_t operator()(uint32_t i) const {
        const uint8_t *p = bytes + 3 * size_t{i};
        return encode<Linear>(*enc, p[2], p[1], p[0]);
    }
};
// 24-bit pixels onto a layout that takes the bytes as they are: red at 16,
// green at 8, blue at 0, eight bits each.
struct Fetch24Same {
    const uint8_t *bytes;
    uint32_t base;
    uint32_t operator()(uint32_t i) const {
        const uint8_t *p = bytes + 3 * size_t{i};
        return base | p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
};
template <bool Linear>
struct Fetch32 {
    const uint8_t *bytes;
    const Encoder *enc;
    uint32_t operator()(uint32_t i) const {
        uint32_t v;
        memcpy(&v, bytes + 4 * size_t{i}, 4);
        return encode<Linear>(*enc, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF);
    }
};

// Writes n converted pixels from column x0 of row r (all of them land).
template <unsigned Bits, typename Fetch>
void store_run(const Surface &s, const Row &r, int64_t x0, uint32_t first, uint32_t n, const Fetch &fetch) {
    uint8_t *p = s.at(r, x0);
    if constexpr (Bits == 32) {
        uint32_t *q = reinterpret_cast<uint32_t *>(p);
        for (uint32_t i = 0; i < n; i++) q[i] = fetch(first + i);
    } else if constexpr (Bits == 16) {
        uint16_t *q = reinterpret_cast<uint16_t *>(p);
        for (uint32_t i = 0; i < n; i++) q[i] = static_cast<uint16_t>(fetch(first + i));
    } else if constexpr (Bits == 8) {
        for (uint32_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(fetch(first + i));
    } else if constexpr (Bits == 24) {
        for (uint32_t i = 0; i < n; i++, p += 3) {
            const uint32_t v = fetch(first + i);
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
            p[2] = static_cast<uint8_t>(v >> 16);
        }
    } else {
        for (uint32_t i = 0; i < n; i++) store_pixel<Bits>(s, r, x0 + i, fetch(first + i));
    }
}

// 24-bit pixels onto a 32-bit screen that takes their bytes as they are:
// four pixels from three words at a time on a little-endian machine.
void store_24_as_32(const Surface &s, const Row &r, int64_t x0, uint32_t first, uint32_t n, const Fetch24Same &f) {
    uint32_t *q = reinterpret_cast<uint32_t *>(s.at(r, x0));
    const uint8_t *p = f.bytes + 3 * size_t{first};
    uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 4 <= n; i += 4, p += 12) {
        uint32_t w[3];
        memcpy(w, p, 12);
        q[i] = f.base | (w[0] & 0xFFFFFF);
        q[i + 1] = f.base | w[0] >> 24 | (w[1] & 0xFFFF) << 8;
        q[i + 2] = f.base | w[1] >> 16 | (w[2] & 0xFF) << 16;
        q[i + 3] = f.base | w[2] >> 8;
    }
#endif
    for (; i < n; i++, p += 3) q[i] = f.base | p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

template <typename Fetch>
void store_any(const Surface &s, const Row &r, int64_t x0, uint32_t first, uint32_t n, const Fetch &fetch) {
    with_bits(s, [&](auto tag) { store_run<decltype(tag)::value>(s, r, x0, first, n, fetch); });
}

template <bool Linear>
void convert_colour(const Surface &dst, const Row &r, int64_t x0, const SourceRow &src, uint32_t first, uint32_t n,
                    const Encoder &enc) {
    switch (src.bpp) {
        case 16: store_any(dst, r, x0, first, n, Fetch16<Linear>{src.bytes, &enc}); break;
        case 24:
            if constexpr (Linear) {
                if (enc.mask[0] == 0xFF && enc.mask[1] == 0xFF && enc.mask[2] == 0xFF && enc.left[0] == 16 &&
                    enc.left[1] == 8 && enc.left[2] == 0 && !enc.right[0] && !enc.right[1] && !enc.right[2]) {
                    if (dst.bits == 32)
                        store_24_as_32(dst, r, x0, first, n, Fetch24Same{src.bytes, enc.base});
                    else
                        store_any(dst, r, x0, first, n, Fetch24Same{src.bytes, enc.base});
                    break;
                }
            }
            store_any(dst, r, x0, first, n, Fetch24<Linear>{src.bytes, &enc});
            break;
        case 32: store_any(dst, r, x0, first, n, Fetch32<Linear>{src.bytes, &enc}); break;
        default: break;
    }
}

}  // namespace

void fill_run(const Surface &s, const Row &r, int64_t x0, int64_t x1, uint32_t value) {
    if (x0 < r.lo) x0 = r.lo;
    if (x1 > r.hi) x1 = r.hi;
    if (x1 < x0) return;
    const size_t n = static_cast<size_t>(x1 - x0 + 1);
    uint8_t *p = s.at(r, x0);
    if (n <= 8 && s.bits >= 8) {
        // Short runs (steep lines, small text): the stores themselves.
        with_bits(s, [&](auto tag) {
            for (int64_t x = x0; x <= x1; ++x) store_pixel<decltype(tag)::value>(s, r, x, value);
        });
        return;
    }
    switch (s.bits) {
        case 1:
        case 2:
        case 4: fill_packed(s, r, x0, x1, value); break;
        case 8: memset(p, static_cast<int>(value & 0xFF), n); break;
        case 16: {
            const uint16_t v = static_cast<uint16_t>(value);
            uint8_t pattern[2];
            memcpy(pattern, &v, 2);
            fill_periodic(p, 2 * n, pattern, 2);
            break;
        }
        case 24: {
            const uint8_t pattern[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                        static_cast<uint8_t>(value >> 16)};
            fill_periodic(p, 3 * n, pattern, 3);
            break;
        }
        case 32: {
            uint8_t pattern[4];
            memcpy(pattern, &value, 4);
            fill_periodic(p, 4 * n, pattern, 4);
            break;
        }
        default: break;
    }
}

Encoder screen_encoder(kvid *fb) {
    Encoder e;
    e.fb = fb;
    auto *const make = fb->make_rgb;
    if (make == kvid_make_rgb_32bit || make == kvid_make_rgb_16bit) {
        const bool wide = make == kvid_make_rgb_32bit;
        const fb_bitfield *field[3] = {&fb->var.red, &fb->var.green, &fb->var.blue};
        const uint32_t masks[3] = {fb->red_mask, fb->green_mask, fb->blue_mask};
        const uint32_t shifts[3] = {fb->red_shift, fb->green_shift, fb->blue_shift};
        for (int c = 0; c < 3; c++) {
            const uint32_t s = wide ? field[c]->offset : shifts[c];
            // A shift of 32 or more gives 0, as the encoders have it.
            e.mask[c] = s < 32 ? masks[c] : 0;
            e.left[c] = s < 32 ? s : 0;
            e.right[c] = wide ? 0 : 8;
        }
        e.base = wide ? shl(fb->transp_mask & 0xFF, fb->var.transp.offset) : 0;
        e.kind = Encoder::linear;
    } else if (make == kvid_make_rgb__8bit) {
        e = code332_encoder();
        e.fb = fb;
    } else if (make == kvid_make_rgb__4bit) {
        e.kind = Encoder::four_bit;
    } else if (make == kvid_make_rgb__1bit) {
        e.kind = Encoder::one_bit;
    }
    return e;
}

Encoder code332_encoder() {
    Encoder e;
    e.mask[0] = 0xE0;
    e.mask[1] = 0xE0;
    e.mask[2] = 0xC0;
    e.right[1] = 3;
    e.right[2] = 6;
    e.kind = Encoder::linear;
    return e;
}

void convert_row(const Surface &dst, const Row &r, int64_t x, const SourceRow &src, uint32_t sx, uint32_t n,
                 const Conversion &how) {
    // The destination pixels that land, and the source pixels they take.
    int64_t x0 = x, x1 = x + int64_t{n} - 1;
    if (x0 < r.lo) x0 = r.lo;
    if (x1 > r.hi) x1 = r.hi;
    if (x1 < x0) return;
    const uint32_t first = sx + static_cast<uint32_t>(x0 - x), count = static_cast<uint32_t>(x1 - x0 + 1);
    if (how.kind == Conversion::table) {
        if (src.bpp == 8 && dst.bits == 8 && how.identity)
            memcpy(dst.at(r, x0), src.bytes + first, count);
        else if (src.bpp == 8)
            store_any(dst, r, x0, first, count, FetchIndex8{src.bytes, how.values});
        else
            store_any(dst, r, x0, first, count, FetchIndex{src.bytes, src.bpp, how.values});
    } else if (how.encoder.kind == Encoder::linear) {
        convert_colour<true>(dst, r, x0, src, first, count, how.encoder);
    } else {
        convert_colour<false>(dst, r, x0, src, first, count, how.encoder);
    }
}

namespace {

// n pixels as three bytes each, the low three bytes of bgr(i) (blue,
// green, red); four pixels into twelve bytes, two stores, at a time on a
// little-endian machine.
template <typename F>
void put_bgr_row(uint8_t *out, uint32_t n, F bgr) {
    uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 4 <= n; i += 4) {
        const uint64_t a = bgr(i) & 0xFFFFFF, b = bgr(i + 1) & 0xFFFFFF, c = bgr(i + 2) & 0xFFFFFF;
        const uint32_t e = bgr(i + 3);
        const uint64_t w0 = a | b << 24 | c << 48;
        const uint32_t w1 = static_cast<uint32_t>(c >> 16) | e << 8;
        uint8_t *o = out + 3 * size_t{i};
        memcpy(o, &w0, 8);
        memcpy(o + 8, &w1, 4);
    }
#endif
    for (; i < n; i++) {
        const uint32_t c = bgr(i);
        uint8_t *o = out + 3 * size_t{i};
        o[0] = static_cast<uint8_t>(c);
        o[1] = static_cast<uint8_t>(c >> 8);
        o[2] = static_cast<uint8_t>(c >> 16);
    }
}

// Visible row y from pixel x on, when `count` units of `size` bytes there
// lie inside the page's table and the mapping; null otherwise.
const uint8_t *whole_row(const kvid *fb, const Surface &s, int y, int64_t x, uint64_t bytes) {
    if (y < 0 || y > fb->max_y || x < 0) return nullptr;
    const Row r = s.row(y);
    if (!r.start) return nullptr;
    const uintptr_t start = r.start + static_cast<uintptr_t>(x);
    if (start < s.lo || start > s.hi || s.hi - start < bytes) return nullptr;
    return reinterpret_cast<const uint8_t *>(start);
}

bool encode_landing_row(const kvid *fb, const Surface &s, int y, int x, uint32_t count,
                        uint8_t *out);

}  // namespace

RowEncoder::RowEncoder(const kvid *fb) : fb_(fb), s_(screen_surface(fb)) {}

bool RowEncoder::encode(int y, int x, uint32_t count, uint8_t *out) const {
    const unsigned depth = fb_->var.bits_per_pixel;
    if (depth != 4 && depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
    const size_t out_bytes = depth == 4 ? (size_t{count} + 1) / 2 : depth == 8 ? count : 3 * size_t{count};
    if (x < 0 || !encode_landing_row(fb_, s_, y, x, count, out)) memset(out, 0, out_bytes);
    return true;
}

namespace {

bool encode_landing_row(const kvid *fb, const Surface &s, int y, int x, uint32_t count,
                        uint8_t *out) {
    const Decoder d(fb);
    switch (fb->var.bits_per_pixel) {
        case 4: {
            // Screen bytes hold the left pixel in the low nibble, BMP bytes in the high one.
            const uint8_t *row = whole_row(fb, s, y, 0, (uint64_t{static_cast<uint32_t>(x)} + count + 1) / 2);
            if (!row) return false;
            for (uint32_t i = 0; i < count; i++) {
                const uint32_t sx = static_cast<uint32_t>(x) + i;
                const uint8_t v = (row[sx / 2] >> (sx % 2 * 4)) & 0xF;
                out[i / 2] = static_cast<uint8_t>(i % 2 ? out[i / 2] | v : v << 4);
            }
            break;
        }
        case 8:
            if (const uint8_t *row = whole_row(fb, s, y, x, count)) {
                memcpy(out, row, count);
                break;
            }
            return false;
        case 15:
        case 16:
            if (const uint8_t *row = whole_row(fb, s, y, 2 * int64_t{x}, 2 * uint64_t{count})) {
                const uint16_t *units = reinterpret_cast<const uint16_t *>(row);
                // The decoder in shifts, a chunk at a time by a loop the
                // compiler vectorises, then packed: no table to miss the
                // cache on a picture of many colours. Shifts are clamped where they give 0
                // already (a 16-bit value moved up by 8 is below 2^24, a
                // channel byte moved down by 8 is 0), so every one is defined.
                uint32_t sh[3], mk[3], ln[3];
                for (int c = 0; c < 3; c++) {
                    sh[c] = d.shift[c] < 24 ? d.shift[c] : 24;
                    mk[c] = d.mask[c] & 0xFF;
                    ln[c] = d.length[c] < 8 ? d.length[c] : 8;
                }
                const uint32_t s0 = sh[0], s1 = sh[1], s2 = sh[2], m0 = mk[0], m1 = mk[1], m2 = mk[2], l0 = ln[0],
                               l1 = ln[1], l2 = ln[2];
                constexpr uint32_t kChunk = 256;
                uint32_t words[kChunk];
                for (uint32_t base = 0; base < count; base += kChunk) {
                    const uint32_t n = count - base < kChunk ? count - base : kChunk;
                    const uint16_t *u = units + base;
                    for (uint32_t i = 0; i < n; i++) {
                        const uint32_t v = uint32_t{u[i]} << 8;
                        const uint32_t b = (v >> s0) & m0, g = (v >> s1) & m1, r = (v >> s2) & m2;
                        words[i] = (b | b >> l0) | (g | g >> l1) << 8 | (r | r >> l2) << 16;
                    }
                    put_bgr_row(out + 3 * size_t{base}, n, [&](uint32_t i) { return words[i]; });
                }
                break;
            }
            return false;
        case 24:
            if (const uint8_t *row = whole_row(fb, s, y, 3 * int64_t{x}, 3 * uint64_t{count})) {
                if (d.offset[0] == 0 && d.offset[1] == 8 && d.offset[2] == 16 && d.mask[0] == 0xFF &&
                    d.mask[1] == 0xFF && d.mask[2] == 0xFF) {
                    memcpy(out, row, 3 * size_t{count});  // the bytes are blue, green, red already
                    break;
                }
                for (uint32_t i = 0; i < count; i++, row += 3)
                    d.wide(row[0] | uint32_t{row[1]} << 8 | uint32_t{row[2]} << 16, out + 3 * size_t{i});
                break;
            }
            return false;
        case 32:
            if (const uint8_t *row = whole_row(fb, s, y, 4 * int64_t{x}, 4 * uint64_t{count})) {
                const uint32_t *units = reinterpret_cast<const uint32_t *>(row);
                if (d.offset[0] == 0 && d.offset[1] == 8 && d.offset[2] == 16 && d.mask[0] == 0xFF &&
                    d.mask[1] == 0xFF && d.mask[2] == 0xFF) {
                    put_bgr_row(out, count, [&](uint32_t i) { return units[i]; });
                    break;
                }
                for (uint32_t i = 0; i < count; i++) d.wide(units[i], out + 3 * size_t{i});
                break;
            }
            return false;
        default: return false;
    }
    return true;
}

}  // namespace

}  // namespace kvid_internal
