// BMP headers as real files have them: the 40-byte info header and its V2
// to V5 successors, the OS/2 12-byte header, bitfield masks, RLE8 and RLE4.
//
// A BMP file is outside input. The header is read once, every size is
// derived with checked arithmetic, and the file is refused with its reason
// before anything is allocated when the header disagrees with itself or
// with the file's length. The decoders never write outside the row they
// are given, whatever the file's codes say.
#include "bmp_layout.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "bitmaps.h"
#include "messages.h"

namespace kvid_internal {

namespace {

constexpr uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;
// The most header bytes used: the file header, a V5 info header and, after a
// 40-byte info header, four mask words.
constexpr size_t kHeadBytes = 14 + 124 + 16;
// A compressed picture may describe more pixels than its data holds (runs,
// skips, an early end), but not without bound: its storage and row table at
// most this much beyond 256 bytes per byte of data.
constexpr uint64_t kCompressedSlack = uint64_t{4} << 20;

uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

bool refuse(BmpWhy *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool refuse(BmpWhy *why, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(why->text, sizeof why->text, format, args);
    va_end(args);
    return false;
}

// A channel mask: contiguous bits inside the pixel.
bool channel_of(uint32_t mask, unsigned bpp, BmpChannel *c) {
    c->mask = mask;
    c->shift = c->bits = 0;
    if (!mask) return true;
    if (bpp < 32 && mask >> bpp) return false;
    c->shift = static_cast<unsigned>(__builtin_ctz(mask));
    const uint64_t run = uint64_t{mask >> c->shift} + 1;
    if (run & (run - 1)) return false;
    c->bits = static_cast<unsigned>(__builtin_ctzll(run));
    return true;
}

// Fills the masks of a 16- or 32-bit file and chooses how its rows decode.
bool choose_masks(BmpLayout *L, const uint32_t masks[4], BmpWhy *why) {
    uint32_t seen = 0;
    for (int i = 0; i < 4; i++) {
        if (!channel_of(masks[i], L->bpp, &L->channels[i]))
            return refuse(why, "bitfield mask 0x%X not one run of bits in %u", masks[i], L->bpp);
        if (seen & masks[i]) return refuse(why, "bitfield masks overlap");
        seen |= masks[i];
    }
    if (!(masks[0] | masks[1] | masks[2])) return refuse(why, "no colour bitfield masks");
    if (L->bpp == 16) {
        const bool is565 = masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F;
        L->coding = is565 ? BmpCoding::copy : BmpCoding::masks16;
    } else {
        const bool native = masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF && masks[3] == 0xFF000000u;
        L->coding = native ? BmpCoding::copy : BmpCoding::masks32;
    }
    return true;
}

}  // namespace

bool bmp_layout_read(int fd, BmpLayout *L, BmpWhy *why) {
    memset(L, 0, sizeof *L);
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) return refuse(why, "cannot be positioned (%s)", strerror(errno));
    L->file_length = static_cast<uint64_t>(end);
    uint8_t h[kHeadBytes] = {};
    const size_t got = read_full(fd, h, sizeof h);
    if (got < 18) return refuse(why, "header cut short at %zu bytes", got);
    L->magic[0] = static_cast<char>(h[0]);
    L->magic[1] = static_cast<char>(h[1]);
    L->reserved = le32(h + 6);
    const uint32_t offset = le32(h + 10);
    L->header_size = le32(h + 14);
    const uint32_t hs = L->header_size;
    int64_t width, height;
    uint32_t colors_used = 0, masks[4] = {0, 0, 0, 0};
    bool has_masks = false;
    if (hs == 12) {
        // OS/2 1.x: 16-bit sizes, no compression, 3-byte palette entries.
        if (got < 26) return refuse(why, "header cut short at %zu bytes", got);
        width = le16(h + 18);
        height = le16(h + 20);
        L->planes = static_cast<uint16_t>(le16(h + 22));
        L->bpp = le16(h + 24);
        L->entry_bytes = 3;
        L->xppm = L->yppm = 2835;
        if (L->bpp != 1 && L->bpp != 4 && L->bpp != 8 && L->bpp != 24)
            return refuse(why, "unsupported depth %u", L->bpp);
        L->palette_at = 26;
    } else if (hs >= 40) {
        if (got < 54) return refuse(why, "header cut short at %zu bytes", got);
        width = static_cast<int32_t>(le32(h + 18));
        height = static_cast<int32_t>(le32(h + 22));
        L->planes = static_cast<uint16_t>(le16(h + 26));
        L->bpp = le16(h + 28);
        L->compression = le32(h + 30);
        L->xppm = static_cast<int32_t>(le32(h + 38));
        L->yppm = static_cast<int32_t>(le32(h + 42));
        colors_used = le32(h + 46);
        L->colors_important = le32(h + 50);
        L->entry_bytes = 4;
        if (!checked_add(14, hs, &L->palette_at)) return refuse(why, "header size %u", hs);
        const unsigned bpp = L->bpp;
        if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
            return refuse(why, "unsupported depth %u", bpp);
        const uint32_t c = L->compression;
        // OS/2 2.x headers (64 bytes) use 3 and 4 for Huffman and RLE24.
        const bool os2_v2 = hs == 64 && (c == 3 || c == 4);
        if (os2_v2 || (c != BI_RGB && c != BI_RLE8 && c != BI_RLE4 && c != BI_BITFIELDS && c != BI_ALPHABITFIELDS))
            return refuse(why, "unsupported compression %u", c);
        if ((c == BI_RLE8 && bpp != 8) || (c == BI_RLE4 && bpp != 4) ||
            ((c == BI_BITFIELDS || c == BI_ALPHABITFIELDS) && bpp != 16 && bpp != 32))
            return refuse(why, "compression %u at %u bits per pixel", c, bpp);
        if (c == BI_BITFIELDS || c == BI_ALPHABITFIELDS) {
            // After a 40-byte header the masks follow it; longer headers hold them.
            const unsigned words = hs == 40 ? (c == BI_ALPHABITFIELDS ? 4 : 3) : hs >= 56 ? 4 : 3;
            if (got < 54 + 4 * size_t{words}) return refuse(why, "bitfield masks cut short");
            for (unsigned i = 0; i < words; i++) masks[i] = le32(h + 54 + 4 * i);
            if (hs == 40) L->palette_at += 4 * words;
            has_masks = true;
        }
    } else {
        return refuse(why, "unsupported header size %u", hs);
    }
    const unsigned bpp = L->bpp;

