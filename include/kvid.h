/*
 * kvid: drawing on the Linux framebuffer device (/dev/fbN), and on DRM/KMS
 * devices (/dev/dri/cardN) through the same calls: such a path opens the
 * device as its master and shows the library's own dumb buffers; the record's
 * fix and var then describe the CRTC's mode (no mode switching), its depths
 * are the formats the primary plane lists (32: XRGB8888, 16: RGB565, 8: C8
 * with the gamma LUT as colour map, 24 and 15 where listed), a virtual area
 * of exactly two pages makes a second buffer, and panning to a page flips to
 * it at the next vblank, returning once it is shown. Release shows again
 * what the CRTC showed at open (the console) and drops master.
 *
 * Plain C interface, usable from C and C++. Records are caller-owned and must
 * be zero-filled before their first use. Functions return int 1 for success
 * and 0 for failure unless noted. Messages go to standard error (flushed);
 * device failures add a line naming the device on standard output.
 *
 * The library is single-threaded and takes no locks; the only asynchronous
 * entry is the signal trap installed by the first initialisation.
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
    /* The pixel slots. While they hold the library's own functions for the
     * depth, lines, rectangles, text, bitmaps and streamed files are written
     * as whole runs straight into memory, with the bytes one call per pixel
     * would leave; a function of the caller's own is called for every
     * pixel, in order (for make_rgb: as often as before). */
    uint32_t (*make_rgb)(struct kvid *fb, int red, int green, int blue);
    int (*put_pixel)(struct kvid *fb, int x, int y, uint32_t value);
    uint32_t (*get_pixel)(struct kvid *fb, int x, int y);
    /* Row stride in bytes: every row address and row size of the library
     * steps by it. It is fix.line_length when the device pads its rows, that
     * is when line_length is larger than the bytes of var.xres_virtual pixels
     * at the current depth (fractions of a byte dropped); otherwise it is
     * those bytes, and rows lie exactly xres_virtual pixels apart (at 1, 2
     * and 4 bits possibly a fraction of a byte). Set from fix and var at
     * initialisation and whenever the depth or the virtual size changes
     * (fix is read again then), and by kvid_make_mem_matrix. */
    uint32_t stride;
};

/* Open records by device number, and how many there are. */
extern kvid *valid_kvid[32];
extern int num_valid_kvid;

/* ------------------------------------------------------------------------ */
/* Device discovery, opening and mapping                                     */
/* ------------------------------------------------------------------------ */

/* 1 when path opens read-write (it is closed again). */
int kvid_dev_exists(const char *path);
/* kvid_dev_exists("/dev/fb<n>"); only that form is tried. A number of more
 * than eight characters does not fit the 16-byte path: it is reported as a
 * device that does not exist, without opening anything. */
int kvid_num_exists(int n);
/* Device number at the end of a path: the last two characters when the
 * second last is a digit, else the last one; 0 to 99. */
int kvid_name_to_num(const char *path);
/* Opens path O_RDWR into fb->fd (negative after a failure, when name and num
 * stay as they were); on success stores name and num. name holds 11
 * characters: of a longer path (/dev/graphics/fb0 on Android boards) it keeps
 * the last 11, which still end in the device number. */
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

/* Only the current depth's view (byte: 1, 2, 4, 8, 24; 16-bit: 15, 16;
 * 32-bit: 32) has tables, each of var.yres_virtual entries, owned by the
 * record. The pixel functions take var.yres_virtual as the tables' length:
 * after changing var by hand, rebuild them (the three calls below, in order).
 * Each returns fb->initialized; 0 also when a table cannot be allocated (the
 * view is then left without tables and the pixel functions touch nothing). */
/* Sets stride from fix.line_length and var, frees every memory table and
 * fills the current view's: row i starts i * stride bytes after mem (i *
 * xres_virtual pixels when the rows are not padded). */
int kvid_make_mem_matrix(kvid *fb);
/* Frees every screen table, clears the visible and off-screen pages (they
 * pointed into the old table) and allocates the current view's. */
int kvid_make_screen_matrix(kvid *fb);
/* Fills the screen table (rows moved right by xoffset) and sets the visible
 * page to entry yoffset. */
int kvid_find_screen(kvid *fb);
/* Clears the off-screen page pointers; nothing is allocated. */
int kvid_make_off_screen_matrix(kvid *fb);
/* Places the off-screen page: yres rows below the visible page when that page
 * fits in the virtual area, else yres rows above it when there is room, else
 * on the visible page itself. It always points into the screen table (0 when
 * the view has none). */
int kvid_find_off_screen(kvid *fb);
/* Asks the device for an xv x yv virtual area and rebuilds the tables (also
 * for the size found at start); offsets that would leave the visible area
 * outside the new one are moved to the last that fit. When the device refuses
 * or adjusts the size, writes "kvid ERROR: kvid_set_xy_virtual(fb, xv, yv)
 * FAILED" and returns 0; the tables then follow the size the device reports
 * (and release puts back the size found at start). A rebuild clears the
 * off-screen page. Signals from outside are held off while it runs; a request
 * that could be neither written nor read back leaves var as it was. */
int kvid_set_xy_virtual(kvid *fb, int xv, int yv);
/* Pans the display; an offset below 0 or past the virtual area keeps the old
 * one. The pages stay where they are (see kvid_swap_screens); only if the
 * device changed the virtual size with it are the tables rebuilt. Signals
 * from outside are held off while it runs; a request that could be neither
 * written nor read back leaves var as it was. */
int kvid_set_xy_offsets(kvid *fb, int xo, int yo);
/* Exchanges the visible and off-screen pages of all three views; always 1.
 * Before an off-screen page is found this leaves no visible page, and the
 * pixel functions draw nothing until the next swap. */
