// The choice of row loops, made once when the library is loaded.
#include "row_kernels.h"

#include "fill_row.h"

#include <cstring>

#if defined(__arm__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace kvid_internal {

#if KVID_VFP_ROWS
// The aligned vectors between the ends by VFP multiple stores of six
// doubleword registers, 96 bytes in two instructions: the hard-float ABI
// guarantees d0-d7, so every core the build runs on has them.
void row_fill_vfp(uint8_t *p, size_t n, const uint8_t *pat) {
    const AlignedRun run = ends_stored(p, n, pat);
    uint8_t *a = run.first;
    // VLDM takes word-aligned addresses only: the pattern from a's phase
    // copied to an aligned block.
    alignas(8) uint8_t block[48];
    memcpy(block, run.pattern, 48);
    size_t left = static_cast<size_t>(run.last - a);
    if (left >= 96) {
        size_t passes = left / 96;
        __asm__ volatile(
            "vldmia %[b], {d0-d5}\n"
            "1:\n\t"
            "vstmia %[a]!, {d0-d5}\n\t"
            "vstmia %[a]!, {d0-d5}\n\t"
            "subs %[k], %[k], #1\n\t"
            "bne 1b"
            : [a] "+r"(a), [k] "+r"(passes)
            : [b] "r"(block)
            : "d0", "d1", "d2", "d3", "d4", "d5", "cc", "memory");
        left %= 96;
    }
    for (const uint8_t *from = block; left; from = from == block + 32 ? block : from + 16, a += 16, left -= 16)
        memcpy(a, from, 16);
}
#endif

Row24To32 row_24_to_32 = nullptr;
Row24To16 row_24_to_16 = nullptr;

bool have_neon() {
#if defined(__arm__) && defined(__linux__)
    // The kernel's HWCAP_NEON bit (asm/hwcap.h), spelt out so the build needs
    // no kernel headers.
    constexpr unsigned long kHwcapNeon = 1ul << 12;
    return (getauxval(AT_HWCAP) & kHwcapNeon) != 0;
#else
    return false;
#endif
}

bool choose_row_kernels(bool vector) {
    const bool neon = vector && have_neon();
#if KVID_VFP_ROWS
    row_fill = neon ? row_fill_neon : row_fill_vfp;
#else
    row_fill = neon ? row_fill_neon : row_fill_portable;
#endif
    row_24_to_32 = neon ? row_24_to_32_neon : nullptr;
    row_24_to_16 = neon ? row_24_to_16_neon : nullptr;
    return neon;
}

namespace {
// Before any drawing call can run (a static library's or a shared one's
// initialisers run before main or before dlopen returns).
[[maybe_unused]] const bool chosen = choose_row_kernels(true);
}  // namespace

}  // namespace kvid_internal
