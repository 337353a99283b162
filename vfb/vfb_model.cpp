// The simulated driver, after the kernel's drivers/video/fbdev/vfb.c
// (check_var, set_par, pan_display) and the core that calls it
// (fbmem.c fb_set_var, fb_pan_display; fbcmap.c colour-map transfers),
// generalised by a per-device configuration.
#include "vfb_model.h"

#include "kernel_cmap.h"
#include "vfb_sys.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/statfs.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace kvid_vfb {

namespace {

// A state record of the given magic and size, refused with its reason.
bool read_file(const char *path, void *data, uint32_t magic, uint32_t size) {
    // A file that cannot be opened fails silently, while one that opens and is refused gets a line
    // on stderr, because the path is handed on.
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = read_state_file(fd, path, data, magic, size);
    sys_close(fd);
    return ok;
}

// Writes the record in place from offset 0 without O_TRUNC, so the file is not emptied before the
// new bytes are there. Success needs both the whole record written and the length cut to it.
bool write_file(const char *path, const void *data, size_t size) {
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t put = pwrite(fd, data, size, 0);
    // A longer record left by another build would be refused for its tail.
    bool cut = ftruncate(fd, static_cast<off_t>(size)) == 0;
    sys_close(fd);
    return put == static_cast<ssize_t>(size) && cut;
}

}  // namespace

StateHeader state_header(uint32_t magic, uint32_t size) { return StateHeader{magic, kLayoutVersion, size, kByteOrder}; }

// Null means the record is usable. The order of the tests matters: the length comes first because
// the caller passes a zeroed header for a short read, and the byte order comes before the magic,
// or a swapped record would be called foreign. The reasons that carry numbers live in one static
// buffer, which the next such refusal overwrites.
const char *state_refusal(const StateHeader &h, size_t size_read, uint32_t magic, uint32_t size) {
    static char why[160];
    if (size_read < sizeof h) return "the record is cut short";
    if (h.magic == __builtin_bswap32(magic) || (h.magic == magic && h.byte_order == __builtin_bswap32(kByteOrder)))
        return "it was written in the other byte order (big-endian against little-endian)";
    if (h.magic != magic) return "it is not a state record of kvid-vfb";
    // In such a record the second word equals the number of bytes read. This has to be tested
    // before the layout version, or that size would be reported as a version number.
    if (h.version == size_read) return "it was made by an older kvid-vfb (a raw record, before layout versions)";
    if (h.version != kLayoutVersion || h.byte_order != kByteOrder) {
        snprintf(why, sizeof why, "it has layout version %u; this kvid-vfb reads version %u", h.version, kLayoutVersion);
        return why;
    }
    // Both sizes count: h.size is what the writer claimed, size_read what the file holds, which is
    // size + 1 for a file with a tail.
    if (h.size != size || size_read != size) {
        snprintf(why, sizeof why, "its record has %u bytes; this kvid-vfb's have %u", h.size, size);
        return why;
    }
    return nullptr;
}

