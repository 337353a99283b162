// The example programs run as a user runs them: from a terminal, with keys
// typed on it, under kvid-vfb (in a cross build through the emulator with
// the preload library, as kvid-vfb cannot follow the emulator's exec), and in
// kernel mode as they are, on the real device.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "kvid_test.h"
#include "screen_pixels.h"

using kvid_test::Bytes;
using kvid_test::Device;
using kvid_test::Layout;
using kvid_test::Mode;

namespace {

// The simulation gives every mode asked for; a real driver may keep its own
// (bochs stays at 1280x800), and then there is nothing to run the example on.
#define REQUIRE_DEVICE(dev)                                                 \
    do {                                                                    \
        if (Device::kernel_mode() && !(dev).ok()) GTEST_SKIP() << (dev).why(); \
        ASSERT_TRUE((dev).ok()) << (dev).why();                             \
    } while (0)

std::string example(const std::string &name) { return std::string(KVID_BINARY_DIR) + "/examples/" + name; }

#define NEED_EXAMPLE(name) \
    if (access(example(name).c_str(), X_OK) != 0) GTEST_SKIP() << name << " is not built (KVID_BUILD_EXAMPLES)"

// The command that runs an example on the devices of this test process (in
// kernel mode the real ones, with nothing in between).
std::vector<std::string> command(const std::string &name, const std::vector<std::string> &args) {
    std::vector<std::string> argv;
    const bool virtual_fb = !Device::kernel_mode();
    if (kvid_test::native_build()) {
        if (virtual_fb) argv = {kvid_test::tool("kvid-vfb"), "--dir", Device::directory(), "--"};
    } else {
        std::istringstream words(KVID_EMULATOR);
        for (std::string w; words >> w;) argv.push_back(w);
        if (virtual_fb) argv.insert(argv.end(), {"-E", std::string("LD_PRELOAD=") + KVID_VFB_PRELOAD});
    }
    argv.push_back(example(name));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

// A program started from a fresh terminal, as from a shell: its own session
// with the terminal as controlling terminal (so Ctrl-C typed there is a
// SIGINT to it), standard input and output on the terminal, standard error
// to a pipe.
class Terminal {
 public:
    explicit Terminal(const std::vector<std::string> &argv) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return;
        }
        tcgetattr(slave_, &mode_was_);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        std::vector<std::string> args = argv;
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, STDIN_FILENO);
            dup2(slave_, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(master_);
            alarm(60);
            std::vector<char *> cargs;
            for (std::string &a : args) cargs.push_back(&a[0]);
            cargs.push_back(nullptr);
            execvp(cargs[0], cargs.data());
            fprintf(stderr, "cannot run %s: %s\n", cargs[0], strerror(errno));
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
    }
    ~Terminal() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, err_})
            if (fd >= 0) close(fd);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Reads the terminal until text has appeared; false after ms.
    bool wait_for(const std::string &text, int ms = 20000) {
        const long end = now_ms() + ms;
        while (out_.find(text) == std::string::npos) {
            long left = end - now_ms();
            if (left <= 0 || !read_some(static_cast<int>(left))) return false;
        }
        return true;
    }
    // Waits until the program has put the terminal into raw mode (it reads
    // keys then, and typed-ahead input would be discarded).
    bool wait_raw(int ms = 20000) {
        const long end = now_ms() + ms;
        for (;;) {
            termios t;
            if (tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON)) return true;
            if (now_ms() > end) return false;
            usleep(2000);
        }
    }
    void type(const std::string &keys) {
        if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            ADD_FAILURE() << "cannot type on the terminal";
    }
    // The exit status (128 + signal when a signal ended it); -1 after ms.
    int finish(int ms = 20000) {
        const long end = now_ms() + ms;
        while (status_ < 0 && now_ms() < end) {
            int st;
            pid_t got = waitpid(pid_, &st, WNOHANG);
            if (got == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else
                read_some(5);
        }
        while (read_some(0)) {
        }
        return status_;
    }
    const std::string &out() const { return out_; }
    std::string err() {
        std::string e;
        char buf[4096];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) e.append(buf, static_cast<size_t>(n));
        return e;
    }
    // The terminal's mode now, and before the program ran.
    termios mode() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    const termios &mode_was() const { return mode_was_; }

 private:
    bool read_some(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return false;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1, slave_ = -1, err_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
    termios mode_was_{};
};

