// kvid-text as a process on the virtual framebuffer: its messages, its exit
// status and the pixels it leaves in device memory.
#include <gtest/gtest.h>

#include <linux/kd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kvid.h"
#include "kvid_test.h"

namespace {

using kvid_test::Device;
using kvid_test::Mode;

kvid_test::Run text_tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kvid_test::tool("kvid-text")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvid_test::run(argv);
}

// A mode any driver gives (the kernel's vfb included), so that these tests
// also run on a real device.
Mode mode_of(uint32_t bpp, uint32_t xres = 64, uint32_t yres = 48) {
    Mode mode;
    mode.xres = xres, mode.yres = yres, mode.bpp = bpp;
    mode.layout = kvid_test::Layout::Kernel;
    return mode;
}

// One visible pixel of the device, read the way the depth stores it.
uint32_t pixel(Device &dev, int x, int y) {
    fb_var_screeninfo var = dev.var();
    fb_fix_screeninfo fix = dev.fix();
    const uint8_t *at = dev.memory() + (static_cast<size_t>(y) + var.yoffset) * fix.line_length +
                        (static_cast<size_t>(x) + var.xoffset) * (var.bits_per_pixel / 8);
    uint16_t u16;
    uint32_t u32;
    switch (var.bits_per_pixel) {
        case 8: return *at;
        case 16: memcpy(&u16, at, 2); return u16;
        case 24: return at[0] | at[1] << 8 | at[2] << 16;
        default: memcpy(&u32, at, 4); return u32;
    }
}

// Whether the upright text the tool draws at (x, y) and scale s has a set bit
// at screen pixel (px, py); -1 outside every character box. Each character is
// 8s wide and 9s - 1 high: glyph row 0 is 2s - 1 pixels high, the others s.
int text_bit(const std::string &text, int x, int y, int s, int px, int py) {
    int t = py - y, u = px - x;
    if (s <= 0 || t < 0 || t > 9 * s - 2 || u < 0 || u >= 8 * s * static_cast<int>(text.size())) return -1;
    unsigned char code = static_cast<unsigned char>(text[u / (8 * s)]);
    int row = t < 2 * s - 1 ? 0 : (t - s + 1) / s;
    return (kvid_fontdata_8x8[8 * code + row] >> (7 - (u % (8 * s)) / s)) & 1;
}

// Fills the whole device memory with one byte.
void paint(Device &dev, uint8_t byte) { memset(dev.memory(), byte, dev.memory_size()); }

bool all_bytes(Device &dev, uint8_t byte) {
    const uint8_t *mem = dev.memory();
    for (size_t i = 0; i < dev.memory_size(); ++i)
        if (mem[i] != byte) return false;
    return true;
}

const char *const kSuccess = "Successfully initialize /dev/fb0\n";

