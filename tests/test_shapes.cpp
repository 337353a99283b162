// Lines, rays and rectangles, recorded pixel by pixel through the put_pixel
// slot of a hand-built record, and drawn into device memory at every depth.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"

namespace {

// The ordering, by x and then by y, lets pixels serve as keys in std::map and std::set; equality
// lets whole lists of writes be compared.
struct Px {
    int x, y;
    bool operator==(const Px &o) const { return x == o.x && y == o.y; }
    bool operator<(const Px &o) const { return x != o.x ? x < o.x : y < o.y; }
};

// Stays in the namespace of Px so that the test framework finds it when it prints a pixel in a
// failure message.
std::ostream &operator<<(std::ostream &os, const Px &p) { return os << "(" << p.x << ", " << p.y << ")"; }

// What the recording slot saw, and the one pixel it refuses (if any).
struct Recording {
    // Kept in drawing order with repeats, and values has one entry for each write at the same
    // index.
    std::vector<Px> writes;
    std::vector<uint32_t> values;
    bool refuse = false;
    Px refused{0, 0};
};
// The slot receives only the record, a position and a value, so the recording has to be a global.
// Tests that draw several cases replace it before each one, or the writes would pile up.
Recording rec;

// The refused pixel is recorded as well, then answered with 0. The number of writes therefore
// shows whether drawing went on after the refusal.
int record_pixel(kvid *, int x, int y, uint32_t value) {
    rec.writes.push_back({x, y});
    rec.values.push_back(value);
    return rec.refuse && rec.refused == Px{x, y} ? 0 : 1;
}

class Shapes : public ::testing::Test {
 protected:
    void SetUp() override {
        // The recording outlives a single test, so what an earlier test left is dropped here.
        rec = Recording();
        fb = kvid_test::blank_record();
        fb.put_pixel = record_pixel;
    }
    // Turns the list of writes into a count for each position, which shows pixels drawn twice
    // regardless of the order.
    std::map<Px, int> counts() const {
        std::map<Px, int> c;
        for (const Px &p : rec.writes) ++c[p];
        return c;
    }
    kvid fb;
};

TEST_F(Shapes, LineExamplesPixelByPixelInDrawingOrder) {
    // The lists fix the order as well as the positions: drawing goes from the first point to the
    // second. In (2, 10)-(0, 0) the steps run along y with 0.2 columns each, so y = 8 gives 1.6
    // and column 2, while y = 7 gives 1.4 and column 1.
    struct Case {
        int x1, y1, x2, y2;
        std::vector<Px> pixels;
    } cases[] = {
        {5, 5, 5, 5, {{5, 5}}},
        {10, 3, 2, 3, {{10, 3}, {9, 3}, {8, 3}, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}}},
        {5, 9, 5, 6, {{5, 9}, {5, 8}, {5, 7}, {5, 6}}},
        {0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        // The truncated intercept (-0.5 becomes 0) lifts the line by one.
        {1, 0, 3, 1, {{1, 1}, {2, 1}, {3, 2}}},
        {3, 1, 1, 0, {{3, 2}, {2, 1}, {1, 1}}},
        {0, 0, 1, 10, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}}},
        {2, 10, 0, 0, {{2, 10}, {2, 9}, {2, 8}, {1, 7}, {1, 6}, {1, 5}, {1, 4}, {1, 3}, {0, 2}, {0, 1}, {0, 0}}},
        // Negative minor coordinates reach the writer; -0.5 rounds up to 0, -1.5 to -1.
        {0, 0, 4, -2, {{0, 0}, {1, 0}, {2, -1}, {3, -1}, {4, -2}}},
        {1, 0, 3, -1, {{1, 0}, {2, -1}, {3, -1}}},
    };
    for (const Case &c : cases) {
        rec = Recording();
        EXPECT_EQ(kvid_put_line(&fb, c.x1, c.y1, c.x2, c.y2, 7), 1);
        EXPECT_EQ(rec.writes, c.pixels) << "(" << c.x1 << ", " << c.y1 << ")-(" << c.x2 << ", " << c.y2 << ")";
        for (uint32_t v : rec.values) EXPECT_EQ(v, 7u);
    }
}

