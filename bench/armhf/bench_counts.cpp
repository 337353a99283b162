// Instruction counts of the library's operations beside their anchors, for
// a 32-bit ARM build run under qemu-arm with count_plugin.so, which appends
// the running count to a file each time kvid_count_mark is entered. Each
// operation and its anchor run once untimed (tables made, pages touched),
// then once each between marks; at the end the counts are read back and a
// table of ratios printed. Nothing is asserted: counts are the measure.
//
//   qemu-arm -plugin count_plugin.so,out=FILE bench_counts --counts=FILE [--baseline]
//
// --baseline takes the library's baseline row loops even on a core with
// NEON. Run with qemu-arm -cpu cortex-r5f for a core without it (pixman
// then takes its own non-NEON paths too).
#ifdef KVID_COUNT_PIXMAN
#include <pixman.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "anchors.h"
#include "device_record.h"
#include "kvid.h"
#include "row_kernels.h"

using namespace kvid_bench;

// The marker the plugin finds by name: an empty function on its own
// aligned block, never inlined.
extern "C" __attribute__((noinline, used, aligned(16))) void kvid_count_mark() { __asm__ volatile(""); }

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct Pair {
    std::string name;
    int bpp;
    std::function<void()> kvid_op, anchor;
};

// The anchor of fills: pixman_fill where pixman for this target was found at
// build time, else a plain loop of pixel stores a row.
const char *fill_anchor_name() {
#ifdef KVID_COUNT_PIXMAN
    return "pixman_fill";
#else
    return "row store loop (no armhf pixman at build time)";
#endif
}
void anchor_fill(kvid &fb, int bpp, uint32_t c) {
#ifdef KVID_COUNT_PIXMAN
    pixman_fill(reinterpret_cast<uint32_t *>(fb.mem), static_cast<int>(fb.stride / 4), bpp, 0, 0, kWidth, kHeight, c);
#else
    with_pixel_type(bpp, [&](auto t) {
        using P = decltype(t);
        for (int y = 0; y < kHeight; y++) {
            P *row = reinterpret_cast<P *>(fb.mem + size_t{fb.stride} * static_cast<size_t>(y));
            for (int x = 0; x < kWidth; x++) row[x] = static_cast<P>(c);
        }
    });
#endif
}

struct Segment {
    int x1, y1, x2, y2;
};
// n lines from random points, each at most `reach` pixels long in x and y
// (0: anywhere on the screen).
std::vector<Segment> segments(size_t n, int reach, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Segment> v(n);
    for (Segment &s : v) {
        const int x = static_cast<int>(rng() % kWidth), y = static_cast<int>(rng() % kHeight);
        if (reach == 0) {
            s = {x, y, static_cast<int>(rng() % kWidth), static_cast<int>(rng() % kHeight)};
        } else {
            const int span = 2 * reach + 1;
            s = {x, y, std::min(kWidth - 1, std::max(0, x + static_cast<int>(rng() % span) - reach)),
                 std::min(kHeight - 1, std::max(0, y + static_cast<int>(rng() % span) - reach))};
        }
    }
    return v;
}

constexpr const char *kText =
    "The quick brown fox jumps over the lazy dog. 0123456789 kvid draws text at memory speed on slow cores. "
    "The quick brown fox jumps over the lazy dog. 0123456789 kvid draws";

