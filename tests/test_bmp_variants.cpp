// BMP files as other programs write them: RLE8 and RLE4 with their escapes,
// bitfield masks at 16 and 32 bits, V4/V5 and OS/2 headers. Each file is
// built byte by byte with the pixels it must give; it is loaded, streamed
// and shown, and all three must agree. Then the refusals and their reasons,
// and empty pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"

namespace {

using kvid_test::BmpBytes;
using kvid_test::grays;
using kvid_test::Variant;
using kvid_test::variants;
using kvid_test::Bytes;
using kvid_test::DeviceRecord;
using kvid_test::Layout;
using kvid_test::Mode;
using kvid_test::put16;
using kvid_test::put32;
using kvid_test::ScreenPixels;
using kvid_test::TempDir;

TEST(BmpVariants, LoadStreamAndShowAlike) {
    TempDir dir;
    for (const Variant &c : variants()) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("variant.bmp");
        kvid_test::write_file(path, c.file.bytes());
        bmp b = kvid_test::blank_bmp();
        testing::internal::CaptureStderr();
        ASSERT_EQ(bmp_from_file(&b, path.c_str()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const int w = c.file.width, h = c.file.height < 0 ? -c.file.height : c.file.height;
        ASSERT_EQ(b.width, w);
        ASSERT_EQ(b.height, h);
        ASSERT_EQ(b.bpp, c.file.bpp);
        EXPECT_EQ(b.header_size, 40u);
        EXPECT_EQ(b.compression, 0u);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(b.get_pixel(&b, x, h - 1 - y), c.pixels[static_cast<size_t>(y * w + x)]) << x << "," << y;
        for (size_t i = 0; i < c.file.palette.size(); i++) EXPECT_EQ(b.palette[i], c.file.palette[i]) << i;

        // Saved where this library writes the depth, it loads back the same.
        if (b.bpp != 16 && b.bpp != 32) {
            const std::string again = dir.file("again.bmp");
            ASSERT_EQ(bmp_save_as(&b, again.c_str()), 1);
            bmp c2 = kvid_test::blank_bmp();
            ASSERT_EQ(bmp_from_file(&c2, again.c_str()), 1);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) ASSERT_EQ(c2.get_pixel_rgb(&c2, x, y), b.get_pixel_rgb(&b, x, y));
            bmp_free(&c2);
        }

        // Streamed, and shown from the loaded bitmap: the same colours.
        for (uint32_t depth : {32u, 16u, 8u}) {
            SCOPED_TRACE(testing::Message() << depth << " bpp screen");
            DeviceRecord rec(Mode{.xres = 16, .yres = 8, .bpp = depth, .layout = Layout::Kernel});
            if (!rec.ok()) continue;
            ASSERT_TRUE(rec.up());
            ScreenPixels screen(rec.dev);
            screen.scribble();
            const std::vector<uint32_t> before = screen.all();
            kvid_rectangle at = {1, 2, -1, -1, 0, 0};
            ASSERT_EQ(bmp_file_to_kvid_at(&rec.fb, path.c_str(), &at), 1);
            const std::vector<uint32_t> streamed = screen.all();
            const fb_var_screeninfo var = screen.var();
            if (depth > 8 || b.bpp <= 8)
                screen.expect(before, [&](int x, int y, uint32_t *v) {
                    const int px = x - 1, py = y - 2;
                    if (px < 0 || px >= w || py < 0 || py >= h) return false;
                    const uint32_t p = b.get_pixel(&b, px, h - 1 - py);
                    *v = depth == 8 ? p : kvid_test::mode_value(var, b.get_pixel_rgb(&b, px, h - 1 - py));
                    return true;
                });
            testing::internal::CaptureStderr();
            at = {1, 2, -1, -1, 0, 0};
            kvid_rectangle area = {-1, -1, -1, -1, 0, 0};
            ASSERT_EQ(bmp_to_kvid(&rec.fb, &b, &at, &area), 1);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(screen.all(), streamed) << "shown differs from streamed";
        }
        bmp_free(&b);
    }
}

// An area that starts inside the picture, at an odd column too: streaming
// decodes only the area's columns (of a compressed row as well) and draws
// what showing the loaded picture draws.
TEST(BmpVariants, AreasStreamAsTheyShow) {
    TempDir dir;
    DeviceRecord rec(Mode{.xres = 16, .yres = 8, .bpp = 32, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    ScreenPixels screen(rec.dev);
    int areas = 0;
    for (const Variant &c : variants()) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("variant.bmp");
        kvid_test::write_file(path, c.file.bytes());
        bmp b = kvid_test::blank_bmp();
        ASSERT_EQ(bmp_from_file(&b, path.c_str()), 1);
        for (const kvid_rectangle &from : {kvid_rectangle{1, 0, -1, -1, 0, 0}, kvid_rectangle{3, 1, 4, -1, 0, 0}}) {
            if (from.x1 >= b.width || from.y1 >= b.height) continue;
            areas++;
            SCOPED_TRACE(testing::Message() << "area from " << from.x1 << "," << from.y1);
            screen.scribble();
            kvid_rectangle at = {2, 1, -1, -1, 0, 0}, area = from;
            ASSERT_EQ(bmp_file_area_to_kvid_at(&rec.fb, path.c_str(), &at, &area), 1);
            const std::vector<uint32_t> streamed = screen.all();
            screen.scribble();
            at = {2, 1, -1, -1, 0, 0}, area = from;
            testing::internal::CaptureStderr();
            ASSERT_EQ(bmp_to_kvid(&rec.fb, &b, &at, &area), 1);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(screen.all(), streamed);
        }
        bmp_free(&b);
    }
    EXPECT_GT(areas, 0);
}

// The same files as Pillow decodes them, where it does (it takes no
// 4-4-4-4, 10-10-10, V3 header or alpha bitfields): the same colours, within
// the 5-6-5 step at 16 bits (Pillow scales channels by 255 / (2^bits - 1),
// truncated; this library widens as its 16-bit extractors do).
TEST(BmpVariants, AsPillowDecodesThem) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "the kernel test guest has no Pillow";
    NEED_TOOLS();
    TempDir dir;
    int compared = 0;
    for (const Variant &c : variants()) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("variant.bmp");
        kvid_test::write_file(path, c.file.bytes());
        const Bytes theirs = kvid_test::pillow_rgb(path);
        if (theirs.empty() || c.pillow_misreads) continue;
        bmp b = kvid_test::blank_bmp();
        ASSERT_EQ(bmp_from_file(&b, path.c_str()), 1);
        Bytes ours;
        for (int y = b.height - 1; y >= 0; y--)
            for (int x = 0; x < b.width; x++) {
                const uint32_t v = b.get_pixel_rgb(&b, x, y);
                ours.insert(ours.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
            }
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); i++)
            ASSERT_LE(std::abs(int{ours[i]} - int{theirs[i]}), b.bpp == 16 ? 8 : 0) << "byte " << i;
        compared++;
        bmp_free(&b);
    }
    EXPECT_GE(compared, 9);
}

