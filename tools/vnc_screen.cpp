// The screen kvid-vnc serves: see vnc_screen.h.
#include "vnc_screen.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "drm_plane.h"
#include "drm_uapi.h"  // the kernel's DRM request structures (header only)
#include "image_io.h"
#include "spans.h"     // the capture's row decoder (kvid_internal::RowEncoder)

namespace kvid_tools {

namespace {

// The side in pixels of the squares in which changes are looked for, and the height of a band of
// them. As a multiple of 8 it makes a tile start on a whole byte even at 1 bit per pixel, where
// tile t begins at byte 2t; tile_bytes in update() counts on that.
constexpr int kTile = 16;
constexpr int kProbeStep = 4;  // one row in four of a band compared each time

bool is_drm_path(const char *path) { return strncmp(path, "/dev/dri/", 9) == 0; }

// 15 bits are stored in two bytes, where 15 / 8 would give one. Below 8 bits the result is 0, so
// row_bytes() handles those depths itself.
unsigned bytes_per_pixel(unsigned bpp) { return bpp == 15 ? 2 : bpp / 8; }

bool same_field(const fb_bitfield &a, const fb_bitfield &b) {
    return a.offset == b.offset && a.length == b.length && a.msb_right == b.msb_right;
}

// Compares what the place and meaning of the pixels depend on; a change of timings alone does not
// count. The offsets do count: a panned display shows other rows of its memory.
bool same_mode(const fb_var_screeninfo &a, const fb_var_screeninfo &b) {
    return a.xres == b.xres && a.yres == b.yres && a.xres_virtual == b.xres_virtual &&
           a.yres_virtual == b.yres_virtual && a.xoffset == b.xoffset && a.yoffset == b.yoffset &&
           a.bits_per_pixel == b.bits_per_pixel && same_field(a.red, b.red) && same_field(a.green, b.green) &&
           same_field(a.blue, b.blue) && same_field(a.transp, b.transp);
}

// Compared member by member, because padding bytes between members need not be equal.
bool same_format(const PixelFormat &a, const PixelFormat &b) {
    return a.serve == b.serve && a.bits == b.bits && a.depth == b.depth && a.true_colour == b.true_colour &&
           a.colours == b.colours && a.red_max == b.red_max && a.green_max == b.green_max &&
           a.blue_max == b.blue_max && a.red_shift == b.red_shift && a.green_shift == b.green_shift &&
           a.blue_shift == b.blue_shift;
}

// Repeats a request that was interrupted or told to try again; another failure is returned with
// its errno untouched.
int drm_call(int fd, unsigned long request, void *arg) {
    int r;
    do r = ioctl(fd, request, arg);
    while (r < 0 && (errno == EINTR || errno == EAGAIN));
    return r;
}

}  // namespace

Screen::~Screen() { close(); }

// Starts from a closed screen, so update() can call it again after a mode change. When a step
// fails halfway, close() gives back what was already taken.
bool Screen::open(const char *device, std::string *why) {
    close();
    device_ = device;
    drm_ = is_drm_path(device);
    if (!(drm_ ? open_drm(why) : open_fbdev(why))) {
        close();
        return false;
    }
    return true;
}

// Each resource is marked as gone once it is released, so a second call, as from the destructor
// after a failed open(), releases nothing twice.
void Screen::close() {
    if (fb_open_) close_screen(&fb_);
    fb_open_ = false;
    if (drm_fd_ >= 0) ::close(drm_fd_);
    drm_fd_ = -1;
    crtc_ = fb_id_ = 0;
    drm_map_ = nullptr;
}

bool Screen::open_fbdev(std::string *why) {
    if (!open_screen(&fb_, device_.c_str())) {
        *why = "cannot read the framebuffer " + device_;
        return false;
    }
    fb_open_ = true;
    // The mode that mode_changed() compares the device with from now on.
    var_seen_ = fb_.var;
    // The order matters: choose_format() sizes the buffers that read_all() fills, and sets the
    // number of colours that read_colours() asks for.
    choose_format();
    read_colours();
    read_all();
    return true;
}

// Picks a CRTC, takes its position, mode and rotation, maps the framebuffer it shows, then goes on
// as open_fbdev() does. A failure may leave things open: open() closes them.
bool Screen::open_drm(std::string *why) {
#if KVID_HAVE_DRM
    drm_fd_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (drm_fd_ < 0) {
        *why = "cannot open " + device_ + ": " + strerror(errno);
        return false;
    }
    // The first file of a device becomes its master: given up at once, so
    // that the drawing program can take it.
    ioctl(drm_fd_, DRM_IOCTL_DROP_MASTER, nullptr);
    drm_mode_card_res res{};
    uint32_t crtcs[16];
    // With no array given, the first request just returns the count; the second one fetches the
    // ids.
    if (drm_call(drm_fd_, DRM_IOCTL_MODE_GETRESOURCES, &res) == 0 && res.count_crtcs) {
        // The array has room for 16 ids, so a device with more has its first 16 looked at.
        uint32_t n = std::min<uint32_t>(res.count_crtcs, 16);
        drm_mode_card_res again{};
        again.crtc_id_ptr = reinterpret_cast<uintptr_t>(crtcs);
        again.count_crtcs = n;
        if (drm_call(drm_fd_, DRM_IOCTL_MODE_GETRESOURCES, &again) == 0) {
            // The first CRTC that shows something, else the first.
            crtc_ = crtcs[0];
            // The count may have dropped between the two requests; ids past the new one were not
            // filled in.
            for (uint32_t i = 0; i < n && i < again.count_crtcs; ++i) {
                drm_mode_crtc c{};
                c.crtc_id = crtcs[i];
                if (drm_call(drm_fd_, DRM_IOCTL_MODE_GETCRTC, &c) == 0 && c.fb_id && c.mode_valid) {
                    crtc_ = crtcs[i];
                    break;
                }
            }
        }
    }
    if (!crtc_) {
        *why = device_ + " has no CRTC to read";
        return false;
    }
    drm_mode_crtc c{};
    c.crtc_id = crtc_;
    // Asked again, since crtc_ may be the fallback, which shows nothing.
    if (drm_call(drm_fd_, DRM_IOCTL_MODE_GETCRTC, &c) || !c.fb_id || !c.mode_valid) {
        *why = device_ + " shows nothing (its CRTC is off)";
        return false;
    }
    // Where in the framebuffer the screen begins: mark_damage() subtracts it, and mode_changed()
    // watches it.
    drm_x_ = c.x;
    drm_y_ = c.y;
    mode_w_ = c.mode.hdisplay;
    mode_h_ = c.mode.vdisplay;
    rotation_ = plane_rotation(drm_fd_, c.fb_id);
    turned_ = plane_turns(rotation_);
    quarter_ = plane_turns_quarter(rotation_);
    // Turned by a quarter, the framebuffer has the mode's sides swapped.
    width_ = quarter_ ? mode_h_ : mode_w_;
    // A 1920x1080 mode turned by a quarter gives a width_ of 1080 and a height_ of 1920.
    height_ = quarter_ ? mode_w_ : mode_h_;
    if (!map_drm_fb(c.fb_id, why)) return false;
    choose_format();
    read_colours();
    read_all();
    return true;
#else
    *why = "this build has no DRM headers";
    return false;
#endif
}

// The record over the framebuffer the CRTC shows: its mode from the CRTC,
// its layout from the framebuffer, the colour slots of the library.
bool Screen::map_drm_fb(uint32_t fb_id, std::string *why) {
#if KVID_HAVE_DRM
    if (fb_open_) close_screen(&fb_);
    fb_open_ = false;
    drm_mode_fb_cmd info{};
    info.fb_id = fb_id;
    if (drm_call(drm_fd_, DRM_IOCTL_MODE_GETFB, &info)) {
        *why = "cannot read the framebuffer shown on " + device_ + ": " + strerror(errno);
        return false;
    }
    // A caller without the right to the buffer gets success with a zero handle, hence a test apart
    // from the one above.
    if (!info.handle) {
        *why = "the framebuffer shown on " + device_ + " can be read only by root (or the device's master)";
        return false;
    }
    drm_mode_map_dumb m{};
    m.handle = info.handle;
    // Widened before the multiplication, so that a 64-bit build does not compute the product in 32
    // bits.
    size_t len = size_t{info.pitch} * info.height;
    // Stays MAP_FAILED when the request below fails, so one test covers both steps.
    void *map = MAP_FAILED;
    if (drm_call(drm_fd_, DRM_IOCTL_MODE_MAP_DUMB, &m) == 0)
        map = mmap(nullptr, len, PROT_READ, MAP_SHARED, drm_fd_, static_cast<off_t>(m.offset));
    // Kept for the message, as the GEM_CLOSE that follows may change errno.
    const int err = errno;
    drm_gem_close gem{};
    gem.handle = info.handle;
    drm_call(drm_fd_, DRM_IOCTL_GEM_CLOSE, &gem);  // the mapping keeps the buffer
    if (map == MAP_FAILED) {
        *why = "cannot map the framebuffer shown on " + device_ + ": " + strerror(err);
        return false;
    }
    const bool known = (info.bpp == 32 && info.depth == 24) || (info.bpp == 16 && info.depth == 16) ||
                       (info.bpp == 16 && info.depth == 15) || (info.bpp == 8 && info.depth == 8);
    if (!known) {
        // Unmapped by hand: fb_ does not hold the mapping yet, so close() would not see it.
        munmap(map, len);
        *why = "the framebuffer shown on " + device_ + " has a pixel format kvid cannot read";
        return false;
    }
    memset(&fb_, 0, sizeof fb_);
    // No framebuffer device stands behind this record; the DRM descriptor stays in drm_fd_.
    fb_.fd = -1;
    fb_var_screeninfo &v = fb_.var;
    v.xres = static_cast<uint32_t>(width_);
    v.yres = static_cast<uint32_t>(height_);
    v.xres_virtual = info.width;
    v.yres_virtual = info.height;
    v.xoffset = drm_x_;
    v.yoffset = drm_y_;
    // Five bits per channel are marked as 15 although a pixel takes 16 in memory;
    // bytes_per_pixel() and update() turn that back.
    v.bits_per_pixel = info.depth == 15 ? 15 : info.bpp;
    auto field = [](fb_bitfield *f, uint32_t offset, uint32_t length) {
        f->offset = offset;
        f->length = length;
    };
    // Offsets count from the lowest bit: red at 16 with 8 bits is the mask 0xFF0000, and red at 11
    // with 5 bits is 0xF800.
    if (info.bpp == 32) {
        field(&v.red, 16, 8), field(&v.green, 8, 8), field(&v.blue, 0, 8);
    } else if (info.depth == 16) {
        field(&v.red, 11, 5), field(&v.green, 5, 6), field(&v.blue, 0, 5);
    } else if (info.depth == 15) {
        field(&v.red, 10, 5), field(&v.green, 5, 5), field(&v.blue, 0, 5);
    } else {
        field(&v.red, 0, 8), field(&v.green, 0, 8), field(&v.blue, 0, 8);
    }
    fb_.fix.line_length = info.pitch;
    fb_.fix.smem_len = static_cast<uint32_t>(len);
    fb_.fix.visual = info.bpp == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    fb_.mem = static_cast<uint8_t *>(map);
    fb_.mem16 = static_cast<uint16_t *>(map);
    fb_.mem32 = static_cast<uint32_t *>(map);
    fb_.mem_end = fb_.mem + len;
    kvid_set_functions(&fb_);
    kvid_get_sizeof_colors(&fb_);
    fb_.initialized = 1;
    // Set before the tables are made, so that close() also releases the record when one of them
    // fails.
    fb_open_ = true;
    fb_id_ = fb_id;
    if (!(kvid_make_mem_matrix(&fb_) && kvid_make_screen_matrix(&fb_) && kvid_find_screen(&fb_))) {
        *why = "out of memory";
        return false;
    }
    // A CRTC larger than its framebuffer: only what the framebuffer has.
    width_ = static_cast<int>(std::min<uint32_t>(v.xres, info.width > drm_x_ ? info.width - drm_x_ : 0));
    // A mode 1080 rows high that starts at row 200 of a 1080-row framebuffer leaves 880. The
    // comparison comes first because the unsigned subtraction would wrap.
    height_ = static_cast<int>(std::min<uint32_t>(v.yres, info.height > drm_y_ ? info.height - drm_y_ : 0));
    return true;
#else
    (void)fb_id;
    *why = "this build has no DRM headers";
    return false;
#endif
}

// Decides how the pixels are served: as they lie in memory (Native), as indices unpacked to a byte
// each (Indexed), or decoded to 32 bits (Wide). It then sizes the buffers for that. For DRM the
// size is already set by map_drm_fb().
void Screen::choose_format() {
    if (!drm_) {
        width_ = static_cast<int>(fb_.var.xres);
        height_ = static_cast<int>(fb_.var.yres);
    }
    const fb_var_screeninfo &v = fb_.var;
    const unsigned bpp = v.bits_per_pixel;
    PixelFormat f;
    const fb_bitfield *c[3] = {&v.red, &v.green, &v.blue};
    bool plain = true;
    // Channels of 1 to 8 bits in the usual bit order can be described by a maximum and a shift;
    // others go to Wide.
    for (const fb_bitfield *x : c) plain = plain && !x->msb_right && x->length >= 1 && x->length <= 8;
    if (bpp == 32) {
        // The library's decoder at 32 bits takes a channel's whole byte.
        for (const fb_bitfield *x : c) plain = plain && x->length == 8 && x->offset % 8 == 0;
    }
    // At 8 bits the bytes are already indices. At 4 bits there are 16 colours, and each pixel is
    // unpacked to a byte.
    if (bpp <= 8) {
        f.serve = bpp == 8 ? Serve::Native : Serve::Indexed;
        f.bits = 8;
        f.depth = 8;
        f.true_colour = false;
        f.colours = 1u << bpp;
    } else if ((bpp == 15 || bpp == 16 || bpp == 32) && plain) {
        f.serve = Serve::Native;
        f.bits = bpp == 32 ? 32 : 16;
        f.depth = v.red.length + v.green.length + v.blue.length;
        // The largest value of a channel: 31 for 5 bits, 63 for 6.
        f.red_max = (1u << v.red.length) - 1;
        f.green_max = (1u << v.green.length) - 1;
        f.blue_max = (1u << v.blue.length) - 1;
        f.red_shift = v.red.offset;
        f.green_shift = v.green.offset;
        f.blue_shift = v.blue.offset;
    } else {
        f.serve = Serve::Wide;  // 0x00RRGGBB, the defaults
    }
    format_ = f;
    served_.assign(static_cast<size_t>(width_) * height_ * (f.bits / 8), 0);
    panel_.assign(turned_ ? served_.size() : 0, 0);
    // The device's bytes as last seen, against which update() compares. Native needs no such copy,
    // as served_ holds those same bytes.
    shadow_.assign(f.serve == Serve::Native ? 0 : row_bytes() * static_cast<size_t>(height_), 0);
}

// The bytes of one visible row, which is also the stride of the copy that read_all() and update()
// keep. At 1 bit and 100 pixels that is 13 bytes and one more, 14.
size_t Screen::row_bytes() const {
    const unsigned bpp = fb_.var.bits_per_pixel;
    if (bpp >= 8) return static_cast<size_t>(width_) * bytes_per_pixel(bpp);
    // A byte more: a panned row may start inside a byte.
    return (static_cast<size_t>(width_) * bpp + 7) / 8 + 1;
}

// Visible row y as the device holds it, or null when the whole row is not
// inside the mapping.
const uint8_t *Screen::row(int y) const {
    const unsigned bpp = fb_.var.bits_per_pixel;
    const uint8_t *p = nullptr;
    if (bpp == 32 && fb_.screen32) p = reinterpret_cast<const uint8_t *>(fb_.screen32[y]);
    else if ((bpp == 15 || bpp == 16) && fb_.screen16) p = reinterpret_cast<const uint8_t *>(fb_.screen16[y]);
    else if (fb_.screen) p = fb_.screen[y];
    // The pointer is tested against both ends before the room behind it is measured, so the
    // difference cannot be negative. Callers must expect null: read_all() clears such a row,
    // update() skips it.
    if (!p || p < fb_.mem || p > fb_.mem_end || static_cast<size_t>(fb_.mem_end - p) < row_bytes()) return nullptr;
    return p;
}

// True when the palette differs from colours_, which then takes the new one. True colour has no
// palette to follow, so it reports no change.
bool Screen::read_colours() {
    if (format_.true_colour) return false;
    const unsigned n = format_.colours;
    uint8_t now[256 * 3];
    const uint32_t visual = fb_.fix.visual;
    if (fb_.var.bits_per_pixel == 1 && (visual == FB_VISUAL_MONO01 || visual == FB_VISUAL_MONO10)) {
        // A monochrome display's two levels come from its visual.
        const uint8_t level0 = visual == FB_VISUAL_MONO01 ? 255 : 0;
        memset(now, level0, 3);
        // The second level is the opposite of the first: with MONO01 index 0 is white and index 1
        // black.
        memset(now + 3, 255 - level0, 3);
    } else {
        if (drm_) {
#if KVID_HAVE_DRM
            drm_mode_crtc_lut lut{};
            lut.crtc_id = crtc_;
            lut.gamma_size = 256;
            lut.red = reinterpret_cast<uintptr_t>(fb_.red);
            lut.green = reinterpret_cast<uintptr_t>(fb_.green);
            lut.blue = reinterpret_cast<uintptr_t>(fb_.blue);
            // The result is not looked at: after a refusal the comparison uses what the slots of
            // fb_ hold.
            drm_call(drm_fd_, DRM_IOCTL_MODE_GETGAMMA, &lut);
#endif
        } else {
            // Quietly: a device that refuses keeps the last colours.
            fb_cmap cmap{};
            cmap.len = n;
            cmap.red = fb_.red;
            cmap.green = fb_.green;
            cmap.blue = fb_.blue;
            ioctl(fb_.fd, FBIOGETCMAP, &cmap);
        }
        for (unsigned i = 0; i < n; ++i) {
            now[3 * i] = static_cast<uint8_t>(kvid_get_r_from_cmap_index(&fb_, i));
            now[3 * i + 1] = static_cast<uint8_t>(kvid_get_g_from_cmap_index(&fb_, i));
            now[3 * i + 2] = static_cast<uint8_t>(kvid_get_b_from_cmap_index(&fb_, i));
        }
    }
    // Three bytes per colour, so a 16-colour palette compares 48 bytes.
    if (!memcmp(now, colours_, 3 * n)) return false;
    memcpy(colours_, now, 3 * n);
    return true;
}

// The served pixels of x1..x2-1, y1..y2-1 from the device: indices through
// the pixel slot, other layouts through the capture's decoder.
void Screen::convert(int x1, int y1, int x2, int y2) {
    // Native has no branch here: its served bytes were already written by the copy from the
    // device.
    if (format_.serve == Serve::Indexed) {
        for (int y = y1; y < y2; ++y) {
            uint8_t *out = served_.data() + static_cast<size_t>(y) * width_;
            for (int x = x1; x < x2; ++x) out[x] = static_cast<uint8_t>(fb_.get_pixel(&fb_, x, y));
        }
    } else if (format_.serve == Serve::Wide) {
        kvid_internal::RowEncoder encoder(&fb_);
        std::vector<uint8_t> bgr(static_cast<size_t>(x2 - x1) * 3);
        for (int y = y1; y < y2; ++y) {
            encoder.encode(y, x1, static_cast<uint32_t>(x2 - x1), bgr.data());
            // The decoder gives blue first: bytes 0x10, 0x20, 0x30 become 0x302010.
            uint32_t *out = reinterpret_cast<uint32_t *>(served_.data()) + static_cast<size_t>(y) * width_;
            for (int i = 0; i < x2 - x1; ++i)
                out[x1 + i] = uint32_t{bgr[3 * i + 2]} << 16 | uint32_t{bgr[3 * i + 1]} << 8 | bgr[3 * i];
        }
    }
}

// Takes the whole picture afresh, so that later updates compare with a known state. Rows outside
// the mapping become zero bytes.
void Screen::read_all() {
    const size_t rb = row_bytes();
    uint8_t *copy = format_.serve == Serve::Native ? served_.data() : shadow_.data();
    for (int y = 0; y < height_; ++y) {
        const uint8_t *p = row(y);
        if (p) memcpy(copy + y * rb, p, rb);
        else memset(copy + y * rb, 0, rb);
    }
    if (format_.serve != Serve::Native) convert(0, 0, width_, height_);
    // The box that turn() gives back is not needed here; the call is for filling panel_.
    Box all{0, 0, width_, height_};
    turn(&all);
}

// The served pixels of b put into the panel's picture, and b made the
// panel's box; nothing where the plane does not turn.
void Screen::turn(Box *b) {
    if (!turned_) return;
    scan_out_box(rotation_, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), format_.bits / 8,
                 served_.data(), panel_.data(), &b->x1, &b->y1, &b->x2, &b->y2);
}

