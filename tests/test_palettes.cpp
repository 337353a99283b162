// Hue wheel, tint and shade, the palette generators, palette rotation and
// the background: on hand-built records (device-less: the palette write is
// refused and reported, which must not change any result), and on devices.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Sentinels for entries a generator must leave alone.
constexpr uint16_t kOldRed = 0x1234, kOldGreen = 0x2345, kOldBlue = 0x3456;
// None of the palettes tested here gives white, gray or black one of these indices, so an index
// that a generator failed to set, or set when it should not, shows up in the comparison.
constexpr uint32_t kOldWhite = 77, kOldGray = 78, kOldBlack = 79;

// One palette entry with 16 bits per channel. The comparison and the stream operator let the test
// macros compare whole entries and print both sides when they differ.
struct Rgb16 {
    uint16_t r, g, b;
    bool operator==(const Rgb16 &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb16 &o) const { return !(*this == o); }
};
// Switches back to decimal at the end. Without that, an entry number streamed after a colour would
// be printed in hex.
std::ostream &operator<<(std::ostream &os, const Rgb16 &c) {
    return os << std::hex << "(0x" << c.r << ", 0x" << c.g << ", 0x" << c.b << ")" << std::dec;
}

// Bit lengths of the four channels, not colour values: {5, 6, 5, 0} is a 16-bit layout without
// transparency.
struct Channels {
    uint32_t red, green, blue, transp;
};

// A record at `bpp` with the given channel lengths, its colour map aimed at
// the working arrays, and no device behind it (fd -1).
void build(kvid &fb, uint32_t bpp, Channels len, bool initialized = true) {
    // The whole record is replaced first, so one record can be built again at another depth.
    // Anything a test wants to change, such as msb_right or cmap.len, has to be set after this
    // call.
    fb = kvid_test::blank_record();
    fb.fd = -1;
    fb.var.bits_per_pixel = bpp;
    fb.var.red.length = len.red;
    fb.var.green.length = len.green;
    fb.var.blue.length = len.blue;
    fb.var.transp.length = len.transp;
    // Transparency takes part in the minimum: {8, 8, 8, 8} gives 8, but {8, 8, 8, 0} gives 0. The
    // gray ramp cases expect a ramp of just this many bits, so without transparency they expect
    // all entries black.
    fb.min_color_bits = std::min(std::min(len.red, len.green), std::min(len.blue, len.transp));
    // Up to 8 bits there is one entry per pixel value, so 4 bits give 16. Deeper modes get 256.
    fb.cmap.len = bpp <= 8 ? 1u << bpp : 256;
    // These pointers aim into this very record. A copy of the record still points at the arrays of
    // the original, so a colour map transfer from a copy would not use the copy's own entries.
    fb.cmap.red = fb.red;
    fb.cmap.green = fb.green;
    fb.cmap.blue = fb.blue;
    fb.cmap.transp = fb.transp;
    fb.cmap_initialized = initialized;
    // All 256 entries are marked, not just the first cmap.len, so a write past the end of a short
    // palette is seen too.
    for (int i = 0; i < 256; ++i) {
        fb.red[i] = kOldRed;
        fb.green[i] = kOldGreen;
        fb.blue[i] = kOldBlue;
    }
    fb.white = kOldWhite;
    fb.gray = kOldGray;
    fb.black = kOldBlack;
}

Rgb16 entry(const kvid &fb, unsigned i) { return {fb.red[i], fb.green[i], fb.blue[i]}; }

// The generators are called device-less; the refused write is reported on
// standard error. Returns the generator's result.
int quietly(int (*generator)(kvid *), kvid &fb) {
    // Only one capture of standard error can be active at a time, so this helper must not be
    // called between a test's own CaptureStderr and GetCapturedStderr. The text is dropped; tests
    // that check the report capture it themselves.
    CaptureStderr();
    int result = generator(&fb);
    GetCapturedStderr();
    return result;
}

// ------------------------------------------------------------------------
// Hue wheel, tint, shade
// ------------------------------------------------------------------------