// Fills the caller's buffer before judging it, so on false the buffer may hold part of a refused
// record and must not be used. A null path keeps the refusal silent. The reads give their own
// offsets and leave the descriptor's position alone.
bool read_state_file(int fd, const char *path, void *state, uint32_t magic, uint32_t size) {
    ssize_t got = pread(fd, state, size, 0);
    StateHeader h{};
    if (got >= static_cast<ssize_t>(sizeof h)) memcpy(&h, state, sizeof h);
    // One byte past the record tells a longer record from this one.
    char more;
    // For a record of 100 bytes, a file of 100 counts as 100, one of 150 as 101 and one of 60 as
    // 60. A failed read counts as 0 and ends as "cut short".
    size_t have = got < 0 ? 0 : static_cast<size_t>(got) + (pread(fd, &more, 1, size) == 1 ? 1 : 0);
    const char *why = state_refusal(h, have, magic, size);
    if (why && path) {
        char line[4096 + 256];
        int n = snprintf(line, sizeof line, "kvid-vfb: %s cannot be used: %s (make the device directory again)\n",
                         path, why);
        if (n > 0) {
            // snprintf returns the length the full text would have had, so a clipped line is
            // written as sizeof line - 1 bytes, without its terminator.
            ssize_t ignored = write(2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
            (void)ignored;
        }
    }
    return !why;
}

// Copied field by field, because the kernel's struct has unsigned long addresses whose width
// follows the architecture, while the stored record keeps one layout. The memset leaves reserved
// fields and padding at zero.
fb_fix_screeninfo to_kernel(const Fix &f) {
    fb_fix_screeninfo k;
    memset(&k, 0, sizeof k);
    memcpy(k.id, f.id, sizeof k.id);
    k.smem_start = static_cast<unsigned long>(f.smem_start);
    k.smem_len = f.smem_len;
    k.type = f.type;
    k.type_aux = f.type_aux;
    k.visual = f.visual;
    k.xpanstep = f.xpanstep;
    k.ypanstep = f.ypanstep;
    k.ywrapstep = f.ywrapstep;
    k.line_length = f.line_length;
    k.mmio_start = static_cast<unsigned long>(f.mmio_start);
    k.mmio_len = f.mmio_len;
    k.accel = f.accel;
    k.capabilities = f.capabilities;
    return k;
}

void default_cmap(uint32_t len, uint16_t *red, uint16_t *green, uint16_t *blue) {
    kvid_kernel_cmap::fill(len, red, green, blue);
}

namespace {

// Clears msb_right too, so a caller that wants it set must do so after its last set_field.
void set_field(fb_bitfield &f, uint32_t offset, uint32_t length) {
    f.offset = offset;
    f.length = length;
    f.msb_right = 0;
}

// Channel bitfields of a checked request, per depth and layout.
void set_bitfields(const Config &cfg, fb_var_screeninfo *var) {
    uint32_t bpp = var->bits_per_pixel;
    bool bgr = cfg.layout != LayoutRGB;
    // Read before the next line clears it: at 16 bits in the kernel layout, a request with a
    // transparency length selects 5-5-5 with one alpha bit.
    uint32_t asked_transp = var->transp.length;
    set_field(var->transp, 0, 0);
    if (bpp <= 8) {
        // vfb reports 8-bit fields at 1 and 8; at 2 and 4 the index width.
        uint32_t len = (bpp == 2 || bpp == 4) ? bpp : 8;
        // An indexed pixel is one number, so all three channels cover the same bits from offset 0.
        set_field(var->red, 0, len);
        set_field(var->green, 0, len);
        set_field(var->blue, 0, len);
    } else if (bpp == 15 || bpp == 16) {
        bool five = bpp == 15 || cfg.rgb555;
        bool alpha = false;
        if (cfg.layout == LayoutKernel && bpp == 16 && asked_transp) five = alpha = true;
        uint32_t g = five ? 5 : 6;
        // The outer channel sits above green's end: with 6 green bits it starts at 5 + 6 = 11,
        // with 5 at 10. In BGR order red and blue trade places, and an alpha bit takes the free
        // bit 15.
        set_field(var->red, bgr ? 0 : 5 + g, 5);
        set_field(var->green, 5, g);
        set_field(var->blue, bgr ? 5 + g : 0, 5);
        if (alpha) set_field(var->transp, 15, 1);
    } else {
        set_field(var->red, bgr ? 0 : 16, 8);
        set_field(var->green, 8, 8);
        set_field(var->blue, bgr ? 16 : 0, 8);
        if (bpp == 32 && (cfg.transparency || cfg.layout == LayoutKernel)) set_field(var->transp, 24, 8);
    }
    // Done last, since each set_field above has put msb_right back to 0.
    uint32_t msb = cfg.msb_right ? 1 : 0;
    var->red.msb_right = var->green.msb_right = var->blue.msb_right = var->transp.msb_right = msb;
}

// The smallest depth the device takes at or above the request; 0: none.
uint32_t round_depth(const Config &cfg, uint32_t bpp) {
    // Bit d - 1 of depths stands for depth d. With depths 1, 8, 16 and 24, a request for 17 gives
    // 24 and one for 25 gives 0. A request of 0 counts as 1, and one above 32 skips the loop and
    // gives 0.
    for (uint32_t d = bpp < 1 ? 1 : bpp; d <= 32; ++d)
        if (cfg.depths & (1u << (d - 1))) return d;
    return 0;
}

// Derives the fixed part (line length and visual) from dev.var and dev.cfg, so it has to run after
// a new mode is stored there, as put_var and create_device do.
void set_par(DeviceState &dev) {
    uint32_t bpp = dev.var.bits_per_pixel;
    switch (dev.cfg.driver) {
        case DriverDrm: return;  // the framebuffer's pitch and format stay
        case DriverClcd:
        case DriverCirrus:
            // Both truncate: a 1-bit row of 61 pixels is 7 bytes on cirrusfb.
            dev.fix.line_length = dev.var.xres_virtual * bpp / 8;
            if (dev.cfg.driver == DriverCirrus && bpp == 1)
                dev.fix.visual = FB_VISUAL_MONO10;
            else
                dev.fix.visual = bpp <= 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
            return;
        default: break;
    }
    // A configured visual holds at every depth; only kDriverVisual lets the depth choose.
    if (dev.cfg.visual != kDriverVisual)
        dev.fix.visual = dev.cfg.visual;
    else
        dev.fix.visual = bpp == 1 ? FB_VISUAL_MONO01 : bpp <= 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    dev.fix.line_length = static_cast<uint32_t>(line_length(dev.cfg, dev.var.xres_virtual, bpp));
}

// The driver's own pan (vfb_pan_display).
int driver_pan(const DeviceState &dev, const fb_var_screeninfo *var) {
    // The DRM helper's atomic check refuses a plane moved off its CRTC.
    if (dev.cfg.driver == DriverDrm) return var->xoffset || var->yoffset ? -ENOSPC : 0;
    // No test of its own here: pan_display has already applied the step and range checks.
    if (dev.cfg.driver == DriverCirrus) return 0;
    if (var->vmode & FB_VMODE_YWRAP) {
        // A wrapped picture may start on any row of the virtual area, since it continues at the
        // top, but it cannot be moved sideways.
        if (var->yoffset >= dev.var.yres_virtual || var->xoffset) return -EINVAL;
    } else {
        // Summed in 64 bits so that a huge offset cannot wrap round to a small one. The sizes are
        // those of the mode in use, not the ones in the request.
        if (static_cast<uint64_t>(var->xoffset) + dev.var.xres > dev.var.xres_virtual ||
            static_cast<uint64_t>(var->yoffset) + dev.var.yres > dev.var.yres_virtual)
            return -EINVAL;
    }
    return 0;
}

// fb_mode_is_equal over fb_var_to_videomode: the timings of two modes.
bool same_video_mode(const fb_var_screeninfo &a, const fb_var_screeninfo &b) {
    // Depth, virtual size, offsets and the vmode bits outside FB_VMODE_MASK are left out, so two
    // requests that differ only there count as the same mode.
    return a.xres == b.xres && a.yres == b.yres && a.pixclock == b.pixclock && a.hsync_len == b.hsync_len &&
           a.vsync_len == b.vsync_len && a.left_margin == b.left_margin && a.right_margin == b.right_margin &&
           a.upper_margin == b.upper_margin && a.lower_margin == b.lower_margin && a.sync == b.sync &&
           (a.vmode & FB_VMODE_MASK) == (b.vmode & FB_VMODE_MASK);
}

}  // namespace

// Starts from kernel_config and overrides what differs, so a new default there reaches these
// drivers too. A depth d is bit d - 1: 1u << 31 alone means 32 bits only.
Config driver_config(Driver driver, uint32_t smem_len) {
    Config cfg = kernel_config(smem_len);
    cfg.driver = driver;
    cfg.transparency = 0;
    cfg.layout = LayoutRGB;
    if (driver == DriverDrm) {
        cfg.depths = 1u << 31;
        cfg.cmap_write_max = 16;  // the DRM helper's pseudo palette at true colour
    }
    if (driver == DriverClcd) cfg.depths = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 7) | (1u << 15) | (1u << 31);
    if (driver == DriverCirrus) cfg.depths = (1u << 0) | (1u << 7) | (1u << 15) | (1u << 23);
    return cfg;
}