int kvid_swap_screens(kvid *fb);
/* Displays that show their buffer only once told what changed (a DRM/KMS
 * device whose driver wants DRM_IOCTL_MODE_DIRTYFB: virtio-gpu, udl, gud,
 * the small SPI panels; the driver's answer at init says so) get one dirty
 * rectangle after each drawing call of the library (lines, rectangles, text,
 * bitmaps, streamed files, clears and restores): the box the call drew in,
 * clipped to the shown page; nothing for a page not shown (its flip shows
 * it whole). A pixel written through a library pixel writer only adds to the
 * damage kept, which goes out with the next report, at kvid_flush, before a
 * page flip and at release. Writes made straight into fb->mem are not seen.
 * Elsewhere (fbdev, whose deferred I/O follows the writes, and DRM drivers
 * that scan the buffer out as written) all this costs one test per call.
 * kvid_flush sends the damage kept, or the whole visible page when none is
 * kept (after writes into memory); it does nothing elsewhere. A program that
 * ends without a release is flushed at exit. 1; 0 for a null or
 * uninitialised record (with the FB NOT INITIALIZED message) or when the
 * driver refuses. */
int kvid_flush(kvid *fb);
/* on 0: no report after each drawing call, the damage is kept (one bounding
 * rectangle) until kvid_flush, a page flip or the release; for callers who
 * draw a batch and flush once. on nonzero (the default): automatic again,
 * sending what was kept. Per device; nothing on fbdev. 1; 0 for a null or
 * uninitialised record (with the FB NOT INITIALIZED message) or when the
 * driver refuses what was kept. */
int kvid_set_auto_flush(kvid *fb, int on);

/* ------------------------------------------------------------------------ */
/* Initialisation, release and signal traps                                  */
/* ------------------------------------------------------------------------ */

/* Opens, maps and sets up fb (console to graphics mode for device 0, palette
 * and screen memory saved by save_mode 0/1/2) and registers it; nonzero when
 * initialised. A failure returns 0 and undoes what it did: console mode put
 * back, memory unmapped, device closed (fd -1). An unsupported depth ends the
 * process with status 55 after putting the console back and releasing every
 * record already open. It also fails, undone, when the device's palette
 * cannot be read (save modes 0 and 1: release could not put it back) and when
 * the row tables or the screen copy cannot be made (see kvid_save_mem).
 * Signals from outside (SIGINT, SIGTERM, ...) are held off while it runs.
 * Every kvid process takes an advisory lock (flock) on the device it opens;
 * when another process holds it, "kvid WARNING: FRAME BUFFER <path> IS IN
 * USE BY ANOTHER PROGRAM" is written and the initialisation goes on. */
int kvid_init_base(kvid *fb, const char *path, int save_mode);
/* kvid_init_base, its result as 1 or 0. */
int kvid_init_named(kvid *fb, const char *path, int save_mode);
/* Tries /dev/fb<n>, then /dev/fb/<n>; n up to 31. */
int kvid_init_num(kvid *fb, unsigned int n, int save_mode);
/* kvid_init_num for the number num_valid_kvid (the count, not a free slot). */
int kvid_init(kvid *fb, int save_mode);
/* Puts back depth, virtual size, offsets, screen memory, palette and console
 * mode, frees the row tables, unmaps and closes (fd -1, mem null) and
 * unregisters; 1 when everything was put back. The record ends released. A
 * depth refused while the virtual area is still the one grown at another
 * depth (too large for the memory at the old one) is asked again once the
 * old size is back. Device and console calls cut short by EINTR or EAGAIN are
 * tried again (up to five times), here, in the signal trap and wherever a
 * failed change is undone. A refused palette write and screen memory that
 * could not be written back (not mapped, or failing under the copy) make the
 * result 0; a copy never saved (save mode 2) does not. */
int kvid_release(kvid *fb);
/* Changes the depth and rebuilds mapping, palette and tables; the earlier
 * mapping is unmapped before the new one is made. A depth the device does
 * not take as asked (refused, or rounded to another) writes "kvid ERROR:
 * kvid_set_bpp(fb, bpp) FAILED", returns 0 and asks the old mode back; so
 * does a mode that cannot be written or read back. When the fixed
 * information or the memory cannot be had at the new depth, the old mode,
 * functions, mapping and tables are put back and the result is 0. A
 * depth the device takes but that has no pixel functions ends the process
 * with status 55 after every open record is released (this one from the
 * depth taken), so the device and console are left as they were found. */
int kvid_set_bpp(kvid *fb, unsigned int bpp);
/* Fills make_rgb, put_pixel, get_pixel for var.bits_per_pixel; exit(55) at an
 * unsupported depth. */
void kvid_set_functions(kvid *fb);
/* Installs kvid_terminate for SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP,
 * SIGTTIN, SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS, once per process; while
 * the trap runs, signals from outside wait. */
void kvid_set_sig_traps(void);
/* The signal trap: releases every registered record, writes a line end to
 * standard output (with write(2), so output still buffered in stdio comes
 * after it, when exit flushes) and ends with exit(sig), so exit handlers run
 * (the keyboard restore among them). Release here uses async-signal-safe calls only: device
 * calls, memcpy, write(2) for messages, no free() (the process is ending; the
 * blocks stay referenced). exit() itself may meet state the signal
 * interrupted (an atexit handler that needs the allocator, a lock held by the
 * interrupted code), so it is guarded: a fault or abort during the exit
 * handlers, or exit handlers still running after 2 s, end the process at once
 * with _exit(sig). Either way the status is the signal number. A SIGSEGV or
 * SIGBUS while screen memory is written back (memory shorter than the device
 * claims, a mapping made read-only) ends that copy only: "kvid ERROR:
 * RESTORING SCREEN MEMORY FAILED (SIGBUS)", and console mode and palette are
 * still put back. */
void kvid_terminate(int sig);
/* "SIGINT" and the like for the trapped signals and SIGABRT; "NO_SIG" else. */
const char *kvid_sig_num_to_name(unsigned int sig);

/* ------------------------------------------------------------------------ */
/* Screen memory save, restore and clear                                     */
/* ------------------------------------------------------------------------ */

