// Console fonts: the Linux console's PSF1 and PSF2 files (and, with zlib,
// their gzipped form), parsed into a kvid_font with a sorted code point map.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fonts.h"
#include "messages.h"

#ifdef KVID_WITH_ZLIB
#include <zlib.h>
#endif

namespace kvid_internal {
namespace text {

namespace {

// Larger files are refused: the biggest console fonts are a few hundred KiB.
constexpr size_t kMaxFile = 16u << 20;
// The widest row is 8 bytes, so one glyph takes at most 8 x 255 = 2040 bytes.
constexpr int kMaxWidth = 64, kMaxHeight = 255;
constexpr uint32_t kMaxGlyphs = 65536;

// Built byte by byte, so neither alignment nor the machine's byte order matters. The top byte is
// cast before its shift, as 0x80 or more would not fit a signed int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Code point to glyph pairs and sequences, gathered while the table is read.
struct Table {
    uint32_t (*pairs)[2] = nullptr;
    uint32_t size = 0, cap = 0;
    // Records end to end: the number of code points, the glyph, then the code points themselves.
    // psf_sequence walks the same layout.
    uint32_t *seq = nullptr;
    uint32_t seq_size = 0, seq_cap = 0;
    // Stays set once any growth fails, so the readers need not check each add; parse_psf tests it
    // once after the table is read.
    bool failed = false;

