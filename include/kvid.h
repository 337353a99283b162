/*
 * kvid: drawing on the Linux framebuffer device (/dev/fbN), and on DRM/KMS
 * devices (/dev/dri/cardN) through the same calls. Plain C interface, for C
 * and C++; records are caller-owned and zero-filled before their first use.
 * Functions return int 1 for success and 0 for failure unless noted.
 * Messages go to standard error; device failures add a line on standard
 * output. Single-threaded; the only asynchronous entry is the signal trap.
 * Every function is documented in the manual: kvid(3) lists the pages.
 */
#ifndef KVID_H
#define KVID_H

#include <stddef.h>
#include <stdint.h>
#include <termios.h>
#include <linux/fb.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility: only what this header
 * declares is exported from libkvid.so. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* ------------------------------------------------------------------------ */
/* Framebuffer record                                                        */
/* ------------------------------------------------------------------------ */

typedef struct kvid kvid;

struct kvid {
    int fd;                         /* open device descriptor; negative after a failed open */
    int num;                        /* device number taken from the end of the path */
    char name[12];                  /* device path, at most 11 characters */
    struct fb_fix_screeninfo fix;
    struct fb_var_screeninfo var;
    int cmap_initialized;
    int cmap_was_saved;
    struct fb_cmap cmap;
    uint32_t white;
    uint32_t gray;
    uint32_t black;
    uint32_t red_mask, green_mask, blue_mask, transp_mask;
    uint32_t red_shift, green_shift, blue_shift, transp_shift;
    uint32_t min_color_bits;
    uint32_t max_color_bits;
    uint16_t red[256], green[256], blue[256], transp[256];                 /* working palette */
    uint16_t red_was[256], green_was[256], blue_was[256], transp_was[256]; /* palette found */
    int initialized;
    int xy_changed;
    int bpp_changed;
    uint32_t xres_was, yres_was, xres_virtual_was, yres_virtual_was;
    uint32_t xoffset_was, yoffset_was, bits_per_pixel_was;
    uint8_t *mem;                   /* mapped device memory */
    uint16_t *mem16;
    uint32_t *mem32;
    uint8_t *mem_end;               /* mem + fix.smem_len: bound of every pixel write */
    uint8_t **mem_rows;             /* byte view of the virtual area, one entry per row */
    uint16_t **mem_rows16;
    uint32_t **mem_rows32;
    uint8_t **screen_rows;          /* rows moved right by xoffset */
    uint16_t **screen_rows16;
    uint32_t **screen_rows32;
    uint8_t **screen;               /* screen[y]: start of visible row y */
    uint16_t **screen16;
    uint32_t **screen32;
    uint8_t **off_screen;           /* the second page, or the visible one */
    uint16_t **off_screen16;
    uint32_t **off_screen32;
    uint8_t *data_was;              /* saved screen memory, or null */
    int save_mode;                  /* 0 whole memory, 1 screen memory, 2 nothing */
    int max_x, max_y, mid_x, mid_y;
    /* The pixel slots: the library's own write whole runs straight into memory;
     * a caller's own is called for every pixel, in order (kvid_device(3)). */
    uint32_t (*make_rgb)(struct kvid *fb, int red, int green, int blue);
    int (*put_pixel)(struct kvid *fb, int x, int y, uint32_t value);
    uint32_t (*get_pixel)(struct kvid *fb, int x, int y);
    /* Bytes from one row to the next: fix.line_length when the device pads
     * its rows, else the bytes of xres_virtual pixels (kvid_pages(3)). */
    uint32_t stride;
    /* The viewer's rotation, degrees clockwise (kvid_set_rotation), drawn in
     * software; 0 in a zeroed record. */
    int rotation;
    /* The rotation a DRM plane makes at scan-out instead (rotation is then
     * 0, and var shows the viewer's shape); 0 when none. */
    int plane_rotation;
};

/* Open records by device number, and how many there are. */
extern kvid *valid_kvid[32];
extern int num_valid_kvid;

/* ------------------------------------------------------------------------ */
/* Device discovery, opening and mapping                                     */
/* ------------------------------------------------------------------------ */

/* 1 when path opens read-write (it is closed again). */
int kvid_dev_exists(const char *path);
/* kvid_dev_exists("/dev/fb<n>") only; a number too long for the 16-byte
 * path is reported as missing, nothing opened. */
int kvid_num_exists(int n);
/* Device number at the end of a path: the last two characters when the
 * second last is a digit, else the last one; 0 to 99. */
int kvid_name_to_num(const char *path);
/* Opens path O_RDWR into fb->fd; name keeps the last 11 characters of a
 * longer path (they end in the device number). */
int kvid_open_fb(kvid *fb, const char *path);
/* FBIOGET_VSCREENINFO into fb->var; the _was fields are recorded only while
 * fb->initialized is 0; max_x, max_y, mid_x, mid_y always follow. */
