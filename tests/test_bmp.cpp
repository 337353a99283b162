// The bitmap record: sizes and storage by depth, the fatal depth paths, the
// per-depth codecs and black, gray and white from the palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bmp_files.h"
#include "kvid.h"

namespace {

// These are the depths the pixel tests run through. 1, 4 and 8 bits store palette indices, while
// 16, 24 and 32 bits store the colour itself.
const int kDepths[] = {1, 4, 8, 16, 24, 32};

// The record is returned by value and carries its pointers along, so the caller owns the storage
// and must release it with bmp_free. bmp_init also runs when storage is refused; the record then
// comes back with data null.
bmp make(int width, int height, int bpp) {
    bmp b = kvid_test::blank_bmp();
    bmp_init(&b, width, height, bpp);
    return b;
}

// The bytes of the storage block: palette followed by the pixel rows.
std::vector<uint8_t> storage(const bmp &b) {
    // This is a copy, so a snapshot taken before a series of calls can be compared with the
    // storage afterwards. The record must have storage: data is read without a null check.
    return std::vector<uint8_t>(b.data, b.data + b.palette_size + b.image_size);
}

// Picks the row view that exists for the depth: rows for 1, 4, 8 and 24 bits, rows16 or rows32 for
// the others. The last line assumes rows32 is set, so a record without storage must not be passed.
const uint8_t *row_start(const bmp &b, int y) {
    if (b.rows) return b.rows[y];
    if (b.rows16) return reinterpret_cast<const uint8_t *>(b.rows16[y]);
    return reinterpret_cast<const uint8_t *>(b.rows32[y]);
}

// The sizes follow the BMP file layout. A line is rounded up to a multiple of 4 bytes: 33 one-bit
// pixels need 5 bytes and give 8. The offset is 54 header bytes plus the palette, so 10x3 at 1 bit
// has 54 + 8 = 62, and 62 + 3 * 4 = 74 bytes in the file.
TEST(BmpInit, HeaderSizesAndRowsByDepth) {
    struct Case {
        int width, height, bpp;
        int bytes_per_line;
        uint32_t image_size;
        int palette_size;
        uint32_t image_offset, file_size, colors;
        int row_stride;  // packed rows
    } cases[] = {
        {10, 3, 1, 4, 12, 8, 62, 74, 2, 2},       {12, 2, 1, 4, 8, 8, 62, 70, 2, 2},
        {33, 1, 1, 8, 8, 8, 62, 70, 2, 5},        {3, 2, 4, 4, 8, 64, 118, 126, 16, 2},
        {9, 2, 4, 8, 16, 64, 118, 134, 16, 5},    {7, 2, 8, 8, 16, 1024, 1078, 1094, 256, 7},
        {3, 2, 16, 8, 16, 0, 54, 70, 0, 6},       {3, 2, 24, 12, 24, 0, 54, 78, 0, 9},
        {4, 2, 24, 12, 24, 0, 54, 78, 0, 12},     {5, 3, 32, 20, 60, 0, 54, 114, 0, 20},
        {0, 4, 8, 0, 0, 1024, 1078, 1078, 256, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bpp);
        bmp b = make(c.width, c.height, c.bpp);
        EXPECT_EQ(b.magic[0], 'B');
        EXPECT_EQ(b.magic[1], 'M');
        EXPECT_EQ(b.header_size, 40u);
        EXPECT_EQ(b.reserved, 0u);
        EXPECT_EQ(b.planes, 1);
        EXPECT_EQ(b.bpp, c.bpp);
        EXPECT_EQ(b.compression, 0u);
        EXPECT_EQ(b.xppm, 2835);
        EXPECT_EQ(b.yppm, 2835);
        EXPECT_EQ(b.bytes_per_line, c.bytes_per_line);
        EXPECT_EQ(b.image_size, c.image_size);
        EXPECT_EQ(b.palette_size, c.palette_size);
        EXPECT_EQ(b.image_offset, c.image_offset);
        EXPECT_EQ(b.file_size, c.file_size);
        EXPECT_EQ(b.colors_used, c.colors);
        EXPECT_EQ(b.colors_important, c.colors);
        ASSERT_NE(b.data, nullptr);
        // Palette and pixels share one block, with the pixels starting directly behind the
        // palette.
        EXPECT_EQ(b.image, b.data + c.palette_size);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(b.palette), c.bpp <= 8 ? b.data : nullptr);
        // Only the depth's view exists.
        EXPECT_EQ(b.rows != nullptr, c.bpp != 16 && c.bpp != 32);
        EXPECT_EQ(b.rows16 != nullptr, c.bpp == 16);
        EXPECT_EQ(b.rows32 != nullptr, c.bpp == 32);
        // In memory the rows follow one another without the file's padding. At 10x3 and 1 bit they
        // start at bytes 0, 2 and 4 of the image, although bytes_per_line is 4 and image_size is
        // 12.
        for (int y = 0; y < c.height; y++) EXPECT_EQ(row_start(b, y), b.image + y * c.row_stride) << "row " << y;
        // The new storage is zero-filled: palette and pixels are defined.
        std::vector<uint8_t> bytes = storage(b);
        // For the bitmap of width 0 the block is the 1024 palette bytes alone, and it still has to
        // exist and be zero.
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size()));
        bmp_free(&b);
    }
}

