// Channel layout, the colour encoders, black/gray/white and the palette
// readers.
#include <gtest/gtest.h>

#include <cstring>

#include "device_record.h"
#include "kvid.h"

namespace {

// msb_right defaults to 0, so a layout can be written as {offset, length}. Only the right-aligned
// palette tests give the third value.
struct Field {
    uint32_t offset, length, msb_right = 0;
};

// The result is a plain record in memory with no device set up by this helper. Leaving out transp
// gives it length 0, meaning a mode without transparency, and that changes both the 32-bit
// encoder's result and min_color_bits.
kvid record(uint32_t bpp, Field red, Field green, Field blue, Field transp = {0, 0}) {
    kvid fb = kvid_test::blank_record();
    fb.var.bits_per_pixel = bpp;
    auto set = [](fb_bitfield &f, Field v) {
        f.offset = v.offset;
        f.length = v.length;
        f.msb_right = v.msb_right;
    };
    set(fb.var.red, red);
    set(fb.var.green, green);
    set(fb.var.blue, blue);
    set(fb.var.transp, transp);
    // This has to follow the four assignments: the masks and shifts come from the channel lengths
    // and offsets, and the 16-bit and 32-bit encoders give 0 for a record without them.
    kvid_get_sizeof_colors(&fb);
    return fb;
}

kvid rgb565() { return record(16, {11, 5}, {5, 6}, {0, 5}); }
kvid rgb555() { return record(15, {10, 5}, {5, 5}, {0, 5}); }
kvid rgb888() { return record(24, {16, 8}, {8, 8}, {0, 8}); }
// The one named layout with a transparency channel. bgr888 is also 32 bits deep but leaves its top
// 8 bits unassigned.
kvid argb8888() { return record(32, {16, 8}, {8, 8}, {0, 8}, {24, 8}); }
kvid bgr888() { return record(32, {0, 8}, {8, 8}, {16, 8}); }

// A mask keeps the top length bits of an 8-bit component, and a shift is offset + length, the bit
// just above the channel. For 565 red, length 5 at offset 11 gives 0xF8 and 16. Lengths above 8
// give mask 0 but still get a shift, as with 10 bits at offset 20 giving 30.
TEST(ChannelLayout, MasksShiftsAndLengths) {
    struct Case {
        const char *what;
        kvid fb;
        // Masks and shifts are listed as red, green, blue, transparency. The bit counts include
        // transparency, so a layout without it has a minimum of 0. The last case expects 17
        // although its shortest channel has 18 bits.
        uint32_t masks[4], shifts[4], min_bits, max_bits;
    } cases[] = {
        {"565", rgb565(), {0xF8, 0xFC, 0xF8, 0}, {16, 11, 5, 0}, 0, 6},
        {"555", rgb555(), {0xF8, 0xF8, 0xF8, 0}, {15, 10, 5, 0}, 0, 5},
        {"888 without transparency", rgb888(), {0xFF, 0xFF, 0xFF, 0}, {24, 16, 8, 0}, 0, 8},
        {"8888", argb8888(), {0xFF, 0xFF, 0xFF, 0xFF}, {24, 16, 8, 32}, 8, 8},
        {"lengths 1 to 4", record(8, {0, 1}, {1, 2}, {3, 3}, {6, 4}), {0x80, 0xC0, 0xE0, 0xF0}, {1, 3, 6, 10}, 1, 4},
        {"lengths 5 to 8", record(32, {0, 5}, {5, 6}, {11, 7}, {18, 8}), {0xF8, 0xFC, 0xFE, 0xFF}, {5, 11, 18, 26}, 5, 8},
        {"lengths above 8 have no mask", record(32, {20, 10}, {10, 10}, {0, 10}, {30, 2}), {0, 0, 0, 0xC0},
         {30, 20, 10, 32}, 2, 10},
        {"red above 16 starts from 17", record(32, {0, 20}, {0, 18}, {0, 18}, {0, 19}), {0, 0, 0, 0},
         {20, 18, 18, 19}, 17, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.fb.red_mask, c.masks[0]);
        EXPECT_EQ(c.fb.green_mask, c.masks[1]);
        EXPECT_EQ(c.fb.blue_mask, c.masks[2]);
        EXPECT_EQ(c.fb.transp_mask, c.masks[3]);
        EXPECT_EQ(c.fb.red_shift, c.shifts[0]);
        EXPECT_EQ(c.fb.green_shift, c.shifts[1]);
        EXPECT_EQ(c.fb.blue_shift, c.shifts[2]);
        EXPECT_EQ(c.fb.transp_shift, c.shifts[3]);
        EXPECT_EQ(c.fb.min_color_bits, c.min_bits);
        EXPECT_EQ(c.fb.max_color_bits, c.max_bits);
    }
}

using Encoder = uint32_t (*)(kvid *, int, int, int);

// Each case holds its own record, because the 16-bit and 32-bit encoders depend on the layout
// while the 1-bit and 8-bit ones are given a blank record.
struct EncodeCase {
    const char *what;
    Encoder encode;
    kvid fb;
    int red, green, blue;
    uint32_t value;
};

// One bit turns on when the component sum reaches 384: 128 * 3 does, 127 + 128 + 128 = 383 does
// not. The sum needs more than 32 bits, or three times 0x7FFFFFFF would wrap. In 3-3-2, (0x20,
// 0x20, 0x40) becomes 0x20 + 0x04 + 0x01 = 0x25. At 565, 128 in each channel gives 0x8000 + 0x0400
// + 0x0010 = 0x8410. A layout with transparency gets that channel filled with ones, so black is
// 0xFF000000.
TEST(Encoders, ByDepth) {
    kvid none = kvid_test::blank_record();
    EncodeCase cases[] = {
        {"1 bit at 384", kvid_make_rgb__1bit, none, 128, 128, 128, 1},
        {"1 bit below 384", kvid_make_rgb__1bit, none, 127, 128, 128, 0},
        {"1 bit white", kvid_make_rgb__1bit, none, 255, 255, 255, 1},
        {"1 bit negative sum", kvid_make_rgb__1bit, none, -500, 600, 200, 0},
        {"1 bit huge components do not wrap", kvid_make_rgb__1bit, none, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 1},
        {"8 bits 3-3-2", kvid_make_rgb__8bit, none, 0x20, 0x20, 0x40, 0x25},
        {"8 bits white", kvid_make_rgb__8bit, none, 255, 255, 255, 0xFF},
        {"8 bits low bits dropped", kvid_make_rgb__8bit, none, 0x1F, 0x1F, 0x3F, 0},
        {"8 bits out of range cut", kvid_make_rgb__8bit, none, 0x120, 0, 0, 0x20},
        {"565 white", kvid_make_rgb_16bit, rgb565(), 255, 255, 255, 0xFFFF},
        {"565 red", kvid_make_rgb_16bit, rgb565(), 255, 0, 0, 0xF800},
        {"565 green", kvid_make_rgb_16bit, rgb565(), 0, 255, 0, 0x07E0},
        {"565 blue", kvid_make_rgb_16bit, rgb565(), 0, 0, 255, 0x001F},
        {"565 mid gray", kvid_make_rgb_16bit, rgb565(), 128, 128, 128, 0x8410},
        {"555 white", kvid_make_rgb_16bit, rgb555(), 255, 255, 255, 0x7FFF},
        {"555 red", kvid_make_rgb_16bit, rgb555(), 255, 0, 0, 0x7C00},
        {"565 blue at the top", kvid_make_rgb_16bit, record(16, {0, 5}, {5, 6}, {11, 5}), 0, 0, 255, 0xF800},
        {"32 bits with transparency, black", kvid_make_rgb_32bit, argb8888(), 0, 0, 0, 0xFF000000},
        {"32 bits with transparency", kvid_make_rgb_32bit, argb8888(), 0x11, 0x22, 0x33, 0xFF112233},
        {"32 bits without transparency, black", kvid_make_rgb_32bit, rgb888(), 0, 0, 0, 0},
        {"32 bits without transparency", kvid_make_rgb_32bit, rgb888(), 0x11, 0x22, 0x33, 0x112233},
        {"32 bits red at 0", kvid_make_rgb_32bit, bgr888(), 0x11, 0x22, 0x33, 0x332211},
        {"32 bits 10-bit channels are not placed", kvid_make_rgb_32bit, record(32, {20, 10}, {10, 10}, {0, 10}),
         255, 255, 255, 0},
        {"no layout gives 0", kvid_make_rgb_16bit, none, 255, 255, 255, 0},
    };
    // The reference is not const because the encoders take a non-const kvid pointer.
    for (EncodeCase &c : cases) {
        EXPECT_EQ(c.encode(&c.fb, c.red, c.green, c.blue), c.value) << c.what;
    }
}

// The 16-colour layout by quantised level (component >> 6): rows red level,
// then green level, then blue level.
const uint32_t four_bit_levels[4][4][4] = {
    {{0, 0, 1, 9}, {0, 0, 1, 9}, {2, 2, 3, 11}, {10, 10, 11, 11}},
    {{0, 0, 1, 9}, {0, 8, 1, 9}, {2, 2, 3, 11}, {10, 10, 11, 11}},
    {{4, 4, 5, 13}, {4, 4, 5, 13}, {6, 6, 7, 15}, {14, 14, 15, 15}},
    {{12, 12, 13, 13}, {12, 12, 13, 13}, {14, 14, 15, 15}, {14, 14, 15, 15}},
};

// In the table a level of 2 or 3 sets the channel's bit (red 4, green 2, blue 1) and a level of 3
// in any channel adds 8. The one exception is level 1 in all three channels, which gives 8 instead
// of 0. So levels 2, 0, 3 give 4 + 1 + 8 = 13.
TEST(Encoders, FourBitLayoutAtBothEndsOfEachLevel) {
    kvid fb = kvid_test::blank_record();
    // Level n covers n * 64 to n * 64 + 63, so adding 0 and 63 tests both edges: level 3 runs from
    // 192 to 255. All three components sit at the same edge in each call.
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < 4; ++b)
                for (int end : {0, 63})
                    EXPECT_EQ(kvid_make_rgb__4bit(&fb, r * 64 + end, g * 64 + end, b * 64 + end),
                              four_bit_levels[r][g][b])
                        << r << g << b << " +" << end;
}

