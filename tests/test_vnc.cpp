// kvid-vnc against virtual framebuffers, with real viewers: Debian's
// vncsnapshot, and small clients written with libvncclient. Every wait is a
// bounded loop; nothing is asserted about time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"
#include "vfb_drm.h"
#include "vfb_drm_uapi.h"

#ifdef KVID_VNC_BUILT
#include <dirent.h>
#include <linux/input.h>
#include <rfb/keysym.h>
#include <rfb/rfbclient.h>

#include "kvid_vnc_keys.h"
#endif
#ifdef KVID_TEST_JPEG
#include <jpeglib.h>
#endif

using kvid_test::Device;
using kvid_test::Mode;
using kvid_test::tool;

namespace {

#ifdef KVID_VNC_BUILT

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void pause_ms(int ms) { poll(nullptr, 0, ms); }

// kvid-vnc (or another program) in the background, with the virtual
// framebuffer preloaded; its standard error in a file. Ended by pid.
class Background {
 public:
    explicit Background(const std::vector<std::string> &argv) {
        static int serial = 0;
        const std::string base = Device::directory() + "/bg" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        err_ = base + ".err";
        out_ = base + ".out";
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            setenv("LD_PRELOAD", KVID_VFB_PRELOAD, 1);
            // In the sanitizer build the preload library comes before ASan's runtime.
            const char *asan = getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(asan && *asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
            alarm(120);  // never outlives a stuck test
            std::vector<char *> args;
            std::vector<std::string> copy = argv;
            for (std::string &a : copy) args.push_back(&a[0]);
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(err_.c_str());
        unlink(out_.c_str());
    }
    // The port from "... port N", once the server says it (up to 20 s); 0
    // when it ends or never says it.
    int port() {
        for (int i = 0; i < 2000; ++i) {
            const std::string e = err();
            const size_t at = e.find(" port ");
            if (at != std::string::npos && e.find('\n', at) != std::string::npos) return atoi(e.c_str() + at + 6);
            if (!alive()) return 0;
            pause_ms(10);
        }
        return 0;
    }
    bool alive() {
        if (status_ >= 0) return false;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // Its status once it has ended (up to 20 s; -1 if it has not).
    int wait_end() {
        for (int i = 0; i < 2000 && alive(); ++i) pause_ms(10);
        return status_;
    }
    int stop() {
        if (alive()) kill(pid_, SIGTERM);
        return wait_end();
    }
    std::string err() const { return read_file(err_); }
    std::string out() const { return read_file(out_); }

 private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string err_, out_;
};

std::vector<std::string> vnc(const Device &dev, std::vector<std::string> more = {}) {
    std::vector<std::string> argv{tool("kvid-vnc"), "-d", dev.path(), "-p", "0", "-r", "20"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// A viewer made with libvncclient: 32-bit true colour (or 16-bit 5-6-5),
// counting the updates it has had in full.
class Viewer {
 public:
    Viewer(int port, int bits = 32, const char *encodings = nullptr, const char *password = nullptr) {
        rfbClientLog = rfbClientErr = quiet;
        c_ = bits == 16 ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
        if (bits == 16) {
            c_->format.redMax = 31, c_->format.greenMax = 63, c_->format.blueMax = 31;
            c_->format.redShift = 11, c_->format.greenShift = 5, c_->format.blueShift = 0;
        }
        rfbClientSetClientData(c_, &kTag, this);
        c_->FinishedFrameBufferUpdate = finished;
        c_->GotFrameBufferUpdate = got_rect;
        c_->GetPassword = give_password;
        password_ = password ? password : "";
        c_->appData.enableJPEG = FALSE;  // tight without JPEG: every pixel exact
        if (encodings) c_->appData.encodingsString = encodings;
        free(c_->serverHost);
        c_->serverHost = strdup("127.0.0.1");
        c_->serverPort = port;
        if (!rfbInitClient(c_, nullptr, nullptr)) c_ = nullptr;  // freed by libvncclient
    }
    ~Viewer() { drop(); }
    void drop() {
        if (!c_) return;
        free(c_->frameBuffer);
        rfbClientCleanup(c_);
        c_ = nullptr;
    }
    bool ok() const { return c_ != nullptr; }
    rfbClient *client() { return c_; }
    int width() const { return c_->width; }
    int height() const { return c_->height; }
    // Handles the next message, if one comes within 100 ms; false when the
    // connection failed. libvncclient reads ahead: a message it already holds
    // is not seen by a wait on the socket, and would wait for the next one.
    bool step() {
        const int n = c_->buffered > 0 ? 1 : WaitForMessage(c_, 100000);
        return n >= 0 && (n == 0 || HandleRFBServerMessage(c_));
    }
    // Handles messages until `more` further whole updates have come (up to ~10 s).
    bool wait_updates(int more = 1) {
        const int want = updates_ + more;
        for (int i = 0; i < 100 && c_ && updates_ < want; ++i)
            if (!step()) return false;
        return updates_ >= want;
    }
    // Handles messages until pred() holds (up to ~10 s).
    template <class F>
    bool wait_for(F pred) {
        for (int i = 0; i < 100 && c_; ++i) {
            if (pred()) return true;
            if (!step()) return false;
        }
        return pred();
    }
    // The bounding box of the rectangles received since the last call.
    void take_box(int *box) {
        memcpy(box, box_, sizeof box_);
        box_[0] = box_[1] = 1 << 30, box_[2] = box_[3] = -1;
    }
    uint32_t raw(int x, int y) const {
        const uint8_t *p = c_->frameBuffer + (static_cast<size_t>(y) * c_->width + x) * (c_->format.bitsPerPixel / 8);
        return c_->format.bitsPerPixel == 16 ? p[0] | uint32_t{p[1]} << 8
                                             : p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    // 0xRRGGBB of a 32-bit viewer.
    uint32_t rgb(int x, int y) const {
        const uint32_t v = raw(x, y);
        const rfbPixelFormat &f = c_->format;
        return ((v >> f.redShift) & 255) << 16 | ((v >> f.greenShift) & 255) << 8 | ((v >> f.blueShift) & 255);
    }

 private:
    static void quiet(const char *, ...) {}
    // An update counts once it is whole: the first one must cover the screen.
    static void finished(rfbClient *c) {
        Viewer *v = static_cast<Viewer *>(rfbClientGetClientData(c, &kTag));
        if (v->area_ >= static_cast<long>(c->width) * c->height) v->updates_++;
    }
    static void got_rect(rfbClient *c, int x, int y, int w, int h) {
        Viewer *v = static_cast<Viewer *>(rfbClientGetClientData(c, &kTag));
        v->area_ += static_cast<long>(w) * h;
        v->box_[0] = std::min(v->box_[0], x), v->box_[1] = std::min(v->box_[1], y);
        v->box_[2] = std::max(v->box_[2], x + w), v->box_[3] = std::max(v->box_[3], y + h);
    }
    long area_ = 0;
    int box_[4] = {1 << 30, 1 << 30, -1, -1};
    static char *give_password(rfbClient *c) {
        return strdup(static_cast<Viewer *>(rfbClientGetClientData(c, &kTag))->password_.c_str());
    }
    static int kTag;
    rfbClient *c_ = nullptr;
    int updates_ = 0;
    std::string password_;
};
int Viewer::kTag;

// kvid-vnc started with argv, and a viewer that has had its first whole
// frame (ready false, and the server's words in server.err(), otherwise).
struct Session {
    Background server;
    std::unique_ptr<Viewer> viewer;
    bool ready = false;
    explicit Session(const std::vector<std::string> &argv, int bits = 32, const char *encodings = nullptr)
        : server(argv) {
        const int port = server.port();
        if (port > 0) viewer = std::make_unique<Viewer>(port, bits, encodings);
        ready = viewer && viewer->ok() && viewer->wait_updates();
    }
};

// The simulator's screenshot of a device: kvid-vfb's --screenshot, read back
// through the library as 0xRRGGBB per pixel.
std::vector<uint32_t> screenshot(const Device &dev) {
    const std::string file = Device::directory() + "/vnc-shot.bmp";
    auto r = kvid_test::run({tool("kvid-vfb"), "--dir", Device::directory(), "--fb", std::to_string(dev.num()),
                             "--screenshot", file, "--", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
    bmp pic = kvid_test::zeroed<bmp>();
    std::vector<uint32_t> rgb;
    if (bmp_from_file(&pic, file.c_str())) {
        for (int y = pic.height - 1; y >= 0; --y)
            for (int x = 0; x < pic.width; ++x)
                rgb.push_back(pic.bpp <= 16 ? pic.get_pixel_rgb(&pic, x, y) : pic.get_pixel(&pic, x, y) & 0xFFFFFF);
    }
    bmp_free(&pic);
    unlink(file.c_str());
    return rgb;
}

// A picture that shows a wrong channel, order, depth or palette: bands of
// colours, a gradient and text, drawn through the library.
void draw_test_picture(Device &dev) {
    static kvid fb;
    fb = kvid_test::blank_record();
    ASSERT_TRUE(kvid_init_named(&fb, dev.path().c_str(), 2));
    const int w = static_cast<int>(fb.var.xres), h = static_cast<int>(fb.var.yres);
    const int colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255},
                              {255, 0, 255}, {128, 64, 32}, {255, 255, 255}};
    for (int i = 0; i < 8; ++i)
        kvid_put_rectangle(&fb, i * w / 8, 0, (i + 1) * w / 8 - 1, h / 2 - 1,
                           fb.make_rgb(&fb, colours[i][0], colours[i][1], colours[i][2]), 1);
    for (int x = 0; x < w; x += 2)
        kvid_put_rectangle(&fb, x, h / 2, x + 1, h * 3 / 4 - 1, fb.make_rgb(&fb, x * 255 / w, 255 - x * 255 / w, 96), 1);
    kvid_put_string(&fb, "kvid VNC", 4, h * 3 / 4 + 2, static_cast<int>(fb.white & 0x7FFFFFFF), -1, 0, 2);
    kvid_release(&fb);
}

// Pixel for pixel: the viewer's picture against the screenshot.
void expect_same_picture(const Viewer &v, const std::vector<uint32_t> &shot, const std::string &what) {
    ASSERT_EQ(shot.size(), static_cast<size_t>(v.width()) * v.height()) << what;
    for (int y = 0; y < v.height(); ++y)
        for (int x = 0; x < v.width(); ++x)
            if (v.rgb(x, y) != shot[static_cast<size_t>(y) * v.width() + x]) {
                ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << std::hex << v.rgb(x, y) << ", not "
                              << shot[static_cast<size_t>(y) * v.width() + x];
                return;
            }
}

TEST(KvidVnc, AViewerSeesTheScreenAtEveryDepthAndLayout) {
    NEED_NATIVE_VIRTUAL();
    struct Case {
        const char *name;
        Mode mode;
    } cases[] = {
        {"32 RGB", Mode{.xres = 96, .yres = 64, .bpp = 32}},
        {"32 BGR", Mode{.xres = 96, .yres = 64, .bpp = 32, .layout = kvid_test::Layout::BGR}},
        {"32 transparency", Mode{.xres = 96, .yres = 64, .bpp = 32, .transparency = true}},
        {"24", Mode{.xres = 96, .yres = 64, .bpp = 24}},
        {"16 msb_right", Mode{.xres = 96, .yres = 64, .bpp = 16, .msb_right = true}},
        {"8", Mode{.xres = 96, .yres = 64, .bpp = 8}},
        {"8 padded rows", Mode{.xres = 90, .yres = 64, .bpp = 8, .line_align = 32}},
        {"4", Mode{.xres = 96, .yres = 64, .bpp = 4}},
    };
    for (const Case &c : cases) {
        Device dev(c.mode);
        ASSERT_TRUE(dev.ok()) << dev.why();
        draw_test_picture(dev);
        const std::vector<uint32_t> shot = screenshot(dev);
        Session s(vnc(dev));
        ASSERT_TRUE(s.ready) << c.name << ": " << s.server.err();
        Viewer &v = *s.viewer;
        expect_same_picture(v, shot, c.name);
        EXPECT_EQ(s.server.stop(), 0) << s.server.err();
    }
}

// 15 and 16 bpp go out as the device holds them: a 5-6-5 (or 5-5-5) viewer
// gets the device's own values.
TEST(KvidVnc, SixteenBitScreensAreSentInTheirOwnFormat) {
    NEED_NATIVE_VIRTUAL();
    for (uint32_t bpp : {16u, 15u}) {
        Device dev(Mode{.xres = 64, .yres = 40, .bpp = bpp});
        ASSERT_TRUE(dev.ok()) << dev.why();
        draw_test_picture(dev);
        Background server(vnc(dev));
        const int port = server.port();
        ASSERT_GT(port, 0) << server.err();
        Viewer v(port, 16);
        ASSERT_TRUE(v.ok());
        if (bpp == 15) {
            rfbPixelFormat &f = v.client()->format;
            f.greenMax = 31, f.redShift = 10;
            ASSERT_TRUE(SetFormatAndEncodings(v.client()));
            ASSERT_TRUE(SendFramebufferUpdateRequest(v.client(), 0, 0, v.width(), v.height(), FALSE));
        }
        const uint8_t *mem = dev.memory();
        const uint32_t stride = dev.fix().line_length;
        auto want = [&](int x, int y) { return mem[y * stride + 2 * x] | uint32_t{mem[y * stride + 2 * x + 1]} << 8; };
        // The update asked for in this format may come after one in the first.
        auto first_difference = [&]() {
            for (int y = 0; y < v.height(); ++y)
                for (int x = 0; x < v.width(); ++x)
                    if (v.raw(x, y) != want(x, y)) return y * v.width() + x;
            return -1;
        };
        v.wait_updates();
        v.wait_for([&] { return first_difference() < 0; });
        const int at = first_difference();
        EXPECT_LT(at, 0) << bpp << " bpp, pixel " << at % v.width() << "," << at / v.width() << " is " << std::hex
                         << v.raw(at % v.width(), at / v.width()) << ", not " << want(at % v.width(), at / v.width());
        EXPECT_EQ(server.stop(), 0);
    }
}

// 1 and 2 bpp have no BMP screenshot: the viewer's colours are the colour
// map's entries of the device's indices.
TEST(KvidVnc, OneAndTwoBitScreensThroughTheColourMap) {
    NEED_NATIVE_VIRTUAL();
    for (uint32_t bpp : {1u, 2u}) {
        Device dev(Mode{.xres = 64, .yres = 16, .bpp = bpp, .visual = FB_VISUAL_PSEUDOCOLOR});
        ASSERT_TRUE(dev.ok()) << dev.why();
        uint16_t r[4] = {0, 0xFFFF, 0x8000, 0x1200}, g[4] = {0, 0xFFFF, 0x4000, 0x3400}, b[4] = {0, 0xFFFF, 0, 0x5600};
        dev.set_cmap(r, g, b, nullptr, 1u << bpp);
        uint8_t *mem = dev.memory();
        for (size_t i = 0; i < dev.fix().line_length * 16; ++i) mem[i] = static_cast<uint8_t>(i * 37 + 11);
        Session s(vnc(dev));
        ASSERT_TRUE(s.ready) << s.server.err();
        Viewer &v = *s.viewer;
        kvid_test::ScreenPixels pixels(dev);
        // Each component as the library reads it: the top byte, cut to the
        // channel's length.
        const fb_var_screeninfo var = dev.var();
        auto top = [](uint16_t c, uint32_t length) { return uint32_t(c >> 8) & (0xFF00u >> std::min(length, 8u)) & 0xFF; };
        for (int y = 0; y < v.height(); ++y)
            for (int x = 0; x < v.width(); ++x) {
                const uint32_t i = pixels.at(x, y);
                const uint32_t want =
                    top(r[i], var.red.length) << 16 | top(g[i], var.green.length) << 8 | top(b[i], var.blue.length);
                ASSERT_EQ(v.rgb(x, y), want) << bpp << " bpp, pixel " << x << "," << y;
            }
        EXPECT_EQ(s.server.stop(), 0);
    }
}

// Only what changed is sent: a glyph drawn after the first frame arrives as
// an update of the tiles it touches, not of the screen.
TEST(KvidVnc, ChangesArriveAsSmallUpdates) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 160, .yres = 120, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    Session s(vnc(dev), 32, "raw");
    ASSERT_TRUE(s.ready) << s.server.err();
    Viewer &v = *s.viewer;
    int box[4];
    v.take_box(box);
    {
        static kvid fb;
        fb = kvid_test::blank_record();
        ASSERT_TRUE(kvid_init_named(&fb, dev.path().c_str(), 2));
        kvid_put_ascii(&fb, 'A', 100, 50, 0x00FFFFFF, 0, 0, 1);
        kvid_release(&fb);
    }
    ASSERT_TRUE(v.wait_for([&] { return v.rgb(102, 50) == 0xFFFFFF; })) << "the glyph never came";
    v.take_box(box);
    const int x1 = box[0], y1 = box[1], x2 = box[2], y2 = box[3];
    // The glyph's 8x8 pixels, within the 16-pixel tiles they touch.
    EXPECT_LE(x1, 100);
    EXPECT_LE(y1, 50);
    EXPECT_GT(x2, 102);
    EXPECT_GT(y2, 50);
    EXPECT_LE((x2 - x1) * (y2 - y1), 32 * 32) << x1 << "," << y1 << " to " << x2 << "," << y2;
    // One row alone changed, in each place of a band of 16: rows are
    // compared in turns, and none is left out.
    for (int y = 16; y < 32; ++y) {
        uint32_t *row = reinterpret_cast<uint32_t *>(dev.memory() + static_cast<size_t>(y) * dev.fix().line_length);
        for (int x = 0; x < 160; ++x) row[x] = 0x00123456u + static_cast<uint32_t>(y);
        EXPECT_TRUE(v.wait_for([&] { return v.rgb(0, y) == 0x123456u + y && v.rgb(159, y) == 0x123456u + y; }))
            << "row " << y;
    }
    EXPECT_EQ(s.server.stop(), 0);
}

// Another program changes the mode: a new depth is served in its own
// format, a new size reaches a viewer that takes new sizes.
TEST(KvidVnc, FollowsModeChanges) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 64, .yres = 32, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    Session s(vnc(dev));
    ASSERT_TRUE(s.ready) << s.server.err();
    Viewer &v = *s.viewer;
    fb_var_screeninfo var = dev.var();
    var.bits_per_pixel = 16;
    ASSERT_EQ(dev.put_var(&var), 0);
    ASSERT_EQ(dev.var().bits_per_pixel, 16u);
    {
        static kvid fb;
        fb = kvid_test::blank_record();
        ASSERT_TRUE(kvid_init_named(&fb, dev.path().c_str(), 2));
        kvid_put_rectangle(&fb, 0, 0, 31, 31, fb.make_rgb(&fb, 255, 0, 0), 1);
        kvid_put_rectangle(&fb, 32, 0, 63, 31, fb.make_rgb(&fb, 0, 0, 255), 1);
        kvid_release(&fb);
    }
    EXPECT_TRUE(v.wait_for([&] { return v.rgb(10, 10) == 0xFF0000 && v.rgb(50, 10) == 0x0000FF; }))
        << std::hex << v.rgb(10, 10) << " " << v.rgb(50, 10);
    var = dev.var();
    var.xres = var.xres_virtual = 48;
    var.yres = var.yres_virtual = 24;
    ASSERT_EQ(dev.put_var(&var), 0);
    const std::vector<uint32_t> shot = screenshot(dev);
    auto same = [&] {
        if (v.width() != 48 || v.height() != 24) return false;
        for (int i = 0; i < 48 * 24; ++i)
            if (v.rgb(i % 48, i / 48) != shot[static_cast<size_t>(i)]) return false;
        return true;
    };
    EXPECT_TRUE(v.wait_for(same)) << v.width() << "x" << v.height();
    if (v.width() == 48 && v.height() == 24) expect_same_picture(v, shot, "48x24 at 16 bpp");
    EXPECT_EQ(s.server.stop(), 0);
}

TEST(KvidVnc, ColourMapChangesReachTheViewer) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 32, .yres = 16, .bpp = 8});
    ASSERT_TRUE(dev.ok()) << dev.why();
    memset(dev.memory(), 5, 32 * 16);
    Session s(vnc(dev));
    ASSERT_TRUE(s.ready) << s.server.err();
    Viewer &v = *s.viewer;
    uint16_t r = 0x1200, g = 0x3400, b = 0x5600;
    dev.set_cmap(&r, &g, &b, nullptr, 1, 5);
    EXPECT_TRUE(v.wait_for([&] { return v.rgb(7, 7) == 0x123456; })) << std::hex << v.rgb(7, 7);
    EXPECT_EQ(s.server.stop(), 0);
}

#ifdef KVID_TEST_JPEG
// What JPEG at quality 100 may change of a channel (1 seen).
constexpr int kJpegSlack = 2;

// vncsnapshot's JPEG file, decoded as 0xRRGGBB per pixel.
std::vector<uint32_t> read_jpeg(const std::string &path, int *w, int *h) {
    std::vector<uint32_t> rgb;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return rgb;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    *w = static_cast<int>(d.output_width);
    *h = static_cast<int>(d.output_height);
    std::vector<JSAMPLE> row(d.output_width * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&d, &p, 1);
        for (JDIMENSION x = 0; x < d.output_width; ++x)
            rgb.push_back(uint32_t{row[3 * x]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x + 2]);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    fclose(f);
    return rgb;
}
#endif

// Debian's own viewer program takes the picture: pixel for pixel the
// simulator's screenshot, within what its JPEG file keeps.
TEST(KvidVnc, VncsnapshotTakesTheSimulatorsPicture) {
    NEED_NATIVE_VIRTUAL();
#ifndef KVID_TEST_JPEG
    GTEST_SKIP() << "libjpeg (libjpeg-dev) was not found at build time: vncsnapshot's files cannot be read";
#else
    if (access("/usr/bin/vncsnapshot", X_OK) != 0) GTEST_SKIP() << "vncsnapshot is not installed";
    for (uint32_t bpp : {32u, 16u, 8u}) {
        Device dev(Mode{.xres = 96, .yres = 64, .bpp = bpp});
        ASSERT_TRUE(dev.ok()) << dev.why();
        draw_test_picture(dev);
        const std::vector<uint32_t> shot = screenshot(dev);
        Background server(vnc(dev));
        const int port = server.port();
        ASSERT_GT(port, 0) << server.err();
        const std::string file = Device::directory() + "/vncsnapshot.jpg";
        auto r = kvid_test::run({"vncsnapshot", "-quiet", "-nojpeg", "-quality", "100", "-encodings", "raw",
                                 "127.0.0.1::" + std::to_string(port), file});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int w = 0, h = 0;
        const std::vector<uint32_t> got = read_jpeg(file, &w, &h);
        unlink(file.c_str());
        ASSERT_EQ(w, 96);
        ASSERT_EQ(h, 64);
        ASSERT_EQ(got.size(), shot.size());
        // The file is JPEG at quality 100: each channel within a few steps;
        // a wrong channel, order or palette is off by far more.
        int worst = 0;
        size_t where = 0;
        for (size_t i = 0; i < got.size(); ++i)
            for (int s = 0; s < 24; s += 8) {
                const int d = abs(static_cast<int>((got[i] >> s) & 255) - static_cast<int>((shot[i] >> s) & 255));
                if (d > worst) worst = d, where = i;
            }
        EXPECT_LE(worst, kJpegSlack) << bpp << " bpp: pixel " << where % 96 << "," << where / 96 << " is " << std::hex
                                     << got[where] << ", not " << shot[where];
        EXPECT_EQ(server.stop(), 0);
    }
#endif
}

// Keys typed in the viewer reach a kvid program run under kvid-vnc, and
// what it draws of them comes back; its status is kvid-vnc's.
TEST(KvidVnc, KeysDriveAProgramRunUnderIt) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 64, .yres = 16, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    Session s(vnc(dev, {"--", std::string(KVID_BINARY_DIR) + "/tests/vnc_key_program", dev.path()}));
    ASSERT_TRUE(s.ready) << s.server.err();
    EXPECT_EQ(s.server.err().find("view only"), std::string::npos) << s.server.err();
    Viewer &v = *s.viewer;
    for (uint32_t key : {uint32_t{'k'}, uint32_t{XK_Left}, uint32_t{'7'}}) {
        SendKeyEvent(v.client(), key, TRUE);
        SendKeyEvent(v.client(), key, FALSE);
    }
    // The glyphs k, <, 7 in white on black along the top row.
    auto shows = [&](int cell, int code) {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool on = (kvid_fontdata_8x8[code * 8 + y] >> (7 - x)) & 1;
                if (v.rgb(cell * 8 + x, y) != (on ? 0xFFFFFFu : 0u)) return false;
            }
        return true;
    };
    EXPECT_TRUE(v.wait_for([&] { return shows(0, 'k') && shows(1, '<') && shows(2, '7'); }))
        << "the program's drawing of the keys never came";
    SendKeyEvent(v.client(), 'q', TRUE);
    SendKeyEvent(v.client(), 'q', FALSE);
    EXPECT_EQ(s.server.wait_end(), 0) << s.server.err();
}

