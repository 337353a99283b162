// kvid-vfb: makes a virtual framebuffer device directory, runs a program
// against it with the interposer preloaded, and shows the device afterwards.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_io.h"
#include "kvid.h"
#include "messages.h"
#include "vfb_drm.h"
#include "vfb_model.h"
#include "vfb_shot.h"

namespace {

const char kUsage[] =
    "usage: kvid-vfb [options] [--] [program [argument...]]\n"
    "Runs program against a virtual framebuffer /dev/fbN and /dev/tty0, then shows\n"
    "the device's mode and state (always when no program is given).\n"
    "\n"
    "  --dir DIR          device directory, kept afterwards (default: a temporary one,\n"
    "                     in /dev/shm when that is a tmpfs, so the memory is in memory)\n"
    "                     an existing device there is used as it is unless a mode is given\n"
    "  --fb N             device number, 0 to 99 (default 0)\n"
    "  --slash            the device is /dev/fb/N instead of /dev/fbN\n"
    "  --size WxH         visible resolution (default 640x480)\n"
    "  --virtual WxH      virtual resolution (default: the visible one)\n"
    "  --driver NAME      the kernel driver the device behaves as: vfb (the default;\n"
    "                     the options below shape it), drm-emulation (a DRM driver's\n"
    "                     fbdev emulation: one fixed 32 bpp mode), clcd (amba-clcd on\n"
    "                     an ARM PL111 with a 640x480 panel) or cirrus (cirrusfb)\n"
    "  --id NAME          the device's identification (default: the driver's)\n"
    "  --bpp N            depth in bits per pixel, one the device takes (default 8;\n"
    "                     32 for drm-emulation and clcd)\n"
    "  --memory BYTES     device memory (default: enough for the virtual area, and\n"
    "                     for a double-height one, at 32 bpp; the driver's own for\n"
    "                     drm-emulation, clcd and cirrus)\n"
    "  --layout NAME      kernel (as the kernel's vfb driver: red at 0, depths\n"
    "                     1 8 16 24 32, rows padded to 4 bytes), rgb (red in the high\n"
    "                     bits) or bgr (red at 0); default kernel\n"
    "  --depths LIST      depths the device takes, e.g. 1,2,4,8,15,16,24,32;\n"
    "                     a program's request for another rounds up to the next\n"
    "                     one (default: by layout)\n"
    "  --rgb555           16 bpp as 5-5-5\n"
    "  --transparency     32 bpp with 8 bits of transparency at offset 24\n"
    "  --msb-right        colour bitfields report msb_right\n"
    "  --visual NAME      mono01, mono10, pseudo, true or direct at every depth\n"
    "                     (default: MONO01 at 1, PSEUDOCOLOR up to 8, TRUECOLOR above)\n"
    "  --line-align N     line_length padded to a multiple of N bytes, up to 4096\n"
    "                     (0: not padded; default: by layout)\n"
    "  --drm              the device is a KMS device /dev/dri/cardN instead (N from\n"
    "                     --fb), showing one --size mode in XRGB8888, RGB565 or C8,\n"
    "                     its console at --bpp 32 (the default), 16 or 8\n"
    "  --drm-dirty        the KMS device shows a buffer only after DIRTYFB\n"
    "  --drm-hdmi WxH     the KMS device has two outputs, each with its CRTC: an LVDS\n"
    "                     panel (LVDS-1) of --size and an HDMI output (HDMI-A-1) of\n"
    "                     WxH; the screenshot is the panel's\n"
    "  --drm-rotation LIST the KMS device's primary plane has the \"rotation\"\n"
    "                     property with the angles of LIST, commas between (0, 90,\n"
    "                     180, 270: rotate-0 ... rotate-270, counter-clockwise as\n"
    "                     DRM counts them; rotate-0 always); the screenshot is the\n"
    "                     picture turned as the plane scans it out (default: none)\n"
    "  --console N        the program's standard input is virtual console /dev/ttyN\n"
    "                     (1 to 63), its controlling terminal, as for a program\n"
    "                     started on that console\n"
    "  --show             show the device also after a program\n"
    "  --screenshot FILE  write the last picture the program showed as a BMP or PNG\n"
    "                     file: the screen when it began to put the console back in\n"
    "                     text mode (its release), else the screen at the end\n"
    "  --help             this text\n"
    "\n"
    "kvid-vfb waits for the program and for any process it started that still\n"
    "holds the device (a viewer that goes on in a child of its own).\n"
    "\n"
    "The exit status is the program's (128 + signal when a signal ended it, 127 when\n"
    "it cannot be run); else 2 for a bad option, 1 when the device cannot take the\n"
    "mode or the screenshot cannot be written.\n";

struct Options {
    std::string dir;
    bool keep_dir = false;
    int num = 0;
    bool slash = false;
    bool mode_given = false;
    uint32_t xres = 640, yres = 480, xres_virtual = 0, yres_virtual = 0, bpp = 0, memory = 0;
    uint32_t driver = kvid_vfb::DriverVfb;
    std::string id;
    uint32_t layout = kvid_vfb::LayoutKernel;
    uint32_t depths = 0;
    bool rgb555 = false, transparency = false, msb_right = false;
    uint32_t visual = kvid_vfb::kDriverVisual;
    long line_align = -1;
    bool show = false;
    bool drm = false, drm_dirty = false;
    uint32_t hdmi_w = 0, hdmi_h = 0;
    uint32_t rotations = 0;  // DRM_MODE_ROTATE_* bits of the plane's property
    int console = 0;
    std::string screenshot;
    std::vector<std::string> program;
};

int usage_error(const char *what, const char *arg) {
    fprintf(stderr, "kvid-vfb: %s: %s\n(kvid-vfb --help lists the options)\n", what, arg);
    return 2;
}

bool parse_uint(const char *s, uint32_t *value) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || end == s || *end || v > 0xffffffffu || s[0] == '-') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parse_size(const char *s, uint32_t *w, uint32_t *h) {
    const char *x = strchr(s, 'x');
    if (!x) return false;
    std::string first(s, x);
    return parse_uint(first.c_str(), w) && parse_uint(x + 1, h) && *w && *h;
}

