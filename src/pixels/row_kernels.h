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

// Takes the NEON loops when `vector` and the core has NEON, else the
// baseline; true when the NEON loops are now in use. The library calls it
// once at load; the tests and the instruction-count bench call it to run
// both.
bool choose_row_kernels(bool vector);

}  // namespace kvid_internal

#endif