TEST(TextTool, UsageWithFewerThanSixArguments) {
    Device dev(mode_of(16));
    NEED_MODE(dev);
    paint(dev, 0x5A);
    std::vector<std::string> all{"/dev/fb0", "hi", "1", "2", "1", "1"};
    for (size_t count = 0; count < 6; ++count) {
        kvid_test::Run r = text_tool(std::vector<std::string>(all.begin(), all.begin() + count));
        EXPECT_EQ(r.status, 1) << count;
        EXPECT_EQ(r.out, "Invalid params, please use: " + kvid_test::tool("kvid-text") + " [/dev/fb_dev] [text to show]")
            << count;
        EXPECT_EQ(r.err, "") << count;
    }
    // The device was never opened.
    EXPECT_TRUE(all_bytes(dev, 0x5A));
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

TEST(TextTool, DeviceThatCannotBeOpened) {
    Device dev;
    kvid_test::Run r = text_tool({"/dev/fb5", "hi", "0", "0", "1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "(/dev/fb5)\nFailed to initialize /dev/fb5\n");
    EXPECT_EQ(r.err, "kvid ERROR: OPENING FILE DESCRIPTOR FAILED : No such file or directory\n");
}

TEST(TextTool, OpenRefusedByTheDevice) {
    if (Device::kernel_mode()) GTEST_SKIP() << "needs fault injection";
    Device dev(Mode(), 1);
    dev.fail(kvid_test::Call::Open, EACCES);
    kvid_test::Run r = text_tool({"/dev/fb1", "hi", "0", "0", "1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "(/dev/fb1)\nFailed to initialize /dev/fb1\n");
    EXPECT_EQ(r.err, "kvid ERROR: OPENING FILE DESCRIPTOR FAILED : Permission denied\n");
}

// The drawn text, pixel for pixel, white on black over a cleared screen.
TEST(TextTool, DrawsTheTextAtEachDepth) {
    int ran = 0;
    for (uint32_t bpp : {8u, 16u, 32u}) {
        Device dev(mode_of(bpp, 96, 40));
        if (!dev.ok()) {
            // Only a real driver may lack one of these modes.
            EXPECT_TRUE(Device::kernel_mode()) << bpp << " bpp: " << dev.why();
            continue;
        }
        ++ran;
        paint(dev, 0x5A);
        auto started = std::chrono::steady_clock::now();
        kvid_test::Run r = text_tool({"/dev/fb0", "kv!", "5", "7", "2", "1"});
        // It waits a tenth of a second before it ends.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100)) << bpp;
        EXPECT_EQ(r.status, 1) << bpp;
        EXPECT_EQ(r.out, kSuccess) << bpp;
        EXPECT_EQ(r.err, "") << bpp;
        // White and black as the device shows them: full and no intensity.
        ASSERT_EQ(text_bit("kv!", 5, 7, 2, 5, 7), 1);  // 'k' row 0: ###.....
        ASSERT_EQ(text_bit("kv!", 5, 7, 2, 20, 7), 0);
        uint32_t white = pixel(dev, 5, 7), black = pixel(dev, 20, 7);
        if (bpp == 8) {
            uint16_t red[256], green[256], blue[256];
            dev.cmap(red, green, blue, nullptr, 256);
            EXPECT_EQ(red[white] & green[white] & blue[white] & 0xFF00, 0xFF00) << "white index " << white;
            EXPECT_EQ((red[black] | green[black] | blue[black]) & 0xFF00, 0) << "black index " << black;
        } else {
            EXPECT_EQ(white, bpp == 16 ? 0xFFFFu : 0xFFFFFFu);
            EXPECT_EQ(black, 0u);
        }
        size_t wrong = 0;
        for (int py = 0; py < 40; ++py)
            for (int px = 0; px < 96; ++px) {
                int bit = text_bit("kv!", 5, 7, 2, px, py);
                uint32_t want = bit < 0 ? 0 : bit ? white : black;  // cleared around the text
                if (pixel(dev, px, py) != want && wrong++ < 5)
                    ADD_FAILURE() << bpp << " bpp: pixel " << px << "," << py << " is " << pixel(dev, px, py)
                                  << ", not " << want;
            }
        EXPECT_EQ(wrong, 0u) << bpp << " bpp";
    }
    if (!ran) GTEST_SKIP() << "the device takes none of these modes";
}

TEST(TextTool, ClearsOnlyForFlagOne) {
    struct Case {
        const char *flag;
        bool cleared;
    } cases[] = {{"1", true},  {"01", true},  {"1x", true}, {" +1", true}, {"2", false},
                 {"0", false}, {"-1", false}, {"x1", false}, {"11", false}};
    for (const Case &c : cases) {
        Device dev(mode_of(16));
        NEED_MODE(dev);
        paint(dev, 0x5A);
        kvid_test::Run r = text_tool({"/dev/fb0", "A", "0", "0", "1", c.flag});
        EXPECT_EQ(r.status, 1) << c.flag;
        EXPECT_EQ(r.out, kSuccess) << c.flag;
        // Outside the 8 x 8 character: cleared, or as it was.
        EXPECT_EQ(pixel(dev, 30, 30), c.cleared ? 0u : 0x5A5Au) << c.flag;
        EXPECT_EQ(pixel(dev, 8, 0), c.cleared ? 0u : 0x5A5Au) << c.flag;
        EXPECT_EQ(pixel(dev, 2, 0), 0xFFFFu) << c.flag;  // 'A' row 0: ..###...
        EXPECT_EQ(pixel(dev, 0, 0), 0u) << c.flag;
    }
}

// Scale 0 (or what atoi reads as 0 or less) and an empty text draw nothing
// and are not reported.
TEST(TextTool, NothingDrawn) {
    struct Case {
        const char *text, *scale;
    } cases[] = {{"AB", "0"}, {"AB", "-2"}, {"AB", "x3"}, {"", "3"}};
    for (const Case &c : cases) {
        Device dev(mode_of(16));
        NEED_MODE(dev);
        paint(dev, 0x5A);
        kvid_test::Run r = text_tool({"/dev/fb0", c.text, "3", "3", c.scale, "2"});
        EXPECT_EQ(r.status, 1) << c.text << " scale " << c.scale;
        EXPECT_EQ(r.out, kSuccess) << c.text << " scale " << c.scale;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(all_bytes(dev, 0x5A)) << c.text << " scale " << c.scale;
    }
}

TEST(TextTool, NumbersReadLikeAtoi) {
    struct Case {
        const char *x, *y, *scale;
        int px, py, s;
    } cases[] = {
        {"10", "4", "2", 10, 4, 2},
        {" 10px", "+4", "2x", 10, 4, 2},
        {"3.9", "0x10", "1", 3, 0, 1},
        {"-3", "99999999999999999999", "1", -3, 0, 1},  // y far below the screen: only x matters
    };
    for (const Case &c : cases) {
        Device dev(mode_of(32));
        NEED_MODE(dev);
        EXPECT_EQ(text_tool({"/dev/fb0", "\xDB", c.x, c.y, c.scale, "1"}).status, 1);
        // The full block fills exactly its box.
        size_t wrong = 0;
        for (int py = 0; py < 48; ++py)
            for (int px = 0; px < 64; ++px) {
                bool in = c.py == 0 && c.px < 0 ? false : text_bit("\xDB", c.px, c.py, c.s, px, py) == 1;
                wrong += pixel(dev, px, py) != (in ? 0xFFFFFFu : 0u);
            }
        EXPECT_EQ(wrong, 0u) << c.x << " " << c.y << " " << c.scale;
    }
}

// Past the right edge the text goes on in the memory of the next row; past
// the end of the memory it is dropped. The run still succeeds.
TEST(TextTool, TextRunningOffTheScreen) {
    Device dev(mode_of(32));
    NEED_MODE(dev);
    kvid_test::Run r = text_tool({"/dev/fb0", "\xDB\xDB\xDB", "56", "40", "2", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kSuccess);
    EXPECT_EQ(r.err, "");
    // The first block's visible part: columns 56 to 63, rows 40 to 47.
    for (int py = 40; py < 48; ++py)
        for (int px = 56; px < 64; ++px) EXPECT_EQ(pixel(dev, px, py), 0xFFFFFFu) << px << "," << py;
    // The 40 columns beyond the right edge landed at the start of the next row.
    if (dev.fix().line_length == 64 * 4 && dev.var().yoffset == 0) {
        for (int py = 41; py < 48; ++py)
            for (int px = 0; px < 40; ++px) EXPECT_EQ(pixel(dev, px, py), 0xFFFFFFu) << px << "," << py;
        EXPECT_EQ(pixel(dev, 40, 45), 0u);
        EXPECT_EQ(pixel(dev, 20, 40), 0u);
    }
}

TEST(TextTool, LeavesTheConsoleInGraphicsMode) {
    struct Case {
        int num;
        int mode_after;
    } cases[] = {{0, KD_GRAPHICS}, {1, KD_TEXT}};
    int ran = 0;
    for (const Case &c : cases) {
        Device dev(mode_of(16), c.num);
        if (!dev.ok()) {
            EXPECT_TRUE(Device::kernel_mode()) << dev.path() << ": " << dev.why();
            continue;
        }
        ++ran;
        dev.set_console_mode(KD_TEXT);
        kvid_test::Run r = text_tool({dev.path(), "hi", "0", "0", "1", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Successfully initialize " + dev.path() + "\n");
        EXPECT_EQ(dev.console_mode(), c.mode_after) << dev.path();
        // Not released: the text stays, the saved screen is not put back.
        EXPECT_EQ(pixel(dev, 1, 1), 0xFFFFu) << dev.path();  // 'h' row 1: ###.....
    }
    if (!ran) GTEST_SKIP() << "no device";
}

}  // namespace
