// Lines, rays and rectangles on the framebuffer, drawn only through the
// record's put_pixel slot, so they work unchanged at every depth.
#include <climits>
#include <cmath>
#include <cstdint>

#include "kvid.h"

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
template <bool kVertical>
int straight_run(kvid *fb, int at, int from, int to, uint32_t colour) {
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
template <bool kYMajor>
int sloped_run(kvid *fb, int a1, int b1, int a2, int b2, uint32_t colour) {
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

}  // namespace

int kvid_put_line(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour) {
    int64_t dx = static_cast<int64_t>(x2) - x1;
    int64_t dy = static_cast<int64_t>(y2) - y1;
    if (dx == 0) return straight_run<true>(fb, x1, y1, y2, colour);
    if (dy == 0) return straight_run<false>(fb, y1, x1, x2, colour);
    int64_t adx = dx < 0 ? -dx : dx;
    int64_t ady = dy < 0 ? -dy : dy;
    if (adx >= ady) return sloped_run<false>(fb, x1, y1, x2, y2, colour);
    return sloped_run<true>(fb, y1, x1, y2, x2, colour);
}

int kvid_put_ray(kvid *fb, int x, int y, uint32_t colour, float length, float angle) {
    double s, c;
    sincos(static_cast<double>(angle), &s, &c);
    int x2 = trunc_to_int(x + std::floor(0.5 + length * c));
    int y2 = trunc_to_int(y + std::floor(0.5 + length * s));
    return kvid_put_line(fb, x, y, x2, y2, colour);
}

int kvid_put_rectangle(kvid *fb, int x1, int y1, int x2, int y2, uint32_t colour, int filled) {
    if (x1 == x2) return kvid_put_line(fb, x1, y1, x1, y2, colour) & 1;
    if (y1 == y2) return kvid_put_line(fb, x1, y1, x2, y1, colour) & 1;
    int result = 1;
    if (filled) {
        int step = y1 <= y2 ? 1 : -1;
        int64_t rows = (static_cast<int64_t>(y2) - y1) * step + 1;
        int64_t y = y1;
        for (int64_t i = 0; i < rows; ++i, y += step)
            result &= kvid_put_line(fb, x1, static_cast<int>(y), x2, static_cast<int>(y), colour);
        return result;
    }
    result &= kvid_put_line(fb, x1, y1, x2, y1, colour);
    result &= kvid_put_line(fb, x1, y2, x2, y2, colour);
    result &= kvid_put_line(fb, x1, y1, x1, y2, colour);
    result &= kvid_put_line(fb, x2, y1, x2, y2, colour);
    return result & 1;
}
