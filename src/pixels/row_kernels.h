// Row loops built more than once: the baseline every core of the target
// runs and, on 32-bit ARM, NEON loops for cores that have NEON. The choice
// is made once, when the library is loaded (AT_HWCAP from the kernel), by
// setting fill_row.h's row_fill: one indirect call a row, never a pixel.
// Not installed.
#ifndef KVID_ROW_KERNELS_H
#define KVID_ROW_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace kvid_internal {

// The core has NEON (always false off 32-bit ARM).
bool have_neon();

// fill_row.h's row kernel in NEON: built on 32-bit ARM only (elsewhere the
// portable one stands in), run only where have_neon().
void row_fill_neon(uint8_t *p, size_t n, const uint8_t *pattern);

// The baseline row kernel of 32-bit ARM with hard-float VFP (Debian's armhf
// and most boards): VFP multiple stores. Elsewhere the portable one.
#if defined(__arm__) && defined(__ARM_PCS_VFP)
#define KVID_VFP_ROWS 1
void row_fill_vfp(uint8_t *p, size_t n, const uint8_t *pattern);
#else
#define KVID_VFP_ROWS 0
#endif

// 24-bit pixels (bytes blue, green, red) to 32-bit ones of a screen that
// takes their bytes as they are, each ORed with base: q[i] for i below the
// result, a multiple of 16 at most n; the caller converts the rest. Null
// where no vector loop is chosen.
using Row24To32 = uint32_t (*)(uint32_t *q, const uint8_t *p, uint32_t n, uint32_t base);
extern Row24To32 row_24_to_32;
uint32_t row_24_to_32_neon(uint32_t *q, const uint8_t *p, uint32_t n, uint32_t base);

// 24-bit pixels (bytes blue, green, red) to 16-bit ones by linear terms:
// channel c (red, green, blue) gives ((v & mask[c]) << shift[c]) with a
// negative shift to the right, all ORed with base. As row_24_to_32, the
// result is how many pixels were stored (a multiple of 16); null where no
// vector loop is chosen.
struct Terms16 {
    uint8_t mask[3];
    int8_t shift[3];
    uint16_t base;
};
using Row24To16 = uint32_t (*)(uint16_t *q, const uint8_t *p, uint32_t n, const Terms16 &t);
extern Row24To16 row_24_to_16;
uint32_t row_24_to_16_neon(uint16_t *q, const uint8_t *p, uint32_t n, const Terms16 &t);

// Takes the NEON loops when `vector` and the core has NEON, else the
// baseline; true when the NEON loops are now in use. The library calls it
// once at load; the tests and the instruction-count bench call it to run
// both.
bool choose_row_kernels(bool vector);

}  // namespace kvid_internal

#endif
