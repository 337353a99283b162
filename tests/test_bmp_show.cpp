// Showing bitmaps on the framebuffer: the conversion of every bitmap depth
// to every screen depth and channel layout, the colour map prepared for it,
// clipping of both rectangles, centring BMP files, and the messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"

namespace {

using kvid_test::blank_bmp;
using kvid_test::Device;
using kvid_test::DeviceRecord;
using kvid_test::Layout;
using kvid_test::layout_name;
using kvid_test::Mode;
using Palette = kvid_test::DevicePalette;
using kvid_test::mode_value;
using kvid_test::ScreenPixels;
using kvid_test::TempDir;

// Corners are inclusive, so (5, 5, 14, 14) spans 10 x 10 pixels. The tests pass -1 for a corner
// that is left open: the start then falls to 0 and the end to whatever the picture and screen
// allow.
kvid_rectangle rect(int x1, int y1, int x2, int y2) { return kvid_rectangle{x1, y1, x2, y2, 0, 0}; }

// A bitmap with distinct palette colours and a pattern of pixels.
struct Picture {
    bmp b = blank_bmp();
    Picture(int width, int height, int bpp) {
        bmp_init(&b, width, height, bpp);
        // Bitmaps without a palette skip this. palette_size is in bytes at four per entry, hence
        // the division. The odd multiplier keeps all entries distinct within 24 bits: entry 0 is
        // 0x102030 and entry 1 is 0x4B7D47.
        if (b.palette)
            for (int i = 0; i < b.palette_size / 4; i++)
                b.palette[i] = (static_cast<uint32_t>(i) * 0x3B5D17u + 0x102030u) & 0xFFFFFF;
        // Shifting a 32-bit one by 32 is undefined, so 32 bpp gets its mask separately. For 4 bpp
        // the mask is 15.
        const uint32_t mask = bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
        // Both coordinates go into each value, so a shifted, mirrored or swapped picture is likely
        // to show up as a mismatch. Here y is the bitmap's own row, counted from the bottom,
        // unlike the y that value() takes.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                b.put_pixel(&b, x, y, (static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x7F4A7C15u) & mask);
    }
    ~Picture() { bmp_free(&b); }
    // The destructor frees the bitmap's storage, so a copy holding the same pointers would free it
    // a second time.
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    // The pixel at picture position (x, y): bitmap row 0 is the bottom row.
    uint32_t value(int x, int y) { return b.get_pixel(&b, x, b.height - 1 - y); }
    // Its colour as 0xRRGGBB, worked out here from the depth's rules.
    uint32_t colour(int x, int y) {
        // Up to 8 bits the value is a palette index, at 16 bits it is split 5-6-5, and above that
        // the low 24 bits are the colour, which drops the top byte of a 32-bit pixel.
        const uint32_t v = value(x, y);
        if (b.bpp <= 8) return b.palette[v];
        if (b.bpp == 16) {
            // Each field is widened to 8 bits by repeating its top bits below it, so full
            // intensity stays full: red 31 gives 248 | 7 = 255, and red 16 gives 128 | 4 = 132.
            const uint32_t r = v >> 11, g = v >> 5 & 0x3F, bl = v & 0x1F;
            return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (bl << 3 | bl >> 2);
        }
        return v & 0xFFFFFF;
    }
};

// What the screen shows for a bitmap pixel; false when the pair draws nothing.
bool shown(const fb_var_screeninfo &var, Picture &p, int x, int y, uint32_t *value) {
    // A false result means the screen pixel must keep its earlier value, and *value is then left
    // unset.
    const uint32_t screen = var.bits_per_pixel, depth = p.b.bpp;
    // A 24-bit bitmap is not in this list: on a 4 bpp screen it is drawn through mode_value like
    // any other colour.
    if (screen == 4 && (depth == 16 || depth == 32)) return false;
    if (screen < 4 || screen == 2) return false;
    // When the screen has at least as many palette bits as the bitmap, the raw index is stored and
    // the colour comes from the colour map. An 8-bit bitmap on a 4 bpp screen fails this test and
    // has its colour converted instead.
    if ((screen == 4 && depth <= 4) || (screen == 8 && depth <= 8)) {
        *value = p.value(x, y);
        return true;
    }
    *value = mode_value(var, p.colour(x, y));
    return true;
}

TEST(BitmapToScreen, ConversionTable) {
    struct Screen {
        uint32_t bpp;
        Layout layout;
        bool rgb555, transparency;
    } screens[] = {
        {4, Layout::RGB, false, false},    {8, Layout::RGB, false, false},   {16, Layout::RGB, false, false},
        {16, Layout::BGR, false, false},   {16, Layout::RGB, true, false},   {24, Layout::RGB, false, false},
        {24, Layout::BGR, false, false},   {32, Layout::RGB, false, false},  {32, Layout::BGR, false, false},
        {32, Layout::RGB, false, true},    {8, Layout::Kernel, false, false}, {16, Layout::Kernel, false, false},
        {24, Layout::Kernel, false, false}, {32, Layout::Kernel, false, false}, {1, Layout::Kernel, false, false},
        {2, Layout::RGB, false, false},    {15, Layout::RGB, false, false},
    };
    int ran = 0;
    // Each of the 17 screens meets all six depths, and every pair gets its own record and picture,
    // so the expectations of one pair do not build on the drawing of another.
    for (const Screen &s : screens)
        for (int depth : {1, 4, 8, 16, 24, 32}) {
            SCOPED_TRACE(testing::Message() << depth << " bpp bitmap on " << s.bpp << " bpp " << layout_name(s.layout)
                                            << (s.rgb555 ? " 555" : "") << (s.transparency ? " with transparency" : ""));
            DeviceRecord rec(Mode{.xres = 64, .yres = 48, .bpp = s.bpp, .layout = s.layout, .rgb555 = s.rgb555,
                                  .transparency = s.transparency});
            // A mode the device refuses is passed over. Counting the others in ran lets the test
            // report a skip, not an empty pass, when none was taken.
            if (!rec.ok()) continue;
            ASSERT_TRUE(rec.up());
            ran++;
            kvid &fb = rec.fb;
            ScreenPixels screen(rec.dev);
            // The snapshot has to come after the scribbling and before the drawing, since pixels
            // outside the picture are compared with it.
            screen.scribble();
            const std::vector<uint32_t> before = screen.all();
            // A palette screen has 2 to the power of bpp entries, so 16 at 4 bpp. Deeper screens
            // give 0, and one entry is then read merely to have a valid Palette object.
            const unsigned entries = s.bpp <= 8 ? 1u << s.bpp : 0;
            const Palette cmap_before(rec.dev, entries ? entries : 1);
            Picture p(6, 4, depth);
            kvid_rectangle at = rect(3, 2, -1, -1), area = rect(-1, -1, -1, -1);
            testing::internal::CaptureStderr();
            // The result is 1 even for pairs where shown() says nothing is drawn, such as any
            // bitmap on a 2 bpp screen.
            EXPECT_EQ(bmp_to_kvid(&fb, &p.b, &at, &area), 1);
            const std::string err = testing::internal::GetCapturedStderr();
            // Where the picture is and what it shows; the rest is untouched.
            const fb_var_screeninfo var = screen.var();
            // The 6 x 4 picture placed at (3, 2) covers columns 3 to 8 and rows 2 to 5.
            // Subtracting the origin turns a screen position into a picture position.
            screen.expect(before, [&](int x, int y, uint32_t *v) {
                return x >= 3 && x < 9 && y >= 2 && y < 6 && shown(var, p, x - 3, y - 2, v);
            });
            // The colour map.
            const bool deeper = s.bpp <= 8 && s.bpp < static_cast<uint32_t>(depth);
            // The message depends on both depths: a 24-bit bitmap on a 32 bpp screen reports the
            // absent palette, while the same bitmap on an 8 bpp screen is silent.
            if (s.bpp > 8 && depth > 8) {
                EXPECT_EQ(err, "\nkvid ERROR: (bmp_palette_to_kvid) NO BITMAP PALETTE");
            } else {
                EXPECT_EQ(err, "");
            }
            if (s.bpp != 4 && s.bpp != 8) continue;
            // A bitmap deeper than the screen cannot supply the colour map, so no palette is
            // passed for comparison. Otherwise depth is at most 8, the palette exists, and its
            // first 1 << depth entries are expected.
            if (deeper) kvid_test::expect_cmap(&fb, rec.dev, cmap_before, true);
            else kvid_test::expect_cmap(&fb, rec.dev, cmap_before, false, p.b.palette, 1u << depth);
        }
    if (!ran) GTEST_SKIP() << "the device takes none of these modes";
}

TEST(BitmapToScreen, ShortPaletteCountsAsBlack) {
    // A palette of two entries at 8 bits: the other indices are black, and
    // nothing past the two entries is read (the sanitizer build would see it).
    bmp b = blank_bmp();
    bmp_init(&b, 4, 1, 8);
    // The storage is released before the sizes change and allocated again afterwards, so that it
    // matches the shortened palette: 8 bytes for two entries of four. Changing palette_size alone
    // would leave the full-length palette in place.
    bmp_free(&b);
    b.palette_size = 8;
    b.colors_used = 2;
    bmp_malloc(&b);
    ASSERT_NE(b.data, nullptr);
    b.palette[0] = 0x00FF00;
    b.palette[1] = 0x0000FF;
    // Two indices inside the palette, the first one past its end, and the largest an 8-bit pixel
    // can hold.
    const uint32_t index[4] = {0, 1, 2, 255};
    for (int x = 0; x < 4; x++) b.put_pixel(&b, x, 0, index[x]);
    int ran = 0;
    for (uint32_t bpp : {8u, 32u}) {
        SCOPED_TRACE(testing::Message() << bpp << " bpp screen");
        DeviceRecord rec(Mode{.xres = 32, .yres = 8, .bpp = bpp, .layout = Layout::Kernel});
        if (!rec.ok()) continue;
        ASSERT_TRUE(rec.up());
        ran++;
        kvid_rectangle at = rect(0, 0, -1, -1), area = rect(-1, -1, -1, -1);
        EXPECT_EQ(bmp_to_kvid(&rec.fb, &b, &at, &area), 1);
        ScreenPixels screen(rec.dev);
        const fb_var_screeninfo var = screen.var();
        // On 8 bpp the pixels keep their indices, even 2 and 255, and the black comes from the
        // colour map. On 32 bpp the black has to be in the pixels themselves.
        if (bpp == 8) {
            const Palette cmap(rec.dev, 256);
            // Colour map channels are 16 bits wide with the 8-bit value in the high byte, so green
            // 0xFF reads back as 0xFF00.
            EXPECT_EQ(cmap.g[0], 0xFF00);
            EXPECT_EQ(cmap.b[1], 0xFF00);
            for (unsigned i = 2; i < 256; i++) ASSERT_EQ(cmap.r[i] | cmap.g[i] | cmap.b[i], 0) << i;
            for (int x = 0; x < 4; x++) EXPECT_EQ(screen.at(x, 0), index[x]);
        } else {
            EXPECT_EQ(screen.at(0, 0), mode_value(var, 0x00FF00));
            EXPECT_EQ(screen.at(1, 0), mode_value(var, 0x0000FF));
            EXPECT_EQ(screen.at(2, 0), mode_value(var, 0));
            EXPECT_EQ(screen.at(3, 0), mode_value(var, 0));
        }
    }
    bmp_free(&b);
    if (!ran) GTEST_SKIP() << "the device takes none of these modes";
}

TEST(BitmapToScreen, Clipping) {
    // The last six numbers are the expected result. Cut at the right edge, 64 - 50 leaves 14
    // columns; for the area past the bitmap, columns 15 to 19 and rows 5 to 9 leave 5 x 5. Swapped
    // corners are put in order, so (9, 9, 2, 2) means 2 to 9, which is 8 pixels each way. A width
    // and height of 0 mean the screen must not change.
    struct Case {
        const char *what;
        kvid_rectangle at, area;
        int width, height;
        // The picture's (px, py) .. (px + w - 1, py + h - 1) at screen (sx, sy).
        int sx, sy, px, py, w, h;
    } cases[] = {
        {"area at a point", rect(10, 20, -1, -1), rect(5, 5, 14, 14), 30, 30, 10, 20, 5, 5, 10, 10},
        {"cut at the right edge", rect(50, 3, -1, -1), rect(-1, -1, -1, -1), 20, 10, 50, 3, 0, 0, 14, 10},
        {"cut at the bottom edge", rect(2, 44, -1, -1), rect(-1, -1, -1, -1), 20, 10, 2, 44, 0, 0, 20, 4},
        {"cut at both", rect(60, 45, -1, -1), rect(-1, -1, -1, -1), 20, 10, 60, 45, 0, 0, 4, 3},
        {"destination smaller than the area", rect(5, 6, 8, 7), rect(-1, -1, -1, -1), 20, 10, 5, 6, 0, 0, 4, 2},
        {"area past the bitmap", rect(0, 0, -1, -1), rect(15, 5, 40, 30), 20, 10, 0, 0, 15, 5, 5, 5},
        {"corners given the other way round", rect(30, 30, 0, 0), rect(9, 9, 2, 2), 20, 10, 0, 0, 2, 2, 8, 8},
        {"destination right of the screen", rect(70, 0, 80, 10), rect(-1, -1, -1, -1), 20, 10, 0, 0, 0, 0, 0, 0},
        {"destination below the screen", rect(0, 48, -1, 60), rect(-1, -1, -1, -1), 20, 10, 0, 0, 0, 0, 0, 0},
        {"area right of the bitmap", rect(0, 0, -1, -1), rect(25, 0, 30, 5), 20, 10, 0, 0, 0, 0, 0, 0},
    };
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord rec(Mode{.xres = 64, .yres = 48, .bpp = 8, .layout = Layout::Kernel});
        if (!rec.ok()) continue;
        ASSERT_TRUE(rec.up());
        ran++;
        ScreenPixels screen(rec.dev);
        screen.scribble();
        const std::vector<uint32_t> before = screen.all();
        Picture p(c.width, c.height, 8);
        kvid_rectangle at = c.at, area = c.area;
        // A picture that falls wholly outside the screen or the bitmap still counts as success, so
        // the result cannot tell a caller whether anything was drawn.
        EXPECT_EQ(bmp_to_kvid(&rec.fb, &p.b, &at, &area), 1);
        screen.expect_area(before, c.sx, c.sy, c.w, c.h, c.px, c.py, [&](int x, int y) { return p.value(x, y); });
    }
    if (!ran) GTEST_SKIP() << "the device takes no 8 bpp mode";
}

