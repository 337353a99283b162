// Channel layout of the current mode, colour encoding per depth, black, gray
// and white, and the readers of the working palette.
#include <cstdlib>
#include <cstdint>
#include <initializer_list>

#include "channels.h"
#include "formats.h"
#include "kvid.h"

namespace {

// Shifts of 32 or more give 0 instead of undefined behaviour: the bitfields
// come from the device and are not checked.
uint32_t shl(uint32_t value, uint32_t shift) { return shift < 32 ? value << shift : 0; }

// Keeps the top `length` bits of an 8-bit component.
uint32_t component_mask(uint32_t length) {
    if (length == 0 || length > 8) return 0;
    return ((1u << length) - 1) << (8 - length);
}

// A working-palette entry as the 16-bit component it stands for: entries of
// an msb_right channel are kept right-aligned to the channel's length.
uint16_t stored_to_component(uint16_t entry, const fb_bitfield &field) {
    if (!field.msb_right) return entry;
    uint32_t shift = field.length < 16 ? 16 - field.length : 0;
    return static_cast<uint16_t>(static_cast<uint32_t>(entry) << shift);
}

// The top byte of a palette entry's component, cut to what the channel shows.
unsigned int component_of(const uint16_t *entries, const fb_bitfield &field, uint32_t mask,
                          unsigned int index) {
    if (index > 255) return 0;
    return (stored_to_component(entries[index], field) >> 8) & mask;
}

uint32_t entry_sum(const kvid *fb, uint32_t i) {
    return static_cast<uint32_t>(fb->red[i]) + fb->green[i] + fb->blue[i];
}

uint32_t distance_to_gray(const kvid *fb, uint32_t i) {
    return static_cast<uint32_t>(abs(fb->red[i] - 0x8000) + abs(fb->green[i] - 0x8000) + abs(fb->blue[i] - 0x8000));
}

// Brightest, darkest and nearest-to-mid-gray entries of the working palette;
// ties keep the lower index, and gray keeps its value when no entry is nearer
// than the farthest possible.
void search_palette(kvid *fb) {
    fb->white = 0;
    fb->black = 0;
    uint32_t best = 3 * 32768;
    uint32_t len = fb->cmap.len < 256 ? fb->cmap.len : 256;
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t sum = entry_sum(fb, i);
        if (entry_sum(fb, fb->white) < sum) fb->white = i;
        if (entry_sum(fb, fb->black) > sum) fb->black = i;
        uint32_t d = distance_to_gray(fb, i);
        if (d < best) {
            fb->gray = i;
            best = d;
        }
    }
}

}  // namespace

int kvid_get_sizeof_colors(kvid *fb) {
    const fb_var_screeninfo &var = fb->var;
    uint32_t min_bits = 17;
    if (var.red.length <= 16) min_bits = var.red.length;
    for (uint32_t length : {var.green.length, var.blue.length, var.transp.length})
        if (min_bits > length) min_bits = length;
    uint32_t max_bits = var.red.length > var.green.length ? var.red.length : var.green.length;
    for (uint32_t length : {var.blue.length, var.transp.length})
        if (length > max_bits) max_bits = length;
    fb->min_color_bits = min_bits;
    fb->max_color_bits = max_bits;

    fb->red_mask = component_mask(var.red.length);
    fb->green_mask = component_mask(var.green.length);
    fb->blue_mask = component_mask(var.blue.length);
    fb->transp_mask = component_mask(var.transp.length);
    fb->red_shift = var.red.offset + var.red.length;
    fb->green_shift = var.green.offset + var.green.length;
    fb->blue_shift = var.blue.offset + var.blue.length;
    fb->transp_shift = var.transp.offset + var.transp.length;
    return 1;
}

uint32_t kvid_make_rgb__1bit(kvid *, int red, int green, int blue) {
    return static_cast<int64_t>(red) + green + blue >= 384 ? 1 : 0;
}

uint32_t kvid_make_rgb__4bit(kvid *, int red, int green, int blue) {
    uint32_t r = static_cast<uint32_t>(red), g = static_cast<uint32_t>(green), b = static_cast<uint32_t>(blue);
    if (r > 255 || g > 255 || b > 255) return 0;
    r >>= 6;
    g >>= 6;
    b >>= 6;
    if (r == 1 && g == 1 && b == 1) return 8;  // dark gray
    uint32_t index = (r == 3 || g == 3 || b == 3) ? 8 : 0;
    if (r >= 2) index += 4;
    if (g >= 2) index += 2;
    if (b >= 2) index += 1;
    return index;
}

uint32_t kvid_make_rgb__8bit(kvid *, int red, int green, int blue) {
    return kvid_internal::code332(static_cast<uint32_t>(red), static_cast<uint32_t>(green),
                                  static_cast<uint32_t>(blue));
}

uint32_t kvid_make_rgb_16bit(kvid *fb, int red, int green, int blue) {
    uint32_t r = static_cast<uint32_t>(red), g = static_cast<uint32_t>(green), b = static_cast<uint32_t>(blue);
    return (shl(b & fb->blue_mask, fb->blue_shift) | shl(g & fb->green_mask, fb->green_shift) |
            shl(r & fb->red_mask, fb->red_shift)) >>
           8;
}

uint32_t kvid_make_rgb_32bit(kvid *fb, int red, int green, int blue) {
    uint32_t r = static_cast<uint32_t>(red), g = static_cast<uint32_t>(green), b = static_cast<uint32_t>(blue);
    return shl(fb->transp_mask & 0xFF, fb->var.transp.offset) | shl(b & fb->blue_mask, fb->var.blue.offset) |
           shl(g & fb->green_mask, fb->var.green.offset) | shl(r & fb->red_mask, fb->var.red.offset);
}

namespace {

void set_white_gray_black(kvid *fb, uint32_t white, uint32_t gray, uint32_t black) {
    fb->white = white;
    fb->gray = gray;
    fb->black = black;
}

}  // namespace

int kvid_find_black_gray_white(kvid *fb) {
    // Direct colour: white and (128, 128, 128) as the depth's row has them,
    // 0xFFFFFF and 0x808080 at a depth without a row.
    const kvid_internal::Format *f = kvid_internal::format_of(fb->var.bits_per_pixel);
    if (f && f->indexed)
        search_palette(fb);
    else if (f)
        set_white_gray_black(fb, f->white, f->gray, 0);
    else
        set_white_gray_black(fb, 0xFFFFFF, 0x808080, 0);
    return fb->cmap_initialized;
}

void kvid_get_cmap_index(kvid *fb, unsigned int index, uint16_t *red, uint16_t *green, uint16_t *blue) {
    if (index > 255) return;
    *red = stored_to_component(fb->red[index], fb->var.red);
    *green = stored_to_component(fb->green[index], fb->var.green);
    *blue = stored_to_component(fb->blue[index], fb->var.blue);
}

unsigned int kvid_get_r_from_cmap_index(kvid *fb, unsigned int index) {
    return component_of(fb->red, fb->var.red, fb->red_mask, index);
}

unsigned int kvid_get_g_from_cmap_index(kvid *fb, unsigned int index) {
    return component_of(fb->green, fb->var.green, fb->green_mask, index);
}

unsigned int kvid_get_b_from_cmap_index(kvid *fb, unsigned int index) {
    return component_of(fb->blue, fb->var.blue, fb->blue_mask, index);
}
