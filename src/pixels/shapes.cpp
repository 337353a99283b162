// Lines, rays and rectangles on the framebuffer. With the library's own
// writer in the put_pixel slot they are drawn as runs straight into memory;
// with a caller's own writer every pixel goes through the slot, in order.
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "damage.h"
#include "kvid.h"
#include "pixfmt.h"
#include "rotation.h"
#include "screen_cache.h"
#include "spans.h"

using kvid_internal::fill_span;
using kvid_internal::Row;
using kvid_internal::Surface;

namespace {

// Float to int by truncation, limited to the int range: a line far outside
// any screen must not make the conversion undefined.
int trunc_to_int(double v) {
    if (v != v) return 0;
    if (v <= -2147483649.0) return INT_MIN;
    if (v >= 2147483648.0) return INT_MAX;
    return static_cast<int>(v);
}

// Writes `count` pixels along one axis, starting at `from` and stepping by
// `step`; the other coordinate stays `at`. Counting in 64 bits keeps a line
// that ends at INT_MAX or INT_MIN from overflowing its loop variable.
template <bool kVertical, class R = kvid>
int straight_run(R *fb, int at, int from, int to, uint32_t colour) {
    int step = from <= to ? 1 : -1;
    int64_t count = (static_cast<int64_t>(to) - from) * step + 1;
    int result = 1;
    int64_t t = from;
    for (int64_t i = 0; i < count; ++i, t += step) {
        int c = static_cast<int>(t);
        result &= kVertical ? fb->put_pixel(fb, at, c, colour) : fb->put_pixel(fb, c, at, colour);
    }
    return result;
}

// The sloped line: the major coordinate a runs from a1 to a2, the minor one
// follows the slope from a truncated intercept, rounded half up.
template <bool kYMajor, class R = kvid>
int sloped_run(R *fb, int a1, int b1, int a2, int b2, uint32_t colour) {
    float m = static_cast<float>(static_cast<int64_t>(b2) - b1) /
              static_cast<float>(static_cast<int64_t>(a2) - a1);
    float k = static_cast<float>(trunc_to_int(static_cast<float>(b1) - m * static_cast<float>(a1)));
    int step = a1 <= a2 ? 1 : -1;
    int64_t count = (static_cast<int64_t>(a2) - a1) * step + 1;
    int result = 1;
    int64_t t = a1;
    for (int64_t i = 0; i < count; ++i, t += step) {
        float s = k + static_cast<float>(t) * m;
        int minor = trunc_to_int(std::floor(static_cast<double>(s) + 0.5));
        int major = static_cast<int>(t);
        result &= kYMajor ? fb->put_pixel(fb, minor, major, colour) : fb->put_pixel(fb, major, minor, colour);
    }
    return result;
}


// The fast paths. Pixels are written in the order the pixel-by-pixel path
// writes them, row by row: where padding makes the rows' pixels straddle
// each other (24 bits on a stride that is no multiple of 3), the later row
// wins there too. Within a row the pixels of a run never overlap.

// floor(v) converted as trunc_to_int does, without a libm call (the boards'
// floating-point units have no floor instruction).
int floor_to_int(double v) {
    if (v != v) return 0;
    if (v <= -2147483649.0) return INT_MIN;
    if (v >= 2147483648.0) return INT_MAX;
    int64_t i = static_cast<int64_t>(v);
    if (static_cast<double>(i) > v) --i;
    return i < INT_MIN ? INT_MIN : static_cast<int>(i);
}

// The rows of the page that exist, relative to its row 0.
void row_range(const Surface &s, int64_t &lo, int64_t &hi) {
    lo = -s.first;
    hi = s.entries - s.first - 1;
}

// The first u in [a, b] for which the monotone predicate holds (false before,
// true after); b + 1 when it never does.
template <typename P>
int64_t first_true(int64_t a, int64_t b, P pred) {
    int64_t lo = a, hi = b + 1;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (pred(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The steps u = 0..count-1 of a run from `from` in direction `step` whose
// coordinate lies in [lo, hi]: an interval, as the coordinate is monotone.
void steps_within(int64_t from, int64_t step, int64_t count, int64_t lo, int64_t hi, int64_t &u0, int64_t &u1) {
    if (step > 0) {
        u0 = lo - from;
        u1 = hi - from;
    } else {
        u0 = from - hi;
        u1 = from - lo;
    }
    if (u0 < 0) u0 = 0;
    if (u1 > count - 1) u1 = count - 1;
}

// A sloped line's steps as sloped_run takes them: the major coordinate from
// a1 in steps of `step`, the minor one from the slope m and the truncated
// intercept k, rounded half up.
struct Slope {
    float m, k;
    int64_t a1, step, count;
    Slope(int a1_, int b1, int a2, int b2) : a1(a1_) {
        m = static_cast<float>(static_cast<int64_t>(b2) - b1) / static_cast<float>(static_cast<int64_t>(a2) - a1_);
        k = static_cast<float>(trunc_to_int(static_cast<float>(b1) - m * static_cast<float>(a1_)));
        step = a1_ <= a2 ? 1 : -1;
        count = (static_cast<int64_t>(a2) - a1_) * step + 1;
    }
    int64_t major(int64_t u) const { return a1 + step * u; }
    // The value floor is taken of; within the int range at both ends of a
    // stretch (it is monotone), every step between converts without checks.
    double value(int64_t u) const { return static_cast<double>(k + static_cast<float>(major(u)) * m) + 0.5; }
    int minor(int64_t u) const { return floor_to_int(value(u)); }
    bool plain(int64_t from, int64_t to) const {
        const double a = value(from), b = value(to);
        return a == a && b == b && a > -2147483647.0 && a < 2147483647.0 && b > -2147483647.0 && b < 2147483647.0;
    }
    // The minors of steps base .. base + n - 1, a chunk at a time by a loop
    // without branches (which the compiler vectorises) where plain.
    void minors(int64_t base, int n, int *out) const {
        if (!plain(base, base + n - 1)) {
            for (int j = 0; j < n; ++j) out[j] = minor(base + j);
            return;
        }
        // floor(s + 0.5) in float: s = i + f with i = trunc(s), the
        // fraction f exact, so the result is i, plus 1 when f >= 1/2,
        // minus 1 when f < -1/2 (the same as in double).
        const int t0 = static_cast<int>(major(base)), st = static_cast<int>(step);
        const float km = k, mm = m;
        for (int j = 0; j < n; ++j) {
            const float t = static_cast<float>(t0 + st * j);
            const float v = km + t * mm;
            const int i = static_cast<int>(v);
            const float f = v - static_cast<float>(i);
            out[j] = i + (f >= 0.5f) - (f < -0.5f);
        }
    }
};

// The sloped line into memory: the same minor coordinates as sloped_run.
// minor is monotone along the line (each float step rounds monotonically),
// so the steps whose minor is a row of the page form one interval, found by
// bisection; a shallow line's pixels on one row form a run, whose end is
// found by galloping, so far end points cost no more than the rows crossed.
template <bool kYMajor>
void sloped_fast(const Surface &s, int a1, int b1, int a2, int b2, uint32_t colour) {
    const Slope sl(a1, b1, a2, b2);
    const float m = sl.m;
    const int64_t step = sl.step, count = sl.count;
    auto major = [&](int64_t u) { return sl.major(u); };
    auto minor = [&](int64_t u) { return sl.minor(u); };
    // Pixels of steps u0..u1 one by one, their minors worked out a chunk at
    // a time by a loop without branches (which the compiler vectorises).
    auto by_pixel = [&](int64_t u0, int64_t u1) {
        kvid_internal::with_bits(s, [&](auto tag) {
            constexpr unsigned bits = decltype(tag)::value;
            constexpr int kChunk = 64;
            alignas(16) int minors[kChunk];
            // Local copies: byte stores could alias anything reached through
            // a reference.
            const Surface local = s;
            const uint32_t value = colour;
            for (int64_t base = u0; base <= u1; base += kChunk) {
                const int n = u1 - base + 1 < kChunk ? static_cast<int>(u1 - base + 1) : kChunk;
                sl.minors(base, n, minors);
                // Every row here is one of the page's (the steps were cut to
                // them), and every coordinate an int.
                const int64_t t0 = major(base), st = step;
                if constexpr (bits >= 8) {
                    // The writer's landing rule, one unsigned comparison: the
                    // pixel's offset from the memory's start in [0, limit].
                    using Unit = std::conditional_t<bits == 16, uint16_t, std::conditional_t<bits == 32, uint32_t, uint8_t>>;
                    constexpr int64_t size = bits / 8;
                    const int64_t limit = static_cast<int64_t>(local.hi - local.lo) - size;
                    if (limit < 0) return;
                    Unit *const *const table = static_cast<Unit *const *>(local.table) + local.first;
                    const uintptr_t lo = local.lo;
                    for (int j = 0; j < n; ++j) {
                        const int64_t t = t0 + st * j;
                        const int64_t e = kYMajor ? t : minors[j], x = kYMajor ? minors[j] : t;
                        const int64_t at = static_cast<int64_t>(reinterpret_cast<uintptr_t>(table[e]) - lo) + x * size;
                        if (static_cast<uint64_t>(at) > static_cast<uint64_t>(limit)) continue;
                        kvid_internal::store_bytes<bits>(reinterpret_cast<uint8_t *>(lo + static_cast<uintptr_t>(at)), value);
                    }
                } else {
                    for (int j = 0; j < n; ++j) {
                        const int64_t t = t0 + st * j;
                        if (kYMajor)
                            kvid_internal::put_pixel_in_entry<bits, true>(local, local.first + t, minors[j], value);
                        else
                            kvid_internal::put_pixel_in_entry<bits, true>(local, local.first + minors[j], t, value);
                    }
                }
            }
        });
    };
    int64_t ylo, yhi, u0, u1;
    row_range(s, ylo, yhi);
    if constexpr (kYMajor) {
        steps_within(a1, step, count, ylo, yhi, u0, u1);
        by_pixel(u0, u1);
    } else {
        u0 = 0;
        u1 = count - 1;
        const int64_t m0 = minor(u0), m1 = minor(u1);
        if (m0 >= ylo && m0 <= yhi && m1 >= ylo && m1 <= yhi) {
            // Both ends on rows of the page, and so every step between.
        } else if ((m >= 0) == (step > 0)) {  // minor grows along the line
            u0 = first_true(u0, u1, [&](int64_t u) { return minor(u) >= ylo; });
            u1 = first_true(u0, u1, [&](int64_t u) { return minor(u) > yhi; }) - 1;
        } else {
            u0 = first_true(u0, u1, [&](int64_t u) { return minor(u) <= yhi; });
            u1 = first_true(u0, u1, [&](int64_t u) { return minor(u) < ylo; }) - 1;
        }
        if (u1 < u0) return;
        // Steep enough that runs are short: pixel by pixel.
        if (m >= 1.0f / 32 || m <= -1.0f / 32) {
            by_pixel(u0, u1);
            return;
        }
        // Shallow: each step's minor is worked out once, and a run of more
        // than a few steps on one row gallops to its end.
        kvid_internal::with_bits(s, [&](auto tag) {
            constexpr unsigned bits = decltype(tag)::value;
            const Surface local = s;  // byte stores could alias what a reference reaches
            const uint32_t value = colour;
            int64_t u = u0;
            int y = minor(u);
            while (u <= u1) {
                int64_t end = u;
                int next = y, steps = 0;
                while (end < u1) {
                    next = minor(end + 1);
                    if (next != y) break;
                    ++end;
                    if (++steps == 16) break;
                }
                if (steps == 16 && end < u1) {
                    int64_t jump = 16;
                    while (end + jump <= u1 && minor(end + jump) == y) end += jump, jump *= 2;
                    const int64_t limit = end + jump <= u1 ? end + jump : u1;
                    end = first_true(end + 1, limit, [&](int64_t v) { return minor(v) != y; }) - 1;
                    next = end < u1 ? minor(end + 1) : y;
                }
                if (end - u < 8) {
                    const int64_t e = local.first + y;  // a row of the page: the steps were cut to them
                    for (int64_t v = u; v <= end; ++v)
                        kvid_internal::put_pixel_in_entry<bits, true>(local, e, major(v), value);
                } else {
                    const int64_t p = major(u), q = major(end);
                    fill_span(s, y, p < q ? p : q, p < q ? q : p, colour);
                }
                u = end + 1;
                y = next;
            }
        });
    }
}

// A vertical run of column x from row `from` to row `to`, in that order.
void vertical_fast(const Surface &s, int x, int from, int to, uint32_t colour) {
    const int64_t step = from <= to ? 1 : -1, count = (static_cast<int64_t>(to) - from) * step + 1;
    int64_t lo, hi, u0, u1;
    row_range(s, lo, hi);
    steps_within(from, step, count, lo, hi, u0, u1);
    kvid_internal::with_bits(s, [&](auto tag) {
        constexpr unsigned bits = decltype(tag)::value;
        const Surface local = s;  // byte stores could alias what a reference reaches
        const uint32_t value = colour;
        for (int64_t u = u0; u <= u1; ++u)
            kvid_internal::put_pixel_in_entry<bits, true>(local, local.first + from + step * u, x, value);
    });
}

// The line with the library's writer; the writer's result is always 1.
int line_fast(const Surface &s, int x1, int y1, int x2, int y2, uint32_t colour) {
    if (!s.usable()) return 1;
    int64_t dx = static_cast<int64_t>(x2) - x1;
    int64_t dy = static_cast<int64_t>(y2) - y1;
    if (dx == 0) {
        vertical_fast(s, x1, y1, y2, colour);
    } else if (dy == 0) {
        fill_span(s, y1, x1 < x2 ? x1 : x2, x1 < x2 ? x2 : x1, colour);
    } else {
        int64_t adx = dx < 0 ? -dx : dx;
        int64_t ady = dy < 0 ? -dy : dy;
        if (adx >= ady)
            sloped_fast<false>(s, x1, y1, x2, y2, colour);
        else
            sloped_fast<true>(s, y1, x1, y2, x2, colour);
    }
    return 1;
}

int panel_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour) {
    if (kvid_internal::own_screen_writer(fb)) return line_fast(kvid_internal::screen_surface(fb), x1, y1, x2, y2, colour);
    int64_t dx = static_cast<int64_t>(x2) - x1;
    int64_t dy = static_cast<int64_t>(y2) - y1;
    if (dx == 0) return straight_run<true>(fb, x1, y1, y2, colour);
    if (dy == 0) return straight_run<false>(fb, y1, x1, x2, colour);
    int64_t adx = dx < 0 ? -dx : dx;
    int64_t ady = dy < 0 ? -dy : dy;
    if (adx >= ady) return sloped_run<false>(fb, x1, y1, x2, y2, colour);
    return sloped_run<true>(fb, y1, x1, y2, x2, colour);
}

// The sloped line of a turned viewer with the library's writer: the steps
// cut to the viewer's screen along the major axis, the minors as
// sloped_fast works them out, each pixel off the screen across it left out
// and the others mapped to the panel and stored where they land.
template <bool kYMajor>
void sloped_turned(const Surface &s, const kvid_internal::Rotation &r, int a1, int b1, int a2, int b2,
                   uint32_t colour) {
    const Slope sl(a1, b1, a2, b2);
    int64_t u0, u1;
    steps_within(a1, sl.step, sl.count, 0, (kYMajor ? r.vh() : r.vw()) - 1, u0, u1);
    const int64_t across = kYMajor ? r.vw() : r.vh();
    // The panel's (px, py) as c + a * major + b * minor.
    int64_t cx, cy, xx, xy, yx, yy;
    r.point(0, 0, cx, cy);
    r.point(1, 0, xx, xy);
    r.point(0, 1, yx, yy);
    const int64_t ax = kYMajor ? yx - cx : xx - cx, ay = kYMajor ? yy - cy : xy - cy;
    const int64_t bx = kYMajor ? xx - cx : yx - cx, by = kYMajor ? xy - cy : yy - cy;
    kvid_internal::with_bits(s, [&](auto tag) {
        constexpr unsigned bits = decltype(tag)::value;
        constexpr int kChunk = 64;
        alignas(16) int minors[kChunk];
        const Surface local = s;  // byte stores could alias what a reference reaches
        const uint32_t value = colour;
        for (int64_t base = u0; base <= u1; base += kChunk) {
            const int n = u1 - base + 1 < kChunk ? static_cast<int>(u1 - base + 1) : kChunk;
            sl.minors(base, n, minors);
            const int64_t t0 = sl.major(base), st = sl.step;
            for (int j = 0; j < n; ++j) {
                const int64_t t = t0 + st * j, mi = minors[j];
                if (static_cast<uint64_t>(mi) >= static_cast<uint64_t>(across)) continue;
                const int64_t px = cx + ax * t + bx * mi, e = local.first + cy + ay * t + by * mi;
                if (e >= 0 && e < local.entries) kvid_internal::put_pixel_in_entry<bits, true>(local, e, px, value);
            }
        }
    });
}

// A straight run of the viewer's from `from` to `to` at `at`, cut to the
// viewer's screen (in its own order), drawn as the panel's straight run.
int rotated_straight(kvid *fb, const kvid_internal::Rotation &r, bool vertical, int at, int from, int to,
                     uint32_t colour) {
    const int64_t across = vertical ? r.vw() : r.vh(), along = vertical ? r.vh() : r.vw();
    if (at < 0 || at >= across) return 1;
    int64_t a = from, b = to;
    if (a <= b) {
        a = a < 0 ? 0 : a, b = b > along - 1 ? along - 1 : b;
        if (a > b) return 1;
    } else {
        a = a > along - 1 ? along - 1 : a, b = b < 0 ? 0 : b;
        if (a < b) return 1;
    }
    int64_t x1, y1, x2, y2;
    r.point(vertical ? at : a, vertical ? a : at, x1, y1);
    r.point(vertical ? at : b, vertical ? b : at, x2, y2);
    return panel_line(fb, static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2), static_cast<int>(y2),
                      colour);
}

// The line of the viewer's: a straight one is the panel's straight run; a
// sloped one is worked out in the viewer's coordinates, as unturned, and
// each pixel mapped (the panel's own slope would round differently).
int line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour) {
    const kvid_internal::Rotation r = kvid_internal::rotation_of(fb);
    if (!r.on()) return panel_line(fb, x1, y1, x2, y2, colour);
    int64_t dx = static_cast<int64_t>(x2) - x1;
    int64_t dy = static_cast<int64_t>(y2) - y1;
    if (dx == 0) return rotated_straight(fb, r, true, x1, y1, y2, colour);
    if (dy == 0) return rotated_straight(fb, r, false, y1, x1, x2, colour);
    int64_t adx = dx < 0 ? -dx : dx;
    int64_t ady = dy < 0 ? -dy : dy;
    if (kvid_internal::own_screen_writer(fb)) {
        const Surface s = kvid_internal::screen_surface(fb);
        if (!s.usable()) return 1;
        if (adx >= ady)
            sloped_turned<false>(s, r, x1, y1, x2, y2, colour);
        else
            sloped_turned<true>(s, r, y1, x1, y2, x2, colour);
        return 1;
    }
    int result = 1;
    kvid_internal::with_rotated_screen(fb, [&](auto *v) {
        result = adx >= ady ? sloped_run<false>(v, x1, y1, x2, y2, colour) : sloped_run<true>(v, y1, x1, y2, x2, colour);
    });
    return result;
}

}  // namespace

