// Pictures for the tools: see image_io.h.
#include "image_io.h"

#include "bitmaps.h"
#include "safe_save.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#ifdef KVID_TOOLS_PNG
#include <png.h>
#endif

namespace kvid_tools {

// Opens a framebuffer for reading, writes screens and pixel arrays as BMP or PNG, and loads either
// kind into a bmp. A screen goes through open_screen, save_screen and close_screen in that order,
// while save_pixels and load_picture stand alone. The save functions settle the format first, from
// the name if none is given, and then encode. A screen's BMP is written by the library; the other
// encoders write to a Sink that save_through sets up over a descriptor or the library's save path.
// Saving and loading report failure as false with the reason in *why.
const char kNoPng[] = "PNG files need libpng, which this build of kvid was made without (use a .bmp name)";

namespace {

// Where a picture's bytes go: the save path's file, or a descriptor given.
struct Sink {
    // The target is save unless it is null, and fd otherwise. The Sink owns neither.
    kvid_internal::SafeSave *save;
    int fd;
    bool ok = true;
    int error = 0;

    // After the first failure each later put returns false without writing, and error keeps the
    // errno of that failure. An encoder that cannot stop midway may therefore run on, and its
    // caller looks at ok at the end.
    bool put(const void *data, size_t n) {
        if (!ok) return false;
        if (save) {
            ok = save->write(data, n);
            if (!ok) error = errno;
            return ok;
        }
        const char *p = static_cast<const char *>(data);
        while (n > 0) {
            const ssize_t put = write(fd, p, n);
            if (put < 0 && errno == EINTR) continue;
            // A short write is normal and only advances the loop. A result of 0 would repeat for
            // ever, so it is treated as a full device.
            if (put <= 0) {
                ok = false;
                error = put < 0 ? errno : ENOSPC;
                return false;
            }
            p += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }
};

// Writes a picture through `emit(Sink *)`: to fd when fd >= 0, else through
// the library's save path to `path` (a new file 0666 less the umask).
// False with *why set (emit sets it for its own failures).
template <typename Emit>
bool save_through(const char *path, int fd, std::string *why, Emit emit) {
    // The descriptor is written from its current position and left open for the caller, and what
    // was written before a failure stays written.
    if (fd >= 0) {
        Sink sink{nullptr, fd};
        const bool ok = emit(&sink) && sink.ok;
        // A message from emit wins over the errno text, so *why has to be empty on entry for the
        // latter to appear.
        if (!ok && why->empty()) *why = strerror(sink.error);
        return ok;
    }
    kvid_internal::SafeSave save;
    // A refusal by the save path comes with its own words; for other failures errno has the
    // reason.
    if (!save.open(path, 0666)) {
        *why = save.refused() ? save.why() : strerror(errno);
        return false;
    }
    Sink sink{&save, -1};
    const bool ok = emit(&sink) && sink.ok;
    if (!ok) save.fail(sink.error);
    const bool in_place = save.in_place();
    if (!save.finish(ok)) {
        // If emit succeeded, the failure is finish's own and errno describes it. Otherwise the
        // encoder's message, where there is one, is kept.
        if (ok || why->empty()) *why = strerror(errno);
        // A save made in place has written to the old file itself, so this promise would be false
        // for it.
        if (!in_place) *why += "; the file is left as it was";
        return false;
    }
    return true;
}


bool ends_with(const char *path, const char *ending) {
    size_t n = strlen(path), m = strlen(ending);
    // The ending has to follow at least one other character, so ".png" alone has no format, while
    // "a.PNG" matches because case is ignored.
    return n > m && !strcasecmp(path + n - m, ending);
}

#ifdef KVID_TOOLS_PNG

// One channel of a screen pixel value as 8 bits, as the library's BMP
// capture decodes it: at 24 and 32 bpp the channel's byte at its offset, at
// 15 and 16 its bits at the top of the byte with their top bits repeated below.
uint8_t channel(const kvid *fb, uint32_t value, const fb_bitfield &field, uint32_t mask, uint32_t shift) {
    // A shift of 32 or more on a 32-bit value is undefined in C++, so it is made to give 0 here.
    auto shr = [](uint32_t v, uint32_t s) { return s < 32 ? v >> s : 0u; };
    if (fb->var.bits_per_pixel >= 24) return static_cast<uint8_t>(shr(value, field.offset) & mask);
    // The shift left by 8 lets even a channel at bit 0 reach the top of the byte by a shift right:
    // five bits at 0..4 move to 8..12, and a shift of 5 would bring them to 3..7.
    uint32_t top = shr(value << 8, shift) & mask & 0xFF;
    // A full 5-bit channel has top 0xF8, and 0xF8 | 0xF8 >> 5 gives 0xFF, so full intensity stays
    // full.
    return static_cast<uint8_t>(top | shr(top, field.length));
}

// libpng reports an error by a long jump; the message is kept for the caller.
struct PngErrors {
    char text[200];
};

// An error handler of libpng must not return, so this one jumps back to the setjmp in write_png or
// read_png. The text is copied first, cut to 199 characters, into a PngErrors that lives in that
// function's frame.
void png_failed(png_structp png, png_const_charp message) {
    auto *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    snprintf(errors->text, sizeof errors->text, "%s", message);
    png_longjmp(png, 1);
}

// Given to libpng so that warnings are dropped instead of printed to stderr by its default
// handler.
void png_warned(png_structp, png_const_charp) {}

// The result of put is not passed on: libpng encodes to the end, the failed sink ignores the rest,
// and write_png then reads sink->ok.
void png_put(png_structp png, png_bytep data, size_t n) {
    static_cast<Sink *>(png_get_io_ptr(png))->put(data, n);
}

// The Sink buffers nothing. With a null flush function libpng would use its default, which takes
// the io pointer for a FILE.
void png_flush_nothing(png_structp) {}

// Rows of the picture to write, made before libpng is started so that its
// long jump crosses no destructor.
bool write_png(Sink *sink, uint32_t width, uint32_t height, int bit_depth, int colour_type,
               const std::vector<png_color> &palette, std::vector<png_bytep> &rows, std::string *why) {
    PngErrors errors{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, png_failed, png_warned);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // One test covers both allocations, since info stays null when png could not be created.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        *why = "out of memory";
        return false;
    }
    // A libpng error in the calls below returns here a second time with errors.text filled in.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *why = errors.text;
        return false;
    }
    png_set_write_fn(png, sink, png_put, png_flush_nothing);
    png_set_IHDR(png, info, width, height, bit_depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (colour_type == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Write failures are known only to the sink, as png_put raises no libpng error for them.
    if (!sink->ok) *why = strerror(sink->error);
    return sink->ok;
}

// Expects a rectangle already fitted to the screen and not empty, as save_screen passes it. All
// pixels are converted in memory before save_through opens the file.
bool save_png(kvid *fb, const char *path, int fd, const kvid_rectangle &r, std::string *why) {
    const uint32_t bpp = fb->var.bits_per_pixel;
    const uint32_t width = static_cast<uint32_t>(r.width), height = static_cast<uint32_t>(r.height);
    const bool indexed = bpp <= 8;
    // Indices keep their own bit depth (1, 2, 4, 8: the depths the record
    // has pixel functions for).
    const int bit_depth = indexed ? static_cast<int>(bpp) : 8;
    std::vector<png_color> palette;
    const uint32_t visual = fb->fix.visual;
    if (bpp == 1 && (visual == FB_VISUAL_MONO01 || visual == FB_VISUAL_MONO10)) {
        // A monochrome display's two levels come from its visual, not a colour map.
        const png_color black = {0, 0, 0}, white = {255, 255, 255};
        // The entry for pixel value 0 comes first: white for MONO01, black for MONO10.
        palette = visual == FB_VISUAL_MONO01 ? std::vector<png_color>{white, black}
                                             : std::vector<png_color>{black, white};
    } else if (indexed) {
        for (unsigned i = 0; i < (1u << bpp); ++i)
            palette.push_back(png_color{static_cast<png_byte>(kvid_get_r_from_cmap_index(fb, i)),
                                        static_cast<png_byte>(kvid_get_g_from_cmap_index(fb, i)),
                                        static_cast<png_byte>(kvid_get_b_from_cmap_index(fb, i))});
    }
    // Packed rows are rounded up to whole bytes: 10 pixels at 1 bpp take (10 + 7) / 8 = 2 bytes.
    const size_t row_bytes = indexed ? (static_cast<size_t>(width) * bpp + 7) / 8 : static_cast<size_t>(width) * 3;
    // The vector starts zeroed, which the |= of the indexed branch needs.
    std::vector<png_byte> pixels(row_bytes * height);
    std::vector<png_bytep> rows(height);
    for (uint32_t j = 0; j < height; ++j) {
        png_bytep row = pixels.data() + j * row_bytes;
        rows[j] = row;
        const int y = r.y1 + static_cast<int>(j);
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t v = kvid_get_pixel(fb, r.x1 + static_cast<int>(i), y);  // as the viewer sees it
            if (indexed) {
                // Leftmost pixel in the high bits, as PNG packs them.
                const uint32_t bit = i * bpp;
                // At 2 bpp pixel 1 has bit = 2, so its value is shifted by 8 - 2 - 2 = 4 into bits
                // 5 and 4. A value of more than bpp bits would spill into its neighbour.
                row[bit / 8] |= static_cast<png_byte>(v << (8 - bpp - bit % 8));
            } else {
                row[3 * i] = channel(fb, v, fb->var.red, fb->red_mask, fb->red_shift);
                row[3 * i + 1] = channel(fb, v, fb->var.green, fb->green_mask, fb->green_shift);
                row[3 * i + 2] = channel(fb, v, fb->var.blue, fb->blue_mask, fb->blue_shift);
            }
        }
    }
    const int colour_type = indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB;
    return save_through(path, fd, why, [&](Sink *sink) {
        return write_png(sink, width, height, bit_depth, colour_type, palette, rows, why);
    });
}

// Reads the whole picture as 8-bit RGBA rows; false with *why set.
bool read_png(FILE *file, uint32_t *width, uint32_t *height, std::vector<png_byte> *pixels, std::string *why) {
    PngErrors errors{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, png_failed, png_warned);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *why = "out of memory";
        return false;
    }
    // Set after setjmp and freed after a long jump: volatile keeps it.
    png_bytep *volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        // Still null if the error came before the table was allocated, and free ignores that. The
        // pixel vector belongs to the caller, so the jump skips no destructor of it.
        free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        *why = std::string("not a PNG file it can read: ") + errors.text;
        return false;
    }
    png_init_io(png, file);
    // Pictures of more than 16384 pixels a side are refused before any
    // allocation (libpng checks the header against this).
    png_set_user_limits(png, 16384, 16384);
    png_read_info(png, info);
    // These settings bring each kind of PNG to 8-bit RGBA: palettes, low depths and transparency
    // chunks are expanded, 16-bit channels cut to 8, grey made RGB, and a missing alpha filled
    // with 0xFF. They must precede png_read_update_info, which works out the row size that
    // results.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    // The rows below and load_png both step 4 bytes a pixel, so another layout ends in the error
    // branch above.
    if (row_bytes != static_cast<size_t>(*width) * 4) png_error(png, "unexpected row layout");
    pixels->resize(row_bytes * *height);
    rows = static_cast<png_bytep *>(malloc(sizeof(png_bytep) * *height));
    if (!rows) png_error(png, "out of memory");
    for (uint32_t j = 0; j < *height; ++j) rows[j] = pixels->data() + j * row_bytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool load_png(bmp *pic, const char *path, std::string *why) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        *why = strerror(errno);
        return false;
    }
    uint32_t width = 0, height = 0;
    std::vector<png_byte> pixels;
    bool ok = read_png(file, &width, &height, &pixels, why);
    // read_png leaves the file open on success and failure alike, so this one close serves both.
    fclose(file);
    if (!ok) return false;
    bmp_init(pic, static_cast<int>(width), static_cast<int>(height), 24);
    if (!pic->data) {
        *why = "too large";
        return false;
    }
    // Bitmap row 0 is the bottom row of the picture.
    for (uint32_t j = 0; j < height; ++j) {
        const png_byte *row = pixels.data() + static_cast<size_t>(j) * width * 4;
        for (uint32_t i = 0; i < width; ++i) {
            const png_byte *p = row + 4 * i;
            const uint32_t a = p[3];
            // Alpha blends the picture onto black: red 200 at alpha 128 becomes 200 * 128 / 255 =
            // 100.
            const uint32_t value = (p[0] * a / 255) << 16 | (p[1] * a / 255) << 8 | p[2] * a / 255;
            pic->put_pixel(pic, static_cast<int>(i), static_cast<int>(height - 1 - j), value);
        }
    }
    return true;
}

