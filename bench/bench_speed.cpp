// The library's drawing operations beside anchors that do the same work the
// fastest plain way: memset, memcpy + write, pixman_fill, pixman SRC
// conversions, a direct glyph blit and a direct line loop. Each pair runs
// in the same process on the same memory: a kvid-vfb device at 1920x1080,
// at 32, 16 and 8 bits per pixel. At the end a table gives, per operation,
// the median times and the ratios kvid / anchor of the medians and of the
// best runs.
//
//   bench_speed [--reps=N] [google benchmark flags]
//
// --reps (default 9) is the number of repetitions each median and best is
// taken over; CI runs it with --reps=1 and a short --benchmark_min_time,
// only so that it cannot rot: no time is asserted anywhere.
#include <benchmark/benchmark.h>
#include <pixman.h>
#ifdef KVID_BENCH_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "anchors.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"

using namespace kvid_bench;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// One device per depth (and size), brought up once. Devices of another size
// than the main one take the next device numbers.
kvid_test::DeviceRecord &screen(int bpp, int w = kWidth, int h = kHeight) {
    static std::map<std::string, std::unique_ptr<kvid_test::DeviceRecord>> screens;
    auto &slot = screens[std::to_string(bpp) + "@" + std::to_string(w) + "x" + std::to_string(h)];
    if (!slot) {
        kvid_test::Mode mode;
        mode.xres = static_cast<uint32_t>(w);
        mode.yres = static_cast<uint32_t>(h);
        mode.bpp = static_cast<uint32_t>(bpp);
        mode.layout = kvid_test::Layout::RGB;
        const int num = (bpp == 32 ? 0 : bpp == 16 ? 1 : 2) + (w == kWidth && h == kHeight ? 0 : 3);
        slot = std::make_unique<kvid_test::DeviceRecord>(mode, num);
        if (!slot->up()) {
            fprintf(stdout, "no %d bpp device: %s\n", bpp, slot->why().c_str());
            exit(1);
        }
    }
    return *slot;
}

size_t screen_bytes(const kvid &fb) { return size_t{fb.stride} * fb.var.yres; }
uint8_t *first_pixel(kvid &fb) { return fb.mem; }

// A bitmap of a picture with a fixed pattern, at a depth.
bmp &picture(int w, int h, int bpp) {
    static std::map<std::string, std::unique_ptr<bmp>> made;
    auto &slot = made[std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(bpp)];
    if (!slot) {
        slot = std::make_unique<bmp>();
        *slot = bmp{};
        bmp_init(slot.get(), w, h, bpp);
        std::mt19937 rng(5);
        for (uint32_t i = 0; i < slot->image_size; i++) slot->image[i] = static_cast<uint8_t>(rng());
        if (slot->palette)
            for (uint32_t i = 0; i < slot->colors_used; i++) slot->palette[i] = i * 0x010101u;
    }
    return *slot;
}

