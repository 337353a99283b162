// Drawing for a turned viewer: at every depth and angle, a scene drawn on a
// turned panel equals the same scene drawn unturned on a device of the
// viewer's size, turned by the reference loop below.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "kvid.h"
#include "kvid_test.h"
#include "vfb_drm.h"
#include "vfb_drm_uapi.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPanelW = 40, kPanelH = 24;  // not square: a swapped size shows
constexpr int kMargin = 64;                // the reference's room for what falls outside

// Where the viewer's (x, y) is on the panel: the reference, one line a case.
void to_panel(int angle, int x, int y, int &px, int &py) {
    switch (angle) {
        case 90: px = kPanelW - 1 - y, py = x; break;
        case 180: px = kPanelW - 1 - x, py = kPanelH - 1 - y; break;
        case 270: px = y, py = kPanelH - 1 - x; break;
        default: px = x, py = y; break;
    }
}
int viewer_w(int angle) { return angle == 90 || angle == 270 ? kPanelH : kPanelW; }
int viewer_h(int angle) { return angle == 90 || angle == 270 ? kPanelW : kPanelH; }

struct DepthCase {
    uint32_t bpp;
    kvid_test::Layout layout;
};
const DepthCase kDepths[] = {
    {1, kvid_test::Layout::Kernel}, {2, kvid_test::Layout::RGB},  {4, kvid_test::Layout::RGB},
    {8, kvid_test::Layout::Kernel}, {15, kvid_test::Layout::RGB}, {16, kvid_test::Layout::Kernel},
    {24, kvid_test::Layout::Kernel}, {32, kvid_test::Layout::Kernel},
};
const int kAngles[] = {0, 90, 180, 270};

// A PSF2 font of 6 x 10 glyphs (not square, not a byte wide) with bits
// from a fixed generator.
Bytes psf2_font() {
    Bytes b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (uint32_t v : {0x864AB572u, 0u, 32u, 0u, 128u, 10u, 10u, 6u}) put32(v);
    uint32_t state = 12345;
    for (int i = 0; i < 128 * 10; ++i) {
        state = state * 1103515245u + 12345u;
        b.push_back(static_cast<uint8_t>((state >> 16) & 0xFC));
    }
    return b;
}

// The slot the library chose, called by a caller's own slot: the library
// then draws through the slots, pixel by pixel.
int (*g_library_put)(kvid *, int, int, uint32_t);
long g_slot_calls;
int callers_put(kvid *fb, int x, int y, uint32_t v) {
    ++g_slot_calls;
    return g_library_put(fb, x, y, v);
}

struct Palette {
    uint32_t c[5];
};
Palette colours(kvid *fb) {
    return {{fb->make_rgb(fb, 255, 255, 255), fb->make_rgb(fb, 255, 0, 0), fb->make_rgb(fb, 0, 200, 40),
             fb->make_rgb(fb, 30, 60, 250), fb->make_rgb(fb, 120, 120, 120)}};
}

// Pictures: a 24-bit one and a paletted one with a fixed pattern, and the
// first as a file.
struct Pictures {
    bmp colour{}, indexed{};
    std::string file;
    Pictures() {
        bmp_init(&colour, 13, 37, 24);  // taller than the rows held at once
        bmp_init(&indexed, 11, 7, 8);
        for (uint32_t i = 0; i < colour.image_size; ++i) colour.image[i] = static_cast<uint8_t>(i * 37 + 11);
        for (uint32_t i = 0; i < indexed.image_size; ++i) indexed.image[i] = static_cast<uint8_t>(i % 7 + 1);
        for (uint32_t i = 0; i < 256; ++i) indexed.palette[i] = i * 0x030507u;
        file = testing::TempDir() + std::to_string(getpid()) + "-rotation_picture.bmp";  // a name of this process
        bmp_save_as(&colour, file.c_str());
    }
    ~Pictures() {
        bmp_free(&colour);
        bmp_free(&indexed);
        unlink(file.c_str());
    }
};
Pictures &pictures() {
    static Pictures p;
    return p;
}

