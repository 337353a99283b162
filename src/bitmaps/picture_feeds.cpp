// Picture files as row feeds for the scaler: BMP through the library's own
// row decoder, PNG through libpng and JPEG through libjpeg where the build
// has them. Each holds one decoded row (the libraries' own state besides),
// never the picture; the limits on what a file may make them allocate are
// set here.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "bitmaps.h"
#include "scale.h"

#ifdef KVID_WITH_PNG
#include <png.h>
#endif
#ifdef KVID_WITH_JPEG
#include <jpeglib.h>
#endif

using namespace kvid_internal;

namespace {

// Does nothing when the caller passed no buffer or a size of 0; a longer text is cut to fit and
// still ends in a zero byte.
void say(char *why, size_t size, const char *text) {
    if (why && size) snprintf(why, size, "%s", text);
}

// A decoder made and its header read; null, with the reason, when refused.
template <typename Feed>
RowFeed *opened(int fd, PictureShape *shape, char *why, size_t why_size) {
    Feed *feed = RowFeed::make<Feed>(shape);
    // The comma writes the reason inside the return itself: say gives no value, and the nullptr
    // after it is what goes back.
    if (!feed) return say(why, why_size, "no memory for the decoder"), nullptr;
    if (!feed->open(fd)) {
        // The reason is copied out before the delete, because the decoders write theirs into a
        // member of the feed.
        say(why, why_size, feed->why());
        delete feed;
        return nullptr;
    }
    return feed;
}

// Reads an open file from its start through a fixed buffer.
struct FileBytes {
    int fd = -1;
    uint8_t buffer[16384];
    // Bytes next up to have of the buffer are still unread; when the two are equal the buffer is
    // empty and take reads again.
    size_t have = 0, next = 0;
    bool start(int f) {
        fd = f;
        // A descriptor that cannot seek, such as a pipe, is refused here. The buffer's marks are
        // not reset, so this belongs before the first take.
        return lseek(fd, 0, SEEK_SET) == 0;
    }
    // Up to n bytes; fewer only at the end of the file or on an error.
    size_t take(uint8_t *out, size_t n) {
        // Copies in pieces, since n may be larger than what is buffered. With a fresh buffer and
        // full reads, 20000 bytes come as 16384, then a refill, then 3616.
        size_t done = 0;
        while (done < n) {
            if (next == have) {
                ssize_t got;
                // A read broken off by a signal is simply repeated; it must not pass for the end
                // of the file.
                do got = read(fd, buffer, sizeof buffer);
                while (got < 0 && errno == EINTR);
                // The end of the file and an error look the same to the caller: a short count.
                // have and next stay equal, so a later take tries the read again.
                if (got <= 0) break;
                have = static_cast<size_t>(got), next = 0;
            }
            const size_t k = std::min(n - done, have - next);
            memcpy(out + done, buffer + next, k);
            next += k, done += k;
        }
        return done;
    }
};

// ---------------------------------------------------------------------------
// BMP: the loader's own layout and row decoder.
class BmpFeed : public RowFeed {
 public:
    // rows_ is built from the member layout_, not from the parameter, so layout_ has to stay
    // declared ahead of rows_: members are initialised in the order of their declaration.
    BmpFeed(const BmpLayout &layout, int fd, PictureShape *shape) : layout_(layout), rows_(layout_, fd), shape_(shape) {}
    ~BmpFeed() override { free(row_); }
    // Has to succeed before the first row: it allocates the row buffer and fills the shape from
    // which the scaler plans its work. After a failure the caller deletes the feed, which frees
    // whatever was allocated.
    bool start(char *why, size_t size) {
        // An uncompressed row is at most the file; a compressed one may
        // claim any width, so it is held to a bound.
        const uint64_t most = layout_.compressed() ? uint64_t{1} << 20 : layout_.file_length;
        // Checked before the malloc, because the row size follows from what the file claims. An
        // uncompressed file of 1000 bytes that claims rows of 4000 bytes stops here.
        if (layout_.row_bytes > most) {
            say(why, size, layout_.compressed() ? "compressed rows wider than 1048576 bytes are not shown"
                                                : "its rows are wider than the whole file");
            return false;
        }
        row_ = static_cast<uint8_t *>(malloc(static_cast<size_t>(layout_.row_bytes) + 4));
        if (!row_) {
            say(why, size, "no memory for a row");
            return false;
        }
        if (layout_.bpp <= 8) {
            shape_->indexed = true;
            // One entry for each value a pixel can hold, so 4 bits give 16 entries and no index
            // read from a row can fall outside them.
            shape_->entries = 1u << layout_.bpp;
            if (!rows_.palette(shape_->palette, shape_->entries)) {
                say(why, size, "the file ends inside its colour table");
                return false;
            }
        }
        shape_->width = layout_.width;
        shape_->height = layout_.height;
        // Rows are handed on in stored order, never turned over here. Orientation 4 makes the
        // scaler place them from the bottom: in a picture 10 rows high, stored row 0 lands on
        // display row 9.
        shape_->orientation = layout_.top_down ? 1 : 4;
        shape_->bits = layout_.bpp;
        return true;
    }
    bool row(uint8_t *out, uint32_t x0, uint32_t n, bool indices) override {
        uint32_t first = 0;
        // The row decoder sets first to the place of pixel x0 inside row_, which need not be x0
        // itself; the conversion below starts from there.
        if (!rows_.row(next_, x0, n, row_, &first)) {
            snprintf(why_, sizeof why_, "truncated at row %u of %u", rows_.failed_row(), layout_.height);
            return false;
        }
        next_++;
        // Writes n bytes when indices are wanted, otherwise 3 * n bytes as red, green and blue.
        // Above 8 bits per pixel the indices flag has no effect.
        bitmap_row_pixels(row_, layout_.bpp, *shape_, first, n, out, indices);
        return true;
    }
    // Only the count moves and nothing is read; the next call of row asks the decoder for the
    // later row by its number. A file cut inside skipped rows is therefore not noticed here.
    bool skip() override {
        next_++;
        return true;
    }

