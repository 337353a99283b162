// Pixel writers and readers at every depth: the exact bytes a write leaves in
// device memory, what reads give back, and the bounds of both.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../src/pixels/pixfmt.h"
#include "device_record.h"
#include "hand_record.h"
#include "kvid.h"

namespace {

using kvid_test::DeviceRecord;
using kvid_test::HandMode;
using kvid_test::HandRecord;
using kvid_test::hand_mode;

using Put = int (*)(kvid *, int, int, uint32_t);
using Get = uint32_t (*)(kvid *, int, int);

struct Pair {
    Put put;
    Get get;
};

// The pair installed at each depth.
Pair pair_for(uint32_t bpp) {
    switch (bpp) {
        case 1: return {kvid_put_pixel__1bit, kvid_get_pixel__1bit};
        case 2: return {kvid_put_pixel__2bit, kvid_get_pixel__2bit};
        case 4: return {kvid_put_pixel__4bit, kvid_get_pixel__4bit};
        case 8: return {kvid_put_pixel__8bit, kvid_get_pixel__8bit};
        case 15:
        case 16: return {kvid_put_pixel_16bit, kvid_get_pixel_16bit};
        case 24: return {kvid_put_pixel_24bit, kvid_get_pixel_24bit};
        default: return {kvid_put_pixel_32bit, kvid_get_pixel_32bit};
    }
}

// One write on a 32 x 4 screen whose bytes all start as `fill`: the bytes
// expected from `offset` on, every other byte left as it was, and what a read
// of the same pixel gives. Multi-byte units are in the machine's order, which
// is little-endian on every board we build for. Rows are 4, 8, 16, 32, 64, 96
// and 128 bytes long at 1, 2, 4, 8, 16, 24 and 32 bits.
constexpr uint32_t width = 32, height = 4;

// Where the mode puts red. Writers and readers take raw values, so most
// cases hold whatever the layout is.
enum class Red { Any, High, Low };

// Positions measured from the end. Rows: y counts from the end of the virtual
// area. Mapping: x from the end of the row, y from the end of the area, the
// offset and the mapping from the end of the area.
enum class End { None, Rows, Mapping };

struct WriteCase {
    const char *what;
    uint32_t bpp;
    int x, y;
    uint32_t value;
    size_t offset;
    std::vector<uint8_t> expect;  // empty: nothing is written
    uint32_t read;
    uint8_t fill = 0;
    Red red = Red::Any;
    size_t mapping = 0;   // 0: exactly the virtual area
    End end = End::None;  // what the case is about, on a larger screen too
};

const WriteCase write_cases[] = {
    {"1 bit x 0 sets bit 0", 1, 0, 0, 1, 0, {0x01}, 1},
    {"1 bit x 7 sets bit 7", 1, 7, 0, 1, 0, {0x80}, 1},
    {"1 bit x 9 sets bit 1 of byte 1", 1, 9, 0, 1, 1, {0x02}, 1},
    {"1 bit value 2 clears the bit", 1, 0, 0, 2, 0, {0xFE}, 0, 0xFF},
    {"1 bit row 2", 1, 3, 2, 1, 8, {0x08}, 1},
    {"2 bits x 1 takes bits 2-3", 2, 1, 0, 3, 0, {0x0C}, 3},
    {"2 bits x 3 keeps 2 bits of 7", 2, 3, 0, 7, 0, {0xC0}, 3},
    {"2 bits clearing keeps neighbours", 2, 2, 0, 0, 0, {0xCF}, 0, 0xFF},
    {"2 bits x 5 in byte 1 of row 1", 2, 5, 1, 2, 9, {0x08}, 2},
    {"4 bits x 0 low nibble", 4, 0, 0, 0xA, 0, {0x5A}, 0xA, 0x55},
    {"4 bits x 1 high nibble", 4, 1, 0, 0xA, 0, {0xA5}, 0xA, 0x55},
    {"4 bits keeps 4 bits of the value", 4, 3, 1, 0x1F, 17, {0xF0}, 0xF},
    {"8 bits", 8, 3, 1, 0x1AB, 35, {0xAB}, 0xAB},
    {"8 bits last byte of the mapping", 8, 31, 3, 0x7E, 127, {0x7E}, 0x7E, 0, Red::Any, 0, End::Mapping},
    {"15 bits uses 16-bit units", 15, 2, 0, 0x12345, 4, {0x45, 0x23}, 0x2345},
    {"16 bits", 16, 2, 3, 0xF800, 196, {0x00, 0xF8}, 0xF800},
    {"24 bits red at 16", 24, 1, 0, 0x112233, 3, {0x33, 0x22, 0x11}, 0x112233, 0, Red::High},
    {"24 bits red at 0 stores the same bytes", 24, 1, 0, 0x112233, 3, {0x33, 0x22, 0x11}, 0x112233, 0, Red::Low},
    {"24 bits drops the top byte", 24, 0, 1, 0xAB112233, 96, {0x33, 0x22, 0x11}, 0x112233},
    {"24 bits ending at the mapping's end", 24, 31, 3, 0x010203, 381, {0x03, 0x02, 0x01}, 0x010203, 0, Red::Any, 0,
     End::Mapping},
    {"32 bits", 32, 1, 1, 0xFF112233, 132, {0x33, 0x22, 0x11, 0xFF}, 0xFF112233},
    {"black reads as 0", 32, 0, 0, 0, 0, {0, 0, 0, 0}, 0, 0xFF},
};

// Writes that run past the visible row or the mapping: the mapping is the
// writer's only bound. None of them can be read back.
const WriteCase bound_cases[] = {
    {"x = xres_virtual lands on row 1", 8, 32, 0, 0x42, 32, {0x42}, 0},
    {"negative x at 8 bits lands at the end of row 0", 8, -1, 1, 0x42, 31, {0x42}, 0},
    {"negative x at 32 bits lands at the end of row 0", 32, -1, 1, 0x01020304, 124, {4, 3, 2, 1}, 0},
    {"negative x before the mapping is dropped", 8, -1, 0, 0x42, 0, {}, 0},
    {"negative x at 1 bit is dropped", 1, -1, 1, 1, 0, {}, 0},
    {"negative x at 2 bits is dropped", 2, -3, 1, 3, 0, {}, 0},
    {"negative x at 4 bits is dropped", 4, -1, 2, 0xF, 0, {}, 0},
    {"y below the table is dropped", 8, 0, 4, 0x42, 0, {}, 0, 0, Red::Any, 0, End::Rows},
    {"y above the table is dropped", 8, 0, -1, 0x42, 0, {}, 0},
    // Mappings a little longer than the virtual area: x = xres_virtual on the
    // last row runs past the area into what is left of the mapping.
    {"32 bits ending at the mapping's end", 32, 32, 3, 0x01020304, 512, {4, 3, 2, 1}, 0, 0, Red::Any, 512 + 4,
     End::Mapping},
    {"32 bits a row past the area up to the mapping's end", 32, 63, 3, 0x01020304, 636, {4, 3, 2, 1}, 0, 0, Red::Any,
     512 + 128, End::Mapping},
    {"32 bits two bytes before the end is dropped", 32, 32, 3, 0xFFFFFFFF, 0, {}, 0, 0, Red::Any, 512 + 2,
     End::Mapping},
    {"16 bits partly outside is dropped", 16, 32, 3, 0xFFFF, 0, {}, 0, 0, Red::Any, 256 + 1, End::Mapping},
    {"8 bits at the mapping's end is dropped", 8, 32, 3, 0x42, 0, {}, 0, 0, Red::Any, 128, End::Mapping},
    {"x far right is dropped", 8, 1 << 30, 0, 0x42, 0, {}, 0},
};

// Writes `c` through put, checks every byte of memory[0, size) and reads the
// pixel back through get.
void check_write(const WriteCase &c, kvid *fb, Put put, Get get, uint8_t *memory, size_t size) {
    memset(memory, c.fill, size);
    std::vector<uint8_t> want(memory, memory + size);
    ASSERT_LE(c.offset + c.expect.size(), size);
    std::copy(c.expect.begin(), c.expect.end(), want.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(put(fb, c.x, c.y, c.value), 1);
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + size), want);
    EXPECT_EQ(get(fb, c.x, c.y), c.read);
}

