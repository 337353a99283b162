// Pictures of the screen: rectangles, BMP files of the screen at every depth
// and channel layout, the colour map as a palette, copies and clones.
// Runs on framebuffer records brought up over ordinary memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "hand_record.h"
#include "kvid.h"
#include "kvid_test.h"

namespace {

using kvid_test::Bytes;
using kvid_test::Device;
using kvid_test::Layout;
using kvid_test::HandMode;
using kvid_test::HandRecord;
using kvid_test::Header;
using kvid_test::read_file;
using kvid_test::TempDir;

// A hand-made record with the slots and the screen's largest coordinates
// filled in, as initialisation leaves them.
class Screen {
 public:
    // Brings a hand-made record to the state the tests draw and save from. kvid_set_functions
    // comes last, once the depth, the largest coordinates and the colour map length are in the
    // record. A test that changes the bitfields afterwards has to call it again itself.
    explicit Screen(const HandMode &mode) : record_(mode) {
        fb().max_x = static_cast<int>(mode.xres) - 1;
        fb().max_y = static_cast<int>(mode.yres) - 1;
        // Only depths up to 8 have a colour map here: 16 entries at 4 bpp, 256 at 8 bpp, and a
        // length of 0 above that.
        fb().cmap.len = mode.bpp <= 8 ? 1u << mode.bpp : 0;
        kvid_set_functions(&fb());
    }
    // The reference points into this object, so it must not outlive the Screen it came from.
    kvid &fb() { return record_.fb; }
    // Returned by value: a test can keep the result as a snapshot and compare it with a later call
    // after the memory has changed.
    Bytes bytes() const { return record_.bytes(); }

 private:
    HandRecord record_;
};

// Sets these four fields only. A test that needs a virtual size, an offset or a shortened mapping
// fills in those fields on the result.
HandMode mode(uint32_t bpp, uint32_t xres, uint32_t yres, bool bgr = false) {
    HandMode m;
    m.bpp = bpp;
    m.xres = xres;
    m.yres = yres;
    m.bgr = bgr;
    return m;
}

// The last two members, height and then width, start at 0 and are filled in by kvid_fix_rectangle,
// which a save also applies to the caller's rectangle.
kvid_rectangle rect(int x1, int y1, int x2, int y2) { return kvid_rectangle{x1, y1, x2, y2, 0, 0}; }

// The expected values fix the order of the steps: negative corners are replaced first (0 for x1
// and y1, the maximum for x2 and y2), then the corners are sorted, then the far edge is clipped.
// So x 900..-1 becomes 900..799, is sorted to 799..900 and clipped to 799..799, width 1. The near
// edge is not clipped: 900..950 ends as 900..799 with width 799 - 900 + 1 = -100, and callers
// recognise an area off the screen by a size below 1.
TEST(FixRectangle, NormalisesAndClips) {
    struct Case {
        kvid_rectangle in;
        int max_x, max_y;
        kvid_rectangle out;
    } cases[] = {
        {rect(-5, -5, -1, -1), 799, 599, {0, 0, 799, 599, 600, 800}},
        {rect(50, 40, 10, 20), 799, 599, {10, 20, 50, 40, 21, 41}},
        {rect(900, 0, 950, 10), 799, 599, {900, 0, 799, 10, 11, -100}},
        {rect(900, 0, -1, -1), 799, 599, {799, 0, 799, 599, 600, 1}},
        {rect(0, 700, 5, 650), 799, 599, {0, 650, 5, 599, -50, 6}},
        {rect(3, 4, 3, 4), 799, 599, {3, 4, 3, 4, 1, 1}},
        {rect(-1, -1, -1, -1), 0, 0, {0, 0, 0, 0, 1, 1}},
    };
    for (const Case &c : cases) {
        // The rectangle is fixed in place, so a copy is used and c.in keeps the original corners
        // for the trace message.
        kvid_rectangle r = c.in;
        kvid_fix_rectangle(&r, c.max_x, c.max_y);
        SCOPED_TRACE(testing::Message() << c.in.x1 << "," << c.in.y1 << "," << c.in.x2 << "," << c.in.y2);
        EXPECT_EQ(r.x1, c.out.x1);
        EXPECT_EQ(r.y1, c.out.y1);
        EXPECT_EQ(r.x2, c.out.x2);
        EXPECT_EQ(r.y2, c.out.y2);
        EXPECT_EQ(r.height, c.out.height);
        EXPECT_EQ(r.width, c.out.width);
    }
}

// A component as a channel of `length` bits shows it, widened back to 8
// bits by repeating its top bits.
uint8_t shown(uint32_t c, uint32_t length) {
    // Keeps the top bits, as packing into a narrower channel does: 0x84 in 5 bits is 16.
    const uint32_t q = c >> (8 - length);
    // With 5 bits, 16 becomes 16 << 3 | 16 >> 2 = 0x84, and 31 becomes 0xFF, so full intensity
    // stays full. The second shift needs a length of at least 4; at 8 bits the value passes
    // through unchanged.
    return static_cast<uint8_t>(length >= 8 ? q : q << (8 - length) | q >> (2 * length - 8));
}

// A different step per column and per row, wrapped to 24 bits, so swapped axes or swapped channels
// show up as wrong colours. (0, 0) gives 0x0A0B0C, (1, 0) gives 0x352A49 and (0, 1) gives
// 0x1D3853.
uint32_t colour_at(int x, int y) {
    return (static_cast<uint32_t>(x) * 0x2B1F3Du + static_cast<uint32_t>(y) * 0x132D47u + 0x0A0B0Cu) & 0xFFFFFF;
}

// The three file bytes blue, green, red of pixel (x, y) of a 24-bit file.
std::vector<uint8_t> file_pixel(const Bytes &file, int x, int y) {
    const Header h = Header::parse(file);
    // File rows are padded to a multiple of four bytes: 5 pixels are 15 bytes and take 16, 7
    // pixels are 21 and take 24.
    const size_t line = (static_cast<size_t>(h.width) * 3 + 3) / 4 * 4;
    // y counts from the top of the picture while the file stores the bottom row first, so y = 0 is
    // the last row in the file.
    const size_t at = h.image_offset + line * static_cast<size_t>(h.height - 1 - y) + 3 * static_cast<size_t>(x);
    // at() throws when the index lies outside the file, so a file that is too short fails the test
    // instead of being read past its end.
    return {file.at(at), file.at(at + 1), file.at(at + 2)};
}

// Draws through make_rgb and put_pixel, saves, and compares the file with shown(), which works out
// the loss of the narrower channels without using the library.
TEST(SaveScreen, TrueColourAtEveryDepthAndLayout) {
    struct Case {
        uint32_t bpp;
        bool bgr;
        uint32_t red_bits, green_bits, blue_bits;
    } cases[] = {
        {15, false, 5, 5, 5}, {15, true, 5, 5, 5}, {16, false, 5, 6, 5}, {16, true, 5, 6, 5},
        {24, false, 8, 8, 8}, {24, true, 8, 8, 8}, {32, false, 8, 8, 8}, {32, true, 8, 8, 8},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << (c.bgr ? " BGR" : " RGB"));
        Screen s(mode(c.bpp, 7, 5, c.bgr));
        kvid &fb = s.fb();
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 7; x++) {
                const uint32_t rgb = colour_at(x, y);
                fb.put_pixel(&fb, x, y, fb.make_rgb(&fb, rgb >> 16, rgb >> 8 & 0xFF, rgb & 0xFF));
            }
        // The whole screen, an inner area of 5 x 3 and the last pixel alone. Their rows end in 3,
        // 1 and 1 bytes of padding.
        const kvid_rectangle rects[] = {rect(-1, -1, -1, -1), rect(1, 1, 5, 3), rect(6, 4, 6, 4)};
        // r is a copy because the save normalises it in place. After the call it holds the real
        // corners and sizes, which the checks below use, also for the rectangle given as -1.
        for (kvid_rectangle r : rects) {
            const std::string path = dir.file("screen.bmp");
            ASSERT_EQ(bmp_save_kvid_area_as(&fb, path.c_str(), &r), 1);
            const Bytes file = read_file(path);
            const Header h = Header::parse(file);
            EXPECT_EQ(h.bpp, 24);
            EXPECT_EQ(h.width, r.width);
            EXPECT_EQ(h.height, r.height);
            const uint32_t line = (static_cast<uint32_t>(r.width) * 3 + 3) / 4 * 4;
            EXPECT_EQ(h.image_size, line * static_cast<uint32_t>(r.height));
            // 54 is the file header of 14 bytes and the info header of 40. This has to be an
            // ASSERT, since the loops below index the file by these sizes.
            ASSERT_EQ(file.size(), 54 + h.image_size);
            for (int y = r.y1; y <= r.y2; y++)
                for (int x = r.x1; x <= r.x2; x++) {
                    const uint32_t rgb = colour_at(x, y);
                    const std::vector<uint8_t> want = {shown(rgb & 0xFF, c.blue_bits), shown(rgb >> 8 & 0xFF, c.green_bits),
                                                       shown(rgb >> 16, c.red_bits)};
                    // The file starts at the rectangle's own corner, so screen coordinates are
                    // moved by (x1, y1) before the lookup.
                    ASSERT_EQ(file_pixel(file, x - r.x1, y - r.y1), want) << x << "," << y;
                }
            // The padding is zero.
            for (int row = 0; row < r.height; row++)
                for (uint32_t p = static_cast<uint32_t>(r.width) * 3; p < line; p++)
                    EXPECT_EQ(file[54 + row * line + p], 0) << "row " << row;
        }
    }
}