bool Screen::mode_changed() {
    if (drm_) {
#if KVID_HAVE_DRM
        drm_mode_crtc c{};
        c.crtc_id = crtc_;
        // A CRTC that is off, or cannot be read, counts as unchanged, so the last picture stays
        // until something is shown again.
        if (drm_call(drm_fd_, DRM_IOCTL_MODE_GETCRTC, &c) || !c.fb_id || !c.mode_valid) return false;
        // A program that flips between two buffers changes fb_id, and so also comes through here.
        return c.fb_id != fb_id_ || c.x != drm_x_ || c.y != drm_y_ || c.mode.hdisplay != mode_w_ ||
               c.mode.vdisplay != mode_h_;
#else
        return false;
#endif
    }
    fb_var_screeninfo v{};
    if (ioctl(fb_.fd, FBIOGET_VSCREENINFO, &v)) return false;
    return !same_mode(v, var_seen_);
}

// Marks in *tiles (a byte per tile, band after band) the tiles that the
// framebuffer's rectangles cover on the screen.
void Screen::mark_damage(const std::vector<Box> &damage, std::vector<uint8_t> *tiles) const {
    // Rounded up, so that the edge tiles count: 1920x1080 has 120 tiles across and 68 bands.
    const int across = (width_ + kTile - 1) / kTile, bands = (height_ + kTile - 1) / kTile;
    tiles->assign(static_cast<size_t>(across) * bands, 0);
    const long ox = drm_x_, oy = drm_y_;
    for (const Box &b : damage) {
        // Signed, because a rectangle may begin left of or above the visible part; it is then cut
        // at 0.
        const long x1 = std::max(0L, b.x1 - ox), y1 = std::max(0L, b.y1 - oy);
        const long x2 = std::min<long>(width_, b.x2 - ox), y2 = std::min<long>(height_, b.y2 - oy);
        if (x1 >= x2 || y1 >= y2) continue;
        // The right and lower edges are exclusive, hence the - 1: x from 10 to 40 marks tiles 0 to
        // 2, while one ending at 32 stops at tile 1.
        for (long band = y1 / kTile; band <= (y2 - 1) / kTile; ++band)
            memset(tiles->data() + band * across + x1 / kTile, 1, static_cast<size_t>((x2 - 1) / kTile - x1 / kTile + 1));
    }
}

