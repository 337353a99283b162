// Pictures scaled to a rectangle of the screen. The geometry is worked out
// once per call; the scaler then takes the picture's stored rows one at a
// time: each row is resampled across (area sums when shrinking, bilinear
// weights when enlarging, or the nearest pixel), its sums go into at most two
// output rows, and a finished output row goes to the line store, the one
// place where the scaler's pixels reach the screen (encoding, dithering and
// the orientation of the picture are applied there). All sums are exact
// integers: an output pixel is the rounded exact mean of what it covers.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "bitmaps.h"
#include "colours.h"
#include "damage.h"
#include "messages.h"
#include "pixfmt.h"
#include "rotation.h"
#include "scale.h"
#include "spans.h"

using namespace kvid_internal;

namespace {

// A block from the allocator, freed with its holder.
template <typename T>
struct Block {
    T *p = nullptr;
    explicit Block(size_t n) { p = n ? static_cast<T *>(calloc(n, sizeof(T))) : nullptr; }
    ~Block() { free(p); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    bool ok() const { return p != nullptr; }
};

void say(char *why, size_t size, const char *text) {
    if (why && size) snprintf(why, size, "%s", text);
}

// Display position of stream pixel (u, v) of a w x h stored picture.
void orient(int o, int64_t u, int64_t v, int64_t w, int64_t h, int64_t *x, int64_t *y) {
    switch (o) {
        case 2: *x = w - 1 - u, *y = v; return;
        case 3: *x = w - 1 - u, *y = h - 1 - v; return;
        case 4: *x = u, *y = h - 1 - v; return;
        case 5: *x = v, *y = u; return;
        case 6: *x = h - 1 - v, *y = u; return;
        case 7: *x = h - 1 - v, *y = w - 1 - u; return;
        case 8: *x = v, *y = w - 1 - u; return;
        default: *x = u, *y = v; return;
    }
}

// The stored pixel that lies at display (x, y): the inverse of orient.
void unorient(int o, int64_t x, int64_t y, int64_t w, int64_t h, int64_t *u, int64_t *v) {
    switch (o) {
        case 2: *u = w - 1 - x, *v = y; return;
        case 3: *u = w - 1 - x, *v = h - 1 - y; return;
        case 4: *u = x, *v = h - 1 - y; return;
        case 5: *u = y, *v = x; return;
        case 6: *u = y, *v = h - 1 - x; return;
        case 7: *u = w - 1 - y, *v = h - 1 - x; return;
        case 8: *u = w - 1 - y, *v = x; return;
        default: *u = x, *v = y; return;
    }
}

// ---------------------------------------------------------------------------
// One axis of the scaler: S source pixels onto D output pixels.
enum class Axis { same, area, bilinear, nearest };

struct AxisPlan {
    Axis kind = Axis::same;
    uint32_t S = 1, D = 1;
    uint32_t norm = 1;  // what the weights of one output pixel add up to

