// The font table and text drawing, on a record whose pixel slots write into a
// plain array, so every pixel the text operations touch can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_record.h"
#include "hand_record.h"
#include "kvid.h"

namespace {

// ---------------------------------------------------------------------------
// MD5 (RFC 1321), enough to digest the font table.

std::string md5_hex(const unsigned char *data, size_t len) {
    // One additive constant per step; the block loop below takes them in step order as k[i].
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    // Left-rotation amounts, four per round of sixteen steps. They run from 4 to 23, so both
    // shifts in the rotation stay between 1 and 31 and are defined for a 32-bit word.
    static const int rot[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    // The padding has to follow the data, so the input is copied and the caller's bytes stay
    // untouched.
    std::vector<unsigned char> msg(data, data + len);
    // The 0x80 byte goes in even when the length is already a multiple of 64. Zeros then stop at
    // 56 modulo 64, which leaves exactly the eight bytes the length needs. An 80-byte text grows
    // to 81, then 120, then 128 bytes, so it takes two blocks; an empty one takes one.
    msg.push_back(0x80);
    while (msg.size() % 64 != 56) msg.push_back(0);
    // Counted from the original length, not from the padded message.
    uint64_t bits = static_cast<uint64_t>(len) * 8;
    // The length is stored low byte first, like the message words.
    for (int i = 0; i < 8; ++i) msg.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    // The running state: each block starts from what the previous one left here, and the digest is
    // read out of it at the end.
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t off = 0; off < msg.size(); off += 64) {
        uint32_t w[16];
        // Building the words from bytes makes the result independent of the host's byte order. The
        // top byte is cast before its shift because a value of 0x80 or more shifted by 24 would
        // not fit a signed int.
        for (int i = 0; i < 16; ++i)
            w[i] = msg[off + 4 * i] | msg[off + 4 * i + 1] << 8 | msg[off + 4 * i + 2] << 16 |
                   static_cast<uint32_t>(msg[off + 4 * i + 3]) << 24;
        // The steps work on copies, since the old state is still needed for the addition after
        // them.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            // Each round picks its mixing function f and the message word g. Within a round g
            // visits all sixteen words once, in a different order per round.
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d), g = i;
            } else if (i < 32) {
                // The order steps by five from word 1: i = 16 gives 81 % 16 = 1, i = 17 gives 86 %
                // 16 = 6.
                f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            } else if (i < 48) {
                // The order steps by three from word 5: i = 32 gives 101 % 16 = 5, i = 33 gives
                // 104 % 16 = 8.
                f = b ^ c ^ d, g = (3 * i + 5) % 16;
            } else {
                // The order steps by seven from word 0: i = 48 gives 336 % 16 = 0, i = 49 gives
                // 343 % 16 = 7.
                f = c ^ (b | ~d), g = (7 * i) % 16;
            }
            // The old d becomes the new a, but d is overwritten first, so it is held in t.
            uint32_t t = d;
            d = c;
            c = b;
            // This must come before a is replaced; the unsigned sum wraps modulo 2^32, as the
            // algorithm requires.
            uint32_t sum = a + f + k[i] + w[g];
            // Here b still holds its old value, which c has just received. The two shifts together
            // rotate the sum left by rot[i] bits.
            b = b + (sum << rot[i] | sum >> (32 - rot[i]));
            a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    }
    std::string hex;
    // Two hex digits and the terminating zero.
    char buf[3];
    // Each word is printed low byte first, so a word 0x67452301 would come out as "01234567".
    for (uint32_t word : h)
        for (int i = 0; i < 4; ++i) {
            snprintf(buf, sizeof buf, "%02x", (word >> (8 * i)) & 0xff);
            hex += buf;
        }
    return hex;
}

