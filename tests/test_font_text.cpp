// Console fonts (PSF1, PSF2, gzipped), UTF-8 text, measuring, scalable
// fonts through FreeType, and kvid-text with a font: glyph pixels against
// the font file's bits, the blend against its formula at every depth, and
// the fast paths against the pixel-by-pixel path, byte for byte.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "twin_screens.h"

#ifdef KVID_TEST_ZLIB
#include <zlib.h>
#endif
#ifdef KVID_TEST_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// ---- fixtures: PSF files made here ---------------------------------------

void put32(Bytes &b, uint32_t v) {
    // Low byte first whatever the machine's own order, as PSF2 headers are stored: 0x864AB572 goes
    // out as 72 B5 4A 86.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A plain encoder that checks nothing: a surrogate or a value past U+10FFFF would be encoded just
// as readily, so malformed input for the UTF-8 tests is written as byte literals instead. U+20AC
// takes the three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, which is E2 82 AC.
void utf8(Bytes &b, uint32_t c) {
    if (c < 0x80) {
        b.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
        b.push_back(static_cast<uint8_t>(0xC0 | c >> 6));
        b.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        b.push_back(static_cast<uint8_t>(0xE0 | c >> 12));
        b.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        b.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
        b.push_back(static_cast<uint8_t>(0xF0 | c >> 18));
        b.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
        b.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        b.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
}
std::string text_of(const std::vector<uint32_t> &cps) {
    Bytes b;
    for (uint32_t c : cps) utf8(b, c);
    return std::string(b.begin(), b.end());
}

// A font as the test knows it: glyph bits, and per glyph the code points
// and sequences its Unicode table lists.
struct Fixture {
    int width = 8, height = 8, count = 256;
    Bytes bits;  // count * height * row_bytes
    // A 0 in a sequence list starts the next sequence and is never a code point itself: {'a',
    // 0x308, 0, 'o', 0x308} holds two sequences for one glyph.
    std::vector<std::vector<uint32_t>> singles, sequences;  // per glyph; sequences as 0-separated runs
    // Rows are padded to whole bytes: a width of 12 takes 2 bytes, a width of 5 takes 1.
    int row_bytes() const { return (width + 7) / 8; }
    // The leftmost pixel is the top bit of its byte. In a 12x20 font, glyph 1, column 9, row 2
    // lies in byte (1 * 20 + 2) * 2 + 1 = 45, shifted right by 7 - 1 = 6. The indexes are not
    // checked, so callers must stay inside the glyph.
    bool bit(int glyph, int col, int row) const {
        return (bits[(static_cast<size_t>(glyph) * height + row) * row_bytes() + col / 8] >> (7 - col % 8)) & 1;
    }
};

// The same seed gives the same bits. Padding bits are random too, so a loader or drawer that took
// them for pixels would show up at widths such as 5 or 12. The two code point lists are sized to
// one empty entry per glyph, so that a test can assign by glyph number.
Fixture random_fixture(int width, int height, int count, uint32_t seed) {
    Fixture f;
    f.width = width, f.height = height, f.count = count;
    std::mt19937 rng(seed);
    f.bits.resize(static_cast<size_t>(count) * height * f.row_bytes());
    for (auto &b : f.bits) b = static_cast<uint8_t>(rng());
    f.singles.resize(count);
    f.sequences.resize(count);
    return f;
}

// Builds header, glyph bits and optional Unicode table in file order. The damage tests patch
// fields by offset: 8 header size, 16 glyph count, 20 bytes per glyph, 24 height, 28 width, so the
// order of the put32 calls must stay. A header_size above 32 is padded with zeros; below 32 the
// resize would cut fields off.
Bytes psf2_file(const Fixture &f, bool table, uint32_t header_size = 32) {
    Bytes b;
    put32(b, 0x864AB572u);
    put32(b, 0);
    put32(b, header_size);
    put32(b, table ? 1 : 0);
    put32(b, static_cast<uint32_t>(f.count));
    put32(b, static_cast<uint32_t>(f.height * f.row_bytes()));
    put32(b, static_cast<uint32_t>(f.height));
    put32(b, static_cast<uint32_t>(f.width));
    b.resize(header_size, 0);
    b.insert(b.end(), f.bits.begin(), f.bits.end());
    if (table)
        for (int g = 0; g < f.count; ++g) {
            for (uint32_t c : f.singles[g]) utf8(b, c);
            bool open = false;
            for (uint32_t c : f.sequences[g]) {
                // The first code point opens a sequence and is also written, while a 0 only opens
                // the next one. {'a', 0x308, 0, 'o', 0x308} becomes FE a U+0308 FE o U+0308, and
                // the FF after the loop ends the glyph's entry.
                if (c == 0 || !open) {
                    b.push_back(0xFE);
                    open = true;
                    if (c == 0) continue;
                }
                utf8(b, c);
            }
            b.push_back(0xFF);
        }
    return b;
}

// PSF1 stores no width, so the fixture must be 8 pixels wide (one byte per row), hold 256 or 512
// glyphs and be at most 255 high. Its table uses 16-bit units, low byte first, with FFFE opening a
// sequence and FFFF ending a glyph; code points above U+FFFF would lose their upper bits in put16.
Bytes psf1_file(const Fixture &f) {
    Bytes b{0x36, 0x04, static_cast<uint8_t>((f.count == 512 ? 1 : 0) | 0x02 | 0x04), static_cast<uint8_t>(f.height)};
    b.insert(b.end(), f.bits.begin(), f.bits.end());
    auto put16 = [&](uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    for (int g = 0; g < f.count; ++g) {
        for (uint32_t c : f.singles[g]) put16(c);
        bool open = false;
        for (uint32_t c : f.sequences[g]) {
            if (c == 0 || !open) {
                put16(0xFFFE);
                open = true;
                if (c == 0) continue;
            }
            put16(c);
        }
        put16(0xFFFF);
    }
    return b;
}

// unique_ptr calls this only for a non-null pointer, so a refused font is simply an empty Font,
// which the tests check with ASSERT_TRUE or EXPECT_FALSE.
struct FontDeleter {
    void operator()(kvid_font *f) const { kvid_font_free(f); }
};
using Font = std::unique_ptr<kvid_font, FontDeleter>;
// Callers mostly pass a temporary, as in from(psf2_file(f, false)), and go on using the font after
// those bytes are gone. The tests therefore also depend on the font not pointing into b.
Font from(const Bytes &b) { return Font(kvid_font_psf_from_memory(b.data(), b.size())); }

// Returns the path, or an empty string when the file cannot be created. A second call with the
// same name overwrites the first file, and nothing here deletes it.
std::string temp_file(const std::string &name, const Bytes &b) {
    const std::string path = kvid_test::Device::directory() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return "";
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return path;
}

// A 32 bpp bitmap to draw on, every pixel `fill`; pixel (x, y) is row y.
struct Canvas {
    bmp b{};
    // Fills through the bitmap's own slot, so that every pixel starts at a known value and one the
    // text did not touch can be told from one it drew. The slots are usable only once bmp_init has
    // run.
    Canvas(int w, int h, uint32_t fill = 0x5A5A5A) {
        bmp_init(&b, w, h, 32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) b.put_pixel(&b, x, y, fill);
    }
    // The destructor releases the bitmap, so a Canvas is handed on by reference; a copy would
    // release the same bitmap again.
    ~Canvas() { bmp_free(&b); }
    uint32_t at(int x, int y) { return b.get_pixel(&b, x, y); }
};

// Three different values, so a pixel read back tells whether it was drawn as a set bit, drawn as a
// clear bit, or left alone.
constexpr uint32_t kFg = 0xFFFFFF, kBg = 0x102030, kFill = 0x5A5A5A;

// Whether the glyph's pixels are drawn at (ox, oy) on the canvas in the
// direction and scale, by the layout rule written out here: (a, b) across
// and down the glyph lands at upright (ox + a, oy + b); clockwise
// (ox + h*s - 1 - b, oy + a); upside down (ox + a, oy - b); transposed
// (ox + b, oy + a).
int glyph_mismatches(Canvas &c, const Fixture &f, int glyph, int ox, int oy, int direction, int s) {
    // Counts wrong pixels instead of asserting, so that the caller can add size, direction and
    // scale to one message. Only the glyph's own box is looked at; pixels drawn outside it go
    // unnoticed here.
    int wrong = 0;
    for (int r = 0; r < f.height * s; ++r)
        for (int a = 0; a < f.width * s; ++a) {
            int x = ox + a, y = oy + r;
            // The glyph's top row ends up rightmost: at height 16 and scale 2, r = 0 gives x = ox
            // + 31 and r = 31 gives x = ox.
            if (direction == 1) x = ox + f.height * s - 1 - r, y = oy + a;
            if (direction == 2) y = oy - r;
            if (direction == 3) x = ox + r, y = oy + a;
            // Integer division maps each s by s block of pixels to one font bit: at scale 2, a = 4
            // and a = 5 both read column 2.
            const uint32_t want = f.bit(glyph, a / s, r / s) ? kFg : kBg;
            wrong += c.at(x, y) != want;
        }
    return wrong;
}

// ---- glyph pixels against the file's bits ---------------------------------

TEST(PsfFonts, GlyphPixelsAreTheFileBitsInEveryDirectionAndScale) {
    struct Case {
        int width, height;
    } sizes[] = {{8, 16}, {12, 20}, {16, 32}, {4, 6}, {32, 64}, {5, 9}};
    // The sizes cover rows of one, two and four bytes, with widths 12, 4 and 5 leaving padding
    // bits at the end of each row.
    for (const Case &size : sizes) {
        Fixture f = random_fixture(size.width, size.height, 256, static_cast<uint32_t>(size.width * 100 + size.height));
        Font font = from(psf2_file(f, false));  // no table: code point n is glyph n
        ASSERT_TRUE(font);
        int w = 0, h = 0;
        EXPECT_EQ(kvid_font_measure(font.get(), "ABC", 2, &w, &h), 1);
        // Three characters at scale 2: for the 8x16 font that is 48 wide and 32 high.
        EXPECT_EQ(w, 3 * 2 * size.width);
        EXPECT_EQ(h, 2 * size.height);
        for (int direction = 0; direction < 4; ++direction)
            for (int s : {1, 2}) {
                const int W = size.width * s, H = size.height * s;
                // Room for both glyphs on every side of the corner, since the directions run
                // right, down, left and up. For 8x16 at scale 1 the canvas is 104 square and the
                // corner is at (48, 48), while the text reaches at most 16 pixels from it either
                // way.
                Canvas c(4 * W + 4 * H + 8, 4 * W + 4 * H + 8);
                const int x = 2 * W + 2 * H, y = 2 * W + 2 * H;
                ASSERT_EQ(bmp_put_text(&c.b, font.get(), "AB", x, y, static_cast<int>(kFg), static_cast<int>(kBg),
                                       direction, s),
                          1);
                // 'A' at the corner; 'B' one advance along the direction, or
                // (directions 2 and 3) ending where 'A' begins.
                const int bx = direction == 0 ? x + W : direction == 2 ? x - W : x;
                const int by = direction == 1 ? y + W : direction == 3 ? y - W : y;
                EXPECT_EQ(glyph_mismatches(c, f, 'A', x, y, direction, s), 0)
                    << size.width << "x" << size.height << " direction " << direction << " scale " << s;
                EXPECT_EQ(glyph_mismatches(c, f, 'B', bx, by, direction, s), 0)
                    << size.width << "x" << size.height << " direction " << direction << " scale " << s;
            }
    }
}

TEST(PsfFonts, TransparentColoursKeepWhatIsBelow) {
    Fixture f = random_fixture(12, 10, 256, 3);
    Font font = from(psf2_file(f, false));
    ASSERT_TRUE(font);
    for (int keep_bg = 0; keep_bg < 2; ++keep_bg) {
        Canvas c(40, 20);
        // A colour of -1 draws nothing. The first pass leaves out the foreground and the second
        // the background, so each has its own run over the known fill.
        const int fg = keep_bg ? static_cast<int>(kFg) : -1, bg = keep_bg ? -1 : static_cast<int>(kBg);
        bmp_put_text(&c.b, font.get(), "x", 3, 4, fg, bg, 0, 1);
        int wrong = 0;
        for (int r = 0; r < 10; ++r)
            for (int a = 0; a < 12; ++a) {
                const bool set = f.bit('x', a, r);
                // Set bits show kFg when the background is the kept one and the old fill
                // otherwise; clear bits show the fill or kBg the other way round.
                const uint32_t want = set ? (keep_bg ? kFg : kFill) : (keep_bg ? kFill : kBg);
                wrong += c.at(3 + a, 4 + r) != want;
            }
        EXPECT_EQ(wrong, 0) << (keep_bg ? "background kept" : "foreground kept");
    }
}

// The glyph drawn for each code point, read back from the font whose glyph
// n has n in its first row (two bytes: low, high).
std::vector<int> glyphs_drawn(const kvid_font *font, const std::string &text) {
    int w = 0, h = 0;
    // The canvas is sized by the library's own measure, so a measure that disagreed with the
    // drawing would give a list of the wrong length or content. Only fonts from id_fixture, 16
    // pixels wide, can be read back this way.
    kvid_font_measure(font, text.c_str(), 1, &w, &h);
    std::vector<int> ids;
    // Empty text measures 0 wide, and a bitmap of no width is not worth making: the empty list is
    // the right answer for it, as the last case in Utf8.EdgeCases expects.
    if (w <= 0) return ids;
    Canvas c(w, h);
    // Foreground 1 and background 0, both unlike the canvas fill, so a comparison with 1 gives the
    // font bit. Glyph 5, whose first byte is 00000101, shows 1 at columns 5 and 7 of the first
    // row.
    bmp_put_text(&c.b, font, text.c_str(), 0, 0, 1, 0, 0, 1);
    for (int g = 0; g < w / 16; ++g) {
        int id = 0;
        for (int a = 0; a < 16; ++a) id |= (c.at(16 * g + a, 0) == 1) << (a < 8 ? 7 - a : 15 - (a - 8) + 8);
        ids.push_back(id);
    }
    return ids;
}

// Glyph n's first row holds n; the other rows are random.
Fixture id_fixture(int count) {
    // Three rows of two bytes make 6 bytes per glyph, hence the offset g * 3 * 2 below: glyph 7
    // has its number at byte 42.
    Fixture f = random_fixture(16, 3, count, 9);
    for (int g = 0; g < count; ++g) {
        f.bits[static_cast<size_t>(g) * 3 * 2] = static_cast<uint8_t>(g);
        f.bits[static_cast<size_t>(g) * 3 * 2 + 1] = static_cast<uint8_t>(g >> 8);
    }
    return f;
}

// Glyph 0 is left without any code point, so a 0 in a result would mean that the lookup fell
// through instead of reaching U+FFFD's glyph 1. The single 'e' and 'a' stand beside sequences that
// begin with them, so each lookup has to prefer the sequence only when all of it is there.
TEST(PsfFonts, UnicodeTableAndSequencesPickTheGlyph) {
    Fixture f = id_fixture(40);
    f.singles[1] = {0xFFFD};
    f.singles[2] = {'e'};
    f.singles[3] = {0xE9, 0x1E9};  // two code points, one glyph
    f.singles[4] = {0x20AC};
    f.singles[5] = {0x1F600};
    f.singles[6] = {'e'};  // listed twice: the lower glyph wins
    f.sequences[7] = {'e', 0x301};
    f.sequences[8] = {'e', 0x301, 0x323};  // the longest sequence wins
    f.sequences[9] = {'a', 0x308, 0, 'o', 0x308};
    f.singles[10] = {'a'};
    {
        const Fixture &g = f;
        Font font = from(psf2_file(g, true));
        ASSERT_TRUE(font);
        struct Case {
            std::vector<uint32_t> text;
            std::vector<int> glyphs;
        } cases[] = {
            {{'e'}, {2}},
            {{0xE9, 0x1E9}, {3, 3}},
            {{0x20AC, 0x1F600}, {4, 5}},
            {{'e', 0x301}, {7}},
            {{'e', 0x301, 0x323}, {8}},
            {{'e', 0x301, 'e'}, {7, 2}},
            {{'e', 0x323}, {2, 1}},  // no such sequence: 'e', then the missing mark
            {{'a', 0x308, 'o', 0x308, 'a'}, {9, 9, 10}},
            {{'Z'}, {1}},  // missing: U+FFFD's glyph
        };
        // Text and expected glyphs differ in length where a sequence is used: 'e', U+0301, 'e' is
        // three code points but glyphs {7, 2}, so matching must go on right after the sequence it
        // consumed.
        for (const Case &c : cases) EXPECT_EQ(glyphs_drawn(font.get(), text_of(c.text)), c.glyphs) << text_of(c.text);
    }
}

TEST(PsfFonts, Psf1TableWithSequences) {
    // 512 glyphs set the low bit of the PSF1 mode byte, and glyphs 300 and 301 can only be reached
    // if numbers past 255 survive loading and lookup.
    Fixture f = random_fixture(8, 10, 512, 21);
    f.singles[300] = {0xE9};
    f.sequences[301] = {'e', 0x301};
    f.singles[65] = {'A'};
    f.singles[63] = {'?'};  // no U+FFFD: '?' stands in
    Font font = from(psf1_file(f));
    ASSERT_TRUE(font);
    // Five code points but four glyphs: 'e' with U+0301 is one sequence, and U+4E00 is not in the
    // table. The width is therefore 4 * 8 = 32.
    const std::string text = text_of({0xE9, 'e', 0x301, 'A', 0x4E00});
    int w = 0, h = 0;
    kvid_font_measure(font.get(), text.c_str(), 1, &w, &h);
    EXPECT_EQ(w, 4 * 8);
    EXPECT_EQ(h, 10);
    Canvas c(40, 12);
    bmp_put_text(&c.b, font.get(), text.c_str(), 0, 1, static_cast<int>(kFg), static_cast<int>(kBg), 0, 1);
    const int want[] = {300, 301, 65, 63};
    // Glyphs are compared bit by bit with the fixture, because an 8-pixel font has no room for the
    // numbers glyphs_drawn reads. The text was drawn at y = 1, so the glyphs start there.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(glyph_mismatches(c, f, want[i], 8 * i, 1, 0, 1), 0) << i;
}

TEST(PsfFonts, ReplacementWithoutFffdOrQuestionMarkIsGlyphZero) {
    Fixture f = id_fixture(8);
    f.singles[5] = {'A'};
    Font font = from(psf2_file(f, true));
    ASSERT_TRUE(font);
    // 'B' is in no table entry and neither are U+FFFD and '?', which leaves glyph 0 as the last
    // resort.
    EXPECT_EQ(glyphs_drawn(font.get(), "AB"), (std::vector<int>{5, 0}));
}

// ---- UTF-8 ---------------------------------------------------------------

TEST(Utf8, EdgeCases) {
    Fixture f = id_fixture(64);
    const uint32_t mapped[] = {0xFFFD, 'A', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF, 0xE9};
    // Glyph i + 1 gets mapped[i], so U+FFFD is glyph 1, 'A' glyph 2 and U+00E9 glyph 12. Adding a
    // code point in the middle of the list would shift the numbers in the cases below.
    for (size_t i = 0; i < sizeof mapped / sizeof *mapped; ++i) f.singles[i + 1] = {mapped[i]};
    Font font = from(psf2_file(f, true));
    ASSERT_TRUE(font);
    const int R = 1;  // the replacement glyph
    // A lead byte and the continuation bytes it asks for give one replacement when the result is
    // not allowed, while a byte that cannot lead gives one by itself and so does each continuation
    // after it: E0 80 AF gives one, F5 80 80 80 four. The literal split before "A" is needed
    // because A is a hex digit and would otherwise join the escape.
    struct Case {
        const char *bytes;
        std::vector<int> glyphs;
    } cases[] = {
        {"A", {2}},
        {"\x7F", {3}},
        {"\xC2\x80", {4}},
        {"\xDF\xBF", {5}},
        {"\xE0\xA0\x80", {6}},
        {"\xED\x9F\xBF", {7}},                 // last before the surrogates
        {"\xEE\x80\x80", {8}},                 // first after them
        {"\xEF\xBF\xBF", {9}},
        {"\xF0\x90\x80\x80", {10}},
        {"\xF4\x8F\xBF\xBF", {11}},            // U+10FFFF
        {"\xC3\xA9", {12}},
        {"\xC0\xAF", {R, R}},                  // C0/C1 leads are always overlong; the continuation stray
        {"\xC1\xBF", {R, R}},
        {"\xE0\x80\xAF", {R}},                 // overlong three bytes: one replacement
        {"\xF0\x80\x80\xAF", {R}},             // overlong four bytes
        {"\xED\xA0\x80", {R}},                 // high surrogate
        {"\xED\xBF\xBF", {R}},                 // low surrogate
        {"\xF4\x90\x80\x80", {R}},             // past U+10FFFF
        {"\xF5\x80\x80\x80", {R, R, R, R}},    // no such lead
        {"\xFF", {R}},
        {"\x80", {R}},                         // stray continuation
        {"\xE2\x82", {R}},                     // cut by the end
        {"\xE2\x82" "A", {R, 2}},              // cut by a character, which is kept
        {"\xF0\x90\x80" "\xC3\xA9", {R, 12}},
        {"A\xC3", {2, R}},
        {"", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(glyphs_drawn(font.get(), c.bytes), c.glyphs) << "bytes of case \"" << c.bytes << "\"";
}

TEST(Utf8, NothingIsReadPastTheTerminator) {
    // A cut sequence as the last bytes before an unreadable page.
    const long page = sysconf(_SC_PAGESIZE);
    // Two pages, of which the second is made unreadable, and the text placed so that its
    // terminator is the last readable byte. F0 announces three more bytes; a decoder that fetched
    // them without looking for the NUL would crash the test.
    uint8_t *two = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, page, PROT_NONE), 0);
    char *text = reinterpret_cast<char *>(two + page - 3);
    memcpy(text, "A\xF0", 3);  // with its NUL, the page's last byte
    Fixture f = id_fixture(4);
    f.singles[1] = {0xFFFD};
    f.singles[2] = {'A'};
    Font font = from(psf2_file(f, true));
    ASSERT_TRUE(font);
    // The cut F0 becomes one replacement, glyph 1, after 'A', glyph 2.
    EXPECT_EQ(glyphs_drawn(font.get(), text), (std::vector<int>{2, 1}));
    munmap(two, 2 * page);
}

// ---- loading -----------------------------------------------------------------

TEST(PsfFonts, DamagedFilesAreRefusedWithAReason) {
    const Fixture f = random_fixture(8, 16, 256, 5);
    const Bytes good = psf2_file(f, true), good1 = psf1_file(f);
    // Takes its bytes by value, so the good file stays whole for the next case, and overwrites
    // four of them at an offset, low byte first. A file too short for the write comes back
    // unchanged.
    auto with = [&](Bytes b, size_t at, uint32_t v) {
        const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 24)};
        if (b.size() >= at + 4) std::copy(le, le + 4, b.begin() + static_cast<long>(at));
        return b;
    };
    // Each case breaks one thing in a file that is otherwise good, so that the reason given is the
    // one meant. The good file holds 256 glyphs of 16 bytes after a 32-byte header; "glyphs cut"
    // keeps 255 of them and so ends exactly one glyph short.
    struct Case {
        const char *what;
        Bytes bytes;
        const char *why;
    } cases[] = {
        {"empty", {}, "NOT A PSF FONT"},
        {"bad magic", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, "NOT A PSF FONT"},
        {"header cut", Bytes(good.begin(), good.begin() + 20), "NOT A PSF FONT"},
        {"header size past the end", with(good, 8, 1u << 30), "DAMAGED PSF HEADER"},
        {"glyphs cut", Bytes(good.begin(), good.begin() + 32 + 255 * 16), "FILE TOO SHORT FOR ITS GLYPHS"},
        {"zero width", with(good, 28, 0), "UNSUPPORTED GLYPH SIZE OR COUNT"},
        {"65 wide", with(good, 28, 65), "UNSUPPORTED GLYPH SIZE OR COUNT"},
        {"zero glyphs", with(good, 16, 0), "UNSUPPORTED GLYPH SIZE OR COUNT"},
        {"four billion glyphs", with(good, 16, 0xFFFFFFFFu), "UNSUPPORTED GLYPH SIZE OR COUNT"},
        {"glyph bytes less than its rows", with(good, 20, 15), "FILE TOO SHORT FOR ITS GLYPHS"},
        {"huge glyph bytes", with(good, 20, 0xFFFFFFF0u), "FILE TOO SHORT FOR ITS GLYPHS"},
        {"PSF1 cut", Bytes(good1.begin(), good1.begin() + 100), "FILE TOO SHORT FOR ITS GLYPHS"},
        {"PSF1 zero height", Bytes{0x36, 0x04, 0, 0}, "UNSUPPORTED GLYPH SIZE OR COUNT"},
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        Font font(kvid_font_psf_from_memory(c.bytes.data(), c.bytes.size()));
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(font) << c.what;
        // The whole output is compared, so a refusal must say exactly one line. "(memory)" stands
        // where a path would, and the function named is kvid_font_load_psf although the memory
        // loader was called.
        EXPECT_EQ(said, std::string("kvid ERROR: (kvid_font_load_psf) (memory): ") + c.why + "\n") << c.what;
    }
    // A table cut short still gives the glyphs it lists.
    Fixture t = id_fixture(8);
    t.singles[3] = {'A'};
    t.singles[4] = {'B'};
    // Glyphs without code points still have their end mark, so this table is FF FF FF, 'A' FF, 'B'
    // FF, FF FF FF: ten bytes, the last three being the end marks of glyphs 5, 6 and 7.
    Bytes cut = psf2_file(t, true);
    cut.resize(cut.size() - 3);  // B's entry and the ends
    Font font = from(cut);
    ASSERT_TRUE(font);
    EXPECT_EQ(glyphs_drawn(font.get(), "A"), (std::vector<int>{3}));
    // A null pointer is refused whatever length comes with it.
    EXPECT_EQ(kvid_font_psf_from_memory(nullptr, 10), nullptr);
}

TEST(PsfFonts, FilesPlainAndGzipped) {
    Fixture f = id_fixture(8);
    f.singles[3] = {0xE9};
    const Bytes plain = psf2_file(f, true);
    const std::string path = temp_file("plain.psf", plain);
    Font font(kvid_font_load_psf(path.c_str()));
    ASSERT_TRUE(font);
    EXPECT_EQ(glyphs_drawn(font.get(), "\xC3\xA9"), (std::vector<int>{3}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_font_load_psf("/nonexistent/font.psf"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kvid ERROR: (kvid_font_load_psf) CANNOT OPEN /nonexistent/font.psf\n");

    const std::string gz = kvid_test::Device::directory() + "/font.psf.gz";
#ifdef KVID_TEST_ZLIB
    gzFile out = gzopen(gz.c_str(), "wb");
    ASSERT_TRUE(out);
    gzwrite(out, plain.data(), static_cast<unsigned>(plain.size()));
    // gzclose writes out what is still buffered, so it must come before the font is loaded.
    gzclose(out);
    Font zipped(kvid_font_load_psf(gz.c_str()));
    ASSERT_TRUE(zipped);
    EXPECT_EQ(glyphs_drawn(zipped.get(), "\xC3\xA9"), (std::vector<int>{3}));
#else
    // Ten bytes of gzip header with no data behind them are enough, because the refusal is
    // expected without anything being unpacked.
    temp_file("font.psf.gz", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_font_load_psf(gz.c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kvid ERROR: (kvid_font_load_psf) " + gz + ": GZIP FILES NEED ZLIB, NOT BUILT IN\n");
#endif
}

// A Debian console font (console-setup-linux): the glyphs drawn for
// accented letters and symbols are the file's bits, found through the
// file's own Unicode table as read here.
TEST(PsfFonts, DebianConsoleFont) {
    const char *path = "/usr/share/consolefonts/Lat15-Terminus32x16.psf.gz";
    if (access(path, R_OK) != 0) GTEST_SKIP() << path << " is absent (Debian package console-setup-linux)";
#ifndef KVID_TEST_ZLIB
    GTEST_SKIP() << "built without zlib: the gzipped font cannot be read";
#else
    Bytes file;
    gzFile in = gzopen(path, "rb");
    ASSERT_TRUE(in);
    uint8_t chunk[65536];
    int n;
    while ((n = gzread(in, chunk, sizeof chunk)) > 0) file.insert(file.end(), chunk, chunk + n);
    gzclose(in);
    // Reads a 32-bit field low byte first. The last byte is made unsigned before the shift by 24,
    // since as an int a value of 0x80 or more would run into the sign bit.
    auto le = [&](size_t at) { return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24; };
    ASSERT_EQ(le(0), 0x864AB572u);
    const uint32_t header = le(8), count = le(16), charsize = le(20), height = le(24), width = le(28);
    ASSERT_EQ(width, 16u);
    ASSERT_EQ(height, 32u);
    // The table: per glyph UTF-8 code points up to 0xFF (sequences after 0xFE skipped).
    std::map<uint32_t, uint32_t> glyph_of;
    // The table follows the last glyph. Multiplying as size_t keeps the product from being cut to
    // 32 bits.
    size_t p = header + size_t{charsize} * count;
    for (uint32_t g = 0; g < count && p < file.size(); ++g) {
        // Reset for each glyph: after the first 0xFE, the rest of that glyph's entry up to 0xFF
        // belongs to sequences and is decoded only to step over it.
        bool seq = false;
        while (p < file.size() && file[p] != 0xFF) {
            if (file[p] == 0xFE) {
                seq = true, ++p;
                continue;
            }
            // The lead byte tells how many bytes follow and which of its own bits count: for C3 A9
            // one byte follows, C3 & 0x1F is 3, and 3 << 6 | 0x29 gives U+00E9.
            uint32_t c = file[p], more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
            for (uint32_t i = 0; i < more; ++i) c = c << 6 | (file[++p] & 0x3F);
            ++p;
            // emplace keeps the entry already there, so the lowest glyph wins for a code point
            // listed twice, the same rule UnicodeTableAndSequencesPickTheGlyph expects of the
            // library.
            if (!seq) glyph_of.emplace(c, g);
        }
        ++p;
    }
    Font font(kvid_font_load_psf(path));
    ASSERT_TRUE(font);
    const std::vector<uint32_t> text = {'G', 0xFC, 0xDF, 'e', 0xE9, 0xB0, 0x20AC, 0xB1, 0xBD, 0xA9};
    Canvas c(16 * static_cast<int>(text.size()), 32);
    bmp_put_text(&c.b, font.get(), text_of(text).c_str(), 0, 0, static_cast<int>(kFg), static_cast<int>(kBg), 0, 1);
    for (size_t i = 0; i < text.size(); ++i) {
        // Checked before the lookup below, because operator[] on a map would add a missing code
        // point as glyph 0 and compare against the wrong picture.
        ASSERT_TRUE(glyph_of.count(text[i])) << "U+" << std::hex << text[i] << " is not in the font";
        const uint8_t *glyph = &file[header + size_t{charsize} * glyph_of[text[i]]];
        int wrong = 0;
        for (int r = 0; r < 32; ++r)
            for (int a = 0; a < 16; ++a)
                wrong += c.at(16 * static_cast<int>(i) + a, r) != (((glyph[2 * r + a / 8] >> (7 - a % 8)) & 1) ? kFg : kBg);
        EXPECT_EQ(wrong, 0) << "U+" << std::hex << text[i];
    }
#endif
}

// ---- on the screen ---------------------------------------------------------

TEST(FontText, NotInitialisedAndNullArguments) {
    // A zeroed record counts as not initialised; the null record must give the same message and
    // result.
    kvid fb{};
    Fixture f = random_fixture(8, 8, 256, 1);
    Font font = from(psf2_file(f, false));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_put_text(&fb, font.get(), "x", 0, 0, 1, 0, 0, 1), 0);
    EXPECT_EQ(kvid_put_text(nullptr, font.get(), "x", 0, 0, 1, 0, 0, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kvid ERROR: (kvid_put_text) FB NOT INITIALIZED\nkvid ERROR: (kvid_put_text) FB NOT INITIALIZED\n");
    // Both start at 5, so that the zeros checked below must have been written by the call. A null
    // font fails with result 0, while scale 0 succeeds with a size of nothing.
    int w = 5, h = 5;
    EXPECT_EQ(kvid_font_measure(nullptr, "x", 1, &w, &h), 0);
    EXPECT_EQ(w + h, 0);
    EXPECT_EQ(kvid_font_measure(font.get(), "x", 0, &w, &h), 1);
    EXPECT_EQ(w + h, 0);
    Canvas c(8, 8);
    EXPECT_EQ(bmp_put_text(&c.b, nullptr, "x", 0, 0, 1, 0, 0, 1), 0);
    EXPECT_EQ(bmp_put_text(&c.b, font.get(), nullptr, 0, 0, 1, 0, 0, 1), 0);
    kvid_font_free(nullptr);
}

// A caller's own put_pixel sees every pixel of the text, in order.
std::vector<std::pair<int, int>> *g_seen;
// The slot is a plain function pointer and cannot carry a capture, so the list is reached through
// g_seen, which must point to a live vector before anything is drawn. It stores with the 32-bit
// writer and so fits only a 32 bpp screen.
int seeing_writer(kvid *fb, int x, int y, uint32_t v) {
    g_seen->push_back({x, y});
    return kvid_put_pixel_32bit(fb, x, y, v);
}

TEST(FontText, CallersOwnSlotSeesEveryPixel) {
    kvid_test::TwinMode m;
    m.bpp = 32, m.xres = m.xres_virtual = 64, m.yres = 20, m.yres_virtual = 20;
    kvid_test::MemScreen screen(m, 1);
    std::vector<std::pair<int, int>> seen;
    g_seen = &seen;
    screen.fb.put_pixel = seeing_writer;
    Fixture f = random_fixture(12, 10, 256, 2);
    Font font = from(psf2_file(f, false));
    EXPECT_EQ(kvid_put_text(&screen.fb, font.get(), "ab", 3, 4, 1, 2, 0, 1), 1);
    // Two glyphs of 12 by 10 give 240 calls, one for each pixel, background included. Entry 120 is
    // therefore the first pixel of the second glyph, at x = 3 + 12 = 15.
    ASSERT_EQ(seen.size(), 2u * 12 * 10);
    // Glyph by glyph, row by row, left to right.
    EXPECT_EQ(seen[0], std::make_pair(3, 4));
    EXPECT_EQ(seen[11], std::make_pair(14, 4));
    EXPECT_EQ(seen[12], std::make_pair(3, 5));
    EXPECT_EQ(seen[120], std::make_pair(15, 4));
    seen.clear();
    EXPECT_EQ(kvid_put_string(&screen.fb, "ab", 3, 4, 1, 2, 0, 1), 1);
    // kvid_put_string takes no font and draws 8x8 characters: two of them make 128 pixels.
    EXPECT_EQ(seen.size(), 2u * 64);
}

// Gives the index of the first differing byte, -1 for equal buffers and 0 for buffers of different
// size. A failed assertion then prints one number instead of two whole screens.
long first_difference(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

// One time in five -1, one time in five a value with the top bit set (negative as an int),
// otherwise a value that is not negative. The negative ones check that both paths agree on what
// counts as transparent.
int colour(std::mt19937 &rng) {
    switch (rng() % 5) {
        case 0: return -1;
        case 1: return static_cast<int>(rng() | 0x80000000u);
        default: return static_cast<int>(rng() & 0x7FFFFFFF);
    }
}

// Text of n code points picked from a list (some missing from the fonts,
// some not UTF-8 at all).
std::string random_text(std::mt19937 &rng) {
    // The 'e' with U+0301 is a single piece, so that the sequence given to glyph 202 below really
    // occurs; FF is never valid UTF-8. The % 10 in the loop must match the number of pieces, and
    // zero pieces give an empty text.
    static const char *const pieces[] = {"A", "g", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "e\xCC\x81", "W", "|"};
    std::string t;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) t += pieces[rng() % 10];
    return t;
}

#ifdef KVID_TEST_FREETYPE
constexpr const char *kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#endif

// Fast paths against the pixel-by-pixel path: the same calls on twin
// screens, one with the library's slots and one with forwarding slots,
// leave the same bytes and results, in random modes at every depth; most
// texts at scale 1 inside the page, where the blits work.
TEST(FontText, FastPathsMatchPixelByPixel) {
    // The 8-wide font has no table and the 12-wide one has, so both ways of finding a glyph are
    // drawn, for one-byte and two-byte rows.
    Fixture f16 = random_fixture(8, 16, 256, 31), f12 = random_fixture(12, 20, 256, 32);
    f12.singles['A'] = {'A'}, f12.singles[200] = {0xE9}, f12.singles[201] = {0xFFFD};
    f12.sequences[202] = {'e', 0x301};
    Font psf8(from(psf2_file(f16, false))), psf12(from(psf2_file(f12, true)));
    // Borrowed pointers: the Font objects declared in this test own the fonts and outlive every
    // draw.
    std::vector<const kvid_font *> fonts{psf8.get(), psf12.get()};
#ifdef KVID_TEST_FREETYPE
    // An absent file leaves ttf empty and out of the list. The list length then differs between
    // machines, and so do the fonts the same random numbers pick.
    Font ttf(access(kDejaVu, R_OK) == 0 ? kvid_font_load_ttf(kDejaVu, 13) : nullptr);
    if (ttf) fonts.push_back(ttf.get());
#endif
    std::mt19937 rng(77);
    for (int i = 0; i < 300; ++i) {
        kvid_test::TwinMode m = kvid_test::random_mode(rng);
        if (i % 2) m.xres = m.xres_virtual = 40 + rng() % 40, m.xoffset = 0;  // room for whole glyphs
        m.yres = m.yres < 24 ? 24 : m.yres;
        // yres may just have been raised to 24, so the virtual height has to follow: with yoffset
        // 10 it becomes at least 34, or the visible page would run past the virtual area.
        m.yres_virtual = m.yres_virtual < m.yres + m.yoffset ? m.yres + m.yoffset : m.yres_virtual;
        kvid_test::TwinScreens t(m, static_cast<uint32_t>(rng()));
        // Both records get the same palette, as blending at 8 bpp reads colours from it.
        // Multiplying by 257 spreads an 8-bit value over 16 bits: 0xAB becomes 0xABAB.
        for (kvid *fb : {&t.fast.fb, &t.slow.fb})
            for (int e = 0; e < 256; ++e) fb->red[e] = static_cast<uint16_t>(e * 257), fb->green[e] = static_cast<uint16_t>((255 - e) * 257),
                                          fb->blue[e] = static_cast<uint16_t>((e * 7 % 256) * 257);
        const uint32_t seed = static_cast<uint32_t>(rng());
        auto draw = [&](kvid &fb) {
            // The generator is started afresh from the same seed inside draw, so both twins get
            // identical calls; sharing one generator would give the second screen other texts and
            // places.
            std::mt19937 r(seed);
            // Folding the results in base 3 keeps every call's 0 or 1 at its own place, so equal
            // totals mean that the calls agreed one by one, not merely in number.
            long result = 0;
            for (int n = 0; n < 6; ++n) {
                const bool inside = r() % 4 != 0;
                const int x = inside ? static_cast<int>(r() % 30) : static_cast<int>(r() % 200) - 100;
                const int y = inside ? static_cast<int>(r() % 20) : static_cast<int>(r() % 100) - 50;
                const int fg = colour(r), bg = colour(r);
                // Direction can be 4, which is past the four known ones, and scale below can be 0.
                // No particular outcome is expected for these, only the same one on both screens.
                const int direction = r() % 3 ? 0 : static_cast<int>(r() % 5);
                const int scale = r() % 4 ? 1 : static_cast<int>(r() % 3);
                const std::string text = random_text(r);
                switch (r() % 4) {
                    case 0: result = result * 3 + kvid_put_ascii(&fb, static_cast<int>(r() % 256), x, y, fg, bg, direction, scale); break;
                    case 1: result = result * 3 + kvid_put_string(&fb, text.c_str(), x, y, fg, bg, direction, scale); break;
                    default:
                        result = result * 3 + kvid_put_text(&fb, fonts[r() % fonts.size()], text.c_str(), x, y, fg, bg, direction, scale);
                }
            }
            return result;
        };
        ASSERT_EQ(draw(t.fast.fb), draw(t.slow.fb)) << m.describe();
        ASSERT_EQ(first_difference(t.fast.bytes(), t.slow.bytes()), -1) << m.describe() << " seed " << seed;
    }
}

// The same for bitmaps, through bmp_put_text.
int forwarding_bmp_writer(bmp *b, int x, int y, uint32_t v) {
    // Stores exactly what the library's writer for the depth stores, but is a different function,
    // so a bitmap with it in its slot is drawn pixel by pixel.
    switch (b->bpp) {
        case 1: return bmp_put_pixel__1bit(b, x, y, v);
        case 4: return bmp_put_pixel__4bit(b, x, y, v);
        case 8: return bmp_put_pixel__8bit(b, x, y, v);
        case 16: return bmp_put_pixel_16bit(b, x, y, v);
        case 24: return bmp_put_pixel_24bit(b, x, y, v);
        default: return bmp_put_pixel_32bit(b, x, y, v);
    }
}

TEST(FontText, BitmapFastPathsMatchPixelByPixel) {
    Fixture f = random_fixture(12, 14, 256, 41);
    Font font(from(psf2_file(f, false)));
    std::mt19937 rng(5);
    for (int bpp : {1, 4, 8, 16, 24, 32})
        for (int i = 0; i < 20; ++i) {
            bmp a{}, b{};
            const int w = 20 + static_cast<int>(rng() % 60), h = 10 + static_cast<int>(rng() % 30);
            bmp_init(&a, w, h, bpp);
            bmp_init(&b, w, h, bpp);
            // Every byte of the image, row padding included, starts equal and random, so the
            // memcmp below also catches stray writes into padding or into neighbouring pixels that
            // share a byte at 1 and 4 bpp.
            for (uint32_t k = 0; k < a.image_size; ++k) a.image[k] = b.image[k] = static_cast<uint8_t>(rng());
            // Set after bmp_init, which fills in the slots. Only b is changed; a keeps the
            // library's own writer.
            b.put_pixel = forwarding_bmp_writer;
            // From -20 to 59 across and -20 to 29 down on bitmaps as small as 20 by 10, so texts
            // are cut at every edge or miss the bitmap altogether.
            const int x = static_cast<int>(rng() % 80) - 20, y = static_cast<int>(rng() % 50) - 20;
            const int fg = colour(rng), bg = colour(rng), direction = static_cast<int>(rng() % 4), scale = 1 + rng() % 2;
            const std::string text = random_text(rng);
            EXPECT_EQ(bmp_put_text(&a, font.get(), text.c_str(), x, y, fg, bg, direction, scale),
                      bmp_put_text(&b, font.get(), text.c_str(), x, y, fg, bg, direction, scale));
            EXPECT_EQ(memcmp(a.image, b.image, a.image_size), 0) << bpp << " bpp, case " << i;
            bmp_free(&a);
            bmp_free(&b);
        }
}

#ifdef KVID_TEST_FREETYPE
// The blend, written out: a coverage a of FreeType's own rendering of a
// glyph (FT_Load_Glyph with FT_LOAD_RENDER) puts, for each of red, green
// and blue in 8 bits, (fg * a + below * (255 - a) + 127) / 255 over the
// pixel below; a = 0 leaves it, a = 255 writes fg. Channels are read from
// pixel values by the depth's layout (15 and 16 bits: the channel's bits
// at the top of the byte, their top bits repeated below), written with the
// record's make_rgb; at 8 bpp read from the record's palette, written as
// its nearest entry (least squared distance, lowest index first). Glyphs
// sit on a baseline at the rounded-up ascender, each pen step the advance
// rounded to a pixel.
struct Model {
    kvid &fb;
    std::vector<uint32_t> px;  // the visible pixels, as get_pixel reads them
    int w, h;
    // Copies the visible page when constructed, so memory and palette must be filled before and
    // the text drawn after. From then on px changes only through blend, while the palette and
    // layout are still read from the live record.
    explicit Model(kvid &f) : fb(f), w(static_cast<int>(f.var.xres)), h(static_cast<int>(f.var.yres)) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) px.push_back(fb.get_pixel(&fb, x, y));
    }
    void rgb(uint32_t v, int *c) const {
        if (fb.var.bits_per_pixel == 8) {
            c[0] = fb.red[v & 255] >> 8, c[1] = fb.green[v & 255] >> 8, c[2] = fb.blue[v & 255] >> 8;
            return;
        }
        const fb_bitfield *f[3] = {&fb.var.red, &fb.var.green, &fb.var.blue};
        for (int i = 0; i < 3; ++i) {
            // Five bits 10110 (22) give top = 176, and 176 >> 5 = 5 fills the low bits, making
            // 181. Full scale 31 becomes 255 and 0 stays 0; an 8-bit channel comes out unchanged.
            const uint32_t bits = (v >> f[i]->offset) & ((1u << f[i]->length) - 1);
            const uint32_t top = bits << (8 - f[i]->length);
            c[i] = static_cast<int>(top | top >> f[i]->length);
        }
    }
    uint32_t value(const int *c) const {
        if (fb.var.bits_per_pixel != 8) return fb.make_rgb(&fb, c[0], c[1], c[2]);
        uint32_t best = 0;
        // Higher than any possible distance, which is at most 3 * 255 * 255 = 195075, so entry 0
        // is always taken first. The strict comparison below then keeps the lowest index among
        // equals.
        int best_d = 1 << 30;
        for (int e = 0; e < 256; ++e) {
            const int dr = (fb.red[e] >> 8) - c[0], dg = (fb.green[e] >> 8) - c[1], db = (fb.blue[e] >> 8) - c[2];
            if (dr * dr + dg * dg + db * db < best_d) best_d = dr * dr + dg * dg + db * db, best = static_cast<uint32_t>(e);
        }
        return best;
    }
    void blend(int x, int y, unsigned a, uint32_t fg) {
        // Coverage 0 must leave the pixel value itself: reading and rewriting the colour could
        // change it, for instance at 8 bpp to a lower palette entry of the same colour. Full
        // coverage stores fg directly for the same reason.
        if (x < 0 || y < 0 || x >= w || y >= h || a == 0) return;
        uint32_t &p = px[static_cast<size_t>(y) * w + x];
        if (a == 255) {
            p = fg;
            return;
        }
        int f[3], d[3], o[3];
        rgb(fg, f);
        rgb(p, d);
        // Adding 127 before dividing rounds to the nearest value: fg 200 over 100 at coverage 128
        // is (25600 + 12700 + 127) / 255 = 150.
        for (int i = 0; i < 3; ++i) o[i] = static_cast<int>((f[i] * a + d[i] * (255 - a) + 127) / 255);
        p = value(o);
    }
};

TEST(ScalableFonts, BlendIsTheCoverageFormulaAtEveryDepth) {
    if (access(kDejaVu, R_OK) != 0) GTEST_SKIP() << kDejaVu << " is absent (Debian package fonts-dejavu-core)";
    FT_Library lib;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    ASSERT_EQ(FT_New_Face(lib, kDejaVu, 0, &face), 0);
    ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, 20), 0);
    Font font(kvid_font_load_ttf(kDejaVu, 20));
    ASSERT_TRUE(font);
    // FreeType gives these metrics in 64ths of a pixel. Adding 63 before the shift rounds up, so
    // 1180 (18.4 pixels) becomes 19. The descender below is negative, and its plain shift rounds
    // away from the baseline: -300 becomes -5.
    const int ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    int mw = 0, mh = 0;
    kvid_font_measure(font.get(), "A", 1, &mw, &mh);
    EXPECT_EQ(mh, ascender - static_cast<int>(face->size->metrics.descender >> 6));
    // Covers accented letters, a symbol and the space, which has an advance but no pixels. The
    // model moves the pen by advances alone, so 'A' next to 'V' also checks that the library
    // applies no kerning.
    const std::vector<uint32_t> text = {'G', 0xFC, 0xDF, 'e', ',', ' ', 'c', 'a', 'f', 0xE9, ' ', 0x2713, ' ', 0x20AC, 'W', 'A', 'V', 0xBD};
    struct Depth {
        uint32_t bpp;
        bool rgb555;
    } depths[] = {{32, false}, {24, false}, {16, false}, {15, false}, {16, true}, {8, false}};
    int ran = 0;
    for (const Depth &d : depths) {
        kvid_test::Mode mode;
        mode.xres = 320, mode.yres = 40, mode.bpp = d.bpp, mode.rgb555 = d.rgb555;
        kvid_test::DeviceRecord rec(mode);
        if (!rec.ok() || !rec.up()) continue;  // a real driver may lack the depth
        ++ran;
        kvid &fb = rec.fb;
        std::mt19937 rng(d.bpp);
        uint8_t *mem = fb.mem;
        // All of the memory gets random bytes, not a flat colour, so each partly covered pixel
        // blends over a different value.
        for (size_t i = 0; i < fb.fix.smem_len; ++i) mem[i] = static_cast<uint8_t>(rng());
        for (int e = 0; e < 256; ++e)
            fb.red[e] = static_cast<uint16_t>(rng()), fb.green[e] = static_cast<uint16_t>(rng()), fb.blue[e] = static_cast<uint16_t>(rng());
        const uint32_t fg = d.bpp == 8 ? 77 : fb.make_rgb(&fb, 250, 180, 20);
        Model model(fb);
        // Both the model and the screen keep the first pass, so the second blends over text
        // already there and the edges get heavier. The model must not be rebuilt between the
        // passes.
        for (int pass = 0; pass < 2; ++pass) {  // the second time from the cache
            int pen = 4;
            for (uint32_t c : text) {
                FT_UInt index = FT_Get_Char_Index(face, c);
                // Index 0 means that the face lacks the character; the model then takes U+FFFD, as
                // the library is expected to.
                if (!index) index = FT_Get_Char_Index(face, 0xFFFD);
                ASSERT_EQ(FT_Load_Glyph(face, index, FT_LOAD_RENDER), 0);
                // The bitmap belongs to the face's single glyph slot, so this reference holds only
                // until the next FT_Load_Glyph.
                const FT_Bitmap &bm = face->glyph->bitmap;
                for (unsigned r = 0; r < bm.rows; ++r)
                    for (unsigned i = 0; i < bm.width; ++i)
                        model.blend(pen + face->glyph->bitmap_left + static_cast<int>(i),
                                    2 + ascender - face->glyph->bitmap_top + static_cast<int>(r), bm.buffer[r * bm.pitch + i], fg);
                // Adding 32 rounds to the nearest pixel: an advance of 740 64ths (11.56 pixels)
                // moves the pen by 12. Rounding at each step, not at the end, is what places the
                // later glyphs.
                pen += static_cast<int>((face->glyph->advance.x + 32) >> 6);
            }
            EXPECT_EQ(kvid_put_text(&fb, font.get(), text_of(text).c_str(), 4, 2, static_cast<int>(fg), -1, 0, 1), 1);
            int wrong = 0;
            for (int y = 0; y < model.h; ++y)
                for (int x = 0; x < model.w; ++x)
                    if (fb.get_pixel(&fb, x, y) != model.px[static_cast<size_t>(y) * model.w + x] && wrong++ < 3)
                        ADD_FAILURE() << d.bpp << " bpp (pass " << pass << "): pixel " << x << "," << y << " is "
                                      << fb.get_pixel(&fb, x, y) << ", not " << model.px[static_cast<size_t>(y) * model.w + x];
            // The loop above describes only the first three wrong pixels, but wrong goes on
            // counting, so this gives the total.
            EXPECT_EQ(wrong, 0) << d.bpp << (d.rgb555 ? " (5-5-5)" : "") << " bpp";
        }
    }
    // The face goes before the library that made it.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    if (!ran) GTEST_SKIP() << "the device takes none of these depths";
}

TEST(ScalableFonts, LoadFailures) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kvid_font_load_ttf("/nonexistent.ttf", 12), nullptr);
    // Size 0 must be refused with the same message whether or not the DejaVu file is installed, so
    // this case needs no skip.
    EXPECT_EQ(kvid_font_load_ttf(kDejaVu, 0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kvid ERROR: (kvid_font_load_ttf) /nonexistent.ttf: NOT A FONT FREETYPE READS\n"
              "kvid ERROR: (kvid_font_load_ttf) NO FILE OR SIZE OUT OF RANGE\n");
}
#else
TEST(ScalableFonts, ReportedUnavailableWithoutFreeType) {
    ::testing::internal::CaptureStderr();
    // The function exists in this build as well; it returns null and says why, even for a path
    // that may be present.
    EXPECT_EQ(kvid_font_load_ttf("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 12), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kvid ERROR: (kvid_font_load_ttf) NOT AVAILABLE: BUILT WITHOUT FREETYPE\n");
}
#endif

// ---- kvid-text with a font ---------------------------------------------------

kvid_test::Run text_tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kvid_test::tool("kvid-text")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvid_test::run(argv);
}

uint32_t pixel(kvid_test::Device &dev, int x, int y) {
    // Mode and layout are read again on each call, because the tool run in between may have
    // changed or panned the screen. Only depths of whole bytes work here, as the pixel's place and
    // size come from bits_per_pixel / 8.
    const fb_var_screeninfo var = dev.var();
    const fb_fix_screeninfo fix = dev.fix();
    const uint8_t *at = dev.memory() + (static_cast<size_t>(y) + var.yoffset) * fix.line_length +
                        (static_cast<size_t>(x) + var.xoffset) * (var.bits_per_pixel / 8);
    uint32_t v = 0;
    memcpy(&v, at, var.bits_per_pixel / 8);
    return v;
}

// A fixture font written here (the kernel guests have no fonts).
TEST(TextToolFonts, DrawsUtf8InAConsoleFontAtEachDepth) {
    Fixture f = random_fixture(12, 18, 256, 51);
    f.singles['G'] = {'G'};
    f.singles[200] = {0xFC};
    f.singles[201] = {0x2713};
    f.singles[202] = {0xFFFD};
    const std::string path = temp_file("tool.psf", psf2_file(f, true));
    const std::vector<uint32_t> text = {'G', 0xFC, 0x2713, 'x'};
    // 'x' is not in the table, so glyph 202, listed for U+FFFD, is expected in its place.
    const int glyphs[] = {'G', 200, 201, 202};
    int ran = 0;
    for (uint32_t bpp : {8u, 16u, 32u}) {
        kvid_test::Mode mode;
        mode.xres = 96, mode.yres = 40, mode.bpp = bpp, mode.layout = kvid_test::Layout::Kernel;
        kvid_test::Device dev(mode);
        if (!dev.ok()) continue;
        ++ran;
        kvid_test::Run r = text_tool({"--psf=" + path, "/dev/fb0", text_of(text), "5", "7", "1", "1"});
        // The tool ends with status 1 here and also in the failing runs of the next test, so it is
        // the output that tells success from failure.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Successfully initialize /dev/fb0\n");
        EXPECT_EQ(r.err, "");
        // Cleared: black is 0 here at every depth; white is what a set bit shows.
        uint32_t fg = 0;
        // The foreground value depends on the depth, so it is taken from the screen at the first
        // set bit of 'G' that is not black. If no set bit shows anything, fg stays 0 and the
        // assertion below stops the test.
        for (int r0 = 0; r0 < 18 && !fg; ++r0)
            for (int a = 0; a < 12 && !fg; ++a)
                if (f.bit('G', a, r0)) fg = pixel(dev, 5 + a, 7 + r0);
        ASSERT_NE(fg, 0u) << bpp;
        int wrong = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 96; ++x) {
                const int g = (x - 5) / 12, a = (x - 5) % 12, r0 = y - 7;
                // Must be tested before f.bit is called: left of the text, x - 5 is negative and
                // the division rounds towards zero, so x = 3 gives g = 0 but a = -2. Inside, x =
                // 17 gives g = 1 and a = 0.
                const bool in = x >= 5 && g < 4 && r0 >= 0 && r0 < 18;
                const uint32_t want = in && f.bit(glyphs[g], a, r0) ? fg : 0;
                wrong += pixel(dev, x, y) != want;
            }
        EXPECT_EQ(wrong, 0) << bpp << " bpp";
    }
    if (!ran) GTEST_SKIP() << "the device takes none of these modes";
}

TEST(TextToolFonts, OptionsKeepTheSixArgumentsAndTheUsage) {
    kvid_test::Device dev;
    NEED_MODE(dev);
    // A known byte everywhere, visible or not, so the loop after the failed font load can prove
    // that the tool wrote nothing to the device.
    memset(dev.memory(), 0x5A, dev.memory_size());
    // Five arguments after the options: the usage, as without them.
    kvid_test::Run r = text_tool({"--psf=/x.psf", "--size=12", "/dev/fb0", "hi", "1", "2", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid params, please use: " + kvid_test::tool("kvid-text") + " [/dev/fb_dev] [text to show]");
    // A font that cannot be loaded: said before the device is touched.
    r = text_tool({"--psf=/nonexistent.psf", "/dev/fb0", "hi", "1", "2", "1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed to load font /nonexistent.psf\n");
    EXPECT_EQ(r.err, "kvid ERROR: (kvid_font_load_psf) CANNOT OPEN /nonexistent.psf\n");
    for (size_t i = 0; i < dev.memory_size(); ++i) ASSERT_EQ(dev.memory()[i], 0x5A) << i;
#ifdef KVID_TEST_FREETYPE
    // A plain return, not a skip: the checks above have already run and should count as passed.
    if (access(kDejaVu, R_OK) != 0) return;
    r = text_tool({std::string("--ttf=") + kDejaVu, "--size=20", "/dev/fb0", "Grüße ✓", "2", "2", "1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Successfully initialize /dev/fb0\n");
    size_t lit = 0;
    for (size_t i = 0; i < dev.memory_size(); ++i) lit += dev.memory()[i] != 0;
    EXPECT_GT(lit, 100u);
#endif
}

}  // namespace
