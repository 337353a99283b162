// A sloped line's pixels stepped in integers. The line's pixels are those of
// its single-precision form: along the major coordinate t, the minor one is
// floor(k + t * m + 0.5) with m = db / da in float and k the truncated
// intercept. The exact value v = k + t * db / da rounds the same way except
// where v lies within the float's error of a half; only those steps (ties
// at most, on the screen's coordinates) are worked out in float, and none
// where the float is exact (m a binary fraction, small numerators). Each
// other step is an add and a compare in 32-bit ints, no division: what a
// board's core without a vector unit runs fast. Not installed.
#ifndef KVID_LINE_STEPS_H
#define KVID_LINE_STEPS_H

#include <climits>
#include <cstdint>

namespace kvid_internal {

// Float to int by truncation, limited to the int range: a line far outside
// any screen must not make the conversion undefined.
inline int trunc_to_int(double v) {
    if (v != v) return 0;
    if (v <= -2147483649.0) return INT_MIN;
    if (v >= 2147483648.0) return INT_MAX;
    return static_cast<int>(v);
}

// floor(v) converted as trunc_to_int does, without a libm call (the boards'
// floating-point units have no floor instruction).
inline int floor_to_int(double v) {
    if (v != v) return 0;
    if (v <= -2147483649.0) return INT_MIN;
    if (v >= 2147483648.0) return INT_MAX;
    int64_t i = static_cast<int64_t>(v);
    if (static_cast<double>(i) > v) --i;
    return i < INT_MIN ? INT_MIN : static_cast<int>(i);
}

// A sloped line's steps in single precision: the major coordinate from a1 in
// steps of `step`, the minor one from the slope m and the truncated
// intercept k, rounded half up.
struct Slope {
    float m, k;
    int64_t a1, step, count;
    int64_t b_lo, b_hi;  // the end points' minors, ordered
    bool near;           // every coordinate below 2^20
    Slope(int a1_, int b1, int a2, int b2) : a1(a1_) {
        b_lo = b1 < b2 ? b1 : b2;
        b_hi = b1 < b2 ? b2 : b1;
        constexpr int kNear = 1 << 20;
        near = a1_ > -kNear && a1_ < kNear && a2 > -kNear && a2 < kNear && b_lo > -kNear && b_hi < kNear;
        m = static_cast<float>(static_cast<int64_t>(b2) - b1) / static_cast<float>(static_cast<int64_t>(a2) - a1_);
        k = static_cast<float>(trunc_to_int(static_cast<float>(b1) - m * static_cast<float>(a1_)));
        step = a1_ <= a2 ? 1 : -1;
        count = (static_cast<int64_t>(a2) - a1_) * step + 1;
    }
    int64_t major(int64_t u) const { return a1 + step * u; }
    // The value floor is taken of.
    double value(int64_t u) const { return static_cast<double>(k + static_cast<float>(major(u)) * m) + 0.5; }
    int minor(int64_t u) const { return floor_to_int(value(u)); }
};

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

// Cuts the steps u0..u1 of a line to those whose minor lies in lo..hi: an
// interval, as the minor is monotone along the line (each float step rounds
// monotonically). Empty when u1 < u0 afterwards.
inline void minors_within(const Slope &sl, int64_t lo, int64_t hi, int64_t &u0, int64_t &u1) {
    if (u1 < u0) return;
    // The truncated intercept moves the line by less than one and the
    // rounding by a half; on coordinates below 2^20 the float's error is
    // below a half more: every minor lies within 2 of the end points' span,
    // and a line well inside needs no look.
    if (sl.near && sl.b_lo - 2 >= lo && sl.b_hi + 2 <= hi) return;
    const int64_t m0 = sl.minor(u0), m1 = sl.minor(u1);
    if (m0 >= lo && m0 <= hi && m1 >= lo && m1 <= hi) return;  // and so every step between
    const int64_t a = u0, b = u1;
    if (m0 <= m1) {
        u0 = first_true(a, b, [&](int64_t u) { return sl.minor(u) >= lo; });
        u1 = first_true(u0, b, [&](int64_t u) { return sl.minor(u) > hi; }) - 1;
    } else {
        u0 = first_true(a, b, [&](int64_t u) { return sl.minor(u) <= hi; });
        u1 = first_true(u0, b, [&](int64_t u) { return sl.minor(u) < lo; }) - 1;
    }
}

// The minor coordinate stepped exactly, from one step on. With D = |da|,
// W = k * D + t * db * sign(da): the exact minor q = floor((2W + D) / 2D)
// and rho the remainder 2W + D - 2Dq (mirrored when the minor falls, so a
// carry is always rho reaching 2D). A step is safe, its float minor q, when
// rho - lo (unsigned) is below band; every step is when band exceeds 2D.
struct MinorSteps {
    int32_t q = 0, rho = 0;
    int32_t g = 0, two_d = 0, dir = 0;
    uint32_t lo = 0, band = 0;

