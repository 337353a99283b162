// How a record lays out its pixels: one description per framebuffer page and
// per bitmap, made once per drawing call from the record's mode and row
// tables, so that the drawing code knows the depth's layout without asking
// the pixel slots pixel by pixel. Not installed.
#ifndef KVID_PIXFMT_H
#define KVID_PIXFMT_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sys/mman.h>

#include "formats.h"
#include "kvid.h"
#include "row_views.h"

namespace kvid_internal {

// Bytes taken by a run of pixels at a depth (fractions of a byte dropped);
// 0 at an unsupported depth.
inline uint64_t pixel_bytes(uint64_t pixels, uint32_t bpp) {
    const Format *f = format_of(bpp);
    if (!f) return 0;
    return f->bits < 8 ? pixels / (8 / f->bits) : pixels * (f->bits / 8);
}

// Which row tables a depth uses (RowView::None at any depth without a row).
inline RowView row_view(uint32_t bpp) {
    const Format *f = format_of(bpp);
    return f ? f->view : RowView::None;
}

// True when the record's rows are padded: its stride (the device's
// line_length) is larger than the bytes of xres_virtual pixels.
inline bool rows_padded(const kvid *fb) {
    return fb->stride > pixel_bytes(fb->var.xres_virtual, fb->var.bits_per_pixel);
}

// Sets fb->stride from fix.line_length and var: line_length when it is larger
// than the bytes of xres_virtual pixels, else those bytes; 0 at a depth that
// has no rows.
inline void follow_line_length(kvid *fb) {
    uint32_t bpp = fb->var.bits_per_pixel;
    uint64_t computed = pixel_bytes(fb->var.xres_virtual, bpp);
    if (pixel_bytes(8, bpp) == 0)
        fb->stride = 0;
    else
        fb->stride = fb->fix.line_length > computed ? fb->fix.line_length : static_cast<uint32_t>(computed);
}

// Byte offset of virtual row `row` from mem: row * stride on padded rows,
// else row * xres_virtual pixels in bytes (fractions dropped).
inline uint64_t row_offset(const kvid *fb, uint64_t row) {
    if (rows_padded(fb)) return row * fb->stride;
    return pixel_bytes(row * fb->var.xres_virtual, fb->var.bits_per_pixel);
}

enum class Channel { red, green, blue };

// The 8-bit value of one channel of a screen pixel value at the record's
// depth: at 24 and 32 bits the channel's byte at its offset, at 15 and 16 its
// bits moved to the top of the byte with the top bits repeated below them, at
// 8 the 3-3-2 levels scaled to 0-255; 0 at any other depth.
uint32_t channel_value(const kvid *fb, uint32_t value, Channel channel);

// Where the pixels of one row of a surface land.
struct Row {
    uintptr_t start = 0;  // address of pixel 0 (may lie outside the memory)
    int64_t lo = 0, hi = -1;  // the pixels that land: lo..hi, none when hi < lo
};

// A framebuffer page or a bitmap, as the library's own pixel writers see it.
struct Surface {
    unsigned bits = 0;       // bits a pixel takes in memory: 1, 2, 4, 8, 16, 24, 32; 0: nothing lands
    bool msb_first = false;  // below 8 bits: the leftmost pixel of a byte in its high bits (bitmaps)
    bool bounded = false;    // a bitmap: pixels outside width x height are refused
    RowView table_kind = RowView::Byte;  // the pointers the row table holds
    const void *table = nullptr;  // the row table
    int64_t first = 0;            // the table entry of row 0
    int64_t entries = 0;          // rows in the table
    uintptr_t lo = 0, hi = 0;     // the memory pixels may land in: [lo, hi)
    int64_t width = 0;            // a bitmap's pixels per row
    // What the depth's own reader reads back: x below read_w and y below
    // read_h (as unsigned numbers); elsewhere it gives 0.
    int64_t read_w = 0, read_h = 0;
    Layout layout = Layout::other;  // a page's channel layout

    bool usable() const { return bits != 0; }
    // The pixel's value reads back as what is in memory.
    bool readable(int64_t x, int64_t y) const {
        return x >= 0 && y >= 0 && x < read_w && y < read_h;
    }

    // Row y (relative to row 0 of the page): its start and the x range whose
    // pixels land, within the int range the pixel writers take.
    Row row(int64_t y) const {
        Row r;
        const int64_t e = first + y;
        if (y < INT_MIN || y > INT_MAX || e < 0 || e >= entries) return r;
        r.start = entry(e);
        landing(r);
        return r;
    }

    // Row table entry e (which the caller knows exists) as an address.
    uintptr_t entry(int64_t e) const {
        uintptr_t start = 0;
        with_row_view(table_kind, [&](const auto &view) {
            using Unit = typename std::remove_reference_t<decltype(view)>::Unit;
            start = reinterpret_cast<uintptr_t>(static_cast<Unit *const *>(table)[e]);
        });
        return start;
    }

    // The first byte of pixel x of a row (x must land).
    uint8_t *at(const Row &r, int64_t x) const {
        if (bits < 8) return reinterpret_cast<uint8_t *>(r.start + static_cast<uint64_t>(x) / (8 / bits));
        return reinterpret_cast<uint8_t *>(r.start + static_cast<uintptr_t>(x * (bits / 8)));
    }