    // Frees the arrays on every early return of parse_psf, which nulls both pointers once the font
    // has taken them over.
    ~Table() {
        free(pairs);
        free(seq);
    }
    void add(uint32_t c, uint32_t glyph) {
        if (size == cap && !grow(reinterpret_cast<void *&>(pairs), cap, sizeof *pairs)) return;
        pairs[size][0] = c;
        pairs[size][1] = glyph;
        ++size;
    }
    // An empty sequence is dropped and one of a single code point becomes a plain pair. Code
    // points 0x65 0x301 for glyph 40 are stored as 2, 40, 0x65, 0x301.
    void add_sequence(const uint32_t *cps, uint32_t n, uint32_t glyph) {
        if (n == 0) return;
        if (n == 1) return add(cps[0], glyph);
        while (seq_cap - seq_size < n + 2)
            if (!grow(reinterpret_cast<void *&>(seq), seq_cap, sizeof *seq)) return;
        seq[seq_size++] = n;
        seq[seq_size++] = glyph;
        memcpy(seq + seq_size, cps, n * sizeof *cps);
        seq_size += n;
    }
    // Capacity goes 256, 512, 1024 and so on. A doubling that wraps to 0 counts as a failure, like
    // a failed realloc; either way the old block stays valid and owned by the table.
    bool grow(void *&block, uint32_t &capacity, size_t unit) {
        const uint32_t more = capacity ? capacity * 2 : 256;
        void *bigger = more > capacity ? realloc(block, more * unit) : nullptr;
        if (!bigger) {
            failed = true;
            return false;
        }
        block = bigger;
        capacity = more;
        return true;
    }
};

// Ties on the code point are ordered by glyph, which is what lets parse_psf keep the lowest glyph
// by keeping the first of each run. Compared rather than subtracted, since a difference of two
// uint32_t may not fit an int.
int by_code_point(const void *a, const void *b) {
    const uint32_t *x = static_cast<const uint32_t *>(a), *y = static_cast<const uint32_t *>(b);
    if (x[0] != y[0]) return x[0] < y[0] ? -1 : 1;
    return x[1] < y[1] ? -1 : x[1] > y[1];
}

// Sequences longer than this are dropped (no console font has such).
constexpr uint32_t kMaxSequence = 16;

// One glyph's entries as a table lists them: single code points, then
// sequences, each begun by a mark; the glyph's end closes the last one.
struct Entries {
    Entries(Table &table, uint32_t g) : t(table), glyph(g) {}
    Table &t;
    uint32_t glyph;
    uint32_t cps[kMaxSequence] = {}, n = 0;
    bool in_seq = false, too_long = false;
    // A sequence mark (start true) or the glyph's end.
    void mark(bool start) {
        // A sequence is stored only when the next mark closes it, so one cut off by the end of the
        // data is dropped.
        if (in_seq && !too_long) t.add_sequence(cps, n, glyph);
        n = 0;
        too_long = false;
        in_seq = start;
    }
    // Before the first mark each code point is a pair of its own; after it they collect in cps. A
    // 17th one condemns the whole sequence, as its first 16 alone would match the wrong text.
    void code_point(uint32_t c) {
        if (!in_seq)
            t.add(c, glyph);
        else if (n < kMaxSequence)
            cps[n++] = c;
        else
            too_long = true;
    }
};

// PSF1: per glyph 16-bit little-endian code points, 0xFFFE before each
// sequence, 0xFFFF at the end.
void read_psf1_table(const uint8_t *p, const uint8_t *end, uint32_t count, Table &t) {
    // A table cut short is no error: the remaining glyphs get no entries, and an odd last byte is
    // ignored.
    for (uint32_t g = 0; g < count && end - p >= 2; ++g) {
        Entries e(t, g);
        for (; end - p >= 2; p += 2) {
            const uint32_t v = p[0] | p[1] << 8;
            if (v == 0xFFFF || v == 0xFFFE) {
                e.mark(v == 0xFFFE);
                if (v == 0xFFFF) {
                    // The break skips the loop's own increment, so the end mark is stepped over
                    // here; otherwise the next glyph would begin with it and seem empty.
                    p += 2;
                    break;
                }
                continue;
            }
            e.code_point(v);
        }
    }
}

// PSF2: per glyph UTF-8 code points, 0xFE before each sequence, 0xFF at the end.
void read_psf2_table(const uint8_t *p, const uint8_t *end, uint32_t count, Table &t) {
    for (uint32_t g = 0; g < count && p < end; ++g) {
        Entries e(t, g);
        while (p < end) {
            if (*p == 0xFF || *p == 0xFE) {
                e.mark(*p == 0xFE);
                // Steps over either mark; only 0xFF ends the glyph.
                if (*p++ == 0xFF) break;
                continue;
            }
            // The decoder stops at 0xFE/0xFF: they are never continuation bytes.
            e.code_point(next_code_point(p, end));
        }
    }
}

// Returns null so that a caller can report and give up in one statement.
kvid_font *refuse(const char *what, const char *why) {
    msg("kvid ERROR: (kvid_font_load_psf) %s: %s\n", what, why);
    return nullptr;
}

}  // namespace

// Checks the header and sizes, gathers the code point table, then builds the font. Glyphs are
// copied, so the caller may release data afterwards.
kvid_font *parse_psf(const uint8_t *data, size_t size, const char *what) {
    if (!data) return refuse(what, "NOT A PSF FONT");
    uint32_t count, height, width, charsize;
    size_t glyphs_at;
    bool psf2, has_table;
    if (size >= 4 && data[0] == 0x36 && data[1] == 0x04) {
        psf2 = false;
        count = data[2] & 0x01 ? 512 : 256;
        has_table = (data[2] & 0x06) != 0;
        width = 8;
        height = charsize = data[3];
        glyphs_at = 4;
    } else if (size >= 32 && le32(data) == 0x864AB572u) {
        psf2 = true;
        const uint32_t header = le32(data + 8);
        has_table = le32(data + 12) & 1;
        count = le32(data + 16);
        charsize = le32(data + 20);
        height = le32(data + 24);
        width = le32(data + 28);
        // With the header no larger than the file, size - glyphs_at below cannot wrap round.
        if (header < 32 || header > size) return refuse(what, "DAMAGED PSF HEADER");
        glyphs_at = header;
    } else {
        return refuse(what, "NOT A PSF FONT");
    }
    if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight || count < 1 || count > kMaxGlyphs)
        return refuse(what, "UNSUPPORTED GLYPH SIZE OR COUNT");
    // Rows are padded to whole bytes: 12 x 24 pixels take 2 x 24 = 48 bytes. A charsize above that
    // is accepted, and the excess is left out when the glyphs are copied.
    const uint32_t row_bytes = (width + 7) / 8, glyph_bytes = row_bytes * height;
    // All products fit 64 bits: at most 65536 glyphs of 8 x 255 bytes.
    if (charsize < glyph_bytes || static_cast<uint64_t>(charsize) * count > size - glyphs_at)
        return refuse(what, "FILE TOO SHORT FOR ITS GLYPHS");

