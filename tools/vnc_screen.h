// What kvid-vnc serves: the visible screen of a framebuffer or of a DRM
// device's CRTC, read through a kvid record (the mode's own pixel slots and
// channel layout), and a shadow copy that says which tiles changed.
//
// Cost while nothing changes: one ioctl for the mode (two on DRM) and one
// memcmp of every fourth visible row per comparison (another fourth each
// time); a band of 16 rows where one of them differs is compared whole,
// row by row and then tile by tile, and only changed tiles are copied and
// converted. A change in rows not compared yet is found within four
// comparisons. A DRM plane that turns the picture at scan-out (its
// "rotation", read when the framebuffer shown changes): the shadow stays in
// the framebuffer's shape and only the changed tiles are turned into the
// panel's picture, which is what is served. Given damage (what a kvid program drew, through the damage
// feed), only the tiles it names are compared, and the probe may be left
// out: an idle screen then costs one ioctl.
#ifndef KVID_TOOLS_VNC_SCREEN_H
#define KVID_TOOLS_VNC_SCREEN_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kvid.h"

namespace kvid_tools {

// How the screen's pixels are served. Native: the bytes as the device holds
// them (8 bpp through its colour map, 15, 16 and 32 bpp true colour whose
// channels RFB can describe); Indexed: 1, 2 and 4 bpp widened to one byte
// per pixel, with the colour map; Wide: anything else (24 bpp, msb_right
// channels) decoded into 0x00RRGGBB words.
enum class Serve { Native, Indexed, Wide };

struct PixelFormat {
    Serve serve = Serve::Native;
    unsigned bits = 32;       // bits per served pixel: 8, 16 or 32
    unsigned depth = 24;      // significant bits
    bool true_colour = true;  // false: colour map of `colours` entries
    unsigned colours = 0;
    unsigned red_max = 255, green_max = 255, blue_max = 255;
    unsigned red_shift = 16, green_shift = 8, blue_shift = 0;
};

// A rectangle of changed pixels, x2/y2 exclusive.
struct Box {
    int x1, y1, x2, y2;
};

// What a comparison looks at.
struct Look {
    bool whole = false;  // every row of every band
    bool probe = true;   // a quarter of each band's rows, another quarter each time
    // These rectangles of the framebuffer (in its own coordinates, as the
    // damage feed has them) compared tile by tile too; null: none.
    const std::vector<Box> *damage = nullptr;
};

class Screen {
 public:
    Screen() = default;
    ~Screen();
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    // Opens the device for reading only (a DRM device without becoming its
    // master); false with *why set.
    bool open(const char *device, std::string *why);
    void close();

    // The panel's size, as the plane scans the framebuffer out.
    int width() const { return quarter_ ? height_ : width_; }
    int height() const { return quarter_ ? width_ : height_; }
    unsigned device_bpp() const { return fb_.var.bits_per_pixel; }
    const PixelFormat &format() const { return format_; }
    // The served pixels, width() * format().bits / 8 bytes a row.
    uint8_t *pixels() { return turned_ ? panel_.data() : served_.data(); }
    // The colour map as 8-bit red, green, blue triples (format().colours).
    const uint8_t *colours() const { return colours_; }

    // What happened since the last call.
    enum class Change { None, Pixels, Colours, Geometry, Lost };
    // Follows the device (mode, page, DRM framebuffer, colour map), then
    // compares the shown pixels with the shadow and brings it up to date.
    // Changed tiles are added to *boxes (Pixels). Colours: the colour map
    // changed (every pixel may look different). Geometry: the size or the
    // format changed and everything was read again. Lost: the device can no
    // longer be read (*why set). look: which rows and tiles are compared
    // (every row after a time nobody watched).
    Change update(std::vector<Box> *boxes, std::string *why, const Look &look);
    // The DRM framebuffer shown (0 on fbdev).
    uint32_t shown_fb() const { return fb_id_; }

 private:
    bool open_fbdev(std::string *why);
    bool open_drm(std::string *why);
    bool map_drm_fb(uint32_t fb_id, std::string *why);
    bool mode_changed();
    bool read_colours();
    void choose_format();
    void convert(int x1, int y1, int x2, int y2);
    void read_all();
    void turn(Box *b);
    void mark_damage(const std::vector<Box> &damage, std::vector<uint8_t> *tiles) const;
    const uint8_t *row(int y) const;
    size_t row_bytes() const;

    std::string device_;
    bool drm_ = false;
    kvid fb_{};
    bool fb_open_ = false;
    fb_var_screeninfo var_seen_{};
    // DRM: the device, its CRTC, the framebuffer shown and its mapping.
    int drm_fd_ = -1;
    uint32_t crtc_ = 0, fb_id_ = 0;
    void *drm_map_ = nullptr;
    size_t drm_len_ = 0;
    uint32_t drm_x_ = 0, drm_y_ = 0;
    uint32_t mode_w_ = 0, mode_h_ = 0;
    // The plane's turn; width_ and height_ are the framebuffer's visible
    // sides, served_ in its shape and panel_ the turned picture.
    uint64_t rotation_ = 1;
    bool turned_ = false, quarter_ = false;
    std::vector<uint8_t> panel_;

    int width_ = 0, height_ = 0;
    PixelFormat format_;
    uint8_t colours_[256 * 3] = {};
    std::vector<uint8_t> shadow_;  // the device's visible row bytes, row_bytes() a row
    std::vector<uint8_t> served_;  // what the viewers get
    int phase_ = 0;                // the first row of each band compared next
};

}  // namespace kvid_tools

#endif
