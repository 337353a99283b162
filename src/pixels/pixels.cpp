// Pixel writers and readers of the visible page, one pair per depth, all made
// from one pattern over the depth's row of the format table and its store;
// and the channel decoder of screen pixel values.
#include <cstdint>

#include "channels.h"
#include "damage.h"
#include "formats.h"
#include "pixel_store.h"
#include "pixfmt.h"
#include "row_views.h"
#include "spans.h"

namespace {

using kvid_internal::format_of;

// A depth's memory bits and tables, from its row of the format table.
template <uint32_t Depth>
struct Screen {
    static constexpr auto &view = kvid_internal::view_fields<kvid_internal::format_row(Depth).view>();
    static constexpr auto rows = view.screen_rows;
    static constexpr auto page = view.page;
    static constexpr unsigned bits = kvid_internal::format_row(Depth).bits;
};

// The first byte of pixel (x, y) of the visible page, and below 8 bits the
// pixel's bit position in it; null when the row is not in the screen table
// or any byte of the pixel is outside the mapped memory. The mapping is the
// only bound: x past the row's end runs on into the next row.
template <class D>
uint8_t *locate(const kvid *fb, int x, int y, unsigned &shift) {
    auto **page = fb->*D::page;
    auto **rows = fb->*D::rows;
    if (!page || !rows) return nullptr;  // no tables: never initialised, or released
    // The page's own entry in the screen table, worked out as numbers so that
    // a stray page pointer cannot take the lookup outside the table.
    uintptr_t page_at = reinterpret_cast<uintptr_t>(page), rows_at = reinterpret_cast<uintptr_t>(rows);
    if (page_at < rows_at) return nullptr;
    int64_t entry = static_cast<int64_t>((page_at - rows_at) / sizeof *rows) + y;
    if (entry < 0 || entry >= static_cast<int64_t>(fb->var.yres_virtual)) return nullptr;

    int64_t bytes;
    if constexpr (D::bits < 8) {
        if (x < 0) return nullptr;
        bytes = static_cast<int64_t>(kvid_internal::pixel_offset<D::bits>(static_cast<unsigned>(x)));
        shift = kvid_internal::pixel_shift<D::bits>(static_cast<unsigned>(x), false);
    } else {
        bytes = static_cast<int64_t>(x) * (D::bits / 8);
        shift = 0;
    }
    constexpr int64_t size = D::bits < 8 ? 1 : D::bits / 8;
    int64_t at = static_cast<int64_t>(reinterpret_cast<uintptr_t>(rows[entry])) -
                 static_cast<int64_t>(reinterpret_cast<uintptr_t>(fb->mem)) + bytes;
    if (at < 0 || at + size > fb->mem_end - fb->mem) return nullptr;
    return fb->mem + at;
}

template <class D>
int put(kvid *fb, int x, int y, uint32_t value) {
    unsigned shift;
    if (uint8_t *at = locate<D>(fb, x, y, shift)) {
        kvid_internal::store_at<D::bits>(at, shift, value);
        kvid_internal::damaged_pixel(fb, x, y);  // kept for the next report
    }
    return 1;
}

template <class D>
uint32_t get(kvid *fb, int x, int y) {
    if (!fb->initialized) return 0;
    if (static_cast<uint32_t>(x) >= fb->var.xres_virtual || static_cast<uint32_t>(y) >= fb->var.yres_virtual)
        return 0;
    unsigned shift;
    const uint8_t *at = locate<D>(fb, x, y, shift);
    return at ? kvid_internal::load_at<D::bits>(at, shift) : 0;
}

}  // namespace

int kvid_put_pixel__1bit(kvid *fb, int x, int y, uint32_t value) { return put<Screen<1>>(fb, x, y, value); }
int kvid_put_pixel__2bit(kvid *fb, int x, int y, uint32_t value) { return put<Screen<2>>(fb, x, y, value); }
int kvid_put_pixel__4bit(kvid *fb, int x, int y, uint32_t value) { return put<Screen<4>>(fb, x, y, value); }
int kvid_put_pixel__8bit(kvid *fb, int x, int y, uint32_t value) { return put<Screen<8>>(fb, x, y, value); }
int kvid_put_pixel_16bit(kvid *fb, int x, int y, uint32_t value) { return put<Screen<16>>(fb, x, y, value); }
int kvid_put_pixel_24bit(kvid *fb, int x, int y, uint32_t value) { return put<Screen<24>>(fb, x, y, value); }
int kvid_put_pixel_32bit(kvid *fb, int x, int y, uint32_t value) { return put<Screen<32>>(fb, x, y, value); }

uint32_t kvid_get_pixel__1bit(kvid *fb, int x, int y) { return get<Screen<1>>(fb, x, y); }
uint32_t kvid_get_pixel__2bit(kvid *fb, int x, int y) { return get<Screen<2>>(fb, x, y); }
uint32_t kvid_get_pixel__4bit(kvid *fb, int x, int y) { return get<Screen<4>>(fb, x, y); }
uint32_t kvid_get_pixel__8bit(kvid *fb, int x, int y) { return get<Screen<8>>(fb, x, y); }
uint32_t kvid_get_pixel_16bit(kvid *fb, int x, int y) { return get<Screen<16>>(fb, x, y); }
uint32_t kvid_get_pixel_24bit(kvid *fb, int x, int y) { return get<Screen<24>>(fb, x, y); }
uint32_t kvid_get_pixel_32bit(kvid *fb, int x, int y) { return get<Screen<32>>(fb, x, y); }

namespace kvid_internal {

uint32_t channel_value(const kvid *fb, uint32_t value, Channel channel) {
    // Blue, green, red from the one decoder the capture rows use too.
    const int index = channel == Channel::blue ? 0 : channel == Channel::green ? 1 : 2;
    uint8_t bgr[3];
    const kvid_internal::Format *f = format_of(fb->var.bits_per_pixel);
    const unsigned bits = f ? f->bits : 0;
    if (bits >= 24) {
        Decoder(fb).wide(value, bgr);
        return bgr[index];
    }
    if (bits == 16) {
        Decoder(fb).narrow(value, bgr);
        return bgr[index];
    }
    if (bits == 8) {
        // The 3-3-2 levels of the 8-bit encoder, scaled to 0-255 and
        // truncated (integer division truncates as the exact quotient does).
        const int c = 2 - index;  // red, green, blue
        return (((value & 0xFF) << kCode332Right[c]) & kCode332Mask[c]) * 255 / kCode332Mask[c];
    }
    return 0;
}

}  // namespace kvid_internal
