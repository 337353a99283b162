// The layout of a BMP file as the library reads it: the header read once
// into one private record, every size derived from it through checked
// arithmetic and validated once, and the row decoder that the loader and
// streaming share. Not installed.
#ifndef KVID_BMP_LAYOUT_H
#define KVID_BMP_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "kvid.h"
#include "safe_save.h"

namespace kvid_internal {

// Bitmap sizes, in 64 bits so that no 32-bit header value can overflow them.
// Pixel bytes of one row: ceil(width * bpp / 8).
inline uint64_t bmp_row_bytes(uint32_t width, unsigned bpp) { return (uint64_t{width} * bpp + 7) / 8; }
// A row in a BMP file: the pixel bytes padded to a multiple of 4.
inline uint64_t bmp_line_bytes(uint32_t width, unsigned bpp) { return (uint64_t{width} * bpp + 31) / 32 * 4; }
// a * b and a + b, false when the result leaves 64 bits.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t *out) { return !__builtin_mul_overflow(a, b, out); }
inline bool checked_add(uint64_t a, uint64_t b, uint64_t *out) { return !__builtin_add_overflow(a, b, out); }

// How a stored row becomes a bitmap row.
enum class BmpCoding : uint8_t {
    copy,      // the stored bytes are the bitmap's bytes (1/4/8/24, 5-6-5, 32-bit BI_RGB)
    masks16,   // 16-bit values through channel masks into 5-6-5
    masks32,   // 32-bit values through channel masks into 0xAARRGGBB
    rle8,
    rle4,
};

struct BmpChannel {
    uint32_t mask;
    unsigned shift, bits;  // bits 0: the channel is absent
};

struct BmpLayout {
    uint32_t width, height;  // height as a count of rows, whichever way they are stored
    bool top_down;           // stored top row first
    unsigned bpp;            // bits per pixel of the file and of the bitmap
    uint32_t compression, header_size;
    BmpCoding coding;
    BmpChannel channels[4];  // red, green, blue, alpha, for the masked codings
    uint64_t file_length;
    uint64_t palette_at;     // file offset of the colour table
    unsigned entry_bytes;    // 4, or 3 in OS/2 files
    uint32_t entries;        // colour-table entries in the file (at most 2^bpp), 0 above 8 bpp
    uint32_t colors_used;    // what the record says: at most the entries
    uint64_t pixels_at;      // file offset of the pixel array
    uint64_t row_bytes;      // a bitmap row, packed
    uint64_t line_bytes;     // a row padded to 4: bytes_per_line, and a stored uncompressed row
    uint32_t image_size;     // height x line_bytes
    uint32_t rows_present;   // uncompressed stored rows whose pixel bytes are all in the file
    int palette_size;        // 4 << bpp at 8 bpp and below, else 0
    // Header fields kept as they stand.
    char magic[2];
    uint32_t reserved;
    uint16_t planes;
    int32_t xppm, yppm;
    uint32_t colors_important;

    bool compressed() const { return coding == BmpCoding::rle8 || coding == BmpCoding::rle4; }
};

// Why a file was refused: one short text.
struct BmpWhy {
    char text[96];
};

// Reads the header of the open file (one read from its start) and checks it
// against itself and the file's length. False, with the reason, for a file
// that cannot be loaded; nothing is allocated.
bool bmp_layout_read(int fd, BmpLayout *layout, BmpWhy *why);

// False, with the reason, when stored rows are missing from the file (a
// compressed file shows that only while it is decoded).
bool bmp_layout_complete(const BmpLayout &layout, BmpWhy *why);

// "\nkvid ERROR: (operation) name: reason" on standard error.
void bmp_refusal(const char *operation, const char *name, const char *reason);

// The record's header fields for the picture as bmp_save_as writes it: the
// 40-byte header, no compression, the palette right after the header.
void bmp_layout_to_record(const BmpLayout &layout, bmp *b);

// Reading a file: sequential reads through a fixed buffer, seeks that stay
// inside the buffer when they can, large reads straight into their target.
class BmpReader {
 public:
    explicit BmpReader(int fd) : fd_(fd) {}
    // Moves to an absolute offset; false when the file cannot be positioned.
    bool seek(uint64_t offset);
    // The next byte, or -1 at the end of the file (or on a read error).
    int byte() {
        if (next_ == have_ && !fill()) return -1;
        return buffer_[next_++];
    }
    // Up to n bytes into out; fewer only at the end of the file.
    size_t copy(uint8_t *out, size_t n);