// Over ordinary memory, with a few bytes after the mapping that must stay
// as they were.
class WriteThenRead : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteThenRead, ExactBytes) {
    const WriteCase &c = GetParam();
    SCOPED_TRACE(c.what);
    HandMode mode;
    mode.bpp = c.bpp;
    mode.xres = width;
    mode.yres = height;
    mode.bgr = c.red == Red::Low;
    mode.bytes = c.mapping;
    HandRecord rec(mode);
    Pair pair = pair_for(c.bpp);
    check_write(c, &rec.fb, pair.put, pair.get, rec.memory(), rec.bytes().size());
}

INSTANTIATE_TEST_SUITE_P(Depths, WriteThenRead, ::testing::ValuesIn(write_cases));
INSTANTIATE_TEST_SUITE_P(Bounds, WriteThenRead, ::testing::ValuesIn(bound_cases));

size_t row_bytes(uint32_t bpp, uint32_t xres_virtual) { return size_t{xres_virtual} * (bpp == 15 ? 16 : bpp) / 8; }

// The case on a screen of xres_virtual x rows (at least 32 x 4).
WriteCase moved(const WriteCase &c, uint32_t xres_virtual, uint32_t rows) {
    WriteCase m = c;
    if (c.end == End::None) return m;
    m.y += static_cast<int>(rows - height);
    if (c.end == End::Rows) return m;
    const size_t area = height * row_bytes(c.bpp, width), larger = rows * row_bytes(c.bpp, xres_virtual);
    m.x += static_cast<int>(xres_virtual - width);
    if (!m.expect.empty()) m.offset = m.offset - area + larger;
    m.mapping = (c.mapping ? c.mapping : area) - area + larger;
    return m;
}