int kvid_get_fb_var(kvid *fb);
/* FBIOPUT_VSCREENINFO of fb->var; read the mode back to see what was taken. */
int kvid_set_fb_var(kvid *fb);
/* FBIOGET_FSCREENINFO into fb->fix. */
int kvid_get_fb_fix(kvid *fb);
/* Bytes of the virtual area at the current depth (stride * yres_virtual when
 * the device pads its rows); 0 at an unknown depth. */
uint32_t kvid_screen_mem_size(kvid *fb);
/* Maps fix.smem_len bytes shared; mem is MAP_FAILED after a failure. */
int kvid_get_fb_mem(kvid *fb);

/* ------------------------------------------------------------------------ */
/* Row tables and pages                                                      */
/* ------------------------------------------------------------------------ */

/* Only the current depth's view has tables (var.yres_virtual entries, owned
 * by the record); each call returns fb->initialized, 0 also when a table
 * cannot be allocated (no tables then: the pixel functions touch nothing). */
/* Sets stride, frees every memory table and fills the current view's. */
int kvid_make_mem_matrix(kvid *fb);
/* Frees every screen table, clears the visible and off-screen pages (they
 * pointed into the old table) and allocates the current view's. */
int kvid_make_screen_matrix(kvid *fb);
/* Fills the screen table (rows moved right by xoffset) and sets the visible
 * page to entry yoffset. */
int kvid_find_screen(kvid *fb);
/* Clears the off-screen page pointers; nothing is allocated. */
int kvid_make_off_screen_matrix(kvid *fb);
/* The off-screen page: yres rows below the visible one when it fits, else
 * above it, else on it; always inside the screen table (0 without one). */
int kvid_find_off_screen(kvid *fb);
/* Asks for an xv x yv virtual area and rebuilds the tables; refused or
 * adjusted: a message, 0, the tables follow the size the device reports. */
int kvid_set_xy_virtual(kvid *fb, int xv, int yv);
/* Pans the display (offsets out of range keep the old ones); the pages stay
 * where they are (see kvid_swap_screens). */
int kvid_set_xy_offsets(kvid *fb, int xo, int yo);
/* Exchanges the visible and off-screen pages of all three views; always 1. */
int kvid_swap_screens(kvid *fb);
/* Sends the damage kept for DRM displays that must be told (else the whole
 * page; nothing on fbdev). 0 for an uninitialised record or a refusal. */
int kvid_flush(kvid *fb);
/* on 0: damage kept (up to 64 boxes) until kvid_flush, a flip or release;
 * nonzero (the default): after each call again, sending what was kept. */
int kvid_set_auto_flush(kvid *fb, int on);
/* The output the DRM/KMS devices opened from now on use, by the kernel's
 * connector name ("HDMI-A-1", "LVDS-1"); null or "" for the first connected
 * one (the default). 1; 0 for a name too long to be one. See kvid_drm(3). */
int kvid_set_drm_output(const char *connector);

/* ------------------------------------------------------------------------ */
/* Rotation (kvid_rotation(3))                                               */
/* ------------------------------------------------------------------------ */

/* Every drawing call, text, bitmap transfer and capture from now on in the
 * coordinates of a viewer who sees the panel turned by degrees clockwise:
 * 0, 90, 180 or 270 (else a message and 0). On DRM, where the primary plane's
 * "rotation" property offers the angle, the plane turns the picture: pages
 * of the viewer's shape (var, fix, max_x...), plane_rotation set. Else (and
 * on fbdev) software: rotation set, max_x, max_y, mid_x, mid_y the viewer's,
 * var, stride, row tables and pixel slots the panel's. Release puts 0 back
 * (and the plane as found); kvid_rotation(3). */
int kvid_set_rotation(kvid *fb, int degrees);
/* The rotation set, 0 for a null record. */
int kvid_get_rotation(const kvid *fb);
/* One pixel in the viewer's coordinates, through the pixel slots; pixels
 * outside the viewer's screen are dropped (read as 0) at 90, 180, 270. */
int kvid_put_pixel(kvid *fb, int x, int y, uint32_t value);
uint32_t kvid_get_pixel(kvid *fb, int x, int y);

/* ------------------------------------------------------------------------ */
/* Initialisation, release and signal traps                                  */
/* ------------------------------------------------------------------------ */

/* Opens, maps, saves by save_mode and registers fb; nonzero when initialised.
 * A failure is undone; an unsupported depth ends the process (55). The state
 * found is recorded in /run/kvid, and a killed program's put back first
 * (kvid_found(3)). */
int kvid_init_base(kvid *fb, const char *path, int save_mode);
/* kvid_init_base, its result as 1 or 0. */
int kvid_init_named(kvid *fb, const char *path, int save_mode);
/* Tries /dev/fb<n>, then /dev/fb/<n>; n up to 31. */
int kvid_init_num(kvid *fb, unsigned int n, int save_mode);
/* kvid_init_num for the number num_valid_kvid (the count, not a free slot). */
int kvid_init(kvid *fb, int save_mode);
/* Puts back everything changed, frees, unmaps, closes and unregisters; 1
 * when everything was put back. The record always ends released. In a forked
 * child of the process that initialised fb only the child's own copies go. */
