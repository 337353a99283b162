// Uncompressed BMP files with the 40-byte info header: the header field by
// field, the palette in one transfer, the pixel array one row at a time.
//
// A BMP file is outside input: the loader checks the header against itself
// and against the file's length before anything is allocated, so that no
// size computation overflows, nothing is read or written outside the
// bitmap's storage and no more is allocated than the file can fill.
#include <cerrno>
#include <cstddef>
#include <climits>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kvid_internal.h"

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

// Pixel rows from the file; top_down stores file row k as bitmap row
// height - 1 - k, so that row 0 is the bottom row either way.
int read_image(bmp *b, bool top_down) {
    if (!b->data) return 0;
    if (lseek(b->fd, b->image_offset, SEEK_SET) < 0) return 0;
    const unsigned bpp = b->bpp;
    if (bpp == 32 || !bmp_depth_ok(bpp)) return b->image_size == 0;
    const uint32_t height = static_cast<uint32_t>(b->height);
    const uint64_t row = bmp_row_bytes(static_cast<uint32_t>(b->width), bpp);
    const uint64_t line = b->bytes_per_line > 0 ? static_cast<uint64_t>(b->bytes_per_line) : 0;
    const uint64_t skip = line > row ? line - row : 0;
    uint64_t total = 0;
    for (uint32_t k = 0; k < height; k++) {
        const size_t got = read_full(b->fd, row_start(b, top_down ? height - 1 - k : k), row);
        total += got;
        if (got < row) break;
        if (skip) {
            if (lseek(b->fd, static_cast<off_t>(skip), SEEK_CUR) < 0) break;
            total += skip;
        }
    }
    return total == b->image_size;
}

// Checks the header just read against itself and the file's length, and
// puts it in the form the storage is made from. Returns false for a file
// that cannot be loaded without guessing; nothing is allocated then.
bool fit_layout(bmp *b, bool *top_down) {
    const unsigned bpp = b->bpp;
    if (!bmp_depth_ok(bpp) || b->width < 0 || b->height == INT32_MIN || b->header_size < 40) return false;
    // Rows without bytes would make a row table the file cannot bound.
    if (b->width == 0 && b->height != 0) return false;
    const off_t end_of_file = lseek(b->fd, 0, SEEK_END);
    if (end_of_file < 0) return false;
    const uint64_t file_length = static_cast<uint64_t>(end_of_file);
    *top_down = b->height < 0;
    const uint32_t height = static_cast<uint32_t>(*top_down ? -int64_t{b->height} : b->height);
    const uint32_t width = static_cast<uint32_t>(b->width);
    const uint64_t row = bmp_row_bytes(width, bpp), line = bmp_line_bytes(width, bpp);
    const uint64_t image = line * height;
    if (line > INT_MAX || image > UINT32_MAX) return false;
    // The pixel array starts after the header and the palette, and every
    // row's pixel bytes are in the file (the last row's padding may be cut).
    const uint64_t palette_start = 14 + uint64_t{b->header_size};
    if (b->image_offset < palette_start) return false;
    const uint64_t pixels_end = b->image_offset + (height ? (height - 1) * line + row : 0);
    if (pixels_end > file_length) return false;
    int palette_size = 0;
    if (bpp <= 8) {
        // The palette lies between the header and the pixel array; the
        // storage always holds the depth's whole table, so that every index
        // has an entry (those the file lacks are black).
        const uint64_t in_file = (b->image_offset - palette_start) / 4;
        const uint32_t entries = static_cast<uint32_t>(in_file < (1u << bpp) ? in_file : 1u << bpp);
        if (entries == 0) return false;
        if (b->colors_used == 0 || b->colors_used > entries) b->colors_used = entries;
        palette_size = 4 << bpp;
    }
    b->height = static_cast<int32_t>(height);
    b->bytes_per_line = static_cast<int>(line);
    b->palette_size = palette_size;
    b->image_size = static_cast<uint32_t>(image);  // 0, or any other value, means the rows' size
    return true;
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
        // palette_size bytes from the end of the info header, but never the
        // pixel array's bytes.
        const uint64_t start = 14 + uint64_t{b->header_size};
        uint64_t n = b->palette_size > 0 ? static_cast<uint64_t>(b->palette_size) : 0;
        const uint64_t room = b->image_offset > start ? b->image_offset - start : 0;
        if (n > room) n = room;
        if (b->palette && lseek(b->fd, static_cast<off_t>(start), SEEK_SET) >= 0)
            result = read_full(b->fd, b->palette, n) == n;
    } else {
        result = b->bpp == 16 || b->bpp == 24;
    }
    bmp_find_black_gray_white(b);
    return result;
}

int bmp_read_file_image(bmp *b) { return read_image(b, false); }

int bmp_from_file(bmp *b, const char *path) {
    if (!bmp_open_for_read(b, path)) return 0;
    bool top_down = false;
    if (!bmp_read_file_header(b) || !fit_layout(b, &top_down)) {
        close_file(b);
        return 0;
    }
    bmp_set_functions(b);
    bmp_malloc(b);
    // Above 8 bits there is no palette to find them in: the depth's own
    // values, as a new bitmap has them (black is 0 from the header read).
    bmp_fixed_colours(b);
    if (!bmp_read_file_palette(b)) {
        close_file(b);
        return 0;
    }
    const int result = read_image(b, top_down);
    close_file(b);
    if (result) {
        // Saving the picture writes the palette right after the 54 header
        // bytes: make the offsets describe that layout.
        b->image_offset = 54 + static_cast<uint32_t>(b->palette_size);
        b->file_size = b->image_offset + b->image_size;
    }
    return result;
}

int bmp_open_for_write(bmp *b, const char *path) {
    b->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0766);
    if (b->fd < 0) {
        perror_msg("\nkvid ERROR: opening bmp file for writing failed");
        return 0;
    }
    return 1;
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
    if (!bmp_open_for_write(b, path)) return 0;
    int result = bmp_write_file_header(b);
    result &= bmp_write_palette(b);
    result &= bmp_write_image(b);
    close_file(b);
    return result;
}

}  // extern "C"