TEST(BmpVariants, RefusedWithTheirReason) {
    struct Case {
        const char *what;
        Bytes file;
        const char *reason;
    };
    auto with = [](BmpBytes f) { return f.bytes(); };
    // The 62-byte file of a picture 10 wide and 0 high, as reported.
    Bytes zero_height;
    const char *hex =
        "424d 3e00 0000 0000 0000 3e00 0000 2800 0000 0a00 0000 0000 0000 0100 0800 0000 0000 0000 0000 0000 "
        "0000 0000 0000 0200 0000 0000 0000 0000 0000 0000 0000";
    for (const char *p = hex; *p; p++)
        if (*p != ' ') {
            zero_height.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
            p++;
        }
    Bytes short_rows = with(BmpBytes{40, 4, 3, 8, 0, {}, grays(2), Bytes(8, 1)});
    const Case cases[] = {
        {"height 0", zero_height, "height 0"},
        {"width 0", with(BmpBytes{40, 0, 3, 24, 0, {}, {}, Bytes(12, 0)}), "width 0"},
        {"negative width", with(BmpBytes{40, -4, 3, 24, 0, {}, {}, Bytes(48, 0)}), "width -4"},
        {"JPEG", with(BmpBytes{40, 4, 3, 24, 4, {}, {}, Bytes(48, 0)}), "unsupported compression 4"},
        {"RLE8 at 4 bits", with(BmpBytes{40, 4, 3, 4, 1, {}, grays(16), Bytes(8, 0)}), "compression 1 at 4 bits per pixel"},
        {"RLE stored top first", with(BmpBytes{40, 4, -3, 8, 1, {}, grays(2), {0, 1}}),
         "compressed rows stored top row first"},
        {"masks overlap", with(BmpBytes{40, 1, 1, 16, 3, {0xF800, 0x0FE0, 0x1F}, {}, Bytes(4, 0)}),
         "bitfield masks overlap"},
        {"mask in two pieces", with(BmpBytes{40, 1, 1, 32, 3, {0xFF00FF, 0xFF00, 0}, {}, Bytes(4, 0)}),
         "bitfield mask 0xFF00FF not one run of bits in 32"},
        {"mask wider than the pixel", with(BmpBytes{40, 1, 1, 16, 3, {0x1F0000, 0x7E0, 0x1F}, {}, Bytes(4, 0)}),
         "bitfield mask 0x1F0000 not one run of bits in 16"},
        {"header size 20", with(BmpBytes{20, 1, 1, 24, 0, {}, {}, Bytes(4, 0)}), "unsupported header size 20"},
        {"OS/2 at 16 bits", with(BmpBytes{12, 1, 1, 16, 0, {}, {}, Bytes(4, 0)}), "unsupported depth 16"},
        {"depth 2", with(BmpBytes{40, 1, 1, 2, 0, {}, grays(4), Bytes(4, 0)}), "unsupported depth 2"},
        {"rows missing", short_rows, "truncated at row 2 of 3"},
        {"no palette", with(BmpBytes{40, 4, 1, 8, 0, {}, {}, Bytes(4, 0)}), "no palette"},
        {"header cut short", Bytes{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 40, 0, 0, 0, 1, 0},
         "header cut short at 20 bytes"},
        {"huge RLE picture", with(BmpBytes{40, 30000, 30000, 8, 1, {}, grays(2), {0, 1}}),
         "picture too large for its compressed data"},
        // Found by fuzzing: 80 bytes of RLE4 for 5 x 3 million pixels, whose
        // row table alone took 24 MB and whose rows took seconds.
        {"millions of RLE rows", with(BmpBytes{40, 5, 3014658, 4, 2, {}, grays(16), Bytes(80, 0x11)}),
         "picture too large for its compressed data"},
    };
    TempDir dir;
    DeviceRecord rec(Mode{.xres = 16, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("refused.bmp");
        kvid_test::write_file(path, c.file);
        bmp b = kvid_test::blank_bmp();
        testing::internal::CaptureStderr();
        EXPECT_EQ(bmp_from_file(&b, path.c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("\nkvid ERROR: (bmp_from_file) ") + path + ": " + c.reason);
        EXPECT_EQ(b.data, nullptr);
        // Streaming draws the rows a cut file holds (see ShortFiles); the rest
        // is refused before anything changes.
        if (!rec.ok() || std::string(c.reason).rfind("truncated", 0) == 0) continue;
        ASSERT_TRUE(rec.up());
        ScreenPixels screen(rec.dev);
        screen.scribble();
        const std::vector<uint32_t> before = screen.all();
        const kvid_test::DevicePalette cmap(rec.dev, 256);
        testing::internal::CaptureStderr();
        EXPECT_EQ(bmp_file_to_kvid(&rec.fb, path.c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("\nkvid ERROR: (bmp_file_to_kvid) ") + path + ": " + c.reason);
        EXPECT_EQ(screen.all(), before);
        const kvid_test::DevicePalette after(rec.dev, 256);
        EXPECT_EQ(after.r, cmap.r);
    }
}

// Compressed data that ends before its picture does: the rows decoded so far,
// and the row where it ended.
TEST(BmpVariants, CompressedDataCutShort) {
    TempDir dir;
    const std::string path = dir.file("cut.bmp");
    kvid_test::write_file(path, BmpBytes{40, 3, 3, 8, 1, {}, grays(4), {3, 1, 0, 0, 2, 2}}.bytes());
    bmp b = kvid_test::blank_bmp();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_from_file(&b, path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: (bmp_from_file) " + path + ": truncated at row 1 of 3");
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.get_pixel(&b, 2, 0), 1u);
    EXPECT_EQ(b.get_pixel(&b, 1, 1), 2u);
    bmp_free(&b);

    DeviceRecord rec(Mode{.xres = 16, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    ScreenPixels screen(rec.dev);
    screen.scribble();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_file_to_kvid(&rec.fb, path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: (bmp_file_to_kvid) " + path + ": truncated at row 1 of 3");
    EXPECT_EQ(screen.at(2, 2), 1u);  // the bottom row, drawn before the data ended
}

// Empty bitmaps, as bmp_init makes them: nothing is drawn, no colour map
// entry changes, and no row outside them is read (the sanitizer build).
TEST(BmpVariants, EmptyBitmapsDrawNothing) {
    DeviceRecord rec(Mode{.xres = 16, .yres = 8, .bpp = 8, .layout = Layout::Kernel});
    NEED_MODE(rec);
    ASSERT_TRUE(rec.up());
    ScreenPixels screen(rec.dev);
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    const kvid_test::DevicePalette cmap(rec.dev, 256);
    for (int bpp : {8, 24, 1})
        for (auto [w, h] : {std::pair{10, 0}, std::pair{0, 0}, std::pair{0, 10}}) {
            SCOPED_TRACE(testing::Message() << w << " x " << h << " at " << bpp);
            bmp b = kvid_test::blank_bmp();
            bmp_init(&b, w, h, bpp);
            kvid_rectangle at = {-1, -1, -1, -1, 0, 0}, area = at;
            EXPECT_EQ(bmp_to_kvid(&rec.fb, &b, &at, &area), 1);
            at = {4, 3, -1, -1, 0, 0};
            area = {-1, -1, -1, -1, 0, 0};
            EXPECT_EQ(bmp_to_kvid(&rec.fb, &b, &at, &area), 1);
            EXPECT_EQ(screen.all(), before);
            // Drawing into it, and between it and a real picture, touches no row.
            EXPECT_EQ(b.put_pixel(&b, 0, 0, 1), 0);
            bmp_put_line(&b, 0, 0, 5, 5, 1);
            bmp_put_rectangle(&b, 0, 0, 3, 3, 1, 1);
            bmp_put_string(&b, "ab", 0, 0, 1, 0, 0, 1);
            bmp_flip(&b);
            bmp_clear(&b, 0xFF);
            bmp other = kvid_test::blank_bmp(), copy = kvid_test::blank_bmp();
            bmp_init(&other, 3, 3, bpp);
            bmp_into_bmp(&other, &b);
            bmp_into_bmp(&b, &other);
            bmp_copy(&copy, &b);
            EXPECT_EQ(copy.width, w);
            EXPECT_EQ(copy.height, h);
            bmp_free(&copy);
            bmp_free(&other);
            bmp_free(&b);
        }
    const kvid_test::DevicePalette after(rec.dev, 256);
    EXPECT_EQ(after.r, cmap.r);
    EXPECT_EQ(after.g, cmap.g);
}

}  // namespace
