// kvid-show: shows a BMP (or PNG) picture on a framebuffer until a key is
// pressed or for some seconds, then puts the screen, colour map and console
// back; with -k it leaves the picture on the screen, as kvid-text does.
#include <getopt.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "image_io.h"
#include "kvid.h"
#include "tool_args.h"

namespace {

const char kTool[] = "kvid-show";
const char kUsage[] =
    "usage: kvid-show [-d DEVICE] [-o NAME] [-x X -y Y | -c] [-t SECONDS] [-k] FILE\n"
    "Shows a BMP picture (or PNG, when built with libpng) on a framebuffer until a\n"
    "key is pressed, then puts the screen, colour map and console back.\n"
    "\n"
    "  -d DEVICE   framebuffer device (default /dev/fb0)\n"
    "  -o NAME     the output of a KMS device (/dev/dri/cardN) to use, by its\n"
    "              kernel connector name (HDMI-A-1, LVDS-1; default: the first\n"
    "              connected one)\n"
    "  -x X -y Y   top-left corner of the picture on the screen (default 0 0)\n"
    "  -c          the picture centred on the screen\n"
    "  -t SECONDS  show it for that long instead (a key still ends it sooner)\n"
    "  -k          keep it: end at once and leave the picture on the screen, the\n"
    "              console in graphics mode (kvid-reset puts the console back)\n"
    "  --help      this text\n"
    "  --version   the version, and whether PNG files can be read\n"
    "\n"
    "Exit status: 0 when the picture was shown (and put away again), 1 when the\n"
    "file or the device cannot be used, 2 for a bad command line.\n";

int usage_error(const char *what) {
    KVID_TOOL_SAY(kTool, "%s (kvid-show --help lists the options)", what);
    return 2;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Until a key (any byte on standard input; its end counts as one when there
// is no time limit) or until the seconds have passed (seconds < 0: no limit).
void wait_for_key(double seconds) {
    const bool terminal = isatty(0);
    if (terminal) kvid_set_kb_hot();  // one key, without Enter
    const double end = now() + seconds;
    bool input_open = true;
    for (;;) {
        int timeout = -1;
        if (seconds >= 0) {
            double left = end - now();
            if (left <= 0) return;
            timeout = static_cast<int>(left * 1000) + 1;
        }
        if (!input_open) {
            if (timeout < 0) return;
            poll(nullptr, 0, timeout);
            continue;
        }
        pollfd in = {0, POLLIN, 0};
        int ready = poll(&in, 1, timeout);
        if (ready <= 0) continue;  // the time is up (checked above), or a signal
        char byte;
        ssize_t got = read(0, &byte, 1);
        if (got == 1) return;
        if (got == 0 || (in.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            if (seconds < 0) return;
            input_open = false;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *device = "/dev/fb0";
    long x = 0, y = 0;
    bool x_given = false, y_given = false, centre = false, keep = false;
    double seconds = -1;
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":d:o:x:y:ct:k", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h': fputs(kUsage, stdout); return 0;
            case 'V': puts(kvid_tools::version_line(kTool).c_str()); return 0;
            case 'd': device = optarg; break;
            case 'o':
                if (!kvid_set_drm_output(optarg)) return 2;
                break;
            case 'x':
                if (!kvid_tools::parse_int(optarg, INT_MIN, INT_MAX, &x))
                    return usage_error((std::string("bad value for -x: ") + optarg).c_str());
                x_given = true;
                break;
            case 'y':
                if (!kvid_tools::parse_int(optarg, INT_MIN, INT_MAX, &y))
                    return usage_error((std::string("bad value for -y: ") + optarg).c_str());
                y_given = true;
                break;
            case 'c': centre = true; break;
            case 't':
                if (!kvid_tools::parse_seconds(optarg, &seconds))
                    return usage_error((std::string("bad value for -t: ") + optarg).c_str());
                break;
            case 'k': keep = true; break;
            case ':': return usage_error((std::string("missing value for -") + static_cast<char>(optopt)).c_str());
            default:
                return usage_error(optopt ? (std::string("unknown option -") + static_cast<char>(optopt)).c_str()
                                          : (std::string("unknown option ") + argv[optind - 1]).c_str());
        }
    }
    if (centre && (x_given || y_given)) return usage_error("-c and -x/-y do not go together");
    if (keep && seconds >= 0) return usage_error("-k and -t do not go together");
    if (optind != argc - 1) return usage_error(optind == argc ? "no picture file given" : "more than one file given");
    const char *path = argv[optind];

    // The picture first, so that a file it cannot read leaves the device alone.
    bmp pic;
    memset(&pic, 0, sizeof pic);
    std::string why;
    if (!kvid_tools::load_picture(&pic, path, &why)) {
        KVID_TOOL_SAY(kTool, "cannot show %s: %s", path, why.c_str());
        return 1;
    }
    static kvid fb;
    if (!kvid_init_named(&fb, device, 1)) {
        bmp_free(&pic);
        KVID_TOOL_SAY(kTool, "cannot open the framebuffer %s", device);
        return 1;
    }
    // The pairs the library draws nothing for: said, and everything put back.
    const uint32_t depth = fb.var.bits_per_pixel;
    if (depth < 4 || (depth == 4 && pic.bpp > 8 && pic.bpp != 24)) {
        KVID_TOOL_SAY(kTool, "a %u-bit picture cannot be shown on a %u bpp screen", static_cast<unsigned>(pic.bpp),
                      depth);
        bmp_free(&pic);
        kvid_release(&fb);
        return 1;
    }
    kvid_rectangle at = {static_cast<int32_t>(x), static_cast<int32_t>(y), -1, -1, 0, 0};
    kvid_rectangle area = {-1, -1, -1, -1, 0, 0};
    if (centre) {
        // As bmp_file_to_kvid_center places a picture.
        if (pic.width < static_cast<int32_t>(fb.var.xres)) at.x1 = (fb.max_x - pic.width) / 2;
        if (pic.height < static_cast<int32_t>(fb.var.yres)) at.y1 = (fb.max_y - pic.height) / 2;
    }
    if (fb.var.bits_per_pixel > 8 && pic.bpp > 8) {
        // A true-colour picture on a true-colour screen: the library notes
        // that the picture has no palette for the colour map, which is as
        // expected here; nothing else is said on that path.
        fflush(stderr);
        int saved = dup(2);
        FILE *null = fopen("/dev/null", "w");
        if (null) dup2(fileno(null), 2);
        bmp_to_kvid(&fb, &pic, &at, &area);
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
        if (null) fclose(null);
    } else {
        bmp_to_kvid(&fb, &pic, &at, &area);
    }
    bmp_free(&pic);
    fflush(stdout);
    if (keep) return 0;  // not released: the picture stays, as kvid-text leaves its text

    wait_for_key(seconds);
    if (!kvid_release(&fb)) {
        KVID_TOOL_SAY(kTool, "%s was not put back as it was", device);
        return 1;
    }
    return 0;
}
