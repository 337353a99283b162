// kvid-show: shows BMP, PNG or JPEG pictures on a framebuffer, at their own
// size, centred or fitted to the screen, one after another (a slideshow
// with keys for next, previous and quit on a terminal), then puts the
// screen, colour map and console back; with -k it leaves the picture on the
// screen, as kvid-text does. Files are drawn straight from the file, row by
// row, so memory stays of the order of the screen whatever the picture.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image_io.h"
#include "kvid.h"
#include "tool_args.h"

namespace {

const char kTool[] = "kvid-show";
const char kUsage[] =
    "usage: kvid-show [-d DEVICE] [-o NAME] [-r DEGREES] [-x X -y Y | -c | -a] [-t SECONDS] [-l] [-k] FILE...\n"
    "Shows BMP, PNG and JPEG pictures (PNG and JPEG when built with libpng and\n"
    "libjpeg) on a framebuffer until a key is pressed, then puts the screen,\n"
    "colour map and console back. FILE - is standard input.\n"
    "\n"
    "  -d DEVICE   framebuffer device (default /dev/fb0)\n"
    "  -o NAME     the output of a KMS device (/dev/dri/cardN) to use, by its\n"
    "              kernel connector name (HDMI-A-1, LVDS-1; default: the first\n"
    "              connected one)\n"
    "  -r DEGREES  a panel mounted turned: 90, 180 or 270 clockwise (default 0)\n"
    "  -x X -y Y   top-left corner of the picture on the screen (default 0 0)\n"
    "  -c          the picture centred on the screen (a larger one: its middle)\n"
    "  -a, --fit   the picture made as large as the screen takes, sides in\n"
    "              proportion (area mean when shrinking, bilinear when enlarging)\n"
    "  --dither    error diffusion on screens of 8 bpp and below (the default\n"
    "              with -a); --no-dither: the nearest colours only\n"
    "  -t SECONDS  show each picture that long (a key still ends it sooner)\n"
    "  -l, --loop  start again after the last picture\n"
    "  -k          keep it: end at once and leave the picture on the screen, the\n"
    "              console in graphics mode (kvid-reset puts the console back)\n"
    "  --help      this text\n"
    "  --version   the version, and which picture files can be read\n"
    "\n"
    "Keys on a terminal: space, Enter, n or Right for the next picture; p, b,\n"
    "Backspace or Left for the one before; q or Escape to end. With one picture\n"
    "any key ends.\n"
    "\n"
    "Exit status: 0 when every picture was shown (and put away again), 1 when a\n"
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

enum class Step { next, previous, quit };

// Until a key or until the seconds have passed (seconds < 0: no limit). On
// a terminal (keys) the key says where to go; any other input byte, or its
// end when there is no time limit, counts as "next". Without input (it was
// a picture) only the time counts.
Step wait_for_key(double seconds, bool keys, bool input) {
    const double end = now() + seconds;
    bool input_open = input;
    for (;;) {
        int timeout = -1;
        if (seconds >= 0) {
            double left = end - now();
            if (left <= 0) return Step::next;
            timeout = static_cast<int>(left * 1000) + 1;
        }
        if (!input_open) {
            if (timeout < 0) return Step::next;
            poll(nullptr, 0, timeout);
            continue;
        }
        pollfd in = {0, POLLIN, 0};
        int ready = poll(&in, 1, timeout);
        if (ready <= 0) continue;  // the time is up (checked above), or a signal
        if (keys && (in.revents & POLLIN)) {
            const int key = kvid_get_key();
            switch (key) {
                case 'q': case 'Q': case 27: return Step::quit;
                case 'p': case 'P': case 'b': case 'B': case 8: case 127: return Step::previous;
                case 27 + ('[' << 8) + ('D' << 16): return Step::previous;  // Left
                default: return Step::next;
            }
        }
        char byte;
        ssize_t got = read(0, &byte, 1);
        if (got == 1) return Step::next;
        if (got == 0 || (in.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            if (seconds < 0) return Step::next;
            input_open = false;
        }
    }
}

// Standard input as a file the library can read from its start: as it is
// when it can be positioned, else copied into a file of its own that has no
// name (gone when the tool ends).
int standard_input(std::string *why) {
    if (lseek(0, 0, SEEK_CUR) >= 0) return 0;
    int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        char name[] = "/tmp/kvid-show-XXXXXX";
        fd = mkstemp(name);
        if (fd >= 0) unlink(name);
    }
    if (fd < 0) {
        *why = std::string("no file to hold standard input: ") + strerror(errno);
        return -1;
    }
    char buf[65536];
    for (;;) {
        ssize_t got = read(0, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *why = std::string("standard input: ") + strerror(errno);
            close(fd);
            return -1;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(fd, buf + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                *why = std::string("cannot keep standard input: ") + strerror(errno);
                close(fd);
                return -1;
            }
            done += put;
        }
    }
    return fd;
}

// A .png name whose file does not begin as a PNG file: said as libpng says it.
bool png_name_without_signature(const char *path, int fd) {
    if (kvid_tools::format_of(path) != kvid_tools::Format::Png) return false;
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char head[8] = {};
    return pread(fd, head, sizeof head, 0) != 8 || memcmp(head, signature, 8) != 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *device = "/dev/fb0";
    long x = 0, y = 0;
    bool x_given = false, y_given = false, centre = false, keep = false, fit = false, loop = false;
    int dither = -1;  // -1: with -a only
    int rotation = 0;
    double seconds = -1;
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {"fit", no_argument, nullptr, 'a'},
                                          {"rotate", required_argument, nullptr, 'r'},
                                          {"loop", no_argument, nullptr, 'l'},
                                          {"dither", no_argument, nullptr, 'D'},
                                          {"no-dither", no_argument, nullptr, 'N'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":d:o:r:x:y:ct:kal", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h': fputs(kUsage, stdout); return 0;
            case 'r':
                if (!kvid_tools::parse_rotation(optarg, &rotation))
                    return usage_error((std::string("bad value for -r: ") + optarg).c_str());
                break;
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
            case 'a': fit = true; break;
            case 'l': loop = true; break;
            case 'D': dither = 1; break;
            case 'N': dither = 0; break;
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
    if (fit && (x_given || y_given || centre)) return usage_error("-a and -c or -x/-y do not go together");
    if (keep && seconds >= 0) return usage_error("-k and -t do not go together");
    if (optind == argc) return usage_error("no picture file given");
    std::vector<const char *> files(argv + optind, argv + argc);
    if (keep && (files.size() > 1 || loop)) return usage_error("-k shows one picture, without -l");
    int dashes = 0;
    for (const char *f : files) dashes += strcmp(f, "-") == 0;
    if (dashes > 1) return usage_error("standard input (-) can be given once");

    // Every file is opened first, so that one that is not there leaves the
    // device alone. Standard input is read once, into a file if need be.
    std::vector<int> fds;
    for (const char *f : files) {
        std::string why;
        if (kvid_tools::format_of(f) == kvid_tools::Format::Png && !kvid_tools::png_built()) {
            KVID_TOOL_SAY(kTool, "cannot show %s: %s", f, kvid_tools::kNoPng);
            for (int open_fd : fds) close(open_fd);
            return 1;
        }
        const int fd = strcmp(f, "-") == 0 ? standard_input(&why) : open(f, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            KVID_TOOL_SAY(kTool, "cannot show %s: %s", f, why.empty() ? strerror(errno) : why.c_str());
            for (int open_fd : fds) close(open_fd);
            return 1;
        }
        if (png_name_without_signature(f, fd)) {
            KVID_TOOL_SAY(kTool, "cannot show %s: not a PNG file it can read: Not a PNG file", f);
            close(fd);
            for (int open_fd : fds) close(open_fd);
            return 1;
        }
        fds.push_back(fd);
    }
    static kvid fb;
    if (!kvid_init_named(&fb, device, 1)) {
        KVID_TOOL_SAY(kTool, "cannot open the framebuffer %s", device);
        return 1;
    }
    if (rotation) kvid_set_rotation(&fb, rotation);
    const uint32_t depth = fb.var.bits_per_pixel;
    const bool drawable = depth == 4 || depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
    // Keys from a terminal, unless standard input is a picture.
    const bool keys = !keep && dashes == 0 && isatty(0);
    if (keys) kvid_set_kb_hot();  // one key, without Enter
    int how = fit ? KVID_SCALE_FIT : centre ? KVID_SCALE_NONE | KVID_SCALE_CENTRE : KVID_SCALE_NONE;
    if (dither == 1 || (dither < 0 && fit)) how |= KVID_SCALE_DITHER;
    const kvid_rectangle at = {static_cast<int32_t>(x), static_cast<int32_t>(y), -1, -1, 0, 0};
    // Several pictures, or fitted ones, on a black screen each.
    const bool clear = files.size() > 1 || fit;
    int status = 0;
    size_t i = 0;
    for (;;) {
        if (clear) kvid_clear_screen(&fb);
        char why[200] = "";
        if (!kvid_scale_fd(&fb, fds[i], &at, how, why, sizeof why)) {
            if (!drawable) {
                // The pairs the library draws nothing for: said, and everything put back.
                KVID_TOOL_SAY(kTool, "%s", why);
                kvid_release(&fb);
                return 1;
            }
            KVID_TOOL_SAY(kTool, "cannot show %s: %s", files[i], why);
            status = 1;
            if (files.size() == 1) break;
        }
        fflush(stdout);
        if (keep && status == 0) return 0;  // not released: the picture stays, as kvid-text leaves its text
        if (keep) break;
        const Step step = wait_for_key(seconds, keys, dashes == 0);
        if (step == Step::quit || (files.size() == 1 && !loop)) break;
        if (step == Step::previous) {
            i = i > 0 ? i - 1 : loop ? files.size() - 1 : 0;
        } else if (++i == files.size()) {
            if (!loop) break;
            i = 0;
        }
    }
    for (int fd : fds) close(fd);
    if (!kvid_release(&fb)) {
        KVID_TOOL_SAY(kTool, "%s was not put back as it was", device);
        return 1;
    }
    return status;
}