// Gray is 128 in each channel, encoded for the depth. At 16 bits that is 16 << 11 | 32 << 5 | 16 =
// 0x8410.
TEST(BmpInit, BlackGrayWhiteAboveEightBits) {
    struct Case {
        int bpp;
        uint32_t gray, white;
    } cases[] = {{16, 0x8410, 0xFFFF}, {24, 0x808080, 0xFFFFFF}, {32, 0x808080, 0xFFFFFF}};
    for (const Case &c : cases) {
        bmp b = kvid_test::blank_bmp();
        // A blank record could hold 0 here already; the stale 99 proves that bmp_init writes black
        // itself.
        b.black = 99;
        bmp_init(&b, 3, 2, c.bpp);
        EXPECT_EQ(b.black, 0u) << c.bpp;
        EXPECT_EQ(b.gray, c.gray) << c.bpp;
        EXPECT_EQ(b.white, c.white) << c.bpp;
        bmp_free(&b);
    }
}

TEST(BmpInit, CreateIsTheSameOperation) {
    bmp a = make(11, 3, 4);
    bmp b = kvid_test::blank_bmp();
    // bmp_create hands back the pointer it was given, so the call can be used as an expression.
    EXPECT_EQ(bmp_create(&b, 11, 3, 4), &b);
    EXPECT_EQ(b.image_size, a.image_size);
    EXPECT_EQ(b.bytes_per_line, a.bytes_per_line);
    EXPECT_EQ(b.put_pixel, a.put_pixel);
    EXPECT_EQ(b.get_pixel_rgb, a.get_pixel_rgb);
    bmp_free(&a);
    bmp_free(&b);
}

// The products must be formed in more than 32 bits before they are judged: 0x10000 x 0x10000 at 24
// bits needs 12 GiB, which a 32-bit product would wrap to 0. Negative widths and heights are
// refused in the same way.
TEST(BmpInit, SizesBeyondThirtyTwoBitsGetNoStorage) {
    struct Case {
        int width, height, bpp;
    } cases[] = {
        {1 << 30, 1 << 30, 32}, {0x7FFFFFFF, 2, 32}, {-1, 1, 8}, {4, -1, 8}, {0x10000, 0x10000, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bpp);
        bmp b = make(c.width, c.height, c.bpp);
        EXPECT_EQ(b.data, nullptr);
        // The codecs are installed even when storage is refused, so calls through the pointers
        // return 0 instead of reaching through a null pointer.
        EXPECT_EQ(b.put_pixel(&b, 0, 0, 1), 0);
        EXPECT_EQ(b.get_pixel(&b, 0, 0), 0u);
        bmp_free(&b);
    }
}

using BmpDeathTest = testing::Test;

// Each function that depends on the depth ends the process with its own exit code: 54 from
// bmp_init, 55 from bmp_set_functions and 10 from bmp_malloc. EXPECT_EXIT runs the statement in a
// child process, so the test run itself goes on. The pattern "^$" demands that nothing was written
// to stderr.
TEST(BmpDeathTest, UnsupportedDepthsEndTheProcessSilently) {
    for (int bpp : {2, 15, 0, -8, 64}) {
        EXPECT_EXIT(make(4, 4, bpp), testing::ExitedWithCode(54), "^$") << bpp;
        // The depth is put straight into the record, because going through bmp_init would already
        // end with 54. The field has 16 bits, so -8 arrives as 65528.
        EXPECT_EXIT(
            {
                bmp b = kvid_test::blank_bmp();
                b.bpp = static_cast<uint16_t>(bpp);
                bmp_set_functions(&b);
            },
            testing::ExitedWithCode(55), "^$")
            << bpp;
        // Width and height are set so that the record describes a real picture and the depth alone
        // is the reason to stop.
        EXPECT_EXIT(
            {
                bmp b = kvid_test::blank_bmp();
                b.bpp = static_cast<uint16_t>(bpp);
                b.width = b.height = 4;
                bmp_malloc(&b);
            },
            testing::ExitedWithCode(10), "^$")
            << bpp;
    }
}

