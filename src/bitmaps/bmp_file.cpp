// BMP files in and out of bitmap records. Loading goes through the one
// header layout (bmp_layout.h): read and checked before anything is
// allocated, then each stored row decoded into its bitmap row. Saving writes
// the 40-byte header field by field, the palette in one transfer and the
// rows one write each, into a file that takes the path's place only when
// every byte is there.
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bitmaps.h"
#include "messages.h"

namespace kvid_internal {

size_t read_full(int fd, void *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, static_cast<uint8_t *>(buf) + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t write_full(int fd, const void *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fd, static_cast<const uint8_t *>(buf) + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    return done;
}

const char kBmpOpenFailed[] = "\nkvid ERROR: opening bmp file for writing failed";

bool BmpSave::open(const char *path) {
    path_ = path;
    return save_open(&save_, path, 0766, kBmpOpenFailed);
}

bool BmpSave::finish(bool keep, const char *operation) {
    if (!keep) save_.fail(errno);  // the step that failed left its errno
    return save_finish(&save_, operation, path_, true);
}

const char *bmp_save_refusal(const bmp *b, char *text, size_t size) {
    if (b->bpp != 1 && b->bpp != 4 && b->bpp != 8 && b->bpp != 24)
        snprintf(text, size, "%u-bit pictures are not written", b->bpp);
    else if (b->header_size != 40)
        snprintf(text, size, "header size %u", b->header_size);
    else if (!b->data)
        snprintf(text, size, "no picture");
    else if (b->width == 0 || b->height == 0)
        snprintf(text, size, b->width == 0 ? "width 0" : "height 0");
    else
        return nullptr;
    return text;
}

}  // namespace kvid_internal

using namespace kvid_internal;

namespace {

// The header's fields in file order with their sizes in bytes.
struct Field {
    size_t offset;  // within the record
    unsigned size;
};
const Field header_fields[16] = {
    {offsetof(bmp, magic), 1},        {offsetof(bmp, magic) + 1, 1},    {offsetof(bmp, file_size), 4},
    {offsetof(bmp, reserved), 4},     {offsetof(bmp, image_offset), 4}, {offsetof(bmp, header_size), 4},
    {offsetof(bmp, width), 4},        {offsetof(bmp, height), 4},       {offsetof(bmp, planes), 2},
    {offsetof(bmp, bpp), 2},          {offsetof(bmp, compression), 4},  {offsetof(bmp, image_size), 4},
    {offsetof(bmp, xppm), 4},         {offsetof(bmp, yppm), 4},         {offsetof(bmp, colors_used), 4},
    {offsetof(bmp, colors_important), 4},
};

// Fields are little-endian in the file, in machine order in the record.
uint32_t field_value(const bmp *b, const Field &f) {
    const char *p = reinterpret_cast<const char *>(b) + f.offset;
    if (f.size == 1) return static_cast<uint8_t>(*p);
    if (f.size == 2) return *reinterpret_cast<const uint16_t *>(p);
    return *reinterpret_cast<const uint32_t *>(p);
}

void set_field(bmp *b, const Field &f, uint32_t v) {
    char *p = reinterpret_cast<char *>(b) + f.offset;
    if (f.size == 1) *p = static_cast<char>(v);
    else if (f.size == 2) *reinterpret_cast<uint16_t *>(p) = static_cast<uint16_t>(v);
    else *reinterpret_cast<uint32_t *>(p) = v;
}

void close_file(bmp *b) {
    close(b->fd);
    b->fd = -1;
}

// Start of stored row k in the bitmap (row 0 is the bottom row).
uint8_t *row_start(bmp *b, uint32_t k) {
    if (b->rows) return b->rows[k];
    if (b->rows16) return reinterpret_cast<uint8_t *>(b->rows16[k]);
    if (b->rows32) return reinterpret_cast<uint8_t *>(b->rows32[k]);
    return nullptr;
}

// Decodes every stored row of the file into the bitmap, whose storage was
// made for this layout: row 0 is the bottom row either way. False, with the
// stored row where the file ended, when it ends first.
bool decode_picture(bmp *b, const BmpLayout &L, uint32_t *failed) {
    BmpRows rows(L, b->fd);
    for (uint32_t s = 0; s < L.height; s++) {
        uint32_t first = 0;
        if (!rows.row(s, 0, L.width, row_start(b, L.top_down ? L.height - 1 - s : s), &first)) {
            *failed = rows.failed_row();
            return false;
        }
    }
    return true;
}

// True when the record's storage holds exactly the layout's picture, so
// that its rows can be decoded into it.
bool storage_fits(bmp *b, const BmpLayout &L) {
    return b->data && b->bpp == L.bpp && static_cast<uint32_t>(b->width) == L.width && b->width > 0 &&
           static_cast<uint32_t>(b->height) == L.height && b->height > 0 &&
           uint64_t{L.row_bytes} * L.height <= b->image_size && row_start(b, 0);
}

}  // namespace

extern "C" {

int bmp_open_for_read(bmp *b, const char *path) {
    b->fd = open(path, O_RDONLY);
    if (b->fd < 0) {
        perror_msg("\nkvid ERROR: opening bmp file for reading failed");
        return 0;
    }
    return 1;
}

int bmp_read_file_header(bmp *b) {
    if (lseek(b->fd, 0, SEEK_SET) < 0) return 0;
    size_t total = 0;
    for (const Field &f : header_fields) {
        uint8_t bytes[4] = {0, 0, 0, 0};
        const ssize_t got = ::read(b->fd, bytes, f.size);
        if (got > 0) total += static_cast<size_t>(got);
        set_field(b, f, bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
    }
    // Derived sizes; values that do not fit an int are marked -1 (bytes per
    // line) and -1 (palette size) so that nothing is sized from them.
    const uint64_t line = bmp_line_bytes(static_cast<uint32_t>(b->width), b->bpp);
    b->bytes_per_line = line <= INT_MAX ? static_cast<int>(line) : -1;
    const int64_t palette = int64_t{b->image_offset} - 54;
    b->palette_size = palette <= INT_MAX ? static_cast<int>(palette) : -1;
    b->black = b->white = 0;
    return total == 54;
}

int bmp_read_file_palette(bmp *b) {
    int result = 0;
    if (!b->data) {
        result = 0;
    } else if (b->bpp <= 8) {
        // The entries the file's layout has, never more than the storage holds.
        BmpLayout L;
        BmpWhy why;
        if (b->palette && b->palette_size > 0 && bmp_layout_read(b->fd, &L, &why) && L.bpp == b->bpp) {
            uint32_t room = static_cast<uint32_t>(b->palette_size) / 4;
            if (room > 1u << b->bpp) room = 1u << b->bpp;
            result = BmpRows(L, b->fd).palette(b->palette, room);
        }
    } else {
        result = b->bpp == 16 || b->bpp == 24 || b->bpp == 32;
    }
    bmp_find_black_gray_white(b);
    return result;
}

int bmp_read_file_image(bmp *b) {
    if (!b->data) return 0;
    BmpLayout L;
    BmpWhy why;
    if (!bmp_layout_read(b->fd, &L, &why) || !storage_fits(b, L)) return 0;
    uint32_t failed = 0;
    return decode_picture(b, L, &failed);
}

int bmp_from_file(bmp *b, const char *path) {
    if (!bmp_open_for_read(b, path)) return 0;
    BmpLayout L;
    BmpWhy why;
    if (!bmp_layout_read(b->fd, &L, &why) || !bmp_layout_complete(L, &why)) {
        bmp_refusal("bmp_from_file", path, why.text);
        close_file(b);
        return 0;
    }
    // The record describes the picture as it is held and saved: rows
    // decoded, the 40-byte header, the palette right after it.
    bmp_layout_to_record(L, b);
    bmp_set_functions(b);
    bmp_malloc(b);
    // Above 8 bits there is no palette to find them in: the depth's own
    // values, as a new bitmap has them (black is 0 from the header).
    bmp_fixed_colours(b);
    int result = 1;
    const char *reason = nullptr;
    char text[48];
    if (!b->data) {
        reason = "no memory for the picture";
        result = 0;
    } else if (b->palette && !BmpRows(L, b->fd).palette(b->palette, static_cast<uint32_t>(b->palette_size) / 4)) {
        reason = "palette cut short";
        result = 0;
    }
    bmp_find_black_gray_white(b);
    uint32_t failed = 0;
    if (result && !decode_picture(b, L, &failed)) {
        snprintf(text, sizeof text, "truncated at row %u of %u", failed, L.height);
        reason = text;
        result = 0;  // the rows read so far stay in the bitmap
    }
    if (reason) bmp_refusal("bmp_from_file", path, reason);
    close_file(b);
    return result;
}

int bmp_open_for_write(bmp *b, const char *path) {
    // The caller writes and closes the file itself, so it is written in
    // place; the path's links are checked all the same.
    SafeSave save;
    b->fd = save_open(&save, path, 0766, kBmpOpenFailed, SafeSave::in_place_only) ? save.release() : -1;
    return b->fd >= 0;
}

int bmp_write_file_header(bmp *b) {
    if (b->fd == 0) return 0;
    uint64_t total = 0;
    for (const Field &f : header_fields) {
        const uint32_t v = field_value(b, f);
        const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 24)};
        total += write_full(b->fd, bytes, f.size);
    }
    return total == uint64_t{b->header_size} + 14;
}

int bmp_write_palette(bmp *b) {
    if (b->palette_size <= 0 || !b->palette) return b->palette_size == 0;
    const size_t n = static_cast<size_t>(b->palette_size);
    return write_full(b->fd, b->palette, n) == n;
}

int bmp_write_image(bmp *b) {
    const unsigned bpp = b->bpp;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return b->image_size == 0;
    if (!b->data) return 0;
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    const uint32_t height = static_cast<uint32_t>(b->height);
    const uint64_t row = bmp_row_bytes(static_cast<uint32_t>(b->width), bpp);
    const uint64_t line = b->bytes_per_line > 0 ? static_cast<uint64_t>(b->bytes_per_line) : 0;
    const size_t pad = line > row ? static_cast<size_t>(line - row) : 0;
    if (pad > sizeof zeros) return 0;  // not a row layout this record can have
    uint64_t total = 0;
    for (uint32_t k = 0; k < height; k++) {
        // One write per row, its padding included.
        iovec parts[2] = {{b->rows[k], static_cast<size_t>(row)}, {const_cast<uint8_t *>(zeros), pad}};
        ssize_t put = writev(b->fd, parts, pad ? 2 : 1);
        if (put < 0 && errno == EINTR) put = 0;
        if (put < 0) break;
        size_t done = static_cast<size_t>(put);
        if (done < row) done += write_full(b->fd, b->rows[k] + done, row - done);
        if (done >= row && done < row + pad) done += write_full(b->fd, zeros, row + pad - done);
        total += done;
        if (done < row + pad) break;
    }
    return total == b->image_size;
}

int bmp_save_as(bmp *b, const char *path) {
    char text[48];
    if (const char *why = bmp_save_refusal(b, text, sizeof text)) {
        bmp_refusal("bmp_save_as", path, why);
        return 0;
    }
    BmpSave out;
    if (!out.open(path)) return 0;
    b->fd = out.fd();
    int result = bmp_write_file_header(b);
    result &= bmp_write_palette(b);
    result &= bmp_write_image(b);
    b->fd = -1;
    return out.finish(result, "bmp_save_as");
}

}  // extern "C"