    void plan(uint32_t s, uint32_t d, bool nearest) {
        S = s, D = d;
        kind = s == d ? Axis::same : nearest ? Axis::nearest : d < s ? Axis::area : Axis::bilinear;
        norm = kind == Axis::area ? s : kind == Axis::bilinear ? 256 : 1;
    }
    // Nearest: the source pixel under the centre of output pixel X.
    uint32_t nearest_of(uint32_t X) const { return static_cast<uint32_t>((uint64_t{2} * X + 1) * S / (uint64_t{2} * D)); }
    // Bilinear: the source pixel left of output pixel X's centre and the
    // weight (of 256) of the one after it.
    void bilinear_of(uint32_t X, uint32_t *i0, uint32_t *f) const {
        const int64_t p = ((int64_t{2} * X + 1) * S - D) * 128 / D;  // centre, in 1/256 of a pixel
        if (p <= 0) {
            *i0 = 0, *f = 0;
            return;
        }
        *i0 = static_cast<uint32_t>(p >> 8);
        *f = static_cast<uint32_t>(p & 255);
        if (*i0 >= S - 1) *i0 = S - 1, *f = 0;
    }
};

// The across pass: tables made once per call, then one pass per row.
struct Across {
    AxisPlan a;
    Block<uint32_t> first, weight;  // area: per source pixel its first output pixel and the weight there
    explicit Across(const AxisPlan &p)
        : a(p), first(p.kind == Axis::same ? 0 : (p.kind == Axis::area ? p.S : p.D)),
          weight(p.kind == Axis::area || p.kind == Axis::bilinear ? (p.kind == Axis::area ? p.S : p.D) : 0) {
        if (a.kind == Axis::area) {
            // Source pixel i covers [i*D, (i+1)*D), output X covers [X*S, (X+1)*S).
            for (uint32_t i = 0; i < a.S; i++) {
                const uint64_t start = uint64_t{i} * a.D;
                const uint32_t X = static_cast<uint32_t>(start / a.S);
                const uint64_t edge = uint64_t{X + 1} * a.S;
                first.p[i] = X;
                weight.p[i] = static_cast<uint32_t>(edge >= start + a.D ? a.D : edge - start);
            }
        } else if (a.kind == Axis::bilinear) {
            for (uint32_t X = 0; X < a.D; X++) bilinear_of_into(X);
        } else if (a.kind == Axis::nearest) {
            for (uint32_t X = 0; X < a.D; X++) first.p[X] = a.nearest_of(X);
        }
    }
    void bilinear_of_into(uint32_t X) { a.bilinear_of(X, &first.p[X], &weight.p[X]); }
    bool ok() const {
        return a.kind == Axis::same || (first.ok() && (a.kind == Axis::nearest || weight.ok()));
    }

    // Row `in` (S pixels of C bytes) into sums `out` (D + 1 pixels of C).
    template <unsigned C>
    void run(const uint8_t *in, uint32_t *out) const {
        const uint32_t S = a.S, D = a.D;
        switch (a.kind) {
            case Axis::same:
                for (uint32_t i = 0; i < S * C; i++) out[i] = in[i];
                return;
            case Axis::nearest:
                for (uint32_t X = 0; X < D; X++)
                    for (unsigned c = 0; c < C; c++) out[X * C + c] = in[size_t{first.p[X]} * C + c];
                return;
            case Axis::bilinear:
                for (uint32_t X = 0; X < D; X++) {
                    const uint8_t *p = in + size_t{first.p[X]} * C;
                    const uint32_t f = weight.p[X];
                    const uint8_t *q = f ? p + C : p;
                    for (unsigned c = 0; c < C; c++) out[X * C + c] = (256 - f) * p[c] + f * q[c];
                }
                return;
            case Axis::area: {
                memset(out, 0, (size_t{D} + 1) * C * sizeof *out);
                const uint32_t *fi = first.p, *wi = weight.p;
                for (uint32_t i = 0; i < S; i++) {
                    uint32_t *o = out + size_t{fi[i]} * C;
                    const uint32_t w = wi[i], rest = D - w;
                    for (unsigned c = 0; c < C; c++) {
                        o[c] += w * in[c];
                        o[C + c] += rest * in[c];
                    }
                    in += C;
                }
                return;
            }
        }
    }
};

// ---------------------------------------------------------------------------
// The line store: the one place where output rows reach the screen.
struct LineStore {
    kvid *fb = nullptr;
    Surface screen;
    bool direct = false;      // the library's own writer: stored without its slot
    bool indices = false;     // rows of palette indices, written as they are
    Encoder encoder;
    int orientation = 1;
    Rotation turn;            // the viewer's rotation, after the picture's own orientation
    int64_t ox = 0, oy = 0;   // screen position of the output's display (0, 0)
    uint32_t w = 0, h = 0;    // stream size of the output
    // Dithering: the colour each code shows (paletted screens), or each
    // channel's shown level (direct colour), and two rows of errors in
    // sixteenths.
    bool dither = false, paletted = false;
    uint8_t shown[256][3] = {};
    uint8_t level[3][256] = {};
    int32_t *err_this = nullptr, *err_next = nullptr;
    uint32_t *values = nullptr;

