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

const uint8_t *bitmap_row(const bmp *b, int y) {
    if (b->rows) return b->rows[y];
    if (b->rows16) return reinterpret_cast<const uint8_t *>(b->rows16[y]);
    return b->rows32 ? reinterpret_cast<const uint8_t *>(b->rows32[y]) : nullptr;
}

// Whole rows converted straight from the bitmap's storage into screen
// memory, when every slot involved is the library's own: the screen's
// writer and encoder, the bitmap's reader. The screen value of each index
// (the index itself, or its palette colour encoded) is worked out once.
// False when a slot is a caller's, who then sees every pixel.
bool draw_rows(kvid *fb, bmp *b, const kvid_rectangle *at, const kvid_rectangle *area, Convert how) {
    if (!own_screen_writer(fb) || !(how == Convert::index ? own_bitmap_reader(b) : own_bitmap_colour_reader(b))) return false;
    Conversion conv;
    conv.encoder = screen_encoder(fb);
    if (how == Convert::colour && conv.encoder.kind == Encoder::foreign) return false;
    uint32_t values[256];
    if (b->bpp <= 8) {
        const uint32_t entries = b->palette && b->palette_size > 0 ? static_cast<uint32_t>(b->palette_size) / 4 : 0;
        for (uint32_t i = 0; i < (1u << b->bpp); i++) {
            const uint32_t c = i < entries ? b->palette[i] : 0;  // the colour reader's 0 past the palette
            values[i] = how == Convert::index ? i : conv.encoder(c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF);
        }
        conv.kind = Conversion::table;
        conv.values = values;
        conv.identity = how == Convert::index;
    } else {
        conv.kind = Conversion::encode;
    }
    const Surface screen = screen_surface(fb);
    if (!screen.usable()) return true;
    std::optional<TurnedRows> turned;  // the viewer's rows at a rotation
    if (rotation_of(fb).on() && !turned.emplace(fb).ok()) return true;
    const int64_t last_row = int64_t{static_cast<uint32_t>(b->height)} - 1;
    for (int32_t j = 0; j < area->height; j++) {
        const int by = static_cast<int>(last_row - (int64_t{area->y1} + j));
        const SourceRow src{bitmap_row(b, by), b->bpp};
        if (!src.bytes) return true;
        if (turned)
            turned->convert(at->x1, int64_t{at->y1} + j, src, static_cast<uint32_t>(area->x1),
                            static_cast<uint32_t>(area->width), conv);
        else
            convert_row(screen, screen.row(int64_t{at->y1} + j), at->x1, src, static_cast<uint32_t>(area->x1),
                        static_cast<uint32_t>(area->width), conv);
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
    // 2^bpp entries whatever colors_used says; entries the palette's storage
    // lacks are black.
    const uint32_t stored = b->palette && b->palette_size > 0 ? static_cast<uint32_t>(b->palette_size) / 4 : 0;
    for (uint32_t i = 0; i < (1u << b->bpp); i++) {
        const uint32_t e = i < stored ? b->palette[i] : 0;
        kvid_set_cmap_index(fb, i, static_cast<uint16_t>((e >> 16 & 0xFF) << 8),
                            static_cast<uint16_t>((e >> 8 & 0xFF) << 8), static_cast<uint16_t>((e & 0xFF) << 8));
    }
    // A true-colour mode has no colour map entries (length 0): nothing to write.
    const int put = fb->cmap.len ? set_cmap_if_changed(fb) : 1;
    return put & kvid_find_black_gray_white(fb);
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