// Everything a program draws, in the viewer's coordinates of a w x h
// screen, partly outside it.
void scene(kvid *fb, const kvid_font *font) {
    const Palette p = colours(fb);
    const int w = fb->max_x + 1, h = fb->max_y + 1;
    kvid_set_background(fb, p.c[4]);
    kvid_put_rectangle(fb, 2, 3, w / 2, h / 2, p.c[1], 1);
    kvid_put_rectangle(fb, w - 5, h - 4, w + 6, h + 9, p.c[2], 1);
    kvid_put_rectangle(fb, -3, h / 3, 5, h / 3 + 4, p.c[3], 0);
    kvid_put_rectangle(fb, 1, 1, w - 2, h - 2, p.c[0], 0);
    for (int k = -2; k <= w + 2; k += 3) kvid_put_line(fb, w / 2, h / 2, k, -3, p.c[(k + 8) % 4]);
    for (int k = -2; k <= h + 2; k += 3) kvid_put_line(fb, k - 9, h + 1 - k, w + 4, k, p.c[(k + 9) % 4]);
    kvid_put_line(fb, 0, h - 1, w - 1, 0, p.c[0]);
    kvid_put_line(fb, 3, 0, 3, h + 5, p.c[2]);
    kvid_put_line(fb, w + 3, 7, -4, 7, p.c[3]);
    kvid_put_ray(fb, 5, 5, p.c[1], 30, 0.7f);
    for (int i = -1; i < 6; ++i) kvid_put_pixel(fb, w - 1 - i, i, p.c[i & 3]);
    for (int d = 0; d < 4; ++d) {
        kvid_put_string(fb, "Kv", 4 + 7 * d, 12 + 2 * d, static_cast<int>(p.c[d]), d & 1 ? -1 : static_cast<int>(p.c[4 - d]), d, 1);
        kvid_put_string(fb, "q", w - 12, 6 * d, static_cast<int>(p.c[1]), -1, d, 2);
        kvid_put_ascii(fb, 'A' + d, -3 + d, h - 6, static_cast<int>(p.c[0]), static_cast<int>(p.c[3]), d, 1);
        kvid_put_byte_pattern(fb, 0xA5, 9, 20 + d, static_cast<int>(p.c[2]), -1, d, 1);
        if (font) {
            kvid_put_text(fb, font, "ab", 10, 10 + 5 * d, static_cast<int>(p.c[d]), static_cast<int>(p.c[3 - d]), d, 1);
            kvid_put_text(fb, font, "Z", w - 8, h - 9, static_cast<int>(p.c[2]), -1, d, 3);
        }
    }
    // Pictures: shown (cut at the right edge), scaled into a box, streamed
    // from a file, centred.
    testing::internal::CaptureStderr();  // a true-colour screen's palette is refused, as it must be
    Pictures &pic = pictures();
    kvid_rectangle at = {w - 7, 2, -1, -1, 0, 0};
    bmp_to_kvid(fb, &pic.colour, &at, nullptr);
    kvid_rectangle at2 = {1, h - 5, -1, -1, 0, 0};
    bmp_to_kvid(fb, &pic.indexed, &at2, nullptr);
    const kvid_rectangle box = {2, 14, w - 3, h - 12, 0, 0};
    kvid_scale_bmp(fb, &pic.colour, &box, KVID_SCALE_FIT);
    const kvid_rectangle box2 = {w / 2, 2, w - 1, 12, 0, 0};
    kvid_scale_bmp(fb, &pic.indexed, &box2, KVID_SCALE_FILL | KVID_SCALE_NEAREST);
    kvid_rectangle at3 = {-1, h / 2, -1, -1, 0, 0};
    bmp_file_to_kvid_at(fb, pic.file.c_str(), &at3);
    if (fb->max_y > 30) bmp_file_to_kvid_center(fb, pic.file.c_str());
    testing::internal::GetCapturedStderr();
}

class Rotation : public ::testing::TestWithParam<DepthCase> {
 protected:
    // Panel (device 0, two pages) and the viewer's reference (device 1, with
    // room around it so that nothing outside the screen wraps into it).
    bool open(int angle) {
        const DepthCase &c = GetParam();
        kvid_test::Mode panel;
        panel.xres = kPanelW, panel.yres = kPanelH, panel.yres_virtual = 2 * kPanelH;
        panel.bpp = c.bpp, panel.layout = c.layout, panel.rgb555 = c.bpp == 15;
        kvid_test::Mode ref = panel;
        ref.xres = viewer_w(angle), ref.yres = viewer_h(angle);
        ref.xres_virtual = ref.xres + kMargin, ref.yres_virtual = ref.yres + kMargin;
        // Unturned, nothing is cut at the screen's edges: the panel needs the room too.
        if (angle == 0) panel = ref;
        panel_dev_.reset();
        ref_dev_.reset();
        panel_dev_.reset(new kvid_test::Device(panel, 0));
        ref_dev_.reset(new kvid_test::Device(ref, 1));
        if (!panel_dev_->ok() || !ref_dev_->ok()) return false;
        testing::internal::CaptureStderr();
        const int ok = kvid_init_named(&fb_, panel_dev_->path().c_str(), 2) &&
                       kvid_init_named(&ref_, ref_dev_->path().c_str(), 2);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok);
        memset(panel_dev_->memory(), 0, panel_dev_->memory_size());
        memset(ref_dev_->memory(), 0, ref_dev_->memory_size());
        return ok;
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        if (fb_.initialized) kvid_release(&fb_);
        if (ref_.initialized) kvid_release(&ref_);
        testing::internal::GetCapturedStderr();
    }
    // The panel holds the reference turned, and nothing below its page.
    void expect_turned(int angle, const std::string &what) {
        int bad = 0;
        for (int y = 0; y < viewer_h(angle); ++y)
            for (int x = 0; x < viewer_w(angle); ++x) {
                int px, py;
                to_panel(angle, x, y, px, py);
                const uint32_t want = ref_.get_pixel(&ref_, x, y), got = fb_.get_pixel(&fb_, px, py);
                if (want != got && ++bad <= 4)
                    ADD_FAILURE() << what << " at " << angle << ": viewer (" << x << ", " << y << ") holds 0x" << std::hex
                                  << got << ", want 0x" << want;
            }
        EXPECT_EQ(bad, 0) << what << " at " << angle;
        if (angle == 0) return;
        const size_t page = static_cast<size_t>(panel_dev_->fix().line_length) * kPanelH;
        for (size_t i = page; i < 2 * page; ++i)
            if (panel_dev_->memory()[i]) {
                ADD_FAILURE() << what << " at " << angle << ": byte " << i << " of the second page written";
                break;
            }
    }
    // body(angle, callers_slot) on a freshly opened, turned pair at every
    // angle, drawing into memory and then through a caller's slot (put
    // back after the body); false when the devices cannot be made.
    bool each_turn(const std::function<void(int, bool)> &body) {
        for (int angle : kAngles)
            for (bool callers_slot : {false, true}) {
                TearDown();
                fb_ = kvid{}, ref_ = kvid{};
                if (!open(angle)) return false;
                EXPECT_EQ(kvid_set_rotation(&fb_, angle), 1);
                g_slot_calls = 0;
                if (callers_slot) g_library_put = fb_.put_pixel, fb_.put_pixel = callers_put;
                body(angle, callers_slot);
                if (callers_slot) fb_.put_pixel = g_library_put;
            }
        return true;
    }
    std::unique_ptr<kvid_test::Device> panel_dev_, ref_dev_;
    kvid fb_{}, ref_{};
};