#endif  // KVID_TOOLS_PNG

}  // namespace

Format format_of(const char *path) {
    if (ends_with(path, ".bmp")) return Format::Bmp;
    if (ends_with(path, ".png")) return Format::Png;
    return Format::Unknown;
}

bool png_built() {
#ifdef KVID_TOOLS_PNG
    return true;
#else
    return false;
#endif
}

std::string version_line(const char *tool) {
    // The PNG part opens the parenthesis and the JPEG part closes it, so the branches have to be
    // changed together.
    std::string line = std::string(tool) + " " + KVID_VERSION;
#ifdef KVID_TOOLS_PNG
    line += std::string(" (PNG through libpng ") + png_get_libpng_ver(nullptr);
#else
    line += " (no PNG support";
#endif
#ifdef KVID_TOOLS_JPEG
    line += ", JPEG through libjpeg)";  // read by the library, for kvid-show
#else
    line += ", no JPEG support)";
#endif
    return line;
}

bool open_screen(kvid *fb, const char *device) {
    memset(fb, 0, sizeof *fb);
    // Marks the memory as not mapped, so that close_screen does not unmap it when a step before
    // the mapping fails.
    fb->mem = static_cast<uint8_t *>(MAP_FAILED);
    bool ok = kvid_open_fb(fb, device) && kvid_get_fb_fix(fb) && kvid_get_fb_var(fb) && kvid_get_fb_mem(fb) &&
              fb->mem != MAP_FAILED;
    const uint32_t bpp = fb->var.bits_per_pixel;
    // Only the depths the library has pixel functions for (any other would
    // end the process in kvid_set_functions).
    ok = ok && (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32);
    if (ok) {
        kvid_set_functions(fb);
        fb->cmap.start = 0;
        // Up to 8 bpp there is one entry for each pixel value, 16 at 4 bpp. At higher depths the
        // length is 0 and no colour map is read.
        fb->cmap.len = bpp <= 8 ? 1u << bpp : 0;
        fb->cmap.red = fb->red;
        fb->cmap.green = fb->green;
        fb->cmap.blue = fb->blue;
        fb->cmap.transp = nullptr;
        if (fb->cmap.len) kvid_get_cmap(fb);
        kvid_get_sizeof_colors(fb);
        fb->initialized = 1;
        ok = kvid_make_mem_matrix(fb) && kvid_make_screen_matrix(fb) && kvid_find_screen(fb);
    }
    // On failure the screen is already closed when the caller gets false.
    if (!ok) close_screen(fb);
    return ok;
}