/* Saves by save_mode into data_was (library-owned): 0 the whole memory, 1 the
 * virtual area's size from the first visible pixel (cut at mem_end), 2
 * nothing. The first visible pixel is placed by var's offsets, where screen[0]
 * points after a table rebuild. Returns 0, with data_was null, when the copy
 * cannot be made: "kvid ERROR: SAVING SCREEN MEMORY FAILED (OUT OF MEMORY)",
 * or "(SIGBUS)" / "(SIGSEGV)" when the device memory fails under the copy. */
int kvid_save_mem(kvid *fb);
/* Write data_was back (whole memory / from the first visible pixel), at most
 * the bytes saved and never past mem_end, then free it. 0 with "kvid ERROR:
 * RESTORING SCREEN MEMORY FAILED (NOT MAPPED)" / "(SIGBUS)" / "(SIGSEGV)" when
 * the memory is not mapped or fails under the copy (the rest is skipped). */
int kvid_restore_mem(kvid *fb);
int kvid_restore_screen(kvid *fb);
/* Zero bytes (pixel value 0): whole memory, visible page, off-screen page,
 * a page-sized area at (xo, yo) of the virtual area (its rows one stride
 * apart); each row's visible bytes, not its padding; never past mem_end nor
 * past the row table. The three page clears end the process with exit(333)
 * (status 77) at an unsupported depth. A page clear without its page (no
 * off-screen page found, or swapped away) writes nothing and returns 0. */
int kvid_clear_mem(kvid *fb);
int kvid_clear_screen(kvid *fb);
int kvid_clear_off_screen(kvid *fb);
int kvid_clear_screen_at_offsets(kvid *fb, unsigned int xo, unsigned int yo);
/* Raw dumps without header; the file is created 0744 (less the umask) and
 * truncated. The screen map is yres visible rows' worth of bytes (xres at 8
 * bits, xres*4 at 32, xres/8 at 1) read contiguously from screen[0] (or
 * screen16[0], screen32[0]), cut at mem_end; on padded rows (see stride) it
 * is each visible row's bytes in turn, so the padding stays out. */
int kvid_binfile_mem_map(kvid *fb, const char *path);
int kvid_binfile_screen_map(kvid *fb, const char *path);
/* Diagnostic entry points: print nothing; the first reports an uninitialised
 * record. Result: fb->initialized. */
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

/* Writers and readers of the visible page (screen[y]), one pair per depth;
 * depth 15 uses the 16-bit pair. Sub-byte pixels: the leftmost in the low
 * bits of its byte. 16 and 32 bits: one unit in the machine's byte order.
 * 24 bits: the value's three low bytes, least significant first (the value
 * is in the device's encoding, as make_rgb gives it), whatever the offsets.
 * Writers do not clip: a pixel lands wherever its row runs on to, and is
 * dropped only when a byte of it lies outside the mapped memory, its row is
 * not in the screen table, or (below 8 bits) x is negative; always 1. On a
 * record without row tables (never initialised, or released) they touch no
 * memory. Readers give the value cut to the depth's bits, or 0 on a record
 * that is not initialised, for x or y not below the virtual size (compared
 * unsigned) or outside the table or the mapping. */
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

/* All three draw through fb->put_pixel only, without clipping, and return 1
 * when every pixel write returned 1. Meant for an initialised record. */
/* Line from (x1, y1) to (x2, y2), both ends included; a sloped line uses a
 * single-precision slope and a truncated intercept, so it may sit one pixel
 * off its end points. */
int kvid_put_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour);
/* Line from (x, y) to the point at length pixels in direction angle
 * (radians; 0 points right, positive angles turn clockwise on the screen),
 * that end point rounded to the nearest pixel, halves up. */
int kvid_put_ray(kvid *fb, int x, int y, uint32_t colour, float length, float angle);
/* Rectangle with opposite corners (x1, y1), (x2, y2), both included; filled
 * non-zero fills it row by row, 0 draws the outline. */
int kvid_put_rectangle(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour, int filled);

/* ------------------------------------------------------------------------ */
/* Channel layout and colour encoding                                        */
/* ------------------------------------------------------------------------ */

/* Fills the channel masks (top `length` bits of an 8-bit component; 0 for a
 * length of 0 or above 8), shifts (offset + length), min_color_bits and
 * max_color_bits (transparency counts) from var; always 1. */
int kvid_get_sizeof_colors(kvid *fb);
/* Encoders of 8-bit components (0-255) into a pixel value; make_rgb holds the
 * current depth's. 1 bit (also depth 2): 1 when red + green + blue >= 384.
 * 4 bits: index of the 16-colour layout (bit 0 blue, 1 green, 2 red, 3
 * bright), 0 for a component outside 0-255. 8 bits: red 7-5, green 4-2,
 * blue 1-0. 16 bits: each component's top bits at its channel. 32 bits (also
 * 24): components at the channel offsets, transparency all ones when the
 * mode has an 8-bit transparency channel. Shifts past 31 give 0. */
uint32_t kvid_make_rgb__1bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb__4bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb__8bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb_16bit(kvid *fb, int red, int green, int blue);
uint32_t kvid_make_rgb_32bit(kvid *fb, int red, int green, int blue);
/* Sets white, gray and black: fixed values at 1, 15, 16 and at 24, 32 or any
 * other depth; at 2, 4 and 8 the brightest, nearest to mid gray and darkest
 * of the first cmap.len (at most 256) working entries, lower index on ties,
 * gray unchanged when no entry is nearer than the farthest possible. Returns
 * cmap_initialized. */
int kvid_find_black_gray_white(kvid *fb);
/* The 16-bit components of working entry index (ignored above 255); entries
 * of an msb_right channel are kept right-aligned and are given back whole. */
void kvid_get_cmap_index(kvid *fb, unsigned int index, uint16_t *red, uint16_t *green, uint16_t *blue);
/* The top byte of an entry's 16-bit component (as kvid_get_cmap_index gives
 * it, so right-aligned entries too), AND the channel's mask; 0 above 255. */