// Reopens the screen if the mode changed. Otherwise it compares the device band by band with the
// copy, brings copy and served picture up to date, and adds a box for each run of changed tiles.
Screen::Change Screen::update(std::vector<Box> *boxes, std::string *why, const Look &look) {
    if (mode_changed()) {
        const int w = width_, h = height_;
        const PixelFormat was = format_;
        const unsigned bpp_was = fb_.var.bits_per_pixel;
        const uint64_t rotation_was = rotation_;
        // A copy, because open() assigns device_ from the pointer it is given.
        std::string device = device_;
        if (!open(device.c_str(), why)) return Change::Lost;
        // A new turn serves another buffer: the viewers are told of it.
        if (w != width_ || h != height_ || !same_format(was, format_) || bpp_was != fb_.var.bits_per_pixel ||
            rotation_was != rotation_)
            return Change::Geometry;
        // Same shape, other contents, as after a flip: open() has read the picture again, so it is
        // reported whole.
        boxes->push_back(Box{0, 0, width(), height()});
        return Change::Pixels;
    }
    // Read now but reported at the end, so that pixel changes of the same round still reach
    // *boxes.
    const bool colours = read_colours();
    const size_t rb = row_bytes();
    const unsigned bits = fb_.var.bits_per_pixel == 15 ? 16 : fb_.var.bits_per_pixel;  // in memory
    uint8_t *copy = format_.serve == Serve::Native ? served_.data() : shadow_.data();
    const int tiles = (width_ + kTile - 1) / kTile;
    std::vector<uint8_t> changed(static_cast<size_t>(tiles));
    std::vector<uint8_t> marked;
    // Left empty without a damage list, or when all is compared anyway; a band whose probe finds
    // nothing is then skipped.
    if (look.damage && !look.whole) mark_damage(*look.damage, &marked);
    // The bytes of tile t in a row, cut at the row's end; false when none are left. At 32 bits
    // tile 2 is bytes 128 to 191.
    auto tile_bytes = [&](int t, size_t *b0, size_t *b1) {
        *b0 = static_cast<size_t>(t) * kTile * bits / 8;
        *b1 = std::min(rb, (static_cast<size_t>(t + 1) * kTile * bits + 7) / 8);
        return *b1 > *b0;
    };
    // The caller's list may already hold boxes; those must not count as a change.
    const size_t before = boxes->size();
    for (int band = 0; band < height_; band += kTile) {
        const int end = std::min(height_, band + kTile);
        // A quarter of the band's rows, another quarter each time: a band
        // is looked at whole only when one of them changed, so an idle
        // screen costs a quarter of its bytes, and a change that misses
        // them is found within four comparisons.
        bool probe_hit = look.whole;
        // With phase_ at 1 the first band's rows 1, 5, 9 and 13 are compared. A hit ends the loop,
        // and so does look.whole before it starts.
        for (int y = band + phase_; look.probe && y < end && !probe_hit; y += kProbeStep) {
            const uint8_t *p = row(y);
            probe_hit = p && memcmp(p, copy + y * rb, rb) != 0;
        }
        // Otherwise only the tiles the damage names (null: every tile).
        const uint8_t *only = nullptr;
        if (!probe_hit) {
            if (marked.empty()) continue;
            only = marked.data() + static_cast<size_t>(band / kTile) * tiles;
            if (std::find(only, only + tiles, 1) == only + tiles) continue;
        }
        // The first and last changed row, shared by the boxes of this band.
        int first = -1, last = -1;
        std::fill(changed.begin(), changed.end(), 0);
        for (int y = band; y < end; ++y) {
            const uint8_t *p = row(y);
            uint8_t *s = copy + y * rb;
            if (!p) continue;
            bool differs = false;
            size_t b0, b1;
            if (only) {
                // Tile by tile: what was not compared stays as it was seen.
                for (int t = 0; t < tiles; ++t)
                    if (only[t] && tile_bytes(t, &b0, &b1) && memcmp(p + b0, s + b0, b1 - b0)) {
                        memcpy(s + b0, p + b0, b1 - b0);
                        changed[t] = 1;
                        differs = true;
                    }
            } else if (memcmp(p, s, rb)) {
                // The tiles are found before the row is copied; afterwards both sides would be
                // equal.
                for (int t = 0; t < tiles; ++t)
                    if (tile_bytes(t, &b0, &b1) && memcmp(p + b0, s + b0, b1 - b0)) changed[t] = 1;
                memcpy(s, p, rb);
                differs = true;
            }
            if (!differs) continue;
            if (first < 0) first = y;
            last = y;
        }
        if (first < 0) continue;
        // Neighbouring changed tiles become one box: tiles 2 and 3 with rows 5 to 9 of the first
        // band give 32, 5, 64, 10.
        for (int t = 0; t < tiles;) {
            if (!changed[t]) {
                ++t;
                continue;
            }
            int u = t;
            while (u < tiles && changed[u]) ++u;
            Box b{t * kTile, first, std::min(width_, u * kTile), last + 1};
            // convert() works in framebuffer coordinates and must come first: turn() copies from
            // the served pixels and then changes b to the panel's coordinates.
            convert(b.x1, b.y1, b.x2, b.y2);
            turn(&b);
            boxes->push_back(b);
            t = u;
        }
    }
    // Moves on only after a probing round, so that four of them in a row cover all rows of a band.
    if (look.probe) phase_ = (phase_ + 1) % kProbeStep;
    // New colours outrank changed pixels in the answer; the boxes found are in *boxes all the
    // same.
    if (colours) return Change::Colours;
    return boxes->size() > before ? Change::Pixels : Change::None;
}

}  // namespace kvid_tools