// Takes a partly opened screen too: tables not yet made are null, which free ignores, and the
// mapping and descriptor are tested. It leaves mem null and fd at -1, so a second call does
// nothing.
void close_screen(kvid *fb) {
    for (void *table : {static_cast<void *>(fb->mem_rows), static_cast<void *>(fb->mem_rows16),
                        static_cast<void *>(fb->mem_rows32), static_cast<void *>(fb->screen_rows),
                        static_cast<void *>(fb->screen_rows16), static_cast<void *>(fb->screen_rows32)})
        free(table);
    if (fb->mem && fb->mem != MAP_FAILED) munmap(fb->mem, fb->fix.smem_len);
    if (fb->fd >= 0) close(fb->fd);
    memset(fb, 0, sizeof *fb);
    fb->fd = -1;
}

bool save_screen(kvid *fb, const char *path, kvid_rectangle *rect, std::string *why) {
    return save_screen(fb, path, Format::Unknown, -1, rect, why);
}

bool save_screen(kvid *fb, const char *path, Format format, int fd, kvid_rectangle *rect, std::string *why) {
    kvid_rectangle whole = {-1, -1, -1, -1, 0, 0};
    if (!rect) rect = &whole;
    if (format == Format::Unknown) format = format_of(path);
    if (format == Format::Unknown) {
        *why = "give a file name that ends in .bmp or .png";
        return false;
    }
    if (format == Format::Png && !png_built()) {
        *why = kNoPng;
        return false;
    }
    // Sets width and height as well as the corners, since `whole` arrives with both at 0. A
    // caller's rectangle is changed in place and so tells which area was saved.
    kvid_fix_rectangle(rect, fb->max_x, fb->max_y);
    if (rect->width < 1 || rect->height < 1) {
        *why = "the area lies outside the screen";
        return false;
    }
    if (format == Format::Bmp) {
        const uint32_t bpp = fb->var.bits_per_pixel;
        if (bpp == 1 || bpp == 2) {
            *why = png_built() ? "a 1 or 2 bpp screen has no BMP form here: give a .png name"
                               : "a 1 or 2 bpp screen has no BMP form here";
            return false;
        }
        const int ok = fd >= 0 ? kvid_internal::bmp_capture_to_fd(fb, fd, rect, path)
                               : bmp_save_kvid_area_as(fb, path, rect);
        if (!ok) {
            *why = "the BMP file could not be written";
            return false;
        }
        return true;
    }
#ifdef KVID_TOOLS_PNG
    return save_png(fb, path, fd, *rect, why);
#else
    // Never reached with PNG, the one format left here, because png_built() was false above.
    return false;
#endif
}

