// Text for a viewer who sees the panel turned. An 8x8 glyph at scale 1 is
// turned as a 64-bit word (a transpose, rows reversed, bits reversed: a few
// dozen instructions, nothing kept, so a program that changes the writable
// font is seen at once) and blitted upright at its place on the panel; what
// that cannot take goes pixel by pixel through TurnedScreen, one type for
// every depth so the text templates are made once for it. Not installed.
#ifndef KVID_TURNED_TEXT_H
#define KVID_TURNED_TEXT_H

#include <cstdint>

#include "glyph_blit.h"
#include "kvid.h"
#include "rotation.h"
#include "spans.h"

namespace kvid_internal {
namespace text {

// The visible page in the viewer's coordinates, as RotatedScreen (rotation.h)
// draws it, with the depth chosen per pixel by a switch: bits 1..32 store
// into memory as the depth's writer does, bits 0 hands the pixel to the
// record's own slots (in the panel's coordinates).
struct TurnedScreen {
    kvid *fb;
    Surface s;
    Rotation r;
    unsigned bits;

    static int put(TurnedScreen *v, int x, int y, uint32_t value);
    static uint32_t get(TurnedScreen *v, int x, int y);
    static constexpr int (*put_pixel)(TurnedScreen *, int, int, uint32_t) = &put;
    static constexpr uint32_t (*get_pixel)(TurnedScreen *, int, int) = &get;
};

// The record's turned screen: the memory path when both its slots are the
// library's own and it has a page, else its slots.
TurnedScreen turned_screen(kvid *fb);

// 8x8 glyphs at scale 1 blitted turned onto the panel: made once for a
// call, then each glyph `code` in `direction` with its corner at the
// viewer's (x, y) drawn when the record draws into memory at 8, 16 or 32
// bits, the whole glyph is on the viewer's screen and lands (and, with a
// kept colour, reads back); false, nothing written, otherwise.
class TurnedGlyphs {
 public:
    bool make(kvid *fb, int fg, int bg);
    bool draw(int code, int64_t x, int64_t y, int direction) const;
    // The glyphs of `text` from (x, y) in `direction`, each 8 further along;
    // a glyph not drawn here is handed to slow(ctx, code, x, y).
    void line(const unsigned char *text, int64_t x, int64_t y, int direction,
              void (*slow)(void *ctx, int code, int64_t x, int64_t y), void *ctx) const;

 private:
    Surface s_;
    BlitTarget t_{};
    unsigned bits_ = 0;
    Rotation r_;
    uint32_t fg_ = 0, bg_ = 0;
    int mode_ = 0;  // Paint
};

}  // namespace text
}  // namespace kvid_internal

#endif