TEST(BitmapToScreen, NotInitialisedOrEmpty) {
    kvid fb = kvid_test::blank_record();
    Picture p(4, 4, 8);
    kvid_rectangle at = rect(-1, -1, -1, -1), area = rect(-1, -1, -1, -1);
    testing::internal::CaptureStderr();
    // The captured text is compared as a whole, which also proves that the failing bmp_to_kvid
    // stops before the palette step: otherwise the second message would appear twice.
    EXPECT_EQ(bmp_to_kvid(&fb, &p.b, &at, &area), 0);
    EXPECT_EQ(bmp_palette_to_kvid(&fb, &p.b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: (bmp_to_kvid) FB NOT INITIALIZED\nkvid ERROR: (bmp_palette_to_kvid) FB NOT INITIALIZED");
    // A bitmap without storage shows nothing and leaves the colour map alone.
    DeviceRecord rec(Mode{.xres = 32, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    ScreenPixels screen(rec.dev);
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    const Palette cmap_before(rec.dev, 256);
    bmp empty = blank_bmp();
    EXPECT_EQ(bmp_to_kvid(&rec.fb, &empty, &at, &area), 0);
    EXPECT_EQ(screen.all(), before);
    EXPECT_EQ(Palette(rec.dev, 256).r, cmap_before.r);
    // No rectangles: the whole picture at the corner.
    EXPECT_EQ(bmp_to_kvid(&rec.fb, &p.b, nullptr, nullptr), 1);
    // The picture is 4 pixels wide, so x = 3 is its last column and x = 4 must still hold the
    // scribbled value.
    EXPECT_EQ(screen.at(3, 0), p.value(3, 0));
    EXPECT_EQ(screen.at(4, 0), before[4]);
}

TEST(BitmapPaletteToScreen, Messages) {
    DeviceRecord rec(Mode{.xres = 32, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    Picture deep(2, 2, 24), four(2, 2, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_palette_to_kvid(&rec.fb, &deep.b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: (bmp_palette_to_kvid) NO BITMAP PALETTE");
    // A 4-bit palette changes entries 0-15 only.
    const Palette before(rec.dev, 256);
    EXPECT_EQ(bmp_palette_to_kvid(&rec.fb, &four.b), 1);
    const Palette after(rec.dev, 256);
    for (unsigned i = 0; i < 256; i++) {
        // Red sits in bits 16 to 23 of a palette entry and moves to the high byte of the channel:
        // entry 1, 0x4B7D47, gives 0x4B00.
        const uint16_t want = i < 16 ? static_cast<uint16_t>((four.b.palette[i] >> 16 & 0xFF) << 8) : before.r[i];
        ASSERT_EQ(after.r[i], want) << i;
    }
    EXPECT_EQ(after.r[16], before.r[16]);
    // A palette larger than the screen's is refused and the reduced one installed.
    Device small(Mode{.xres = 32, .yres = 8, .bpp = 4}, 1);
    // The 8 bpp checks above have already run, so a device without this mode ends the test
    // normally and does not mark it as skipped.
    if (!small.ok()) return;
    kvid fb4 = kvid_test::blank_record();
    ASSERT_EQ(kvid_init_named(&fb4, small.path().c_str(), 2), 1);
    Picture eight(2, 2, 8);
    testing::internal::CaptureStderr();
    // The result is 0 although the colour map is written, so a zero here does not mean that the
    // map is unchanged.
    EXPECT_EQ(bmp_palette_to_kvid(&fb4, &eight.b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: (bmp_palette_to_kvid) BITMAP PALETTE LARGER THAN KVID PALETTE");
    uint16_t r[16], g[16], b[16];
    small.cmap(r, g, b, nullptr, 16);
    // The AND has a high byte of 0xFF only if all three channels do, just as the OR below is 0
    // only if all three are 0.
    EXPECT_EQ((r[15] & g[15] & b[15]) >> 8, 0xFF);  // bright white of the 16-colour layout
    EXPECT_EQ(r[0] | g[0] | b[0], 0);
    kvid_release(&fb4);
}

// Files for centring.
std::string saved_picture(const TempDir &dir, const char *name, int width, int height, Picture **out) {
    *out = new Picture(width, height, 8);
    // The picture handed back through out belongs to the caller, who must delete it. It stays in
    // memory so that the screen can be compared with the pixels that were saved.
    const std::string path = dir.file(name);
    EXPECT_EQ(bmp_save_as(&(*out)->b, path.c_str()), 1);
    return path;
}

// The expected origin matches (799 - width) / 2 and (479 - height) / 2, rounded down and never
// below 0: width 101 gives 349, width 100 gives 349 as well and not 350, and height 50 gives 214.
// Width 1024 would be negative, so it starts at 0.
TEST(CentreFile, PositionsAndCuts) {
    struct Case {
        int width, height, x, y;
    } cases[] = {{101, 50, 349, 214}, {100, 480, 349, 0}, {1024, 50, 0, 214}, {1024, 600, 0, 0}, {799, 479, 0, 0}};
    TempDir dir;
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        DeviceRecord rec(Mode{.xres = 800, .yres = 480, .bpp = 8, .layout = Layout::Kernel});
        if (!rec.ok()) continue;
        ASSERT_TRUE(rec.up());
        ran++;
        Picture *p = nullptr;
        const std::string path = saved_picture(dir, "centre.bmp", c.width, c.height, &p);
        ScreenPixels screen(rec.dev);
        screen.scribble();
        const std::vector<uint32_t> before = screen.all();
        EXPECT_EQ(bmp_file_to_kvid_center(&rec.fb, path.c_str()), 1);
        // The visible size is the smaller of the picture and the room from its origin to the
        // screen edge: 101 columns fit in 451, while 1024 are cut to 800.
        const int w = c.width < 800 - c.x ? c.width : 800 - c.x, h = c.height < 480 - c.y ? c.height : 480 - c.y;
        // The picture offset is 0, 0 in every case, so an oversized file loses its right and
        // bottom parts and is not trimmed evenly around its middle.
        screen.expect_area(before, c.x, c.y, w, h, 0, 0, [&](int x, int y) { return p->value(x, y); });
        delete p;
    }
    if (!ran) GTEST_SKIP() << "the device takes no 800 x 480 mode";
}

TEST(CentreFile, Failures) {
    TempDir dir;
    const std::string missing = dir.file("missing.bmp");
    kvid never = kvid_test::blank_record();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_file_to_kvid_center(&never, missing.c_str()), 0);
    // The file is not even opened.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: FB NOT INITIALIZED");
    DeviceRecord rec(Mode{.xres = 32, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    ScreenPixels screen(rec.dev);
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_file_to_kvid_center(&rec.fb, missing.c_str()), 0);
    // Two messages are expected in this order: the system's reason from opening the file, then the
    // general one from the centring call.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: opening bmp file for reading failed: No such file or directory\n"
              "\nkvid ERROR: BITMAP FILE " + missing + " NOT FOUND");
    // A file that does not load has the same message, after the reason.
    const std::string deep = dir.file("deep.bmp");
    // The sizes agree with each other, so that the compression value is what gets the file
    // refused: 2 x 2 pixels of 4 bytes make 16, leaving 54 of the 70 bytes for the headers.
    kvid_test::Header h;
    h.width = 2;
    h.height = 2;
    h.bpp = 32;
    h.compression = 4;
    h.image_size = 16;
    h.file_size = 70;
    kvid_test::Bytes bytes = h.bytes();
    // Growing the buffer fills just the added bytes with 0x77 and leaves the header bytes as they
    // were.
    bytes.resize(70, 0x77);
    kvid_test::write_file(deep, bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_file_to_kvid_center(&rec.fb, deep.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: (bmp_from_file) " + deep +
                                                          ": unsupported compression 4\nkvid ERROR: BITMAP FILE " +
                                                          deep + " NOT FOUND");
    // One comparison covers both failures, since the snapshot was taken before the first of them.
    EXPECT_EQ(screen.all(), before);
}

}  // namespace
