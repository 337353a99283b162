// Pictures scaled onto a screen, row by row: a feed gives the picture's
// stored rows in the order its file holds them, the scaler turns each into
// its share of the output rows, and one line store puts each output row on
// the screen (converted, dithered, oriented). Memory is the feed's row, the
// scaler's window (two rows of sums) and the dither's two error rows, never
// the picture. Not installed.
#ifndef KVID_SCALE_H
#define KVID_SCALE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "kvid.h"

namespace kvid_internal {

// What a feed knows about its picture before the first row.
struct PictureShape {
    uint32_t width = 0, height = 0;  // as stored
    // How stored rows lie on the display, as the EXIF orientation tag says
    // (1 as stored, 2 mirrored, 3 turned half round, 4 upside down, 5
    // transposed, 6 turned right, 7 transverse, 8 turned left). A BMP file
    // stored bottom row first is 4.
    int orientation = 1;
    bool indexed = false;    // rows can be given as palette indices
    uint32_t palette[256] = {};  // 0x00RRGGBB
    uint32_t entries = 0;        // palette entries (indexed pictures)
    unsigned bits = 24;          // the picture's depth, for messages
};

// A picture's stored rows, in order. Rows come as red, green, blue bytes
// (or one index byte each when asked for indices), pixels x0..x0+n-1.
class RowFeed {
 public:
    virtual ~RowFeed() = default;
    // Made and freed through the C library's allocator (the library links
    // no C++ runtime); make() gives null when there is no memory.
    template <typename Feed, typename... Args>
    static Feed *make(Args... args) {
        void *p = malloc(sizeof(Feed));
        return p ? new (p) Feed(args...) : nullptr;
    }
    static void operator delete(void *p) { free(p); }
    virtual bool row(uint8_t *out, uint32_t x0, uint32_t n, bool indices) = 0;
    // The next stored row is not needed (decoded and dropped where the
    // format cannot pass over it).
    virtual bool skip() = 0;
    // Called once before the first row with the stored size that the
    // output needs at least (a JPEG decoder may then decode smaller); the
    // shape's width and height may change.
    virtual void prefer_size(uint32_t, uint32_t) {}
    // Why the last call failed.
    const char *why() const { return why_; }

 protected:
    char why_[160] = "";
};

// Draws the picture of `feed` (its shape already read) as kvid_scale_fd
// does; 0 with *why set when nothing could be drawn or a row failed.
int scale_feed(kvid *fb, RowFeed *feed, PictureShape *shape, const kvid_rectangle *at, int how, char *why,
               size_t why_size);

// Pixels x0..x0+n-1 of a bitmap row (the record's storage form, also what
// the BMP row decoder gives) as red, green, blue bytes, or as indices.
void bitmap_row_pixels(const uint8_t *row, unsigned bpp, const PictureShape &shape, uint32_t x0, uint32_t n,
                       uint8_t *out, bool indices);

// Feeds for files: BMP, and PNG and JPEG where the build has them. Each
// reads the header at once; a null result means refused, with *why set.
RowFeed *bmp_feed(int fd, PictureShape *shape, char *why, size_t why_size);
RowFeed *png_feed(int fd, PictureShape *shape, char *why, size_t why_size);
RowFeed *jpeg_feed(int fd, PictureShape *shape, char *why, size_t why_size);

// The orientation of a JPEG file from its EXIF APP1 segment (the bytes
// after the marker's length), 1 when it says none.
int exif_orientation(const uint8_t *app1, size_t size);

}  // namespace kvid_internal

#endif