    // Empty pictures are refused: there is nothing to show, and a bitmap
    // without rows or columns is a case every user would have to guard.
    if (width <= 0) return refuse(why, "width %lld", static_cast<long long>(width));
    if (height == 0 || height == INT32_MIN) return refuse(why, "height %lld", static_cast<long long>(height));
    L->top_down = height < 0;
    L->width = static_cast<uint32_t>(width);
    L->height = static_cast<uint32_t>(height < 0 ? -height : height);

    if (L->compression == BI_RLE8) L->coding = BmpCoding::rle8;
    else if (L->compression == BI_RLE4) L->coding = BmpCoding::rle4;
    else L->coding = BmpCoding::copy;
    if (bpp == 16 && !has_masks) {
        const uint32_t m555[4] = {0x7C00, 0x03E0, 0x001F, 0};  // BI_RGB at 16 bits is 5-5-5
        memcpy(masks, m555, sizeof masks);
        has_masks = true;
    }
    if (has_masks && !choose_masks(L, masks, why)) return false;
    if (L->compressed() && L->top_down) return refuse(why, "compressed rows stored top row first");

    L->row_bytes = bmp_row_bytes(L->width, bpp);
    L->line_bytes = bmp_line_bytes(L->width, bpp);
    uint64_t image = 0;
    if (!checked_mul(L->line_bytes, L->height, &image) || L->line_bytes > INT_MAX ||
        image + 54 + 1024 > UINT32_MAX)
        return refuse(why, "picture too large (%u x %u at %u bits)", L->width, L->height, bpp);
    L->image_size = static_cast<uint32_t>(image);
    L->palette_size = bpp <= 8 ? 4 << bpp : 0;