    void put(uint32_t v, const uint8_t *px) {
        if (indices) {
            for (uint32_t i = 0; i < w; i++) values[i] = px[i];
        } else if (dither) {
            dither_row(px);
        } else {
            for (uint32_t i = 0; i < w; i++) values[i] = encoder(px[3 * i], px[3 * i + 1], px[3 * i + 2]);
        }
        store(v);
    }

    // Floyd and Steinberg's error diffusion, left to right on every row: the
    // error of a pixel goes 7/16 to the next, 3/16, 5/16 and 1/16 to the
    // three below.
    void dither_row(const uint8_t *px) {
        memset(err_next, 0, (size_t{w} + 2) * 3 * sizeof *err_next);
        for (uint32_t i = 0; i < w; i++) {
            int32_t want[3];
            int32_t *e = err_this + (i + 1) * 3;
            for (int c = 0; c < 3; c++) {
                const int32_t v = px[3 * i + c] + ((e[c] + 8) >> 4);
                want[c] = v < 0 ? 0 : v > 255 ? 255 : v;
            }
            const uint32_t code = encoder(static_cast<uint32_t>(want[0]), static_cast<uint32_t>(want[1]),
                                          static_cast<uint32_t>(want[2]));
            values[i] = code;
            int32_t *below = err_next + i * 3;
            for (int c = 0; c < 3; c++) {
                const int32_t got = paletted ? shown[code & 0xFF][c] : level[c][want[c]];
                const int32_t d = want[c] - got;
                e[3 + c] += 7 * d;
                below[c] += 3 * d;
                below[3 + c] += 5 * d;
                below[6 + c] += d;
            }
        }
        int32_t *t = err_this;
        err_this = err_next;
        err_next = t;
    }