    // The state at step u of the line a1,b1 -> a2,b2 (its major axis first,
    // |b2 - b1| <= |a2 - a1|, a1 != a2); false when its coordinates are too
    // large for 32-bit stepping, where the float is the way.
    bool start(const Slope &sl, int a1, int b1, int a2, int b2, int64_t u) {
        constexpr int64_t kLimit = int64_t{1} << 23;
        auto mag = [](int64_t v) { return v < 0 ? -v : v; };
        if (mag(a1) >= kLimit || mag(a2) >= kLimit || mag(b1) >= kLimit || mag(b2) >= kLimit) return false;
        const int64_t k = static_cast<int64_t>(sl.k);
        if (mag(k) >= kLimit) return false;
        const int64_t da = static_cast<int64_t>(a2) - a1, db = static_cast<int64_t>(b2) - b1;
        const int64_t d = mag(da), n = da > 0 ? db : -db;
        const int64_t mt = mag(a1) > mag(a2) ? mag(a1) : mag(a2);
        // |float - v| <= 2^-24 (3 |t m| + |k|) and a little: 2D times a
        // bound of 2^-22 (|t| + |k|) is the band around the carries. No band
        // when every product and sum is exact in float (m's product with da
        // exact in double: 24 by 25 bits).
        const bool exact = static_cast<double>(sl.m) * static_cast<double>(da) == static_cast<double>(db) &&
                           mt * mag(n) < (int64_t{1} << 24) && mag(k) * d + mt * mag(n) < (int64_t{1} << 24);
        const int64_t t = exact ? -1 : (d * (mt + mag(k))) >> 21;
        if (2 * t + 1 >= 2 * d) return false;
        int64_t f = sl.minor(u);
        const int64_t w = k * d + sl.major(u) * n;
        int64_t r = 2 * w + d - 2 * d * f;
        // The float is within a half of v here, so one turn at most.
        while (r < 0) r += 2 * d, --f;
        while (r >= 2 * d) r -= 2 * d, ++f;
        q = static_cast<int32_t>(f);
        two_d = static_cast<int32_t>(2 * d);
        g = static_cast<int32_t>(2 * mag(db));
        dir = db > 0 ? 1 : -1;
        rho = static_cast<int32_t>(dir > 0 ? r : 2 * d - 1 - r);
        lo = static_cast<uint32_t>(dir > 0 ? t + 1 : t);
        band = static_cast<uint32_t>(2 * d - 1 - 2 * t);
        return true;
    }
};

// Steps u0..u1 of a line (the minor of each within what the caller cut to),
// in order. A turn of a quarter maps a step to a step, so one of a pixel's
// table entry e and column x follows the major coordinate and the other the
// minor: kAlongRow, x moves by `a` each step and e by `b` for each minor
// step of +1; else e by `a` and x by `b`. (e0, x0) is step u0's place with
// the exact minor ms.q. put(e, x) stores one pixel.
template <bool kAlongRow, bool kExact, typename Put>
inline void walk_steps(const Slope &sl, const MinorSteps &ms, int32_t a, int32_t b, int64_t u0, int64_t u1,
                       int32_t e0, int32_t x0, Put put) {
    int32_t major = kAlongRow ? x0 : e0, minor = kAlongRow ? e0 : x0;
    const int32_t bd = ms.dir * b, g = ms.g, two_d = ms.two_d;
    const uint32_t lo = ms.lo, band = ms.band;
    int32_t rho = ms.rho;
    for (int64_t n = u1 - u0 + 1; n > 0; --n) {
        if (kExact || __builtin_expect(static_cast<uint32_t>(rho) - lo < band, 1)) {
            put(kAlongRow ? minor : major, kAlongRow ? major : minor);
        } else {
            // Near a half: the float's own minor, from the exact one here.
            const int64_t u = u1 + 1 - n;
            const int32_t q = ms.q + (minor - (kAlongRow ? e0 : x0)) * bd * ms.dir;
            const int32_t at = minor + (static_cast<int32_t>(sl.minor(u)) - q) * b;
            put(kAlongRow ? at : major, kAlongRow ? major : at);
        }
        major += a;
        rho += g;
        if (rho >= two_d) rho -= two_d, minor += bd;
    }
}

template <bool kAlongRow, typename Put>
inline void walk(const Slope &sl, const MinorSteps &ms, int32_t a, int32_t b, int64_t u0, int64_t u1, int32_t e0,
                 int32_t x0, const Put &put) {
    if (ms.band > static_cast<uint32_t>(ms.two_d))  // no step near a half (see start)
        walk_steps<kAlongRow, true>(sl, ms, a, b, u0, u1, e0, x0, put);
    else
        walk_steps<kAlongRow, false>(sl, ms, a, b, u0, u1, e0, x0, put);
}

}  // namespace kvid_internal

#endif