// A DRM device: what its CRTC shows (the console's framebuffer), then the
// pages of a kvid program that takes the device under kvid-vnc and draws
// the keys it gets; the viewer follows the framebuffer the CRTC shows.
TEST(KvidVnc, ServesADrmScreenAndFollowsItsFramebuffers) {
    NEED_NATIVE_VIRTUAL();
    if (geteuid() != 0) GTEST_SKIP() << "only root (or the master) may read another program's DRM framebuffer";
    Device console{Mode{}};  // the directory, and /dev/tty0 in text mode
    const std::string dir = Device::directory();
    kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
    cfg.width = 96;
    cfg.height = 40;
    ASSERT_EQ(kvid_vfb::create_drm_device(dir.c_str(), 3, cfg), 0);
    {
        // The console's picture: bytes written into its buffer object.
        const std::string bo = dir + "/card3.bo1";
        FILE *f = fopen(bo.c_str(), "r+b");
        ASSERT_NE(f, nullptr) << bo;
        std::vector<uint8_t> bytes(96 * 40 * 4);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 4 == 3 ? 0 : i * 7 + i / 384);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
    }
    kvid_vfb::DrmPicture shown;
    ASSERT_TRUE(kvid_vfb::drm_scanout(dir.c_str(), 3, &shown));
    const std::vector<uint32_t> console_picture(shown.pixels, shown.pixels + 96 * 40);
    free(shown.pixels);
    {
        Session s({tool("kvid-vnc"), "-d", "/dev/dri/card3", "-p", "0", "-r", "20"});
        ASSERT_TRUE(s.ready) << s.server.err();
        Viewer &v = *s.viewer;
        ASSERT_EQ(v.width(), 96);
        ASSERT_EQ(v.height(), 40);
        expect_same_picture(v, console_picture, "the console's framebuffer");
        EXPECT_EQ(s.server.stop(), 0);
    }
    Session s({tool("kvid-vnc"), "-d", "/dev/dri/card3", "-p", "0", "-r", "20", "--",
               std::string(KVID_BINARY_DIR) + "/tests/vnc_key_program", "/dev/dri/card3"});
    ASSERT_TRUE(s.ready) << s.server.err();
    Viewer &v = *s.viewer;
    SendKeyEvent(v.client(), 'Z', TRUE);
    SendKeyEvent(v.client(), 'Z', FALSE);
    kvid_vfb::DrmReport report{};
    EXPECT_TRUE(v.wait_for([&] {
        std::vector<uint32_t> now;
        if (!kvid_vfb::drm_scanout(dir.c_str(), 3, &shown)) return false;
        now.assign(shown.pixels, shown.pixels + 96 * 40);
        free(shown.pixels);
        // The program's page shows 'Z' at the corner; the viewer has it all.
        if (now[2] != 0xFFFFFF && now[1] != 0xFFFFFF) return false;
        for (int i = 0; i < 96 * 40; ++i)
            if (v.rgb(i % 96, i / 96) != now[static_cast<size_t>(i)]) return false;
        return true;
    })) << "the viewer never showed the program's page";
    ASSERT_TRUE(kvid_vfb::drm_report(dir.c_str(), 3, &report));
    EXPECT_NE(report.crtc_fb, report.console_fb) << "the program never showed a page of its own";
    SendKeyEvent(v.client(), 'q', TRUE);
    SendKeyEvent(v.client(), 'q', FALSE);
    EXPECT_EQ(s.server.wait_end(), 0) << s.server.err();
    kvid_vfb::remove_drm_device(dir.c_str(), 3);
}