// Numbers with commas between, each handed to take (false: a bad one).
template <typename Take>
bool parse_numbers(const char *s, Take take) {
    std::string list(s);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        uint32_t n;
        if (!parse_uint(list.substr(pos, comma - pos).c_str(), &n) || !take(n)) return false;
        pos = comma + 1;
    }
    return true;
}

// "0,90,180,270" (any of them) as the rotation property's bits, rotate-0
// always among them (1 << angle / 90, as DRM_MODE_ROTATE_*).
bool parse_rotations(const char *s, uint32_t *bits) {
    *bits = 1;
    return parse_numbers(s, [bits](uint32_t a) { return a % 90 == 0 && a <= 270 && (*bits |= 1u << (a / 90)); });
}

bool parse_depths(const char *s, uint32_t *mask) {
    *mask = 0;
    return parse_numbers(s, [mask](uint32_t d) { return d >= 1 && d <= 32 && (*mask |= 1u << (d - 1)); }) && *mask != 0;
}

bool parse_visual(const char *s, uint32_t *visual) {
    static const struct {
        const char *name;
        uint32_t visual;
    } names[] = {{"mono01", FB_VISUAL_MONO01}, {"mono10", FB_VISUAL_MONO10}, {"pseudo", FB_VISUAL_PSEUDOCOLOR},
                 {"true", FB_VISUAL_TRUECOLOR}, {"direct", FB_VISUAL_DIRECTCOLOR}};
    for (const auto &n : names)
        if (!strcmp(s, n.name)) {
            *visual = n.visual;
            return true;
        }
    return false;
}

