// kvid-reset: puts back what a program could not put back itself (killed
// with SIGKILL, crashed, or kvid-text, which leaves graphics mode on
// purpose): the state its record under /run/kvid holds (mode, colour map or
// gamma, console mode), or without one the console in text mode and the
// kernel's default colour map.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kernel_cmap.h"
#include "kvid.h"
#include "tool_args.h"

namespace {

const char kTool[] = "kvid-reset";
const char kUsage[] =
    "usage: kvid-reset [-d DEVICE] [-o NAME]\n"
    "Puts back what a kvid program found on DEVICE and could not put back itself\n"
    "(killed, crashed or, like kvid-text, left graphics mode on purpose): the mode\n"
    "(depth, virtual size, panning), the colour map or gamma and the console mode\n"
    "it recorded in /run/kvid. Without such a record: the console (/dev/tty0) in\n"
    "text mode and the kernel's default colour map; the mode stays as it is.\n"
    "\n"
    "  -d DEVICE   framebuffer or DRM device (default /dev/fb0)\n"
    "  -o NAME     the output of a KMS device (/dev/dri/cardN) to use, by its\n"
    "              kernel connector name (HDMI-A-1, LVDS-1; default: the first\n"
    "              connected one)\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Exit status: 0 when everything was put back, 1 when something could not be\n"
    "or DEVICE is not a framebuffer or DRM device, 2 for a bad command line.\n";

// Why path is not a framebuffer or DRM device, or null when it is one or
// cannot be opened (the console is still put back, and the failure said,
// below). The open does not wait (a FIFO) and takes no terminal.
const char *not_a_display(const char *path, char *why, size_t size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    const char *reason = nullptr;
    if (fstat(fd, &st) != 0) {
        snprintf(why, size, "%s", strerror(errno));
        reason = why;
    } else if (S_ISREG(st.st_mode)) {
        reason = "a regular file";
    } else if (S_ISFIFO(st.st_mode)) {
        reason = "a FIFO";
    } else if (S_ISDIR(st.st_mode)) {
        reason = "a directory";
    } else if (!S_ISCHR(st.st_mode)) {
        reason = "not a character device";
    } else if (major(st.st_rdev) == 29) {
        fb_fix_screeninfo fix;
        if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
            snprintf(why, size, "no screen information: %s", strerror(errno));
            reason = why;
        }
    } else if (major(st.st_rdev) != 226) {
        snprintf(why, size, "character device %u:%u", major(st.st_rdev), minor(st.st_rdev));
        reason = why;
    }
    close(fd);
    return reason;
}

// Entries of the device's colour map: the driver refuses a read that starts
// past its end, so the first start it refuses is the length (0 to 256).
unsigned cmap_length(int fd) {
    uint16_t r, g, b;
    auto readable = [&](unsigned start) {
        fb_cmap one = {start, 1, &r, &g, &b, nullptr};
        return ioctl(fd, FBIOGETCMAP, &one) == 0;
    };
    if (!readable(0)) return 0;
    unsigned good = 0, bad = 256;  // readable(good); bad: refused or past 255
    if (readable(255)) return 256;
    while (bad - good > 1) {
        unsigned mid = (good + bad) / 2;
        if (readable(mid))
            good = mid;
        else
            bad = mid;
    }
    return bad;
}

bool reset_cmap(const char *device) {
    kvid fb;
    memset(&fb, 0, sizeof fb);
    if (!kvid_open_fb(&fb, device)) return false;
    unsigned len = cmap_length(fb.fd);
    // A true-colour mode's map is the console's 16 colours (the kernel's DRM
    // emulation takes no more); a longer write would be refused whole.
    if (len > 16 && kvid_get_fb_fix(&fb) && fb.fix.visual == FB_VISUAL_TRUECOLOR) len = 16;
    bool ok = true;
    if (len) {
        uint16_t red[256] = {}, green[256] = {}, blue[256] = {};
        kvid_kernel_cmap::fill(len, red, green, blue);
        fb_cmap cmap = {0, len, red, green, blue, nullptr};
        if (ioctl(fb.fd, FBIOPUTCMAP, &cmap) != 0) {
            KVID_TOOL_SAY(kTool, "the colour map of %s cannot be written: %s", device, strerror(errno));
            ok = false;
        }
    }
    close(fb.fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const char *device = "/dev/fb0";
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":d:o:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h': fputs(kUsage, stdout); return 0;
            case 'V': printf("%s %s\n", kTool, KVID_VERSION); return 0;
            case 'd': device = optarg; break;
            case 'o':
                if (!kvid_set_drm_output(optarg)) return 2;
                break;
            case ':': KVID_TOOL_SAY(kTool, "missing value for -%c (kvid-reset --help lists the options)", optopt); return 2;
            default:
                if (optopt)
                    KVID_TOOL_SAY(kTool, "unknown option -%c (kvid-reset --help lists the options)", optopt);
                else
                    KVID_TOOL_SAY(kTool, "unknown option %s (kvid-reset --help lists the options)", argv[optind - 1]);
                return 2;
        }
    }
    if (optind != argc) {
        KVID_TOOL_SAY(kTool, "no arguments are taken besides -d DEVICE (kvid-reset --help lists the options)");
        return 2;
    }
    char why[160];
    if (const char *reason = not_a_display(device, why, sizeof why)) {
        KVID_TOOL_SAY(kTool, "%s is not a framebuffer or DRM device (%s)", device, reason);
        return 1;
    }
    int found = kvid_put_back_found(device);
    if (found >= 0) {
        if (!found) KVID_TOOL_SAY(kTool, "the state recorded for %s is not all back", device);
        return found ? 0 : 1;
    }
    // Text mode whatever the console was left in (tty_mode_was is KD_TEXT).
    bool console = kvid_tty_text() != 0;
    if (!console) KVID_TOOL_SAY(kTool, "the console /dev/tty0 is not back in text mode");
    bool cmap = reset_cmap(device);
    if (!cmap) KVID_TOOL_SAY(kTool, "the colour map of %s is not reset", device);
    return console && cmap ? 0 : 1;
}