// The zeroed rest has meaning: an empty id lets create_device pick the driver's name,
// cmap_write_max 0 sets no limit in put_cmap, and cmap_transp 0 keeps the transparency map out of
// both transfers. A smem_len of 0 makes create_device work out the size.
Config kernel_config(uint32_t smem_len) {
    Config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.depths = kKernelDepths;
    cfg.layout = LayoutKernel;
    cfg.transparency = 1;
    cfg.visual = kDriverVisual;
    cfg.line_align = 4;
    cfg.smem_len = smem_len;
    cfg.cmap_len = 256;
    cfg.forms = 1;
    return cfg;
}

uint64_t line_length(const Config &cfg, uint32_t xres_virtual, uint32_t bpp) {
    // A 15-bit pixel is stored in 16 bits.
    uint64_t bits = bpp == 15 ? 16 : bpp;
    // Rounded up to whole bytes, then to line_align: 9 pixels at 24 bits are 27 bytes, and 28 with
    // an alignment of 4. An alignment of 0 or 1 adds nothing. The 64-bit result lets callers
    // multiply by the height before comparing.
    uint64_t bytes = (static_cast<uint64_t>(xres_virtual) * bits + 7) / 8;
    if (cfg.line_align > 1) bytes = (bytes + cfg.line_align - 1) / cfg.line_align * cfg.line_align;
    return bytes;
}

