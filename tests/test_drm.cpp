// The library on a KMS device (/dev/dri/card0 of the virtual framebuffer):
// the record filled from the CRTC's mode, depth changes in the plane's
// formats, the C8 palette in the gamma LUT, page flips that wait for their
// vblank, DIRTYFB, and release, the signal trap and a killed program putting
// the console back.
#include <gtest/gtest.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"
#include "vfb_drm.h"
#include "vfb_drm_uapi.h"
#include "vfb_model.h"

namespace {

using kvid_test::blank_record;
using kvid_test::Device;

constexpr const char *kCard = "/dev/dri/card0";

// A KMS device in the test process's device directory, removed at the end.
class Card {
 public:
    explicit Card(kvid_vfb::DrmConfig cfg = config()) : cfg_(cfg) {
        if (Device::kernel_mode()) return;
        // A frame buffer device makes the directory and puts the console in text mode.
        console_ = std::make_unique<Device>(kvid_test::Mode{});
        dir_ = Device::directory();
        made_ = kvid_vfb::create_drm_device(dir_.c_str(), 0, cfg) == 0;
    }
    ~Card() {
        if (made_) kvid_vfb::remove_drm_device(dir_.c_str(), 0);
    }
    static kvid_vfb::DrmConfig config() {
        kvid_vfb::DrmConfig c = kvid_vfb::drm_default_config();
        c.width = 160;
        c.height = 100;
        return c;
    }
    bool made() const { return made_; }
    kvid_vfb::DrmReport report() const {
        kvid_vfb::DrmReport r{};
        EXPECT_TRUE(kvid_vfb::drm_report(dir_.c_str(), 0, &r));
        return r;
    }
    // What the display shows, 0xRRGGBB per pixel.
    std::vector<uint32_t> picture() const {
        kvid_vfb::DrmPicture p;
        std::vector<uint32_t> out;
        if (!kvid_vfb::drm_scanout(dir_.c_str(), 0, &p)) return out;
        out.assign(p.pixels, p.pixels + size_t{p.width} * p.height);
        free(p.pixels);
        return out;
    }
    uint32_t at(int x, int y) const { return picture().at(static_cast<size_t>(y) * cfg_.width + static_cast<size_t>(x)); }
    int console_mode() const { return console_->console_mode(); }
    void set_console_mode(int mode) { console_->set_console_mode(mode); }
    const kvid_vfb::DrmConfig &cfg() const { return cfg_; }