// The kernel's driver takes no mode under 8 x 8 and no virtual size over
// 8192, pads rows to whole 32-bit words, and maps all of its memory whatever
// the mode: there a case runs on 32 x 8, or, when it is about the end of the
// mapping, on the first screen whose area leaves as many bytes of the device
// memory after it as the case's leaves of its mapping. False: none does.
constexpr uint32_t kernel_rows = 8, kernel_max = 8192;

bool kernel_screen(const WriteCase &c, size_t memory, uint32_t *xres_virtual, uint32_t *rows) {
    *xres_virtual = width;
    *rows = kernel_rows;
    if (c.end != End::Mapping) return true;
    const size_t area = height * row_bytes(c.bpp, width), tail = (c.mapping ? c.mapping : area) - area;
    if (memory < tail) return false;
    for (uint32_t w = width; w <= kernel_max; ++w) {
        const size_t row = row_bytes(c.bpp, w);
        if (w * c.bpp % 32 || (memory - tail) % row) continue;
        const size_t n = (memory - tail) / row;
        if (n < kernel_rows || n > kernel_max) continue;
        *xres_virtual = w;
        *rows = static_cast<uint32_t>(n);
        return true;
    }
    return false;
}

// The memory of the kernel's device, the same at every mode.
size_t kernel_memory() {
    static const size_t size = [] {
        kvid_test::Mode mode;
        mode.xres = width;
        mode.yres = kernel_rows;
        mode.layout = kvid_test::Layout::Kernel;
        kvid_test::Device probe(mode);
        return probe.ok() ? probe.memory_size() : 0;
    }();
    return size;
}

// On a device brought up by the library, through the record's own slots,
// checked in the device memory as another process sees it.
class DeviceWriteThenRead : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DeviceWriteThenRead, ExactBytes) {
    const WriteCase &param = GetParam();
    SCOPED_TRACE(param.what);
    WriteCase c = param;
    kvid_test::Mode mode;
    mode.bpp = c.bpp;
    mode.xres = width;
    mode.yres = height;
    mode.layout = c.red == Red::Low ? kvid_test::Layout::BGR : kvid_test::Layout::RGB;
    if (kvid_test::Device::kernel_mode()) {
        const size_t memory = kernel_memory();
        uint32_t xres_virtual, rows;
        if (!kernel_screen(param, memory, &xres_virtual, &rows))
            GTEST_SKIP() << "no screen of the driver's at " << c.bpp << " bits leaves "
                         << (c.mapping ? c.mapping - height * row_bytes(c.bpp, width) : 0) << " of the device's "
                         << memory << " bytes after its virtual area";
        c = moved(param, xres_virtual, rows);
        mode.yres = kernel_rows;
        mode.xres_virtual = xres_virtual;
        mode.yres_virtual = rows;
        if (c.red == Red::Any) mode.layout = kvid_test::Layout::Kernel;
    }
    mode.smem_len = static_cast<uint32_t>(c.mapping);
    DeviceRecord rec(mode);
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    ASSERT_EQ(rec.fb.var.bits_per_pixel, c.bpp);
    check_write(c, &rec.fb, rec.fb.put_pixel, rec.fb.get_pixel, rec.dev.memory(), rec.dev.memory_size());
}