namespace {

// vfb_check_var.
int vfb_check_var(const DeviceState &dev, fb_var_screeninfo *var) {
    // A console update keeps the offsets now in use, whatever the request says.
    if (var->vmode & FB_VMODE_CONUPDATE) {
        var->vmode |= FB_VMODE_YWRAP;
        var->xoffset = dev.var.xoffset;
        var->yoffset = dev.var.yoffset;
    }
    // Matters for create_device, which calls check_var directly; put_var has refused sizes below 8
    // before it gets here.
    if (!var->xres) var->xres = 1;
    if (!var->yres) var->yres = 1;
    if (var->xres > var->xres_virtual) var->xres_virtual = var->xres;
    if (var->yres > var->yres_virtual) var->yres_virtual = var->yres;
    uint32_t bpp = round_depth(dev.cfg, var->bits_per_pixel);
    if (!bpp) return -EINVAL;
    var->bits_per_pixel = bpp;
    // Must come before the offset test: with xres <= xres_virtual <= kMaxRes, the subtraction
    // there cannot go below zero, and the sums after it cannot overflow.
    if (var->xres_virtual > kMaxRes || var->yres_virtual > kMaxRes) return -EINVAL;
    if (var->xoffset > kMaxRes - var->xres || var->yoffset > kMaxRes - var->yres) return -EINVAL;
    // The virtual area grows to hold the offset instead of refusing it: 640 visible pixels at
    // offset 100 in a 640 wide area make it 740 wide.
    if (var->xres_virtual < var->xoffset + var->xres) var->xres_virtual = var->xoffset + var->xres;
    if (var->yres_virtual < var->yoffset + var->yres) var->yres_virtual = var->yoffset + var->yres;
    // Tested only now, when depth and virtual size are final, because the steps above may have
    // raised each of them.
    if (line_length(dev.cfg, var->xres_virtual, bpp) * var->yres_virtual > dev.cfg.smem_len) return -ENOMEM;
    set_bitfields(dev.cfg, var);
    return 0;
}

void set_channels(fb_var_screeninfo *var, uint32_t red_offset, uint32_t red_length, uint32_t green_offset,
                  uint32_t green_length, uint32_t blue_offset, uint32_t blue_length) {
    set_field(var->red, red_offset, red_length);
    set_field(var->green, green_offset, green_length);
    set_field(var->blue, blue_offset, blue_length);
}

// drm_fb_helper_check_var: the mode is the DRM framebuffer's, fixed; a
// request that fits in it is answered with it, in the framebuffer's format.
int drm_check_var(const DeviceState &dev, fb_var_screeninfo *var) {
    var->pixclock = 0;
    const uint32_t width = dev.var.xres_virtual, height = dev.var.yres_virtual, bpp = dev.var.bits_per_pixel;
    // Asking for less is fine: a lower depth or smaller virtual size is raised to the
    // framebuffer's below, while the visible size stays as asked. Only asking for more is refused.
    if (var->bits_per_pixel > bpp || var->xres > width || var->yres > height || var->xres_virtual > width ||
        var->yres_virtual > height)
        return -EINVAL;
    var->xres_virtual = width;
    var->yres_virtual = height;
    const fb_bitfield *f[] = {&var->red, &var->green, &var->blue, &var->transp};
    bool unset = true;
    // All four channels must be zero for the format to count as empty; one filled field means the
    // caller chose a format, which then has to match exactly.
    for (const fb_bitfield *b : f) unset = unset && !b->offset && !b->length && !b->msb_right;
    if (unset) {  // the core's answer to programs that leave the format empty
        var->red = dev.var.red;
        var->green = dev.var.green;
        var->blue = dev.var.blue;
        var->transp = dev.var.transp;
    }
    var->bits_per_pixel = bpp;
    auto same = [](const fb_bitfield &a, const fb_bitfield &b) {
        return a.offset == b.offset && a.length == b.length && a.msb_right == b.msb_right;
    };
    // Runs after the empty format was filled in, so such a request passes here as long as its
    // grayscale matches.
    if (var->grayscale != dev.var.grayscale || !same(var->red, dev.var.red) || !same(var->green, dev.var.green) ||
        !same(var->blue, dev.var.blue) || !same(var->transp, dev.var.transp))
        return -EINVAL;
    return 0;
}

// clcdfb_check (the board's), the memory check, then clcdfb_set_bitfields
// for a PL111 whose panel pads take 4-4-4, 5-5-5-1, 5-6-5 and 8-8-8 in both
// channel orders.
int clcd_check_var(const DeviceState &dev, fb_var_screeninfo *var) {
    // Rounds the width up to a multiple of 16 and the height to an even number, so 641 x 481
    // becomes 656 x 482; the limits below apply to the rounded size. The virtual size is forced to
    // the visible one, as there is no panning.
    var->xres_virtual = var->xres = (var->xres + 15) & ~15u;
    var->yres_virtual = var->yres = (var->yres + 1) & ~1u;
    auto out = [](uint32_t v, uint32_t lo, uint32_t hi) { return v < lo || v > hi; };
    if (out(var->right_margin, 6, 256) || out(var->left_margin, 6, 256) || out(var->hsync_len, 6, 256) ||
        var->xres > 4096 || var->lower_margin > 255 || var->upper_margin > 255 || var->vsync_len > 32 ||
        var->yres > 1024)
        return -EINVAL;
    if (var->grayscale != dev.var.grayscale || (var->vmode & FB_VMODE_MASK) != FB_VMODE_NONINTERLACED)
        return -EINVAL;
    var->nonstd = 0;
    var->accel_flags = 0;
    // In the driver's own 32-bit arithmetic.
    if (var->xres_virtual * var->bits_per_pixel / 8 * var->yres_virtual > dev.fix.smem_len) return -EINVAL;
    const uint32_t bpp = var->bits_per_pixel;
    set_field(var->transp, 0, 0);
    var->red.msb_right = var->green.msb_right = var->blue.msb_right = 0;
    if (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8) {
        set_channels(var, 0, bpp, 0, bpp, 0, bpp);
        return 0;
    }
    uint32_t green;
    // At 16 bits the green length asked for picks the format: 4 or 5 is taken as it is, anything
    // else means 6.
    if (bpp == 16)
        green = var->green.length == 4 || var->green.length == 5 ? var->green.length : 6;
    else if (bpp == 32)
        green = 8;
    else
        return -EINVAL;
    // Red and blue share this width. A green of 4 gives 4-4-4 with the upper channel at 8; a green
    // of 6 gives 5-6-5 with it at 11.
    const uint32_t other = bpp == 32 ? 8 : green >= 5 ? 5 : 4;
    // Blue at 0 when asked for or when red at 0 is not; else red at 0.
    if (var->blue.offset == 0 || var->red.offset != 0)
        set_channels(var, other + green, other, other, green, 0, other);
    else
        set_channels(var, 0, other, other, green, other + green, other);
    return 0;
}

// cirrusfb_check_var. Offsets beyond the virtual area become one less than
// the largest that fits, which is -1 (wrapped) for a virtual area of the
// visible size: the kernel's own answer, kept.
int cirrus_check_var(const DeviceState &dev, fb_var_screeninfo *var) {
    switch (var->bits_per_pixel) {
        case 1: set_channels(var, 0, 1, 0, 1, 0, 1); break;
        case 8: set_channels(var, 0, 8, 0, 8, 0, 8); break;
        case 16: set_channels(var, 11, 5, 5, 6, 0, 5); break;
        case 24: set_channels(var, 16, 8, 8, 8, 0, 8); break;
        default: return -EINVAL;
    }
    // The number of pixels the memory holds at this depth: 4 MiB at 16 bits is 2097152. The
    // product is taken in 64 bits because memory of 512 MiB or more, counted in bits, does not fit
    // in 32.
    const uint32_t pixels = static_cast<uint32_t>(static_cast<uint64_t>(dev.fix.smem_len) * 8 / var->bits_per_pixel);
    if (var->xres_virtual < var->xres) var->xres_virtual = var->xres;
    // A virtual height of all ones asks for as many rows as fit. The width was raised to the
    // visible one just before, so the division uses the final value: 2097152 pixels at 640 wide
    // give 3276 rows.
    if (var->yres_virtual == ~0u) var->yres_virtual = pixels / var->xres_virtual;
    if (var->yres_virtual < var->yres) var->yres_virtual = var->yres;
    if (var->xres_virtual * var->yres_virtual > pixels) return -EINVAL;
    if (var->xoffset > var->xres_virtual - var->xres) var->xoffset = var->xres_virtual - var->xres - 1;
    if (var->yoffset > var->yres_virtual - var->yres) var->yoffset = var->yres_virtual - var->yres - 1;
    set_field(var->transp, 0, 0);
    // Counts scanned lines, not picture rows: 640 rows in a doubled mode are 1280 lines and
    // refused, while an interlaced mode counts half its rows, rounded up.
    uint32_t yres = var->yres;
    if (var->vmode & FB_VMODE_DOUBLE)
        yres *= 2;
    else if (var->vmode & FB_VMODE_INTERLACED)
        yres = (yres + 1) / 2;
    if (yres >= 1280) return -EINVAL;
    var->accel_flags = FB_ACCELF_TEXT;
    return 0;
}

}  // namespace

