// Streaming BMP files to the framebuffer: the file's palette into the colour
// map, and a rectangle of the picture drawn straight from the file, one
// stored row at a time, with only the header in memory.
//
// The file is read through one small fixed buffer, so a row costs a read call
// per buffer's worth of bytes rather than one per byte, and the memory used
// is the same for a picture of any size. A BMP file is outside input: every
// offset is worked out in 64 bits, and the rectangle drawn is clipped to the
// screen and to the picture before a byte is read.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "kvid_internal.h"

using namespace kvid_internal;

namespace {

// Sequential reads through a fixed buffer, with seeks that stay inside the
// buffer when they can.
class Reader {
 public:
    explicit Reader(int fd) : fd_(fd) {}

    // Moves to an absolute offset; false when the file cannot be positioned.
    bool seek(uint64_t offset) {
        if (valid_ && offset >= start_ && offset - start_ <= have_) {
            next_ = static_cast<size_t>(offset - start_);
            return true;
        }
        if (offset > static_cast<uint64_t>(INT64_MAX) || lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
            return false;
        valid_ = true;
        start_ = offset;
        have_ = next_ = 0;
        return true;
    }

    // The next byte, or -1 at the end of the file (or on a read error).
    int byte() {
        if (next_ == have_ && !fill()) return -1;
        return buffer_[next_++];
    }

    // Up to n bytes into out; fewer only at the end of the file.
    size_t copy(uint8_t *out, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (next_ == have_ && !fill()) break;
            const size_t part = have_ - next_ < n - done ? have_ - next_ : n - done;
            memcpy(out + done, buffer_ + next_, part);
            next_ += part;
            done += part;
        }
        return done;
    }

 private:
    bool fill() {
        if (!valid_) return false;
        start_ += have_;
        have_ = next_ = 0;
        ssize_t got;
        do got = ::read(fd_, buffer_, sizeof buffer_);
        while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        have_ = static_cast<size_t>(got);
        return true;
    }

    int fd_;
    bool valid_ = false;  // start_ is where the descriptor's position was put
    uint64_t start_ = 0;  // file offset of buffer_[0]
    size_t have_ = 0, next_ = 0;
    uint8_t buffer_[4096];
};

int not_ready(const char *operation) {
    msg("\nkvid ERROR: (%s) FB NOT INITIALIZED", operation);
    return 0;
}

bool screen_ready(const kvid *fb) { return fb && fb->initialized && fb->put_pixel && fb->make_rgb; }

bool screen_depth_streams(unsigned bpp) { return bpp == 4 || bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32; }
bool file_depth_streams(unsigned bpp) { return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24; }

// The screen value of each index of a paletted file (its colour-map entry
// encoded, or the index itself), worked out once: the colour map does not
// change while the picture is drawn.
void index_values(kvid *fb, unsigned depth, uint32_t *values) {
    const unsigned screen = fb->var.bits_per_pixel;
    const bool as_index = (screen == 4 && depth <= 4) || screen == 8;
    for (uint32_t i = 0; i < (1u << depth); i++)
        values[i] = as_index ? i
                             : fb->make_rgb(fb, static_cast<int>(kvid_get_r_from_cmap_index(fb, i)),
                                            static_cast<int>(kvid_get_g_from_cmap_index(fb, i)),
                                            static_cast<int>(kvid_get_b_from_cmap_index(fb, i)));
}

// 24-bit pixels (blue, green, red) of one row: the 3-3-2 code of an 8 bpp
// screen's reduced palette, or the screen's make_rgb.
template <bool Code332>
bool draw_24(kvid *fb, Reader &in, int32_t count, int sx, int y) {
    for (int32_t i = 0; i < count; i++) {
        const int b = in.byte(), g = in.byte(), r = in.byte();
        if (r < 0) return false;
        const uint32_t v = Code332 ? (static_cast<uint32_t>(r) & 0xE0) | (static_cast<uint32_t>(g) & 0xE0) >> 3 |
                                         static_cast<uint32_t>(b) >> 6
                                   : fb->make_rgb(fb, r, g, b);
        fb->put_pixel(fb, sx + i, y, v);
    }
    return true;
}

// Draws pixels x1..x1+count-1 of one stored row, whose first byte the reader
// is at, on screen row y from column sx. False when the file ended first.
bool draw_row(kvid *fb, Reader &in, unsigned depth, const uint32_t *values, uint32_t x1, int32_t count, int sx,
              int y) {
    const unsigned screen = fb->var.bits_per_pixel;
    if (depth == 24) return screen == 8 ? draw_24<true>(fb, in, count, sx, y) : draw_24<false>(fb, in, count, sx, y);
    if (depth == 8 && screen == 8) {
        // Indices are the screen's values: the row's bytes go straight into
        // screen memory when the whole run lies in the mapping.
        if (uint8_t *span = screen_span(fb, y, sx, static_cast<size_t>(count)))
            return in.copy(span, static_cast<size_t>(count)) == static_cast<size_t>(count);
    }
    // 1, 4 and 8 bits: the leftmost pixel of a byte in its high bits; only
    // the area's own pixels are drawn where it starts or ends inside a byte.
    const unsigned per_byte = 8 / depth, mask = (1u << depth) - 1;
    int byte = 0;
    for (int32_t i = 0; i < count; i++) {
        const uint32_t x = x1 + static_cast<uint32_t>(i);
        if (i == 0 || x % per_byte == 0) {
            byte = in.byte();
            if (byte < 0) return false;
        }
        const unsigned shift = (per_byte - 1 - x % per_byte) * depth;
        fb->put_pixel(fb, sx + i, y, values[(static_cast<unsigned>(byte) >> shift) & mask]);
    }
    return true;
}

const kvid_rectangle whole = {-1, -1, -1, -1, 0, 0};

}  // namespace