 private:
    kvid_vfb::DrmConfig cfg_;
    std::unique_ptr<Device> console_;
    std::string dir_;
    bool made_ = false;
};

// The virtual KMS device's own state is read here; the kernel guests check
// their DRM devices by screendumps (tests/kernel).
class Drm : public testing::Test {
 protected:
    void SetUp() override {
        if (Device::kernel_mode()) GTEST_SKIP() << "the virtual KMS device";
    }
};

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Device 0 of the KMS device and the state found before it was opened.
struct Found {
    kvid_vfb::DrmReport report;
    std::vector<uint32_t> picture;
};
Found found(const Card &card) { return Found{card.report(), card.picture()}; }

// After a release, a trap or a killed program: the console's framebuffer and
// picture, no master, no file, nothing of the program's left.
void expect_put_back(const Card &card, const Found &before) {
    kvid_vfb::DrmReport r = card.report();
    EXPECT_EQ(r.crtc_fb, r.console_fb);
    EXPECT_EQ(r.mode_valid, 1u);
    EXPECT_EQ(r.master, 0u);
    EXPECT_EQ(r.open_files, 0u);
    EXPECT_EQ(r.objects, before.report.objects);
    EXPECT_EQ(r.framebuffers, before.report.framebuffers);
    EXPECT_EQ(0, memcmp(r.gamma_red, before.report.gamma_red, sizeof r.gamma_red));
    EXPECT_EQ(0, memcmp(r.gamma_blue, before.report.gamma_blue, sizeof r.gamma_blue));
    EXPECT_TRUE(card.picture() == before.picture);
    EXPECT_EQ(card.console_mode(), KD_TEXT);
}

TEST_F(Drm, InitFillsTheRecordFromTheModeAndReleasePutsTheConsoleBack) {
    Card card;
    ASSERT_TRUE(card.made());
    Found before = found(card);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    EXPECT_EQ(fb.var.xres, 160u);
    EXPECT_EQ(fb.var.yres, 100u);
    EXPECT_EQ(fb.var.xres_virtual, 160u);
    EXPECT_EQ(fb.var.yres_virtual, 100u);
    EXPECT_EQ(fb.var.bits_per_pixel, 32u);
    EXPECT_EQ(kvid_test::channels(fb.var), (kvid_test::Channels{16, 8, 8, 8, 0, 8, 0, 0}));
    EXPECT_EQ(fb.fix.visual, static_cast<uint32_t>(FB_VISUAL_TRUECOLOR));
    EXPECT_GE(fb.fix.line_length, 160u * 4);
    EXPECT_EQ(fb.fix.smem_len, fb.fix.line_length * 100u);
    EXPECT_EQ(fb.stride, fb.fix.line_length);
    EXPECT_EQ(fb.max_x, 159);
    kvid_vfb::DrmReport open = card.report();
    EXPECT_NE(open.master, 0u);
    EXPECT_NE(open.crtc_fb, open.console_fb);
    EXPECT_EQ(card.console_mode(), KD_GRAPHICS);
    // Opening shows the same picture, now in the program's own buffer.
    EXPECT_TRUE(card.picture() == before.picture);

    EXPECT_EQ(kvid_put_rectangle(&fb, 10, 20, 29, 39, fb.make_rgb(&fb, 255, 0, 0), 1), 1);
    fb.put_pixel(&fb, 159, 99, fb.make_rgb(&fb, 0, 0, 255));
    EXPECT_EQ(card.at(10, 20), 0xFF0000u);
    EXPECT_EQ(card.at(29, 39), 0xFF0000u);
    EXPECT_EQ(card.at(30, 39), before.picture[39 * 160 + 30]);
    EXPECT_EQ(card.at(159, 99), 0x0000FFu);

    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(fb.fd, -1);
    expect_put_back(card, before);
}

// Each depth the plane lists becomes dumb buffers in its format; the others
// are refused as a driver refuses them, and the record stays as it was.
TEST_F(Drm, DepthChangesTakeThePlanesFormatsOnly) {
    struct Case {
        uint32_t formats, bpp;
        bool taken;
        kvid_test::Channels channels;
    } cases[] = {
        {kvid_vfb::DrmXrgb8888 | kvid_vfb::DrmRgb565 | kvid_vfb::DrmC8, 16, true, {11, 5, 5, 6, 0, 5, 0, 0}},
        {kvid_vfb::DrmXrgb8888 | kvid_vfb::DrmRgb565 | kvid_vfb::DrmC8, 8, true, {0, 8, 0, 8, 0, 8, 0, 0}},
        {kvid_vfb::DrmXrgb8888 | kvid_vfb::DrmRgb565 | kvid_vfb::DrmC8, 24, false, {}},
        {kvid_vfb::DrmXrgb8888 | kvid_vfb::DrmRgb565 | kvid_vfb::DrmC8, 4, false, {}},
        {kvid_vfb::DrmXrgb8888, 16, false, {}},
        {kvid_vfb::DrmXrgb8888 | kvid_vfb::DrmC8, 8, true, {0, 8, 0, 8, 0, 8, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "formats " << c.formats << ", depth " << c.bpp);
        kvid_vfb::DrmConfig cfg = Card::config();
        cfg.formats = c.formats;
        Card card(cfg);
        ASSERT_TRUE(card.made());
        Found before = found(card);
        kvid fb = blank_record();
        ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
        testing::internal::CaptureStderr();
        int r = kvid_set_bpp(&fb, c.bpp);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.taken ? 1 : 0);
        if (c.taken) {
            EXPECT_EQ(fb.var.bits_per_pixel, c.bpp);
            EXPECT_EQ(kvid_test::channels(fb.var), c.channels);
            EXPECT_EQ(fb.fix.visual, c.bpp == 8 ? uint32_t{FB_VISUAL_PSEUDOCOLOR} : uint32_t{FB_VISUAL_TRUECOLOR});
            EXPECT_EQ(err.find("kvid_set_bpp"), std::string::npos) << err;
        } else {
            EXPECT_EQ(fb.var.bits_per_pixel, 32u);
            EXPECT_NE(err.find("kvid ERROR: kvid_set_bpp(fb, " + std::to_string(c.bpp) + ") FAILED\n"),
                      std::string::npos)
                << err;
        }
        // White, a primary and gray as the display shows them at the depth.
        EXPECT_EQ(kvid_clear_screen(&fb), 1);
        fb.put_pixel(&fb, 1, 1, fb.white);
        // At 8 bpp the default palette's pure red is entry 253.
        fb.put_pixel(&fb, 2, 1, fb.var.bits_per_pixel == 8 ? 253 : fb.make_rgb(&fb, 255, 0, 0));
        EXPECT_EQ(card.at(0, 0), 0u);
        EXPECT_EQ(card.at(1, 1), 0xFFFFFFu);
        EXPECT_EQ(card.at(2, 1), 0xFF0000u);
        EXPECT_EQ(kvid_release(&fb), 1);
        expect_put_back(card, before);
    }
}

// The C8 palette is the CRTC's gamma LUT: a palette written is shown, and
// release gives the LUT back as it was found.
TEST_F(Drm, TheC8PaletteIsTheGammaLut) {
    Card card;
    ASSERT_TRUE(card.made());
    Found before = found(card);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    ASSERT_EQ(kvid_set_bpp(&fb, 8), 1);
    kvid_set_cmap_index(&fb, 7, 0x1200, 0x3400, 0x5600);
    EXPECT_EQ(kvid_set_cmap(&fb), 1);
    fb.put_pixel(&fb, 3, 3, 7);
    EXPECT_EQ(card.at(3, 3), 0x123456u);
    kvid_vfb::DrmReport r = card.report();
    EXPECT_EQ(r.gamma_red[7], 0x1200);
    EXPECT_EQ(r.gamma_green[255], 0xFFFF);  // the default palette's white
    // Back at 32 bpp the LUT is a ramp again, so colours are true.
    ASSERT_EQ(kvid_set_bpp(&fb, 32), 1);
    EXPECT_EQ(0, memcmp(card.report().gamma_red, before.report.gamma_red, sizeof r.gamma_red));
    ASSERT_EQ(kvid_set_bpp(&fb, 8), 1);
    EXPECT_EQ(kvid_release(&fb), 1);
    expect_put_back(card, before);
}

// Double buffering as on fbdev: the pointers swapped to the hidden page, the
// frame drawn there unseen, then shown by a pan, which flips the page at the
// next vblank and returns once it is shown.
TEST_F(Drm, PanningFlipsPagesAndWaitsForTheVblank) {
    kvid_vfb::DrmConfig cfg = Card::config();
    cfg.vblank_us = 30000;
    Card card(cfg);
    ASSERT_TRUE(card.made());
    Found before = found(card);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 0), 1);
    ASSERT_EQ(kvid_set_xy_virtual(&fb, 160, 200), 1);
    EXPECT_EQ(fb.var.yres_virtual, 200u);
    EXPECT_EQ(fb.fix.smem_len, 2 * fb.fix.line_length * 100u);
    EXPECT_EQ(fb.mem_end, fb.mem + fb.fix.smem_len);
    ASSERT_EQ(kvid_find_off_screen(&fb), 1);
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF};
    const double start = seconds();
    for (int frame = 0; frame < 5; ++frame) {
        const uint32_t shown_before = card.at(80, 50);
        kvid_swap_screens(&fb);
        const uint32_t c = colours[frame];
        kvid_put_rectangle(&fb, 0, 0, 159, 99, fb.make_rgb(&fb, c >> 16, (c >> 8) & 0xFF, c & 0xFF), 1);
        EXPECT_EQ(card.at(80, 50), shown_before) << "frame " << frame << " shown while drawn";
        const int page = (frame + 1) % 2;
        ASSERT_EQ(kvid_set_xy_offsets(&fb, 0, 100 * page), 1);
        EXPECT_EQ(card.report().flips, static_cast<uint32_t>(frame + 1)) << "returned before the vblank";
        EXPECT_EQ(card.at(80, 50), c);
        EXPECT_EQ(card.at(0, 99), c);
    }
    // Five flips, each at its own vblank 30 ms apart.
    EXPECT_GE(seconds() - start, 4 * 0.030);
    // Back to one page: the first page is shown, the second freed.
    ASSERT_EQ(kvid_set_xy_virtual(&fb, 160, 100), 1);
    EXPECT_EQ(fb.fix.smem_len, fb.fix.line_length * 100u);
    EXPECT_EQ(kvid_release(&fb), 1);
    expect_put_back(card, before);
}

