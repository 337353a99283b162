// Pictures scaled to the screen: the scaler against the exact area mean,
// bilinear and nearest formulas written here, dithering against a reference
// loop, JPEG orientations, paletted PNG files, Pillow's box resize, and the
// peak memory of kvid-show on pictures far larger than the screen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"

#ifdef KVID_TEST_PNG
#include <png.h>
#endif
#ifdef KVID_TEST_JPEG
#include <jpeglib.h>
#endif

namespace {

using kvid_test::Device;
using kvid_test::DevicePalette;
using kvid_test::Layout;
using kvid_test::Mode;
using kvid_test::ScreenPixels;
using kvid_test::TempDir;

// Holds one colour word per pixel with no padding between rows, so `px` must have exactly w * h
// entries. A picture is filled by pushing its pixels in reading order.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // 0xRRGGBB, top row first
    // No bounds check: an x equal to w reads the first pixel of the next row, and past the last
    // row the read leaves the vector. The formulas below therefore hold their indices to w - 1 and
    // h - 1 themselves.
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// Smooth shading, soft and hard edges and a little grain, like a photograph.
Picture natural(int w, int h, unsigned seed = 1) {
    // The result depends on nothing but the size and the seed, so a failing case can be made again
    // exactly.
    Picture p;
    p.w = w, p.h = h;
    unsigned r = seed;
    // A linear congruential step in unsigned arithmetic, which wraps at 32 bits by definition. The
    // upper half is used because the low bits of such a generator repeat quickly; modulo 7 less 3
    // gives -3 to 3. It is drawn once per channel, so a change to the order of the loops changes
    // every picture made from a given seed.
    auto grain = [&] {
        r = r * 1103515245u + 12345u;
        return static_cast<int>((r >> 16) % 7) - 3;
    };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Positions as fractions of the sides, from 0 up to but not including 1, so the same
            // scene appears at whatever size is asked for.
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            double c[3] = {120 + 90 * std::sin(3.1 * u + 1.3 * v), 110 + 80 * std::cos(2.3 * v - 1.7 * u),
                           100 + 70 * std::sin(5.0 * u * v + 0.5)};
            const double dx = u - 0.62, dy = v - 0.4;
            // The squared distance limit 0.03 is a radius of about 0.17 of each side, so the disc
            // becomes an ellipse in a picture that is not square. Its hard edge is where a wrong
            // weight in the scaler shows most.
            if (dx * dx + dy * dy < 0.03) c[0] = 230, c[1] = 200 - 60 * v, c[2] = 40;  // a sun
            if (v > 0.75 + 0.05 * std::sin(9 * u)) c[0] *= 0.5, c[1] = 0.6 * c[1] + 50, c[2] *= 0.4;  // hills
            uint32_t out = 0;
            for (int k = 0; k < 3; k++) {
                // The held range matters if the constants above are changed: a negative value cast
                // to unsigned would set bits across the channels already packed into `out`.
                const int q = static_cast<int>(c[k]) + grain();
                out = out << 8 | static_cast<uint32_t>(q < 0 ? 0 : q > 255 ? 255 : q);
            }
            p.px.push_back(out);
        }
    return p;
}

// Row 0 of the Picture goes to y = h - 1 of put_pixel, since the BMP's rows are counted from the
// bottom here; without the flip each comparison with the screen would be upside down. The caller
// owns the result and releases it with bmp_free.
bmp to_bmp(const Picture &p) {
    bmp b = kvid_test::blank_bmp();
    bmp_init(&b, p.w, p.h, 24);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) b.put_pixel(&b, x, p.h - 1 - y, p.at(x, y));
    return b;
}

// k counts 0, 1, 2 for red, green, blue: channel(0x6A4C93, 1) shifts by 8 and gives 0x4C, or 76.
// It is also used on raw screen values, which is right only where the mode has 8-bit fields at
// bits 16, 8 and 0.
int channel(uint32_t c, int k) { return static_cast<int>(c >> (16 - 8 * k) & 0xFF); }

// Overlap of [a0, a1) and [b0, b1).
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    // Intervals that merely touch give hi == lo and so 0, which keeps a picture pixel from being
    // counted in an output pixel it only borders on.
    const int64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
    return hi > lo ? hi - lo : 0;
}

// Output pixel (X, Y) of a dw x dh picture made from p: the mean of the
// picture over the pixel's area, each picture pixel weighed by the part of
// it the output pixel covers, rounded to nearest (halves up).
uint32_t area_mean(const Picture &p, int dw, int dh, int X, int Y) {
    // In units where a picture pixel is dw (dh) long and an output pixel w (h).
    uint64_t sum[3] = {0, 0, 0};
    // Whole-number units keep the weights exact. Shrinking 7 columns to 3, picture pixel i covers
    // [3i, 3i + 3) and output pixel 0 covers [0, 7): pixels 0, 1 and 2 weigh 3, 3 and 1, which add
    // up to 7, the picture's width.
    for (int j = 0; j < p.h; j++) {
        const int64_t wy = overlap(int64_t{j} * dh, int64_t{j + 1} * dh, int64_t{Y} * p.h, int64_t{Y + 1} * p.h);
        // Rows that do not reach the output pixel are left out early; the sum would be the same
        // without this, but each output pixel would then cost a walk over the whole picture.
        if (!wy) continue;
        for (int i = 0; i < p.w; i++) {
            const int64_t wx = overlap(int64_t{i} * dw, int64_t{i + 1} * dw, int64_t{X} * p.w, int64_t{X + 1} * p.w);
            for (int k = 0; k < 3; k++) sum[k] += static_cast<uint64_t>(wx * wy) * channel(p.at(i, j), k);
        }
    }
    // The weights of one output pixel add up to p.w * p.h whatever the output size, so this one
    // divisor serves all of them. Half of it is added before the division to turn truncation into
    // rounding.
    const uint64_t area = uint64_t(p.w) * p.h;
    uint32_t out = 0;
    for (int k = 0; k < 3; k++) out = out << 8 | static_cast<uint32_t>((sum[k] + area / 2) / area);
    return out;
}