namespace {

// An uncompressed 24-bit BMP file, rows bottom up and padded to 4 bytes.
bool write_bmp24(Sink *out, uint32_t width, uint32_t height, const uint32_t *pixels) {
    // Bytes in a padded row: 3 pixels take 9 bytes, and (9 + 3) / 4 * 4 = 12.
    const uint32_t line = (width * 3 + 3) / 4 * 4, image = line * height;
    // A 14-byte file header and a 40-byte info header. Fields not set below stay 0, which for the
    // compression field means none.
    uint8_t header[54] = {'B', 'M'};
    // Writes the low byte first, as BMP wants it, whatever the byte order of the host.
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(2, 54 + image);
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    // A positive height declares the rows to be bottom up, which the loop below has to match.
    put32(22, height);
    header[26] = 1;
    header[28] = 24;
    put32(34, image);
    bool ok = out->put(header, sizeof header);
    // Reused for each row. The padding at its end is never written and stays 0.
    std::vector<uint8_t> row(line, 0);
    // Testing before the decrement lets an unsigned y run from height - 1 down to 0 and stop
    // there.
    for (uint32_t y = height; ok && y-- > 0;) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = pixels[static_cast<size_t>(y) * width + x];
            // BMP stores blue, green, red, so the low byte of 0xRRGGBB goes first.
            row[x * 3] = static_cast<uint8_t>(v), row[x * 3 + 1] = static_cast<uint8_t>(v >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(v >> 16);
        }
        ok = out->put(row.data(), line);
    }
    return ok;
}

}  // namespace

