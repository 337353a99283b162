// Debian's own console programs under kvid-vfb: fbi and fim, which take a
// virtual console and show a picture on the framebuffer (read back from the
// device by kvid-vfb's screenshot and compared with the picture), and
// fbterm, a terminal drawn on the framebuffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kvid_test.h"
#include "vfb_model.h"

using kvid_test::Device;
using kvid_test::run;
using kvid_test::tool;

namespace {

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // rows top down
    const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

// Gradients in red and green, blue in a checker board: every pixel differs
// from its neighbours, so a shift or a channel swap shows.
Picture pattern(int w, int h) {
    Picture p;
    p.w = w;
    p.h = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            p.rgb.push_back(static_cast<uint8_t>(x * 255 / (w - 1)));
            p.rgb.push_back(static_cast<uint8_t>(y * 255 / (h - 1)));
            p.rgb.push_back(((x / 40 + y / 30) % 2) ? 0xff : 0x20);
        }
    return p;
}

bool write_ppm(const std::string &path, const Picture &p) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fprintf(f, "P6\n%d %d\n255\n", p.w, p.h);
    bool ok = fwrite(p.rgb.data(), 1, p.rgb.size(), f) == p.rgb.size();
    return fclose(f) == 0 && ok;
}

// A 24-bit BMP file as kvid-vfb's screenshot writes it.
bool read_bmp(const std::string &path, Picture *p) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> d;
    for (int c; (c = getc(f)) != EOF;) d.push_back(static_cast<uint8_t>(c));
    fclose(f);
    auto u32 = [&](size_t o) { return d[o] | d[o + 1] << 8 | d[o + 2] << 16 | static_cast<uint32_t>(d[o + 3]) << 24; };
    if (d.size() < 54 || d[0] != 'B' || d[1] != 'M' || (d[28] | d[29] << 8) != 24) return false;
    const uint32_t offset = u32(10);
    const int w = static_cast<int>(u32(18)), h = static_cast<int>(u32(22));
    const size_t row = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    if (w <= 0 || h <= 0 || offset + row * h > d.size()) return false;
    p->w = w;
    p->h = h;
    p->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t *s = &d[offset + row * (h - 1 - y) + x * 3];
            uint8_t *t = &p->rgb[(static_cast<size_t>(y) * w + x) * 3];
            t[0] = s[2], t[1] = s[1], t[2] = s[0];
        }
    return true;
}

// The largest difference in any channel of any pixel; -1 for another size.
int difference(const Picture &a, const Picture &b) {
    if (a.w != b.w || a.h != b.h) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) worst = std::max(worst, std::abs(a.rgb[i] - b.rgb[i]));
    return worst;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(KvidVfbFbi, ShowsAPictureOnTheDeviceFromItsOwnConsole) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/fbi", X_OK) != 0) GTEST_SKIP() << "fbi is not installed (Debian package fbi)";
    const Picture picture = pattern(320, 240);
    const std::string image = Device::directory() + "/picture.ppm";
    ASSERT_TRUE(write_ppm(image, picture));
    // At 16 bpp the channels keep their 5 and 6 high bits.
    struct Case {
        const char *bpp;
        int tolerance;
    } cases[] = {{"32", 0}, {"16", 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bpp) + " bpp");
        const std::string dir = Device::directory() + "/fbi-" + c.bpp, shot = dir + ".bmp";
        // fbi takes console 1 (-T 1) and goes on in a child of its own; the
        // command returns at once.
        auto started = run({tool("kvid-vfb"), "--dir", dir, "--size", "320x240", "--bpp", c.bpp, "--", "fbi", "-T",
                            "1", "-d", "/dev/fb0", "--noverbose", "-t", "20", "-1", image});
        ASSERT_EQ(started.status, 0) << started.err;
        Picture shown;
        int diff = -1;
        for (int i = 0; i < 50 && !(diff >= 0 && diff <= c.tolerance); ++i) {
            usleep(50 * 1000);
            auto r = run({tool("kvid-vfb"), "--dir", dir, "--screenshot", shot});
            if (r.status == 0 && read_bmp(shot, &shown)) diff = difference(picture, shown);
        }
        EXPECT_GE(diff, 0);
        EXPECT_LE(diff, c.tolerance) << "the screen is not the picture";
        // The picture is up: fbi holds its console in graphics mode under VT_PROCESS.
        kvid_vfb::ConsoleState con;
        ASSERT_TRUE(kvid_vfb::load_console(dir.c_str(), &con));
        const pid_t viewer = con.vt[1].pid;
        EXPECT_TRUE(alive(viewer));
        EXPECT_EQ(con.active, 1);
        EXPECT_EQ(con.vt[1].mode, KD_GRAPHICS);
        EXPECT_EQ(con.vt[1].vtmode.mode, VT_PROCESS);
        // Ended by a signal, fbi puts the console back.
        kill(viewer, SIGTERM);
        for (int i = 0; i < 100 && alive(viewer); ++i) usleep(50 * 1000);
        if (alive(viewer)) kill(viewer, SIGKILL);
        ASSERT_TRUE(kvid_vfb::load_console(dir.c_str(), &con));
        EXPECT_EQ(con.vt[1].mode, KD_TEXT);
        EXPECT_EQ(con.vt[1].vtmode.mode, VT_AUTO);
        run({"rm", "-r", dir, shot});
    }
    unlink(image.c_str());
}

