// Row spans: fills, row conversion and row encoding over the pixel-format
// descriptions. Every loop here is chosen once per row or per call and
// writes memory directly; none calls a pixel slot.
#include "spans.h"

#include <cstring>

#include "fill_row.h"
#include "row_kernels.h"

// Several loops read or write pixels a word at a time in little-endian order;
// elsewhere they go byte by byte.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KVID_LITTLE_ENDIAN 1
#endif

namespace kvid_internal {

namespace {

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

template <bool Linear>
inline uint32_t encode(const Encoder &e, uint32_t r, uint32_t g, uint32_t b) {
    if constexpr (Linear)
        return e.linear_value(r, g, b);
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
#ifdef KVID_LITTLE_ENDIAN
    if (row_24_to_32 && n >= 16) {
        const uint32_t done = row_24_to_32(q, p, n, f.base);
        q += done;
        p += 3 * size_t{done};
        n -= done;
    }
#endif
    uint32_t i = 0;
#ifdef KVID_LITTLE_ENDIAN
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

// 24-bit pixels onto a 16-bit row: what the vector loop takes, where the
// encoder's linear terms fit it (each an 8-bit mask shifted into 16 bits),
// the rest as any other row. Out of line, so that the other conversions'
// loops keep their registers.
__attribute__((noinline)) void convert_24_to_16(const Surface &dst, const Row &r, int64_t x0, const SourceRow &src,
                                                uint32_t first, uint32_t n, const Encoder &e) {
    Terms16 t;
    bool fits = true;
    for (int c = 0; c < 3; c++) {
        fits = fits && e.mask[c] <= 0xFF && e.right[c] == 8 && e.left[c] <= 16;
        t.mask[c] = static_cast<uint8_t>(e.mask[c]);
        t.shift[c] = static_cast<int8_t>(static_cast<int>(e.left[c]) - 8);
    }
    t.base = static_cast<uint16_t>(e.base);
    if (fits) {
        const uint32_t done =
            row_24_to_16(reinterpret_cast<uint16_t *>(dst.at(r, x0)), src.bytes + 3 * size_t{first}, n, t);
        x0 += done, first += done, n -= done;
    }
    store_any(dst, r, x0, first, n, Fetch24<true>{src.bytes, &e});
}

template <bool Linear>
void convert_colour(const Surface &dst, const Row &r, int64_t x0, const SourceRow &src, uint32_t first, uint32_t n,
                    const Encoder &enc) {
    // The source's pixels are whole units of its memory bits.
    with_memory_bits(src.bpp, [&](auto tag) {
        constexpr unsigned kBits = decltype(tag)::value;
        if constexpr (kBits == 16) {
            store_any(dst, r, x0, first, n, Fetch16<Linear>{src.bytes, &enc});
        } else if constexpr (kBits == 24) {
            if constexpr (Linear) {
                if (bgr_bytes(enc.layout)) {
                    if (dst.bits == 32)
                        store_24_as_32(dst, r, x0, first, n, Fetch24Same{src.bytes, enc.base});
                    else
                        store_any(dst, r, x0, first, n, Fetch24Same{src.bytes, enc.base});
                    return;
                }
            }
            if constexpr (Linear) {
                if (dst.bits == 16 && row_24_to_16 && n >= 16) {
                    convert_24_to_16(dst, r, x0, src, first, n, enc);
                    return;
                }
            }
            store_any(dst, r, x0, first, n, Fetch24<Linear>{src.bytes, &enc});
        } else if constexpr (kBits == 32) {
            store_any(dst, r, x0, first, n, Fetch32<Linear>{src.bytes, &enc});
        }
    });
}

}  // namespace

void fill_run(const Surface &s, const Row &r, int64_t x0, int64_t x1, uint32_t value) {
    if (x0 < r.lo) x0 = r.lo;
    if (x1 > r.hi) x1 = r.hi;
    if (x1 < x0) return;
    const size_t n = static_cast<size_t>(x1 - x0 + 1);
    with_bits(s, [&](auto tag) {
        constexpr unsigned kBits = decltype(tag)::value;
        if constexpr (kBits < 8) {
            fill_packed(s, r, x0, x1, value);
        } else if (n <= 8) {
            // Short runs (steep lines, small text): the stores themselves.
            for (int64_t x = x0; x <= x1; ++x) store_pixel<kBits>(s, r, x, value);
        } else {
            FillPattern f;
            make_pattern<kBits>(f, value);
            fill_bytes(s.at(r, x0), n * (kBits / 8), f);
        }
    });
}

void fill_rows(const Surface &s, int64_t y1, int64_t y2, int64_t x0, int64_t x1, uint32_t value) {
    if (!s.usable() || x1 < x0) return;
    // The rows that exist in the table, in the order asked.
    const int64_t step = y1 <= y2 ? 1 : -1;
    const int64_t lo = -s.first, hi = s.entries - s.first - 1;
    int64_t from = y1, to = y2;
    if (step > 0) {
        from = from < lo ? lo : from;
        to = to > hi ? hi : to;
        if (from > to) return;
    } else {
        from = from > hi ? hi : from;
        to = to < lo ? lo : to;
        if (from < to) return;
    }
    if (s.bits < 8 || s.bounded) {
        for (int64_t y = from;; y += step) {
            fill_span(s, y, x0, x1, value);
            if (y == to) break;
        }
        return;
    }
    with_bits(s, [&](auto tag) {
        constexpr unsigned kBits = decltype(tag)::value;
        if constexpr (kBits >= 8) {
            using Unit = std::conditional_t<kBits == 16, uint16_t, std::conditional_t<kBits == 32, uint32_t, uint8_t>>;
            constexpr int64_t kSize = kBits / 8;
            FillPattern f;
            make_pattern<kBits>(f, value);
            Unit *const *const table = static_cast<Unit *const *>(s.table) + s.first;
            const uintptr_t base = s.lo;
            const int64_t room = static_cast<int64_t>(s.hi - s.lo), skip = x0 * kSize, bytes = (x1 - x0 + 1) * kSize;
            const auto rows = [&](auto fill) {
                for (int64_t y = from;; y += step) {
                    // A row that lands whole is stored at once; one the
                    // mapping cuts is cut to what lands.
                    const int64_t at = static_cast<int64_t>(reinterpret_cast<uintptr_t>(table[y]) - base) + skip;
                    if (at >= 0 && at <= room - bytes) {
                        fill(reinterpret_cast<uint8_t *>(base + static_cast<uintptr_t>(at)), static_cast<size_t>(bytes), f);
                    } else {
                        const Row r = s.row(y);
                        int64_t p = x0 < r.lo ? r.lo : x0, q = x1 > r.hi ? r.hi : x1;
                        if (p <= q) fill(s.at(r, p), static_cast<size_t>((q - p + 1) * kSize), f);
                    }
                    if (y == to) break;
                }
            };
            const uint64_t count = static_cast<uint64_t>((to - from) * step + 1);
            if (bytes > 64 && count * static_cast<uint64_t>(bytes) >= streaming_from()) {
                rows(fill_bytes_streaming);
                streaming_done();
            } else {
                rows(fill_bytes);
            }
        }
    });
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
        e.layout = wide ? channel_layout(fb, 32) : Layout::other;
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

namespace {

Encoder linear_encoder(const uint32_t (&mask)[3], const uint32_t (&left)[3], const uint32_t (&right)[3],
                       Layout layout) {
    Encoder e;
    for (int c = 0; c < 3; c++) {
        e.mask[c] = mask[c];
        e.left[c] = left[c];
        e.right[c] = right[c];
    }
    e.layout = layout;
    e.kind = Encoder::linear;
    return e;
}

}  // namespace

Encoder code332_encoder() { return linear_encoder(kCode332Mask, {0, 0, 0}, kCode332Right, Layout::other); }

Encoder rgb888_encoder() { return linear_encoder({0xFF, 0xFF, 0xFF}, {16, 8, 0}, {0, 0, 0}, Layout::x8r8g8b8); }

Encoder rgb565_encoder() { return linear_encoder({0xF8, 0xFC, 0xF8}, {8, 3, 0}, {0, 0, 3}, Layout::r5g6b5); }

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

// Capture rows are worked in chunks of this many pixels, in buffers on the
// stack. A full chunk's loops have a trip count known to the compiler, so it
// vectorises them at -O2 as well as at -O3.
constexpr uint32_t kChunk = 256;

#ifdef KVID_LITTLE_ENDIAN
// `count` pairs of pixels, each six bytes in the low six of eight at
// `pairs`, stored eight bytes at a time: the next store overwrites the two
// bytes too many. With `last` nothing follows them in `out`, and the last
// pair is stored in six.
void store_pairs(uint8_t *out, const uint8_t *pairs, uint32_t count, bool last) {
    const uint32_t eight = last && count ? count - 1 : count;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (uint32_t j = 0; j < eight; j++) memcpy(out + 6 * size_t{j}, pairs + 8 * size_t{j}, 8);
    if (eight < count) memcpy(out + 6 * size_t{eight}, pairs + 8 * size_t{eight}, 6);
}

// Two words' low three bytes (blue, green, red each) as six bytes of one
// 64-bit value.
inline void pair_up(const uint32_t *__restrict words, uint32_t pairs, uint64_t *__restrict out) {
    for (uint32_t j = 0; j < pairs; j++) {
        uint64_t v;
        memcpy(&v, words + 2 * size_t{j}, 8);
        out[j] = (v & 0xFFFFFF) | ((v >> 8) & 0xFFFFFF000000);
    }
}
#endif

// n pixels (n <= kChunk) as three bytes each, the low three bytes of
// words[i]; `last` when nothing follows them in `out`.
void put_bgr_chunk(uint8_t *out, uint32_t n, const uint32_t *words, bool last) {
    uint32_t i = 0;
#ifdef KVID_LITTLE_ENDIAN
    uint64_t pairs[kChunk / 2];
    const uint32_t whole = n / 2;
    if (n == kChunk) pair_up(words, kChunk / 2, pairs);
    else pair_up(words, whole, pairs);
    store_pairs(out, reinterpret_cast<const uint8_t *>(pairs), whole, last && !(n & 1));
    i = 2 * whole;
#else
    (void)last;
#endif
    for (; i < n; i++) {
        const uint32_t c = words[i];
        uint8_t *o = out + 3 * size_t{i};
        o[0] = static_cast<uint8_t>(c);
        o[1] = static_cast<uint8_t>(c >> 8);
        o[2] = static_cast<uint8_t>(c >> 16);
    }
}

// A row of count words as BGR bytes, a chunk at a time.
void put_bgr_row(uint8_t *out, uint32_t count, const uint32_t *words) {
    for (uint32_t base = 0; base < count; base += kChunk) {
        const uint32_t n = count - base < kChunk ? count - base : kChunk;
        put_bgr_chunk(out + 3 * size_t{base}, n, words + base, base + n == count);
    }
}

#ifdef KVID_LITTLE_ENDIAN
// The channel decoder for a 15/16-bit layout known when compiling (blue,
// green, red at offsets BO, GO, RO with lengths BL, GL, RL, none over 8):
// each channel's bits moved to the top of its byte and repeated below it by
// a shift of its length. Two pixels, read as one word, give the six bytes of
// the pair at once, in 32-bit lanes the compiler vectorises.

// The top-aligned bits of the field at bit O (length L) as byte T of a word.
template <unsigned O, unsigned L, unsigned T>
inline uint32_t field_top(uint32_t x) {
    constexpr int shift = static_cast<int>(8 * T + 8 - L) - static_cast<int>(O);
    constexpr uint32_t mask = ((1u << L) - 1) << (8 * T + 8 - L);
    return (shift >= 0 ? x << (shift & 31) : x >> (-shift & 31)) & mask;
}

// The bits of a byte that a length-L channel's repeat fills.
constexpr uint32_t repeat_bits(unsigned L) { return 0xFFu >> L; }

template <unsigned BO, unsigned BL, unsigned GO, unsigned GL, unsigned RO, unsigned RL>
inline void decode_pairs(const uint16_t *__restrict u, uint32_t pairs, uint32_t *__restrict out) {
    for (uint32_t j = 0; j < pairs; j++) {
        uint32_t x;
        memcpy(&x, u + 2 * size_t{j}, 4);
        // Blue, green, red of the first pixel and blue of the second ...
        const uint32_t lt = field_top<BO, BL, 0>(x) | field_top<GO, GL, 1>(x) | field_top<RO, RL, 2>(x) |
                            field_top<BO + 16, BL, 3>(x);
        const uint32_t lo = lt | ((lt >> BL) & (repeat_bits(BL) | repeat_bits(BL) << 24)) |
                            ((lt >> GL) & repeat_bits(GL) << 8) | ((lt >> RL) & repeat_bits(RL) << 16);
        // ... then green and red of the second.
        const uint32_t ht = field_top<GO + 16, GL, 0>(x) | field_top<RO + 16, RL, 1>(x);
        const uint32_t hi = ht | ((ht >> GL) & repeat_bits(GL)) | ((ht >> RL) & repeat_bits(RL) << 8);
        out[2 * size_t{j}] = lo;
        out[2 * size_t{j} + 1] = hi;
    }
}

template <unsigned BO, unsigned BL, unsigned GO, unsigned GL, unsigned RO, unsigned RL>
void encode_halves(const uint16_t *units, uint32_t count, uint8_t *out) {
    uint32_t pairs[kChunk];
    for (uint32_t base = 0; base < count; base += kChunk) {
        const uint32_t n = count - base < kChunk ? count - base : kChunk;
        const uint16_t *u = units + base;
        if (n == kChunk) decode_pairs<BO, BL, GO, GL, RO, RL>(u, kChunk / 2, pairs);
        else decode_pairs<BO, BL, GO, GL, RO, RL>(u, n / 2, pairs);
        uint8_t *o = out + 3 * size_t{base};
        store_pairs(o, reinterpret_cast<const uint8_t *>(pairs), n / 2, base + n == count && !(n & 1));
        if (n & 1) {
            // An odd last pixel: the first of a pair whose second is 0.
            uint32_t last[2];
            const uint16_t alone[2] = {u[n - 1], 0};
            decode_pairs<BO, BL, GO, GL, RO, RL>(alone, 1, last);
            memcpy(o + 3 * size_t{n - 1}, last, 3);
        }
    }
}
#endif

// The same decoder for any channel layout, its shifts read at run time.
void encode_halves_any(const Decoder &d, const uint16_t *units, uint32_t count, uint8_t *out) {
    // Shifts are clamped where they give 0 already (a 16-bit value moved
    // up by 8 is below 2^24, a channel byte moved down by 8 is 0), so every
    // one is defined.
    uint32_t sh[3], mk[3], ln[3];
    for (int c = 0; c < 3; c++) {
        sh[c] = d.shift[c] < 24 ? d.shift[c] : 24;
        mk[c] = d.mask[c] & 0xFF;
        ln[c] = d.length[c] < 8 ? d.length[c] : 8;
    }
    const uint32_t s0 = sh[0], s1 = sh[1], s2 = sh[2], m0 = mk[0], m1 = mk[1], m2 = mk[2], l0 = ln[0], l1 = ln[1],
                   l2 = ln[2];
    uint32_t words[kChunk];
    const auto decode = [&](const uint16_t *__restrict u, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t v = uint32_t{u[i]} << 8;
            const uint32_t b = (v >> s0) & m0, g = (v >> s1) & m1, r = (v >> s2) & m2;
            words[i] = (b | b >> l0) | (g | g >> l1) << 8 | (r | r >> l2) << 16;
        }
    };
    for (uint32_t base = 0; base < count; base += kChunk) {
        const uint32_t n = count - base < kChunk ? count - base : kChunk;
        if (n == kChunk) decode(units + base, kChunk);
        else decode(units + base, n);
        put_bgr_chunk(out + 3 * size_t{base}, n, words, base + n == count);
    }
}

// A 15/16-bit row as BGR bytes: the common layouts (5-6-5 and 5-5-5, red
// high or blue high) by their own loops, any other by the general one.
void encode_halves_row(const Decoder &d, Layout layout, const uint16_t *units, uint32_t count, uint8_t *out) {
#ifdef KVID_LITTLE_ENDIAN
    switch (layout) {
        case Layout::r5g6b5: return encode_halves<0, 5, 5, 6, 11, 5>(units, count, out);
        case Layout::b5g6r5: return encode_halves<11, 5, 5, 6, 0, 5>(units, count, out);
        case Layout::x1r5g5b5: return encode_halves<0, 5, 5, 5, 10, 5>(units, count, out);
        case Layout::x1b5g5r5: return encode_halves<10, 5, 5, 5, 0, 5>(units, count, out);
        default: break;
    }
#else
    (void)layout;
#endif
    encode_halves_any(d, units, count, out);
}

// Visible row y from pixel x on, when `count` units of `size` bytes there
// lie inside the page's table and the mapping; null otherwise.
const uint8_t *whole_row(const kvid *fb, const Surface &s, int y, int64_t x, uint64_t bytes) {
    if (y < 0 || y >= static_cast<int64_t>(fb->var.yres) || x < 0) return nullptr;  // the panel's rows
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
    const Format *f = format_of(fb_->var.bits_per_pixel);
    if (!f || !f->file_bits) return false;
    const size_t out_bytes = f->file_bits < 8 ? (size_t{count} + 1) / 2 : size_t{count} * (f->file_bits / 8);
    if (x < 0 || !encode_landing_row(fb_, s_, y, x, count, out)) memset(out, 0, out_bytes);
    return true;
}

namespace {

bool encode_landing_row(const kvid *fb, const Surface &s, int y, int x, uint32_t count,
                        uint8_t *out) {
    const Decoder d(fb);
    bool landed = false;
    with_memory_bits(s.bits, [&](auto tag) {
        constexpr unsigned kBits = decltype(tag)::value;
        if constexpr (kBits == 4) {
            // Screen bytes hold the left pixel in the low nibble, BMP bytes in the high one.
            const uint8_t *row = whole_row(fb, s, y, 0, (uint64_t{static_cast<uint32_t>(x)} + count + 1) / 2);
            if (!row) return;
            for (uint32_t i = 0; i < count; i++) {
                const uint32_t sx = static_cast<uint32_t>(x) + i;
                const uint8_t v = (row[sx / 2] >> (sx % 2 * 4)) & 0xF;
                out[i / 2] = static_cast<uint8_t>(i % 2 ? out[i / 2] | v : v << 4);
            }
            landed = true;
        } else if constexpr (kBits >= 8) {
            constexpr unsigned kSize = kBits / 8;
            const uint8_t *row = whole_row(fb, s, y, kSize * int64_t{x}, kSize * uint64_t{count});
            if (!row) return;
            landed = true;
            if constexpr (kBits == 8) {
                memcpy(out, row, count);
            } else if constexpr (kBits == 16) {
                encode_halves_row(d, s.layout, reinterpret_cast<const uint16_t *>(row), count, out);
            } else if constexpr (kBits == 24) {
                if (bgr_bytes(s.layout)) {
                    memcpy(out, row, 3 * size_t{count});  // the bytes are blue, green, red already
                    return;
                }
                for (uint32_t i = 0; i < count; i++, row += 3)
                    d.wide(row[0] | uint32_t{row[1]} << 8 | uint32_t{row[2]} << 16, out + 3 * size_t{i});
            } else {
                const uint32_t *units = reinterpret_cast<const uint32_t *>(row);
                if (bgr_bytes(s.layout)) {
                    put_bgr_row(out, count, units);
                    return;
                }
                for (uint32_t i = 0; i < count; i++) d.wide(units[i], out + 3 * size_t{i});
            }
        }
    });
    return landed;
}

}  // namespace

}  // namespace kvid_internal
