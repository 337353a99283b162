// The whole-row paths against the pixel-by-pixel ones: the same random
// drawing on two equal screens, one with the library's writer in its slot
// (runs straight into memory) and one with a forwarding writer (every pixel
// through the slot), must leave the same bytes, results and messages.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid_test.h"
#include "twin_screens.h"

namespace {

using kvid_test::random_mode;
using kvid_test::TwinMode;
using kvid_test::TwinScreens;

constexpr int kModes = 400;

// A coordinate near the page, off it, negative, or far away.
int coord(std::mt19937 &rng, int size) {
    switch (rng() % 8) {
        case 0: return static_cast<int>(rng() % 2000) - 1000;
        case 1: return static_cast<int>(rng() % 200000) - 100000;
        default: return static_cast<int>(rng() % static_cast<unsigned>(3 * size)) - size;
    }
}

// The first byte where two memories differ, -1 when they are equal.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    if (a.size() != b.size()) return static_cast<long>(a.size() < b.size() ? a.size() : b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

template <typename Draw>
void each_mode(uint32_t seed, Draw draw) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kModes; i++) {
        const TwinMode m = random_mode(rng);
        TwinScreens t(m, static_cast<uint32_t>(rng()));
        const uint32_t case_seed = static_cast<uint32_t>(rng());
        std::mt19937 a(case_seed), b(case_seed);
        // Results and messages too.
        ::testing::internal::CaptureStderr();
        const int ra = draw(t.fast.fb, a);
        const std::string said_fast = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        const int rb = draw(t.slow.fb, b);
        const std::string said_slow = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(ra, rb) << m.describe();
        ASSERT_EQ(said_fast, said_slow) << m.describe();
        ASSERT_EQ(first_difference(t.fast.bytes(), t.slow.bytes()), -1) << m.describe() << " case seed " << case_seed;
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(Spans, LinesMatchPixelByPixel) {
    each_mode(1, [](kvid &fb, std::mt19937 &rng) {
        int result = 1;
        const int w = static_cast<int>(fb.var.xres_virtual), h = static_cast<int>(fb.var.yres_virtual);
        for (int n = 0; n < 12; n++) {
            const uint32_t colour = static_cast<uint32_t>(rng());
            int x1 = coord(rng, w), y1 = coord(rng, h), x2 = coord(rng, w), y2 = coord(rng, h);
            switch (rng() % 4) {
                case 0: x2 = x1; break;  // vertical
                case 1: y2 = y1; break;  // horizontal
                default: break;
            }
            result = result * 2 + kvid_put_line(&fb, x1, y1, x2, y2, colour);
        }
        return result;
    });
}

TEST(Spans, LongShallowAndSteepLinesMatchPixelByPixel) {
    // Lines across the whole page and far beyond it at many slopes: the
    // minor coordinate must come out of the float steps exactly.
    each_mode(2, [](kvid &fb, std::mt19937 &rng) {
        int result = 1;
        const int w = static_cast<int>(fb.var.xres_virtual), h = static_cast<int>(fb.var.yres_virtual);
        for (int n = 0; n < 6; n++) {
            const uint32_t colour = static_cast<uint32_t>(rng());
            const int len = 1000 + static_cast<int>(rng() % 30000);
            const int x1 = -len / 2 + static_cast<int>(rng() % static_cast<unsigned>(w));
            const int y1 = static_cast<int>(rng() % static_cast<unsigned>(3 * h)) - h;
            const int dy = static_cast<int>(rng() % 41) - 20;
            if (rng() % 2)
                result &= kvid_put_line(&fb, x1, y1, x1 + len, y1 + dy, colour);
            else
                result &= kvid_put_line(&fb, y1, x1, y1 + dy, x1 + len, colour);
        }
        return result;
    });
}

TEST(Spans, RectanglesMatchPixelByPixel) {
    each_mode(3, [](kvid &fb, std::mt19937 &rng) {
        int result = 1;
        const int w = static_cast<int>(fb.var.xres_virtual), h = static_cast<int>(fb.var.yres_virtual);
        for (int n = 0; n < 8; n++) {
            const uint32_t colour = static_cast<uint32_t>(rng());
            const int x1 = coord(rng, w) % 400, y1 = coord(rng, h) % 400, x2 = coord(rng, w) % 400,
                      y2 = coord(rng, h) % 400;
            result = result * 2 + kvid_put_rectangle(&fb, x1, y1, x2, y2, colour, static_cast<int>(rng() % 2));
        }
        return result;
    });
}

}  // namespace