// Bilinear interpolation between pixel centres, edges held.
uint32_t bilinear(const Picture &p, int dw, int dh, int X, int Y) {
    // Maps the centre of output pixel X to a picture position, split into a pixel and the fraction
    // towards the next. From 10 columns to 16, X = 1 gives 1.5 * 10 / 16 - 0.5 = 0.4375: pixel 0
    // with 0.4375 of pixel 1.
    auto axis = [](int X, int S, int D, int *i0, double *f) {
        double c = (X + 0.5) * S / D - 0.5;
        // Centres before the first pixel's centre must be held before the split: X = 0 in the same
        // example gives -0.1875, which the cast would turn into pixel 0 with a negative fraction,
        // so the edge would be extrapolated instead of repeated.
        if (c < 0) c = 0;
        *i0 = static_cast<int>(c);
        *f = c - *i0;
        // The far edge likewise: X = 15 gives 9.1875, and pixel 9 is the last of 10, so it is
        // taken whole.
        if (*i0 >= S - 1) *i0 = S - 1, *f = 0;
    };
    int x0, y0;
    double fx, fy;
    axis(X, p.w, dw, &x0, &fx);
    axis(Y, p.h, dh, &y0, &fy);
    // At the last column or row the neighbour has weight 0 but is still read, so its index has to
    // stay inside the picture.
    const int x1 = std::min(x0 + 1, p.w - 1), y1 = std::min(y0 + 1, p.h - 1);
    uint32_t out = 0;
    for (int k = 0; k < 3; k++) {
        // Across in both rows first, then down between the two results, in doubles; rounding once
        // at the end keeps the reference free of the error an intermediate rounding would add.
        const double top = (1 - fx) * channel(p.at(x0, y0), k) + fx * channel(p.at(x1, y0), k);
        const double bottom = (1 - fx) * channel(p.at(x0, y1), k) + fx * channel(p.at(x1, y1), k);
        out = out << 8 | static_cast<uint32_t>(std::lround((1 - fy) * top + fy * bottom));
    }
    return out;
}

// Shrunk across, enlarged down: each row's area mean across, then bilinear
// between the rows around the output pixel's centre.
uint32_t area_across_bilinear_down(const Picture &p, int dw, int dh, int X, int Y) {
    // The same centre mapping and edge holding as the axis step of `bilinear`, applied to rows
    // alone. For 12 rows enlarged to 48, Y = 0 gives -0.375, held to row 0, and Y = 2 gives 0.125.
    double c = (Y + 0.5) * p.h / dh - 0.5;
    if (c < 0) c = 0;
    int y0 = static_cast<int>(c);
    double fy = c - y0;
    if (y0 >= p.h - 1) y0 = p.h - 1, fy = 0;
    const int y1 = std::min(y0 + 1, p.h - 1);
    uint32_t out = 0;
    // row[0] is the mean across the upper row and row[1] across the lower one. The overlaps of an
    // output column add up to p.w, so dividing each term by p.w makes them weights that add up to
    // 1.
    for (int k = 0; k < 3; k++) {
        double row[2] = {0, 0};
        for (int r = 0; r < 2; r++)
            for (int i = 0; i < p.w; i++)
                row[r] += static_cast<double>(overlap(int64_t{i} * dw, int64_t{i + 1} * dw, int64_t{X} * p.w, int64_t{X + 1} * p.w)) *
                          channel(p.at(i, r ? y1 : y0), k) / p.w;
        out = out << 8 | static_cast<uint32_t>(std::lround((1 - fy) * row[0] + fy * row[1]));
    }
    return out;
}

// The picture pixel under the output pixel's centre.
uint32_t nearest(const Picture &p, int dw, int dh, int X, int Y) {
    // Twice the centre, so that its half needs no fraction and no floating-point tie can fall the
    // other way. From 50 columns to 64, X = 63 gives 127 * 50 / 128 = 49, the last column; for X
    // below dw the result stays below w.
    return p.at(static_cast<int>((2 * int64_t{X} + 1) * p.w / (2 * int64_t{dw})),
                static_cast<int>((2 * int64_t{Y} + 1) * p.h / (2 * int64_t{dh})));
}

// The largest difference of a channel field of two screen values, in steps
// of that field.
int steps_apart(const fb_var_screeninfo &var, uint32_t a, uint32_t b) {
    // Compares field by field instead of the whole values, in which one step of red would look
    // like a difference of thousands. In a 5-bit field the mask is 31 and one step is about 8 of
    // the 255 levels.
    int worst = 0;
    for (const fb_bitfield *f : {&var.red, &var.green, &var.blue}) {
        const int m = (1 << f->length) - 1;
        worst = std::max(worst, std::abs(static_cast<int>(a >> f->offset & m) - static_cast<int>(b >> f->offset & m)));
    }
    return worst;
}

// The default of 64 x 48 is small enough for the reference formulas to be worked out at every
// pixel, and the positions written into the cases below assume it.
Mode screen(uint32_t bpp, uint32_t w = 64, uint32_t h = 48) {
    Mode m;
    m.xres = w, m.yres = h, m.bpp = bpp, m.layout = Layout::RGB;
    return m;
}

// An open kvid for one scope: released on every way out, including the early return of a failed
// ASSERT. Declare it after its Device, so that it is released before the Device goes.
struct Opened {
    kvid fb{};
    bool ok = false;
    // A failed open leaves `ok` false, and the destructor then releases nothing; tests check `ok`
    // before they use `fb`.
    explicit Opened(Device &dev) { ok = kvid_init_named(&fb, dev.path().c_str(), 2) == 1; }
    ~Opened() {
        if (ok) kvid_release(&fb);
    }
};