// Only whole pages can be shown: other offsets and sizes are refused by the
// device, and the display stays where it was.
TEST_F(Drm, OnlyWholePagesPan) {
    Card card;
    ASSERT_TRUE(card.made());
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 2), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_set_xy_virtual(&fb, 160, 150), 0);
    EXPECT_EQ(kvid_set_xy_virtual(&fb, 320, 100), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kvid ERROR: kvid_set_xy_virtual(fb, 160, 150) FAILED\n"), std::string::npos) << err;
    EXPECT_EQ(fb.var.yres_virtual, 100u);
    ASSERT_EQ(kvid_set_xy_virtual(&fb, 160, 200), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_set_xy_offsets(&fb, 0, 50), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fb.var.yoffset, 0u);
    EXPECT_EQ(kvid_release(&fb), 1);
}

// A display that shows a buffer only after DIRTYFB: each drawing call sends
// one, of the box it drew in (x2, y2 exclusive, clipped to the page), and
// afterwards the display shows exactly the buffer; elsewhere kvid_flush does
// nothing and says so by returning 1.
struct Damage {
    const char *what;
    void (*draw)(kvid *fb, uint32_t colour, const std::string &file);
    uint32_t x1, y1, x2, y2;
};

const Damage kDamages[] = {
    {"line", [](kvid *fb, uint32_t c, const std::string &) { kvid_put_line(fb, 10, 20, 40, 5, c); }, 10, 5, 41, 21},
    {"line past the edges", [](kvid *fb, uint32_t c, const std::string &) { kvid_put_line(fb, 150, 90, 200, 120, c); },
     150, 90, 160, 100},
    {"filled rectangle", [](kvid *fb, uint32_t c, const std::string &) { kvid_put_rectangle(fb, 30, 40, 5, 10, c, 1); },
     5, 10, 31, 41},
    {"outline of the page", [](kvid *fb, uint32_t c, const std::string &) { kvid_put_rectangle(fb, 0, 0, 159, 99, c, 0); },
     0, 0, 160, 100},
    {"string, scale 2", [](kvid *fb, uint32_t c, const std::string &) { kvid_put_string(fb, "ab", 8, 16, c, 0, 0, 2); },
     8, 16, 40, 33},
    {"glyph turned", [](kvid *fb, uint32_t c, const std::string &) { kvid_put_ascii(fb, 'A', 100, 50, c, 0, 1, 1); },
     100, 50, 108, 58},
    {"string upside down", [](kvid *fb, uint32_t c, const std::string &) { kvid_printf(fb, 120, 60, c, 0, 2, 1, "%s", "xyz"); },
     104, 53, 128, 61},
    {"byte pattern down", [](kvid *fb, uint32_t c, const std::string &) { kvid_put_byte_pattern(fb, 0x81, 5, 5, c, 0, 3, 1); },
     5, 5, 6, 13},
    {"bitmap cut at the corner",
     [](kvid *fb, uint32_t c, const std::string &) {
         bmp b = kvid_test::blank_bmp();
         bmp_init(&b, 20, 10, 24);
         bmp_put_rectangle(&b, 0, 0, 19, 9, static_cast<int>(c & 0xFFFFFF), 1);
         kvid_rectangle at = {150, 95, -1, -1, 0, 0};
         bmp_to_kvid(fb, &b, &at, nullptr);
         bmp_free(&b);
     },
     150, 95, 160, 100},
    {"streamed file",
     [](kvid *fb, uint32_t, const std::string &file) {
         kvid_rectangle at = {10, 20, -1, -1, 0, 0};
         bmp_file_to_kvid_at(fb, file.c_str(), &at);
     },
     10, 20, 30, 30},
    {"clear", [](kvid *fb, uint32_t, const std::string &) { kvid_clear_screen(fb); }, 0, 0, 160, 100},
    {"background", [](kvid *fb, uint32_t c, const std::string &) { kvid_set_background(fb, c); }, 0, 0, 160, 100},
};

// A 20 x 10 picture file to stream.
std::string grey_file(const kvid_test::TempDir &dir) {
    const std::string file = dir.file("grey.bmp");
    bmp grey = kvid_test::blank_bmp();
    bmp_init(&grey, 20, 10, 24);
    bmp_clear(&grey, 0x77);
    EXPECT_EQ(bmp_save_as(&grey, file.c_str()), 1);
    bmp_free(&grey);
    return file;
}

// The display shows what the buffer holds.
void expect_shown(const Card &card, kvid *fb, const char *what) {
    const std::vector<uint32_t> shown = card.picture();
    const int w = static_cast<int>(card.cfg().width), h = static_cast<int>(card.cfg().height);
    ASSERT_EQ(shown.size(), size_t(w) * size_t(h));
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) wrong += shown[size_t(y * w + x)] != (fb->get_pixel(fb, x, y) & 0xFFFFFF);
    EXPECT_EQ(wrong, 0) << what;
}

// The last report: its clips (a call may send several) span exactly the
// box given.
void expect_last(const Card &card, uint32_t calls, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2, const char *what) {
    const kvid_vfb::DrmReport r = card.report();
    EXPECT_EQ(r.dirty_calls, calls) << what;
    EXPECT_EQ(r.last_fb, r.crtc_fb) << what;
    ASSERT_GE(r.last_clips, 1u) << what;
    ASSERT_LE(r.last_clips, kvid_vfb::DrmReport::kReportClips) << what;
    uint32_t u[4] = {r.last_list[0].x1, r.last_list[0].y1, r.last_list[0].x2, r.last_list[0].y2};
    for (uint32_t i = 1; i < r.last_clips; ++i) {
        const auto &c = r.last_list[i];
        u[0] = std::min<uint32_t>(u[0], c.x1), u[1] = std::min<uint32_t>(u[1], c.y1);
        u[2] = std::max<uint32_t>(u[2], c.x2), u[3] = std::max<uint32_t>(u[3], c.y2);
    }
    EXPECT_EQ(u[0], x1) << what;
    EXPECT_EQ(u[1], y1) << what;
    EXPECT_EQ(u[2], x2) << what;
    EXPECT_EQ(u[3], y2) << what;
}

// Turned drawing reports the panel's box it drew in: a display that shows
// only what it is told shows every call's pixels.
TEST_F(Drm, TurnedDrawingSendsThePanelsDamage) {
    kvid_vfb::DrmConfig cfg = Card::config();
    cfg.dirty = 1;
    Card card(cfg);
    ASSERT_TRUE(card.made());
    kvid_test::TempDir dir;
    const std::string file = grey_file(dir);
    kvid fb = blank_record();
    testing::internal::CaptureStderr();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 2), 1);
    testing::internal::GetCapturedStderr();
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
    int n = 0;
    for (int angle : {90, 180, 270}) {
        ASSERT_EQ(kvid_set_rotation(&fb, angle), 1);
        for (const Damage &d : kDamages) {
            const uint32_t c = colours[n++ % 3];
            testing::internal::CaptureStderr();  // a true-colour screen's palette is refused
            d.draw(&fb, fb.make_rgb(&fb, c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF), file);
            testing::internal::GetCapturedStderr();
            expect_shown(card, &fb, (std::string(d.what) + " at " + std::to_string(angle)).c_str());
        }
    }
    kvid_release(&fb);
}