// Values that each depth keeps whole: what the reader gives back.
uint32_t depth_mask(int bpp) { return bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }

TEST(BmpPixels, EveryReaderReturnsWhatItsWriterStored) {
    for (int bpp : kDepths) {
        SCOPED_TRACE(bpp);
        // A width of 13 ends inside a byte at 1 and 4 bits, so rows with a partly used last byte
        // are covered too.
        const int w = 13, h = 5;
        bmp b = make(w, h, bpp);
        // x * 7 stays below 131, so no two pixels get the same 32-bit value. The high bits are set
        // as well, and the writer has to drop those its depth can't hold: pixel (0, 0) is written
        // as 0x9E3779B9 and reads back as 0xB9 at 8 bits and 9 at 4 bits.
        auto value = [](int x, int y) { return 0x9E3779B9u * static_cast<uint32_t>(x * 7 + y * 131 + 1); };
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) EXPECT_EQ(b.put_pixel(&b, x, y, value(x, y)), 1);
        // Reading starts after the last write, so a write that damaged a pixel stored earlier
        // shows up here.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) ASSERT_EQ(b.get_pixel(&b, x, y), value(x, y) & depth_mask(bpp)) << x << "," << y;
        bmp_free(&b);
    }
}

TEST(BmpPixels, OutsideTheBitmapOrWithoutStorageNothingHappens) {
    for (int bpp : kDepths) {
        SCOPED_TRACE(bpp);
        bmp b = make(6, 3, bpp);
        // With a nonzero fill, a 0 from a reader outside the bitmap means refusal and can't be
        // mistaken for the content of some neighbouring pixel.
        bmp_clear(&b, 0x5A);
        const std::vector<uint8_t> before = storage(b);
        // Column 6 is the first one outside. At 1 bit it still lies within the row's single byte,
        // so the check has to use the width and not the storage. The huge x would overflow an int
        // if it were multiplied by the bytes per pixel before the check.
        const int spots[][2] = {{6, 0}, {0, 3}, {-1, 0}, {0, -1}, {6, 3}, {0x7FFFFFFF, 1}};
        for (const auto &s : spots) {
            EXPECT_EQ(b.put_pixel(&b, s[0], s[1], 0xFFFFFFFF), 0) << s[0] << "," << s[1];
            EXPECT_EQ(b.get_pixel(&b, s[0], s[1]), 0u) << s[0] << "," << s[1];
            EXPECT_EQ(b.get_pixel_rgb(&b, s[0], s[1]), 0u) << s[0] << "," << s[1];
        }
        EXPECT_EQ(storage(b), before);
        // Confirms that the fill is visible inside. Column 1 matters at 1 bit: 0x5A is 01011010,
        // so column 0 would read 0 and column 1 reads 1.
        EXPECT_NE(b.get_pixel(&b, 1, 2), 0u);
        bmp_free(&b);
        // bmp_free leaves the function pointers in place, so the calls must notice the missing
        // storage themselves.
        EXPECT_EQ(b.put_pixel(&b, 0, 0, 1), 0);
        EXPECT_EQ(b.get_pixel(&b, 0, 0), 0u);
        EXPECT_EQ(b.get_pixel_rgb(&b, 0, 0), 0u);
    }
}

// Called directly on a bitmap of another depth, a writer would address rows
// of another length (the 24-bit writer on a 1-bit bitmap runs far past its
// storage): every writer and reader refuses a bitmap that is not its depth.
TEST(BmpPixels, FunctionsOfAnotherDepthAreRefused) {
    using Put = int (*)(bmp *, int, int, uint32_t);
    using Get = uint32_t (*)(bmp *, int, int);
    // The functions are called by name here, not through the record, since the record holds just
    // the ones that match its depth.
    const struct {
        int bpp;
        Put put;
        Get get;
    } fns[] = {{1, bmp_put_pixel__1bit, bmp_get_pixel__1bit},   {4, bmp_put_pixel__4bit, bmp_get_pixel__4bit},
               {8, bmp_put_pixel__8bit, bmp_get_pixel__8bit},   {16, bmp_put_pixel_16bit, bmp_get_pixel_16bit},
               {24, bmp_put_pixel_24bit, bmp_get_pixel_24bit}, {32, bmp_put_pixel_32bit, bmp_get_pixel_32bit}};
    for (int bpp : kDepths) {
        bmp b = make(8, 2, bpp);
        bmp_clear(&b, 0x5A);
        const std::vector<uint8_t> before = storage(b);
        for (const auto &f : fns) {
            if (f.bpp == bpp) continue;
            SCOPED_TRACE(testing::Message() << f.bpp << "-bit functions on a " << bpp << "-bit bitmap");
            // Pixel (7, 1) lies inside the 8x2 bitmap, so the depth is the sole ground for
            // refusing it.
            EXPECT_EQ(f.put(&b, 7, 1, 0xFFFFFFFF), 0);
            EXPECT_EQ(f.get(&b, 7, 1), 0u);
        }
        EXPECT_EQ(storage(b), before);
        bmp_free(&b);
    }
}