extern "C" {

int bmp_file_palette_to_kvid_(kvid *fb, bmp *b) {
    if (!fb || !fb->initialized) return not_ready("bmp_file_palette_to_kvid_");
    int result = 1;
    const unsigned depth = b->bpp;
    if (depth <= 8) {
        // Entries of 4 bytes blue, green, red, reserved; 2^bpp of them.
        const size_t want = size_t{4} << depth;
        uint8_t bytes[4 * 256];
        size_t got = 0;
        if (lseek(b->fd, static_cast<off_t>(14 + uint64_t{b->header_size}), SEEK_SET) >= 0)
            got = read_full(b->fd, bytes, want);
        for (size_t i = 0; i < got / 4; i++)
            kvid_set_cmap_index(fb, static_cast<unsigned>(i), static_cast<uint16_t>(bytes[4 * i + 2] << 8),
                                static_cast<uint16_t>(bytes[4 * i + 1] << 8), static_cast<uint16_t>(bytes[4 * i] << 8));
        if (got < want)
            result = 0;  // the device is not written
        else if (fb->var.bits_per_pixel >= depth && fb->cmap.len)  // true colour: no entries to write
            result = kvid_set_cmap(fb);
    }
    kvid_find_black_gray_white(fb);
    return result;
}

int bmp_file_palette_to_kvid(kvid *fb, const char *path) {
    if (!fb || !fb->initialized) return not_ready("bmp_file_palette_to_kvid");
    bmp file = {};
    if (!bmp_open_for_read(&file, path)) return 0;
    int result = bmp_read_file_header(&file);
    if (result) result &= bmp_file_palette_to_kvid_(fb, &file);
    close(file.fd);
    return result;
}

int bmp_file_image_to_kvid(kvid *fb, bmp *b, kvid_rectangle *at, kvid_rectangle *area) {
    if (!screen_ready(fb)) return not_ready("bmp_file_image_to_kvid");
    kvid_rectangle all_screen = whole, all_picture = whole;
    if (!at) at = &all_screen;
    if (!area) area = &all_picture;
    // A negative height is a picture stored top row first; a negative width
    // or a row length beyond the int range describes no picture.
    if (b->width < 0 || b->height == INT32_MIN || b->bytes_per_line < 0) return 0;
    const bool top_down = b->height < 0;
    const int32_t height = top_down ? -b->height : b->height;
    clip_transfer(fb, b->width, height, at, area);
    const unsigned screen = fb->var.bits_per_pixel, depth = b->bpp;
    if (!screen_depth_streams(screen) || !file_depth_streams(depth)) return 0;
    uint32_t values[256];
    if (depth <= 8) index_values(fb, depth, values);
    int result = 1;
    if (area->width > 0 && area->height > 0) {
        Reader in(b->fd);
        const uint64_t line = static_cast<uint64_t>(b->bytes_per_line);
        const uint64_t first_byte = uint64_t{static_cast<uint32_t>(area->x1)} * depth / 8;
        // Stored rows in file order; the bottom row comes first unless the
        // picture is stored top row first.
        const uint64_t first_row =
            top_down ? static_cast<uint32_t>(area->y1) : static_cast<uint64_t>(height - 1 - area->y2);
        for (int32_t k = 0; k < area->height; k++) {
            const int y = top_down ? at->y1 + k : at->y1 + area->height - 1 - k;
            if (!in.seek(b->image_offset + (first_row + static_cast<uint32_t>(k)) * line + first_byte) ||
                !draw_row(fb, in, depth, values, static_cast<uint32_t>(area->x1), area->width, at->x1, y)) {
                result = 0;  // a short file: what was read stays drawn
                break;
            }
        }
    }
    // The codes drawn for a deeper file refer to the reduced palette.
    if (screen < depth) kvid_set_cmap_reduction(fb);
    return result;
}

int bmp_file_area_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at, kvid_rectangle *area) {
    if (!fb || !fb->initialized) {
        msg("\nkvid ERROR: FB NOT INITIALIZED");
        return 0;
    }
    bmp file = {};
    if (!bmp_open_for_read(&file, path)) return 0;
    int result = bmp_read_file_header(&file);
    if (result) {
        result &= bmp_file_palette_to_kvid_(fb, &file);
        result &= bmp_file_image_to_kvid(fb, &file, at, area);
    }
    close(file.fd);
    return result;
}

int bmp_file_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at) {
    kvid_rectangle area = whole;
    return bmp_file_area_to_kvid_at(fb, path, at, &area);
}

int bmp_file_to_kvid(kvid *fb, const char *path) {
    kvid_rectangle at = whole, area = whole;
    return bmp_file_area_to_kvid_at(fb, path, &at, &area);
}

}  // extern "C"
