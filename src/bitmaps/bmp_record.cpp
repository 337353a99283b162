// The bitmap record: construction, release and the per-depth codecs.
//
// Every per-depth function comes from one pattern: the depth's row of the
// format table says which row table it uses, the one pixel store how a
// pixel is loaded and stored; the writers, readers and colour readers are
// the same template, instantiated into the named functions.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bitmaps.h"
#include "channels.h"
#include "exit_status.h"
#include "formats.h"
#include "pixel_store.h"
#include "row_views.h"

namespace kvid_internal {

int bmp_depth_ok(unsigned bpp) { return bitmap_format_of(bpp) != nullptr; }

void bmp_fixed_colours(bmp *b) {
    if (b->bpp == 16) {
        b->gray = 0x8410;
        b->white = 0xFFFF;
    } else if (b->bpp > 16) {
        b->gray = 0x808080;
        b->white = 0xFFFFFF;
    }
}

void bmp_set_header(bmp *b, int width, int height, int bpp) {
    b->magic[0] = 'B';
    b->magic[1] = 'M';
    b->header_size = 40;
    b->reserved = 0;
    b->width = width;
    b->height = height;
    b->planes = 1;
    b->compression = 0;
    b->xppm = 2835;
    b->yppm = 2835;
    b->black = 0;
    const unsigned depth = static_cast<unsigned>(bpp);
    const int palette = depth <= 8 ? 4 << depth : 0;
    b->palette_size = palette;
    b->colors_used = b->colors_important = static_cast<uint32_t>(palette / 4);
    b->bpp = static_cast<uint16_t>(depth);
    bmp_fixed_colours(b);
    // Widths and heights are taken as unsigned numbers; a picture whose sizes
    // leave 32 bits gets sizes 0, so bmp_malloc finds its rows do not fit.
    const uint64_t line = bmp_line_bytes(static_cast<uint32_t>(width), depth);
    uint64_t image = 0, file = 0;
    const bool fits = line <= INT_MAX && checked_mul(line, static_cast<uint32_t>(height), &image) &&
                      checked_add(image, 54 + static_cast<uint64_t>(palette), &file) && file <= UINT32_MAX;
    b->bytes_per_line = fits ? static_cast<int>(line) : 0;
    b->image_size = fits ? static_cast<uint32_t>(image) : 0;
    b->image_offset = 54 + static_cast<uint32_t>(palette);
    b->file_size = b->image_size + 54 + static_cast<uint32_t>(palette);
}

}  // namespace kvid_internal

using namespace kvid_internal;