// The step from 191 to 192 crosses from level 2 to level 3 and moves blue from index 1 to 9. A
// component below 0 or above 255 makes the whole result 0, even when the others are at full value;
// it is neither clamped nor cut to 8 bits.
TEST(Encoders, FourBitNamedColoursAndRange) {
    kvid fb = kvid_test::blank_record();
    struct Case {
        int red, green, blue;
        uint32_t index;
    } cases[] = {
        {64, 64, 64, 8},  {128, 128, 128, 7}, {255, 255, 255, 15}, {192, 0, 0, 12}, {128, 0, 0, 4},
        {0, 0, 191, 1},   {0, 0, 192, 9},     {256, 0, 0, 0},      {0, 256, 255, 0}, {255, 255, 256, 0},
        {-1, 255, 255, 0}, {255, -64, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kvid_make_rgb__4bit(&fb, c.red, c.green, c.blue), c.index) << c.red << "," << c.green << "," << c.blue;
}

// Gray has only the top bit of each channel set: at depth 15 that is 0x4000 + 0x0200 + 0x0010 =
// 0x4210. Depth 1 has no middle value, so gray equals black. Depths 0 and 12 get the same values
// as 24 and 32.
TEST(BlackGrayWhite, FixedValuesByDepth) {
    struct Case {
        uint32_t bpp, white, gray, black;
    } cases[] = {
        {1, 1, 0, 0},
        {15, 0x7FFF, 0x4210, 0},
        {16, 0xFFFF, 0x8410, 0},
        {24, 0xFFFFFF, 0x808080, 0},
        {32, 0xFFFFFF, 0x808080, 0},
        {0, 0xFFFFFF, 0x808080, 0},
        {12, 0xFFFFFF, 0x808080, 0},
    };
    for (const Case &c : cases) {
        for (int cmap_initialized : {0, 1}) {
            kvid fb = kvid_test::blank_record();
            fb.var.bits_per_pixel = c.bpp;
            // 77 is none of the expected values, so a field that was left unwritten fails the
            // check.
            fb.white = fb.gray = fb.black = 77;
            fb.cmap_initialized = cmap_initialized;
            // Fixed values whatever the palette holds.
            fb.cmap.len = 2;
            // Entry 1 is the brighter of the two within len, so a palette search would give white
            // as 1, which is wrong at every depth here except 1.
            fb.red[1] = 0xFFFF;
            // The result only repeats whether the colour map is initialised; the three values are
            // set in both cases.
            EXPECT_EQ(kvid_find_black_gray_white(&fb), cmap_initialized) << c.bpp;
            EXPECT_EQ(fb.white, c.white) << c.bpp;
            EXPECT_EQ(fb.gray, c.gray) << c.bpp;
            EXPECT_EQ(fb.black, c.black) << c.bpp;
        }
    }
}

struct Entry {
    uint16_t red, green, blue;
};

// len is separate from the number of entries. Entries not listed stay zero and still take part in
// the search when len reaches them.
struct PaletteCase {
    const char *what;
    uint32_t bpp;
    std::vector<Entry> entries;
    uint32_t len;
    uint32_t white, gray, black;
};

// White is the entry with the largest component sum and black the one with the smallest, the lower
// index winning a tie. Gray is the entry nearest to 0x8000 in each channel, so 0x7000 beats 0x4000
// and one entry can be both white and gray. An all-black palette offers no gray, and the old value
// stays. With len 4096 and only entry 0 lit, black is 1, the first zero entry.
TEST(BlackGrayWhite, PaletteSearch) {
    const uint32_t kept = 99;  // gray before the search
    PaletteCase cases[] = {
        {"brightest twice keeps the first",
         8,
         {{0, 0, 0}, {0x1000, 0, 0}, {0x8000, 0x8000, 0x8000}, {0xFFFF, 0xFFFF, 0xFFFF}, {0, 0, 1},
          {0, 0, 0}, {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}},
         8, 3, 2, 0},
        {"all black keeps gray", 4, {}, 16, 0, kept, 0},
        {"darkest not at 0", 2, {{0x100, 0x100, 0x100}, {0, 0, 0x10}, {0x4000, 0x4000, 0x4000}, {0x7000, 0x7000, 0x7000}},
         4, 3, 3, 1},
        {"darkest tie keeps the first", 8, {{5, 5, 5}, {0, 0, 3}, {3, 0, 0}, {0xFFFF, 0, 0}}, 4, 3, 0, 1},
        {"gray by distance, not by sum", 8, {{0xFFFF, 0x0000, 0x8000}, {0x9000, 0x9000, 0x9000}, {0x8000, 0x8000, 0x8000}},
         3, 1, 2, 0},
        {"entries past len are not searched", 8, {{0, 0, 0}, {0x1000, 0x1000, 0x1000}, {0xFFFF, 0xFFFF, 0xFFFF}}, 2, 1, 1, 0},
        {"len above 256 searches 256", 8, {{0x1000, 0, 0}}, 4096, 0, 0, 1},
    };
    for (const PaletteCase &c : cases) {
        SCOPED_TRACE(c.what);
        kvid fb = kvid_test::blank_record();
        fb.var.bits_per_pixel = c.bpp;
        fb.cmap.len = c.len;
        // No case expects 55, so white and black must really be written. Gray starts from kept
        // because one case expects it unchanged.
        fb.white = fb.black = 55;
        fb.gray = kept;
        fb.cmap_initialized = 1;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            fb.red[i] = c.entries[i].red;
            fb.green[i] = c.entries[i].green;
            fb.blue[i] = c.entries[i].blue;
        }
        EXPECT_EQ(kvid_find_black_gray_white(&fb), 1);
        EXPECT_EQ(fb.white, c.white);
        EXPECT_EQ(fb.gray, c.gray);
        EXPECT_EQ(fb.black, c.black);
    }
}

