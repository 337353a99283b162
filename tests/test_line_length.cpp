// Devices that pad their rows (fix.line_length larger than the row's pixels):
// whatever the library draws, saves, clears, dumps, captures or clones lies
// in rows line_length bytes apart, and the padding between rows is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"

using kvid_test::Bytes;
using kvid_test::Device;
using kvid_test::Mode;
using kvid_test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Padded {
    uint32_t bpp, align, width;
};

// Widths whose pixel bytes are not a multiple of the alignment, so every row
// is padded (at 32 bpp rows are whole words: there 4 pads nothing). 1 bit and
// 100 pixels is 13 bytes, padded to 16 by the kernel's own driver.
const Padded kCases[] = {
    {1, 4, 100},  {1, 32, 100},  {1, 256, 100},  {8, 4, 91},  {8, 32, 91},  {8, 256, 91},  {16, 4, 91},  {16, 32, 91},
    {16, 256, 91}, {24, 4, 91}, {24, 32, 91},   {24, 256, 91}, {32, 4, 91}, {32, 32, 91}, {32, 256, 91},
};

constexpr uint32_t kRows = 20;         // visible rows
constexpr uint32_t kVirtualRows = 40;  // two pages

uint32_t pixel_bytes(uint32_t width, uint32_t bpp) { return (width * bpp + 7) / 8; }

uint32_t padded_line(const Padded &c) {
    uint32_t bytes = pixel_bytes(c.width, c.bpp);
    return (bytes + c.align - 1) / c.align * c.align;
}

// A colour whose bytes are the same in the kernel's layout and in ours.
uint32_t colour_of(uint32_t bpp) {
    switch (bpp) {
        case 1: return 1;
        case 8: return 0x5A;
        case 16: return 0xA5C3;
        case 24: return 0x5AA55A;
        default: return 0x12C3A55A;
    }
}

// Device memory as the test expects it: pixels placed by the device's own
// line length, the leftmost pixel of a 1-bit byte in bit 0.
class Picture {
 public:
    Picture(size_t size, uint32_t line, uint32_t bpp, uint8_t fill = 0) : bytes(size, fill), line_(line), bpp_(bpp) {}
    void put(int x, int y, uint32_t value) {
        size_t row = static_cast<size_t>(y) * line_;
        if (bpp_ == 1) {
            uint8_t &b = bytes.at(row + static_cast<size_t>(x) / 8);
            b = static_cast<uint8_t>((b & ~(1u << (x % 8))) | ((value & 1) << (x % 8)));
            return;
        }
        for (uint32_t i = 0; i < bpp_ / 8; ++i)
            bytes.at(row + static_cast<size_t>(x) * (bpp_ / 8) + i) = static_cast<uint8_t>(value >> (8 * i));
    }
    void rectangle(int x1, int y1, int x2, int y2, uint32_t value) {
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x) put(x, y, value);
    }
    // The ink of upright text at scale 1: each glyph's 8 x 8 bits.
    void text(const char *s, int x, int y, uint32_t value) {
        for (int i = 0; s[i]; ++i)
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    if (kvid_fontdata_8x8[8 * static_cast<unsigned char>(s[i]) + r] >> (7 - c) & 1)
                        put(x + 8 * i + c, y + r, value);
    }
    // Bytes 0..n-1 of each row from row `first` on set to `value`.
    void rows(uint32_t first, uint32_t count, size_t n, uint8_t value) {
        for (uint32_t y = first; y < first + count; ++y) memset(bytes.data() + static_cast<size_t>(y) * line_, value, n);
    }
    Bytes bytes;

 private:
    uint32_t line_, bpp_;
};

// A byte pattern that repeats in no row length used here.
void pattern(uint8_t *mem, size_t size) {
    for (size_t i = 0; i < size; ++i) mem[i] = static_cast<uint8_t>(i * 37 + i / 251 + 11);
}

