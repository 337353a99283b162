// Pixel writers and readers of the visible page, one pair per depth, all made
// from one pattern; and the channel decoder of screen pixel values.
#include <cstdint>

#include "damage.h"
#include "pixfmt.h"
#include "spans.h"

namespace {

// Depths below 8: several pixels to a byte, the leftmost in the low bits.
template <unsigned Bits>
struct Packed {
    static constexpr unsigned bits = Bits;
    static constexpr auto rows = &kvid::screen_rows;
    static constexpr auto page = &kvid::screen;
    static constexpr uint32_t mask = (1u << Bits) - 1;
    static void store(uint8_t *at, unsigned shift, uint32_t value) {
        *at = static_cast<uint8_t>((*at & ~(mask << shift)) | ((value & mask) << shift));
    }
    static uint32_t load(const uint8_t *at, unsigned shift) { return (*at >> shift) & mask; }
};

// One machine word per pixel (8, 16 and 32 bits), in the machine's byte order.
template <typename Unit, auto Rows, auto Page>
struct Whole {
    static constexpr unsigned bits = 8 * sizeof(Unit);
    static constexpr auto rows = Rows;
    static constexpr auto page = Page;
    static void store(uint8_t *at, unsigned, uint32_t value) {
        *reinterpret_cast<Unit *>(at) = static_cast<Unit>(value);
    }
    static uint32_t load(const uint8_t *at, unsigned) { return *reinterpret_cast<const Unit *>(at); }
};

// 24 bits: the value's three low bytes, least significant first. The value is
// already in the device's encoding, so its bytes are the device's bytes.
struct Triple {
    static constexpr unsigned bits = 24;
    static constexpr auto rows = &kvid::screen_rows;
    static constexpr auto page = &kvid::screen;
    static void store(uint8_t *at, unsigned, uint32_t value) {
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
        at[2] = static_cast<uint8_t>(value >> 16);
    }
    static uint32_t load(const uint8_t *at, unsigned) {
        return at[0] | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16;
    }
};

using Depth1 = Packed<1>;
using Depth2 = Packed<2>;
using Depth4 = Packed<4>;
using Depth8 = Whole<uint8_t, &kvid::screen_rows, &kvid::screen>;
using Depth16 = Whole<uint16_t, &kvid::screen_rows16, &kvid::screen16>;
using Depth24 = Triple;
using Depth32 = Whole<uint32_t, &kvid::screen_rows32, &kvid::screen32>;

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
        constexpr unsigned per_byte = 8 / D::bits;
        bytes = static_cast<unsigned>(x) / per_byte;
        shift = static_cast<unsigned>(x) % per_byte * D::bits;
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
        D::store(at, shift, value);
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
    return at ? D::load(at, shift) : 0;
}

}  // namespace

int kvid_put_pixel__1bit(kvid *fb, int x, int y, uint32_t value) { return put<Depth1>(fb, x, y, value); }
int kvid_put_pixel__2bit(kvid *fb, int x, int y, uint32_t value) { return put<Depth2>(fb, x, y, value); }
int kvid_put_pixel__4bit(kvid *fb, int x, int y, uint32_t value) { return put<Depth4>(fb, x, y, value); }
int kvid_put_pixel__8bit(kvid *fb, int x, int y, uint32_t value) { return put<Depth8>(fb, x, y, value); }
int kvid_put_pixel_16bit(kvid *fb, int x, int y, uint32_t value) { return put<Depth16>(fb, x, y, value); }
int kvid_put_pixel_24bit(kvid *fb, int x, int y, uint32_t value) { return put<Depth24>(fb, x, y, value); }
int kvid_put_pixel_32bit(kvid *fb, int x, int y, uint32_t value) { return put<Depth32>(fb, x, y, value); }

uint32_t kvid_get_pixel__1bit(kvid *fb, int x, int y) { return get<Depth1>(fb, x, y); }
uint32_t kvid_get_pixel__2bit(kvid *fb, int x, int y) { return get<Depth2>(fb, x, y); }
uint32_t kvid_get_pixel__4bit(kvid *fb, int x, int y) { return get<Depth4>(fb, x, y); }
uint32_t kvid_get_pixel__8bit(kvid *fb, int x, int y) { return get<Depth8>(fb, x, y); }
uint32_t kvid_get_pixel_16bit(kvid *fb, int x, int y) { return get<Depth16>(fb, x, y); }
uint32_t kvid_get_pixel_24bit(kvid *fb, int x, int y) { return get<Depth24>(fb, x, y); }
uint32_t kvid_get_pixel_32bit(kvid *fb, int x, int y) { return get<Depth32>(fb, x, y); }

namespace kvid_internal {

uint32_t channel_value(const kvid *fb, uint32_t value, Channel channel) {
    // Blue, green, red from the one decoder the capture rows use too.
    const int index = channel == Channel::blue ? 0 : channel == Channel::green ? 1 : 2;
    uint8_t bgr[3];
    switch (fb->var.bits_per_pixel) {
        case 24:
        case 32: Decoder(fb).wide(value, bgr); return bgr[index];
        case 15:
        case 16: Decoder(fb).narrow(value, bgr); return bgr[index];
        case 8:
            // The 3-3-2 levels of the 8-bit encoder, scaled to 0-255 and
            // truncated (integer division truncates as the exact quotient does).
            switch (channel) {
                case Channel::red: return (value & 0xE0) * 255 / 224;
                case Channel::green: return ((value >> 2) & 7) * 8160 / 224;
                case Channel::blue: return ((value << 6) & 0xFF) * 255 / 192;
            }
            return 0;
        default: return 0;
    }
}

}  // namespace kvid_internal
