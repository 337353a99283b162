// The record's rotation, and single pixels in the viewer's coordinates.
#include "rotation.h"

#include <climits>
#include <cstdlib>
#include <type_traits>

#include "damage.h"
#include "device.h"
#include "messages.h"

namespace kvid_internal {

void damaged_viewer(kvid *fb, long long x0, long long y0, long long x1, long long y1, bool send) {
    if (!damage_wanted()) return;
    const Rotation r = rotation_of(fb);
    int64_t a0, b0, a1, b1;
    r.box(x0, y0, x1, y1, a0, b0, a1, b1);
    if (send)
        damaged(fb, a0, b0, a1, b1);
    else
        damaged_part(fb, a0, b0, a1, b1);
}

namespace {

// Whole pixels of B bytes: along a panel row (0 and 180 degrees) with the
// row found once, or down a panel column (90, 270) through the row table.
template <unsigned Bits>
void gather_bytes(const Surface &s, int64_t px, int64_t py, int64_t dx, int64_t dy, uint32_t count, uint8_t *out) {
    constexpr unsigned B = Bits / 8;
    if (dy == 0) {
        const Row row = s.row(py);
        for (uint32_t i = 0; i < count; ++i, px += dx, out += B) {
            if (px >= row.lo && px <= row.hi)
                memcpy(out, s.at(row, px), B);
            else
                memset(out, 0, B);
        }
        return;
    }
    using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
    Unit *const *table = static_cast<Unit *const *>(s.table);
    const int64_t limit = static_cast<int64_t>(s.hi - s.lo) - B;
    for (uint32_t i = 0; i < count; ++i, py += dy, out += B) {
        const int64_t e = s.first + py;
        if (e >= 0 && e < s.entries && px >= 0) {
            const int64_t at = static_cast<int64_t>(reinterpret_cast<uintptr_t>(table[e]) - s.lo) + px * int64_t{B};
            if (at >= 0 && at <= limit) {
                memcpy(out, reinterpret_cast<const uint8_t *>(s.lo + static_cast<uintptr_t>(at)), B);
                continue;
            }
        }
        memset(out, 0, B);
    }
}

}  // namespace

void gather_row(const kvid *fb, const Surface &s, const Rotation &r, int64_t vx, int64_t vy, uint32_t count,
                uint8_t *out) {
    int64_t px, py, qx, qy;
    r.point(vx, vy, px, py);
    r.point(vx + 1, vy, qx, qy);
    const int64_t dx = qx - px, dy = qy - py;
    (void)fb;
    with_bits(s, [&](auto tag) {
        constexpr unsigned bits = decltype(tag)::value;
        if constexpr (bits >= 8) {
            gather_bytes<bits>(s, px, py, dx, dy, count, out);
        } else {
            constexpr unsigned per_byte = 8 / bits;
            memset(out, 0, (size_t{count} + per_byte - 1) / per_byte);
            for (uint32_t i = 0; i < count; ++i)
                out[i / per_byte] |= static_cast<uint8_t>(load_pixel<bits>(s, px + i * dx, py + i * dy) << (i % per_byte * bits));
        }
    });
}

namespace {

// A surface of one row over `buffer` in the layout of `like`, as a page's.
Surface one_row(const Surface &like, uint8_t *buffer, size_t bytes, void **row) {
    Surface s = like;
    *row = buffer;
    s.table = row;
    s.first = 0;
    s.entries = 1;
    s.lo = reinterpret_cast<uintptr_t>(buffer);
    s.hi = s.lo + bytes;
    s.read_w = s.read_h = 0;
    return s;
}

}  // namespace


namespace {

// The box's pixels between the panel and the upright copy (stride bytes a
// row), one panel row at a time: a column of the box at 90 and 270, a row
// at 180; in the panel row the pixels are one run.
// One pixel of B bytes from `from` to `to`; words where the size is one.
template <unsigned B>
inline void pixel_copy(uint8_t *to, const uint8_t *from) {
    if constexpr (B == 1) {
        *to = *from;
    } else if constexpr (B == 2) {
        uint16_t v;
        memcpy(&v, from, 2);
        memcpy(to, &v, 2);
    } else if constexpr (B == 4) {
        uint32_t v;
        memcpy(&v, from, 4);
        memcpy(to, &v, 4);
    } else {
        to[0] = from[0], to[1] = from[1], to[2] = from[2];
    }
}

// n pixels of B bytes between a panel run p and the copy's run c in the
// opposite order.
template <unsigned B, bool ToPanel>
void reverse_run(uint8_t *p, uint8_t *c, int64_t n) {
    if constexpr (B == 4 || B == 2 || B == 1) {
        using Unit = std::conditional_t<B == 2, uint16_t, std::conditional_t<B == 4, uint32_t, uint8_t>>;
        for (int64_t i = 0; i < n; ++i) {
            Unit v;
            if constexpr (ToPanel) {
                memcpy(&v, c + (n - 1 - i) * B, B);
                memcpy(p + i * B, &v, B);
            } else {
                memcpy(&v, p + i * B, B);
                memcpy(c + (n - 1 - i) * B, &v, B);
            }
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            if constexpr (ToPanel)
                pixel_copy<B>(p + i * B, c + (n - 1 - i) * B);
            else
                pixel_copy<B>(c + (n - 1 - i) * B, p + i * B);
        }
    }
}

// Pixels i .. i + 3 of the four panel runs p[0..3] from four rows of the
// copy (c, c + step, ...), each holding the four runs' pixels side by side.
inline void transpose4(uint8_t *const *p, int64_t i, const uint8_t *c, ptrdiff_t step) {
    typedef uint32_t V __attribute__((vector_size(16)));
    V r0, r1, r2, r3;
    memcpy(&r0, c, 16);
    memcpy(&r1, c + step, 16);
    memcpy(&r2, c + 2 * step, 16);
    memcpy(&r3, c + 3 * step, 16);
    const V t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    const V k0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), k1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    const V k2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), k3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    memcpy(p[0] + i * 4, &k0, 16);
    memcpy(p[1] + i * 4, &k1, 16);
    memcpy(p[2] + i * 4, &k2, 16);
    memcpy(p[3] + i * 4, &k3, 16);
}

