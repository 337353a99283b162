// kvid-text: writes one line of text on a framebuffer console and leaves it
// there. Usage: kvid-text DEVICE TEXT X Y SCALE CLEAR (CLEAR 1 clears first).
// Leading options --psf=FILE or --ttf=FILE (with --size=PIXELS) draw TEXT as
// UTF-8 in that font instead of the 8x8 one; --rotate=DEGREES (0, 90, 180,
// 270) draws for a panel mounted turned. The six arguments follow them.
// The device is not released on purpose: the console stays in graphics mode
// and the text stays on the screen (on a KMS device, whose picture goes with
// the program, it is released). The exit status is always 1.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kvid.h"

kvid fb;
char *fbdev_name;
char *text_str;
int x;
int y;
int fs;
int clean;

namespace {

// Like atoi (leading blanks, a sign, then digits; 0 when there are none;
// trailing characters ignored), but held to the range of int.
int to_int(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// A framebuffer device keeps what was drawn after its last close; a KMS
// device (/dev/dri/...) shows the console's own picture again.
bool picture_outlives_program(const char *path) { return strncmp(path, "/dev/dri/", 9) != 0; }

// A leading option "--name=value": its value, or null.
const char *option(const char *arg, const char *name) {
    const size_t n = strlen(name);
    return strncmp(arg, name, n) == 0 ? arg + n : nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    // Font options come first, so the six arguments keep their places after
    // them (and the usage below counts those six).
    const char *psf = nullptr, *ttf = nullptr;
    int size = 16, skip = 0, rotation = 0;
    const char *rotate = nullptr;
    for (int i = 1; i < argc; ++i, ++skip) {
        const char *v;
        if ((v = option(argv[i], "--psf=")))
            psf = v;
        else if ((v = option(argv[i], "--ttf=")))
            ttf = v;
        else if ((v = option(argv[i], "--size=")))
            size = to_int(v);
        else if ((v = option(argv[i], "--rotate=")))
            rotate = v;
        else
            break;
    }
    if (skip) {
        argv[skip] = argv[0];
        argv += skip;
        argc -= skip;
    }
    if (argc < 7) {
        printf("Invalid params, please use: %s [/dev/fb_dev] [text to show]", argc > 0 ? argv[0] : "kvid-text");
        exit(1);
    }
    fbdev_name = argv[1];
    text_str = argv[2];
    x = to_int(argv[3]);
    y = to_int(argv[4]);
    fs = to_int(argv[5]);
    clean = to_int(argv[6]);

    if (rotate) {
        rotation = to_int(rotate);
        if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
            printf("Invalid rotation %s, please use 0, 90, 180 or 270\n", rotate);
            exit(1);
        }
    }

    kvid_font *font = nullptr;
    if (psf || ttf) {
        font = ttf ? kvid_font_load_ttf(ttf, size) : kvid_font_load_psf(psf);
        if (!font) {
            printf("Failed to load font %s\n", ttf ? ttf : psf);
            exit(1);
        }
    }

    if (!kvid_init_named(&fb, fbdev_name, 1)) {
        printf("Failed to initialize %s\n", fbdev_name);
        exit(1);
    }
    printf("Successfully initialize %s\n", fbdev_name);
    if (rotation) kvid_set_rotation(&fb, rotation);
    if (clean == 1 && !kvid_clear_screen(&fb)) puts("Failed kvid_clear_screen");
    if (font) {
        if (!kvid_put_text(&fb, font, text_str, x, y, static_cast<int>(fb.white), static_cast<int>(fb.black), 0, fs))
            puts("Failed kvid_put_text");
    } else if (!kvid_put_string(&fb, text_str, x, y, static_cast<int>(fb.white), static_cast<int>(fb.black), 0, fs)) {
        puts("Failed kvid_put_string");
    }
    // Out before the wait, in case a signal ends the run there.
    fflush(stdout);
    usleep(100000);
    // On a KMS device the kernel takes the picture away at the last close:
    // the console must not stay in graphics mode over nothing.
    if (!picture_outlives_program(fbdev_name)) kvid_release(&fb);
    exit(1);
}
