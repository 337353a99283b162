// Row tables, the visible and off-screen pages, and page swapping.
#include <gtest/gtest.h>

#include <cstring>

#include "device_record.h"
#include "hand_record.h"
#include "kvid.h"

namespace {

using kvid_test::DeviceRecord;
using kvid_test::HandMode;
using kvid_test::HandRecord;
using kvid_test::hand_mode;

template <typename T>
long offset_of(const kvid &fb, T *p) {
    return static_cast<long>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(fb.mem));
}

// A 20 x 3 virtual area (a row length that is no whole number of bytes at
// 1, 2 and 4 bits) shown from column 12, row 1.
struct TableCase {
    uint32_t bpp;
    long rows[3];  // byte offsets of the virtual rows
    long column;   // bytes from a row's start to its first visible pixel
};

const TableCase table_cases[] = {
    {1, {0, 2, 5}, 1},       {2, {0, 5, 10}, 3},      {4, {0, 10, 20}, 6},     {8, {0, 20, 40}, 12},
    {15, {0, 40, 80}, 24},   {16, {0, 40, 80}, 24},   {24, {0, 60, 120}, 36},  {32, {0, 80, 160}, 48},
};

class RowTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(RowTables, RowsColumnsAndVisiblePage) {
    const TableCase &c = GetParam();
    HandMode mode;
    mode.bpp = c.bpp;
    mode.xres = 8;
    mode.yres = 2;
    mode.xres_virtual = 20;
    mode.yres_virtual = 3;
    mode.xoffset = 12;
    mode.yoffset = 1;
    HandRecord rec(mode);
    const kvid &fb = rec.fb;
    const bool bytes = c.bpp != 15 && c.bpp != 16 && c.bpp != 32;
    // Exactly one view has tables.
    EXPECT_EQ(fb.mem_rows != nullptr, bytes);
    EXPECT_EQ(fb.screen_rows != nullptr, bytes);
    EXPECT_EQ(fb.mem_rows16 != nullptr, c.bpp == 15 || c.bpp == 16);
    EXPECT_EQ(fb.screen_rows16 != nullptr, c.bpp == 15 || c.bpp == 16);
    EXPECT_EQ(fb.mem_rows32 != nullptr, c.bpp == 32);
    EXPECT_EQ(fb.screen_rows32 != nullptr, c.bpp == 32);
    for (int i = 0; i < 3; ++i) {
        long mem_row, screen_row;
        if (fb.mem_rows) {
            mem_row = offset_of(fb, fb.mem_rows[i]);
            screen_row = offset_of(fb, fb.screen_rows[i]);
        } else if (fb.mem_rows16) {
            mem_row = offset_of(fb, fb.mem_rows16[i]);
            screen_row = offset_of(fb, fb.screen_rows16[i]);
        } else {
            mem_row = offset_of(fb, fb.mem_rows32[i]);
            screen_row = offset_of(fb, fb.screen_rows32[i]);
        }
        EXPECT_EQ(mem_row, c.rows[i]) << "row " << i;
        EXPECT_EQ(screen_row, c.rows[i] + c.column) << "row " << i;
    }
    EXPECT_EQ(fb.screen, bytes ? fb.screen_rows + 1 : nullptr);
    EXPECT_EQ(fb.screen16, fb.screen_rows16 ? fb.screen_rows16 + 1 : nullptr);
    EXPECT_EQ(fb.screen32, fb.screen_rows32 ? fb.screen_rows32 + 1 : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Depths, RowTables, ::testing::ValuesIn(table_cases));

TEST(RowTables, UnsupportedDepthBuildsNothing) {
    HandRecord rec(hand_mode(12, 0, 64));
    kvid &fb = rec.fb;
    EXPECT_EQ(kvid_make_mem_matrix(&fb), 1);
    EXPECT_EQ(kvid_make_screen_matrix(&fb), 1);
    EXPECT_EQ(kvid_find_screen(&fb), 1);
    EXPECT_EQ(kvid_find_off_screen(&fb), 1);
    for (void *p : {static_cast<void *>(fb.mem_rows), static_cast<void *>(fb.mem_rows16),
                    static_cast<void *>(fb.mem_rows32), static_cast<void *>(fb.screen_rows),
                    static_cast<void *>(fb.screen_rows16), static_cast<void *>(fb.screen_rows32),
                    static_cast<void *>(fb.screen), static_cast<void *>(fb.screen16), static_cast<void *>(fb.screen32),
                    static_cast<void *>(fb.off_screen), static_cast<void *>(fb.off_screen16),
                    static_cast<void *>(fb.off_screen32)})
        EXPECT_EQ(p, nullptr);
}

// A depth change rebuilds the tables in the new view and frees the old ones.
TEST(RowTables, RebuildMovesToTheNewView) {
    HandRecord rec(hand_mode(16, 0, 16 * 4 * 4));
    kvid &fb = rec.fb;
    ASSERT_NE(fb.screen16, nullptr);
    fb.var.bits_per_pixel = 32;
    EXPECT_EQ(kvid_make_mem_matrix(&fb), 1);
    EXPECT_EQ(kvid_make_screen_matrix(&fb), 1);
    EXPECT_EQ(kvid_find_screen(&fb), 1);
    EXPECT_EQ(fb.mem_rows16, nullptr);
    EXPECT_EQ(fb.screen_rows16, nullptr);
    EXPECT_EQ(fb.screen16, nullptr);
    ASSERT_NE(fb.screen32, nullptr);
    EXPECT_EQ(offset_of(fb, fb.screen32[3]), 3 * 16 * 4);
    // Pixels now go through the 32-bit view only.
    kvid_put_pixel_16bit(&fb, 0, 0, 0xFFFF);
    EXPECT_EQ(rec.memory()[0], 0);
    kvid_put_pixel_32bit(&fb, 0, 3, 0x01020304);
    EXPECT_EQ(kvid_get_pixel_32bit(&fb, 0, 3), 0x01020304u);
}

// Where the off-screen page goes, as an entry of the screen table.
struct OffScreenCase {
    const char *what;
    uint32_t bpp, xres, yres, yres_virtual, yoffset;
    long entry;
};

const OffScreenCase off_screen_cases[] = {
    {"two pages: the second", 16, 800, 480, 960, 0, 480},
    {"less than two pages: the visible one", 16, 800, 480, 900, 0, 0},
    {"shown from the second page: the first", 16, 800, 480, 960, 480, 0},
    {"next page would not fit, page above does", 16, 800, 480, 1000, 500, 20},
    {"neither fits: the visible one", 16, 800, 480, 1000, 100, 100},
    {"three pages from the first", 8, 4, 10, 30, 0, 10},
    {"three pages from the second", 8, 4, 10, 30, 10, 20},
    {"one row short of two pages", 32, 4, 10, 19, 5, 5},
    {"24 bits", 24, 4, 10, 20, 0, 10},
    {"1 bit", 1, 8, 10, 20, 0, 10},
};

class OffScreen : public ::testing::TestWithParam<OffScreenCase> {};

TEST_P(OffScreen, Placement) {
    const OffScreenCase &c = GetParam();
    HandMode mode;
    mode.bpp = c.bpp;
    mode.xres = c.xres;
    mode.yres = c.yres;
    mode.yres_virtual = c.yres_virtual;
    mode.yoffset = c.yoffset;
    HandRecord rec(mode);
    kvid &fb = rec.fb;
    EXPECT_EQ(kvid_make_off_screen_matrix(&fb), 1);
    EXPECT_EQ(kvid_find_off_screen(&fb), 1);
    long entry = fb.screen_rows32   ? fb.off_screen32 - fb.screen_rows32
                 : fb.screen_rows16 ? fb.off_screen16 - fb.screen_rows16
                                    : fb.off_screen - fb.screen_rows;
    EXPECT_EQ(entry, c.entry);
    // Only the current view's page is set.
    int set = (fb.off_screen != nullptr) + (fb.off_screen16 != nullptr) + (fb.off_screen32 != nullptr);
    EXPECT_EQ(set, 1);
}

INSTANTIATE_TEST_SUITE_P(Pages, OffScreen, ::testing::ValuesIn(off_screen_cases));

// Drawing into the off-screen page, then swapping: the page drawn becomes the
// visible one and the visible one the page to draw next.
TEST(Swap, ExchangesVisibleAndOffScreenPages) {
    HandRecord rec(hand_mode(16, 8));
    kvid &fb = rec.fb;
    kvid_make_off_screen_matrix(&fb);
    kvid_find_off_screen(&fb);
    ASSERT_EQ(fb.off_screen16, fb.screen_rows16 + 4);
    uint16_t **visible = fb.screen16;
    EXPECT_EQ(kvid_swap_screens(&fb), 1);
    EXPECT_EQ(fb.screen16, fb.screen_rows16 + 4);
    EXPECT_EQ(fb.off_screen16, visible);
    kvid_put_pixel_16bit(&fb, 1, 0, 0xBEEF);
    EXPECT_EQ(reinterpret_cast<uint16_t *>(rec.memory())[4 * 16 + 1], 0xBEEF);
    // From the second page the rows of the first are above it.
    kvid_put_pixel_16bit(&fb, 2, -4, 0xCAFE);
    EXPECT_EQ(reinterpret_cast<uint16_t *>(rec.memory())[2], 0xCAFE);
    EXPECT_EQ(kvid_swap_screens(&fb), 1);
    EXPECT_EQ(fb.screen16, visible);
    EXPECT_EQ(kvid_get_pixel_16bit(&fb, 1, 4), 0xBEEFu);
}

// Swapping before an off-screen page was found leaves no visible page: the
// pixel functions then touch nothing, and swapping back restores it.
TEST(Swap, WithoutOffScreenPage) {
    HandRecord rec(hand_mode(8));
    kvid &fb = rec.fb;
    kvid_make_off_screen_matrix(&fb);
    EXPECT_EQ(kvid_swap_screens(&fb), 1);
    EXPECT_EQ(fb.screen, nullptr);
    std::vector<uint8_t> before = rec.bytes();
    kvid_put_pixel__8bit(&fb, 0, 0, 0x11);
    EXPECT_EQ(rec.bytes(), before);
    EXPECT_EQ(kvid_swap_screens(&fb), 1);
    kvid_put_pixel__8bit(&fb, 0, 0, 0x11);
    EXPECT_EQ(rec.memory()[0], 0x11);
}

// Rebuilding the screen table takes the off-screen page with it: it never
// points into a freed table.
TEST(OffScreen, RebuildClearsIt) {
    HandRecord rec(hand_mode(32, 8));
    kvid &fb = rec.fb;
    kvid_find_off_screen(&fb);
    ASSERT_NE(fb.off_screen32, nullptr);
    EXPECT_EQ(kvid_make_screen_matrix(&fb), 1);
    EXPECT_EQ(fb.off_screen32, nullptr);
    EXPECT_EQ(fb.screen32, nullptr);
    EXPECT_EQ(kvid_find_screen(&fb), 1);
    EXPECT_EQ(fb.screen32, fb.screen_rows32);
    EXPECT_EQ(fb.off_screen32, nullptr);
}

TEST(NotInitialised, TableOperationsChangeNothing) {
    HandRecord rec(hand_mode(8, 8));
    kvid &fb = rec.fb;
    kvid_find_off_screen(&fb);
    fb.initialized = 0;
    fb.var.yoffset = 2;
    kvid before;
    memcpy(&before, &fb, sizeof fb);
    EXPECT_EQ(kvid_make_mem_matrix(&fb), 0);
    EXPECT_EQ(kvid_make_screen_matrix(&fb), 0);
    EXPECT_EQ(kvid_find_screen(&fb), 0);
    EXPECT_EQ(kvid_make_off_screen_matrix(&fb), 0);
    EXPECT_EQ(kvid_find_off_screen(&fb), 0);
    EXPECT_EQ(memcmp(&before, &fb, sizeof fb), 0);
}

TEST(NotInitialised, SettersSayWhichOperation) {
    kvid fb = kvid_test::blank_record();
    fb.fd = -1;
    struct Case {
        const char *message;
        int (*call)(kvid *);
    } cases[] = {
        {"kvid ERROR: (kvid_set_xy_virtual) FB NOT INITIALIZED\n",
         [](kvid *f) { return kvid_set_xy_virtual(f, 64, 96); }},
        {"kvid ERROR: (kvid_set_xy_offsets) FB NOT INITIALIZED\n",
         [](kvid *f) { return kvid_set_xy_offsets(f, 0, 48); }},
    };
    for (const Case &c : cases) {
        kvid before;
        memcpy(&before, &fb, sizeof fb);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(&fb), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(memcmp(&before, &fb, sizeof fb), 0);
    }
}

// A 64 x 48 device at 16 bits with memory for a 64 x 96 virtual area. The
// pixels written are raw values, so any channel layout does; the kernel's
// driver has the memory it was loaded with.
kvid_test::Mode two_page_mode() {
    kvid_test::Mode mode;
    mode.bpp = 16;
    if (kvid_test::Device::kernel_mode()) {
        mode.layout = kvid_test::Layout::Kernel;
    } else {
        mode.smem_len = 64 * 96 * 2;
    }
    return mode;
}

uint16_t device_pixel(kvid_test::Device &dev, uint32_t x, uint32_t y) {
    uint16_t v;
    memcpy(&v, dev.memory() + (y * 64 + x) * 2, 2);
    return v;
}

// Double buffering as a program does it: a second page below the first,
// drawn while the first is shown, then panned to and swapped.
TEST(DevicePages, DrawOffScreenPanAndSwap) {
    DeviceRecord rec(two_page_mode());
    NEED_MODE(rec);
    if (!rec.dev.takes_virtual(64, 96)) GTEST_SKIP() << "the driver has no virtual area";
    ASSERT_TRUE(rec.up());
    kvid &fb = rec.fb;
    EXPECT_EQ(kvid_set_xy_virtual(&fb, 64, 96), 1);
    EXPECT_EQ(rec.dev.var().yres_virtual, 96u);
    EXPECT_EQ(fb.xy_changed, 1);
    EXPECT_EQ(kvid_make_off_screen_matrix(&fb), 1);
    EXPECT_EQ(kvid_find_off_screen(&fb), 1);
    ASSERT_EQ(fb.off_screen16, fb.screen_rows16 + 48);

    // Draw into the second page through the visible-page writer after a swap
    // of the pointers only; then show it.
    kvid_swap_screens(&fb);
    fb.put_pixel(&fb, 5, 0, 0x1234);
    kvid_swap_screens(&fb);
    EXPECT_EQ(device_pixel(rec.dev, 5, 48), 0x1234);

    EXPECT_EQ(kvid_set_xy_offsets(&fb, 0, 48), 1);
    EXPECT_EQ(rec.dev.var().yoffset, 48u);
    // Panning leaves the pages: drawing still goes to row 0.
    fb.put_pixel(&fb, 1, 0, 0xAAAA);
    EXPECT_EQ(device_pixel(rec.dev, 1, 0), 0xAAAA);
    EXPECT_EQ(kvid_swap_screens(&fb), 1);
    fb.put_pixel(&fb, 2, 0, 0xBBBB);
    EXPECT_EQ(device_pixel(rec.dev, 2, 48), 0xBBBB);
    EXPECT_EQ(fb.get_pixel(&fb, 5, 0), 0x1234u);
    // The page just hidden is now the one to draw into.
    EXPECT_EQ(fb.off_screen16, fb.screen_rows16);

    // Release puts back the area and the panning found at start.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_release(&fb), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rec.dev.var().yres_virtual, 48u);
    EXPECT_EQ(rec.dev.var().yoffset, 0u);
}

TEST(DevicePages, OffsetsOutOfRangeAreKept) {
    DeviceRecord rec(two_page_mode());
    NEED_MODE(rec);
    if (!rec.dev.takes_virtual(64, 96)) GTEST_SKIP() << "the driver has no virtual area";
    ASSERT_TRUE(rec.up());
    kvid &fb = rec.fb;
    ASSERT_EQ(kvid_set_xy_virtual(&fb, 64, 96), 1);
    struct Case {
        int xo, yo;
        uint32_t xoffset, yoffset;  // the device's afterwards
    } cases[] = {
        {-1, 10, 0, 10},  // negative column: kept
        {0, 48, 0, 48},   // the last row offset that fits
        {0, 49, 0, 48},   // one past: kept
        {1, 0, 0, 0},     // no room to pan sideways
        {0, -5, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kvid_set_xy_offsets(&fb, c.xo, c.yo), 1) << c.xo << "," << c.yo;
        EXPECT_EQ(rec.dev.var().xoffset, c.xoffset) << c.xo << "," << c.yo;
        EXPECT_EQ(rec.dev.var().yoffset, c.yoffset) << c.xo << "," << c.yo;
    }
}

// Asking back for the size found at start, from the second page, takes the
// display back inside it and rebuilds the tables for that size, whether it
// is the smaller or the larger one.
TEST(DevicePages, BackToTheSizeFoundAtStart) {
    struct Case {
        uint32_t start, other;
    } cases[] = {{48, 96}, {96, 48}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        kvid_test::Mode mode = two_page_mode();
        mode.yres_virtual = c.start;
        DeviceRecord rec(mode);
        NEED_MODE(rec);
        if (!rec.dev.takes_virtual(64, 96)) GTEST_SKIP() << "the driver has no virtual area";
        ASSERT_TRUE(rec.up());
        kvid &fb = rec.fb;
        ASSERT_EQ(kvid_set_xy_virtual(&fb, 64, static_cast<int>(c.other)), 1);
        if (c.other == 96) {
            ASSERT_EQ(kvid_set_xy_offsets(&fb, 0, 48), 1);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(kvid_set_xy_virtual(&fb, 64, static_cast<int>(c.start)), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(rec.dev.var().yres_virtual, c.start);
        EXPECT_EQ(rec.dev.var().yoffset, 0u);
        EXPECT_EQ(fb.screen16, fb.screen_rows16);
        memset(rec.dev.memory(), 0, rec.dev.memory_size());
        int last = static_cast<int>(c.start) - 1;
        fb.put_pixel(&fb, 0, last, 0x4747);
        fb.put_pixel(&fb, 0, last + 1, 0x4848);  // past the virtual area: not in the table
        EXPECT_EQ(device_pixel(rec.dev, 0, static_cast<uint32_t>(last)), 0x4747);
        if (c.start < 96) {
            EXPECT_EQ(device_pixel(rec.dev, 0, static_cast<uint32_t>(last + 1)), 0);
        }
    }
}

// When the device refuses or adjusts the size, the tables cover exactly the
// rows it reports, and release puts back the size found at start.
TEST(DevicePages, RefusedOrAdjustedVirtualSize) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "mode rules are virtual only";
    struct Case {
        const char *what;
        bool refuse;
        uint32_t adjusted;  // the virtual height the device gives instead
        const char *err;
    } cases[] = {
        {"refused", true, 48,
         "kvid ERROR: FBIOPUT_VSCREENINFO failed : Invalid argument\n"
         "kvid ERROR: kvid_set_xy_virtual(fb, 64, 96) FAILED\n"},
        {"adjusted", false, 72, "kvid ERROR: kvid_set_xy_virtual(fb, 64, 96) FAILED\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord rec(two_page_mode());
        ASSERT_TRUE(rec.up());
        kvid &fb = rec.fb;
        if (c.refuse) {
            rec.dev.refuse(0);
        } else {
            kvid_test::Adjust to;
            to.yres_virtual = c.adjusted;
            rec.dev.adjust(0, to);
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(kvid_set_xy_virtual(&fb, 64, 96), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.refuse ? "(/dev/fb0)\n" : "");
        EXPECT_EQ(fb.var.yres_virtual, c.adjusted);
        EXPECT_EQ(rec.dev.var().yres_virtual, c.adjusted);
        EXPECT_EQ(fb.xy_changed, c.refuse ? 0 : 1);

        memset(rec.dev.memory(), 0, rec.dev.memory_size());
        uint32_t last = c.adjusted - 1;
        fb.put_pixel(&fb, 3, static_cast<int>(last), 0x7777);
        fb.put_pixel(&fb, 3, static_cast<int>(last + 1), 0x8888);
        EXPECT_EQ(device_pixel(rec.dev, 3, last), 0x7777);
        EXPECT_EQ(fb.get_pixel(&fb, 3, static_cast<int>(last)), 0x7777u);
        if (last + 1 < 96) {
            EXPECT_EQ(device_pixel(rec.dev, 3, last + 1), 0);
        }

        rec.dev.heal();
        EXPECT_EQ(kvid_release(&fb), 1);
        EXPECT_EQ(rec.dev.var().yres_virtual, 48u);
    }
}

}  // namespace
