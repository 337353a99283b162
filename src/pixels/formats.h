// The pixel formats the library draws in: one constant row per depth, read
// by every place that needs to know how a depth is laid out or which of the
// library's functions serve it. A new depth is a new row here (and, for new
// memory bits, a store in pixel_store.h). Not installed.
#ifndef KVID_FORMATS_H
#define KVID_FORMATS_H

#include <cstddef>
#include <cstdint>

#include "kvid.h"

namespace kvid_internal {

// Which row tables a depth uses: bytes, 16-bit units or 32-bit units; none
// at a depth the library does not draw in.
enum class RowView { Byte, Half, Word, None };

// The channel layouts that have loops of their own, named as pixman names
// its formats (the highest bits first; x: bits not looked at). `other` is
// any layout, served by the loops that read the channels at run time.
enum class Layout : uint8_t { other, r5g6b5, b5g6r5, x1r5g5b5, x1b5g5r5, r8g8b8, x8r8g8b8 };

// Whether a pixel's low three bytes are blue, green, red.
constexpr bool bgr_bytes(Layout l) { return l == Layout::r8g8b8 || l == Layout::x8r8g8b8; }

// A set of bitmap depths as bits (depth d: bit d - 1); kAnyDepth takes in
// any depth a bitmap record claims.
template <typename... D>
constexpr uint32_t depth_set(D... d) {
    return ((1u << (d - 1)) | ... | 0u);
}
inline constexpr uint32_t kAnyDepth = 0xFFFFFFFFu;

// One depth. Framebuffer pages below 8 bits hold the leftmost pixel of a
// byte in its low bits, bitmaps (as BMP files) in its high bits.
struct Format {
    uint32_t depth;      // bits_per_pixel as the device or the bitmap gives it
    unsigned bits;       // bits a pixel takes in memory
    RowView view;        // the row tables of that memory
    unsigned file_bits;  // a page's rows as a BMP file keeps them: 4, 8 or 24; 0 none
    // White and gray: found in the palette (indexed), else these values.
    bool indexed;
    uint32_t white, gray;
    bool bitmap;  // bitmaps come in this depth
    // Bitmaps shown on a page of this depth: those whose pixels go in as
    // they are (indices), then those converted through their colours.
    uint32_t index_bitmaps, colour_bitmaps;
    bool pictures;  // BMP files streamed and pictures scaled onto it

    // A framebuffer's slots at this depth.
    uint32_t (*make_rgb)(kvid *, int, int, int);
    int (*put_pixel)(kvid *, int, int, uint32_t);
    uint32_t (*get_pixel)(kvid *, int, int);

    // A bitmap's slots; null where bitmaps do not come in this depth.
    uint32_t (*bmp_make_rgb)(int, int, int);
    int (*bmp_r)(uint32_t);
    int (*bmp_g)(uint32_t);
    int (*bmp_b)(uint32_t);
    int (*bmp_put)(bmp *, int, int, uint32_t);
    uint32_t (*bmp_get)(bmp *, int, int);
    uint32_t (*bmp_get_rgb)(bmp *, int, int);

