// Fuzz target: any bytes as a BMP file loaded, read pixel by pixel, saved
// and freed; and the loading steps one by one, as a program may run them.
#include <cstdint>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = kvid_fuzz::as_file(data, size);
    bmp b;
    memset(&b, 0, sizeof b);
    if (bmp_from_file(&b, path) && b.data) {
        uint32_t sum = 0;
        for (int y = 0; y < b.height && y < 64; y++)
            for (int x = 0; x < b.width && x < 64; x++) sum += b.get_pixel_rgb(&b, x, y) + b.get_pixel(&b, x, y);
        if (sum == 0xFFFFFFFFu) fputc(0, stderr);  // keeps the reads
        bmp_save_as(&b, "/dev/null");
    }
    bmp_free(&b);

    memset(&b, 0, sizeof b);
    if (bmp_open_for_read(&b, path)) {
        const unsigned bpp = b.bpp;
        if (bmp_read_file_header(&b) && b.image_size <= (1u << 20) && b.palette_size <= 4096 &&
            static_cast<uint32_t>(b.height) <= (1u << 12) &&
            (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) {
            bmp_set_functions(&b);
            bmp_malloc(&b);
            bmp_read_file_palette(&b);
            bmp_read_file_image(&b);
        }
        close(b.fd);
    }
    bmp_free(&b);
    return 0;
}
