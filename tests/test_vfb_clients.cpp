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

#include "kvid.h"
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

// A binary PPM file (P6, 8-bit) as ffmpeg writes it.
bool read_ppm(const std::string &path, Picture *p) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    int w = 0, h = 0, max = 0;
    bool ok = fscanf(f, "P6 %d %d %d", &w, &h, &max) == 3 && max == 255 && w > 0 && h > 0 && fgetc(f) != EOF;
    if (ok) {
        p->w = w;
        p->h = h;
        p->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
        ok = fread(p->rgb.data(), 1, p->rgb.size(), f) == p->rgb.size();
    }
    fclose(f);
    return ok;
}

// The area of p at (x, y) of the size of want.
Picture crop(const Picture &p, int x, int y, int w, int h) {
    Picture c;
    c.w = w;
    c.h = h;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const uint8_t *v = x + i < p.w && y + j < p.h ? p.at(x + i, y + j) : nullptr;
            for (int k = 0; k < 3; ++k) c.rgb.push_back(v ? v[k] : 0);
        }
    return c;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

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

int wait_for(pid_t pid) {
    int status = -1;
    for (int i = 0; i < 200; ++i, usleep(50 * 1000))
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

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
        // fbi takes console 1 (-T 1) and goes on in a child of its own;
        // kvid-vfb keeps the device while that child holds it.
        const pid_t started = start({tool("kvid-vfb"), "--dir", dir, "--size", "320x240", "--bpp", c.bpp, "--", "fbi",
                                     "-T", "1", "-d", "/dev/fb0", "--noverbose", "-t", "20", "-1", image});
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
        // With the viewer gone, kvid-vfb ends with the status of the fbi it started.
        EXPECT_EQ(wait_for(started), 0);
        run({"rm", "-r", dir, shot});
    }
    unlink(image.c_str());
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

// A 24-bit BMP file of the picture, for kvid-show.
bool write_bmp(const std::string &path, const Picture &p) {
    bmp b{};
    bmp_init(&b, p.w, p.h, 24);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const uint8_t *c = p.at(x, y);
            b.put_pixel(&b, x, p.h - 1 - y, uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2]);
        }
    const bool ok = bmp_save_as(&b, path.c_str()) == 1;
    bmp_free(&b);
    return ok;
}

// fbi's fitted picture (-a) and kvid-show's (-a) of the same 800 x 600
// picture on a 320 x 240 screen, side by side: the difference is reported,
// not judged (the two scale by different rules).
TEST(KvidVfbFbi, FittedPictureBesideKvidShows) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/fbi", X_OK) != 0) GTEST_SKIP() << "fbi is not installed (Debian package fbi)";
    const Picture picture = pattern(800, 600);
    const std::string ppm = Device::directory() + "/big.ppm", bmp_file = Device::directory() + "/big.bmp";
    ASSERT_TRUE(write_ppm(ppm, picture));
    ASSERT_TRUE(write_bmp(bmp_file, picture));
    const std::string fbi_dir = Device::directory() + "/fbi-fit", kvid_shot = Device::directory() + "/kvid-fit.bmp";
    // kvid-vfb keeps the device while fbi's child holds it.
    const pid_t started = start({tool("kvid-vfb"), "--dir", fbi_dir, "--size", "320x240", "--bpp", "32", "--", "fbi",
                                 "-T", "1", "-d", "/dev/fb0", "--noverbose", "-a", "-t", "20", "-1", ppm});
    ASSERT_GT(started, 0);
    Picture by_fbi;
    ASSERT_TRUE(shown(fbi_dir, &by_fbi));
    // Once it has drawn, the same screen twice in a row.
    for (int i = 0; i < 20; ++i) {
        Picture again;
        usleep(100 * 1000);
        if (shown(fbi_dir, &again) && difference(again, by_fbi) == 0) break;
        by_fbi = again;
    }
    kvid_vfb::ConsoleState con;
    if (kvid_vfb::load_console(fbi_dir.c_str(), &con) && alive(con.vt[1].pid)) {
        const pid_t viewer = con.vt[1].pid;
        kill(viewer, SIGTERM);
        for (int i = 0; i < 100 && alive(viewer); ++i) usleep(50 * 1000);
        if (alive(viewer)) kill(viewer, SIGKILL);
    }
    EXPECT_EQ(wait_for(started), 0);
    auto ours = run({tool("kvid-vfb"), "--size", "320x240", "--bpp", "32", "--screenshot", kvid_shot, "--",
                     tool("kvid-show"), "-k", "-a", bmp_file});
    ASSERT_EQ(ours.status, 0) << ours.err;
    Picture by_kvid;
    ASSERT_TRUE(read_bmp(kvid_shot, &by_kvid));
    ASSERT_EQ(by_kvid.w, by_fbi.w);
    ASSERT_EQ(by_kvid.h, by_fbi.h);
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < by_kvid.rgb.size(); ++i) {
        const int d = std::abs(by_kvid.rgb[i] - by_fbi.rgb[i]);
        sum += d;
        worst = std::max(worst, d);
    }
    const double mean = sum / static_cast<double>(by_kvid.rgb.size());
    RecordProperty("mean_difference", std::to_string(mean));
    RecordProperty("largest_difference", std::to_string(worst));
    printf("fbi -a beside kvid-show -a, 800x600 on 320x240: mean difference %.2f, largest %d (of 255)\n", mean, worst);
    run({"rm", "-r", fbi_dir, ppm, bmp_file, kvid_shot});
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

