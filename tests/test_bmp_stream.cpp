// Streaming BMP files to the framebuffer: the conversion of every file depth
// to every screen depth and layout, the colour map loaded from the file or
// reduced after it, areas and clipping, short and hostile files, messages.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bmp_bytes.h"
#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"

namespace {

using kvid_test::Bytes;
using kvid_test::DeviceRecord;
using kvid_test::Header;
using kvid_test::Layout;
using kvid_test::layout_name;
using kvid_test::Mode;
using Palette = kvid_test::DevicePalette;
using kvid_test::mode_value;
using kvid_test::ScreenPixels;
using kvid_test::TempDir;

// A -1 in a corner leaves that bound open, as the tables below use it: a destination of (100, 100,
// -1, -1) fixes the start only, and an area of four -1 stands for the whole picture.
kvid_rectangle rect(int x1, int y1, int x2, int y2) { return kvid_rectangle{x1, y1, x2, y2, 0, 0}; }

// A BMP file made here byte by byte: palette entries 0x00RRGGBB, and the
// value of pixel x of picture row y (0 the top row): an index, 0xRRGGBB at
// 24 bits, the raw unit at 16 and 32.
struct File {
    int width, height, bpp;
    std::vector<uint32_t> palette;
    // Turns round the stored order and the sign of the header's height, and nothing else. value()
    // keeps y = 0 as the top row either way, so the expected pixels are the same for both layouts.
    bool top_down = false;

    // Unsigned products wrap, so the result is the same on each run. The tests depend on this:
    // bytes() writes a pixel from it and shown() computes the same pixel again instead of reading
    // the file back.
    static uint32_t pattern(int x, int y) {
        return static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x7F4A7C15u ^ 0x5A5A5Au;
    }
    // Cuts the pattern to what the depth can hold. Pixel (0, 0) is 0x5A5A5A: index 0x5A at 8 bits,
    // 0 at 1 bit, 0x5A5A at 16. At 32 bits the top byte stays filled, so a reader that took it for
    // colour would show up.
    uint32_t value(int x, int y) const {
        const uint32_t v = pattern(x, y);
        return bpp <= 8 ? v % (1u << bpp) : bpp == 24 ? v & 0xFFFFFF : bpp == 16 ? v & 0xFFFF : v;
    }
    // Bytes of one stored row, rounded up to a multiple of four. 10 pixels at 8 bits are 80 bits:
    // (80 + 31) / 32 = 3 words, 12 bytes, two of them padding. 20 pixels at 1 bit take 4 bytes.
    size_t line() const { return (static_cast<size_t>(width) * static_cast<size_t>(bpp) + 31) / 32 * 4; }
    // The pixels follow 54 bytes of headers and four bytes for each palette entry: 54 at 24 bits,
    // 1078 with 256 entries. It follows the palette's present size, so a palette shortened before
    // writing moves the pixels forward with it.
    uint32_t offset() const { return 54 + 4 * static_cast<uint32_t>(palette.size()); }