 private:
    BmpLayout layout_;
    BmpRows rows_;
    PictureShape *shape_;
    uint8_t *row_ = nullptr;
    uint32_t next_ = 0;
};

}  // namespace

namespace kvid_internal {

// The feed belongs to the caller, who deletes it. It keeps the shape pointer and reads the palette
// through it for each row, so the shape must outlive the feed.
RowFeed *bmp_feed(int fd, PictureShape *shape, char *why, size_t why_size) {
    BmpLayout layout;
    BmpWhy reason;
    if (!bmp_layout_read(fd, &layout, &reason)) {
        if (why && why_size) snprintf(why, why_size, "not a BMP file it can read: %s", reason.text);
        return nullptr;
    }
    BmpFeed *feed = RowFeed::make<BmpFeed>(layout, fd, shape);
    if (!feed) {
        say(why, why_size, "no memory for the decoder");
        return nullptr;
    }
    if (!feed->start(why, why_size)) {
        delete feed;
        return nullptr;
    }
    return feed;
}

// Returns the orientation 1 to 8 from an Exif block, and 1 (upright) for whatever does not parse,
// so a damaged block never refuses the picture. The 14 bytes asked for are the 6 of the signature
// and the 8 of the TIFF header; offsets inside the block count from that header, at t.
int exif_orientation(const uint8_t *d, size_t size) {
    if (size < 14 || memcmp(d, "Exif\0\0", 6) != 0) return 1;
    const uint8_t *t = d + 6;
    const size_t n = size - 6;
    const bool big = t[0] == 'M' && t[1] == 'M';
    if (!big && !(t[0] == 'I' && t[1] == 'I')) return 1;
    // Neither reader checks its bounds; the code around them does so before each use. Big-endian
    // bytes 01 12 give 0x0112, and little-endian 12 01 give the same.
    auto u16 = [&](size_t at) -> uint32_t { return big ? (t[at] << 8 | t[at + 1]) : (t[at] | t[at + 1] << 8); };
    // The high half lies first in big-endian order and second in little-endian: the bytes 08 00 00
    // 00 read as little-endian give 0 << 16 | 8, which is 8.
    auto u32 = [&](size_t at) -> uint32_t { return u16(big ? at : at + 2) << 16 | u16(big ? at + 2 : at); };
    if (u16(2) != 42) return 1;
    const uint32_t ifd = u32(4);
    // The comparison comes first so that n - ifd cannot wrap below zero; the two bytes left are
    // for the entry count.
    if (ifd > n || n - ifd < 2) return 1;
    const uint32_t count = u16(ifd);
    for (uint32_t i = 0; i < count; i++) {
        // Entries of 12 bytes follow the 2-byte count: with the directory at 8, entry 0 is at 10
        // and entry 1 at 22.
        const size_t e = size_t{ifd} + 2 + size_t{i} * 12;
        // The count is the file's own claim, so each entry is checked against the end of the block
        // before it is read.
        if (e + 12 > n) return 1;
        // Tag 0x0112 is the orientation and type 3 a 16-bit value. Such a value sits in the first
        // two bytes of the value field at e + 8, in either byte order.
        if (u16(e) == 0x0112 && u16(e + 2) == 3) {
            const uint32_t o = u16(e + 8);
            return o >= 1 && o <= 8 ? static_cast<int>(o) : 1;
        }
    }
    return 1;
}

}  // namespace kvid_internal