// No case enlarges either side, so the area mean holds on both axes. The sizes include ratios that
// are not whole (7 to 3), one axis left alone (9 to 9 across) and a whole picture gathered into
// one pixel.
TEST(Scale, AreaMeanIsTheExactMeanAt32AndWithinAStepAt16) {
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {{7, 5, 3, 2}, {13, 11, 4, 9}, {100, 37, 17, 5}, {9, 9, 9, 4}, {64, 48, 1, 1}, {31, 3, 30, 2}};
    for (uint32_t bpp : {32u, 16u}) {
        Device dev(screen(bpp));
        NEED_MODE(dev);
        const fb_var_screeninfo var = dev.var();
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << bpp << " bpp, " << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
            const Picture p = natural(c.sw, c.sh, static_cast<unsigned>(c.sw * 7 + c.dh));
            bmp b = to_bmp(p);
            Opened o(dev);
            ASSERT_TRUE(o.ok);
            ScreenPixels before_screen(dev);
            // A pattern instead of zeros, so that a stray write of black outside the rectangle is
            // noticed too. The snapshot below must be taken after this fill and before the
            // scaling.
            memset(dev.memory(), 0x5A, dev.memory_size());
            const std::vector<uint32_t> before = ScreenPixels(dev).all();
            // The corners are inclusive, hence the - 1: an output 3 wide at x = 5 takes columns 5
            // to 7. Starting away from the corner of the screen leaves pixels on all four sides to
            // check.
            const kvid_rectangle at = {5, 3, 5 + c.dw - 1, 3 + c.dh - 1, 0, 0};
            ASSERT_EQ(kvid_scale_bmp(&o.fb, &b, &at, KVID_SCALE_FILL), 1);
            ScreenPixels shown(dev);
            int worst = 0;
            for (int y = 0; y < static_cast<int>(var.yres); y++)
                for (int x = 0; x < static_cast<int>(var.xres); x++) {
                    const uint32_t got = shown.at(x, y);
                    const bool inside = x >= 5 && x < 5 + c.dw && y >= 3 && y < 3 + c.dh;
                    if (!inside) {
                        ASSERT_EQ(got, before[static_cast<size_t>(y) * var.xres + x]) << "outside at " << x << "," << y;
                        continue;
                    }
                    // The exact mean is put through the mode's own conversion before the
                    // comparison, so at 16 bpp both sides have lost the same low bits. The offsets
                    // 5 and 3 turn screen positions into positions in the output.
                    const uint32_t want = kvid_test::mode_value(var, area_mean(p, c.dw, c.dh, x - 5, y - 3));
                    // At 32 bpp the first wrong pixel ends the test with its position. At 16 bpp
                    // the largest difference is gathered instead and judged once after the loop.
                    if (bpp == 32) {
                        ASSERT_EQ(got, want) << x - 5 << "," << y - 3;
                    }
                    worst = std::max(worst, steps_apart(var, got, want));
                }
            EXPECT_LE(worst, 1);
            bmp_free(&b);
        }
    }
}

// Each case names the reference formula that must explain every pixel inside the output;
// everything outside it must stay as cleared.
TEST(Scale, FitKeepsTheSidesInProportionBilinearEnlargesNearestPicks) {
    Device dev(screen(32));
    NEED_MODE(dev);
    const fb_var_screeninfo var = dev.var();
    // The fitted places follow from the smaller of the two ratios. 128 x 32 on 64 x 48: 64 / 128
    // is smaller than 48 / 32, so the output is 64 x 16, placed at y = (48 - 16) / 2 = 16. For 10
    // x 30 the height decides, 48 / 30 = 1.6, which gives 16 x 48 at x = 24.
    struct Case {
        int sw, sh, how;
        int x, y, dw, dh;  // where the output lands on the 64 x 48 screen
        uint32_t (*want)(const Picture &, int, int, int, int);
        // 0 where the reference works in whole numbers and has a single right answer; 1 where it
        // works in doubles and rounds once, which another order of rounding may miss by one.
        int tolerance;  // per channel
    } cases[] = {
        {128, 32, KVID_SCALE_FIT, 0, 16, 64, 16, area_mean, 0},            // wide: full width, centred down
        {10, 30, KVID_SCALE_FIT, 24, 0, 16, 48, bilinear, 1},              // tall and enlarged
        {5, 4, KVID_SCALE_FILL, 0, 0, 64, 48, bilinear, 1},                // enlarged both ways
        {150, 12, KVID_SCALE_FILL, 0, 0, 64, 48, area_across_bilinear_down, 1},  // each axis its own way
        {50, 40, KVID_SCALE_FILL | KVID_SCALE_NEAREST, 0, 0, 64, 48, nearest, 0},
        {200, 100, KVID_SCALE_FIT | KVID_SCALE_NEAREST, 0, 8, 64, 32, nearest, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " how " << c.how);
        const Picture p = natural(c.sw, c.sh, 3);
        bmp b = to_bmp(p);
        Opened o(dev);
        ASSERT_TRUE(o.ok);
        memset(dev.memory(), 0, dev.memory_size());
        // With no rectangle given the whole screen is the target, which is what the places in the
        // table count on.
        ASSERT_EQ(kvid_scale_bmp(&o.fb, &b, nullptr, c.how), 1);
        ScreenPixels shown(dev);
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++) {
                const bool inside = x >= c.x && x < c.x + c.dw && y >= c.y && y < c.y + c.dh;
                const uint32_t got = shown.at(x, y);
                if (!inside) {
                    // The memory was cleared before the call, so a nonzero value here means that
                    // the scaler drew into the margins.
                    ASSERT_EQ(got, 0u) << x << "," << y;
                    continue;
                }
                const uint32_t want = c.want(p, c.dw, c.dh, x - c.x, y - c.y);
                for (int k = 0; k < 3; k++)
                    ASSERT_LE(std::abs(channel(kvid_test::mode_value(var, want), k) - channel(got, k)), c.tolerance)
                        << x - c.x << "," << y - c.y;
            }
        bmp_free(&b);
    }
}

// At own size no pixel is mixed with another, so each comparison is exact. The picture is larger
// than the screen both ways, so every screen pixel must come from it.
TEST(Scale, OwnSizeIsCutOrCentredAndALargerPictureShowsItsMiddle) {
    Device dev(screen(32));
    NEED_MODE(dev);
    const fb_var_screeninfo var = dev.var();
    const Picture p = natural(100, 70, 5);
    bmp b = to_bmp(p);
    struct Case {
        // Centred, the part cut away is shared between the two sides: (100 - 64) / 2 = 18 columns
        // on the left and (70 - 48) / 2 = 11 rows on top. Without the flag the picture's top left
        // corner is at the screen's.
        int how;
        kvid_rectangle at;
        int px, py;  // picture pixel at screen (0, 0) of the rectangle's own corner, or its offset
    } cases[] = {
        {KVID_SCALE_NONE | KVID_SCALE_CENTRE, {-1, -1, -1, -1, 0, 0}, (100 - 64) / 2, (70 - 48) / 2},
        {KVID_SCALE_NONE, {-1, -1, -1, -1, 0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        Opened o(dev);
        ASSERT_TRUE(o.ok);
        memset(dev.memory(), 0, dev.memory_size());
        ASSERT_EQ(kvid_scale_bmp(&o.fb, &b, &c.at, c.how), 1);
        ScreenPixels shown(dev);
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++)
                ASSERT_EQ(shown.at(x, y), kvid_test::mode_value(var, p.at(x + c.px, y + c.py))) << x << "," << y;
    }
    // A smaller picture centred as bmp_file_to_kvid_center places it.
    const Picture small = natural(7, 5, 6);
    // The loop's handles are already released here, so the device is opened afresh for the small
    // picture.
    bmp s = to_bmp(small);
    Opened o(dev);
    ASSERT_TRUE(o.ok);
    memset(dev.memory(), 0, dev.memory_size());
    ASSERT_EQ(kvid_scale_bmp(&o.fb, &s, nullptr, KVID_SCALE_CENTRE), 1);
    ScreenPixels shown(dev);
    // The last coordinate, 63 or 47, is used and not the size. For 7 x 5 both give 28 and 21, but
    // an even width of 8 would give (63 - 8) / 2 = 27 instead of 28, so the distinction matters if
    // the size of the small picture is changed.
    const int x0 = (63 - 7) / 2, y0 = (47 - 5) / 2;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            const bool inside = x >= x0 && x < x0 + 7 && y >= y0 && y < y0 + 5;
            ASSERT_EQ(shown.at(x, y), inside ? kvid_test::mode_value(var, small.at(x - x0, y - y0)) : 0u);
        }
    bmp_free(&s);
    bmp_free(&b);
}