    void store(uint32_t v) {
        int64_t x0, y0, x1, y1;
        orient(orientation, 0, v, w, h, &x0, &y0);
        orient(orientation, 1, v, w, h, &x1, &y1);
        int64_t dx = x1 - x0, dy = y1 - y0;
        x0 += ox, y0 += oy;
        uint32_t n = w;
        const uint32_t *vals = values;
        if (turn.on()) {
            // The viewer's pixels i0..i1 of the row that are on its screen,
            // then the same on the panel: its first pixel and step.
            int64_t i0 = 0, i1 = int64_t{w} - 1;
            auto cut = [&](int64_t at, int64_t d, int64_t size) {
                if (d == 0) {
                    if (at < 0 || at >= size) i1 = -1;
                    return;
                }
                const int64_t a = d > 0 ? -at : at - (size - 1), b = d > 0 ? size - 1 - at : at;
                i0 = a > i0 ? a : i0, i1 = b < i1 ? b : i1;
            };
            cut(x0, dx, turn.vw());
            cut(y0, dy, turn.vh());
            if (i1 < i0) return;
            int64_t px, py, qx, qy;
            turn.point(x0 + dx * i0, y0 + dy * i0, px, py);
            turn.point(x0 + dx * (i0 + 1), y0 + dy * (i0 + 1), qx, qy);
            x0 = px, y0 = py, dx = qx - px, dy = qy - py;
            n = static_cast<uint32_t>(i1 - i0 + 1);
            vals = values + i0;
        }
        if (!direct) {
            for (uint32_t i = 0; i < n; i++)
                fb->put_pixel(fb, static_cast<int>(x0 + dx * i), static_cast<int>(y0 + dy * i), vals[i]);
            return;
        }
        with_bits(screen, [&](auto tag) {
            constexpr unsigned B = decltype(tag)::value;
            if (dy == 0) {
                const Row r = screen.row(y0);
                if (r.hi < r.lo) return;
                for (uint32_t i = 0; i < n; i++) {
                    const int64_t x = x0 + dx * i;
                    if (x >= r.lo && x <= r.hi) store_pixel<B>(screen, r, x, vals[i]);
                }
            } else {
                // A column: each pixel in a row of its own.
                for (uint32_t i = 0; i < n; i++) {
                    const int64_t e = screen.first + y0 + dy * i, x = x0 + dx * i;
                    if (e >= 0 && e < screen.entries && x >= INT_MIN && x <= INT_MAX)
                        put_pixel_in_entry<B>(screen, e, x, vals[i]);
                }
            }
        });
    }
};

// (acc + n/2) / n, exactly, for the sums of the down pass (below 2^53).
inline uint8_t rounded(uint64_t acc, uint64_t n, double inverse) {
    const uint64_t x = acc + n / 2;
    uint64_t q = static_cast<uint64_t>(static_cast<double>(x) * inverse);
    while (q * n > x) q--;
    while ((q + 1) * n <= x) q++;
    return static_cast<uint8_t>(q > 255 ? 255 : q);
}

// The down pass and the loop over stored rows.
template <unsigned C>
bool run_rows(RowFeed *feed, uint32_t height, uint32_t cx, uint32_t cy, const Across &across, const AxisPlan &down,
              LineStore *out, char *why, size_t why_size) {
    const uint32_t S = across.a.S, D = across.a.D;
    const size_t cells = (size_t{D} + 1) * C;
    Block<uint8_t> in(size_t{S} * C), line(size_t{D} * C);
    Block<uint32_t> sums_a(cells), sums_b(cells);
    Block<uint64_t> acc_a(down.kind == Axis::area ? cells : 0), acc_b(down.kind == Axis::area ? cells : 0);
    if (!in.ok() || !line.ok() || !sums_a.ok() || !sums_b.ok() || (down.kind == Axis::area && (!acc_a.ok() || !acc_b.ok()))) {
        say(why, why_size, "no memory for the rows of the picture");
        return false;
    }
    const uint64_t n = uint64_t{across.a.norm} * down.norm;
    const double inverse = 1.0 / static_cast<double>(n);
    uint32_t *sums = sums_a.p, *prev = sums_b.p;
    uint64_t *acc = acc_a.p, *acc_next = acc_b.p;
    auto emit_sums = [&](uint32_t Y, const uint32_t *s, uint32_t scale) {
        for (size_t i = 0; i < size_t{D} * C; i++) line.p[i] = rounded(uint64_t{s[i]} * scale, n, inverse);
        out->put(Y, line.p);
    };
    for (uint32_t s = 0; s < cy; s++)
        if (!feed->skip()) return say(why, why_size, feed->why()), false;
    uint32_t Y = 0;  // the next output row
    for (uint32_t s = 0; s < down.S && Y < down.D; s++) {
        // Rows no output row takes are passed over.
        if (down.kind == Axis::nearest && down.nearest_of(Y) != s) {
            if (!feed->skip()) return say(why, why_size, feed->why()), false;
            continue;
        }
        if (!feed->row(in.p, cx, S, C == 1)) return say(why, why_size, feed->why()), false;
        across.run<C>(in.p, sums);
        switch (down.kind) {
            case Axis::same: emit_sums(Y++, sums, 1); break;
            case Axis::nearest:
                while (Y < down.D && down.nearest_of(Y) == s) emit_sums(Y++, sums, 1);
                break;
            case Axis::bilinear:
                for (; Y < down.D; Y++) {
                    uint32_t i0, f;
                    down.bilinear_of(Y, &i0, &f);
                    if ((f ? i0 + 1 : i0) > s) break;
                    const uint32_t *p = f ? prev : sums;  // i0 is s - 1, or s itself
                    for (size_t i = 0; i < size_t{D} * C; i++)
                        line.p[i] = rounded(uint64_t{256 - f} * p[i] + uint64_t{f} * sums[i], n, inverse);
                    out->put(Y, line.p);
                }
                break;
            case Axis::area: {
                // Stored row s covers [s*Dv, (s+1)*Dv) of output row Y's [Y*Sv, (Y+1)*Sv).
                const uint64_t start = uint64_t{s} * down.D, end = start + down.D, edge = uint64_t{Y + 1} * down.S;
                const uint64_t w = end <= edge ? down.D : edge - start;
                for (size_t i = 0; i < size_t{D} * C; i++) {
                    acc[i] += w * sums[i];
                    acc_next[i] += (down.D - w) * sums[i];
                }
                if (end >= edge) {
                    for (size_t i = 0; i < size_t{D} * C; i++) line.p[i] = rounded(acc[i], n, inverse);
                    out->put(Y++, line.p);
                    uint64_t *t = acc;
                    acc = acc_next;
                    acc_next = t;
                    memset(acc_next, 0, cells * sizeof *acc_next);
                }
                break;
            }
        }
        uint32_t *t = prev;
        prev = sums;
        sums = t;
    }
    (void)height;
    return true;
}

struct Placement {
    int64_t ox, oy;          // screen position of the output's display (0, 0)
    uint32_t dw, dh;         // display size of the output
    uint32_t cx, cy, cw, ch; // the stored rectangle it is made from
    bool scaled;
};

// Where the picture goes: fitted, filled, or at its own size (at the
// rectangle's corner or centred, cut to the rectangle). False when nothing
// of it lands.
bool place(const PictureShape &shape, const kvid_rectangle &at, int how, Placement *p) {
    const bool turned = shape.orientation >= 5;
    const uint64_t pw = turned ? shape.height : shape.width, ph = turned ? shape.width : shape.height;
    const uint64_t aw = static_cast<uint32_t>(at.width), ah = static_cast<uint32_t>(at.height);
    if (how & (KVID_SCALE_FIT | KVID_SCALE_FILL)) {
        uint64_t w = aw, h = ah;
        if (!(how & KVID_SCALE_FILL)) {
            // As large as fits, the sides in the picture's proportion.
            if (aw * ph <= ah * pw) {
                h = (ph * aw * 2 + pw) / (pw * 2);
            } else {
                w = (pw * ah * 2 + ph) / (ph * 2);
            }
            if (w < 1) w = 1;
            if (h < 1) h = 1;
        }
        p->dw = static_cast<uint32_t>(w), p->dh = static_cast<uint32_t>(h);
        p->ox = at.x1 + static_cast<int64_t>(aw - w) / 2;
        p->oy = at.y1 + static_cast<int64_t>(ah - h) / 2;
        p->cx = p->cy = 0, p->cw = shape.width, p->ch = shape.height;
        p->scaled = true;
        return true;
    }
    // Its own size: the display position of its corner, then the part of it
    // inside the rectangle.
    int64_t x = at.x1, y = at.y1;
    if (how & KVID_SCALE_CENTRE) {
        // A smaller picture in the middle (as bmp_file_to_kvid_center
        // rounds), a larger one with its own middle in the middle.
        x += pw < aw ? static_cast<int64_t>(aw - 1 - pw) / 2 : -static_cast<int64_t>((pw - aw) / 2);
        y += ph < ah ? static_cast<int64_t>(ah - 1 - ph) / 2 : -static_cast<int64_t>((ph - ah) / 2);
    }
    const int64_t x0 = x > at.x1 ? x : at.x1, y0 = y > at.y1 ? y : at.y1;
    const int64_t x1 = std::min<int64_t>(x + static_cast<int64_t>(pw), int64_t{at.x1} + at.width);
    const int64_t y1 = std::min<int64_t>(y + static_cast<int64_t>(ph), int64_t{at.y1} + at.height);
    if (x1 <= x0 || y1 <= y0) return false;
    p->ox = x0, p->oy = y0;
    p->dw = static_cast<uint32_t>(x1 - x0), p->dh = static_cast<uint32_t>(y1 - y0);
    // The stored rectangle under the display rectangle [x0-x, x1-x) x [y0-y, y1-y).
    int64_t u0, v0, u1, v1;
    unorient(shape.orientation, x0 - x, y0 - y, shape.width, shape.height, &u0, &v0);
    unorient(shape.orientation, x1 - 1 - x, y1 - 1 - y, shape.width, shape.height, &u1, &v1);
    p->cx = static_cast<uint32_t>(std::min(u0, u1)), p->cy = static_cast<uint32_t>(std::min(v0, v1));
    p->cw = static_cast<uint32_t>(std::max(u0, u1) - std::min(u0, u1) + 1);
    p->ch = static_cast<uint32_t>(std::max(v0, v1) - std::min(v0, v1) + 1);
    p->scaled = false;
    return true;
}

// ---------------------------------------------------------------------------
// An in-memory bitmap as a feed, its picture rows top first.
class BitmapFeed : public RowFeed {
 public:
    BitmapFeed(const bmp *b, const PictureShape *shape) : b_(b), shape_(shape) {}
    bool row(uint8_t *out, uint32_t x0, uint32_t n, bool indices) override {
        const uint32_t y = static_cast<uint32_t>(b_->height) - 1 - next_++;
        const uint8_t *r = b_->rows ? b_->rows[y]
                           : b_->rows16 ? reinterpret_cast<const uint8_t *>(b_->rows16[y])
                                        : reinterpret_cast<const uint8_t *>(b_->rows32[y]);
        bitmap_row_pixels(r, static_cast<unsigned>(b_->bpp), *shape_, x0, n, out, indices);
        return true;
    }
    bool skip() override {
        next_++;
        return true;
    }

