/* An outside C program built against an installed kvid: opens the device,
 * fills a rectangle, reads it back and releases the device. */
#include <kvid.h>
#include <stdio.h>

static kvid fb; /* zero-filled, as the library requires */

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "/dev/fb0";
    if (!kvid_init_named(&fb, device, 1)) return 2;
    kvid_put_rectangle(&fb, 2, 3, 9, 7, fb.white, 1);
    int inside = fb.get_pixel(&fb, 5, 5) == fb.white && fb.get_pixel(&fb, 9, 7) == fb.white;
    int outside = fb.get_pixel(&fb, 10, 5) != fb.white && fb.get_pixel(&fb, 5, 8) != fb.white;
    printf("%ux%u at %u bpp: %s\n", fb.var.xres, fb.var.yres, fb.var.bits_per_pixel,
           inside && outside ? "drawn" : "NOT DRAWN");
    if (!kvid_release(&fb)) return 3;
    return inside && outside ? 0 : 1;
}