TEST_F(Drm, EachDrawingCallSendsItsDamage) {
    kvid_vfb::DrmConfig cfg = Card::config();
    cfg.dirty = 1;
    Card card(cfg);
    ASSERT_TRUE(card.made());
    kvid_test::TempDir dir;
    const std::string file = grey_file(dir);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 2), 1);
    uint32_t calls = card.report().dirty_calls;  // the driver's answer at init
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
    int n = 0;
    for (const Damage &d : kDamages) {
        const uint32_t c = colours[n++ % 3];
        d.draw(&fb, fb.make_rgb(&fb, c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF), file);
        expect_last(card, ++calls, d.x1, d.y1, d.x2, d.y2, d.what);
        expect_shown(card, &fb, d.what);
    }

    // Pixels wait for the next report, even one of a call drawing nothing on
    // the page; with nothing kept, such a call sends none.
    fb.put_pixel(&fb, 3, 4, fb.white);
    fb.put_pixel(&fb, 70, 80, fb.white);
    EXPECT_EQ(card.report().dirty_calls, calls);
    kvid_put_line(&fb, -10, -10, -5, -20, fb.white);
    expect_last(card, ++calls, 3, 4, 71, 81, "pixels with the next call");
    kvid_put_line(&fb, 170, 10, 180, 12, fb.white);
    fb.put_pixel(&fb, 100, 10, fb.white);
    kvid_put_line(&fb, 101, 11, 110, 12, fb.white);
    expect_last(card, ++calls, 100, 10, 111, 13, "a pixel with the next line");
    fb.put_pixel(&fb, 9, 9, fb.black);
    EXPECT_EQ(kvid_flush(&fb), 1);
    expect_last(card, ++calls, 9, 9, 10, 10, "a pixel at kvid_flush");
    expect_shown(card, &fb, "after the pixels");

    // Opted out: nothing until kvid_flush, which sends the union once, then
    // the whole page when nothing is kept.
    EXPECT_EQ(kvid_set_auto_flush(&fb, 0), 1);
    kvid_put_line(&fb, 20, 30, 25, 35, fb.black);
    kvid_put_rectangle(&fb, 60, 50, 70, 52, fb.black, 1);
    EXPECT_EQ(card.report().dirty_calls, calls);
    EXPECT_EQ(kvid_flush(&fb), 1);
    expect_last(card, ++calls, 20, 30, 71, 53, "kvid_flush of the batch");
    EXPECT_EQ(kvid_flush(&fb), 1);
    expect_last(card, ++calls, 0, 0, 160, 100, "kvid_flush with nothing kept");
    kvid_put_line(&fb, 1, 1, 2, 2, fb.white);
    EXPECT_EQ(kvid_set_auto_flush(&fb, 1), 1);
    expect_last(card, ++calls, 1, 1, 3, 3, "automatic again: what was kept");
    expect_shown(card, &fb, "after the batch");

    // A hidden page is drawn without reports (its flip shows it whole); the
    // page shown after the flip reports again, and what is kept goes out at release.
    ASSERT_EQ(kvid_set_xy_virtual(&fb, 160, 200), 1);
    ASSERT_EQ(kvid_find_off_screen(&fb), 1);
    calls = card.report().dirty_calls;
    kvid_swap_screens(&fb);
    kvid_put_rectangle(&fb, 0, 0, 40, 40, fb.white, 1);
    EXPECT_EQ(card.report().dirty_calls, calls);
    ASSERT_EQ(kvid_set_xy_offsets(&fb, 0, 100), 1);
    EXPECT_EQ(card.report().dirty_calls, calls);
    expect_shown(card, &fb, "after the flip");
    kvid_put_line(&fb, 5, 6, 7, 8, fb.black);
    expect_last(card, ++calls, 5, 6, 8, 9, "on the page flipped to");
    fb.put_pixel(&fb, 50, 60, fb.black);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(card.report().dirty_calls, calls + 1);
    EXPECT_EQ(card.report().last_x1, 50u);
    EXPECT_EQ(card.report().last_y2, 61u);

    Card plain;
    ASSERT_TRUE(plain.made());
    ASSERT_EQ(kvid_init_named(&fb, kCard, 2), 1);
    kvid_put_rectangle(&fb, 0, 0, 9, 9, fb.white, 1);
    EXPECT_EQ(kvid_flush(&fb), 1);
    EXPECT_EQ(kvid_set_auto_flush(&fb, 0), 1);
    EXPECT_EQ(plain.report().dirty_calls, 0u);
    EXPECT_EQ(kvid_release(&fb), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_flush(&fb), 0);
    EXPECT_EQ(kvid_set_auto_flush(&fb, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kvid ERROR: (kvid_flush) FB NOT INITIALIZED\nkvid ERROR: (kvid_set_auto_flush) FB NOT INITIALIZED\n");
}

// Rows without padding: what runs past a side lands in the next (or the
// previous) row, which is reported whole.
TEST_F(Drm, DamagePastASideTakesTheRowsItRunsInto) {
    kvid_vfb::DrmConfig cfg = Card::config();
    cfg.dirty = 1;
    cfg.width = 256;  // pitch 1024: 100 rows are 25 memory pages
    Card card(cfg);
    ASSERT_TRUE(card.made());
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 2), 1);
    ASSERT_EQ(fb.fix.line_length, 1024u);
    uint32_t calls = card.report().dirty_calls;
    kvid_put_line(&fb, 250, 10, 259, 10, fb.white);
    expect_last(card, ++calls, 0, 10, 256, 12, "past the right side");
    kvid_put_string(&fb, "ab", -4, 30, static_cast<int>(fb.white), 0, 0, 1);
    expect_last(card, ++calls, 0, 29, 256, 38, "past the left side");
    expect_shown(card, &fb, "past the sides");
    EXPECT_EQ(kvid_release(&fb), 1);
}