INSTANTIATE_TEST_SUITE_P(Depths, DeviceWriteThenRead, ::testing::ValuesIn(write_cases));
INSTANTIATE_TEST_SUITE_P(Bounds, DeviceWriteThenRead, ::testing::ValuesIn(bound_cases));

const uint32_t all_depths[] = {1, 2, 4, 8, 15, 16, 24, 32};

// Readers compare x and y with the virtual size as unsigned numbers: nothing
// outside the virtual area is read, though memory is there.
TEST(ReadBounds, OutsideTheVirtualAreaGivesZero) {
    for (uint32_t bpp : all_depths) {
        HandRecord rec(hand_mode(bpp, 5, 0, 0xFF));  // one row more than the visible page
        Get get = pair_for(bpp).get;
        EXPECT_NE(get(&rec.fb, 15, 4), 0u) << bpp;
        EXPECT_NE(get(&rec.fb, 0, 0), 0u) << bpp;
        EXPECT_EQ(get(&rec.fb, 16, 0), 0u) << bpp;
        EXPECT_EQ(get(&rec.fb, -1, 1), 0u) << bpp;
        EXPECT_EQ(get(&rec.fb, 0, -1), 0u) << bpp;
        EXPECT_EQ(get(&rec.fb, 0, 5), 0u) << bpp;
        // Rows the virtual size promises but the mapping does not hold.
        rec.fb.mem_end = rec.fb.mem + rec.memory_size() / 2;
        EXPECT_EQ(get(&rec.fb, 15, 4), 0u) << bpp;
    }
}

TEST(ReadBounds, UninitialisedRecordGivesZero) {
    for (uint32_t bpp : all_depths) {
        HandRecord rec(hand_mode(bpp, 0, 0, 0xFF));
        rec.fb.initialized = 0;
        EXPECT_EQ(pair_for(bpp).get(&rec.fb, 1, 1), 0u) << bpp;
    }
}

// A record without row tables (never initialised, or released) has its
// memory left alone by the writers and gives 0 from the readers.
TEST(NoTables, NothingIsTouched) {
    for (uint32_t bpp : all_depths) {
        HandRecord rec(hand_mode(bpp, 0, 0, 0x5A));
        kvid bare = kvid_test::blank_record();
        bare.var = rec.fb.var;
        bare.mem = rec.fb.mem;
        bare.mem16 = rec.fb.mem16;
        bare.mem32 = rec.fb.mem32;
        bare.mem_end = rec.fb.mem_end;
        bare.initialized = 1;
        std::vector<uint8_t> before = rec.bytes();
        Pair pair = pair_for(bpp);
        for (int x = -1; x < 3; ++x) EXPECT_EQ(pair.put(&bare, x, 0, 0xFFFFFFFF), 1);
        EXPECT_EQ(rec.bytes(), before) << bpp;
        EXPECT_EQ(pair.get(&bare, 0, 0), 0u) << bpp;
    }
}

// Each writer addresses the visible page through its own view only: a record
// whose tables are of another view is left alone.
TEST(NoTables, OtherViewIsNotUsed) {
    HandRecord rec(hand_mode(8));
    std::vector<uint8_t> before = rec.bytes();
    EXPECT_EQ(kvid_put_pixel_16bit(&rec.fb, 0, 0, 0xFFFF), 1);
    EXPECT_EQ(kvid_put_pixel_32bit(&rec.fb, 0, 0, 0xFFFFFFFF), 1);
    EXPECT_EQ(rec.bytes(), before);
}

