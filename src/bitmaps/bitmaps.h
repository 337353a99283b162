// The bitmap and file layer inside the library: bitmap headers and depths,
// transfers between a picture and a screen, whole-buffer file I/O. The BMP
// file layout itself is in bmp_layout.h. Not installed.
#ifndef KVID_BITMAPS_H
#define KVID_BITMAPS_H

#include <cstddef>
#include <cstdint>

#include "bmp_layout.h"
#include "kvid.h"

namespace kvid_internal {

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

// bmp_save_kvid_area_as written to an open descriptor instead of a named
// file (kvid-shot's standard output): the same checks and file; `name` in
// the messages. A null rect is the whole screen.
int bmp_capture_to_fd(kvid *fb, int fd, kvid_rectangle *rect, const char *name);

// Whole-buffer file transfers that go on after short counts and EINTR; they
// return the bytes moved (less than n only at end of file or on an error).
size_t read_full(int fd, void *buf, size_t n);
size_t write_full(int fd, const void *buf, size_t n);

}  // namespace kvid_internal

#endif
