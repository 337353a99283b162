// kvid-vnc: serves what a framebuffer or DRM screen shows to VNC viewers
// (RFB, through libvncserver), sending only what changed; with a program
// after --, runs it on a pseudo-terminal that gets the viewers' keys.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <rfb/keysym.h>
#include <rfb/rfb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvid_vnc_feed.h"
#include "kvid_vnc_keys.h"
#include "tool_args.h"
#include "vnc_screen.h"

namespace {

using kvid_tools::Box;
using kvid_tools::DamageFeed;
using kvid_tools::Look;
using kvid_tools::PixelFormat;
using kvid_tools::Screen;

const char kTool[] = "kvid-vnc";
const char kUsage[] =
    "usage: kvid-vnc [-d DEVICE] [-l ADDRESS] [-p PORT] [-r RATE] [-P FILE] [-k] [-v] [-- PROGRAM [ARG...]]\n"
    "Serves what a framebuffer (or a DRM device's screen) shows to VNC viewers,\n"
    "sending only what changed. With a program after --, runs it on a\n"
    "pseudo-terminal whose input is the viewers' keys, and ends when it ends;\n"
    "without one, viewers only watch, or type on the system with -k.\n"
    "\n"
    "  -d DEVICE    framebuffer or DRM device (default /dev/fb0; /dev/dri/cardN)\n"
    "  -l ADDRESS   address to listen on (default 127.0.0.1); any other than a\n"
    "               loopback address needs -P\n"
    "  -p PORT      TCP port (default 5900; 0: any free port, said on start)\n"
    "  -r RATE      times a second the screen is compared with what was sent\n"
    "               (default 5, from 0.1 to 100)\n"
    "  -P FILE      viewers must give the password on the first line of FILE\n"
    "               (VNC passwords are cut at 8 characters)\n"
    "  -k           without a program: the viewers' keys typed on the system by a\n"
    "               virtual keyboard made through /dev/uinput (US layout); where\n"
    "               it cannot be made, said on start, and view only\n"
    "  --uinput DEV the uinput device for -k (default /dev/uinput, else\n"
    "               /dev/input/uinput)\n"
    "  -v           libvncserver's own log lines on standard error\n"
    "  --help       this text\n"
    "  --version    the version, and libvncserver's\n"
    "\n"
    "Exit status: 0 when stopped by a signal (SIGINT, SIGTERM, SIGHUP), 1 when the\n"
    "device, the password file or the address cannot be used, 2 for a bad command\n"
    "line; with a program, the program's own status (128 + N for signal N).\n";

int usage_error(const std::string &what) {
    KVID_TOOL_SAY(kTool, "%s (kvid-vnc --help lists the options)", what.c_str());
    return 2;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// ---------------------------------------------------------------------------
// Signals reach the loop through a pipe.

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    const int saved = errno;
    const char c = static_cast<char>(sig);
    if (write(g_signal_pipe[1], &c, 1) < 0) {
        // the pipe is full: a signal is already waiting to be seen
    }
    errno = saved;
}

bool catch_signals() {
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK)) return false;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a viewer gone mid-frame is a failed write, not the end
    return true;
}

// ---------------------------------------------------------------------------
// Keys: X keysyms as a terminal sends them.