// A clip of ffmpeg's test picture stored losslessly in RGB (FFV1; raw
// pixels in AVI come out upside down in mplayer), and its first frame
// as ffmpeg decodes it: what a player has to show, pixel for pixel.
bool make_clip(const std::string &clip, const std::string &frame) {
    auto made = run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=5",
                     "-frames:v", "3", "-c:v", "ffv1", "-pix_fmt", "bgr0", clip});
    auto decoded = run({"ffmpeg", "-loglevel", "error", "-y", "-i", clip, "-frames:v", "1", "-pix_fmt", "rgb24", frame});
    return made.status == 0 && decoded.status == 0;
}

TEST(KvidVfbFfmpeg, FbdevOutputDeviceShowsTheFrame) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    const std::string clip = Device::directory() + "/ffmpeg.mkv", frame = Device::directory() + "/ffmpeg.ppm",
                      shot = Device::directory() + "/ffmpeg.bmp";
    ASSERT_TRUE(make_clip(clip, frame));
    Picture want, screen;
    ASSERT_TRUE(read_ppm(frame, &want));
    // ffmpeg's fbdev device writes the frame in the device's own pixel
    // format (bgra: red in the high bits of 32) at the top left.
    auto r = run({tool("kvid-vfb"), "--size", "320x240", "--bpp", "32", "--layout", "rgb", "--screenshot", shot, "--",
                  "ffmpeg", "-loglevel", "error", "-i", clip, "-frames:v", "1", "-pix_fmt", "bgra", "-f", "fbdev",
                  "/dev/fb0"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(read_bmp(shot, &screen));
    EXPECT_EQ(difference(want, screen), 0);
    run({"rm", "-f", clip, frame, shot});
}

TEST(KvidVfbMplayer, FbdevOutputRunsOnTheDefaultMemory) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/mplayer", X_OK) != 0) GTEST_SKIP() << "mplayer is not installed (Debian package mplayer)";
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg makes the clip and is not installed";
    const std::string clip = Device::directory() + "/mplayer.mkv", frame = Device::directory() + "/mplayer.ppm",
                      shot = Device::directory() + "/mplayer.bmp";
    ASSERT_TRUE(make_clip(clip, frame));
    Picture want, screen;
    ASSERT_TRUE(read_ppm(frame, &want));
    // mplayer asks for a virtual screen of twice the height: the default
    // memory has room for it. It shows the clip at the top left, unscaled.
    auto r = run({tool("kvid-vfb"), "--bpp", "32", "--screenshot", shot, "--", "mplayer", "-quiet",
                  "-nolirc", "-nosound", "-vo", "fbdev", "-frames", "1", clip});
    ASSERT_EQ(r.status, 0) << r.err;
    // Refused, it says so and tries its other modes, still with status 0.
    EXPECT_EQ((r.out + r.err).find("FATAL"), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(read_bmp(shot, &screen));
    ASSERT_EQ(screen.w, 640);
    EXPECT_EQ(difference(want, crop(screen, 0, 0, want.w, want.h)), 0);
    run({"rm", "-f", clip, frame, shot});
}

// libdrm's modetest finds the KMS model by its driver name, lists it, and
// sets a mode with its SMPTE test pattern, which the screenshot keeps after
// modetest has put the console back.
TEST(KvidVfbModetest, ListsTheDeviceAndShowsItsTestPattern) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/modetest", X_OK) != 0) GTEST_SKIP() << "modetest is not installed (Debian package libdrm-tests)";
    auto listed = run({tool("kvid-vfb"), "--drm", "--size", "320x240", "--", "modetest", "-M", "kvid-vfb", "-c", "-p"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("34\t33\tconnected\tVirtual-1"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("#0 320x240 60.00"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("formats: XR24 RG16 C8"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("DPMS"), std::string::npos) << listed.out;
    // By its bus id, as drmOpenByBusid matches it.
    auto by_id = run({tool("kvid-vfb"), "--drm", "--size", "320x240", "--", "modetest", "-D", "kvid-vfb", "-c"});
    ASSERT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_NE(by_id.out.find("34\t33\tconnected\tVirtual-1"), std::string::npos) << by_id.out;
    // Two outputs, each with its CRTC, by their kernel names.
    auto two = run({tool("kvid-vfb"), "--drm", "--size", "320x240", "--drm-hdmi", "400x300", "--", "modetest", "-M",
                    "kvid-vfb", "-c"});
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.out.find("34\t33\tconnected\tLVDS-1"), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("38\t37\tconnected\tHDMI-A-1"), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("#0 400x300 60.00"), std::string::npos) << two.out;
    const std::string shot = Device::directory() + "/modetest.bmp";
    // modetest waits for a line on its input before it takes the mode down.
    auto set = run({tool("kvid-vfb"), "--drm", "--size", "320x240", "--screenshot", shot, "--", "modetest", "-M",
                    "kvid-vfb", "-s", "34:320x240"},
                   "\n");
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("setting mode 320x240"), std::string::npos) << set.out;
    Picture screen;
    ASSERT_TRUE(read_bmp(shot, &screen));
    ASSERT_EQ(screen.w, 320);
    // The seven bars of the top two thirds, at 75 %: grey, yellow, cyan,
    // green, magenta, red, blue.
    const uint32_t bars[] = {0xc0c0c0, 0xc0c000, 0x00c0c0, 0x00c000, 0xc000c0, 0xc00000, 0x0000c0};
    for (int i = 0; i < 7; ++i) {
        const uint8_t *v = screen.at(320 * (2 * i + 1) / 14, 80);
        EXPECT_EQ(static_cast<uint32_t>(v[0] << 16 | v[1] << 8 | v[2]), bars[i]) << "bar " << i;
    }
    unlink(shot.c_str());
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