int kvid_release(kvid *fb);
/* Changes the depth and rebuilds everything; refused: a message, 0, the old
 * mode back. A depth without pixel functions ends the process (55). */
int kvid_set_bpp(kvid *fb, unsigned int bpp);
/* Fills make_rgb, put_pixel, get_pixel for var.bits_per_pixel; exit(55) at an
 * unsupported depth. */
void kvid_set_functions(kvid *fb);
/* Installs kvid_terminate for the trapped signals (SIGABRT among them),
 * once per process. */
void kvid_set_sig_traps(void);
/* The trap: releases every record (async-signal-safe calls only) and ends
 * with exit(sig), guarded: _exit(sig) when exit handlers hang or fault. */
void kvid_terminate(int sig);
/* "SIGINT" and the like for the trapped signals and SIGABRT; "NO_SIG" else. */
const char *kvid_sig_num_to_name(unsigned int sig);
/* Puts back on the device at path what a kvid program found there when its
 * record under /run/kvid is left by a program that is gone (killed): mode
 * (depth, sizes, offsets), colour map or gamma, console mode; see
 * kvid_found(3). 1 when put back (the record goes), 0 when something
 * could not be (reported; the record stays), -1 when there is no such record
 * or the device does not open (reported). */
int kvid_put_back_found(const char *path);

/* ------------------------------------------------------------------------ */
/* Screen memory save, restore and clear                                     */
/* ------------------------------------------------------------------------ */

/* Saves by save_mode into data_was (0 all memory, 1 from the first visible
 * pixel, 2 nothing); 0 with a message when the copy cannot be made. */
int kvid_save_mem(kvid *fb);
/* Write data_was back (never past mem_end) and free it; 0 with a message
 * when the memory is not mapped or fails under the copy. */
int kvid_restore_mem(kvid *fb);
int kvid_restore_screen(kvid *fb);
/* Zero bytes: whole memory, visible page, off-screen page, a page at (xo,
 * yo); never the padding. Page clears: exit(333) at an unsupported depth. */
int kvid_clear_mem(kvid *fb);
int kvid_clear_screen(kvid *fb);
int kvid_clear_off_screen(kvid *fb);
int kvid_clear_screen_at_offsets(kvid *fb, unsigned int xo, unsigned int yo);
/* Raw dumps without header, saved as bmp_save_as saves (a new file 0744);
 * the screen map leaves padding out. */
int kvid_binfile_mem_map(kvid *fb, const char *path);
int kvid_binfile_screen_map(kvid *fb, const char *path);
/* Diagnostics that print nothing; result fb->initialized. */
int kvid_dump_fb_fix_screeninfo(kvid *fb);
int kvid_dump_fb_var_screeninfo(kvid *fb);
int kvid_dump(kvid *fb);
int kvid_dump_screen_map(kvid *fb);
int kvid_dump_virtual_map(kvid *fb);
/* rand() * 2^-31 in single precision: 0 to 1.0 inclusive. */
float kvid_random_01(void);
/* Difference of two kvid_random_01 values: -1 to 1. */
float kvid_random_neg_to_pos_1(void);

/* ------------------------------------------------------------------------ */
/* Pixel access by depth                                                     */
/* ------------------------------------------------------------------------ */

/* Writers and readers of the visible page, one pair per depth (15 uses 16);
 * writers drop pixels outside the mapping and return 1 (kvid_pixels(3)). */
int kvid_put_pixel__1bit(kvid *fb, int x, int y, uint32_t value);
int kvid_put_pixel__2bit(kvid *fb, int x, int y, uint32_t value);
int kvid_put_pixel__4bit(kvid *fb, int x, int y, uint32_t value);
int kvid_put_pixel__8bit(kvid *fb, int x, int y, uint32_t value);
int kvid_put_pixel_16bit(kvid *fb, int x, int y, uint32_t value);
int kvid_put_pixel_24bit(kvid *fb, int x, int y, uint32_t value);
int kvid_put_pixel_32bit(kvid *fb, int x, int y, uint32_t value);
uint32_t kvid_get_pixel__1bit(kvid *fb, int x, int y);
uint32_t kvid_get_pixel__2bit(kvid *fb, int x, int y);
uint32_t kvid_get_pixel__4bit(kvid *fb, int x, int y);
uint32_t kvid_get_pixel__8bit(kvid *fb, int x, int y);
uint32_t kvid_get_pixel_16bit(kvid *fb, int x, int y);
uint32_t kvid_get_pixel_24bit(kvid *fb, int x, int y);
uint32_t kvid_get_pixel_32bit(kvid *fb, int x, int y);

/* ------------------------------------------------------------------------ */
/* Lines, rays and rectangles                                                */
/* ------------------------------------------------------------------------ */