std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        s += static_cast<char>(0xF0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

std::string key_bytes(rfbKeySym key, bool ctrl, bool alt) {
    struct Named {
        rfbKeySym key;
        const char *bytes;
    };
    static const Named named[] = {
        {XK_Return, "\r"},       {XK_KP_Enter, "\r"},     {XK_BackSpace, "\x7f"},  {XK_Tab, "\t"},
        {XK_Escape, "\x1b"},     {XK_Delete, "\x1b[3~"},  {XK_Insert, "\x1b[2~"},  {XK_Home, "\x1b[H"},
        {XK_End, "\x1b[F"},      {XK_Page_Up, "\x1b[5~"}, {XK_Page_Down, "\x1b[6~"}, {XK_Up, "\x1b[A"},
        {XK_Down, "\x1b[B"},     {XK_Right, "\x1b[C"},    {XK_Left, "\x1b[D"},     {XK_F1, "\x1bOP"},
        {XK_F2, "\x1bOQ"},       {XK_F3, "\x1bOR"},       {XK_F4, "\x1bOS"},       {XK_F5, "\x1b[15~"},
        {XK_F6, "\x1b[17~"},     {XK_F7, "\x1b[18~"},     {XK_F8, "\x1b[19~"},     {XK_F9, "\x1b[20~"},
        {XK_F10, "\x1b[21~"},    {XK_F11, "\x1b[23~"},    {XK_F12, "\x1b[24~"},
    };
    std::string out;
    for (const Named &n : named)
        if (n.key == key) out = n.bytes;
    if (out.empty()) {
        uint32_t c = 0;
        if (key >= XK_KP_0 && key <= XK_KP_9) c = '0' + (key - XK_KP_0);
        else if (key >= 0x20 && key <= 0x7E) c = key;
        else if (key >= 0xA0 && key <= 0xFF) c = key;          // Latin-1 keysyms are their code points
        else if ((key & 0xFF000000) == 0x01000000) c = key & 0x00FFFFFF;  // Unicode keysyms
        if (!c) return out;
        if (ctrl && c < 0x80) {
            if (c == '?') c = 0x7F;
            else if (c >= '@' && c <= '~' ) c &= 0x1F;
            else if (c == ' ') c = 0;
        }
        out = c == 0 ? std::string(1, '\0') : utf8(c);
    }
    return alt ? "\x1b" + out : out;
}

// ---------------------------------------------------------------------------
// The server.

struct Server {
    Screen screen;
    DamageFeed feed;       // made for a program started on a DRM device
    kvid_tools::UinputKeyboard keyboard;  // -k without a program
    int periods = 0;       // comparisons made, for the feed's safety net
    int probe_every = 1;   // while the feed is trusted: the full probe once a second
    rfbScreenInfoPtr rfb = nullptr;
    uint8_t *colour_map = nullptr;  // 256 triples, libvncserver's colour map
    int pty = -1;
    pid_t child = -1;
    bool ctrl = false, alt = false;
};

Server *g_server = nullptr;

void quiet_log(const char *, ...) {}

void say_log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", kTool);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

void on_key(rfbBool down, rfbKeySym key, rfbClientPtr) {
    Server &s = *g_server;
    if (key == XK_Control_L || key == XK_Control_R) s.ctrl = down;
    if (key == XK_Alt_L || key == XK_Alt_R || key == XK_Meta_L || key == XK_Meta_R) s.alt = down;
    if (s.pty < 0) {
        s.keyboard.key(key, down);
        return;
    }
    if (!down) return;
    const std::string bytes = key_bytes(key, s.ctrl, s.alt);
    // The terminal's input queue full (a program that reads no keys): dropped.
    if (!bytes.empty() && write(s.pty, bytes.data(), bytes.size()) < 0) {
    }
}

void no_pointer(int, int, int, rfbClientPtr) {}

// A viewer gone with keys down: they come up.
void viewer_gone(rfbClientPtr) { g_server->keyboard.release_all(); }

rfbNewClientAction new_viewer(rfbClientPtr cl) {
    cl->clientGoneHook = viewer_gone;
    return RFB_CLIENT_ACCEPT;
}

bool host_big_endian() {
    const uint16_t one = 1;
    return *reinterpret_cast<const uint8_t *>(&one) == 0;
}

// The served format and colour map into libvncserver, and every viewer's
// translation made again for it.
void apply_format(Server &s) {
    const PixelFormat &f = s.screen.format();
    rfbScreenInfoPtr r = s.rfb;
    rfbPixelFormat &p = r->serverFormat;
    p.bitsPerPixel = static_cast<uint8_t>(f.bits);
    p.depth = static_cast<uint8_t>(f.depth);
    p.bigEndian = host_big_endian();
    p.trueColour = f.true_colour;
    p.redMax = static_cast<uint16_t>(f.red_max);
    p.greenMax = static_cast<uint16_t>(f.green_max);
    p.blueMax = static_cast<uint16_t>(f.blue_max);
    p.redShift = static_cast<uint8_t>(f.red_shift);
    p.greenShift = static_cast<uint8_t>(f.green_shift);
    p.blueShift = static_cast<uint8_t>(f.blue_shift);
    r->bitsPerPixel = static_cast<int>(f.bits);
    r->depth = static_cast<int>(f.depth);
    r->paddedWidthInBytes = s.screen.width() * static_cast<int>(f.bits / 8);
    r->colourMap.count = f.true_colour ? 0 : f.colours;
    r->colourMap.is16 = FALSE;
    memcpy(s.colour_map, s.screen.colours(), 3 * 256);
    r->colourMap.data.bytes = s.colour_map;
    rfbClientIteratorPtr it = rfbGetClientIterator(r);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) rfbSetTranslateFunction(cl);
    rfbReleaseClientIterator(it);
}