TEST(SaveScreen, EveryFifteenAndSixteenBitValueAsItsChannels) {
    // 256 x 256 pixels hold every 16-bit value once: each channel byte in
    // the file is the one the decoder gives, on the whole screen and on a row.
    TempDir dir;
    // At 15 bpp the top bit belongs to no channel, but values with that bit set are stored too, so
    // the masks have to keep it out of the colours.
    for (uint32_t bpp : {15u, 16u})
        for (bool bgr : {false, true}) {
            SCOPED_TRACE(testing::Message() << bpp << (bgr ? " BGR" : " RGB"));
            Screen s(mode(bpp, 256, 256, bgr));
            kvid &fb = s.fb();
            for (int y = 0; y < 256; y++)
                for (int x = 0; x < 256; x++) fb.put_pixel(&fb, x, y, static_cast<uint32_t>(y * 256 + x));
            // Moving the value up by 8 first lets a single right shift bring a channel to the top
            // of a byte, even one that starts at bit 0. The top bits are then repeated below: a
            // 5-bit 16 stands as 0x80, 0x80 >> 5 is 4, and the result is 0x84.
            auto channel = [](uint32_t v, uint32_t mask, uint32_t shift, uint32_t length) {
                const uint32_t c = mask & ((v << 8) >> shift);
                return static_cast<uint8_t>(c | (c & ~((1u << length) - 1)) >> length);
            };
            // The second rectangle is row 77 alone, which holds the values 0x4D00 to 0x4DFF.
            const kvid_rectangle rects[] = {rect(-1, -1, -1, -1), rect(0, 77, 255, 77)};
            for (kvid_rectangle r : rects) {
                const std::string path = dir.file("all.bmp");
                ASSERT_EQ(bmp_save_kvid_area_as(&fb, path.c_str(), &r), 1);
                const Bytes file = read_file(path);
                // A row of 256 pixels is 768 bytes, already a multiple of four, so there is no
                // padding to count.
                ASSERT_EQ(file.size(), 54u + 768u * static_cast<uint32_t>(r.height));
                for (int y = r.y1; y <= r.y2; y++)
                    for (int x = 0; x < 256; x++) {
                        const uint32_t v = static_cast<uint32_t>(y * 256 + x);
                        const std::vector<uint8_t> want = {channel(v, fb.blue_mask, fb.blue_shift, fb.var.blue.length),
                                                           channel(v, fb.green_mask, fb.green_shift, fb.var.green.length),
                                                           channel(v, fb.red_mask, fb.red_shift, fb.var.red.length)};
                        ASSERT_EQ(file_pixel(file, x, y - r.y1), want) << x << "," << y;
                    }
            }
        }
}