// The local address of the listening socket of `port`, as /proc/net/tcp has
// it ("0100007F" is 127.0.0.1).
std::string listening_address(int port) {
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return local.substr(0, local.size() - 5);
    }
    return "";
}

TEST(KvidVnc, ListensOnTheLoopbackAddressUnlessGivenAPassword) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 32, .yres = 16, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    {
        Background server(vnc(dev));
        const int port = server.port();
        ASSERT_GT(port, 0) << server.err();
        EXPECT_NE(server.err().find("kvid-vnc: serving " + dev.path() + " (32x16, 32 bpp) on 127.0.0.1 port " +
                                    std::to_string(port) + ", view only\n"),
                  std::string::npos)
            << server.err();
        EXPECT_EQ(listening_address(port), "0100007F");
        EXPECT_EQ(server.stop(), 0);
    }
    // Elsewhere only with a password: refused before anything listens.
    for (const char *address : {"0.0.0.0", "::"}) {
        auto r = kvid_test::run(std::vector<std::string>{tool("kvid-vnc"), "-d", dev.path(), "-l", address, "-p", "0"});
        EXPECT_EQ(r.status, 2) << address;
        EXPECT_NE(r.err.find("will not listen on "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("without a password file (-P FILE)"), std::string::npos) << r.err;
    }
    const std::string empty = Device::directory() + "/vnc-empty-password";
    { std::ofstream(empty) << "\n"; }
    auto r = kvid_test::run({tool("kvid-vnc"), "-d", dev.path(), "-P", empty, "-p", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvid-vnc: the password file " + empty + " has no password on its first line\n");
    unlink(empty.c_str());
}

TEST(KvidVnc, APasswordFileIsAskedFor) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 32, .yres = 16, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    const std::string file = Device::directory() + "/vnc-password";
    { std::ofstream(file) << "s3cret\n"; }
    Background server(vnc(dev, {"-P", file}));
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err();
    EXPECT_NE(server.err().find(", with a password, view only"), std::string::npos) << server.err();
    {
        Viewer wrong(port, 32, nullptr, "guess");
        EXPECT_FALSE(wrong.ok());
    }
    Viewer right(port, 32, nullptr, "s3cret");
    ASSERT_TRUE(right.ok());
    EXPECT_TRUE(right.wait_updates());
    EXPECT_EQ(server.stop(), 0);
    unlink(file.c_str());
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Viewers that send garbage, or leave in the middle of a large update, are
// dropped; the server goes on serving the next one.
TEST(KvidVnc, BadViewersDoNotStopTheServer) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 640, .yres = 480, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    for (size_t i = 0; i < dev.memory_size(); ++i) dev.memory()[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    Background server(vnc(dev));
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err();
    // Not RFB at all.
    for (const char *junk : {"GET / HTTP/1.0\r\n\r\n", "RFB 003.008\n\xff\xff\xff\xff garbage after the version"}) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        EXPECT_GT(write(fd, junk, strlen(junk)), 0);
        char buf[256];
        pollfd p = {fd, POLLIN, 0};
        // The server closes it: reads end (bounded).
        for (int i = 0; i < 100 && poll(&p, 1, 100) >= 0; ++i)
            if ((p.revents & (POLLIN | POLLHUP)) && read(fd, buf, sizeof buf) <= 0) break;
        close(fd);
    }
    // A whole raw frame (1.2 MB) asked for, then gone without reading it.
    for (int i = 0; i < 3; ++i) {
        Viewer leaving(port, 32, "raw");
        ASSERT_TRUE(leaving.ok());
        ASSERT_TRUE(SendFramebufferUpdateRequest(leaving.client(), 0, 0, 640, 480, FALSE));
        shutdown(leaving.client()->sock, SHUT_RDWR);
        leaving.drop();
    }
    // Messages of unknown type after a good start.
    {
        Viewer rude(port);
        ASSERT_TRUE(rude.ok());
        const char junk[] = "\x99\x98\x97 nonsense";
        WriteToRFBServer(rude.client(), junk, sizeof junk);
        rude.wait_updates(1);
    }
    EXPECT_TRUE(server.alive()) << server.err();
    Viewer good(port);
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(good.wait_updates());
    kvid_test::ScreenPixels pixels(dev);
    for (int y = 0; y < 480; y += 7)
        for (int x = 0; x < 640; x += 5) ASSERT_EQ(good.rgb(x, y), pixels.at(x, y) & 0xFFFFFF) << x << "," << y;
    EXPECT_EQ(server.stop(), 0);
}

TEST(KvidVnc, CommandLine) {
    NEED_NATIVE_VIRTUAL();
    auto help = kvid_test::run({tool("kvid-vnc"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kvid-vnc [-d DEVICE]", 0), 0u) << help.out;
    auto version = kvid_test::run({tool("kvid-vnc"), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("kvid-vnc 0.1.0 (RFB through libvncserver ", 0), 0u) << version.out;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"-p", "65536"}, 2, "kvid-vnc: bad port for -p: 65536 (kvid-vnc --help lists the options)\n"},
        {{"-r", "0"}, 2, "kvid-vnc: bad rate for -r: 0 (0.1 to 100) (kvid-vnc --help lists the options)\n"},
        {{"-x"}, 2, "kvid-vnc: unknown option -x (kvid-vnc --help lists the options)\n"},
        {{"-d"}, 2, "kvid-vnc: missing value for -d (kvid-vnc --help lists the options)\n"},
        {{"program"}, 2,
         "kvid-vnc: give the program after --: kvid-vnc [options] -- program (kvid-vnc --help lists the options)\n"},
        {{"--"}, 2, "kvid-vnc: no program given after -- (kvid-vnc --help lists the options)\n"},
        {{"-d", "/dev/fb7", "-p", "0"}, 1, "kvid-vnc: cannot read the framebuffer /dev/fb7\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{tool("kvid-vnc")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = kvid_test::run(argv);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        // The library's own lines about a missing device come first.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.size() - r.err.rfind(c.err), strlen(c.err)) << r.err;
    }
}

// Without a program, -k types the viewers' keys on the system through
// uinput; where that cannot be made it is said, and the server serves
// view only. (No test here makes a real keyboard: it would type on the
// machine that runs the tests.)
TEST(KvidVnc, KeysToTheSystemWithoutUinputAreViewOnly) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 32, .yres = 16, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    const std::string missing = Device::directory() + "/no-uinput";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--uinput=" + missing}, "kvid-vnc: no keys: cannot open " + missing + ": No such file or directory\n"},
        {{"-k", "--uinput", "/dev/null"},
         "kvid-vnc: no keys: cannot make a keyboard through /dev/null: Inappropriate ioctl for device\n"},
        {{"-k"}, "kvid-vnc: no keys: cannot open /dev/uinput: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        if (c.args == std::vector<std::string>{"-k"} &&
            (access("/dev/uinput", F_OK) == 0 || access("/dev/input/uinput", F_OK) == 0)) {
            continue;  // this machine has uinput: -k would make a keyboard on it
        }
        Session s(vnc(dev, c.args));
        ASSERT_TRUE(s.ready) << s.server.err();
        const std::string err = s.server.err();
        EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
        EXPECT_NE(err.find("(32x16, 32 bpp) on 127.0.0.1 port "), std::string::npos) << err;
        EXPECT_NE(err.find(", view only\n"), std::string::npos) << err;
        // Keys from the viewer go nowhere, and the server goes on: the
        // update asked for after them comes.
        Viewer &v = *s.viewer;
        SendKeyEvent(v.client(), 'a', TRUE);
        SendKeyEvent(v.client(), 'a', FALSE);
        ASSERT_TRUE(SendFramebufferUpdateRequest(v.client(), 0, 0, v.width(), v.height(), FALSE));
        EXPECT_TRUE(v.wait_updates()) << err;
        EXPECT_TRUE(s.server.alive()) << err;
        EXPECT_EQ(s.server.stop(), 0) << err;
    }
    auto r = kvid_test::run({tool("kvid-vnc"), "-d", dev.path(), "-k", "--", "true"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "kvid-vnc: -k types on the system; a program given after -- has the keys already "
              "(kvid-vnc --help lists the options)\n");
}

// The viewers' keysyms as the keys of a US keyboard: every printable ASCII
// character has its own key and Shift, upper and lower case letters share
// a key, and keysyms without a key give none.
TEST(KvidVncKeys, KeysymsBecomeUsLayoutKeys) {
    struct Case {
        uint32_t keysym;
        uint16_t code;
        bool shift;
    } cases[] = {
        {'a', KEY_A, false},         {'A', KEY_A, true},          {'q', KEY_Q, false},
        {'m', KEY_M, false},         {'Z', KEY_Z, true},          {'0', KEY_0, false},
        {'9', KEY_9, false},         {')', KEY_0, true},          {'!', KEY_1, true},
        {'@', KEY_2, true},          {'^', KEY_6, true},          {' ', KEY_SPACE, false},
        {'~', KEY_GRAVE, true},      {'`', KEY_GRAVE, false},     {'"', KEY_APOSTROPHE, true},
        {'?', KEY_SLASH, true},      {'|', KEY_BACKSLASH, true},  {'_', KEY_MINUS, true},
        {XK_Return, KEY_ENTER, false}, {XK_KP_Enter, KEY_KPENTER, false}, {XK_BackSpace, KEY_BACKSPACE, false},
        {XK_F10, KEY_F10, false},    {XK_F11, KEY_F11, false},    {XK_F12, KEY_F12, false},
        {XK_KP_7, KEY_KP7, false},   {XK_KP_0, KEY_KP0, false},   {XK_ISO_Left_Tab, KEY_TAB, true},
        {XK_Control_L, KEY_LEFTCTRL, false}, {XK_Shift_R, KEY_RIGHTSHIFT, false}, {XK_Left, KEY_LEFT, false},
        {XK_EuroSign, 0, false},     {0x010020AC, 0, false},      {XK_eacute, 0, false},
        {0, 0, false},               {0x7F, 0, false},
    };
    for (const Case &c : cases) {
        const kvid_tools::LinuxKey k = kvid_tools::linux_key(c.keysym);
        EXPECT_EQ(k.code, c.code) << std::hex << "keysym 0x" << c.keysym;
        if (c.code) {
            EXPECT_EQ(k.shift, c.shift) << std::hex << "keysym 0x" << c.keysym;
        }
    }
    std::vector<std::pair<uint16_t, bool>> seen;
    for (uint32_t ch = 0x20; ch <= 0x7E; ++ch) {
        const kvid_tools::LinuxKey k = kvid_tools::linux_key(ch);
        ASSERT_NE(k.code, 0) << "'" << static_cast<char>(ch) << "'";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(k.code, k.shift)), 0)
            << "'" << static_cast<char>(ch) << "' types as another character does";
        seen.emplace_back(k.code, k.shift);
        if (ch >= 'a' && ch <= 'z') {
            const kvid_tools::LinuxKey upper = kvid_tools::linux_key(ch - 'a' + 'A');
            EXPECT_EQ(upper.code, k.code) << static_cast<char>(ch);
            EXPECT_TRUE(upper.shift && !k.shift) << static_cast<char>(ch);
        }
    }
}

