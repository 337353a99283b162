// Hue wheel, tint and shade, the palette generators, palette rotation and
// the screen background. Palettes are composed through kvid_set_cmap_index
// (which applies each channel's alignment) and written once per call.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "channels.h"
#include "formats.h"
#include "kvid.h"

namespace {

// The single-precision pi the smooth palette is defined with.
constexpr float kPi = 3.14159265358979323846f;

constexpr unsigned kWheel = 1530;  // six segments of 255 positions
constexpr unsigned kSegment = 255;

// Which of four levels each channel takes on a wheel segment: the full
// channel, the rising one, the falling one and the base (0 on the pure wheel).
enum Role : uint8_t { kFull, kRise, kFall, kBase };
constexpr Role kSegments[6][3] = {
    {kFull, kRise, kBase},  // red to yellow
    {kFall, kFull, kBase},  // yellow to green
    {kBase, kFull, kRise},  // green to cyan
    {kBase, kFall, kFull},  // cyan to blue
    {kRise, kBase, kFull},  // blue to magenta
    {kFull, kBase, kFall},  // magenta to red
};

struct Rgb {
    int r, g, b;
};

Rgb on_segment(unsigned segment, const int (&level)[4]) {
    const Role *role = kSegments[segment];
    return {level[role[0]], level[role[1]], level[role[2]]};
}

// The pure wheel at segment s (0 to 5) and offset f (0 to 254).
Rgb wheel(unsigned segment, unsigned f) {
    int fi = static_cast<int>(f);
    const int level[4] = {255, fi, std::min(255, 256 - fi), 0};
    return on_segment(segment, level);
}

// Truncated toward zero to unsigned (negative gives 0), cut to 16 bits.
unsigned cut16(double v) {
    if (!(v > 0)) return 0;
    if (!(v < 18446744073709551616.0)) return 0;
    return static_cast<unsigned>(static_cast<uint64_t>(v) & 0xFFFF);
}

// An 8-bit component placed at the top of a 16-bit entry for a channel of
// `length` bits; lengths above 16 are taken as 16.
uint16_t top_aligned(unsigned v, uint32_t length) {
    unsigned len = std::min<uint32_t>(length, 16);
    return static_cast<uint16_t>((v << (16 - len)) & 0xFFFF);
}

// Entries a generator composes: 2^depth, or the 256 that exist above 8 bits.
unsigned generated_entries(const kvid *fb) {
    uint32_t bpp = fb->var.bits_per_pixel;
    return bpp >= 8 ? 256u : 1u << bpp;
}

// Device write and palette search shared by the generators that do not set
// white, gray and black themselves.
int write_and_search(kvid *fb) {
    if (!fb->cmap_initialized) return 0;
    return kvid_set_cmap(fb) & kvid_find_black_gray_white(fb);
}

enum Channel : unsigned { kRed = 4, kGreen = 2, kBlue = 1, kGrays = 7 };

// A ramp of 2^m levels in the chosen channels, repeated over the palette.
int set_ramp(kvid *fb, uint32_t m, unsigned channels) {
    unsigned bits = std::min<uint32_t>(m, 16);
    unsigned levels_mask = (1u << bits) - 1;
    unsigned n = generated_entries(fb);
    for (unsigned i = 0; i < n; ++i) {
        uint16_t v = top_aligned(i & levels_mask, bits);
        kvid_set_cmap_index(fb, i, channels & kRed ? v : 0, channels & kGreen ? v : 0,
                            channels & kBlue ? v : 0);
    }
    if (!fb->cmap_initialized) return 0;
    int result = kvid_set_cmap(fb);
    fb->black = 0;
    fb->white = m >= 32 ? 0xFFFFFFFFu : (1u << m) - 1;
    fb->gray = fb->white >> 1;
    return result;
}

struct Entry {
    uint16_t r, g, b;
};

constexpr Entry kReduction1[] = {{0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}};

constexpr Entry kReduction2[] = {{0, 0, 0}, {0xFFFF, 0, 0xFFFF}, {0, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF}};

// Index bits: 0 blue, 1 green, 2 red, 3 bright; 8 is dark gray.
constexpr Entry kReduction4[] = {
    {0, 0, 0},                {0, 0, 0x7F00},          {0, 0x7F00, 0},          {0, 0x7F00, 0x7F00},
    {0x7F00, 0, 0},           {0x7F00, 0, 0x7F00},     {0x7F00, 0x7F00, 0},     {0x7F00, 0x7F00, 0x7F00},
    {0x3F00, 0x3F00, 0x3F00}, {0, 0, 0xFF00},          {0, 0xFF00, 0},          {0, 0xFF00, 0xFF00},
    {0xFF00, 0, 0},           {0xFF00, 0, 0xFF00},     {0xFF00, 0xFF00, 0},     {0xFF00, 0xFF00, 0xFF00},
};

// The 3-3-2 layout of the 8-bit encoder, each field at the top of its entry.
// Channel c of code i at the top of a 16-bit entry.
constexpr uint16_t level(unsigned i, int c) {
    using kvid_internal::kCode332Mask;
    using kvid_internal::kCode332Right;
    return static_cast<uint16_t>((i & (kCode332Mask[c] >> kCode332Right[c])) << (8 + kCode332Right[c]));
}

constexpr std::array<Entry, 256> make_reduction_332() {
    std::array<Entry, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = {level(i, 0), level(i, 1), level(i, 2)};
    return t;
}
constexpr std::array<Entry, 256> kReduction332 = make_reduction_332();

}  // namespace