template <unsigned B, bool ToPanel>
void box_copy(const Surface &panel, const Rotation &r, int64_t x0, int64_t y0, int64_t w, int64_t h, uint8_t *copy,
              size_t stride) {
    using Unit = std::conditional_t<B == 2, uint16_t, std::conditional_t<B == 4, uint32_t, uint8_t>>;
    Unit *const *table = static_cast<Unit *const *>(panel.table);
    const bool q = r.quarter();
    const int64_t outer = q ? w : h, inner = q ? h : w;
    const ptrdiff_t step = q ? static_cast<ptrdiff_t>(stride) : ptrdiff_t{B};
    // The panel's point of the viewer's (vx, vy): c + vx * X + vy * Y.
    int64_t cx, cy, xx, xy, yx, yy;
    r.point(0, 0, cx, cy);
    r.point(1, 0, xx, xy);
    r.point(0, 1, yx, yy);
    xx -= cx, xy -= cy, yx -= cx, yy -= cy;
    const int64_t dx = q ? yx : xx;  // along a panel row, per step of the copy's inner axis
    const ptrdiff_t cstep = dx > 0 ? step : -step;
    // Panel run o: its first pixel (leftmost) and the copy's matching pixel;
    // null where the mapping cuts it.
    auto run = [&](int64_t o, uint8_t *&c) -> uint8_t * {
        const int64_t vx = q ? x0 + o : x0, vy = q ? y0 : y0 + o;
        const int64_t px = cx + vx * xx + vy * yx, py = cy + vx * xy + vy * yy;
        const int64_t left = dx > 0 ? px : px - (inner - 1), e = panel.first + py;
        c = copy + (q ? static_cast<size_t>(o) * B : static_cast<size_t>(o) * stride) +
            static_cast<ptrdiff_t>(dx > 0 ? 0 : inner - 1) * step;
        if (e < 0 || e >= panel.entries || left < 0) return nullptr;
        const uintptr_t start = reinterpret_cast<uintptr_t>(table[e]) + static_cast<uintptr_t>(left * int64_t{B});
        if (start < panel.lo || start > panel.hi || panel.hi - start < static_cast<uint64_t>(inner) * B) return nullptr;
        return reinterpret_cast<uint8_t *>(start);
    };
    auto one = [&](int64_t o) {
        uint8_t *c;
        uint8_t *p = run(o, c);
        if (p && !q && dx < 0) {
            // A row the other way round: a loop the compiler makes whole vectors of.
            reverse_run<B, ToPanel>(p, c - (inner - 1) * B, inner);
        } else if (p) {
            for (int64_t i = 0; i < inner; ++i, p += B, c += cstep) {
                if constexpr (ToPanel)
                    pixel_copy<B>(p, c);
                else
                    pixel_copy<B>(c, p);
            }
        } else {
            // A run cut by the mapping: pixel by pixel where they land.
            const int64_t vx = q ? x0 + o : x0, vy = q ? y0 : y0 + o;
            const int64_t px = cx + vx * xx + vy * yx, py = cy + vx * xy + vy * yy;
            const int64_t left = dx > 0 ? px : px - (inner - 1);
            const Row row = panel.row(py);
            for (int64_t i = 0; i < inner; ++i, c += cstep) {
                const int64_t x = left + i;
                if (x < row.lo || x > row.hi) continue;
                if constexpr (ToPanel)
                    pixel_copy<B>(panel.at(row, x), c);
                else
                    pixel_copy<B>(c, panel.at(row, x));
            }
        }
    };
    int64_t o = 0;
    if (q) {
        // Four panel rows at a time: the copy is then read four pixels side
        // by side, not one pixel a row apart.
        for (; o + 4 <= outer; o += 4) {
            uint8_t *c, *ignored, *p[4];
            p[0] = run(o, c);
            for (int k = 1; k < 4; ++k) p[k] = run(o + k, ignored);
            if (!p[0] || !p[1] || !p[2] || !p[3]) {
                for (int k = 0; k < 4; ++k) one(o + k);
                continue;
            }
            int64_t i = 0;
            if constexpr (B == 4 && ToPanel) {
                // 4 x 4 pixels a step, turned in registers.
                for (; i + 4 <= inner; i += 4, c += 4 * cstep) transpose4(p, i, c, cstep);
            }
            for (; i < inner; ++i, c += cstep)
                for (int k = 0; k < 4; ++k) {
                    if constexpr (ToPanel)
                        pixel_copy<B>(p[k] + i * B, c + k * B);
                    else
                        pixel_copy<B>(c + k * B, p[k] + i * B);
                }
        }
    }
    for (; o < outer; ++o) one(o);
}