    Bytes bytes() const {
        Header h;
        h.width = width;
        // A negative height is how a BMP header says that the top row is stored first.
        h.height = top_down ? -height : height;
        h.bpp = static_cast<uint16_t>(bpp);
        h.image_offset = offset();
        h.image_size = static_cast<uint32_t>(line() * static_cast<size_t>(height));
        h.file_size = h.image_offset + h.image_size;
        h.colors_used = h.colors_important = static_cast<uint32_t>(palette.size());
        Bytes b = h.bytes();
        for (uint32_t e : palette) kvid_test::put32(b, e);
        for (int k = 0; k < height; k++) {
            const int y = top_down ? k : height - 1 - k;  // stored rows: the bottom row first
            // Starts at zero because the packing below ORs pixels into shared bytes, and because
            // the padding at the end of the row is never written.
            Bytes row(line(), 0);
            for (int x = 0; x < width; x++) {
                const uint32_t v = value(x, y);
                const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(bpp);
                // Below 8 bits the leftmost pixel sits in the highest bits. At 4 bits pixel 0 is
                // shifted by 4 and pixel 1 by 8 - 4 - 4 = 0; at 1 bit pixel 3 is shifted by 4.
                // Deeper pixels are stored low byte first.
                if (bpp < 8) row[bit / 8] |= static_cast<uint8_t>(v << (8 - bpp - bit % 8));
                else
                    for (int i = 0; i < bpp / 8; i++) row[bit / 8 + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
            }
            b.insert(b.end(), row.begin(), row.end());
        }
        return b;
    }
    std::string write(const TempDir &dir, const char *name) const {
        const std::string path = dir.file(name);
        kvid_test::write_file(path, bytes());
        return path;
    }
};

File make_file(int width, int height, int bpp) {
    File f{width, height, bpp, {}};
    // The multiplier is odd, so the entries differ from one another modulo 2^24 and a wrong index
    // gives a wrong colour. Entry 0 is 0x102030 and entry 1 is 0x4B7D47. Files above 8 bits get no
    // palette.
    if (bpp <= 8)
        for (uint32_t i = 0; i < (1u << bpp); i++) f.palette.push_back((i * 0x3B5D17u + 0x102030u) & 0xFFFFFF);
    return f;
}

// The colour 0xRRGGBB of a file pixel above 8 bits: 16-bit files without
// masks are 5-5-5, held as the nearest 5-6-5 value and widened as the
// bitmap's 16-bit extractors widen; 32-bit files are 0xXXRRGGBB.
uint32_t file_colour(int bpp, uint32_t v) {
    if (bpp == 16) {
        // Bit 15 is dropped. Green goes from 5 bits to 8 and then to 6, rounding each time: 16
        // gives (4080 + 15) / 31 = 132, then (8316 + 127) / 255 = 33.
        const uint32_t r = v >> 10 & 31, g = (((v >> 5 & 31) * 255 + 15) / 31 * 63 + 127) / 255, b = v & 31;
        // Widening repeats the high bits in the low ones, so full scale stays 255. Red 16 becomes
        // 128 | 4 = 132, while green 16, held as 33, becomes 132 | 2 = 134; a grey in the file can
        // therefore come out slightly green.
        return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
    }
    return v & 0xFFFFFF;
}

// What the screen shows for pixel (x, y) of the file.
uint32_t shown(const fb_var_screeninfo &var, const File &f, int x, int y) {
    const uint32_t screen = var.bits_per_pixel;
    const uint32_t v = f.value(x, y);
    // On a 4 or 8 bpp screen a file whose indices fit is expected to land as raw indices, since
    // its palette goes into the colour map. An 8-bit file on a 4 bpp screen does not fit and goes
    // by colour through mode_value() like the deeper files.
    if ((screen == 4 && f.bpp <= 4) || (screen == 8 && f.bpp <= 8)) return v;
    return mode_value(var, f.bpp <= 8 ? f.palette[v] : file_colour(f.bpp, v));
}

TEST(StreamFile, ConversionTable) {
    struct Screen {
        uint32_t bpp;
        Layout layout;
        bool transparency;
    } screens[] = {
        {4, Layout::RGB, false},    {8, Layout::RGB, false},     {16, Layout::RGB, false},    {16, Layout::BGR, false},
        {24, Layout::RGB, false},   {24, Layout::BGR, false},    {32, Layout::RGB, false},    {32, Layout::BGR, false},
        {32, Layout::RGB, true},    {8, Layout::Kernel, false},  {16, Layout::Kernel, false}, {24, Layout::Kernel, false},
        {32, Layout::Kernel, false}, {1, Layout::Kernel, false}, {2, Layout::RGB, false},   {15, Layout::RGB, false},
    };
    TempDir dir;
    // Counts the modes the device accepted. A refused mode is passed over, and the test is
    // reported as skipped only when none was accepted, so it cannot pass without having compared
    // something.
    int ran = 0;
    for (const Screen &s : screens)
        for (int depth : {1, 4, 8, 24, 16, 32}) {
            SCOPED_TRACE(testing::Message() << depth << " bpp file on " << s.bpp << " bpp " << layout_name(s.layout)
                                            << (s.transparency ? " with transparency" : ""));
            DeviceRecord rec(Mode{.xres = 64, .yres = 48, .bpp = s.bpp, .layout = s.layout, .transparency = s.transparency});
            if (!rec.ok()) continue;
            ASSERT_TRUE(rec.up());
            ran++;
            const File f = make_file(7, 5, depth);
            const std::string path = f.write(dir, "picture.bmp");
            ScreenPixels screen(rec.dev);
            screen.scribble();
            const std::vector<uint32_t> before = screen.all();
            // Screens above 8 bpp have no entries to compare. The snapshot below is still made
            // with one entry there, and the check on 4 and 8 bpp skips it.
            const unsigned entries = s.bpp <= 8 ? 1u << s.bpp : 0;
            const Palette cmap_before(rec.dev, entries ? entries : 1);
            kvid_rectangle at = rect(3, 2, -1, -1);
            // The 1 and 2 bpp modes in the table are there for the refusal: the call must give 0,
            // name the depth in its message and leave the screen as it was.
            const bool streams = s.bpp >= 4;
            testing::internal::CaptureStderr();
            EXPECT_EQ(bmp_file_to_kvid_at(&rec.fb, path.c_str(), &at), streams ? 1 : 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      streams ? "" : "\nkvid ERROR: (bmp_file_to_kvid_at) " + path + ": " + std::to_string(s.bpp) +
                                         " bpp screens are not drawn on");
            const fb_var_screeninfo var = screen.var();
            // The 7 x 5 picture must appear at (3, 2), with the pixels around it still equal to
            // the snapshot. A refused screen is checked with width 0, which turns the same call
            // into a check that nothing changed.
            screen.expect_area(before, 3, 2, streams ? 7 : 0, 5, 0, 0, [&](int x, int y) { return shown(var, f, x, y); });
            if (s.bpp != 4 && s.bpp != 8) continue;
            const bool deeper = streams && static_cast<uint32_t>(depth) > s.bpp;
            // A 4-bit file on an 8 bpp screen loads 1 << 4 = 16 entries from its palette. An 8-bit
            // file on a 4 bpp screen counts as deeper instead, and its palette is not compared
            // with the colour map.
            const bool loaded = depth <= 8 && static_cast<uint32_t>(depth) <= s.bpp;
            if (deeper) kvid_test::expect_cmap(&rec.fb, rec.dev, cmap_before, true);
            else kvid_test::expect_cmap(&rec.fb, rec.dev, cmap_before, false, f.palette.data(), loaded ? 1u << depth : 0);
        }
    if (!ran) GTEST_SKIP() << "the device takes none of these modes";
}

TEST(StreamFile, AreasAndClipping) {
    // The expected rectangle is written out by hand instead of computed, so it does not share the
    // library's clipping arithmetic. On the 128 x 128 screen a 20 wide picture at x = 120 keeps
    // 128 - 120 = 8 columns. The sub-byte cases begin inside a byte: columns 3 to 12 at 1 bit
    // cross from the first byte into the second.
    struct Case {
        const char *what;
        int width, height, bpp;
        bool top_down;
        kvid_rectangle at, area;
        // The picture's (px, py) .. (px + w - 1, py + h - 1) at screen (sx, sy).
        int sx, sy, px, py, w, h;
    } cases[] = {
        {"1 bpp pixels 3 to 12 of the top row", 20, 3, 1, false, rect(100, 100, -1, -1), rect(3, 0, 12, 0), 100, 100, 3, 0, 10, 1},
        {"1 bpp 10 wide", 10, 4, 1, false, rect(0, 0, -1, -1), rect(-1, -1, -1, -1), 0, 0, 0, 0, 10, 4},
        {"4 bpp from an odd column to an even one", 9, 4, 4, false, rect(5, 5, -1, -1), rect(3, 1, 6, 2), 5, 5, 3, 1, 4, 2},
        {"8 bpp rows padded, area inside", 10, 6, 8, false, rect(20, 30, -1, -1), rect(2, 1, 8, 4), 20, 30, 2, 1, 7, 4},
        {"24 bpp area inside", 11, 5, 24, false, rect(1, 2, -1, -1), rect(4, 1, 9, 3), 1, 2, 4, 1, 6, 3},
        {"wider than the screen", 200, 3, 8, false, rect(0, 0, -1, -1), rect(-1, -1, -1, -1), 0, 0, 0, 0, 128, 3},
        {"wider than the screen, 1 bpp", 200, 3, 1, false, rect(0, 5, -1, -1), rect(-1, -1, -1, -1), 0, 5, 0, 0, 128, 3},
        {"wider than the screen, 24 bpp", 131, 2, 24, false, rect(0, 0, -1, -1), rect(-1, -1, -1, -1), 0, 0, 0, 0, 128, 2},
        {"cut at the right edge", 20, 3, 8, false, rect(120, 7, -1, -1), rect(-1, -1, -1, -1), 120, 7, 0, 0, 8, 3},
        {"taller than the screen", 6, 150, 8, false, rect(2, 0, -1, -1), rect(-1, -1, -1, -1), 2, 0, 0, 0, 6, 128},
        {"cut at the bottom edge", 6, 10, 4, false, rect(2, 124, -1, -1), rect(-1, -1, -1, -1), 2, 124, 0, 0, 6, 4},
        {"stored top row first", 5, 4, 8, true, rect(9, 9, -1, -1), rect(-1, -1, -1, -1), 9, 9, 0, 0, 5, 4},
        {"stored top row first, area", 9, 7, 24, true, rect(0, 0, -1, -1), rect(1, 2, 4, 5), 0, 0, 1, 2, 4, 4},
        {"area right of the picture", 10, 4, 8, false, rect(0, 0, -1, -1), rect(12, 0, 20, 3), 0, 0, 0, 0, 0, 0},
        {"destination below the screen", 10, 4, 8, false, rect(0, 130, 10, 140), rect(-1, -1, -1, -1), 0, 0, 0, 0, 0, 0},
    };
    TempDir dir;
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord rec(Mode{.xres = 128, .yres = 128, .bpp = 8, .layout = Layout::Kernel});
        if (!rec.ok()) continue;
        ASSERT_TRUE(rec.up());
        ran++;
        File f = make_file(c.width, c.height, c.bpp);
        f.top_down = c.top_down;
        const std::string path = f.write(dir, "area.bmp");
        ScreenPixels screen(rec.dev);
        screen.scribble();
        const std::vector<uint32_t> before = screen.all();
        // The calls take pointers to non-const rectangles, so each case passes its own copies and
        // the table stays as written.
        kvid_rectangle at = c.at, area = c.area;
        // A picture clipped away entirely is still a success: the last two cases expect 1 with an
        // empty rectangle.
        EXPECT_EQ(bmp_file_area_to_kvid_at(&rec.fb, path.c_str(), &at, &area), 1);
        const fb_var_screeninfo var = screen.var();
        screen.expect_area(before, c.sx, c.sy, c.w, c.h, c.px, c.py, [&](int x, int y) { return shown(var, f, x, y); });
    }
    if (!ran) GTEST_SKIP() << "the device takes no 128 x 128 mode at 8 bpp";
}

TEST(StreamFile, ShortFilesDrawWhatWasRead) {
    struct Case {
        const char *what;
        int width, height, bpp;
        // 30 bytes end inside the 54 bytes of headers; 54 + 600 ends inside the 1024-byte palette,
        // after 150 entries.
        size_t keep;  // bytes of the file kept; 0: cut inside the pixel data at `cut`
        // Counted from the start of the pixel data, padding included. 2 * 12 + 5 keeps two stored
        // rows and five pixels of the next; 16 + 7 keeps one row, two whole pixels and one byte of
        // a third, which must not be drawn.
        size_t cut;   // pixel bytes kept
    } cases[] = {
        {"a header cut short", 4, 4, 8, 30, 0},
        {"a palette cut short", 4, 4, 8, 54 + 600, 0},
        {"8 bpp cut inside the third row", 10, 5, 8, 0, 2 * 12 + 5},
        {"24 bpp cut inside a pixel", 5, 4, 24, 0, 16 + 7},
        {"1 bpp cut after the first row", 20, 3, 1, 0, 4},
        {"4 bpp without pixel bytes", 6, 3, 4, 0, 0},
    };
    TempDir dir;
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord rec(Mode{.xres = 32, .yres = 16, .bpp = 8, .layout = Layout::Kernel});
        if (!rec.ok()) continue;
        ASSERT_TRUE(rec.up());
        ran++;
        const File f = make_file(c.width, c.height, c.bpp);
        Bytes bytes = f.bytes();
        bytes.resize(c.keep ? c.keep : f.offset() + c.cut);
        const std::string path = dir.file("short.bmp");
        kvid_test::write_file(path, bytes);
        ScreenPixels screen(rec.dev);
        screen.scribble();
        const std::vector<uint32_t> before = screen.all();
        const Palette cmap_before(rec.dev, 256);
        kvid_rectangle at = rect(1, 1, -1, -1), area = rect(-1, -1, -1, -1);
        // 0 reports the cut even where some rows were drawn; the screen check below covers how far
        // the drawing got.
        EXPECT_EQ(bmp_file_area_to_kvid_at(&rec.fb, path.c_str(), &at, &area), 0);
        // The pixels whose bytes are in the file, and no others.
        const fb_var_screeninfo var = screen.var();
        screen.expect(before, [&](int x, int y, uint32_t *v) {
            const int px = x - 1, py = y - 1;
            if (c.keep || px < 0 || px >= c.width || py < 0 || py >= c.height) return false;
            // Position of the row in the file, counted from the bottom of the picture. With height
            // 5, picture row 2 is stored row 2 and picture row 0 is stored last.
            const size_t k = static_cast<size_t>(c.height - 1 - py);
            // One past the last byte this pixel needs. For the 8-bit file cut at 29, pixel 4 of
            // stored row 2 ends at 24 + 4 + 1 = 29 and is drawn; pixel 5 ends at 30 and is not. A
            // pixel below 8 bits needs just the byte it lies in.
            const size_t end = k * f.line() + (static_cast<size_t>(px) * static_cast<size_t>(c.bpp)) / 8 +
                               (c.bpp < 8 ? 1 : static_cast<size_t>(c.bpp) / 8);
            if (end > c.cut) return false;
            *v = shown(var, f, px, py);
            return true;
        });
        if (c.keep) {
            // A short header or palette leaves the colour map as it was.
            const Palette after(rec.dev, 256);
            EXPECT_EQ(after.r, cmap_before.r);
            EXPECT_EQ(after.g, cmap_before.g);
            EXPECT_EQ(after.b, cmap_before.b);
        }
    }
    if (!ran) GTEST_SKIP() << "the device takes no 8 bpp mode";
}