// A byte pattern in the device memory, to see it put back.
void fill_pattern(Device &dev) {
    for (size_t i = 0; i < dev.memory_size(); ++i) dev.memory()[i] = static_cast<uint8_t>(i * 7 + 3);
}
bool holds_pattern(Device &dev) {
    for (size_t i = 0; i < dev.memory_size(); ++i)
        if (dev.memory()[i] != static_cast<uint8_t>(i * 7 + 3)) return false;
    return true;
}

// The screens of these tests: RGB on the virtual framebuffer; in kernel mode
// the driver's own channel layout and row padding, which the expectations
// take from the device's mode.
Mode screen_mode(uint32_t xres, uint32_t yres, uint32_t bpp) {
    return Mode{.xres = xres, .yres = yres, .bpp = bpp, .layout = Device::kernel_mode() ? Layout::Kernel : Layout::RGB};
}

// A device's screen as the examples leave it: pixel values, their colour
// channels (transparency bits aside; up to 8 bpp the whole colour index),
// and the value of colour 0xRRGGBB in the device's mode.
class Screen {
 public:
    explicit Screen(Device &dev) : pixels_(dev), mask_(colour_mask(dev.var())) {}
    uint32_t value(uint32_t x, uint32_t y) const { return pixels_.at(static_cast<int>(x), static_cast<int>(y)); }
    uint32_t colour(uint32_t x, uint32_t y) const { return value(x, y) & mask_; }
    uint32_t of(uint32_t rgb) const { return kvid_test::mode_value(pixels_.var(), rgb) & mask_; }

 private:
    static uint32_t colour_mask(const fb_var_screeninfo &var) {
        if (var.bits_per_pixel <= 8) return (1u << var.bits_per_pixel) - 1;
        uint32_t m = 0;
        for (const fb_bitfield *f : {&var.red, &var.green, &var.blue})
            if (f->length > 0 && f->length < 32 && f->offset < 32) m |= ((1u << f->length) - 1) << f->offset;
        return m;
    }
    kvid_test::ScreenPixels pixels_;
    uint32_t mask_;
};

// Writes colour 0xRRGGBB at (x, y) of a 32 bpp screen, encoded for its mode.
void put32(Device &dev, uint32_t x, uint32_t y, uint32_t rgb) {
    const uint32_t v = kvid_test::mode_value(dev.var(), rgb);
    memcpy(dev.memory() + static_cast<size_t>(y) * dev.fix().line_length + x * 4, &v, 4);
}

// hello draws while it waits for a key; the key, Ctrl-C or --no-wait end it,
// and each way the screen, the console mode and the terminal are put back.
TEST(ExampleHello, DrawsThenPutsEverythingBackAfterAKeyOrCtrlC) {
    NEED_EXAMPLE("hello");
    Device dev(screen_mode(160, 120, 32));
    REQUIRE_DEVICE(dev);
    const Screen screen(dev);
    const uint32_t white = screen.of(0xffffff);
    struct Case {
        const char *how;
        std::string keys;
        int status;
        const char *last_line;
    } cases[] = {
        {"a key", "x", 0, "hello: key 120"},
        {"Ctrl-C", "\x03", SIGINT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        fill_pattern(dev);
        Terminal term(command("hello", {dev.path()}));
        ASSERT_TRUE(term.wait_for("hello: 160x120 at 32 bpp, press a key\r\n")) << term.out() << term.err();
        ASSERT_TRUE(term.wait_raw());
        // On the screen now: the frame, the filled square, the text; the
        // console in graphics mode.
        EXPECT_EQ(screen.colour(0, 0), white);
        EXPECT_EQ(screen.colour(159, 60), white);
        EXPECT_EQ(screen.colour(86, 66), screen.of(0xff0000)) << "the square";
        EXPECT_EQ(screen.colour(40, 30), 0x000000u) << "cleared";
        int lit = 0;
        for (uint32_t y = 4; y < 12; ++y)
            for (uint32_t x = 4; x < 4 + 15 * 8; ++x) lit += screen.colour(x, y) == white;
        EXPECT_GT(lit, 100) << "the text";
        EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);

        term.type(c.keys);
        EXPECT_EQ(term.finish(), c.status) << term.out() << term.err();
        if (c.last_line) {
            EXPECT_NE(term.out().find(c.last_line), std::string::npos) << term.out();
        }
        EXPECT_TRUE(holds_pattern(dev)) << "the screen was not put back";
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
        termios t = term.mode();
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), term.mode_was().c_lflag & (ICANON | ECHO)) << "terminal left raw";
        EXPECT_EQ(term.err(), "");
    }

    fill_pattern(dev);
    Terminal term(command("hello", {"--no-wait", dev.path()}));
    EXPECT_EQ(term.finish(), 0) << term.out() << term.err();
    EXPECT_EQ(term.out(), "");
    EXPECT_TRUE(holds_pattern(dev));
    EXPECT_EQ(dev.console_mode(), KD_TEXT);

    Terminal missing(command("hello", {"--no-wait", "/dev/fb7"}));
    EXPECT_EQ(missing.finish(), 1);
    EXPECT_NE(missing.err().find("hello: cannot open /dev/fb7\n"), std::string::npos);
}