template <bool ToPanel>
void box_copy(const Surface &panel, const Rotation &r, int64_t x0, int64_t y0, int64_t w, int64_t h, uint8_t *copy,
              size_t stride) {
    with_memory_bits(panel.bits, [&](auto tag) {
        constexpr unsigned kBits = decltype(tag)::value;
        if constexpr (kBits >= 8) box_copy<kBits / 8, ToPanel>(panel, r, x0, y0, w, h, copy, stride);
    });
}

}  // namespace

TurnedRows::TurnedRows(const kvid *fb) : panel_(screen_surface(fb)), r_(rotation_of(fb)) {
    if (!panel_.usable() || r_.vw() <= 0) return;
    stride_ = static_cast<size_t>(r_.vw()) * 4 + 4;
    buffer_ = static_cast<uint8_t *>(calloc(kRows, stride_));
    if (buffer_) scratch_ = one_row(panel_, buffer_, stride_, &row_);
}

TurnedRows::~TurnedRows() {
    flush();
    free(buffer_);
}

void TurnedRows::flush() {
    if (held_ == 0) return;
    box_copy<true>(panel_, r_, x_, y_, n_, held_, buffer_, stride_);
    held_ = 0;
}

void TurnedRows::convert(int64_t vx, int64_t vy, const SourceRow &src, uint32_t sx, uint32_t n, const Conversion &how) {
    if (!buffer_ || vy < 0 || vy >= r_.vh()) return;
    const int64_t i0 = vx < 0 ? -vx : 0, i1 = vx + n > r_.vw() ? r_.vw() - vx : n;  // the pixels on the screen
    if (i1 <= i0) return;
    const uint32_t count = static_cast<uint32_t>(i1 - i0);
    if (panel_.bits >= 8) {
        // Whole pixels: rows held until kRows of them (under each other,
        // of one width) go onto the panel together, a panel row at a time.
        if (held_ && (held_ == kRows || vx + i0 != x_ || count != n_ || vy != y_ + held_)) flush();
        if (!held_) x_ = vx + i0, y_ = vy, n_ = count;
        row_ = buffer_ + static_cast<size_t>(held_) * stride_;
        scratch_.lo = reinterpret_cast<uintptr_t>(row_), scratch_.hi = scratch_.lo + stride_;
        convert_row(scratch_, scratch_.row(0), 0, src, sx + static_cast<uint32_t>(i0), count, how);
        ++held_;
        // At 180 a viewer's row is one panel row: stored at once, while it
        // is still in the cache.
        if (r_.angle == 180) flush();
        return;
    }
    row_ = buffer_;
    scratch_.lo = reinterpret_cast<uintptr_t>(row_), scratch_.hi = scratch_.lo + stride_;
    convert_row(scratch_, scratch_.row(0), 0, src, sx + static_cast<uint32_t>(i0), count, how);
    int64_t px, py, qx, qy;
    r_.point(vx + i0, vy, px, py);
    r_.point(vx + i0 + 1, vy, qx, qy);
    const int64_t dx = qx - px, dy = qy - py;
    with_bits(panel_, [&](auto tag) {
        constexpr unsigned bits = decltype(tag)::value;
        if constexpr (bits < 8) {
            constexpr unsigned per_byte = 8 / bits;
            for (uint32_t i = 0; i < count; ++i) {
                const int64_t e = panel_.first + py + dy * i;
                const uint32_t v = (buffer_[i / per_byte] >> (i % per_byte * bits)) & ((1u << bits) - 1);
                if (e >= 0 && e < panel_.entries) put_pixel_in_entry<bits, true>(panel_, e, px + dx * i, v);
            }
        }
    });
}