std::string picture_file() {
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/kvid-bench-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        if (bmp_save_as(&picture(kWidth, kHeight, 24), name) != 1) abort();
        path = name;
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

std::string capture_file() {
    // On tmpfs when there is one, so that a disk's writeback does not swamp
    // what is measured.
    static std::string path = [] {
        std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm/kvid-shot-XXXXXX" : "/tmp/kvid-shot-XXXXXX";
        const int fd = mkstemp(&name[0]);
        if (fd < 0) abort();
        close(fd);
        return name;
    }();
    static bool once = (atexit([] { unlink(path.c_str()); }), true);
    (void)once;
    return path;
}

pixman_format_code_t pixman_format(int bpp) {
    return bpp == 32 ? PIXMAN_x8r8g8b8 : bpp == 16 ? PIXMAN_r5g6b5 : PIXMAN_a8;
}

// The text drawn: lines of characters across the screen.
constexpr const char *kText =
    "The quick brown fox jumps over the lazy dog. 0123456789 kvid draws text at memory speed on slow cores. "
    "The quick brown fox jumps over the lazy dog. 0123456789 kvid draws";

// The anchor for text: the same final picture as kvid_put_string (glyph row
// 0 is 2s - 1 pixels high, each further row s), stored straight into rows.
template <typename P>
void direct_text(kvid &fb, const char *text, int x, int y, P fg, P bg, int s) {
    for (const char *c = text; *c; ++c, x += 8 * s) {
        if (x + 8 * s > kWidth) break;
        const unsigned char *glyph = kvid_fontdata_8x8 + 8 * static_cast<unsigned char>(*c);
        for (int d = 0; d < 9 * s - 1; d++) {
            const int r = d < s - 1 ? 0 : (d - s + 1) / s;
            P *row = reinterpret_cast<P *>(fb.mem + size_t{fb.stride} * static_cast<size_t>(y + d)) + x;
            const unsigned bits = glyph[r];
            for (int n = 7; n >= 0; --n) {
                const P v = (bits >> n) & 1 ? fg : bg;
                for (int i = 0; i < s; i++) *row++ = v;
            }
        }
    }
}

// The same blit of one 8x8 glyph a call, as a caller drawing glyph by
// glyph would make it (not inlined into the loop over the text).
template <typename P>
__attribute__((noinline)) void table_glyph(kvid &fb, unsigned char code, int x, int y, uint32_t fg, uint32_t bg) {
    static const MaskTable<P> table;
    using T = typename Four<P>::T;
    const T f = Four<P>::splat(fg), b = Four<P>::splat(bg), d = f ^ b;
    const unsigned char *glyph = kvid_fontdata_8x8 + 8 * code;
    uint8_t *row = fb.mem + size_t{fb.stride} * static_cast<size_t>(y) + size_t(x) * sizeof(P);
    for (int r = 0; r < 8; r++, row += fb.stride) {
        const unsigned bits = glyph[r];
        const T hi = b ^ (d & table.m[bits >> 4]), lo = b ^ (d & table.m[bits & 15]);
        memcpy(row, &hi, sizeof hi);
        memcpy(row + 4 * sizeof(P), &lo, sizeof lo);
    }
}

// A PSF2 font of 256 glyphs of 16 x 32 pixels with a fixed pattern, no
// table: its bytes for kvid_font_psf_from_memory and the glyph bits.
const std::vector<uint8_t> &psf16x32() {
    static std::vector<uint8_t> file = [] {
        std::vector<uint8_t> f(32 + 256 * 64);
        const uint32_t header[8] = {0x864AB572u, 0, 32, 0, 256, 64, 32, 16};
        memcpy(f.data(), header, sizeof header);
        std::mt19937 rng(11);
        for (size_t i = 32; i < f.size(); i++) f[i] = static_cast<uint8_t>(rng());
        return f;
    }();
    return file;
}
kvid_font *psf_font() {
    static kvid_font *font = kvid_font_psf_from_memory(psf16x32().data(), psf16x32().size());
    return font;
}

#ifdef KVID_BENCH_FREETYPE
constexpr const char *kTtfPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kTtfSize = 24;

// The same glyphs as the library's cache holds: FreeType's rendering of each
// character, as an a8 pixman image made once, placed as the library places
// it (pen advances rounded, baseline at the rounded-up ascender).
struct PixmanGlyph {
    pixman_image_t *mask = nullptr;
    int left = 0, top = 0, w = 0, h = 0, advance = 0;
    std::vector<uint8_t> bits;
};
struct PixmanText {
    bool ok = false;
    int ascender = 0;
    PixmanGlyph glyphs[128];
};
PixmanText &pixman_text() {
    static PixmanText t = [] {
        PixmanText p;
        FT_Library lib;
        FT_Face face;
        if (FT_Init_FreeType(&lib) || FT_New_Face(lib, kTtfPath, 0, &face) || FT_Set_Pixel_Sizes(face, 0, kTtfSize))
            return p;
        p.ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
        for (int c = 32; c < 127; c++) {
            if (FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_RENDER)) return p;
            const FT_Bitmap &bm = face->glyph->bitmap;
            PixmanGlyph &g = p.glyphs[c];
            g.w = static_cast<int>(bm.width), g.h = static_cast<int>(bm.rows);
            g.left = face->glyph->bitmap_left, g.top = face->glyph->bitmap_top;
            g.advance = static_cast<int>((face->glyph->advance.x + 32) >> 6);
            const int stride = (g.w + 3) / 4 * 4;
            g.bits.assign(static_cast<size_t>(stride) * (g.h ? g.h : 1), 0);
            for (int r = 0; r < g.h; r++) memcpy(&g.bits[size_t(r) * stride], bm.buffer + r * bm.pitch, g.w);
            if (g.w && g.h)
                g.mask = pixman_image_create_bits(PIXMAN_a8, g.w, g.h, reinterpret_cast<uint32_t *>(g.bits.data()), stride);
        }
        p.ok = true;
        return p;
    }();
    return t;
}
kvid_font *ttf_font() {
    static kvid_font *font = kvid_font_load_ttf(kTtfPath, kTtfSize);
    return font;
}
// The text cut to fit the screen's width: pixman clips at the image's edge,
// the library runs on into the next row, so only whole lines compare.
const char *ttf_text() {
    static std::string text = [] {
        std::string t = kText;
        int w = 0;
        while (!t.empty() && kvid_font_measure(ttf_font(), t.c_str(), 1, &w, nullptr) && w > kWidth - 8) t.pop_back();
        return t;
    }();
    return text.c_str();
}
#endif