bool make_server(Server &s, const std::string &password) {
    int argc = 1;
    char name[] = "kvid-vnc";
    char *argv[] = {name, nullptr};
    const PixelFormat &f = s.screen.format();
    s.rfb = rfbGetScreen(&argc, argv, s.screen.width(), s.screen.height(), 8, 3, static_cast<int>(f.bits / 8));
    s.colour_map = static_cast<uint8_t *>(calloc(256, 3));
    if (!s.rfb || !s.colour_map) return false;
    rfbScreenInfoPtr r = s.rfb;
    r->desktopName = "kvid";
    r->frameBuffer = reinterpret_cast<char *>(s.screen.pixels());
    // The listening socket is this tool's own (address, port 0, the message):
    // libvncserver is given each viewer's connection.
    r->port = 0;
    r->ipv6port = 0;
    r->autoPort = FALSE;
    r->httpPort = 0;
    r->httpDir = nullptr;
    r->socketState = RFB_SOCKET_READY;
    r->alwaysShared = TRUE;  // a second viewer does not end the first
    r->deferUpdateTime = 0;  // the frame rate batches already
    r->cursor = nullptr;     // nothing drawn over the screen's own pixels
    r->kbdAddEvent = on_key;
    r->ptrAddEvent = no_pointer;
    r->newClientHook = new_viewer;
    if (!password.empty()) {
        static char *passwords[2];
        passwords[0] = strdup(password.c_str());
        passwords[1] = nullptr;
        r->authPasswdData = passwords;
        r->passwordCheck = rfbCheckPasswordByList;
    }
    apply_format(s);
    rfbInitServer(r);
    return true;
}

bool has_viewers(const Server &s) { return s.rfb->clientHead != nullptr; }

// Which rows and tiles to compare: while the program publishes its damage
// for the framebuffer shown, only those (and the rotating probe once a
// second, for pixels written past the library); otherwise the probe.
Look choose_look(Server &s, bool whole, std::vector<Box> *damage) {
    Look look;
    look.whole = whole;
    if (!s.feed.made()) return look;
    const uint32_t fb = s.screen.shown_fb();
    if (s.feed.take(fb, damage) == DamageFeed::Got::Lost) look.whole = true;
    if (s.feed.publishes(fb)) {
        look.damage = damage;
        look.probe = ++s.periods % s.probe_every == 0;
    }
    return look;
}

// Follows the screen (every row of it when whole); false when it is lost (said).
bool follow_screen(Server &s, bool whole = false) {
    std::vector<Box> boxes, damage;
    std::string why;
    switch (s.screen.update(&boxes, &why, choose_look(s, whole, &damage))) {
        case Screen::Change::None: break;
        case Screen::Change::Colours:
            apply_format(s);
            rfbSetClientColourMaps(s.rfb, 0, static_cast<int>(s.screen.format().colours));
            [[fallthrough]];
        case Screen::Change::Pixels:
            for (const Box &b : boxes) rfbMarkRectAsModified(s.rfb, b.x1, b.y1, b.x2, b.y2);
            break;
        case Screen::Change::Geometry: {
            const PixelFormat &f = s.screen.format();
            rfbNewFramebuffer(s.rfb, reinterpret_cast<char *>(s.screen.pixels()), s.screen.width(),
                              s.screen.height(), 8, 3, static_cast<int>(f.bits / 8));
            apply_format(s);
            rfbMarkRectAsModified(s.rfb, 0, 0, s.screen.width(), s.screen.height());
            break;
        }
        case Screen::Change::Lost: KVID_TOOL_SAY(kTool, "%s", why.c_str()); return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Listening.

bool loopback(const sockaddr *a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::string numeric_host(const sockaddr *a, socklen_t len) {
    char host[NI_MAXHOST];
    if (getnameinfo(a, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST)) return "?";
    return host;
}

struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

bool resolve(const char *host, long port, Address *out, std::string *why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int err = getaddrinfo(host, std::to_string(port).c_str(), &hints, &found);
    if (err || !found) {
        *why = std::string("no address ") + host + ": " + gai_strerror(err);
        return false;
    }
    memcpy(&out->addr, found->ai_addr, found->ai_addrlen);
    out->len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

int listen_on(Address *a, std::string *why) {
    int fd = socket(a->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a->addr), a->len) || listen(fd, 8)) {
        *why = strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    // The port the system chose for port 0.
    a->len = sizeof a->addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a->addr), &a->len);
    return fd;
}

int port_of(const Address &a) {
    if (a.addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_port);
}

bool read_password(const char *path, std::string *password, std::string *why) {
    FILE *f = fopen(path, "r");
    if (!f) {
        *why = std::string("cannot read the password file ") + path + ": " + strerror(errno);
        return false;
    }
    char line[256] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    line[strcspn(line, "\r\n")] = 0;
    if (!got || !*line) {
        *why = std::string("the password file ") + path + " has no password on its first line";
        return false;
    }
    *password = line;
    return true;
}

// ---------------------------------------------------------------------------
// The program under the viewers' keys.

bool start_program(Server &s, char **argv, std::string *why) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        *why = std::string("cannot start ") + argv[0] + ": " + strerror(errno);
        return false;
    }
    if (pid == 0) {
        s.feed.pass_on();
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv);
        fprintf(stderr, "%s: cannot run %s: %s\n", kTool, argv[0], strerror(errno));
        _exit(127);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    s.pty = master;
    s.child = pid;
    return true;
}

