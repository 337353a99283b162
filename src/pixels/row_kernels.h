// Row loops built more than once: the baseline every core of the target
// runs and, on 32-bit ARM, NEON loops for cores that have NEON. The choice
// is made once, when the library is loaded (AT_HWCAP from the kernel), and
// costs one indirect call a row, never one a pixel. Not installed.
#ifndef KVID_ROW_KERNELS_H
#define KVID_ROW_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace kvid_internal {

// n bytes from p set to a pattern of `period` bytes (1 to 4) that starts at
// p. `pattern` has 4 readable bytes whatever the period.
using FillBytes = void (*)(uint8_t *p, size_t n, const uint8_t *pattern, unsigned period);

struct RowKernels {
    FillBytes fill;
};

// The loops in use.
extern RowKernels row_kernels;

// The baseline loops.
void fill_periodic(uint8_t *p, size_t n, const uint8_t *pattern, unsigned period);

// The NEON loops: built on 32-bit ARM only, run only where the core has
// NEON (have_neon()).
bool have_neon();
void fill_periodic_neon(uint8_t *p, size_t n, const uint8_t *pattern, unsigned period);

// Takes the NEON loops when `vector` and the core has NEON, else the
// baseline; true when the NEON loops are now in use. The library calls it
// once at load; the tests and the instruction-count bench call it to run
// both.
bool choose_row_kernels(bool vector);

}  // namespace kvid_internal

#endif