// Adjusts the request in place to what the driver would set and leaves the device alone. After an
// error the request may already be partly changed.
int check_var(const DeviceState &dev, fb_var_screeninfo *var) {
    switch (dev.cfg.driver) {
        case DriverDrm: return drm_check_var(dev, var);
        case DriverClcd: return clcd_check_var(dev, var);
        case DriverCirrus: return cirrus_check_var(dev, var);
        default: return vfb_check_var(dev, var);
    }
}

// Sets a mode in a fixed order: the configured rule, the driver's check, then the store, set_par
// and the pan. The caller's struct comes back with the adjusted values, and the device changes
// only when everything before the store has passed.
int put_var(DeviceState &dev, fb_var_screeninfo *var) {
    var->activate &= ~FB_ACTIVATE_KD_TEXT;
    for (const ModeRule &rule : dev.rules) {
        // The first active rule that matches wins, and the break ends the search. A when_bpp of 0
        // matches every depth.
        if (!rule.active || (rule.when_bpp && rule.when_bpp != var->bits_per_pixel)) continue;
        if (rule.refuse) return -rule.refuse;
        if (rule.bpp) var->bits_per_pixel = rule.bpp;
        if (rule.xres_virtual) var->xres_virtual = rule.xres_virtual;
        if (rule.yres_virtual) var->yres_virtual = rule.yres_virtual;
        // Offsets use ~0u for "leave alone", because 0 is an offset a rule may want to force;
        // sizes and depth use 0 for that.
        if (rule.xoffset != ~0u) var->xoffset = rule.xoffset;
        if (rule.yoffset != ~0u) var->yoffset = rule.yoffset;
        break;
    }
    // Invalidating a mode of the mode list: refused for the mode in use;
    // the list itself is not modelled.
    if (var->activate & FB_ACTIVATE_INV_MODE) return same_video_mode(dev.var, *var) ? -EINVAL : 0;
    // Compared after the rules have changed the request. An identical mode succeeds without
    // recomputing anything, unless the caller forces it.
    if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&dev.var, var, sizeof *var)) return 0;
    if (var->xres < 8 || var->yres < 8) return -EINVAL;
    if (static_cast<uint64_t>(var->xres) * var->yres > 0xffffffffu ||
        static_cast<uint64_t>(var->xres_virtual) * var->yres_virtual > 0xffffffffu)
        return -EINVAL;
    int ret = check_var(dev, var);
    if (ret) return ret;
    // Checked again because the driver's check may have changed these sizes.
    if (var->xres_virtual < var->xres || var->yres_virtual < var->yres) return -EINVAL;
    // A test request ends here: the caller sees the adjusted mode and the device keeps its old
    // one.
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW) return 0;
    dev.var = *var;
    set_par(dev);
    // A copy, so that pan_display does not read its request from the struct it writes. Its result
    // is dropped: the new mode stands even where the pan is refused, as it is for DriverClcd.
    fb_var_screeninfo now = dev.var;
    pan_display(dev, &now);
    return 0;
}

// Moves the visible part within the virtual area. The offsets in dev.var change only after both
// the generic checks and driver_pan have agreed.
int pan_display(DeviceState &dev, const fb_var_screeninfo *var) {
    uint32_t yres = dev.var.yres;
    int err = 0;
    if (var->yoffset > 0) {
        if (var->vmode & FB_VMODE_YWRAP) {
            // A step of 0 means the device cannot move that way, so only offset 0 passes. With
            // wrapping, yres becomes 0 to widen the range test below: 480 rows in a virtual 960
            // allow offsets to 480 without it, and to 959 with it once driver_pan has refused 960.
            if (!dev.fix.ywrapstep || var->yoffset % dev.fix.ywrapstep)
                err = -EINVAL;
            else
                yres = 0;
        } else if (!dev.fix.ypanstep || var->yoffset % dev.fix.ypanstep) {
            err = -EINVAL;
        }
    }
    if (var->xoffset > 0 && (!dev.fix.xpanstep || var->xoffset % dev.fix.xpanstep)) err = -EINVAL;
    // The core compares in unsigned arithmetic, as the kernel does; amba-clcd
    // has no pan operation at all.
    if (err || dev.cfg.driver == DriverClcd || var->yoffset > dev.var.yres_virtual - yres ||
        var->xoffset > dev.var.xres_virtual - dev.var.xres)
        return -EINVAL;
    err = driver_pan(dev, var);
    if (err) return err;
    dev.var.xoffset = var->xoffset;
    dev.var.yoffset = var->yoffset;
    // The wrap flag follows each accepted pan, also one to offset 0.
    if (var->vmode & FB_VMODE_YWRAP)
        dev.var.vmode |= FB_VMODE_YWRAP;
    else
        dev.var.vmode &= ~FB_VMODE_YWRAP;
    return 0;
}

