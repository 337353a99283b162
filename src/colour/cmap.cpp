// The device colour map: transfer between the record and the device, the
// saved copy, the default (utility) palettes and the direct-colour ramps.
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device.h"
#include "colours.h"
#include "messages.h"
#include "safe_save.h"

using kvid_internal::cmap_transfer;
using kvid_internal::msg;
using kvid_internal::perror_msg;

namespace {

struct Entry {
    uint16_t r, g, b;
};

// The 16-colour layout of the 4-bit encoder: bit 0 blue, bit 1 green, bit 2
// red, bit 3 bright; 7 light gray, 8 dark gray.
constexpr Entry kSixteen[16] = {
    {0, 0, 0},                {0, 0, 0xA000},           {0, 0xA000, 0},           {0, 0xA000, 0xA000},
    {0xA000, 0, 0},           {0xA000, 0, 0xA000},      {0xA000, 0xA000, 0},      {0xA000, 0xA000, 0xA000},
    {0x4000, 0x4000, 0x4000}, {0x4000, 0x4000, 0xF000}, {0x4000, 0xF000, 0x4000}, {0x4000, 0xF000, 0xF000},
    {0xF000, 0x4000, 0x4000}, {0xF000, 0x4000, 0xF000}, {0xF000, 0xF000, 0x4000}, {0xF000, 0xF000, 0xF000},
};

// The fourteen 16-entry ramps of depth 8 (entries 16 to 239): per channel,
// 'H' is k << 12, 'L' is k << 11, '0' is zero, for k = 0 to 15.
constexpr const char *kRamps[14] = {
    "HHH", "H00", "0H0", "00H", "HH0", "H0H", "0HH", "HL0", "H0L", "L0H", "0HL", "0LH", "HLL", "LLH",
};

constexpr Entry kFixed8[16] = {
    {0xC000, 0xA000, 0x4000}, {0x8000, 0x4000, 0x8000}, {0x8000, 0x8000, 0xFFFF}, {0xFFFF, 0x8000, 0x8000},
    {0xFFFF, 0, 0x8000},      {0x8000, 0, 0x8000},      {0xFFFF, 0x8000, 0},      {0x8000, 0x8000, 0x8000},
    {0xFFFF, 0xFFFF, 0},      {0xFFFF, 0, 0xFFFF},      {0, 0xFFFF, 0xFFFF},      {0, 0, 0xFFFF},
    {0, 0xFFFF, 0},           {0xFFFF, 0, 0},           {0, 0, 0},                {0xFFFF, 0xFFFF, 0xFFFF},
};

constexpr uint16_t ramp_value(char code, unsigned k) {
    return code == 'H' ? static_cast<uint16_t>(k << 12) : code == 'L' ? static_cast<uint16_t>(k << 11) : 0;
}

constexpr std::array<Entry, 256> make_palette8() {
    std::array<Entry, 256> p{};
    for (unsigned i = 0; i < 16; ++i) p[i] = kSixteen[i];
    for (unsigned r = 0; r < 14; ++r)
        for (unsigned k = 0; k < 16; ++k)
            p[16 + r * 16 + k] = {ramp_value(kRamps[r][0], k), ramp_value(kRamps[r][1], k),
                                  ramp_value(kRamps[r][2], k)};
    for (unsigned i = 0; i < 16; ++i) p[240 + i] = kFixed8[i];
    return p;
}

constexpr std::array<Entry, 256> kPalette8 = make_palette8();
static_assert(kPalette8[47].r == 0xF000 && kPalette8[47].g == 0 && kPalette8[143].g == 15 * 0x800,
              "depth-8 ramps");

constexpr Entry kPalette1[2] = {{0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}};
constexpr Entry kPalette2[4] = {{0, 0, 0}, {0xFFFF, 0, 0}, {0, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF}};

struct Utility {
    uint32_t depth;
    const Entry *entries;
    unsigned count;
    uint32_t black, gray, white;
};

constexpr Utility kUtility[] = {
    {1, kPalette1, 2, 0, 0, 1},
    {2, kPalette2, 4, 0, 1, 3},
    {4, kSixteen, 16, 0, 7, 15},
    {8, kPalette8.data(), 256, 0, 247, 255},
};

void aim(kvid *fb, uint16_t *r, uint16_t *g, uint16_t *b, uint16_t *t) {
    fb->cmap.red = r;
    fb->cmap.green = g;
    fb->cmap.blue = b;
    fb->cmap.transp = t;
}

void aim_working(kvid *fb) { aim(fb, fb->red, fb->green, fb->blue, fb->transp); }
void aim_saved(kvid *fb) { aim(fb, fb->red_was, fb->green_was, fb->blue_was, fb->transp_was); }

// The writers that work without an initialised colour map compose into the
// working arrays, so that is what they must hand to the device.
void aim_working_unless_initialized(kvid *fb) {
    if (!fb->cmap_initialized) aim_working(fb);
}

uint16_t aligned(const fb_bitfield &channel, uint16_t component) {
    if (!channel.msb_right) return component;
    unsigned shift = channel.length < 16 ? 16 - channel.length : 0;
    return static_cast<uint16_t>(component >> shift);
}

// One channel's ramp: the L-bit level spread over the 16-bit component.
void direct_ramp(uint16_t *entries, uint32_t length) {
    if (length <= 8) {
        for (uint32_t i = 0; i < (1u << length); ++i)
            entries[i] = static_cast<uint16_t>((i << (16 - 2 * length)) | (i << (16 - length)) | i |
                                               (i << (8 - length)));
        return;
    }
    // Wider channels have more levels than the 256 entries: the entries get
    // the first 256 levels of the linear ramp to 0xFFFF.
    uint32_t top = length >= 32 ? 0xFFFFFFFFu : (1u << length) - 1;
    for (uint32_t i = 0; i < 256; ++i)
        entries[i] = static_cast<uint16_t>(static_cast<uint64_t>(i) * 0xFFFF / top);
}

// The saved palette covers every entry the record may write in its life (a
// depth change writes up to 256 whatever the mode's length): all 256 are
// read into the saved arrays, and a device with a shorter colour map gives
// the entries it holds. False when the device gives none (reported), with
// errno set.
bool save_palette(kvid *fb) {
    aim_saved(fb);
    bool saved = cmap_transfer(fb, FBIOGETCMAP, 256);
    int err = errno;
    aim_working(fb);
    errno = err;
    return saved;
}

int cmap_not_initialized(const char *operation) {
    msg("\nkvid ERROR: (%s) FB CMAP NOT INITIALIZED", operation);
    return 0;
}

}  // namespace