// The single-component readers take the high byte of the 16-bit entry and apply the channel mask:
// 0x1234 gives 0x12, which the 6-bit mask 0xFC cuts to 0x10.
TEST(PaletteReaders, ComponentsMaskedToTheChannel) {
    kvid fb8 = rgb888();
    kvid fb565 = rgb565();
    fb8.red[0] = fb565.red[0] = 0xFFFF;
    fb8.green[1] = fb565.green[1] = 0x1234;
    fb8.blue[255] = fb565.blue[255] = 0xABCD;
    // Red at 255 is lit so that a reader clamping index 256 to 255 would return 0xFF instead of
    // the 0 expected below.
    fb8.red[255] = fb565.red[255] = 0xFFFF;
    EXPECT_EQ(kvid_get_r_from_cmap_index(&fb8, 0), 0xFFu);
    EXPECT_EQ(kvid_get_r_from_cmap_index(&fb565, 0), 0xF8u);
    EXPECT_EQ(kvid_get_g_from_cmap_index(&fb8, 1), 0x12u);
    EXPECT_EQ(kvid_get_g_from_cmap_index(&fb565, 1), 0x10u);
    EXPECT_EQ(kvid_get_b_from_cmap_index(&fb8, 255), 0xABu);
    EXPECT_EQ(kvid_get_b_from_cmap_index(&fb565, 255), 0xA8u);
    EXPECT_EQ(kvid_get_r_from_cmap_index(&fb8, 256), 0u);
    EXPECT_EQ(kvid_get_g_from_cmap_index(&fb8, 256), 0u);
    EXPECT_EQ(kvid_get_b_from_cmap_index(&fb8, 1000), 0u);
}

