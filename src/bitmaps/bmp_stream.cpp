// Streaming BMP files to the framebuffer: the file's palette into the colour
// map, and a rectangle of the picture drawn straight from the file.
//
// Each stored row of the area is decoded into one row buffer, in the form a
// bitmap row of the file's depth has (compressed and masked files included),
// and handed to put_row, the one place where streamed pixels reach the
// screen. Memory is one row of the area drawn (never wider than the
// screen) and a small read buffer, whatever size the file claims. The header is read and checked once per call (bmp_layout.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "bitmaps.h"
#include "damage.h"
#include "messages.h"
#include "pixfmt.h"
#include "rotation.h"
#include "spans.h"

using namespace kvid_internal;

namespace {

bool screen_ready(const kvid *fb) { return fb && fb->initialized && fb->put_pixel && fb->make_rgb; }

// How decoded rows become screen pixels, chosen once per picture.
struct RowTarget {
    enum class Kind {
        index,    // 1/4/8-bit indices through `values`
        copy8,    // 8-bit indices straight into an 8 bpp screen's memory
        code332,  // colours as the 3-3-2 code of the reduced 8-bit palette
        colour,   // colours through the screen's make_rgb
    } kind;
    unsigned depth;        // depth of the decoded rows
    uint32_t values[256];  // screen value of each index
    // With the library's own writer (and encoder, for colours) in the slots,
    // rows are converted straight into the screen's memory.
    bool direct = false;
    TurnedRows *turned = nullptr;  // direct at a rotation: the viewer's rows
    Surface screen;
    Conversion conv;
};

// The screen value of each index of a paletted file (its colour-map entry
// encoded, or the index itself), worked out once: the colour map does not
// change while the picture is drawn.
RowTarget plan_rows(kvid *fb, unsigned depth) {
    RowTarget t;
    t.depth = depth;
    const unsigned screen = fb->var.bits_per_pixel;
    if (depth > 8) {
        t.kind = screen == 8 ? RowTarget::Kind::code332 : RowTarget::Kind::colour;
        t.conv.kind = Conversion::encode;
        t.conv.encoder = screen == 8 ? code332_encoder() : screen_encoder(fb);
        t.direct = own_screen_writer(fb) && t.conv.encoder.kind != Encoder::foreign;
        if (t.direct) t.screen = screen_surface(fb);
        return t;
    }
    t.kind = depth == 8 && screen == 8 ? RowTarget::Kind::copy8 : RowTarget::Kind::index;
    const bool as_index = (screen == 4 && depth <= 4) || screen == 8;
    for (uint32_t i = 0; i < (1u << depth); i++)
        t.values[i] = as_index ? i
                               : fb->make_rgb(fb, static_cast<int>(kvid_get_r_from_cmap_index(fb, i)),
                                              static_cast<int>(kvid_get_g_from_cmap_index(fb, i)),
                                              static_cast<int>(kvid_get_b_from_cmap_index(fb, i)));
    t.conv.kind = Conversion::table;
    t.conv.identity = as_index;
    t.direct = own_screen_writer(fb);
    if (t.direct) t.screen = screen_surface(fb);
    return t;
}

// Pixel i of a decoded row of a paletted depth: the index; of a colour
// depth: red, green and blue.
template <unsigned Depth>
uint32_t index_at(const uint8_t *row, uint32_t i) {
    constexpr unsigned per_byte = 8 / Depth;
    return (row[i / per_byte] >> ((per_byte - 1 - i % per_byte) * Depth)) & ((1u << Depth) - 1);
}

template <unsigned Depth>
void colour_at(const uint8_t *row, uint32_t i, int *r, int *g, int *b) {
    if constexpr (Depth == 16) {
        uint16_t v;
        memcpy(&v, row + 2 * size_t{i}, 2);
        *r = bmp_r_from_rgb_16bit(v);
        *g = bmp_g_from_rgb_16bit(v);
        *b = bmp_b_from_rgb_16bit(v);
    } else if constexpr (Depth == 24) {
        const uint8_t *p = row + 3 * size_t{i};
        *b = p[0];
        *g = p[1];
        *r = p[2];
    } else {
        uint32_t v;
        memcpy(&v, row + 4 * size_t{i}, 4);
        *r = static_cast<int>(v >> 16 & 0xFF);
        *g = static_cast<int>(v >> 8 & 0xFF);
        *b = static_cast<int>(v & 0xFF);
    }
}

template <unsigned Depth>
void put_indices(kvid *fb, const RowTarget &t, const uint8_t *row, uint32_t first, int32_t count, int x, int y) {
    for (int32_t i = 0; i < count; i++)
        kvid_put_pixel(fb, x + i, y, t.values[index_at<Depth>(row, first + static_cast<uint32_t>(i))]);
}

template <unsigned Depth, bool Code332>
void put_colours(kvid *fb, const uint8_t *row, uint32_t first, int32_t count, int x, int y) {
    for (int32_t i = 0; i < count; i++) {
        int r, g, b;
        colour_at<Depth>(row, first + static_cast<uint32_t>(i), &r, &g, &b);
        const uint32_t v = Code332 ? (static_cast<uint32_t>(r) & 0xE0) | (static_cast<uint32_t>(g) & 0xE0) >> 3 |
                                         static_cast<uint32_t>(b) >> 6
                                   : fb->make_rgb(fb, r, g, b);
        kvid_put_pixel(fb, x + i, y, v);  // the viewer's pixel: the slot's at rotation 0
    }
}

template <bool Code332>
void put_colour_row(kvid *fb, unsigned depth, const uint8_t *row, uint32_t first, int32_t count, int x, int y) {
    if (depth == 16) put_colours<16, Code332>(fb, row, first, count, x, y);
    else if (depth == 24) put_colours<24, Code332>(fb, row, first, count, x, y);
    else put_colours<32, Code332>(fb, row, first, count, x, y);
}

// The one place where streamed rows reach the screen: `count` pixels of a
// decoded row, from pixel `first` of `row`, on screen row y from column x.
void put_row(kvid *fb, const RowTarget &t, const uint8_t *row, uint32_t first, int32_t count, int x, int y) {
    if (t.direct) {
        if (count <= 0) return;
        Conversion conv = t.conv;
        conv.values = t.values;
        if (t.turned) return t.turned->convert(x, y, SourceRow{row, t.depth}, first, static_cast<uint32_t>(count), conv);
        convert_row(t.screen, t.screen.row(y), x, SourceRow{row, t.depth}, first, static_cast<uint32_t>(count), conv);
        return;
    }
    switch (t.kind) {
        case RowTarget::Kind::copy8:
            // A caller's own writer sees every pixel.
            put_indices<8>(fb, t, row, first, count, x, y);
            return;
        case RowTarget::Kind::index:
            if (t.depth == 1) put_indices<1>(fb, t, row, first, count, x, y);
            else if (t.depth == 4) put_indices<4>(fb, t, row, first, count, x, y);
            else put_indices<8>(fb, t, row, first, count, x, y);
            return;
        case RowTarget::Kind::code332: put_colour_row<true>(fb, t.depth, row, first, count, x, y); return;
        case RowTarget::Kind::colour: put_colour_row<false>(fb, t.depth, row, first, count, x, y); return;
    }
}

// A name for a file known only by its descriptor.
struct FdName {
    char text[32];
    explicit FdName(int fd) { snprintf(text, sizeof text, "file descriptor %d", fd); }
};

bool layout_of(int fd, const char *operation, const char *name, BmpLayout *layout) {
    BmpWhy why;
    if (bmp_layout_read(fd, layout, &why)) return true;
    bmp_refusal(operation, name, why.text);
    return false;
}

// The file's colour table (2^bpp entries, those it lacks black) into the
// colour map; written to the device when the screen is at least as deep.
int stream_palette(kvid *fb, const BmpLayout &L, int fd) {
    int result = 1;
    if (L.bpp <= 8) {
        uint32_t entries[256];
        BmpRows rows(L, fd);
        const uint32_t n = 1u << L.bpp;
        if (!rows.palette(entries, n)) {
            result = 0;  // the device is not written
        } else {
            for (uint32_t i = 0; i < n; i++)
                kvid_set_cmap_index(fb, i, static_cast<uint16_t>((entries[i] >> 16 & 0xFF) << 8),
                                    static_cast<uint16_t>((entries[i] >> 8 & 0xFF) << 8),
                                    static_cast<uint16_t>((entries[i] & 0xFF) << 8));
            if (fb->var.bits_per_pixel >= L.bpp && fb->cmap.len)  // true colour: no entries to write
                result = kvid_set_cmap(fb);
        }
    }
    kvid_find_black_gray_white(fb);
    return result;
}

int stream_image(kvid *fb, const BmpLayout &L, int fd, kvid_rectangle *at, kvid_rectangle *area, const char *operation,
                 const char *name) {
    kvid_rectangle all_screen = {-1, -1, -1, -1, 0, 0}, all_picture = all_screen;
    if (!at) at = &all_screen;
    if (!area) area = &all_picture;
    clip_transfer(fb, static_cast<int32_t>(L.width), static_cast<int32_t>(L.height), at, area);
    const unsigned screen = fb->var.bits_per_pixel;
    if (!takes_pictures(screen)) {
        char why[48];
        snprintf(why, sizeof why, "%u bpp screens are not drawn on", screen);
        bmp_refusal(operation, name, why);
        return 0;
    }
    RowTarget target = plan_rows(fb, L.bpp);
    std::optional<TurnedRows> turned;
    if (target.direct && rotation_of(fb).on()) {
        target.turned = &turned.emplace(fb);
        if (!turned->ok()) {
            bmp_refusal(operation, name, "no memory for a row");
            return 0;
        }
    }
    int result = 1;
    if (area->width > 0 && area->height > 0) {
        // One row of what is drawn (the area is within the screen), however
        // wide the file says its rows are.
        BmpRows rows(L, fd);
        uint8_t *row = static_cast<uint8_t *>(malloc(static_cast<size_t>(rows.window_bytes(static_cast<uint32_t>(area->width)))));
        if (!row) {
            bmp_refusal(operation, name, "no memory for a row");
            return 0;
        }
        // The area's stored rows in file order: the bottom row first, unless
        // the picture is stored top row first.
        const uint32_t top = static_cast<uint32_t>(area->y1), bottom = static_cast<uint32_t>(area->y2);
        const uint32_t first_stored = L.top_down ? top : L.height - 1 - bottom;
        const uint32_t last_stored = L.top_down ? bottom : L.height - 1 - top;
        for (uint32_t s = first_stored; s <= last_stored; s++) {
            const uint32_t picture_row = L.top_down ? s : L.height - 1 - s;
            const int y = at->y1 + static_cast<int>(picture_row - top);
            uint32_t first = 0;
            if (!rows.row(s, static_cast<uint32_t>(area->x1), static_cast<uint32_t>(area->width), row, &first)) {
                char why[48];
                snprintf(why, sizeof why, "truncated at row %u of %u", rows.failed_row(), L.height);
                bmp_refusal(operation, name, why);
                if (rows.partial_pixels())
                    put_row(fb, target, row, first, static_cast<int32_t>(rows.partial_pixels()), at->x1, y);
                result = 0;  // what was read stays drawn
                break;
            }
            put_row(fb, target, row, first, area->width, at->x1, y);
        }
        free(row);
        if (turned) turned->flush();  // the rows held, before the damage report
        kvid_internal::damaged_viewer(fb, at->x1, at->y1, int64_t{at->x1} + area->width - 1,
                                      int64_t{at->y1} + area->height - 1);
    }
    // The codes drawn for a deeper file refer to the reduced palette.
    if (screen < L.bpp) kvid_set_cmap_reduction(fb);
    return result;
}

const kvid_rectangle whole = {-1, -1, -1, -1, 0, 0};

int stream_file(kvid *fb, const char *path, kvid_rectangle *at, kvid_rectangle *area, const char *operation) {
    if (!fb || !fb->initialized) return not_initialized(nullptr, LineEnd::before);
    if (!screen_ready(fb)) return not_initialized("bmp_file_image_to_kvid", LineEnd::before);
    bmp file = {};
    if (!bmp_open_for_read(&file, path)) return 0;
    BmpLayout layout;
    int result = 0;
    if (layout_of(file.fd, operation, path, &layout)) {
        result = stream_palette(fb, layout, file.fd);
        result &= stream_image(fb, layout, file.fd, at, area, operation, path);
    }
    close(file.fd);
    return result;
}

}  // namespace