// ---------------------------------------------------------------------------
// PNG through libpng, one row at a time.
#ifdef KVID_WITH_PNG
namespace {

// libpng's own limits: the sides a file may claim, what one ancillary chunk
// may make it allocate, and how many it keeps. An interlaced picture (its
// rows come in seven passes) is held whole, up to kInterlacedMost bytes.
constexpr uint32_t kPngMostSide = 65535;
constexpr size_t kPngChunkMost = 1 << 20;
constexpr size_t kInterlacedMost = size_t{32} << 20;

class PngFeed : public RowFeed {
 public:
    explicit PngFeed(PictureShape *shape) : shape_(shape) {}
    ~PngFeed() override {
        // info_ is still null when its creation failed, and then only the read struct is
        // destroyed.
        if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        free(row_);
        free(image_);
    }

    bool open(int fd) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
        if (!png_) return say(why_, sizeof why_, "no memory for the decoder"), false;
        info_ = png_create_info_struct(png_);
        if (!info_) return say(why_, sizeof why_, "no memory for the decoder"), false;
        // An error in libpng, or a png_error below, comes back here through on_error with the
        // reason already in why_. Whatever was allocated by then is held in members, so the
        // destructor frees it after the jump.
        if (setjmp(png_jmpbuf(png_))) return false;
        // The limits must be in place before png_read_info, which already parses the header and
        // the chunks ahead of the pixels.
        png_set_user_limits(png_, kPngMostSide, kPngMostSide);
        png_set_chunk_malloc_max(png_, kPngChunkMost);
        png_set_chunk_cache_max(png_, 128);
        if (!in_.start(fd)) png_error(png_, "the file cannot be read from its start");
        png_set_read_fn(png_, this, on_read);
        png_read_info(png_, info_);
        png_uint_32 w, h;
        int depth, type, interlace;
        png_get_IHDR(png_, info_, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
        shape_->width = w, shape_->height = h;
        if (type == PNG_COLOR_TYPE_PALETTE) {
            // Indices one byte each; their colours (transparency laid over
            // black) from the palette.
            png_set_packing(png_);
            png_colorp pal = nullptr;
            int n = 0;
            png_get_PLTE(png_, info_, &pal, &n);
            png_bytep alpha = nullptr;
            int na = 0;
            if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_get_tRNS(png_, info_, &alpha, &na, nullptr);
            for (int i = 0; i < n && i < 256; i++) {
                // The transparency table may be shorter than the palette; entries beyond it are
                // opaque.
                const uint32_t a = i < na ? alpha[i] : 255;
                // Each channel is scaled by its alpha and rounded down: red 200 with alpha 128
                // becomes 25600 / 255 = 100.
                shape_->palette[i] = (pal[i].red * a / 255) << 16 | (pal[i].green * a / 255) << 8 | pal[i].blue * a / 255;
            }
            shape_->indexed = true;
            shape_->entries = static_cast<uint32_t>(n < 256 ? n : 256);
            shape_->bits = static_cast<unsigned>(depth);
            channels_ = 1;
        } else {
            // These three requests bring grey, 16-bit and shallow pictures to 8-bit red, green and
            // blue, so row needs to know only 3 or 4 bytes per pixel.
            png_set_expand(png_);
            png_set_strip_16(png_);
            png_set_gray_to_rgb(png_);
            // A transparent colour given in a tRNS chunk also becomes an alpha channel through the
            // expansion, so it counts here along with the colour types that store alpha.
            alpha_ = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png_, info_, PNG_INFO_tRNS);
            channels_ = alpha_ ? 4 : 3;
            shape_->bits = alpha_ ? 32 : 24;
        }
        passes_ = png_set_interlace_handling(png_);
        // Makes the requested conversions count: only after this call does png_get_rowbytes tell
        // the size of the converted rows. Requests for conversions have to come before it.
        png_read_update_info(png_, info_);
        rowbytes_ = png_get_rowbytes(png_, info_);
        // row and its loops read channels_ bytes for each pixel, so a shorter row would send them
        // past the buffer.
        if (rowbytes_ < size_t{w} * channels_) png_error(png_, "unexpected row size");
        row_ = static_cast<uint8_t *>(malloc(rowbytes_));
        if (!row_) png_error(png_, "no memory for a row");
        if (passes_ > 1) {
            // Dividing the limit avoids a product that could overflow: a picture 4096 rows high
            // may have rows of at most 8192 bytes.
            if (h && rowbytes_ > kInterlacedMost / h)
                png_error(png_, "interlaced pictures above 32 MB are not shown");
            image_ = static_cast<uint8_t *>(calloc(h ? h : 1, rowbytes_));
            if (!image_) png_error(png_, "no memory for the interlaced picture");
        }
        return true;
    }