// 0 to go on, otherwise the exit status.
int parse(int argc, char **argv, Options *o) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] != '-') break;
        if (!strcmp(a, "--")) {
            ++i;
            break;
        }
        if (!strcmp(a, "--help")) {
            fputs(kUsage, stdout);
            return -1;
        }
        if (!strcmp(a, "--slash")) { o->slash = true; continue; }
        if (!strcmp(a, "--show")) { o->show = true; continue; }
        if (!strcmp(a, "--drm")) { o->drm = true; continue; }
        if (!strcmp(a, "--drm-dirty")) { o->drm = o->drm_dirty = o->mode_given = true; continue; }
        if (!strcmp(a, "--rgb555")) { o->rgb555 = o->mode_given = true; continue; }
        if (!strcmp(a, "--transparency")) { o->transparency = o->mode_given = true; continue; }
        if (!strcmp(a, "--msb-right")) { o->msb_right = o->mode_given = true; continue; }
        static const char *const with_value[] = {"--dir",    "--fb",     "--size",   "--virtual",   "--bpp",
                                                 "--memory", "--layout", "--depths", "--visual", "--line-align",
                                                 "--screenshot", "--driver",   "--id",     "--console", "--drm-hdmi",
                                                 "--drm-rotation"};
        bool known = false;
        for (const char *name : with_value) known = known || !strcmp(a, name);
        if (!known) return usage_error("unknown option", a);
        if (i + 1 >= argc) return usage_error("missing value", a);
        const char *v = argv[++i];
        uint32_t n;
        bool good = true;
        if (!strcmp(a, "--dir")) {
            o->dir = v;
            o->keep_dir = true;
        } else if (!strcmp(a, "--screenshot")) {
            o->screenshot = v;
        } else if (!strcmp(a, "--console")) {
            good = parse_uint(v, &n) && n >= 1 && n <= static_cast<uint32_t>(kvid_vfb::kConsoles);
            o->console = static_cast<int>(n);
        } else if (!strcmp(a, "--driver")) {
            static const char *const names[] = {"vfb", "drm-emulation", "clcd", "cirrus"};
            good = false;
            for (uint32_t d = 0; d < 4; ++d)
                if (!strcmp(v, names[d])) {
                    o->driver = d;
                    good = true;
                }
            o->mode_given = true;
        } else if (!strcmp(a, "--id")) {
            good = strlen(v) < sizeof(fb_fix_screeninfo::id);
            o->id = v;
            o->mode_given = true;
        } else if (!strcmp(a, "--fb")) {
            good = parse_uint(v, &n) && n <= 99;
            o->num = static_cast<int>(n);
        } else if (!strcmp(a, "--size")) {
            good = parse_size(v, &o->xres, &o->yres);
            o->mode_given = true;
        } else if (!strcmp(a, "--drm-hdmi")) {
            good = parse_size(v, &o->hdmi_w, &o->hdmi_h);
            o->drm = o->mode_given = true;
        } else if (!strcmp(a, "--drm-rotation")) {
            good = parse_rotations(v, &o->rotations);
            o->drm = o->mode_given = true;
        } else if (!strcmp(a, "--virtual")) {
            good = parse_size(v, &o->xres_virtual, &o->yres_virtual);
            o->mode_given = true;
        } else if (!strcmp(a, "--bpp")) {
            good = parse_uint(v, &o->bpp) && o->bpp >= 1 && o->bpp <= 32;
            o->mode_given = true;
        } else if (!strcmp(a, "--memory")) {
            good = parse_uint(v, &o->memory) && o->memory;
            o->mode_given = true;
        } else if (!strcmp(a, "--layout")) {
            good = true;
            if (!strcmp(v, "kernel"))
                o->layout = kvid_vfb::LayoutKernel;
            else if (!strcmp(v, "rgb"))
                o->layout = kvid_vfb::LayoutRGB;
            else if (!strcmp(v, "bgr"))
                o->layout = kvid_vfb::LayoutBGR;
            else
                good = false;
            o->mode_given = true;
        } else if (!strcmp(a, "--depths")) {
            good = parse_depths(v, &o->depths);
            o->mode_given = true;
        } else if (!strcmp(a, "--visual")) {
            good = parse_visual(v, &o->visual);
            o->mode_given = true;
        } else if (!strcmp(a, "--line-align")) {
            good = parse_uint(v, &n) && n <= 4096;
            o->line_align = n;
            o->mode_given = true;
        } else {
            return usage_error("unknown option", a);
        }
        if (!good) return usage_error("bad value", v);
    }
    for (; i < argc; ++i) o->program.push_back(argv[i]);
    return 0;
}