// show_bmp shows a file centred (with its palette at 8 bpp) while it waits
// for a key, then puts back screen and colour map.
TEST(ExampleShowBmp, ShowsAFileCentredUntilAKey) {
    NEED_EXAMPLE("show_bmp");
    kvid_test::TempDir tmp;
    const std::string file = tmp.file("picture.bmp");
    // A 10 x 6 picture on a 64 x 48 screen starts at ((63 - 10) / 2, (47 - 6) / 2).
    const uint32_t w = 10, h = 6, left = 26, top = 20;
    auto colour = [](uint32_t x, uint32_t y) { return (x * 20 + 5) << 16 | (y * 40 + 3) << 8 | (x ^ y) * 9; };
    for (uint32_t bpp : {32u, 8u}) {
        SCOPED_TRACE(bpp);
        Device dev(screen_mode(64, 48, bpp));
        REQUIRE_DEVICE(dev);
        const Screen screen(dev);
        uint16_t r[256], g[256], b[256];
        for (unsigned i = 0; i < 256; ++i) r[i] = g[i] = b[i] = static_cast<uint16_t>(i * 257);
        if (bpp == 8) dev.set_cmap(r, g, b, nullptr, 256);
        fill_pattern(dev);

        // 24 bits per pixel for the 32-bit screen; for the 8-bit one an
        // 8-bit file whose palette entry i + 1 is the colour of pixel i.
        bmp pic = kvid_test::blank_bmp();
        bmp_init(&pic, static_cast<int>(w), static_cast<int>(h), bpp == 32 ? 24 : 8);
        ASSERT_NE(pic.data, nullptr);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t index = y * w + x + 1;
                if (bpp == 8) pic.palette[index] = colour(x, y);
                // Stored row 0 is the picture's bottom row.
                pic.put_pixel(&pic, static_cast<int>(x), static_cast<int>(h - 1 - y), bpp == 8 ? index : colour(x, y));
            }
        ASSERT_EQ(bmp_save_as(&pic, file.c_str()), 1);
        bmp_free(&pic);

        Terminal term(command("show_bmp", {file, dev.path()}));
        ASSERT_TRUE(term.wait_for("show_bmp: " + file + " shown, press a key\r\n")) << term.out() << term.err();
        ASSERT_TRUE(term.wait_raw());
        uint16_t shown_r[256], shown_g[256], shown_b[256];
        if (bpp == 8) dev.cmap(shown_r, shown_g, shown_b, nullptr, 256);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t want = colour(x, y);
                if (bpp == 32) {
                    EXPECT_EQ(screen.colour(left + x, top + y), screen.of(want)) << x << "," << y;
                } else {
                    const uint8_t index = static_cast<uint8_t>(screen.value(left + x, top + y));
                    EXPECT_EQ(index, y * w + x + 1) << x << "," << y;
                    EXPECT_EQ(shown_r[index] >> 8, want >> 16) << "colour map entry " << int(index);
                    EXPECT_EQ(shown_g[index] >> 8, (want >> 8) & 0xff);
                    EXPECT_EQ(shown_b[index] >> 8, want & 0xff);
                }
            }
        // Around the picture the screen was cleared.
        for (uint32_t x : {left - 1, left + w}) EXPECT_EQ(screen.colour(x, top), 0u) << x;

        term.type(" ");
        EXPECT_EQ(term.finish(), 0) << term.out() << term.err();
        EXPECT_TRUE(holds_pattern(dev)) << "the screen was not put back";
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
        if (bpp == 8) {
            uint16_t r2[256], g2[256], b2[256];
            dev.cmap(r2, g2, b2, nullptr, 256);
            EXPECT_EQ(memcmp(r, r2, sizeof r), 0) << "the colour map was not put back";
            EXPECT_EQ(memcmp(b, b2, sizeof b), 0);
        }
    }

    Device dev(screen_mode(64, 48, 32));
    REQUIRE_DEVICE(dev);
    Terminal missing(command("show_bmp", {"--no-wait", tmp.file("none.bmp"), dev.path()}));
    EXPECT_EQ(missing.finish(), 1);
    const std::string err = missing.err();
    EXPECT_NE(err.find("\nkvid ERROR: BITMAP FILE " + tmp.file("none.bmp") + " NOT FOUND"), std::string::npos) << err;
    EXPECT_NE(err.find("show_bmp: cannot show " + tmp.file("none.bmp") + "\n"), std::string::npos) << err;
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