namespace kvid_internal {

namespace {

// Entries from..len-1 of the device's colour map are those fb->cmap aims at
// (entries the device does not hold are not read, and count as held).
bool rest_held(kvid *fb, uint32_t from, uint32_t len) {
    uint16_t r[256], g[256], b[256];
    if (len > 256) return false;
    memcpy(r, fb->cmap.red, len * 2);
    memcpy(g, fb->cmap.green, len * 2);
    memcpy(b, fb->cmap.blue, len * 2);
    fb_cmap back{0, len, r, g, b, nullptr};
    if (device_ioctl(fb->fd, FBIOGETCMAP, &back) < 0) return false;
    size_t n = (len - from) * 2;
    return !memcmp(r + from, fb->cmap.red + from, n) && !memcmp(g + from, fb->cmap.green + from, n) &&
           !memcmp(b + from, fb->cmap.blue + from, n);
}

}  // namespace

bool cmap_transfer(kvid *fb, unsigned long request, uint32_t len) {
    constexpr uint32_t kConsoleColours = 16;
    uint32_t mode_len = fb->cmap.len;
    fb->cmap.len = len;
    int r = device_ioctl(fb->fd, request, &fb->cmap);
    if (r < 0 && request == FBIOPUTCMAP && errno == EINVAL && len > kConsoleColours) {
        fb->cmap.len = kConsoleColours;
        r = device_ioctl(fb->fd, request, &fb->cmap);
        // The shorter write stands only when the device holds the rest as sent.
        if (r == 0 && !rest_held(fb, kConsoleColours, len)) {
            errno = EINVAL;
            r = -1;
        }
    }
    int err = errno;
    if (request == FBIOPUTCMAP) {
        ++cmap_puts;
        cmap_last_put_taken = r >= 0;
    }
    fb->cmap.len = mode_len;
    if (r < 0) {
        errno = err;
        perror_msg(request == FBIOGETCMAP ? "\nkvid ERROR: FBIOGETCMAP FAILED" : "\nkvid ERROR: FBIOPUTCMAP FAILED");
    }
    errno = err;
    return r >= 0;
}

// Above 8 bits, pseudo- and direct-colour visuals have a palette of their own.
static bool ramped(const kvid *fb) {
    return fb->fix.visual == FB_VISUAL_PSEUDOCOLOR || fb->fix.visual == FB_VISUAL_DIRECTCOLOR;
}

uint32_t mode_palette_len(const kvid *fb) {
    if (fb->var.bits_per_pixel <= 8) return 1u << fb->var.bits_per_pixel;
    return ramped(fb) ? 256 : 0;
}

int load_mode_palette(kvid *fb) {
    if (fb->var.bits_per_pixel <= 8) return kvid_set_cmap_utility(fb);
    return ramped(fb) ? kvid_set_cmap_directcolor(fb) : 1;
}

}  // namespace kvid_internal