// Checks the helper itself before the font digest relies on it. The texts are 0, 3 and 80 bytes
// long, so both one-block and two-block messages are covered.
TEST(Md5, KnownDigests) {
    struct Case {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(md5_hex(reinterpret_cast<const unsigned char *>(c.text), strlen(c.text)), c.digest) << c.text;
}

// 256 glyphs of 8 bytes make 2048. The digest catches a change to any byte of the table but cannot
// say which; the glyph test below gives readable failures for a few codes.
TEST(FontTable, IsTheWholeCodePage437Font) {
    EXPECT_EQ(sizeof kvid_fontdata_8x8, 2048u);
    EXPECT_EQ(md5_hex(kvid_fontdata_8x8, sizeof kvid_fontdata_8x8), "1763d8bd74112b0d2364d89847a8b738");
}

// Pins down the layout the drawing tests rely on: code c occupies bytes 8c to 8c + 7, top row
// first, with the leftmost pixel in bit 7. Row 0 of code 65 is 0x38, or 00111000, three pixels
// starting at the third column.
TEST(FontTable, TellingGlyphs) {
    struct Case {
        int code;
        unsigned char rows[8];
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0x7E, 0x81, 0xA5, 0x81, 0xBD, 0x99, 0x81, 0x7E}},
        {10, {0xFF, 0xC3, 0x99, 0xBD, 0xBD, 0x99, 0xC3, 0xFF}},
        {32, {0, 0, 0, 0, 0, 0, 0, 0}},
        {48, {0x38, 0x6C, 0xC6, 0xD6, 0xC6, 0x6C, 0x38, 0x00}},
        {65, {0x38, 0x6C, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0x00}},
        {97, {0x00, 0x00, 0x78, 0x0C, 0x7C, 0xCC, 0x76, 0x00}},
        {176, {0x22, 0x88, 0x22, 0x88, 0x22, 0x88, 0x22, 0x88}},
        {219, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {254, {0x00, 0x00, 0x3C, 0x3C, 0x3C, 0x3C, 0x00, 0x00}},
        {255, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases)
        for (int r = 0; r < 8; ++r)
            EXPECT_EQ(kvid_fontdata_8x8[8 * c.code + r], c.rows[r]) << "code " << c.code << " row " << r;
}

// ---------------------------------------------------------------------------
// A record drawing into an array. Pixels outside it are dropped and read as
// 0, as the device writers do outside the mapped memory.

constexpr uint32_t kBackdrop = 0x5A000000;  // what an untouched pixel holds

// Stands in for the screen. Values and write counts are kept apart because a pixel can be written
// with the very value it already held, which the values alone would not show.
struct Canvas {
    int w = 0, h = 0;
    // Row by row without padding: pixel (x, y) sits at y * w + x.
    std::vector<uint32_t> px;
    std::vector<int> writes;  // per pixel: how often put_pixel wrote it
    // What canvas_put returns, so a test can make the writer report failure by setting it to 0.
    int put_result = 1;
    // 64 bits wide so that the difference from any int screen coordinate cannot overflow.
    int64_t ox = 0, oy = 0;  // screen coordinates of the array's pixel (0, 0)
    int outside = 0;         // writes that missed the array

    // The write counts take their size from px, so px must stay declared before writes: members
    // are initialised in order of declaration.
    Canvas(int width, int height) : w(width), h(height), px(size_t(width) * height), writes(px.size()) {
        // A different value per pixel, so a pixel kept by a transparent
        // colour can be told from one written with some other pixel's value.
        for (size_t i = 0; i < px.size(); ++i) px[i] = kBackdrop + static_cast<uint32_t>(i);
    }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
    // Does no bounds check; callers test inside() first or stay within the array by their loop
    // limits.
    uint32_t &at(int x, int y) { return px[size_t(y) * w + x]; }
    // Repeats the constructor's formula, so the two must change together. It gives the value from
    // before any drawing, not from before the latest call.
    uint32_t initial(int x, int y) const { return kBackdrop + static_cast<uint32_t>(y * w + x); }
};

// The pixel slots receive a kvid and coordinates but no canvas, so they find the current one here.
// Text::use sets it and TearDown clears it.
Canvas *canvas;

// Matches the put_pixel slot's signature. A write that misses the array changes no pixel, is
// counted in outside, and still returns put_result.
int canvas_put(kvid *, int sx, int sy, uint32_t value) {
    int64_t x = sx - canvas->ox, y = sy - canvas->oy;
    // The comparison with int(x) rejects differences that narrowing would fold back into the
    // array. With sx = -2147483648 and ox = 2147483647 the difference is -4294967295, which
    // narrows to 1 and would otherwise pass as column 1.
    if (canvas->inside(int(x), int(y)) && x == int(x) && y == int(y)) {
        canvas->at(int(x), int(y)) = value;
        ++canvas->writes[size_t(y) * canvas->w + x];
    } else {
        ++canvas->outside;
    }
    return canvas->put_result;
}

uint32_t canvas_get(kvid *, int sx, int sy) {
    // The same mapping and range test as in canvas_put, so reads and writes agree on which pixels
    // exist.
    int64_t x = sx - canvas->ox, y = sy - canvas->oy;
    return canvas->inside(int(x), int(y)) && x == int(x) && y == int(y) ? canvas->at(int(x), int(y)) : 0;
}

// Gives each test a fresh record wired to the canvas slots and a 160 x 160 canvas, which a test
// can swap for another size through use().
class Text : public ::testing::Test {
  protected:
    kvid fb;
    void SetUp() override {
        fb = kvid_test::blank_record();
        // The string functions refuse a record without this flag, as NotInitialisedIsRefused
        // checks.
        fb.initialized = 1;
        fb.put_pixel = canvas_put;
        fb.get_pixel = canvas_get;
        use(160, 160);
    }
    void TearDown() override { canvas = nullptr; }
    // Starts over with an untouched canvas: pixels, write counts, put_result, the screen offset
    // and the outside count all return to their defaults. Settings such as ox must therefore be
    // made after this call, and references into the old canvas become invalid.
    void use(int w, int h) {
        screen.reset(new Canvas(w, h));
        canvas = screen.get();
    }
    // Pixels that differ from the backdrop, as "x,y=value" lines.
    std::vector<std::string> changed() const {
        // Compares values, so a pixel rewritten with its initial value is not listed; written_box
        // goes by write counts and does see it.
        std::vector<std::string> out;
        for (int y = 0; y < canvas->h; ++y)
            for (int x = 0; x < canvas->w; ++x)
                if (canvas->at(x, y) != canvas->initial(x, y))
                    out.push_back(std::to_string(x) + "," + std::to_string(y) + "=" + std::to_string(canvas->at(x, y)));
        return out;
    }
    // The smallest box holding every written pixel: x0, y0, x1, y1.
    std::vector<int> written_box() const {
        // The box starts inside out, so with no writes it comes back as {w, h, -1, -1}. Tests
        // expecting nothing drawn compare with exactly that, {160, 160, -1, -1} on the default
        // canvas.
        int x0 = canvas->w, y0 = canvas->h, x1 = -1, y1 = -1;
        for (int y = 0; y < canvas->h; ++y)
            for (int x = 0; x < canvas->w; ++x)
                if (canvas->writes[size_t(y) * canvas->w + x]) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
        return {x0, y0, x1, y1};
    }
    std::unique_ptr<Canvas> screen;
};

// ---------------------------------------------------------------------------
// One byte as a run of pixels.

TEST_F(Text, BytePatternRunsAndResults) {
    // Directions 1 and 3 run down, the others here run right, including the out-of-range 7 and -1.
    // The result is the coordinate just past the run: from x = 20 at scale 3 it is 20 + 8 * 3 =
    // 44, and downwards from y = 30 it is 54. The pattern 0x3A5 must draw like 0xA5, as bits above
    // the low eight do not count.
    struct Case {
        int pattern, direction, scale;
        bool down;   // the run goes down (x fixed) instead of right
        int result;  // from (20, 30)
    } cases[] = {
        {0xA5, 0, 1, false, 28},  {0xA5, 0, 3, false, 44}, {0xA5, 2, 3, false, 44}, {0xA5, 7, 2, false, 36},
        {0xA5, -1, 2, false, 36}, {0xA5, 1, 3, true, 54},  {0xA5, 3, 3, true, 54},  {0x3A5, 0, 2, false, 36},
        {0x01, 3, 1, true, 38},
    };
    for (const Case &c : cases) {
        // A new canvas per case, since changed() would otherwise also report the pixels of the
        // case before.
        use(80, 80);
        EXPECT_EQ(kvid_put_byte_pattern(&fb, c.pattern, 20, 30, 1, 2, c.direction, c.scale), c.result)
            << c.pattern << " " << c.direction << " " << c.scale;
        std::vector<std::string> expected;
        for (int k = 0; k < 8 * c.scale; ++k) {
            int x = c.down ? 20 : 20 + k, y = c.down ? 30 + k : 30;
            // Bit 7 comes first and each bit covers scale pixels. For 0xA5 at scale 3, k = 0 to 2
            // show bit 7, which is set, and k = 3 to 5 show bit 6, which is clear.
            bool set = (c.pattern >> (7 - k / c.scale)) & 1;
            expected.push_back(std::to_string(x) + "," + std::to_string(y) + "=" + (set ? "1" : "2"));
        }
        // Both lists are sorted so that only the set of pixels matters, not the order in which
        // either was collected.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> got = changed();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << c.pattern << " " << c.direction << " " << c.scale;
    }
}

TEST_F(Text, BytePatternScaleZeroOrNegativeDrawsNothing) {
    for (int direction : {0, 1, 2, 3})
        for (int scale : {0, -1, -8}) {
            // With no pixels to draw, the result is the starting coordinate along the run: y when
            // it goes down, x otherwise.
            bool down = direction == 1 || direction == 3;
            EXPECT_EQ(kvid_put_byte_pattern(&fb, 0xFF, 20, 30, 1, 2, direction, scale), down ? 30 : 20);
            EXPECT_EQ(written_box(), (std::vector<int>{160, 160, -1, -1})) << direction << " " << scale;
        }
}

TEST_F(Text, BytePatternResultFollowsTheLastWrite) {
    // When the writer reports 0, the start comes back instead of the end: 20 where the same call
    // with a result of 1 gives 44, and 30 instead of 54.
    canvas->put_result = 0;
    EXPECT_EQ(kvid_put_byte_pattern(&fb, 0xFF, 20, 30, 1, 2, 0, 3), 20);
    EXPECT_EQ(kvid_put_byte_pattern(&fb, 0xFF, 20, 30, 1, 2, 1, 3), 30);
}

TEST_F(Text, ColourRules) {
    // Usable as a marker because no case expects this value to be written; the nearest, -7, is
    // 0xFFFFFFF9.
    const uint32_t keep = 0xFFFFFFFF;  // marks "the pixel stays as it was"
    // A negative colour counts as transparent, and zero is an ordinary colour. When both are
    // negative, the foreground is still written and only the background is kept.
    struct Case {
        int fg, bg;
        uint32_t on_set, on_clear;
    } cases[] = {
        {5, 9, 5, 9},
        {5, -1, 5, keep},
        {-1, 9, keep, 9},
        {-7, -1, static_cast<uint32_t>(-7), keep},  // both: the first rule, fg written as a value
        {0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        for (int direction : {0, 1}) {
            use(40, 40);
            // 0x96 is 10010110, so each run contains both set and clear bits and exercises both
            // colours.
            kvid_put_byte_pattern(&fb, 0x96, 4, 6, c.fg, c.bg, direction, 2);
            for (int k = 0; k < 16; ++k) {
                int x = direction ? 4 : 4 + k, y = direction ? 6 + k : 6;
                bool set = (0x96 >> (7 - k / 2)) & 1;
                uint32_t want = set ? c.on_set : c.on_clear;
                // The canvas is new for this run, so a kept pixel must still hold its own initial
                // value. As that differs from pixel to pixel, a value copied from a neighbour
                // would fail.
                if (want == keep) want = canvas->initial(x, y);
                EXPECT_EQ(canvas->at(x, y), want) << c.fg << "/" << c.bg << " dir " << direction << " k " << k;
            }
            // Kept pixels are read and written back, not skipped.
            EXPECT_EQ(written_box(), direction ? (std::vector<int>{4, 6, 4, 21}) : (std::vector<int>{4, 6, 19, 6}));
        }
    }
}

TEST_F(Text, NoPixelSlotsDrawNothing) {
    // The functions differ in how they report that nothing was drawn: the byte pattern returns its
    // starting coordinate, put_ascii returns 0, and put_string returns 1 once the record is marked
    // initialised.
    kvid bare = kvid_test::blank_record();
    EXPECT_EQ(kvid_put_byte_pattern(&bare, 0xFF, 3, 4, 1, 0, 0, 2), 3);
    EXPECT_EQ(kvid_put_byte_pattern(&bare, 0xFF, 3, 4, 1, 0, 1, 2), 4);
    EXPECT_EQ(kvid_put_ascii(&bare, 'A', 3, 4, 1, 0, 0, 2), 0);
    EXPECT_EQ(kvid_put_byte_pattern(nullptr, 0xFF, 3, 4, 1, 0, 0, 2), 3);
    EXPECT_EQ(kvid_put_ascii(nullptr, 'A', 3, 4, 1, 0, 0, 2), 0);
    // Without this flag put_string would refuse the record and return 0, so the missing slots
    // would not be what is tested.
    bare.initialized = 1;
    EXPECT_EQ(kvid_put_string(&bare, "AB", 3, 4, 1, 0, 0, 2), 1);
    bare.put_pixel = canvas_put;  // a reader is needed as well
    EXPECT_EQ(kvid_put_ascii(&bare, 'A', 3, 4, 1, -1, 0, 2), 0);
    EXPECT_EQ(written_box(), (std::vector<int>{160, 160, -1, -1}));
}

// ---------------------------------------------------------------------------
// Glyphs.

// 'A' at scale 1 as each direction lays it out ('#' foreground).
TEST_F(Text, GlyphInEachDirection) {
    // Direction 2 turns the picture upside down without swapping left and right. Direction 1 is a
    // quarter turn clockwise, with the glyph's top at the right; direction 3 swaps rows and
    // columns, with the top at the left. Direction 9 must look like 0.
    struct Case {
        int direction;
        int x, y;      // where the call puts it
        // Equals (x, y) except for direction 2, where y is the bottom line: with y = 20 the eight
        // rows cover 13 to 20.
        int left, top;  // the picture's top-left corner on the screen
        const char *rows[8];
    } cases[] = {
        {0, 10, 20, 10, 20, {"..###...", ".##.##..", "##...##.", "#######.", "##...##.", "##...##.", "##...##.", "........"}},
        {9, 10, 20, 10, 20, {"..###...", ".##.##..", "##...##.", "#######.", "##...##.", "##...##.", "##...##.", "........"}},
        {1, 10, 20, 10, 20, {".#####..", ".######.", "....#.##", "....#..#", "....#.##", ".######.", ".#####..", "........"}},
        {2, 10, 20, 10, 13, {"........", "##...##.", "##...##.", "##...##.", "#######.", "##...##.", ".##.##..", "..###..."}},
        {3, 10, 20, 10, 20, {"..#####.", ".######.", "##.#....", "#..#....", "##.#....", ".######.", "..#####.", "........"}},
    };
    for (const Case &c : cases) {
        use(40, 40);
        EXPECT_EQ(kvid_put_string(&fb, "A", c.x, c.y, 1, 0, c.direction, 1), 1);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                // The position within the picture; outside 0 to 7 the pixel must be untouched, so
                // stray writes anywhere on the canvas fail too.
                int u = x - c.left, v = y - c.top;
                uint32_t want = canvas->initial(x, y);
                if (u >= 0 && u < 8 && v >= 0 && v < 8) want = c.rows[v][u] == '#' ? 1 : 0;
                ASSERT_EQ(canvas->at(x, y), want) << "direction " << c.direction << " at " << x << "," << y;
            }
    }
}

TEST_F(Text, PutAsciiResultAndCodes) {
    // The last run of an upright glyph starts at x; of a turned one at y.
    EXPECT_EQ(kvid_put_ascii(&fb, 'A', 5, 30, 1, 0, 0, 2), 21);
    // Upright glyphs give 5 + 8 * 2 = 21 from x, turned ones 30 + 8 * 2 = 46 from y.
    EXPECT_EQ(kvid_put_ascii(&fb, 'A', 5, 30, 1, 0, 2, 2), 21);
    EXPECT_EQ(kvid_put_ascii(&fb, 'A', 5, 30, 1, 0, 1, 2), 46);
    EXPECT_EQ(kvid_put_ascii(&fb, 'A', 5, 30, 1, 0, 3, 2), 46);
    // Scale 0 gives 0 here, unlike the byte pattern, which returns its start, and put_string,
    // which returns 1.
    EXPECT_EQ(kvid_put_ascii(&fb, 'A', 5, 30, 1, 0, 0, 0), 0);
    use(40, 40);
    // Codes outside 0 to 255 must not index the table. The last one is the smallest int, written
    // as a difference because 2147483648 does not fit an int.
    for (int code : {-1, 256, 1000, -2147483647 - 1}) EXPECT_EQ(kvid_put_ascii(&fb, code, 5, 6, 1, 0, 0, 1), 0) << code;
    EXPECT_EQ(written_box(), (std::vector<int>{40, 40, -1, -1}));
    // The last valid code. Its glyph is blank, but the opaque background is still written, so the
    // whole 8 x 8 box shows up and the result is 5 + 8 = 13.
    EXPECT_EQ(kvid_put_ascii(&fb, 255, 5, 6, 1, 0, 0, 1), 13);
    EXPECT_EQ(written_box(), (std::vector<int>{5, 6, 12, 13}));
}

TEST_F(Text, TableIsReadWhenDrawing) {
    // The table is shared by the whole program, so the glyph is put back right after drawing;
    // otherwise later tests, the digest among them, would see the altered one.
    unsigned char saved[8];
    memcpy(saved, kvid_fontdata_8x8 + 8 * 'Z', 8);
    // Row r has just bit r set, which is column 7 - r, so the picture is a diagonal from top right
    // to bottom left.
    for (int r = 0; r < 8; ++r) kvid_fontdata_8x8[8 * 'Z' + r] = static_cast<unsigned char>(1 << r);
    kvid_put_string(&fb, "Z", 0, 0, 1, 0, 0, 1);
    memcpy(kvid_fontdata_8x8 + 8 * 'Z', saved, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(canvas->at(x, y), x == 7 - y ? 1u : 0u) << x << "," << y;
}

// ---------------------------------------------------------------------------
// Strings.

// At scale 2 the upright glyph is drawn twice, a row apart: 16 x 17 pixels,
// glyph row 0 three pixels high and every other row two.
TEST_F(Text, ScaleTwoCoversSixteenBySeventeen) {
    EXPECT_EQ(kvid_put_string(&fb, "A", 0, 0, 1, 0, 0, 2), 1);
    const unsigned char *a = kvid_fontdata_8x8 + 8 * 'A';
    const int glyph_row[17] = {0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 17; ++x) {
            uint32_t want = canvas->initial(x, y);
            if (x < 16 && y < 17) want = (a[glyph_row[y]] >> (7 - x / 2)) & 1;
            EXPECT_EQ(canvas->at(x, y), want) << x << "," << y;
        }
}

TEST_F(Text, WrittenArea) {
    // Each character takes 8s pixels along the line, and the box is 9s - 1 across it. "AB" at
    // scale 3 from (10, 10) covers 48 columns, 10 to 57, and 26 lines, 10 to 35. In direction 3
    // the second character lies above the first: from y = 40, A takes 40 to 47 and B 32 to 39.
    struct Case {
        const char *text;
        int direction, scale, x, y;
        int x0, y0, x1, y1;
    } cases[] = {
        {"AB", 0, 1, 0, 0, 0, 0, 15, 7},
        {"AB", 2, 1, 100, 50, 92, 43, 107, 50},
        {"AB", 1, 1, 10, 0, 10, 0, 17, 15},
        {"AB", 3, 1, 10, 40, 10, 32, 17, 47},
        {"A", 0, 2, 0, 0, 0, 0, 15, 16},
        {"A", 1, 2, 0, 0, 0, 0, 16, 15},
        {"A", 2, 2, 50, 50, 50, 35, 65, 51},
        {"A", 3, 2, 0, 0, 0, 0, 16, 15},
        {"AB", 0, 3, 10, 10, 10, 10, 57, 35},
        {"AB", 3, 3, 10, 100, 10, 76, 35, 123},
    };
    for (const Case &c : cases) {
        use(160, 160);
        EXPECT_EQ(kvid_put_string(&fb, c.text, c.x, c.y, 1, 0, c.direction, c.scale), 1);
        EXPECT_EQ(written_box(), (std::vector<int>{c.x0, c.y0, c.x1, c.y1}))
            << c.text << " direction " << c.direction << " scale " << c.scale;
        // Opaque colours leave no pixel of that box unwritten.
        for (int y = c.y0; y <= c.y1; ++y)
            for (int x = c.x0; x <= c.x1; ++x) ASSERT_LE(canvas->at(x, y), 1u) << x << "," << y;
    }
}

// What a string leaves on the screen, worked out pixel by pixel: a character
// box is 8s pixels along the line and 9s - 1 across it, being the glyph drawn
// s times, one pixel further across each time. At offset a across the box, the
// draws that reach it are those shifted by j = a - 8s + 1 .. a (within 0 ..
// s - 1); each shows the glyph row at a - j, the last one on top.
std::vector<uint32_t> expected_text(const Canvas &before, const std::string &text, int x, int y, int fg, int bg,
                                    int direction, int s) {
    // Starts from the screen as it was, so untouched and transparent pixels keep their earlier
    // values.
    std::vector<uint32_t> px = before.px;
    if (direction < 0 || direction > 3) direction = 0;
    // Read as unsigned, so a byte such as 0xDB indexes glyph 219 and not a negative position.
    for (unsigned char code : text) {
        const unsigned char *glyph = kvid_fontdata_8x8 + 8 * code;
        for (int a = 0; a < 9 * s - 1; ++a)
            for (int b = 0; b < 8 * s; ++b) {
                int sx, sy;
                // In direction 2 the box begins 8s - 1 lines above y and still grows downwards
                // with a. Directions 1 and 3 swap the axes: a runs to the right and b down.
                switch (direction) {
                    case 0: sx = x + b, sy = y + a; break;
                    case 2: sx = x + b, sy = y - 8 * s + 1 + a; break;
                    default: sx = x + a, sy = y + b; break;
                }
                if (!before.inside(sx, sy)) continue;
                uint32_t &p = px[size_t(sy) * before.w + sx];
                bool any_set = false, any_clear = false, last_set = false;
                // At s = 2, a = 2 is reached by both draws: j = 0 shows q = 1, then j = 1 shows q
                // = 0 on top. At a = 16 the lower limit is 1, so only the second draw reaches it,
                // with q = 7.
                for (int j = std::max(0, a - 8 * s + 1); j <= std::min(a, s - 1); ++j) {
                    int q = (a - j) / s;
                    // Directions 1 and 2 lay the glyph rows out in reverse, so the box begins with
                    // row 7.
                    int row = (direction == 0 || direction == 3) ? q : 7 - q;
                    last_set = (glyph[row] >> (7 - b / s)) & 1;
                    (last_set ? any_set : any_clear) = true;
                }
                // With a transparent background a clear bit leaves the pixel alone, so a
                // foreground pixel from an earlier draw stays visible. This branch also takes the
                // case of two negative colours, hence it is tested before fg.
                if (bg < 0) {
                    if (any_set) p = static_cast<uint32_t>(fg);
                } else if (fg < 0) {
                    // The mirror case: a background pixel from any of the draws stays, because set
                    // bits no longer cover it.
                    if (any_clear) p = static_cast<uint32_t>(bg);
                } else {
                    // With two opaque colours each draw covers the one before, so only the last
                    // counts.
                    p = static_cast<uint32_t>(last_set ? fg : bg);
                }
            }
        // Moves to the next character; directions 2 and 3 run left and up, so later characters get
        // smaller coordinates.
        switch (direction) {
            case 0: x += 8 * s; break;
            case 1: y += 8 * s; break;
            case 2: x -= 8 * s; break;
            case 3: y -= 8 * s; break;
        }
    }
    return px;
}

TEST_F(Text, StringsByDirectionScaleAndColours) {
    // Both opaque, each one transparent in turn, and both negative, which must write the
    // foreground as a value.
    struct Colours {
        int fg, bg;
    } colours[] = {{3, 4}, {3, -1}, {-1, 4}, {-5, -2}};
    // Direction 6 stands for the out-of-range values, which expected_text treats as 0.
    for (int direction : {0, 1, 2, 3, 6})
        for (int scale : {1, 2, 3})
            for (const Colours &c : colours) {
                use(150, 150);
                // Something to draw over, so transparent pixels show what they kept.
                kvid_put_string(&fb, "\xDB\xB0", 70, 70, 8, 9, direction, scale);
                // A copy of the canvas with the first string on it; the slots go on writing to the
                // original.
                Canvas before = *canvas;
                EXPECT_EQ(kvid_put_string(&fb, "Aw\xB0", 70, 70, c.fg, c.bg, direction, scale), 1);
                std::vector<uint32_t> want = expected_text(before, "Aw\xB0", 70, 70, c.fg, c.bg, direction, scale);
                // Mismatches are counted so that a fault yields one message per combination
                // instead of one per pixel.
                size_t wrong = 0;
                for (size_t i = 0; i < want.size(); ++i) wrong += want[i] != canvas->px[i];
                EXPECT_EQ(wrong, 0u) << "direction " << direction << " scale " << scale << " colours " << c.fg
                                     << "/" << c.bg;
            }
}

TEST_F(Text, LineEndDrawsTheInverseCircle) {
    // A newline has no control meaning to put_string: it is drawn as the glyph of code 10, at the
    // given position.
    use(20, 20);
    EXPECT_EQ(kvid_put_string(&fb, "\n", 2, 3, 1, 0, 0, 1), 1);
    const unsigned char circle[8] = {0xFF, 0xC3, 0x99, 0xBD, 0xBD, 0x99, 0xC3, 0xFF};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(canvas->at(2 + x, 3 + y), (circle[y] >> (7 - x)) & 1u) << x << "," << y;
    EXPECT_EQ(written_box(), (std::vector<int>{2, 3, 9, 10}));
}

TEST_F(Text, HighBytesAreCodesAbove127) {
    // Where char is signed, 0xDB reads as -37. It must still select code 219, the solid block, so
    // each of the 64 pixels takes the foreground.
    use(20, 20);
    kvid_put_string(&fb, "\xDB", 0, 0, 1, 0, 0, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(canvas->at(x, y), 1u) << x << "," << y;
}

TEST_F(Text, ScaleZeroDrawsNothingAndSucceeds) {
    // Both string functions report success although there is nothing to draw, and an empty string
    // at a normal scale does the same.
    for (int scale : {0, -3}) {
        EXPECT_EQ(kvid_put_string(&fb, "AB", 10, 10, 1, 0, 0, scale), 1);
        EXPECT_EQ(kvid_printf(&fb, 10, 10, 1, 0, 1, scale, "%s", "AB"), 1);
    }
    EXPECT_EQ(kvid_put_string(&fb, "", 10, 10, 1, 0, 0, 1), 1);
    EXPECT_EQ(written_box(), (std::vector<int>{160, 160, -1, -1}));
}

TEST_F(Text, OffTheCanvasIsDropped) {
    use(20, 20);
    // The first glyph fills columns 12 to 19 and loses its top three rows; the other three lie
    // past the right edge. Dropped pixels do not turn the result into a failure.
    EXPECT_EQ(kvid_put_string(&fb, "AAAA", 12, -3, 1, -1, 0, 1), 1);
    Canvas blank(20, 20);
    std::vector<uint32_t> want = expected_text(blank, "AAAA", 12, -3, 1, -1, 0, 1);
    EXPECT_EQ(canvas->px, want);
    // Makes sure the comparison above did not pass merely because nothing was drawn at all.
    EXPECT_NE(canvas->px, blank.px);
}

// Near the ends of the int range nothing wraps round: what lies beyond is
// dropped, and what lies within is drawn.
TEST_F(Text, CoordinatesAtTheEndsOfTheIntRange) {
    const int hi = 2147483647, lo = -hi - 1;
    // In the first case A covers hi - 10 to hi - 3, and B would reach hi + 5, so only its first
    // three columns fit and the box ends at hi.
    struct Case {
        const char *text;
        int direction, scale, x, y;
        int64_t ox, oy;  // the array's corner on the screen
        int64_t x0, y0, x1, y1;  // the written box, on the screen
    } cases[] = {
        {"AB", 0, 1, hi - 10, 5, hi - 19, 0, hi - 10, 5, hi, 12},
        {"AB", 1, 2, 5, hi - 20, 0, hi - 39, 5, hi - 20, 21, hi},
        {"AB", 2, 1, lo + 3, 20, lo, 0, lo, 13, lo + 10, 20},
        {"AB", 3, 3, 2, lo + 20, 0, lo, 2, lo, 27, lo + 43},
        {"A", 0, 3, 4, hi - 2, 0, hi - 39, 4, hi - 2, 27, hi},
        {"A", 2, 1, 4, lo + 2, 0, lo, 4, lo, 11, lo + 2},
    };
    for (const Case &c : cases) {
        use(40, 60);
        // Moves the 40 x 60 array to the end of the range under test, so the part that fits can be
        // recorded.
        canvas->ox = c.ox, canvas->oy = c.oy;
        EXPECT_EQ(kvid_put_string(&fb, c.text, c.x, c.y, 1, 0, c.direction, c.scale), 1);
        std::vector<int> box = written_box();
        // A coordinate that wrapped round would land at the opposite end of the range, far from
        // the array, and be counted here.
        EXPECT_EQ(canvas->outside, 0) << c.text << " direction " << c.direction;
        // The canvas box is turned back into screen coordinates in 64 bits before comparing.
        EXPECT_EQ((std::vector<int64_t>{box[0] + c.ox, box[1] + c.oy, box[2] + c.ox, box[3] + c.oy}),
                  (std::vector<int64_t>{c.x0, c.y0, c.x1, c.y1}))
            << c.text << " direction " << c.direction;
    }
    // Results are held to the int range.
    EXPECT_EQ(kvid_put_byte_pattern(&fb, 0xFF, hi - 3, 0, 1, 0, 0, 1), hi);
    // The unclamped results would be hi + 5 and hi + 16. Both runs miss the last canvas, but
    // canvas_put still returns 1, so the end coordinate is what comes back.
    EXPECT_EQ(kvid_put_byte_pattern(&fb, 0xFF, 0, hi, 1, 0, 3, 2), hi);
}

TEST_F(Text, PrintfFormatsThenDraws) {
    EXPECT_EQ(kvid_printf(&fb, 0, 0, 1, 0, 0, 1, "%d", 42), 1);
    Canvas blank(160, 160);
    EXPECT_EQ(canvas->px, expected_text(blank, "42", 0, 0, 1, 0, 0, 1));
    EXPECT_EQ(written_box(), (std::vector<int>{0, 0, 15, 7}));
}

TEST_F(Text, PrintfCutsAt1023Characters) {
    // Wider than 1023 characters, so the box ends where the text is cut and not at the edge of the
    // canvas: 1023 * 8 - 1 = 8183, while the array goes up to column 8239.
    use(1030 * 8, 8);
    std::string long_text(2000, '\xDB');
    EXPECT_EQ(kvid_printf(&fb, 0, 0, 1, 0, 0, 1, "%s", long_text.c_str()), 1);
    EXPECT_EQ(written_box(), (std::vector<int>{0, 0, 1023 * 8 - 1, 7}));
}

TEST_F(Text, NotInitialisedIsRefused) {
    fb.initialized = 0;
    // The lambdas capture nothing and so convert to plain function pointers, which lets one loop
    // run both calls. The op name is the one expected in the error message.
    struct Case {
        const char *op;
        int (*draw)(kvid *);
    } cases[] = {
        {"kvid_put_string", [](kvid *f) { return kvid_put_string(f, "AB", 0, 0, 1, 0, 0, 1); }},
        {"kvid_printf", [](kvid *f) { return kvid_printf(f, 0, 0, 1, 0, 0, 1, "%d", 42); }},
    };
    for (const Case &c : cases)
        for (kvid *record : {&fb, static_cast<kvid *>(nullptr)}) {
            // Capturing has to begin before the call and is ended by reading the text, so each
            // call's message is checked on its own.
            testing::internal::CaptureStderr();
            int result = c.draw(record);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      std::string("kvid ERROR: (") + c.op + ") FB NOT INITIALIZED\n");
            EXPECT_EQ(result, 0) << c.op;
        }
    // The default canvas is still in place, so this covers all four calls above.
    EXPECT_EQ(written_box(), (std::vector<int>{160, 160, -1, -1}));
}

// ---------------------------------------------------------------------------
// Through the library's own pixel writers, into screen memory.

// Pixel (x, y) of a mode without padding or offsets, decoded from the bytes:
// below 8 bits the leftmost pixel in the low bits, 24 bits low byte first,
// 8, 16 and 32 bits one native unit.
uint32_t stored_pixel(const uint8_t *mem, uint32_t bpp, uint32_t xres, int x, int y) {
    // Counts pixels from the start of memory with no gap between lines. Below 8 bits this also
    // needs lines that end on a byte boundary or run on without padding; 40 pixels fill whole
    // bytes at 1, 2 and 4 bits.
    size_t index = size_t(y) * xres + x;
    if (bpp < 8) {
        size_t per_byte = 8 / bpp;
        // At 2 bits, pixel 5 is in byte 1, shifted down by 2 and masked with 3.
        return (mem[index / per_byte] >> (index % per_byte * bpp)) & ((1u << bpp) - 1);
    }
    const uint8_t *at = mem + index * (bpp / 8);
    if (bpp == 24) return at[0] | at[1] << 8 | at[2] << 16;
    // The bytes are copied into a variable of the right size, which avoids misaligned access and
    // reads them in the host's own order.
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    switch (bpp) {
        case 8: memcpy(&u8, at, 1); return u8;
        case 16: memcpy(&u16, at, 2); return u16;
        default: memcpy(&u32, at, 4); return u32;
    }
}

// One row per depth, pairing the library's writer and reader with two colours that differ and fit,
// so that a value read back can be compared without masking.
struct DepthSlots {
    uint32_t bpp;
    int (*put)(kvid *, int, int, uint32_t);
    uint32_t (*get)(kvid *, int, int);
    uint32_t fg, bg;  // values that fit the depth
} const kDepths[] = {
    {1, kvid_put_pixel__1bit, kvid_get_pixel__1bit, 1, 0},
    {2, kvid_put_pixel__2bit, kvid_get_pixel__2bit, 3, 1},
    {4, kvid_put_pixel__4bit, kvid_get_pixel__4bit, 15, 4},
    {8, kvid_put_pixel__8bit, kvid_get_pixel__8bit, 0xD7, 0x11},
    {16, kvid_put_pixel_16bit, kvid_get_pixel_16bit, 0xFFFF, 0x1234},
    {24, kvid_put_pixel_24bit, kvid_get_pixel_24bit, 0xFFFFFF, 0x123456},
    {32, kvid_put_pixel_32bit, kvid_get_pixel_32bit, 0xFFFFFF, 0x123456},
};

TEST(TextOnScreen, EveryDepth) {
    for (const DepthSlots &d : kDepths)
        for (int bg_transparent = 0; bg_transparent < 2; ++bg_transparent) {
            kvid_test::HandMode mode = kvid_test::hand_mode(d.bpp, 0, 0, 0xA5);
            mode.xres = 40, mode.yres = 24;
            kvid_test::HandRecord screen(mode);
            kvid &fb = screen.fb;
            fb.put_pixel = d.put;
            fb.get_pixel = d.get;
            // Taken before drawing; the expected value of an untouched or transparent pixel comes
            // from this copy.
            const std::vector<uint8_t> old = screen.bytes();
            int bg = bg_transparent ? -1 : static_cast<int>(d.bg);
            EXPECT_EQ(kvid_put_string(&fb, "Ab", 3, 2, static_cast<int>(d.fg), bg, 0, 2), 1);
            size_t wrong = 0;
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 40; ++x) {
                    int t = y - 2, u = x - 3;
                    const uint32_t before = stored_pixel(old.data(), d.bpp, 40, x, y);
                    uint32_t want = before;
                    // Two characters at scale 2 are 32 columns wide and 17 lines high.
                    if (t >= 0 && t < 17 && u >= 0 && u < 32) {
                        const unsigned char *glyph = kvid_fontdata_8x8 + 8 * "Ab"[u / 16];
                        // For u = 19 the character is the second one, and 19 % 16 / 2 = 1 gives
                        // bit 6.
                        const int bit = 7 - u % 16 / 2;
                        // The glyph is drawn twice, the second time a row lower,
                        // which is on top.
                        bool set = (glyph[t == 0 ? 0 : (t - 1) / 2] >> bit) & 1;
                        if (bg_transparent) {
                            // Then the first drawing's foreground shows as well.
                            set = set || (t < 16 && ((glyph[t / 2] >> bit) & 1));
                            want = set ? d.fg : before;
                        } else {
                            want = set ? d.fg : d.bg;
                        }
                    }
                    wrong += stored_pixel(screen.memory(), d.bpp, 40, x, y) != want;
                }
            EXPECT_EQ(wrong, 0u) << d.bpp << " bpp, background " << bg;
        }
}

// With an 8-bit transparency channel every encoded colour has bit 31 set, so
// it counts as transparent: white on black leaves the glyph's background alone.
TEST(TextOnScreen, TransparencyChannelMakesColoursTransparent) {
    kvid_test::HandMode mode = kvid_test::hand_mode(32, 0, 0, 0x33);
    mode.xres = 16, mode.yres = 8;
    kvid_test::HandRecord screen(mode);
    kvid &fb = screen.fb;
    // The channel has to be described before the colours are encoded below, since it is what puts
    // the top eight bits into them.
    fb.var.transp.offset = 24, fb.var.transp.length = 8;
    kvid_get_sizeof_colors(&fb);
    fb.put_pixel = kvid_put_pixel_32bit;
    fb.get_pixel = kvid_get_pixel_32bit;
    uint32_t white = kvid_make_rgb_32bit(&fb, 255, 255, 255), black = kvid_make_rgb_32bit(&fb, 0, 0, 0);
    // These stop the test early if the encoding does not set bit 31, because the drawing check
    // below rests on both colours being negative as ints.
    ASSERT_EQ(white, 0xFFFFFFFFu);
    ASSERT_EQ(black, 0xFF000000u);
    // As ints, white is -1 and black is -16777216. With both negative the foreground is written as
    // a value and the background is kept, the same rule as the -7 and -1 case in ColourRules.
    EXPECT_EQ(kvid_put_string(&fb, "A", 0, 0, static_cast<int>(white), static_cast<int>(black), 0, 1), 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // Columns 8 to 15 lie beside the glyph and must keep their old contents, just like its
            // clear bits.
            bool set = x < 8 && ((kvid_fontdata_8x8[8 * 'A' + y] >> (7 - x)) & 1);
            EXPECT_EQ(stored_pixel(screen.memory(), 32, 16, x, y), set ? white : 0x33333333u) << x << "," << y;
        }
}

}  // namespace