class PaddedRows : public testing::TestWithParam<Padded> {
 protected:
    void SetUp() override {
        const Padded &c = GetParam();
        fb = kvid_test::blank_record();  // TearDown runs after a skip too
        Mode mode;
        mode.xres = c.width;
        mode.yres = kRows;
        mode.yres_virtual = kVirtualRows;
        mode.bpp = c.bpp;
        mode.layout = kvid_test::Layout::Kernel;
        mode.line_align = c.align;
        // Room for a deeper mode too (the kernel's driver has its own megabyte).
        if (!Device::kernel_mode()) mode.smem_len = 1 << 16;
        dev.reset(new Device(mode));
        NEED_MODE(*dev);
        line = dev->fix().line_length;
        if (line != padded_line(c)) {
            if (Device::kernel_mode()) GTEST_SKIP() << "the driver pads rows to " << line << " bytes";
            FAIL() << "line_length " << line << ", asked rows padded to " << c.align;
        }
        visible = c.width * c.bpp / 8;  // whole bytes of visible pixels
        memset(dev->memory(), 0, dev->memory_size());
    }
    void TearDown() override {
        if (!fb.initialized) return;
        CaptureStderr();
        kvid_release(&fb);
        GetCapturedStderr();
    }
    // True-colour modes have no colour map to save: the refused read is reported.
    int init(int save_mode) {
        CaptureStderr();
        int r = kvid_init_named(&fb, dev->path().c_str(), save_mode);
        GetCapturedStderr();
        return r;
    }
    int release() {
        CaptureStderr();
        int r = kvid_release(&fb);
        GetCapturedStderr();
        return r;
    }
    Picture picture(uint8_t fill = 0) const { return Picture(dev->memory_size(), line, GetParam().bpp, fill); }
    // The whole device memory against the expected bytes; the first few
    // differences by row and byte.
    void expect_memory(const Bytes &want) const {
        ASSERT_EQ(want.size(), dev->memory_size());
        const uint8_t *mem = dev->memory();
        int wrong = 0;
        for (size_t i = 0; i < want.size(); ++i)
            if (mem[i] != want[i] && ++wrong <= 5)
                ADD_FAILURE() << "row " << i / line << " byte " << i % line << ": 0x" << std::hex << int{mem[i]}
                              << ", expected 0x" << int{want[i]};
        EXPECT_EQ(wrong, 0);
    }

    std::unique_ptr<Device> dev;
    kvid fb;
    uint32_t line = 0;
    uint32_t visible = 0;
};

std::string case_name(const testing::TestParamInfo<Padded> &info) {
    return std::to_string(info.param.bpp) + "bpp_rows_of_" + std::to_string(info.param.align);
}

// The first byte of virtual row i in the record's table of the current view.
const uint8_t *table_row(const kvid &fb, uint32_t i) {
    switch (fb.var.bits_per_pixel) {
        case 16: return reinterpret_cast<const uint8_t *>(fb.mem_rows16[i]);
        case 32: return reinterpret_cast<const uint8_t *>(fb.mem_rows32[i]);
        default: return fb.mem_rows[i];
    }
}

const uint8_t *off_screen_row0(const kvid &fb) {
    switch (fb.var.bits_per_pixel) {
        case 16: return reinterpret_cast<const uint8_t *>(fb.off_screen16[0]);
        case 32: return reinterpret_cast<const uint8_t *>(fb.off_screen32[0]);
        default: return fb.off_screen[0];
    }
}

TEST_P(PaddedRows, RowsAndSizesAreLineLengthApart) {
    ASSERT_EQ(init(2), 1);
    EXPECT_EQ(fb.stride, line);
    EXPECT_EQ(kvid_screen_mem_size(&fb), line * kVirtualRows);
    for (uint32_t i = 0; i < kVirtualRows; ++i) ASSERT_EQ(table_row(fb, i) - fb.mem, i * line) << "row " << i;
    ASSERT_EQ(kvid_find_off_screen(&fb), 1);
    EXPECT_EQ(off_screen_row0(fb) - fb.mem, kRows * line);
}

TEST_P(PaddedRows, RectangleAndTextLandAtTheRightBytes) {
    const uint32_t colour = colour_of(GetParam().bpp);
    ASSERT_EQ(init(2), 1);
    EXPECT_EQ(kvid_put_rectangle(&fb, 3, 2, 40, 9, colour, 1), 1);
    EXPECT_EQ(kvid_put_string(&fb, "Hi", 50, 11, static_cast<int>(colour), 0, 0, 1), 1);
    // The off-screen page too: the second page starts yres rows down.
    ASSERT_EQ(kvid_find_off_screen(&fb), 1);
    kvid_swap_screens(&fb);
    EXPECT_EQ(kvid_put_rectangle(&fb, 0, 0, 5, 1, colour, 1), 1);
    fb.put_pixel(&fb, fb.max_x, fb.max_y, colour);
    kvid_swap_screens(&fb);

    Picture want = picture();
    want.rectangle(3, 2, 40, 9, colour);
    want.text("Hi", 50, 11, colour);
    want.rectangle(0, kRows, 5, kRows + 1, colour);
    want.put(fb.max_x, fb.max_y + static_cast<int>(kRows), colour);
    expect_memory(want.bytes);
    for (int x = 3; x <= 40; ++x) EXPECT_EQ(fb.get_pixel(&fb, x, 9), colour) << x;
}

