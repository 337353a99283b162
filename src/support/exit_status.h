// The exit statuses of the library's fatal paths, where a program asked for
// a depth the library has no functions for. They end the process at once,
// without a message (the callers never see a result to test). Not installed.
#ifndef KVID_EXIT_STATUS_H
#define KVID_EXIT_STATUS_H

namespace kvid_internal {

// Per-depth functions chosen (framebuffer or bitmap) for a depth without any.
constexpr int exit_no_depth_functions = 55;
// A bitmap made (bmp_init) at a depth bitmaps do not have.
constexpr int exit_bitmap_depth = 54;
// Bitmap storage made (bmp_malloc) at a depth bitmaps do not have.
constexpr int exit_bitmap_storage_depth = 10;
// A page clear at a depth without row tables. exit() keeps the low 8 bits,
// so the parent sees 77.
constexpr int exit_clear_depth = 333;

}  // namespace kvid_internal

#endif
