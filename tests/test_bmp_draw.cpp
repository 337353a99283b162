// Drawing into bitmaps: the truncating lines and rays, rectangles, text in
// the 8x8 font, pasting, copying and flipping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bmp_files.h"
#include "hand_record.h"
#include "kvid.h"

namespace {

using kvid_test::blank_bmp;
using kvid_test::Bytes;
using kvid_test::read_file;
using kvid_test::TempDir;
using Points = std::vector<std::pair<int, int>>;

// A bitmap whose writer records every call; it accepts pixels inside
// width x height as the real writers do, so results can be checked too.
struct Recorder {
    static Points calls;
    static int put(bmp *b, int x, int y, uint32_t) {
        calls.emplace_back(x, y);
        return static_cast<uint32_t>(x) < static_cast<uint32_t>(b->width) &&
               static_cast<uint32_t>(y) < static_cast<uint32_t>(b->height);
    }
    static uint32_t get(bmp *, int, int) { return 0; }
    bmp b = blank_bmp();
    explicit Recorder(int width = 100, int height = 100) {
        calls.clear();
        b.width = width;
        b.height = height;
        b.put_pixel = put;
        b.get_pixel = get;
    }
};
Points Recorder::calls;

// A new bitmap with every pixel 0, freed at the end.
struct Bitmap {
    bmp b = blank_bmp();
    Bitmap(int width, int height, int bpp) {
        bmp_init(&b, width, height, bpp);
        bmp_clear(&b, 0);
    }
    ~Bitmap() { bmp_free(&b); }
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;
    int count(uint32_t value) {
        int n = 0;
        for (int y = 0; y < b.height; y++)
            for (int x = 0; x < b.width; x++) n += b.get_pixel(&b, x, y) == value;
        return n;
    }
};

TEST(BitmapLine, PixelsTruncateTheSlopeProduct) {
    struct Case {
        int x1, y1, x2, y2;
        Points exact, fast;  // fast empty: the same pixels as exact
    } cases[] = {
        {1, 0, 3, 1, {{1, 0}, {2, 1}, {3, 1}}, {}},
        {0, 0, 4, -2, {{0, 0}, {1, 0}, {2, -1}, {3, -1}, {4, -2}}, {}},
        // The intercept is truncated too: k = trunc(0 - 1.5) = -1.
        {3, 0, 5, 1, {{3, 0}, {4, 1}, {5, 1}}, {}},
        // Steep: y is the major axis.
        {0, 0, 3, 4, {{0, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}}, {}},
        {2, 2, 2, 2, {{2, 2}}, {}},
        {4, 1, 4, 6, {{4, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {4, 6}}, {}},
        {5, 3, 2, 3, {{5, 3}, {4, 3}, {3, 3}, {2, 3}}, {}},
        // Steep and backwards: from the first point, y falling.
        {3, 5, 1, 2, {{3, 5}, {2, 4}, {2, 3}, {1, 2}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x1 << "," << c.y1 << ")-(" << c.x2 << "," << c.y2 << ")");
        Recorder r;
        bmp_put_line(&r.b, c.x1, c.y1, c.x2, c.y2, 1);
        Points exact = Recorder::calls;
        Recorder f;
        bmp_put_line_fast(&f.b, c.x1, c.y1, c.x2, c.y2, 1);
        EXPECT_EQ(exact, c.exact);
        EXPECT_EQ(Recorder::calls, c.fast.empty() ? c.exact : c.fast);
    }
}

TEST(BitmapLine, SinglePrecisionCanMissTheEndPoint) {
    // 22 * (13 / 22) is 13 in double precision but 12.999999 in single.
    Recorder r;
    bmp_put_line(&r.b, 0, 0, 22, 13, 1);
    EXPECT_EQ(Recorder::calls.back(), std::make_pair(22, 13));
    Recorder f;
    bmp_put_line_fast(&f.b, 0, 0, 22, 13, 1);
    EXPECT_EQ(Recorder::calls.back(), std::make_pair(22, 12));
    EXPECT_EQ(Recorder::calls.size(), 23u);
}

TEST(BitmapLine, Results) {
    Bitmap bm(10, 10, 8);
    EXPECT_DOUBLE_EQ(bmp_put_line(&bm.b, 0, 0, 3, 4, 7), 5.0);
    EXPECT_DOUBLE_EQ(bmp_put_line(&bm.b, 2, 2, 2, 2, 7), 0.0);
    // Lengths beyond 46340 pixels would overflow 32-bit squares.
    EXPECT_DOUBLE_EQ(bmp_put_line(&bm.b, 0, 0, 60000, 0, 7), 60000.0);
    // The fast line gives its last write's result, even after drawn pixels.
    bm.b.put_pixel(&bm.b, 5, 5, 0);
    EXPECT_EQ(bmp_put_line_fast(&bm.b, 5, 5, 12, 5, 9), 0);
    EXPECT_EQ(bm.b.get_pixel(&bm.b, 5, 5), 9u);
    EXPECT_EQ(bm.b.get_pixel(&bm.b, 9, 5), 9u);
    EXPECT_EQ(bm.b.get_pixel(&bm.b, 0, 6), 0u);  // nothing wrapped into the next row
    EXPECT_EQ(bmp_put_line_fast(&bm.b, 12, 5, 5, 5, 9), 1);
    bmp empty = blank_bmp();
    EXPECT_EQ(bmp_put_line_fast(&empty, 0, 0, 3, 3, 1), 0);
    EXPECT_DOUBLE_EQ(bmp_put_line(&empty, 0, 0, 3, 4, 1), 5.0);
}

TEST(BitmapRay, EndPointsAreTruncated) {
    const double pi = std::acos(-1.0);
    struct Case {
        int x, y;
        double length, angle;
        int x2, y2;
    } cases[] = {
        {0, 0, 10, 0, 10, 0}, {0, 0, 10, pi / 4, 7, 7}, {5, 5, 10, pi, -5, 5},
        {0, 0, 10, pi / 3, 5, 8}, {0, 0, 10, -pi / 2, 0, -10}, {3, 4, 0, 1.0, 3, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " length " << c.length << " angle " << c.angle);
        Recorder r;
        bmp_put_ray(&r.b, c.x, c.y, 1, c.length, c.angle);
        ASSERT_FALSE(Recorder::calls.empty());
        EXPECT_EQ(Recorder::calls.front(), std::make_pair(c.x, c.y));
        EXPECT_EQ(Recorder::calls.back(), std::make_pair(c.x2, c.y2));
        Recorder f;
        bmp_put_ray_fast(&f.b, c.x, c.y, 1, c.length, c.angle);
        EXPECT_EQ(Recorder::calls.back(), std::make_pair(c.x2, c.y2));
    }
    // Pixels left of the bitmap are refused; the ray's results follow.
    Bitmap bm(10, 10, 8);
    EXPECT_DOUBLE_EQ(bmp_put_ray(&bm.b, 5, 5, 3, 10, pi), 10.0);
    EXPECT_EQ(bm.count(3), 6);
    for (int x = 0; x <= 5; x++) EXPECT_EQ(bm.b.get_pixel(&bm.b, x, 5), 3u) << x;
    EXPECT_EQ(bmp_put_ray_fast(&bm.b, 5, 5, 4, 10, pi), 0);
    EXPECT_EQ(bmp_put_ray_fast(&bm.b, 5, 5, 4, 4, pi), 1);
}

TEST(BitmapRectangle, PixelCounts) {
    struct Case {
        int x1, y1, x2, y2, filled, count;
    } cases[] = {
        {0, 3, 2, 0, 1, 12}, {4, 1, 4, 6, 1, 6}, {4, 1, 4, 6, 0, 6}, {1, 2, 6, 2, 1, 6},
        {1, 1, 5, 4, 0, 14}, {5, 4, 1, 1, 0, 14}, {1, 1, 5, 4, 1, 20}, {7, 7, 7, 7, 0, 1},
        {8, 8, 12, 12, 1, 4},  // cut by the edges: rows and columns 8 and 9 only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << "-" << c.x2 << "," << c.y2 << " filled "
                                        << c.filled);
        Bitmap bm(10, 10, 4);
        bmp_put_rectangle(&bm.b, c.x1, c.y1, c.x2, c.y2, 5, c.filled);
        EXPECT_EQ(bm.count(5), c.count);
        EXPECT_EQ(bm.b.get_pixel(&bm.b, c.x1 < 10 ? c.x1 : 9, c.y1 < 10 ? c.y1 : 9), 5u);
    }
    // An outline leaves its inside alone.
    Bitmap bm(10, 10, 24);
    bmp_put_rectangle(&bm.b, 1, 1, 5, 4, 0x123456, 0);
    EXPECT_EQ(bm.b.get_pixel(&bm.b, 3, 2), 0u);
    EXPECT_EQ(bm.b.get_pixel(&bm.b, 5, 3), 0x123456u);
}

const unsigned char *glyph(int code) { return kvid_fontdata_8x8 + 8 * code; }

TEST(BitmapText, AbAtScaleOneFillsRowsZeroToSeven) {
    Bitmap bm(20, 10, 8);
    bm.b.palette[1] = 0xFFFFFF;
    bmp_clear(&bm.b, 9);
    // The last run is B's row 7 at x = 8: inside, so 8 + 8.
    EXPECT_EQ(bmp_put_string(&bm.b, "AB", 0, 0, 1, 0, 0, 1), 16);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 20; x++) {
            uint32_t want = 9;
            if (y < 8 && x < 16) want = (glyph(x < 8 ? 'A' : 'B')[y] >> (7 - x % 8)) & 1;
            ASSERT_EQ(bm.b.get_pixel(&bm.b, x, y), want) << x << "," << y;
        }
    // Saved, row 0 is the bottom of the picture: the glyphs stand upside down
    // at the bottom, A's top row first in the file.
    TempDir dir;
    const std::string path = dir.file("ab.bmp");
    ASSERT_EQ(bmp_save_as(&bm.b, path.c_str()), 1);
    const Bytes file = read_file(path);
    const size_t pixels = 54 + 1024;
    for (int k = 0; k < 8; k++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(file.at(pixels + 20 * static_cast<size_t>(k) + static_cast<size_t>(x)),
                      (glyph('A')[k] >> (7 - x)) & 1)
                << "stored row " << k << " column " << x;
}

TEST(BitmapText, Results) {
    Bitmap bm(15, 10, 1);
    // B's last run ends outside the 15-pixel row: its start, 8.
    EXPECT_EQ(bmp_put_string(&bm.b, "AB", 0, 0, 1, 0, 0, 1), 8);
    EXPECT_EQ(bmp_put_string(&bm.b, "", 0, 0, 1, 0, 0, 1), 0);
    EXPECT_EQ(bmp_put_string(&bm.b, "A", 0, 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(bmp_put_byte_pattern(&bm.b, 0xFF, 0, 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(bmp_put_byte_pattern(&bm.b, 0xFF, 2, 1, 1, 0, 1, 1), 9);  // downwards: y + 8
    EXPECT_EQ(bmp_put_byte_pattern(&bm.b, 0xFF, 2, 3, 1, 0, 1, 1), 3);  // last pixel below the bitmap
    EXPECT_EQ(bmp_put_ascii(&bm.b, 256, 0, 0, 1, 0, 0, 1), 0);
    EXPECT_EQ(bmp_put_ascii(&bm.b, -1, 0, 0, 1, 0, 0, 1), 0);
    bmp empty = blank_bmp();
    EXPECT_EQ(bmp_put_string(&empty, "AB", 0, 0, 1, 0, 0, 1), 0);
    EXPECT_EQ(bmp_printf(&empty, 0, 0, 1, 0, 0, 1, "%d", 42), 0);
}

// The bitmap text is the framebuffer text, pixel for pixel, in every
// direction, scale and colour rule.
TEST(BitmapText, SameLayoutAsTheFramebuffer) {
    struct Case {
        int direction, scale, fg, bg;
    } cases[] = {
        {0, 1, 7, 2}, {1, 1, 7, 2}, {2, 1, 7, 2}, {3, 1, 7, 2}, {0, 2, 7, 2}, {1, 2, 7, 2},
        {2, 2, 7, -1}, {3, 2, -1, 2}, {5, 1, 7, 2}, {0, 3, 7, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " scale " << c.scale << " fg " << c.fg
                                        << " bg " << c.bg);
        kvid_test::HandMode mode;
        mode.bpp = 8;
        mode.xres = 64;
        mode.yres = 64;
        kvid_test::HandRecord screen(mode);
        kvid &fb = screen.fb;
        kvid_set_functions(&fb);
        Bitmap bm(64, 64, 8);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                const uint32_t under = static_cast<uint32_t>(x * 3 + y * 5) & 0xFF;
                fb.put_pixel(&fb, x, y, under);
                bm.b.put_pixel(&bm.b, x, y, under);
            }
        // Two characters, the second the inverse circle of code 10; the
        // text lies inside both pictures in every case.
        ASSERT_EQ(kvid_put_string(&fb, "A\n", 16, 24, c.fg, c.bg, c.direction, c.scale), 1);
        bmp_put_string(&bm.b, "A\n", 16, 24, c.fg, c.bg, c.direction, c.scale);
        int differ = 0, drawn = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                const uint32_t v = bm.b.get_pixel(&bm.b, x, y);
                differ += fb.get_pixel(&fb, x, y) != v;
                drawn += v != (static_cast<uint32_t>(x * 3 + y * 5) & 0xFF);
            }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(drawn, 8 * c.scale * 4);
    }
}

TEST(BitmapText, PrintfFormatsAndCuts) {
    Bitmap a(40, 9, 8), b(40, 9, 8);
    EXPECT_EQ(bmp_printf(&a.b, 0, 0, 1, 0, 0, 1, "%d", 42), bmp_put_string(&b.b, "42", 0, 0, 1, 0, 0, 1));
    EXPECT_EQ(memcmp(a.b.image, b.b.image, a.b.image_size), 0);
    EXPECT_GT(a.count(1), 0);
    // 2000 characters: the first 1023 are drawn, at scale 1 across 8184 columns.
    Bitmap wide(8200, 8, 1);
    const std::string text(2000, '\xDB');
    bmp_printf(&wide.b, 0, 0, 1, 0, 0, 1, "%s", text.c_str());
    EXPECT_EQ(wide.b.get_pixel(&wide.b, 1023 * 8 - 1, 0), 1u);
    EXPECT_EQ(wide.b.get_pixel(&wide.b, 1023 * 8, 0), 0u);
}

// Fills a bitmap with a recognisable pattern and palette.
void fill(bmp &b) {
    if (b.palette)
        for (int i = 0; i < b.palette_size / 4; i++) b.palette[i] = 0x010203u * static_cast<uint32_t>(i + 1);
    const uint32_t mask = b.bpp >= 32 ? 0xFFFFFFFFu : (1u << b.bpp) - 1;
    for (int y = 0; y < b.height; y++)
        for (int x = 0; x < b.width; x++)
            b.put_pixel(&b, x, y, (static_cast<uint32_t>(x) * 0x9E3779B1u + static_cast<uint32_t>(y) * 0x85EBCA77u) & mask);
}

TEST(BitmapPaste, WhichDepthPairsCopy) {
    const int depths[] = {1, 4, 8, 16, 24, 32};
    for (int to : depths)
        for (int from : depths) {
            SCOPED_TRACE(testing::Message() << from << " bpp into " << to << " bpp");
            const bool copies = to >= 16 || (from <= 8 && from <= to);
            Bitmap dst(6, 5, to), src(6, 5, from);
            fill(src.b);
            bmp_clear(&dst.b, 0);
            bmp_into_bmp(&dst.b, &src.b);
            bool changed = false;
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < 6; x++) {
                    const uint32_t got = dst.b.get_pixel(&dst.b, x, y);
                    changed |= got != 0;
                    if (!copies) continue;
                    uint32_t want;
                    const uint32_t rgb = src.b.get_pixel_rgb(&src.b, x, y);
                    if (to <= 8) want = src.b.get_pixel(&src.b, x, y);
                    else if (to == 16) want = bmp_make_rgb_16bit(rgb >> 16, rgb >> 8 & 0xFF, rgb & 0xFF);
                    else want = to == 24 ? rgb & 0xFFFFFF : rgb;  // 24 bits keep three bytes
                    ASSERT_EQ(got, want) << x << "," << y;
                }
            EXPECT_EQ(changed, copies);
        }
}

TEST(BitmapPaste, CommonAreaAndFirstPaletteEntries) {
    Bitmap src(10, 10, 1), dst(20, 5, 8);
    src.b.palette[0] = 0x112233;
    src.b.palette[1] = 0x445566;
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++) src.b.put_pixel(&src.b, x, y, (x + y) & 1);
    for (int i = 0; i < 256; i++) dst.b.palette[i] = 0xABCDEF;
    bmp_clear(&dst.b, 7);
    bmp_into_bmp(&dst.b, &src.b);
    EXPECT_EQ(dst.b.palette[0], 0x112233u);
    EXPECT_EQ(dst.b.palette[1], 0x445566u);
    EXPECT_EQ(dst.b.palette[2], 0xABCDEFu);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 20; x++)
            ASSERT_EQ(dst.b.get_pixel(&dst.b, x, y), x < 10 ? static_cast<uint32_t>((x + y) & 1) : 7u) << x << "," << y;
}

TEST(BitmapPaste, SixteenBitRed) {
    for (int to : {16, 24, 32}) {
        Bitmap src(2, 2, 16), dst(2, 2, to);
        src.b.put_pixel(&src.b, 1, 1, 0xF800);
        bmp_into_bmp(&dst.b, &src.b);
        EXPECT_EQ(dst.b.get_pixel(&dst.b, 1, 1), to == 16 ? 0xF800u : 0xFF0000u) << to;
    }
    // An empty record on either side is left alone.
    Bitmap dst(2, 2, 8);
    bmp empty = blank_bmp();
    bmp_into_bmp(&dst.b, &empty);
    bmp_into_bmp(&empty, &dst.b);
    EXPECT_EQ(dst.count(0), 4);
}

TEST(BitmapCopy, EqualGeometryKeepsHeaderAndStorage) {
    Bitmap src(7, 3, 4), dst(7, 3, 4);
    fill(src.b);
    dst.b.xppm = 1234;
    dst.b.black = 9;
    uint8_t *storage = dst.b.data;
    EXPECT_EQ(bmp_copy(&dst.b, &src.b), storage + 64);
    EXPECT_EQ(dst.b.data, storage);
    EXPECT_EQ(dst.b.xppm, 1234);
    EXPECT_EQ(dst.b.black, 9u);  // not recomputed from the copied palette
    EXPECT_EQ(memcmp(dst.b.data, src.b.data, 64 + src.b.image_size), 0);
}

TEST(BitmapCopy, OtherGeometryIsSetUpAnew) {
    struct Case {
        int w, h, bpp;
    } cases[] = {{7, 3, 8}, {8, 3, 4}, {7, 4, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.bpp);
        Bitmap src(7, 3, 4), dst(c.w, c.h, c.bpp);
        fill(src.b);
        dst.b.xppm = 1234;
        uint8_t *image = bmp_copy(&dst.b, &src.b);
        EXPECT_EQ(image, dst.b.image);
        EXPECT_EQ(dst.b.xppm, 2835);
        EXPECT_EQ(dst.b.width, 7);
        EXPECT_EQ(dst.b.height, 3);
        EXPECT_EQ(dst.b.bpp, 4);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 7; x++) EXPECT_EQ(dst.b.get_pixel(&dst.b, x, y), src.b.get_pixel(&src.b, x, y));
        EXPECT_EQ(memcmp(dst.b.palette, src.b.palette, 64), 0);
    }
}

