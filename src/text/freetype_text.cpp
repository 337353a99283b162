// Scalable fonts through FreeType (when the build has it): a face at one
// pixel size, and a cache of its rendered glyphs so that a glyph is
// rendered once, however often it is drawn.
#include <cstdlib>
#include <cstring>

#include "fonts.h"
#include "messages.h"

#ifdef KVID_WITH_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

namespace kvid_internal {
namespace text {

#ifdef KVID_WITH_FREETYPE

namespace {
// Glyphs kept at most; past that the cache starts again empty.
constexpr uint32_t kMaxCached = 4096;
// At least half of the slots stay empty, so the probe loop in scalable_glyph always reaches a key
// of 0 and ends.
constexpr uint32_t kSlots = 2 * kMaxCached;  // open addressing, half full at most
}  // namespace

// Made with calloc and released with free, so no constructor or destructor runs: a new field must
// be valid as zero bytes, and free_face must release whatever it owns.
struct FreeTypeFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    struct Entry {
        uint32_t key;  // code point + 1; 0: empty
        Coverage glyph;
        // Owned by the slot, and the same block as glyph.rows; null for a glyph without ink.
        uint8_t *pixels;
    } *slots = nullptr;
    uint32_t used = 0;

    // Coverages handed out earlier point into the pixels freed here, so a caller must be done with
    // one glyph before asking for another.
    void clear() {
        for (uint32_t i = 0; i < kSlots; ++i) free(slots[i].pixels);
        for (uint32_t i = 0; i < kSlots; ++i) slots[i] = Entry{};
        used = 0;
    }
};

namespace {

// FreeType's rendering of one glyph as 8-bit coverage, copied; false when
// FreeType fails on it.
bool render(FreeTypeFace *ft, uint32_t c, FreeTypeFace::Entry &e) {
    FT_UInt index = FT_Get_Char_Index(ft->face, c);
    if (index == 0) index = FT_Get_Char_Index(ft->face, kReplacement);  // else 0, the font's own "missing" glyph
    if (FT_Load_Glyph(ft->face, index, FT_LOAD_RENDER) != 0) return false;
    const FT_GlyphSlot slot = ft->face->glyph;
    const FT_Bitmap &bm = slot->bitmap;
    // The pixel mode matters only when there are pixels: a blank glyph is still accepted, for its
    // advance.
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO && bm.rows && bm.width) return false;
    const size_t w = bm.width, h = bm.rows;
    uint8_t *pixels = w && h ? static_cast<uint8_t *>(malloc(w * h)) : nullptr;
    if (w && h && !pixels) return false;
    for (size_t r = 0; r < h; ++r) {
        // Source rows may be padded, while the copy is packed at w bytes a row. The cast keeps the
        // product signed, as FreeType's pitch may be negative.
        const unsigned char *src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
        for (size_t i = 0; i < w; ++i)
            pixels[r * w + i] = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((src[i >> 3] >> (7 - (i & 7))) & 1) * 255 : src[i];
    }
    e.pixels = pixels;
    e.glyph.rows = pixels;
    e.glyph.width = static_cast<int>(w);
    e.glyph.height = static_cast<int>(h);
    e.glyph.pitch = static_cast<int>(w);
    e.glyph.left = slot->bitmap_left;
    e.glyph.top = slot->bitmap_top;
    // 26.6 fixed point rounded to the nearest pixel: 600 (9.375) gives 632 >> 6 = 9, and 608 (9.5)
    // gives 10.
    e.glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    return true;
}

}  // namespace