TEST_P(Rotation, TheViewerGeometryFollowsTheAngleThePanelsStays) {
    for (int angle : kAngles) {
        TearDown();
        fb_ = kvid{}, ref_ = kvid{};
        if (!open(angle)) GTEST_SKIP() << panel_dev_->why() << ref_dev_->why();
        ASSERT_EQ(kvid_set_rotation(&fb_, angle), 1);
        EXPECT_EQ(kvid_get_rotation(&fb_), angle);
        EXPECT_EQ(fb_.max_x, viewer_w(angle) - 1);
        EXPECT_EQ(fb_.max_y, viewer_h(angle) - 1);
        EXPECT_EQ(fb_.mid_x, (viewer_w(angle) - 1) / 2);
        EXPECT_EQ(fb_.mid_y, (viewer_h(angle) - 1) / 2);
        EXPECT_EQ(fb_.var.xres, static_cast<uint32_t>(kPanelW));
        EXPECT_EQ(fb_.var.yres, static_cast<uint32_t>(kPanelH));
        // A query of the mode keeps the viewer's geometry.
        ASSERT_EQ(kvid_get_fb_var(&fb_), 1);
        EXPECT_EQ(fb_.max_x, viewer_w(angle) - 1);
    }
}

TEST_P(Rotation, ASceneDrawnTurnedIsTheSceneTurned) {
    const Bytes psf = psf2_font();
    kvid_font *font = kvid_font_psf_from_memory(psf.data(), psf.size());
    ASSERT_NE(font, nullptr);
    const bool opened = each_turn([&](int angle, bool callers_slot) {
        scene(&fb_, font);
        if (callers_slot) {
            EXPECT_GT(g_slot_calls, kPanelW * kPanelH);
        }
        scene(&ref_, font);
        expect_turned(angle, callers_slot ? "through a caller's slot" : "into memory");
    });
    kvid_font_free(font);
    if (!opened) GTEST_SKIP() << panel_dev_->why() << ref_dev_->why();
}

