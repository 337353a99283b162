/* pages: two pictures, the second drawn out of sight on a second page and
 * then shown at once (a pan on fbdev, a page flip at the vblank on DRM).
 *
 *   cc pages.c $(pkg-config --cflags --libs kvid) -o pages
 *   ./pages [--steps] [DEVICE]        (DEVICE: /dev/fb0, /dev/dri/card0, ...)
 *
 * --steps prints the name of each step ("drawn", "flipped", "released") and
 * waits for a line on standard input before it goes on, so that a script
 * can look at the screen in between. A device without room for a second
 * page gets the second picture drawn straight onto the screen.
 */
#include <kvid.h>
#include <stdio.h>
#include <string.h>

static kvid fb; /* records must start zero-filled */
static int steps;

static void step(const char *name) {
    if (!steps) return;
    printf("%s\n", name);
    fflush(stdout);
    char line[64];
    if (!fgets(line, sizeof line, stdin)) steps = 0;
}

/* A picture that fills the screen, scaled to its size. */
static void draw(int which) {
    int w = fb.max_x + 1, h = fb.max_y + 1;
    kvid_clear_screen(&fb);
    uint32_t back = which ? fb.make_rgb(&fb, 20, 40, 120) : fb.make_rgb(&fb, 120, 20, 40);
    kvid_put_rectangle(&fb, 0, 0, w - 1, h - 1, back, 1);
    for (int i = 0; i < 8; ++i) {
        uint32_t c = fb.make_rgb(&fb, (i & 1) * 255, (i & 2) * 127, (i & 4) * 63);
        int x = w / 10 + i * (w / 10), y = which ? h / 2 : h / 4;
        kvid_put_rectangle(&fb, x, y, x + w / 12, y + h / 5, c, 1);
    }
    kvid_put_line(&fb, 0, 0, w - 1, h - 1, fb.white);
    kvid_put_line(&fb, 0, h - 1, w - 1, 0, fb.white);
    kvid_put_string(&fb, which ? "second page" : "first page", w / 10, h / 10, (int)fb.white, 0, 0, 4);
}

int main(int argc, char **argv) {
    const char *device = "/dev/fb0";
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--steps"))
            steps = 1;
        else
            device = argv[i];
    }
    if (!kvid_init_named(&fb, device, 1)) {
        fprintf(stderr, "pages: cannot open %s\n", device);
        return 1;
    }
    draw(0);
    /* A display that shows its buffer only once told (virtio-gpu, USB and
     * SPI panels on DRM) is told here; elsewhere this does nothing. */
    kvid_flush(&fb);
    step("drawn");

    int xres = fb.max_x + 1, yres = fb.max_y + 1;
    if (kvid_set_xy_virtual(&fb, xres, 2 * yres) && kvid_find_off_screen(&fb)) {
        /* Draw on the page out of sight (the pointers swapped), then show it. */
        kvid_swap_screens(&fb);
        draw(1);
        kvid_set_xy_offsets(&fb, 0, yres);
    } else {
        draw(1);
        kvid_flush(&fb);
    }
    step("flipped");

    int ok = kvid_release(&fb);
    step("released");
    return ok ? 0 : 1;
}
