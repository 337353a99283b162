// How one pixel is stored in and loaded from memory, per memory bits: the
// one store that the pixel slots, the bitmaps' slots and the row spans all
// use. Below 8 bits several pixels share a byte, at a bit position the
// surface's bit order gives. Not installed.
#ifndef KVID_PIXEL_STORE_H
#define KVID_PIXEL_STORE_H

#include <cstdint>

namespace kvid_internal {

// The byte offset of pixel x from its row's start.
template <unsigned Bits>
constexpr uint64_t pixel_offset(uint64_t x) {
    if constexpr (Bits < 8)
        return x / (8 / Bits);
    else
        return x * (Bits / 8);
}

// The bit position of pixel x in its byte below 8 bits (0 at 8 and more):
// the leftmost pixel in the low bits, or with msb_first in the high bits.
template <unsigned Bits>
constexpr unsigned pixel_shift(uint64_t x, bool msb_first) {
    if constexpr (Bits < 8) {
        constexpr unsigned per_byte = 8 / Bits;
        const unsigned i = static_cast<unsigned>(x % per_byte);
        return (msb_first ? per_byte - 1 - i : i) * Bits;
    } else {
        return 0;
    }
}

// The value's low Bits stored at p (below 8 bits at `shift` in the byte,
// the others kept); 24 bits least significant byte first, wider units in
// the machine's byte order.
template <unsigned Bits>
inline void store_at(uint8_t *p, unsigned shift, uint32_t v) {
    if constexpr (Bits < 8) {
        constexpr uint32_t mask = (1u << Bits) - 1;
        *p = static_cast<uint8_t>((*p & ~(mask << shift)) | ((v & mask) << shift));
    } else if constexpr (Bits == 8) {
        *p = static_cast<uint8_t>(v);
    } else if constexpr (Bits == 16) {
        *reinterpret_cast<uint16_t *>(p) = static_cast<uint16_t>(v);
    } else if constexpr (Bits == 24) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
    } else {
        static_assert(Bits == 32, "no store for these memory bits");
        *reinterpret_cast<uint32_t *>(p) = v;
    }
}

// The pixel stored at p, as store_at stores it.
template <unsigned Bits>
inline uint32_t load_at(const uint8_t *p, unsigned shift) {
    if constexpr (Bits < 8) {
        return (*p >> shift) & ((1u << Bits) - 1);
    } else if constexpr (Bits == 8) {
        return *p;
    } else if constexpr (Bits == 16) {
        return *reinterpret_cast<const uint16_t *>(p);
    } else if constexpr (Bits == 24) {
        return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    } else {
        static_assert(Bits == 32, "no load for these memory bits");
        return *reinterpret_cast<const uint32_t *>(p);
    }
}

// Calls f(BitsTag<Bits>{}) for the memory bits of a format, so that a loop
// is compiled once per memory bits and chosen once per call; nothing for
// bits that have no store.
template <unsigned B>
struct BitsTag {
    static constexpr unsigned value = B;
};
template <typename F>
inline void with_memory_bits(unsigned bits, F &&f) {
    switch (bits) {
        case 1: f(BitsTag<1>{}); break;
        case 2: f(BitsTag<2>{}); break;
        case 4: f(BitsTag<4>{}); break;
        case 8: f(BitsTag<8>{}); break;
        case 16: f(BitsTag<16>{}); break;
        case 24: f(BitsTag<24>{}); break;
        case 32: f(BitsTag<32>{}); break;
        default: break;
    }
}

}  // namespace kvid_internal

#endif