Bytes file_bytes(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    Bytes b;
    if (!f) return b;
    for (int c; (c = fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return b;
}

TEST_P(Rotation, ACaptureIsWhatTheViewerSees) {
    const unsigned bpp = GetParam().bpp;
    const std::string dir = testing::TempDir() + std::to_string(getpid()) + "-";  // names of this process
    for (int angle : kAngles) {
        TearDown();
        fb_ = kvid{}, ref_ = kvid{};
        if (!open(angle)) GTEST_SKIP() << panel_dev_->why() << ref_dev_->why();
        ASSERT_EQ(kvid_set_rotation(&fb_, angle), 1);
        scene(&fb_, nullptr);
        scene(&ref_, nullptr);
        if (bpp != 2 && bpp != 15) {  // depths a bitmap does not take
            bmp got{}, want{};
            bmp_from_kvid(&fb_, &got);
            bmp_from_kvid(&ref_, &want);
            EXPECT_EQ(got.width, viewer_w(angle));
            EXPECT_EQ(got.height, viewer_h(angle));
            ASSERT_EQ(got.image_size, want.image_size);
            EXPECT_EQ(memcmp(got.image, want.image, got.image_size), 0) << "bitmap at " << angle;
            bmp_free(&got);
            bmp_free(&want);
        }
        if (bpp >= 4) {
            const std::string a = dir + "rot_a.bmp", b = dir + "rot_b.bmp";
            kvid_rectangle ra = {3, 2, -1, 17, 0, 0}, rb = ra;
            for (kvid_rectangle *r : {static_cast<kvid_rectangle *>(nullptr), &ra}) {
                testing::internal::CaptureStderr();
                EXPECT_EQ(bmp_save_kvid_area_as(&fb_, a.c_str(), r), 1);
                EXPECT_EQ(bmp_save_kvid_area_as(&ref_, b.c_str(), r ? &rb : nullptr), 1);
                testing::internal::GetCapturedStderr();
                const Bytes fa = file_bytes(a), fbytes = file_bytes(b);
                EXPECT_GT(fa.size(), 54u);
                EXPECT_TRUE(fa == fbytes) << "file at " << angle << (r ? ", a rectangle" : "");
            }
            EXPECT_EQ(ra.x2, viewer_w(angle) - 1);
            unlink(a.c_str());
            unlink(b.c_str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, Rotation, ::testing::ValuesIn(kDepths),
                         [](const ::testing::TestParamInfo<DepthCase> &info) {
                             return std::to_string(info.param.bpp) + "bpp";
                         });

// Every short line (ends in a 12 x 12 square around the corner, so some
// leave the screen): the turned line is the line turned, pixel for pixel.
TEST(RotationLines, EveryShortLineIsTheLineTurned) {
    for (int angle : {90, 180, 270}) {
        kvid_test::Mode panel;
        panel.xres = kPanelW, panel.yres = kPanelH, panel.bpp = 32, panel.layout = kvid_test::Layout::Kernel;
        kvid_test::Mode ref = panel;
        ref.xres = viewer_w(angle), ref.yres = viewer_h(angle);
        ref.xres_virtual = ref.xres + kMargin, ref.yres_virtual = ref.yres + kMargin;
        kvid_test::Device pd(panel, 0), rd(ref, 1);
        if (!pd.ok() || !rd.ok()) GTEST_SKIP() << pd.why() << rd.why();
        kvid fb{}, rf{};
        testing::internal::CaptureStderr();
        ASSERT_TRUE(kvid_init_named(&fb, pd.path().c_str(), 2));
        ASSERT_TRUE(kvid_init_named(&rf, rd.path().c_str(), 2));
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(kvid_set_rotation(&fb, angle), 1);
        int bad = 0;
        for (int x1 = -3; x1 < 9; ++x1)
            for (int y1 = -3; y1 < 9; ++y1)
                for (int x2 = -3; x2 < 9; ++x2)
                    for (int y2 = -3; y2 < 9; ++y2) {
                        memset(pd.memory(), 0, pd.memory_size());
                        memset(rd.memory(), 0, rd.memory_size());
                        kvid_put_line(&fb, x1, y1, x2, y2, 0xFFFFFF);
                        kvid_put_line(&rf, x1, y1, x2, y2, 0xFFFFFF);
                        for (int y = 0; y < 12; ++y)
                            for (int x = 0; x < 12; ++x) {
                                int px, py;
                                to_panel(angle, x, y, px, py);
                                if (fb.get_pixel(&fb, px, py) != rf.get_pixel(&rf, x, y) && ++bad <= 4)
                                    ADD_FAILURE() << angle << ": (" << x1 << ", " << y1 << ")-(" << x2 << ", " << y2
                                                  << ") differs at (" << x << ", " << y << ")";
                            }
                    }
        EXPECT_EQ(bad, 0) << angle;
        testing::internal::CaptureStderr();
        kvid_release(&fb);
        kvid_release(&rf);
        testing::internal::GetCapturedStderr();
    }
}

TEST(RotationCall, RefusesOtherAnglesAndReleasePutsZeroBack) {
    kvid_test::Device dev(kvid_test::Mode{});
    NEED_MODE(dev);
    kvid fb{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_set_rotation(&fb, 90), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kvid ERROR: (kvid_set_rotation) FB NOT INITIALIZED\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(kvid_init_named(&fb, dev.path().c_str(), 2));
    testing::internal::GetCapturedStderr();
    for (int bad : {45, -90, 360, 1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kvid_set_rotation(&fb, bad), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kvid ERROR: (kvid_set_rotation) ROTATION " + std::to_string(bad) + " IS NOT 0, 90, 180 OR 270\n");
        EXPECT_EQ(kvid_get_rotation(&fb), 0);
    }
    ASSERT_EQ(kvid_set_rotation(&fb, 270), 1);
    EXPECT_EQ(fb.max_x, 47);
    testing::internal::CaptureStderr();
    kvid_release(&fb);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kvid_get_rotation(&fb), 0);
    EXPECT_EQ(kvid_get_rotation(nullptr), 0);
}

// Pages stay the panel's: after a flip, turned drawing lands on the page
// shown, the other one untouched.
TEST(RotationPages, DrawingFollowsTheVisiblePageAfterAFlip) {
    kvid_test::Mode mode;
    mode.xres = kPanelW, mode.yres = kPanelH, mode.yres_virtual = 2 * kPanelH, mode.bpp = 32;
    mode.layout = kvid_test::Layout::Kernel;
    kvid_test::Device dev(mode);
    NEED_MODE(dev);
    kvid fb{};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(kvid_init_named(&fb, dev.path().c_str(), 2));
    testing::internal::GetCapturedStderr();
    memset(dev.memory(), 0, dev.memory_size());
    ASSERT_EQ(kvid_set_rotation(&fb, 90), 1);
    ASSERT_TRUE(kvid_find_off_screen(&fb));
    ASSERT_EQ(kvid_swap_screens(&fb), 1);
    kvid_put_rectangle(&fb, 0, 0, 2, 1, 0xFFFFFF, 1);  // the viewer's top-left corner
    const uint32_t line = dev.fix().line_length;
    auto at = [&](int page, int x, int y) {
        uint32_t v;
        memcpy(&v, dev.memory() + static_cast<size_t>(page * kPanelH + y) * line + 4u * x, 4);
        return v;
    };
    // The page shown after the flip: the viewer's (x, y) at the panel's (39 - y, x).
    const int page = fb.screen32 == fb.screen_rows32 ? 0 : 1;
    EXPECT_EQ(page, 1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(at(page, kPanelW - 1 - y, x), 0xFFFFFFu) << x << "," << y;
    for (size_t i = 0; i < static_cast<size_t>(line) * kPanelH; ++i)
        ASSERT_EQ(dev.memory()[static_cast<size_t>(1 - page) * line * kPanelH + i], 0) << i;
    testing::internal::CaptureStderr();
    kvid_release(&fb);
    testing::internal::GetCapturedStderr();
}


// A KMS device of the virtual framebuffer (/dev/dri/cardN): 160 x 100, its
// primary plane with a "rotation" property offering `rotations`
// (DRM_MODE_ROTATE_* bits; 0: no property).
class Card {
 public:
    Card(int num, uint32_t rotations) : num_(num) {
        if (kvid_test::Device::kernel_mode()) return;
        console_ = std::make_unique<kvid_test::Device>(kvid_test::Mode{});
        dir_ = kvid_test::Device::directory();
        kvid_vfb::DrmConfig c = kvid_vfb::drm_default_config();
        c.width = 160, c.height = 100, c.rotations = rotations;
        made_ = kvid_vfb::create_drm_device(dir_.c_str(), num, c) == 0;
    }
    ~Card() {
        if (made_) kvid_vfb::remove_drm_device(dir_.c_str(), num_);
    }
    bool made() const { return made_; }
    std::string path() const { return "/dev/dri/card" + std::to_string(num_); }
    // What the panel shows (as the plane scans it out), 0xRRGGBB.
    std::vector<uint32_t> picture() const {
        kvid_vfb::DrmPicture p;
        std::vector<uint32_t> out;
        if (!kvid_vfb::drm_scanout(dir_.c_str(), num_, &p)) return out;
        out.assign(p.pixels, p.pixels + size_t{p.width} * p.height);
        free(p.pixels);
        return out;
    }
    uint32_t plane_rotation() const {
        kvid_vfb::DrmReport r{};
        return kvid_vfb::drm_report(dir_.c_str(), num_, &r) ? r.plane_rotation : 0;
    }

 private:
    int num_;
    std::unique_ptr<kvid_test::Device> console_;
    std::string dir_;
    bool made_ = false;
};

// Card 0, whose plane turns (offering `offered`), and card 1 without the
// property, with a record on each (at bpp, 0: as found).
struct PlaneAndSoftware {
    Card turned, soft;
    kvid a{}, b{};
    explicit PlaneAndSoftware(uint32_t offered) : turned(0, offered), soft(1, 0) {}
    bool open(unsigned bpp = 0) {
        if (!turned.made() || !soft.made()) return false;
        testing::internal::CaptureStderr();
        const bool ok = kvid_init_named(&a, turned.path().c_str(), 2) == 1 &&
                        kvid_init_named(&b, soft.path().c_str(), 2) == 1 &&
                        (!bpp || (kvid_set_bpp(&a, bpp) == 1 && kvid_set_bpp(&b, bpp) == 1));
        testing::internal::GetCapturedStderr();
        return ok;
    }
    // Both released; true when both releases gave 1.
    bool release() {
        testing::internal::CaptureStderr();
        const int ra = a.initialized ? kvid_release(&a) : 0, rb = b.initialized ? kvid_release(&b) : 0;
        testing::internal::GetCapturedStderr();
        return ra == 1 && rb == 1;
    }
    ~PlaneAndSoftware() { release(); }
};

// A scene that stays on the viewer's screen: what lies outside it is
// dropped in software but drawn as unturned where the plane turns the
// pages (a pixel past a row's end lands in the next row).
void scene_inside(kvid *fb, const kvid_font *font) {
    const Palette p = colours(fb);
    const int w = fb->max_x + 1, h = fb->max_y + 1;
    kvid_set_background(fb, p.c[4]);
    kvid_put_rectangle(fb, 2, 3, w / 2, h / 2, p.c[1], 1);
    kvid_put_rectangle(fb, w - 9, h - 7, w - 1, h - 1, p.c[2], 1);
    kvid_put_rectangle(fb, 1, 1, w - 2, h - 2, p.c[0], 0);
    for (int k = 0; k < w; k += 3) kvid_put_line(fb, w / 2, h / 2, k, 0, p.c[(k + 8) % 4]);
    for (int k = 0; k < h; k += 3) kvid_put_line(fb, 0, h - 1 - k, w - 1, k, p.c[(k + 9) % 4]);
    kvid_put_line(fb, 3, 0, 3, h - 1, p.c[2]);
    kvid_put_ray(fb, 5, 5, p.c[1], 30, 0.7f);
    for (int i = 0; i < 6; ++i) kvid_put_pixel(fb, w - 1 - i, i, p.c[i & 3]);
    for (int d = 0; d < 4; ++d) {
        kvid_put_string(fb, "Kv", 30 + 7 * d, 30 + 2 * d, static_cast<int>(p.c[d]), d & 1 ? -1 : static_cast<int>(p.c[4 - d]), d, 1);
        kvid_put_string(fb, "q", w - 30, 20 + 6 * d, static_cast<int>(p.c[1]), -1, d, 2);
        kvid_put_byte_pattern(fb, 0xA5, 20, 20 + d, static_cast<int>(p.c[2]), -1, d, 1);
        if (font) kvid_put_text(fb, font, "ab", 40, 40 + 5 * d, static_cast<int>(p.c[d]), static_cast<int>(p.c[3 - d]), d, 1);
    }
    testing::internal::CaptureStderr();
    Pictures &pic = pictures();
    kvid_rectangle at = {w - 20, 2, -1, -1, 0, 0};
    bmp_to_kvid(fb, &pic.colour, &at, nullptr);
    kvid_rectangle at2 = {1, h - 12, -1, -1, 0, 0};
    bmp_to_kvid(fb, &pic.indexed, &at2, nullptr);
    const kvid_rectangle box = {2, 14, w - 3, h - 12, 0, 0};
    kvid_scale_bmp(fb, &pic.colour, &box, KVID_SCALE_FIT);
    kvid_rectangle at3 = {6, h / 2 - 20, -1, -1, 0, 0};
    bmp_file_to_kvid_at(fb, pic.file.c_str(), &at3);
    bmp_file_to_kvid_center(fb, pic.file.c_str());
    testing::internal::GetCapturedStderr();
}

constexpr uint32_t kEveryAngle = DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_180 | DRM_MODE_ROTATE_270;

// The scene drawn at every depth the KMS device lists and every angle, once
// by the plane and once in software: the panels show the same picture, the
// captures are the same, and release puts the plane back upright with the
// console's picture. A plane offering only some angles draws the others in
// software.
TEST(PlaneRotation, ThePlaneShowsWhatSoftwareDraws) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "the virtual KMS device";
    struct Case {
        uint32_t offered;  // by card 0's plane
        int angle;
        bool plane;  // the plane turns it
    };
    const Case cases[] = {
        {kEveryAngle, 90, true},
        {kEveryAngle, 180, true},
        {kEveryAngle, 270, true},
        {DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180, 90, false},
        {DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90, 90, false},  // rotate-90 is counter-clockwise: the viewer's 270
        {DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90, 270, true},
    };
    const Bytes psf = psf2_font();
    kvid_font *font = kvid_font_psf_from_memory(psf.data(), psf.size());
    ASSERT_NE(font, nullptr);
    for (unsigned bpp : {32u, 16u, 8u})
        for (const Case &c : cases) {
            const std::string what = std::to_string(bpp) + " bpp at " + std::to_string(c.angle);
            PlaneAndSoftware two(c.offered);
            const std::vector<uint32_t> console = two.turned.picture();
            ASSERT_TRUE(two.open(bpp)) << what;
            kvid &a = two.a, &b = two.b;
            const Card &turned = two.turned, &soft = two.soft;
            ASSERT_EQ(kvid_set_rotation(&a, c.angle), 1) << what;
            ASSERT_EQ(kvid_set_rotation(&b, c.angle), 1) << what;
            EXPECT_EQ(kvid_get_rotation(&a), c.angle);
            EXPECT_EQ(a.plane_rotation, c.plane ? c.angle : 0) << what;
            EXPECT_EQ(a.rotation, c.plane ? 0 : c.angle) << what;
            EXPECT_EQ(b.plane_rotation, 0);
            // The pages the plane turns are of the viewer's shape.
            const bool quarter = c.angle != 180;
            EXPECT_EQ(a.var.xres, c.plane && quarter ? 100u : 160u) << what;
            EXPECT_EQ(a.max_x, b.max_x);
            EXPECT_EQ(a.max_y, b.max_y);
            // The picture found stays where it is on the panel.
            EXPECT_TRUE(turned.picture() == soft.picture()) << what << ": the picture before drawing";
            scene_inside(&a, font);
            scene_inside(&b, font);
            const std::vector<uint32_t> shown = turned.picture();
            EXPECT_EQ(shown.size(), 160u * 100u);
            EXPECT_TRUE(shown == soft.picture()) << what;
            EXPECT_FALSE(shown == console) << what;
            bmp got{}, want{};
            bmp_from_kvid(&a, &got);
            bmp_from_kvid(&b, &want);
            EXPECT_EQ(got.width, a.max_x + 1);
            ASSERT_EQ(got.image_size, want.image_size) << what;
            EXPECT_EQ(memcmp(got.image, want.image, got.image_size), 0) << what << ": the capture";
            bmp_free(&got);
            bmp_free(&want);
            EXPECT_TRUE(two.release()) << what;
            EXPECT_EQ(turned.plane_rotation(), static_cast<uint32_t>(DRM_MODE_ROTATE_0)) << what;
            EXPECT_TRUE(turned.picture() == console) << what;
            EXPECT_EQ(kvid_get_rotation(&a), 0);
        }
    kvid_font_free(font);
}

// Turned by the plane, the record's pages still pan and flip: two pages of
// the viewer's shape, the one drawn off screen shown by the flip.
TEST(PlaneRotation, PagesFlipInTheViewersShape) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "the virtual KMS device";
    PlaneAndSoftware two(kEveryAngle);
    ASSERT_TRUE(two.open());
    kvid &a = two.a, &b = two.b;
    const Card &turned = two.turned, &soft = two.soft;
    ASSERT_EQ(kvid_set_rotation(&a, 90), 1);
    ASSERT_EQ(kvid_set_rotation(&b, 90), 1);
    ASSERT_EQ(a.plane_rotation, 90);
    for (kvid *fb : {&a, &b}) {
        ASSERT_EQ(kvid_set_xy_virtual(fb, static_cast<int>(fb->var.xres), static_cast<int>(2 * fb->var.yres)), 1);
        ASSERT_TRUE(kvid_find_off_screen(fb));
        ASSERT_EQ(kvid_swap_screens(fb), 1);
        kvid_put_rectangle(fb, 0, 0, 9, 4, 0xFF0000, 1);  // the viewer's top-left corner
        kvid_put_string(fb, "Hi", 10, 20, 0xFFFFFF, 0x0000FF, 0, 2);
        ASSERT_EQ(kvid_set_xy_offsets(fb, 0, static_cast<int>(fb->var.yres)), 1);  // the flip
    }
    EXPECT_EQ(a.var.yres_virtual, 2 * 160u);
    EXPECT_EQ(a.var.yoffset, 160u);
    // The viewer's (0, 0) is the panel's top-right pixel; memory holds it upright.
    const std::vector<uint32_t> shown = turned.picture();
    ASSERT_EQ(shown.size(), 160u * 100u);
    EXPECT_EQ(shown[159], 0xFF0000u);
    EXPECT_EQ(a.get_pixel(&a, 9, 4), 0xFF0000u);
    EXPECT_TRUE(shown == soft.picture());
    EXPECT_TRUE(two.release());
    EXPECT_EQ(turned.plane_rotation(), static_cast<uint32_t>(DRM_MODE_ROTATE_0));
}


// kvid-shot reads the framebuffer a KMS device scans out: turned by the
// plane, it still gives the panel's picture, and with -r the viewer's, as
// for the same picture turned in software.
TEST(PlaneRotation, KvidShotSeesThePanelAsScannedOut) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "the virtual KMS device";
    PlaneAndSoftware two(kEveryAngle);
    ASSERT_TRUE(two.open());
    kvid &a = two.a, &b = two.b;
    const Card &turned = two.turned, &soft = two.soft;
    kvid_test::TempDir tmp;
    for (int angle : {90, 180, 270}) {
        ASSERT_EQ(kvid_set_rotation(&a, angle), 1);
        ASSERT_EQ(kvid_set_rotation(&b, angle), 1);
        ASSERT_EQ(a.plane_rotation, angle);
        scene_inside(&a, nullptr);
        scene_inside(&b, nullptr);
        for (const char *r : {"0", "90", "270"}) {
            const std::string fa = tmp.file("a.bmp"), fbf = tmp.file("b.bmp");
            kvid_test::Run sa = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", turned.path(), "-r", r, fa});
            kvid_test::Run sb = kvid_test::run({kvid_test::tool("kvid-shot"), "-d", soft.path(), "-r", r, fbf});
            EXPECT_EQ(sa.status, 0) << sa.err;
            EXPECT_EQ(sb.status, 0) << sb.err;
            const kvid_test::Bytes ba = kvid_test::read_file(fa);
            EXPECT_EQ(ba.size(), 54u + 160 * 100 * 3) << angle << " -r " << r;
            EXPECT_TRUE(ba == kvid_test::read_file(fbf)) << angle << " -r " << r;
        }
    }
    EXPECT_TRUE(two.release());
}


// A program ended by a signal in its trap, or killed, while the plane turns
// its pages: the plane is upright again with the console's picture.
TEST(PlaneRotation, TheTrapAndAKillPutThePlaneUpright) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "the virtual KMS device";
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        Card card(0, kEveryAngle);
        ASSERT_TRUE(card.made());
        const std::vector<uint32_t> console = card.picture();
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kvid fb{};
            if (kvid_init_named(&fb, card.path().c_str(), 1) != 1 || kvid_set_rotation(&fb, 90) != 1 ||
                fb.plane_rotation != 90)
                _exit(99);
            kvid_put_rectangle(&fb, 0, 0, 50, 50, fb.white, 1);
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(98);
            // The signal comes from the parent once it has seen the plane
            // turned, so the trap cannot put it upright before the look.
            for (;;) pause();
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        EXPECT_EQ(card.plane_rotation(), static_cast<uint32_t>(DRM_MODE_ROTATE_270));
        kill(pid, sig);
        const int status = kvid_test::wait_child(pid);
        if (sig == SIGKILL)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sig) << status;
        EXPECT_EQ(card.plane_rotation(), static_cast<uint32_t>(DRM_MODE_ROTATE_0));
        EXPECT_TRUE(card.picture() == console);
    }
}

// Text alone, checked group by group (a later glyph would hide an
// earlier one's fault): the 8x8 font and a PSF font with UTF-8, in every
// direction, opaque and with either or both colours transparent, at
// scales 1 and 2, across every edge of the viewer's screen, into memory
// and through a caller's slot.
void text_group(kvid *fb, const kvid_font *font, int direction, int colours_case, int scale) {
    const Palette p = colours(fb);
    const int w = fb->max_x + 1, h = fb->max_y + 1;
    const int fg = colours_case >= 2 ? -1 : static_cast<int>(p.c[direction]);
    const int bg = colours_case == 1 || colours_case == 3 ? -1 : static_cast<int>(p.c[3 - direction]);
    const int at[][2] = {{-5, 3}, {w - 4, 5}, {3, -6}, {6, h - 3}, {w / 2 - 4, h / 2 - 4}, {-7, -7}, {w - 1, h - 1},
                         {w - 8, h - 8}, {0, 0}, {7, 9}};
    int code = 1 + 37 * colours_case + 11 * direction;
    // Shorter at scale 2: nothing reaches further than the reference's room.
    const char *utf8 = scale == 1 ? "a\xc3\xa9\xe2\x9c\x93\xc3(\xffz" : "\xc3\xa9\xff";
    for (const auto &xy : at) {
        kvid_put_ascii(fb, code % 256, xy[0], xy[1], fg, bg, direction, scale);
        kvid_put_ascii(fb, 0, xy[0] + 2, xy[1] + 9, fg, bg, direction, scale);
        kvid_put_ascii(fb, 255, xy[0] + 9, xy[1] + 2, fg, bg, direction, scale);
        char text[5] = {static_cast<char>(code % 255 + 1), static_cast<char>((code + 90) % 255 + 1), 'M', 'w', 0};
        kvid_put_string(fb, text, xy[0] - 3, xy[1] + 1, fg, bg, direction, scale);
        kvid_put_text(fb, font, utf8, xy[0] + 1, xy[1] - 4, fg, bg, direction, scale);
        code += 53;
    }
}

TEST_P(Rotation, TextTurnedIsTheTextTurned) {
    const Bytes psf = psf2_font();
    kvid_font *font = kvid_font_psf_from_memory(psf.data(), psf.size());
    ASSERT_NE(font, nullptr);
    const bool opened = each_turn([&](int angle, bool callers_slot) {
        for (int direction = 0; direction < 4; ++direction)
            for (int colours_case = 0; colours_case < 4; ++colours_case)
                for (int scale : {1, 2}) {
                    kvid_set_background(&fb_, colours(&fb_).c[4]);
                    kvid_set_background(&ref_, colours(&ref_).c[4]);
                    text_group(&fb_, font, direction, colours_case, scale);
                    text_group(&ref_, font, direction, colours_case, scale);
                    expect_turned(angle, std::string(callers_slot ? "through a caller's slot" : "into memory") +
                                             ", direction " + std::to_string(direction) + ", colours " +
                                             std::to_string(colours_case) + ", scale " + std::to_string(scale));
                    if (HasFailure()) return;
                }
        if (callers_slot) {
            EXPECT_GT(g_slot_calls, 0);
        }
    });
    kvid_font_free(font);
    if (!opened) GTEST_SKIP() << panel_dev_->why() << ref_dev_->why();
}

}  // namespace