// Long lines where a double-precision slope would put some pixels one row
// or column off; the expected pixels follow the single-precision rule.
TEST_F(Shapes, LongLinesFollowTheSinglePrecisionSlope) {
    struct Case {
        int x1, y1, x2, y2;
        size_t count;
        // The first and last pixels need not be the given end points. In the second case the
        // intercept 717.9 is cut to 717, which moves the line one column left, so it starts at 342
        // and not 343.
        Px first, last;
        // These fall exactly between two pixels, so the rounding error of the slope decides. For x
        // = 551 the intercept 546.4 is cut to 546, the slope term is 551 * 444 / 696 = 351.5, and
        // the result 194.5 must come out as 195. In the second case y = 658 gives 717 - 346.5 =
        // 370.5, which must come out as 370.
        std::vector<Px> spots;
    } cases[] = {
        {101, 482, 797, 38, 697, {101, 482}, {797, 38}, {{551, 195}, {609, 158}, {667, 121}}},
        {343, 712, 640, 148, 565, {342, 712}, {639, 148}, {{370, 658}}},
    };
    for (const Case &c : cases) {
        rec = Recording();
        EXPECT_EQ(kvid_put_line(&fb, c.x1, c.y1, c.x2, c.y2, 1), 1);
        ASSERT_EQ(rec.writes.size(), c.count);
        EXPECT_EQ(rec.writes.front(), c.first);
        EXPECT_EQ(rec.writes.back(), c.last);
        // Tells which coordinate advances by one for each pixel. That coordinate occurs once per
        // line and so picks out the pixel to compare with the spot.
        bool y_major = std::abs(c.y2 - c.y1) > std::abs(c.x2 - c.x1);
        for (const Px &spot : c.spots) {
            bool seen = false;
            for (const Px &p : rec.writes)
                if ((y_major ? p.y == spot.y : p.x == spot.x)) {
                    EXPECT_EQ(p, spot);
                    seen = true;
                }
            // Without this a line that never reached the spot's row or column would pass, as the
            // comparison above would not run.
            EXPECT_TRUE(seen) << spot;
        }
    }
}

TEST_F(Shapes, LineReportsARefusedPixelAndStillDrawsTheRest) {
    // A vertical, a horizontal, a flat and a steep line, with the refusal in the middle, at the
    // end, at the start and at the end again. The count is the full length of the line in each
    // case, so the result 0 must not come from stopping early.
    struct Case {
        int x1, y1, x2, y2;
        Px refused;
        size_t count;
    } cases[] = {
        {0, 0, 0, 4, {0, 2}, 5},
        {0, 0, 4, 0, {4, 0}, 5},
        {0, 0, 4, -2, {0, 0}, 5},
        {0, 0, 1, 10, {1, 10}, 11},
    };
    for (const Case &c : cases) {
        rec = Recording();
        rec.refuse = true;
        rec.refused = c.refused;
        EXPECT_EQ(kvid_put_line(&fb, c.x1, c.y1, c.x2, c.y2, 1), 0) << c.refused;
        EXPECT_EQ(rec.writes.size(), c.count) << c.refused;
    }
}

// Lines that end at the int limits stop there (no wrapped loop variable).
TEST_F(Shapes, LinesAtTheIntLimitsEnd) {
    // A loop that tests x <= x2 after adding 1 could never end at INT_MAX, since the next value
    // does not exist. One case goes up to the highest int, the other down to the lowest.
    struct Case {
        int x1, y1, x2, y2;
        std::vector<Px> pixels;
    } cases[] = {
        {INT_MAX - 2, 0, INT_MAX, 0, {{INT_MAX - 2, 0}, {INT_MAX - 1, 0}, {INT_MAX, 0}}},
        {0, INT_MIN + 1, 0, INT_MIN, {{0, INT_MIN + 1}, {0, INT_MIN}}},
    };
    for (const Case &c : cases) {
        rec = Recording();
        EXPECT_EQ(kvid_put_line(&fb, c.x1, c.y1, c.x2, c.y2, 1), 1);
        EXPECT_EQ(rec.writes, c.pixels);
    }
}

TEST_F(Shapes, RayEndsAtLengthInItsDirection) {
    // Angles are in radians. As a float this is not quite pi, so sine and cosine miss 0 by a tiny
    // amount, which rounding the end point has to absorb.
    const float pi = 3.14159265f;
    struct Case {
        float length, angle;
        Px end;
        // The longer of the two extents plus one: at pi / 4 the ray goes 7 columns and 7 rows,
        // which makes 8 pixels although its length is 10.
        size_t count;
    } cases[] = {
        {10, 0, {110, 100}, 11},
        {10, pi / 2, {100, 110}, 11},     // positive angles turn clockwise on the screen
        {10, -pi / 2, {100, 90}, 11},
        {10, pi, {90, 100}, 11},
        {10, pi / 4, {107, 107}, 8},      // 7.07 rounds to 7
        {10.6f, 0, {111, 100}, 12},       // 10.6 rounds to 11
        {0, 1, {100, 100}, 1},
    };
    for (const Case &c : cases) {
        rec = Recording();
        EXPECT_EQ(kvid_put_ray(&fb, 100, 100, 5, c.length, c.angle), 1);
        ASSERT_FALSE(rec.writes.empty());
        EXPECT_EQ(rec.writes.front(), (Px{100, 100})) << c.angle;
        EXPECT_EQ(rec.writes.back(), c.end) << c.length << " at " << c.angle;
        EXPECT_EQ(rec.writes.size(), c.count) << c.length << " at " << c.angle;
        for (uint32_t v : rec.values) EXPECT_EQ(v, 5u);
    }
}