int get_cmap(const DeviceState &dev, fb_cmap *cmap) {
    // fb_cmap_to_user: the device map starts at 0.
    uint32_t fromoff = cmap->start;
    uint32_t len = dev.cfg.cmap_len;
    if (fromoff >= len || cmap->len == 0) return -EINVAL;
    // Clipped to the end of the device map: start 250 with length 20 in a map of 256 copies 6
    // entries and leaves the caller's other 14 untouched, still with success.
    uint32_t n = cmap->len < len - fromoff ? cmap->len : len - fromoff;
    if (!cmap->red || !cmap->green || !cmap->blue) return -EFAULT;
    memcpy(cmap->red, dev.red + fromoff, n * 2);
    memcpy(cmap->green, dev.green + fromoff, n * 2);
    memcpy(cmap->blue, dev.blue + fromoff, n * 2);
    if (dev.cfg.cmap_transp && cmap->transp) memcpy(cmap->transp, dev.transp + fromoff, n * 2);
    return 0;
}

int put_cmap(DeviceState &dev, const fb_cmap *cmap) {
    // fb_set_user_cmap: the size in bytes must fit an int, the kernel copy
    // must be allocatable (kmalloc's 4 MiB limit), and a map of length 0 is
    // refused when the copy is made.
    int64_t size = static_cast<int64_t>(cmap->len) * 2;
    // The order decides the error: 2^30 entries are 2^31 bytes and give E2BIG, while 3000000
    // entries, 6000000 bytes, pass this test and give ENOMEM on the next.
    if (size > 0x7fffffff) return -E2BIG;
    if (size > (4 << 20)) return -ENOMEM;
    if (cmap->len == 0) return -EINVAL;
    if (!cmap->red || !cmap->green || !cmap->blue) return -EFAULT;
    // The limit covers the end of the range and holds at true colour only. With 16, start 10 and
    // length 6 pass, length 7 does not; nothing is written on refusal.
    if (dev.cfg.cmap_write_max && dev.fix.visual == FB_VISUAL_TRUECOLOR &&
        static_cast<uint64_t>(cmap->start) + cmap->len > dev.cfg.cmap_write_max)
        return -EINVAL;
    // fb_set_cmap: a start beyond INT_MAX is negative there.
    if (cmap->start > 0x7fffffffu) return -EINVAL;
    // The driver takes entries until one is out of range; the core then
    // copies the part that overlaps the device map and reports success even
    // when nothing overlaps.
    uint32_t len = dev.cfg.cmap_len;
    if (cmap->start >= len) return 0;
    uint32_t n = cmap->len < len - cmap->start ? cmap->len : len - cmap->start;
    memcpy(dev.red + cmap->start, cmap->red, n * 2);
    memcpy(dev.green + cmap->start, cmap->green, n * 2);
    memcpy(dev.blue + cmap->start, cmap->blue, n * 2);
    if (dev.cfg.cmap_transp && cmap->transp) memcpy(dev.transp + cmap->start, cmap->transp, n * 2);
    return 0;
}

// Both old text values are stored as KD_TEXT. vc indexes the table unchecked, here and in the
// functions below, so the caller must pass a valid one.
int kd_set_mode(ConsoleState &con, int vc, unsigned long mode) {
    switch (mode) {
        case KD_GRAPHICS: break;
        case KD_TEXT0:
        case KD_TEXT1: mode = KD_TEXT; break;
        case KD_TEXT: break;
        default: return -EINVAL;
    }
    con.vt[vc].mode = static_cast<int32_t>(mode);
    return 0;
}

int kd_set_kbmode(ConsoleState &con, int vc, unsigned long mode) {
    if (mode != K_RAW && mode != K_XLATE && mode != K_MEDIUMRAW && mode != K_UNICODE && mode != K_OFF)
        return -EINVAL;
    con.vt[vc].kbmode = static_cast<int32_t>(mode);
    return 0;
}

namespace {

// Back to text mode and automatic switching, with no switch pending (newvt -1). The open count and
// pts stay, as the terminal may still be in use; new_vt clears those as well.
void reset_vt(Vt &vt) {
    vt.mode = KD_TEXT;
    vt.kbmode = K_UNICODE;  // the kernel's default_utf8
    memset(&vt.vtmode, 0, sizeof vt.vtmode);
    vt.vtmode.mode = VT_AUTO;
    vt.pid = 0;
    vt.newvt = -1;
}

void new_vt(Vt &vt) {
    reset_vt(vt);
    vt.opens = 0;
    vt.pts = -1;
}

// kill_pid's answer without a signal: does the process in charge still exist?
bool alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Makes the console active first and then looks at its owner. A living one is to get its acquire
// signal, which is returned for the caller to send; a dead one loses its hold on the console. A
// pid of 0 means nothing to send.
VtSignal complete_change(ConsoleState &con, int to) {
    con.active = to;
    Vt &vt = con.vt[to];
    if (vt.vtmode.mode == VT_PROCESS) {
        if (alive(vt.pid)) return VtSignal{vt.pid, vt.vtmode.acqsig};
        reset_vt(vt);
    }
    return VtSignal{0, 0};
}

}  // namespace

// Under process control the switch takes two steps: this call only notes the target and returns
// the release signal, and con.active changes when the owner answers through release_display.
VtSignal change_console(ConsoleState &con, int to) {
    if (to == con.active) return VtSignal{0, 0};
    Vt &cur = foreground(con);
    if (cur.vtmode.mode == VT_PROCESS) {
        if (alive(cur.pid)) {
            cur.newvt = to;
            return VtSignal{cur.pid, cur.vtmode.relsig};
        }
        // The reset also takes the console out of graphics mode, so the test below does not block
        // the switch when the owner has died.
        reset_vt(cur);
    }
    // Graphics mode without a controlling process holds the console: nothing changes, and the
    // return value is the same as for a switch that needs no signal. Only con.active tells them
    // apart.
    if (cur.mode == KD_GRAPHICS) return VtSignal{0, 0};
    return complete_change(con, to);
}