bool TurnedBox::open(kvid *fb, int64_t x0, int64_t y0, int64_t x1, int64_t y1, bool gather) {
    r_ = rotation_of(fb);
    panel_ = screen_surface(fb);
    if (!r_.on() || !panel_.usable() || panel_.bits < 8 || !own_screen_writer(fb) || !own_screen_reader(fb)) return false;
    if (x0 > x1 || y0 > y1 || !r_.inside(x0, y0) || !r_.inside(x1, y1)) return false;
    x0_ = x0, y0_ = y0, w_ = x1 - x0 + 1, h_ = y1 - y0 + 1;
    const size_t B = panel_.bits / 8, stride = static_cast<size_t>(w_) * B;
    buffer_ = static_cast<uint8_t *>(malloc(stride * static_cast<size_t>(h_)));
    rows_ = static_cast<void **>(malloc(sizeof(void *) * static_cast<size_t>(h_)));
    if (!buffer_ || !rows_) return false;
    for (int64_t y = 0; y < h_; ++y) rows_[y] = buffer_ + static_cast<size_t>(y) * stride;
    if (gather) box_copy<false>(panel_, r_, x0_, y0_, w_, h_, buffer_, stride);
    // The record: fb's mode and slots over the box's memory, unturned, on
    // no device (so nothing reports damage for it).
    box_ = *fb;
    box_.fd = -1;
    box_.rotation = 0;
    box_.var.xres = box_.var.xres_virtual = static_cast<uint32_t>(w_);
    box_.var.yres = box_.var.yres_virtual = static_cast<uint32_t>(h_);
    box_.var.xoffset = box_.var.yoffset = 0;
    box_.fix.line_length = box_.stride = static_cast<uint32_t>(stride);
    box_.fix.smem_len = static_cast<uint32_t>(stride * static_cast<size_t>(h_));
    box_.mem = buffer_;
    box_.mem16 = reinterpret_cast<uint16_t *>(buffer_);
    box_.mem32 = reinterpret_cast<uint32_t *>(buffer_);
    box_.mem_end = buffer_ + stride * static_cast<size_t>(h_);
    box_.data_was = nullptr;
    box_.mem_rows = box_.screen_rows = box_.screen = box_.off_screen = nullptr;
    box_.mem_rows16 = box_.screen_rows16 = box_.screen16 = box_.off_screen16 = nullptr;
    box_.mem_rows32 = box_.screen_rows32 = box_.screen32 = box_.off_screen32 = nullptr;
    if (!with_row_view(row_view(fb->var.bits_per_pixel), [&](const auto &view) {
            using Unit = typename std::remove_reference_t<decltype(view)>::Unit;
            box_.*view.mem_rows = box_.*view.screen_rows = box_.*view.page = box_.*view.off_page =
                reinterpret_cast<Unit **>(rows_);
        }))
        return false;
    follow_rotation(&box_);
    return true;
}

