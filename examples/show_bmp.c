/* show_bmp: a BMP file centred on the screen until a key is pressed.
 *
 *   cc show_bmp.c $(pkg-config --cflags --libs kvid) -o show_bmp
 *   ./show_bmp [--no-wait] FILE.bmp [DEVICE]   (DEVICE defaults to /dev/fb0)
 *
 * Uncompressed BMP files of 1, 4, 8, 16 and 24 bits per pixel are shown. At 8
 * bits per pixel and below the device's colour map is set to the file's
 * palette while the picture is shown. A picture larger than the screen is
 * shown from its top-left corner. --no-wait ends at once (for scripts). On
 * exit and on Ctrl-C the screen, colour map and console are put back.
 */
#include <kvid.h>
#include <stdio.h>
#include <string.h>

static kvid fb;

int main(int argc, char **argv) {
    const char *device = "/dev/fb0", *file = NULL;
    int wait = 1;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--no-wait"))
            wait = 0;
        else if (!file)
            file = argv[i];
        else
            device = argv[i];
    }
    if (!file) {
        fprintf(stderr, "usage: show_bmp [--no-wait] FILE.bmp [DEVICE]\n");
        return 2;
    }
    if (!kvid_init_named(&fb, device, 1)) {
        fprintf(stderr, "show_bmp: cannot open %s\n", device);
        return 1;
    }
    kvid_clear_screen(&fb);
    /* Loads the file, sets the colour map for it, draws it and frees it. */
    int shown = bmp_file_to_kvid_center(&fb, file);
    if (shown && wait) {
        printf("show_bmp: %s shown, press a key\n", file);
        fflush(stdout);
        kvid_wait_4_key();
    }
    kvid_release(&fb);
    if (!shown) {
        fprintf(stderr, "show_bmp: cannot show %s\n", file);
        return 1;
    }
    return 0;
}