TEST(SaveScreen, RowsOfEveryLengthAndLargePicturesAsTheDecoderGives) {
    // Rows of one pixel, of odd lengths, of a chunk of 256 and one more, and
    // a picture larger than one write; layouts with loops of their own and
    // others. Every byte of the pixel array is what the channel decoder gives
    // for the screen's memory, padding zeros included.
    struct Field {
        // In the order of the first two members of the framebuffer's bitfields, into which they
        // are copied below.
        uint32_t offset, length;
    };
    struct Case {
        const char *name;
        uint32_t bpp;
        Field red, green, blue;
    } cases[] = {
        {"5-6-5", 16, {11, 5}, {5, 6}, {0, 5}},  {"5-6-5 BGR", 16, {0, 5}, {5, 6}, {11, 5}},
        {"5-5-5", 15, {10, 5}, {5, 5}, {0, 5}},  {"5-5-5 BGR", 15, {0, 5}, {5, 5}, {10, 5}},
        {"4-4-4", 16, {8, 4}, {4, 4}, {0, 4}},   {"green on top", 16, {0, 5}, {10, 6}, {5, 5}},
        {"8-8-8", 32, {16, 8}, {8, 8}, {0, 8}},  {"8-8-8 BGR", 32, {0, 8}, {8, 8}, {16, 8}},
        {"8-8-8 24", 24, {16, 8}, {8, 8}, {0, 8}},
    };
    struct Size {
        uint32_t width, height;
        // Starting at column 1 leaves 256 or 1000 pixels in a row and makes reading begin away
        // from the start of the memory row.
        int x1;  // the rectangle's left column; its right one is the last
    } sizes[] = {{1, 1, 0}, {3, 2, 0}, {257, 3, 0}, {257, 3, 1}, {1001, 100, 0}, {1001, 100, 1}};
    TempDir dir;
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The generator
    // runs on across the cases, so adding or moving a case changes the pictures of those after it.
    std::mt19937 rng(7);
    for (const Case &c : cases)
        for (const Size &z : sizes) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << z.width << " x " << z.height << " from " << z.x1);
            Screen s(mode(c.bpp, z.width, z.height));
            kvid &fb = s.fb();
            // The layouts in the table go beyond what mode() can ask for, so the bitfields are
            // written straight into the record.
            fb.var.red = {c.red.offset, c.red.length, 0};
            fb.var.green = {c.green.offset, c.green.length, 0};
            fb.var.blue = {c.blue.offset, c.blue.length, 0};
            // Screen's constructor prepared the record for the layout of mode(), so both calls are
            // needed again after the bitfields change. Without them the masks, shifts and slots
            // could still belong to the old layout.
            kvid_get_sizeof_colors(&fb);
            kvid_set_functions(&fb);
            // Random bytes also fill the bits that belong to no channel, such as the top four of
            // 4-4-4 or the top byte at 32 bpp. The file must not show them.
            for (size_t i = 0; i < fb.fix.smem_len; i++) fb.mem[i] = static_cast<uint8_t>(rng());
            // Above 16 bpp a channel is a whole byte and is only shifted down and masked. At 15
            // and 16 bpp it is brought to the top of a byte and its top bits are repeated below: a
            // 4-bit 0xA gives 0xA0 | 0x0A = 0xAA.
            auto channel = [&fb](uint32_t v, uint32_t mask, uint32_t shift, uint32_t offset, uint32_t length) {
                if (fb.var.bits_per_pixel > 16) return static_cast<uint8_t>((v >> offset) & mask);
                const uint32_t top = mask & ((v << 8) >> shift);
                return static_cast<uint8_t>(top | top >> length);
            };
            kvid_rectangle r = rect(z.x1, 0, static_cast<int>(z.width) - 1, static_cast<int>(z.height) - 1);
            const uint32_t count = z.width - static_cast<uint32_t>(z.x1);
            const size_t line = (size_t{count} * 3 + 3) / 4 * 4;
            // Starts as zeros and only pixel bytes are written into it, so the comparison expects
            // zero padding as well.
            Bytes want(line * z.height, 0);
            for (uint32_t y = 0; y < z.height; y++)
                for (uint32_t i = 0; i < count; i++) {
                    const uint32_t v = fb.get_pixel(&fb, z.x1 + static_cast<int>(i), static_cast<int>(y));
                    // Screen row 0 goes to the last row of the array, as the file stores rows from
                    // the bottom up.
                    uint8_t *to = &want[line * (z.height - 1 - y) + 3 * i];
                    to[0] = channel(v, fb.blue_mask, fb.blue_shift, fb.var.blue.offset, fb.var.blue.length);
                    to[1] = channel(v, fb.green_mask, fb.green_shift, fb.var.green.offset, fb.var.green.length);
                    to[2] = channel(v, fb.red_mask, fb.red_shift, fb.var.red.offset, fb.var.red.length);
                }
            const std::string path = dir.file("rows.bmp");
            ASSERT_EQ(bmp_save_kvid_area_as(&fb, path.c_str(), &r), 1);
            const Bytes file = read_file(path);
            // std::mismatch reads as many bytes from the file as want holds, so the size must be
            // settled before it runs.
            ASSERT_EQ(file.size(), 54 + want.size());
            // One index is compared instead of single bytes: the largest picture has 100 rows of
            // 3004 bytes, and a fault would otherwise report a flood of failures.
            const size_t differ =
                std::mismatch(want.begin(), want.end(), file.begin() + 54).first - want.begin();
            EXPECT_EQ(differ, want.size()) << "first differing byte of the pixel array";
        }
}

// With blue in the lowest byte and red in the highest, a 24-bit pixel in memory already has the
// file's order of blue, green, red. The file rows must therefore equal the screen rows byte for
// byte.
TEST(SaveScreen, TwentyFourBitsRedAtSixteenIsTheMemory) {
    TempDir dir;
    Screen s(mode(24, 4, 3));
    kvid &fb = s.fb();
    // The colour goes in as the raw pixel value, without make_rgb, because this layout places the
    // channels exactly as colour_at does.
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) fb.put_pixel(&fb, x, y, colour_at(x, y));
    ASSERT_EQ(bmp_save_kvid_as(&fb, dir.file("s.bmp").c_str()), 1);
    const Bytes file = read_file(dir.file("s.bmp"));
    ASSERT_EQ(file.size(), 54u + 36);
    // Rows of 12 bytes with no padding, the bottom row first.
    for (int y = 0; y < 3; y++)
        EXPECT_EQ(Bytes(file.begin() + 54 + 12 * (2 - y), file.begin() + 54 + 12 * (3 - y)),
                  Bytes(fb.screen[y], fb.screen[y] + 12))
            << "row " << y;
}

