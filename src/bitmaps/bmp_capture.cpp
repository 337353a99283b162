// Pictures of the screen: a rectangle or the visible screen saved as a BMP
// file, the screen copied into a bitmap, and the framebuffer memory cloned
// into a bitmap and back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>

#include "bitmaps.h"
#include "damage.h"
#include "messages.h"
#include "pixfmt.h"
#include "rotation.h"
#include "spans.h"

using namespace kvid_internal;

namespace {

// The mapped bytes, or 0 when the record has no usable mapping.
size_t mapped_bytes(const kvid *fb) {
    if (!fb->mem || fb->mem == MAP_FAILED || fb->mem_end <= fb->mem) return 0;
    return static_cast<size_t>(fb->mem_end - fb->mem);
}

// The depth of a BMP file of the screen: the screen's at 1, 4 and 8 bits per
// pixel, 24 at every other depth.
int file_depth(const kvid *fb) {
    const uint32_t depth = fb->var.bits_per_pixel;
    return depth == 1 || depth == 4 || depth == 8 ? static_cast<int>(depth) : 24;
}

// On a device that pads its rows, when the bitmap's packed rows are shorter
// than the framebuffer's stride: copies row by row, each row's pixel bytes
// (the shorter of the two rows), into the bitmap or back, never past the
// mapping or the bitmap's rows. False when one block copy does it.
bool clone_rows(kvid *fb, bmp *b, bool into_bitmap) {
    if (!rows_padded(fb) || b->width < 0 || b->height < 0) return false;
    const uint64_t line = bmp_row_bytes(static_cast<uint32_t>(b->width), b->bpp);
    if (line == fb->stride) return false;
    const uint64_t len = line < fb->stride ? line : fb->stride, mapped = mapped_bytes(fb);
    const uint64_t rows = static_cast<uint32_t>(b->height) < fb->var.yres_virtual ? static_cast<uint32_t>(b->height)
                                                                                   : fb->var.yres_virtual;
    for (uint64_t y = 0; y < rows; y++) {
        const uint64_t at = row_offset(fb, y);
        if (at >= mapped || (y + 1) * line > b->image_size) break;
        const size_t n = static_cast<size_t>(len < mapped - at ? len : mapped - at);
        uint8_t *row = b->image + y * line;
        if (into_bitmap)
            memcpy(row, fb->mem + at, n);
        else
            memcpy(fb->mem + at, row, n);
    }
    return true;
}

// Row y of the visible page when the depth's own reader would read each of
// its `width` pixels from there and the bitmap's row holds the same bytes (8,
// 16, 24 and 32 bits): the screen's table entry lies within the virtual
// height and the whole row inside the mapping. Null otherwise.
template <typename U>
const uint8_t *copyable_row(const kvid *fb, U **rows, U **page, int y, uint32_t width, size_t size) {
    if (!rows || !page || page < rows || !fb->initialized || width > fb->var.xres_virtual) return nullptr;
    const uint64_t entry = static_cast<uint64_t>(page - rows) + static_cast<uint32_t>(y);
    if (entry >= fb->var.yres_virtual || !mapped_bytes(fb)) return nullptr;
    const uint8_t *start = reinterpret_cast<const uint8_t *>(rows[entry]);
    if (start < fb->mem || start > fb->mem_end || static_cast<size_t>(fb->mem_end - start) < size * width)
        return nullptr;
    return start;
}

const uint8_t *screen_row_as_bitmap_row(const kvid *fb, int y, uint32_t width) {
    // The screen's own reader at a depth that bitmaps share, whole bytes a pixel.
    const Format *f = format_of(fb->var.bits_per_pixel);
    if (!f || !f->bitmaps() || f->bits < 8 || fb->get_pixel != f->get_pixel) return nullptr;
    const size_t size = f->bits / 8;
    const uint8_t *row = nullptr;
    with_row_view(f->view, [&](const auto &view) {
        row = copyable_row(fb, fb->*view.screen_rows, fb->*view.page, y, width, size);
    });
    return row;
}

// The checks before a capture is written: false, with the message, when
// there is no picture to write. *rect becomes the clipped rectangle.
bool capture_ready(kvid *fb, const char *name, kvid_rectangle *rect, const char *operation) {
    if (!fb->initialized) return not_initialized(operation, LineEnd::before);
    // An empty rectangle (wholly right of or below the screen) makes no
    // picture: refuse it before the file is opened or truncated.
    kvid_fix_rectangle(rect, fb->max_x, fb->max_y);
    if (rect->width < 1 || rect->height < 1) {
        bmp_refusal(operation, name, "the area lies outside the screen");
        return false;
    }
    // Screens whose pixels have no form in a file here (1 and 2 bpp, or a
    // depth without rows) are refused before the file is touched.
    const unsigned depth = fb->var.bits_per_pixel;
    if (depth != 4 && depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) {
        char why[48];
        snprintf(why, sizeof why, "%u bpp screens are not saved", depth);
        bmp_refusal(operation, name, why);
        return false;
    }
    return true;
}

// The BMP file of the rectangle, written to fd; the AND of the steps.
int write_capture(kvid *fb, int fd, kvid_rectangle *rect) {
    bmp file = {};
    file.fd = fd;
    // Only the header fields are needed: the pixels go from the screen to the file.
    bmp_set_header(&file, rect->width, rect->height, file_depth(fb));
    int result = bmp_write_file_header(&file);
    if (file.bpp <= 8) result &= bmp_write_palette_from_kvid(fb, &file);
    result &= bmp_write_image_from_kvid(fb, &file, rect);
    return result;
}

// bmp_from_kvid at a rotation: the viewer's screen, each row gathered from
// the panel where the bitmap's rows hold the screen's bytes, else pixel by
// pixel through the slots.
int turned_from_kvid(kvid *fb, bmp *b, const Rotation &turn) {
    const int width = static_cast<int>(turn.vw()), height = static_cast<int>(turn.vh());
    bmp_init(b, width, height, static_cast<int>(fb->var.bits_per_pixel));
    if (fb->var.bits_per_pixel <= 8) bmp_palette_from_kvid(fb, b);
    if (!fb->get_pixel || !b->data || width <= 0) return 1;
    const Surface s = screen_surface(fb);
    const bool whole = s.usable() && s.bits >= 8 && own_screen_reader(fb);
    for (int y = 0; y < height; y++) {
        uint8_t *to = b->rows ? b->rows[y] : b->rows16 ? reinterpret_cast<uint8_t *>(b->rows16[y])
                                                        : reinterpret_cast<uint8_t *>(b->rows32[y]);
        if (whole && fb->var.bits_per_pixel != 15) {
            gather_row(fb, s, turn, 0, y, static_cast<uint32_t>(width), to);
            continue;
        }
        for (int x = 0; x < width; x++) b->put_pixel(b, x, y, kvid_get_pixel(fb, x, y));
    }
    return 1;
}

}  // namespace