/* Through fb->put_pixel, not clipped; 1 when every pixel write gave 1. */
/* Both ends included; a sloped line may sit one pixel off its end points. */
int kvid_put_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour);
/* angle in radians, 0 right, clockwise on the screen; end rounded. */
int kvid_put_ray(kvid *fb, int x, int y, uint32_t colour, float length, float angle);
/* Corners included; filled non-zero fills it, 0 draws the outline. */
int kvid_put_rectangle(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour, int filled);

/* ------------------------------------------------------------------------ */
/* Channel layout and colour encoding                                        */
/* ------------------------------------------------------------------------ */

/* Channel masks, shifts, min_color_bits and max_color_bits from var. */
int kvid_get_sizeof_colors(kvid *fb);
/* Encoders of 8-bit components for each depth; make_rgb holds the current
 * one. At 8 bits the 3-3-2 code (kvid_colours(3)). */
uint32_t kvid_make_rgb__1bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb__4bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb__8bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb_16bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb_32bit(kvid *fb, int red, int green, int blue);
/* Sets white, gray and black (found in the palette at 2, 4 and 8 bits);
 * returns cmap_initialized. */
int kvid_find_black_gray_white(kvid *fb);
/* The 16-bit components of working entry index (ignored above 255). */
void kvid_get_cmap_index(kvid *fb, unsigned int index, uint16_t *red, uint16_t *green, uint16_t *blue);
/* The top byte of an entry's component AND the channel's mask. */
unsigned int kvid_get_r_from_cmap_index(kvid *fb, unsigned int index);
unsigned int kvid_get_g_from_cmap_index(kvid *fb, unsigned int index);
unsigned int kvid_get_b_from_cmap_index(kvid *fb, unsigned int index);

/* ------------------------------------------------------------------------ */
/* Colour map device I/O and default palette                                 */
/* ------------------------------------------------------------------------ */

/* FBIOGETCMAP / FBIOPUTCMAP of fb->cmap; a refusal is reported, the
 * result is 1 regardless. */
int kvid_get_cmap(kvid *fb);
int kvid_set_cmap(kvid *fb);
/* Stores one working entry (index up to 255); no device write. */
void kvid_set_cmap_index(kvid *fb, unsigned int index, uint16_t red, uint16_t green, uint16_t blue);
/* Working red, green and blue to 0, then written. */
int kvid_clear_cmap(kvid *fb);
/* The saved palette written back; 0 without an initialised colour map. */
int kvid_set_cmap_to_was(kvid *fb);
/* A linear ramp per channel (first 256 levels), then written. */
int kvid_set_cmap_directcolor(kvid *fb);
/* The default palette of depth 1, 2, 4 or 8; written only when the colour
 * map is initialised (else 0). */
int kvid_set_cmap_utility(kvid *fb);
/* Binds and reads (saves) the device palette, then installs the default
 * one; a read that fails fails the initialisation (kvid_colours(3)). */
int kvid_init_cmap(kvid *fb);
/* Writes the saved entries back and ends the colour map; 0 when refused. */
int kvid_release_cmap(kvid *fb);
/* cmap.len records of red, green, blue, 0; saved as bmp_save_as saves (0744). */
int kvid_binfile_cmap(kvid *fb, const char *path);
/* Diagnostics: only their not-initialised message; result cmap_initialized. */
int kvid_dump_colors_struct(kvid *fb);
int kvid_dump_cmap_struct(kvid *fb);
int kvid_dump_cmap_values(kvid *fb);
int kvid_dump_cmap_was_values(kvid *fb);

/* ------------------------------------------------------------------------ */
/* Palette generators and colour adjustment                                  */
/* ------------------------------------------------------------------------ */

/* The pixel value of a hue on the 1530-step wheel, taken mod 1530. */
uint32_t kvid_rgb_hue(kvid *fb, unsigned int hue);
/* The hue lightened toward white: tint 0 is the pure hue, 255 white. */
uint32_t kvid_rgb_tint(kvid *fb, unsigned int hue, int tint);
/* The hue darkened toward black: 0 the hue, 255 black. */
uint32_t kvid_rgb_shade(kvid *fb, unsigned int hue, int shade);

/* The generators compose the working palette, and write it only when the
 * colour map is initialised (else 0). */
/* Ramps of 2^m levels (m: min_color_bits for grays, else the channel's
 * length) repeated over the palette; the device write's result. */
int kvid_set_cmap_grays(kvid *fb);
int kvid_set_cmap_reds(kvid *fb);
int kvid_set_cmap_greens(kvid *fb);
int kvid_set_cmap_blues(kvid *fb);
/* The hue wheel over entries 2 to len - 2; 0 black, 1 gray, 255 white. */
int kvid_set_cmap_hues(kvid *fb);
/* Three random sine waves over the palette. */
int kvid_set_cmap_smooth(kvid *fb);
/* 256 entries from random(), at every depth, then the black/gray/white search. */
int kvid_set_cmap_random(kvid *fb);
/* The colours of the encoders' layouts (3-3-2 at 8 bits); 0 above 8 bits. */
int kvid_set_cmap_reduction(kvid *fb);
/* Rotates entries first..last by steps, toward lower indices; 0 when
 * nothing is done. */