    L->pixels_at = offset;
    if (L->pixels_at < L->palette_at)
        return refuse(why, "pixel array at %u inside the header", offset);
    if (bpp <= 8) {
        const uint64_t in_file = (L->pixels_at - L->palette_at) / L->entry_bytes;
        L->entries = static_cast<uint32_t>(in_file < (1u << bpp) ? in_file : 1u << bpp);
        if (L->entries == 0) return refuse(why, "no palette");
        L->colors_used = colors_used == 0 || colors_used > L->entries ? L->entries : colors_used;
    }
    if (L->pixels_at > L->file_length) return refuse(why, "pixel array at %u past the end of the file", offset);
    const uint64_t data = L->file_length - L->pixels_at;
    if (L->compressed()) {
        if (data == 0) return refuse(why, "no pixel data");
        const uint64_t storage = image + uint64_t{L->height} * sizeof(void *);
        if (storage > kCompressedSlack && (storage - kCompressedSlack) / 256 > data)
            return refuse(why, "picture too large for its compressed data");
    } else {
        // Rows whose pixel bytes are all in the file; the last row's padding may be cut.
        const uint64_t whole = data < L->row_bytes ? 0 : (data - L->row_bytes) / L->line_bytes + 1;
        L->rows_present = static_cast<uint32_t>(whole < L->height ? whole : L->height);
    }
    return true;
}

bool bmp_layout_complete(const BmpLayout &L, BmpWhy *why) {
    if (L.compressed() || L.rows_present == L.height) return true;
    return refuse(why, "truncated at row %u of %u", L.rows_present, L.height);
}

void bmp_refusal(const char *operation, const char *name, const char *reason) {
    msg("\nkvid ERROR: (%s) %s: %s", operation, name, reason);
}

void bmp_layout_to_record(const BmpLayout &L, bmp *b) {
    b->magic[0] = L.magic[0];
    b->magic[1] = L.magic[1];
    b->reserved = L.reserved;
    b->header_size = 40;
    b->width = static_cast<int32_t>(L.width);
    b->height = static_cast<int32_t>(L.height);
    b->planes = L.planes;
    b->bpp = static_cast<uint16_t>(L.bpp);
    b->compression = 0;
    b->image_size = L.image_size;
    b->xppm = L.xppm;
    b->yppm = L.yppm;
    b->colors_used = L.colors_used;
    b->colors_important = L.colors_important;
    b->bytes_per_line = static_cast<int>(L.line_bytes);
    b->palette_size = L.palette_size;
    b->image_offset = 54 + static_cast<uint32_t>(L.palette_size);
    b->file_size = b->image_offset + L.image_size;
    b->black = b->white = 0;
}

bool BmpReader::seek(uint64_t offset) {
    if (valid_ && offset >= start_ && offset - start_ <= have_) {
        next_ = static_cast<size_t>(offset - start_);
        return true;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX) || lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    valid_ = true;
    start_ = offset;
    have_ = next_ = 0;
    return true;
}

size_t BmpReader::copy(uint8_t *out, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (next_ == have_) {
            if (!valid_) break;
            if (n - done >= sizeof buffer_) {
                // A large read goes straight into its target.
                start_ += have_;
                have_ = next_ = 0;
                const size_t part = read_full(fd_, out + done, n - done);
                start_ += part;
                done += part;
                break;
            }
            if (!fill()) break;
        }
        const size_t part = have_ - next_ < n - done ? have_ - next_ : n - done;
        memcpy(out + done, buffer_ + next_, part);
        next_ += part;
        done += part;
    }
    return done;
}

bool BmpReader::fill() {
    if (!valid_) return false;
    start_ += have_;
    have_ = next_ = 0;
    ssize_t got;
    do got = ::read(fd_, buffer_, sizeof buffer_);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    have_ = static_cast<size_t>(got);
    return true;
}