void TurnedBox::put_back() {
    if (buffer_) box_copy<true>(panel_, r_, x0_, y0_, w_, h_, buffer_, static_cast<size_t>(w_) * (panel_.bits / 8));
}

TurnedBox::~TurnedBox() {
    free(buffer_);
    free(rows_);
}

namespace {

// count encoded pixels of `size` bytes (0: nibbles, the first in the high
// one) put in the opposite order.
void reverse_pixels(uint8_t *p, uint32_t count, unsigned size) {
    if (count < 2) return;
    if (size == 0) {
        auto get = [&](uint32_t i) { return (p[i / 2] >> (i % 2 ? 0 : 4)) & 15; };
        auto set = [&](uint32_t i, unsigned v) {
            p[i / 2] = static_cast<uint8_t>(i % 2 ? (p[i / 2] & 0xF0) | v : (p[i / 2] & 0x0F) | v << 4);
        };
        for (uint32_t i = 0, j = count - 1; i < j; ++i, --j) {
            const unsigned a = get(i), b = get(j);
            set(i, b), set(j, a);
        }
        return;
    }
    for (uint8_t *a = p, *b = p + size_t{count - 1} * size; a < b; a += size, b -= size)
        for (unsigned k = 0; k < size; ++k) {
            const uint8_t t = a[k];
            a[k] = b[k], b[k] = t;
        }
}

}  // namespace

TurnedRowEncoder::TurnedRowEncoder(const kvid *fb)
    : fb_(fb), s_(screen_surface(fb)), r_(rotation_of(fb)), one_row_(*fb) {
    room_ = static_cast<uint32_t>(r_.vw() > 0 ? r_.vw() : 0);
    const uint64_t bytes = pixel_bytes(room_, fb->var.bits_per_pixel) + 4;
    buffer_ = static_cast<uint8_t *>(calloc(1, bytes));
    // One visible row over the buffer, in the view of the depth.
    row_ = buffer_;
    one_row_.mem = buffer_;
    one_row_.mem16 = reinterpret_cast<uint16_t *>(buffer_);
    one_row_.mem32 = reinterpret_cast<uint32_t *>(buffer_);
    one_row_.mem_end = buffer_ ? buffer_ + bytes : nullptr;
    one_row_.var.yres = one_row_.var.yres_virtual = 1;
    one_row_.var.xres = one_row_.var.xres_virtual = room_;
    one_row_.var.xoffset = one_row_.var.yoffset = 0;
    one_row_.max_y = 0;
    one_row_.mem_rows = one_row_.screen_rows = one_row_.screen = reinterpret_cast<uint8_t **>(&row_);
    one_row_.mem_rows16 = one_row_.screen_rows16 = one_row_.screen16 = reinterpret_cast<uint16_t **>(&row_);
    one_row_.mem_rows32 = one_row_.screen_rows32 = one_row_.screen32 = reinterpret_cast<uint32_t **>(&row_);
}