namespace {

// A bitmap depth's row table and memory bits, from its row of the format
// table; below 8 bits the leftmost pixel of a byte in its most significant
// bits, as in BMP files.
template <RowView V>
struct TableOf {
    static constexpr auto &view = view_fields<V>();
    using Unit = typename std::remove_reference_t<decltype(view)>::Unit;
    static Unit **rows(bmp *b) { return b->*view.bitmap_rows; }
};

template <uint32_t Depth>
struct Bitmap : TableOf<format_row(Depth).view> {
    static_assert(format_row(Depth).bitmaps(), "bitmaps do not come in this depth");
    using Unit = typename TableOf<format_row(Depth).view>::Unit;
    static constexpr unsigned bpp = Depth;
    static constexpr unsigned bits = format_row(Depth).bits;
    static uint32_t load(const Unit *row, uint32_t x) {
        return load_at<bits>(reinterpret_cast<const uint8_t *>(row) + pixel_offset<bits>(x), pixel_shift<bits>(x, true));
    }
    static void store(Unit *row, uint32_t x, uint32_t v) {
        store_at<bits>(reinterpret_cast<uint8_t *>(row) + pixel_offset<bits>(x), pixel_shift<bits>(x, true), v);
    }
};

using D1 = Bitmap<1>;
using D4 = Bitmap<4>;
using D8 = Bitmap<8>;
using D16 = Bitmap<16>;
using D24 = Bitmap<24>;
using D32 = Bitmap<32>;

// The row of (x, y), or null when the pixel is outside the bitmap or the
// bitmap has no storage. Coordinates compare as unsigned numbers. A function
// called directly on a bitmap of another depth would address rows of another
// length, so it is refused too.
template <typename D>
typename D::Unit *row_of(bmp *b, int x, int y) {
    typename D::Unit **rows = D::rows(b);
    if (!b->data || !rows || b->bpp != D::bpp || static_cast<uint32_t>(x) >= static_cast<uint32_t>(b->width) ||
        static_cast<uint32_t>(y) >= static_cast<uint32_t>(b->height))
        return nullptr;
    return rows[y];
}

template <typename D>
int put(bmp *b, int x, int y, uint32_t v) {
    typename D::Unit *row = row_of<D>(b, x, y);
    if (!row) return 0;
    D::store(row, static_cast<uint32_t>(x), v);
    return 1;
}

template <typename D>
uint32_t get(bmp *b, int x, int y) {
    const typename D::Unit *row = row_of<D>(b, x, y);
    return row ? D::load(row, static_cast<uint32_t>(x)) : 0;
}

// The palette entry of an index pixel; 0 for an index the palette lacks.
template <typename D>
uint32_t get_indexed_rgb(bmp *b, int x, int y) {
    const typename D::Unit *row = row_of<D>(b, x, y);
    if (!row || !b->palette) return 0;
    const uint32_t index = D::load(row, static_cast<uint32_t>(x));
    return uint64_t{index} * 4 < static_cast<uint64_t>(b->palette_size) ? b->palette[index] : 0;
}

}  // namespace