bool save_pixels(const char *path, uint32_t width, uint32_t height, const uint32_t *pixels, std::string *why) {
    return save_pixels(path, Format::Unknown, -1, width, height, pixels, why);
}

// Expects width * height values of 0xRRGGBB, rows top down without gaps; both encoders ignore the
// top byte. With fd >= 0 the path serves only to find the format, and only if none is given.
bool save_pixels(const char *path, Format format, int fd, uint32_t width, uint32_t height, const uint32_t *pixels,
                 std::string *why) {
    if (format == Format::Unknown) format = format_of(path);
    if (format == Format::Unknown) {
        *why = "give a file name that ends in .bmp or .png";
        return false;
    }
    if (format == Format::Png && !png_built()) {
        *why = kNoPng;
        return false;
    }
    if (format == Format::Bmp)
        return save_through(path, fd, why, [&](Sink *sink) { return write_bmp24(sink, width, height, pixels); });
#ifdef KVID_TOOLS_PNG
    std::vector<png_byte> rgb(static_cast<size_t>(width) * height * 3);
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        // The rows point into rgb, which must keep its size and outlive the save below.
        rows[y] = rgb.data() + static_cast<size_t>(y) * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = pixels[static_cast<size_t>(y) * width + x];
            rows[y][3 * x] = static_cast<png_byte>(v >> 16);
            rows[y][3 * x + 1] = static_cast<png_byte>(v >> 8);
            rows[y][3 * x + 2] = static_cast<png_byte>(v);
        }
    }
    return save_through(path, fd, why, [&](Sink *sink) {
        return write_png(sink, width, height, 8, PNG_COLOR_TYPE_RGB, {}, rows, why);
    });
#else
    return false;
#endif
}

bool load_picture(bmp *pic, const char *path, std::string *why) {
    const Format format = format_of(path);
    if (format == Format::Png) {
#ifdef KVID_TOOLS_PNG
        if (load_png(pic, path, why)) return true;
        // load_png can fail before it has set up pic, so the caller has to pass a bmp that
        // bmp_free accepts.
        bmp_free(pic);
        return false;
#else
        *why = kNoPng;
        return false;
#endif
    }
    // Anything else is read as BMP, whatever its name.
    if (access(path, R_OK) != 0) {
        *why = strerror(errno);
        return false;
    }
    // bmp_from_file gives back no reason, so the access test before it is what lets a missing file
    // be reported with its errno text.
    if (bmp_from_file(pic, path)) return true;
    bmp_free(pic);
    *why = "not a BMP file it can read (the line above says why)";
    return false;
}

}  // namespace kvid_tools