// Drawing on a framebuffer device while a KMS device that wants DIRTYFB is
// open sends that device nothing.
TEST_F(Drm, FbdevDrawingSendsNoDirtyRectangles) {
    kvid_vfb::DrmConfig cfg = Card::config();
    cfg.dirty = 1;
    Card card(cfg);
    ASSERT_TRUE(card.made());
    kvid drm = blank_record(), fb = blank_record();
    ASSERT_EQ(kvid_init_named(&drm, kCard, 2), 1);
    Device dev(kvid_test::Mode{.xres = 160, .yres = 100, .bpp = 32, .layout = kvid_test::Layout::Kernel}, 1);
    ASSERT_TRUE(dev.ok()) << dev.why();
    ASSERT_EQ(kvid_init_named(&fb, dev.path().c_str(), 2), 1);
    const uint32_t calls = card.report().dirty_calls;
    kvid_test::TempDir dir;
    const std::string file = grey_file(dir);
    for (const Damage &d : kDamages) d.draw(&fb, fb.white, file);
    fb.put_pixel(&fb, 1, 1, fb.white);
    EXPECT_EQ(kvid_set_auto_flush(&fb, 0), 1);
    EXPECT_EQ(kvid_flush(&fb), 1);
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(card.report().dirty_calls, calls);
    EXPECT_EQ(kvid_release(&drm), 1);
}

// A framebuffer device needs none of it: its deferred I/O follows the writes.
TEST(DrmFlush, DoesNothingOnFbdev) {
    Device dev(kvid_test::Mode{.xres = 64, .yres = 48, .bpp = 32, .layout = kvid_test::Layout::Kernel});
    NEED_MODE(dev);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, dev.path().c_str(), 2), 1);
    const bool counted = !Device::kernel_mode();
    const int puts = counted ? dev.calls(kvid_test::Call::PutVar) + dev.calls(kvid_test::Call::Pan) : 0;
    EXPECT_EQ(kvid_flush(&fb), 1);
    if (counted) {
        EXPECT_EQ(dev.calls(kvid_test::Call::PutVar) + dev.calls(kvid_test::Call::Pan), puts);
    }
    EXPECT_EQ(kvid_release(&fb), 1);
}

// Another program is master (a display server): the library does not take
// the display, and leaves nothing open.
// kvid_init_named on the card, which fails: what it wrote to standard
// error, with the device line checked on standard output.
std::string failed_init(kvid *fb) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(kvid_init_named(fb, kCard, 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("(") + kCard + ")\n");
    return err;
}

TEST_F(Drm, AnotherMasterKeepsTheDisplay) {
    Card card;
    ASSERT_TRUE(card.made());
    kvid_test::Fd other(kCard);  // the first file of a device is its master
    ASSERT_GE(other.fd, 0);
    const int files = card.report().open_files;
    // Without CAP_SYS_ADMIN the second file cannot even ask; as root it is told EBUSY.
    kvid fb = blank_record();
    std::string err = failed_init(&fb);
    EXPECT_EQ(err.rfind("kvid ERROR: OPENING FILE DESCRIPTOR FAILED : ", 0), 0u) << err;
    EXPECT_EQ(fb.initialized, 0);
    EXPECT_EQ(card.report().open_files, static_cast<uint32_t>(files));
    EXPECT_EQ(card.console_mode(), KD_TEXT);
}

// The trap releases a DRM record like any other; a program killed outright
// gets the console back from the kernel at its last close.
TEST_F(Drm, TrapAndKillPutTheConsoleBack) {
    for (int sig : {SIGTERM, SIGSEGV, SIGKILL}) {
        SCOPED_TRACE(sig);
        Card card;
        ASSERT_TRUE(card.made());
        Found before = found(card);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kvid fb = blank_record();
            // At C8 a killed program leaves its palette in the gamma LUT: the
            // kernel's restore puts back framebuffer and mode, not the LUT.
            if (kvid_init_named(&fb, kCard, 1) != 1 || kvid_set_bpp(&fb, sig == SIGKILL ? 16 : 8) != 1 ||
                kvid_set_xy_virtual(&fb, 160, 200) != 1 || kvid_set_xy_offsets(&fb, 0, 100) != 1)
                _exit(99);
            kvid_put_rectangle(&fb, 0, 0, 50, 50, fb.white, 1);
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(98);
            if (sig == SIGKILL) pause();
            raise(sig);
            _exit(97);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        EXPECT_NE(card.report().crtc_fb, before.report.console_fb);
        if (sig == SIGKILL) kill(pid, SIGKILL);
        const int status = kvid_test::wait_child(pid);
        ASSERT_NE(status, -1);
        if (sig == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            // Nobody set the console back to text mode; the display itself is back.
            card.set_console_mode(KD_TEXT);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sig) << status;
        }
        expect_put_back(card, before);
    }
}

// The same drawing gives the same picture on a framebuffer device and on a
// KMS device, at every depth both have.
TEST_F(Drm, SameDrawingSamePictureAsOnFbdev) {
    for (uint32_t bpp : {32u, 16u, 8u}) {
        SCOPED_TRACE(bpp);
        auto draw = [](kvid *fb) {
            kvid_clear_screen(fb);
            kvid_put_rectangle(fb, 5, 5, 60, 40, fb->make_rgb(fb, 200, 30, 90), 1);
            kvid_put_line(fb, 0, 99, 159, 0, fb->make_rgb(fb, 0, 255, 128));
            kvid_put_string(fb, "kvid", 70, 60, static_cast<int>(fb->white), 0, 0, 2);
        };
        // 5 and 6 bits widened to 8 as displays do: the top bits repeated below.
        auto five = [](uint32_t v) { return (v & 31) << 3 | (v & 31) >> 2; };
        auto six = [](uint32_t v) { return (v & 63) << 2 | (v & 63) >> 4; };
        std::vector<uint32_t> on_fbdev, on_drm;
        {
            Device dev(kvid_test::Mode{.xres = 160, .yres = 100, .bpp = bpp});
            kvid fb = blank_record();
            ASSERT_EQ(kvid_init_named(&fb, dev.path().c_str(), 2), 1);
            draw(&fb);
            kvid_test::ScreenPixels screen(dev);
            uint16_t r[256], g[256], b[256];
            dev.cmap(r, g, b, nullptr, 256);
            for (uint32_t v : screen.all()) {
                uint32_t rgb = bpp == 32 ? v & 0xFFFFFF
                             : bpp == 16 ? five(v >> 11) << 16 | six(v >> 5) << 8 | five(v)
                                         : uint32_t{r[v]} >> 8 << 16 | uint32_t{g[v]} >> 8 << 8 | uint32_t{b[v]} >> 8;
                on_fbdev.push_back(rgb);
            }
            kvid_release(&fb);
        }
        {
            Card card;
                ASSERT_TRUE(card.made());
            kvid fb = blank_record();
            ASSERT_EQ(kvid_init_named(&fb, kCard, 2), 1);
            ASSERT_EQ(kvid_set_bpp(&fb, bpp), 1);
            draw(&fb);
            on_drm = card.picture();
            kvid_release(&fb);
        }
        ASSERT_EQ(on_fbdev.size(), on_drm.size());
        for (size_t i = 0; i < on_drm.size(); ++i)
            ASSERT_EQ(on_drm[i], on_fbdev[i]) << "pixel " << i % 160 << "," << i / 160;
    }
}