// With the visible page panned down, the rows above it are addressed with
// negative y and the rows below it up to the end of the virtual area.
TEST(PannedPage, RowsAboveAndBelowTheVisiblePage) {
    HandMode mode;
    mode.bpp = 16;
    mode.yres_virtual = 10;
    mode.yoffset = 3;
    HandRecord rec(mode);
    const size_t row = 16 * 2;
    struct Case {
        int y;
        long offset;  // -1: nothing written
    } cases[] = {{0, 3 * row}, {-1, 2 * row}, {-3, 0}, {-4, -1}, {6, 9 * row}, {7, -1}};
    for (const Case &c : cases) {
        std::vector<uint8_t> want = rec.bytes();
        if (c.offset >= 0) want[static_cast<size_t>(c.offset) + 1] = 0xAB;
        kvid_put_pixel_16bit(&rec.fb, 0, c.y, 0xAB00);
        EXPECT_EQ(rec.bytes(), want) << c.y;
    }
    EXPECT_EQ(kvid_get_pixel_16bit(&rec.fb, 0, 0), 0xAB00u);
    EXPECT_EQ(kvid_get_pixel_16bit(&rec.fb, 0, 6), 0xAB00u);
    // y = 7 is inside the virtual size but past the table's end from here.
    EXPECT_EQ(kvid_get_pixel_16bit(&rec.fb, 0, 7), 0u);
}

// A colour encoded for the mode, written at 24 bits, shows that colour on the
// device whichever end of the pixel holds red.
TEST(TwentyFourBits, EncodedColourLandsInTheDeviceLayout) {
    for (bool bgr : {false, true}) {
        HandMode mode;
        mode.bpp = 24;
        mode.bgr = bgr;
        HandRecord rec(mode);
        uint32_t value = kvid_make_rgb_32bit(&rec.fb, 0x11, 0x22, 0x33);
        kvid_put_pixel_24bit(&rec.fb, 2, 1, value);
        const uint8_t *at = rec.memory() + (16 + 2) * 3;
        uint32_t device = at[0] | at[1] << 8 | at[2] << 16;
        EXPECT_EQ((device >> rec.fb.var.red.offset) & 0xFF, 0x11u) << bgr;
        EXPECT_EQ((device >> rec.fb.var.green.offset) & 0xFF, 0x22u) << bgr;
        EXPECT_EQ((device >> rec.fb.var.blue.offset) & 0xFF, 0x33u) << bgr;
        EXPECT_EQ(kvid_get_pixel_24bit(&rec.fb, 2, 1), value) << bgr;
    }
}

// The channel decoder turns screen pixel values into 8-bit channels.
TEST(ChannelDecoder, ByDepth) {
    using kvid_internal::Channel;
    struct Case {
        uint32_t bpp;
        bool bgr;
        uint32_t value;
        uint32_t red, green, blue;
    } cases[] = {
        {32, false, 0xFF112233, 0x11, 0x22, 0x33},
        {32, true, 0xFF112233, 0x33, 0x22, 0x11},
        {24, false, 0x112233, 0x11, 0x22, 0x33},
        {16, false, 0xF800, 0xFF, 0, 0},
        {16, false, 0x07E0, 0, 0xFF, 0},
        {16, false, 0x8410, 0x84, 0x82, 0x84},  // 5 bits b: b*8 + b/4; 6 bits g: g*4 + g/16
        {16, false, 0x0841, 0x08, 0x08, 0x08},
        {16, true, 0x001F, 0xFF, 0, 0},
        {15, false, 0x7FFF, 0xFF, 0xFF, 0xFF},
        {15, false, 0x4210, 0x84, 0x84, 0x84},
        {8, false, 0xFF, 255, 255, 255},
        {8, false, 0x25, 36, 36, 85},
        {8, false, 0x4A, 72, 72, 170},
        {8, false, 0x60, 109, 0, 0},
        {8, false, 0x80, 145, 0, 0},
        {8, false, 0xA0, 182, 0, 0},
        {8, false, 0xC0, 218, 0, 0},
        {4, false, 0xF, 0, 0, 0},
    };
    for (const Case &c : cases) {
        HandMode mode;
        mode.bpp = c.bpp;
        mode.bgr = c.bgr;
        HandRecord rec(mode);
        EXPECT_EQ(kvid_internal::channel_value(&rec.fb, c.value, Channel::red), c.red) << c.bpp << " " << c.value;
        EXPECT_EQ(kvid_internal::channel_value(&rec.fb, c.value, Channel::green), c.green) << c.bpp << " " << c.value;
        EXPECT_EQ(kvid_internal::channel_value(&rec.fb, c.value, Channel::blue), c.blue) << c.bpp << " " << c.value;
    }
}

}  // namespace