TEST_F(Shapes, FilledRectangleWritesEveryPixelOnceInEitherCornerOrder) {
    // The same 4 by 3 area given from each of its four corners, so each case must write 12 pixels.
    struct Case {
        int x1, y1, x2, y2;
    } cases[] = {{0, 0, 3, 2}, {0, 2, 3, 0}, {3, 2, 0, 0}, {3, 0, 0, 2}};
    for (const Case &c : cases) {
        rec = Recording();
        EXPECT_EQ(kvid_put_rectangle(&fb, c.x1, c.y1, c.x2, c.y2, 9, 1), 1);
        EXPECT_EQ(rec.writes.size(), 12u);
        std::map<Px, int> seen = counts();
        // Checked before the loop below, because looking up a missing pixel with [] would add it
        // to the map with a count of 0.
        EXPECT_EQ(seen.size(), 12u);
        for (int y = 0; y <= 2; ++y)
            for (int x = 0; x <= 3; ++x) EXPECT_EQ(seen[(Px{x, y})], 1) << (Px{x, y});
        // Rows are drawn from y1 towards y2.
        EXPECT_EQ(rec.writes.front(), (Px{c.x1, c.y1}));
        // Columns follow the corner order too, so the first write is the first corner and the last
        // write the opposite one.
        EXPECT_EQ(rec.writes.back(), (Px{c.x2, c.y2}));
    }
}

TEST_F(Shapes, OutlineDrawsTheBorderOnlyWithCornersTwice) {
    EXPECT_EQ(kvid_put_rectangle(&fb, 0, 0, 3, 2, 4, 0), 1);
    std::map<Px, int> seen = counts();
    // Two rows of 4 and two columns of 3 make 14 writes. The 4 corners belong to a row and a
    // column, which leaves 10 different pixels.
    EXPECT_EQ(rec.writes.size(), 14u);
    EXPECT_EQ(seen.size(), 10u);
    for (Px corner : {Px{0, 0}, Px{3, 0}, Px{0, 2}, Px{3, 2}}) EXPECT_EQ(seen[corner], 2) << corner;
    for (Px edge : {Px{1, 0}, Px{2, 0}, Px{1, 2}, Px{2, 2}, Px{0, 1}, Px{3, 1}}) EXPECT_EQ(seen[edge], 1) << edge;
    // Uses count instead of [] so that asking for an inner pixel does not add it.
    EXPECT_EQ(seen.count(Px{1, 1}), 0u);
    EXPECT_EQ(seen.count(Px{2, 1}), 0u);
    // Top, bottom, left, right.
    std::vector<Px> order = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 2}, {1, 2}, {2, 2},
                             {3, 2}, {0, 0}, {0, 1}, {0, 2}, {3, 0}, {3, 1}, {3, 2}};
    EXPECT_EQ(rec.writes, order);
}

// With equal x or equal y both modes must draw a single line in the order of the given points. An
// outline drawn side by side would write its pixels more than once.
TEST_F(Shapes, DegenerateRectanglesAreOneLineFilledOrNot) {
    struct Case {
        int x1, y1, x2, y2;
        std::vector<Px> pixels;
    } cases[] = {
        {5, 0, 5, 9, {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}}},
        {7, 4, 2, 4, {{7, 4}, {6, 4}, {5, 4}, {4, 4}, {3, 4}, {2, 4}}},
        {3, 3, 3, 3, {{3, 3}}},
    };
    for (const Case &c : cases)
        for (int filled : {0, 1}) {
            rec = Recording();
            EXPECT_EQ(kvid_put_rectangle(&fb, c.x1, c.y1, c.x2, c.y2, 2, filled), 1);
            EXPECT_EQ(rec.writes, c.pixels) << "filled " << filled;
        }
}