// The tools open a card through the same calls: kvid-shot saves what the
// display shows and gives it back; kvid-text draws, and ends with a release
// (the kernel's last close would take the picture anyway).
TEST_F(Drm, TheToolsTakeACard) {
    Card card;
    ASSERT_TRUE(card.made());
    Found before = found(card);
    kvid_test::TempDir tmp;
    const std::string file = tmp.file("card.bmp");
    kvid_test::Run shot = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", kCard, file});
    EXPECT_EQ(shot.status, 0) << shot.err;
    kvid_test::Bytes bmp = kvid_test::read_file(file);
    ASSERT_EQ(bmp.size(), 54u + 160 * 100 * 3);
    // The same picture on standard output, and nothing else there.
    kvid_test::Run piped = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", kCard, "-"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, std::string(bmp.begin(), bmp.end()));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 160; ++x) {
            const size_t at = 54 + static_cast<size_t>(99 - y) * 480 + static_cast<size_t>(x) * 3;
            const uint32_t rgb = uint32_t{bmp[at + 2]} << 16 | uint32_t{bmp[at + 1]} << 8 | bmp[at];
            ASSERT_EQ(rgb, before.picture[static_cast<size_t>(y) * 160 + static_cast<size_t>(x)]) << x << "," << y;
        }
    expect_put_back(card, before);

    kvid_test::Run text = kvid_test::run({kvid_test::tool("kvid-text"), kCard, "Hi", "0", "0", "1", "0"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, std::string("Successfully initialize ") + kCard + "\n");
    kvid_vfb::DrmReport r = card.report();
    EXPECT_EQ(r.crtc_fb, r.console_fb);
    EXPECT_EQ(r.open_files, 0u);
    // Its text went with it: the console is back in text mode, not frozen.
    EXPECT_EQ(card.console_mode(), KD_TEXT);
    expect_put_back(card, before);
}

// The tools bring a record up by hand and close its descriptor themselves;
// the next device opened under the same descriptor number is that device,
// not the card that was closed.
TEST_F(Drm, ADescriptorClosedByHandIsForgotten) {
    int fd;
    {
        Card first;
        ASSERT_TRUE(first.made());
        kvid by_hand = blank_record();
        ASSERT_EQ(kvid_open_fb(&by_hand, kCard), 1);
        fd = by_hand.fd;
        close(by_hand.fd);
    }
    kvid_vfb::DrmConfig cfg = Card::config();
    cfg.width = 200;
    cfg.height = 120;
    Card card(cfg);
    ASSERT_TRUE(card.made());
    Found before = found(card);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    ASSERT_EQ(fb.fd, fd);
    EXPECT_EQ(fb.var.xres, 200u);
    EXPECT_EQ(fb.var.yres, 120u);
    EXPECT_EQ(kvid_release(&fb), 1);
    expect_put_back(card, before);
}

// What a program that is killed outright leaves on a KMS device (the kernel
// shows the console's framebuffer again at the last close, but the gamma
// LUT and the console's graphics mode stay): the next program, and
// kvid-reset, put back what the first one found.
TEST_F(Drm, AfterSigkillTheNextProgramAndKvidResetPutBackGammaAndConsole) {
    Card card;
    ASSERT_TRUE(card.made());
    const Found before = found(card);
    auto killed = [&] {
        int ready[2];
        if (pipe(ready) != 0) return false;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            kvid fb = blank_record();
            // At C8 the palette is the gamma LUT.
            if (kvid_init_named(&fb, kCard, 1) != 1 || kvid_set_bpp(&fb, 8) != 1) _exit(99);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1) _exit(98);
            for (;;) pause();
        }
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        bool up = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        kill(pid, SIGKILL);
        int status = 0;
        for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(10000);
        return up && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };
    ASSERT_TRUE(killed());
    kvid_vfb::DrmReport left = card.report();
    EXPECT_NE(0, memcmp(left.gamma_red, before.report.gamma_red, sizeof left.gamma_red));
    EXPECT_EQ(card.console_mode(), KD_GRAPHICS);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    EXPECT_EQ(kvid_release(&fb), 1);
    expect_put_back(card, before);

    ASSERT_TRUE(killed());
    kvid_test::Run reset = kvid_test::run({kvid_test::tool("kvid-reset"), "-d", kCard});
    EXPECT_EQ(reset.status, 0) << reset.err;
    expect_put_back(card, before);
}

// A forked child's exit, release or signal leaves the parent's pages shown,
// its master and its gamma.
TEST_F(Drm, AForkedChildLeavesTheParentsDeviceAlone) {
    Card card;
    ASSERT_TRUE(card.made());
    const Found before = found(card);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    ASSERT_EQ(kvid_set_bpp(&fb, 8), 1);
    const kvid_vfb::DrmReport drawing = card.report();
    for (int ending : {0, 1, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(ending);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (ending == 1) exit(kvid_release(&fb) == 1 ? 0 : 1);
            if (ending) raise(ending);
            exit(0);
        }
        int status = -1;
        for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(10000);
        EXPECT_TRUE(ending == SIGKILL ? WIFSIGNALED(status) : WIFEXITED(status)) << status;
        kvid_vfb::DrmReport now = card.report();
        EXPECT_EQ(now.crtc_fb, drawing.crtc_fb);
        EXPECT_EQ(now.master, drawing.master);
        EXPECT_EQ(now.open_files, drawing.open_files);
        EXPECT_EQ(now.framebuffers, drawing.framebuffers);
        EXPECT_EQ(0, memcmp(now.gamma_red, drawing.gamma_red, sizeof now.gamma_red));
        EXPECT_EQ(card.console_mode(), KD_GRAPHICS);
        // The parent still draws on what is shown.
        kvid_put_rectangle(&fb, 0, 0, 9, 9, fb.white, 1);
        EXPECT_EQ(card.at(5, 5), 0xFFFFFFu);
        kvid_put_rectangle(&fb, 0, 0, 9, 9, fb.black, 1);
    }
    EXPECT_EQ(kvid_release(&fb), 1);
    expect_put_back(card, before);
}