kvid_vfb::Config config_of(const Options &o) {
    if (o.driver != kvid_vfb::DriverVfb) {
        kvid_vfb::Config cfg = kvid_vfb::driver_config(static_cast<kvid_vfb::Driver>(o.driver), o.memory);
        memcpy(cfg.id, o.id.c_str(), o.id.size());
        cfg.forms = o.slash ? 2 : 1;
        return cfg;
    }
    kvid_vfb::Config cfg = kvid_vfb::kernel_config(o.memory);
    memcpy(cfg.id, o.id.c_str(), o.id.size());
    cfg.layout = o.layout;
    if (o.layout != kvid_vfb::LayoutKernel) {
        cfg.depths = kvid_vfb::kAllDepths;
        cfg.line_align = 0;
        cfg.transparency = o.transparency;
    }
    if (o.depths) cfg.depths = o.depths;
    if (o.line_align >= 0) cfg.line_align = static_cast<uint32_t>(o.line_align);
    cfg.rgb555 = o.rgb555;
    cfg.msb_right = o.msb_right;
    cfg.visual = o.visual;
    cfg.forms = o.slash ? 2 : 1;
    // Display drivers have room for two screens at 32 bpp: a program may
    // change to any depth and ask for a double-height virtual screen to pan
    // in (mplayer, fbset -vyres), as on a card with memory to spare.
    if (!o.memory) {
        uint32_t xv = o.xres_virtual ? o.xres_virtual : o.xres, yv = o.yres_virtual ? o.yres_virtual : o.yres;
        uint64_t line = std::max(kvid_vfb::line_length(cfg, xv, 32), kvid_vfb::line_length(cfg, xv, o.bpp));
        uint64_t need = line * std::max<uint64_t>(yv, 2ull * o.yres);
        if (need <= 0xffffffffu) cfg.smem_len = static_cast<uint32_t>(need);
    }
    return cfg;
}

std::string device_path(int num, bool slash) { return (slash ? "/dev/fb/" : "/dev/fb") + std::to_string(num); }

void print_field(const char *name, const fb_bitfield &f) {
    printf(" %s %u/%u%s", name, f.offset, f.length, f.msb_right ? " msb_right" : "");
}

// The KMS device as the program left it.
int show_drm(const Options &o) {
    kvid_vfb::DrmReport r;
    if (!kvid_vfb::drm_report(o.dir.c_str(), o.num, &r)) {
        fprintf(stderr, "kvid-vfb: no device /dev/dri/card%d in %s\n", o.num, o.dir.c_str());
        return 1;
    }
    printf("/dev/dri/card%d: CRTC %s framebuffer %u%s, %u open, %u flips, %u DIRTYFB\n", o.num,
           r.mode_valid ? "shows" : "off,", r.crtc_fb, r.crtc_fb && r.crtc_fb == r.console_fb ? " (the console)" : "",
           r.open_files, r.flips, r.dirty_calls);
    return 0;
}

// The device as the program left it.
int show(const Options &o) {
    if (o.drm) return show_drm(o);
    kvid_vfb::DeviceState dev;
    if (!kvid_vfb::load_device(o.dir.c_str(), o.num, &dev)) {
        fprintf(stderr, "kvid-vfb: no device %d in %s\n", o.num, o.dir.c_str());
        return 1;
    }
    const fb_var_screeninfo &v = dev.var;
    printf("%s: %ux%u, virtual %ux%u, offset %u,%u, %u bpp\n", device_path(o.num, dev.cfg.forms == 2).c_str(),
           v.xres, v.yres, v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset, v.bits_per_pixel);
    printf("  channels:");
    print_field("red", v.red);
    print_field("green", v.green);
    print_field("blue", v.blue);
    print_field("transp", v.transp);
    printf("\n  visual %s, line_length %u, smem_len %u\n", kvid_vfb::visual_name(dev.fix.visual), dev.fix.line_length,
           dev.fix.smem_len);
    char mem_path[PATH_MAX];
    if (kvid_vfb::device_file(mem_path, sizeof mem_path, o.dir.c_str(), o.num, ".mem")) {
        FILE *mem = fopen(mem_path, "rb");
        if (mem) {
            unsigned long total = 0, nonzero = 0;
            int c;
            while ((c = getc(mem)) != EOF) {
                ++total;
                nonzero += c != 0;
            }
            fclose(mem);
            printf("  memory: %lu bytes, %lu not zero\n", total, nonzero);
        }
    }
    kvid_vfb::ConsoleState con;
    if (kvid_vfb::load_console(o.dir.c_str(), &con))
        printf("/dev/tty0: %s\n", kvid_vfb::foreground(con).mode == KD_GRAPHICS ? "KD_GRAPHICS" : "KD_TEXT");
    if (o.keep_dir) printf("directory: %s\n", o.dir.c_str());
    return 0;
}