int kvid_cycle_cmap(kvid *fb, unsigned int first, unsigned int last, int steps);
/* Fills the visible screen with colour (a filled kvid_put_rectangle). */
int kvid_set_background(kvid *fb, uint32_t colour);

/* ------------------------------------------------------------------------ */
/* Bitmap font and text                                                      */
/* ------------------------------------------------------------------------ */

/* 256 glyphs of 8 rows, row 0 on top, bit 7 leftmost. Modifiable. */
extern unsigned char kvid_fontdata_8x8[2048];

/* Colours are pixel values, negative ones transparent; direction 0 upright,
 * 1 clockwise, 2 upside down, 3 transposed; nothing clipped (kvid_text(3)). */

/* Bits 7..0 of pattern as 8 * scale pixels; the coordinate after the run. */
int kvid_put_byte_pattern(kvid *fb, int pattern, int x, int y, int fg, int bg, int direction, int scale);
/* One 8s x 8s glyph; 0 when nothing was drawn. */
int kvid_put_ascii(kvid *fb, int code, int x, int y, int fg, int bg, int direction, int scale);
/* Every byte of text as its glyph; fb->initialized, with a message when 0. */
int kvid_put_string(kvid *fb, const char *text, int x, int y, int fg, int bg, int direction, int scale);
/* printf into kvid_put_string, cut at 1023 characters. */
int kvid_printf(kvid *fb, int x, int y, int fg, int bg, int direction, int scale, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 8, 9)))
#endif
    ;

/* ------------------------------------------------------------------------ */
/* Console and scalable fonts, UTF-8 text (kvid_fonts(3))                     */
/* ------------------------------------------------------------------------ */

/* A loaded font, owned by the caller until kvid_font_free. */
typedef struct kvid_font kvid_font;

/* A PSF1 or PSF2 console font file (.psf; .psf.gz when built with zlib);
 * null with a message when it cannot be read or is not such a font. */
kvid_font *kvid_font_load_psf(const char *path);
/* The same from size bytes of a PSF file in memory (copied). */
kvid_font *kvid_font_psf_from_memory(const void *data, size_t size);
/* A TrueType or OpenType font at pixel_size (1..1024) pixels per em, drawn
 * anti-aliased (needs FreeType); null with a message otherwise. */
kvid_font *kvid_font_load_ttf(const char *path, int pixel_size);
void kvid_font_free(kvid_font *font);
/* The box of the UTF-8 text at scale: width along the line, height across
 * it (the line height); 1, or 0 for a null font or text (both set to 0). */
int kvid_font_measure(const kvid_font *font, const char *utf8, int scale, int *width, int *height);
/* UTF-8 text in the font from its box's corner (x, y), laid out as by
 * kvid_put_string but without the thickening; fb->initialized. */
int kvid_put_text(kvid *fb, const kvid_font *font, const char *utf8, int x, int y, int fg, int bg, int direction,
                  int scale);

/* ------------------------------------------------------------------------ */
/* Console graphics mode                                                     */
/* ------------------------------------------------------------------------ */

/* Descriptor of /dev/tty0 during a call (never left open), and the console
 * mode found by the last kvid_tty_graphics. */
extern int tty;
extern int tty_mode_was;

/* Records the console mode in tty_mode_was and sets KD_GRAPHICS. */
int kvid_tty_graphics(void);
/* Sets the mode held in tty_mode_was (KD_TEXT before any kvid_tty_graphics). */
int kvid_tty_text(void);

/* ------------------------------------------------------------------------ */
/* Keyboard input                                                            */
/* ------------------------------------------------------------------------ */

/* Hot mode on standard input (no ICANON, no ECHO, O_NONBLOCK) and what to
 * put back. */
extern struct termios saved_termios;
extern int stdin_was;
extern int stdin_was_changed;

/* 1 when hot mode was entered now, 0 when in force or not a terminal. */
int kvid_set_kb_hot(void);
/* Leaves hot mode when in force; also runs at exit. */
void kvid_restore_kb(void);
/* The next waiting byte (1 to 255), 0 when none. */
int kvid_kb_hit(void);
/* Waits (polling every 5 ms) for a key and consumes it; 1. */
int kvid_wait_4_key(void);
/* Waits for a key; an escape sequence as 27 + (b2 << 8) + (b3 << 16). */
int kvid_get_key(void);
/* Reads a line with echo: at most len characters and a NUL in buf. */
int kvid_get_line(char *buf, int len);
/* Leave hot mode and read "%d" / "%f"; 0 when no number can be read. */
int kvid_get_int(void);
float kvid_get_float(void);
/* Leaves hot mode and reads one word into buf of KVID_GET_CHARS_SIZE bytes;
 * 1, or -1 at end of input. */