 private:
    bool fill();
    int fd_;
    bool valid_ = false;  // start_ is where the descriptor's position was put
    uint64_t start_ = 0;  // file offset of buffer_[0]
    size_t have_ = 0, next_ = 0;
    uint8_t buffer_[4096];
};

// Stored rows of a file, decoded into the bitmap's row form: packed indices
// at 1, 4 and 8 bits, 5-6-5 values at 16, blue-green-red bytes at 24,
// 0xAARRGGBB values at 32. Rows are asked for in file order; compressed rows
// are decoded one after another from the start of the pixel array.
class BmpRows {
 public:
    BmpRows(const BmpLayout &layout, int fd);
    // Decodes pixels x1 .. x1 + count - 1 of stored row `stored` into out,
    // which holds window_bytes(count) bytes; *first is where pixel x1 lies
    // in out (in pixels, less than one byte's worth). The rest of the row is
    // skipped, also in a compressed row. False when the file ends first.
    bool row(uint32_t stored, uint32_t x1, uint32_t count, uint8_t *out, uint32_t *first);
    // Reads the colour table into `palette` (entries 0x00RRGGBB, `room`
    // of them; those the file lacks are 0). False when the file ends first.
    bool palette(uint32_t *palette, uint32_t room);
    // The bytes row() writes for `count` pixels at most: their decoded
    // bytes and one more for a start inside a byte.
    uint64_t window_bytes(uint32_t count) const { return bmp_row_bytes(count, layout_.bpp) + 1; }

 private:
    // After row() gave false: the stored row at which the file ended, and
    // how many of the pixels asked for were decoded before it did.
 public:
    uint32_t failed_row() const { return failed_; }
    uint32_t partial_pixels() const { return partial_; }

 private:
    bool decode_row(uint32_t stored, uint32_t x1, uint32_t count, uint8_t *out, uint32_t *first);
    bool rle_row(uint8_t *out, uint32_t lo, uint32_t hi);
    const BmpLayout &layout_;
    BmpReader in_;
    template <typename Unit>
    void unmask(uint8_t *row, uint32_t count) const;
    // A masked channel: the 8 bits that index its table, and its value
    // placed in the bitmap's pixel.
    unsigned index_shift_[4];
    uint32_t index_mask_[4];
    uint32_t tables_[4][256];
    // Compressed rows: where the decoder stands.
    bool started_ = false, ended_ = false;
    uint64_t x_ = 0, y_ = 0;
    uint32_t next_row_ = 0, failed_ = 0, partial_ = 0;
};

// A BMP file saved in place of `path` through the library's one save path
// (safe_save.h): links checked, the old file replaced whole or left as it
// was; a new file gets 0766 less the umask.
class BmpSave {
 public:
    // False, with the open message of bmp_open_for_write, when no file
    // could be opened.
    bool open(const char *path);
    int fd() const { return save_.fd(); }
    // Closes the file; with `keep`, puts it in the path's place. False (with
    // a message naming `operation` and the path) when the picture is not
    // there in whole.
    bool finish(bool keep, const char *operation);

 private:
    SafeSave save_;
    const char *path_ = nullptr;
};

// Why a bitmap cannot be saved, or null when it can: refused before any
// file is opened.
const char *bmp_save_refusal(const bmp *b, char *text, size_t size);

}  // namespace kvid_internal

#endif
