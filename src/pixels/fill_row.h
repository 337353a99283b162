// The kernel of every fill of 8 bits and more: bytes of a row set to one
// pixel's bytes repeated.
//
//   FillPattern pat; make_pattern<Bits>(pat, value);   once per call
//   fill_bytes(p, n, pat);                             each row
//
// p is the first byte of a pixel and n a whole number of pixels. The
// pattern holds the pixel's bytes repeated from byte 0 for 64 bytes: 48 is
// a multiple of every period (1 to 4) and of 16, so the 16 bytes at any
// offset k below 48 are what belongs k bytes after p, and the pattern never
// needs turning to a row's alignment. Rows of up to 64 bytes are a few
// overlapping 16-byte stores, inline; longer ones go to row_fill, which
// stores whole aligned 16-byte vectors from the first aligned byte to the
// last (portable GCC vectors: SSE2 on x86, word stores on a core without a
// vector unit) and may be replaced at start by a faster one for the core.
// Not installed.
#ifndef KVID_FILL_ROW_H
#define KVID_FILL_ROW_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pixel_store.h"

namespace kvid_internal {

constexpr size_t kPatternBytes = 64;

struct FillPattern {
    alignas(16) uint8_t bytes[kPatternBytes + 4];  // 4 spare: the 3-byte pixels are copied whole
};

// The pattern of a pixel value of Bits (8, 16, 24 or 32) memory bits, its
// bytes as the depth's writer stores them.
template <unsigned Bits>
inline void make_pattern(FillPattern &f, uint32_t value) {
    static_assert(Bits >= 8 && Bits % 8 == 0, "whole-byte pixels only");
    uint8_t px[4] = {0, 0, 0, 0};
    store_at<Bits>(px, 0, value);
    if constexpr (Bits == 24) {
        for (size_t i = 0; i < kPatternBytes; i += 3) memcpy(f.bytes + i, px, 3);
    } else {
        // The pixel's bytes twice or four times in one word, in memory order.
        uint32_t w;
        if constexpr (Bits == 8) {
            w = px[0] * 0x01010101u;
        } else if constexpr (Bits == 16) {
            uint16_t h;
            memcpy(&h, px, 2);
            w = h | uint32_t{h} << 16;
        } else {
            memcpy(&w, px, 4);
        }
        for (size_t i = 0; i < kPatternBytes; i += 4) memcpy(f.bytes + i, &w, 4);
    }
}

typedef uint8_t Bytes16 __attribute__((vector_size(16), may_alias));

inline Bytes16 load16(const uint8_t *p) {
    Bytes16 v;
    memcpy(&v, p, 16);
    return v;
}
inline void store16(uint8_t *p, Bytes16 v) { memcpy(p, &v, 16); }

// n bytes from p (n at most 64) by overlapping stores.
inline void fill_short(uint8_t *p, size_t n, const uint8_t *pat) {
    if (n >= 16) {
        store16(p, load16(pat));
        if (n > 32) {
            store16(p + 16, load16(pat + 16));
            if (n > 48) store16(p + 32, load16(pat + 32));
        }
        store16(p + n - 16, load16(pat + n - 16));
    } else if (n >= 8) {
        memcpy(p, pat, 8);
        memcpy(p + n - 8, pat + n - 8, 8);
    } else if (n >= 4) {
        memcpy(p, pat, 4);
        memcpy(p + n - 4, pat + n - 4, 4);
    } else if (n >= 2) {
        memcpy(p, pat, 2);
        memcpy(p + n - 2, pat + n - 2, 2);
    } else if (n) {
        *p = pat[0];
    }
}

// The whole aligned 16-byte vectors of a row, [first, last), and the
// pattern as it stands at first.
struct AlignedRun {
    uint8_t *first, *last;
    const uint8_t *pattern;
};

// Stores the head and the tail of n bytes from p (n at least 16) as
// unaligned vectors, which overlap the aligned ones with the same bytes,
// and gives the aligned vectors between: what every row kernel starts with.
inline AlignedRun ends_stored(uint8_t *p, size_t n, const uint8_t *pat) {
    uint8_t *const end = p + n;
#if defined(__SSE2__) || defined(__ARM_NEON)
    store16(p, load16(pat));
    store16(end - 16, load16(pat + (n - 16) % 48));
#else
    // A core without a vector unit copies 16 bytes in two register-list
    // instructions; a vector value it would build in memory first.
    memcpy(p, pat, 16);
    memcpy(end - 16, pat + (n - 16) % 48, 16);
#endif
    uint8_t *const first = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t{15});
    uint8_t *const last = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(end) & ~uintptr_t{15});
    return {first, last, pat + (first - p)};  // below 16 bytes in: the three vectors fit the pattern
}

// The row kernel: n bytes from p (n at least 16), pattern phase 0 at p.
// A replacement keeps its signature and its result, byte for byte.
using RowFill = void (*)(uint8_t *p, size_t n, const uint8_t *pattern);
void row_fill_portable(uint8_t *p, size_t n, const uint8_t *pattern);
extern RowFill row_fill;

// Every colour the same way, a colour whose bytes are all equal too: this
// kernel fills 1920-pixel rows as fast as pixman_fill at 8, 16 and 32 bpp,
// where glibc's memset was 15% slower on 3840-byte rows (x86, best of 60).
inline void fill_bytes(uint8_t *p, size_t n, const FillPattern &f) {
    if (n <= 64)
        fill_short(p, n, f.bytes);
    else
        row_fill(p, n, f.bytes);
}

// A fill of more bytes than the last-level cache holds gains nothing from
// the cache and pays for reading every line it writes; where the core has
// stores that bypass the cache (x86's SSE2), its rows longer than 64 bytes
// go through row_fill_streaming and streaming_done() ends the call. The
// size is the cache's as the C library reports it, read once, but at most
// 16 MiB; without such stores it is never reached.
size_t streaming_from();
void row_fill_streaming(uint8_t *p, size_t n, const uint8_t *pattern);
void streaming_done();

// A row of a fill that streams.
inline void fill_bytes_streaming(uint8_t *p, size_t n, const FillPattern &f) {
    if (n <= 64)
        fill_short(p, n, f.bytes);
    else
        row_fill_streaming(p, n, f.bytes);
}

}  // namespace kvid_internal

#endif