namespace {

// A colour: a random value, sometimes negative (transparent).
int text_colour(std::mt19937 &rng) {
    const uint32_t v = static_cast<uint32_t>(rng());
    switch (rng() % 4) {
        case 0: return -1 - static_cast<int>(v % 1000);
        case 1: return static_cast<int>(v | 0x80000000u);  // negative, also as a pixel value
        default: return static_cast<int>(v & 0x7FFFFFFF);
    }
}

std::string random_text(std::mt19937 &rng) {
    std::string t;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; i++) t.push_back(static_cast<char>(1 + rng() % 255));
    return t;
}

TEST(Spans, TextMatchesPixelByPixel) {
    each_mode(4, [](kvid &fb, std::mt19937 &rng) {
        int result = 0;
        const int w = static_cast<int>(fb.var.xres_virtual), h = static_cast<int>(fb.var.yres_virtual);
        for (int n = 0; n < 6; n++) {
            const int x = static_cast<int>(rng() % static_cast<unsigned>(3 * w)) - w;
            const int y = static_cast<int>(rng() % static_cast<unsigned>(3 * h)) - h;
            const int fg = text_colour(rng), bg = text_colour(rng);
            const int direction = static_cast<int>(rng() % 6) - 1;
            const int scale = rng() % 8 == 0 ? 7 + static_cast<int>(rng() % 5) : static_cast<int>(rng() % 4);
            const std::string text = random_text(rng);
            switch (rng() % 4) {
                case 0:
                    result = result * 3 +
                             kvid_put_byte_pattern(&fb, static_cast<int>(rng() % 256), x, y, fg, bg, direction, scale);
                    break;
                case 1:
                    result = result * 3 + kvid_put_ascii(&fb, static_cast<int>(rng() % 256), x, y, fg, bg, direction, scale);
                    break;
                default: result = result * 3 + kvid_put_string(&fb, text.c_str(), x, y, fg, bg, direction, scale);
            }
        }
        return result;
    });
}

// One glyph a call at every position around the page's edges and corners
// (and where the mapping ends inside the page), opaque and with either
// colour transparent, at every depth: the quick blit and its fallbacks
// against the pixel-by-pixel path.
TEST(Spans, GlyphsAtThePageEdgesMatchPixelByPixel) {
    static const uint32_t depths[] = {1, 2, 4, 8, 15, 16, 24, 32};
    std::mt19937 rng(29);
    for (uint32_t bpp : depths)
        for (int i = 0; i < 8; i++) {
            TwinMode m = random_mode(rng);
            m.bpp = bpp;
            if (m.line_length) m.line_length = ((m.xres_virtual * (bpp == 15 ? 16 : bpp) + 7) / 8 + 4 + rng() % 16) & ~3u;
            if (i % 2) m.cut = static_cast<int64_t>(rng() % 200);  // the mapping ends inside the page
            TwinScreens t(m, static_cast<uint32_t>(rng()));
            const int w = static_cast<int>(m.xres_virtual), h = static_cast<int>(m.yres_virtual);
            std::vector<int> xs, ys;
            for (int d = -9; d <= 1; d++) xs.push_back(d), xs.push_back(w - 8 - d), ys.push_back(d), ys.push_back(h - 8 - d);
            const int fgs[] = {0x5A5A5A, 0x0F0F0F, -1}, bgs[] = {0x123456, -1, 0x3C3C3C};
            auto draw = [&](kvid &fb) {
                uint64_t result = 0;  // wraps: a hash of the results
                int n = 0;
                for (int y : ys)
                    for (int x : xs) {
                        const int k = n++ % 3;
                        result = result * 3 + static_cast<uint64_t>(kvid_put_ascii(&fb, 'A' + n % 40, x, y, fgs[k], bgs[k], 0, 1));
                    }
                return result;
            };
            ASSERT_EQ(draw(t.fast.fb), draw(t.slow.fb)) << m.describe();
            ASSERT_EQ(first_difference(t.fast.bytes(), t.slow.bytes()), -1) << m.describe();
        }
}

