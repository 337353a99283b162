// Loaded fonts (console PSF fonts and, with FreeType, scalable ones), UTF-8
// decoding and the glyph lookup shared by the drawing and measuring calls.
// Not installed.
#ifndef KVID_FONTS_H
#define KVID_FONTS_H

#include <cstddef>
#include <cstdint>

#include "kvid.h"

namespace kvid_internal {
namespace text {

// The code point drawn for bytes that are not UTF-8.
constexpr uint32_t kReplacement = 0xFFFD;

// The next code point of [p, end): p moves past it. Overlong forms,
// surrogates, values past U+10FFFF, stray continuation bytes and sequences
// cut short (by the end or by a byte that does not continue them) give
// kReplacement, taking one byte (the lead) or the bytes of the cut sequence
// read so far; nothing past end is read.
uint32_t next_code_point(const unsigned char *&p, const unsigned char *end);

// One glyph of a scalable font, as FreeType rendered it: an 8-bit coverage
// bitmap placed `left` pixels right of the pen and `top` pixels above the
// baseline; the pen then moves `advance` pixels.
struct Coverage {
    const uint8_t *rows = nullptr;  // `height` rows of `width` bytes, `pitch` apart
    int width = 0, height = 0, pitch = 0;
    int left = 0, top = 0, advance = 0;
};

struct FreeTypeFace;  // freetype_text.cpp

}  // namespace text
}  // namespace kvid_internal

// A console font: `count` glyphs of height rows, (width + 7) / 8 bytes a row,
// bit 7 of the first byte leftmost; code points through `map`, sorted by
// code point (identity for the first `count` code points when the file had
// no table). Sequences are code point strings (a letter and its combining
// marks) drawn as one glyph.
struct kvid_font {
    enum Kind { psf, scalable } kind;
    int width, height;       // a glyph cell; for a scalable font the advance of
                             // U+0020 and the line height (ascender - descender)
    int row_bytes;
    uint32_t count;
    uint8_t *glyphs;         // count * height * row_bytes bytes
    uint32_t map_size;
    uint32_t (*map)[2];      // {code point, glyph}
    uint16_t low[256];       // glyph + 1 of code points 0..255, 0 when missing
    uint32_t sequence_size;  // words in `sequences`: n, glyph, then n code points; ...
    uint32_t *sequences;
    uint32_t replacement;    // glyph for what the font lacks
    int ascender;            // scalable: the baseline's distance from the line's top
    kvid_internal::text::FreeTypeFace *face;
};

namespace kvid_internal {
namespace text {

// The glyph of code point c; `found` false when the font has none (the
// replacement glyph is given then).
inline uint32_t psf_glyph(const kvid_font *f, uint32_t c, bool &found) {
    found = true;
    if (c < 256) {
        if (f->low[c]) return f->low[c] - 1u;
    } else {
        uint32_t lo = 0, hi = f->map_size;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (f->map[mid][0] < c)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < f->map_size && f->map[lo][0] == c) return f->map[lo][1];
    }
    found = false;
    return f->replacement;
}

// The longest sequence of the font that the text at p starts with: its glyph,
// p moved past it; false (p unchanged) when none does.
bool psf_sequence(const kvid_font *f, const unsigned char *&p, const unsigned char *end, uint32_t &glyph);

// The PSF1 or PSF2 font in `size` bytes (null with a message naming `what`
// when it is not one, or is damaged).
kvid_font *parse_psf(const uint8_t *data, size_t size, const char *what);

// A scalable font's glyph of code point c (the replacement glyph's when it
// has none), rendered once and kept; false when FreeType fails on it.
bool scalable_glyph(const kvid_font *f, uint32_t c, Coverage &out);
void free_face(FreeTypeFace *face);

}  // namespace text
}  // namespace kvid_internal

#endif