uint32_t kvid_rgb_hue(kvid *fb, unsigned int hue) {
    unsigned p = hue % kWheel;
    Rgb c = wheel(p / kSegment, p % kSegment);
    return fb->make_rgb(fb, c.r, c.g, c.b);
}

uint32_t kvid_rgb_tint(kvid *fb, unsigned int hue, int tint) {
    unsigned p = hue % kWheel;
    int f = static_cast<int>(p % kSegment);
    double rise = f + static_cast<double>(static_cast<int64_t>(tint) * (255 - f)) / 255.0;
    double fall = (256 - f) + static_cast<double>(static_cast<int64_t>(tint) * f) / 255.0;
    const int level[4] = {255, static_cast<int>(std::min(cut16(rise), 255u)),
                          static_cast<int>(std::min(cut16(fall), 255u)), tint};
    Rgb c = on_segment(p / kSegment, level);
    return fb->make_rgb(fb, c.r, c.g, c.b);
}

uint32_t kvid_rgb_shade(kvid *fb, unsigned int hue, int shade) {
    unsigned p = hue % kWheel;
    unsigned f = p % kSegment;
    float k = static_cast<float>((255.0 - shade) / 255.0);
    const int level[4] = {static_cast<int>(cut16(k * 255.0f)), static_cast<int>(cut16(static_cast<float>(f) * k)),
                          static_cast<int>(cut16(static_cast<float>(255 - f) * k)), 0};
    Rgb c = on_segment(p / kSegment, level);
    return fb->make_rgb(fb, c.r, c.g, c.b);
}

int kvid_set_cmap_grays(kvid *fb) { return set_ramp(fb, fb->min_color_bits, kGrays); }
int kvid_set_cmap_reds(kvid *fb) { return set_ramp(fb, fb->var.red.length, kRed); }
int kvid_set_cmap_greens(kvid *fb) { return set_ramp(fb, fb->var.green.length, kGreen); }
int kvid_set_cmap_blues(kvid *fb) { return set_ramp(fb, fb->var.blue.length, kBlue); }