#define KVID_GET_CHARS_SIZE 256
int kvid_get_chars(char *buf);

/* ------------------------------------------------------------------------ */
/* Bitmap record and pixel codecs                                            */
/* ------------------------------------------------------------------------ */

typedef struct bmp bmp;

struct bmp {
    char magic[2];
    uint32_t file_size;
    uint32_t reserved;
    uint32_t image_offset;
    uint32_t header_size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bpp;
    uint32_t compression;
    uint32_t image_size;
    int32_t xppm;
    int32_t yppm;
    uint32_t colors_used;
    uint32_t colors_important;
    uint32_t black;
    uint32_t white;
    uint32_t gray;
    int fd;
    int bytes_per_line;
    int palette_size;
    uint8_t *data;                  /* palette followed by pixel rows; null when empty */
    uint32_t *palette;              /* entries 0x00RRGGBB at 8 bits and below */
    uint8_t *image;                 /* first pixel row */
    uint8_t **rows;
    uint16_t **rows16;
    uint32_t **rows32;
    /* The bitmap's slots: the library's own go through its rows directly. */
    uint32_t (*make_rgb)(int red, int green, int blue);
    int (*r_from_rgb)(uint32_t value);
    int (*g_from_rgb)(uint32_t value);
    int (*b_from_rgb)(uint32_t value);
    int (*put_pixel)(struct bmp *bmp, int x, int y, uint32_t value);
    uint32_t (*get_pixel)(struct bmp *bmp, int x, int y);
    uint32_t (*get_pixel_rgb)(struct bmp *bmp, int x, int y);
};

/* A new picture at 1, 4, 8, 16, 24 or 32 bpp (any other: exit(54)); does
 * not free what the record holds. 0 x 0 sizes make an empty bitmap. */
struct bmp *bmp_init(struct bmp *bmp, int width, int height, int bpp);
struct bmp *bmp_create(struct bmp *bmp, int width, int height, int bpp);
/* The seven per-depth functions for bmp->bpp; any other depth: exit(55). */
void bmp_set_functions(struct bmp *bmp);
/* Zero-filled storage and the row table (other depth: exit(10)); sizes that
 * do not fit leave the bitmap without storage (data null). */
void bmp_malloc(struct bmp *bmp);
/* black, white, gray from the palette; above 8 bpp nothing changes. */
struct bmp *bmp_find_black_gray_white(struct bmp *bmp);
/* Sets the image_size pixel bytes to the low 8 bits of byte; no storage: nothing. */
void bmp_clear(struct bmp *bmp, int byte);
/* Frees storage and row tables, nulls their pointers; other fields stay. Repeatable. */
void bmp_free(struct bmp *bmp);
/* Diagnostic hooks; they do nothing. */
void bmp_dump_header(struct bmp *bmp);
void bmp_dump_palette(struct bmp *bmp);
void bmp_dump_image(struct bmp *bmp);

/* Per-depth codecs: writers give 1 when stored, 0 outside or without
 * storage; the leftmost pixel of a byte in its high bits (kvid_bitmap(3)). */

uint32_t bmp_make_rgb__1bit(int red, int green, int blue);
/* The framebuffer's 16-colour index; a component outside 0..255 gives 0. */
uint32_t bmp_make_rgb__4bit(int red, int green, int blue);
uint32_t bmp_make_rgb__8bit(int red, int green, int blue);
uint32_t bmp_make_rgb_16bit(int red, int green, int blue);
uint32_t bmp_make_rgb_32bit(int red, int green, int blue);
int bmp_r_from_rgb_32bit(uint32_t value);
int bmp_g_from_rgb_32bit(uint32_t value);
int bmp_b_from_rgb_32bit(uint32_t value);
int bmp_r_from_rgb_16bit(uint32_t value);
int bmp_g_from_rgb_16bit(uint32_t value);
int bmp_b_from_rgb_16bit(uint32_t value);
int bmp_put_pixel__1bit(struct bmp *bmp, int x, int y, uint32_t value);
int bmp_put_pixel__4bit(struct bmp *bmp, int x, int y, uint32_t value);
int bmp_put_pixel__8bit(struct bmp *bmp, int x, int y, uint32_t value);
int bmp_put_pixel_16bit(struct bmp *bmp, int x, int y, uint32_t value);
int bmp_put_pixel_24bit(struct bmp *bmp, int x, int y, uint32_t value);
int bmp_put_pixel_32bit(struct bmp *bmp, int x, int y, uint32_t value);
uint32_t bmp_get_pixel__1bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel__4bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel__8bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel_16bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel_24bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel_32bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel_rgb__1bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel_rgb__4bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel_rgb__8bit(struct bmp *bmp, int x, int y);
uint32_t bmp_get_pixel_rgb_16bit(struct bmp *bmp, int x, int y);

/* ------------------------------------------------------------------------ */
/* Bitmap drawing and transforms                                             */
/* ------------------------------------------------------------------------ */