TEST(BitmapCopy, NeverBeyondTheDestinationsStorage) {
    // Same geometry, but storage for only 16 palette entries and the packed
    // rows: the copy fills what is there and writes no further (the
    // sanitizer build sees any byte beyond).
    Bitmap src(5, 4, 8);
    fill(src.b);
    bmp dst = blank_bmp();
    bmp_init(&dst, 5, 4, 8);
    bmp_free(&dst);
    dst.palette_size = 64;
    dst.image_size = 5 * 4;
    bmp_malloc(&dst);
    ASSERT_NE(dst.data, nullptr);
    uint8_t *storage = dst.data;
    bmp_copy(&dst, &src.b);
    EXPECT_EQ(dst.data, storage);
    EXPECT_EQ(memcmp(dst.palette, src.b.palette, 64), 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++) EXPECT_EQ(dst.get_pixel(&dst, x, y), src.b.get_pixel(&src.b, x, y));
    // The other way round: the source's short storage is not read past.
    Bitmap big(5, 4, 8);
    bmp_copy(&big.b, &dst);
    EXPECT_EQ(memcmp(big.b.palette, src.b.palette, 64), 0);
    EXPECT_EQ(big.b.get_pixel(&big.b, 4, 3), src.b.get_pixel(&src.b, 4, 3));
    bmp_free(&dst);
}