// The reference: error diffusion over the picture as it is drawn, the error
// kept in sixteenths, each pixel's wanted colour its own plus its share of
// the errors (rounded), held to 0..255.
std::vector<uint32_t> dithered(const Picture &p, uint32_t (*code)(const fb_var_screeninfo &, int, int, int),
                               const fb_var_screeninfo &var, const std::vector<uint32_t> &shown_of_code) {
    // One spare column on each side and one spare row below, so that the shares of edge pixels
    // have somewhere to go without a test. What lands there is never read back, so it is lost.
    std::vector<int32_t> err(static_cast<size_t>(p.w + 2) * (p.h + 1) * 3, 0);
    // The + 1 makes x = -1 valid. For a width of 37, x runs from -1 to 37 and lands in slots 0 to
    // 38 of the 39 in a row.
    auto e = [&](int x, int y, int k) -> int32_t & { return err[(static_cast<size_t>(y) * (p.w + 2) + x + 1) * 3 + k]; };
    std::vector<uint32_t> out;
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            int want[3];
            // Adding 8 before the shift rounds sixteenths to the nearest whole: 105 gives 113 >> 4
            // = 7, and -105 gives -97 >> 4 = -7. The error below is taken from the held value, so
            // what the hold cuts off is dropped and cannot pile up in bright or dark areas.
            for (int k = 0; k < 3; k++) want[k] = std::clamp(channel(p.at(x, y), k) + ((e(x, y, k) + 8) >> 4), 0, 255);
            const uint32_t v = code(var, want[0], want[1], want[2]);
            out.push_back(v);
            // The error must be measured against the colour the screen really shows for the value,
            // not the colour asked for; `shown_of_code` needs an entry for every value `code` can
            // return.
            const uint32_t shown = shown_of_code[v];
            for (int k = 0; k < 3; k++) {
                const int d = want[k] - channel(shown, k);
                // The shares 7, 3, 5 and 1 add up to 16, so the whole error is passed on, and each
                // goes to a pixel that is still to come in reading order. A wanted 100 shown as 85
                // leaves 15, so the right neighbour gets 105 sixteenths, about 7 levels.
                e(x + 1, y, k) += 7 * d;
                e(x - 1, y + 1, k) += 3 * d;
                e(x, y + 1, k) += 5 * d;
                e(x + 1, y + 1, k) += d;
            }
        }
    return out;
}

// Fits mode_value to the signature `dithered` calls. The components must already be within 0 to
// 255, which the hold there ensures; anything larger would run into the next channel.
uint32_t mode_code(const fb_var_screeninfo &var, int r, int g, int b) {
    return kvid_test::mode_value(var, static_cast<uint32_t>(r << 16 | g << 8 | b));
}

// Error diffusion carries each decision into the following pixels, so a single different rounding
// changes much of what comes after. That is why values are compared exactly here, with no
// tolerance.
TEST(Scale, DitheringIsFloydSteinbergAsTheReferenceLoopDoesIt) {
    const Picture p = natural(37, 23, 9);
    for (uint32_t bpp : {8u, 4u, 16u}) {
        SCOPED_TRACE(testing::Message() << bpp << " bpp");
        Device dev(screen(bpp));
        NEED_MODE(dev);
        const fb_var_screeninfo var = dev.var();
        bmp b = to_bmp(p);
        Opened o(dev);
        ASSERT_TRUE(o.ok);
        // Dithering at 16 bpp is asked for by a flag of its own; the palette depths take the
        // general one.
        const int how = KVID_SCALE_NONE | (bpp == 16 ? KVID_SCALE_DITHER_16 : KVID_SCALE_DITHER);
        ASSERT_EQ(kvid_scale_bmp(&o.fb, &b, nullptr, how), 1);
        // The colour each value shows: the device's colour map, or the
        // channels widened as another program reads them.
        std::vector<uint32_t> shown(bpp == 16 ? 65536 : 256);
        // The colour map is read after the picture has been drawn, so the reference works with the
        // map that is in force for the values on the screen.
        if (bpp <= 8) {
            // Each component's top byte, as many of its top bits as the channel has.
            const DevicePalette pal(dev, 256);
            // With a length of 6 the mask is 0xFC, so an entry of 0xAB00 counts as 0xA8. A length
            // of 8 or more keeps the whole byte and avoids a negative shift count.
            auto top = [](uint16_t entry, const fb_bitfield &f) -> uint32_t {
                return (entry >> 8) & (f.length >= 8 ? 0xFFu : 0xFFu << (8 - f.length) & 0xFF);
            };
            for (uint32_t i = 0; i < 256; i++)
                shown[i] = top(pal.r[i], var.red) << 16 | top(pal.g[i], var.green) << 8 | top(pal.b[i], var.blue);
        } else {
            for (uint32_t v = 0; v < 65536; v++) {
                uint32_t c = 0;
                for (const fb_bitfield *f : {&var.red, &var.green, &var.blue}) {
                    // The field is moved to the top of a byte and its own high bits fill the gap
                    // below. A 5-bit 22 becomes 176 | 5 = 181, and 31 becomes 248 | 7 = 255, so
                    // full intensity is really full.
                    const uint32_t top = (v >> f->offset & ((1u << f->length) - 1)) << (8 - f->length);
                    c = c << 8 | top | top >> f->length;
                }
                shown[v] = c;
            }
        }
        const std::vector<uint32_t> want = dithered(p, mode_code, var, shown);
        ScreenPixels screen_now(dev);
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++) ASSERT_EQ(screen_now.at(x, y), want[static_cast<size_t>(y) * p.w + x]) << x << "," << y;
        // A flat colour between the palette's levels comes out right on average.
        Picture flat;
        // At 40 x 40 it covers the 37 x 23 picture drawn before, so no old pixel enters the mean.
        flat.w = 40, flat.h = 40;
        flat.px.assign(1600, 0x6A4C93);
        bmp f = to_bmp(flat);
        // `shown` is used again for this picture, which relies on the second drawing leaving the
        // colour map as the first one left it.
        ASSERT_EQ(kvid_scale_bmp(&o.fb, &f, nullptr, how), 1);
        double mean[3] = {0, 0, 0};
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++)
                for (int k = 0; k < 3; k++) mean[k] += channel(shown[ScreenPixels(dev).at(x, y)], k) / 1600.0;
        // 0x6A4C93 is 106, 76, 147. Single pixels may be far from that at 4 bpp; it is the mean
        // over 1600 of them that must come within 3 levels. This catches error that is lost or
        // counted twice in a way the reference shares.
        for (int k = 0; k < 3; k++) EXPECT_NEAR(mean[k], channel(0x6A4C93, k), 3.0) << "channel " << k;
        bmp_free(&f);
        bmp_free(&b);
    }
}