// capture saves what the screen shows: at 32 bpp as 24-bit pixels, at 8 bpp
// with the device's own colour map as palette, which it leaves in place.
TEST(ExampleCapture, SavesTheScreenAsItIs) {
    NEED_EXAMPLE("capture");
    kvid_test::TempDir tmp;
    const std::string file = tmp.file("screen.bmp");
    {
        Device dev(screen_mode(20, 10, 32));
        REQUIRE_DEVICE(dev);
        for (uint32_t y = 0; y < 10; ++y)
            for (uint32_t x = 0; x < 20; ++x) put32(dev, x, y, (x * 12) << 16 | (y * 25) << 8 | 0x40);
        Bytes before(dev.memory(), dev.memory() + dev.memory_size());
        Terminal term(command("capture", {file, dev.path()}));
        EXPECT_EQ(term.finish(), 0) << term.out() << term.err();
        EXPECT_NE(term.out().find("capture: 20x10 at 32 bpp saved as " + file), std::string::npos) << term.out();
        EXPECT_EQ(Bytes(dev.memory(), dev.memory() + dev.memory_size()), before);
        Bytes b = kvid_test::read_file(file);
        ASSERT_EQ(b.size(), 54u + 10 * 60);
        EXPECT_EQ(kvid_test::le16(b, 28), 24u);
        // Rows bottom first, pixels blue, green, red.
        for (uint32_t y : {0u, 9u})
            for (uint32_t x : {0u, 7u, 19u}) {
                size_t at = 54 + (9 - y) * 60 + x * 3;
                EXPECT_EQ(b[at + 2], x * 12) << x << "," << y;
                EXPECT_EQ(b[at + 1], y * 25) << x << "," << y;
                EXPECT_EQ(b[at], 0x40) << x << "," << y;
            }
    }
    {
        // 16 x 8: the kernel's vfb takes no screen lower than 8 rows.
        Device dev(screen_mode(16, 8, 8));
        REQUIRE_DEVICE(dev);
        uint16_t r[256], g[256], bl[256];
        for (unsigned i = 0; i < 256; ++i) {
            r[i] = static_cast<uint16_t>((255 - i) << 8);
            g[i] = static_cast<uint16_t>(i << 8);
            bl[i] = static_cast<uint16_t>((i ^ 0x5a) << 8);
        }
        dev.set_cmap(r, g, bl, nullptr, 256);
        const uint32_t line = dev.fix().line_length;
        auto index = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((y * 16 + x) * 2); };
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 16; ++x) dev.memory()[y * line + x] = index(x, y);
        Terminal term(command("capture", {file, dev.path()}));
        EXPECT_EQ(term.finish(), 0) << term.out() << term.err();
        Bytes b = kvid_test::read_file(file);
        ASSERT_EQ(b.size(), 54u + 1024 + 128) << "8 bpp with a whole palette";
        EXPECT_EQ(kvid_test::le16(b, 28), 8u);
        for (unsigned i : {0u, 1u, 100u, 255u}) {
            EXPECT_EQ(b[54 + i * 4 + 2], 255 - i) << "palette entry " << i;
            EXPECT_EQ(b[54 + i * 4 + 1], i);
            EXPECT_EQ(b[54 + i * 4], i ^ 0x5a);
        }
        // Rows bottom first: the top row is the last of the file.
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(b[54 + 1024 + (7 - y) * 16 + x], index(x, y)) << x << "," << y;
        uint16_t r2[256], g2[256], b2[256];
        dev.cmap(r2, g2, b2, nullptr, 256);
        EXPECT_EQ(memcmp(r, r2, sizeof r), 0) << "the colour map was not left in place";
        EXPECT_EQ(memcmp(bl, b2, sizeof bl), 0);
    }
}

}  // namespace