unsigned int kvid_get_r_from_cmap_index(kvid *fb, unsigned int index);
unsigned int kvid_get_g_from_cmap_index(kvid *fb, unsigned int index);
unsigned int kvid_get_b_from_cmap_index(kvid *fb, unsigned int index);

/* ------------------------------------------------------------------------ */
/* Colour map device I/O and default palette                                 */
/* ------------------------------------------------------------------------ */

/* FBIOGETCMAP / FBIOPUTCMAP of fb->cmap (len entries of the arrays it aims
 * at); a refusal is reported, and the result is 1 regardless. A transfer of
 * no entries (cmap.len 0, a true-colour mode) is not made, so drivers have
 * nothing to refuse. A write of more than 16 entries refused as invalid is
 * made again with 16 (at true colour DRM's fbdev emulation holds only the
 * console's 16-entry pseudo palette); that stands only when the device then
 * reads back the other entries as they were sent. */
int kvid_get_cmap(kvid *fb);
int kvid_set_cmap(kvid *fb);
/* Stores one working entry (index up to 255, right-aligned where a channel
 * has msb_right); no device write. */
void kvid_set_cmap_index(kvid *fb, unsigned int index, uint16_t red, uint16_t green, uint16_t blue);
/* Working red, green, blue to 0, then written. Without an initialised colour
 * map the working arrays are what is written. */
int kvid_clear_cmap(kvid *fb);
/* Working palette := saved palette (not transp), then written; 0 when the
 * colour map is not initialised. */
int kvid_set_cmap_to_was(kvid *fb);
/* Linear ramp per channel over 2^length entries, then written (the working
 * arrays when the colour map is not initialised). A channel longer than 8
 * bits gets the first 256 levels of its ramp: entry i = i * 0xFFFF / (2^L-1). */
int kvid_set_cmap_directcolor(kvid *fb);
/* Default palette of depth 1, 2, 4 or 8 and its black, gray, white; written
 * only when the colour map is initialised (else 0). */
int kvid_set_cmap_utility(kvid *fb);
/* Binds and reads the device palette (saved for save modes 0, 1), then the
 * default palette or the direct-colour ramps. Save modes 0 and 1 read all 256
 * entries into the saved arrays (a later depth change may write them all; a
 * device with a shorter map gives those it holds), so a true-colour mode
 * (cmap.len 0) has its palette saved too. When that read fails it is
 * reported, nothing is written or initialised, and the result is 0 (the
 * initialisation fails): nothing may be drawn over a palette release could
 * not put back. The one exception: a true-colour mode whose device refuses
 * the read as invalid holds no colour map (simplefb); cmap_was_saved is then
 * 0 and release writes nothing, and a later depth change to a mode with a
 * palette saves the device's palette first (kvid_set_bpp gives 0 when it
 * cannot). Save mode 2 reads cmap.len entries, 0 included, and reports a
 * refusal. */
int kvid_init_cmap(kvid *fb);
/* Writes the 256 saved entries back when there are some (the device takes
 * those it holds, see kvid_set_cmap); ends the colour map. 0, with the
 * message, when the device refuses the write. */
int kvid_release_cmap(kvid *fb);
/* cmap.len records of red, green, blue, 0 (masked 8-bit components); the file
 * is created 0744 (less the umask) and truncated. */
int kvid_binfile_cmap(kvid *fb, const char *path);
/* Diagnostics: print only their not-initialised message; result
 * cmap_initialized. */
int kvid_dump_colors_struct(kvid *fb);
int kvid_dump_cmap_struct(kvid *fb);
int kvid_dump_cmap_values(kvid *fb);
int kvid_dump_cmap_was_values(kvid *fb);

/* ------------------------------------------------------------------------ */
/* Palette generators and colour adjustment                                  */
/* ------------------------------------------------------------------------ */

/* Pixel value (through fb->make_rgb) of a position on the 1530-step hue wheel
 * (red, yellow, green, cyan, blue, magenta at multiples of 255), taken mod 1530. */
uint32_t kvid_rgb_hue(kvid *fb, unsigned int hue);
/* The hue lightened toward white: tint 0 is the pure hue, 255 white. */
uint32_t kvid_rgb_tint(kvid *fb, unsigned int hue, int tint);
/* The hue darkened toward black: shade 0 is the hue (falling channels one
 * lower than kvid_rgb_hue), 255 black. */
uint32_t kvid_rgb_shade(kvid *fb, unsigned int hue, int shade);

/* The generators compose the working palette always, but write it to the
 * device and set white, gray and black only once the colour map is
 * initialised (else they return 0). Above 8 bits per pixel they compose the
 * 256 entries that exist, not 2^depth. */
/* Ramps of 2^m levels, repeated over the palette: m is min_color_bits for
 * grays, else the channel's length (lengths above 16 count as 16); white =
 * 2^m - 1, gray = white / 2, black = 0. Result: the device write's.
 * min_color_bits counts the transparency channel, so in a mode without one
 * the gray ramp has a single level: every entry black, white = gray = 0. */
int kvid_set_cmap_grays(kvid *fb);
int kvid_set_cmap_reds(kvid *fb);
int kvid_set_cmap_greens(kvid *fb);
int kvid_set_cmap_blues(kvid *fb);
/* Entries 2 to len - 2 walk the hue wheel; 0 black, 1 mid gray, 255 white,
 * and black = 0, gray = 1, white = 255 (also below 8 bits, where index 255
 * lies outside the device's palette). Above 8 bits the 256-entry walk of
 * depth 8 is used. */
int kvid_set_cmap_hues(kvid *fb);
/* Three random sine waves (kvid_random_01) over the palette, then the
 * black/gray/white search. A palette length of 0 (true colour) is taken as
 * 256 for the wave frequency. */
int kvid_set_cmap_smooth(kvid *fb);
/* 256 entries from random(), at every depth, then the black/gray/white search. */
int kvid_set_cmap_random(kvid *fb);
/* The colours of the encoders' index layouts (1, 2, 4 bits; 3-3-2 at 8 bits
 * and above). Above 8 bits only the working palette is set and 0 returned. */