TEST_P(PaddedRows, ReleaseRestoresEveryByteSaved) {
    // As found, then drawn over at the same depth, or after a change to
    // another depth whose rows have another length.
    const uint32_t depth = GetParam().bpp, other = depth == 32 ? 8 : 32;
    for (uint32_t draw_at : {depth, other}) {
        SCOPED_TRACE(testing::Message() << "drawn at " << draw_at << " bpp");
        pattern(dev->memory(), dev->memory_size());
        const Bytes found(dev->memory(), dev->memory() + dev->memory_size());
        ASSERT_EQ(init(1), 1);
        if (draw_at != depth) {
            CaptureStderr();
            int changed = kvid_set_bpp(&fb, draw_at);
            GetCapturedStderr();
            ASSERT_EQ(changed, 1);
            EXPECT_EQ(fb.stride, dev->fix().line_length);
        }
        EXPECT_EQ(kvid_put_rectangle(&fb, 0, 0, fb.max_x, fb.max_y, fb.white, 1), 1);
        EXPECT_EQ(kvid_put_string(&fb, "Hi", 1, 1, static_cast<int>(fb.black), static_cast<int>(fb.white), 0, 1), 1);
        EXPECT_EQ(kvid_clear_screen_at_offsets(&fb, 0, kRows), 1);
        EXPECT_NE(Bytes(dev->memory(), dev->memory() + dev->memory_size()), found);
        EXPECT_EQ(release(), 1);
        EXPECT_EQ(dev->fix().line_length, line);
        // What was saved: the whole virtual area of the mode found, padding
        // included; drawing at a deeper depth reached past it.
        const size_t saved = static_cast<size_t>(line) * kVirtualRows;
        Bytes want(dev->memory(), dev->memory() + dev->memory_size());
        std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(saved), want.begin());
        if (draw_at == depth) want = found;
        expect_memory(want);
    }
}

TEST_P(PaddedRows, ClearsTakeEachRowsVisibleBytes) {
    ASSERT_EQ(init(2), 1);
    ASSERT_EQ(kvid_find_off_screen(&fb), 1);
    struct Clear {
        const char *what;
        int (*clear)(kvid *);
        uint32_t first_row;
    } clears[] = {
        {"visible page", kvid_clear_screen, 0},
        {"off-screen page", kvid_clear_off_screen, kRows},
        {"second page by offsets", [](kvid *fb) { return kvid_clear_screen_at_offsets(fb, 0, kRows); }, kRows},
        {"visible page by offsets", [](kvid *fb) { return kvid_clear_screen_at_offsets(fb, 0, 0); }, 0},
    };
    for (const Clear &c : clears) {
        memset(dev->memory(), 0xFF, dev->memory_size());
        EXPECT_EQ(c.clear(&fb), 1) << c.what;
        Picture want = picture(0xFF);
        want.rows(c.first_row, kRows, visible, 0);
        SCOPED_TRACE(c.what);
        expect_memory(want.bytes);
    }
    // A column offset moves every row's start by the same bytes.
    memset(dev->memory(), 0xFF, dev->memory_size());
    const uint32_t xo = 16, skip = xo * GetParam().bpp / 8;
    EXPECT_EQ(kvid_clear_screen_at_offsets(&fb, xo, 3), 1);
    Picture want = picture(0xFF);
    for (uint32_t y = 3; y < 3 + kRows; ++y) {
        size_t start = static_cast<size_t>(y) * line + skip;
        memset(want.bytes.data() + start, 0, std::min<size_t>(visible, dev->memory_size() - start));
    }
    expect_memory(want.bytes);
}

TEST_P(PaddedRows, RawScreenDumpIsTheVisibleRows) {
    ASSERT_EQ(init(2), 1);
    pattern(dev->memory(), dev->memory_size());
    TempDir dir;
    const std::string path = dir.file("screen.raw");
    ASSERT_EQ(kvid_binfile_screen_map(&fb, path.c_str()), 1);
    Bytes want;
    for (uint32_t y = 0; y < kRows; ++y)
        want.insert(want.end(), dev->memory() + y * line, dev->memory() + y * line + visible);
    EXPECT_EQ(kvid_test::read_file(path), want);
}