TEST_F(Shapes, RectangleReportsARefusedPixel) {
    // The refusals fall inside a filled area, on the right side, on the bottom side and at the end
    // of a rectangle that is a single line. A refusal on one side must survive the success of the
    // sides drawn after it, and the count shows that they are still drawn.
    struct Case {
        int x1, y1, x2, y2, filled;
        Px refused;
        size_t count;
    } cases[] = {
        {0, 0, 3, 2, 1, {2, 1}, 12},
        {0, 0, 3, 2, 0, {3, 1}, 14},
        {0, 0, 3, 2, 0, {1, 2}, 14},
        {5, 0, 5, 9, 1, {5, 9}, 10},
    };
    for (const Case &c : cases) {
        rec = Recording();
        rec.refuse = true;
        rec.refused = c.refused;
        EXPECT_EQ(kvid_put_rectangle(&fb, c.x1, c.y1, c.x2, c.y2, 1, c.filled), 0) << c.refused;
        EXPECT_EQ(rec.writes.size(), c.count) << c.refused;
    }
}

// ------------------------------------------------------------------------
// In device memory
// ------------------------------------------------------------------------

struct DepthCase {
    uint32_t bpp;
    kvid_test::Layout layout;
    // Must not be 0, because expect_lit takes any other value as a lit pixel and 0 as an untouched
    // one. It also has to fit the depth where it is compared exactly.
    uint32_t colour;
    bool exact;  // the stored bits are the value itself (not decoded into channels)
};

// The kernel's layout where the kernel's vfb has the depth, else ours (virtual only).
const DepthCase kDepths[] = {
    {1, kvid_test::Layout::Kernel, 1, true},         {2, kvid_test::Layout::RGB, 3, true},
    {4, kvid_test::Layout::RGB, 0xA, true},          {8, kvid_test::Layout::Kernel, 0x5A, true},
    {15, kvid_test::Layout::RGB, 0x5AA5, true},      {16, kvid_test::Layout::Kernel, 0xA5C3, true},
    {24, kvid_test::Layout::Kernel, 0xC3A55A, false}, {32, kvid_test::Layout::Kernel, 0x12C3A55A, true},
};

// The device's memory as pixels of the visible page.
class Screen {
 public:
    // Keeps references to the device and the record, so both must outlive it. The fixed
    // information is copied once, while the offsets and the depth are read from the record at each
    // call.
    Screen(kvid_test::Device &dev, kvid &fb) : dev_(dev), fb_(fb), fix_(dev.fix()) {}
    const uint8_t *at(int x, int y) const {
        // Works in bits so that one formula serves all depths: at 2 bits, x = 5 starts at bit 10,
        // which is in byte 1. The result is the byte that holds the start of the pixel. No range
        // is checked, so rows below the visible page can be read as well.
        size_t bits = static_cast<size_t>(x + fb_.var.xoffset) * bpp();
        return dev_.memory() + static_cast<size_t>(y + fb_.var.yoffset) * fix_.line_length + bits / 8;
    }
    uint32_t value(int x, int y) const {
        const uint8_t *p = at(x, y);
        uint32_t b = bpp();
        // Below 8 bits the leftmost pixel sits in the lowest bits of the byte. At 2 bits, x = 5
        // lies at bit 10, so the byte is shifted right by 2 and masked with 3.
        if (b < 8) return (*p >> ((static_cast<size_t>(x + fb_.var.xoffset) * b) % 8)) & ((1u << b) - 1);
        uint32_t v = 0;
        // Copies only the bytes of the pixel, 3 at 24 bits. The rest of v stays 0, so the
        // neighbouring pixel does not get into the value.
        memcpy(&v, p, (b + 7) / 8);  // little-endian machine and board
        return v;
    }
    // Bits a pixel takes in memory (depth 15 is stored in 16-bit units).
    uint32_t bpp() const { return fb_.var.bits_per_pixel == 15 ? 16 : fb_.var.bits_per_pixel; }

 private:
    kvid_test::Device &dev_;
    kvid &fb_;
    fb_fix_screeninfo fix_;
};