int kvid_set_cmap_reduction(kvid *fb);
/* Rotates red, green and blue of entries first..last (either order) by steps,
 * positive toward lower indices; one device write. Indices above 255 count as
 * 255; steps of any size are taken modulo the range length. 0 when nothing
 * is done (not initialised, steps 0, an empty range). */
int kvid_cycle_cmap(kvid *fb, unsigned int first, unsigned int last, int steps);
/* Fills the visible screen with colour (a filled kvid_put_rectangle). */
int kvid_set_background(kvid *fb, uint32_t colour);

/* ------------------------------------------------------------------------ */
/* Bitmap font and text                                                      */
/* ------------------------------------------------------------------------ */

/* 256 glyphs of 8 rows, row 0 on top, bit 7 leftmost. Modifiable. */
extern unsigned char kvid_fontdata_8x8[2048];

/* Colours are pixel values of the current depth; a negative one is
 * transparent (the pixel underneath is read and written back). Direction 0
 * upright, 1 turned clockwise, 2 upside down, 3 transposed; other values as 0.
 * Scale is the size of a font pixel. Nothing is clipped: the pixel writers
 * drop what falls outside the mapped memory; positions are worked out without
 * overflow, and pixels beyond the int range are dropped, not wrapped round. */

/* Bits 7..0 of pattern as a run of 8 * scale pixels from (x, y): to the right,
 * or downwards for directions 1 and 3. Returns the coordinate after the run,
 * held to the int range (x or y when scale <= 0). Does nothing without both
 * pixel slots, and then returns x or y. */
int kvid_put_byte_pattern(kvid *fb, int pattern, int x, int y, int fg, int bg, int direction, int scale);
/* One 8s x 8s glyph with its corner at (x, y) (its bottom row at y in
 * direction 2). Returns the last run's result; 0 when nothing was drawn, as
 * for a code outside 0..255 or a record without pixel slots. */
int kvid_put_ascii(kvid *fb, int code, int x, int y, int fg, int bg, int direction, int scale);
/* Every byte of text as its glyph (no control characters), each drawn scale
 * times one pixel further across the line, so 9s - 1 pixels thick. Returns
 * fb->initialized; a null or uninitialised record is refused with a message. */
int kvid_put_string(kvid *fb, const char *text, int x, int y, int fg, int bg, int direction, int scale);
/* Formats like printf and draws it with kvid_put_string; output longer than
 * 1023 characters is cut there. Flushes standard output first. */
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
/* UTF-8 text in the font from its box's corner (x, y), as kvid_put_string
 * lays text (directions, scale, negative colours transparent), without the
 * thickening; see kvid_fonts(3). fb->initialized, or 0 with a message. */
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

/* Hot mode on standard input: ICANON and ECHO off, VMIN 1, VTIME 0, file
 * status flags O_NONBLOCK alone. These hold what to put back and whether it
 * is in force. */
extern struct termios saved_termios;
extern int stdin_was;
extern int stdin_was_changed;

/* 1 when hot mode was entered now (typed-ahead input is discarded), 0 when
 * already in force or stdin is not a terminal ("\nkvid ERROR: not a
 * terminal" via perror). Registers kvid_restore_kb with atexit once per
 * process, not on every entry, so entering it in a loop takes no memory. */
int kvid_set_kb_hot(void);
/* Leaves hot mode when in force; otherwise does nothing. Also runs at exit,
 * including after the signal trap. */
void kvid_restore_kb(void);
/* The next waiting byte (1 to 255), 0 when none or at end of input. Enters
 * hot mode first when not in force (reads stdin as it is if that fails). */
int kvid_kb_hit(void);
/* Waits (polling every 5 ms) for a key and consumes it; returns 1. At end
 * of input, as after a hang-up, it goes on polling. */
int kvid_wait_4_key(void);
/* Waits for a key; an escape sequence comes back as 27 + (second byte << 8)
 * + (third byte << 16), a missing byte as 0. */
int kvid_get_key(void);
/* Reads keys with echo up to the line end (10, not stored); byte 8 steps
 * back. Stores at most len characters and a NUL: buf must hold len + 1
 * bytes. The key after len characters ends the line and is dropped. */
int kvid_get_line(char *buf, int len);
/* Leave hot mode and read "%d" / "%f" from stdin. When no number can be read
 * they return 0 and drop the rest of that input line; 0 also at end of input. */
int kvid_get_int(void);
float kvid_get_float(void);
/* Leaves hot mode and reads one word: at most KVID_GET_CHARS_SIZE - 1
 * characters and a NUL, so buf must hold KVID_GET_CHARS_SIZE bytes; the rest
 * of a longer word is the next word. Returns 1, or -1 (EOF) at end of input. */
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
    /* As with the framebuffer record's slots: while these hold the
     * library's own functions, drawing into the bitmap and reading it for a
     * transfer go through its rows directly; the caller's own see every
     * pixel. */
    uint32_t (*make_rgb)(int red, int green, int blue);
    int (*r_from_rgb)(uint32_t value);
    int (*g_from_rgb)(uint32_t value);
    int (*b_from_rgb)(uint32_t value);
    int (*put_pixel)(struct bmp *bmp, int x, int y, uint32_t value);
    uint32_t (*get_pixel)(struct bmp *bmp, int x, int y);
    uint32_t (*get_pixel_rgb)(struct bmp *bmp, int x, int y);
};

/* A new width x height picture at 1, 4, 8, 16, 24 or 32 bpp (any other: exit(54)):
 * header fields, functions, zero-filled storage, black/gray/white. Does not free
 * storage the record holds (bmp_free first). Sizes beyond 32 bits: no storage.
 * A width or height of 0 makes an empty bitmap: no pixel can be written, it
 * shows nothing, and it is not saved (files of that size are refused). */
