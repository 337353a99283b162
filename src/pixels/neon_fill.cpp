// NEON row fills for 32-bit ARM, built with -mfpu=neon in a unit of their
// own and run only on cores that have NEON (row_kernels.cpp chooses).
// Elsewhere the unit is empty and the baseline stands in.
#include "row_kernels.h"

#if defined(__arm__) && defined(__ARM_NEON)
#include <arm_neon.h>

#include <cstring>

namespace kvid_internal {

namespace {

// vtbl indices: row k of a period's table gives the pattern from phase k,
// byte i being pattern[(k + i) % period], for 16 bytes.
alignas(16) const uint8_t kPhase1[1][16] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
alignas(16) const uint8_t kPhase2[2][16] = {{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
                                            {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}};
alignas(16) const uint8_t kPhase3[3][16] = {{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
                                            {1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1},
                                            {2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}};
alignas(16) const uint8_t kPhase4[4][16] = {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
                                            {1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0},
                                            {2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1},
                                            {3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2}};
const uint8_t *const kPhases[5] = {nullptr, kPhase1[0], kPhase2[0], kPhase3[0], kPhase4[0]};

struct Pattern {
    uint8x8_t bytes;
    const uint8_t *table;
    unsigned period;
    // 16 bytes of the pattern from phase k (< period).
    uint8x16_t at(unsigned k) const {
        const uint8_t *t = table + 16 * k;
        return vcombine_u8(vtbl1_u8(bytes, vld1_u8(t)), vtbl1_u8(bytes, vld1_u8(t + 8)));
    }
};

// 128 bytes a pass from a 16-byte aligned a, `passes` times, of a pattern
// that repeats every 16 bytes.
inline uint8_t *store_128(uint8_t *a, size_t passes, uint8x16_t v) {
    __asm__ volatile(
        "vmov q8, %q[v]\n\t"
        "vmov q9, %q[v]\n"
        "1:\n\t"
        "vst1.8 {d16-d19}, [%[a]:128]!\n\t"
        "vst1.8 {d16-d19}, [%[a]:128]!\n\t"
        "vst1.8 {d16-d19}, [%[a]:128]!\n\t"
        "vst1.8 {d16-d19}, [%[a]:128]!\n\t"
        "subs %[k], %[k], #1\n\t"
        "bne 1b"
        : [a] "+r"(a), [k] "+r"(passes)
        : [v] "w"(v)
        : "d16", "d17", "d18", "d19", "cc", "memory");
    return a;
}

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

// An unaligned 16-byte store at p, aligned stores from the first 16-byte
// boundary after it, an unaligned 16-byte store ending at the last byte:
// the overlaps write the bytes the pattern gives them anyway.
void fill_periodic_neon(uint8_t *p, size_t n, const uint8_t *pattern, unsigned period) {
    if (n < 16 || period < 1 || period > 4) {
        fill_periodic(p, n, pattern, period);
        return;
    }
    uint32_t word;
    memcpy(&word, pattern, 4);
    const Pattern pat = {vcreate_u8(word), kPhases[period], period};
    uint8_t *const end = p + n;
    vst1q_u8(p, pat.at(0));
    uint8_t *a = p + (16 - reinterpret_cast<uintptr_t>(p) % 16) % 16;
    unsigned k = static_cast<unsigned>(a - p) % period;
    size_t left = static_cast<size_t>(end - a);
    if (period == 3) {
        const uint8x16_t q0 = pat.at(k), q1 = pat.at(k == 2 ? 0 : k + 1), q2 = pat.at(k == 0 ? 2 : k - 1);
        if (left >= 96) {
            a = store_96(a, left / 96, q0, q1, q2);
            left %= 96;
        }
        const uint8x16_t q[3] = {q0, q1, q2};
        for (unsigned i = 0; left >= 16; i = i == 2 ? 0 : i + 1, a += 16, left -= 16)
            vst1q_u8(static_cast<uint8_t *>(__builtin_assume_aligned(a, 16)), q[i]);
    } else {
        const uint8x16_t v = pat.at(k);
        if (left >= 128) {
            a = store_128(a, left / 128, v);
            left %= 128;
        }
        for (; left >= 16; a += 16, left -= 16) vst1q_u8(static_cast<uint8_t *>(__builtin_assume_aligned(a, 16)), v);
    }
    if (left) vst1q_u8(end - 16, pat.at(static_cast<unsigned>(end - 16 - p) % period));
}

}  // namespace kvid_internal

#else

namespace kvid_internal {
void fill_periodic_neon(uint8_t *p, size_t n, const uint8_t *pattern, unsigned period) {
    fill_periodic(p, n, pattern, period);
}
}  // namespace kvid_internal

#endif