TEST(Spans, TextAtAHugeScaleCostsThePixelsThatLand) {
    // 8000 x 9000 pixels a character, 64 * 1000^3 writer calls the slow way.
    kvid_test::TwinMode m;
    m.bpp = 32;
    m.xres = m.xres_virtual = 64;
    m.yres = m.yres_virtual = 48;
    kvid_test::MemScreen screen(m, 7);
    EXPECT_EQ(kvid_put_string(&screen.fb, "X", 0, 0, 0x123456, 0x654321, 0, 1000), 1);
    // 'X' has its top left bit set; row 0 is written by no later row.
    EXPECT_EQ(kvid_get_pixel_32bit(&screen.fb, 0, 0), 0x123456u);
    EXPECT_EQ(kvid_put_ascii(&screen.fb, 'X', 0, 0, 0x111111, -1, 3, 1000), 8000);
    EXPECT_EQ(kvid_get_pixel_32bit(&screen.fb, 0, 0), 0x111111u);
}

}  // namespace

namespace {

int forwarding_bmp_writer(bmp *b, int x, int y, uint32_t v) {
    bmp copy = *b;
    bmp_set_functions(&copy);
    return copy.put_pixel(b, x, y, v);
}
uint32_t forwarding_bmp_reader(bmp *b, int x, int y) {
    bmp copy = *b;
    bmp_set_functions(&copy);
    return copy.get_pixel(b, x, y);
}

// Two equal bitmaps, the second with forwarding slots.
struct TwinBitmaps {
    TwinBitmaps(int w, int h, int bpp, uint32_t seed) {
        for (bmp *b : {&fast, &slow}) {
            *b = bmp{};
            bmp_init(b, w, h, bpp);
            std::mt19937 fill(seed);
            for (uint32_t i = 0; i < b->image_size; i++) b->image[i] = static_cast<uint8_t>(fill());
        }
        slow.put_pixel = forwarding_bmp_writer;
        slow.get_pixel = forwarding_bmp_reader;
    }
    ~TwinBitmaps() {
        bmp_free(&fast);
        bmp_free(&slow);
    }
    std::vector<uint8_t> image(const bmp &b) const { return std::vector<uint8_t>(b.image, b.image + b.image_size); }
    bmp fast, slow;
};

template <typename Draw>
void each_bitmap(uint32_t seed, Draw draw) {
    static const int depths[] = {1, 4, 8, 16, 24, 32};
    std::mt19937 rng(seed);
    for (int i = 0; i < kModes; i++) {
        const int bpp = depths[rng() % 6], w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 30);
        TwinBitmaps t(w, h, bpp, static_cast<uint32_t>(rng()));
        const uint32_t case_seed = static_cast<uint32_t>(rng());
        std::mt19937 a(case_seed), b(case_seed);
        const long ra = draw(t.fast, a), rb = draw(t.slow, b);
        ASSERT_EQ(ra, rb) << bpp << " bpp " << w << "x" << h << " case seed " << case_seed;
        ASSERT_EQ(first_difference(t.image(t.fast), t.image(t.slow)), -1)
            << bpp << " bpp " << w << "x" << h << " case seed " << case_seed;
    }
}

