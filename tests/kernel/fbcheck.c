/* Guest-side check of the kernel framebuffer before the test suites run.
 *
 * Usage: fbcheck DEVICE DEPTH...
 *
 * Prints what the driver answers to mode requests, colour-map transfers,
 * pans, mappings and console-mode changes (the facts the simulation has to
 * match), then checks that every DEPTH named on the command line is taken
 * and that the memory at that depth reads back what was written. Without
 * those the test suites would skip their device tests and pass on nothing.
 * Exit status 0 when every check held, 1 otherwise. Leaves the device in the
 * mode it found it in, and the console in text mode.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

/* Decides the exit status: main returns 0 only if this is still zero at the end. Answers that are
   merely printed, such as a refused mode request, leave it alone. It goes up through fail(), or
   directly where the message needs numbers in it. */
static int failures;

static void fail(const char *what) {
    printf("fbcheck: FAILED: %s\n", what);
    failures++;
}

/* The array is indexed by the FB_VISUAL_ value, so its order must follow linux/fb.h. A value past
   the last name gives "?" instead of reading beyond the array. */
static const char *visual_name(uint32_t v) {
    static const char *names[] = {"MONO01", "MONO10", "TRUECOLOR", "PSEUDOCOLOR", "DIRECTCOLOR", "STATIC_PSEUDOCOLOR", "FOURCC"};
    return v < sizeof names / sizeof names[0] ? names[v] : "?";
}

/* The outcome of one ioctl: "ok" or the errno name. */
static const char *outcome(int rc) {
    /* The buffer is shared by all calls, so two failing results cannot be used in one printf.
       errno is read here too, so the call has to come before anything else that may change it. */
    static char buf[64];
    if (rc == 0) return "ok";
    /* strerrorname_np is a GNU extension and gives NULL for a number it does not know, hence the
       fallback word. */
    snprintf(buf, sizeof buf, "%s", strerrorname_np(errno) ? strerrorname_np(errno) : "error");
    return buf;
}

static void print_var(const char *tag, const struct fb_var_screeninfo *v) {
    printf("fbcheck:   %s %ux%u virtual %ux%u offset %u,%u bpp %u red %u/%u%s green %u/%u%s blue %u/%u%s transp %u/%u%s"
           " grayscale %u nonstd %u activate %u\n",
           tag, v->xres, v->yres, v->xres_virtual, v->yres_virtual, v->xoffset, v->yoffset, v->bits_per_pixel,
           v->red.offset, v->red.length, v->red.msb_right ? "r" : "", v->green.offset, v->green.length,
           v->green.msb_right ? "r" : "", v->blue.offset, v->blue.length, v->blue.msb_right ? "r" : "",
           v->transp.offset, v->transp.length, v->transp.msb_right ? "r" : "", v->grayscale, v->nonstd, v->activate);
}

static void print_fix(int fd) {
    struct fb_fix_screeninfo f;
    if (ioctl(fd, FBIOGET_FSCREENINFO, &f) != 0) {
        fail("FBIOGET_FSCREENINFO");
        return;
    }
    /* The id is a 16-byte field that need not end in a zero, so the precision keeps printf inside
       it. */
    printf("fbcheck:   fix id \"%.16s\" smem_len %u type %u visual %s line_length %u xpanstep %u ypanstep %u"
           " ywrapstep %u accel %u\n",
           f.id, f.smem_len, f.type, visual_name(f.visual), f.line_length, f.xpanstep, f.ypanstep, f.ywrapstep,
           f.accel);
}

/* A failure is counted here, so callers only have to skip the work that needs the mode. */
static int get_var(int fd, struct fb_var_screeninfo *v) {
    if (ioctl(fd, FBIOGET_VSCREENINFO, v) == 0) return 1;
    fail("FBIOGET_VSCREENINFO");
    return 0;
}

/* Asks for a mode built from the current one and prints what came back in
 * the request and what the device reports afterwards. */