// Entries of an msb_right channel are stored right-aligned to its length;
// both readers give the component they stand for.
TEST(PaletteReaders, RightAlignedEntries) {
    // Red and blue are right-aligned and green is not, so the readers must decide per channel. A
    // 5-bit entry moves up by 16 - 5 = 11 bits: 0x1F becomes 0xF800 and 0x10 becomes 0x8000, with
    // the low bits left at zero.
    kvid fb = record(16, {11, 5, 1}, {5, 6, 0}, {0, 5, 1});
    fb.red[7] = 0x1F;     // full red, right-aligned in 5 bits
    fb.green[7] = 0xFFFF;  // full green, stored whole
    fb.blue[7] = 0x10;    // half blue, right-aligned
    uint16_t r = 1, g = 1, b = 1;
    kvid_get_cmap_index(&fb, 7, &r, &g, &b);
    EXPECT_EQ(r, 0xF800);
    EXPECT_EQ(g, 0xFFFF);
    EXPECT_EQ(b, 0x8000);
    EXPECT_EQ(kvid_get_r_from_cmap_index(&fb, 7), 0xF8u);
    EXPECT_EQ(kvid_get_g_from_cmap_index(&fb, 7), 0xFCu);
    EXPECT_EQ(kvid_get_b_from_cmap_index(&fb, 7), 0x80u);
}

// Unlike the single-component readers, this one returns all 16 bits without applying the channel
// mask.
TEST(PaletteReaders, WholeEntriesAndRange) {
    kvid fb = rgb888();
    fb.red[255] = 0x1234;
    fb.green[255] = 0x5678;
    fb.blue[255] = 0x9ABC;
    uint16_t r = 1, g = 2, b = 3;
    // An index above 255 leaves the three outputs as they were, so a caller has to set them
    // beforehand. The distinct starting values would also expose swapped outputs.
    kvid_get_cmap_index(&fb, 256, &r, &g, &b);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(g, 2);
    EXPECT_EQ(b, 3);
    kvid_get_cmap_index(&fb, 255, &r, &g, &b);
    EXPECT_EQ(r, 0x1234);
    EXPECT_EQ(g, 0x5678);
    EXPECT_EQ(b, 0x9ABC);
}

}  // namespace