// Random lines at every depth and angle, short and long, steep and shallow,
// partly off the screen (within the reference's room): the turned line is
// the line turned, pixel for pixel.
TEST_P(Rotation, RandomLinesAreTheLinesTurned) {
    std::mt19937 rng(GetParam().bpp);
    for (int angle : {90, 180, 270}) {
        TearDown();
        fb_ = kvid{}, ref_ = kvid{};
        if (!open(angle)) GTEST_SKIP() << panel_dev_->why() << ref_dev_->why();
        ASSERT_EQ(kvid_set_rotation(&fb_, angle), 1);
        const Palette p = colours(&fb_), q = colours(&ref_);
        const int w = viewer_w(angle), h = viewer_h(angle);
        for (int n = 0; n < 300; ++n) {
            const int span = n % 3 ? 8 : w + 40;  // short lines, and lines across and beyond
            const int x1 = static_cast<int>(rng() % static_cast<unsigned>(w + 40)) - 20;
            const int y1 = static_cast<int>(rng() % static_cast<unsigned>(h + 40)) - 20;
            auto within = [](int v, int size) { return std::min(std::max(v, -kMargin + 4), size + kMargin - 4); };
            const int x2 = within(x1 + static_cast<int>(rng() % static_cast<unsigned>(2 * span + 1)) - span, w);
            const int y2 = within(y1 + static_cast<int>(rng() % static_cast<unsigned>(2 * span + 1)) - span, h);
            kvid_put_line(&fb_, x1, y1, x2, y2, p.c[n % 4]);
            kvid_put_line(&ref_, x1, y1, x2, y2, q.c[n % 4]);
        }
        expect_turned(angle, "random lines");
    }
}