    bool row(uint8_t *out, uint32_t x0, uint32_t n, bool indices) override {
        const uint8_t *r = next();
        if (!r) return false;
        r += size_t{x0} * channels_;
        if (channels_ == 1) {
            for (uint32_t i = 0; i < n; i++) {
                if (indices) {
                    out[i] = r[i];
                } else {
                    const uint32_t c = shape_->palette[r[i]];
                    out[3 * i] = static_cast<uint8_t>(c >> 16), out[3 * i + 1] = static_cast<uint8_t>(c >> 8);
                    out[3 * i + 2] = static_cast<uint8_t>(c);
                }
            }
        } else if (channels_ == 3) {
            memcpy(out, r, size_t{n} * 3);
        } else {
            for (uint32_t i = 0; i < n; i++) {
                const uint32_t a = r[4 * i + 3];
                // Lays the pixel over black: alpha 255 leaves the channel as it is and alpha 0
                // makes it 0.
                for (int c = 0; c < 3; c++) out[3 * i + c] = static_cast<uint8_t>(r[4 * i + c] * a / 255);
            }
        }
        return true;
    }
    // libpng delivers rows only in order, so a skipped row is decoded all the same and just not
    // copied.
    bool skip() override { return next() != nullptr; }

 private:
    const uint8_t *next() {
        // The jump target is set anew on each call, because the one set in open belongs to a
        // function that has returned and jumping there would be undefined.
        if (setjmp(png_jmpbuf(png_))) return nullptr;
        if (image_) {
            // The first call decodes all passes, so a damaged interlaced file fails before any row
            // is given out; later calls only step through the image.
            if (!decoded_) {
                // Each pass adds its own pixels to rows the earlier passes have partly filled,
                // which is why the whole image must stay in memory between passes.
                for (int p = 0; p < passes_; p++)
                    for (uint32_t y = 0; y < shape_->height; y++) png_read_row(png_, image_ + y * rowbytes_, nullptr);
                decoded_ = true;
            }
            return image_ + size_t{next_row_++} * rowbytes_;
        }
        png_read_row(png_, row_, nullptr);
        return row_;
    }
    static void on_error(png_structp png, png_const_charp text) {
        PngFeed *self = static_cast<PngFeed *>(png_get_error_ptr(png));
        snprintf(self->why_, sizeof self->why_, "not a PNG file it can read: %s", text);
        // libpng requires that an error handler never returns; the jump goes to the latest setjmp,
        // in open or in next.
        png_longjmp(png, 1);
    }
    // Replaces libpng's default, which prints warnings to stderr.
    static void on_warning(png_structp, png_const_charp) {}
    static void on_read(png_structp png, png_bytep data, size_t n) {
        PngFeed *self = static_cast<PngFeed *>(png_get_io_ptr(png));
        // libpng expects exactly n bytes, so a short count is turned into an error here.
        if (self->in_.take(data, n) != n) png_error(png, "the file ends early");
    }

