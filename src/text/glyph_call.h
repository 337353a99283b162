// One opaque upright 8x8 glyph at scale 1 on the visible page, for a caller
// drawing glyph by glyph: the depth's tables picked by one switch, the
// slots and the glyph's box each checked once, then eight rows blitted.
// Anything else (a caller's own slot, a box that crosses the page's edges,
// a turned record) is left to the general path. Not installed.
#ifndef KVID_GLYPH_CALL_H
#define KVID_GLYPH_CALL_H

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "formats.h"
#include "glyph_blit.h"
#include "kvid.h"

namespace kvid_internal {
namespace text {

// Inlined into the caller's per-depth entry, which goes on to the general
// path itself (a tail call with the same arguments), so that no frame is
// kept around the rows.
template <uint32_t Depth, class Unit>
__attribute__((always_inline)) inline bool quick_glyph(kvid *fb, Unit *const *table, Unit *const *page,
                                          const uint8_t *glyph, int x, int y, int fg, int bg) {
    constexpr const Format &f = format_row(Depth);
    constexpr int64_t B = sizeof(Unit);
    static_assert(f.bits == 8 * B, "the depth's pixels are its table's units");
    // Opaque only: a kept colour reads what is there, and the general path
    // checks every row before it writes one.
    if (fg < 0 || bg < 0 || fb->put_pixel != f.put_pixel) return false;
    // The page's own entry in the table, as numbers: a stray page pointer
    // cannot take a lookup outside the table.
    const uintptr_t page_at = reinterpret_cast<uintptr_t>(page), table_at = reinterpret_cast<uintptr_t>(table);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(fb->mem), hi = reinterpret_cast<uintptr_t>(fb->mem_end);
    if (!table || !page || page_at < table_at || !fb->mem || fb->mem == MAP_FAILED || hi < lo + 8 * B) return false;
    const int64_t e0 = static_cast<int64_t>((page_at - table_at) / sizeof(void *)) + y;
    if (e0 < 0 || e0 > int64_t{fb->var.yres_virtual} - 8) return false;
    // Each row's eight pixels in [lo, hi): one unsigned compare a row.
    const uintptr_t room = hi - lo - 8 * B, dx = static_cast<uintptr_t>(int64_t{x} * B);
    // Every row checked before any is written, with no branch per row, so
    // that a glyph drawn here needs none of the arguments the general path
    // would: the rows are blitted with them dead, in registers.
    Unit *const *rows = table + e0;
    // Nor may a pixel written change a row entry read after it.
    const uintptr_t rows_at = reinterpret_cast<uintptr_t>(rows);
    uintptr_t bad = rows_at + 8 * sizeof(void *) > lo && rows_at < hi;
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) bad |= static_cast<uintptr_t>(reinterpret_cast<uintptr_t>(rows[r]) + dx - lo > room);
    if (bad) return false;
    using Q = Quad<B>;
    const typename Q::T f4 = Q::splat(static_cast<uint32_t>(fg)), b4 = Q::splat(static_cast<uint32_t>(bg));
    // The glyph copied first: the font is writable, so a store could
    // otherwise be taken to change it.
    uint64_t bits;
    memcpy(&bits, glyph, sizeof bits);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r, bits >>= 8) {
        uint8_t *dst = reinterpret_cast<uint8_t *>(rows[r]) + dx;
        const unsigned row = static_cast<unsigned>(bits) & 0xFFu;
        blit_byte<B>(dst, row, f4, b4);
    }
    return true;
}

// Glyph `code` (0..255) upright at scale 1 with its top-left pixel at
// (x, y) on an unturned record: true when drawn here, false (nothing
// written) when the general path must draw it.
template <uint32_t Depth>
__attribute__((always_inline)) inline bool quick_ascii(kvid *fb, int code, int x, int y, int fg, int bg) {
    const uint8_t *glyph = kvid_fontdata_8x8 + 8 * code;
    if constexpr (Depth == 8) return quick_glyph<8>(fb, fb->screen_rows, fb->screen, glyph, x, y, fg, bg);
    if constexpr (Depth == 15 || Depth == 16) return quick_glyph<Depth>(fb, fb->screen_rows16, fb->screen16, glyph, x, y, fg, bg);
    if constexpr (Depth == 32) return quick_glyph<32>(fb, fb->screen_rows32, fb->screen32, glyph, x, y, fg, bg);
    return false;
}

}  // namespace text
}  // namespace kvid_internal

#endif
