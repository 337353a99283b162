// Showing bitmaps on the framebuffer: the bitmap's palette into the colour
// map, a rectangle of a bitmap at a screen position with each pixel
// converted from the bitmap's depth to the screen's, and a BMP file centred.
#include <climits>
#include <cstring>
#include <optional>
#include <sys/mman.h>

#include "bitmaps.h"
#include "colours.h"
#include "damage.h"
#include "messages.h"
#include "pixfmt.h"
#include "rotation.h"
#include "spans.h"

using namespace kvid_internal;

namespace {

// A rectangle's corner plus a size less one, held to the int range, for the
// maxima of kvid_fix_rectangle.
int last_of(int64_t start, int64_t size) {
    const int64_t v = start + size - 1;
    return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

}  // namespace

namespace kvid_internal {

void clip_transfer(kvid *fb, int32_t width, int32_t height, kvid_rectangle *at, kvid_rectangle *area) {
    kvid_fix_rectangle(at, fb->max_x, fb->max_y);
    // The picture's size is an unsigned number; beyond the int range it is
    // cut there.
    const int64_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    kvid_fix_rectangle(area, last_of(0, w), last_of(0, h));
    // An empty picture has no pixel to draw: normalising against its maxima
    // of -1 would give an area of one row or column outside it.
    if (w == 0 || h == 0) area->width = area->height = 0;
    // An area wholly right of or below the picture stays empty: normalising
    // it again would turn its corners round into columns the picture lacks.
    if (area->width < 1 || area->height < 1) return;
    kvid_fix_rectangle(area, last_of(area->x1, at->width), last_of(area->y1, at->height));
}

}  // namespace kvid_internal

namespace {

bool screen_ready(const kvid *fb) { return fb && fb->initialized && fb->put_pixel && fb->make_rgb; }

// How a bitmap pixel becomes a screen pixel.
enum class Convert { none, index, colour };

// As the screen depth's row of the format table has it.
Convert conversion(unsigned screen, unsigned picture) {
    const Format *f = format_of(screen);
    if (!f) return Convert::none;
    const uint32_t depth = picture >= 1 && picture <= 32 ? depth_set(picture) : 0;
    if (f->index_bitmaps & depth) return Convert::index;
    return f->colour_bitmaps == kAnyDepth || (f->colour_bitmaps & depth) ? Convert::colour : Convert::none;
}

// The entries of a bitmap's palette that its indices reach; past them an
// index reads as black.
uint32_t reached_entries(const bmp *b) {
    const uint32_t stored = b->palette && b->palette_size > 0 ? static_cast<uint32_t>(b->palette_size) / 4 : 0;
    const uint32_t indices = b->bpp <= 8 ? 1u << b->bpp : 0;
    return stored < indices ? stored : indices;
}

// A copy of the palette entries a table was made from, so that a table is
// used again only for the same colours, whatever the caller did to the
// palette's storage in between (a compare of 1 KB at most).
struct PaletteKey {
    unsigned bpp = 0;
    uint32_t entries = 0;
    uint32_t colours[256] = {};

