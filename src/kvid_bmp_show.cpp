// Showing bitmaps on the framebuffer: the bitmap's palette into the colour
// map, a rectangle of a bitmap at a screen position with each pixel
// converted from the bitmap's depth to the screen's, and a BMP file centred.
#include <climits>
#include <cstring>
#include <sys/mman.h>

#include "kvid_internal.h"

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


// n bytes of visible row y from column x at 8 bits per pixel, when they all
// lie inside the screen table and the mapping; null otherwise.
uint8_t *screen_span(const kvid *fb, int y, int x, size_t n) {
    if (!fb->screen || !fb->screen_rows || fb->screen < fb->screen_rows || y < 0 || x < 0) return nullptr;
    const uint64_t entry = static_cast<uint64_t>(fb->screen - fb->screen_rows) + static_cast<uint32_t>(y);
    if (entry >= fb->var.yres_virtual || !fb->mem || fb->mem == MAP_FAILED) return nullptr;
    uint8_t *start = fb->screen_rows[entry];
    if (start < fb->mem || start > fb->mem_end) return nullptr;
    const size_t room = static_cast<size_t>(fb->mem_end - start);
    if (static_cast<uint64_t>(x) > room || room - static_cast<size_t>(x) < n) return nullptr;
    return start + x;
}

}  // namespace kvid_internal

namespace {

int not_ready(const char *operation) {
    msg("\nkvid ERROR: (%s) FB NOT INITIALIZED", operation);
    return 0;
}

bool screen_ready(const kvid *fb) { return fb && fb->initialized && fb->put_pixel && fb->make_rgb; }

// How a bitmap pixel becomes a screen pixel.
enum class Convert { none, index, colour };

Convert conversion(unsigned screen, unsigned picture) {
    const bool indexed = picture == 1 || picture == 4 || picture == 8;
    switch (screen) {
        case 4:
            if (picture == 1 || picture == 4) return Convert::index;
            return picture == 8 || picture == 24 ? Convert::colour : Convert::none;
        case 8: return indexed ? Convert::index : Convert::colour;
        case 15:
        case 16:
        case 24:
        case 32: return Convert::colour;
        default: return Convert::none;
    }
}

// Draws the clipped area, the conversion chosen once for the whole picture.
template <Convert How>
void draw(kvid *fb, bmp *b, const kvid_rectangle *at, const kvid_rectangle *area, bool same_bytes) {
    const int64_t last_row = int64_t{static_cast<uint32_t>(b->height)} - 1;
    for (int32_t j = 0; j < area->height; j++) {
        // Picture row y is bitmap row height - 1 - y (row 0 is the bottom row).
        const int by = static_cast<int>(last_row - (int64_t{area->y1} + j));
        const int sy = at->y1 + j;
        if (same_bytes) {
            // 8-bit indices on an 8 bpp screen: the row's bytes as they are.
            const size_t n = static_cast<size_t>(area->width);
            if (uint8_t *span = screen_span(fb, sy, at->x1, n)) {
                memcpy(span, b->rows[by] + area->x1, n);
                continue;
            }
        }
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
            fb->put_pixel(fb, at->x1 + i, sy, v);
        }
    }
}

}  // namespace

extern "C" {

int bmp_palette_to_kvid(kvid *fb, bmp *b) {
    if (!fb || !fb->initialized) return not_ready("bmp_palette_to_kvid");
    if (b->bpp > 8) {
        msg("\nkvid ERROR: (bmp_palette_to_kvid) NO BITMAP PALETTE");
        return 0;
    }
    if (fb->var.bits_per_pixel < b->bpp) {
        msg("\nkvid ERROR: (bmp_palette_to_kvid) BITMAP PALETTE LARGER THAN KVID PALETTE");
        kvid_set_cmap_reduction(fb);
        return 0;
    }
    // 2^bpp entries whatever colors_used says; entries the palette's storage
    // lacks are black.
    const uint32_t stored = b->palette && b->palette_size > 0 ? static_cast<uint32_t>(b->palette_size) / 4 : 0;
    for (uint32_t i = 0; i < (1u << b->bpp); i++) {
        const uint32_t e = i < stored ? b->palette[i] : 0;
        kvid_set_cmap_index(fb, i, static_cast<uint16_t>((e >> 16 & 0xFF) << 8),
                            static_cast<uint16_t>((e >> 8 & 0xFF) << 8), static_cast<uint16_t>((e & 0xFF) << 8));
    }
    // A true-colour mode has no colour map entries (length 0): nothing to write.
    const int written = fb->cmap.len ? kvid_set_cmap(fb) : 1;
    return written & kvid_find_black_gray_white(fb);
}

int bmp_to_kvid(kvid *fb, bmp *b, kvid_rectangle *at, kvid_rectangle *area) {
    if (!screen_ready(fb)) return not_ready("bmp_to_kvid");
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
    if (how == Convert::none) return 1;
    if (how == Convert::index)
        draw<Convert::index>(fb, b, at, area, screen == 8 && picture == 8 && b->rows);
    else
        draw<Convert::colour>(fb, b, at, area, false);
    return 1;
}

int bmp_file_to_kvid_center(kvid *fb, const char *path) {
    if (!fb || !fb->initialized) {
        msg("\nkvid ERROR: FB NOT INITIALIZED");
        return 0;
    }
    bmp picture = {};
    if (!bmp_from_file(&picture, path)) {
        msg("\nkvid ERROR: BITMAP FILE %s NOT FOUND", path);
        bmp_free(&picture);
        return 0;
    }
    kvid_rectangle at = {-1, -1, -1, -1, 0, 0}, area = {-1, -1, -1, -1, 0, 0};
    // A picture narrower (lower) than the screen is centred; a larger one
    // starts at the corner and is cut at the right (bottom) edge.
    if (static_cast<uint32_t>(picture.width) < fb->var.xres) at.x1 = (fb->max_x - picture.width) / 2;
    if (static_cast<uint32_t>(picture.height) < fb->var.yres) at.y1 = (fb->max_y - picture.height) / 2;
    const int result = bmp_to_kvid(fb, &picture, &at, &area);
    bmp_free(&picture);
    return result;
}

}  // extern "C"