// A transfer of no entries (a true-colour mode) is not made: drivers refuse it.
int kvid_get_cmap(kvid *fb) {
    if (fb->cmap.len) cmap_transfer(fb, FBIOGETCMAP, fb->cmap.len);
    return 1;
}

int kvid_set_cmap(kvid *fb) {
    if (fb->cmap.len) cmap_transfer(fb, FBIOPUTCMAP, fb->cmap.len);
    return 1;
}

void kvid_set_cmap_index(kvid *fb, unsigned int index, uint16_t red, uint16_t green, uint16_t blue) {
    if (index > 255) return;
    fb->red[index] = aligned(fb->var.red, red);
    fb->green[index] = aligned(fb->var.green, green);
    fb->blue[index] = aligned(fb->var.blue, blue);
}

int kvid_clear_cmap(kvid *fb) {
    memset(fb->red, 0, sizeof fb->red);
    memset(fb->green, 0, sizeof fb->green);
    memset(fb->blue, 0, sizeof fb->blue);
    aim_working_unless_initialized(fb);
    return kvid_set_cmap(fb);
}

int kvid_set_cmap_to_was(kvid *fb) {
    if (!fb->cmap_initialized) return 0;
    memcpy(fb->red, fb->red_was, sizeof fb->red);
    memcpy(fb->green, fb->green_was, sizeof fb->green);
    memcpy(fb->blue, fb->blue_was, sizeof fb->blue);
    return kvid_set_cmap(fb);
}

int kvid_set_cmap_directcolor(kvid *fb) {
    direct_ramp(fb->red, fb->var.red.length);
    direct_ramp(fb->green, fb->var.green.length);
    direct_ramp(fb->blue, fb->var.blue.length);
    aim_working_unless_initialized(fb);
    return kvid_set_cmap(fb);
}

int kvid_set_cmap_utility(kvid *fb) {
    for (const Utility &u : kUtility) {
        if (u.depth != fb->var.bits_per_pixel) continue;
        for (unsigned i = 0; i < u.count; ++i) kvid_set_cmap_index(fb, i, u.entries[i].r, u.entries[i].g, u.entries[i].b);
        fb->black = u.black;
        fb->gray = u.gray;
        fb->white = u.white;
        break;
    }
    if (!fb->cmap_initialized) return 0;
    return kvid_set_cmap(fb);
}