int status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Ends the program we started: SIGTERM, then SIGKILL after 2 s.
void stop_program(Server &s) {
    if (s.child <= 0) return;
    kill(s.child, SIGTERM);
    int status;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(s.child, &status, WNOHANG) == s.child) {
            s.child = -1;
            return;
        }
        poll(nullptr, 0, 10);
    }
    kill(s.child, SIGKILL);
    waitpid(s.child, &status, 0);
    s.child = -1;
}

// ---------------------------------------------------------------------------

int serve(Server &s, int listener, double rate) {
    const double period = 1.0 / rate;
    double next = now();
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({g_signal_pipe[0], POLLIN, 0});
        fds.push_back({s.pty, static_cast<short>(s.pty >= 0 ? POLLIN : 0), 0});
        rfbClientIteratorPtr it = rfbGetClientIterator(s.rfb);
        while (rfbClientPtr cl = rfbClientIteratorNext(it))
            if (cl->sock >= 0) fds.push_back({cl->sock, POLLIN, 0});
        rfbReleaseClientIterator(it);
        int timeout = -1;  // no viewer: nothing to compare, nothing to do
        if (has_viewers(s)) {
            const double left = next - now();
            timeout = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            KVID_TOOL_SAY(kTool, "poll failed: %s", strerror(errno));
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            char sig[16];
            const ssize_t n = read(g_signal_pipe[0], sig, sizeof sig);
            for (ssize_t i = 0; i < n; ++i) {
                if (sig[i] == SIGCHLD) continue;
                stop_program(s);
                return 0;
            }
            int status;
            if (s.child > 0 && waitpid(s.child, &status, WNOHANG) == s.child) {
                // What it wrote last is passed on before we end.
                char buf[4096];
                ssize_t got;
                while (s.pty >= 0 && (got = read(s.pty, buf, sizeof buf)) > 0)
                    if (write(1, buf, static_cast<size_t>(got)) < 0) break;
                s.child = -1;
                return status_of(status);
            }
        }
        if (fds[2].revents) {
            char buf[4096];
            const ssize_t got = read(s.pty, buf, sizeof buf);
            if (got > 0) {
                if (write(1, buf, static_cast<size_t>(got)) < 0) {
                    // standard output closed: the program's output is dropped
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(s.pty);  // the terminal's last user is gone; the exit comes by SIGCHLD
                s.pty = -1;
            }
        }
        bool process = false;
        if (fds[0].revents & POLLIN) {
            const int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock >= 0) {
                // The shadow was not followed while nobody watched.
                if (!has_viewers(s)) {
                    if (!follow_screen(s, true)) return 1;
                    next = now() + period;
                }
                rfbNewClient(s.rfb, sock);
                process = true;
            }
        }
        for (size_t i = 3; i < fds.size(); ++i)
            if (fds[i].revents) process = true;
        if (has_viewers(s) && now() >= next) {
            if (!follow_screen(s)) return 1;
            next += period;
            if (next < now()) next = now() + period;
            process = true;
        }
        if (process) rfbProcessEvents(s.rfb, 0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *device = "/dev/fb0";
    const char *address = "127.0.0.1";
    const char *password_file = nullptr;
    long port = 5900;
    double rate = 5;
    bool verbose = false;
    const char *uinput = nullptr;
    bool keys = false;
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {"uinput", required_argument, nullptr, 'u'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+:d:l:p:r:P:kv", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h': fputs(kUsage, stdout); return 0;
            case 'V': printf("%s %s (RFB through libvncserver %s)\n", kTool, KVID_VERSION, LIBVNCSERVER_VERSION); return 0;
            case 'd': device = optarg; break;
            case 'l': address = optarg; break;
            case 'p':
                if (!kvid_tools::parse_int(optarg, 0, 65535, &port))
                    return usage_error(std::string("bad port for -p: ") + optarg);
                break;
            case 'r':
                if (!kvid_tools::parse_seconds(optarg, &rate) || rate < 0.1 || rate > 100)
                    return usage_error(std::string("bad rate for -r: ") + optarg + " (0.1 to 100)");
                break;
            case 'P': password_file = optarg; break;
            case 'v': verbose = true; break;
            case 'k': keys = true; break;
            case 'u': uinput = optarg; keys = true; break;
            case ':': return usage_error(std::string("missing value for -") + static_cast<char>(optopt));
            default:
                return usage_error(optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                                          : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    char **program = nullptr;
    if (optind < argc) {
        if (strcmp(argv[optind - 1], "--") != 0)
            return usage_error(std::string("give the program after --: kvid-vnc [options] -- ") + argv[optind]);
        program = argv + optind;
    } else if (optind > 1 && strcmp(argv[optind - 1], "--") == 0) {
        return usage_error("no program given after --");
    }

    if (keys && program)
        return usage_error("-k types on the system; a program given after -- has the keys already");

    std::string why;
    Address where;
    if (!resolve(address, port, &where, &why)) return usage_error(why);
    const std::string host = numeric_host(reinterpret_cast<sockaddr *>(&where.addr), where.len);
    if (!loopback(reinterpret_cast<sockaddr *>(&where.addr)) && !password_file)
        return usage_error("will not listen on " + host +
                           " without a password file (-P FILE); from elsewhere, reach the loopback address "
                           "through an ssh tunnel");
    std::string password;
    if (password_file && !read_password(password_file, &password, &why)) {
        KVID_TOOL_SAY(kTool, "%s", why.c_str());
        return 1;
    }

    rfbLog = verbose ? say_log : quiet_log;
    rfbErr = verbose ? say_log : quiet_log;
    static Server server;
    g_server = &server;
    if (!server.screen.open(device, &why)) {
        KVID_TOOL_SAY(kTool, "%s", why.c_str());
        return 1;
    }
    if (!catch_signals()) {
        KVID_TOOL_SAY(kTool, "cannot catch signals: %s", strerror(errno));
        return 1;
    }
    const int listener = listen_on(&where, &why);
    if (listener < 0) {
        KVID_TOOL_SAY(kTool, "cannot listen on %s port %ld: %s", host.c_str(), port, why.c_str());
        return 1;
    }
    if (!make_server(server, password)) {
        KVID_TOOL_SAY(kTool, "out of memory");
        return 1;
    }
    std::string keys_to;
    if (keys) {
        // Where the kernel has no uinput, or we may not use it: view only, said.
        const char *path = uinput;
        if (!path) path = access("/dev/uinput", F_OK) != 0 && access("/dev/input/uinput", F_OK) == 0
                              ? "/dev/input/uinput"
                              : "/dev/uinput";
        if (server.keyboard.open(path, &why)) keys_to = std::string(", keys typed through ") + path;
        else KVID_TOOL_SAY(kTool, "no keys: %s", why.c_str());
    }
    KVID_TOOL_SAY(kTool, "serving %s (%dx%d, %u bpp) on %s port %d%s%s", device, server.screen.width(),
                  server.screen.height(), server.screen.device_bpp(), host.c_str(), port_of(where),
                  password.empty() ? "" : ", with a password",
                  program ? "" : keys_to.empty() ? ", view only" : keys_to.c_str());
    // A kvid program on a DRM device tells what it draws; on fbdev the
    // library has nothing to tell.
    server.probe_every = std::max(1, static_cast<int>(rate + 0.5));
    if (program && server.screen.shown_fb() && !server.feed.make(&why)) {
        KVID_TOOL_SAY(kTool, "%s", why.c_str());
        return 1;
    }
    if (program && !start_program(server, program, &why)) {
        KVID_TOOL_SAY(kTool, "%s", why.c_str());
        return 1;
    }
    const int status = serve(server, listener, rate);
    stop_program(server);  // when the screen was lost under it
    return status;
}