struct Line {
    int x1, y1, x2, y2;
};
const std::vector<Line> &lines() {
    static std::vector<Line> all = [] {
        std::mt19937 rng(9);
        std::vector<Line> v(1000);
        for (Line &l : v)
            l = {static_cast<int>(rng() % kWidth), static_cast<int>(rng() % kHeight), static_cast<int>(rng() % kWidth),
                 static_cast<int>(rng() % kHeight)};
        return v;
    }();
    return all;
}

// The pairs: a name, the kvid operation and its anchor, at one depth.
struct Pair {
    std::string name;
    int bpp;
    std::function<void()> kvid_op, anchor;
};

// Short lines (up to 16 pixels) at every slope, the shape a user interface
// draws most, beside the integer loop; the per-call cost shows here. Two
// colours per depth, one whose bytes all differ.
const std::vector<Line> &short_lines() {
    static std::vector<Line> all = [] {
        std::mt19937 rng(11);
        std::vector<Line> v(1000);
        for (Line &l : v) {
            const int x = 16 + static_cast<int>(rng() % (kWidth - 32)), y = 16 + static_cast<int>(rng() % (kHeight - 32));
            l = {x, y, x + static_cast<int>(rng() % 31) - 15, y + static_cast<int>(rng() % 31) - 15};
        }
        return v;
    }();
    return all;
}

void short_line_pairs(std::vector<Pair> &p) {
    for (int bpp : {32, 16, 8}) {
        kvid &fb = screen(bpp).fb;
        const uint32_t mixed = bpp == 32 ? 0x00336699u : bpp == 16 ? 0x3366u : 0x5Au;
        const uint32_t plain = bpp == 32 ? 0xFFFFFFFFu : bpp == 16 ? 0xFFFFu : 0xFFu;
        for (uint32_t colour : {mixed, plain}) {
            char name[48];
            snprintf(name, sizeof name, "1000 lines <=16 px, %0*x", bpp / 4, colour);
            p.push_back({name, bpp,
                         [&fb, colour] {
                             for (const Line &l : short_lines()) kvid_put_line(&fb, l.x1, l.y1, l.x2, l.y2, colour);
                         },
                         [&fb, bpp, colour] {
                             with_pixel_type(bpp, [&](auto t) {
                                 using P = decltype(t);
                                 for (const Line &l : short_lines())
                                     direct_line<P>(fb, l.x1, l.y1, l.x2, l.y2, static_cast<P>(colour));
                             });
                         }});
        }
    }
}

// Small operations, the calls a user interface is made of, and fills at
// every size with colours whose bytes differ: put_pixel and get_pixel
// through the slots beside an inline store and load of the same
// coordinates, 8x8 and 32x32 filled rectangles (100k a run) beside
// pixman_fill at the same places, lines of up to 16 pixels beside the
// integer loop, full-screen fills beside pixman_fill, and a 4096x2160 fill
// (beyond the caches) beside a memset of each row.
struct Point {
    int x, y;
};
const std::vector<Point> &points(size_t n, int w, int h, uint32_t seed) {
    static std::map<std::string, std::vector<Point>> made;
    auto &v = made[std::to_string(n) + ":" + std::to_string(w) + "x" + std::to_string(h) + ":" + std::to_string(seed)];
    if (v.empty()) {
        std::mt19937 rng(seed);
        v.resize(n);
        for (Point &q : v) q = {static_cast<int>(rng() % static_cast<unsigned>(w)), static_cast<int>(rng() % static_cast<unsigned>(h))};
    }
    return v;
}