namespace kvid_internal {

int bmp_capture_to_fd(kvid *fb, int fd, kvid_rectangle *rect, const char *name) {
    kvid_rectangle whole = {-1, -1, -1, -1, 0, 0};
    if (!rect) rect = &whole;
    if (!capture_ready(fb, name, rect, "bmp_save_kvid_area_as")) return 0;
    const int result = write_capture(fb, fd, rect);
    if (!result) bmp_refusal("bmp_save_kvid_area_as", name, "could not be written in whole");
    return result;
}

}  // namespace kvid_internal

extern "C" {

void kvid_fix_rectangle(kvid_rectangle *rect, int max_x, int max_y) {
    if (rect->x1 < 0) rect->x1 = 0;
    if (rect->x2 < 0) rect->x2 = max_x;
    if (rect->y1 < 0) rect->y1 = 0;
    if (rect->y2 < 0) rect->y2 = max_y;
    if (rect->x1 > rect->x2) {
        const int32_t t = rect->x1;
        rect->x1 = rect->x2;
        rect->x2 = t;
    }
    if (rect->y1 > rect->y2) {
        const int32_t t = rect->y1;
        rect->y1 = rect->y2;
        rect->y2 = t;
    }
    if (rect->x2 > max_x) rect->x2 = max_x;
    if (rect->y2 > max_y) rect->y2 = max_y;
    rect->height = static_cast<int32_t>(int64_t{rect->y2} - rect->y1 + 1);
    rect->width = static_cast<int32_t>(int64_t{rect->x2} - rect->x1 + 1);
}

void kvid_dump_rectangle(kvid_rectangle *) {}

int bmp_save_kvid_area_as(kvid *fb, const char *path, kvid_rectangle *rect) {
    kvid_rectangle whole = {-1, -1, -1, -1, 0, 0};
    if (!rect) rect = &whole;
    if (!capture_ready(fb, path, rect, "bmp_save_kvid_area_as")) return 0;
    BmpSave out;
    if (!out.open(path)) return 0;
    return out.finish(write_capture(fb, out.fd(), rect), "bmp_save_kvid_area_as");
}

int bmp_save_kvid_as(kvid *fb, const char *path) {
    kvid_rectangle whole = {-1, -1, -1, -1, 0, 0};
    return bmp_save_kvid_area_as(fb, path, &whole);
}

int bmp_write_palette_from_kvid(kvid *fb, bmp *b) {
    if (b->bpp == 24) return 1;
    // The colour map as BMP palette entries, blue, green, red, 0, in one write.
    uint8_t entries[256 * 4];
    const uint32_t n = b->colors_used < 256 ? b->colors_used : 256;
    for (uint32_t i = 0; i < n; i++) {
        entries[4 * i] = static_cast<uint8_t>(kvid_get_b_from_cmap_index(fb, i));
        entries[4 * i + 1] = static_cast<uint8_t>(kvid_get_g_from_cmap_index(fb, i));
        entries[4 * i + 2] = static_cast<uint8_t>(kvid_get_r_from_cmap_index(fb, i));
        entries[4 * i + 3] = 0;
    }
    return b->palette_size >= 0 && write_full(b->fd, entries, 4 * n) == static_cast<size_t>(b->palette_size);
}

int bmp_write_image_from_kvid(kvid *fb, bmp *b, kvid_rectangle *rect) {
    // Rows are encoded at the file depth of the screen; a header of another
    // depth has rows of another length and would not describe them.
    if (b->bpp != file_depth(fb)) return 0;
    if (b->bytes_per_line <= 0 || b->width < 0 || b->height < 0) return b->image_size == 0;
    // The rows and columns written are the rectangle's, as far as the file's
    // header has room for them.
    const size_t line = static_cast<size_t>(b->bytes_per_line);
    const uint32_t count = static_cast<uint32_t>(rect->width < b->width ? rect->width : b->width);
    if (rect->width < 1 || bmp_row_bytes(count, b->bpp) > line) return 0;
    // Rows are encoded one after another into a block and written when it
    // holds kBlock bytes or more, up to a page boundary of the file, so that
    // no write leaves a page of it part-filled for the next one to finish.
    // The rest (less than a page) moves to the front of the block.
    constexpr size_t kBlock = 256 * 1024, kPage = 4096;
    const size_t pixel_bytes = static_cast<size_t>(bmp_row_bytes(count, b->bpp));
    uint8_t *buffer = static_cast<uint8_t *>(malloc(kBlock + line));
    if (!buffer) return 0;
    const off_t start = lseek(b->fd, 0, SEEK_CUR);
    uint64_t at = start > 0 ? static_cast<uint64_t>(start) : 0;  // the file offset of buffer[0]
    uint64_t total = 0;
    size_t held = 0;
    int32_t rows = b->height;
    const RowEncoder encoder(fb);
    std::optional<TurnedRowEncoder> turned;  // the viewer's rows at a rotation
    if (rotation_of(fb).on()) turned.emplace(fb);
    // Bottom row first.
    for (int64_t y = rect->y2; y >= rect->y1 && rows > 0; y--, rows--) {
        uint8_t *row = buffer + held;
        if (!(turned ? turned->encode(static_cast<int>(y), rect->x1, count, row)
                     : encoder.encode(static_cast<int>(y), rect->x1, count, row)))
            break;
        memset(row + pixel_bytes, 0, line - pixel_bytes);
        held += line;
        if (held >= kBlock) {
            const size_t n = held - static_cast<size_t>((at + held) % kPage);
            const size_t put = write_full(b->fd, buffer, n);
            total += put;
            if (put != n) {
                held = 0;
                break;
            }
            memmove(buffer, buffer + n, held - n);
            held -= n;
            at += n;
        }
    }
    if (held) total += write_full(b->fd, buffer, held);
    free(buffer);
    return total == b->image_size;
}

int bmp_palette_from_kvid(kvid *fb, bmp *b) {
    if (b->bpp > 8) {
        msg("\nkvid ERROR: (bmp_palette_from_kvid) BITMAP HAS NO PALETTE");
        bmp_find_black_gray_white(b);
        return 0;
    }
    if (!b->data) bmp_malloc(b);
    if (b->palette) {
        uint32_t n = 1u << b->bpp;
        if (b->palette_size < 0) n = 0;
        else if (n > static_cast<uint32_t>(b->palette_size) / 4) n = static_cast<uint32_t>(b->palette_size) / 4;
        for (uint32_t i = 0; i < n; i++)
            b->palette[i] = kvid_get_r_from_cmap_index(fb, i) << 16 | kvid_get_g_from_cmap_index(fb, i) << 8 |
                            kvid_get_b_from_cmap_index(fb, i);
    }
    bmp_find_black_gray_white(b);
    return 1;
}

int bmp_from_kvid(kvid *fb, bmp *b) {
    const Rotation turn = rotation_of(fb);
    if (turn.on()) return turned_from_kvid(fb, b, turn);
    const int width = static_cast<int>(fb->var.xres), height = static_cast<int>(fb->var.yres);
    bmp_init(b, width, height, static_cast<int>(fb->var.bits_per_pixel));
    if (fb->var.bits_per_pixel <= 8) bmp_palette_from_kvid(fb, b);
    if (!fb->get_pixel || !b->data || width <= 0) return 1;
    // Where the screen's row holds the bitmap row's bytes, it is copied whole;
    // elsewhere (sub-byte depths, rows cut by the mapping) pixel by pixel.
    const size_t row_bytes = static_cast<size_t>(bmp_row_bytes(static_cast<uint32_t>(width), b->bpp));
    for (int y = 0; y < height; y++) {
        uint8_t *to = b->rows ? b->rows[y] : b->rows16 ? reinterpret_cast<uint8_t *>(b->rows16[y])
                                                        : reinterpret_cast<uint8_t *>(b->rows32[y]);
        if (const uint8_t *from = screen_row_as_bitmap_row(fb, y, static_cast<uint32_t>(width))) {
            memcpy(to, from, row_bytes);
            continue;
        }
        for (int x = 0; x < width; x++) b->put_pixel(b, x, y, fb->get_pixel(fb, x, y));
    }
    return 1;
}

void bmp_clone_kvid(kvid *fb, bmp *b, int copy) {
    bmp_init(b, static_cast<int>(fb->var.xres_virtual), static_cast<int>(fb->var.yres_virtual),
             static_cast<int>(fb->var.bits_per_pixel));
    if (fb->var.bits_per_pixel <= 8) bmp_palette_from_kvid(fb, b);
    if (!copy || !b->data) return;
    if (clone_rows(fb, b, true)) return;
    // No further than the mapping, nor than the bitmap's pixel storage.
    const size_t n = b->image_size < mapped_bytes(fb) ? b->image_size : mapped_bytes(fb);
    memcpy(b->image, fb->mem, n);
}

int bmp_clone_to_kvid(kvid *fb, bmp *b) {
    if (!b->data) return 1;
    if (!clone_rows(fb, b, false)) {
        const size_t n = b->image_size < mapped_bytes(fb) ? b->image_size : mapped_bytes(fb);
        if (n) memcpy(fb->mem, b->image, n);
    }
    kvid_internal::damaged_bytes(fb, fb->mem, mapped_bytes(fb));
    return 1;
}

}  // extern "C"