    Table t;
    const uint8_t *table = data + glyphs_at + static_cast<size_t>(charsize) * count;
    if (has_table) {
        if (psf2)
            read_psf2_table(table, data + size, count, t);
        else
            read_psf1_table(table, data + size, count, t);
    } else {
        // Without a table, a glyph's index is its code point.
        for (uint32_t g = 0; g < count; ++g) t.add(g, g);
    }
    if (t.failed) return refuse(what, "OUT OF MEMORY");

    auto *f = static_cast<kvid_font *>(calloc(1, sizeof(kvid_font)));
    uint8_t *glyphs = static_cast<uint8_t *>(malloc(static_cast<size_t>(glyph_bytes) * count));
    if (!f || !glyphs) {
        free(f);
        free(glyphs);
        return refuse(what, "OUT OF MEMORY");
    }
    for (uint32_t g = 0; g < count; ++g)
        memcpy(glyphs + static_cast<size_t>(g) * glyph_bytes, data + glyphs_at + static_cast<size_t>(g) * charsize,
               glyph_bytes);
    f->kind = kvid_font::psf;
    f->width = static_cast<int>(width);
    f->height = static_cast<int>(height);
    f->row_bytes = static_cast<int>(row_bytes);
    f->count = count;
    f->glyphs = glyphs;
    // Sorted, one glyph per code point: the lowest glyph that lists it.
    if (t.size) qsort(t.pairs, t.size, sizeof *t.pairs, by_code_point);
    // Compacts in place; kept never passes i, so no unread pair is overwritten. Pairs (65,3),
    // (65,9), (66,4) become (65,3), (66,4).
    uint32_t kept = 0;
    for (uint32_t i = 0; i < t.size; ++i)
        if (kept == 0 || t.pairs[kept - 1][0] != t.pairs[i][0]) {
            t.pairs[kept][0] = t.pairs[i][0];
            t.pairs[kept][1] = t.pairs[i][1];
            ++kept;
        }
    f->map = t.pairs;
    f->map_size = kept;
    // The font owns the arrays from here on; left in the table, they would be freed by its
    // destructor on return.
    t.pairs = nullptr;
    f->sequences = t.seq;
    f->sequence_size = t.seq_size;
    t.seq = nullptr;
    // A direct index for the first 256 code points. The loop can stop at the first larger one
    // because the map is sorted, and the + 1 tells glyph 0 from the zero calloc left.
    for (uint32_t i = 0; i < kept && f->map[i][0] < 256; ++i) f->low[f->map[i][0]] = static_cast<uint16_t>(f->map[i][1] + 1);
    bool found;
    f->replacement = 0;
    // Tried in turn: kReplacement, a question mark, then glyph 0. The lookups come last because
    // they need the finished map.
    uint32_t g = psf_glyph(f, kReplacement, found);
    if (!found) g = psf_glyph(f, '?', found);
    f->replacement = found ? g : 0;
    return f;
}

// Finds the longest sequence that the text at p begins with and moves p past it. Without a match
// it returns false and leaves p and glyph as they were.
bool psf_sequence(const kvid_font *f, const unsigned char *&p, const unsigned char *end, uint32_t &glyph) {
    uint32_t best = 0;
    const unsigned char *best_end = p;
    for (uint32_t i = 0; i + 2 <= f->sequence_size;) {
        const uint32_t n = f->sequences[i], g = f->sequences[i + 1];
        const uint32_t *cps = f->sequences + i + 2;
        // Moves to the next record before the skip below can be taken. Only a strictly longer
        // sequence replaces the best, so of equal ones the first listed wins.
        i += 2 + n;
        if (n <= best) continue;
        // Each attempt decodes on a copy, so a partial match does not move p.
        const unsigned char *q = p;
        uint32_t k = 0;
        while (k < n && q < end && next_code_point(q, end) == cps[k]) ++k;
        if (k == n) {
            best = n;
            best_end = q;
            glyph = g;
        }
    }
    if (!best) return false;
    p = best_end;
    return true;
}

}  // namespace text
}  // namespace kvid_internal

