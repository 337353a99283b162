// Helpers shared by the library's source files. Not installed.
#ifndef KVID_INTERNAL_H
#define KVID_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "bmp_layout.h"
#include "kvid.h"

namespace kvid_internal {

// Set while the signal trap runs: release then sticks to async-signal-safe
// calls (write(2) instead of stdio, no free()).
extern volatile int in_signal_trap;

// A message on standard error, flushed at once. Formats into a stack buffer
// and writes it with write(2), so it is also safe inside the signal trap.
void msg(const char *format, ...) __attribute__((format(printf, 1, 2)));

// perror(text): text, ": ", the system's error text and a line end.
void perror_msg(const char *text);

// A message on standard output (stdio; write(2) inside the signal trap).
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "kvid ERROR: (<operation>) FB NOT INITIALIZED\n"
int not_initialized(const char *operation);

// Bytes taken by a run of pixels at a depth (fractions of a byte dropped);
// 0 at an unsupported depth.
inline uint64_t pixel_bytes(uint64_t pixels, uint32_t bpp) {
    switch (bpp) {
        case 1: return pixels / 8;
        case 2: return pixels / 4;
        case 4: return pixels / 2;
        case 8: return pixels;
        case 15:
        case 16: return pixels * 2;
        case 24: return pixels * 3;
        case 32: return pixels * 4;
        default: return 0;
    }
}

// Which row tables a depth uses: bytes (1, 2, 4, 8, 24), 16-bit units (15,
// 16) or 32-bit units (32); none at any other depth.
enum class RowView { Byte, Half, Word, None };
inline RowView row_view(uint32_t bpp) {
    switch (bpp) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 24: return RowView::Byte;
        case 15:
        case 16: return RowView::Half;
        case 32: return RowView::Word;
        default: return RowView::None;
    }
}

// True when the record's rows are padded: its stride (the device's
// line_length) is larger than the bytes of xres_virtual pixels.
inline bool rows_padded(const kvid *fb) {
    return fb->stride > pixel_bytes(fb->var.xres_virtual, fb->var.bits_per_pixel);
}

// Sets fb->stride from fix.line_length and var: line_length when it is larger
// than the bytes of xres_virtual pixels, else those bytes; 0 at a depth that
// has no rows.
inline void follow_line_length(kvid *fb) {
    uint32_t bpp = fb->var.bits_per_pixel;
    uint64_t computed = pixel_bytes(fb->var.xres_virtual, bpp);
    if (pixel_bytes(8, bpp) == 0)
        fb->stride = 0;
    else
        fb->stride = fb->fix.line_length > computed ? fb->fix.line_length : static_cast<uint32_t>(computed);
}

// Byte offset of virtual row `row` from mem: row * stride on padded rows,
// else row * xres_virtual pixels in bytes (fractions dropped).
inline uint64_t row_offset(const kvid *fb, uint64_t row) {
    if (rows_padded(fb)) return row * fb->stride;
    return pixel_bytes(row * fb->var.xres_virtual, fb->var.bits_per_pixel);
}

enum class Channel { red, green, blue };

// The 8-bit value of one channel of a screen pixel value at the record's
// depth: at 24 and 32 bits the channel's byte at its offset, at 15 and 16 its
// bits moved to the top of the byte with the top bits repeated below them, at
// 8 the 3-3-2 levels scaled to 0-255; 0 at any other depth.
uint32_t channel_value(const kvid *fb, uint32_t value, Channel channel);

// 1 for the depths a bitmap can have: 1, 4, 8, 16, 24, 32.
int bmp_depth_ok(unsigned bpp);
// gray and white of a depth above 8 bits (16: 5-6-5; 24, 32: 0xRRGGBB);
// nothing at the palette depths.
void bmp_fixed_colours(bmp *bmp);
// Header fields of a new width x height picture at bpp (a valid depth), as
// bmp_init sets them; no functions, no storage. Sizes that do not fit 32
// bits give bytes_per_line and image_size 0, so no storage can be made.
void bmp_set_header(bmp *bmp, int width, int height, int bpp);

// Clips a transfer of a width x height picture (sizes taken unsigned) to a
// screen: `at` to the visible screen, `area` to the picture and then to the
// size of `at`, so the area never reaches past the destination's edges.
void clip_transfer(kvid *fb, int32_t width, int32_t height, kvid_rectangle *at, kvid_rectangle *area);

// Colour-map transfers to a device: every FBIOPUTCMAP the library makes
// counts, and whether the last one was taken is kept.
extern uint32_t cmap_puts;
extern bool cmap_last_put_taken;

// kvid_set_cmap, unless the working palette is what this same path last
// wrote to this record's device and nothing has written the colour map
// since; the result as kvid_set_cmap gives it.
int set_cmap_if_changed(kvid *fb);

// Whole-buffer file transfers that go on after short counts and EINTR; they
// return the bytes moved (less than n only at end of file or on an error).
size_t read_full(int fd, void *buf, size_t n);
size_t write_full(int fd, const void *buf, size_t n);

}  // namespace kvid_internal

#endif