static int request(int fd, const char *what, const struct fb_var_screeninfo *base, uint32_t xres, uint32_t yres,
                   uint32_t xv, uint32_t yv, uint32_t bpp, uint32_t xoff, uint32_t yoff, uint32_t activate) {
    /* The copy leaves the base as it was, so each request starts from the same mode. Whatever the
       parameters do not cover, such as the channel layout, comes from the base. */
    struct fb_var_screeninfo v = *base, now;
    v.xres = xres;
    v.yres = yres;
    v.xres_virtual = xv;
    v.yres_virtual = yv;
    v.bits_per_pixel = bpp;
    v.xoffset = xoff;
    v.yoffset = yoff;
    v.activate = activate;
    int rc = ioctl(fd, FBIOPUT_VSCREENINFO, &v);
    /* The ioctl may have rewritten v with adjusted values, so the line prints the parameters to
       show what was asked. A refusal is a fact to report and does not count as a failure. */
    printf("fbcheck: put %s: %ux%u virtual %ux%u offset %u,%u bpp %u activate %u -> %s\n", what, xres, yres, xv, yv,
           xoff, yoff, bpp, activate, outcome(rc));
    /* The answer and the current mode are printed apart because they can differ: FB_ACTIVATE_TEST
       has a mode checked without setting it. */
    if (rc == 0) print_var("answer", &v);
    if (get_var(fd, &now)) print_var("now   ", &now);
    print_fix(fd);
    return rc;
}

/* Reads the device's whole colour map (its length is not reported, so try
 * the usual one). */
static int read_cmap(int fd, uint16_t *r, uint16_t *g, uint16_t *b) {
    /* The fields are start, length, red, green, blue and transparency; NULL leaves the
       transparency out. The caller's arrays must hold 256 entries each. */
    struct fb_cmap c = {0, 256, r, g, b, NULL};
    return ioctl(fd, FBIOGETCMAP, &c) == 0;
}

/* One colour-map transfer. A read reports how many entries it filled; a
 * write reports which entries of the map hold the written values afterwards. */
static void cmap_case(int fd, unsigned long op, uint32_t start, uint32_t len, int with_transp) {
    /* Moves up by 0x100 with each call, reads included, so that values left in the map by an
       earlier case are not taken for this one's. */
    static uint16_t tag = 0x1000;
    /* 300 entries is more than the longest transfer in cmap_cases, 257, so a driver that accepts
       it still stays inside the arrays. */
    uint16_t r[300], g[300], b[300], t[300];
    tag += 0x100;
    for (int i = 0; i < 300; i++) {
        /* A read starts from arrays full of 0xdead, and the entries the driver does not fill keep
           that mark. A write gets rising values, so each entry tells which index it came from. */
        r[i] = op == FBIOGETCMAP ? 0xdead : (uint16_t)(tag + i);
        g[i] = b[i] = t[i] = r[i];
    }
    struct fb_cmap c = {start, len, r, g, b, with_transp ? t : NULL};
    int rc = ioctl(fd, op, &c);
    printf("fbcheck: %s start %u len %u%s -> %s", op == FBIOGETCMAP ? "getcmap" : "putcmap", start, len,
           with_transp ? " transp" : "", outcome(rc));
    if (rc == 0 && op == FBIOGETCMAP) {
        /* Counts from the front up to the first mark that is still there. */
        int filled = 0;
        while (filled < 300 && r[filled] != 0xdead) filled++;
        printf(", filled %d", filled);
        if (filled) printf(", entry %u is %04x/%04x/%04x", start, r[0], g[0], b[0]);
    } else if (op == FBIOPUTCMAP) {
        /* The map is read back even when the write was refused, since an error does not show by
           itself that nothing was stored. */
        uint16_t mr[256], mg[256], mb[256];
        if (read_cmap(fd, mr, mg, mb)) {
            int first = -1, last = -1;
            for (int i = 0; i < 256; i++) {
                /* Entry i of the map should hold element i - start of the written array. In the
                   first round the write with start 250 has tag 0x1D00, so entry 252 should read
                   0x1D02. The casts to int keep the comparison with start signed. */
                uint32_t want = tag + (uint32_t)(i - (int)start);
                if (i >= (int)start && mr[i] == (uint16_t)want && mg[i] == mr[i] && mb[i] == mr[i]) {
                    if (first < 0) first = i;
                    last = i;
                }
            }
            /* Just the lowest and highest matching entries are known here, so a gap between them
               would not show. */
            if (first < 0)
                printf(", map unchanged");
            else
                printf(", map holds it at %d..%d", first, last);
        }
    }
    printf("\n");
}