std::vector<Pair> pairs(std::vector<std::unique_ptr<kvid_test::DeviceRecord>> &screens) {
    std::vector<Pair> p;
    static const std::vector<Segment> long_lines = segments(1000, 0, 9), short_lines = segments(10000, 15, 23);
    for (int bpp : {32, 16, 8}) {
        kvid_test::Mode mode;
        mode.xres = kWidth;
        mode.yres = kHeight;
        mode.bpp = static_cast<uint32_t>(bpp);
        screens.push_back(std::make_unique<kvid_test::DeviceRecord>(mode, bpp == 32 ? 0 : bpp == 16 ? 1 : 2));
        if (!screens.back()->up()) {
            fprintf(stderr, "bench_counts: no %d bpp device: %s\n", bpp, screens.back()->why().c_str());
            exit(1);
        }
        kvid &fb = screens.back()->fb;
        // Two colours a depth, the first with all its bytes different.
        const std::vector<uint32_t> colours = bpp == 32   ? std::vector<uint32_t>{0x336699u, 0x333333u}
                                              : bpp == 16 ? std::vector<uint32_t>{0x3366u, 0x3333u}
                                                          : std::vector<uint32_t>{0x36u, 0x99u};
        for (uint32_t c : colours) {
            char name[64];
            snprintf(name, sizeof name, "full-screen fill %x", c);
            p.push_back({name, bpp, [&fb, c] { kvid_put_rectangle(&fb, 0, 0, kWidth - 1, kHeight - 1, c, 1); },
                         [&fb, bpp, c] { anchor_fill(fb, bpp, c); }});
        }
#ifdef KVID_COUNT_PIXMAN
        // A 24-bit bitmap of the screen's size shown, beside pixman's SRC
        // conversion of the same bytes to the screen's format.
        if (bpp != 8) {
            static bmp picture = [] {
                bmp b{};
                bmp_init(&b, kWidth, kHeight, 24);
                std::mt19937 rng(5);
                for (uint32_t i = 0; i < b.image_size; i++) b.image[i] = static_cast<uint8_t>(rng());
                return b;
            }();
            p.push_back({"24-bit bitmap shown", bpp, [&fb] { bmp_to_kvid(&fb, &picture, nullptr, nullptr); },
                         [&fb, bpp] {
                             pixman_image_t *src =
                                 pixman_image_create_bits(PIXMAN_r8g8b8, kWidth, kHeight,
                                                          reinterpret_cast<uint32_t *>(picture.image), picture.bytes_per_line);
                             pixman_image_t *dst = pixman_image_create_bits(
                                 bpp == 32 ? PIXMAN_x8r8g8b8 : PIXMAN_r5g6b5, kWidth, kHeight,
                                 reinterpret_cast<uint32_t *>(fb.mem), static_cast<int>(fb.stride));
                             pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
                             pixman_image_unref(src);
                             pixman_image_unref(dst);
                         }});
        }
#endif
        const uint32_t c = colours[0];
        auto lines = [&fb, bpp, c](const std::vector<Segment> *set) {
            return Pair{"", bpp, [&fb, c, set] {
                            for (const Segment &s : *set) kvid_put_line(&fb, s.x1, s.y1, s.x2, s.y2, c);
                        },
                        [&fb, bpp, c, set] {
                            with_pixel_type(bpp, [&](auto t) {
                                using P = decltype(t);
                                for (const Segment &s : *set) direct_line<P>(fb, s.x1, s.y1, s.x2, s.y2, static_cast<P>(c));
                            });
                        }};
        };
        p.push_back(lines(&long_lines));
        p.back().name = "1000 random lines";
        p.push_back(lines(&short_lines));
        p.back().name = "10000 lines <= 16 px";
        const uint32_t white = fb.white, black = fb.black;
        p.push_back({"8x8 text, scale 1", bpp,
                     [&fb, white, black] {
                         for (int y = 0; y + 8 < kHeight; y += 16)
                             kvid_put_string(&fb, kText, 0, y, static_cast<int>(white), static_cast<int>(black), 0, 1);
                     },
                     [&fb, bpp, white, black] {
                         with_pixel_type(bpp, [&](auto t) {
                             for (int y = 0; y + 8 < kHeight; y += 16)
                                 table_text<decltype(t)>(fb, kvid_fontdata_8x8, 8, 8, kText, 0, y, white, black);
                         });
                     }});
    }
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    const char *counts = nullptr;
    bool baseline = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--counts=", 9) == 0)
            counts = argv[i] + 9;
        else if (strcmp(argv[i], "--baseline") == 0)
            baseline = true;
        else {
            fprintf(stderr, "usage: %s --counts=FILE [--baseline]\n", argv[0]);
            return 2;
        }
    }
    if (!counts) {
        fprintf(stderr, "usage: %s --counts=FILE [--baseline]\n", argv[0]);
        return 2;
    }
    const bool vector = kvid_internal::choose_row_kernels(!baseline);

    std::vector<std::unique_ptr<kvid_test::DeviceRecord>> screens;
    const std::vector<Pair> all = pairs(screens);
    for (const Pair &p : all) p.kvid_op(), p.anchor();
    // Marks: one empty region (the cost of a mark), then each operation and
    // its anchor.
    kvid_count_mark();
    kvid_count_mark();
    for (const Pair &p : all) {
        p.kvid_op();
        kvid_count_mark();
        p.anchor();
        kvid_count_mark();
    }

    const size_t want = 2 + 2 * all.size();
    std::vector<unsigned long long> at(want);
    FILE *f = fopen(counts, "rb");
    const size_t got = f ? fread(at.data(), sizeof at[0], want, f) : 0;
    if (f) fclose(f);
    if (got != want) {
        fprintf(stderr, "bench_counts: %zu of %zu counts in %s: run under qemu-arm -plugin count_plugin.so,out=%s\n",
                got, want, counts, counts);
        return 1;
    }
    const unsigned long long mark = at[1] - at[0];
    printf("armhf instruction counts (qemu-arm): row loops %s, fill anchor %s\n", vector ? "NEON" : "baseline",
           fill_anchor_name());
    printf("%-28s %4s %14s %14s %7s\n", "operation", "bpp", "kvid", "anchor", "ratio");
    for (size_t i = 0; i < all.size(); i++) {
        const unsigned long long k = at[2 + 2 * i] - at[1 + 2 * i] - mark, a = at[3 + 2 * i] - at[2 + 2 * i] - mark;
        printf("%-28s %4d %14llu %14llu %7.2f\n", all[i].name.c_str(), all[i].bpp, k, a,
               a ? static_cast<double>(k) / static_cast<double>(a) : 0.0);
    }
    return 0;
}