int kvid_init_cmap(kvid *fb) {
    fb->cmap.start = 0;
    fb->cmap.len = kvid_internal::mode_palette_len(fb);
    int result = 1;
    switch (fb->save_mode) {
        case 0:
        case 1:
            if (save_palette(fb)) {
                fb->cmap_was_saved = 1;
            } else if (errno == EINVAL && fb->cmap.len == 0) {
                // A true-colour mode on a device that holds no colour map
                // (simplefb): nothing to save, nothing to put back; a depth
                // change to a mode with a palette saves it then.
                fb->cmap_was_saved = 0;
            } else {
                // Without the device's palette nothing may be written over it.
                return 0;
            }
            fb->cmap_initialized = 1;
            result = kvid_get_sizeof_colors(fb);
            break;
        case 2:
            aim_working(fb);
            // Read at the mode's length, none included: a refusal is reported.
            cmap_transfer(fb, FBIOGETCMAP, fb->cmap.len);
            fb->cmap_initialized = 1;
            fb->cmap_was_saved = 0;
            result = kvid_get_sizeof_colors(fb);
            break;
        default:
            break;
    }
    return result & kvid_internal::load_mode_palette(fb);
}

namespace kvid_internal {

int save_palette_before_writing(kvid *fb) {
    if (!fb->cmap_initialized || fb->cmap_was_saved || (fb->save_mode != 0 && fb->save_mode != 1) ||
        !mode_palette_len(fb))
        return 1;
    if (!save_palette(fb)) return 0;
    fb->cmap_was_saved = 1;
    return 1;
}

}  // namespace kvid_internal

int kvid_release_cmap(kvid *fb) {
    if (!fb->cmap_initialized) return cmap_not_initialized("kvid_release_cmap");
    if (!fb->cmap_was_saved) {
        fb->cmap_initialized = 0;
        return 1;
    }
    // All 256 saved entries: the device takes those it holds.
    aim_saved(fb);
    int result = cmap_transfer(fb, FBIOPUTCMAP, 256) ? 1 : 0;
    fb->cmap_initialized = 0;
    return result;
}

int kvid_binfile_cmap(kvid *fb, const char *path) {
    if (!fb->cmap_initialized) return cmap_not_initialized("kvid_binfile_cmap");
    kvid_internal::SafeSave file;
    if (!kvid_internal::save_open(&file, path, 0744, "\nkvid ERROR: OPENING OUTPUT FILE FAILED")) return 0;
    // Four bytes per entry (red, green, blue, 0), written in blocks.
    uint8_t block[256 * 4];
    size_t used = 0;
    for (uint32_t i = 0; i < fb->cmap.len; ++i) {
        block[used++] = static_cast<uint8_t>(kvid_get_r_from_cmap_index(fb, i));
        block[used++] = static_cast<uint8_t>(kvid_get_g_from_cmap_index(fb, i));
        block[used++] = static_cast<uint8_t>(kvid_get_b_from_cmap_index(fb, i));
        block[used++] = 0;
        if (used == sizeof block || i + 1 == fb->cmap.len) {
            file.write(block, used);
            used = 0;
        }
    }
    return kvid_internal::save_finish(&file, "kvid_binfile_cmap", path, true);
}

int kvid_dump_colors_struct(kvid *fb) { return fb->cmap_initialized; }

namespace {

// The dumps print nothing of their own; only the refusal is reported.
int cmap_dump(kvid *fb, const char *operation) {
    if (!fb->cmap_initialized) cmap_not_initialized(operation);
    return fb->cmap_initialized;
}

}  // namespace

int kvid_dump_cmap_struct(kvid *fb) { return cmap_dump(fb, "kvid_dump_cmap_struct"); }
int kvid_dump_cmap_values(kvid *fb) { return cmap_dump(fb, "kvid_dump_cmap_values"); }
int kvid_dump_cmap_was_values(kvid *fb) { return cmap_dump(fb, "kvid_dump_cmap_was_values"); }
