// What kvid-vnc costs on a 640x480 kvid-vfb device: bytes it sends and the
// CPU it uses for an idle screen (10 s), one glyph drawn, a full-screen
// redraw, and the time from a drawing call to the update reaching a viewer
// on the loopback address (median of 100); the cost of one comparison of
// the server's, with and without damage to go by; and a kvid program on a
// DRM device with the damage feed and without it. The viewer is libvncclient with
// its own choice of encodings; a relay between it and the server counts
// the bytes the server sends.
//
//   build/bench/bench_vnc [--drm] [path/to/kvid-vnc]
//
// --drm: only the rows of a kvid program on a DRM device, with the damage
// feed and without it (needs root, and the tests' vnc_key_program).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <rfb/keysym.h>
#include <rfb/rfbclient.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kvid.h"
#include "kvid_test.h"
#include "vfb_drm.h"
#include "vnc_screen.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// kvid-vnc on the device, the virtual framebuffer preloaded; its port.
struct Server {
    pid_t pid = -1;
    int port = 0;
    // program: run under kvid-vnc (after --), when given.
    Server(const std::string &vnc, const std::string &device, double rate, const std::vector<std::string> &program = {}) {
        int err[2];
        if (pipe(err)) return;
        pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            setenv("LD_PRELOAD", KVID_VFB_PRELOAD, 1);
            std::vector<std::string> argv{vnc, "-d", device, "-p", "0", "-r", std::to_string(rate)};
            if (!program.empty()) argv.push_back("--");
            argv.insert(argv.end(), program.begin(), program.end());
            std::vector<char *> args;
            for (std::string &a : argv) args.push_back(&a[0]);
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(err[1]);
        std::string said;
        char buf[256];
        ssize_t n;
        while (said.find('\n') == std::string::npos && (n = read(err[0], buf, sizeof buf)) > 0) said.append(buf, n);
        close(err[0]);
        const size_t at = said.find(" port ");
        if (at != std::string::npos) port = atoi(said.c_str() + at + 6);
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // CPU seconds the server has used: the scheduler's nanoseconds where
    // the kernel keeps them (ticks of 10 ms say nothing about 0.1%).
    double cpu() const {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
        if (FILE *f = fopen(path, "r")) {
            unsigned long long ns = 0;
            const bool got = fscanf(f, "%llu", &ns) == 1;
            fclose(f);
            if (got) return static_cast<double>(ns) / 1e9;
        }
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = fopen(path, "r");
        if (!f) return 0;
        char text[1024] = {};
        size_t got = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[got] = 0;
        const char *p = strrchr(text, ')');
        unsigned long utime = 0, stime = 0;
        // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
        if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

// A loopback relay that counts what the server sends to the viewer.
struct Relay {
    int listener = -1, port = 0;
    std::atomic<uint64_t> to_viewer{0};
    std::thread thread;
    std::atomic<bool> stop{false};
    explicit Relay(int server_port) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(listener, 1) ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len))
            return;
        port = ntohs(a.sin_port);
        thread = std::thread([this, server_port] {
            const int viewer = accept(listener, nullptr, nullptr);
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in s{};
            s.sin_family = AF_INET;
            s.sin_port = htons(static_cast<uint16_t>(server_port));
            s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (viewer < 0 || connect(server, reinterpret_cast<sockaddr *>(&s), sizeof s)) return;
            // Small messages pass at once, as on the server's own sockets.
            const int one = 1;
            setsockopt(viewer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[65536];
            while (!stop) {
                pollfd fds[2] = {{viewer, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(fds, 2, 100) <= 0) continue;
                for (int i = 0; i < 2; ++i) {
                    if (!fds[i].revents) continue;
                    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) return;
                    if (i == 1) to_viewer += static_cast<uint64_t>(n);
                    for (ssize_t done = 0; done < n;) {
                        const ssize_t w = write(i == 0 ? server : viewer, buf + done, static_cast<size_t>(n - done));
                        if (w <= 0) return;
                        done += w;
                    }
                }
            }
            close(viewer);
            close(server);
        });
    }
    ~Relay() {
        stop = true;
        if (thread.joinable()) thread.join();
        close(listener);
    }
};

int g_updates = 0;
void finished(rfbClient *) { ++g_updates; }
void quiet(const char *, ...) {}

// Handles the viewer's messages for `seconds`, or until `updates` more
// whole updates came (then true).
bool pump(rfbClient *c, double seconds, int updates = -1) {
    const int want = g_updates + updates;
    const double end = now() + seconds;
    while (now() < end) {
        if (updates >= 0 && g_updates >= want) return true;
        // What libvncclient already read ahead is not seen by a wait on the socket.
        const int n = c->buffered > 0 ? 1 : WaitForMessage(c, 10000);
        if (n < 0 || (n > 0 && !HandleRFBServerMessage(c))) return false;
    }
    return updates >= 0 && g_updates >= want;
}

struct Result {
    unsigned bpp;
    double rate;
    const char *encodings;
    uint64_t first, idle;
    double idle_cpu;
    double glyph_bytes, glyph_max, redraw_bytes, redraw_cpu;
    double latency_median, latency_p90;
};

Result measure(const std::string &vnc, unsigned bpp, double rate, const char *encodings = nullptr) {
    Result r{};
    r.bpp = bpp;
    r.rate = rate;
    r.encodings = encodings ? encodings : "libvncclient's";
    kvid_test::Device dev(kvid_test::Mode{.xres = 640, .yres = 480, .bpp = bpp});
    static kvid fb;
    memset(&fb, 0, sizeof fb);
    if (!dev.ok() || !kvid_init_named(&fb, dev.path().c_str(), 2)) {
        fprintf(stderr, "bench_vnc: no %u bpp device\n", bpp);
        return r;
    }
    kvid_put_string(&fb, "kvid-vnc benchmark", 10, 10, static_cast<int>(fb.white & 0xFFFFFF), -1, 0, 2);
    Server server(vnc, dev.path(), rate);
    Relay relay(server.port);
    if (!server.port || !relay.port) {
        fprintf(stderr, "bench_vnc: kvid-vnc did not start\n");
        return r;
    }
    rfbClientLog = rfbClientErr = quiet;
    rfbClient *c = rfbGetClient(8, 3, 4);
    c->FinishedFrameBufferUpdate = finished;
    if (encodings) c->appData.encodingsString = encodings;
    free(c->serverHost);
    c->serverHost = strdup("127.0.0.1");
    c->serverPort = relay.port;
    if (!rfbInitClient(c, nullptr, nullptr)) {
        fprintf(stderr, "bench_vnc: the viewer could not connect\n");
        return r;
    }
    pump(c, 10, 1);
    pump(c, 0.5);
    r.first = relay.to_viewer;

    // Idle.
    uint64_t bytes = relay.to_viewer;
    double cpu = server.cpu();
    pump(c, 10);
    r.idle = relay.to_viewer - bytes;
    r.idle_cpu = (server.cpu() - cpu) / 10 * 100;

    // One glyph at a time.
    const int glyphs = 20;
    bytes = relay.to_viewer;
    for (int i = 0; i < glyphs; ++i) {
        const uint64_t before = relay.to_viewer;
        kvid_put_ascii(&fb, 'A' + i, 40 + 24 * i, 200, static_cast<int>(fb.white & 0xFFFFFF), 0, 0, 1);
        pump(c, 5, 1);
        pump(c, 0.05);
        r.glyph_max = std::max(r.glyph_max, static_cast<double>(relay.to_viewer - before));
    }
    r.glyph_bytes = static_cast<double>(relay.to_viewer - bytes) / glyphs;

    // Full-screen redraws: a new gradient over every pixel.
    const int redraws = 20;
    bytes = relay.to_viewer;
    cpu = server.cpu();
    for (int i = 0; i < redraws; ++i) {
        for (int x = 0; x < 640; x += 4)
            kvid_put_rectangle(&fb, x, 0, x + 3, 479, fb.make_rgb(&fb, (x + 40 * i) & 255, (255 - x / 3 + 17 * i) & 255, 64 * i & 255), 1);
        pump(c, 5, 1);
        pump(c, 0.3);
    }
    r.redraw_bytes = static_cast<double>(relay.to_viewer - bytes) / redraws;
    r.redraw_cpu = (server.cpu() - cpu) / redraws * 1000;

    // Latency from the drawing call to the viewer having the update.
    std::vector<double> lat;
    for (int i = 0; i < 100; ++i) {
        // Drawn at every phase of the server's comparisons in turn.
        pump(c, 0.02 + (i % 20) / (20 * rate));
        const double t0 = now();
        kvid_put_ascii(&fb, '0' + i % 10, 8 * (i % 80), 300 + 8 * (i / 80), static_cast<int>(fb.white & 0xFFFFFF), 0, 0, 1);
        if (pump(c, 5, 1)) lat.push_back(now() - t0);
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        r.latency_median = lat[lat.size() / 2] * 1000;
        r.latency_p90 = lat[lat.size() * 9 / 10] * 1000;
    }
    free(c->frameBuffer);
    rfbClientCleanup(c);
    kvid_release(&fb);
    return r;
}

// A kvid program on a DRM device, started by kvid-vnc and driven by the
// viewer's keys (each drawn as a glyph), with the damage feed or without it
// (the variable taken from the program's environment): bytes and server
// CPU for an idle screen and for one glyph at a time.
struct FeedResult {
    bool feed;
    double rate;
    uint64_t idle;
    double idle_cpu, glyph_bytes, glyph_max, glyph_cpu_ms, latency_median;
};

bool measure_drm(const std::string &vnc, const std::string &program, bool feed, double rate, FeedResult *r) {
    *r = FeedResult{};
    r->feed = feed;
    r->rate = rate;
    kvid_test::Device console{kvid_test::Mode{}};  // the directory, /dev/tty0
    const std::string dir = kvid_test::Device::directory();
    kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
    cfg.width = 640;
    cfg.height = 480;
    if (kvid_vfb::create_drm_device(dir.c_str(), 2, cfg)) return false;
    std::vector<std::string> run;
    if (!feed) run = {"/usr/bin/env", "-u", "KVID_DAMAGE_FD"};
    run.push_back(program);
    run.push_back("/dev/dri/card2");
    bool ok = false;
    {
        Server server(vnc, "/dev/dri/card2", rate, run);
        Relay relay(server.port);
        rfbClient *c = nullptr;
        if (server.port && relay.port) {
            rfbClientLog = rfbClientErr = quiet;
            c = rfbGetClient(8, 3, 4);
            c->FinishedFrameBufferUpdate = finished;
            free(c->serverHost);
            c->serverHost = strdup("127.0.0.1");
            c->serverPort = relay.port;
            if (!rfbInitClient(c, nullptr, nullptr)) c = nullptr;  // freed by libvncclient
        }
        if (c) {
            pump(c, 10, 1);
            pump(c, 0.5);
            uint64_t bytes = relay.to_viewer;
            double cpu = server.cpu();
            pump(c, 10);
            r->idle = relay.to_viewer - bytes;
            r->idle_cpu = (server.cpu() - cpu) / 10 * 100;
            const int glyphs = 40;
            std::vector<double> lat;
            bytes = relay.to_viewer;
            cpu = server.cpu();
            for (int i = 0; i < glyphs; ++i) {
                const uint64_t before = relay.to_viewer;
                const double t0 = now();
                SendKeyEvent(c, 'A' + i % 26, TRUE);
                SendKeyEvent(c, 'A' + i % 26, FALSE);
                if (pump(c, 5, 1)) lat.push_back(now() - t0);
                pump(c, 0.05);
                r->glyph_max = std::max(r->glyph_max, static_cast<double>(relay.to_viewer - before));
            }
            r->glyph_bytes = static_cast<double>(relay.to_viewer - bytes) / glyphs;
            r->glyph_cpu_ms = (server.cpu() - cpu) / glyphs * 1000;
            std::sort(lat.begin(), lat.end());
            if (!lat.empty()) r->latency_median = lat[lat.size() / 2] * 1000;
            SendKeyEvent(c, 'q', TRUE);
            SendKeyEvent(c, 'q', FALSE);
            pump(c, 0.3);
            free(c->frameBuffer);
            rfbClientCleanup(c);
            ok = true;
        }
    }
    kvid_vfb::remove_drm_device(dir.c_str(), 2);
    return ok;
}

// One comparison of the screen with what was sent, in the server's own
// code: the probe of every fourth row (no damage known), and the tiles of
// the damage alone (idle: none; one glyph), on a 1920x1080 32 bpp screen.
void comparison_cost() {
    kvid_test::Device dev(kvid_test::Mode{.xres = 1920, .yres = 1080, .bpp = 32});
    kvid_tools::Screen screen;
    std::string why;
    if (!dev.ok() || !screen.open(dev.path().c_str(), &why)) {
        printf("\n(no comparison rows: %s)\n", why.c_str());
        return;
    }
    const std::vector<kvid_tools::Box> none, glyph = {{800, 500, 808, 508}};
    struct Row {
        const char *what;
        bool probe;
        const std::vector<kvid_tools::Box> *damage;
    } rows[] = {{"probe (no damage feed), idle", true, nullptr},
                {"damage feed, idle", false, &none},
                {"damage feed, one glyph", false, &glyph}};
    printf("\nOne comparison on a 1920x1080 32 bpp screen (mean of 500):\n");
    printf("| comparison | microseconds |\n|---|---|\n");
    for (const Row &r : rows) {
        kvid_tools::Look look;
        look.probe = r.probe;
        look.damage = r.damage;
        std::vector<kvid_tools::Box> boxes;
        const double t0 = now();
        for (int i = 0; i < 500; ++i) {
            boxes.clear();
            screen.update(&boxes, &why, look);
        }
        printf("| %s | %.1f |\n", r.what, (now() - t0) / 500 * 1e6);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string vnc = std::string(KVID_BINARY_DIR) + "/tools/kvid-vnc";
    bool drm_only = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--drm")) drm_only = true;
        else vnc = argv[i];
    }
    signal(SIGPIPE, SIG_IGN);
    std::vector<Result> results;
    if (!drm_only) {
        for (unsigned bpp : {32u, 16u, 8u}) results.push_back(measure(vnc, bpp, 5));
        results.push_back(measure(vnc, 32, 30));
        results.push_back(measure(vnc, 32, 5, "raw"));
    }
    if (!drm_only)
        printf("| bpp | rate/s | encodings | first frame B | idle 10 s: B | idle CPU %% | glyph B/update (max) | full redraw B | "
           "redraw server CPU ms | latency median ms (p90) |\n");
    if (!drm_only) printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result &r : results)
        printf("| %u | %.0f | %s | %llu | %llu | %.2f | %.0f (%.0f) | %.0f | %.1f | %.1f (%.1f) |\n", r.bpp, r.rate, r.encodings,
               static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.idle), r.idle_cpu,
               r.glyph_bytes, r.glyph_max, r.redraw_bytes, r.redraw_cpu, r.latency_median, r.latency_p90);

    comparison_cost();
    const std::string program = std::string(KVID_BINARY_DIR) + "/tests/vnc_key_program";
    if (geteuid() != 0) {
        printf("\n(no DRM rows: only root may read another program's DRM framebuffer)\n");
    } else if (access(program.c_str(), X_OK) != 0) {
        printf("\n(no DRM rows: %s is not built)\n", program.c_str());
    } else {
        printf("\nA kvid program on a 640x480 32 bpp DRM device under kvid-vnc, one glyph per key:\n");
        printf("| rate/s | damage feed | idle 10 s: B | idle CPU %% | glyph B/update (max) | server CPU ms per glyph | "
               "key to glyph median ms |\n");
        printf("|---|---|---|---|---|---|---|\n");
        for (double rate : {5.0, 30.0})
            for (bool feed : {false, true}) {
                FeedResult f;
                if (!measure_drm(vnc, program, feed, rate, &f)) {
                    printf("| %.0f | %s | (kvid-vnc or the viewer did not start) |\n", rate, feed ? "on" : "off");
                    continue;
                }
                printf("| %.0f | %s | %llu | %.3f | %.0f (%.0f) | %.3f | %.1f |\n", rate, feed ? "on" : "off",
                       static_cast<unsigned long long>(f.idle), f.idle_cpu, f.glyph_bytes, f.glyph_max,
                       f.glyph_cpu_ms, f.latency_median);
            }
    }
    return 0;
}