    PictureShape *shape_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    FileBytes in_;
    // image_ stays null unless the picture is interlaced, and next tells the two ways of reading
    // apart by it.
    uint8_t *row_ = nullptr, *image_ = nullptr;
    size_t rowbytes_ = 0;
    unsigned channels_ = 3;
    bool alpha_ = false, decoded_ = false;
    int passes_ = 1;
    uint32_t next_row_ = 0;
};

}  // namespace

RowFeed *kvid_internal::png_feed(int fd, PictureShape *shape, char *why, size_t why_size) {
    return opened<PngFeed>(fd, shape, why, why_size);
}
#else
// Refuses through why like a failed decoder, so callers need no case of their own for a build
// without the library.
RowFeed *kvid_internal::png_feed(int, PictureShape *, char *why, size_t why_size) {
    say(why, why_size, "PNG files need libpng, which this build was made without");
    return nullptr;
}
#endif

// ---------------------------------------------------------------------------
// JPEG through libjpeg, one scanline at a time, decoded smaller by libjpeg
// itself when the output is smaller.
#ifdef KVID_WITH_JPEG
namespace {

// What libjpeg may allocate for one picture (progressive files keep the
// whole picture's coefficients; beyond this they are refused).
constexpr long kJpegMemoryMost = 32L << 20;

struct JpegError {
    // Has to stay the first member: libjpeg knows only this part, and on_error casts its address
    // back to the whole JpegError.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char *why;
    size_t size;
};

class JpegFeed : public RowFeed {
 public:
    explicit JpegFeed(PictureShape *shape) : shape_(shape) {
        memset(&cinfo_, 0, sizeof cinfo_);
        memset(&src_, 0, sizeof src_);
    }
    ~JpegFeed() override {
        // Without created_ a failure ahead of or inside the create call would lead to destroying a
        // decoder that was never set up.
        if (created_) jpeg_destroy_decompress(&cinfo_);
        free(line_);
    }

    bool open(int fd) {
        cinfo_.err = jpeg_std_error(&err_.pub);
        // libjpeg's own handler ends the process; this one writes the reason and jumps back into
        // the feed.
        err_.pub.error_exit = on_error;
        err_.pub.output_message = [](j_common_ptr) {};
        err_.why = why_, err_.size = sizeof why_;
        if (setjmp(err_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        // Set only now because the memory manager comes into being with jpeg_create_decompress.
        cinfo_.mem->max_memory_to_use = kJpegMemoryMost;
        if (!in_.start(fd)) {
            say(why_, sizeof why_, "the file cannot be read from its start");
            return false;
        }
        src_.init_source = [](j_decompress_ptr) {};
        src_.fill_input_buffer = fill;
        src_.skip_input_data = skip_bytes;
        src_.resync_to_restart = jpeg_resync_to_restart;
        src_.term_source = [](j_decompress_ptr) {};
        // The source starts with no bytes in its buffer, thanks to the memset in the constructor,
        // so libjpeg's first read calls fill.
        cinfo_.src = &src_;
        cinfo_.client_data = this;
        // Must be asked for before the header is read, since libjpeg otherwise drops these
        // markers. The length limit of 0xFFFF keeps each one whole.
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&cinfo_, TRUE);
        for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next)
            if (m->marker == JPEG_APP0 + 1) {
                const int o = exif_orientation(m->data, m->data_length);
                // Other data than Exif can use the same marker and yields 1, so the search goes on
                // to the next marker; if none gives another value the shape's orientation is left
                // alone.
                if (o != 1) {
                    shape_->orientation = o;
                    break;
                }
            }
        if (cinfo_.num_components != 1 && cinfo_.num_components != 3) {
            say(why_, sizeof why_, "CMYK JPEG files are not shown");
            return false;
        }
        // Grey files too come out as three bytes per pixel, so row can always copy 3 * n bytes and
        // ignore its indices flag.
        cinfo_.out_color_space = JCS_RGB;
        shape_->width = cinfo_.image_width;
        shape_->height = cinfo_.image_height;
        shape_->bits = cinfo_.num_components == 1 ? 8 : 24;
        return true;
    }

