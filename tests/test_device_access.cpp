// Device numbers from paths and the size of the virtual area: pure rules.
#include <gtest/gtest.h>

#include <cstring>

#include "kvid.h"

namespace {

TEST(NameToNum, TakesOneOrTwoTrailingDigits) {
    struct Case {
        const char *path;
        int num;
    } cases[] = {
        {"/dev/fb0", 0},   {"/dev/fb/7", 7},  {"/dev/fb12", 12}, {"/dev/fb123", 23}, {"/dev/fb/31", 31},
        {"/dev/fb10", 10}, {"/dev/fb", 0},    {"/dev/fbx", 0},   {"7", 7},           {"", 0},
        {"/dev/graphics/fb1", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(kvid_name_to_num(c.path), c.num) << c.path;
}

TEST(ScreenMemSize, ByDepth) {
    struct Case {
        uint32_t xv, yv, bpp, bytes;
    } cases[] = {
        {20, 10, 24, 600}, {20, 10, 12, 0}, {20, 3, 1, 7},   {20, 10, 2, 50}, {21, 1, 4, 10},
        {20, 10, 8, 200},  {20, 10, 15, 400}, {20, 10, 16, 400}, {20, 10, 32, 800}, {20, 10, 0, 0},
    };
    for (const Case &c : cases) {
        kvid fb;
        memset(&fb, 0, sizeof fb);
        fb.var.xres_virtual = c.xv;
        fb.var.yres_virtual = c.yv;
        fb.var.bits_per_pixel = c.bpp;
        EXPECT_EQ(kvid_screen_mem_size(&fb), c.bytes) << c.xv << "x" << c.yv << "x" << c.bpp;
    }
}

}  // namespace