extern "C" {

bmp *bmp_init(bmp *b, int width, int height, int bpp) {
    if (bpp < 0 || !bmp_depth_ok(static_cast<unsigned>(bpp))) exit(exit_bitmap_depth);
    bmp_set_header(b, width, height, bpp);
    bmp_set_functions(b);
    bmp_malloc(b);
    return bmp_find_black_gray_white(b);
}

bmp *bmp_create(bmp *b, int width, int height, int bpp) { return bmp_init(b, width, height, bpp); }

void bmp_set_functions(bmp *b) {
    const Format *f = bitmap_format_of(b->bpp);
    if (!f) exit(exit_no_depth_functions);
    b->make_rgb = f->bmp_make_rgb;
    b->r_from_rgb = f->bmp_r;
    b->g_from_rgb = f->bmp_g;
    b->b_from_rgb = f->bmp_b;
    b->put_pixel = f->bmp_put;
    b->get_pixel = f->bmp_get;
    b->get_pixel_rgb = f->bmp_get_rgb;
}

namespace {

// The record holds no storage (what it pointed to is freed or never was).
void forget_storage(bmp *b) {
    b->data = nullptr;
    b->palette = nullptr;
    b->image = nullptr;
    b->rows = nullptr;
    b->rows16 = nullptr;
    b->rows32 = nullptr;
}

}  // namespace

void bmp_malloc(bmp *b) {
    const unsigned bpp = b->bpp;
    if (!bmp_depth_ok(bpp)) exit(exit_bitmap_storage_depth);
    forget_storage(b);
    // The packed rows must lie inside image_size bytes; a record whose fields
    // disagree, or whose sizes do not fit memory, gets no storage at all. So
    // does one whose 16- or 32-bit rows would start off their units' alignment
    // (a palette_size read from a file is any number).
    const uint32_t height = static_cast<uint32_t>(b->height);
    const uint64_t row = bmp_row_bytes(static_cast<uint32_t>(b->width), bpp);
    const uint64_t block = uint64_t{b->image_size} + static_cast<uint64_t>(b->palette_size);
    const RowView view = bitmap_format_of(bpp)->view;
    int unit = 1;
    with_row_view(view, [&](const auto &v) { unit = sizeof(typename std::remove_reference_t<decltype(v)>::Unit); });
    uint64_t rows_bytes = 0;
    if (b->palette_size < 0 || b->palette_size % unit != 0 || !checked_mul(row, height, &rows_bytes) ||
        rows_bytes > b->image_size || block >= SIZE_MAX ||
        uint64_t{height} >= SIZE_MAX / sizeof(void *))
        return;
    uint8_t *data = static_cast<uint8_t *>(calloc(block ? block : 1, 1));
    void **table = static_cast<void **>(calloc(height ? height : 1, sizeof(void *)));
    if (!data || !table) {
        free(data);
        free(table);
        return;
    }
    b->data = data;
    b->palette = bpp <= 8 ? reinterpret_cast<uint32_t *>(data) : nullptr;
    b->image = data + b->palette_size;
    with_row_view(view, [&](const auto &v) {
        using Unit = typename std::remove_reference_t<decltype(v)>::Unit;
        Unit **rows = reinterpret_cast<Unit **>(table);
        for (uint32_t i = 0; i < height; i++) rows[i] = reinterpret_cast<Unit *>(b->image + i * row);
        b->*v.bitmap_rows = rows;
    });
}

bmp *bmp_find_black_gray_white(bmp *b) {
    if (!b->palette) return b;
    if (b->bpp == 1) {
        b->black = b->gray = 0;
        b->white = 1;
        return b;
    }
    b->black = b->white = 0;
    // Scan the entries in use, never past the palette's storage nor past the
    // indices a pixel of the depth can hold.
    uint32_t n = b->colors_used;
    if (b->palette_size < 0) n = 0;
    else if (n > static_cast<uint32_t>(b->palette_size) / 4) n = static_cast<uint32_t>(b->palette_size) / 4;
    if (b->bpp < 32 && n > 1u << b->bpp) n = 1u << b->bpp;
    auto sum = [](uint32_t e) { return (e >> 16 & 0xFF) + (e >> 8 & 0xFF) + (e & 0xFF); };
    int best = 255;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t e = b->palette[i];
        const uint32_t s = sum(e);
        if (sum(b->palette[b->black]) > s) b->black = i;
        if (sum(b->palette[b->white]) < s) b->white = i;
        const int d = abs(static_cast<int>(e >> 16 & 0xFF) - 128) + abs(static_cast<int>(e >> 8 & 0xFF) - 128) +
                      abs(static_cast<int>(e & 0xFF) - 128);
        if (d < best) {
            b->gray = i;
            best = d;
        }
    }
    return b;
}

void bmp_clear(bmp *b, int byte) {
    if (b->data) memset(b->image, byte & 0xFF, b->image_size);
}

void bmp_free(bmp *b) {
    free(b->data);
    free(b->rows);
    free(b->rows16);
    free(b->rows32);
    forget_storage(b);
}

void bmp_dump_header(bmp *) {}
void bmp_dump_palette(bmp *) {}
void bmp_dump_image(bmp *) {}

uint32_t bmp_make_rgb__1bit(int red, int green, int blue) {
    return int64_t{red} + green + blue > 384 ? 1 : 0;
}

uint32_t bmp_make_rgb__4bit(int red, int green, int blue) {
    // The framebuffer's 16-colour layout: bit 0 blue, 1 green, 2 red, 3 bright.
    const uint32_t r = static_cast<uint32_t>(red), g = static_cast<uint32_t>(green), b = static_cast<uint32_t>(blue);
    if (r > 255 || g > 255 || b > 255) return 0;
    const uint32_t qr = r >> 6, qg = g >> 6, qb = b >> 6;
    if (qr == 1 && qg == 1 && qb == 1) return 8;
    return (qr == 3 || qg == 3 || qb == 3 ? 8 : 0) | (qr >= 2 ? 4 : 0) | (qg >= 2 ? 2 : 0) | (qb >= 2 ? 1 : 0);
}

