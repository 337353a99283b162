// NEON row loops for 32-bit ARM (fills, 24- to 32- and 16-bit pixels),
// built with -mfpu=neon in a unit of their own and run only on cores that
// have NEON (row_kernels.cpp chooses). Elsewhere the unit is empty and the
// baseline stands in.
#include "row_kernels.h"

#include "fill_row.h"

#if defined(__arm__) && defined(__ARM_NEON)
#include <arm_neon.h>

namespace kvid_internal {

namespace {

// 96 bytes a pass (two periods of 48) of the three 16-byte phases q0 q1 q2.
inline uint8_t *store_96(uint8_t *a, size_t passes, uint8x16_t q0, uint8x16_t q1, uint8x16_t q2) {
    __asm__ volatile(
        "vmov q8, %q[q0]\n\t"
        "vmov q9, %q[q1]\n\t"
        "vmov q10, %q[q2]\n\t"
        "vmov q11, %q[q0]\n\t"
        "vmov q12, %q[q1]\n\t"
        "vmov q13, %q[q2]\n"
        "1:\n\t"
        "vst1.8 {d16-d19}, [%[a]:128]!\n\t"
        "vst1.8 {d20-d23}, [%[a]:128]!\n\t"
        "vst1.8 {d24-d27}, [%[a]:128]!\n\t"
        "subs %[k], %[k], #1\n\t"
        "bne 1b"
        : [a] "+r"(a), [k] "+r"(passes)
        : [q0] "w"(q0), [q1] "w"(q1), [q2] "w"(q2)
        : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "cc", "memory");
    return a;
}

}  // namespace

// fill_row.h's row kernel: the ends as unaligned vectors (they overlap
// the aligned ones with the same bytes), then the aligned 16-byte vectors
// between, 96 bytes a pass. The pattern's 16 bytes at offset k (k < 48) are
// those of the row k bytes in, so every period takes the same loop.
void row_fill_neon(uint8_t *p, size_t n, const uint8_t *pat) {
    const AlignedRun run = ends_stored(p, n, pat);
    uint8_t *a = run.first;
    const uint8x16_t q[3] = {vld1q_u8(run.pattern), vld1q_u8(run.pattern + 16), vld1q_u8(run.pattern + 32)};
    size_t left = static_cast<size_t>(run.last - a);
    if (left >= 96) {
        a = store_96(a, left / 96, q[0], q[1], q[2]);
        left %= 96;
    }
    for (unsigned i = 0; left; i = i == 2 ? 0 : i + 1, a += 16, left -= 16)
        vst1q_u8(static_cast<uint8_t *>(__builtin_assume_aligned(a, 16)), q[i]);
}

// 16 pixels a pass: three planes of bytes loaded apart, ORed with base's
// bytes, stored interleaved with base's top byte as the fourth.
uint32_t row_24_to_32_neon(uint32_t *q, const uint8_t *p, uint32_t n, uint32_t base) {
    const uint8x16_t b0 = vdupq_n_u8(static_cast<uint8_t>(base)), b1 = vdupq_n_u8(static_cast<uint8_t>(base >> 8)),
                     b2 = vdupq_n_u8(static_cast<uint8_t>(base >> 16)), b3 = vdupq_n_u8(static_cast<uint8_t>(base >> 24));
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16, p += 48, q += 16) {
        const uint8x16x3_t s = vld3q_u8(p);
        uint8x16x4_t d;
        d.val[0] = vorrq_u8(s.val[0], b0);
        d.val[1] = vorrq_u8(s.val[1], b1);
        d.val[2] = vorrq_u8(s.val[2], b2);
        d.val[3] = b3;
        vst4q_u8(reinterpret_cast<uint8_t *>(q), d);
    }
    return i;
}

// 16 pixels a pass: three planes loaded apart, each masked, widened to
// 16 bits and shifted into place (vshl shifts right by a negative count).
uint32_t row_24_to_16_neon(uint16_t *q, const uint8_t *p, uint32_t n, const Terms16 &t) {
    const uint8x16_t mr = vdupq_n_u8(t.mask[0]), mg = vdupq_n_u8(t.mask[1]), mb = vdupq_n_u8(t.mask[2]);
    const int16x8_t sr = vdupq_n_s16(t.shift[0]), sg = vdupq_n_s16(t.shift[1]), sb = vdupq_n_s16(t.shift[2]);
    const uint16x8_t base = vdupq_n_u16(t.base);
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16, p += 48, q += 16) {
        const uint8x16x3_t s = vld3q_u8(p);
        const uint8x16_t b = vandq_u8(s.val[0], mb), g = vandq_u8(s.val[1], mg), r = vandq_u8(s.val[2], mr);
        const uint16x8_t lo = vorrq_u16(vorrq_u16(base, vshlq_u16(vmovl_u8(vget_low_u8(r)), sr)),
                                        vorrq_u16(vshlq_u16(vmovl_u8(vget_low_u8(g)), sg), vshlq_u16(vmovl_u8(vget_low_u8(b)), sb)));
        const uint16x8_t hi = vorrq_u16(vorrq_u16(base, vshlq_u16(vmovl_u8(vget_high_u8(r)), sr)),
                                        vorrq_u16(vshlq_u16(vmovl_u8(vget_high_u8(g)), sg), vshlq_u16(vmovl_u8(vget_high_u8(b)), sb)));
        vst1q_u16(q, lo);
        vst1q_u16(q + 8, hi);
    }
    return i;
}

}  // namespace kvid_internal

#else

namespace kvid_internal {
void row_fill_neon(uint8_t *p, size_t n, const uint8_t *pattern) { row_fill_portable(p, n, pattern); }
uint32_t row_24_to_32_neon(uint32_t *, const uint8_t *, uint32_t, uint32_t) { return 0; }
uint32_t row_24_to_16_neon(uint16_t *, const uint8_t *, uint32_t, const Terms16 &) { return 0; }
}  // namespace kvid_internal

#endif
