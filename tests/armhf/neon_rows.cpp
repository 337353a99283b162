// The NEON row loops and ARM's VFP baseline against the portable loop, byte
// for byte, and that against the plain definition of a periodic fill; then
// whole drawing calls with each set of loops chosen, at every depth whose
// fills take them.
// Meaningful on 32-bit ARM: elsewhere (and on ARM cores without NEON) the
// NEON cases skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device_record.h"
#include "kvid.h"
#include "fill_row.h"
#include "row_kernels.h"

namespace {

using kvid_internal::choose_row_kernels;
using kvid_internal::have_neon;

// Which loops the core should get, as the test's runner knows it (ctest
// runs this under qemu-arm on a core with NEON and on one without).
TEST(RowKernels, ChoiceFollowsTheCore) {
    const char *expect = getenv("KVID_TEST_EXPECT_NEON");
    if (!expect) GTEST_SKIP() << "KVID_TEST_EXPECT_NEON not set: the core's NEON is not known to the runner";
    EXPECT_EQ(have_neon(), strcmp(expect, "1") == 0);
    EXPECT_EQ(choose_row_kernels(true), have_neon());
    EXPECT_FALSE(choose_row_kernels(false));
    choose_row_kernels(true);
}

uint8_t canary(size_t i) { return static_cast<uint8_t>(0xA5 ^ (i * 7)); }

using Fill = void (*)(uint8_t *, size_t, const uint8_t *);

// A fill of n bytes at offset `at` of a guarded buffer: the bytes before and
// after must stay as they were.
std::vector<uint8_t> filled(Fill fill, size_t at, size_t n, const uint8_t *pattern) {
    constexpr size_t kGuard = 48;
    std::vector<uint8_t> buf(64 + at + n + kGuard);
    // 64-byte aligned base, so that `at` is the alignment.
    uint8_t *base = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) % 64;
    for (size_t i = 0; i < at + n + kGuard; i++) base[i] = canary(i);
    fill(base + at, n, pattern);
    return std::vector<uint8_t>(base, base + at + n + kGuard);
}

template <unsigned Bits>
void check_row_fills(uint32_t value) {
    constexpr unsigned period = Bits / 8;
    kvid_internal::FillPattern f;
    kvid_internal::make_pattern<Bits>(f, value);
    uint8_t px[4] = {};
    kvid_internal::store_at<Bits>(px, 0, value);
    std::vector<size_t> lengths;
    for (size_t n = 16; n <= 400; n++) lengths.push_back(n);
    for (size_t n : {1000u, 7680u, 5763u}) lengths.push_back(n);
    for (size_t at = 0; at < 32; at++) {
        for (size_t n : lengths) {
            if (n % period) continue;  // whole pixels only
            const std::vector<uint8_t> base = filled(kvid_internal::row_fill_portable, at, n, f.bytes);
            size_t bad = base.size();
            for (size_t i = 0; i < base.size() && bad == base.size(); i++)
                if (base[i] != (i >= at && i < at + n ? px[(i - at) % period] : canary(i))) bad = i;
            ASSERT_EQ(bad, base.size()) << "baseline: " << Bits << " bits at " << at << " n " << n;
#if KVID_VFP_ROWS
            ASSERT_EQ(filled(kvid_internal::row_fill_vfp, at, n, f.bytes), base)
                << "VFP: " << Bits << " bits at " << at << " n " << n;
#endif
            if (!have_neon()) continue;
            const std::vector<uint8_t> vec = filled(kvid_internal::row_fill_neon, at, n, f.bytes);
            ASSERT_EQ(vec, base) << "NEON: " << Bits << " bits at " << at << " n " << n;
        }
    }
}

TEST(RowKernels, FillsMatchTheDefinitionAtEveryAlignment) {
    // Bytes all different, and all equal.
    for (uint32_t v : {0x44332211u, 0x5C5C5C5Cu}) {
        check_row_fills<8>(v);
        check_row_fills<16>(v);
        check_row_fills<24>(v);
        check_row_fills<32>(v);
    }
    if (!have_neon()) GTEST_SKIP() << "no NEON on this core: the baseline checked alone";
}