extern "C" {

int bmp_file_palette_to_kvid_(kvid *fb, bmp *b) {
    if (!fb || !fb->initialized) return not_initialized("bmp_file_palette_to_kvid_", LineEnd::before);
    BmpLayout layout;
    const FdName name(b->fd);
    if (!layout_of(b->fd, "bmp_file_palette_to_kvid_", name.text, &layout)) return 0;
    return stream_palette(fb, layout, b->fd);
}

int bmp_file_palette_to_kvid(kvid *fb, const char *path) {
    if (!fb || !fb->initialized) return not_initialized("bmp_file_palette_to_kvid", LineEnd::before);
    bmp file = {};
    if (!bmp_open_for_read(&file, path)) return 0;
    BmpLayout layout;
    int result = 0;
    if (layout_of(file.fd, "bmp_file_palette_to_kvid", path, &layout)) result = stream_palette(fb, layout, file.fd);
    close(file.fd);
    return result;
}

int bmp_file_image_to_kvid(kvid *fb, bmp *b, kvid_rectangle *at, kvid_rectangle *area) {
    if (!screen_ready(fb)) return not_initialized("bmp_file_image_to_kvid", LineEnd::before);
    BmpLayout layout;
    const FdName name(b->fd);
    if (!layout_of(b->fd, "bmp_file_image_to_kvid", name.text, &layout)) return 0;
    return stream_image(fb, layout, b->fd, at, area, "bmp_file_image_to_kvid", name.text);
}

int bmp_file_area_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at, kvid_rectangle *area) {
    return stream_file(fb, path, at, area, "bmp_file_area_to_kvid_at");
}

int bmp_file_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at) {
    kvid_rectangle area = whole;
    return stream_file(fb, path, at, &area, "bmp_file_to_kvid_at");
}

int bmp_file_to_kvid(kvid *fb, const char *path) {
    kvid_rectangle at = whole, area = whole;
    return stream_file(fb, path, &at, &area, "bmp_file_to_kvid");
}

}  // extern "C"
