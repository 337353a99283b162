// Fuzz target: a BMP file streamed onto a screen. The first 9 bytes choose
// the screen's depth and the destination and source rectangles; the rest is
// the file.
#include <cstdint>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    kvid_fuzz::Screen &screen = kvid_fuzz::screen(data[0]);
    kvid_rectangle at = kvid_fuzz::rect(data + 1), area = kvid_fuzz::rect(data + 5);
    const char *path = kvid_fuzz::as_file(data + 9, size - 9);
    bmp_file_area_to_kvid_at(&screen.fb(), path, &at, &area);
    bmp_file_palette_to_kvid(&screen.fb(), path);
    screen.check();
    return 0;
}