// Starts argv in the background, its output dropped; the process id.
pid_t start(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// The screen of the device in dir, once it is not blank (up to 5 s).
bool shown(const std::string &dir, Picture *p, const Picture *want = nullptr) {
    const std::string shot = dir + ".bmp";
    for (int i = 0; i < 100; ++i) {
        usleep(50 * 1000);
        auto r = run({tool("kvid-vfb"), "--dir", dir, "--screenshot", shot});
        if (r.status != 0 || !read_bmp(shot, p)) continue;
        bool lit = false;
        for (uint8_t v : p->rgb) lit = lit || v;
        if (lit && (!want || difference(*want, *p) == 0)) break;
    }
    unlink(shot.c_str());
    return !p->rgb.empty();
}

int wait_for(pid_t pid) {
    int status = -1;
    for (int i = 0; i < 200; ++i, usleep(50 * 1000))
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(KvidVfbFim, ShowsAPictureFromTheConsoleItIsStartedOn) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/fim", X_OK) != 0) GTEST_SKIP() << "fim is not installed (Debian package fim)";
    const Picture picture = pattern(320, 240);
    const std::string image = Device::directory() + "/fim.ppm", dir = Device::directory() + "/fim";
    ASSERT_TRUE(write_ppm(image, picture));
    // fim takes its standard input as its console.
    pid_t pid = start({tool("kvid-vfb"), "--dir", dir, "--console", "1", "--size", "320x240", "--bpp", "32", "--",
                       "fim", "-d", "/dev/fb0", "-q", "-c", "sleep 3; quit", image});
    Picture screen;
    EXPECT_TRUE(shown(dir, &screen, &picture));
    EXPECT_EQ(difference(picture, screen), 0);
    EXPECT_EQ(wait_for(pid), 0);
    kvid_vfb::ConsoleState con;
    ASSERT_TRUE(kvid_vfb::load_console(dir.c_str(), &con));
    EXPECT_EQ(con.vt[1].vtmode.mode, VT_AUTO);
    EXPECT_EQ(con.vt[1].mode, KD_TEXT);
    run({"rm", "-r", dir, image});
}

TEST(KvidVfbFbterm, DrawsItsTerminalOnTheDevice) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/fbterm", X_OK) != 0) GTEST_SKIP() << "fbterm is not installed (Debian package fbterm)";
    // The font pinned: fontconfig sees DejaVu's folder alone, whatever else
    // is installed (another "mono" has cells twice as wide), and fbterm
    // reads no ~/.fbtermrc of the machine's.
    const char *fonts = "/usr/share/fonts/truetype/dejavu";
    if (access((std::string(fonts) + "/DejaVuSansMono.ttf").c_str(), R_OK) != 0)
        GTEST_SKIP() << "DejaVu Sans Mono is not installed (Debian package fonts-dejavu-core)";
    const std::string home = Device::directory() + "/fbterm-home", conf = home + "/fonts.conf";
    ASSERT_EQ(run({"mkdir", "-p", home}).status, 0);
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>%s</dir>\n  <cachedir>%s/cache</cachedir>\n</fontconfig>\n",
            fonts, home.c_str());
    ASSERT_EQ(fclose(f), 0);
    const std::string dir = Device::directory() + "/fbterm";
    pid_t pid = start({tool("kvid-vfb"), "--dir", dir, "--console", "1", "--size", "320x240", "--bpp", "32", "--",
                       "env", "FONTCONFIG_FILE=" + conf, "HOME=" + home, "fbterm", "--font-names=DejaVu Sans Mono",
                       "--font-size=12", "--", "sh", "-c", "echo hello from fbterm; sleep 2"});
    Picture screen;
    ASSERT_TRUE(shown(dir, &screen));
    // Text from the top: lit pixels in the first rows, none in the bottom half.
    auto lit_rows = [&](int from, int to) {
        int n = 0;
        for (int y = from; y < to; ++y)
            for (int x = 0; x < screen.w; ++x) n += screen.at(x, y)[0] || screen.at(x, y)[1] || screen.at(x, y)[2];
        return n;
    };
    EXPECT_GT(lit_rows(0, 20), 0);
    EXPECT_EQ(lit_rows(120, 240), 0);
    EXPECT_EQ(wait_for(pid), 0);
    run({"rm", "-r", dir, home});
}

}  // namespace
