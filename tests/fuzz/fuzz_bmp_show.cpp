// Fuzz target: a BMP file loaded and shown, centred and by rectangles, and
// an empty or small bitmap made by bmp_init shown the same way. The first 10
// bytes choose the screen, the rectangles and the made bitmap; the rest is
// the file.
#include <cstdint>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 10) return 0;
    kvid_fuzz::Screen &screen = kvid_fuzz::screen(data[0]);
    kvid &fb = screen.fb();
    const char *path = kvid_fuzz::as_file(data + 10, size - 10);
    bmp_file_to_kvid_center(&fb, path);
    bmp b;
    memset(&b, 0, sizeof b);
    if (bmp_from_file(&b, path)) {
        kvid_rectangle at = kvid_fuzz::rect(data + 1), area = kvid_fuzz::rect(data + 5);
        bmp_to_kvid(&fb, &b, &at, &area);
    }
    bmp_free(&b);
    // Made here: 0 to 7 pixels each way, at any depth a bitmap has.
    static const int depths[] = {1, 4, 8, 16, 24, 32};
    memset(&b, 0, sizeof b);
    bmp_init(&b, data[9] & 7, data[9] >> 3 & 7, depths[data[0] / 6 % 6]);
    kvid_rectangle at = kvid_fuzz::rect(data + 1), area = kvid_fuzz::rect(data + 5);
    bmp_to_kvid(&fb, &b, &at, &area);
    bmp_free(&b);
    screen.check();
    return 0;
}
