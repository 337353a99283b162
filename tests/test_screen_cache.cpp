// What drawing calls know about a record's page is kept between calls: a
// record that drew, then had its mode, page, mapping, slots or rotation
// changed (through the library or by hand), must draw exactly what a record
// that never drew before draws pixel by pixel in the same state.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "kvid.h"
#include "twin_screens.h"

namespace {

using kvid_test::TwinMode;
using kvid_test::TwinScreens;

// A mixed drawing: filled and outlined rectangles, small and large, lines,
// single pixels and text, somewhere on or around the page.
void draw(kvid &fb, std::mt19937 &rng) {
    const int w = static_cast<int>(fb.var.xres), h = static_cast<int>(fb.var.yres);
    auto at = [&](int size) { return static_cast<int>(rng() % static_cast<unsigned>(size + 16)) - 8; };
    for (int n = 0; n < 6; n++) {
        const uint32_t colour = static_cast<uint32_t>(rng());
        const int x = at(w), y = at(h);
        const int dx = static_cast<int>(rng() % 12), dy = static_cast<int>(rng() % 12);
        kvid_put_rectangle(&fb, x, y, x + dx, y + dy, colour, static_cast<int>(rng() % 3 != 0));
        kvid_put_line(&fb, at(w), at(h), at(w), at(h), colour);
        fb.put_pixel(&fb, at(w), at(h), colour);
    }
    kvid_put_string(&fb, "Ab", at(w), at(h), static_cast<int>(rng()), static_cast<int>(rng()), 0, 1);
    // Transparent: what is not readable counts as 0.
    kvid_put_ascii(&fb, 'x', at(w), at(h), static_cast<int>(rng() >> 1), -1, 0, 1);
    // A picture shown, through the page's channel layout.
    bmp picture{};
    bmp_init(&picture, 7, 5, 24);
    for (uint32_t i = 0; i < picture.image_size; i++) picture.image[i] = static_cast<uint8_t>(rng());
    kvid_rectangle where{at(w), at(h), -1, -1, 0, 0};
    bmp_to_kvid(&fb, &picture, &where, nullptr);
    bmp_free(&picture);
}

// The page read back as a bitmap and as a BMP file (the file's rows are
// encoded through the page's channel layout).
std::vector<uint8_t> captured(kvid &fb) {
    std::vector<uint8_t> bytes;
    bmp shot{};
    if (bmp_from_kvid(&fb, &shot)) bytes.assign(shot.image, shot.image + shot.image_size);
    bmp_free(&shot);
    kvid_test::TempDir dir;
    const std::string path = dir.file("shot.bmp");
    ::testing::internal::CaptureStderr();
    bmp_save_kvid_as(&fb, path.c_str());
    ::testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> file = kvid_test::read_file(path);
    bytes.insert(bytes.end(), file.begin(), file.end());
    return bytes;
}

// A change made to the record between two drawings.
struct Change {
    const char *name;
    void (*apply)(kvid &fb);
};

void remake_tables(kvid &fb) {
    kvid_make_mem_matrix(&fb);
    kvid_make_screen_matrix(&fb);
    kvid_find_screen(&fb);
    kvid_make_off_screen_matrix(&fb);
    kvid_find_off_screen(&fb);
}

const Change kChanges[] = {
    {"pages swapped", [](kvid &fb) { kvid_swap_screens(&fb); }},
    {"panned down, page found again",
     [](kvid &fb) {
         fb.var.yoffset = fb.var.yres_virtual - fb.var.yres;
         kvid_find_screen(&fb);
     }},
    {"panned across: table entries refilled, pointers the same",
     [](kvid &fb) {
         fb.var.xoffset = fb.var.xres_virtual - fb.var.xres;
         kvid_find_screen(&fb);
     }},
    {"page pointer moved by hand", [](kvid &fb) {
         if (fb.screen) fb.screen += 1;
         if (fb.screen16) fb.screen16 += 1;
         if (fb.screen32) fb.screen32 += 1;
     }},
    {"mapping cut short by hand", [](kvid &fb) { fb.mem_end = fb.mem + (fb.mem_end - fb.mem) / 3; }},
    {"virtual height cut by hand", [](kvid &fb) { fb.var.yres_virtual -= 3; }},
    {"marked not initialised by hand", [](kvid &fb) { fb.initialized = 0; }},
    {"virtual width changed, tables rebuilt",
     [](kvid &fb) {
         fb.var.xres_virtual = fb.var.xres + 3;
         remake_tables(fb);
     }},
    {"depth changed, tables and slots remade",
     [](kvid &fb) {
         const bool forwarding = fb.put_pixel == kvid_test::forwarding_writer;
         fb.var.bits_per_pixel = fb.var.bits_per_pixel == 16 ? 32 : 16;
         fb.var.red = {11, 5, 0};
         fb.var.green = {5, 6, 0};
         fb.var.blue = {0, 5, 0};
         if (fb.var.bits_per_pixel == 32) fb.var.red = {16, 8, 0}, fb.var.green = {8, 8, 0}, fb.var.blue = {0, 8, 0};
         kvid_get_sizeof_colors(&fb);
         kvid_set_functions(&fb);
         if (forwarding) {
             fb.put_pixel = kvid_test::forwarding_writer;
             fb.get_pixel = kvid_test::forwarding_reader;
         }
         remake_tables(fb);
     }},
    {"channels swapped by hand",
     [](kvid &fb) {
         std::swap(fb.var.red, fb.var.blue);
         kvid_get_sizeof_colors(&fb);
     }},
    {"red mask narrowed by hand", [](kvid &fb) { fb.red_mask &= 0xF0; }},
    {"turned 90 degrees", [](kvid &fb) { kvid_set_rotation(&fb, 90); }},
    {"turned 270 and back to 0", [](kvid &fb) {
         kvid_set_rotation(&fb, 270);
         kvid_set_rotation(&fb, 0);
     }},
};

TEST(ScreenCache, ChangedRecordDrawsAsAFreshOne) {
    std::mt19937 rng(27);
    for (const Change &change : kChanges) {
        for (uint32_t bpp : {8u, 16u, 24u, 32u}) {
            TwinMode m;
            m.bpp = bpp;
            m.xres = 20 + static_cast<uint32_t>(rng() % 12);
            m.yres = 10 + static_cast<uint32_t>(rng() % 6);
            m.xres_virtual = m.xres + 5;
            m.yres_virtual = 2 * m.yres + 2;
            TwinScreens t(m, static_cast<uint32_t>(rng()));
            const uint32_t seed = static_cast<uint32_t>(rng());
            std::mt19937 a(seed), b(seed);
            // The fast record has drawn (and so has its page kept) before
            // the change; the slow one goes pixel by pixel throughout.
            draw(t.fast.fb, a);
            draw(t.slow.fb, b);
            change.apply(t.fast.fb);
            change.apply(t.slow.fb);
            // Read back first (drawing may set some fields again), beside a
            // copy of the slow record that no call has seen: reading the
            // screen does not go through the slots, so the slow record's
            // own entry would be as old as the fast one's.
            kvid fresh = t.slow.fb;
            EXPECT_EQ(captured(t.fast.fb), captured(fresh)) << change.name << " at " << bpp << " bpp, before drawing";
            draw(t.fast.fb, a);
            draw(t.slow.fb, b);
            EXPECT_EQ(t.fast.bytes(), t.slow.bytes()) << change.name << " at " << bpp << " bpp";
            fresh = t.slow.fb;
            EXPECT_EQ(captured(t.fast.fb), captured(fresh)) << change.name << " at " << bpp << " bpp";
        }
    }
}

// A caller's own writer put in the slot after the library's drew directly:
// every pixel of the next rectangle goes through it, and the library's
// writer put back draws directly again.
int g_calls = 0;
int counting_writer(kvid *fb, int x, int y, uint32_t v) {
    ++g_calls;
    return kvid_put_pixel_32bit(fb, x, y, v);
}

TEST(ScreenCache, SlotChangedByHandIsSeen) {
    TwinMode m;
    m.bpp = 32;
    TwinScreens t(m, 1);
    kvid &fb = t.fast.fb;
    kvid_put_rectangle(&fb, 0, 0, 9, 4, 0x123456, 1);
    g_calls = 0;
    fb.put_pixel = counting_writer;
    kvid_put_rectangle(&fb, 1, 1, 4, 3, 0x654321, 1);
    EXPECT_EQ(g_calls, 12);
    fb.put_pixel = kvid_put_pixel_32bit;
    kvid_put_rectangle(&fb, 1, 1, 4, 3, 0x111111, 1);
    EXPECT_EQ(g_calls, 12);
    EXPECT_EQ(fb.get_pixel(&fb, 4, 3), 0x111111u);
}

// Two records that take turns, more of them than are kept at once.
TEST(ScreenCache, RecordsTakingTurnsDrawTheirOwnPages) {
    std::mt19937 rng(3);
    std::vector<std::unique_ptr<TwinScreens>> twins;
    for (uint32_t bpp : {1u, 4u, 8u, 15u, 16u, 24u, 32u}) {
        TwinMode m;
        m.bpp = bpp;
        m.xres = 16 + bpp;
        m.yres = 12;
        m.xres_virtual = m.xres;
        m.yres_virtual = 12;
        twins.push_back(std::make_unique<TwinScreens>(m, static_cast<uint32_t>(rng())));
    }
    for (int round = 0; round < 4; round++)
        for (auto &t : twins) {
            const uint32_t seed = static_cast<uint32_t>(rng());
            std::mt19937 a(seed), b(seed);
            draw(t->fast.fb, a);
            draw(t->slow.fb, b);
        }
    for (auto &t : twins) EXPECT_EQ(t->fast.bytes(), t->slow.bytes()) << t->fast.fb.var.bits_per_pixel << " bpp";
}

}  // namespace