    bool same(const bmp *b) const {
        return b->bpp == bpp && reached_entries(b) == entries &&
               (entries == 0 || memcmp(b->palette, colours, entries * sizeof *colours) == 0);
    }
    void take(const bmp *b) {
        bpp = b->bpp;
        entries = reached_entries(b);
        if (entries) memcpy(colours, b->palette, entries * sizeof *colours);
    }
};

// n bytes to a place they do not overlap. Short rows go in 16-byte moves
// the compiler makes inline (the last one overlapping the one before),
// longer ones through memcpy: a library call per short row would cost as
// much as the row.
inline void copy_bytes(uint8_t *to, const uint8_t *from, size_t n) {
    if (n < 16 || n > 256) {
        memcpy(to, from, n);
        return;
    }
    for (size_t i = 0; i + 16 <= n; i += 16) memcpy(to + i, from + i, 16);
    memcpy(to + n - 16, from + n - 16, 16);
}

// Every index its own screen value.
struct IdentityTable {
    uint32_t values[256];
    constexpr IdentityTable() : values() {
        for (uint32_t i = 0; i < 256; i++) values[i] = i;
    }
};
constexpr IdentityTable kIdentity;

bool same_encoder(const Encoder &a, const Encoder &b) {
    if (a.kind != b.kind || a.base != b.base || a.layout != b.layout) return false;
    if (a.kind == Encoder::foreign && a.fb != b.fb) return false;
    for (int c = 0; c < 3; c++)
        if (a.mask[c] != b.mask[c] || a.left[c] != b.left[c] || a.right[c] != b.right[c]) return false;
    return true;
}

// The screen values of a bitmap's palette through an encoder, made again
// only when the palette's colours or the encoder differ from the last ones.
struct PaletteValues {
    bool made = false;
    PaletteKey key;
    Encoder enc;
    uint32_t values[256] = {};
};
PaletteValues palette_values_made;  // at namespace scope: made without a guard call to the C++ runtime

const uint32_t *palette_values(const bmp *b, const Encoder &enc) {
    PaletteValues &last = palette_values_made;
    if (last.made && last.key.same(b) && same_encoder(last.enc, enc)) return last.values;
    last.key.take(b);
    last.enc = enc;
    for (uint32_t i = 0; i < (1u << b->bpp); i++) {
        const uint32_t c = i < last.key.entries ? last.key.colours[i] : 0;  // the colour reader's 0 past the palette
        last.values[i] = enc(c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF);
    }
    last.made = true;
    return last.values;
}

// What the last bitmap palette written to a colour map left there, and
// the black, gray and white found in it. While the record's palette and
// mode are still what that write left, the same bitmap palette would
// write the same entries and find the same three: nothing is redone.
struct WrittenBitmapPalette {
    const kvid *fb = nullptr;
    uint64_t write = 0;
    PaletteKey key;
    uint32_t black = 0, gray = 0, white = 0;
};
WrittenBitmapPalette written_bitmap_palette;

// The colour map transfers the working palette from entry 0 and covers
// every entry the bitmap's indices write: the record's palette as written
// then says all about what a write would change.
bool palette_kept(const kvid *fb, const bmp *b) {
    const fb_cmap &c = fb->cmap;
    return c.start == 0 && c.len >= (1u << b->bpp) && c.red == fb->red && c.green == fb->green &&
           c.blue == fb->blue;
}

// A bitmap's rows through whichever table it has, the table read once (a
// row copied to the screen could otherwise be the record's own fields).
class BitmapRows {
 public:
    explicit BitmapRows(const bmp *b) : rows_(b->rows), rows16_(b->rows16), rows32_(b->rows32) {}
    const uint8_t *operator[](int y) const {
        if (rows_) return rows_[y];
        if (rows16_) return reinterpret_cast<const uint8_t *>(rows16_[y]);
        return rows32_ ? reinterpret_cast<const uint8_t *>(rows32_[y]) : nullptr;
    }