// The preload library: beside this program (the build), in the library
// directory next to its bin directory (installed), else where the build put it.
std::string preload_path() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        dir.erase(dir.rfind('/') + 1);
        for (const char *sub : {"", KVID_VFB_PRELOAD_INSTALLED}) {
            std::string candidate = dir + sub + KVID_VFB_PRELOAD_NAME;
            if (access(candidate.c_str(), R_OK) == 0) return candidate;
        }
    }
    return KVID_VFB_PRELOAD;
}

void add_env_list(const char *name, const std::string &item, char sep) {
    const char *old = getenv(name);
    std::string value = item;
    if (old && *old) value += sep + std::string(old);
    setenv(name, value.c_str(), 1);
}

// Whether process pid holds a file of the device directory open or mapped.
bool holds_device(pid_t pid, const std::string &dir) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        char link[PATH_MAX];
        bool held = false;
        while (const dirent *e = readdir(d)) {
            ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = 0;
            held = held || (!strncmp(link, dir.c_str(), dir.size()) && link[dir.size()] == '/');
        }
        closedir(d);
        if (held) return true;
    }
    FILE *maps = fopen((proc + "/maps").c_str(), "r");
    if (!maps) return false;
    char line[PATH_MAX + 128];
    bool held = false;
    while (!held && fgets(line, sizeof line, maps)) held = strstr(line, (dir + "/").c_str()) != nullptr;
    fclose(maps);
    return held;
}