class OnDevice : public ::testing::TestWithParam<DepthCase> {
 protected:
    void SetUp() override {
        const DepthCase &c = GetParam();
        kvid_test::Mode mode;
        mode.xres = 64;
        mode.yres = 48;
        // Twice the visible height gives a second page below the screen, where writes that leave
        // the visible page can be found.
        mode.yres_virtual = 96;
        mode.bpp = c.bpp;
        mode.layout = c.layout;
        if (c.bpp == 15) mode.rgb555 = true;
        fb = kvid_test::blank_record();  // TearDown runs after a skip too
        dev_.reset(new kvid_test::Device(mode));
        NEED_MODE(*dev_);
        // True-colour modes have no colour map to save: the refused read is reported.
        testing::internal::CaptureStderr();
        // The messages are captured and thrown away, and the capture is closed before the
        // assertion, which may leave SetUp and would otherwise leave it open.
        int ok = kvid_init_named(&fb, dev_->path().c_str(), 1);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(ok, 1);
        // Both pages start at 0, since expect_lit counts any other value as a drawn pixel. The
        // record must be set up by then, or whatever setting it up leaves in memory would be
        // counted too.
        memset(dev_->memory(), 0, dev_->memory_size());
        screen_.reset(new Screen(*dev_, fb));
    }
    void TearDown() override {
        // After a skip or a failed start the record is still the blank one and there is nothing to
        // release.
        if (!fb.initialized) return;
        testing::internal::CaptureStderr();
        kvid_release(&fb);
        testing::internal::GetCapturedStderr();
    }
    // Every pixel of both pages: lit exactly where expected, with the colour.
    void expect_lit(const std::set<Px> &lit, int rows) {
        const DepthCase &c = GetParam();
        int mismatches = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < 64; ++x) {
                // Below 8 bits several pixels share a byte, so reading each one also shows a write
                // that damaged its neighbours.
                uint32_t v = screen_->value(x, y);
                bool want = lit.count(Px{x, y}) > 0;
                // A pixel is wrong if it is lit where it should not be, dark where it should be
                // lit, or has another value at a depth where the stored bits are known. At 24 bits
                // only lit or dark is compared.
                if ((v != 0) != want || (want && c.exact && v != c.colour)) {
                    // Prints the first five and counts the rest, because a wrong shape could
                    // otherwise report up to 64 * 96 = 6144 pixels.
                    if (++mismatches <= 5) ADD_FAILURE() << Px{x, y} << " holds 0x" << std::hex << v;
                }
            }
        EXPECT_EQ(mismatches, 0);
    }
    std::unique_ptr<kvid_test::Device> dev_;
    // Declared after dev_ and so destroyed before it, which keeps its reference to the device
    // valid for its whole life.
    std::unique_ptr<Screen> screen_;
    kvid fb;
};

TEST_P(OnDevice, ShapesLightExactlyTheirPixels) {
    uint32_t colour = GetParam().colour;
    // The end points are (1, 0) and (3, 1), but the cut intercept moves the line down to these
    // pixels, as in the examples drawn through the recording slot.
    std::set<Px> lit = {{1, 1}, {2, 1}, {3, 2}};
    EXPECT_EQ(kvid_put_line(&fb, 1, 0, 3, 1, colour), 1);
    EXPECT_EQ(kvid_put_ray(&fb, 20, 20, colour, 10, 3.14159265f / 2), 1);
    for (int y = 20; y <= 30; ++y) lit.insert({20, y});
    // Given from the lower right to the upper left corner. The expected set is the same as for the
    // usual order, and a corner inserted twice counts once.
    EXPECT_EQ(kvid_put_rectangle(&fb, 40, 12, 30, 5, colour, 0), 1);
    for (int x = 30; x <= 40; ++x) lit.insert({x, 5}), lit.insert({x, 12});
    for (int y = 5; y <= 12; ++y) lit.insert({30, y}), lit.insert({40, y});
    // Ends at column 63 and row 47, the last pixel of the visible page, so an extent one too large
    // shows up in the next row or on the second page.
    EXPECT_EQ(kvid_put_rectangle(&fb, 45, 30, 63, 47, colour, 1), 1);
    for (int y = 30; y <= 47; ++y)
        for (int x = 45; x <= 63; ++x) lit.insert({x, y});
    expect_lit(lit, 96);
}

TEST_P(OnDevice, BackgroundFillsTheVisiblePageOnly) {
    EXPECT_EQ(kvid_set_background(&fb, GetParam().colour), 1);
    std::set<Px> lit;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) lit.insert({x, y});
    // Rows 48 to 95 are checked too and must still be 0, which shows that the fill stops at the
    // visible height and not at the virtual one.
    expect_lit(lit, 96);
}

INSTANTIATE_TEST_SUITE_P(Depths, OnDevice, ::testing::ValuesIn(kDepths),
                         [](const ::testing::TestParamInfo<DepthCase> &info) {
                             // The names must be unique within the suite, so a second entry with
                             // the same depth in kDepths would need something more in its name.
                             return std::to_string(info.param.bpp) + "bpp";
                         });

}  // namespace