 private:
    const uint8_t *const *rows_;
    const uint16_t *const *rows16_;
    const uint32_t *const *rows32_;
};

// Whole rows converted straight from the bitmap's storage into screen
// memory, when every slot involved is the library's own: the screen's
// writer and encoder, the bitmap's reader. The screen value of each index
// (the index itself, or its palette colour encoded) is worked out once.
// False when a slot is a caller's, who then sees every pixel.
bool draw_rows(kvid *fb, bmp *b, const kvid_rectangle *at, const kvid_rectangle *area, Convert how) {
    if (!own_screen_writer(fb) || !(how == Convert::index ? own_bitmap_reader(b) : own_bitmap_colour_reader(b))) return false;
    Conversion conv;
    if (how == Convert::colour) {
        conv.encoder = screen_encoder(fb);
        if (conv.encoder.kind == Encoder::foreign) return false;
    }
    if (b->bpp <= 8) {
        conv.kind = Conversion::table;
        conv.values = how == Convert::index ? kIdentity.values : palette_values(b, conv.encoder);
        conv.identity = how == Convert::index;
    } else {
        conv.kind = Conversion::encode;
    }
    const Surface screen = screen_surface(fb);
    if (!screen.usable()) return true;
    std::optional<TurnedRows> turned;  // the viewer's rows at a rotation
    if (rotation_of(fb).on() && !turned.emplace(fb).ok()) return true;
    const int64_t last_row = int64_t{static_cast<uint32_t>(b->height)} - 1;
    // Indices onto an 8 bpp page as they are: rows that land whole copied.
    const bool copy = !turned && conv.identity && b->bpp == 8 && screen.bits == 8;
    const uint32_t sx = static_cast<uint32_t>(area->x1), n = static_cast<uint32_t>(area->width);
    const int x = at->x1, y = at->y1, height = area->height;
    const int64_t top = last_row - area->y1;
    const WholeRuns runs(screen, copy ? y : 0, copy ? height : 0, x, n);
    const BitmapRows rows(b);
    const unsigned bpp = b->bpp;
    for (int32_t j = 0; j < height; j++) {
        const SourceRow src{rows[static_cast<int>(top - j)], bpp};
        if (!src.bytes) return true;
        uint8_t *whole = runs.at(j);
        if (whole)
            copy_bytes(whole, src.bytes + sx, n);
        else if (turned)
            turned->convert(x, int64_t{y} + j, src, sx, n, conv);
        else
            convert_row(screen, screen.row(int64_t{y} + j), x, src, sx, n, conv);
    }
    return true;
}

// Draws the clipped area pixel by pixel through the slots, the conversion
// chosen once for the whole picture.
template <Convert How>
void draw(kvid *fb, bmp *b, const kvid_rectangle *at, const kvid_rectangle *area) {
    const int64_t last_row = int64_t{static_cast<uint32_t>(b->height)} - 1;
    for (int32_t j = 0; j < area->height; j++) {
        // Picture row y is bitmap row height - 1 - y (row 0 is the bottom row).
        const int by = static_cast<int>(last_row - (int64_t{area->y1} + j));
        const int sy = at->y1 + j;
        for (int32_t i = 0; i < area->width; i++) {
            const int bx = area->x1 + i;
            uint32_t v;
            if constexpr (How == Convert::index) {
                v = b->get_pixel(b, bx, by);
            } else {
                // The colour (palette entry, decoded 16-bit pixel or 0xRRGGBB),
                // encoded as the screen's own make_rgb does: right on every
                // channel layout, 24 and 32 bits included.
                const uint32_t c = b->get_pixel_rgb(b, bx, by);
                v = fb->make_rgb(fb, static_cast<int>(c >> 16 & 0xFF), static_cast<int>(c >> 8 & 0xFF),
                                 static_cast<int>(c & 0xFF));
            }
            kvid_put_pixel(fb, at->x1 + i, sy, v);  // the viewer's pixel: the slot's at rotation 0
        }
    }
}

}  // namespace

extern "C" {

int bmp_palette_to_kvid(kvid *fb, bmp *b) {
    if (!fb || !fb->initialized) return not_initialized("bmp_palette_to_kvid", LineEnd::before);
    if (b->bpp > 8) {
        msg("\nkvid ERROR: (bmp_palette_to_kvid) NO BITMAP PALETTE");
        return 0;
    }
    if (fb->var.bits_per_pixel < b->bpp) {
        msg("\nkvid ERROR: (bmp_palette_to_kvid) BITMAP PALETTE LARGER THAN KVID PALETTE");
        kvid_set_cmap_reduction(fb);
        return 0;
    }
    WrittenBitmapPalette &last = written_bitmap_palette;
    uint64_t write = 0;
    if (palette_kept(fb, b) && last.fb == fb && cmap_as_written(fb, &write) && write == last.write &&
        last.key.same(b)) {
        fb->black = last.black;
        fb->gray = last.gray;
        fb->white = last.white;
        return 1 & fb->cmap_initialized;
    }
    // 2^bpp entries whatever colors_used says; entries the palette's storage
    // lacks are black.
    const uint32_t stored = reached_entries(b);
    for (uint32_t i = 0; i < (1u << b->bpp); i++) {
        const uint32_t e = i < stored ? b->palette[i] : 0;
        kvid_set_cmap_index(fb, i, static_cast<uint16_t>((e >> 16 & 0xFF) << 8),
                            static_cast<uint16_t>((e >> 8 & 0xFF) << 8), static_cast<uint16_t>((e & 0xFF) << 8));
    }
    // A true-colour mode has no colour map entries (length 0): nothing to write.
    const int put = fb->cmap.len ? set_cmap_if_changed(fb) : 1;
    const int found = kvid_find_black_gray_white(fb);
    last.fb = nullptr;
    if (palette_kept(fb, b) && cmap_as_written(fb, &last.write)) {
        last.fb = fb;
        last.key.take(b);
        last.black = fb->black;
        last.gray = fb->gray;
        last.white = fb->white;
    }
    return put & found;
}

int bmp_to_kvid(kvid *fb, bmp *b, kvid_rectangle *at, kvid_rectangle *area) {
    if (!screen_ready(fb)) return not_initialized("bmp_to_kvid", LineEnd::before);
    if (!b->data || !b->get_pixel || !b->get_pixel_rgb) return 0;  // no picture to show
    if (b->width == 0 || b->height == 0) return 1;                   // an empty picture: nothing is touched
    kvid_rectangle all_screen = {-1, -1, -1, -1, 0, 0}, all_picture = all_screen;
    if (!at) at = &all_screen;
    if (!area) area = &all_picture;
    clip_transfer(fb, b->width, b->height, at, area);
    const unsigned screen = fb->var.bits_per_pixel, picture = b->bpp;
    if (screen <= 8 && screen < picture)
        kvid_set_cmap_reduction(fb);
    else
        bmp_palette_to_kvid(fb, b);
    const Convert how = conversion(screen, picture);
    if (how == Convert::none || area->width < 1 || area->height < 1) return 1;
    if (!draw_rows(fb, b, at, area, how)) {
        if (how == Convert::index)
            draw<Convert::index>(fb, b, at, area);
        else
            draw<Convert::colour>(fb, b, at, area);
    }
    kvid_internal::damaged_viewer(fb, at->x1, at->y1, int64_t{at->x1} + area->width - 1,
                                  int64_t{at->y1} + area->height - 1);
    return 1;
}

int bmp_file_to_kvid_center(kvid *fb, const char *path) {
    if (!fb || !fb->initialized) return not_initialized(nullptr, LineEnd::before);
    bmp picture = {};
    if (!bmp_from_file(&picture, path)) {
        msg("\nkvid ERROR: BITMAP FILE %s NOT FOUND", path);
        bmp_free(&picture);
        return 0;
    }
    kvid_rectangle at = {-1, -1, -1, -1, 0, 0}, area = {-1, -1, -1, -1, 0, 0};
    // A picture narrower (lower) than the screen is centred; a larger one
    // starts at the corner and is cut at the right (bottom) edge.
    // The viewer's screen: max_x and max_y follow the rotation.
    if (static_cast<uint32_t>(picture.width) < static_cast<uint32_t>(fb->max_x + 1)) at.x1 = (fb->max_x - picture.width) / 2;
    if (static_cast<uint32_t>(picture.height) < static_cast<uint32_t>(fb->max_y + 1)) at.y1 = (fb->max_y - picture.height) / 2;
    const int result = bmp_to_kvid(fb, &picture, &at, &area);
    bmp_free(&picture);
    return result;
}

}  // extern "C"