uint32_t bmp_make_rgb__8bit(int red, int green, int blue) {
    // Blue's bits above its byte are kept, moved down as the rest of it.
    const uint32_t b = static_cast<uint32_t>(blue);
    return code332(static_cast<uint32_t>(red), static_cast<uint32_t>(green), b) | (b & ~0xFFu) >> 6;
}

uint32_t bmp_make_rgb_16bit(int red, int green, int blue) {
    return (static_cast<uint32_t>(red) & 0xF8) << 8 | (static_cast<uint32_t>(green) & 0xFC) << 3 |
           static_cast<uint32_t>(blue) >> 3;
}

uint32_t bmp_make_rgb_32bit(int red, int green, int blue) {
    return static_cast<uint32_t>(blue) | static_cast<uint32_t>(green) << 8 | static_cast<uint32_t>(red) << 16;
}

int bmp_r_from_rgb_32bit(uint32_t v) { return static_cast<int>(v >> 16 & 0xFF); }
int bmp_g_from_rgb_32bit(uint32_t v) { return static_cast<int>(v >> 8 & 0xFF); }
int bmp_b_from_rgb_32bit(uint32_t v) { return static_cast<int>(v & 0xFF); }
int bmp_r_from_rgb_16bit(uint32_t v) { return static_cast<int>(widen5(v >> 11)); }
int bmp_g_from_rgb_16bit(uint32_t v) { return static_cast<int>(widen6(v >> 5)); }
int bmp_b_from_rgb_16bit(uint32_t v) { return static_cast<int>(widen5(v)); }

int bmp_put_pixel__1bit(bmp *b, int x, int y, uint32_t v) { return put<D1>(b, x, y, v); }
int bmp_put_pixel__4bit(bmp *b, int x, int y, uint32_t v) { return put<D4>(b, x, y, v); }
int bmp_put_pixel__8bit(bmp *b, int x, int y, uint32_t v) { return put<D8>(b, x, y, v); }
int bmp_put_pixel_16bit(bmp *b, int x, int y, uint32_t v) { return put<D16>(b, x, y, v); }
int bmp_put_pixel_24bit(bmp *b, int x, int y, uint32_t v) { return put<D24>(b, x, y, v); }
int bmp_put_pixel_32bit(bmp *b, int x, int y, uint32_t v) { return put<D32>(b, x, y, v); }
uint32_t bmp_get_pixel__1bit(bmp *b, int x, int y) { return get<D1>(b, x, y); }
uint32_t bmp_get_pixel__4bit(bmp *b, int x, int y) { return get<D4>(b, x, y); }
uint32_t bmp_get_pixel__8bit(bmp *b, int x, int y) { return get<D8>(b, x, y); }
uint32_t bmp_get_pixel_16bit(bmp *b, int x, int y) { return get<D16>(b, x, y); }
uint32_t bmp_get_pixel_24bit(bmp *b, int x, int y) { return get<D24>(b, x, y); }
uint32_t bmp_get_pixel_32bit(bmp *b, int x, int y) { return get<D32>(b, x, y); }
uint32_t bmp_get_pixel_rgb__1bit(bmp *b, int x, int y) { return get_indexed_rgb<D1>(b, x, y); }
uint32_t bmp_get_pixel_rgb__4bit(bmp *b, int x, int y) { return get_indexed_rgb<D4>(b, x, y); }
uint32_t bmp_get_pixel_rgb__8bit(bmp *b, int x, int y) { return get_indexed_rgb<D8>(b, x, y); }

uint32_t bmp_get_pixel_rgb_16bit(bmp *b, int x, int y) {
    const uint32_t v = bmp_get_pixel_16bit(b, x, y);  // 0 outside, which widens to 0
    return uint32_t(bmp_r_from_rgb_16bit(v)) << 16 | uint32_t(bmp_g_from_rgb_16bit(v)) << 8 |
           uint32_t(bmp_b_from_rgb_16bit(v));
}

}  // extern "C"