struct Encoded {
    // The components are signed and wider than a byte because tint and shade can hand on values
    // outside 0 to 255, such as -20 or 305.
    int r, g, b;
    bool operator==(const Encoded &o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream &operator<<(std::ostream &os, const Encoded &c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}
// The encoder is installed as a plain function pointer and cannot carry state, so what it saw is
// kept in globals. SetUp resets the count but not the last colour.
Encoded last_encoded;
uint32_t encode_calls;

// Stands in for the pixel encoder: it notes the components and returns a value that differs from
// call to call, 0x5EED0001 for the first and 0x5EED0002 for the second.
uint32_t recording_encoder(kvid *, int r, int g, int b) {
    last_encoded = {r, g, b};
    return 0x5EED0000u | ++encode_calls;
}

// Replaces make_rgb with the recording encoder, so the tests see the red, green and blue that the
// wheel functions work out before any packing for a pixel depth.
class Wheel : public ::testing::Test {
 protected:
    void SetUp() override {
        fb = kvid_test::blank_record();
        fb.make_rgb = recording_encoder;
        encode_calls = 0;
    }
    // The components handed to make_rgb, checking that its value is returned.
    template <typename F>
    Encoded components(F call) {
        // The count is read after the call, so the value matches only if the function passes on
        // what its latest make_rgb call returned. An extra encoder call goes unnoticed here.
        uint32_t value = call();
        EXPECT_EQ(value, 0x5EED0000u | encode_calls);
        return last_encoded;
    }
    kvid fb;
};

// The wheel has 1530 positions in six segments of 255, and larger hues wrap: 3072 is 2 * 1530 +
// 12, and UINT_MAX leaves 255, which is yellow. Inside a falling segment the moving channel is 256
// minus the offset, so hue 300, 45 into the second segment, gives red 211, and hue 509 gives 2.
TEST_F(Wheel, HuePositions) {
    struct Case {
        unsigned hue;
        Encoded rgb;
    } cases[] = {
        {0, {255, 0, 0}},      {255, {255, 255, 0}},  {510, {0, 255, 0}},    {765, {0, 255, 255}},
        {1020, {0, 0, 255}},   {1275, {255, 0, 255}}, {1530, {255, 0, 0}},   {509, {2, 255, 0}},
        {300, {211, 255, 0}},  {1529, {255, 0, 2}},   {128, {255, 128, 0}},  {3072, {255, 12, 0}},
        {UINT_MAX, {255, 255, 0}},
    };
    for (const Case &c : cases) {
        uint32_t before = encode_calls;
        EXPECT_EQ(components([&] { return kvid_rgb_hue(&fb, c.hue); }), c.rgb) << "hue " << c.hue;
        // Adds what components cannot tell: that each hue is encoded exactly once.
        EXPECT_EQ(encode_calls, before + 1);
    }
}

// The channel that moves along the wheel becomes tint + v * (255 - tint) / 255, cut to a whole
// number. Hue 300 has v = 211, so tint 100 gives 100 + 211 * 155 / 255 = 228. That channel is held
// to 255: hue 100 with tint 300 would come to 282.
TEST_F(Wheel, TintBlendsTowardWhite) {
    struct Case {
        unsigned hue;
        int tint;
        Encoded rgb;
    } cases[] = {
        {300, 100, {228, 255, 100}}, {0, 100, {255, 100, 100}},  {1400, 50, {255, 50, 155}},
        {700, 200, {200, 255, 240}},
        // The channel that is 0 on the wheel is the tint itself, unlimited.
        {1000, -20, {-20, 2, 255}},  {100, 300, {255, 255, 300}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(components([&] { return kvid_rgb_tint(&fb, c.hue, c.tint); }), c.rgb)
            << "hue " << c.hue << " tint " << c.tint;
    // The two ends of the range: tint 0 must equal the plain hue exactly and tint 255 must be
    // white. Hue 2000 lies past the end of the wheel and checks that tint wraps as the hue
    // function does.
    for (unsigned hue : {0u, 128u, 300u, 509u, 700u, 1000u, 1300u, 1529u, 2000u}) {
        Encoded pure = components([&] { return kvid_rgb_hue(&fb, hue); });
        EXPECT_EQ(components([&] { return kvid_rgb_tint(&fb, hue, 0); }), pure) << "hue " << hue;
        EXPECT_EQ(components([&] { return kvid_rgb_tint(&fb, hue, 255); }), (Encoded{255, 255, 255})) << "hue " << hue;
    }
}

// Each channel is scaled by (255 - shade) / 255: hue 600 has blue 90, and shade 64 makes it 90 *
// 191 / 255 = 67. Falling channels count from 255 here, not 256, so hue 300 with shade 0 gives red
// 210 where the plain hue gives 211. A negative shade brightens without a limit, up to 305 for
// shade -50.
TEST_F(Wheel, ShadeDarkensTowardBlack) {
    struct Case {
        unsigned hue;
        int shade;
        Encoded rgb;
    } cases[] = {
        {0, 128, {127, 0, 0}},  {300, 0, {210, 255, 0}},   {600, 64, {0, 191, 67}},
        {1200, 200, {38, 0, 55}}, {1529, 0, {255, 0, 1}},  {900, -50, {0, 143, 305}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(components([&] { return kvid_rgb_shade(&fb, c.hue, c.shade); }), c.rgb)
            << "hue " << c.hue << " shade " << c.shade;
    for (unsigned hue : {0u, 128u, 300u, 509u, 700u, 1000u, 1300u, 1529u})
        EXPECT_EQ(components([&] { return kvid_rgb_shade(&fb, hue, 255); }), (Encoded{0, 0, 0})) << "hue " << hue;
}

// ------------------------------------------------------------------------
// Channel ramps
// ------------------------------------------------------------------------

TEST(Ramps, EntriesAndBlackGrayWhiteByDepthAndChannel) {
    // The enumerators are used as indices into generators, so both lists must keep the same order.
    enum Which { kGrays, kReds, kGreens, kBlues };
    int (*const generators[])(kvid *) = {kvid_set_cmap_grays, kvid_set_cmap_reds, kvid_set_cmap_greens,
                                         kvid_set_cmap_blues};
    struct Case {
        const char *name;
        uint32_t bpp;
        Channels len;
        Which which;
        unsigned levels_bits;  // the ramp's m
        unsigned composed;     // entries written; the rest keep their values
    } cases[] = {
        {"reds 8/8", 8, {8, 8, 8, 0}, kReds, 8, 256},
        {"reds 8/5 repeats", 8, {5, 6, 5, 0}, kReds, 5, 256},
        {"greens 16 (565)", 16, {5, 6, 5, 0}, kGreens, 6, 256},
        {"blues 32", 32, {8, 8, 8, 8}, kBlues, 8, 256},
        {"grays 32 with transparency", 32, {8, 8, 8, 8}, kGrays, 8, 256},
        {"grays without transparency", 8, {8, 8, 8, 0}, kGrays, 0, 256},
        {"grays 1", 1, {1, 1, 1, 1}, kGrays, 1, 2},
        {"reds 2", 2, {2, 2, 2, 2}, kReds, 2, 4},
        {"greens 4", 4, {4, 4, 4, 4}, kGreens, 4, 16},
        {"blues 24", 24, {8, 8, 8, 0}, kBlues, 8, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvid fb;
        build(fb, c.bpp, c.len);
        EXPECT_EQ(quietly(generators[c.which], fb), 1);
        unsigned m = c.levels_bits;
        for (unsigned i = 0; i < 256; ++i) {
            Rgb16 want{kOldRed, kOldGreen, kOldBlue};
            if (i < c.composed) {
                // The ramp value sits in the top m bits and starts again every 2^m entries. With m
                // = 5, entry 1 is 1 << 11 = 0x0800, and entry 33 is the same because 33 % 32 is 1.
                uint16_t v = static_cast<uint16_t>(m ? (i % (1u << m)) << (16 - m) : 0);
                // The zeros are cast so that both branches are uint16_t. With a plain 0 the
                // expression would be an int, and the braces would reject the narrowing.
                want = {c.which == kGrays || c.which == kReds ? v : uint16_t(0),
                        c.which == kGrays || c.which == kGreens ? v : uint16_t(0),
                        c.which == kGrays || c.which == kBlues ? v : uint16_t(0)};
            }
            ASSERT_EQ(entry(fb, i), want) << "entry " << i;
        }
        // White is the last step of the first ramp, not the last palette entry: 5 bits give white
        // 31, gray 15 and black 0, even in a palette of 256. With m = 0 all three are 0.
        EXPECT_EQ(fb.white, (1u << m) - 1);
        EXPECT_EQ(fb.gray, ((1u << m) - 1) >> 1);
        EXPECT_EQ(fb.black, 0u);
    }
}

TEST(Ramps, RightAlignedChannelsKeepOnlyTheirBits) {
    kvid fb;
    build(fb, 8, {5, 6, 5, 0});
    // With the bits aligned to the right, the ramp value stays in the low bits. Entry 33 is then 1
    // instead of 0x0800.
    fb.var.red.msb_right = 1;
    EXPECT_EQ(quietly(kvid_set_cmap_reds, fb), 1);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(fb.red[i], i % 32) << i;
    EXPECT_EQ(fb.white, 31u);
}

// ------------------------------------------------------------------------
// Hue palette
// ------------------------------------------------------------------------

TEST(Hues, EightBitsWalkTheWheelInStepsOfSix) {
    kvid fb;
    build(fb, 8, {8, 8, 8, 0});
    EXPECT_EQ(quietly(kvid_set_cmap_hues, fb), 1);
    EXPECT_EQ(entry(fb, 0), (Rgb16{0, 0, 0}));
    EXPECT_EQ(entry(fb, 1), (Rgb16{0x8000, 0x8000, 0x8000}));
    // Entry i takes wheel position 6 * i, with the 8-bit component in the upper byte. Entry 2 is
    // at 12, so green is 12; entry 100 is at 600, which is 90 past pure green, so blue is 90.
    EXPECT_EQ(entry(fb, 2), (Rgb16{0xFF00, 12 * 256, 0}));
    EXPECT_EQ(entry(fb, 100), (Rgb16{0, 0xFF00, 90 * 256}));
    EXPECT_EQ(entry(fb, 254), (Rgb16{0xFF00, 0, 7 * 256}));  // position 1524
    EXPECT_EQ(entry(fb, 255), (Rgb16{0xFF00, 0xFF00, 0xFF00}));
    // Entries 0, 1 and 255 are fixed as black, gray and white and are left out. What lies between
    // is pure wheel colour, with one channel at zero and one at full.
    for (unsigned i = 2; i < 255; ++i) {
        Rgb16 e = entry(fb, i);
        EXPECT_TRUE(e.r == 0 || e.g == 0 || e.b == 0) << i << " " << e;
        EXPECT_TRUE(e.r == 0xFF00 || e.g == 0xFF00 || e.b == 0xFF00) << i << " " << e;
    }
    EXPECT_EQ(fb.black, 0u);
    EXPECT_EQ(fb.gray, 1u);
    EXPECT_EQ(fb.white, 255u);
}

TEST(Hues, ShortPalettesAndChannelLengths) {
    struct Spot {
        unsigned index;
        Rgb16 rgb;
    };
    struct Case {
        const char *name;
        uint32_t bpp;
        Channels len;
        // Entry 255 is expected to be white at every depth, even where the palette has only 2, 4
        // or 16 entries. That is why it stands among the spots and the entries just below it among
        // the untouched.
        std::vector<Spot> spots;
        std::vector<unsigned> untouched;
    } cases[] = {
        // Step 1530 / 13 = 117; entry 14 lies past the wheel, on its last segment.
        {"depth 4", 4, {4, 4, 4, 0},
         // Components are shifted, not scaled: 128 leaves nothing in 4 bits, 234 leaves 0xA.
         {{0, {0, 0, 0}}, {1, {0, 0, 0}}, {2, {0xF000, 0xA000, 0}},
          {14, {0xF000, 0, 0x4000}}, {255, {0xF000, 0xF000, 0xF000}}},
         {15, 16, 254}},
        // Step 1530: entry 2 sits at 3060, read on the last segment.
        {"depth 2", 2, {8, 8, 8, 0}, {{2, {0xFF00, 0, 0xFF00}}, {255, {0xFF00, 0xFF00, 0xFF00}}}, {3, 4, 254}},
        {"depth 1", 1, {1, 1, 1, 0}, {{0, {0, 0, 0}}, {1, {0, 0, 0}}, {255, {0x8000, 0x8000, 0x8000}}}, {2, 254}},
        // Above 8 bits: the 256 entries, walked as at depth 8, shifted to 5-6-5.
        {"depth 16", 16, {5, 6, 5, 0},
         {{2, {0xF800, 12 << 10, 0}}, {100, {0, 0xFC00, 0xD000}}, {255, {0xF800, 0xFC00, 0xF800}}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvid fb;
        build(fb, c.bpp, c.len);
        EXPECT_EQ(quietly(kvid_set_cmap_hues, fb), 1);
        for (const Spot &s : c.spots) EXPECT_EQ(entry(fb, s.index), s.rgb) << "entry " << s.index;
        for (unsigned i : c.untouched) EXPECT_EQ(entry(fb, i), (Rgb16{kOldRed, kOldGreen, kOldBlue})) << "entry " << i;
        // The three indices do not follow the depth: white stays 255 for a short palette as well.
        EXPECT_EQ(fb.white, 255u);
        EXPECT_EQ(fb.gray, 1u);
        EXPECT_EQ(fb.black, 0u);
    }
}

// ------------------------------------------------------------------------
// Smooth and random palettes
// ------------------------------------------------------------------------

// The smooth palette from the six draws that follow srand(seed).
std::vector<Rgb16> smooth_expected(unsigned seed, double len, unsigned n) {
    // The results are compared bit for bit, so the mix of float and double below, and the order of
    // the draws (frequency, then phase, for red, green and blue in turn), matter. Reordering or
    // widening a step can change the last bit of an entry.
    const float pi = 3.14159265f;
    srand(seed);
    float freq[3], phase[3];
    for (int c = 0; c < 3; ++c) {
        float u = kvid_random_01();
        // For a draw of 1 and len 256 this is pi / 64 per entry, which is 4 * pi over the palette,
        // or two full periods. Smaller draws give slower waves.
        freq[c] = static_cast<float>(u * (3.1415927410125732 / (len * 0.25)));
        float v = kvid_random_01();
        phase[c] = (v + v) * pi;
    }
    std::vector<Rgb16> out;
    for (unsigned i = 0; i < n; ++i) {
        uint16_t v[3];
        for (int c = 0; c < 3; ++c) {
            float a = phase[c] + freq[c] * static_cast<float>(i);
            // The sine plus one runs from 0 to 2, so the product stays within 0 to 65534 and fits
            // in 16 bits.
            v[c] = static_cast<uint16_t>((std::sin(static_cast<double>(a)) + 1.0) * 32767.0);
        }
        out.push_back({v[0], v[1], v[2]});
    }
    return out;
}

TEST(Smooth, ThreeSineWavesFromSixDraws) {
    struct Case {
        uint32_t bpp;
        uint32_t cmap_len;  // 0: a true-colour mode without palette
        double wave_len;
        unsigned composed;
    } cases[] = {{8, 256, 256, 256}, {4, 16, 16, 16}, {1, 2, 2, 2}, {16, 256, 256, 256}, {32, 0, 256, 256}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bpp);
        kvid fb;
        build(fb, c.bpp, {8, 8, 8, 0});
        // Overrides the length set by build, so the true-colour case has no colour map at all. It
        // still expects 256 entries and a wave length of 256.
        fb.cmap.len = c.cmap_len;
        std::vector<Rgb16> want = smooth_expected(4242, c.wave_len, c.composed);
        // smooth_expected has used up the draws, so the same seed is set again. Otherwise the
        // generator would carry on in the sequence and give another palette.
        srand(4242);
        EXPECT_EQ(quietly(kvid_set_cmap_smooth, fb), 1);
        for (unsigned i = 0; i < 256; ++i)
            ASSERT_EQ(entry(fb, i), (i < c.composed ? want[i] : Rgb16{kOldRed, kOldGreen, kOldBlue})) << i;
    }
}

TEST(Smooth, EachChannelStaysWithinTwoPeriods) {
    // Over the palette each wave turns at most twice; count the direction
    // changes of every channel over several seeds.
    for (unsigned seed : {1u, 7u, 99u, 12345u}) {
        kvid fb;
        build(fb, 8, {8, 8, 8, 0});
        srand(seed);
        quietly(kvid_set_cmap_smooth, fb);
        for (const uint16_t *ch : {fb.red, fb.green, fb.blue}) {
            int turns = 0, last_dir = 0;
            for (int i = 1; i < 256; ++i) {
                int dir = ch[i] > ch[i - 1] ? 1 : ch[i] < ch[i - 1] ? -1 : 0;
                // Equal neighbours have direction 0 and leave last_dir alone, so a flat crest
                // counts as one turn. Resetting last_dir there would lose the turn.
                if (dir && last_dir && dir != last_dir) ++turns;
                if (dir) last_dir = dir;
            }
            // Two periods of a sine contain at most four crests and troughs together, hence up to
            // four changes of direction.
            EXPECT_LE(turns, 4) << "seed " << seed;
        }
    }
}

TEST(Random, TwoHundredFiftySixEntriesAtEveryDepthInRedGreenBlueOrder) {
    for (uint32_t bpp : {1u, 2u, 4u, 8u, 16u, 32u}) {
        SCOPED_TRACE(bpp);
        kvid fb;
        build(fb, bpp, {8, 8, 8, 0});
        srandom(2024);
        std::vector<Rgb16> want;
        for (int i = 0; i < 256; ++i) {
            uint16_t r = static_cast<uint16_t>(random());
            uint16_t g = static_cast<uint16_t>(random());
            uint16_t b = static_cast<uint16_t>(random());
            want.push_back({r, g, b});
        }
        // The loop above drew 768 numbers, three per entry, keeping the low 16 bits of each.
        // Seeding again replays the same sequence for the generator.
        srandom(2024);
        EXPECT_EQ(quietly(kvid_set_cmap_random, fb), 1);
        for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(entry(fb, i), want[i]) << i;
    }
}

// ------------------------------------------------------------------------
// Reduction palette
// ------------------------------------------------------------------------

TEST(Reduction, EntriesByDepth) {
    struct Spot {
        unsigned index;
        Rgb16 rgb;
    };
    // The return value and the number of entries written are independent: above 8 bits all 256
    // entries are composed but the result is 0, while depth 3 composes nothing and still returns
    // 1.
    struct Case {
        uint32_t bpp;
        unsigned composed;
        int result;
        std::vector<Spot> spots;
    } cases[] = {
        {1, 2, 1, {{0, {0, 0, 0}}, {1, {0xFFFF, 0xFFFF, 0xFFFF}}}},
        {2, 4, 1, {{0, {0, 0, 0}}, {1, {0xFFFF, 0, 0xFFFF}}, {2, {0, 0xFFFF, 0xFFFF}}, {3, {0xFFFF, 0xFFFF, 0xFFFF}}}},
        {4, 16, 1,
         {{0, {0, 0, 0}}, {1, {0, 0, 0x7F00}}, {6, {0x7F00, 0x7F00, 0}}, {7, {0x7F00, 0x7F00, 0x7F00}},
          {8, {0x3F00, 0x3F00, 0x3F00}}, {9, {0, 0, 0xFF00}}, {12, {0xFF00, 0, 0}}, {15, {0xFF00, 0xFF00, 0xFF00}}}},
        {8, 256, 1, {{0, {0, 0, 0}}, {0x25, {0x2000, 0x2000, 0x4000}}, {0x92, {0x8000, 0x8000, 0x8000}},
                     {255, {0xE000, 0xE000, 0xC000}}}},
        {16, 256, 0, {{0x25, {0x2000, 0x2000, 0x4000}}, {255, {0xE000, 0xE000, 0xC000}}}},
        {32, 256, 0, {{0x25, {0x2000, 0x2000, 0x4000}}, {255, {0xE000, 0xE000, 0xC000}}}},
        {3, 0, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bpp);
        kvid fb;
        build(fb, c.bpp, {8, 8, 8, 0});
        CaptureStderr();
        EXPECT_EQ(kvid_set_cmap_reduction(&fb), c.result);
        std::string err = GetCapturedStderr();
        // Above 8 bits nothing goes to the device (so the device-less record reports nothing).
        if (c.bpp > 8) {
            EXPECT_EQ(err, "");
        }
        for (const Spot &s : c.spots) EXPECT_EQ(entry(fb, s.index), s.rgb) << "entry " << s.index;
        for (unsigned i = 0; i < 256; ++i) {
            Rgb16 e = entry(fb, i);
            // With composed at 0, as for depth 3, this covers the whole array. Entries of the
            // short palettes that are not listed as spots are not checked for their colour.
            if (i >= c.composed) {
                ASSERT_EQ(e, (Rgb16{kOldRed, kOldGreen, kOldBlue})) << i;
            } else if (c.composed == 256) {
                // The index is read as three bits red, three green and two blue, each moved to the
                // top of its 16-bit channel. 0x25 is 001 001 01, so it gives 0x2000, 0x2000 and
                // 0x4000.
                ASSERT_EQ(e, (Rgb16{uint16_t((i & 0xE0) << 8), uint16_t((i & 0x1C) << 11), uint16_t((i & 3) << 14)}))
                    << i;
            }
        }
    }
}

// After the reduction palette is loaded, the encoder's index shows the
// colour the encoder kept.
TEST(Reduction, EncoderIndicesShowTheirColours) {
    struct Colour {
        int r, g, b;
    } colours[] = {{0, 0, 0},    {255, 255, 255}, {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                   {128, 128, 128}, {64, 64, 64}, {200, 100, 50}, {0x20, 0x20, 0x40}, {191, 192, 10}};
    for (const Colour &c : colours) {
        kvid fb;
        build(fb, 8, {8, 8, 8, 0});
        quietly(kvid_set_cmap_reduction, fb);
        Rgb16 e = entry(fb, kvid_make_rgb__8bit(&fb, c.r, c.g, c.b));
        // The palette must give back the bits the encoder keeps: the top three of red and green
        // and the top two of blue. For 200, 100, 50 that is 0xC0, 0x60 and 0.
        EXPECT_EQ(e.r >> 8, c.r & 0xE0) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(e.g >> 8, c.g & 0xE0) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(e.b >> 8, c.b & 0xC0) << c.r << "," << c.g << "," << c.b;

        // Building anew wipes the 8-bit palette. Without this, its entries could remain where the
        // 4-bit one failed to write.
        build(fb, 4, {4, 4, 4, 0});
        quietly(kvid_set_cmap_reduction, fb);
        unsigned index = kvid_make_rgb__4bit(&fb, c.r, c.g, c.b);
        e = entry(fb, index);
        // In the 4-bit index, 4, 2 and 1 switch on red, green and blue, and 8 picks the bright
        // level. Index 8 alone would be black by that rule and is dark gray instead. This checks
        // that the palette agrees with the index, not which index the encoder picks for a colour.
        uint16_t on = index & 8 ? 0xFF00 : 0x7F00;
        if (index == 8) {
            EXPECT_EQ(e, (Rgb16{0x3F00, 0x3F00, 0x3F00}));
        } else {
            EXPECT_EQ(e, (Rgb16{index & 4 ? on : uint16_t(0), index & 2 ? on : uint16_t(0), index & 1 ? on : uint16_t(0)}))
                << index;
        }

        build(fb, 1, {1, 1, 1, 0});
        quietly(kvid_set_cmap_reduction, fb);
        uint16_t level = kvid_make_rgb__1bit(&fb, c.r, c.g, c.b) ? 0xFFFF : 0;
        EXPECT_EQ(entry(fb, kvid_make_rgb__1bit(&fb, c.r, c.g, c.b)), (Rgb16{level, level, level}));
    }
}

TEST(Reduction, FindsBlackGrayWhiteInTheLoadedPalette) {
    struct Case {
        uint32_t bpp;
        uint32_t white, gray, black;
    } cases[] = {
        {1, 1, 0, 0},
        {2, 3, 3, 0},  // white (0x7FFF off in each channel) is nearer mid gray than magenta
        {4, 15, 7, 0},
        {8, 255, 0x92, 0},
    };
    for (const Case &c : cases) {
        kvid fb;
        build(fb, c.bpp, {8, 8, 8, 0});
        EXPECT_EQ(quietly(kvid_set_cmap_reduction, fb), 1);
        // The indices name the closest entries, which need not be exact. At 8 bits the entry for
        // white is 0xE000, 0xE000, 0xC000, and 0x92 (100 100 10) is 0x8000 in each channel, close
        // to mid gray.
        EXPECT_EQ(fb.white, c.white) << c.bpp;
        EXPECT_EQ(fb.gray, c.gray) << c.bpp;
        EXPECT_EQ(fb.black, c.black) << c.bpp;
    }
}

// ------------------------------------------------------------------------
// Refusals
// ------------------------------------------------------------------------

TEST(Generators, BeforeTheColourMapIsInitialisedComposeButRefuse) {
    struct Case {
        const char *name;
        int (*generator)(kvid *);
        // An entry to which the generator gives something other than the sentinel colour, used to
        // prove that the palette was composed before the call was refused.
        unsigned changed_entry;
    } cases[] = {
        {"grays", kvid_set_cmap_grays, 1},     {"reds", kvid_set_cmap_reds, 1},
        {"greens", kvid_set_cmap_greens, 1},   {"blues", kvid_set_cmap_blues, 1},
        {"hues", kvid_set_cmap_hues, 2},       {"smooth", kvid_set_cmap_smooth, 3},
        {"random", kvid_set_cmap_random, 3},   {"reduction", kvid_set_cmap_reduction, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvid fb;
        build(fb, 8, {8, 8, 8, 0}, false);
        CaptureStderr();
        EXPECT_EQ(c.generator(&fb), 0);
        // No device write was tried: the device-less record would report it.
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_NE(entry(fb, c.changed_entry), (Rgb16{kOldRed, kOldGreen, kOldBlue}));
        // A refused call leaves a mixed state: the working entries are already overwritten, but
        // the white, gray and black indices still describe the old palette.
        EXPECT_EQ(fb.white, kOldWhite);
        EXPECT_EQ(fb.gray, kOldGray);
        EXPECT_EQ(fb.black, kOldBlack);
    }
}

TEST(Generators, ARefusedDeviceWriteIsReportedButDoesNotFail) {
    kvid fb;
    build(fb, 8, {8, 8, 8, 0});
    CaptureStderr();
    EXPECT_EQ(kvid_set_cmap_reds(&fb), 1);
    // The descriptor is -1, so the request fails with EBADF, and the end of the message is the
    // system's text for that error. The generator still returns 1 and sets white.
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOPUTCMAP FAILED: Bad file descriptor\n");
    EXPECT_EQ(fb.white, 255u);
}

// ------------------------------------------------------------------------
// Rotation
// ------------------------------------------------------------------------

// The rotation done literally, one step at a time.
void rotate_model(uint16_t *a, unsigned lo, unsigned hi, int steps) {
    // A positive step moves each entry one index down, and the lowest wraps to the top: 1, 2, 3
    // becomes 2, 3, 1. The count ends at 0, so the second loop is then passed over.
    for (; steps > 0; --steps) {
        uint16_t keep = a[lo];
        for (unsigned i = lo; i < hi; ++i) a[i] = a[i + 1];
        a[hi] = keep;
    }
    // A negative step goes the other way: 1, 2, 3 becomes 3, 1, 2. The copy runs from the top down
    // so that no entry is overwritten before it has been moved.
    for (; steps < 0; ++steps) {
        uint16_t keep = a[hi];
        for (unsigned i = hi; i > lo; --i) a[i] = a[i - 1];
        a[lo] = keep;
    }
}

// Each channel gets its own range of numbers, so every value tells both its channel and its
// original index. A mix-up between channels cannot pass for a rotation.
void numbered(kvid &fb) {
    for (unsigned i = 0; i < 256; ++i) {
        fb.red[i] = static_cast<uint16_t>(i);
        fb.green[i] = static_cast<uint16_t>(1000 + i);
        fb.blue[i] = static_cast<uint16_t>(2000 + i);
        fb.transp[i] = static_cast<uint16_t>(3000 + i);
    }
}

TEST(Cycle, RotatesTheRangeInBothDirections) {
    struct Case {
        // The two ends may come in either order and name the same range. Only the sign of steps
        // sets the direction, so {10, 5, 1} and {5, 10, 1} expect the same result.
        unsigned first, last;
        int steps;
        unsigned lo, hi;  // the range the model rotates
        int model_steps;  // the literal steps it equals
    } cases[] = {
        {10, 5, 1, 5, 10, 1},        {5, 10, 1, 5, 10, 1},      {10, 5, -1, 5, 10, -1},
        {5, 10, 2, 5, 10, 2},        {5, 10, -3, 5, 10, -3},    {5, 10, 6, 5, 10, 6},
        {5, 10, 7, 5, 10, 7},        {0, 255, 1, 0, 255, 1},    {0, 255, -255, 0, 255, -255},
        {5, 10, 1000, 5, 10, 1000},  {0, 255, 300, 0, 255, 300},
        {5, 10, INT_MIN, 5, 10, -2},  // 2^31 = 6 * 357913941 + 2
        {5, 10, INT_MAX, 5, 10, 1},   // 2^31 - 1 leaves 1
        // Indices past the palette count as its last entry.
        {250, 1000, 1, 250, 255, 1}, {UINT_MAX, 3, -2, 3, 255, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ", " << c.last << ", " << c.steps);
        kvid fb;
        build(fb, 8, {8, 8, 8, 0});
        numbered(fb);
        // The model works on the copy's own arrays. The colour map pointers in the copy still aim
        // at the original, but nothing here uses them.
        kvid want = fb;
        rotate_model(want.red, c.lo, c.hi, c.model_steps);
        rotate_model(want.green, c.lo, c.hi, c.model_steps);
        rotate_model(want.blue, c.lo, c.hi, c.model_steps);
        CaptureStderr();
        EXPECT_EQ(kvid_cycle_cmap(&fb, c.first, c.last, c.steps), 1);
        // Exactly one device write (reported once by the device-less record).
        EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOPUTCMAP FAILED: Bad file descriptor\n");
        for (unsigned i = 0; i < 256; ++i) {
            ASSERT_EQ(entry(fb, i), entry(want, i)) << i;
            // Transparency is not part of the rotation and must keep its order.
            ASSERT_EQ(fb.transp[i], 3000 + i) << i;
        }
    }
}

TEST(Cycle, TheSpokenExample) {
    kvid fb;
    build(fb, 8, {8, 8, 8, 0});
    numbered(fb);
    // The lambda captures nothing, so it converts to the plain function pointer that quietly
    // takes, with the range and step count fixed inside it.
    quietly([](kvid *f) { return kvid_cycle_cmap(f, 10, 5, 1); }, fb);
    for (unsigned i = 5; i < 10; ++i) EXPECT_EQ(fb.red[i], i + 1);
    EXPECT_EQ(fb.red[10], 5);
    // Numbers the palette afresh, so the step back is checked on its own and not as the undoing of
    // the step before.
    numbered(fb);
    quietly([](kvid *f) { return kvid_cycle_cmap(f, 10, 5, -1); }, fb);
    EXPECT_EQ(fb.red[5], 10);
    for (unsigned i = 6; i <= 10; ++i) EXPECT_EQ(fb.red[i], i - 1);
}

TEST(Cycle, DoesNothingWhenThereIsNothingToDo) {
    // In turn: a range of one entry, no steps, a colour map that is not initialised, and two
    // ranges wholly past the palette, whose ends both become 255 and so leave one entry. Each
    // returns 0 without trying a device write.
    struct Case {
        unsigned first, last;
        int steps;
        bool initialized;
    } cases[] = {{7, 7, 3, true}, {5, 10, 0, true}, {5, 10, 1, false}, {300, 400, 1, true}, {256, UINT_MAX, -1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ", " << c.last << ", " << c.steps);
        kvid fb;
        build(fb, 8, {8, 8, 8, 0}, c.initialized);
        numbered(fb);
        CaptureStderr();
        EXPECT_EQ(kvid_cycle_cmap(&fb, c.first, c.last, c.steps), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(fb.red[i], i);
    }
}

// ------------------------------------------------------------------------
// Background
// ------------------------------------------------------------------------

std::vector<std::pair<int, int>> background_writes;
int record_write(kvid *, int x, int y, uint32_t value) {
    EXPECT_EQ(value, 0xABCDEFu);
    background_writes.push_back({x, y});
    return 1;
}

TEST(Background, FillsTheVisibleScreenOnce) {
    kvid fb = kvid_test::blank_record();
    fb.max_x = 4;
    fb.max_y = 2;
    fb.put_pixel = record_write;
    background_writes.clear();
    EXPECT_EQ(kvid_set_background(&fb, 0xABCDEF), 1);
    std::vector<std::pair<int, int>> want;
    for (int y = 0; y <= 2; ++y)
        for (int x = 0; x <= 4; ++x) want.push_back({x, y});
    // max_x and max_y are the last valid coordinates, so 4 and 2 mean 5 * 3 = 15 pixels. Comparing
    // the vectors also fixes the order, row by row from the top, and catches a pixel written
    // twice.
    EXPECT_EQ(background_writes, want);
}

// ------------------------------------------------------------------------
// On a device
// ------------------------------------------------------------------------

// An initialised record on a fresh device; released (quietly) at the end.
class Opened {
 public:
    explicit Opened(const kvid_test::Mode &mode) : dev(mode) {
        // Comes before the early return because the destructor reads fb.initialized even when the
        // device could not be set up.
        fb = kvid_test::blank_record();
        if (!dev.ok()) return;
        CaptureStderr();  // true-colour modes report the refused palette read
        opened_ = kvid_init_named(&fb, dev.path().c_str(), 1) == 1;
        GetCapturedStderr();
    }
    ~Opened() {
        // The members are destroyed only after this body has run, so dev still exists while the
        // record is released.
        if (!fb.initialized) return;
        CaptureStderr();
        kvid_release(&fb);
        GetCapturedStderr();
    }
    bool opened() const { return opened_; }
    // Reads the colour map back from the device, whereas working_palette reads the record's own
    // arrays. Comparing the two shows whether a transfer took place and was complete.
    std::vector<Rgb16> device_palette(unsigned len) const {
        std::vector<uint16_t> r(len), g(len), b(len);
        dev.cmap(r.data(), g.data(), b.data(), nullptr, len);
        std::vector<Rgb16> out;
        for (unsigned i = 0; i < len; ++i) out.push_back({r[i], g[i], b[i]});
        return out;
    }
    std::vector<Rgb16> working_palette(unsigned len) const {
        std::vector<Rgb16> out;
        for (unsigned i = 0; i < len; ++i) out.push_back(entry(fb, i));
        return out;
    }
    kvid_test::Device dev;
    kvid fb;

 private:
    bool opened_ = false;
};

kvid_test::Mode mode_at(uint32_t bpp, kvid_test::Layout layout, uint32_t visual = 0) {
    kvid_test::Mode m;
    m.xres = 32;
    m.yres = 16;
    m.bpp = bpp;
    m.layout = layout;
    m.visual = visual;
    return m;
}

TEST(OnDevice, EveryGeneratorWritesItsEntriesInOneTransfer) {
    struct Generator {
        const char *name;
        int (*call)(kvid *);
    } generators[] = {
        {"grays", kvid_set_cmap_grays}, {"reds", kvid_set_cmap_reds},         {"greens", kvid_set_cmap_greens},
        {"blues", kvid_set_cmap_blues}, {"hues", kvid_set_cmap_hues},         {"smooth", kvid_set_cmap_smooth},
        {"random", kvid_set_cmap_random}, {"reduction", kvid_set_cmap_reduction},
    };
    struct Depth {
        uint32_t bpp;
        kvid_test::Layout layout;
    } depths[] = {{1, kvid_test::Layout::Kernel}, {2, kvid_test::Layout::RGB},
                  {4, kvid_test::Layout::RGB},    {8, kvid_test::Layout::Kernel}};
    int ran = 0;
    for (const Depth &d : depths) {
        // Each depth gets its own device and record, released at the end of the pass. The
        // generators within a depth share them and run one after another.
        Opened o(mode_at(d.bpp, d.layout));
        if (!o.dev.ok()) continue;  // a depth the real driver does not offer
        ASSERT_TRUE(o.opened()) << d.bpp;
        ++ran;
        unsigned len = 1u << d.bpp;
        ASSERT_EQ(o.fb.cmap.len, len);
        for (const Generator &g : generators) {
            SCOPED_TRACE(testing::Message() << g.name << " at " << d.bpp);
            // Calls are counted only outside kernel mode. The count is taken before each
            // generator, since opening the device and the earlier generators may already have
            // added to it.
            int writes = kvid_test::Device::kernel_mode() ? 0 : o.dev.calls(kvid_test::Call::PutCmap);
            EXPECT_EQ(g.call(&o.fb), 1);
            EXPECT_EQ(o.device_palette(len), o.working_palette(len));
            if (!kvid_test::Device::kernel_mode()) {
                EXPECT_EQ(o.dev.calls(kvid_test::Call::PutCmap), writes + 1);
            }
        }
    }
    // Reports a skip when no depth could be opened, so a run that checked nothing does not count
    // as a pass.
    if (!ran) GTEST_SKIP() << "no palette depth on this device";
}

TEST(OnDevice, RotationOfManyStepsIsOneTransfer) {
    Opened o(mode_at(8, kvid_test::Layout::Kernel));
    NEED_MODE(o.dev);
    ASSERT_TRUE(o.opened());
    // The hue palette gives entries 2 to 254 different colours, so a rotation by a wrong distance
    // cannot look right by chance.
    quietly(kvid_set_cmap_hues, o.fb);
    std::vector<Rgb16> before = o.working_palette(256);
    int writes = kvid_test::Device::kernel_mode() ? 0 : o.dev.calls(kvid_test::Call::PutCmap);
    EXPECT_EQ(kvid_cycle_cmap(&o.fb, 2, 254, 1000), 1);
    if (!kvid_test::Device::kernel_mode()) {
        EXPECT_EQ(o.dev.calls(kvid_test::Call::PutCmap), writes + 1);
    }
    std::vector<Rgb16> after = o.device_palette(256);
    EXPECT_EQ(after, o.working_palette(256));
    // 1000 steps over 253 entries move each entry 1000 mod 253 = 241 places down.
    EXPECT_EQ(after[0], before[0]);
    // Entries 0, 1 and 255 lie outside the rotated range 2 to 254 and must stay in place.
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[255], before[255]);
    // The index is taken relative to the start of the range, wrapped at 253 and moved back by 2.
    // Entry 2 comes from 2 + 241 = 243, and entry 14 from 2 + 253 % 253 = 2.
    for (unsigned i = 2; i <= 254; ++i) ASSERT_EQ(after[i], before[2 + (i - 2 + 241) % 253]) << i;
}

// Above 8 bits the reduction fills the record's palette only: a direct-colour
// device keeps its colour map, and so does a true-colour one (the kernel's
// driver has one at every depth), whose record has no colour map.
TEST(OnDevice, ReductionAboveEightBitsLeavesTheDevicePaletteAlone) {
    struct Case {
        uint32_t bpp;
        kvid_test::Layout layout;
        uint32_t visual;
        unsigned len;  // the record's colour map
    } cases[] = {
        {16, kvid_test::Layout::RGB, FB_VISUAL_DIRECTCOLOR, 256},
        {16, kvid_test::Layout::Kernel, FB_VISUAL_TRUECOLOR, 0},
        {32, kvid_test::Layout::Kernel, FB_VISUAL_TRUECOLOR, 0},
    };
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bpp "
                                        << (c.visual == FB_VISUAL_DIRECTCOLOR ? "direct" : "true") << " colour");
        Opened o(mode_at(c.bpp, c.layout, c.visual));
        if (!o.dev.ok()) continue;  // the kernel's driver has no direct colour
        ++ran;
        ASSERT_TRUE(o.opened());
        ASSERT_EQ(o.fb.cmap.len, c.len);
        // Reads all 256 entries from the device, even where the record's colour map has length 0.
        std::vector<Rgb16> before = o.device_palette(256);
        int writes = kvid_test::Device::kernel_mode() ? 0 : o.dev.calls(kvid_test::Call::PutCmap);
        CaptureStderr();
        EXPECT_EQ(kvid_set_cmap_reduction(&o.fb), 0);
        EXPECT_EQ(GetCapturedStderr(), "");  // no transfer tried
        EXPECT_EQ(o.device_palette(256), before);
        if (!kvid_test::Device::kernel_mode()) {
            EXPECT_EQ(o.dev.calls(kvid_test::Call::PutCmap), writes);
        }
        EXPECT_EQ(entry(o.fb, 255), (Rgb16{0xE000, 0xE000, 0xC000}));
        // Guards the comparison with the device: had the device held the reduction palette from
        // the start, an unwanted transfer would have left no trace in it.
        EXPECT_NE(o.working_palette(256), before);
    }
    if (!ran) GTEST_SKIP() << "the device takes none of these modes";
}

}  // namespace