 private:
    const bmp *b_;
    const PictureShape *shape_;
    uint32_t next_ = 0;
};

}  // namespace

namespace kvid_internal {

namespace {

// bitmap_row_pixels for a source of Bits memory bits, its loop compiled per
// depth; 32 stands for any depth without a loop of its own.
template <unsigned Bits>
void row_pixels(const uint8_t *row, const PictureShape &shape, uint32_t x0, uint32_t n, uint8_t *out, bool indices) {
    auto colour = [&](uint32_t c) {
        out[0] = static_cast<uint8_t>(c >> 16), out[1] = static_cast<uint8_t>(c >> 8), out[2] = static_cast<uint8_t>(c);
        out += 3;
    };
    for (uint32_t i = x0; i < x0 + n; i++) {
        if constexpr (Bits <= 8) {
            constexpr unsigned per = 8 / Bits;
            const uint32_t v = (row[i / per] >> ((per - 1 - i % per) * Bits)) & ((1u << Bits) - 1);
            if (indices)
                *out++ = static_cast<uint8_t>(v);
            else
                colour(shape.palette[v]);
        } else if constexpr (Bits == 16) {
            uint16_t v;
            memcpy(&v, row + 2 * size_t{i}, 2);
            out[0] = static_cast<uint8_t>(bmp_r_from_rgb_16bit(v));
            out[1] = static_cast<uint8_t>(bmp_g_from_rgb_16bit(v));
            out[2] = static_cast<uint8_t>(bmp_b_from_rgb_16bit(v));
            out += 3;
        } else if constexpr (Bits == 24) {
            const uint8_t *p = row + 3 * size_t{i};
            out[0] = p[2], out[1] = p[1], out[2] = p[0];
            out += 3;
        } else {
            uint32_t v;
            memcpy(&v, row + 4 * size_t{i}, 4);
            colour(v);
        }
    }
}

}  // namespace

void bitmap_row_pixels(const uint8_t *row, unsigned bpp, const PictureShape &shape, uint32_t x0, uint32_t n,
                       uint8_t *out, bool indices) {
    bool done = false;
    with_memory_bits(bpp, [&](auto tag) {
        constexpr unsigned kBits = decltype(tag)::value;
        if constexpr (kBits != 2) {  // no bitmap comes in 2 bits
            row_pixels<kBits>(row, shape, x0, n, out, indices);
            done = true;
        }
    });
    if (!done) row_pixels<32>(row, shape, x0, n, out, indices);
}

int scale_feed(kvid *fb, RowFeed *feed, PictureShape *shape, const kvid_rectangle *at_in, int how, char *why,
               size_t why_size) {
    const unsigned bpp = fb->var.bits_per_pixel;
    if (!takes_pictures(bpp)) {
        if (why && why_size)
            snprintf(why, why_size, "a %u-bit picture cannot be shown on a %u bpp screen", shape->bits, bpp);
        return 0;
    }
    if (shape->width == 0 || shape->height == 0) return 1;
    kvid_rectangle at = {-1, -1, -1, -1, 0, 0};
    if (at_in) at = *at_in;
    kvid_fix_rectangle(&at, fb->max_x, fb->max_y);
    if (at.width < 1 || at.height < 1) return 1;
    Placement p;
    if (!place(*shape, at, how, &p)) return 1;
    const bool turned = shape->orientation >= 5;
    const uint32_t ow = turned ? p.dh : p.dw, oh = turned ? p.dw : p.dh;  // the output in stream order
    if (p.scaled) {
        feed->prefer_size(ow, oh);
        p.cw = shape->width, p.ch = shape->height;
    }
    const bool nearest = how & KVID_SCALE_NEAREST;
    AxisPlan across_plan, down;
    across_plan.plan(p.cw, ow, nearest);
    down.plan(p.ch, oh, nearest);

    LineStore store;
    store.fb = fb;
    store.orientation = shape->orientation;
    store.turn = rotation_of(fb);
    store.ox = p.ox, store.oy = p.oy;
    store.w = ow, store.h = oh;
    store.direct = own_screen_writer(fb);
    if (store.direct) store.screen = screen_surface(fb);
    // Indices with the picture's own palette where the screen can hold it
    // and no two pixels are mixed; otherwise colours, with the reduced
    // palette on a paletted screen.
    const bool mixes = (across_plan.kind != Axis::same && across_plan.kind != Axis::nearest) ||
                       (down.kind != Axis::same && down.kind != Axis::nearest);
    store.indices = shape->indexed && bpp <= 8 && !mixes && shape->entries <= (1u << bpp);
    if (store.indices) {
        for (uint32_t i = 0; i < shape->entries; i++) {
            const uint32_t e = shape->palette[i];
            kvid_set_cmap_index(fb, i, static_cast<uint16_t>((e >> 16 & 0xFF) << 8),
                                static_cast<uint16_t>((e >> 8 & 0xFF) << 8), static_cast<uint16_t>((e & 0xFF) << 8));
        }
        set_cmap_if_changed(fb);
        kvid_find_black_gray_white(fb);
    } else if (bpp <= 8) {
        kvid_set_cmap_reduction(fb);
    }
    store.encoder = bpp == 8 ? code332_encoder() : screen_encoder(fb);
    store.encoder.fb = fb;
    if (bpp != 8 && store.encoder.kind == Encoder::foreign) store.direct = false;  // a caller's encoder: its pixels through its slots
    store.dither = !store.indices && (((how & KVID_SCALE_DITHER) && bpp <= 8) ||
                                      ((how & KVID_SCALE_DITHER_16) && (bpp == 15 || bpp == 16)));
    store.paletted = bpp <= 8;
    Block<int32_t> errors(store.dither ? (size_t{ow} + 2) * 3 * 2 : 0);
    Block<uint32_t> values(ow);
    if (!values.ok() || (store.dither && !errors.ok())) {
        say(why, why_size, "no memory for a row of the screen");
        return 0;
    }
    store.values = values.p;
    if (store.dither) {
        store.err_this = errors.p;
        store.err_next = errors.p + (size_t{ow} + 2) * 3;
        if (store.paletted) {
            for (uint32_t i = 0; i < 256; i++) {
                store.shown[i][0] = static_cast<uint8_t>(kvid_get_r_from_cmap_index(fb, i));
                store.shown[i][1] = static_cast<uint8_t>(kvid_get_g_from_cmap_index(fb, i));
                store.shown[i][2] = static_cast<uint8_t>(kvid_get_b_from_cmap_index(fb, i));
            }
        } else {
            for (uint32_t v = 0; v < 256; v++) {
                store.level[0][v] = static_cast<uint8_t>(channel_value(fb, store.encoder(v, 0, 0), Channel::red));
                store.level[1][v] = static_cast<uint8_t>(channel_value(fb, store.encoder(0, v, 0), Channel::green));
                store.level[2][v] = static_cast<uint8_t>(channel_value(fb, store.encoder(0, 0, v), Channel::blue));
            }
        }
    }
    const Across across(across_plan);
    if (!across.ok()) {
        say(why, why_size, "no memory for the scaler's tables");
        return 0;
    }
    const bool done = store.indices ? run_rows<1>(feed, shape->height, p.cx, p.cy, across, down, &store, why, why_size)
                                    : run_rows<3>(feed, shape->height, p.cx, p.cy, across, down, &store, why, why_size);
    damaged_viewer(fb, p.ox, p.oy, p.ox + p.dw - 1, p.oy + p.dh - 1);
    return done ? 1 : 0;
}

}  // namespace kvid_internal

namespace {

int refuse(const char *operation, const char *name, const char *why) {
    bmp_refusal(operation, name, why);
    return 0;
}

bool ready(kvid *fb) { return fb && fb->initialized && fb->put_pixel && fb->make_rgb; }

}  // namespace

extern "C" {

int kvid_scale_bmp(kvid *fb, bmp *picture, const kvid_rectangle *at, int how) {
    if (!ready(fb)) return not_initialized("kvid_scale_bmp");
    if (!picture || !picture->data || !bmp_depth_ok(static_cast<unsigned>(picture->bpp)) ||
        (!picture->rows && !picture->rows16 && !picture->rows32))
        return refuse("kvid_scale_bmp", "bitmap", "no picture to show");
    PictureShape shape;
    shape.width = static_cast<uint32_t>(picture->width);
    shape.height = static_cast<uint32_t>(picture->height);
    shape.bits = static_cast<unsigned>(picture->bpp);
    if (picture->bpp <= 8) {
        shape.indexed = true;
        shape.entries = 1u << picture->bpp;
        const uint32_t stored = picture->palette && picture->palette_size > 0 ? static_cast<uint32_t>(picture->palette_size) / 4 : 0;
        for (uint32_t i = 0; i < shape.entries; i++) shape.palette[i] = i < stored ? picture->palette[i] & 0xFFFFFF : 0;
    }
    BitmapFeed feed(picture, &shape);
    char why[160] = "";
    const int r = scale_feed(fb, &feed, &shape, at, how, why, sizeof why);
    if (!r) refuse("kvid_scale_bmp", "bitmap", why);
    return r;
}

int kvid_scale_fd(kvid *fb, int fd, const kvid_rectangle *at, int how, char *why, size_t why_size) {
    char own[160] = "";
    if (!why || !why_size) why = own, why_size = sizeof own;
    why[0] = 0;
    if (!ready(fb)) {
        say(why, why_size, "the framebuffer is not initialised");
        if (why == own) not_initialized("kvid_scale_fd");
        return 0;
    }
    // The kind of file by its first bytes.
    uint8_t magic[4] = {};
    const size_t got = static_cast<size_t>(std::max<ssize_t>(0, pread(fd, magic, sizeof magic, 0)));
    PictureShape shape;
    RowFeed *feed = nullptr;
    if (got >= 2 && magic[0] == 0x89 && magic[1] == 'P')
        feed = png_feed(fd, &shape, why, why_size);
    else if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
        feed = jpeg_feed(fd, &shape, why, why_size);
    else
        feed = bmp_feed(fd, &shape, why, why_size);
    int r = 0;
    if (feed) {
        r = scale_feed(fb, feed, &shape, at, how, why, why_size);
        delete feed;
    }
    if (!r && why == own) msg("\nkvid ERROR: (kvid_scale_fd) file descriptor %d: %s", fd, own);
    return r;
}

int kvid_scale_file(kvid *fb, const char *path, const kvid_rectangle *at, int how) {
    if (!ready(fb)) return not_initialized("kvid_scale_file");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror_msg("\nkvid ERROR: (kvid_scale_file) cannot open the picture");
        return 0;
    }
    char why[160] = "";
    const int r = kvid_scale_fd(fb, fd, at, how, why, sizeof why);
    close(fd);
    if (!r) refuse("kvid_scale_file", path, why);
    return r;
}

}  // extern "C"