struct bmp *bmp_init(struct bmp *bmp, int width, int height, int bpp);
struct bmp *bmp_create(struct bmp *bmp, int width, int height, int bpp);
/* Installs the seven per-depth functions for bmp->bpp; any other depth: exit(55). */
void bmp_set_functions(struct bmp *bmp);
/* One zero-filled block of palette_size + image_size bytes and the row table of
 * the depth (other depth: exit(10)). If the rows do not fit image_size, a size
 * is negative, 16/32-bit rows would be misaligned (palette_size not a multiple
 * of 2/4) or an allocation fails, the bitmap is left without storage (data
 * null), so every pixel access is refused. */
void bmp_malloc(struct bmp *bmp);
/* black, white, gray from the first colors_used palette entries (never more
 * than the palette holds, nor than 2^bpp); above 8 bpp nothing changes. */
struct bmp *bmp_find_black_gray_white(struct bmp *bmp);
/* Sets the image_size pixel bytes to the low 8 bits of byte; no storage: nothing. */
void bmp_clear(struct bmp *bmp, int byte);
/* Frees storage and row tables, nulls their pointers; other fields stay. Repeatable. */
void bmp_free(struct bmp *bmp);
/* Diagnostic hooks; they do nothing. */
void bmp_dump_header(struct bmp *bmp);
void bmp_dump_palette(struct bmp *bmp);
void bmp_dump_image(struct bmp *bmp);

/* Per-depth codecs. Writers return 1 when the pixel was stored, 0 outside the
 * bitmap (x, y compared unsigned) or without storage; readers give 0 then.
 * 1- and 4-bit rows hold the leftmost pixel in the high bits. The index colour
 * readers give the palette entry 0x00RRGGBB, 0 for an index past the palette. */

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

/* All drawing goes through the bitmap's own slots, so it works at every depth;
 * x is the column and y the row in storage order (row 0 is the bottom row of a
 * picture loaded from a file). Pixels outside the bitmap are refused. Colours
 * are pixel values of the bitmap's depth. */
/* Line from (x1, y1) to (x2, y2), both ends included. The minor coordinate is
 * the truncated intercept plus the truncated product t * slope (not rounded as
 * on the framebuffer), in double precision. Returns the length
 * sqrt(dx^2 + dy^2), the squares summed in 64 bits. */
double bmp_put_line(struct bmp *bmp, int x1, int y1, int x2, int y2, int colour);
/* The same line in single precision (it may end a pixel off its end point);
 * returns the last pixel write's result: 1 only when the last pixel was inside. */
int bmp_put_line_fast(struct bmp *bmp, int x1, int y1, int x2, int y2, int colour);
/* Line from (x, y) to (x + length cos(angle), y + length sin(angle)), each
 * coordinate truncated; angle in radians. Results as the two lines above. */
double bmp_put_ray(struct bmp *bmp, int x, int y, int colour, double length, double angle);
int bmp_put_ray_fast(struct bmp *bmp, int x, int y, int colour, double length, double angle);
/* Outline (filled 0) or filled rectangle with corners (x1, y1), (x2, y2)
 * included, drawn with bmp_put_line_fast. */
void bmp_put_rectangle(struct bmp *bmp, int x1, int y1, int x2, int y2, int colour, int filled);
/* Text as on the framebuffer (same font, directions, scale, negative colours
 * transparent), through the bitmap's slots; a transparent pixel outside the
 * bitmap reads as 0. bmp_put_byte_pattern returns the coordinate after the
 * run when its last pixel was inside, else its start; bmp_put_ascii,
 * bmp_put_string and bmp_printf the last run's / glyph's result, 0 when
 * nothing was drawn (empty text, scale <= 0, a code outside 0..255, a record
 * without slots). No initialisation test, no message. bmp_printf flushes
 * standard output and cuts its text at 1023 characters. */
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
/* Pastes src's top-left area (the smaller width and height) into dst at the
 * same place: indices (and src's palette entries, as many as dst's palette
 * holds) into a 1/4/8-bit dst from a paletted src no deeper; colours into a
 * 16, 24 or 32-bit dst from any src. Other pairs, or a record without
 * storage, do nothing. dst's black, white and gray are not recomputed. */
void bmp_into_bmp(struct bmp *dst, struct bmp *src);
/* Copies src's palette and pixels into dst; when depth, width or height
 * differ, or dst has no storage, dst is freed and set up anew (a new header).
 * With equal geometry the copy never goes past dst's palette or pixel storage
 * (nor src's). A src without storage, or dst itself, copies nothing.
 * Returns dst->image. */
uint8_t *bmp_copy(struct bmp *dst, struct bmp *src);
/* Turns the picture upside down in place (row y <-> row height - 1 - y), row
 * by row, without a copy of the picture. Returns bmp->image (null without
 * storage). */
uint8_t *bmp_flip(struct bmp *bmp);

/* ------------------------------------------------------------------------ */
/* BMP files                                                                 */
/* ------------------------------------------------------------------------ */

/* BMP files. Read: the 40-byte info header and its longer V2-V5 forms, and
 * the OS/2 12-byte header (3-byte palette entries); BI_RGB at 1, 4, 8, 16
 * (5-5-5), 24 and 32 bpp; BI_BITFIELDS / BI_ALPHABITFIELDS and V4/V5 masks at
 * 16 and 32 bpp (any masks of contiguous bits: 5-6-5, 5-5-5, 4-4-4-4,
 * 8-8-8-8 with or without alpha); RLE8 and RLE4 with their end-of-line,
 * end-of-picture and move escapes (runs past the row or the picture are
 * dropped, pixels no code reaches are index 0). Rows bottom first, or top
 * first for a negative height (uncompressed files only). In memory a 16-bit
 * bitmap is always 5-6-5 (other masks are converted to the nearest 5-6-5
 * value, alpha dropped); a 32-bit bitmap holds 0xAARRGGBB: AA is the file's
 * alpha channel where its masks give one, the fourth byte as stored in a
 * BI_RGB file, else 0 (showing ignores it). Written: the 40-byte header,
 * uncompressed, at 1, 4, 8 and 24 bpp.
 * Refused, with a line "\nkvid ERROR: (operation) path: reason" on standard
 * error: empty pictures (width or height 0: "width 0", "height 0"), other
 * depths, compressions, header sizes (13-39) and OS/2 2.x codings, masks that
 * are not one run of bits or overlap, compressed rows stored top first,
 * headers and palettes cut short, pixel arrays past the end of the file,
 * pictures whose rows leave 32 bits, and compressed pictures whose storage
 * (pixels and row table) exceeds 256 bytes per byte of their data plus 4 MiB
 * ("picture too large for its compressed data"). */