// The input device uinput made for kvid-vnc, as /dev/input/eventN ("" when
// there is none).
std::string keyboard_events() {
    DIR *d = opendir("/sys/class/input");
    std::string found;
    while (dirent *e = d ? readdir(d) : nullptr) {
        const std::string base = std::string("/sys/class/input/") + e->d_name;
        if (strncmp(e->d_name, "event", 5) == 0 && read_file(base + "/device/name") == "kvid-vnc keyboard\n")
            found = std::string("/dev/input/") + e->d_name;
    }
    if (d) closedir(d);
    return found;
}

// In the kernel guests that have uinput: the viewer's keys come out of the
// keyboard kvid-vnc -k makes as a US keyboard's, Shift added where the
// viewer did not hold it; the keyboard goes when kvid-vnc ends.
TEST(KvidVnc, KeysAreTypedThroughUinput) {
    if (!Device::kernel_mode()) GTEST_SKIP() << "only in the kernel guests: here it would type on this machine";
    if (access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no /dev/uinput (a kernel without CONFIG_INPUT_UINPUT?)";
    Background server({tool("kvid-vnc"), "-d", getenv("KVID_TEST_KERNEL_FB"), "-p", "0", "-k"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err();
    EXPECT_NE(server.err().find(", keys typed through /dev/uinput\n"), std::string::npos) << server.err();
    std::string node;
    for (int i = 0; i < 100 && node.empty(); ++i, pause_ms(20)) node = keyboard_events();
    ASSERT_FALSE(node.empty()) << "no input device named \"kvid-vnc keyboard\"";
    int ev = -1;
    for (int i = 0; i < 100 && ev < 0; ++i, pause_ms(20)) ev = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ev, 0) << node << ": " << strerror(errno);
    Viewer v(port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.wait_updates());
    const std::pair<uint32_t, bool> typed[] = {{'a', true},  {'a', false},         {'A', true},  {'A', false},
                                               {XK_Shift_L, true}, {'B', true},    {'B', false}, {XK_Shift_L, false},
                                               {XK_Return, true},  {XK_Return, false}};
    for (const auto &k : typed) SendKeyEvent(v.client(), k.first, k.second);
    const std::vector<std::pair<int, int>> want = {
        {KEY_A, 1},         {KEY_A, 0},         {KEY_LEFTSHIFT, 1}, {KEY_A, 1},     {KEY_A, 0},
        {KEY_LEFTSHIFT, 0}, {KEY_LEFTSHIFT, 1}, {KEY_B, 1},         {KEY_B, 0},     {KEY_LEFTSHIFT, 0},
        {KEY_ENTER, 1},     {KEY_ENTER, 0}};
    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < 250 && got.size() < want.size(); ++i) {
        input_event e;
        while (read(ev, &e, sizeof e) == static_cast<ssize_t>(sizeof e))
            if (e.type == EV_KEY) got.emplace_back(e.code, e.value);
        pause_ms(20);
    }
    close(ev);
    EXPECT_EQ(got, want);
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_EQ(keyboard_events(), "") << "the keyboard outlived kvid-vnc";
}

// Bytes that wait unread on the viewer's socket.
int unread(rfbClient *c) {
    int n = 0;
    return ioctl(c->sock, FIONREAD, &n) == 0 ? n : 0;
}

// Waits (bounded, reading nothing) until more than `bytes` wait on the
// viewer's socket and no more come for 100 ms.
bool let_pile_up(rfbClient *c, int bytes) {
    int seen = -1, still = 0;
    for (int i = 0; i < 500 && (seen <= bytes || still < 5); ++i) {
        pause_ms(20);
        const int n = unread(c);
        still = n == seen ? still + 1 : 0;
        seen = n;
    }
    return seen > bytes;
}

// The viewer shows shot, a w x h screen.
bool shows(const Viewer &v, const std::vector<uint32_t> &shot, int w, int h) {
    if (v.width() != w || v.height() != h || shot.size() != static_cast<size_t>(w) * h) return false;
    for (int i = 0; i < w * h; ++i)
        if (v.rgb(i % w, i / w) != shot[static_cast<size_t>(i)]) return false;
    return true;
}

// A mode change comes to a viewer as two updates in a row: the new size,
// then the picture (for the request the viewer made before). A viewer slow
// to read gets both in one read; the picture must still be shown, with no
// further message from the server. Then two mode changes in a row while the
// viewer reads nothing: it ends with the last one's picture.
TEST(KvidVnc, AViewerThatReadsLateGetsTheNewSizeAndPicture) {
    NEED_NATIVE_VIRTUAL();
    Device dev(Mode{.xres = 64, .yres = 32, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    draw_test_picture(dev);
    Session s(vnc(dev));
    ASSERT_TRUE(s.ready) << s.server.err();
    Viewer &v = *s.viewer;
    auto change = [&](uint32_t w, uint32_t h, uint32_t bpp) {
        fb_var_screeninfo var = dev.var();
        var.xres = var.xres_virtual = w;
        var.yres = var.yres_virtual = h;
        var.bits_per_pixel = bpp;
        ASSERT_EQ(dev.put_var(&var), 0);
    };
    // The size update: a header, one rectangle and one screen.
    const int size_update = 4 + 12 + 4 + 16;
    change(48, 24, 32);
    std::vector<uint32_t> shot = screenshot(dev);
    ASSERT_TRUE(let_pile_up(v.client(), size_update)) << "the picture after the new size never came";
    EXPECT_TRUE(v.wait_for([&] { return shows(v, shot, 48, 24); })) << v.width() << "x" << v.height();
    change(40, 16, 16);
    change(56, 20, 32);
    shot = screenshot(dev);
    // Whether the server saw the middle mode decides what piles up.
    let_pile_up(v.client(), size_update);
    EXPECT_TRUE(v.wait_for([&] { return shows(v, shot, 56, 20); })) << v.width() << "x" << v.height();
    EXPECT_EQ(s.server.stop(), 0) << s.server.err();
}


// A kvid program that turns a DRM screen through its plane: the framebuffer
// is in the viewer's shape and the plane turns it at scan-out. The viewer
// gets the panel's picture as scanned out, first whole, then a change.
TEST(KvidVnc, ServesThePanelAsATurningPlaneScansItOut) {
    NEED_NATIVE_VIRTUAL();
    if (geteuid() != 0) GTEST_SKIP() << "only root (or the master) may read another program's DRM framebuffer";
    Device console{Mode{}};
    const std::string dir = Device::directory();
    kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
    cfg.width = 96;
    cfg.height = 40;
    cfg.rotations = DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270;
    ASSERT_EQ(kvid_vfb::create_drm_device(dir.c_str(), 4, cfg), 0);
    auto scanout = [&] {
        kvid_vfb::DrmPicture p;
        std::vector<uint32_t> out;
        if (!kvid_vfb::drm_scanout(dir.c_str(), 4, &p)) return out;
        out.assign(p.pixels, p.pixels + size_t{p.width} * p.height);
        free(p.pixels);
        return out;
    };
    // The library's 90 is the plane's rotate-270, its 270 rotate-90.
    for (int angle : {90, 270}) {
        SCOPED_TRACE(angle);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kvid fb{};
            if (kvid_init_named(&fb, "/dev/dri/card4", 1) != 1) _exit(97);
            if (kvid_set_rotation(&fb, angle) != 1 || fb.plane_rotation != angle) _exit(99);
            // Corners and text of their own colours: a wrong turn or a mirror shows.
            const int w = static_cast<int>(fb.var.xres), h = static_cast<int>(fb.var.yres);
            kvid_put_rectangle(&fb, 0, 0, w - 1, h - 1, fb.make_rgb(&fb, 20, 30, 40), 1);
            kvid_put_rectangle(&fb, 0, 0, 9, 4, fb.make_rgb(&fb, 255, 0, 0), 1);
            kvid_put_rectangle(&fb, w - 7, 0, w - 1, 12, fb.make_rgb(&fb, 0, 255, 0), 1);
            kvid_put_rectangle(&fb, 0, h - 3, 20, h - 1, fb.make_rgb(&fb, 0, 0, 255), 1);
            kvid_put_string(&fb, "VNC", 2, 30, static_cast<int>(fb.white & 0x7FFFFFFF), -1, 0, 1);
            char c = 1;
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(98);
            kvid_put_rectangle(&fb, 5, 50, 30, 61, fb.make_rgb(&fb, 255, 255, 0), 1);
            if (write(ready[1], &c, 1) != 1) _exit(98);
            for (;;) pause();
        }
        close(ready[1]);
        close(go[0]);
        char c = 0;
        if (read(ready[0], &c, 1) != 1) {
            ADD_FAILURE() << "the program did not turn the plane: " << kvid_test::wait_child(pid);
            kvid_vfb::remove_drm_device(dir.c_str(), 4);
            return;
        }
        kvid_vfb::DrmReport report{};
        ASSERT_TRUE(kvid_vfb::drm_report(dir.c_str(), 4, &report));
        EXPECT_NE(report.plane_rotation, static_cast<uint32_t>(DRM_MODE_ROTATE_0)) << "the plane does not turn";
        {
            Session s({tool("kvid-vnc"), "-d", "/dev/dri/card4", "-p", "0", "-r", "20"});
            ASSERT_TRUE(s.ready) << s.server.err();
            Viewer &v = *s.viewer;
            EXPECT_EQ(v.width(), 96);
            EXPECT_EQ(v.height(), 40);
            expect_same_picture(v, scanout(), "the turned page");
            EXPECT_EQ(write(go[1], &c, 1), 1);
            ASSERT_EQ(read(ready[0], &c, 1), 1);
            const std::vector<uint32_t> changed = scanout();
            EXPECT_TRUE(v.wait_for([&] {
                for (int i = 0; i < 96 * 40; ++i)
                    if (v.rgb(i % 96, i / 96) != changed[static_cast<size_t>(i)]) return false;
                return true;
            })) << "the viewer never showed the change where the panel shows it";
            expect_same_picture(v, changed, "the changed page");
            EXPECT_EQ(s.server.stop(), 0) << s.server.err();
        }
        close(ready[0]);
        close(go[1]);
        kill(pid, SIGTERM);
        kvid_test::wait_child(pid);
    }
    kvid_vfb::remove_drm_device(dir.c_str(), 4);
}

#else

TEST(KvidVnc, NotBuilt) { GTEST_SKIP() << "kvid-vnc was not built: libvncserver (libvncserver-dev) was not found"; }

#endif

}  // namespace
