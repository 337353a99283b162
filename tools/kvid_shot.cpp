// kvid-shot: saves what a framebuffer shows as a BMP or PNG file, leaving
// the device, its colour map and the console as they are.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drm_capture.h"
#include "image_io.h"
#include "kvid.h"
#include "tool_args.h"

namespace {

const char kTool[] = "kvid-shot";
const char kUsage[] =
    "usage: kvid-shot [-d DEVICE] [-o NAME] [-r DEGREES] [-a X,Y,W,H] [-f bmp|png] FILE.bmp|FILE.png|-\n"
    "Saves the visible screen of a framebuffer (or an area of it) as a BMP file, or\n"
    "a PNG file when built with libpng. Colours are decoded through the mode's own\n"
    "channel layout; at 8 bpp and below the colour map is the palette.\n"
    "An existing file is replaced whole, or left as it was when the save fails; a\n"
    "symbolic link in a sticky world-writable directory (such as /tmp) is followed\n"
    "only when it is yours or the directory owner's. FILE - writes the picture to\n"
    "standard output (BMP unless -f png), and nothing else goes there.\n"
    "\n"
    "  -d DEVICE    framebuffer device (default /dev/fb0), or a KMS device\n"
    "               /dev/dri/cardN, read without taking it from the program that\n"
    "               shows its picture (as root, or when none does)\n"
    "  -o NAME      the output of a KMS device to read, by its kernel connector\n"
    "               name (HDMI-A-1, LVDS-1; default: the first connected one)\n"
    "  -r DEGREES   the screen as a viewer of a panel mounted turned sees it: 90,\n"
    "               180 or 270 clockwise (default 0); the area is in the viewer's\n"
    "               coordinates\n"
    "  -a X,Y,W,H   only the area of W x H pixels from (X, Y), cut at the screen's edges\n"
    "  -f FORMAT    bmp or png, whatever the file's name ends in\n"
    "  --help       this text\n"
    "  --version    the version, and whether PNG files can be written\n"
    "\n"
    "Exit status: 0 when the file was written, 1 when it or the device cannot be\n"
    "used, 2 for a bad command line.\n";

// Returns the exit status for a bad command line, so main can report and leave in one return
// statement. The text goes through %s because it may hold the user's own argument, percent signs
// included.
int usage_error(const std::string &what) {
    KVID_TOOL_SAY(kTool, "%s (kvid-shot --help lists the options)", what.c_str());
    return 2;
}

// "X,Y,W,H": X and Y from 0, W and H from 1.
bool parse_area(const char *text, kvid_rectangle *rect) {
    long v[4];
    std::string s(text);
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // The last field runs to the end of the string rather than to a comma, so anything after H
        // is handed to parse_int with it. In "10,20,300,200" the fields start at 0, 3, 6 and 10.
        size_t comma = i < 3 ? s.find(',', pos) : s.size();
        if (comma == std::string::npos) return false;
        if (!kvid_tools::parse_int(s.substr(pos, comma - pos).c_str(), i < 2 ? 0 : 1, INT_MAX, &v[i])) return false;
        pos = comma + 1;
    }
    // The rectangle keeps inclusive corners, hence the - 1: 10,20,300,200 becomes (10, 20) to
    // (309, 219). *rect is written only after every check has passed, so a refused text leaves it
    // as it was. Its width and height stay 0 here.
    if (v[0] + v[2] - 1 > INT_MAX || v[1] + v[3] - 1 > INT_MAX) return false;
    *rect = kvid_rectangle{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                           static_cast<int32_t>(v[0] + v[2] - 1), static_cast<int32_t>(v[1] + v[3] - 1), 0, 0};
    return true;
}


// The captured screen as its viewer sees it: viewer (x, y) is the panel's
// pixel the library's rotation maps it to (kvid_rotation(3)).
void turn(kvid_tools::Screen *s, int degrees) {
    if (!degrees) return;
    const uint32_t pw = s->width, ph = s->height;
    const bool quarter = degrees != 180;
    // A quarter turn swaps the sides: an 800 x 480 panel is seen as 480 x 800. The number of
    // pixels stays the same, so the new buffer takes the old one's size.
    const uint32_t vw = quarter ? ph : pw, vh = quarter ? pw : ph;
    std::vector<uint32_t> out(s->pixels.size());
    for (uint32_t y = 0; y < vh; ++y)
        for (uint32_t x = 0; x < vw; ++x) {
            // Walks the viewer's pixels and looks up the panel pixel for each, so every output
            // pixel is filled once. On an 800 x 480 panel the viewer's (0, 0) reads panel (799, 0)
            // at 90 degrees, (799, 479) at 180 and (0, 479) at 270. Any other nonzero angle would
            // be handled as 270.
            const uint32_t px = degrees == 90 ? pw - 1 - y : degrees == 180 ? pw - 1 - x : y;
            const uint32_t py = degrees == 90 ? x : degrees == 180 ? ph - 1 - y : ph - 1 - x;
            out[size_t{y} * vw + x] = s->pixels[size_t{py} * pw + px];
        }
    s->pixels.swap(out);
    s->width = vw, s->height = vh;
}