template <typename P>
__attribute__((noinline)) void inline_stores(kvid &fb, const std::vector<Point> &pts, uint32_t v) {
    uint8_t *const mem = fb.mem;
    const size_t stride = fb.stride;
    for (const Point &q : pts) reinterpret_cast<P *>(mem + stride * static_cast<size_t>(q.y))[q.x] = static_cast<P>(v);
}
template <typename P>
__attribute__((noinline)) uint32_t inline_loads(kvid &fb, const std::vector<Point> &pts) {
    const uint8_t *const mem = fb.mem;
    const size_t stride = fb.stride;
    uint32_t sum = 0;
    for (const Point &q : pts) sum += reinterpret_cast<const P *>(mem + stride * static_cast<size_t>(q.y))[q.x];
    return sum;
}

kvid_test::DeviceRecord &large_screen() {
    static kvid_test::DeviceRecord *rec = [] {
        kvid_test::Mode mode;
        mode.xres = 4096;
        mode.yres = 2160;
        mode.bpp = 32;
        auto *r = new kvid_test::DeviceRecord(mode, 6);
        if (!r->up()) {
            fprintf(stdout, "no 4096x2160 device: %s\n", r->why().c_str());
            exit(1);
        }
        return r;
    }();
    return *rec;
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

std::vector<Pair> small_pairs() {
    std::vector<Pair> p;
    for (int bpp : {32, 16, 8}) {
        kvid &fb = screen(bpp).fb;
        const std::vector<Point> &pts = points(4096, 256, 256, 21);
        const uint32_t one = bpp == 32 ? 0x336699u : bpp == 16 ? 0x3366u : 0x36u;
        p.push_back({"small: put_pixel x4096", bpp,
                     [&fb, &pts, one] {
                         for (const Point &q : pts) fb.put_pixel(&fb, q.x, q.y, one);
                     },
                     [&fb, &pts, bpp, one] { with_pixel_type(bpp, [&](auto t) { inline_stores<decltype(t)>(fb, pts, one); }); }});
        p.push_back({"small: get_pixel x4096", bpp,
                     [&fb, &pts] {
                         uint32_t sum = 0;
                         for (const Point &q : pts) sum += fb.get_pixel(&fb, q.x, q.y);
                         benchmark::DoNotOptimize(sum);
                     },
                     [&fb, &pts, bpp] {
                         with_pixel_type(bpp, [&](auto t) {
                             uint32_t sum = inline_loads<decltype(t)>(fb, pts);
                             benchmark::DoNotOptimize(sum);
                         });
                     }});
        // Two colours a depth: one whose bytes all differ, one other.
        const std::vector<uint32_t> colours = bpp == 32 ? std::vector<uint32_t>{0x336699u, 0x123456u}
                                              : bpp == 16 ? std::vector<uint32_t>{0x3366u, 0x3333u}
                                                          : std::vector<uint32_t>{0x36u};
        for (int size : {8, 32}) {
            const std::vector<Point> &at = points(100000, kWidth - size, kHeight - size, 22);
            for (uint32_t c : colours) {
                p.push_back({"small: " + std::to_string(size) + "x" + std::to_string(size) + " rect x100k " + hex(c), bpp,
                             [&fb, &at, size, c] {
                                 for (const Point &q : at) kvid_put_rectangle(&fb, q.x, q.y, q.x + size - 1, q.y + size - 1, c, 1);
                             },
                             [&fb, &at, bpp, size, c] {
                                 uint32_t *bits = reinterpret_cast<uint32_t *>(fb.mem);
                                 const int stride = static_cast<int>(fb.stride / 4);
                                 for (const Point &q : at) pixman_fill(bits, stride, bpp, q.x, q.y, size, size, c);
                             }});
            }
        }
        {
            // Lines of 1 to 16 pixels in every direction.
            static std::vector<Line> shorts = [] {
                std::mt19937 rng(23);
                std::vector<Line> v(100000);
                for (Line &l : v) {
                    const int x = 16 + static_cast<int>(rng() % (kWidth - 32)), y = 16 + static_cast<int>(rng() % (kHeight - 32));
                    l = {x, y, x + static_cast<int>(rng() % 31) - 15, y + static_cast<int>(rng() % 31) - 15};
                }
                return v;
            }();
            p.push_back({"small: lines <=16 px x100k", bpp,
                         [&fb, one] {
                             for (const Line &l : shorts) kvid_put_line(&fb, l.x1, l.y1, l.x2, l.y2, one);
                         },
                         [&fb, bpp, one] {
                             with_pixel_type(bpp, [&](auto t) {
                                 using P = decltype(t);
                                 for (const Line &l : shorts) direct_line<P>(fb, l.x1, l.y1, l.x2, l.y2, static_cast<P>(one));
                             });
                         }});
        }
        for (uint32_t c : colours)
            p.push_back({"fill: full screen " + hex(c), bpp,
                         [&fb, c] { kvid_put_rectangle(&fb, 0, 0, kWidth - 1, kHeight - 1, c, 1); },
                         [&fb, bpp, c] {
                             pixman_fill(reinterpret_cast<uint32_t *>(fb.mem), static_cast<int>(fb.stride / 4), bpp, 0, 0,
                                         kWidth, kHeight, c);
                         }});
    }
    for (uint32_t c : {0x336699u, 0x33333333u}) {
        p.push_back({"fill: 4096x2160 vs memset " + hex(c), 32,
                     [c] {
                         kvid &big = large_screen().fb;
                         kvid_put_rectangle(&big, 0, 0, big.max_x, big.max_y, c, 1);
                     },
                     [] {
                         kvid &big = large_screen().fb;
                         for (uint32_t y = 0; y < big.var.yres; y++) memset(big.mem + size_t{big.stride} * y, 0x33, size_t{4096} * 4);
                     }});
    }
    return p;
}

std::vector<Pair> pairs() {
    std::vector<Pair> p;
    for (int bpp : {32, 16, 8}) {
        kvid &fb = screen(bpp).fb;
        const uint32_t colour = bpp == 32 ? 0x336699u : bpp == 16 ? 0x3333u : 0x33u;
        p.push_back({"clear", bpp, [&fb] { kvid_clear_screen(&fb); },
                     [&fb] { memset(first_pixel(fb), 0, screen_bytes(fb)); }});
        p.push_back({"filled rectangle", bpp,
                     [&fb, colour] { kvid_put_rectangle(&fb, 0, 0, kWidth - 1, kHeight - 1, colour, 1); },
                     [&fb, bpp, colour] {
                         pixman_fill(reinterpret_cast<uint32_t *>(fb.mem), static_cast<int>(fb.stride / 4), bpp, 0, 0,
                                     kWidth, kHeight, colour);
                     }});
        p.push_back({"background", bpp, [&fb, colour] { kvid_set_background(&fb, colour); },
                     [&fb, bpp, colour] {
                         pixman_fill(reinterpret_cast<uint32_t *>(fb.mem), static_cast<int>(fb.stride / 4), bpp, 0, 0,
                                     kWidth, kHeight, colour);
                     }});
        if (bpp != 8) {
            p.push_back({"24-bit bitmap shown", bpp,
                         [&fb] { bmp_to_kvid(&fb, &picture(kWidth, kHeight, 24), nullptr, nullptr); },
                         [&fb, bpp] {
                             bmp &b = picture(kWidth, kHeight, 24);
                             pixman_image_t *src = pixman_image_create_bits(
                                 PIXMAN_r8g8b8, kWidth, kHeight, reinterpret_cast<uint32_t *>(b.image), b.bytes_per_line);
                             pixman_image_t *dst =
                                 pixman_image_create_bits(pixman_format(bpp), kWidth, kHeight,
                                                          reinterpret_cast<uint32_t *>(fb.mem), static_cast<int>(fb.stride));
                             pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
                             pixman_image_unref(src);
                             pixman_image_unref(dst);
                         }});
        }
        for (int scale : {1, 4}) {
            p.push_back({"text, scale " + std::to_string(scale), bpp,
                         [&fb, scale] {
                             for (int y = 0; y + 9 * scale < kHeight; y += 16 * scale)
                                 kvid_put_string(&fb, kText + (scale == 1 ? 0 : 150), 0, y, static_cast<int>(fb.white),
                                                 static_cast<int>(fb.black), 0, scale);
                         },
                         [&fb, bpp, scale] {
                             with_pixel_type(bpp, [&](auto t) {
                                 using P = decltype(t);
                                 for (int y = 0; y + 9 * scale < kHeight; y += 16 * scale)
                                     direct_text<P>(fb, kText + (scale == 1 ? 0 : 150), 0, y, static_cast<P>(fb.white),
                                                    static_cast<P>(fb.black), scale);
                             });
                         }});
        }
        // 8x8 text at scale 1 against the table-driven blit: whole strings,
        // and one kvid_put_ascii call per glyph.
        const uint32_t white = fb.white, black = fb.black;
        auto table_8x8 = [&fb, bpp, white, black] {
            with_pixel_type(bpp, [&](auto t) {
                for (int y = 0; y + 8 < kHeight; y += 16)
                    table_text<decltype(t)>(fb, kvid_fontdata_8x8, 8, 8, kText, 0, y, white, black);
            });
        };
        p.push_back({"8x8 text vs table blit", bpp,
                     [&fb, white, black] {
                         for (int y = 0; y + 8 < kHeight; y += 16)
                             kvid_put_string(&fb, kText, 0, y, static_cast<int>(white), static_cast<int>(black), 0, 1);
                     },
                     table_8x8});
        p.push_back({"8x8 glyph a call vs table", bpp,
                     [&fb, white, black] {
                         const int n = static_cast<int>(strlen(kText));
                         for (int y = 0; y + 8 < kHeight; y += 16)
                             for (int i = 0; i < n && 8 * i + 8 <= kWidth; i++)
                                 kvid_put_ascii(&fb, static_cast<unsigned char>(kText[i]), 8 * i, y,
                                                static_cast<int>(white), static_cast<int>(black), 0, 1);
                     },
                     [&fb, bpp, white, black] {
                         with_pixel_type(bpp, [&](auto t) {
                             const int n = static_cast<int>(strlen(kText));
                             for (int y = 0; y + 8 < kHeight; y += 16)
                                 for (int i = 0; i < n && 8 * i + 8 <= kWidth; i++)
                                     table_glyph<decltype(t)>(fb, static_cast<unsigned char>(kText[i]), 8 * i, y, white,
                                                              black);
                         });
                     }});
        p.push_back({"PSF 16x32 text vs table", bpp,
                     [&fb, white, black] {
                         for (int y = 0; y + 32 < kHeight; y += 40)
                             kvid_put_text(&fb, psf_font(), kText + 50, 0, y, static_cast<int>(white),
                                           static_cast<int>(black), 0, 1);
                     },
                     [&fb, bpp, white, black] {
                         with_pixel_type(bpp, [&](auto t) {
                             for (int y = 0; y + 32 < kHeight; y += 40)
                                 table_text<decltype(t)>(fb, psf16x32().data() + 32, 16, 32, kText + 50, 0, y, white, black);
                         });
                     }});
#ifdef KVID_BENCH_FREETYPE
        if (bpp != 8 && ttf_font() && pixman_text().ok) {
            p.push_back({"FreeType text vs pixman OVER", bpp,
                         [&fb, white] {
                             for (int y = 0; y + 40 < kHeight; y += 40)
                                 kvid_put_text(&fb, ttf_font(), ttf_text(), 0, y, static_cast<int>(white), -1, 0, 1);
                         },
                         [&fb, bpp, white] {
                             PixmanText &t = pixman_text();
                             pixman_image_t *dst =
                                 pixman_image_create_bits(pixman_format(bpp), kWidth, kHeight,
                                                          reinterpret_cast<uint32_t *>(fb.mem), static_cast<int>(fb.stride));
                             const pixman_color_t colour = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
                             pixman_image_t *src = pixman_image_create_solid_fill(&colour);
                             (void)white;
                             for (int y = 0; y + 40 < kHeight; y += 40) {
                                 int pen = 0;
                                 for (const char *c = ttf_text(); *c; ++c) {
                                     const PixmanGlyph &g = t.glyphs[static_cast<unsigned char>(*c) & 127];
                                     if (g.mask)
                                         pixman_image_composite32(PIXMAN_OP_OVER, src, g.mask, dst, 0, 0, 0, 0,
                                                                  pen + g.left, y + t.ascender - g.top, g.w, g.h);
                                     pen += g.advance;
                                 }
                             }
                             pixman_image_unref(src);
                             pixman_image_unref(dst);
                         }});
        }
#endif
        p.push_back({"1000 random lines", bpp,
                     [&fb, colour] {
                         for (const Line &l : lines()) kvid_put_line(&fb, l.x1, l.y1, l.x2, l.y2, colour);
                     },
                     [&fb, bpp, colour] {
                         with_pixel_type(bpp, [&](auto t) {
                             using P = decltype(t);
                             for (const Line &l : lines()) direct_line<P>(fb, l.x1, l.y1, l.x2, l.y2, static_cast<P>(colour));
                         });
                     }});
        p.push_back({"capture to a BMP file", bpp, [&fb] { bmp_save_kvid_as(&fb, capture_file().c_str()); },
                     [&fb, bpp] {
                         // The same bytes as the file, copied from the screen and written.
                         const size_t line = (size_t{kWidth} * (bpp <= 8 ? 8 : 24) / 8 + 3) / 4 * 4;
                         const size_t total = 54 + (bpp <= 8 ? 1024 : 0) + line * kHeight;
                         static std::vector<uint8_t> block(65536);
                         const int fd = open(capture_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                         size_t left = total, from = 0;
                         while (left) {
                             const size_t n = left < block.size() ? left : block.size();
                             const size_t at = from % screen_bytes(fb);
                             memcpy(block.data(), fb.mem + at, std::min(n, screen_bytes(fb) - at));
                             if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
                             left -= n;
                             from += n;
                         }
                         close(fd);
                     }});
    }
    // Drawing for a turned viewer against the same operation unturned, on a
    // square part of the screen (or the whole of it) so that both draw the
    // same pixels.
    for (int angle : {90, 180, 270}) {
        kvid &fb = screen(32).fb;
        const std::string turned = "turned " + std::to_string(angle) + ": ";
        auto at = [&fb, angle](std::function<void()> op) {
            return [&fb, angle, op] {
                kvid_set_rotation(&fb, angle);
                op();
                kvid_set_rotation(&fb, 0);
            };
        };
        auto pair = [&](const std::string &name, std::function<void()> op) {
            p.push_back({turned + name, 32, at(op), op});
        };
        pair("fill", [&fb] { kvid_put_rectangle(&fb, 0, 0, fb.max_x, fb.max_y, 0x336699u, 1); });
        pair("clear", [&fb] { kvid_clear_screen(&fb); });
        pair("background", [&fb] { kvid_set_background(&fb, 0x663399u); });
        pair("24-bit bitmap", [&fb] { bmp_to_kvid(&fb, &picture(kHeight, kHeight, 24), nullptr, nullptr); });
        for (int scale : {1, 4}) {
            const size_t n = static_cast<size_t>(kHeight / (8 * scale));
            pair("text, scale " + std::to_string(scale), [&fb, scale, n] {
                static const std::string text(kText);
                const std::string line = text.substr(0, n);
                for (int y = 0; y + 9 * scale < kHeight; y += 16 * scale)
                    kvid_put_string(&fb, line.c_str(), 0, y, static_cast<int>(fb.white), static_cast<int>(fb.black), 0,
                                    scale);
            });
        }
        pair("capture", [&fb] { bmp_save_kvid_as(&fb, capture_file().c_str()); });
        pair("1000 lines", [&fb] {
            for (const Line &l : lines())
                kvid_put_line(&fb, l.x1 % kHeight, l.y1, l.x2 % kHeight, l.y2, 0x336699u);
        });
    }
    kvid &fb8 = screen(8).fb;
    p.push_back({"64x64 8-bit bitmap shown", 8, [&fb8] { bmp_to_kvid(&fb8, &picture(64, 64, 8), nullptr, nullptr); },
                 [&fb8] {
                     bmp &b = picture(64, 64, 8);
                     for (int y = 0; y < 64; y++) memcpy(fb8.mem + size_t{fb8.stride} * y, b.rows[63 - y], 64);
                 }});
    kvid &fb32 = screen(32).fb;
    p.push_back({"24-bit file streamed", 32, [&fb32] { bmp_file_to_kvid(&fb32, picture_file().c_str()); },
                 [&fb32] {
                     bmp b = {};
                     bmp_from_file(&b, picture_file().c_str());
                     bmp_to_kvid(&fb32, &b, nullptr, nullptr);
                     bmp_free(&b);
                 }});
    // Pictures fitted to an 800 x 480 screen: a 4000 x 3000 24-bit bitmap
    // made 640 x 480 by area means, beside pixman's separable convolution
    // with box kernels (the same area mean) in SRC mode; and dithering at
    // 8 bpp beside the same show undithered.
    kvid &small32 = screen(32, 800, 480).fb;
    p.push_back({"fit 4000x3000 to 800x480", 32,
                 [&small32] { kvid_scale_bmp(&small32, &picture(4000, 3000, 24), nullptr, KVID_SCALE_FIT); },
                 [&small32] {
                     bmp &b = picture(4000, 3000, 24);
                     pixman_image_t *src = pixman_image_create_bits(PIXMAN_r8g8b8, 4000, 3000,
                                                                    reinterpret_cast<uint32_t *>(b.image), b.bytes_per_line);
                     pixman_image_t *dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 800, 480,
                                                                    reinterpret_cast<uint32_t *>(small32.mem),
                                                                    static_cast<int>(small32.stride));
                     pixman_transform_t t;
                     pixman_transform_init_scale(&t, pixman_double_to_fixed(6.25), pixman_double_to_fixed(6.25));
                     pixman_image_set_transform(src, &t);
                     int n = 0;
                     pixman_fixed_t *params = pixman_filter_create_separable_convolution(
                         &n, pixman_double_to_fixed(6.25), pixman_double_to_fixed(6.25), PIXMAN_KERNEL_BOX,
                         PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 4);
                     pixman_image_set_filter(src, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
                     free(params);
                     pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 80, 0, 640, 480);
                     pixman_image_unref(src);
                     pixman_image_unref(dst);
                 }});
    kvid &small8 = screen(8, 800, 480).fb;
    p.push_back({"fit dithered / undithered", 8,
                 [&small8] {
                     kvid_scale_bmp(&small8, &picture(4000, 3000, 24), nullptr, KVID_SCALE_FIT | KVID_SCALE_DITHER);
                 },
                 [&small8] { kvid_scale_bmp(&small8, &picture(4000, 3000, 24), nullptr, KVID_SCALE_FIT); }});
    p.push_back({"own size dithered / undith.", 8,
                 [&small8] { kvid_scale_bmp(&small8, &picture(800, 480, 24), nullptr, KVID_SCALE_DITHER); },
                 [&small8] { kvid_scale_bmp(&small8, &picture(800, 480, 24), nullptr, KVID_SCALE_NONE); }});
    short_line_pairs(p);
    for (Pair &q : small_pairs()) p.push_back(std::move(q));
    return p;
}

// Keeps the median and the best time of every benchmark, and prints the
// console report as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") median[name] = r.GetAdjustedRealTime();
                if (r.aggregate_name == "best") best[name] = r.GetAdjustedRealTime();
            } else if (r.repetitions <= 1) {
                median[name] = best[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median, best;
};

}  // namespace