static void cmap_cases(int fd) {
    /* The map is saved before the cases overwrite it and written back after them. If it cannot be
       read, the cases still run but nothing is put back. */
    uint16_t r[256], g[256], b[256];
    int have = read_cmap(fd, r, g, b);
    if (have)
        printf("fbcheck: colour map entries 0, 1, 7, 8, 15, 16, 255: %04x/%04x/%04x %04x/%04x/%04x %04x/%04x/%04x"
               " %04x/%04x/%04x %04x/%04x/%04x %04x/%04x/%04x %04x/%04x/%04x\n",
               r[0], g[0], b[0], r[1], g[1], b[1], r[7], g[7], b[7], r[8], g[8], b[8], r[15], g[15], b[15], r[16],
               g[16], b[16], r[255], g[255], b[255]);
    /* Pairs of start and length around a 256-entry map: all of it, its first and last entry, one
       entry too many, a range crossing the end (250 + 10 = 260), a start just past the end, an
       empty range and one in the middle. */
    static const uint32_t cases[][2] = {{0, 256}, {0, 1}, {255, 1}, {0, 257}, {250, 10}, {256, 1}, {0, 0}, {16, 16}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) cmap_case(fd, FBIOGETCMAP, cases[i][0], cases[i][1], 0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) cmap_case(fd, FBIOPUTCMAP, cases[i][0], cases[i][1], 0);
    cmap_case(fd, FBIOPUTCMAP, 0, 16, 1);
    cmap_case(fd, FBIOGETCMAP, 0, 16, 1);
    if (have) {
        struct fb_cmap c = {0, 256, r, g, b, NULL};
        int rc = ioctl(fd, FBIOPUTCMAP, &c);
        printf("fbcheck: putting the colour map back -> %s\n", outcome(rc));
    }
}

static void pan_case(int fd, const struct fb_var_screeninfo *cur, uint32_t xoff, uint32_t yoff) {
    struct fb_var_screeninfo v = *cur, now;
    v.xoffset = xoff;
    v.yoffset = yoff;
    int rc = ioctl(fd, FBIOPAN_DISPLAY, &v);
    /* The outcome is printed before get_var, whose own ioctl could change errno. The offset is
       then read from the device, which shows where a refused pan left it. */
    printf("fbcheck: pan %u,%u -> %s", xoff, yoff, outcome(rc));
    if (get_var(fd, &now)) printf(" now %u,%u", now.xoffset, now.yoffset);
    printf("\n");
}

/* Writes a pattern over the visible rows and reads it back through a second
 * mapping, as another process would see it. */