TEST_P(PaddedRows, CloneAndCloneBackKeepRowsAndPadding) {
    const Padded &c = GetParam();
    ASSERT_EQ(init(2), 1);
    pattern(dev->memory(), dev->memory_size());
    const Bytes found(dev->memory(), dev->memory() + dev->memory_size());
    bmp b = kvid_test::blank_bmp();
    bmp_clone_kvid(&fb, &b, 1);
    ASSERT_NE(b.image, nullptr);
    ASSERT_EQ(b.height, static_cast<int>(kVirtualRows));
    const size_t row = pixel_bytes(c.width, c.bpp);  // the bitmap's packed rows
    for (uint32_t y = 0; y < kVirtualRows; ++y)
        ASSERT_EQ(Bytes(b.image + y * row, b.image + (y + 1) * row),
                  Bytes(found.begin() + y * line, found.begin() + y * line + row))
            << "row " << y;

    // Back into memory cleared to 0: the rows come back, the padding stays 0.
    memset(dev->memory(), 0, dev->memory_size());
    EXPECT_EQ(bmp_clone_to_kvid(&fb, &b), 1);
    Picture want = picture();
    for (uint32_t y = 0; y < kVirtualRows; ++y)
        memcpy(want.bytes.data() + y * line, found.data() + y * line, row);
    expect_memory(want.bytes);
    bmp_free(&b);
}

// A pixel colour that no row shift repeats: channels 0 or 255 (exact at every
// depth's channel lengths), or at 8 bpp a palette index.
uint32_t spot(int x, int y) { return static_cast<uint32_t>(x * 7 + y * 13 + (x * y) % 5) & 0xFF; }

uint32_t spot_rgb(int x, int y) {
    uint32_t s = spot(x, y);
    return (s & 1 ? 0xFF0000u : 0) | (s & 2 ? 0xFF00u : 0) | (s & 4 ? 0xFFu : 0);
}

TEST_P(PaddedRows, ScreenshotShowsWhatIsOnTheScreen) {
    const uint32_t bpp = GetParam().bpp;
    if (bpp == 1) GTEST_SKIP() << "a 1-bit screen has no BMP capture (the raw dump covers it)";
    ASSERT_EQ(init(2), 1);
    // The screen as another program draws it, by the device's line length;
    // the padding holds bytes that would show if it were read.
    const int w = static_cast<int>(GetParam().width), h = static_cast<int>(kRows);
    const fb_var_screeninfo var = dev->var();
    Picture screen = picture(0xA5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) screen.put(x, y, bpp == 8 ? spot(x, y) : kvid_test::mode_value(var, spot_rgb(x, y)));
    memcpy(dev->memory(), screen.bytes.data(), screen.bytes.size());

    TempDir dir;
    const std::string path = dir.file("shot.bmp");
    ASSERT_EQ(bmp_save_kvid_as(&fb, path.c_str()), 1);
    const Bytes file = kvid_test::read_file(path);
    const kvid_test::Header hd = kvid_test::Header::parse(file);
    ASSERT_EQ(hd.width, w);
    ASSERT_EQ(hd.height, h);
    const size_t unit = bpp == 8 ? 1 : 3, file_line = (static_cast<size_t>(w) * unit + 3) / 4 * 4;
    ASSERT_EQ(file.size(), hd.image_offset + file_line * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Bottom row first.
            const auto at = file.begin() + static_cast<std::ptrdiff_t>(hd.image_offset + file_line * static_cast<size_t>(h - 1 - y) +
                                                                        unit * static_cast<size_t>(x));
            const uint32_t c = spot_rgb(x, y);
            Bytes want = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)};
            if (bpp == 8) want = {static_cast<uint8_t>(spot(x, y))};
            ASSERT_EQ(Bytes(at, at + static_cast<std::ptrdiff_t>(unit)), want) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Devices, PaddedRows, testing::ValuesIn(kCases), case_name);