/* Drawing through the bitmap's own slots; y is the row in storage order
 * (row 0 the bottom row of a file); pixels outside are refused. */
/* Both ends included, in double precision; returns the line's length. */
double bmp_put_line(struct bmp *bmp, int x1, int y1, int x2, int y2, int colour);
/* The same line in single precision; the last pixel write's result. */
int bmp_put_line_fast(struct bmp *bmp, int x1, int y1, int x2, int y2, int colour);
/* To (x + length cos(angle), y + length sin(angle)), truncated. */
double bmp_put_ray(struct bmp *bmp, int x, int y, int colour, double length, double angle);
int bmp_put_ray_fast(struct bmp *bmp, int x, int y, int colour, double length, double angle);
/* Outline (filled 0) or filled, corners included. */
void bmp_put_rectangle(struct bmp *bmp, int x1, int y1, int x2, int y2, int colour, int filled);
/* Text as on the framebuffer, through the bitmap's slots; no message. */
int bmp_put_byte_pattern(struct bmp *bmp, int pattern, int x, int y, int fg, int bg, int direction, int scale);
int bmp_put_ascii(struct bmp *bmp, int code, int x, int y, int fg, int bg, int direction, int scale);
int bmp_put_string(struct bmp *bmp, const char *text, int x, int y, int fg, int bg, int direction, int scale);
/* kvid_put_text into a bitmap through its slots; 1, 0 without font, text
 * or pixel slots. */
int bmp_put_text(struct bmp *bmp, const kvid_font *font, const char *utf8, int x, int y, int fg, int bg,
                 int direction, int scale);
int bmp_printf(struct bmp *bmp, int x, int y, int fg, int bg, int direction, int scale, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 8, 9)))
#endif
    ;
/* Pastes src's top-left area into dst where the depths allow it. */
void bmp_into_bmp(struct bmp *dst, struct bmp *src);
/* Copies src into dst, setting dst up anew when the geometry differs;
 * returns dst->image. */
uint8_t *bmp_copy(struct bmp *dst, struct bmp *src);
/* Turns the picture upside down in place; returns bmp->image. */
uint8_t *bmp_flip(struct bmp *bmp);

/* ------------------------------------------------------------------------ */
/* BMP files                                                                 */
/* ------------------------------------------------------------------------ */

/* BMP files: read in the common variants (bit masks, RLE, 32 bits, OS/2
 * headers), written uncompressed at 1, 4, 8 and 24 bpp; refusals give 0 and
 * "\nkvid ERROR: (operation) path: reason" (kvid_bmp_file(3)). */
/* Opens path read-only into bmp->fd; 0 with a message on failure. */
int bmp_open_for_read(struct bmp *bmp, const char *path);
/* The 54 header bytes as they stand; 1 when 54 bytes were read. */
int bmp_read_file_header(struct bmp *bmp);
/* The file's colour table into the palette (1 above 8 bpp); 0 for a
 * refused file or without storage. */
int bmp_read_file_palette(struct bmp *bmp);
/* The file's rows into storage made for its size; 1 when all decoded. */
int bmp_read_file_image(struct bmp *bmp);
/* Loads a file, checked first; a refused file gives 0 with its reason and
 * nothing allocated. */
int bmp_from_file(struct bmp *bmp, const char *path);
/* Opens path write-only, 0766, truncated, its links checked as bmp_save_as
 * checks them; 0 with a message on failure. */
int bmp_open_for_write(struct bmp *bmp, const char *path);
/* The 16 header fields; 1 when header_size + 14 bytes were written. */
int bmp_write_file_header(struct bmp *bmp);
/* palette_size bytes of the palette in one write (1 also for none). */
int bmp_write_palette(struct bmp *bmp);
/* Each row with its padding (1, 4, 8, 24 bpp); 1 when image_size written. */
int bmp_write_image(struct bmp *bmp);
/* Writes a new file beside path and renames it over path once complete; no
 * link planted in a sticky directory is followed (kvid_bmp_file(3)). */
int bmp_save_as(struct bmp *bmp, const char *path);

/* ------------------------------------------------------------------------ */
/* Screen capture                                                            */
/* ------------------------------------------------------------------------ */

typedef struct kvid_rectangle {
    int32_t x1;
    int32_t y1;
    int32_t x2;                     /* inclusive; negative: the right edge */
    int32_t y2;                     /* inclusive; negative: the bottom edge */
    int32_t height;
    int32_t width;
} kvid_rectangle;

/* Normalises rect in place: negative ends the edges, corners ordered,
 * x2/y2 clipped, width and height set. */
void kvid_fix_rectangle(kvid_rectangle *rect, int max_x, int max_y);
/* Diagnostic hook; does nothing. */
void kvid_dump_rectangle(kvid_rectangle *rect);
/* Saves the screen rectangle (null: all) as a BMP file, 24 bpp above 8;
 * refused for empty rectangles and 1 and 2 bpp screens. */
