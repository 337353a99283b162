// Drawing for a viewer who sees the panel turned: the viewer's coordinates
// mapped to the panel's at the entry of each drawing call, the drawing then
// done by the panel's own operations. A rectangle stays a rectangle, so
// fills, clears and straight lines cost what they cost unturned; what has no
// panel-coordinate form (sloped lines, glyph pixels, picture rows) goes
// through RotatedScreen, whose pixel slots map each pixel and store it
// straight into memory when the record's slots are the library's own. Not
// installed.
#ifndef KVID_ROTATION_H
#define KVID_ROTATION_H

#include <cstdint>
#include <cstring>

#include "kvid.h"
#include "pixfmt.h"
#include "spans.h"

namespace kvid_internal {

// The turn a record draws with: the viewer's (x, y) is the panel's
// rotated clockwise by `angle` within its visible pw x ph pixels.
struct Rotation {
    int angle = 0;
    int64_t pw = 0, ph = 0;

    bool on() const { return angle != 0; }
    bool quarter() const { return angle == 90 || angle == 270; }
    int64_t vw() const { return quarter() ? ph : pw; }
    int64_t vh() const { return quarter() ? pw : ph; }
    bool inside(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < vw() && y < vh(); }
    void point(int64_t x, int64_t y, int64_t &px, int64_t &py) const {
        switch (angle) {
            case 90: px = pw - 1 - y, py = x; break;
            case 180: px = pw - 1 - x, py = ph - 1 - y; break;
            case 270: px = y, py = ph - 1 - x; break;
            default: px = x, py = y; break;
        }
    }
    // A box of the viewer's (corners in any order) as the panel's, ordered.
    void box(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t &a0, int64_t &b0, int64_t &a1,
             int64_t &b1) const {
        int64_t p, q, r, s;
        point(x0, y0, p, q);
        point(x1, y1, r, s);
        a0 = p < r ? p : r, a1 = p < r ? r : p;
        b0 = q < s ? q : s, b1 = q < s ? s : q;
    }
    // Cuts a box of the viewer's (x0 <= x1, y0 <= y1) to the viewer's screen;
    // false when nothing is left.
    bool clip(int64_t &x0, int64_t &y0, int64_t &x1, int64_t &y1) const {
        if (x0 < 0) x0 = 0;
        if (y0 < 0) y0 = 0;
        if (x1 > vw() - 1) x1 = vw() - 1;
        if (y1 > vh() - 1) y1 = vh() - 1;
        return x0 <= x1 && y0 <= y1;
    }
};

inline bool valid_angle(int a) { return a == 0 || a == 90 || a == 180 || a == 270; }

// The turn drawn in software for a record: its rotation on its visible size.
inline Rotation rotation_of(const kvid *fb) {
    Rotation r;
    if (!fb || !valid_angle(fb->rotation)) return r;
    r.angle = fb->rotation;
    r.pw = fb->var.xres;
    r.ph = fb->var.yres;
    return r;
}

// max_x, max_y, mid_x and mid_y of the viewer, from var and the rotation.
inline void follow_rotation(kvid *fb) {
    const bool quarter = fb->rotation == 90 || fb->rotation == 270;
    const uint32_t w = quarter ? fb->var.yres : fb->var.xres, h = quarter ? fb->var.xres : fb->var.yres;
    fb->max_x = static_cast<int>(w - 1);
    fb->max_y = static_cast<int>(h - 1);
    fb->mid_x = static_cast<int>((w - 1) / 2);
    fb->mid_y = static_cast<int>((h - 1) / 2);
}

// The viewer's box x0..x1, y0..y1 (either order) reported as drawn; with
// send false kept for the call's last box.
void damaged_viewer(kvid *fb, long long x0, long long y0, long long x1, long long y1, bool send = true);

// A pixel of `Bits` bits (as stored in memory) read back from the page as
// the depth's own reader reads it: 0 where it reads nothing.
template <unsigned Bits>
inline uint32_t load_pixel(const Surface &s, int64_t x, int64_t y) {
    if (!s.readable(x, y)) return 0;
    const Row r = s.row(y);
    if (x < r.lo || x > r.hi) return 0;
    const uint8_t *p = s.at(r, x);
    if constexpr (Bits < 8) {
        constexpr unsigned per_byte = 8 / Bits;
        const unsigned i = static_cast<unsigned>(static_cast<uint64_t>(x) % per_byte);
        const unsigned shift = (s.msb_first ? per_byte - 1 - i : i) * Bits;
        return (*p >> shift) & ((1u << Bits) - 1);
    } else if constexpr (Bits == 8) {
        return *p;
    } else if constexpr (Bits == 16) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    } else if constexpr (Bits == 24) {
        return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16;
    } else {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
}

// The visible page in the viewer's coordinates, with pixel slots of its own
// (compile-time constants, so a drawing routine written for a record's slots
// calls them directly): pixels outside the viewer's screen dropped (read as
// 0), the others mapped to the panel and stored into memory as the depth's
// writer stores them (Bits 1..32), or handed to the record's own slots
// (Bits 0, a caller's writer or reader: it sees every pixel, in the panel's
// coordinates).
template <unsigned Bits>
struct RotatedScreen {
    kvid *fb;
    Surface s;
    Rotation r;