// At 1 bit the leftmost pixel is the highest bit: x = 9 is byte 1, bit 7 - 1 = 6, which gives
// 0x40. At 4 bits an even x takes the high half of the byte. At 24 bits the bytes run blue, green,
// red, so x = 1 fills bytes 3 to 5.
TEST(BmpPixels, WherePixelsLieInTheRow) {
    struct Case {
        int bpp, x;
        uint32_t value;
        std::vector<uint8_t> row;  // the first bytes of row 1 afterwards, from a zero row
    } cases[] = {
        {1, 0, 1, {0x80, 0x00}},
        {1, 9, 1, {0x00, 0x40}},
        {1, 7, 3, {0x01, 0x00}},
        {1, 0, 2, {0x00, 0x00}},  // only bit 0 counts
        {4, 0, 0xA, {0xA0, 0x00}},
        {4, 1, 0xA, {0x0A, 0x00}},
        {4, 3, 0x1F, {0x00, 0x0F}},
        {8, 2, 0x1AB, {0x00, 0x00, 0xAB}},
        {24, 1, 0x112233, {0, 0, 0, 0x33, 0x22, 0x11}},
        {24, 0, 0xFF112233, {0x33, 0x22, 0x11, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bits, x " << c.x);
        bmp b = make(12, 2, c.bpp);
        EXPECT_EQ(b.put_pixel(&b, c.x, 1, c.value), 1);
        // Reads through rows, which exists at the depths in this table; 16 and 32 bits have their
        // own views and are tested separately.
        EXPECT_EQ(std::vector<uint8_t>(b.rows[1], b.rows[1] + c.row.size()), c.row);
        // Row 0 is untouched.
        EXPECT_EQ(std::count(b.rows[0], b.rows[1], 0), b.rows[1] - b.rows[0]);
        bmp_free(&b);
    }
}

// Writing 0 into a field of ones needs the old bits cleared first; a writer that merely ORs its
// value in would leave the pixel set. At 1 bit the byte goes from 0xFF to 0xDF, at 4 bits byte 1
// becomes 0x0F.
TEST(BmpPixels, SubBytePixelsKeepTheirNeighbours) {
    for (int bpp : {1, 4}) {
        SCOPED_TRACE(bpp);
        bmp b = make(8, 1, bpp);
        bmp_clear(&b, 0xFF);
        EXPECT_EQ(b.put_pixel(&b, 2, 0, 0), 1);
        for (int x = 0; x < 8; x++) EXPECT_EQ(b.get_pixel(&b, x, 0), x == 2 ? 0u : depth_mask(bpp)) << x;
        bmp_free(&b);
    }
}

TEST(BmpPixels, WideUnitsInMachineOrder) {
    bmp b16 = make(3, 1, 16);
    // 0x12345 is one bit too wide for the unit, so the top digit is dropped and 0x2345 is stored.
    b16.put_pixel(&b16, 1, 0, 0x12345);
    EXPECT_EQ(b16.rows16[0][1], 0x2345);
    bmp b32 = make(3, 1, 32);
    b32.put_pixel(&b32, 2, 0, 0xAABBCCDD);
    EXPECT_EQ(b32.rows32[0][2], 0xAABBCCDDu);
    // At 32 bits the colour reader returns the whole unit, including the top byte that is not part
    // of red, green or blue.
    EXPECT_EQ(b32.get_pixel_rgb(&b32, 2, 0), 0xAABBCCDDu);
    bmp_free(&b16);
    bmp_free(&b32);
}

TEST(BmpPixels, ColourReaders) {
    // Index depths give the whole palette entry of the pixel.
    for (int bpp : {1, 4, 8}) {
        SCOPED_TRACE(bpp);
        bmp b = make(4, 2, bpp);
        const uint32_t n = 1u << bpp;
        // Odd entries carry a nonzero top byte. The index used below, n - 1, is odd at the three
        // depths, so a reader that cut the entry to 24 bits would fail. At 4 bits, entry 15 is
        // 0x01102030.
        for (uint32_t i = 0; i < n; i++) b.palette[i] = 0x01000000u * (i & 1) | (0x10203u * (i + 1) & 0xFFFFFF);
        const uint32_t index = n - 1;
        b.put_pixel(&b, 3, 1, index);
        EXPECT_EQ(b.get_pixel_rgb(&b, 3, 1), b.palette[index]);
        EXPECT_EQ(b.get_pixel_rgb(&b, 0, 0), b.palette[0]);
        bmp_free(&b);
    }
    // Five and six bits are widened to eight by repeating the top bits below. 0x8410 has the
    // levels 16, 32 and 16, which give 132, 130 and 132, or 0x848284. A gray of 128 therefore does
    // not come back from 16 bits unchanged.
    struct Case {
        uint32_t pixel, colour;
    } cases16[] = {{0x8410, 0x848284}, {0xFFFF, 0xFFFFFF}, {0xF800, 0xFF0000}, {0x07E0, 0x00FF00},
                   {0x001F, 0x0000FF}, {0x0000, 0x000000}, {0x0821, 0x080408}};
    bmp b = make(2, 1, 16);
    for (const Case &c : cases16) {
        b.put_pixel(&b, 1, 0, c.pixel);
        EXPECT_EQ(b.get_pixel_rgb(&b, 1, 0), c.colour) << std::hex << c.pixel;
        EXPECT_EQ(b.r_from_rgb(c.pixel), static_cast<int>(c.colour >> 16)) << std::hex << c.pixel;
        EXPECT_EQ(b.g_from_rgb(c.pixel), static_cast<int>(c.colour >> 8 & 0xFF)) << std::hex << c.pixel;
        EXPECT_EQ(b.b_from_rgb(c.pixel), static_cast<int>(c.colour & 0xFF)) << std::hex << c.pixel;
    }
    bmp_free(&b);
    bmp b24 = make(2, 1, 24);
    b24.put_pixel(&b24, 0, 0, b24.make_rgb(0x11, 0x22, 0x33));
    EXPECT_EQ(b24.get_pixel_rgb(&b24, 0, 0), 0x112233u);
    EXPECT_EQ(b24.r_from_rgb(b24.get_pixel(&b24, 0, 0)), 0x11);
    EXPECT_EQ(b24.g_from_rgb(b24.get_pixel(&b24, 0, 0)), 0x22);
    EXPECT_EQ(b24.b_from_rgb(b24.get_pixel(&b24, 0, 0)), 0x33);
    bmp_free(&b24);
}

// The widening maps the lowest level to 0 and the highest to 255: 31 * 8 + 7 and 63 * 4 + 3 are
// both 255. The zero checks make sure that no channel picks up bits of its neighbours.
TEST(BmpPixels, SixteenBitChannelsWidenEveryLevel) {
    for (uint32_t r = 0; r < 32; r++) {
        EXPECT_EQ(bmp_r_from_rgb_16bit(r << 11), static_cast<int>(r * 8 + r / 4));
        EXPECT_EQ(bmp_b_from_rgb_16bit(r), static_cast<int>(r * 8 + r / 4));
        EXPECT_EQ(bmp_g_from_rgb_16bit(r << 11 | r), 0);
    }
    for (uint32_t g = 0; g < 64; g++) {
        EXPECT_EQ(bmp_g_from_rgb_16bit(g << 5), static_cast<int>(g * 4 + g / 16));
        EXPECT_EQ(bmp_r_from_rgb_16bit(g << 5), 0);
        EXPECT_EQ(bmp_b_from_rgb_16bit(g << 5), 0);
    }
}

// At 1 bit the sum of the channels decides, without clamping: 384 is black and 385 is white, so
// 500 - 200 + 85 gives 1. At 4 bits a channel outside 0 to 255 gives 0. At 8 bits the layout is
// 3-3-2, so 0x20, 0x20, 0x40 becomes 001 001 01 = 0x25.
TEST(BmpEncoders, Values) {
    struct Case {
        uint32_t (*encode)(int, int, int);
        int r, g, b;
        uint32_t value;
    } cases[] = {
        {bmp_make_rgb__1bit, 128, 128, 128, 0},  {bmp_make_rgb__1bit, 129, 128, 128, 1},
        {bmp_make_rgb__1bit, 255, 255, 255, 1},  {bmp_make_rgb__1bit, 0, 0, 0, 0},
        {bmp_make_rgb__1bit, 500, -200, 85, 1},  {bmp_make_rgb__1bit, 500, -200, 84, 0},
        {bmp_make_rgb__4bit, 64, 64, 64, 8},     {bmp_make_rgb__4bit, 128, 128, 128, 7},
        {bmp_make_rgb__4bit, 255, 255, 255, 15}, {bmp_make_rgb__4bit, 192, 0, 0, 12},
        {bmp_make_rgb__4bit, 128, 0, 0, 4},      {bmp_make_rgb__4bit, 0, 0, 191, 1},
        {bmp_make_rgb__4bit, 0, 0, 192, 9},      {bmp_make_rgb__4bit, 256, 0, 0, 0},
        {bmp_make_rgb__4bit, 0, -1, 0, 0},       {bmp_make_rgb__8bit, 0x20, 0x20, 0x40, 0x25},
        {bmp_make_rgb__8bit, 255, 255, 255, 0xFF}, {bmp_make_rgb__8bit, 0x1F, 0x1F, 0x3F, 0},
        {bmp_make_rgb_16bit, 255, 255, 255, 0xFFFF}, {bmp_make_rgb_16bit, 255, 0, 0, 0xF800},
        {bmp_make_rgb_16bit, 0, 255, 0, 0x07E0}, {bmp_make_rgb_16bit, 0, 0, 255, 0x001F},
        {bmp_make_rgb_16bit, 128, 128, 128, 0x8410}, {bmp_make_rgb_32bit, 0x11, 0x22, 0x33, 0x112233},
        {bmp_make_rgb_32bit, 255, 255, 255, 0xFFFFFF},
    };
    for (const Case &c : cases) EXPECT_EQ(c.encode(c.r, c.g, c.b), c.value) << c.r << "," << c.g << "," << c.b;
}

TEST(BmpEncoders, FourBitLayoutInFull) {
    // By red level, then green level; four blue levels per cell.
    const int table[4][4][4] = {
        {{0, 0, 1, 9}, {0, 0, 1, 9}, {2, 2, 3, 11}, {10, 10, 11, 11}},
        {{0, 0, 1, 9}, {0, 8, 1, 9}, {2, 2, 3, 11}, {10, 10, 11, 11}},
        {{4, 4, 5, 13}, {4, 4, 5, 13}, {6, 6, 7, 15}, {14, 14, 15, 15}},
        {{12, 12, 13, 13}, {12, 12, 13, 13}, {14, 14, 15, 15}, {14, 14, 15, 15}},
    };
    // Each channel is cut into four levels of 64 values. Adding 0 and 63 tests both ends of a
    // level, for instance 64 and 127 for level 1.
    for (int r = 0; r < 4; r++)
        for (int g = 0; g < 4; g++)
            for (int b = 0; b < 4; b++)
                for (int low : {0, 63}) {
                    EXPECT_EQ(bmp_make_rgb__4bit(r * 64 + low, g * 64 + low, b * 64 + low),
                              static_cast<uint32_t>(table[r][g][b]))
                        << r << g << b << " +" << low;
                }
}

// Index depths use the 32-bit channel functions, because their colour reader returns palette
// entries with eight bits per channel. At 24 and 32 bits the pixel is already the colour, so the
// plain reader doubles as the colour reader.
TEST(BmpEncoders, InstalledByDepth) {
    struct Case {
        int bpp;
        uint32_t (*make_rgb)(int, int, int);
        int (*r_from_rgb)(uint32_t);
        uint32_t (*get_pixel_rgb)(bmp *, int, int);
    } cases[] = {
        {1, bmp_make_rgb__1bit, bmp_r_from_rgb_32bit, bmp_get_pixel_rgb__1bit},
        {4, bmp_make_rgb__4bit, bmp_r_from_rgb_32bit, bmp_get_pixel_rgb__4bit},
        {8, bmp_make_rgb__8bit, bmp_r_from_rgb_32bit, bmp_get_pixel_rgb__8bit},
        {16, bmp_make_rgb_16bit, bmp_r_from_rgb_16bit, bmp_get_pixel_rgb_16bit},
        {24, bmp_make_rgb_32bit, bmp_r_from_rgb_32bit, bmp_get_pixel_24bit},
        {32, bmp_make_rgb_32bit, bmp_r_from_rgb_32bit, bmp_get_pixel_32bit},
    };
    for (const Case &c : cases) {
        // No size and no storage are set: choosing the functions needs nothing but bpp.
        bmp b = kvid_test::blank_bmp();
        b.bpp = static_cast<uint16_t>(c.bpp);
        bmp_set_functions(&b);
        EXPECT_EQ(b.make_rgb, c.make_rgb) << c.bpp;
        EXPECT_EQ(b.r_from_rgb, c.r_from_rgb) << c.bpp;
        EXPECT_EQ(b.get_pixel_rgb, c.get_pixel_rgb) << c.bpp;
        EXPECT_NE(b.put_pixel, nullptr);
        EXPECT_NE(b.get_pixel, nullptr);
        EXPECT_NE(b.g_from_rgb, nullptr);
        EXPECT_NE(b.b_from_rgb, nullptr);
    }
}

// Black is the darkest entry and white the lightest. Gray is the entry nearest to 128, 128, 128,
// by the sum of the channel differences, if that sum is below 255: 0x0180FF gives 127 + 0 + 127 =
// 254 and counts, 0x0080FF gives 255 and doesn't.
TEST(BmpBlackGrayWhite, FromThePalette) {
    struct Case {
        const char *what;
        int bpp;
        std::vector<uint32_t> entries;  // the rest of the palette stays black
        uint32_t colors_used;           // 0: the depth's number
        uint32_t black, gray, white;    // gray 77: kept from before
        int palette_size = 0;           // 0: the depth's
    } cases[] = {
        {"black, white, mid gray", 4, {0x000000, 0xFFFFFF, 0x808080}, 0, 0, 2, 1},
        {"only black and white", 8, {0x000000, 0xFFFFFF}, 0, 0, 77, 1},
        {"ties keep the lower index", 8, {0x404040, 0xFFFFFF, 0x101010, 0x101010, 0xFFFFFF, 0x7F7F81}, 6, 2, 5, 1},
        {"darkest not at 0", 4, {0x202020, 0x808081, 0x050505, 0xF0F0F0}, 0, 4, 1, 3},
        {"distance 254 is gray", 8, {0x000000, 0xFFFFFF, 0x0180FF}, 0, 0, 2, 1},
        {"distance 255 is not gray", 8, {0x000000, 0xFFFFFF, 0x0080FF}, 0, 0, 77, 1},
        {"only the entries in use", 8, {0x101010, 0x202020, 0xFFFFFF, 0x808080}, 2, 0, 77, 1},
        {"1 bit whatever the palette", 1, {0xFFFFFF, 0x000000}, 0, 0, 0, 1},
        {"more entries in use than stored", 4, {0x000000, 0x808080}, 1000000, 0, 1, 1},
        // A palette block longer than the depth's table, as a header read from
        // a file can give: entries no pixel of the depth can index are not
        // taken, or drawing in white would draw another colour.
        {"entries past the depth's indices", 4,
         {0x101010, 0xF0F0F0, 0x050505, 0x050505, 0x050505, 0x050505, 0x050505, 0x050505, 0x050505, 0x050505,
          0x050505, 0x050505, 0x050505, 0x050505, 0x050505, 0x050505, 0xFFFFFF, 0x808080, 0x000000},
         19, 2, 77, 1, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bmp b = make(2, 2, c.bpp);
        // The length of the palette block is fixed when storage is made, so the old block is
        // released before palette_size changes. bmp_free keeps the sizes, which lets bmp_malloc
        // work from the same record.
        if (c.palette_size) {
            bmp_free(&b);
            b.palette_size = c.palette_size;
            bmp_malloc(&b);
            ASSERT_NE(b.palette, nullptr);
        }
        for (size_t i = 0; i < c.entries.size(); i++) b.palette[i] = c.entries[i];
        if (c.colors_used) b.colors_used = c.colors_used;
        // 77 must survive when no entry is near enough to gray, while the 55 in black and white
        // must be replaced in every case.
        b.gray = 77;
        b.black = b.white = 55;
        EXPECT_EQ(bmp_find_black_gray_white(&b), &b);
        EXPECT_EQ(b.black, c.black);
        EXPECT_EQ(b.gray, c.gray);
        EXPECT_EQ(b.white, c.white);
        bmp_free(&b);
    }
}

// At 24 bits there is no palette to search, so values set by the caller have to stay.
TEST(BmpBlackGrayWhite, WithoutPaletteNothingChanges) {
    bmp b = make(2, 2, 24);
    b.black = 1;
    b.gray = 2;
    b.white = 3;
    bmp_find_black_gray_white(&b);
    EXPECT_EQ(b.black, 1u);
    EXPECT_EQ(b.gray, 2u);
    EXPECT_EQ(b.white, 3u);
    bmp_free(&b);
}

TEST(BmpClear, SetsEveryPixelByte) {
    bmp b = make(10, 3, 1);
    // The fill value is cut to its low byte, so 0x1FF sets the bytes to 0xFF.
    bmp_clear(&b, 0x1FF);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 10; x++) EXPECT_EQ(b.get_pixel(&b, x, y), 1u) << x << "," << y;
    // The packed rows take 3 * 2 = 6 bytes but image_size is 12, so this byte lies behind the last
    // row. Clearing covers the whole image area and not just the rows.
    EXPECT_EQ(b.image[b.image_size - 1], 0xFF);
    // The palette is not part of the pixels.
    EXPECT_EQ(b.palette[0], 0u);
    EXPECT_EQ(b.palette[1], 0u);
    bmp_free(&b);
    bmp_clear(&b, 0xFF);  // no storage: nothing to clear
    EXPECT_EQ(b.data, nullptr);
}

TEST(BmpFree, ReleasesStorageKeepsTheDescription) {
    bmp b = make(10, 3, 8);
    bmp_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.palette, nullptr);
    EXPECT_EQ(b.image, nullptr);
    EXPECT_EQ(b.rows, nullptr);
    EXPECT_EQ(b.width, 10);
    // Ten bytes per line are padded to 12, and three lines make 36. The value stays so that
    // bmp_malloc can set up the same storage again.
    EXPECT_EQ(b.image_size, 36u);
    // The writer stays installed after the release, which is what allows later calls to be refused
    // instead of jumping through a null pointer.
    EXPECT_EQ(b.put_pixel, bmp_put_pixel__8bit);
    bmp_free(&b);  // twice is harmless
    bmp zero = kvid_test::blank_bmp();
    bmp_free(&zero);
    EXPECT_EQ(zero.data, nullptr);
}

TEST(BmpMalloc, RowsThatDoNotFitTheImageGetNoStorage) {
    // A record whose image_size is too small for its rows must not be given
    // row pointers past the block.
    bmp b = kvid_test::blank_bmp();
    b.bpp = 8;
    b.width = 16;
    b.height = 4;
    // Four rows of 16 bytes need 64, so 63 is one too few. With 64 the last row starts at 48 and
    // ends exactly at the end of the block.
    b.image_size = 63;
    b.palette_size = 1024;
    bmp_malloc(&b);
    EXPECT_EQ(b.data, nullptr);
    b.image_size = 64;
    bmp_malloc(&b);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.rows[3], b.image + 48);
    bmp_free(&b);
    // A negative palette size would place the image before the start of the block, so it must lead
    // to no storage as well.
    b.palette_size = -4;
    bmp_malloc(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST(BmpMalloc, WideRowsAreNeverMisaligned) {
    // A header read from a file gives palette_size = image_offset - 54 at
    // every depth; 16- and 32-bit rows placed after an odd number of bytes
    // would be addressed as misaligned units (a bus error on some cores).
    struct Case {
        uint16_t bpp;
        int palette_size;
        bool storage;
    };
    // The image starts palette_size bytes into the block, so that number decides the alignment. An
    // offset of 2 suits 16-bit units but not 32-bit ones; at 8 and 24 bits rows are addressed by
    // bytes and an odd offset is accepted.
    const Case cases[] = {
        {16, 0, true}, {16, 1, false}, {16, 2, true}, {16, 12, true}, {32, 0, true},
        {32, 2, false}, {32, 3, false}, {32, 12, true}, {24, 1, true}, {8, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bpp, palette_size " << c.palette_size);
        bmp b = kvid_test::blank_bmp();
        b.bpp = c.bpp;
        b.width = 3;
        b.height = 2;
        b.palette_size = c.palette_size;
        // 24 bytes hold 3x2 pixels even at 32 bits, so a refusal can't come from a lack of room
        // and must come from the alignment.
        b.image_size = 24;
        bmp_malloc(&b);
        EXPECT_EQ(b.data != nullptr, c.storage);
        if (b.data) {
            const size_t unit = c.bpp == 16 ? 2 : c.bpp == 32 ? 4 : 1;
            for (int y = 0; y < 2; y++)
                EXPECT_EQ(reinterpret_cast<uintptr_t>(row_start(b, y)) % unit, 0u) << "row " << y;
        }
        bmp_free(&b);
    }
}

TEST(BmpDumps, DoNothing) {
    bmp b = make(2, 2, 8);
    // A nonzero pixel gives the dump functions something they could print or change.
    b.put_pixel(&b, 1, 1, 9);
    const std::vector<uint8_t> before = storage(b);
    // Both streams are captured before the first dump, and each capture is ended by fetching its
    // text, so output on either one would be noticed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bmp_dump_header(&b);
    bmp_dump_palette(&b);
    bmp_dump_image(&b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(storage(b), before);
    bmp_free(&b);
}

}  // namespace
