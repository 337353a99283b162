// Pictures for the tools: BMP through the library, PNG through libpng when
// the build found it, and a framebuffer opened to be read as it is.
#ifndef KVID_TOOLS_IMAGE_IO_H
#define KVID_TOOLS_IMAGE_IO_H

#include <stdint.h>

#include <string>

#include "kvid.h"

namespace kvid_tools {

enum class Format { Bmp, Png, Unknown };

// By the file name's ending, .bmp or .png in any case.
Format format_of(const char *path);

// Whether this build reads and writes PNG files.
bool png_built();
// Why a .png name is refused when it does not.
extern const char kNoPng[];

// "kvid-shot 0.1.0 (PNG through libpng 1.6.39, JPEG through libjpeg)", or
// "... (no PNG support, no JPEG support)".
std::string version_line(const char *tool);

// Opens the device for reading what it shows, leaving it as it is: no
// console switch, no colour map or mode change, no signal traps. The record
// has its mode, colour map, channel layout and row tables, as capture needs.
// False (the library's message given, *fb released) when the device cannot
// be opened, queried or mapped.
bool open_screen(kvid *fb, const char *device);
// Frees what open_screen made; the device is untouched.
void close_screen(kvid *fb);

// Saves the rectangle of the visible screen (null: the whole screen) as a BMP
// or PNG file chosen by the name's ending. BMP: the library's capture (palette
// at 4 and 8 bpp, else 24-bit pixels); PNG: palette at 1 to 8 bpp (the colour
// map as the BMP palette gives it), else 8-bit RGB decoded through the mode's
// bitfields exactly as the BMP capture decodes them. False with *why set.
// Both go through the library's save path (links checked, the old file
// replaced whole or left as it was; see safe_save.h). A new PNG file gets
// 0666 less the umask.
bool save_screen(kvid *fb, const char *path, kvid_rectangle *rect, std::string *why);
// The same in `format` (Unknown: by the name's ending); with fd >= 0 the
// file is written to that descriptor and `path` only names it in messages.
bool save_screen(kvid *fb, const char *path, Format format, int fd, kvid_rectangle *rect, std::string *why);

// Saves width x height 0xRRGGBB pixels (rows top down) as a 24-bit BMP or
// an 8-bit RGB PNG file chosen by the name's ending; what a KMS device
// scans out. False with *why set.
// Through the library's save path, as save_screen saves.
bool save_pixels(const char *path, uint32_t width, uint32_t height, const uint32_t *pixels, std::string *why);
// The same in `format` (Unknown: by the name's ending), to fd when fd >= 0.
bool save_pixels(const char *path, Format format, int fd, uint32_t width, uint32_t height, const uint32_t *pixels,
                 std::string *why);

// Loads a BMP (bmp_from_file) or PNG file into *pic (zero-filled before; a
// PNG becomes a 24-bit bitmap, transparency laid over black). False with
// *why set and nothing left allocated.
bool load_picture(bmp *pic, const char *path, std::string *why);

}  // namespace kvid_tools

#endif