int kvid_set_cmap_hues(kvid *fb) {
    const fb_var_screeninfo &var = fb->var;
    auto store = [fb, &var](unsigned i, unsigned r, unsigned g, unsigned b) {
        kvid_set_cmap_index(fb, i, top_aligned(r, var.red.length), top_aligned(g, var.green.length),
                            top_aligned(b, var.blue.length));
    };
    unsigned n = generated_entries(fb);
    if (n > 3) {
        unsigned step = kWheel / (n - 3);
        for (unsigned i = 2; i < n - 1; ++i) {
            unsigned h = i * step;  // not reduced: past the wheel stays on its last segment
            Rgb c = wheel(std::min(h / kSegment, 5u), h % kSegment);
            store(i, c.r, c.g, c.b);
        }
    }
    store(0, 0, 0, 0);
    store(1, 128, 128, 128);
    store(255, 255, 255, 255);
    if (!fb->cmap_initialized) return 0;
    int result = kvid_set_cmap(fb);
    fb->black = 0;
    fb->gray = 1;
    fb->white = 255;
    return result;
}

int kvid_set_cmap_smooth(kvid *fb) {
    // A true-colour mode has no palette length; its 256 entries stand in.
    double len = fb->cmap.len ? fb->cmap.len : 256.0;
    float frequency[3], phase[3];
    for (int c = 0; c < 3; ++c) {
        float uf = kvid_random_01();
        float up = kvid_random_01();
        frequency[c] = static_cast<float>(uf * (static_cast<double>(kPi) / (len * 0.25)));
        phase[c] = (up + up) * kPi;
    }
    unsigned n = generated_entries(fb);
    for (unsigned i = 0; i < n; ++i) {
        float x = static_cast<float>(i);
        uint16_t v[3];
        for (int c = 0; c < 3; ++c) {
            float a = phase[c] + frequency[c] * x;
            v[c] = static_cast<uint16_t>(static_cast<unsigned>((std::sin(static_cast<double>(a)) + 1.0) * 32767.0));
        }
        kvid_set_cmap_index(fb, i, v[0], v[1], v[2]);
    }
    return write_and_search(fb);
}

int kvid_set_cmap_random(kvid *fb) {
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(random());
        uint16_t g = static_cast<uint16_t>(random());
        uint16_t b = static_cast<uint16_t>(random());
        kvid_set_cmap_index(fb, i, r, g, b);
    }
    return write_and_search(fb);
}

int kvid_set_cmap_reduction(kvid *fb) {
    // The reduced palette of the pixel's bits, 3-3-2 from 8 bits up; none
    // at a depth without a format row.
    const kvid_internal::Format *f = kvid_internal::format_of(fb->var.bits_per_pixel);
    const unsigned n = f ? 1u << (f->bits < 8 ? f->bits : 8) : 0;
    const Entry *table = n == 2 ? kReduction1 : n == 4 ? kReduction2 : n == 16 ? kReduction4 : kReduction332.data();
    for (unsigned i = 0; i < n; ++i) kvid_set_cmap_index(fb, i, table[i].r, table[i].g, table[i].b);
    if (!fb->cmap_initialized || fb->var.bits_per_pixel > 8) return 0;
    return write_and_search(fb);
}

int kvid_cycle_cmap(kvid *fb, unsigned int first, unsigned int last, int steps) {
    if (!fb->cmap_initialized || steps == 0 || first == last) return 0;
    unsigned lo = std::min(std::min(first, last), 255u);
    unsigned hi = std::min(std::max(first, last), 255u);
    if (lo == hi) return 0;
    // A full turn of the range changes nothing, so only the remainder moves.
    unsigned len = hi - lo + 1;
    unsigned magnitude = static_cast<unsigned>(steps > 0 ? static_cast<int64_t>(steps) % len
                                                         : (-static_cast<int64_t>(steps)) % len);
    unsigned left = steps > 0 ? magnitude : (len - magnitude) % len;
    for (uint16_t *entries : {fb->red, fb->green, fb->blue})
        std::rotate(entries + lo, entries + lo + left, entries + hi + 1);
    return kvid_set_cmap(fb);
}

int kvid_set_background(kvid *fb, uint32_t colour) {
    return kvid_put_rectangle(fb, 0, 0, fb->max_x, fb->max_y, colour, 1);
}
