/* hello: text and shapes on the framebuffer, then wait for a key.
 *
 *   cc hello.c $(pkg-config --cflags --libs kvid) -o hello
 *   ./hello [--no-wait] [DEVICE]        (DEVICE defaults to /dev/fb0)
 *
 * --no-wait ends at once instead of waiting for a key (for scripts).
 * The screen, the colour map and the console mode are put back when the
 * program ends: by kvid_release on the normal path, and by the library's
 * signal trap on Ctrl-C (SIGINT) and the other termination signals, which
 * releases every open device and then exits with the signal number. The
 * keyboard's terminal settings are put back by an exit handler.
 */
#include <kvid.h>
#include <stdio.h>
#include <string.h>

static kvid fb; /* records must start zero-filled */

int main(int argc, char **argv) {
    const char *device = "/dev/fb0";
    int wait = 1;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--no-wait"))
            wait = 0;
        else
            device = argv[i];
    }

    /* Save mode 1: the visible screen and the colour map are saved now and
     * written back by kvid_release. Device 0 also switches the console to
     * graphics mode, so it does not draw over the picture. */
    if (!kvid_init_named(&fb, device, 1)) {
        fprintf(stderr, "hello: cannot open %s\n", device);
        return 1;
    }

    /* Colours are pixel values of the device's depth: make_rgb encodes them. */
    uint32_t red = fb.make_rgb(&fb, 255, 0, 0);
    uint32_t blue = fb.make_rgb(&fb, 0, 0, 255);

    kvid_clear_screen(&fb);
    kvid_put_rectangle(&fb, 0, 0, fb.max_x, fb.max_y, fb.white, 0);  /* a frame */
    kvid_put_rectangle(&fb, fb.mid_x - 8, fb.mid_y - 8, fb.mid_x + 8, fb.mid_y + 8, red, 1);
    kvid_put_line(&fb, 0, fb.max_y, fb.max_x, 0, blue);
    /* Text: white on black, upright, font scale 1 (8 x 8 pixels a letter). */
    kvid_put_string(&fb, "Hello from kvid", 4, 4, (int)fb.white, (int)fb.black, 0, 1);

    if (wait) {
        /* A negative colour is transparent: only the letters are drawn. */
        kvid_put_string(&fb, "press a key", 4, fb.max_y - 12, (int)fb.white, -1, 0, 1);
        printf("hello: %ux%u at %u bpp, press a key\n", fb.var.xres, fb.var.yres, fb.var.bits_per_pixel);
        fflush(stdout);
        int key = kvid_get_key(); /* raw mode on the terminal until exit */
        printf("hello: key %d\n", key);
    }

    if (!kvid_release(&fb)) {
        fprintf(stderr, "hello: %s not fully put back\n", device);
        return 1;
    }
    return 0;
}