    static int put(RotatedScreen *v, int x, int y, uint32_t value) {
        if (!v->r.inside(x, y)) return 1;
        int64_t px, py;
        v->r.point(x, y, px, py);
        if constexpr (Bits == 0) {
            return v->fb->put_pixel(v->fb, static_cast<int>(px), static_cast<int>(py), value);
        } else {
            const int64_t e = v->s.first + py;
            if (e >= 0 && e < v->s.entries) put_pixel_in_entry<Bits, true>(v->s, e, px, value);
            return 1;
        }
    }
    static uint32_t get(RotatedScreen *v, int x, int y) {
        if (!v->r.inside(x, y)) return 0;
        int64_t px, py;
        v->r.point(x, y, px, py);
        if constexpr (Bits == 0)
            return v->fb->get_pixel(v->fb, static_cast<int>(px), static_cast<int>(py));
        else
            return load_pixel<Bits>(v->s, px, py);
    }
    static constexpr int (*put_pixel)(RotatedScreen *, int, int, uint32_t) = &put;
    static constexpr uint32_t (*get_pixel)(RotatedScreen *, int, int) = &get;
};

// Calls f(RotatedScreen<Bits> *) for the record, Bits chosen once: the
// memory path when both its slots are the library's own and it has a page.
template <typename F>
inline void with_rotated_screen(kvid *fb, F &&f) {
    const Rotation r = rotation_of(fb);
    if (own_screen_writer(fb) && own_screen_reader(fb)) {
        const Surface s = screen_surface(fb);
        if (s.usable()) {
            with_bits(s, [&](auto tag) {
                RotatedScreen<decltype(tag)::value> v{fb, s, r};
                f(&v);
            });
            return;
        }
    }
    RotatedScreen<0> v{fb, Surface{}, r};
    f(&v);
}

// Pixels vx .. vx + count - 1 of the viewer's row vy, read from the panel
// and stored one after another at out in the panel's own layout (below 8
// bits the leftmost in the low bits); what does not land reads as 0.
void gather_row(const kvid *fb, const Surface &s, const Rotation &r, int64_t vx, int64_t vy, uint32_t count,
                uint8_t *out);

// The capture's row encoder (spans.h) for the viewer's rows: each row
// gathered from the panel, then encoded by the panel's own encoder as the
// one row of a record over the gathered pixels.
class TurnedRowEncoder {
 public:
    explicit TurnedRowEncoder(const kvid *fb);
    ~TurnedRowEncoder();
    TurnedRowEncoder(const TurnedRowEncoder &) = delete;
    TurnedRowEncoder &operator=(const TurnedRowEncoder &) = delete;
    // As RowEncoder::encode, y and x the viewer's.
    bool encode(int y, int x, uint32_t count, uint8_t *out);

 private:
    const kvid *fb_;
    Surface s_;
    Rotation r_;
    kvid one_row_;
    uint8_t *buffer_ = nullptr;
    uint32_t room_ = 0;  // pixels the buffer holds
    void *row_ = nullptr;
};

// Picture rows for the viewer: source pixels converted (convert_row) into
// a row of the panel's layout, then stored along the viewer's row on the
// panel; what lies outside the viewer's screen is left out.
class TurnedRows {
 public:
    explicit TurnedRows(const kvid *fb);
    ~TurnedRows();
    TurnedRows(const TurnedRows &) = delete;
    TurnedRows &operator=(const TurnedRows &) = delete;
    bool ok() const { return buffer_ != nullptr; }
    // n pixels of src from sx on at the viewer's (vx, vy) and to the right;
    // rows under each other are held and stored together (flush, or the
    // end of the object, stores what is held).
    void convert(int64_t vx, int64_t vy, const SourceRow &src, uint32_t sx, uint32_t n, const Conversion &how);
    void flush();

 private:
    static constexpr int64_t kRows = 32;
    Surface panel_, scratch_;
    Rotation r_;
    uint8_t *buffer_ = nullptr;
    void *row_ = nullptr;
    size_t stride_ = 0;
    int64_t held_ = 0, x_ = 0, y_ = 0, n_ = 0;  // rows held: from the viewer's (x_, y_), n_ wide
};

// A box of the viewer's screen held upright in memory, as a record of its
// own with the panel's depth and the library's own slots, so that a drawing
// call's fast paths draw into it unturned; then put back turned, a panel row
// at a time. Only for a box wholly on the viewer's screen (a record's
// pixels past its rows' ends would land in its next row), at 8 bits and
// more, with the library's own slots.
class TurnedBox {
 public:
    TurnedBox() = default;
    ~TurnedBox();
    TurnedBox(const TurnedBox &) = delete;
    TurnedBox &operator=(const TurnedBox &) = delete;
    // The viewer's x0..x1, y0..y1 (inclusive), gathered from the panel
    // unless the caller paints every pixel of it (gather false); false
    // (nothing made) when the box or the record does not qualify.
    bool open(kvid *fb, int64_t x0, int64_t y0, int64_t x1, int64_t y1, bool gather = true);
    // The box's record: the viewer's (x, y) is its (x - x0, y - y0).
    kvid *record() { return &box_; }
    // Its pixels back onto the panel.
    void put_back();

 private:
    kvid box_{};
    Surface panel_;
    Rotation r_;
    int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
    uint8_t *buffer_ = nullptr;
    void **rows_ = nullptr;
};

}  // namespace kvid_internal

#endif