// A release whose SETCRTC, SETGAMMA or DROP_MASTER fails says so, as a
// failed mode or colour-map call does on fbdev, and gives 0; the record is
// released all the same.
TEST_F(Drm, FailuresAtReleaseAreReported) {
    struct Case {
        unsigned long request;
        bool c8;  // at C8, so the gamma was changed (the palette) and release writes it back
        const char *err;
        bool device_line;
    } cases[] = {
        {DRM_IOCTL_MODE_SETCRTC, false, "kvid ERROR: FBIOPUT_VSCREENINFO failed : Input/output error\n", true},
        {DRM_IOCTL_MODE_SETGAMMA, true, "\nkvid ERROR: FBIOPUTCMAP FAILED: Input/output error\n", false},
        {DRM_IOCTL_DROP_MASTER, false, "kvid ERROR: DRM_IOCTL_DROP_MASTER failed : Input/output error\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        Card card;
        ASSERT_TRUE(card.made());
        kvid fb = blank_record();
        ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
        if (c.c8) {
            ASSERT_EQ(kvid_set_bpp(&fb, 8), 1);
        }
        ASSERT_TRUE(kvid_vfb::drm_fail(Device::directory().c_str(), 0, c.request, EIO));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(kvid_release(&fb), 0);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_EQ(out, c.device_line ? std::string("(") + fb.name + ")\n" : "");
        kvid_vfb::drm_fail(Device::directory().c_str(), 0, 0, 0);
        EXPECT_EQ(fb.initialized, 0);
        EXPECT_EQ(fb.fd, -1);
        EXPECT_EQ(card.report().open_files, 0u);
    }
}

// Opening undoes the steps it did, last first, whichever one fails: the
// card keeps the console's picture, no page, no master and no file.
TEST_F(Drm, AFailureWhileOpeningLeavesTheCardAsFound) {
    const unsigned long requests[] = {DRM_IOCTL_SET_MASTER, DRM_IOCTL_MODE_GETRESOURCES,
                                      DRM_IOCTL_MODE_CREATE_DUMB, DRM_IOCTL_MODE_ADDFB2, DRM_IOCTL_MODE_SETCRTC};
    for (unsigned long request : requests) {
        SCOPED_TRACE(request);
        Card card;
        ASSERT_TRUE(card.made());
        const Found before = found(card);
        ASSERT_TRUE(kvid_vfb::drm_fail(Device::directory().c_str(), 0, request, EIO));
        kvid fb = blank_record();
        EXPECT_EQ(failed_init(&fb), "kvid ERROR: OPENING FILE DESCRIPTOR FAILED : Input/output error\n");
        kvid_vfb::drm_fail(Device::directory().c_str(), 0, 0, 0);
        EXPECT_EQ(fb.initialized, 0);
        expect_put_back(card, before);
    }
}

// A board with an LVDS panel and an HDMI output.
kvid_vfb::DrmConfig two_outputs() {
    kvid_vfb::DrmConfig c = Card::config();
    c.outputs = 2;
    c.second_width = 200;
    c.second_height = 120;
    return c;
}

std::vector<uint32_t> output_picture(uint32_t output, uint32_t *width) {
    kvid_vfb::DrmPicture p;
    std::vector<uint32_t> out;
    if (!kvid_vfb::drm_scanout_output(Device::directory().c_str(), 0, output, &p)) return out;
    *width = p.width;
    out.assign(p.pixels, p.pixels + size_t{p.width} * p.height);
    free(p.pixels);
    return out;
}

// The 0xRRGGBB pixels of a 24-bit BMP file, rows top down; empty when it is none.
std::vector<uint32_t> bmp_rgb(const std::string &file, uint32_t *width) {
    kvid_test::Bytes b = kvid_test::read_file(file);
    std::vector<uint32_t> out;
    if (b.size() < 54 || b[0] != 'B' || b[28] != 24) return out;
    auto u32 = [&](size_t o) { return uint32_t{b[o]} | uint32_t{b[o + 1]} << 8 | uint32_t{b[o + 2]} << 16 | uint32_t{b[o + 3]} << 24; };
    const uint32_t w = u32(18), h = u32(22), line = (w * 3 + 3) / 4 * 4;
    if (b.size() < 54 + size_t{line} * h) return out;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t at = 54 + size_t{h - 1 - y} * line + size_t{x} * 3;
            out.push_back(uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 1]} << 8 | b[at]);
        }
    *width = w;
    return out;
}

TEST_F(Drm, AnOutputIsChosenByItsConnectorName) {
    Card card(two_outputs());
    ASSERT_TRUE(card.made());
    uint32_t w = 0;
    const std::vector<uint32_t> panel = output_picture(0, &w);
    ASSERT_EQ(kvid_set_drm_output("HDMI-A-1"), 1);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    EXPECT_EQ(fb.var.xres, 200u);
    EXPECT_EQ(fb.var.yres, 120u);
    fb.put_pixel(&fb, 7, 5, fb.white);
    std::vector<uint32_t> hdmi = output_picture(1, &w);
    ASSERT_EQ(w, 200u);
    EXPECT_EQ(hdmi[5 * 200 + 7], 0xffffffu);
    EXPECT_TRUE(output_picture(0, &w) == panel);  // the panel keeps the console
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(card.report().second_crtc_fb, card.report().console_fb);

    // A connector that is not there: the open fails and says which.
    ASSERT_EQ(kvid_set_drm_output("VGA-1"), 1);
    fb = blank_record();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_init_named(&fb, kCard, 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kvid ERROR: NO CONNECTED DRM OUTPUT VGA-1\n"),
              std::string::npos);
    // A name no connector has is refused, and the choice stays as it was.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_set_drm_output(std::string(40, 'x').c_str()), 0);
    testing::internal::GetCapturedStderr();
    // Back to the default: the first connected output, the panel.
    ASSERT_EQ(kvid_set_drm_output(nullptr), 1);
    fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    EXPECT_EQ(fb.var.xres, 160u);
    EXPECT_EQ(kvid_release(&fb), 1);
}