TurnedRowEncoder::~TurnedRowEncoder() { free(buffer_); }

bool TurnedRowEncoder::encode(int y, int x, uint32_t count, uint8_t *out) {
    const unsigned depth = fb_->var.bits_per_pixel;
    if (depth != 4 && depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
    if (!buffer_ || !s_.usable() || x < 0 || count > room_ || x > static_cast<int64_t>(room_) - count) {
        memset(out, 0, depth == 4 ? (size_t{count} + 1) / 2 : depth == 8 ? count : 3 * size_t{count});
        return true;
    }
    if (r_.angle == 180) {
        // The panel's row, encoded as it is, then its pixels the other way round.
        const int64_t px = r_.pw - 1 - (int64_t{x} + count - 1), py = r_.ph - 1 - y;
        if (px < 0 || py < 0 || py > INT32_MAX) {
            memset(out, 0, depth == 4 ? (size_t{count} + 1) / 2 : depth == 8 ? count : 3 * size_t{count});
            return true;
        }
        RowEncoder(fb_).encode(static_cast<int>(py), static_cast<int>(px), count, out);
        reverse_pixels(out, count, depth == 4 ? 0 : depth == 8 ? 1 : 3);
        return true;
    }
    gather_row(fb_, s_, r_, x, y, count, buffer_);
    return RowEncoder(&one_row_).encode(0, 0, count, out);
}

}  // namespace kvid_internal

using namespace kvid_internal;

int kvid_set_rotation(kvid *fb, int degrees) {
    if (!fb || !fb->initialized) return not_initialized("kvid_set_rotation");
    if (!valid_angle(degrees)) {
        msg("kvid ERROR: (kvid_set_rotation) ROTATION %d IS NOT 0, 90, 180 OR 270\n", degrees);
        return 0;
    }
    // The plane where it offers the angle (its pages then of the viewer's
    // shape, drawn unturned); else software, the plane upright.
    const int plane = plane_turn(fb, degrees);
    if (plane < 0) return 0;
    if (plane == 0 && fb->plane_rotation && plane_turn(fb, 0) != 1) return 0;
    fb->rotation = plane ? 0 : degrees;
    follow_rotation(fb);
    return 1;
}

int kvid_get_rotation(const kvid *fb) { return !fb ? 0 : fb->plane_rotation ? fb->plane_rotation : fb->rotation; }

int kvid_put_pixel(kvid *fb, int x, int y, uint32_t value) {
    if (!fb || !fb->put_pixel) return 0;
    const Rotation r = rotation_of(fb);
    if (!r.on()) return fb->put_pixel(fb, x, y, value);
    if (!r.inside(x, y)) return 1;
    int64_t px, py;
    r.point(x, y, px, py);
    return fb->put_pixel(fb, static_cast<int>(px), static_cast<int>(py), value);
}

uint32_t kvid_get_pixel(kvid *fb, int x, int y) {
    if (!fb || !fb->get_pixel) return 0;
    const Rotation r = rotation_of(fb);
    if (!r.on()) return fb->get_pixel(fb, x, y);
    if (!r.inside(x, y)) return 0;
    int64_t px, py;
    r.point(x, y, px, py);
    return fb->get_pixel(fb, static_cast<int>(px), static_cast<int>(py));
}