// Depth and virtual size change the device's line length: the stride and
// every row address follow what the device reports.
TEST(PaddedRowsFollow, DepthAndVirtualSizeChanges) {
    Mode mode;
    mode.xres = 91;
    mode.yres = kRows;
    mode.bpp = 8;
    mode.layout = kvid_test::Layout::Kernel;
    mode.line_align = 32;
    if (!Device::kernel_mode()) mode.smem_len = 1 << 17;
    Device dev(mode);
    NEED_MODE(dev);
    for (uint32_t bpp : {32u, 1u, 24u})
        if (!dev.takes_depth(bpp)) GTEST_SKIP() << "the driver does not take depth " << bpp;
    kvid fb = kvid_test::blank_record();
    CaptureStderr();
    ASSERT_EQ(kvid_init_named(&fb, dev.path().c_str(), 2), 1);
    struct Step {
        const char *what;
        int (*change)(kvid *);
    } steps[] = {
        {"depth 32", [](kvid *fb) { return kvid_set_bpp(fb, 32); }},
        {"wider virtual area", [](kvid *fb) { return kvid_set_xy_virtual(fb, 133, kVirtualRows); }},
        {"depth 1", [](kvid *fb) { return kvid_set_bpp(fb, 1); }},
        {"depth 24", [](kvid *fb) { return kvid_set_bpp(fb, 24); }},
        {"narrower virtual area", [](kvid *fb) { return kvid_set_xy_virtual(fb, 100, kVirtualRows); }},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(s.change(&fb), 1);
        const uint32_t line = dev.fix().line_length;
        EXPECT_EQ(fb.stride, line);
        EXPECT_EQ(kvid_screen_mem_size(&fb), line * fb.var.yres_virtual);
        memset(dev.memory(), 0, dev.memory_size());
        fb.put_pixel(&fb, 0, 5, 1);
        // One byte set, in the first pixel of row 5.
        const uint8_t *mem = dev.memory(), *end = mem + dev.memory_size();
        const uint8_t *set = std::find_if(mem, end, [](uint8_t b) { return b != 0; });
        ASSERT_NE(set, end);
        EXPECT_EQ(static_cast<size_t>(set - mem) / line, 5u);
        EXPECT_LT(static_cast<size_t>(set - mem) % line, 4u);
        EXPECT_EQ(std::count(mem, end, 0), static_cast<std::ptrdiff_t>(dev.memory_size() - 1));
    }
    EXPECT_EQ(kvid_release(&fb), 1);
    GetCapturedStderr();
}

// What a picture shown from a bitmap and a BMP file streamed leave on the
// screen, as read from the device's rows: the same pixels as on rows that
// are not padded, and the padding between rows untouched.
TEST(PaddedRowsPictures, ShowAndStreamAsOnUnpaddedRows) {
    TempDir dir;
    for (int file_depth : {8, 24}) {
        // The bitmap's pixels: palette indices, or colours 0xRRGGBB.
        bmp b = kvid_test::blank_bmp();
        ASSERT_NE(bmp_init(&b, 37, 11, file_depth), nullptr);
        ASSERT_NE(b.image, nullptr);
        if (file_depth == 8)
            for (uint32_t i = 0; i < 256; ++i) b.palette[i] = (i * 0x3B5D17u + 0x102030u) & 0xFFFFFF;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x) {
                uint32_t v = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x7F4A7C15u;
                b.put_pixel(&b, x, y, file_depth == 8 ? v & 0xFF : v & 0xFFFFFF);
            }
        const std::string path = dir.file("picture.bmp");
        ASSERT_EQ(bmp_save_as(&b, path.c_str()), 1);
        for (uint32_t bpp : {8u, 16u, 24u, 32u}) {
            SCOPED_TRACE(testing::Message() << file_depth << " bpp picture on " << bpp << " bpp");
            std::vector<uint32_t> shown[2];
            int ran = 0;
            for (uint32_t align : {1u, 256u}) {
                CaptureStderr();  // true-colour modes have no colour map to save, and say so
                kvid_test::DeviceRecord rec(
                    Mode{.xres = 91, .yres = kRows, .bpp = bpp, .layout = kvid_test::Layout::Kernel, .line_align = align});
                GetCapturedStderr();
                if (!rec.ok()) continue;
                ASSERT_TRUE(rec.up());
                // One byte everywhere: the visible pixels start alike whatever
                // the row length, and a write into the padding shows.
                memset(rec.dev.memory(), 0xA5, rec.dev.memory_size());
                kvid_test::ScreenPixels screen(rec.dev);
                const Bytes before(rec.dev.memory(), rec.dev.memory() + rec.dev.memory_size());
                kvid_rectangle at = {5, 3, -1, -1, 0, 0}, at2 = {50, 6, -1, -1, 0, 0}, area = {-1, -1, -1, -1, 0, 0};
                CaptureStderr();
                EXPECT_EQ(bmp_file_to_kvid_at(&rec.fb, path.c_str(), &at), 1);
                EXPECT_EQ(bmp_to_kvid(&rec.fb, &b, &at2, &area), 1);
                GetCapturedStderr();  // a 24-bit bitmap has no palette to load, and says so
                shown[ran++] = screen.all();
                const uint32_t line = rec.dev.fix().line_length, used = 91 * bpp / 8;
                for (uint32_t y = 0; y < kRows; ++y)
                    for (uint32_t i = used; i < line; ++i)
                        ASSERT_EQ(rec.dev.memory()[y * line + i], before[y * line + i]) << "row " << y << " padding " << i;
            }
            if (ran == 2) {
                EXPECT_EQ(shown[0], shown[1]);
            }
        }
        bmp_free(&b);
    }
}
}  // namespace