TEST(BitmapCopy, EmptyRecords) {
    Bitmap src(3, 3, 24), dst(3, 3, 24);
    fill(src.b);
    bmp empty = blank_bmp();
    // From an empty record: nothing to copy, the destination stays.
    EXPECT_EQ(bmp_copy(&dst.b, &empty), dst.b.image);
    EXPECT_EQ(dst.count(0), 9);
    // A record onto itself (pasted too): nothing moves.
    const uint32_t corner = src.b.get_pixel(&src.b, 2, 2);
    EXPECT_EQ(bmp_copy(&src.b, &src.b), src.b.image);
    bmp_into_bmp(&src.b, &src.b);
    EXPECT_EQ(src.b.get_pixel(&src.b, 2, 2), corner);
    Bitmap paletted(3, 3, 8);
    fill(paletted.b);
    const uint32_t entry = paletted.b.palette[7];
    bmp_into_bmp(&paletted.b, &paletted.b);
    EXPECT_EQ(paletted.b.palette[7], entry);
    // Into a freed record of the same geometry: set up again and filled.
    bmp_free(&dst.b);
    EXPECT_NE(bmp_copy(&dst.b, &src.b), nullptr);
    EXPECT_EQ(dst.b.get_pixel(&dst.b, 2, 2), src.b.get_pixel(&src.b, 2, 2));
}

TEST(BitmapFlip, RowsTradePlaces) {
    for (int bpp : {1, 4, 8, 16, 24, 32})
        for (int height : {1, 2, 5}) {
            SCOPED_TRACE(testing::Message() << bpp << " bpp, height " << height);
            Bitmap bm(11, height, bpp), was(11, height, bpp);
            fill(bm.b);
            bmp_copy(&was.b, &bm.b);
            EXPECT_EQ(bmp_flip(&bm.b), bm.b.image);
            for (int y = 0; y < height; y++)
                for (int x = 0; x < 11; x++)
                    ASSERT_EQ(bm.b.get_pixel(&bm.b, x, y), was.b.get_pixel(&was.b, x, height - 1 - y)) << x << "," << y;
            if (bm.b.palette) {
                EXPECT_EQ(memcmp(bm.b.palette, was.b.palette, static_cast<size_t>(bm.b.palette_size)), 0);
            }
            bmp_flip(&bm.b);
            EXPECT_EQ(memcmp(bm.b.image, was.b.image, bm.b.image_size), 0);
        }
    bmp empty = blank_bmp();
    EXPECT_EQ(bmp_flip(&empty), nullptr);
}

}  // namespace