using namespace kvid_internal::text;

namespace {

// The whole file, through zlib when the build has it (which reads plain
// files as they are); null with a message when it cannot be read.
uint8_t *read_font_file(const char *path, size_t &size) {
    using kvid_internal::msg;
    size = 0;
    size_t cap = 65536;
    uint8_t *buf = static_cast<uint8_t *>(malloc(cap));
    if (!buf) return nullptr;
#ifdef KVID_WITH_ZLIB
    gzFile in = gzopen(path, "rb");
    if (!in) {
        free(buf);
        msg("kvid ERROR: (kvid_font_load_psf) CANNOT OPEN %s\n", path);
        return nullptr;
    }
#else
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        free(buf);
        msg("kvid ERROR: (kvid_font_load_psf) CANNOT OPEN %s\n", path);
        return nullptr;
    }
#endif
    bool ok = true;
    for (;;) {
        if (size == cap) {
            // The + 1 lets a full 16 MiB buffer double once more, so that a file of exactly that
            // size can reach its end and be accepted. At 32 MiB growth stops.
            uint8_t *bigger = cap < kMaxFile + 1 ? static_cast<uint8_t *>(realloc(buf, cap * 2)) : nullptr;
            if (!bigger) {
                ok = false;
                break;
            }
            buf = bigger;
            cap *= 2;
        }
#ifdef KVID_WITH_ZLIB
        const int n = gzread(in, buf + size, static_cast<unsigned>(cap - size));
#else
        const ssize_t n = read(in, buf + size, cap - size);
        // An interrupted read stored nothing, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
#endif
        // A negative count is an error and 0 the end of the file; a short read just goes round
        // again.
        if (n < 0) ok = false;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
#ifdef KVID_WITH_ZLIB
    gzclose(in);
#else
    close(in);
#endif
    if (ok && size > kMaxFile) {
        msg("kvid ERROR: (kvid_font_load_psf) %s: FILE TOO LARGE\n", path);
    } else if (!ok) {
        msg("kvid ERROR: (kvid_font_load_psf) CANNOT READ %s\n", path);
    } else {
#ifndef KVID_WITH_ZLIB
        // The first two bytes of a gzip file: named here, as parse_psf would only say that it is
        // not a PSF font.
        if (size >= 2 && buf[0] == 0x1F && buf[1] == 0x8B) {
            msg("kvid ERROR: (kvid_font_load_psf) %s: GZIP FILES NEED ZLIB, NOT BUILT IN\n", path);
            free(buf);
            return nullptr;
        }
#endif
        // The caller owns the buffer and frees it.
        return buf;
    }
    free(buf);
    return nullptr;
}

}  // namespace

kvid_font *kvid_font_load_psf(const char *path) {
    if (!path) return refuse("(null)", "NO FILE NAME");
    size_t size;
    uint8_t *data = read_font_file(path, size);
    if (!data) return nullptr;
    kvid_font *f = parse_psf(data, size, path);
    free(data);
    return f;
}

// The caller keeps its memory; a null pointer is refused by parse_psf.
kvid_font *kvid_font_psf_from_memory(const void *data, size_t size) {
    return parse_psf(static_cast<const uint8_t *>(data), size, "(memory)");
}

// Serves both kinds of font: the parts a font lacks are null from calloc, which free and free_face
// accept.
void kvid_font_free(kvid_font *font) {
    if (!font) return;
    free_face(font->face);
    free(font->glyphs);
    free(font->map);
    free(font->sequences);
    free(font);
}
