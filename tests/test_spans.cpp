// The whole-row paths against the pixel-by-pixel ones: the same random
// drawing on two equal screens, one with the library's writer in its slot
// (runs straight into memory) and one with a forwarding writer (every pixel
// through the slot), must leave the same bytes, results and messages.
#include <gtest/gtest.h>

#include <climits>
#include <random>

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
        const int ra = draw(t.fast.fb, a), rb = draw(t.slow.fb, b);
        ASSERT_EQ(ra, rb) << m.describe();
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