// kvid-shot reads an output's screen while another program is master and
// shows its picture there, without taking the device from it.
TEST_F(Drm, KvidShotReadsTheScreenAnotherProgramShows) {
    Card card(two_outputs());
    ASSERT_TRUE(card.made());
    ASSERT_EQ(kvid_set_drm_output("HDMI-A-1"), 1);
    kvid fb = blank_record();
    ASSERT_EQ(kvid_init_named(&fb, kCard, 1), 1);
    kvid_set_drm_output(nullptr);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x) fb.put_pixel(&fb, x, y, fb.make_rgb(&fb, x, y, (x ^ y) & 0xff));
    const kvid_vfb::DrmReport before = card.report();
    uint32_t w = 0;
    const std::vector<uint32_t> hdmi = output_picture(1, &w), panel = output_picture(0, &w);
    kvid_test::TempDir tmp;
    const std::string file = tmp.file("hdmi.bmp");
    kvid_test::Run shot = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", kCard, "-o", "HDMI-A-1", file});
    if (geteuid() == 0) {
        ASSERT_EQ(shot.status, 0) << shot.err;
        EXPECT_TRUE(bmp_rgb(file, &w) == hdmi);
        EXPECT_EQ(w, 200u);
        // The other output, and an area of it.
        shot = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", kCard, "-o", "LVDS-1", file});
        ASSERT_EQ(shot.status, 0) << shot.err;
        EXPECT_TRUE(bmp_rgb(file, &w) == panel);
        shot = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", kCard, "-o", "HDMI-A-1", "-a", "190,110,20,20", file});
        ASSERT_EQ(shot.status, 0) << shot.err;
        std::vector<uint32_t> corner = bmp_rgb(file, &w);
        ASSERT_EQ(corner.size(), 100u);
        EXPECT_EQ(corner[99], hdmi[119 * 200 + 199]);
    } else {
        EXPECT_EQ(shot.status, 1);
        EXPECT_EQ(shot.err.rfind("kvid-shot: cannot read /dev/dri/card0: another program shows it", 0), 0u) << shot.err;
    }
    shot = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", kCard, "-o", "DP-1", file});
    EXPECT_EQ(shot.status, 1);
    EXPECT_EQ(shot.err, "kvid-shot: cannot read /dev/dri/card0: no connected output DP-1\n");
    // The program still drives the display as it did.
    const kvid_vfb::DrmReport after = card.report();
    EXPECT_EQ(after.master, before.master);
    EXPECT_EQ(after.second_crtc_fb, before.second_crtc_fb);
    EXPECT_EQ(after.crtc_fb, before.crtc_fb);
    EXPECT_TRUE(output_picture(1, &w) == hdmi);
    EXPECT_EQ(kvid_release(&fb), 1);
}

// A card that shows its buffer only after DIRTYFB.
kvid_vfb::DrmConfig dirty_config() {
    kvid_vfb::DrmConfig cfg = Card::config();
    cfg.dirty = 1;
    return cfg;
}

// The record brought up on the card; a true-colour screen's palette is
// refused, which is not what these tests look at.
bool init_quietly(kvid *fb) {
    testing::internal::CaptureStderr();
    const int ok = kvid_init_named(fb, kCard, 2);
    testing::internal::GetCapturedStderr();
    return ok == 1;
}

// The area the last report's clips cover, overlaps counted twice.
uint64_t last_area(const Card &card) {
    const kvid_vfb::DrmReport r = card.report();
    uint64_t area = 0;
    for (uint32_t i = 0; i < r.last_clips && i < kvid_vfb::DrmReport::kReportClips; ++i) {
        const auto &c = r.last_list[i];
        area += static_cast<uint64_t>(c.x2 - c.x1) * static_cast<uint64_t>(c.y2 - c.y1);
    }
    return area;
}

// A sloped line reports a few boxes along it, not its whole box: a long
// diagonal flushes a small multiple of its pixels, and a display shown only
// what it is told still shows the line. A rectangle's report is itself.
TEST_F(Drm, ALinesDamageIsAFewBoxesAlongIt) {
    Card card(dirty_config());
    ASSERT_TRUE(card.made());
    kvid fb = kvid_test::blank_record();
    ASSERT_TRUE(init_quietly(&fb));
    struct Case {
        int angle, x1, y1, x2, y2;
    };
    const Case cases[] = {{0, 0, 0, 159, 99},  {0, 150, 2, 3, 97},  {0, 10, 99, 30, 0}, {0, -50, -40, 200, 130},
                          {90, 0, 0, 99, 159}, {180, 5, 90, 150, 4}, {270, 99, 0, 0, 150}};
    for (const Case &c : cases) {
        ASSERT_EQ(kvid_set_rotation(&fb, c.angle), 1);
        const uint32_t colour = fb.make_rgb(&fb, 0x12, 0x34, 0x56 + c.angle / 90);
        const uint32_t calls = card.report().dirty_calls;
        kvid_put_line(&fb, c.x1, c.y1, c.x2, c.y2, colour);
        const std::string what = "line at " + std::to_string(c.angle) + " from " + std::to_string(c.x1) + ", " +
                                 std::to_string(c.y1);
        EXPECT_EQ(card.report().dirty_calls, calls + 1) << what;
        EXPECT_GT(card.report().last_clips, 4u) << what;
        const uint64_t pixels = std::max(std::abs(c.x2 - c.x1), std::abs(c.y2 - c.y1)) + 1;
        EXPECT_LE(last_area(card), 8 * pixels) << what;
        expect_shown(card, &fb, what.c_str());
    }
    ASSERT_EQ(kvid_set_rotation(&fb, 0), 1);
    kvid_put_rectangle(&fb, 7, 60, 90, 20, fb.white, 1);
    const kvid_vfb::DrmReport r = card.report();
    ASSERT_EQ(r.last_clips, 1u);
    EXPECT_EQ(r.last_list[0].x1, 7u);
    EXPECT_EQ(r.last_list[0].y1, 20u);
    EXPECT_EQ(r.last_list[0].x2, 91u);
    EXPECT_EQ(r.last_list[0].y2, 61u);
    EXPECT_EQ(kvid_release(&fb), 1);
}

// Batched drawing keeps at most the device's few boxes: past them, a box
// joins the one it grows least, and the flush shows everything drawn.
TEST_F(Drm, ManyCallsBatchedFlushAFewBoxesCoveringAll) {
    Card card(dirty_config());
    ASSERT_TRUE(card.made());
    kvid fb = kvid_test::blank_record();
    ASSERT_TRUE(init_quietly(&fb));
    EXPECT_EQ(kvid_set_auto_flush(&fb, 0), 1);
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        const uint32_t colour = fb.make_rgb(&fb, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF);
        const int x = static_cast<int>(rng() % 160), y = static_cast<int>(rng() % 100);
        if (i % 3)
            kvid_put_line(&fb, x, y, static_cast<int>(rng() % 160), static_cast<int>(rng() % 100), colour);
        else
            fb.put_pixel(&fb, x, y, colour);
    }
    const uint32_t calls = card.report().dirty_calls;
    EXPECT_EQ(kvid_flush(&fb), 1);
    EXPECT_EQ(card.report().dirty_calls, calls + 1);
    EXPECT_GT(card.report().last_clips, 1u);
    EXPECT_LE(card.report().last_clips, 64u);
    expect_shown(card, &fb, "after the batch");
    EXPECT_EQ(kvid_release(&fb), 1);
}

}  // namespace