// Probes the cache first and renders only on a miss. A glyph that fails to render is not stored,
// so the next call for it tries again.
bool scalable_glyph(const kvid_font *f, uint32_t c, Coverage &out) {
    FreeTypeFace *ft = f->face;
    if (!ft) return false;
    // The product wraps at 32 bits and the modulo keeps its low 13 bits. The multiplier is odd, so
    // neighbouring code points start at different slots: 65 at 1521, 66 at 8098.
    uint32_t i = (c * 2654435761u) % kSlots;
    while (ft->slots[i].key && ft->slots[i].key != c + 1) i = (i + 1) % kSlots;
    if (ft->slots[i].key == c + 1) {
        out = ft->slots[i].glyph;
        return true;
    }
    // The slot found above belonged to the old contents; after clearing, the search starts from
    // the code point's first slot, now empty.
    if (ft->used == kMaxCached) {
        ft->clear();
        i = (c * 2654435761u) % kSlots;
    }
    FreeTypeFace::Entry e{};
    if (!render(ft, c, e)) return false;
    e.key = c + 1;
    ft->slots[i] = e;
    ++ft->used;
    out = e.glyph;
    return true;
}

// Also takes a half-built face from a failed load, hence the test on each part. The face goes
// before the library, because FT_Done_FreeType destroys the faces still open in it.
void free_face(FreeTypeFace *ft) {
    if (!ft) return;
    if (ft->slots) ft->clear();
    free(ft->slots);
    if (ft->face) FT_Done_Face(ft->face);
    if (ft->library) FT_Done_FreeType(ft->library);
    free(ft);
}

#else

struct FreeTypeFace {};
bool scalable_glyph(const kvid_font *, uint32_t, Coverage &) { return false; }
void free_face(FreeTypeFace *) {}

#endif

}  // namespace text
}  // namespace kvid_internal

using namespace kvid_internal::text;

kvid_font *kvid_font_load_ttf(const char *path, int pixel_size) {
    using kvid_internal::msg;
#ifdef KVID_WITH_FREETYPE
    if (!path || pixel_size < 1 || pixel_size > 1024) {
        msg("kvid ERROR: (kvid_font_load_ttf) NO FILE OR SIZE OUT OF RANGE\n");
        return nullptr;
    }
    // Zeroed memory lets free_face run after a failure at any later step, and gives every slot the
    // empty key 0.
    auto *ft = static_cast<FreeTypeFace *>(calloc(1, sizeof(FreeTypeFace)));
    auto *f = static_cast<kvid_font *>(calloc(1, sizeof(kvid_font)));
    if (ft) ft->slots = static_cast<FreeTypeFace::Entry *>(calloc(kSlots, sizeof *ft->slots));
    const char *why = nullptr;
    if (!ft || !f || !ft->slots)
        why = "OUT OF MEMORY";
    else if (FT_Init_FreeType(&ft->library) != 0)
        why = "FREETYPE DID NOT START";
    else if (FT_New_Face(ft->library, path, 0, &ft->face) != 0)
        why = "NOT A FONT FREETYPE READS";
    else if (FT_Set_Pixel_Sizes(ft->face, 0, static_cast<FT_UInt>(pixel_size)) != 0)
        why = "SIZE NOT AVAILABLE";
    if (why) {
        msg("kvid ERROR: (kvid_font_load_ttf) %s: %s\n", path ? path : "(null)", why);
        free_face(ft);
        free(f);
        return nullptr;
    }
    // For example, an ascender of 787 (12.3) gives 13 and a descender of -205 (-3.2) gives -4, so
    // the height is 17.
    const FT_Size_Metrics &m = ft->face->size->metrics;
    // 26.6 fixed point: the ascender rounded up, the descender down.
    const long ascender = (m.ascender + 63) >> 6, descender = m.descender >> 6;
    f->kind = kvid_font::scalable;
    f->face = ft;
    f->ascender = static_cast<int>(ascender);
    f->height = static_cast<int>(ascender - descender);
    Coverage space;
    // Needs f->face set already, since scalable_glyph reads it. The nominal width is the advance
    // of a space, or half the pixel size if that cannot be rendered.
    f->width = scalable_glyph(f, ' ', space) ? space.advance : pixel_size / 2;
    return f;
#else
    (void)path, (void)pixel_size;
    msg("kvid ERROR: (kvid_font_load_ttf) NOT AVAILABLE: BUILT WITHOUT FREETYPE\n");
    return nullptr;
#endif
}