TEST(Spans, BitmapDrawingMatchesPixelByPixel) {
    each_bitmap(5, [](bmp &b, std::mt19937 &rng) {
        long result = 0;
        for (int n = 0; n < 10; n++) {
            const int colour = static_cast<int>(rng());
            const int x1 = coord(rng, b.width) % 300, y1 = coord(rng, b.height) % 300,
                      x2 = coord(rng, b.width) % 300, y2 = coord(rng, b.height) % 300;
            switch (rng() % 7) {
                case 0: result = result * 3 + bmp_put_line_fast(&b, x1, y1, x2, y2, colour); break;
                case 1: result = result * 3 + static_cast<long>(bmp_put_line(&b, x1, y1, x2, y1, colour)); break;
                case 2: result = result * 3 + static_cast<long>(bmp_put_line(&b, x1, y1, x2, y2, colour)); break;
                case 3: bmp_put_rectangle(&b, x1, y1, x2, y2, colour, static_cast<int>(rng() % 2)); break;
                case 4:
                    result = result * 3 + bmp_put_string(&b, random_text(rng).c_str(), x1 % 60, y1 % 60, text_colour(rng),
                                                         text_colour(rng), static_cast<int>(rng() % 5),
                                                         static_cast<int>(rng() % 5));
                    break;
                case 5:
                    result = result * 3 + bmp_put_ascii(&b, static_cast<int>(rng() % 256), x1 % 60, y1 % 60,
                                                        text_colour(rng), text_colour(rng), static_cast<int>(rng() % 5),
                                                        static_cast<int>(rng() % 5));
                    break;
                default:
                    result = result * 3 + bmp_put_byte_pattern(&b, static_cast<int>(rng() % 256), x1 % 60, y1 % 60,
                                                               text_colour(rng), text_colour(rng),
                                                               static_cast<int>(rng() % 5), static_cast<int>(rng() % 5));
            }
        }
        return result;
    });
}

}  // namespace

namespace {

// A bitmap of random pixels and palette.
void random_bitmap(bmp &b, std::mt19937 &rng) {
    static const int depths[] = {1, 4, 8, 16, 24, 32};
    b = bmp{};
    bmp_init(&b, 1 + static_cast<int>(rng() % 50), 1 + static_cast<int>(rng() % 30), depths[rng() % 6]);
    for (uint32_t i = 0; i < b.image_size; i++) b.image[i] = static_cast<uint8_t>(rng());
    if (b.palette)
        for (uint32_t i = 0; i < b.colors_used; i++) b.palette[i] = static_cast<uint32_t>(rng());  // reserved byte too
    if (b.palette && rng() % 4 == 0) b.palette_size = static_cast<int>(4 * (rng() % (b.colors_used + 1)));
}

kvid_rectangle random_rectangle(std::mt19937 &rng, int size) {
    auto c = [&]() { return rng() % 4 == 0 ? -1 : static_cast<int>(rng() % static_cast<unsigned>(2 * size)) - size / 2; };
    return kvid_rectangle{c(), c(), c(), c(), 0, 0};
}

TEST(Spans, BitmapsShownMatchPixelByPixel) {
    each_mode(6, [](kvid &fb, std::mt19937 &rng) {
        int result = 0;
        for (int n = 0; n < 4; n++) {
            bmp b;
            random_bitmap(b, rng);
            kvid_rectangle at = random_rectangle(rng, static_cast<int>(fb.var.xres)),
                           area = random_rectangle(rng, b.width);
            const int palette_size = b.palette_size;
            result = result * 2 + bmp_to_kvid(&fb, &b, &at, &area);
            b.palette_size = palette_size;
            bmp_free(&b);
        }
        return result;
    });
}

TEST(Spans, ABitmapShownTwiceWritesTheColourMapOnce) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "counts the virtual device's calls";
    kvid_test::Mode mode;
    mode.bpp = 8;
    kvid_test::DeviceRecord r(mode);
    ASSERT_TRUE(r.up());
    bmp b = {};
    bmp_init(&b, 16, 8, 8);
    for (int i = 0; i < 256; i++) b.palette[i] = static_cast<uint32_t>(i) * 0x010203u;
    const int before = r.dev.calls(kvid_test::Call::PutCmap);
    EXPECT_EQ(bmp_to_kvid(&r.fb, &b, nullptr, nullptr), 1);
    EXPECT_EQ(bmp_to_kvid(&r.fb, &b, nullptr, nullptr), 1);
    EXPECT_EQ(r.dev.calls(kvid_test::Call::PutCmap), before + 1);
    uint16_t red[256], green[256], blue[256];
    r.dev.cmap(red, green, blue, nullptr, 256);
    EXPECT_EQ(blue[255], (255 * 3 & 0xFF) << 8);
    // Another palette, or a colour map written by something else, is written.
    b.palette[7] = 0x00FFFFFF;
    EXPECT_EQ(bmp_to_kvid(&r.fb, &b, nullptr, nullptr), 1);
    EXPECT_EQ(r.dev.calls(kvid_test::Call::PutCmap), before + 2);
    kvid_set_cmap_utility(&r.fb);
    EXPECT_EQ(bmp_to_kvid(&r.fb, &b, nullptr, nullptr), 1);
    EXPECT_EQ(r.dev.calls(kvid_test::Call::PutCmap), before + 4);
    r.dev.cmap(red, green, blue, nullptr, 256);
    EXPECT_EQ(red[7], 0xFF00);
    bmp_free(&b);
}

}  // namespace

