// The choice of row loops, made once when the library is loaded.
#include "row_kernels.h"

#include "fill_row.h"

#if defined(__arm__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace kvid_internal {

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
    row_fill = neon ? row_fill_neon : row_fill_portable;
    memset_rows = !neon;
    return neon;
}

namespace {
// Before any drawing call can run (a static library's or a shared one's
// initialisers run before main or before dlopen returns).
[[maybe_unused]] const bool chosen = choose_row_kernels(true);
}  // namespace

}  // namespace kvid_internal
