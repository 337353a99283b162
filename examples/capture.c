/* capture: what the screen shows now, saved as a BMP file.
 *
 *   cc capture.c $(pkg-config --cflags --libs kvid) -o capture
 *   ./capture FILE.bmp [DEVICE]        (DEVICE defaults to /dev/fb0)
 *
 * The file is 4 or 8 bits per pixel with the colour map as palette on
 * screens of 4 and 8 bits per pixel, else 24 bits per pixel. An existing
 * file is overwritten. The screen is left as it was. Screens of 1 and 2 bits
 * per pixel cannot be saved.
 */
#include <kvid.h>
#include <stdio.h>

static kvid fb;

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: capture FILE.bmp [DEVICE]\n");
        return 2;
    }
    const char *file = argv[1], *device = argc > 2 ? argv[2] : "/dev/fb0";
    if (!kvid_init_named(&fb, device, 1)) {
        fprintf(stderr, "capture: cannot open %s\n", device);
        return 1;
    }
    /* Opening sets the library's own colour map; the one the screen was
     * drawn with was saved: put it back, so that the file's palette is it. */
    if (fb.var.bits_per_pixel <= 8) kvid_set_cmap_to_was(&fb);
    int saved = bmp_save_kvid_as(&fb, file);
    kvid_release(&fb);
    if (!saved) {
        fprintf(stderr, "capture: cannot save %s\n", file);
        return 1;
    }
    printf("capture: %ux%u at %u bpp saved as %s\n", fb.var.xres, fb.var.yres, fb.var.bits_per_pixel, file);
    return 0;
}