namespace {

TEST(Spans, FilesStreamedMatchPixelByPixel) {
    kvid_test::TempDir dir;
    // A few files of every depth a file is written at, shared by the modes.
    std::vector<std::string> files;
    std::mt19937 make(8);
    for (int n = 0; n < 16; n++) {
        static const int depths[] = {1, 4, 8, 24};
        bmp b = {};
        bmp_init(&b, 1 + static_cast<int>(make() % 50), 1 + static_cast<int>(make() % 30), depths[n % 4]);
        for (uint32_t i = 0; i < b.image_size; i++) b.image[i] = static_cast<uint8_t>(make());
        if (b.palette)
            for (uint32_t i = 0; i < b.colors_used; i++) b.palette[i] = static_cast<uint32_t>(make()) & 0xFFFFFF;
        files.push_back(dir.file("f" + std::to_string(n) + ".bmp"));
        ASSERT_EQ(bmp_save_as(&b, files.back().c_str()), 1);
        bmp_free(&b);
    }
    each_mode(9, [&](kvid &fb, std::mt19937 &rng) {
        int result = 0;
        for (int n = 0; n < 3; n++) {
            kvid_rectangle at = random_rectangle(rng, static_cast<int>(fb.var.xres)), area = random_rectangle(rng, 40);
            result = result * 2 + bmp_file_area_to_kvid_at(&fb, files[rng() % files.size()].c_str(), &at, &area);
        }
        return result;
    });
}

}  // namespace

namespace {

TEST(Spans, BitmapsPastedMatchPixelByPixel) {
    static const int depths[] = {1, 4, 8, 16, 24, 32};
    std::mt19937 rng(10);
    for (int n = 0; n < kModes; n++) {
        bmp src;
        random_bitmap(src, rng);
        TwinBitmaps t(1 + static_cast<int>(rng() % 50), 1 + static_cast<int>(rng() % 30), depths[rng() % 6],
                      static_cast<uint32_t>(rng()));
        bmp_into_bmp(&t.fast, &src);
        bmp_into_bmp(&t.slow, &src);
        ASSERT_EQ(first_difference(t.image(t.fast), t.image(t.slow)), -1) << src.bpp << " into " << t.fast.bpp;
        if (t.fast.palette) {
            ASSERT_EQ(memcmp(t.fast.palette, t.slow.palette, static_cast<size_t>(t.fast.palette_size)), 0);
        }
        bmp_free(&src);
    }
}

}  // namespace