// Each drawing call reports the box it drew in, once, after drawing.
int kvid_put_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour) {
    const int result = line(fb, x1, y1, x2, y2, colour);
    if (fb->rotation) return kvid_internal::damaged_viewer(fb, x1, y1, x2, y2), result;
    kvid_internal::damaged(fb, x1, y1, x2, y2);
    return result;
}

int kvid_put_ray(kvid *fb, int x, int y, uint32_t colour, float length, float angle) {
    double s, c;
    sincos(static_cast<double>(angle), &s, &c);
    int x2 = trunc_to_int(x + std::floor(0.5 + length * c));
    int y2 = trunc_to_int(y + std::floor(0.5 + length * s));
    return kvid_put_line(fb, x, y, x2, y2, colour);
}

namespace {

// Line is the panel's lines, or the viewer's for an outline at a rotation.
template <int (*Line)(kvid *, int, int, int, int, uint32_t) = panel_line>
int rectangle(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour, int filled) {
    if (x1 == x2) return Line(fb, x1, y1, x1, y2, colour) & 1;
    if (y1 == y2) return Line(fb, x1, y1, x2, y1, colour) & 1;
    int result = 1;
    if (filled) {
        // Every row a run, the page and the pattern made once, rows in the
        // same order.
        const kvid_internal::ScreenInfo &screen = kvid_internal::screen_info(fb);
        if (screen.own_writer) {
            kvid_internal::fill_rows(screen.page, y1, y2, x1 < x2 ? x1 : x2, x1 < x2 ? x2 : x1, colour);
            return 1;
        }
    }
    if (filled) {
        int step = y1 <= y2 ? 1 : -1;
        int64_t rows = (static_cast<int64_t>(y2) - y1) * step + 1;
        int64_t y = y1;
        for (int64_t i = 0; i < rows; ++i, y += step)
            result &= Line(fb, x1, static_cast<int>(y), x2, static_cast<int>(y), colour);
        return result;
    }
    result &= Line(fb, x1, y1, x2, y1, colour);
    result &= Line(fb, x1, y2, x2, y2, colour);
    result &= Line(fb, x1, y1, x1, y2, colour);
    result &= Line(fb, x2, y1, x2, y2, colour);
    return result & 1;
}

// The viewer's rectangle: filled, it is the panel's filled rectangle under
// it (cut to the screen: no new loop); its outline is the viewer's lines.
int rotated_rectangle(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour, int filled) {
    if (!filled || x1 == x2 || y1 == y2) return rectangle<line>(fb, x1, y1, x2, y2, colour, filled);
    const kvid_internal::Rotation r = kvid_internal::rotation_of(fb);
    int64_t a0 = x1 < x2 ? x1 : x2, b0 = y1 < y2 ? y1 : y2, a1 = x1 < x2 ? x2 : x1, b1 = y1 < y2 ? y2 : y1;
    if (!r.clip(a0, b0, a1, b1)) return 1;
    int64_t p0, q0, p1, q1;
    r.box(a0, b0, a1, b1, p0, q0, p1, q1);
    return rectangle(fb, static_cast<int>(p0), static_cast<int>(q0), static_cast<int>(p1), static_cast<int>(q1), colour, 1);
}

}  // namespace

int kvid_put_rectangle(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour, int filled) {
    if (fb->rotation) {
        const int result = rotated_rectangle(fb, x1, y1, x2, y2, colour, filled);
        kvid_internal::damaged_viewer(fb, x1, y1, x2, y2);
        return result;
    }
    const int result = rectangle(fb, x1, y1, x2, y2, colour, filled);
    kvid_internal::damaged(fb, x1, y1, x2, y2);
    return result;
}
