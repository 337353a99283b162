// Lines, rays and rectangles on the framebuffer. With the library's own
// writer in the put_pixel slot they are drawn as runs straight into memory;
// with a caller's own writer every pixel goes through the slot, in order.
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "damage.h"
#include "kvid.h"
#include "line_steps.h"
#include "pixfmt.h"
#include "rotation.h"
#include "screen_cache.h"
#include "spans.h"

using kvid_internal::fill_span;
using kvid_internal::first_true;
using kvid_internal::floor_to_int;
using kvid_internal::trunc_to_int;
using kvid_internal::Row;
using kvid_internal::Surface;

namespace {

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

// The rows of the page that exist, relative to its row 0.
void row_range(const Surface &s, int64_t &lo, int64_t &hi) {
    lo = -s.first;
    hi = s.entries - s.first - 1;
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

using kvid_internal::MinorSteps;
using kvid_internal::Slope;

// Pixels of a page, each stored where it lands as the depth's writer stores
// it; e is an entry of the page's table (the caller knows it exists). Plain
// values, so that a loop keeps them in registers.
template <unsigned Bits, bool kWide = (Bits >= 8)>
struct PagePut {
    Surface s;
    uint32_t value;
    bool none = false;
    PagePut(const Surface &page, uint32_t v) : s(page), value(v) {}
    void operator()(int64_t e, int64_t x) const { kvid_internal::put_pixel_in_entry<Bits, true>(s, e, x, value); }
};
template <unsigned Bits>
struct PagePut<Bits, true> {
    using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
    static constexpr uintptr_t kUnit = Bits / 8;
    Unit *const *table;
    uintptr_t lo, limit;  // a pixel lands when its offset from lo is at most limit
    uint32_t value;
    bool none;  // memory smaller than a pixel
    PagePut(const Surface &page, uint32_t v)
        : table(static_cast<Unit *const *>(page.table)), lo(page.lo), limit(page.hi - page.lo - kUnit), value(v),
          none(page.hi - page.lo < kUnit) {}
    void operator()(int64_t e, int64_t x) const {
        // The writer's landing rule as one unsigned comparison.
        const uintptr_t at = reinterpret_cast<uintptr_t>(table[e]) - lo +
                             static_cast<uintptr_t>(static_cast<intptr_t>(x) * static_cast<intptr_t>(kUnit));
        if (at > limit) return;
        kvid_internal::store_bytes<Bits>(reinterpret_cast<uint8_t *>(lo + at), value);
    }
};

// Steps u0..u1 of a sloped line (every minor among what the caller cut to),
// each pixel through put(e, x): the table entry and column are
// (e0, x0) + major * (ea, xa) + minor * (eb, xb), one of ea and xa 0 and
// one of eb and xb. Stepped in integers where the coordinates allow, else
// each minor worked out in float.
template <typename Put>
void sloped_steps(const Slope &sl, int a1, int b1, int a2, int b2, int64_t u0, int64_t u1, int64_t e0, int64_t x0,
                  int64_t ea, int64_t xa, int64_t eb, int64_t xb, const Put &put) {
    if (u1 < u0) return;
    MinorSteps ms;
    if (ms.start(sl, a1, b1, a2, b2, u0)) {
        const int64_t t0 = sl.major(u0);
        const int32_t e = static_cast<int32_t>(e0 + ea * t0 + eb * ms.q), x = static_cast<int32_t>(x0 + xa * t0 + xb * ms.q);
        if (xa)
            kvid_internal::walk<true>(sl, ms, static_cast<int32_t>(xa * sl.step), static_cast<int32_t>(eb), u0, u1, e, x, put);
        else
            kvid_internal::walk<false>(sl, ms, static_cast<int32_t>(ea * sl.step), static_cast<int32_t>(xb), u0, u1, e, x, put);
        return;
    }
    for (int64_t u = u0; u <= u1; ++u) {
        const int64_t t = sl.major(u), mi = sl.minor(u);
        put(e0 + ea * t + eb * mi, x0 + xa * t + xb * mi);
    }
}

// The sloped line into memory: the same pixels as sloped_run. Its steps are
// cut to those whose row exists (an interval, as the minor is monotone); a
// shallow line's pixels on one row form a run, whose end is found by
// galloping, so far end points cost no more than the rows crossed.
template <bool kYMajor>
void sloped_fast(const Surface &s, int a1, int b1, int a2, int b2, uint32_t colour) {
    const Slope sl(a1, b1, a2, b2);
    const float m = sl.m;
    const int64_t step = sl.step, count = sl.count;
    auto major = [&](int64_t u) { return sl.major(u); };
    auto minor = [&](int64_t u) { return sl.minor(u); };
    int64_t ylo, yhi, u0, u1;
    row_range(s, ylo, yhi);
    if constexpr (kYMajor) {
        steps_within(a1, step, count, ylo, yhi, u0, u1);
    } else {
        u0 = 0;
        u1 = count - 1;
        kvid_internal::minors_within(sl, ylo, yhi, u0, u1);
    }
    if (u1 < u0) return;
    // Steep enough that runs are short (or y-major): pixel by pixel.
    if (kYMajor || m >= 1.0f / 32 || m <= -1.0f / 32) {
        kvid_internal::with_bits(s, [&](auto tag) {
            const PagePut<decltype(tag)::value> put(s, colour);
            if (put.none) return;
            if (kYMajor)
                sloped_steps(sl, a1, b1, a2, b2, u0, u1, s.first, 0, 1, 0, 0, 1, put);
            else
                sloped_steps(sl, a1, b1, a2, b2, u0, u1, s.first, 0, 0, 1, 1, 0, put);
        });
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

// Floor division by d <= 16 of n below 2^21 as a multiply and a shift:
// with M = ceil(2^28 / d), n * (M d - 2^28) < 2^28 keeps floor(n M / 2^28)
// exact. The boards' cores have no divide instruction.
struct Reciprocals {
    uint32_t of[17] = {};
    constexpr Reciprocals() {
        for (uint32_t d = 1; d <= 16; ++d) of[d] = ((uint32_t{1} << 28) + d - 1) / d;
    }
};
constexpr Reciprocals kReciprocal{};

// The float form's minor at major t, its slope and intercept made as Slope
// makes them: taken only at a tie, where the float may round either way.
__attribute__((noinline)) int32_t tie_minor(int32_t a1, int32_t b1, int32_t da, int32_t db, int32_t t) {
    const float m = static_cast<float>(db) / static_cast<float>(da);
    const float kf = static_cast<float>(static_cast<int32_t>(static_cast<float>(b1) - m * static_cast<float>(a1)));
    // floor(s + 0.5) with s below 2^17: the sum is exact in float too.
    const float v = kf + static_cast<float>(t) * m + 0.5f;
    const int32_t i = static_cast<int32_t>(v);
    return i - (static_cast<float>(i) > v);
}

// A short sloped line near the origin (ends below 2^15, at most 64 steps:
// what an interface draws most), at 8 bits and more: no cut, each pixel
// stored where it lands, stepped as MinorSteps does (the float's error band
// is 0 here: only ties may differ, worked out in float). Up to 16 steps the
// set-up is integer only: the intercept b1 - a1 db / da = N / da truncates
// in float as in exact arithmetic unless da divides N (the float's error,
// below 2^-7, is less than the fraction's 1 / 16), so one remainder gives
// the first minor, and no division precedes the first store. Longer lines,
// and those whose intercept is whole, take the float's own intercept.
// False when the line is not such a line or its rows are not all in the
// table; nothing drawn then.
template <unsigned Bits>
bool short_sloped(const Surface &s, int x1, int y1, int x2, int y2, uint32_t colour) {
    constexpr int32_t kNear = 1 << 15, kLong = 64, kShort = 16;
    auto near = [](int v) { return static_cast<uint32_t>(v) + uint32_t{kNear} < 2u * kNear; };
    if (!near(x1) || !near(y1) || !near(x2) || !near(y2)) return false;
    const int32_t dx = x2 - x1, dy = y2 - y1, adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    if (adx > kLong || ady > kLong) return false;
    const bool steep = adx < ady;
    const int32_t a1 = steep ? y1 : x1, b1 = steep ? x1 : y1, da = steep ? dy : dx, db = steep ? dx : dy;
    const int32_t d = steep ? ady : adx, n = da > 0 ? db : -db, an = n < 0 ? -n : n;
    // The rows it may touch: the major's exactly, or the minor's within 2.
    const int32_t blo = (db < 0 ? b1 + db : b1) - 2, bhi = (db < 0 ? b1 : b1 + db) + 2;
    const int64_t rlo = steep ? (da < 0 ? a1 + da : a1) : blo, rhi = steep ? (da < 0 ? a1 : a1 + da) : bhi;
    if (s.first + rlo < 0 || s.first + rhi >= s.entries) return false;
    const int32_t two_d = 2 * d, sa = da > 0 ? 1 : -1;
    // q, r: the exact first minor and 2W + D - 2Dq (see MinorSteps).
    int32_t q, r;
    bool whole = true;
    if (d <= kShort) {
        const int32_t ns = (b1 * da - a1 * db) * sa;  // the intercept is ns / d
        const uint32_t mag = static_cast<uint32_t>(ns < 0 ? -ns : ns);
        const uint32_t rem = mag - static_cast<uint32_t>((uint64_t{mag} * kReciprocal.of[d]) >> 28) * d;
        whole = rem == 0;
        // 2 d v(a1) + d = 2 d b1 + d - 2 rs, rs the signed remainder.
        q = b1;
        r = d - 2 * (ns < 0 ? -static_cast<int32_t>(rem) : static_cast<int32_t>(rem));
    }
    bool exact = false;
    if (whole) {
        // The float form's slope, intercept and first minor, as Slope has them.
        const float m = static_cast<float>(db) / static_cast<float>(da);
        const int32_t k = static_cast<int32_t>(static_cast<float>(b1) - m * static_cast<float>(a1));
        const int32_t a2 = a1 + da, ma1 = a1 < 0 ? -a1 : a1, ma2 = a2 < 0 ? -a2 : a2, mt = ma1 > ma2 ? ma1 : ma2;
        const int32_t ak = k < 0 ? -k : k;
        exact = static_cast<double>(m) * da == static_cast<double>(db) && mt * an < (1 << 24) &&
                ak * d + mt * an < (1 << 24);
        if (!exact && d * (mt + ak) >= (1 << 21)) return false;  // a band around the halves: MinorSteps' way
        q = tie_minor(a1, b1, da, db, a1);
        r = 2 * (k * d + a1 * n) + d - 2 * d * q;
    }
    // Within a turn of the exact value either way.
    if (r < 0) r += two_d, --q;
    if (r >= two_d) r -= two_d, ++q;
    const int32_t g = 2 * (db < 0 ? -db : db), dir = db > 0 ? 1 : -1;
    const int32_t rho = dir > 0 ? r : two_d - 1 - r;
    // Ties only (see MinorSteps): rho at 0 rising, at 2D - 1 falling.
    const int32_t tie = exact ? -1 : dir > 0 ? 0 : two_d - 1;
    using Unit = std::conditional_t<Bits == 16, uint16_t, std::conditional_t<Bits == 32, uint32_t, uint8_t>>;
    Unit *const *const table = static_cast<Unit *const *>(s.table) + s.first;
    const uintptr_t lo = s.lo, span = s.hi - s.lo;
    if (span < Bits / 8) return true;
    const uintptr_t limit = span - Bits / 8;
    auto steps = [&](auto steep_tag) {
        constexpr bool kSteep = decltype(steep_tag)::value;
        int32_t t = a1, mi = q, r2 = rho;
        for (int32_t left = d + 1; left > 0; --left) {
            int32_t at = mi;
            if (__builtin_expect(r2 == tie, 0)) at = tie_minor(a1, b1, da, db, t);
            const int32_t e = kSteep ? t : at, x = kSteep ? at : t;
            const uintptr_t off = reinterpret_cast<uintptr_t>(table[e]) - lo +
                                  static_cast<uintptr_t>(static_cast<intptr_t>(x) * static_cast<intptr_t>(Bits / 8));
            if (off <= limit) kvid_internal::store_bytes<Bits>(reinterpret_cast<uint8_t *>(lo + off), colour);
            t += sa;
            r2 += g;
            if (r2 >= two_d) r2 -= two_d, mi += dir;
        }
    };
    if (steep)
        steps(std::true_type{});
    else
        steps(std::false_type{});
    return true;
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
        bool done = false;
        kvid_internal::with_bits(s, [&](auto tag) {
            if constexpr (decltype(tag)::value >= 8) done = short_sloped<decltype(tag)::value>(s, x1, y1, x2, y2, colour);
        });
        if (done) return 1;
        if (adx >= ady)
            sloped_fast<false>(s, x1, y1, x2, y2, colour);
        else
            sloped_fast<true>(s, y1, x1, y2, x2, colour);
    }
    return 1;
}

// The panel's line through a caller's own writer: pixel by pixel.
int slot_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour) {
    int64_t dx = static_cast<int64_t>(x2) - x1;
    int64_t dy = static_cast<int64_t>(y2) - y1;
    if (dx == 0) return straight_run<true>(fb, x1, y1, y2, colour);
    if (dy == 0) return straight_run<false>(fb, y1, x1, x2, colour);
    int64_t adx = dx < 0 ? -dx : dx;
    int64_t ady = dy < 0 ? -dy : dy;
    if (adx >= ady) return sloped_run<false>(fb, x1, y1, x2, y2, colour);
    return sloped_run<true>(fb, y1, x1, y2, x2, colour);
}

// Inlined: kvid_put_line's unturned calls go straight to memory through it.
__attribute__((always_inline)) inline int panel_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour) {
    const kvid_internal::ScreenInfo &screen = kvid_internal::screen_info(fb);
    if (screen.own_writer) return line_fast(screen.page, x1, y1, x2, y2, colour);
    return slot_line(fb, x1, y1, x2, y2, colour);
}

// The sloped line of a turned viewer with the library's writer: its steps
// cut to the viewer's screen along both axes (the minor is monotone), the
// pixels stepped as sloped_fast steps them, each mapped to the panel by
// steps of its own (a turn maps a step to a step) and stored where it lands.
template <bool kYMajor>
void sloped_turned(const Surface &s, const kvid_internal::Rotation &r, int a1, int b1, int a2, int b2,
                   uint32_t colour) {
    const Slope sl(a1, b1, a2, b2);
    // The panel's (px, py) as c + a * major + b * minor.
    int64_t cx, cy, xx, xy, yx, yy;
    r.point(0, 0, cx, cy);
    r.point(1, 0, xx, xy);
    r.point(0, 1, yx, yy);
    const int64_t ax = kYMajor ? yx - cx : xx - cx, ay = kYMajor ? yy - cy : xy - cy;
    const int64_t bx = kYMajor ? xx - cx : yx - cx, by = kYMajor ? xy - cy : yy - cy;
    // The viewer's screen, and of it the panel rows the table has: py
    // follows one of the two axes, by a step of 1 or -1.
    int64_t alo = 0, ahi = (kYMajor ? r.vh() : r.vw()) - 1, blo = 0, bhi = (kYMajor ? r.vw() : r.vh()) - 1;
    const int64_t plo = s.first > 0 ? 0 : -s.first, phi = s.entries - s.first - 1;
    auto rows_only = [&](int64_t c, int64_t &lo, int64_t &hi) {
        const int64_t p = c > 0 ? plo - cy : cy - phi, q = c > 0 ? phi - cy : cy - plo;
        lo = lo > p ? lo : p;
        hi = hi < q ? hi : q;
    };
    if (ay) rows_only(ay, alo, ahi);
    if (by) rows_only(by, blo, bhi);
    int64_t u0, u1;
    steps_within(a1, sl.step, sl.count, alo, ahi, u0, u1);
    kvid_internal::minors_within(sl, blo, bhi, u0, u1);
    if (u1 < u0) return;
    kvid_internal::with_bits(s, [&](auto tag) {
        const PagePut<decltype(tag)::value> put(s, colour);
        if (!put.none) sloped_steps(sl, a1, b1, a2, b2, u0, u1, s.first + cy, cx, ay, ax, by, bx, put);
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
    const kvid_internal::ScreenInfo &screen = kvid_internal::screen_info(fb);
    if (screen.own_writer) {
        const Surface &s = screen.page;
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

namespace {

// What a line drew, for displays told what changed: a straight or short
// one its box; a sloped one the boxes of up to kPieces pieces along it (the
// minor is monotone, so a piece's pixels lie between its ends' minors), so
// that a long diagonal reports about its own pixels, not its whole box.
void report_line(kvid *fb, int x1, int y1, int x2, int y2) {
    constexpr int64_t kShortest = 8, kPieces = 48;
    const int64_t dx = static_cast<int64_t>(x2) - x1, dy = static_cast<int64_t>(y2) - y1;
    const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    auto report = [fb](int64_t a, int64_t b, int64_t c, int64_t d, bool last) {
        if (fb->rotation)
            kvid_internal::damaged_viewer(fb, a, b, c, d, last);
        else if (last)
            kvid_internal::damaged(fb, a, b, c, d);
        else
            kvid_internal::damaged_part(fb, a, b, c, d);
    };
    const bool steep = adx < ady;
    const int64_t count = (steep ? ady : adx) + 1;
    if (dx == 0 || dy == 0 || count <= 2 * kShortest) return report(x1, y1, x2, y2, true);
    const Slope sl = steep ? Slope(y1, x1, y2, x2) : Slope(x1, y1, x2, y2);
    int64_t piece = (count + kPieces - 1) / kPieces;
    piece = piece < kShortest ? kShortest : piece;
    for (int64_t u = 0; u < count; u += piece) {
        const int64_t end = u + piece - 1 < count - 1 ? u + piece - 1 : count - 1;
        const int64_t a = sl.major(u), b = sl.minor(u), c = sl.major(end), d = sl.minor(end);
        if (steep)
            report(b, a, d, c, end == count - 1);
        else
            report(a, b, c, d, end == count - 1);
    }
}

}  // namespace

// Each drawing call reports what it drew in, once, after drawing.
int kvid_put_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour) {
    int result;
    // Unturned with the library's writer, what most calls are: one look at
    // the page and straight to memory, no call in between.
    if (__builtin_expect(fb && fb->rotation == 0, 1))
        result = panel_line(fb, x1, y1, x2, y2, colour);
    else
        result = line(fb, x1, y1, x2, y2, colour);
    if (kvid_internal::damage_wanted()) report_line(fb, x1, y1, x2, y2);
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