namespace {

// The tables a show keeps between calls (the screen values of a palette,
// what was written to the colour map) must follow the bitmap's palette as
// it changes in place between calls: each show against the pixel-by-pixel
// path, which reads the palette afresh for every pixel.
TEST(Spans, BitmapsShownAgainAfterTheirPaletteChangesMatchPixelByPixel) {
    each_mode(11, [](kvid &fb, std::mt19937 &rng) {
        static const int depths[] = {1, 4, 8};
        bmp b = {};
        bmp_init(&b, 1 + static_cast<int>(rng() % 64), 1 + static_cast<int>(rng() % 64), depths[rng() % 3]);
        for (uint32_t i = 0; i < b.image_size; i++) b.image[i] = static_cast<uint8_t>(rng());
        for (uint32_t i = 0; i < b.colors_used; i++) b.palette[i] = static_cast<uint32_t>(rng()) & 0xFFFFFF;
        const int full = b.palette_size;
        kvid_rectangle at = random_rectangle(rng, static_cast<int>(fb.var.xres)), area = random_rectangle(rng, b.width);
        int result = 0;
        for (int n = 0; n < 6; n++) {
            switch (rng() % 4) {
                case 0: b.palette[rng() % b.colors_used] = static_cast<uint32_t>(rng()) & 0xFFFFFF; break;
                case 1: b.palette_size = static_cast<int>(4 * (rng() % (b.colors_used + 1))); break;
                case 2: b.palette_size = full; break;
                default: break;  // the same palette again
            }
            kvid_rectangle a = at, r = area;
            result = result * 2 + bmp_to_kvid(&fb, &b, &a, &r);
        }
        b.palette_size = full;
        bmp_free(&b);
        return result;
    });
}

// What the show leaves in the colour map and in white, gray and black when
// the bitmap's palette, the record's working palette or the device's colour
// map change between two shows of the same bitmap.
TEST(Spans, AShownPaletteFollowsEveryChange) {
    kvid_test::Mode mode;
    mode.bpp = 8;
    kvid_test::DeviceRecord r(mode);
    if (!r.ok()) GTEST_SKIP() << "the device takes no 8 bpp mode";
    ASSERT_TRUE(r.up());
    kvid &fb = r.fb;
    bmp b = {};
    bmp_init(&b, 64, 64, 8);
    for (int i = 0; i < 256; i++) b.palette[i] = static_cast<uint32_t>(i) * 0x000101u + 0x200000u;
    // After each show: the device holds the bitmap's palette, and white, gray
    // and black are what a search of that palette finds.
    const auto expect_shown = [&](const char *step) {
        SCOPED_TRACE(step);
        uint16_t red[256], green[256], blue[256];
        r.dev.cmap(red, green, blue, nullptr, 256);
        for (int i = 0; i < 256; i++) {
            ASSERT_EQ(red[i], (b.palette[i] >> 16 & 0xFF) << 8) << "entry " << i;
            ASSERT_EQ(green[i], (b.palette[i] >> 8 & 0xFF) << 8) << "entry " << i;
            ASSERT_EQ(blue[i], (b.palette[i] & 0xFF) << 8) << "entry " << i;
        }
        const uint32_t white = fb.white, gray = fb.gray, black = fb.black;
        kvid_find_black_gray_white(&fb);
        EXPECT_EQ(white, fb.white);
        EXPECT_EQ(gray, fb.gray);
        EXPECT_EQ(black, fb.black);
    };
    ASSERT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
    expect_shown("first show");
    ASSERT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
    expect_shown("the same again");
    b.palette[5] = 0xFFFFFF;  // a new white, in the same storage
    b.palette[9] = 0x000000;  // and a new black
    ASSERT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
    EXPECT_EQ(fb.white, 5u);
    EXPECT_EQ(fb.black, 9u);
    expect_shown("bitmap palette changed");
    fb.white = fb.gray = fb.black = 77;  // the caller's own values
    ASSERT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
    expect_shown("white, gray and black set by the caller");
    kvid_set_cmap_index(&fb, 12, 0x1200, 0x3400, 0x5600);  // the working palette alone
    ASSERT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
    expect_shown("working palette changed");
    kvid_set_cmap_utility(&fb);  // working palette and device
    ASSERT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
    expect_shown("utility palette put");
    b.palette_size = 4 * 200;  // the entries past the storage are black
    for (int i = 200; i < 256; i++) b.palette[i] = 0;
    ASSERT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
    expect_shown("a shorter palette");
    b.palette_size = 4 * 256;
    bmp_free(&b);
}

}  // namespace