TEST(SaveScreen, SixteenBitRectangleLayout) {
    TempDir dir;
    Screen s(mode(16, 20, 16));
    kvid &fb = s.fb();
    fb.put_pixel(&fb, 10, 11, 0xF800);  // all five red bits
    fb.put_pixel(&fb, 11, 11, 0x8000);  // only the top red bit
    kvid_rectangle r = rect(10, 10, 14, 11);
    ASSERT_EQ(bmp_save_kvid_area_as(&fb, dir.file("r.bmp").c_str(), &r), 1);
    const Bytes file = read_file(dir.file("r.bmp"));
    const Header h = Header::parse(file);
    EXPECT_EQ(h.width, 5);
    EXPECT_EQ(h.height, 2);
    // Five pixels are 15 bytes, padded to 16, times two rows. With the 54 header bytes the file
    // has 86.
    EXPECT_EQ(h.image_size, 32u);
    EXPECT_EQ(h.file_size, 86u);
    ASSERT_EQ(file.size(), 86u);
    // Row 11 is the bottom row: stored first. 15 pixel bytes, 1 zero.
    const Bytes first(file.begin() + 54, file.begin() + 70);
    // Full red widens to 0xFF. The top bit alone is 16 of 31 and widens to 0x80 | 0x04 = 0x84.
    // Three black pixels and the padding byte follow.
    EXPECT_EQ(first, (Bytes{0, 0, 0xFF, 0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SaveScreen, ImageOfABitmapOfAnotherDepthIsRefused) {
    // The pixels written are encoded by the screen's depth (24 bits above 8);
    // a bitmap whose header says another depth has rows of another length,
    // so nothing may be encoded into them or written under its header.
    struct Case {
        uint32_t screen_bpp;
        // Equal depths do not help by themselves: the 32 bpp screen is refused a 32 bpp bitmap
        // because its pixels would be written as 24 bits.
        int bitmap_bpp;
    } cases[] = {{24, 8}, {32, 1}, {16, 4}, {4, 1}, {8, 24}, {32, 32}, {4, 8}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.screen_bpp << " bpp screen, " << c.bitmap_bpp << " bpp bitmap");
        Screen s(mode(c.screen_bpp, 20, 6));
        kvid &fb = s.fb();
        // A row of set pixels inside the area, so there is something to encode if the refusal does
        // not happen.
        for (int x = 0; x < 20; x++) fb.put_pixel(&fb, x, 2, 0xFFFFFFFFu);
        kvid_rectangle r = rect(0, 0, 18, 5);
        // Has to come before bmp_init, which takes the width and height that this call works out:
        // 19 x 6.
        kvid_fix_rectangle(&r, fb.max_x, fb.max_y);
        bmp b = kvid_test::blank_bmp();
        bmp_init(&b, r.width, r.height, c.bitmap_bpp);
        const std::string path = dir.file("image.bmp");
        ASSERT_EQ(bmp_open_for_write(&b, path.c_str()), 1);
        EXPECT_EQ(bmp_write_image_from_kvid(&fb, &b, &r), 0);
        // The file was opened by bmp_open_for_write, and the refused write leaves closing it to
        // the test. The size is read only after that.
        close(b.fd);
        EXPECT_EQ(read_file(path).size(), 0u) << "nothing written";
        bmp_free(&b);
    }
}

TEST(SaveScreen, PaletteDepths) {
    TempDir dir;
    struct Case {
        uint32_t bpp;
        int width;
        std::vector<uint32_t> pixels;  // row 0 from x 0
        // At 4 bpp two pixels share a byte, the left one in the high half: 1, 2, 3, A, F become 12
        // 3A F0, with the unused half zero, and one more byte pads the row to four.
        Bytes row;                     // the file's row, padding included
    } cases[] = {
        {8, 3, {7, 200, 255}, {7, 200, 255, 0}},
        {4, 5, {1, 2, 3, 0xA, 0xF}, {0x12, 0x3A, 0xF0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bpp);
        Screen s(mode(c.bpp, 8, 2));
        kvid &fb = s.fb();
        // Three different ramps, so an exchange of red, green and blue in the palette is noticed.
        for (uint32_t i = 0; i < 256; i++) {
            // Times 257 puts the same value into both bytes of the 16-bit component: 200 becomes
            // 0xC8C8, whose high byte is 200 again.
            fb.red[i] = static_cast<uint16_t>(i * 257);
            fb.green[i] = static_cast<uint16_t>((255 - i) * 257);
            fb.blue[i] = static_cast<uint16_t>((i * 37 & 0xFF) * 256);
        }
        for (size_t x = 0; x < c.pixels.size(); x++) fb.put_pixel(&fb, static_cast<int>(x), 0, c.pixels[x]);
        kvid_rectangle r = rect(0, 0, c.width - 1, 0);
        ASSERT_EQ(bmp_save_kvid_area_as(&fb, dir.file("p.bmp").c_str(), &r), 1);
        const Bytes file = read_file(dir.file("p.bmp"));
        const Header h = Header::parse(file);
        // The palette is written in full, whatever the picture uses: 16 entries at 4 bpp and 256
        // at 8 bpp. At four bytes each they move the pixels to offset 118 or 1078.
        const uint32_t entries = 1u << c.bpp;
        EXPECT_EQ(h.bpp, c.bpp);
        EXPECT_EQ(h.colors_used, entries);
        EXPECT_EQ(h.image_offset, 54 + 4 * entries);
        ASSERT_EQ(file.size(), 54 + 4 * entries + 4);
        for (uint32_t i = 0; i < entries; i++) {
            const Bytes entry(file.begin() + 54 + 4 * i, file.begin() + 58 + 4 * i);
            // Palette entries are stored as blue, green, red and a zero byte.
            const Bytes want = {static_cast<uint8_t>(kvid_get_b_from_cmap_index(&fb, i)),
                                static_cast<uint8_t>(kvid_get_g_from_cmap_index(&fb, i)),
                                static_cast<uint8_t>(kvid_get_r_from_cmap_index(&fb, i)), 0};
            ASSERT_EQ(entry, want) << "entry " << i;
        }
        if (c.bpp == 8) {
            // Checked against a plain number as well, because the loop above takes its expected
            // values from the library's own getters and would miss a fault shared by both.
            EXPECT_EQ(file[54 + 4 * 200 + 2], 200) << "red of entry 200";
        }
        EXPECT_EQ(Bytes(file.end() - 4, file.end()), c.row);
    }
}

TEST(SaveScreen, OneAndTwoBitScreensAreRefusedBeforeTheFile) {
    TempDir dir;
    for (uint32_t bpp : {1u, 2u}) {
        SCOPED_TRACE(bpp);
        Screen s(mode(bpp, 16, 2));
        const std::string path = dir.file("low.bmp");
        // An older file of known content shows that the refusal comes before the path is opened
        // for writing, which would have cut it to nothing.
        kvid_test::write_file(path, Bytes(70, 0x33));
        testing::internal::CaptureStderr();
        EXPECT_EQ(bmp_save_kvid_as(&s.fb(), path.c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\nkvid ERROR: (bmp_save_kvid_area_as) " + path + ": " + std::to_string(bpp) +
                      " bpp screens are not saved");
        EXPECT_EQ(read_file(path), Bytes(70, 0x33));
    }
}

TEST(SaveScreen, RefusalsLeaveNoFile) {
    TempDir dir;
    Screen s(mode(32, 8, 6));
    const std::string path = dir.file("keep.bmp");
    kvid_test::write_file(path, Bytes(100, 0x55));
    // Just right of the 8 x 6 screen, just below it, and beyond both edges.
    const kvid_rectangle beyond[] = {rect(8, 0, 20, 5), rect(0, 6, 7, 9), rect(100, 100, 200, 200)};
    for (kvid_rectangle r : beyond) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(bmp_save_kvid_area_as(&s.fb(), path.c_str(), &r), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\nkvid ERROR: (bmp_save_kvid_area_as) " + path + ": the area lies outside the screen");
        // Even when refused, the call leaves the fixed rectangle behind, with at least one side
        // below 1: columns 8..20 are clipped to 8..7, width 0.
        EXPECT_LT(r.width < r.height ? r.width : r.height, 1);
        EXPECT_EQ(read_file(path), Bytes(100, 0x55)) << "the old file is untouched";
    }
    EXPECT_FALSE(kvid_test::file_exists(dir.file("none.bmp")));
    // One pixel past the last column but one: 9..9 is clipped to 9..7, width -1. Here the path
    // does not exist yet, so the refusal must not create it either.
    kvid_rectangle r = rect(9, 0, 9, 0);
    EXPECT_EQ(bmp_save_kvid_area_as(&s.fb(), dir.file("none.bmp").c_str(), &r), 0);
    EXPECT_FALSE(kvid_test::file_exists(dir.file("none.bmp")));

    s.fb().initialized = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_save_kvid_as(&s.fb(), dir.file("none.bmp").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: (bmp_save_kvid_area_as) FB NOT INITIALIZED");
    EXPECT_FALSE(kvid_test::file_exists(dir.file("none.bmp")));
    // Put back for the last check, which has to get past the test for initialisation to reach the
    // failing open.
    s.fb().initialized = 1;

    testing::internal::CaptureStderr();
    // The directory is missing, so the open itself fails and the message carries the system's
    // reason.
    EXPECT_EQ(bmp_save_kvid_as(&s.fb(), dir.file("no/dir.bmp").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: opening bmp file for writing failed: No such file or directory\n");
}

TEST(SaveScreen, TruncatesAnOlderLongerFile) {
    TempDir dir;
    Screen s(mode(8, 4, 2));
    const std::string path = dir.file("old.bmp");
    kvid_test::write_file(path, Bytes(5000, 0x55));
    ASSERT_EQ(bmp_save_kvid_as(&s.fb(), path.c_str()), 1);
    // The headers, 256 palette entries of four bytes and two rows of four pixels. Nothing of the
    // 5000 older bytes may remain behind them.
    EXPECT_EQ(read_file(path).size(), 54u + 1024 + 8);
}

TEST(PaletteFromScreen, CopiesTheColourMap) {
    Screen s(mode(8, 4, 2));
    kvid &fb = s.fb();
    // The palette takes the high byte of each 16-bit component: 0xFF00, 0x8000 and 0 give
    // 0xFF8000.
    fb.red[3] = 65280;
    fb.green[3] = 32768;
    fb.blue[3] = 0;
    fb.red[9] = fb.green[9] = fb.blue[9] = 0xFFFF;
    fb.red[5] = fb.green[5] = fb.blue[5] = 0x8000;
    // A described bitmap without storage gets its storage made.
    bmp b = kvid_test::blank_bmp();
    bmp_init(&b, 3, 3, 8);
    // Frees the storage but keeps the description, which is the state the call below has to cope
    // with.
    bmp_free(&b);
    EXPECT_EQ(bmp_palette_from_kvid(&fb, &b), 1);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.palette[3], 0xFF8000u);
    EXPECT_EQ(b.palette[9], 0xFFFFFFu);
    // white and gray are indices into the palette, not colours: entry 9 is 0xFFFFFF and entry 5 is
    // 0x808080.
    EXPECT_EQ(b.white, 9u);
    EXPECT_EQ(b.gray, 5u);
    bmp_free(&b);

    bmp wide = kvid_test::blank_bmp();
    bmp_init(&wide, 2, 2, 24);
    // A marker value: it must still be there after the refusal, which shows that the bitmap was
    // not touched.
    wide.white = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_palette_from_kvid(&fb, &wide), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: (bmp_palette_from_kvid) BITMAP HAS NO PALETTE");
    EXPECT_EQ(wide.white, 1u);
    bmp_free(&wide);
}

TEST(BitmapFromScreen, EveryPixelIncludingTheLastRowAndColumn) {
    for (uint32_t bpp : {1u, 4u, 8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(bpp);
        Screen s(mode(bpp, 9, 4));
        kvid &fb = s.fb();
        // Shifting a 32-bit value by 32 is undefined in C++, so the full mask for 32 bpp is
        // written out.
        const uint32_t mask = bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
        // The multiplication spreads the 24-bit colours over 32 bits, so the top byte at 32 bpp is
        // used too. The mask keeps the values within the depth; at 1 bpp what is left is the
        // parity of x + y, a checkerboard.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 9; x++) fb.put_pixel(&fb, x, y, (colour_at(x, y) * 2654435761u) & mask);
        // Entry 1 exists even at 1 bpp. Setting its red keeps the palette check below from passing
        // on two black entries.
        fb.red[1] = 0xFF00;
        bmp b = kvid_test::blank_bmp();
        EXPECT_EQ(bmp_from_kvid(&fb, &b), 1);
        EXPECT_EQ(b.width, 9);
        EXPECT_EQ(b.height, 4);
        EXPECT_EQ(b.bpp, bpp);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 9; x++) ASSERT_EQ(b.get_pixel(&b, x, y), fb.get_pixel(&fb, x, y)) << x << "," << y;
        if (bpp <= 8) {
            EXPECT_EQ(b.palette[1], kvid_get_r_from_cmap_index(&fb, 1) << 16);
            EXPECT_NE(b.palette[1], 0u);
        }
        bmp_free(&b);
    }
}

// Ignores the memory and returns 1 at (0, 0), 2 at (1, 0) and 11 at (0, 1). The values are
// nonzero, fit in 8 bits on the small screen used, and differ from the memory's 11, 48 and so on,
// so copied rows are noticed.
uint32_t reader_of_a_program(kvid *, int x, int y) { return static_cast<uint32_t>(x + 10 * y + 1); }

TEST(BitmapFromScreen, RowsAsTheScreensReaderSeesThem) {
    // Whole rows may be copied at once only where the screen's reader would
    // give the same values: a panned page, a wider virtual row, a mapping that
    // ends inside a row, a record not initialised, a reader of the program's own.
    struct Case {
        const char *what;
        HandMode mode;
        bool initialized, own_reader;
    };
    // Takes the visible size, the virtual size, the vertical offset and the length of the mapping
    // in bytes, in that order.
    auto with = [](uint32_t bpp, uint32_t xres, uint32_t yres, uint32_t xres_virtual, uint32_t yres_virtual,
                   uint32_t yoffset, size_t bytes) {
        HandMode m = mode(bpp, xres, yres);
        m.xres_virtual = xres_virtual;
        m.yres_virtual = yres_virtual;
        m.yoffset = yoffset;
        m.bytes = bytes;
        return m;
    };
    // The cut mappings end inside a pixel or a row: 43 bytes at 24 bpp hold two rows of 18, two
    // pixels and one stray byte. In the panned case 56 bytes are three rows of 16 and half a row,
    // so with an offset of 2 the second visible row is half there and the third lies wholly
    // outside.
    const Case cases[] = {
        {"8 bpp, page panned down", with(8, 9, 4, 0, 9, 3, 0), true, false},
        {"16 bpp, virtual rows wider", with(16, 5, 3, 7, 0, 0, 0), true, false},
        {"24 bpp, mapping ends in the third row", with(24, 6, 4, 0, 0, 0, 6 * 3 * 2 + 7), true, false},
        {"32 bpp, mapping ends in the second row", with(32, 4, 3, 0, 0, 0, 4 * 4 + 6), true, false},
        {"32 bpp, panned and cut", with(32, 4, 3, 0, 5, 2, 4 * 4 * 3 + 8), true, false},
        {"16 bpp, not initialised", with(16, 5, 3, 0, 0, 0, 0), false, false},
        {"8 bpp, the program's own reader", with(8, 9, 4, 0, 0, 0, 0), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Screen s(c.mode);
        kvid &fb = s.fb();
        // Fills the memory directly, not through put_pixel, so rows outside the visible page hold
        // data as well and a copy from the wrong row is seen.
        for (size_t i = 0; i < fb.fix.smem_len; i++) fb.mem[i] = static_cast<uint8_t>(i * 37 + 11);
        fb.initialized = c.initialized;
        // Replaces the slot after Screen has filled it in and before the bitmap is made.
        if (c.own_reader) fb.get_pixel = reader_of_a_program;
        bmp b = kvid_test::blank_bmp();
        EXPECT_EQ(bmp_from_kvid(&fb, &b), 1);
        ASSERT_NE(b.data, nullptr);
        int shown = 0;
        for (int y = 0; y < b.height; y++)
            for (int x = 0; x < b.width; x++) {
                // The slot in the record is the reference, whichever reader it holds. This local
                // count hides the function of the same name inside the loop.
                const uint32_t v = fb.get_pixel(&fb, x, y);
                shown += v != 0;
                ASSERT_EQ(b.get_pixel(&b, x, y), v) << x << "," << y;
            }
        // Guards against an empty comparison: if the reader gave only zeros, a blank bitmap would
        // match it. Only the record that is not initialised is expected to read as zero
        // throughout.
        EXPECT_EQ(shown > 0, c.initialized) << "the case shows something";
        bmp_free(&b);
    }
}

TEST(CloneScreen, BoundedByTheMappingAndTheBitmap) {
    struct Case {
        uint32_t bpp, xres, yres;
    } cases[] = {{8, 8, 3}, {24, 5, 3}, {16, 3, 2}, {32, 4, 2}, {4, 5, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bpp);
        Screen s(mode(c.bpp, c.xres, c.yres));
        kvid &fb = s.fb();
        // The clone is bounded by mem and mem_end, so the expected length comes from them and not
        // from the resolution.
        const size_t mapped = static_cast<size_t>(fb.mem_end - fb.mem);
        for (size_t i = 0; i < mapped; i++) fb.mem[i] = static_cast<uint8_t>(i * 7 + 1);
        // A snapshot of the record's whole buffer, which can reach past the mapping, so writes
        // beyond mem_end would show in the later comparisons.
        const Bytes before = s.bytes();
        bmp b = kvid_test::blank_bmp();
        bmp_clone_kvid(&fb, &b, 1);
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(b.width, static_cast<int>(c.xres));
        // Bitmap rows are padded to four bytes, so the image and the mapping can differ in size: a
        // 24-bit row of 5 pixels has 15 bytes of colour but takes 16 in the bitmap. Only the part
        // both have is compared.
        const size_t copied = b.image_size < mapped ? b.image_size : mapped;
        EXPECT_EQ(memcmp(b.image, fb.mem, copied), 0);
        // The screen changes; the clone puts it back, and nothing past the mapping.
        memset(fb.mem, 0, mapped);
        EXPECT_EQ(bmp_clone_to_kvid(&fb, &b), 1);
        EXPECT_EQ(s.bytes(), before);
        bmp_free(&b);

        bmp empty = kvid_test::blank_bmp();
        bmp_clone_kvid(&fb, &empty, 0);
        // With a last argument of 0 the bitmap is set up but the screen is not copied, so its
        // image stays zero although the screen holds data.
        EXPECT_EQ(std::count(empty.image, empty.image + empty.image_size, 0), static_cast<long>(empty.image_size));
        // A larger bitmap than the mapping writes only the mapping.
        bmp big = kvid_test::blank_bmp();
        // 64 x 64 at 8 bpp is 4096 bytes, far more than the small screens above hold.
        bmp_init(&big, 64, 64, 8);
        bmp_clear(&big, 0xAB);
        EXPECT_EQ(bmp_clone_to_kvid(&fb, &big), 1);
        const Bytes after = s.bytes();
        EXPECT_EQ(std::count(after.begin(), after.begin() + static_cast<long>(mapped), 0xAB), static_cast<long>(mapped));
        // The bytes after the mapping must still be those of the first snapshot, although the
        // bitmap had more to give.
        EXPECT_EQ(Bytes(after.begin() + static_cast<long>(mapped), after.end()),
                  Bytes(before.begin() + static_cast<long>(mapped), before.end()));
        bmp_free(&big);
        bmp_free(&empty);
    }
}

TEST(BitmapFromScreenDeathTest, UnsupportedScreenDepthsEndWith54) {
    for (uint32_t bpp : {2u, 15u}) {
        // EXPECT_EXIT runs the block in a child process, so ending the program there does not end
        // the test run. The pattern ^$ also requires that nothing is printed to stderr.
        EXPECT_EXIT(
            {
                Screen s(mode(bpp, 4, 2));
                bmp b = kvid_test::blank_bmp();
                bmp_from_kvid(&s.fb(), &b);
            },
            testing::ExitedWithCode(54), "^$")
            << bpp;
        // The clone has its own check of the depth, tried separately because the first call never
        // returns.
        EXPECT_EXIT(
            {
                Screen s(mode(bpp, 4, 2));
                bmp b = kvid_test::blank_bmp();
                bmp_clone_kvid(&s.fb(), &b, 1);
            },
            testing::ExitedWithCode(54), "^$")
            << bpp;
    }
}

// ---------------------------------------------------------------------------
// On the virtual framebuffer (and the kernel's, where it takes the mode).

const char *layout_name(Layout l) { return l == Layout::RGB ? "RGB" : l == Layout::BGR ? "BGR" : "kernel"; }

TEST(ScreenshotOfDevice, FilePixelsMatchWhatWasDrawn) {
    struct Case {
        uint32_t bpp;
        Layout layout;
    } cases[] = {
        {8, Layout::RGB},  {16, Layout::RGB},    {16, Layout::BGR},    {24, Layout::RGB},   {24, Layout::BGR},
        {32, Layout::RGB}, {32, Layout::BGR},    {8, Layout::Kernel},  {16, Layout::Kernel}, {24, Layout::Kernel},
        {32, Layout::Kernel},
    };
    // The kernel's console takes no mode smaller than its font.
    const int w = 32, h = 16;
    TempDir dir;
    int ran = 0;
    std::string refused;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bpp " << layout_name(c.layout));
        Device dev(kvid_test::Mode{.xres = w, .yres = h, .bpp = c.bpp, .layout = c.layout});
        // A refused mode is noted and passed over. It matters only if no mode runs at all, when
        // the collected reasons become the text of the skip.
        if (!dev.ok()) {  // the kernel's driver has no such layout
            refused += std::to_string(c.bpp) + " bpp " + layout_name(c.layout) + ": " + dev.why() + "\n";
            continue;
        }
        ran++;
        kvid fb = kvid_test::blank_record();
        ASSERT_EQ(kvid_init_named(&fb, dev.path().c_str(), 2), 1);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint32_t rgb = colour_at(x, y);
                fb.put_pixel(&fb, x, y, fb.make_rgb(&fb, rgb >> 16, rgb >> 8 & 0xFF, rgb & 0xFF));
            }
        const std::string path = dir.file("device.bmp");
        EXPECT_EQ(bmp_save_kvid_as(&fb, path.c_str()), 1);
        // The record is released before the checks, which read the memory and the colour map
        // through dev instead.
        kvid_release(&fb);
        const Bytes file = read_file(path);
        const Header hd = Header::parse(file);
        EXPECT_EQ(hd.width, w);
        EXPECT_EQ(hd.height, h);
        // Asked from the device, because the Kernel layout leaves the bitfields to the driver and
        // the test cannot know them beforehand.
        const fb_var_screeninfo var = dev.var();
        if (c.bpp == 8) {
            // Indices of the 3-3-2 encoding, and the device's own colour map.
            ASSERT_EQ(hd.bpp, 8);
            // Rows of 32 bytes need no padding, so the pixels take exactly w * h bytes after the
            // headers and the palette.
            ASSERT_EQ(file.size(), 54u + 1024 + w * h);
            uint16_t r[256], g[256], b[256];
            dev.cmap(r, g, b, nullptr, 256);
            for (uint32_t i = 0; i < 256; i++)
                ASSERT_EQ(Bytes(file.begin() + 54 + 4 * i, file.begin() + 58 + 4 * i),
                          (Bytes{static_cast<uint8_t>(b[i] >> 8), static_cast<uint8_t>(g[i] >> 8),
                                 static_cast<uint8_t>(r[i] >> 8), 0}))
                    << "entry " << i;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const uint32_t rgb = colour_at(x, y);
                    // The top three bits of red and of green and the top two of blue. For (1, 0)
                    // the colour 0x352A49 gives 0x20 | 0x04 | 0x01 = 0x25.
                    const uint32_t index = (rgb >> 16 & 0xE0) | (rgb >> 8 & 0xE0) >> 3 | (rgb & 0xFF) >> 6;
                    ASSERT_EQ(file[54 + 1024 + static_cast<size_t>(w * (h - 1 - y) + x)], index)
                        << x << "," << y;
                }
            continue;
        }
        ASSERT_EQ(hd.bpp, 24);
        ASSERT_EQ(file.size(), 54u + 3 * w * h);
        const uint8_t *mem = dev.memory();
        // The step between rows is the device's line length, which may be more than the pixels
        // need. The depth is rounded up to whole bytes.
        const uint32_t line = dev.fix().line_length, unit = (c.bpp + 7) / 8;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint32_t rgb = colour_at(x, y);
                // The device shows the colour: its channels, read from the
                // memory as the mode's bitfields describe them.
                uint32_t v = 0;
                // Puts the pixel together with its lowest byte first, whatever its size, without
                // reading past its last byte.
                for (uint32_t i = 0; i < unit; i++) v |= uint32_t{mem[y * line + x * unit + i]} << (8 * i);
                // Leaves the channel at the top of a byte with zeros below. Bits above the channel
                // land at bit 8 or higher and are masked off.
                auto channel = [v](const fb_bitfield &f) { return (v >> f.offset << (8 - f.length)) & 0xFF; };
                // The memory holds just the kept bits, so the expected value has its low bits
                // cleared; the file is compared with the widened value from shown() instead.
                // Checking both tells a drawing fault from a saving fault.
                ASSERT_EQ(channel(var.red), (rgb >> 16) >> (8 - var.red.length) << (8 - var.red.length)) << x << "," << y;
                ASSERT_EQ(channel(var.blue), (rgb & 0xFF) >> (8 - var.blue.length) << (8 - var.blue.length));
                const std::vector<uint8_t> want = {shown(rgb & 0xFF, var.blue.length),
                                                   shown(rgb >> 8 & 0xFF, var.green.length),
                                                   shown(rgb >> 16, var.red.length)};
                ASSERT_EQ(file_pixel(file, x, y), want) << x << "," << y;
            }
    }
    // Reached with ran at 0 only if every mode was refused; a single mode that ran makes the test
    // count.
    if (!ran) GTEST_SKIP() << "the device takes none of these modes:\n" << refused;
}

TEST(ScreenshotOfDevice, KvidVfbWritesTheScreenAProgramLeft) {
    if (Device::kernel_mode() || !kvid_test::native_build())
        GTEST_SKIP() << "kvid-vfb runs programs of this machine on the virtual device";
    struct Case {
        const char *bpp, *layout;
        // 0 means that the colour is not known beforehand and is taken from the palette of the
        // saved file.
        uint32_t white;  // the file's colour of the text
    } cases[] = {{"32", "bgr", 0xFFFFFF}, {"16", "rgb", 0xFFFFFF}, {"24", "kernel", 0xFFFFFF}, {"8", "rgb", 0}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bpp " << c.layout);
        const std::string path = dir.file("shot.bmp");
        auto r = kvid_test::run({kvid_test::tool("kvid-vfb"), "--size", "24x12", "--bpp", c.bpp, "--layout", c.layout,
                                 "--screenshot", path, "--", kvid_test::tool("kvid-text"), "/dev/fb0", "Hi", "3", "2",
                                 "1", "1"});
        EXPECT_EQ(r.status, 1) << r.err;  // kvid-text's own status
        // No message of kvid-vfb's own in the output means that the screenshot itself went
        // through, which the status cannot tell.
        EXPECT_EQ(r.err.find("kvid-vfb"), std::string::npos) << r.err;
        bmp shot = kvid_test::blank_bmp();
        ASSERT_EQ(bmp_from_file(&shot, path.c_str()), 1);
        ASSERT_EQ(shot.width, 24);
        ASSERT_EQ(shot.height, 12);
        // At 8 bpp the text's colour is the palette's white, whatever index it has.
        const uint32_t white = c.white ? c.white : shot.palette[shot.white];
        if (!c.white) {
            // At 8 bpp the nearest entry to white need not be 0xFFFFFF, so only the top three bits
            // of each component are required.
            EXPECT_EQ(white & 0xE0E0E0, 0xE0E0E0u);
        }
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 24; x++) {
                // The text starts at (3, 2), so gx and gy count from its corner. Left of it they
                // are negative, and ch is used only after the range check below.
                const int gx = x - 3, gy = y - 2, ch = gx / 8;
                bool ink = false;
                if (gx >= 0 && gx < 16 && gy >= 0 && gy < 8) {
                    // The font has 8 bytes for a character, one per row from the top, with the
                    // leftmost pixel in the highest bit. The cast keeps the index from going
                    // negative where char is signed.
                    const unsigned char row = kvid_fontdata_8x8[8 * static_cast<unsigned char>("Hi"[ch]) + gy];
                    ink = row >> (7 - gx % 8) & 1;
                }
                // Bitmap row 0 is the screen's bottom row.
                ASSERT_EQ(shot.get_pixel_rgb(&shot, x, 11 - y), ink ? white : 0u) << x << "," << y;
            }
        bmp_free(&shot);
    }
    // The directory does not exist and no program is named, so the failed screenshot alone decides
    // the status and the message.
    auto bad = kvid_test::run({kvid_test::tool("kvid-vfb"), "--size", "8x8", "--bpp", "32", "--screenshot",
                               dir.file("no/such/dir.bmp")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("kvid-vfb: no screenshot of /dev/fb0 in " + dir.file("no/such/dir.bmp") +
                           ": the BMP file could not be written\n"),
              std::string::npos)
        << bad.err;
}

}  // namespace
