// Sloped lines drawn into memory by the library's integer stepping against
// the single-precision line kept here as the oracle: every line whose ends
// lie in a 33 x 33 box (at the origin and far from it, where the float's
// error is larger), and long lines at every size of coordinate, out to where
// the stepping gives way to the float.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "hand_record.h"
#include "kvid.h"

namespace {

// The line's pixels as the float form gives them: the major coordinate from
// a1 to a2, the minor floor(k + t * m + 0.5) with m in float and k the
// truncated intercept.
template <typename Plot>
void oracle_line(int x1, int y1, int x2, int y2, Plot plot) {
    const int64_t dx = int64_t{x2} - x1, dy = int64_t{y2} - y1;
    const bool steep = (dx < 0 ? -dx : dx) < (dy < 0 ? -dy : dy);
    const int64_t a1 = steep ? y1 : x1, b1 = steep ? x1 : y1, a2 = steep ? y2 : x2, b2 = steep ? x2 : y2;
    const float m = static_cast<float>(b2 - b1) / static_cast<float>(a2 - a1);
    const double kf = static_cast<double>(static_cast<float>(b1) - m * static_cast<float>(a1));
    const float k = static_cast<float>(kf >= 2147483648.0 ? 2147483647.0 : kf <= -2147483649.0 ? -2147483648.0
                                                                                                : std::trunc(kf));
    const int64_t step = a1 <= a2 ? 1 : -1;
    for (int64_t t = a1;; t += step) {
        const float s = k + static_cast<float>(t) * m;
        const double v = std::floor(static_cast<double>(s) + 0.5);
        const int64_t minor = static_cast<int64_t>(v);
        if (steep)
            plot(minor, t);
        else
            plot(t, minor);
        if (t == a2) break;
    }
}

// An 8 bpp record over plain memory with the library's own writer.
struct Screen {
    kvid_test::HandRecord hand;
    kvid &fb;
    explicit Screen(uint32_t w, uint32_t h) : hand(mode(w, h)), fb(hand.fb) { kvid_set_functions(&fb); }
    static kvid_test::HandMode mode(uint32_t w, uint32_t h) {
        kvid_test::HandMode m;
        m.bpp = 8, m.xres = w, m.yres = h;
        return m;
    }
    uint8_t *at(int64_t x, int64_t y) { return hand.memory() + y * fb.var.xres + x; }
};

// Every sloped line with both ends in the box at (ox, oy): exactly the
// oracle's pixels, nothing else in the box and its margin.
void every_line_in_box(Screen &sc, int ox, int oy) {
    constexpr int kSide = 33, kMargin = 3;
    long bad = 0;
    for (int y1 = oy; y1 < oy + kSide; ++y1)
        for (int x1 = ox; x1 < ox + kSide; ++x1)
            for (int y2 = oy; y2 < oy + kSide; ++y2)
                for (int x2 = ox; x2 < ox + kSide; ++x2) {
                    if (x1 == x2 || y1 == y2) continue;
                    kvid_put_line(&sc.fb, x1, y1, x2, y2, 1);
                    bool same = true;
                    oracle_line(x1, y1, x2, y2, [&](int64_t x, int64_t y) {
                        uint8_t *p = sc.at(x, y);
                        same = same && *p == 1;
                        *p = 0;
                    });
                    for (int y = oy - kMargin; y < oy + kSide + kMargin; ++y)
                        for (int x = ox - kMargin; x < ox + kSide + kMargin; ++x)
                            if (*sc.at(x, y)) same = false, *sc.at(x, y) = 0;
                    if (!same && ++bad <= 5)
                        ADD_FAILURE() << "(" << x1 << ", " << y1 << ")-(" << x2 << ", " << y2 << ")";
                }
    EXPECT_EQ(bad, 0) << "box at " << ox << ", " << oy;
}

TEST(LineSteps, EveryShortLineNearTheOriginIsTheFloatLine) {
    Screen sc(64, 64);
    every_line_in_box(sc, 4, 4);
}

TEST(LineSteps, EveryShortLineFarOutIsTheFloatLine) {
    // Far along both axes the float's steps are coarser than near 0.
    Screen sc(4100, 2200);
    every_line_in_box(sc, 4060, 2160);
}

// Draws the line in `colour` and checks that exactly the oracle's pixels
// that land (rows of the table, bytes of the memory) were written, leaving
// the memory zero again. The count of those pixels, -1 when they differ.
long drawn_as_oracle(Screen &sc, int x1, int y1, int x2, int y2, uint8_t colour) {
    const int64_t w = sc.fb.var.xres, h = sc.fb.var.yres, bytes = w * h;
    uint8_t *mem = sc.hand.memory();
    kvid_put_line(&sc.fb, x1, y1, x2, y2, colour);
    bool same = true;
    long landed = 0;
    // Pixels past a row's end land in the next row: two of the oracle's
    // may share a byte, so all are checked before any is cleared.
    for (int pass = 0; pass < 2; ++pass)
        oracle_line(x1, y1, x2, y2, [&](int64_t x, int64_t y) {
            if (y < 0 || y >= h) return;
            const int64_t at = y * w + x;
            if (at < 0 || at >= bytes) return;
            if (pass == 1) {
                mem[at] = 0;
            } else {
                same = same && mem[at] == colour;
                ++landed;
            }
        });
    for (int64_t i = 0; i < bytes; ++i)
        if (mem[i]) same = false, mem[i] = 0;
    return same ? landed : -1;
}

// Long lines at every slope across a large screen, where the float's error
// is largest among screen coordinates, and beyond it out to past 2^24.
TEST(LineSteps, LongLinesAtEverySizeAreTheFloatLine) {
    constexpr int kW = 2048, kH = 1024;
    Screen sc(kW, kH);
    std::mt19937 rng(27);
    long pixels = 0;
    for (int scale = 4; scale <= 25; ++scale) {
        const int lines = scale <= 13 ? 150 : 12;
        for (int n = 0; n < lines; ++n) {
            // A point on or near the screen, then one up to 2^scale from it
            // along the major axis at a random slope; or both far out.
            const int64_t reach = int64_t{1} << scale;
            int64_t x1 = static_cast<int64_t>(rng() % (2 * kW)) - kW / 2;
            int64_t y1 = static_cast<int64_t>(rng() % (2 * kH)) - kH / 2;
            if (scale > 13 && n % 3 == 2) x1 += reach / 2, y1 -= reach / 3;
            const int64_t len = static_cast<int64_t>(rng() % static_cast<uint32_t>(reach < 40000 ? reach : 40000)) + 2;
            const int64_t across = static_cast<int64_t>(rng() % static_cast<uint32_t>(len)) - len / 2;
            const bool steep = rng() % 2;
            const int64_t x2 = x1 + (steep ? across : (rng() % 2 ? len : -len));
            const int64_t y2 = y1 + (steep ? (rng() % 2 ? len : -len) : across);
            if (x1 == x2 || y1 == y2) continue;
            const long landed = drawn_as_oracle(sc, static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2),
                                                static_cast<int>(y2), 0xC5);
            ASSERT_GE(landed, 0) << "(" << x1 << ", " << y1 << ")-(" << x2 << ", " << y2 << ")";
            pixels += landed;
        }
    }
    EXPECT_GT(pixels, 300000);
    // From far out (the float's own steps there) onto the screen.
    for (const auto &c : std::vector<std::array<int, 4>>{{-(1 << 23) - 7, 5, 40, 30},
                                                          {(1 << 24) + 3, -(1 << 22), 3, 50},
                                                          {20, -(1 << 23) - 1, 60, 10},
                                                          {-(1 << 22), (1 << 22) + 9, 90, 0}}) {
        const long landed = drawn_as_oracle(sc, c[0], c[1], c[2], c[3], 0x3A);
        EXPECT_GT(landed, 10) << c[0] << ", " << c[1];
    }
}

// Short lines out at the edge of the integer set-up's reach (ends below
// 2^15 in size), where the float's intercept carries the most error: far
// along x, and at negative x far down (those pixels land in the rows before,
// each box row in its own bytes as the box is narrower than a row).
TEST(LineSteps, EveryShortLineAtTheEdgeOfTheShortPathIsTheFloatLine) {
    {
        Screen sc(32800, 40);
        every_line_in_box(sc, 32734, 4);
    }
    Screen sc(40, 32800);
    every_line_in_box(sc, -32768, 32734);
}

}  // namespace