BmpRows::BmpRows(const BmpLayout &layout, int fd) : layout_(layout), in_(fd) {
    memset(tables_, 0, sizeof tables_);
    memset(index_shift_, 0, sizeof index_shift_);
    memset(index_mask_, 0, sizeof index_mask_);
    if (layout.coding != BmpCoding::masks16 && layout.coding != BmpCoding::masks32) return;
    const bool to565 = layout.coding == BmpCoding::masks16;
    for (int ch = 0; ch < 4; ch++) {
        const BmpChannel &c = layout.channels[ch];
        const unsigned bits = c.bits > 8 ? 8 : c.bits;  // wider channels: their top 8 bits
        if (!bits) continue;  // absent: index 0 of a table of zeros
        index_shift_[ch] = c.shift + c.bits - bits;
        index_mask_[ch] = (1u << bits) - 1;
        const uint32_t max = (1u << bits) - 1;
        for (uint32_t v = 0; v <= max; v++) {
            const uint32_t v8 = (v * 255 + max / 2) / max;  // the channel scaled to 0..255, rounded
            uint32_t placed;
            if (to565) {
                const uint32_t r5 = (v8 * 31 + 127) / 255, g6 = (v8 * 63 + 127) / 255;
                placed = ch == 0 ? r5 << 11 : ch == 1 ? g6 << 5 : ch == 2 ? r5 : 0;  // alpha has no place
            } else {
                placed = v8 << (ch == 0 ? 16 : ch == 1 ? 8 : ch == 2 ? 0 : 24);
            }
            tables_[ch][v] = placed;
        }
    }
}

// Masked pixels into the bitmap's form, in place (the units are the same size).
template <typename Unit>
void BmpRows::unmask(uint8_t *row, uint32_t count) const {
    for (uint32_t i = 0; i < count; i++) {
        Unit v;
        memcpy(&v, row + sizeof(Unit) * i, sizeof(Unit));
        uint32_t p = 0;
        for (int ch = 0; ch < 4; ch++) p |= tables_[ch][(uint32_t{v} >> index_shift_[ch]) & index_mask_[ch]];
        const Unit w = static_cast<Unit>(p);
        memcpy(row + sizeof(Unit) * i, &w, sizeof(Unit));
    }
}

bool BmpRows::palette(uint32_t *palette, uint32_t room) {
    const BmpLayout &L = layout_;
    const uint32_t n = L.entries < room ? L.entries : room;
    uint8_t bytes[4 * 256];
    const size_t want = size_t{n} * L.entry_bytes;
    const bool whole = in_.seek(L.palette_at) && in_.copy(bytes, want) == want;
    for (uint32_t i = 0; i < room; i++) {
        uint32_t e = 0;
        if (whole && i < n) {
            const uint8_t *p = bytes + size_t{i} * L.entry_bytes;
            // 4-byte entries as whole words, their fourth byte included.
            e = L.entry_bytes == 4 ? le32(p) : p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
        }
        palette[i] = e;
    }
    return whole;
}

bool BmpRows::row(uint32_t stored, uint32_t x1, uint32_t count, uint8_t *out, uint32_t *first) {
    partial_ = 0;
    if (decode_row(stored, x1, count, out, first)) return true;
    failed_ = layout_.compressed() && next_row_ ? next_row_ - 1 : stored;
    return false;
}

bool BmpRows::decode_row(uint32_t stored, uint32_t x1, uint32_t count, uint8_t *out, uint32_t *first) {
    const BmpLayout &L = layout_;
    if (stored >= L.height || x1 >= L.width || count > L.width - x1) return false;
    if (L.compressed()) {
        if (!started_) {
            if (!in_.seek(L.pixels_at)) return false;
            started_ = true;
        }
        if (stored < next_row_) return false;  // rows come in file order
        while (next_row_ < stored)
            if (!rle_row(nullptr, 0, 0)) return false;
        const uint32_t lo = L.coding == BmpCoding::rle4 ? x1 & ~1u : x1;
        *first = x1 - lo;
        return rle_row(out, lo, x1 + count);
    }
    const uint64_t first_bit = uint64_t{x1} * L.bpp, end_bit = (uint64_t{x1} + count) * L.bpp;
    const uint64_t first_byte = first_bit / 8, n = (end_bit + 7) / 8 - first_byte;
    if (!in_.seek(L.pixels_at + uint64_t{stored} * L.line_bytes + first_byte)) return false;
    const size_t got = in_.copy(out, static_cast<size_t>(n));
    *first = static_cast<uint32_t>(first_bit % 8 / L.bpp);
    if (got < n) {
        // A file cut inside the row: the pixels whose bytes are all there.
        const uint64_t bits = uint64_t{got} * 8, lead = first_bit % 8;
        count = bits > lead ? static_cast<uint32_t>((bits - lead) / L.bpp) : 0;
        partial_ = count;
    }
    if (L.coding == BmpCoding::masks16) unmask<uint16_t>(out, count);
    else if (L.coding == BmpCoding::masks32) unmask<uint32_t>(out, count);
    return got == n;
}