// Closes the copy of standard output the picture went to (none: -1);
// false, with the reason, when the last of it could not be written.
bool close_out(int out, std::string *why) {
    // A write error may be reported only at close, so the picture counts as written only once this
    // succeeds. With a named file out is -1 and there is nothing to close.
    if (out < 0 || close(out) == 0) return true;
    *why = strerror(errno);
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    const char *device = "/dev/fb0";
    const char *output = nullptr;
    kvid_tools::Format format = kvid_tools::Format::Unknown;
    // Corners of -1 stand for no -a, which saves the whole screen; parse_area takes X and Y only
    // from 0, so a given area cannot be mistaken for this.
    kvid_rectangle area = {-1, -1, -1, -1, 0, 0};
    int rotation = 0;
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"rotate", required_argument, nullptr, 'r'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    // The leading colon makes getopt_long return ':' for a missing value, apart from an unknown
    // option; with opterr at 0 it prints nothing itself, so each message comes from usage_error.
    while ((c = getopt_long(argc, argv, ":d:o:r:a:f:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h': fputs(kUsage, stdout); return 0;
            case 'V': puts(kvid_tools::version_line(kTool).c_str()); return 0;
            case 'd': device = optarg; break;
            case 'o': output = optarg; break;
            case 'r':
                if (!kvid_tools::parse_rotation(optarg, &rotation))
                    return usage_error(std::string("bad value for -r: ") + optarg);
                break;
            case 'a':
                if (!parse_area(optarg, &area)) return usage_error(std::string("bad area for -a: ") + optarg);
                break;
            case 'f':
                if (!strcasecmp(optarg, "bmp")) format = kvid_tools::Format::Bmp;
                else if (!strcasecmp(optarg, "png")) format = kvid_tools::Format::Png;
                else return usage_error(std::string("bad format for -f: ") + optarg + " (bmp or png)");
                break;
            case ':': return usage_error(std::string("missing value for -") + static_cast<char>(optopt));
            default:
                // optopt is 0 for an unknown long option, which has no letter to show; the word
                // itself is then the one getopt_long has just stepped past.
                return usage_error(optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                                          : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // A lone - is an ordinary argument to getopt_long, so it arrives here as the file name.
    if (optind != argc - 1) return usage_error(optind == argc ? "no file name given" : "more than one file given");
    const char *path = argv[optind];
    const bool to_stdout = !strcmp(path, "-");
    // -f wins over the name's ending: -f png shot.bmp writes PNG data into shot.bmp.
    if (format == kvid_tools::Format::Unknown)
        format = to_stdout ? kvid_tools::Format::Bmp : kvid_tools::format_of(path);
    // Refused before the device is opened.
    if (format == kvid_tools::Format::Unknown)
        return usage_error(std::string(path) + ": give a name that ends in .bmp or .png");
    // Status 1 rather than 2: the command line is well formed, but this build cannot carry it out.
    if (format == kvid_tools::Format::Png && !kvid_tools::png_built()) {
        KVID_TOOL_SAY(kTool, "cannot write %s: %s", path, kvid_tools::kNoPng);
        return 1;
    }
    int out = -1;
    if (to_stdout) {
        // From here path only names the target in messages; the picture is written to the
        // descriptor in out.
        path = "standard output";
        if (isatty(STDOUT_FILENO)) {
            KVID_TOOL_SAY(kTool, "will not write a picture to a terminal (redirect standard output)");
            return 1;
        }
        // The picture goes to a copy of standard output; anything else that
        // would go there (the library's device lines) goes to standard error.
        out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            KVID_TOOL_SAY(kTool, "cannot use standard output: %s", strerror(errno));
            return 1;
        }
    }

    if (!strncmp(device, "/dev/dri/", 9)) {
        kvid_tools::Screen screen;
        std::string why;
        if (!kvid_tools::capture_drm(device, output, &screen, &why)) {
            KVID_TOOL_SAY(kTool, "cannot read %s: %s", device, why.c_str());
            return 1;
        }
        // Turned before the area is cut, because -a is in the viewer's coordinates; the limits
        // below use the sides as swapped.
        turn(&screen, rotation);
        // Takes the last column and row, not the sizes. On an 800 pixel wide screen, 700,0,200,100
        // is cut to columns 700 to 799, a width of 100.
        kvid_fix_rectangle(&area, static_cast<int>(screen.width) - 1, static_cast<int>(screen.height) - 1);
        if (area.width < 1 || area.height < 1) {
            KVID_TOOL_SAY(kTool, "cannot write %s: the area lies outside the screen", path);
            return 1;
        }
        std::vector<uint32_t> cut(static_cast<size_t>(area.width) * area.height);
        // save_pixels takes rows with no gap between them, so the area is packed row by row. With
        // an 800 pixel wide screen and an area from (10, 20), the first row starts at pixel 20 *
        // 800 + 10 = 16010.
        for (int y = 0; y < area.height; ++y)
            memcpy(&cut[static_cast<size_t>(y) * area.width],
                   &screen.pixels[static_cast<size_t>(area.y1 + y) * screen.width + area.x1], 4u * area.width);
        if (!kvid_tools::save_pixels(path, format, out, static_cast<uint32_t>(area.width),
                                     static_cast<uint32_t>(area.height), cut.data(), &why) ||
            !close_out(out, &why)) {
            KVID_TOOL_SAY(kTool, "cannot write %s: %s", path, why.c_str());
            return 1;
        }
        return 0;
    }
    kvid fb;
    if (!kvid_tools::open_screen(&fb, device)) {
        KVID_TOOL_SAY(kTool, "cannot read the framebuffer %s", device);
        return 1;
    }
    // Here the library does the turning, in place of turn(), so the rotation must be in the record
    // before save_screen reads the area.
    if (rotation) kvid_set_rotation(&fb, rotation);
    std::string why;
    bool ok = kvid_tools::save_screen(&fb, path, format, out, &area, &why);
    kvid_tools::close_screen(&fb);
    // Closes the copy only after a good save, so a failed save keeps its own reason in why.
    ok = ok && close_out(out, &why);
    if (!ok) {
        KVID_TOOL_SAY(kTool, "cannot write %s: %s", path, why.c_str());
        return 1;
    }
    return 0;
}