 private:
    void landing(Row &r) const;
};

// Pixels x..x+n-1 of rows y0.. y0+rows-1 of a page of whole bytes a pixel,
// for loops that copy rows whole: what the rows share is checked once, and
// at(j) is the first byte of row y0+j's run when every pixel of it lands,
// null otherwise (Surface::row then tells which do).
class WholeRuns {
 public:
    WholeRuns(const Surface &s, int64_t y0, int64_t rows, int64_t x, uint32_t n) : s_(s), lo_(s.lo) {
        const uint64_t size = s.bits / 8;
        ok_ = s.bits >= 8 && !s.bounded && n > 0 && rows > 0 && y0 >= INT_MIN && y0 + rows - 1 <= INT_MAX &&
              s.first + y0 >= 0 && s.first + y0 + rows <= s.entries && x >= 0 && x + int64_t{n} - 1 <= INT_MAX &&
              s.hi >= s.lo;
        e0_ = s.first + y0;
        offset_ = static_cast<uint64_t>(x) * size;
        need_ = offset_ + n * size;
        span_ = s.hi - s.lo;
        ok_ = ok_ && need_ <= span_;
        limit_ = ok_ ? span_ - need_ : 0;
    }
    uint8_t *at(int64_t j) const {
        if (!ok_) return nullptr;
        const uintptr_t start = s_.entry(e0_ + j);
        if (start < lo_ || uint64_t{start - lo_} > limit_) return nullptr;
        return reinterpret_cast<uint8_t *>(start + static_cast<uintptr_t>(offset_));
    }

 private:
    const Surface &s_;
    const uintptr_t lo_;
    uint64_t limit_ = 0;  // the furthest a row start may lie from lo_
    bool ok_;
    int64_t e0_;
    uint64_t offset_, need_, span_;
};

// Bits a pixel of a framebuffer depth takes in memory; 0 at an unknown depth.
inline unsigned memory_bits(unsigned depth) {
    const Format *f = format_of(depth);
    return f ? f->bits : 0;
}

// The record's channel layout at `bits` memory bits (16: the 5-6-5 and
// 5-5-5 layouts, 24 and 32: blue, green, red bytes), from its mode's fields
// and the masks and shifts made from them; `other` at any other.
Layout channel_layout(const kvid *fb, unsigned bits);

// The page's row table and its own entry in it (the page's row 0), its
// bits and table kind; false when the view has no tables or no memory is
// mapped. What a page needs to be addressed, small enough to make per call.
struct PageRows {
    const void *table = nullptr;
    int64_t first = 0;
    unsigned bits = 0;
    RowView kind = RowView::Byte;
};
inline bool page_rows(const kvid *fb, bool off, PageRows &p) {
    if (!fb) return false;
    const void *table = nullptr, *page = nullptr;
    p.kind = row_view(fb->var.bits_per_pixel);
    if (!with_row_view(p.kind, [&](const auto &view) {
            table = fb->*view.screen_rows;
            page = off ? fb->*view.off_page : fb->*view.page;
        }))
        return false;
    // The page's own entry in the table, worked out as numbers, as the
    // writers do: a stray page pointer cannot take a lookup outside it.
    const uintptr_t page_at = reinterpret_cast<uintptr_t>(page), table_at = reinterpret_cast<uintptr_t>(table);
    if (!table || !page || page_at < table_at || !fb->mem || fb->mem == MAP_FAILED || fb->mem_end < fb->mem)
        return false;
    p.table = table;
    p.first = static_cast<int64_t>((page_at - table_at) / sizeof(void *));
    p.bits = memory_bits(fb->var.bits_per_pixel);
    return true;
}

// The visible page of a framebuffer (off false) or its off-screen page, as
// its depth's own writer addresses it: rows through the view's screen table,
// pixels dropped outside the mapped memory; unusable when the view has no
// tables or the depth no writer. Made from the record's fields as they are
// now: drawing calls take the visible page from the screen cache instead
// (screen_of), which makes it with this only when those fields changed.
inline Surface make_screen_surface(const kvid *fb, bool off) {
    Surface s;
    PageRows p;
    if (!page_rows(fb, off, p)) return s;
    s.table_kind = p.kind;
    s.table = p.table;
    s.first = p.first;
    s.entries = fb->var.yres_virtual;
    s.lo = reinterpret_cast<uintptr_t>(fb->mem);
    s.hi = reinterpret_cast<uintptr_t>(fb->mem_end);
    s.read_w = fb->initialized ? fb->var.xres_virtual : 0;
    s.read_h = fb->initialized ? fb->var.yres_virtual : 0;
    s.bits = p.bits;
    s.layout = channel_layout(fb, p.bits);
    return s;
}

// The visible page from the screen cache (screen_cache.h).
const Surface &screen_of(const kvid *fb);

// The visible page (a copy of the cached one) or the off-screen page.
inline Surface screen_surface(const kvid *fb, bool off = false) {
    return off ? make_screen_surface(fb, true) : screen_of(fb);
}

// A bitmap's pixel storage; unusable without storage or at another depth.
Surface bitmap_surface(const bmp *b);

// True when the record's put_pixel slot holds the library's own writer for
// its depth, so whole runs may be written without calling it.
inline bool own_screen_writer(const kvid *fb) {
    const Format *f = format_of(fb->var.bits_per_pixel);
    return f && fb->put_pixel == f->put_pixel;
}
bool own_bitmap_writer(const bmp *b);

// True when the get_pixel slot holds the library's own reader for the depth.
bool own_screen_reader(const kvid *fb);
// The same for a bitmap's get_pixel and get_pixel_rgb slots.
bool own_bitmap_reader(const bmp *b);
bool own_bitmap_colour_reader(const bmp *b);

}  // namespace kvid_internal

#endif