int bmp_save_kvid_area_as(kvid *fb, const char *path, kvid_rectangle *rect);
/* The whole visible screen, xres x yres pixels. */
int bmp_save_kvid_as(kvid *fb, const char *path);
/* The colour map as palette entries in one write; 1 at 24 bpp. */
int bmp_write_palette_from_kvid(kvid *fb, struct bmp *bmp);
/* The rectangle's rows, bottom first, padded; 1 when image_size written. */
int bmp_write_image_from_kvid(kvid *fb, struct bmp *bmp, kvid_rectangle *rect);
/* The colour map into the palette; 0 with a message above 8 bpp. */
int bmp_palette_from_kvid(kvid *fb, struct bmp *bmp);
/* The screen as a bitmap (2, 15 bpp: exit(54)); row 0 is the top row. */
int bmp_from_kvid(kvid *fb, struct bmp *bmp);
/* The whole virtual screen as a bitmap, with copy its memory raw. */
void bmp_clone_kvid(kvid *fb, struct bmp *bmp, int copy);
/* The bitmap's pixels back to the start of the mapping; always 1. */
int bmp_clone_to_kvid(kvid *fb, struct bmp *bmp);

/* ------------------------------------------------------------------------ */
/* Showing bitmaps and streaming BMP files to the screen                     */
/* ------------------------------------------------------------------------ */

/* at is on the screen, area in the picture (y from its top row); both are
 * normalised and clipped in place; null: the whole screen or picture. */
/* The bitmap's palette into the colour map (written only when it changes);
 * 0 with a message above 8 bpp, deeper than the screen, or uninitialised. */
int bmp_palette_to_kvid(kvid *fb, struct bmp *bmp);
/* Draws area of the bitmap at (at.x1, at.y1), colour map prepared first;
 * 0 for an uninitialised record or a bitmap without storage. */
int bmp_to_kvid(kvid *fb, struct bmp *bmp, kvid_rectangle *at, kvid_rectangle *area);
/* Loads the file and shows it centred; 0 with a message on failure. */
int bmp_file_to_kvid_center(kvid *fb, const char *path);
/* Streaming: the file drawn row by row through a fixed buffer, never held
 * whole; a file cut short draws what is there and gives 0. */
/* The open file's palette into the colour map; 1 above 8 bpp. */
int bmp_file_palette_to_kvid_(kvid *fb, struct bmp *bmp);
/* Opens the file, reads its header and loads its palette; the AND of both. */
int bmp_file_palette_to_kvid(kvid *fb, const char *path);
/* Draws area of the open file at at; 1 and 2 bpp screens: 0. */
int bmp_file_image_to_kvid(kvid *fb, struct bmp *bmp, kvid_rectangle *at, kvid_rectangle *area);
/* Open, header, palette, pixels, close; the AND of the three. */
int bmp_file_area_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at, kvid_rectangle *area);
/* The whole picture at at; and at the screen's top-left corner. */
int bmp_file_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at);
int bmp_file_to_kvid(kvid *fb, const char *path);

/* ------------------------------------------------------------------------ */
/* Pictures scaled to the screen (kvid_scale.3)                              */
/* ------------------------------------------------------------------------ */

/* How: one of NONE, FIT, FILL, with any of the flags after them. Chosen here:
 * screens of 1 and 2 bpp are refused; at 8 bpp and below a paletted picture
 * brings its palette only unmixed (own size or NEAREST), else the reduced
 * palette; an interlaced PNG is held whole, up to 32 MB. */
#define KVID_SCALE_NONE 0x00     /* own size at at's corner, cut at at's edges */
#define KVID_SCALE_FIT 0x01      /* as large as fits in at, sides in proportion, centred */
#define KVID_SCALE_FILL 0x02     /* stretched over the whole of at */
#define KVID_SCALE_CENTRE 0x04   /* with NONE: centred in at; a larger picture shows its middle */
#define KVID_SCALE_NEAREST 0x08  /* nearest pixel, instead of area mean (shrinking) or bilinear (enlarging) */
#define KVID_SCALE_DITHER 0x10   /* Floyd-Steinberg error diffusion on screens of 8 bpp and below */
#define KVID_SCALE_DITHER_16 0x20 /* the same on 15 and 16 bpp screens */

/* Shows a bitmap in at (null: the whole screen; clipped as kvid_fix_rectangle
 * does) as `how` says. 1 when drawn; 0 with the reason as a message. */
int kvid_scale_bmp(kvid *fb, struct bmp *picture, const kvid_rectangle *at, int how);
/* The same for a BMP, PNG or JPEG file (known by its first bytes), decoded
 * row by row: memory of the order of the output's width, not the picture. */
int kvid_scale_file(kvid *fb, const char *path, const kvid_rectangle *at, int how);
/* The same for an open, seekable file; with why (why_size bytes) the reason
 * of a 0 goes there instead of standard error. */
int kvid_scale_fd(kvid *fb, int fd, const kvid_rectangle *at, int how, char *why, size_t why_size);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KVID_H */
