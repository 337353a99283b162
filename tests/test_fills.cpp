// Fills: the row kernels against a byte-by-byte fill at every start
// alignment and length, and filled rectangles (small, at the page's edges,
// clipped, past the caches) against the same rectangles drawn pixel by
// pixel through the slot, at every depth.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../src/pixels/fill_row.h"
#include "kvid.h"
#include "twin_screens.h"

namespace {

using kvid_internal::FillPattern;
using kvid_test::TwinMode;
using kvid_test::TwinScreens;

template <unsigned Bits>
FillPattern pattern_of(uint32_t value) {
    FillPattern f;
    kvid_internal::make_pattern<Bits>(f, value);
    return f;
}

// The pixel's bytes as its writer stores them (24 bits: low byte first).
std::vector<uint8_t> pixel_bytes(unsigned bits, uint32_t v) {
    std::vector<uint8_t> b(bits / 8);
    if (bits == 24) {
        for (int i = 0; i < 3; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    } else {
        memcpy(b.data(), &v, b.size());  // the machine's order, as the 16- and 32-bit stores
    }
    return b;
}

using Kernel = void (*)(uint8_t *, size_t, const FillPattern &);

struct KernelCase {
    const char *name;
    Kernel fill;
    size_t shortest;  // bytes the kernel takes at least
};

const KernelCase kKernels[] = {
    {"fill_bytes", [](uint8_t *p, size_t n, const FillPattern &f) { kvid_internal::fill_bytes(p, n, f); }, 0},
    {"fill_bytes_streaming",
     [](uint8_t *p, size_t n, const FillPattern &f) {
         kvid_internal::fill_bytes_streaming(p, n, f);
         kvid_internal::streaming_done();
     },
     0},
    {"row_fill_portable", [](uint8_t *p, size_t n, const FillPattern &f) { kvid_internal::row_fill_portable(p, n, f.bytes); },
     16},
    {"row_fill_streaming",
     [](uint8_t *p, size_t n, const FillPattern &f) {
         kvid_internal::row_fill_streaming(p, n, f.bytes);
         kvid_internal::streaming_done();
     },
     16},
};

// Every kernel, every pixel size, colours whose bytes are equal and whose
// bytes differ, every start from 0 to 47 bytes after a 64-byte boundary (all
// alignments and all phases of a 3-byte pixel), lengths of 0 to 330 bytes:
// exactly the pixels asked, every byte around them kept.
TEST(Fills, KernelsStoreThePixelBytesAndNothingElse) {
    constexpr size_t kRoom = 512;
    alignas(64) uint8_t got[kRoom];
    uint8_t want[kRoom];
    for (const KernelCase &k : kKernels)
        for (unsigned bits : {8u, 16u, 24u, 32u})
            for (uint32_t colour : {0x00000000u, 0x5A5A5A5Au, 0x12345678u, 0x00336699u, 0xFF00FF01u}) {
                const FillPattern f = bits == 8    ? pattern_of<8>(colour)
                                : bits == 16 ? pattern_of<16>(colour)
                                : bits == 24 ? pattern_of<24>(colour)
                                             : pattern_of<32>(colour);
                const std::vector<uint8_t> px = pixel_bytes(bits, colour);
                const size_t size = px.size();
                for (size_t start = 0; start < 48; start++)
                    for (size_t pixels = 0; pixels * size <= 330; pixels++) {
                        const size_t n = pixels * size;
                        if (n < k.shortest) continue;
                        for (size_t i = 0; i < kRoom; i++) got[i] = want[i] = static_cast<uint8_t>(i * 7 + 1);
                        for (size_t i = 0; i < n; i++) want[start + 64 + i] = px[i % size];
                        k.fill(got + start + 64, n, f);
                        ASSERT_EQ(memcmp(got, want, kRoom), 0)
                            << k.name << " " << bits << " bits colour " << std::hex << colour << std::dec << " start "
                            << start << " bytes " << n;
                    }
            }
}

// Draws the same rectangles on both screens of a twin; the memory must be
// equal byte for byte.
template <typename Draw>
void on_twins(const TwinMode &m, uint32_t seed, Draw draw) {
    TwinScreens t(m, seed);
    std::mt19937 a(seed), b(seed);
    const int ra = draw(t.fast.fb, a), rb = draw(t.slow.fb, b);
    EXPECT_EQ(ra, rb) << m.describe();
    EXPECT_EQ(t.fast.bytes(), t.slow.bytes()) << m.describe();
}

// Small rectangles (1 to 40 pixels wide, 1 to 9 high, corners in either
// order) at and across every edge of the page and the virtual area, at
// every depth, in modes with padded rows, panning, a cut mapping and the
// second page, with colours of equal and of different bytes.
TEST(Fills, SmallRectanglesAtTheEdgesMatchPixelByPixel) {
    std::mt19937 rng(81);
    for (int i = 0; i < 300; i++) {
        TwinMode m = kvid_test::random_mode(rng);
        on_twins(m, static_cast<uint32_t>(rng()), [](kvid &fb, std::mt19937 &r) {
            const int w = static_cast<int>(fb.var.xres_virtual), h = static_cast<int>(fb.var.yres_virtual);
            const int xs[] = {-41, -3, 0, 1, w / 2, w - 40, w - 3, w - 1, w, w + 2};
            const int ys[] = {-9, -1, 0, h / 3, h - 5, h - 1, h, h + 3};
            int result = 1;
            for (int n = 0; n < 24; n++) {
                const int x = xs[r() % 10] + static_cast<int>(r() % 3) - 1, y = ys[r() % 8];
                const int dx = static_cast<int>(r() % 40), dy = static_cast<int>(r() % 9);
                const uint32_t colour = r() % 2 ? static_cast<uint32_t>(r()) : (r() & 0xFF) * 0x01010101u;
                if (r() % 2)
                    result = result * 2 + kvid_put_rectangle(&fb, x, y, x + dx, y + dy, colour, 1);
                else
                    result = result * 2 + kvid_put_rectangle(&fb, x + dx, y + dy, x, y, colour, 1);
            }
            return result;
        });
        if (::testing::Test::HasFailure()) return;
    }
}

// Rows of every length from 1 pixel to past 64 bytes, starting at every
// column of the first 48 bytes, on rows that are no multiple of 16 bytes
// apart (each row another alignment).
TEST(Fills, EveryStartAndLengthMatchesPixelByPixel) {
    for (uint32_t bpp : {1u, 2u, 4u, 8u, 15u, 16u, 24u, 32u})
        for (uint32_t colour : {0x99999999u, 0x00336699u, 0x3366u}) {
            TwinMode m;
            m.bpp = bpp;
            m.xres = 61;
            m.yres = 48;
            m.xres_virtual = 61;  // odd: at 8, 16 and 24 bits every row starts at another alignment
            m.yres_virtual = 48;
            on_twins(m, bpp, [colour](kvid &fb, std::mt19937 &) {
                int y = 0;
                for (int x = 0; x < 20; x++)
                    for (int len = 1; len <= 40; len += (len < 24 ? 1 : 5), y = (y + 1) % 48)
                        kvid_put_rectangle(&fb, x, y, x + len - 1, y + (len % 2), colour ^ static_cast<uint32_t>(len), 1);
                return 1;
            });
        }
}

// Full-screen fills and a fill larger than the caches (which takes stores
// past them where the machine has them), unpadded and padded, both colours.
TEST(Fills, LargeFillsMatchPixelByPixel) {
    struct Big {
        uint32_t bpp, xres, yres, line_length;
    };
    const Big bigs[] = {{32, 4096, 1100, 0}, {24, 4000, 1500, 12032}, {16, 1920, 1080, 3856}, {8, 1000, 300, 0}};
    for (const Big &b : bigs)
        for (uint32_t colour : {0x44444444u, 0x00123456u}) {
            TwinMode m;
            m.bpp = b.bpp;
            m.xres = m.xres_virtual = b.xres;
            m.yres = m.yres_virtual = b.yres;
            m.line_length = b.line_length;
            on_twins(m, b.bpp, [colour](kvid &fb, std::mt19937 &) {
                return kvid_put_rectangle(&fb, 0, 0, fb.max_x, fb.max_y, colour, 1) +
                       kvid_set_background(&fb, colour ^ 0x00FF00FFu) * 2 +
                       kvid_put_rectangle(&fb, fb.max_x - 2, fb.max_y, 3, 1, colour >> 1, 1) * 4;
            });
        }
}

}  // namespace