// The parent of process pid, 0 when it is gone.
pid_t parent_of(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The name in parentheses may hold anything: the fields start after the last ')'.
    const char *end = strrchr(buf, ')');
    int ppid = 0;
    char state;
    if (!end || sscanf(end + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

// Whether a process started by the program (this process is their
// subreaper, so they stay below it) still holds the device.
bool descendant_holds(const std::string &dir) {
    DIR *d = opendir("/proc");
    if (!d) return false;
    const pid_t self = getpid();
    bool held = false;
    while (const dirent *e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0 || pid == self) continue;
        bool below = false;
        for (pid_t p = parent_of(pid), hops = 0; p > 1 && hops < 64; p = parent_of(p), ++hops)
            if (p == self) {
                below = true;
                break;
            }
        if (below && holds_device(pid, dir)) {
            held = true;
            break;
        }
    }
    closedir(d);
    return held;
}

// Runs the program; its exit status, or 128 + signal.
int run_program(const Options &o) {
    add_env_list("LD_PRELOAD", preload_path(), ':');
    // A sanitized program must accept a library preloaded before its runtime.
    add_env_list("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
    // A program that goes on in a child of its own (fbi) keeps the device:
    // its orphans come to this process, which waits while any holds it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("kvid-vfb: fork");
        return 1;
    }
    if (pid == 0) {
        // The interposer keeps the picture of the program's release for the screenshot.
        if (!o.screenshot.empty())
            setenv("KVID_VFB_SHOT", std::to_string(o.num).c_str(), 1);
        else
            unsetenv("KVID_VFB_SHOT");  // an outer kvid-vfb's, not this device's
        if (o.console) {
            // Opened through the simulation linked into this program.
            const std::string tty = "/dev/tty" + std::to_string(o.console);
            int fd = open(tty.c_str(), O_RDWR);
            if (fd < 0 || dup2(fd, 0) < 0) {
                fprintf(stderr, "kvid-vfb: cannot open %s: %s\n", tty.c_str(), strerror(errno));
                _exit(127);
            }
            if (fd != 0) close(fd);
            setsid();
            ioctl(0, TIOCSCTTY, 0);
        }
        std::vector<char *> args;
        for (const std::string &a : o.program) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "kvid-vfb: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    unsetenv("LD_PRELOAD");
    // Ctrl-C and Ctrl-\ on the terminal are the program's to handle: wait for
    // it to end and report its status, as a shell does.
    struct sigaction ignore = {}, int_was, quit_was;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &int_was);
    sigaction(SIGQUIT, &ignore, &quit_was);
    int status;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const std::string real_dir = [&] {
        char buf[PATH_MAX];
        return realpath(o.dir.c_str(), buf) ? std::string(buf) : o.dir;
    }();
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (!descendant_holds(real_dir)) break;
        usleep(50 * 1000);
    }
    sigaction(SIGINT, &int_was, nullptr);
    sigaction(SIGQUIT, &quit_was, nullptr);
    if (got < 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The screenshot: the picture the interposer kept of the program's release,
// else the screen as the program left it; read through the library's
// capture without changing the device's colour map, mode or console.
std::string shot_path(const Options &o, const char *name) {
    char dir[PATH_MAX];
    return kvid_vfb::shot_dir(dir, sizeof dir, o.dir.c_str()) ? std::string(dir) + "/" + name : std::string();
}

void remove_shot(const Options &o) {
    if (o.drm) kvid_vfb::drm_forget_last_picture(o.dir.c_str(), o.num);
    char dir[PATH_MAX];
    if (!kvid_vfb::shot_dir(dir, sizeof dir, o.dir.c_str())) return;
    kvid_vfb::remove_device(dir, o.num);
    for (const char *name : {"fresh", "released", "opens"}) unlink(shot_path(o, name).c_str());
    rmdir(dir);
}

bool screenshot(const Options &o) {
    if (o.drm) {
        // What the CRTC scanned out when the program's last file went (the
        // kernel then shows the console), else what it scans out now, as a
        // display would show it.
        kvid_vfb::DrmPicture p;
        std::string why = "the device cannot be read";
        bool ok = kvid_vfb::drm_last_picture(o.dir.c_str(), o.num, &p) || kvid_vfb::drm_scanout(o.dir.c_str(), o.num, &p);
        if (ok) ok = kvid_tools::save_pixels(o.screenshot.c_str(), p.width, p.height, p.pixels, &why);
        free(p.pixels);
        if (!ok)
            fprintf(stderr, "kvid-vfb: no screenshot of /dev/dri/card%d in %s: %s\n", o.num, o.screenshot.c_str(),
                    why.c_str());
        return ok;
    }
    const std::string path = device_path(o.num, o.slash);
    const std::string shot_dir = shot_path(o, "");
    const bool released = access(shot_path(o, "released").c_str(), F_OK) == 0;
    if (released) setenv("KVID_VFB_DIR", shot_dir.c_str(), 1);
    kvid fb;
    std::string why = "the device cannot be read";
    bool ok = kvid_tools::open_screen(&fb, path.c_str());
    if (ok) {
        ok = kvid_tools::save_screen(&fb, o.screenshot.c_str(), nullptr, &why);
        kvid_tools::close_screen(&fb);
    }
    if (released) setenv("KVID_VFB_DIR", o.dir.c_str(), 1);
    if (!ok) {
        kvid_internal::stderr_fresh_line();  // after the library's own message
        fprintf(stderr, "kvid-vfb: no screenshot of %s in %s: %s\n", path.c_str(), o.screenshot.c_str(), why.c_str());
    }
    return ok;
}

// The temporary directory of this run: every file in it is a device's, so
// the files there are removed, not every name a device might have used
// (hundreds of thousands of calls with the DRM model's buffer objects).
void remove_tree(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            const std::string path = dir + "/" + e->d_name;
            // The KMS device's dri/ and sys/ trees.
            if (e->d_type == DT_DIR)
                remove_tree(path);
            else
                unlink(path.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int status = parse(argc, argv, &o);
    if (status) return status < 0 ? 0 : status;

    if (o.dir.empty()) {
        std::string templ = std::string(kvid_vfb::scratch_dir()) + "/kvid-vfb.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            perror("kvid-vfb: mkdtemp");
            return 1;
        }
        o.dir = buf.data();
    } else if (mkdir(o.dir.c_str(), 0755) && errno != EEXIST) {
        fprintf(stderr, "kvid-vfb: cannot make %s: %s\n", o.dir.c_str(), strerror(errno));
        return 1;
    }
    kvid_vfb::DeviceState existing;
    bool have = kvid_vfb::load_device(o.dir.c_str(), o.num, &existing);
    char state_path[PATH_MAX];
    // A device of another layout (said why above) is kept, unless a mode
    // given makes it anew.
    if (!have && !o.drm && !o.mode_given &&
        kvid_vfb::device_file(state_path, sizeof state_path, o.dir.c_str(), o.num, "") && access(state_path, F_OK) == 0)
        return 1;
    const uint32_t asked_bpp = o.bpp;
    if (!o.bpp)
        o.bpp = o.driver == kvid_vfb::DriverDrm || o.driver == kvid_vfb::DriverClcd ? 32 : 8;
    if (o.drm) {
        kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
        cfg.width = o.xres;
        cfg.height = o.yres;
        cfg.dirty = o.drm_dirty;
        cfg.rotations = o.rotations;
        if (o.hdmi_w) {
            cfg.outputs = 2;
            cfg.second_width = o.hdmi_w;
            cfg.second_height = o.hdmi_h;
        }
        // The console comes up at the depth asked, one the plane lists.
        if (asked_bpp) cfg.console_bpp = asked_bpp;
        if (asked_bpp != 0 && asked_bpp != 8 && asked_bpp != 16 && asked_bpp != 32) {
            fprintf(stderr, "kvid-vfb: the KMS device lists depths 8 (C8), 16 (RGB565) and 32 (XRGB8888), not %u\n",
                    asked_bpp);
            if (!o.keep_dir) remove_tree(o.dir);
            return 1;
        }
        const std::string card = o.dir + "/card" + std::to_string(o.num);
        if (!o.mode_given && access(card.c_str(), F_OK) == 0 && !kvid_vfb::drm_device_exists(o.dir.c_str(), o.num)) {
            // Another layout: kept, and the open says why.
            kvid_vfb::drm_open(o.dir.c_str(), o.num, O_RDWR);
            return 1;
        }
        int err = o.mode_given || !kvid_vfb::drm_device_exists(o.dir.c_str(), o.num)
                      ? kvid_vfb::create_drm_device(o.dir.c_str(), o.num, cfg)
                      : 0;
        if (!err) err = kvid_vfb::create_console(o.dir.c_str(), false);
        if (err) {
            fprintf(stderr, "kvid-vfb: the device cannot take this mode: %s\n", strerror(-err));
            if (!o.keep_dir) remove_tree(o.dir);
            return 1;
        }
    } else if (o.mode_given || !have) {
        int err = kvid_vfb::create_device(o.dir.c_str(), o.num, config_of(o), o.xres, o.yres, o.xres_virtual,
                                          o.yres_virtual, o.bpp);
        if (err) {
            fprintf(stderr, "kvid-vfb: the device cannot take this mode: %s\n", strerror(-err));
            if (!o.keep_dir) remove_tree(o.dir);
            return 1;
        }
    }

    // This process reaches the device too (the interposer is linked in), so
    // the reports below can open it through the library.
    setenv("KVID_VFB_DIR", o.dir.c_str(), 1);
    status = 0;
    remove_shot(o);
    if (!o.program.empty()) status = run_program(o);

    // After the program: reports on what it left on the device. Each report
    // is an option of its own, read from the device as the program left it.
    if (!o.screenshot.empty() && !screenshot(o) && !status) status = 1;
    remove_shot(o);
    if (o.program.empty() || o.show) {
        int shown = show(o);
        if (!status) status = shown;
    }

    if (!o.keep_dir) remove_tree(o.dir);
    return status;
}