#ifdef KVID_TEST_JPEG
// A JPEG file of p; with orientation > 0 an EXIF segment that gives it, in
// the byte order named.
void write_jpeg(const std::string &path, const Picture &p, int orientation, bool big_endian = false, int quality = 95) {
    // A failed ASSERT returns from this helper only, so a caller goes on and fails later, when the
    // file is read.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it. The standard one ends the process on a fatal error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(p.w);
    c.image_height = static_cast<JDIMENSION>(p.h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the quality comes after,
    // because the defaults would overwrite its tables.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // libjpeg takes extra markers only between jpeg_start_compress and the first scanline, so the
    // segment has to be written here.
    if (orientation > 0) {
        // "Exif\0\0", a TIFF header, one IFD with the Orientation tag (0x0112, SHORT).
        std::vector<uint8_t> e = {'E', 'x', 'i', 'f', 0, 0};
        // The tag 0x0112 is written as 01 12 in big-endian order and as 12 01 in little-endian.
        // Everything after the "Exif" prefix goes through these two helpers, so the whole
        // structure follows one order.
        auto u16 = [&](unsigned v) {
            if (big_endian) e.push_back(static_cast<uint8_t>(v >> 8)), e.push_back(static_cast<uint8_t>(v));
            else e.push_back(static_cast<uint8_t>(v)), e.push_back(static_cast<uint8_t>(v >> 8));
        };
        auto u32 = [&](unsigned v) {
            if (big_endian) u16(v >> 16), u16(v & 0xFFFF);
            else u16(v & 0xFFFF), u16(v >> 16);
        };
        // II or MM announces the byte order, 42 marks a TIFF header, and 8 is the offset of the
        // first directory, counted from this II or MM and not from the start of the segment.
        e.push_back(big_endian ? 'M' : 'I'), e.push_back(big_endian ? 'M' : 'I');
        u16(42), u32(8);
        u16(2);  // two entries: an unrelated one first
        // Entries are sorted by tag, as TIFF requires. This one is text of four bytes, which fits
        // into the value field itself. A reader that takes the first entry without looking at its
        // tag fails on it.
        u16(0x010F), u16(2), u32(4), u32(0x4B564944);
        // A SHORT sits at the front of its four-byte value field in both byte orders, so the
        // filler comes after it. Written as one 32-bit number, a big-endian 6 would end up in the
        // wrong half.
        u16(0x0112), u16(3), u32(1), u16(static_cast<unsigned>(orientation)), u16(0);
        // No further directory follows. The segment comes to 6 + 8 + 2 + 2 * 12 + 4 = 44 bytes.
        u32(0);
        jpeg_write_marker(&c, JPEG_APP0 + 1, e.data(), static_cast<unsigned>(e.size()));
    }
    std::vector<uint8_t> row(static_cast<size_t>(p.w) * 3);
    for (int y = 0; y < p.h; y++) {
        for (int x = 0; x < p.w; x++)
            for (int k = 0; k < 3; k++) row[static_cast<size_t>(x) * 3 + k] = static_cast<uint8_t>(channel(p.at(x, y), k));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    // Finishing writes out the data libjpeg still holds in its buffer, so it must come before the
    // destroy and before fclose.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    fclose(f);
}

// Four flat quadrants in different colours tell all eight orientations apart, since each one is a
// different arrangement of them.
TEST(ScaleJpeg, EachExifOrientationIsHonouredAtOwnSizeAndFitted) {
    Device dev(screen(32));
    NEED_MODE(dev);
    TempDir dir;
    // Stored: red, green over blue, white, in 16 x 8 blocks.
    const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF;
    Picture p;
    p.w = 32, p.h = 16;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++) p.px.push_back(y < 8 ? (x < 16 ? R : G) : (x < 16 ? B : W));
    // The display's quadrants (top-left, top-right, bottom-left, bottom-right)
    // for each orientation, as the EXIF tag defines them.
    const struct {
        // Orientation 6, for example, means the stored picture is to be turned a quarter
        // clockwise: the stored left column, red over blue, becomes the top row read as blue, red,
        // which gives B, R, W, G.
        int o;
        uint32_t q[4];
    } cases[] = {{1, {R, G, B, W}}, {2, {G, R, W, B}}, {3, {W, B, G, R}}, {4, {B, W, R, G}},
                 {5, {R, B, G, W}}, {6, {B, R, W, G}}, {7, {W, G, B, R}}, {8, {G, W, R, B}}};
    for (const auto &c : cases) {
        for (const bool big : {false, true}) {
            for (const bool fit : {false, true}) {
                SCOPED_TRACE(testing::Message() << "orientation " << c.o << (big ? " MM" : " II") << (fit ? " fitted" : ""));
                const std::string file = dir.file("o.jpg");
                write_jpeg(file, p, c.o, big);
                Opened o(dev);
                ASSERT_TRUE(o.ok);
                memset(dev.memory(), 0, dev.memory_size());
                ASSERT_EQ(kvid_scale_file(&o.fb, file.c_str(), nullptr, fit ? KVID_SCALE_FIT : KVID_SCALE_NONE), 1);
                // Orientations 5 to 8 exchange the sides, so the stored 32 x 16 is shown as 16 x
                // 32. Fitting must use the turned sides: the factor is then 48 / 32 = 1.5 instead
                // of 2.
                const bool turned = c.o >= 5;
                // Fitted: 64 x 32 (centred down by 8), or 24 x 48 (across by 20).
                int w = turned ? 16 : 32, h = turned ? 32 : 16, x0 = 0, y0 = 0;
                if (fit) w = turned ? 24 : 64, h = turned ? 48 : 32, x0 = turned ? 20 : 0, y0 = turned ? 0 : 8;
                ScreenPixels s(dev);
                // JPEG is lossy, hence the wide margin of 48. It cannot confuse two quadrants, as
                // any two of the four colours differ by 255 in at least one channel.
                auto near = [&](int x, int y, uint32_t want) {
                    const uint32_t got = s.at(x0 + x, y0 + y);
                    for (int k = 0; k < 3; k++)
                        if (std::abs(channel(got, k) - channel(want, k)) > 48) return false;
                    return true;
                };
                // Sampled in the middle of each quadrant, away from the borders, where the coding
                // and the scaling mix neighbouring colours.
                EXPECT_TRUE(near(w / 4, h / 4, c.q[0]));
                EXPECT_TRUE(near(3 * w / 4, h / 4, c.q[1]));
                EXPECT_TRUE(near(w / 4, 3 * h / 4, c.q[2]));
                EXPECT_TRUE(near(3 * w / 4, 3 * h / 4, c.q[3]));
                // Its size: the pixels just past its right and bottom edges untouched.
                if (x0 + w < 64) {
                    EXPECT_EQ(s.at(x0 + w, y0), 0u);
                }
                if (y0 + h < 48) {
                    EXPECT_EQ(s.at(x0, y0 + h), 0u);
                }
                // Together with the two checks above this fixes the size from both sides: the last
                // pixel is drawn and the next is not. No quadrant is black, so a drawn pixel
                // cannot be 0.
                EXPECT_NE(s.at(x0 + w - 1, y0 + h - 1), 0u);
            }
        }
    }
}
#endif

#ifdef KVID_TEST_PNG
// A paletted PNG file: indices of `bits` bits, `entries` colours.
void write_png_palette(const std::string &path, int w, int h, int bits, const std::vector<uint32_t> &palette,
                       const std::vector<uint8_t> &indices) {
    // `indices` holds one index per byte whatever the depth, w * h of them, each below the number
    // of colours; the palette may have no more than 1 << bits entries.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), bits, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> pal;
    for (uint32_t c : palette)
        pal.push_back({static_cast<png_byte>(c >> 16), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c)});
    // The palette has to be set before png_write_info, which writes out the chunks that precede
    // the pixels.
    png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
    png_write_info(png, info);
    // Makes libpng pack the one-byte indices to the depth of the file: at 4 bits a row of 23 takes
    // 12 bytes. Without it the bytes would be taken as already packed and the picture would be
    // garbled.
    png_set_packing(png);
    for (int y = 0; y < h; y++) png_write_row(png, const_cast<png_bytep>(&indices[static_cast<size_t>(y) * w]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// The indices must reach the screen unchanged and the palette must be loaded under the same
// numbers. A picture matched to the nearest colours of some other map would look similar but fail
// here.
TEST(ScalePng, APalettedPngBringsItsPaletteAt8BppAsAPalettedBmpDoes) {
    Device dev(screen(8));
    NEED_MODE(dev);
    TempDir dir;
    for (const int bits : {8, 4}) {
        SCOPED_TRACE(testing::Message() << bits << "-bit indices");
        // Both counts are below what the depth can hold, 256 and 16, so a palette that is not full
        // is covered as well.
        const int entries = bits == 8 ? 200 : 13, w = 23, h = 9;
        std::vector<uint32_t> palette;
        // The product wraps at 32 bits and scatters neighbouring entries over the colour space;
        // the shift leaves 24 bits for the colour.
        for (int i = 0; i < entries; i++) palette.push_back((static_cast<uint32_t>(i) * 0x9E3779B1u) >> 8);
        std::vector<uint8_t> indices;
        // The step of 7 and the extra 1 per row keep rows from being alike: with 13 colours row 0
        // begins 0, 7, 1 and row 1 begins with (161 + 1) % 13 = 6. A row written at the wrong
        // place is therefore noticed.
        for (int i = 0; i < w * h; i++) indices.push_back(static_cast<uint8_t>((i * 7 + i / w) % entries));
        const std::string file = dir.file("p.png");
        write_png_palette(file, w, h, bits, palette, indices);
        Opened o(dev);
        ASSERT_TRUE(o.ok);
        memset(dev.memory(), 0, dev.memory_size());
        ASSERT_EQ(kvid_scale_file(&o.fb, file.c_str(), nullptr, KVID_SCALE_NONE), 1);
        ScreenPixels s(dev);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) ASSERT_EQ(s.at(x, y), indices[static_cast<size_t>(y) * w + x]) << x << "," << y;
        const DevicePalette pal(dev, 256);
        for (int i = 0; i < entries; i++) {
            // The colour map has 16 bits per component; the 8-bit value is expected in the upper
            // byte with the lower one zero, so 0xAB reads back as 0xAB00.
            ASSERT_EQ(pal.r[i], (palette[i] >> 16 & 0xFF) << 8) << i;
            ASSERT_EQ(pal.g[i], (palette[i] >> 8 & 0xFF) << 8) << i;
            ASSERT_EQ(pal.b[i], (palette[i] & 0xFF) << 8) << i;
        }
    }
}

// Pillow's box filter is the same area mean; on a photograph-like picture
// the two agree to within the rounding of its fixed-point sums.
TEST(ScalePng, FittedAsPillowsBoxResizeOnPhotographLikePictures) {
    // The probe also names Image.Resampling.BOX, so a Pillow without that name skips the test
    // instead of failing it later.
    if (access("/usr/bin/python3", X_OK) != 0 ||
        kvid_test::run({"/usr/bin/python3", "-c", "from PIL import Image; Image.Resampling.BOX"}).status != 0)
        GTEST_SKIP() << "python3 with Pillow (Debian python3-pil) is not installed";
    Device dev(screen(32, 320, 240));
    NEED_MODE(dev);
    TempDir dir;
    struct Case {
        int w, h, seed;
    } cases[] = {{1200, 900, 1}, {997, 1333, 2}, {640, 300, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const Picture p = natural(c.w, c.h, static_cast<unsigned>(c.seed));
        bmp b = to_bmp(p);
        const std::string file = dir.file("photo.bmp"), raw = dir.file("pillow.rgb");
        // Both sides read this one file, so a difference can only arise in reading and scaling,
        // not in how the picture was made.
        ASSERT_EQ(bmp_save_as(&b, file.c_str()), 1);
        Opened o(dev);
        ASSERT_TRUE(o.ok);
        memset(dev.memory(), 0, dev.memory_size());
        ASSERT_EQ(kvid_scale_file(&o.fb, file.c_str(), nullptr, KVID_SCALE_FIT), 1);
        // The fitted size, as the library places it.
        const bool wide = int64_t{320} * c.h <= int64_t{240} * c.w;
        // The side that is not full is rounded to nearest by adding half the divisor. 997 x 1333
        // fills the height and gives (997 * 480 + 1333) / 2666 = 180 columns at x = 70; 640 x 300
        // fills the width and gives 150 rows at y = 45.
        const int dw = wide ? 320 : static_cast<int>((int64_t{c.w} * 240 * 2 + c.h) / (2 * c.h));
        const int dh = wide ? static_cast<int>((int64_t{c.h} * 320 * 2 + c.w) / (2 * c.w)) : 240;
        const int x0 = (320 - dw) / 2, y0 = (240 - dh) / 2;
        // The script writes bare RGB bytes with no header, top row first, so the file is indexed
        // directly and its size must be dw * dh * 3.
        auto py = kvid_test::run({"/usr/bin/python3", "-c",
                                  "import sys\nfrom PIL import Image\n"
                                  "im = Image.open(sys.argv[1]).convert('RGB')\n"
                                  "im = im.resize((int(sys.argv[2]), int(sys.argv[3])), Image.Resampling.BOX)\n"
                                  "open(sys.argv[4], 'wb').write(im.tobytes())\n",
                                  file, std::to_string(dw), std::to_string(dh), raw});
        ASSERT_EQ(py.status, 0) << py.err;
        const kvid_test::Bytes want = kvid_test::read_file(raw);
        ASSERT_EQ(want.size(), static_cast<size_t>(dw) * dh * 3);
        ScreenPixels s(dev);
        double squares = 0;
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++)
                for (int k = 0; k < 3; k++) {
                    const double d = channel(s.at(x0 + x, y0 + y), k) - want[(static_cast<size_t>(y) * dw + x) * 3 + k];
                    squares += d * d;
                }
        const double mse = squares / (3.0 * dw * dh);
        // Equal pictures would divide by zero, so 99 takes the place of infinity. The limit of 40
        // dB allows a mean squared error of about 6.5, that is a typical difference of two and a
        // half levels.
        const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
        RecordProperty("psnr_" + std::to_string(c.w) + "x" + std::to_string(c.h), std::to_string(psnr));
        EXPECT_GE(psnr, 40.0);
        bmp_free(&b);
    }
}

// A PNG file of w x h black RGB pixels: a few tens of KB whatever its size.
void write_png_bomb(const std::string &path, uint32_t w, uint32_t h) {
    // One row is held at a time, so this process can write a picture of any size without raising
    // its own peak memory, which the memory test depends on.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Rows that are almost all zero are left unfiltered and squeezed at the highest level, which
    // keeps the file small.
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<png_byte> row(size_t{w} * 3, 0);
    for (uint32_t y = 0; y < h; y++) {
        // A dot of colour now and then, so the picture is not blank.
        row[(y * 3u) % row.size()] = static_cast<png_byte>(y);
        // The row is not cleared between writes, so each dot stays for the rows below it as well.
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}
#endif

// Peak resident size of kvid-show fitting huge pictures to an 800 x 480
// screen, beyond what it takes for a tiny one: at most 8 MB. (A process
// keeps the peak of the one it was forked from, so this process itself
// never holds a large picture.)
TEST(ScaleMemory, KvidShowFitsHugePicturesInMemoryOfTheScreen) {
    NEED_NATIVE_VIRTUAL();
    // The screen itself is 800 * 480 * 4 bytes, 1500 KB, so the limit leaves room for some rows
    // and tables but for no whole picture of the sizes used here.
    Device dev(screen(32, 800, 480));
    NEED_MODE(dev);
    TempDir dir;
    // Runs the tool as a process of its own and returns its peak. The exit status is checked with
    // EXPECT, so a wrong one is reported and the measurement still goes on.
    auto peak = [&](const std::string &file, int want_status = 0) {
        auto r = kvid_test::run({kvid_test::tool("kvid-show"), "-a", "-t", "0", file});
        EXPECT_EQ(r.status, want_status) << file << ": " << r.err;
        return r.max_rss_kb;
    };
    const Picture tiny = natural(8, 8);
    bmp t = to_bmp(tiny);
    const std::string small = dir.file("tiny.bmp");
    ASSERT_EQ(bmp_save_as(&t, small.c_str()), 1);
    bmp_free(&t);
    // What the program and its libraries take by themselves; subtracting it leaves the part that
    // grows with the picture.
    const long base = peak(small);
    ASSERT_GT(base, 0);
    struct Case {
        std::string name;
        int status;
    };
    std::vector<Case> cases;
#ifdef KVID_TEST_PNG
    // Decoded in whole this would be 16384 * 16384 * 3 bytes, 768 MB, nearly a hundred times the
    // limit.
    write_png_bomb(dir.file("bomb.png"), 16384, 16384);
    cases.push_back({"bomb.png", 0});
#endif
#ifdef KVID_TEST_JPEG
    {
        // Made in a child of its own: a process started from this one
        // inherits its peak resident size, which the picture would raise.
        const std::string file = dir.file("photo.jpg");
        // Empties the buffer before the fork, so the child holds no copy of pending output that
        // could be written twice.
        fflush(stdout);
        const pid_t pid = fork();
        // 6000 x 4000 pixels take 96 MB as a Picture, and that stays in the child. It leaves
        // through _exit so that it runs none of the parent's clean-up, such as the removal of the
        // temporary directory.
        if (pid == 0) {
            write_jpeg(file, natural(6000, 4000, 4), 0, false, 85);
            _exit(0);
        }
        const int status = kvid_test::wait_child(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        cases.push_back({"photo.jpg", 0});
    }
#endif
    // A BMP header that claims rows two gigabytes wide, in 80 bytes.
    {
        kvid_test::Bytes hostile(80, 0);
        // BMP header fields are little-endian whatever the machine, so the bytes are placed one by
        // one.
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++) hostile[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        hostile[0] = 'B', hostile[1] = 'M';
        // In order: file size, start of the pixels (14 + 40 = 54), size of the info header, width
        // and height. Three bytes for each pixel of that width come to over 6 * 10^9, more than 32
        // bits hold, so a row size worked out in 32 bits would wrap to a smaller number.
        put32(2, 80), put32(10, 54), put32(14, 40), put32(18, 0x7FFFFFF0), put32(22, 1);
        hostile[26] = 1, hostile[28] = 24;
        kvid_test::write_file(dir.file("wide.bmp"), hostile);
        // Here a refusal is expected, and the same memory limit applies: the claimed width must
        // not be allocated before it is found to be false.
        cases.push_back({"wide.bmp", 1});
    }
    for (const Case &c : cases) {
        const long kb = peak(dir.file(c.name), c.status);
        RecordProperty("peak_kb_beyond_base_" + c.name, std::to_string(kb - base));
        printf("%s: peak %ld KB, %ld KB beyond the base of %ld KB\n", c.name.c_str(), kb, kb - base, base);
        EXPECT_LE(kb - base, 8 * 1024) << c.name;
    }
}

// A caller's own slots: the library's writer and encoder, called through
// them, every pixel counted.
int (*real_put)(kvid *, int, int, uint32_t) = nullptr;
// The slots are plain function pointers and can carry no state, so the library's own functions are
// kept in globals. They must be filled in before the replacements are called.
uint32_t (*real_make)(kvid *, int, int, int) = nullptr;
long put_calls = 0;
int counted_put(kvid *fb, int x, int y, uint32_t v) {
    put_calls++;
    return real_put(fb, x, y, v);
}
// Changes nothing in the result; it is there so that the slot holds a function other than the
// library's.
uint32_t own_make(kvid *fb, int r, int g, int b) { return real_make(fb, r, g, b); }

// The rows written straight into screen memory are the bytes the slots
// leave, pixel by pixel: every depth, way of placing, dithering and, through
// a JPEG turned on its side, rows that land as columns.
TEST(Scale, StraightRowsAreTheBytesOfTheSlotsPixelByPixel) {
    // Each case is drawn twice on the same device, first with the slots as the library set them
    // and then with the caller's, and the two memory images are compared.
    const Picture p = natural(90, 50, 8);
    bmp b = to_bmp(p);
    TempDir dir;
    // Stays empty in a build without JPEG support, and the loop then leaves out the file variant.
    std::string turned;
#ifdef KVID_TEST_JPEG
    turned = dir.file("turned.jpg");
    write_jpeg(turned, p, 6);
#endif
    const int hows[] = {KVID_SCALE_FIT, KVID_SCALE_FIT | KVID_SCALE_DITHER | KVID_SCALE_DITHER_16,
                        KVID_SCALE_NONE | KVID_SCALE_CENTRE, KVID_SCALE_FILL | KVID_SCALE_NEAREST};
    int ran = 0;
    for (uint32_t bpp : {4u, 8u, 16u, 24u, 32u}) {
        Device dev(screen(bpp));
        // A depth the device refuses is passed over and not counted, so the others are still
        // tested.
        if (!dev.ok()) continue;
        ++ran;
        for (const int how : hows) {
            for (const bool file : {false, true}) {
                if (file && turned.empty()) continue;
                SCOPED_TRACE(testing::Message() << bpp << " bpp, how " << how << (file ? ", turned JPEG" : ""));
                std::vector<uint8_t> shown[2];
                for (int slow = 0; slow < 2; slow++) {
                    Opened o(dev);
                    ASSERT_TRUE(o.ok);
                    // The same fill before both runs: bytes that neither run touches are equal,
                    // and a byte written by one run alone stands out.
                    memset(dev.memory(), 0x5C, dev.memory_size());
                    if (slow) {
                        // The library's functions are saved before the slots are overwritten; the
                        // other way round counted_put would call itself without end.
                        real_put = o.fb.put_pixel, real_make = o.fb.make_rgb;
                        o.fb.put_pixel = counted_put, o.fb.make_rgb = own_make;
                    }
                    put_calls = 0;
                    // 58 x 39 pixels, starting at a column that is a multiple of neither 2 nor 4,
                    // so rows do not begin on a convenient boundary. The 90 x 50 picture is
                    // larger, so at own size it is also cut.
                    const kvid_rectangle at = {3, 2, 60, 40, 0, 0};
                    ASSERT_EQ(file ? kvid_scale_file(&o.fb, turned.c_str(), &at, how) : kvid_scale_bmp(&o.fb, &b, &at, how), 1);
                    if (slow) {
                        // Shows that the second run really went through the caller's slot;
                        // otherwise both runs could take the same path and the comparison would
                        // prove nothing.
                        EXPECT_GT(put_calls, 0);
                        // Put back before `o` leaves the scope, so the release sees the handle as
                        // the library made it.
                        o.fb.put_pixel = real_put, o.fb.make_rgb = real_make;
                    }
                    // All of the device's memory, not just the visible pixels, so that a write
                    // past the end of a row is compared too.
                    shown[slow].assign(dev.memory(), dev.memory() + dev.memory_size());
                }
                ASSERT_EQ(shown[0], shown[1]);
            }
        }
    }
    if (!ran) GTEST_SKIP() << "the device takes none of the depths";
    bmp_free(&b);
}

// The three inputs are an empty file, a PNG signature with too little after it and the first bytes
// of a JPEG. The last two are recognised by their start and must be refused by the decoder chosen
// for them.
TEST(Scale, RefusalsSayWhyAndTouchNothing) {
    Device dev(screen(32));
    NEED_MODE(dev);
    TempDir dir;
    Opened o(dev);
    ASSERT_TRUE(o.ok);
    memset(dev.memory(), 0x33, dev.memory_size());
    const std::vector<uint32_t> before = ScreenPixels(dev).all();
    struct Case {
        kvid_test::Bytes bytes;
        std::string why;
    } cases[] = {
        {{}, "not a BMP file it can read: header cut short at 0 bytes"},
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}, "not a PNG file it can read: "},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0, 2}, "not a JPEG file it can read: "},
    };
    for (const Case &c : cases) {
        const std::string file = dir.file("bad");
        kvid_test::write_file(file, c.bytes);
        const int fd = open(file.c_str(), O_RDONLY);
        // Starts as an empty string, so a refusal that gives no reason fails the comparison below
        // instead of reading stray bytes.
        char why[200] = "";
        EXPECT_EQ(kvid_scale_fd(&o.fb, fd, nullptr, KVID_SCALE_FIT, why, sizeof why), 0);
        close(fd);
        std::string want = c.why;
#ifndef KVID_TEST_PNG
        // The length is tested first because the empty file has no second byte to look at.
        if (c.bytes.size() > 1 && c.bytes[1] == 'P') want = "PNG files need libpng, which this build was made without";
#endif
#ifndef KVID_TEST_JPEG
        if (c.bytes.size() > 1 && c.bytes[1] == 0xD8) want = "JPEG files need libjpeg, which this build was made without";
#endif
        // Tests for a beginning, not equality: what follows the colon is the decoder's own
        // wording, which the test does not fix.
        EXPECT_EQ(std::string(why).rfind(want, 0), 0u) << why;
    }
    // Checked once after all three, so a single changed pixel from any of the refusals fails the
    // test.
    EXPECT_EQ(ScreenPixels(dev).all(), before);
}

}  // namespace