/* Opens path read-only into bmp->fd; on failure perror("\nkvid ERROR: opening
 * bmp file for reading failed") and 0. */
int bmp_open_for_read(struct bmp *bmp, const char *path);
/* The 54 header bytes, one read per field, values as they stand; derives
 * bytes_per_line and palette_size (image_offset - 54; -1 when either does not
 * fit an int). 1 when 54 bytes were read. */
int bmp_read_file_header(struct bmp *bmp);
/* At 8 bpp and below reads the file's colour table (as bmp_from_file finds
 * it) into the palette, never more than palette_size bytes, missing entries 0;
 * 0 when the file is refused or of another depth. Above, reads nothing and
 * gives 1 at 16, 24 and 32 bpp. Then bmp_find_black_gray_white. 0 without
 * storage. */
int bmp_read_file_palette(struct bmp *bmp);
/* Decodes the file's rows into the bitmap as bmp_from_file does, when the
 * record's storage was made for the file's width, height and depth; 1 when
 * every row was decoded. 0 without such storage or for a refused file. */
int bmp_read_file_image(struct bmp *bmp);
/* Loads a file. The header is read once and checked against itself and the
 * file's length; a refused file (see above, and uncompressed pixel rows
 * missing from the file: "truncated at row K of H") gives 0 with its reason,
 * the file closed and nothing allocated. Loaded after putting the fields
 * right: any image_size (0 included) is taken as height x bytes_per_line; a
 * negative height (top row first) becomes positive with row 0 the bottom row;
 * at 8 bpp and below the palette is the entries between the info header (and
 * masks) and the pixel array, stored as the depth's whole table (missing
 * entries black) with colors_used at most the entries read. The record then
 * describes the picture as held and as bmp_save_as writes it: header_size 40,
 * compression 0, image_offset and file_size of that layout. Compressed data
 * that ends before the picture does gives 0 with the reason and the rows
 * decoded so far (bmp_free it). Above 8 bpp black, gray and white are the
 * depth's fixed values, as bmp_init gives them. */
int bmp_from_file(struct bmp *bmp, const char *path);
/* Opens path write-only, created 0766 (before the umask) and truncated; on
 * failure perror("\nkvid ERROR: opening bmp file for writing failed") and 0. */
int bmp_open_for_write(struct bmp *bmp, const char *path);
/* The record's 16 header fields; 1 when header_size + 14 bytes were written
 * (so 0 for a header_size other than 40). fd 0: nothing written, 0. */
int bmp_write_file_header(struct bmp *bmp);
/* palette_size bytes of the palette in one write (1 also for none). */
int bmp_write_palette(struct bmp *bmp);
/* At 1, 4, 8, 24 bpp each row with its zero padding in one write; 1 when
 * image_size bytes were written. 16 and 32 bpp: nothing, 1 only for image_size 0. */
int bmp_write_image(struct bmp *bmp);
/* Open, header, palette, image, close: the AND of the step results. The
 * descriptor is closed and fd set to -1 by bmp_save_as and bmp_from_file.
 * Refused before any file is opened (0, with the reason): depths other than
 * 1, 4, 8, 24 ("16-bit pictures are not written"), a header_size other than
 * 40, a bitmap without storage, an empty picture ("width 0", "height 0").
 * The file is written beside path and renamed over it once every byte is
 * written; a save failing part way removes it and leaves an existing file as
 * it was (0, with the reason). The result is what an open with O_TRUNC would
 * give: a new file 0766 before the umask, an existing one keeping its mode
 * (and owner where that can be given), a symbolic link still leading to the
 * file it led to (hard links are not kept). A path that is no regular file
 * (a device, a pipe), or whose directory takes no new file, is written in
 * place, truncated, as before. */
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

/* Normalises rect in place: negative x1/y1 become 0, negative x2/y2 the
 * maxima; corners ordered; x2/y2 clipped (x1/y1 are not); width and height set.
 * A rectangle wholly right of or below the screen ends with width or height < 1. */
void kvid_fix_rectangle(kvid_rectangle *rect, int max_x, int max_y);
/* Diagnostic hook; does nothing. */
void kvid_dump_rectangle(kvid_rectangle *rect);
/* Saves the screen rectangle (normalised in place; null: the whole screen) as
 * a BMP file: at 1, 4, 8 bpp with the colour map as palette, else 24 bpp with
 * each channel decoded from the mode's bitfields. Refused before the file is
 * opened (0, with the reason): an empty rectangle, 1 and 2 bpp screens. The
 * file is written and put in place as bmp_save_as does. Rows outside the
 * mapping are written black. */
int bmp_save_kvid_area_as(kvid *fb, const char *path, kvid_rectangle *rect);
/* The whole visible screen, xres x yres pixels. */
int bmp_save_kvid_as(kvid *fb, const char *path);
/* The colour map as colors_used palette entries (blue, green, red, 0) to
 * bmp->fd in one write; 1 when palette_size bytes were written; 24 bpp: 1. */
int bmp_write_palette_from_kvid(kvid *fb, struct bmp *bmp);
/* The rectangle's rows, bottom first, each in one write with its padding;
 * 1 when image_size bytes were written. bmp must have the file depth of the
 * screen (1, 4, 8 as the screen, else 24): any other gives 0, nothing written. */