TEST(StreamFile, HostileHeaders) {
    // Whatever the header says, nothing is read or written outside the
    // buffers or the mapping (the sanitizer build checks), and no loop runs
    // longer than the screen is large.
    struct Case {
        const char *what;
        // Each change spoils one field of a header that is otherwise valid. At 8 bits a width of
        // 0x1FFFFFFF makes rows of 2^29 bytes, which fit an int, though their size in bits does
        // not; INT32_MIN has no positive counterpart in 32 bits.
        std::function<void(Header &)> change;
    } cases[] = {
        {"huge width", [](Header &h) { h.width = INT32_MAX; }},
        {"width whose rows fit an int", [](Header &h) { h.width = 0x1FFFFFFF; }},
        {"huge height", [](Header &h) { h.height = INT32_MAX; }},
        {"negative width", [](Header &h) { h.width = -5; }},
        {"most negative height", [](Header &h) { h.height = INT32_MIN; }},
        {"pixels past the end of any file", [](Header &h) { h.image_offset = 0xFFFFFFF0u; }},
        {"palette past the end of any file", [](Header &h) { h.header_size = 0xFFFFFFFFu; }},
        {"depth 0", [](Header &h) { h.bpp = 0; }},
        {"depth 2", [](Header &h) { h.bpp = 2; }},
        {"depth 33", [](Header &h) { h.bpp = 33; }},
        {"depth 65535", [](Header &h) { h.bpp = 0xFFFF; }},
    };
    TempDir dir;
    DeviceRecord rec(Mode{.xres = 32, .yres = 16, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    const File f = make_file(6, 4, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = f.bytes();
        Header h = Header::parse(bytes);
        c.change(h);
        const Bytes head = h.bytes();
        // Replaces the leading header bytes only. Palette, pixels and file length stay those of
        // the 6 x 4 picture, so the changed field is the one thing wrong.
        std::copy(head.begin(), head.end(), bytes.begin());
        const std::string path = dir.file("hostile.bmp");
        kvid_test::write_file(path, bytes);
        kvid_rectangle at = rect(-1, -1, -1, -1), area = rect(-1, -1, -1, -1);
        EXPECT_EQ(bmp_file_area_to_kvid_at(&rec.fb, path.c_str(), &at, &area), 0);
    }
}

// The steps run on one device and build on each other: each compares the colour map with the one
// the step before left, so their order matters.
TEST(StreamFile, PaletteOnly) {
    TempDir dir;
    DeviceRecord rec(Mode{.xres = 32, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    ScreenPixels screen(rec.dev);
    screen.scribble();
    const std::vector<uint32_t> pixels = screen.all();
    // A 4-bit file sets entries 0-15 and no pixel.
    const File four = make_file(3, 3, 4);
    const Palette before(rec.dev, 256);
    EXPECT_EQ(bmp_file_palette_to_kvid(&rec.fb, four.write(dir, "four.bmp").c_str()), 1);
    const Palette after(rec.dev, 256);
    // Device entries are 16 bits wide, with the file's 8 bits in the upper byte: green 0x7D of
    // entry 1 is expected as 0x7D00.
    for (unsigned i = 0; i < 256; i++)
        ASSERT_EQ(after.g[i], i < 16 ? (four.palette[i] >> 8 & 0xFF) << 8 : before.g[i]) << i;
    EXPECT_EQ(screen.all(), pixels);
    // A palette cut short: 0, and the device colour map stays.
    Bytes cut = make_file(3, 3, 8).bytes();
    // Room for 25 of the 256 entries the file declares.
    cut.resize(54 + 100);
    kvid_test::write_file(dir.file("cut.bmp"), cut);
    EXPECT_EQ(bmp_file_palette_to_kvid(&rec.fb, dir.file("cut.bmp").c_str()), 0);
    EXPECT_EQ(Palette(rec.dev, 256).g, after.g);
    // A short palette, as small files carry it: its entries, the rest
    // black, as the loader has them; the picture streams and gives 1.
    File few = make_file(4, 2, 8);
    // Must come before write(), which takes the entry count and the pixel offset from the palette:
    // three entries put the pixels at 54 + 12 = 66.
    few.palette.resize(3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_file_to_kvid(&rec.fb, few.write(dir, "few.bmp").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Palette short_palette(rec.dev, 256);
    for (unsigned i = 0; i < 256; i++)
        ASSERT_EQ(short_palette.r[i], i < 3 ? (few.palette[i] >> 16 & 0xFF) << 8 : 0) << i;
    // This pixel is index 73, beyond the three entries the file has; the index must reach the
    // screen unchanged all the same.
    EXPECT_EQ(screen.at(3, 0), few.value(3, 0));
    bmp loaded = kvid_test::blank_bmp();
    ASSERT_EQ(bmp_from_file(&loaded, dir.file("few.bmp").c_str()), 1);
    for (unsigned i = 0; i < 256; i++) ASSERT_EQ(loaded.palette[i], i < 3 ? few.palette[i] : 0u) << i;
    bmp_free(&loaded);
    // No palette above 8 bits: nothing read, 1.
    EXPECT_EQ(bmp_file_palette_to_kvid(&rec.fb, make_file(3, 3, 24).write(dir, "deep.bmp").c_str()), 1);
    EXPECT_EQ(Palette(rec.dev, 256).g, short_palette.g);
    // A header cut short: 0.
    Bytes header = make_file(3, 3, 4).bytes();
    header.resize(40);
    kvid_test::write_file(dir.file("header.bmp"), header);
    EXPECT_EQ(bmp_file_palette_to_kvid(&rec.fb, dir.file("header.bmp").c_str()), 0);
}

TEST(StreamFile, Messages) {
    TempDir dir;
    const std::string missing = dir.file("missing.bmp");
    // A record that was never initialised. Each call in the table must stop at that check, before
    // it looks at the path or the open file.
    kvid never = kvid_test::blank_record();
    kvid_rectangle at = rect(-1, -1, -1, -1), area = rect(-1, -1, -1, -1);
    bmp header = kvid_test::blank_bmp();
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string message;
    } cases[] = {
        {"palette", [&] { return bmp_file_palette_to_kvid(&never, missing.c_str()); },
         "\nkvid ERROR: (bmp_file_palette_to_kvid) FB NOT INITIALIZED"},
        {"area", [&] { return bmp_file_area_to_kvid_at(&never, missing.c_str(), &at, &area); },
         "\nkvid ERROR: FB NOT INITIALIZED"},
        {"at", [&] { return bmp_file_to_kvid_at(&never, missing.c_str(), &at); }, "\nkvid ERROR: FB NOT INITIALIZED"},
        {"whole", [&] { return bmp_file_to_kvid(&never, missing.c_str()); }, "\nkvid ERROR: FB NOT INITIALIZED"},
        {"open file's palette", [&] { return bmp_file_palette_to_kvid_(&never, &header); },
         "\nkvid ERROR: (bmp_file_palette_to_kvid_) FB NOT INITIALIZED"},
        {"open file's pixels", [&] { return bmp_file_image_to_kvid(&never, &header, &at, &area); },
         "\nkvid ERROR: (bmp_file_image_to_kvid) FB NOT INITIALIZED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), 0);
        // The message alone: the file is not opened.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    DeviceRecord rec(Mode{.xres = 32, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    testing::internal::CaptureStderr();
    // The same missing path with a record that is up gets as far as opening the file. This shows
    // that the path really would have failed in the cases above, had they tried it.
    EXPECT_EQ(bmp_file_to_kvid(&rec.fb, missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: opening bmp file for reading failed: No such file or directory\n");
}

// Files of a hundred bytes or so whose headers claim rows of 0.25 to 2 GB:
// streaming holds one row of what is drawn, not of what the file claims.
// Run in a child whose address space may grow by 64 MB only; each file is
// drawn as far as its data goes and reported cut short, never refused for
// want of memory.
TEST(StreamFile, RowBufferIsNoWiderThanWhatIsDrawn) {
    if (!kvid_test::native_build()) GTEST_SKIP() << "qemu-user does not apply address-space limits";
    using kvid_test::BmpBytes;
    struct Case {
        const char *what;
        BmpBytes file;
    } cases[] = {
        {"1 bpp, 0x7FFFFFFF pixels a row (256 MB)",
         BmpBytes{40, 0x7FFFFFFF, 1, 1, 0, {}, kvid_test::grays(2), Bytes(5, 0xA5)}},
        {"4 bpp, 0x7FFFFFFF pixels (1 GB)",
         BmpBytes{40, 0x7FFFFFFF, 1, 4, 0, {}, kvid_test::grays(2), Bytes(23, 0x12)}},
        {"8 bpp, 0x7FFFFF00 pixels (2 GB)",
         BmpBytes{40, 0x7FFFFF00, 1, 8, 0, {}, kvid_test::grays(2), Bytes(23, 1)}},
        {"24 bpp, 0x2AAAAA00 pixels (2 GB)", BmpBytes{40, 0x2AAAAA00, 1, 24, 0, {}, {}, Bytes(23, 0x5A)}},
        {"32 bpp channel masks, 0x1FFFFF00 pixels (2 GB)",
         BmpBytes{40, 0x1FFFFF00, 1, 32, 3, {0xFF0000, 0xFF00, 0xFF}, {}, Bytes(24, 0x77)}},
    };
    // The screen is 64 pixels wide, so a row of what is drawn needs little memory however wide the
    // header says the picture is.
    DeviceRecord rec(Mode{.xres = 64, .yres = 16, .bpp = 32, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    TempDir dir;
    std::vector<std::string> paths;
    for (const Case &c : cases) {
        paths.push_back(dir.file("wide" + std::to_string(paths.size()) + ".bmp"));
        kvid_test::write_file(paths.back(), c.file.bytes());
        ASSERT_LE(c.file.bytes().size(), 110u) << c.what;
    }
    // fork() copies stdio buffers that have not been flushed; emptying them first keeps pending
    // text from being printed by both processes.
    fflush(stdout);
    fflush(stderr);
    // The limit is set in a child because lowering the hard limit would otherwise hold for the
    // rest of the test program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            // The limit covers the whole address space, including what is mapped already, so the
            // present size is read first. VmSize is given in kB.
            std::ifstream status("/proc/self/status");
            long vm_kb = 0;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
            rlimit limit{};
            // 64 << 10 is 64 MB in kB, and the outer shift turns kB into bytes: 100000 kB in use
            // gives (100000 + 65536) * 1024 = 169508864.
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kb + (64 << 10)) << 10;
            // 100 cannot be mistaken for a count of wrong files, which is at most the five in the
            // table.
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
            int wrong = 0;
            for (size_t i = 0; i < paths.size(); i++) {
                testing::internal::CaptureStderr();
                const int result = bmp_file_to_kvid(&rec.fb, paths[i].c_str());
                const std::string err = testing::internal::GetCapturedStderr();
                // The one row each file claims is incomplete, so the cut is reported at row 0. A
                // failed allocation would give another message and count as wrong.
                const std::string want = "\nkvid ERROR: (bmp_file_to_kvid) " + paths[i] + ": truncated at row 0 of 1";
                if (result != 0 || err != want) {
                    fprintf(stderr, "%s: result %d, message \"%s\"\n", cases[i].what, result, err.c_str());
                    wrong++;
                }
            }
            // _exit() skips the destructors and exit handlers copied from the parent, which goes
            // on using the files and the device. The status is the number of wrong files, so 0
            // means that each gave the expected result.
            _exit(wrong);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " (lines above)";
    // What the data held is drawn: the 8-bit file's 23 pixels of index 1.
    ScreenPixels screen(rec.dev);
    // Done after the child has ended, so that the pixels checked below come from the parent's own
    // call and not from the child's drawing.
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_file_to_kvid(&rec.fb, paths[2].c_str()), 0);
    testing::internal::GetCapturedStderr();
    const uint32_t grey = kvid_test::grays(2)[1];
    screen.expect(before, [&](int x, int y, uint32_t *v) {
        // The file holds 23 pixel bytes at one byte a pixel, so columns 0 to 22 of the top row
        // change and the other 41 keep their old contents.
        if (y != 0 || x >= 23) return false;
        *v = kvid_test::mode_value(screen.var(), grey);
        return true;
    });
}

}  // namespace