// The owner's answer to a switch request. With one pending, 0 refuses it and any other value lets
// it go on; with none pending, only VT_ACKACQ is accepted.
int release_display(ConsoleState &con, int vc, unsigned long arg, VtSignal *signal) {
    *signal = VtSignal{0, 0};
    Vt &vt = con.vt[vc];
    if (vt.vtmode.mode != VT_PROCESS) return -EINVAL;
    if (vt.newvt < 0) return arg == VT_ACKACQ ? 0 : -EINVAL;  // an acknowledged acquire
    if (arg == 0) {  // the switch away is refused
        vt.newvt = -1;
        return 0;
    }
    int to = vt.newvt;
    vt.newvt = -1;
    *signal = complete_change(con, to);
    return 0;
}

// The caller's pid becomes the one in charge, whose life change_console tests and who gets the
// signals. Setting a mode also drops a switch still waiting for an answer.
int set_vt_mode(ConsoleState &con, int vc, const vt_mode &mode, int32_t pid) {
    if (mode.mode != VT_AUTO && mode.mode != VT_PROCESS) return -EINVAL;
    Vt &vt = con.vt[vc];
    vt.vtmode = mode;
    vt.vtmode.frsig = 0;  // ignored by the kernel, and reported as 0
    vt.pid = pid;
    vt.newvt = -1;
    return 0;
}

// Counts every call, with or without a fault set, so it must run once per call. With after 2 and
// times 1, calls 1 and 2 pass, the third fails and the fourth passes; times 0 keeps failing from
// the third on.
int take_fault(Fault *faults, Call call) {
    Fault &f = faults[call];
    ++f.seen;
    if (!f.err || f.seen <= f.after) return 0;
    if (f.times && f.seen > f.after + f.times) return 0;
    return f.err;
}

// Reads the count take_fault has just raised, so it belongs after it. The signal comes on one call
// only, the third for after 2, whether or not an error is set too.
int fault_signal(const Fault *faults, Call call) {
    const Fault &f = faults[call];
    return f.sig && f.seen == f.after + 1 ? f.sig : 0;
}