static void memory_check(int fd, uint32_t bpp) {
    struct fb_fix_screeninfo f;
    struct fb_var_screeninfo v;
    if (ioctl(fd, FBIOGET_FSCREENINFO, &f) != 0 || !get_var(fd, &v)) return;
    /* Counts whole lines, with any padding after the pixels. The cast makes the product size_t,
       not 32 bits wide. */
    size_t need = (size_t)f.line_length * v.yres;
    /* A row's bits are rounded up to whole bytes: 64 pixels at 1 bpp need (64 + 7) / 8 = 8.
       Returning here matters, because the loops below would otherwise run past the mapped memory. */
    if (f.line_length < ((size_t)v.xres * bpp + 7) / 8 || need > f.smem_len) {
        printf("fbcheck: FAILED: %u bpp: line_length %u or smem_len %u too small for %ux%u\n", bpp, f.line_length,
               f.smem_len, v.xres, v.yres);
        failures++;
        return;
    }
    uint8_t *a = mmap(NULL, f.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    uint8_t *b = mmap(NULL, f.smem_len, PROT_READ, MAP_SHARED, fd, 0);
    if (a == MAP_FAILED || b == MAP_FAILED) {
        fail("mmap of the whole device memory");
    } else {
        /* As 7 is odd, 256 bytes in a row all differ, so shifted data shows up unless the shift is
           a multiple of 256. Adding the depth gives each depth its own pattern: at 8 bpp it starts
           8, 15, 22. */
        for (size_t i = 0; i < need; i++) a[i] = (uint8_t)(i * 7 + bpp);
        size_t bad = 0;
        for (size_t i = 0; i < need; i++) bad += b[i] != (uint8_t)(i * 7 + bpp);
        if (bad) {
            printf("fbcheck: FAILED: %u bpp: %zu of %zu bytes read back wrong\n", bpp, bad, need);
            failures++;
        }
        /* Clears the pattern, so the next depth cannot pass on bytes left from this one. */
        memset(a, 0, need);
    }
    /* Either mapping may have failed alone, so each is released on its own. */
    if (a != MAP_FAILED) munmap(a, f.smem_len);
    if (b != MAP_FAILED) munmap(b, f.smem_len);
}

/* Does a mode change keep what is in the device memory? */
static void memory_across_modes(int fd, const struct fb_var_screeninfo *base) {
    struct fb_fix_screeninfo f;
    if (ioctl(fd, FBIOGET_FSCREENINFO, &f) != 0) return;
    uint8_t *m = mmap(NULL, f.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return;
    /* The first 4096 bytes are enough for the question, or fewer if the device has less memory. */
    const size_t n = 4096 < f.smem_len ? 4096 : f.smem_len;
    for (size_t i = 0; i < n; i++) m[i] = (uint8_t)(i * 13 + 5);
    struct fb_var_screeninfo v = *base;
    v.xres = v.xres_virtual = 32;
    v.yres = v.yres_virtual = 24;
    v.xoffset = v.yoffset = 0;
    /* Picks a depth other than the base mode's: 32 if that is 16, otherwise 16. */
    v.bits_per_pixel = base->bits_per_pixel == 16 ? 32 : 16;
    v.activate = FB_ACTIVATE_NOW;
    int rc = ioctl(fd, FBIOPUT_VSCREENINFO, &v);
    size_t kept = 0;
    /* Reads through the mapping made before the mode change. The count is printed for comparison
       with the simulation, and losing the bytes is not a failure. */
    for (size_t i = 0; i < n; i++) kept += m[i] == (uint8_t)(i * 13 + 5);
    printf("fbcheck: mode change to %u bpp -> %s, %zu of the first %zu bytes of memory kept\n", v.bits_per_pixel,
           outcome(rc), kept, n);
    memset(m, 0, n);
    munmap(m, f.smem_len);
}

static void mmap_cases(int fd) {
    struct fb_fix_screeninfo f;
    if (ioctl(fd, FBIOGET_FSCREENINFO, &f) != 0) return;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    /* First the exact size, then one that ends a full page beyond the memory. mmap works in whole
       pages, so a few extra bytes might go unnoticed: with 4096-byte pages and smem_len 10000, the
       second size is 12288 + 4096 = 16384. */
    size_t sizes[] = {f.smem_len, (f.smem_len + page - 1) / page * page + page};
    for (int i = 0; i < 2; i++) {
        void *p = mmap(NULL, sizes[i], PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        printf("fbcheck: mmap %zu bytes (smem_len %u) -> %s\n", sizes[i], f.smem_len,
               p == MAP_FAILED ? strerrorname_np(errno) : "ok");
        if (p != MAP_FAILED) munmap(p, sizes[i]);
    }
}

static void console_cases(void) {
    int tty = open("/dev/tty0", O_RDWR);
    if (tty < 0) {
        printf("fbcheck: open /dev/tty0 -> %s\n", strerrorname_np(errno));
        fail("opening /dev/tty0");
        return;
    }
    /* Stays -1 in the output if the ioctl does not fill it in. */
    int mode = -1;
    int rc = ioctl(tty, KDGETMODE, &mode);
    printf("fbcheck: KDGETMODE -> %s mode %d\n", outcome(rc), mode);
    /* 7 is none of the KD_ modes and shows how a bad value is answered. KD_TEXT comes last so that
       the loop itself ends in text mode. */
    static const int modes[] = {KD_GRAPHICS, KD_TEXT0, KD_TEXT1, 7, KD_TEXT};
    for (size_t i = 0; i < sizeof modes / sizeof modes[0]; i++) {
        rc = ioctl(tty, KDSETMODE, modes[i]);
        printf("fbcheck: KDSETMODE %d -> %s", modes[i], outcome(rc));
        int now = -1;
        rc = ioctl(tty, KDGETMODE, &now);
        printf(", KDGETMODE -> %s mode %d\n", outcome(rc), now);
        /* Graphics mode is the one setting that must take effect; the answers to the others are
           just printed. */
        if (modes[i] == KD_GRAPHICS && now != KD_GRAPHICS) fail("console to graphics mode");
    }
    if (ioctl(tty, KDSETMODE, KD_TEXT) != 0) fail("console back to text mode");
    close(tty);
}

int main(int argc, char **argv) {
    /* With line buffering, finished lines get out even when stdout is a pipe or a file and the run
       stops halfway. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 2) {
        fprintf(stderr, "usage: fbcheck DEVICE DEPTH...\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        printf("fbcheck: open %s -> %s\n", argv[1], strerrorname_np(errno));
        fail("opening the device");
        return 1;
    }
    struct fb_var_screeninfo orig;
    /* Nothing has been changed up to here, so leaving early needs no clean-up. From here on orig
       is both the base for the requests and the mode to put back. */
    if (!get_var(fd, &orig)) return 1;
    printf("fbcheck: device %s as found\n", argv[1]);
    print_var("now   ", &orig);
    print_fix(fd);

    /* Includes depths a driver may refuse or round to another one. These answers are only printed;
       the depths that must work are those on the command line. */
    static const uint32_t depths[] = {0, 1, 2, 4, 8, 12, 15, 16, 24, 32, 33};
    for (size_t i = 0; i < sizeof depths / sizeof depths[0]; i++)
        request(fd, "depth", &orig, 64, 48, 64, 48, depths[i], 0, 0, FB_ACTIVATE_NOW);

    /* Channel layouts the caller asks for. */
    struct fb_var_screeninfo ask = orig;
    ask.red.offset = 16, ask.red.length = 8, ask.green.offset = 8, ask.green.length = 8;
    ask.blue.offset = 0, ask.blue.length = 8, ask.transp.offset = 0, ask.transp.length = 0;
    request(fd, "red at 16", &ask, 64, 48, 64, 48, 32, 0, 0, FB_ACTIVATE_NOW);
    /* The transparency field stays empty from the layout above, so three channels are enough here. */
    ask.red.offset = 10, ask.red.length = 5, ask.green.offset = 5, ask.green.length = 5;
    ask.blue.offset = 0, ask.blue.length = 5;
    request(fd, "5-5-5", &ask, 64, 48, 64, 48, 16, 0, 0, FB_ACTIVATE_NOW);

    /* Sizes, offsets and the memory limit. */
    request(fd, "virtual smaller than visible", &orig, 64, 48, 16, 8, 8, 0, 0, FB_ACTIVATE_NOW);
    /* The virtual area is as large as the visible one, which leaves no room for any offset. */
    request(fd, "offset past the virtual area", &orig, 64, 48, 64, 48, 8, 10, 20, FB_ACTIVATE_NOW);
    /* 61 pixels take 61 bits at 1 bpp and 183 bytes at 24 bpp, so line_length shows how the driver
       rounds a line up. */
    request(fd, "odd width", &orig, 61, 47, 61, 47, 1, 0, 0, FB_ACTIVATE_NOW);
    request(fd, "odd width", &orig, 61, 47, 61, 47, 24, 0, 0, FB_ACTIVATE_NOW);
    request(fd, "zero size", &orig, 0, 0, 0, 0, 8, 0, 0, FB_ACTIVATE_NOW);
    /* At 4 bytes a pixel this asks for 8192 * 8192 * 4 bytes, which is 256 MiB. */
    request(fd, "more than the memory", &orig, 8192, 8192, 8192, 8192, 32, 0, 0, FB_ACTIVATE_NOW);
    request(fd, "test only", &orig, 32, 24, 32, 24, 16, 0, 0, FB_ACTIVATE_TEST);

    struct fb_var_screeninfo cur;
    request(fd, "double height for panning", &orig, 64, 48, 64, 96, 8, 0, 0, FB_ACTIVATE_NOW);
    if (get_var(fd, &cur)) {
        /* With 96 virtual rows and 48 visible, 48 is the last offset that fits; 49 would need row
           97. There is no spare column either, so an x offset of 1 is out of range. The last pan
           goes back to the origin. */
        pan_case(fd, &cur, 0, 48);
        pan_case(fd, &cur, 0, 49);
        pan_case(fd, &cur, 1, 0);
        pan_case(fd, &cur, 0, 0);
    }
    request(fd, "8 bpp for the colour map", &orig, 64, 48, 64, 48, 8, 0, 0, FB_ACTIVATE_NOW);
    cmap_cases(fd);
    request(fd, "32 bpp for the colour map", &orig, 64, 48, 64, 48, 32, 0, 0, FB_ACTIVATE_NOW);
    cmap_cases(fd);
    mmap_cases(fd);
    memory_across_modes(fd, &orig);
    console_cases();

    for (int i = 2; i < argc; i++) {
        uint32_t bpp = (uint32_t)strtoul(argv[i], NULL, 10);
        struct fb_var_screeninfo v = orig, now;
        v.xres = v.xres_virtual = 64;
        v.yres = v.yres_virtual = 48;
        v.xoffset = v.yoffset = 0;
        v.bits_per_pixel = bpp;
        v.activate = FB_ACTIVATE_NOW;
        /* The result is ignored because a driver may accept the request and still choose another
           depth. What get_var reports afterwards decides: asking for 12 and getting 16 is a
           failure. */
        ioctl(fd, FBIOPUT_VSCREENINFO, &v);
        if (!get_var(fd, &now)) continue;
        if (now.bits_per_pixel != bpp) {
            printf("fbcheck: FAILED: the device does not take %u bpp (it stays at %u)\n", bpp, now.bits_per_pixel);
            failures++;
            continue;
        }
        memory_check(fd, bpp);
    }

    /* Asks for the mode to take effect at once, whatever activate value was read at the start.
       This comes before the verdict, so a failure to restore counts as well. */
    orig.activate = FB_ACTIVATE_NOW;
    if (ioctl(fd, FBIOPUT_VSCREENINFO, &orig) != 0) fail("putting the mode back");
    close(fd);
    printf("fbcheck: %s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