    constexpr bool bitmaps() const { return bitmap; }
};

inline constexpr Format kFormats[] = {
    // depth, memory bits, row view, file bits, indexed, white, gray, bitmaps,
    // bitmaps shown by index, by colour, pictures,
    // the screen's make_rgb, put_pixel, get_pixel,
    // the bitmap's make_rgb, r, g, b from rgb, put_pixel, get_pixel, get_pixel_rgb
    {1, 1, RowView::Byte, 0, false, 1, 0, true, 0, 0, false,
     kvid_make_rgb__1bit, kvid_put_pixel__1bit, kvid_get_pixel__1bit,
     bmp_make_rgb__1bit, bmp_r_from_rgb_32bit, bmp_g_from_rgb_32bit, bmp_b_from_rgb_32bit, bmp_put_pixel__1bit,
     bmp_get_pixel__1bit, bmp_get_pixel_rgb__1bit},
    {2, 2, RowView::Byte, 0, true, 0, 0, false, 0, 0, false,
     kvid_make_rgb__1bit, kvid_put_pixel__2bit, kvid_get_pixel__2bit,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {4, 4, RowView::Byte, 4, true, 0, 0, true, depth_set(1, 4), depth_set(8, 24), true,
     kvid_make_rgb__4bit, kvid_put_pixel__4bit, kvid_get_pixel__4bit,
     bmp_make_rgb__4bit, bmp_r_from_rgb_32bit, bmp_g_from_rgb_32bit, bmp_b_from_rgb_32bit, bmp_put_pixel__4bit,
     bmp_get_pixel__4bit, bmp_get_pixel_rgb__4bit},
    {8, 8, RowView::Byte, 8, true, 0, 0, true, depth_set(1, 4, 8), kAnyDepth, true,
     kvid_make_rgb__8bit, kvid_put_pixel__8bit, kvid_get_pixel__8bit,
     bmp_make_rgb__8bit, bmp_r_from_rgb_32bit, bmp_g_from_rgb_32bit, bmp_b_from_rgb_32bit, bmp_put_pixel__8bit,
     bmp_get_pixel__8bit, bmp_get_pixel_rgb__8bit},
    {15, 16, RowView::Half, 24, false, 0x7FFF, 0x4210, false, 0, kAnyDepth, true,
     kvid_make_rgb_16bit, kvid_put_pixel_16bit, kvid_get_pixel_16bit,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {16, 16, RowView::Half, 24, false, 0xFFFF, 0x8410, true, 0, kAnyDepth, true,
     kvid_make_rgb_16bit, kvid_put_pixel_16bit, kvid_get_pixel_16bit,
     bmp_make_rgb_16bit, bmp_r_from_rgb_16bit, bmp_g_from_rgb_16bit, bmp_b_from_rgb_16bit, bmp_put_pixel_16bit,
     bmp_get_pixel_16bit, bmp_get_pixel_rgb_16bit},
    {24, 24, RowView::Byte, 24, false, 0xFFFFFF, 0x808080, true, 0, kAnyDepth, true,
     kvid_make_rgb_32bit, kvid_put_pixel_24bit, kvid_get_pixel_24bit,
     bmp_make_rgb_32bit, bmp_r_from_rgb_32bit, bmp_g_from_rgb_32bit, bmp_b_from_rgb_32bit, bmp_put_pixel_24bit,
     bmp_get_pixel_24bit, bmp_get_pixel_24bit},
    {32, 32, RowView::Word, 24, false, 0xFFFFFF, 0x808080, true, 0, kAnyDepth, true,
     kvid_make_rgb_32bit, kvid_put_pixel_32bit, kvid_get_pixel_32bit,
     bmp_make_rgb_32bit, bmp_r_from_rgb_32bit, bmp_g_from_rgb_32bit, bmp_b_from_rgb_32bit, bmp_put_pixel_32bit,
     bmp_get_pixel_32bit, bmp_get_pixel_32bit},
};

namespace format_detail {
constexpr unsigned kMaxDepth = 32;
struct Index {
    int8_t at[kMaxDepth + 1];
};
constexpr Index make_index() {
    Index ix{};
    for (unsigned d = 0; d <= kMaxDepth; d++) ix.at[d] = -1;
    for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; i++) ix.at[kFormats[i].depth] = static_cast<int8_t>(i);
    return ix;
}
inline constexpr Index kIndex = make_index();
}  // namespace format_detail

// What a new row must keep to: one row a depth, memory bits that have a
// store, the row view those bits take, and a file form only from 4 bits up.
constexpr bool rows_consistent() {
    for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; i++) {
        const Format &f = kFormats[i];
        if (f.depth == 0 || f.depth > format_detail::kMaxDepth) return false;
        if (format_detail::kIndex.at[f.depth] != static_cast<int>(i)) return false;  // one row a depth
        const unsigned b = f.bits;
        if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return false;
        if (f.view != (b == 16 ? RowView::Half : b == 32 ? RowView::Word : RowView::Byte)) return false;
        if (f.file_bits && b < 4) return false;
        if (f.pictures && !f.file_bits) return false;  // a picture's rows come as a file's
    }
    return true;
}
static_assert(rows_consistent(), "a format row breaks the table's rules");

// The index of a depth's row, -1 at a depth the library does not draw in.
// Constant evaluation goes through indices and references only: some
// builds (the sanitizers') do not take a pointer compared with null as a
// constant.
constexpr int format_index(uint32_t depth) {
    return depth > format_detail::kMaxDepth ? -1 : format_detail::kIndex.at[depth];
}

// The row of a depth the caller knows the library draws in (templates
// instantiated per depth).
constexpr const Format &format_row(uint32_t depth) { return kFormats[format_index(depth)]; }

// The row of a depth; null at a depth the library does not draw in.
inline const Format *format_of(uint32_t depth) {
    const int i = format_index(depth);
    return i < 0 ? nullptr : &kFormats[i];
}

// The row of a bitmap depth; null where bitmaps do not come in it.
inline const Format *bitmap_format_of(uint32_t depth) {
    const Format *f = format_of(depth);
    return f && f->bitmaps() ? f : nullptr;
}

// True when BMP files stream and pictures scale onto pages of a depth.
inline bool takes_pictures(uint32_t depth) {
    const Format *f = format_of(depth);
    return f && f->pictures;
}

}  // namespace kvid_internal

#endif