int main(int argc, char **argv) {
    int reps = 9;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "--reps=", 7) == 0)
            reps = atoi(argv[i] + 7);
        else
            args.push_back(argv[i]);
    }
    if (reps < 1) reps = 1;
    // Repetitions of every benchmark run in random order, so that each
    // operation and its anchor meet the same state of the machine; a ratio
    // of two runs minutes apart measures the machine as much as the code.
    bool order_given = false;
    for (char *a : args) order_given = order_given || strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!order_given) args.push_back(interleave);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    // The show operations report the true-colour screen's missing palette on
    // every call, as they must; the messages are not what is measured.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);

    const std::vector<Pair> all = pairs();
    for (const Pair &p : all) {
        for (int anchor = 0; anchor < 2; anchor++) {
            const std::string name = p.name + " @" + std::to_string(p.bpp) + (anchor ? " anchor" : " kvid");
            const std::function<void()> op = anchor ? p.anchor : p.kvid_op;
            auto *b = benchmark::RegisterBenchmark(name.c_str(), [op](benchmark::State &state) {
                op();  // the memory touched once before it is timed
                for (auto _ : state) {
                    op();
                    benchmark::ClobberMemory();
                }
            });
            b->Unit(benchmark::kMicrosecond)->Repetitions(reps)->ReportAggregatesOnly(reps > 1);
            b->ComputeStatistics("best", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
        }
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    printf("\n%-30s %5s %12s %12s %14s %12s\n", "operation", "bpp", "kvid (us)", "anchor (us)", "ratio median",
           "ratio best");
    for (const Pair &p : all) {
        const std::string k = p.name + " @" + std::to_string(p.bpp) + " kvid", a = p.name + " @" + std::to_string(p.bpp) + " anchor";
        if (!collector.median.count(k) || !collector.median.count(a)) continue;
        printf("%-30s %5d %12.1f %12.1f %14.2f %12.2f\n", p.name.c_str(), p.bpp, collector.median[k], collector.median[a],
               collector.median[k] / collector.median[a], collector.best[k] / collector.best[a]);
    }
    benchmark::Shutdown();
    return 0;
}