    // The smallest of libjpeg's scales M/8 that still gives at least the
    // stored size the output needs.
    void prefer_size(uint32_t w, uint32_t h) override {
        const uint64_t W = cinfo_.image_width, H = cinfo_.image_height;
        // For 4000 x 3000 with 1000 x 750 wanted, m = 1 gives a width of 500, too small, and m = 2
        // gives 1000 x 750. An output larger than the picture stops at 8, its full size.
        unsigned m = 1;
        while (m < 8 && ((W * m + 7) / 8 < w || (H * m + 7) / 8 < h)) m++;
        cinfo_.scale_num = m;
        cinfo_.scale_denom = 8;
        if (setjmp(err_.jump)) return;
        jpeg_calc_output_dimensions(&cinfo_);
        // The scaler reads the shape again after this call and plans with the reduced size, so
        // these must be the sizes the rows will really have.
        shape_->width = cinfo_.output_width;
        shape_->height = cinfo_.output_height;
    }

    bool row(uint8_t *out, uint32_t x0, uint32_t n, bool) override {
        if (!next()) return false;
        memcpy(out, line_ + size_t{x0} * 3, size_t{n} * 3);
        return true;
    }
    bool skip() override { return next(); }

 private:
    bool next() {
        if (setjmp(err_.jump)) return false;
        // Decompression starts with the first row and not in open, so that prefer_size can still
        // change the scale in between. The output width is settled only then, and the row buffer
        // is sized from it.
        if (!started_) {
            jpeg_start_decompress(&cinfo_);
            started_ = true;
            line_ = static_cast<uint8_t *>(malloc(size_t{cinfo_.output_width} * 3));
            if (!line_) {
                say(why_, sizeof why_, "no memory for a row");
                return false;
            }
        }
        JSAMPROW r = line_;
        if (jpeg_read_scanlines(&cinfo_, &r, 1) != 1) {
            say(why_, sizeof why_, "the file ends early");
            return false;
        }
        return true;
    }
    static void on_error(j_common_ptr c) {
        JpegError *e = reinterpret_cast<JpegError *>(c->err);
        char text[JMSG_LENGTH_MAX];
        c->err->format_message(c, text);
        snprintf(e->why, e->size, "not a JPEG file it can read: %s", text);
        longjmp(e->jump, 1);
    }
    // Hands libjpeg the next piece of the file, up to 4096 bytes, in chunk_. It never reports that
    // data is lacking: at the end of the file it supplies two bytes instead, so a cut file comes
    // to a regular end.
    static boolean fill(j_decompress_ptr c) {
        JpegFeed *self = static_cast<JpegFeed *>(c->client_data);
        const size_t got = self->in_.take(self->chunk_, sizeof self->chunk_);
        if (got == 0) {
            // An end of image marker, as libjpeg's own readers insert.
            self->chunk_[0] = 0xFF, self->chunk_[1] = JPEG_EOI;
            self->src_.bytes_in_buffer = 2;
        } else {
            self->src_.bytes_in_buffer = got;
        }
        self->src_.next_input_byte = self->chunk_;
        return TRUE;
    }
    static void skip_bytes(j_decompress_ptr c, long n) {
        JpegFeed *self = static_cast<JpegFeed *>(c->client_data);
        if (n <= 0) return;
        // With 1000 bytes buffered and 5000 to skip, 1000 go, fill brings 4096, and the pointer
        // moves 4000 on, leaving 96. Past the end of the file fill still gives two bytes each
        // time, so the loop ends.
        while (n > static_cast<long>(self->src_.bytes_in_buffer)) {
            n -= static_cast<long>(self->src_.bytes_in_buffer);
            fill(c);
        }
        self->src_.next_input_byte += n;
        self->src_.bytes_in_buffer -= static_cast<size_t>(n);
    }

    PictureShape *shape_;
    jpeg_decompress_struct cinfo_;
    JpegError err_;
    jpeg_source_mgr src_;
    FileBytes in_;
    uint8_t chunk_[4096];
    uint8_t *line_ = nullptr;
    bool created_ = false, started_ = false;
};

}  // namespace

// As with the other feeds, the caller deletes the result and keeps the shape alive as long as the
// feed, which writes the reduced size into it.
RowFeed *kvid_internal::jpeg_feed(int fd, PictureShape *shape, char *why, size_t why_size) {
    return opened<JpegFeed>(fd, shape, why, why_size);
}
#else
RowFeed *kvid_internal::jpeg_feed(int, PictureShape *, char *why, size_t why_size) {
    say(why, why_size, "JPEG files need libjpeg, which this build was made without");
    return nullptr;
}
#endif