// One stored row of a compressed file. Codes: a count and a value (a run),
// or 0 and an escape: 0 end of line, 1 end of picture, 2 a move right and
// down, 3..255 that many pixels as they are, padded to a 2-byte boundary.
// Pixels outside the picture are dropped; pixels a code never reaches are
// index 0. Only pixels lo .. hi - 1 are kept, pixel lo at the start of out
// (lo even at 4 bits), so out is never wider than what is asked for.
bool BmpRows::rle_row(uint8_t *out, uint32_t lo, uint32_t hi) {
    const BmpLayout &L = layout_;
    const uint32_t k = next_row_++;
    const bool four = L.coding == BmpCoding::rle4;
    if (out) memset(out, 0, static_cast<size_t>(four ? (uint64_t{hi} - lo + 1) / 2 : uint64_t{hi} - lo));
    if (ended_ || y_ > k) return true;
    const uint64_t width = hi < L.width ? hi : L.width;
    auto put = [&](uint32_t v) {
        if (out && x_ >= lo && x_ < width) {
            const uint64_t i = x_ - lo;
            if (four) out[i / 2] = static_cast<uint8_t>(out[i / 2] | (i % 2 ? v & 0xF : (v & 0xF) << 4));
            else out[i] = static_cast<uint8_t>(v);
        }
        x_++;
    };
    for (;;) {
        const int count = in_.byte(), value = in_.byte();
        if (value < 0) return false;
        if (count > 0) {
            if (x_ >= width) {
                x_ += static_cast<unsigned>(count);
                continue;
            }
            if (!four && out) {
                // The part of the run inside the window, in one fill.
                const uint64_t from = x_ > lo ? x_ : lo, end = x_ + static_cast<unsigned>(count);
                const uint64_t to = end < width ? end : width;
                if (to > from) memset(out + (from - lo), value, static_cast<size_t>(to - from));
                x_ = end;
                continue;
            }
            for (int i = 0; i < count; i++) put(static_cast<uint32_t>(i % 2 ? value & 0xF : value >> 4));
            continue;
        }
        if (value == 0) {  // end of line
            y_++;
            x_ = 0;
            return true;
        }
        if (value == 1) {  // end of picture: the rest stays index 0
            ended_ = true;
            return true;
        }
        if (value == 2) {  // move right and down
            const int dx = in_.byte(), dy = in_.byte();
            if (dy < 0) return false;
            x_ += static_cast<unsigned>(dx);
            if (dy == 0) continue;
            y_ += static_cast<unsigned>(dy);
            return true;
        }
        // `value` pixels as they are, in whole 2-byte words.
        const unsigned bytes = four ? (static_cast<unsigned>(value) + 1) / 2 : static_cast<unsigned>(value);
        for (unsigned i = 0; i < bytes + (bytes & 1); i++) {
            const int c = in_.byte();
            if (c < 0) return false;
            if (i >= bytes) continue;
            if (!four) {
                put(static_cast<uint32_t>(c));
            } else {
                put(static_cast<uint32_t>(c) >> 4);
                if (2 * i + 1 < static_cast<unsigned>(value)) put(static_cast<uint32_t>(c) & 0xF);
            }
        }
    }
}

}  // namespace kvid_internal