// The same random filled rectangles (clipped ones among them) drawn with
// the baseline loops and with the NEON ones, at each depth whose fills go
// through the row loops: the screens' bytes must be the same.
TEST(RowKernels, DrawingIsTheSameWithEitherLoops) {
    if (!have_neon()) GTEST_SKIP() << "no NEON on this core: nothing to compare the baseline with";
    for (uint32_t bpp : {8u, 16u, 24u, 32u}) {
        kvid_test::Mode mode;
        mode.xres = 203;
        mode.yres = 37;
        mode.bpp = bpp;
        kvid_test::DeviceRecord rec(mode);
        ASSERT_TRUE(rec.up()) << bpp << " bpp: " << rec.why();
        kvid &fb = rec.fb;
        const size_t bytes = size_t{fb.stride} * fb.var.yres;
        std::vector<uint8_t> with[2];
        for (int neon = 0; neon < 2; neon++) {
            ASSERT_EQ(choose_row_kernels(neon == 1), neon == 1);
            memset(fb.mem, 0, bytes);
            std::mt19937 rng(31 + bpp);
            for (int i = 0; i < 400; i++) {
                const int x1 = static_cast<int>(rng() % 240) - 20, x2 = static_cast<int>(rng() % 240) - 20;
                const int y1 = static_cast<int>(rng() % 45) - 4, y2 = static_cast<int>(rng() % 45) - 4;
                kvid_put_rectangle(&fb, x1, y1, x2, y2, static_cast<uint32_t>(rng()), 1);
            }
            with[neon].assign(fb.mem, fb.mem + bytes);
        }
        choose_row_kernels(true);
        EXPECT_TRUE(with[0] == with[1]) << bpp << " bpp: the NEON loops drew other bytes";
    }
}

// 24-bit bitmaps of several widths shown with each set of loops chosen:
// the same bytes. On 32-bit screens that take their bytes as they are, with
// and without transparency bits (ORed into every pixel), and on 16-bit ones
// of 5-6-5 and 5-5-5 pixels, red high or low.
TEST(RowKernels, BitmapsShowTheSameWithEitherLoops) {
    if (!have_neon()) GTEST_SKIP() << "no NEON on this core: nothing to compare the baseline with";
    struct Case {
        uint32_t bpp;
        bool transparency, rgb555;
        kvid_test::Layout layout;
    };
    const Case cases[] = {{32, false, false, kvid_test::Layout::RGB}, {32, true, false, kvid_test::Layout::RGB},
                          {16, false, false, kvid_test::Layout::RGB}, {16, false, true, kvid_test::Layout::RGB},
                          {16, false, false, kvid_test::Layout::BGR}, {16, false, true, kvid_test::Layout::BGR}};
    for (const Case &c : cases) {
        kvid_test::Mode mode;
        mode.xres = 203;
        mode.yres = 9;
        mode.bpp = c.bpp;
        mode.transparency = c.transparency;
        mode.rgb555 = c.rgb555;
        mode.layout = c.layout;
        kvid_test::DeviceRecord rec(mode);
        ASSERT_TRUE(rec.up()) << rec.why();
        kvid &fb = rec.fb;
        const size_t bytes = size_t{fb.stride} * fb.var.yres;
        const std::string what = std::to_string(c.bpp) + " bpp" + (c.transparency ? ", transparency" : "") +
                                 (c.rgb555 ? ", 5-5-5" : "") + (c.layout == kvid_test::Layout::BGR ? ", BGR" : "");
        for (int w : {15, 16, 17, 31, 47, 48, 49, 200, 203, 250}) {
            bmp b{};
            ASSERT_NE(bmp_init(&b, w, 9, 24), nullptr);
            std::mt19937 rng(static_cast<uint32_t>(w));
            for (uint32_t i = 0; i < b.image_size; i++) b.image[i] = static_cast<uint8_t>(rng());
            std::vector<uint8_t> with[2];
            for (int neon = 0; neon < 2; neon++) {
                ASSERT_EQ(choose_row_kernels(neon == 1), neon == 1);
                memset(fb.mem, 0, bytes);
                EXPECT_EQ(bmp_to_kvid(&fb, &b, nullptr, nullptr), 1);
                with[neon].assign(fb.mem, fb.mem + bytes);
            }
            choose_row_kernels(true);
            bmp_free(&b);
            EXPECT_TRUE(with[0] == with[1]) << what << ", width " << w << ": the NEON loop showed other bytes";
        }
    }
}

}  // namespace