int bmp_write_image_from_kvid(kvid *fb, struct bmp *bmp, kvid_rectangle *rect);
/* The colour map into the palette (storage made when missing); 0 with a
 * message above 8 bpp. */
int bmp_palette_from_kvid(kvid *fb, struct bmp *bmp);
/* bmp_init at the screen's size and depth (2, 15 bpp: exit(54)), then every
 * pixel as the screen's get_pixel gives it (at 8 to 32 bpp rows that lie in
 * the mapping are copied whole); bitmap row 0 is the screen's top row. Always 1. */
int bmp_from_kvid(kvid *fb, struct bmp *bmp);
/* A bitmap of the whole virtual screen; with copy, the framebuffer memory
 * copied raw, at most image_size bytes and never past the mapping. When the
 * device pads its rows past the bitmap's packed rows, row by row instead,
 * each row's pixel bytes without the padding. */
void bmp_clone_kvid(kvid *fb, struct bmp *bmp, int copy);
/* The bitmap's pixel storage back to the start of the mapping, at most
 * image_size bytes and never past the mapping; row by row, one stride apart
 * and the padding left alone, on padded rows (as bmp_clone_kvid). Always 1. */
int bmp_clone_to_kvid(kvid *fb, struct bmp *bmp);

/* ------------------------------------------------------------------------ */
/* Showing bitmaps and streaming BMP files to the screen                     */
/* ------------------------------------------------------------------------ */

/* Rectangles: at on the screen, area in picture coordinates (y from the top
 * row of the picture); both are normalised and clipped in place by the rules
 * of kvid_fix_rectangle, the area cut to the size of at, so nothing is drawn
 * past the screen's right or bottom edge or wrapped into the next row. An
 * area wholly right of or below the picture draws nothing. A null rectangle
 * stands for the whole screen or picture. */
/* Bitmap palette (2^bpp entries, components x 256; entries its storage lacks
 * are black) into the colour map, written to the device unless the mode is
 * true colour (no entries); then black/gray/white. Above 8 bpp: message, 0.
 * Deeper than the screen: message, reduced palette installed, 0. An
 * uninitialised record: message, 0. The device's colour map is written only
 * when it would change: a palette this call wrote last time, with no
 * colour-map write by the library since (any record) and the mode the same,
 * is not written again (a change another program made in between is not
 * seen). */
int bmp_palette_to_kvid(kvid *fb, struct bmp *bmp);
/* Draws area of the bitmap with its corner at (at.x1, at.y1), after the
 * colour map is prepared (reduced palette when the screen is 8 bpp or less
 * and shallower than the bitmap, else bmp_palette_to_kvid). Pixels: the index
 * when a 4/8 bpp screen is as deep as the paletted bitmap (8 on 8: whole rows
 * copied), else the screen's
 * make_rgb of the colour (palette entry, decoded 16-bit pixel, 0xRRGGBB) -
 * on 24 and 32 bpp screens too, so every channel layout shows the right
 * colours. 1/2 bpp screens, and 16/32-bit bitmaps on 4 bpp screens, draw
 * nothing. 1; 0 for an uninitialised record (with a message) or a bitmap
 * without storage (nothing touched). An empty bitmap (width or height 0, as
 * bmp_init makes them) touches nothing, colour map included, and gives 1. */
int bmp_to_kvid(kvid *fb, struct bmp *bmp, kvid_rectangle *at, kvid_rectangle *area);
/* Loads the file (bmp_from_file) and shows it centred; a picture larger than
 * the screen starts at the corner and is cut. 0 with a message when the
 * record is not initialised (the file is not opened) or the file does not
 * load (the loader's reason, then "\nkvid ERROR: BITMAP FILE %s NOT FOUND"). */
int bmp_file_to_kvid_center(kvid *fb, const char *path);
/* Streaming: every file bmp_from_file loads streams too, with the same
 * pixels. The header is read and checked once per call (a refused file: 0
 * with its reason, nothing drawn, colour map unchanged); each stored row of
 * the area is decoded into one row buffer (a row of the picture's width) and
 * drawn, the file read through a fixed 4 KB buffer, so memory is of the order
 * of one row whatever the picture's height. Compressed files are decoded from
 * the start of their pixels, rows below the area passed over. A file cut
 * inside its pixel rows draws the pixels whose bytes are there, then gives 0
 * with "truncated at row K of H". */
/* The palette of the file open in bmp (2^bpp entries: the file's colour
 * table, the entries it lacks black, as the loader has them) into the working
 * palette; written to the device when the screen is at least as deep (and not
 * true colour); then black/gray/white. 1 above 8 bpp (nothing read); 0 for a
 * refused file or a failed read (device not written). */
int bmp_file_palette_to_kvid_(kvid *fb, struct bmp *bmp);
/* Opens the file, reads its header and loads its palette; the AND of both. */
int bmp_file_palette_to_kvid(kvid *fb, const char *path);
/* Draws area of the file open in bmp at at, bottom stored row first: indices
 * on 4/8 bpp screens (an 8-bit file on an 8 bpp screen row by row straight
 * into screen memory), else make_rgb of the colour-map colour of the index;
 * 16-, 24- and 32-bit pixels as make_rgb of their colour (3-3-2 codes at 8
 * bpp). Screens of 4, 8, 15, 16, 24, 32 bpp; 1 and 2 bpp screens draw nothing
 * and give 0, with the reason. A screen shallower than the file gets the reduced palette
 * afterwards. 1 when every row of the area was decoded. */
int bmp_file_image_to_kvid(kvid *fb, struct bmp *bmp, kvid_rectangle *at, kvid_rectangle *area);
/* Open, header, palette, pixels, close; the AND of the three. A header read
 * short draws nothing. An uninitialised record: message, the file unopened. */
int bmp_file_area_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at, kvid_rectangle *area);
/* The whole picture at at; and at the screen's top-left corner. */
int bmp_file_to_kvid_at(kvid *fb, const char *path, kvid_rectangle *at);
int bmp_file_to_kvid(kvid *fb, const char *path);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KVID_H */