namespace {

// Rows copied whole onto an 8 bpp page end at the mapping's last byte: a
// bitmap in the bottom right corner of a mapping a few bytes short of the
// page, and of one a few bytes longer, against the pixel-by-pixel path.
TEST(Spans, BitmapRowsAtTheEndOfTheMappingMatchPixelByPixel) {
    for (const int64_t cut : {-3, -1, 0, 1, 2, 7, 24, 25}) {
        for (const int width : {1, 15, 16, 17, 24}) {
            SCOPED_TRACE(testing::Message() << "cut " << cut << ", width " << width);
            TwinMode m;
            m.bpp = 8;
            m.xres = m.xres_virtual = 24;
            m.yres = m.yres_virtual = 10;
            m.cut = cut;
            TwinScreens t(m, 12);
            bmp b = {};
            bmp_init(&b, width, 4, 8);
            for (uint32_t i = 0; i < b.image_size; i++) b.image[i] = static_cast<uint8_t>(i * 37 + 5);
            kvid_rectangle at_fast = {24 - width, 6, -1, -1, 0, 0}, area_fast = {-1, -1, -1, -1, 0, 0};
            kvid_rectangle at_slow = at_fast, area_slow = area_fast;
            EXPECT_EQ(bmp_to_kvid(&t.fast.fb, &b, &at_fast, &area_fast), bmp_to_kvid(&t.slow.fb, &b, &at_slow, &area_slow));
            EXPECT_EQ(first_difference(t.fast.bytes(), t.slow.bytes()), -1);
            bmp_free(&b);
        }
    }
}

}  // namespace

namespace {

// A row table that the caller put inside the mapping itself: a glyph a
// call must not trust entries that its own pixel stores could change, and
// draws what the pixel-by-pixel path draws, above the table.
TEST(Spans, GlyphsWithTheRowTableInTheMappingMatchPixelByPixel) {
    for (const uint32_t bpp : {8u, 16u, 32u}) {
        SCOPED_TRACE(testing::Message() << "bpp " << bpp);
        TwinMode m;
        m.bpp = bpp;
        m.xres = m.xres_virtual = 24;
        m.yres = 10;
        m.yres_virtual = 40;
        TwinScreens t(m, 41);
        const size_t row_bytes = size_t{m.xres_virtual} * bpp / 8, drawn = 20 * row_bytes;
        // The depth's table and page pointer, copied into rows 20 and on.
        auto move_table = [&](kvid &fb, bool back, void **saved) {
            void ***table = bpp == 8 ? reinterpret_cast<void ***>(&fb.screen_rows)
                            : bpp == 16 ? reinterpret_cast<void ***>(&fb.screen_rows16)
                                        : reinterpret_cast<void ***>(&fb.screen_rows32);
            void ***page = bpp == 8 ? reinterpret_cast<void ***>(&fb.screen)
                           : bpp == 16 ? reinterpret_cast<void ***>(&fb.screen16)
                                       : reinterpret_cast<void ***>(&fb.screen32);
            if (back) {
                *table = static_cast<void **>(saved[0]), *page = static_cast<void **>(saved[1]);
                return;
            }
            void **copy = reinterpret_cast<void **>(fb.mem + drawn);
            memcpy(copy, *table, sizeof(void *) * m.yres_virtual);
            saved[0] = *table, saved[1] = *page;
            *page = copy + (*page - *table);
            *table = copy;
        };
        void *fast_saved[2], *slow_saved[2];
        move_table(t.fast.fb, false, fast_saved);
        move_table(t.slow.fb, false, slow_saved);
        auto draw = [&](kvid &fb) {
            uint64_t result = 0;
            for (int y : {-1, 0, 2}) {
                for (int x : {-9, -3, 0, 5, 16, 20, 24})
                    result = result * 3 + static_cast<uint64_t>(kvid_put_ascii(&fb, 'A' + x + 9, x, y, 0x5A5A5A, 0x123456, 0, 1));
            }
            return result;
        };
        EXPECT_EQ(draw(t.fast.fb), draw(t.slow.fb));
        const std::vector<uint8_t> fast = t.fast.bytes(), slow = t.slow.bytes();
        EXPECT_EQ(first_difference(std::vector<uint8_t>(fast.begin(), fast.begin() + drawn),
                                   std::vector<uint8_t>(slow.begin(), slow.begin() + drawn)),
                  -1);
        // Glyphs did land: the page differs from its seeded bytes.
        const std::vector<uint8_t> seeded = TwinScreens(m, 41).fast.bytes();
        EXPECT_NE(first_difference(std::vector<uint8_t>(fast.begin(), fast.begin() + drawn),
                                   std::vector<uint8_t>(seeded.begin(), seeded.begin() + drawn)),
                  -1);
        move_table(t.fast.fb, true, fast_saved);
        move_table(t.slow.fb, true, slow_saved);
    }
}

}  // namespace