// An empty suffix names the state record, ".mem" the pixel memory. snprintf returns the length it
// needed, so a result of size or more means the path was cut.
bool device_file(char *path, size_t size, const char *dir, int num, const char *suffix) {
    int n = snprintf(path, size, "%s/fb%d%s", dir, num, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool console_file(char *path, size_t size, const char *dir) {
    int n = snprintf(path, size, "%s/tty0", dir);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The result of unlink is ignored, as there may be no such entry.
void forget_found_state(const char *dir, const char *name) {
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/run-kvid/%s", dir, name);
    if (n > 0 && static_cast<size_t>(n) < sizeof path) unlink(path);
}

// Builds the whole state in memory, then makes the memory file, the state record and, if there is
// none yet, the console. An error part way leaves behind what was already made.
int create_device(const char *dir, int num, Config cfg, uint32_t xres, uint32_t yres, uint32_t xres_virtual,
                  uint32_t yres_virtual, uint32_t bpp) {
    static DeviceState dev;  // large; the creators are single-threaded
    char record[32];
    snprintf(record, sizeof record, "fb%d", num);
    forget_found_state(dir, record);
    memset(&dev, 0, sizeof dev);
    dev.header = state_header(kMagic, sizeof dev);
    if (cfg.cmap_len > 256) return -EINVAL;
    // The driver's default mode (vfb_default) with the size and depth asked for.
    fb_var_screeninfo &v = dev.var;
    v.xres = xres;
    v.yres = yres;
    v.xres_virtual = xres_virtual ? xres_virtual : xres;
    v.yres_virtual = yres_virtual ? yres_virtual : yres;
    v.bits_per_pixel = bpp;
    auto timing = [&v](uint32_t pixclock, uint32_t left, uint32_t right, uint32_t upper, uint32_t lower,
                       uint32_t hsync, uint32_t vsync) {
        v.pixclock = pixclock;
        v.left_margin = left;
        v.right_margin = right;
        v.upper_margin = upper;
        v.lower_margin = lower;
        v.hsync_len = hsync;
        v.vsync_len = vsync;
    };
    timing(20000, 64, 64, 32, 32, 64, 2);
    v.vmode = FB_VMODE_NONINTERLACED;
    Fix &f = dev.fix;
    const char *id = "Virtual FB";
    f.xpanstep = 1;
    f.ypanstep = 1;
    f.ywrapstep = 1;
    f.accel = FB_ACCEL_NONE;
    // One virtual screen at the rounded depth, such as 2048 * 768 = 1572864 bytes for 1024 x 768
    // at 16 bits. A depth the device cannot take rounds to 0 and makes this 0, which is refused
    // below when no size is configured.
    uint64_t need = line_length(cfg, v.xres_virtual, round_depth(cfg, bpp)) * v.yres_virtual;
    switch (cfg.driver) {
        case DriverVfb: break;
        case DriverDrm:
            // The fbdev emulation of a DRM framebuffer in XRGB8888, no timings.
            id = "kvid-vfbdrmfb";
            if (bpp != 32) return -EINVAL;
            timing(0, 0, 0, 0, 0, 0, 0);
            set_channels(&v, 16, 8, 8, 8, 0, 8);
            f.ywrapstep = 0;
            need = static_cast<uint64_t>(v.xres_virtual) * 4 * v.yres_virtual;
            break;
        case DriverClcd:
            // The panel's VESA 640x480 timing; the memory is one screen of
            // the panel at the deepest depth it may take (clcdfb_of_dma_setup:
            // the panel's bpp, 32 without a bandwidth limit), whatever the
            // depth it starts at.
            id = "CLCD FB";
            timing(39721, 48, 16, 33, 10, 96, 2);
            f.xpanstep = f.ypanstep = f.ywrapstep = 0;
            // Rounded up to whole 4096-byte pages: 800 x 600 x 4 = 1920000 bytes become 469 pages,
            // 1921024 bytes.
            need = (static_cast<uint64_t>(xres) * yres * 4 + 4095) / 4096 * 4096;
            break;
        case DriverCirrus:
            id = "CL Picasso4";
            f.ywrapstep = 0;
            f.accel = 53;  // FB_ACCEL_CIRRUS_ALPINE
            need = 4 << 20;
            break;
        default: return -EINVAL;
    }
    if (cfg.id[0]) id = cfg.id;
    // A configured size is kept as it is, and check_var decides whether the mode fits in it.
    if (cfg.smem_len == 0) {
        if (need == 0 || need > 0xffffffffu) return -EINVAL;
        cfg.smem_len = static_cast<uint32_t>(need);
    }
    // The configuration and smem_len must be in place before check_var, since the drivers' memory
    // checks read one or the other.
    dev.cfg = cfg;
    f.smem_len = cfg.smem_len;
    // Set here because set_par leaves a DRM device's line length alone.
    if (cfg.driver == DriverDrm) f.line_length = v.xres_virtual * 4;
    // v is dev.var itself, so request and current mode are the same struct here; that is how
    // drm_check_var, which compares the two, accepts the first mode.
    int ret = check_var(dev, &v);
    if (ret) return ret;
    if (v.bits_per_pixel != bpp) return -EINVAL;  // a device is made at a depth it takes
    strncpy(f.id, id, sizeof f.id);
    f.type = FB_TYPE_PACKED_PIXELS;
    // Remains only for DriverDrm; set_par replaces it for the others.
    f.visual = FB_VISUAL_TRUECOLOR;
    set_par(dev);
    default_cmap(cfg.cmap_len, dev.red, dev.green, dev.blue);

    char path[4096];
    if (!device_file(path, sizeof path, dir, num, ".mem")) return -ENAMETOOLONG;
    // Truncated to nothing and then extended, so a device made again starts with memory that reads
    // as zeros.
    int fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    // errno is taken before sys_close can change it.
    ret = ftruncate(fd, cfg.smem_len) ? -errno : 0;
    sys_close(fd);
    if (ret) return ret;
    // Stored after the memory file has its size, so a newly written record does not describe
    // memory that could not be made.
    if (!store_device(dir, num, dev)) return -EIO;
    return create_console(dir, false);
}

// Without reset an existing console is kept, so a second device in the directory does not disturb
// the first one's terminals. A record that is missing or refused is replaced by a new one with
// console 1 active.
int create_console(const char *dir, bool reset) {
    ConsoleState con;
    if (!reset && load_console(dir, &con)) return 0;
    memset(&con, 0, sizeof con);
    con.header = state_header(kMagic, sizeof con);
    con.active = 1;
    for (Vt &vt : con.vt) new_vt(vt);
    return store_console(dir, con) ? 0 : -EIO;
}

// The console record stays, as it belongs to the directory and other devices may share it.
void remove_device(const char *dir, int num) {
    char path[4096];
    if (device_file(path, sizeof path, dir, num, "")) unlink(path);
    if (device_file(path, sizeof path, dir, num, ".mem")) unlink(path);
}

// False covers a path that is too long, a missing file and a refused record alike; *dev may then
// be partly filled.
bool load_device(const char *dir, int num, DeviceState *dev) {
    char path[4096];
    return device_file(path, sizeof path, dir, num, "") && read_file(path, dev, kMagic, sizeof *dev);
}

bool store_device(const char *dir, int num, const DeviceState &dev) {
    char path[4096];
    return device_file(path, sizeof path, dir, num, "") && write_file(path, &dev, sizeof dev);
}

bool load_console(const char *dir, ConsoleState *con) {
    char path[4096];
    return console_file(path, sizeof path, dir) && read_file(path, con, kMagic, sizeof *con);
}

bool store_console(const char *dir, const ConsoleState &con) {
    char path[4096];
    return console_file(path, sizeof path, dir) && write_file(path, &con, sizeof con);
}

// /dev/shm is taken only when it really is a tmpfs and this process may create files there.
// Otherwise TMPDIR is used, where an empty value counts as unset, and then /tmp.
const char *scratch_dir() {
    struct statfs fs;
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

const char *visual_name(uint32_t visual) {
    switch (visual) {
        case FB_VISUAL_MONO01: return "MONO01";
        case FB_VISUAL_MONO10: return "MONO10";
        case FB_VISUAL_TRUECOLOR: return "TRUECOLOR";
        case FB_VISUAL_PSEUDOCOLOR: return "PSEUDOCOLOR";
        case FB_VISUAL_DIRECTCOLOR: return "DIRECTCOLOR";
        case FB_VISUAL_STATIC_PSEUDOCOLOR: return "STATIC_PSEUDOCOLOR";
        default: return "UNKNOWN";
    }
}

}  // namespace kvid_vfb
