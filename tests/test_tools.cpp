// kvid-show, kvid-shot and kvid-reset as processes on a framebuffer (the
// virtual one, or the kernel's driver in kernel mode): what they leave in
// device memory, colour map and console, their files and their messages.
#include <gtest/gtest.h>

#include <linux/kd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "image_io.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"

namespace {

using kvid_test::Device;
using kvid_test::DevicePalette;
using kvid_test::Layout;
using kvid_test::Mode;
using kvid_test::ScreenPixels;
using kvid_test::TempDir;

// Taken from the build, so one source serves builds with and without libpng. The tests below use
// it in three ways: to leave PNG names out of a list, to skip a test, or to check the refusal
// message instead of the picture.
constexpr bool kPng = KVID_TOOLS_PNG_BUILT;

// The 40 x 30 size is written out again further down: the area 30,4,25,6, the far corner pixel
// (39, 29), the text "RGB 40 30" and the 80 x 60 picture that fits by halving. Changing it here
// means changing those too.
Mode mode_of(uint32_t bpp, Layout layout = Layout::Kernel) {
    Mode mode;
    mode.xres = 40, mode.yres = 30, mode.bpp = bpp, mode.layout = layout;
    return mode;
}

// Unqualified tool() is this wrapper, which runs the program and returns its status and output,
// while kvid_test::tool() only yields the entry for argv[0]. With no input given, the program
// finds its standard input at the end at once, so it gets no key from there.
kvid_test::Run tool(const std::string &name, const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv{kvid_test::tool(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvid_test::run(argv, input);
}

// Colour of picture pixel (x, y), y from the top: every one different.
uint32_t colour_at(int x, int y) { return (static_cast<uint32_t>(x * 0x2F1B7 + y * 0x6A3D1) ^ 0x5A3C96) & 0xFFFFFF; }

// A w x h 24-bit BMP file of colour_at.
std::string write_picture(const TempDir &dir, const std::string &name, int w, int h) {
    bmp pic = kvid_test::blank_bmp();
    bmp_init(&pic, w, h, 24);
    // put_pixel counts rows from the bottom, colour_at from the top, hence the flip: with h = 5,
    // the top row y = 0 goes to row 4. picture_colours undoes the same flip when it reads a file
    // back, so the two have to agree.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pic.put_pixel(&pic, x, h - 1 - y, colour_at(x, y));
    const std::string path = dir.file(name);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns a string. After a failed save the path is still
    // returned and the tool under test meets the bad file.
    EXPECT_EQ(bmp_save_as(&pic, path.c_str()), 1);
    bmp_free(&pic);
    return path;
}

// A channel of a screen pixel value as 8 bits: its bits at the top of the
// byte, repeated into the low bits (5 bits abcde: abcdeabc).
uint32_t channel8(uint32_t value, const fb_bitfield &f) {
    // Worked through for 5 bits: 10110 (22) becomes top = 10110000 (176), top >> 5 is 101 (5), and
    // together they make 10110101 (181). A full channel gives 255 and an empty one 0. The shift by
    // 8 - length needs channels of at most 8 bits, and one repetition fills the byte from 4 bits
    // upwards.
    const uint32_t c = (value >> f.offset) & ((1u << f.length) - 1);
    const uint32_t top = c << (8 - f.length);
    return top | top >> f.length;
}

// The colour another program sees at a screen pixel: the colour-map entry of
// an index at 8 bpp and below (each component's top byte, as many of its top
// bits as the channel has), the decoded channels above.
uint32_t screen_colour(const fb_var_screeninfo &var, const DevicePalette &pal, uint32_t value, uint32_t visual = 0) {
    // The two monochrome visuals fix their colours without a colour map, so they have to be sorted
    // out before the index branch below. FB_VISUAL_MONO01 is 0 in linux/fb.h, which is also the
    // default argument: a caller with a 1 bpp screen must pass the real visual, and the calls that
    // leave it out are for 32 bpp screens.
    if (var.bits_per_pixel == 1 && visual == FB_VISUAL_MONO01) return value ? 0 : 0xFFFFFF;  // 1 is black
    if (var.bits_per_pixel == 1 && visual == FB_VISUAL_MONO10) return value ? 0xFFFFFF : 0;
    if (var.bits_per_pixel <= 8) {
        // Keeps as many top bits of the entry's high byte as the channel has. With 6 bits the mask
        // is 0xFF << 2 & 0xFF = 0xFC, so an entry of 0xABCD gives 0xAB and then 0xA8. The separate
        // case for 8 bits and more keeps the shift count from going negative.
        auto top = [](uint16_t entry, const fb_bitfield &f) -> uint32_t {
            return (entry >> 8) & (f.length >= 8 ? 0xFFu : 0xFFu << (8 - f.length) & 0xFF);
        };
        return top(pal.r.at(value), var.red) << 16 | top(pal.g.at(value), var.green) << 8 | top(pal.b.at(value), var.blue);
    }
    return channel8(value, var.red) << 16 | channel8(value, var.green) << 8 | channel8(value, var.blue);
}

// The bits of a mode's three colour channels.
uint32_t colour_bits(const fb_var_screeninfo &var) {
    // For 5-6-5 channels this gives 0xFFFF; for three 8-bit channels in the low bytes of a 32-bit
    // pixel, 0xFFFFFF. Bits that belong to no colour channel stay 0, so a comparison under this
    // mask ignores them.
    uint32_t bits = 0;
    for (const fb_bitfield *f : {&var.red, &var.green, &var.blue}) bits |= ((1u << f->length) - 1) << f->offset;
    return bits;
}

// The pixels of a picture file as colours, top row first.
std::vector<uint32_t> picture_colours(const std::string &path, int *w, int *h) {
    bmp pic = kvid_test::blank_bmp();
    std::string why;
    std::vector<uint32_t> out;
    // On failure the result is empty and *w and *h are left as they were. Callers therefore start
    // both at 0 and check the size before they index into the colours.
    if (!kvid_tools::load_picture(&pic, path.c_str(), &why)) {
        ADD_FAILURE() << path << ": " << why;
        return out;
    }
    *w = pic.width, *h = pic.height;
    // Colours are appended row by row from the top, so pixel (x, y) is element y * w + x, which is
    // how the callers index it. The mask keeps just the 24 colour bits of what get_pixel_rgb
    // returns.
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x) out.push_back(pic.get_pixel_rgb(&pic, x, pic.height - 1 - y) & 0xFFFFFF);
    bmp_free(&pic);
    return out;
}

// Each mode goes through three runs on one device, and each run starts from what the one before
// left: a show ended by a key must restore everything, a show with -k must leave picture and
// graphics mode behind, and kvid-reset must then undo the console mode and the colour map.
TEST(KvidShow, ShowsUntilAKeyKeepsWithDashKAndKvidResetPutsTheConsoleBack) {
    TempDir dir;
    const std::string pic = write_picture(dir, "pic.bmp", 7, 5);
    struct Case {
        uint32_t bpp;
        Layout layout;
        uint32_t xres, yres;
    } cases[] = {{8, Layout::Kernel, 40, 30}, {16, Layout::Kernel, 40, 30}, {24, Layout::Kernel, 40, 30},
                 {32, Layout::Kernel, 40, 30}, {16, Layout::RGB, 40, 30},   {32, Layout::BGR, 40, 30},
                 {32, Layout::RGB, 320, 200}};
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.xres << "x" << c.yres << " " << c.bpp << " bpp "
                                        << kvid_test::layout_name(c.layout));
        Mode mode = mode_of(c.bpp, c.layout);
        mode.xres = c.xres, mode.yres = c.yres;
        Device dev(mode);
        if (!dev.ok()) continue;
        // Counts the modes that the device really took. It decides at the end whether the test
        // counts as skipped, and its parity picks the placement checked for this mode.
        ++ran;
        ScreenPixels screen(dev);
        screen.scribble();
        const std::vector<uint32_t> before = screen.all();
        // Read before a tool has run on this new device, so it is the reference twice: for the
        // colour map restored after the key, and for the defaults that kvid-reset has to bring
        // back.
        const DevicePalette palette(dev, 256);

        // Until a key: everything put back afterwards.
        auto shown = tool("kvid-show", {"-x", "3", "-y", "2", pic}, "q");
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err, "");
        EXPECT_EQ(screen.all(), before);
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
        const DevicePalette after(dev, 256);
        EXPECT_EQ(after.r, palette.r);
        EXPECT_EQ(after.b, palette.b);

        // -k: left there (centred, or at -x -y), the console in graphics mode.
        const bool centred = ran % 2;
        auto kept = centred ? tool("kvid-show", {"-k", "-c", pic}) : tool("kvid-show", {"-k", "-x", "30", "-y", "1", pic});
        EXPECT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(kept.err, "");
        const fb_var_screeninfo var = dev.var();
        // The expected corner, with integer division rounding down: on 40 x 30 it is (40 - 1 - 7)
        // / 2 = 16 and (30 - 1 - 5) / 2 = 12, on 320 x 200 it is 156 and 97. The extra - 1 matters
        // when screen and picture size differ by an even number, where it moves the corner one
        // pixel towards the origin.
        const int x0 = centred ? (static_cast<int>(var.xres) - 1 - 7) / 2 : 30;
        const int y0 = centred ? (static_cast<int>(var.yres) - 1 - 5) / 2 : 1;
        screen.expect_area(before, x0, y0, 7, 5, 0, 0,
                           [&](int x, int y) { return kvid_test::mode_value(var, colour_at(x, y)); });
        EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);

        auto reset = tool("kvid-reset", {});
        EXPECT_EQ(reset.status, 0) << reset.err;
        EXPECT_EQ(reset.err, "");
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
        // The kernel's default colour map, as a new device has it.
        const DevicePalette defaults(dev, 256);
        EXPECT_EQ(defaults.r, palette.r);
        EXPECT_EQ(defaults.g, palette.g);
        EXPECT_EQ(defaults.b, palette.b);
    }
    if (!ran) GTEST_SKIP() << "the device takes none of the modes";
}

// The refusal has to come before the first change: pixels and console mode are compared with their
// state before the run, although -k would have let changes stay. The message says 24-bit because
// write_picture saves at that depth.
TEST(KvidShow, RefusesAScreenTheLibraryDrawsNoPicturesOn) {
    TempDir dir;
    const std::string pic = write_picture(dir, "pic.bmp", 4, 4);
    Device dev(mode_of(1));
    NEED_MODE(dev);
    ScreenPixels screen(dev);
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    auto r = tool("kvid-show", {"-k", pic});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvid-show: a 24-bit picture cannot be shown on a 1 bpp screen\n");
    EXPECT_EQ(screen.all(), before);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

TEST(KvidShow, DashTWaitsThatLongWhenThereIsNoKey) {
    TempDir dir;
    const std::string pic = write_picture(dir, "pic.bmp", 4, 4);
    Device dev(mode_of(32));
    NEED_MODE(dev);
    ScreenPixels screen(dev);
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    auto start = std::chrono::steady_clock::now();
    auto r = tool("kvid-show", {"-t", "0.4", pic});  // standard input at its end at once
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    // The lower bound is the point of the test, that an ended standard input does not count as a
    // key. The upper one is loose on purpose, to catch a tool that hangs without failing on a slow
    // machine.
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 20);
    EXPECT_EQ(screen.all(), before);
}

// A w x h 24-bit BMP file of one colour.
std::string write_flat(const TempDir &dir, const std::string &name, int w, int h, uint32_t colour) {
    // With a single colour per picture, one pixel tells which slide is on the screen, and the row
    // order of put_pixel does not matter.
    bmp pic = kvid_test::blank_bmp();
    bmp_init(&pic, w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pic.put_pixel(&pic, x, y, colour);
    const std::string path = dir.file(name);
    EXPECT_EQ(bmp_save_as(&pic, path.c_str()), 1);
    bmp_free(&pic);
    return path;
}

// Waits (up to 10 s) until the screen's corner shows the value.
bool corner_becomes(Device &dev, uint32_t value) {
    // The tool draws in another process, so the screen is polled: 1000 rounds with 10 ms of sleep
    // each. A value that is already there returns true at once, and false means that the time ran
    // out.
    for (int i = 0; i < 1000; ++i) {
        if (ScreenPixels(dev).at(0, 0) == value) return true;
        usleep(10 * 1000);
    }
    return false;
}

// The tool runs on a terminal of its own and reads what is written to the master side as typed
// keys. Each step waits for its picture before the next key goes out, so the keys cannot overtake
// the drawing.
TEST(KvidShow, SlideshowKeysOnATerminalGoForwardBackAndQuit) {
    NEED_NATIVE_VIRTUAL();
    Device dev(mode_of(32, Layout::RGB));
    NEED_MODE(dev);
    TempDir dir;
    const uint32_t colours[3] = {0xC02010, 0x10C020, 0x2010C0};
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) files.push_back(write_flat(dir, "s" + std::to_string(i) + ".bmp", 6, 4, colours[i]));
    const fb_var_screeninfo var = dev.var();
    auto value = [&](int i) { return kvid_test::mode_value(var, colours[i]); };
    // In the first case the backspace (\x7f) comes at picture 0 and expects picture 0 again; that
    // the n after it brings picture 1 shows that the show stayed at the start instead of wrapping.
    // With -l the same move back does wrap: p at picture 0 brings picture 2.
    struct Case {
        std::vector<std::string> options;
        // Keys typed, each followed by the picture it brings (-1: the end).
        std::vector<std::pair<std::string, int>> steps;
    } cases[] = {
        {{}, {{"n", 1}, {"\x1b[D", 0}, {" ", 1}, {"\r", 2}, {"p", 1}, {"b", 0}, {"\x7f", 0}, {"n", 1}, {"q", -1}}},
        {{}, {{"n", 1}, {"n", 2}, {"n", -1}}},                     // past the last: the end
        {{"-l"}, {{"n", 1}, {"n", 2}, {"n", 0}, {"p", 2}, {"\x1b", -1}}},  // round again; Escape ends
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        ScreenPixels screen(dev);
        screen.scribble();
        const std::vector<uint32_t> before = screen.all();
        std::vector<std::string> argv{kvid_test::tool("kvid-show")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), files.begin(), files.end());
        int master = -1;
        const pid_t pid = kvid_test::start_on_terminal(argv, &master);
        ASSERT_GT(pid, 0);
        // The steps count from picture 0, so it has to be on the screen before the first key is
        // sent.
        ASSERT_TRUE(corner_becomes(dev, value(0))) << "the first picture is not shown";
        for (const auto &step : c.steps) {
            SCOPED_TRACE("after " + testing::PrintToString(step.first));
            // The whole key goes out in one write, so that the three bytes of \x1b[D, the left
            // arrow, arrive together. A lone \x1b is a key with another meaning: it ends the show
            // in the last case.
            ASSERT_EQ(write(master, step.first.data(), step.first.size()), static_cast<ssize_t>(step.first.size()));
            // A step of -1 brings no picture to wait for; its effect is checked below through the
            // exit status and the restored screen.
            if (step.second >= 0) {
                ASSERT_TRUE(corner_becomes(dev, value(step.second)));
                // The rest of the screen is black around it.
                EXPECT_EQ(ScreenPixels(dev).at(39, 29), 0u);
            }
        }
        // waitpid with WNOHANG returns 0 while the tool still runs, so this waits up to about 10
        // s. The starting value -1 does not read as a normal exit, so a tool that never ended is
        // recognised below, killed and reaped instead of being left to draw over later tests.
        int status = -1;
        for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10 * 1000);
        if (!WIFEXITED(status)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // Closed after the tool has ended, since closing the master side hangs up the terminal and
        // could end the tool by a signal, hiding whether the key did it.
        close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(screen.all(), before);
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
    }
}

TEST(KvidShow, FitsCentresTheMiddleAndReadsStandardInput) {
    Device dev(mode_of(32, Layout::RGB));
    NEED_MODE(dev);
    const fb_var_screeninfo var = dev.var();
    TempDir dir;
    // 80 x 60 on the 40 x 30 screen: fitted it is halved; centred its middle shows.
    const std::string pic = write_picture(dir, "big.bmp", 80, 60);
    ScreenPixels screen(dev);
    auto centred = tool("kvid-show", {"-k", "-c", pic});
    ASSERT_EQ(centred.status, 0) << centred.err;
    // The first test's formula holds here too: (40 - 1 - 80) / 2 is -20 and (30 - 1 - 60) / 2 is
    // -15, rounded towards zero. Screen pixel (0, 0) therefore shows picture pixel (20, 15), and
    // the picture covers the whole screen.
    screen.expect_area(std::vector<uint32_t>(40 * 30, 0), 0, 0, 40, 30, 0, 0,
                       [&](int x, int y) { return kvid_test::mode_value(var, colour_at(x + 20, y + 15)); });
    // Fitted, from standard input (a pipe, and a file), the same pixels.
    for (const bool pipe_in : {false, true}) {
        SCOPED_TRACE(pipe_in ? "a pipe" : "a file");
        if (pipe_in && !kvid_test::native_build()) continue;  // the shell runs natively, the tool under the emulator
        // Both rounds expect the same pixels, so the memory is overwritten first; otherwise the
        // second round would pass on what the first one left.
        memset(dev.memory(), 0x77, dev.memory_size());
        const kvid_test::Bytes bytes = kvid_test::read_file(pic);
        // After sh -c the first argument becomes $0, here the picture, and the next $1, the tool;
        // quoted this way, paths with spaces stay whole. The two rounds also cover both spellings
        // of the option, -a and --fit.
        auto fitted = pipe_in ? kvid_test::run({"/bin/sh", "-c", "cat \"$0\" | \"$1\" -k -a -", pic, kvid_test::tool("kvid-show")})
                              : tool("kvid-show", {"-k", "--fit", "-"}, std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(fitted.status, 0) << fitted.err;
        // Each screen pixel the mean of a 2 x 2 block.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                uint32_t want = 0;
                // k runs over red, green and blue with shifts of 16, 8 and 0, and want collects
                // the means in that order. Adding 2 before dividing by 4 rounds to the nearest
                // value, halves upwards: a sum of 10 gives 3, a sum of 9 gives 2.
                for (int k = 0; k < 3; ++k) {
                    uint32_t sum = 0;
                    for (int j = 0; j < 2; ++j)
                        for (int i = 0; i < 2; ++i) sum += colour_at(2 * x + i, 2 * y + j) >> (16 - 8 * k) & 0xFF;
                    want = want << 8 | (sum + 2) / 4;
                }
                ASSERT_EQ(screen.at(x, y), kvid_test::mode_value(var, want)) << x << "," << y;
            }
    }
    // The -k runs left the console in graphics mode, so it is put back before the timed run. The
    // status is not looked at here, as other tests check kvid-reset itself.
    tool("kvid-reset", {});
    // A picture on standard input is not taken for keys: -t's time counts.
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    const kvid_test::Bytes bytes = kvid_test::read_file(pic);
    const auto start = std::chrono::steady_clock::now();
    auto timed = tool("kvid-show", {"-t", "0.3", "-"}, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
    EXPECT_EQ(screen.all(), before);
}

TEST(KvidReset, PutsTheConsoleAndColourMapBackAfterKvidText) {
    for (uint32_t bpp : {8u, 32u}) {
        SCOPED_TRACE(testing::Message() << bpp << " bpp");
        Device dev(mode_of(bpp));
        if (!dev.ok()) continue;
        const DevicePalette fresh(dev, 256);
        auto text = tool("kvid-text", {"/dev/fb0", "hi", "0", "0", "1", "1"});
        // kvid-text ends with status 1 even when it has drawn its text, so this is the successful
        // case.
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);
        // At 8 bpp the text run has to change the colour map first; without this check the
        // comparison after kvid-reset could pass with nothing to undo.
        if (bpp == 8) {
            EXPECT_NE(DevicePalette(dev, 256).r, fresh.r);  // the library's palette
        }
        auto reset = tool("kvid-reset", {"-d", "/dev/fb0"});
        EXPECT_EQ(reset.status, 0) << reset.err;
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
        const DevicePalette now(dev, 256);
        EXPECT_EQ(now.r, fresh.r);
        EXPECT_EQ(now.g, fresh.g);
        EXPECT_EQ(now.b, fresh.b);
    }
    // Without the device the console is still put back; the status says what failed.
    Device dev(mode_of(8));
    // A plain return, not a skip, because the checks in the loop above may already have run and
    // their result should stand.
    if (!dev.ok()) return;
    dev.set_console_mode(KD_GRAPHICS);
    auto r = tool("kvid-reset", {"-d", "/dev/fb9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
    const std::string tail = "kvid-reset: the colour map of /dev/fb9 is not reset\n";
    // The library may print its own message first, so only the end is compared. The length check
    // must come before the substr below: with a shorter text the unsigned subtraction would wrap
    // round and substr would throw.
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
}

// What is not a framebuffer or DRM device is refused with one line, at
// once (a FIFO with no writer does not hold it), and nothing is touched.
TEST(KvidReset, RefusesWhatIsNotADisplayDevice) {
    Device dev(mode_of(8));
    NEED_MODE(dev);
    TempDir dir;
    const std::string file = dir.file("plain"), fifo = dir.file("fifo");
    { std::ofstream(file) << "not a device"; }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reason names the kind of file found; for a character device it carries the major and
    // minor number, which on Linux are 1:5 for /dev/zero and 1:3 for /dev/null.
    struct Case {
        std::string path, reason;
    } cases[] = {
        {"/dev/zero", "character device 1:5"},
        {"/dev/null", "character device 1:3"},
        {file, "a regular file"},
        {fifo, "a FIFO"},
        {dir.file("."), "a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // kvid-reset puts the console into text mode, even when its device is missing, as the test
        // above shows. Starting each case in graphics mode therefore reveals a tool that went on
        // after the refusal.
        dev.set_console_mode(KD_GRAPHICS);
        const DevicePalette palette(dev, 256);
        const auto start = std::chrono::steady_clock::now();
        auto r = tool("kvid-reset", {"-d", c.path});
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvid-reset: " + c.path + " is not a framebuffer or DRM device (" + c.reason + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dev.console_mode(), KD_GRAPHICS);
        EXPECT_EQ(DevicePalette(dev, 256).r, palette.r);
    }
    // The cases end in graphics mode on purpose, so text mode is restored by hand; on a real
    // device the console would otherwise stay that way.
    dev.set_console_mode(KD_TEXT);
}

TEST(KvidShot, BmpAndPngShowTheColoursOfEveryChannelLayout) {
    // The expected colours do not come from the tool: screen_colour works them out from device
    // memory, the channel layout and the colour map. Cases that leave out the last member have
    // visual 0.
    struct Case {
        uint32_t bpp;
        Layout layout;
        bool rgb555, transparency;
        uint32_t visual = 0;  // the driver's
    } cases[] = {{1, Layout::Kernel, false, false}, {1, Layout::RGB, false, false, FB_VISUAL_MONO10},
                 {2, Layout::RGB, false, false}, {4, Layout::RGB, false, false},
                 {8, Layout::Kernel, false, false}, {16, Layout::Kernel, false, false},
                 {16, Layout::RGB, false, false},   {16, Layout::RGB, true, false},   {16, Layout::BGR, false, false},
                 {24, Layout::Kernel, false, false}, {24, Layout::RGB, false, false},
                 {32, Layout::Kernel, false, false}, {32, Layout::RGB, false, true},  {32, Layout::BGR, false, false}};
    TempDir dir;
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << " bpp " << kvid_test::layout_name(c.layout)
                                        << (c.rgb555 ? " 555" : "") << (c.transparency ? " transparency" : ""));
        Mode mode = mode_of(c.bpp, c.layout);
        mode.rgb555 = c.rgb555, mode.transparency = c.transparency, mode.visual = c.visual;
        Device dev(mode);
        if (!dev.ok()) continue;
        ++ran;
        ScreenPixels screen(dev);
        screen.scribble();
        const fb_var_screeninfo var = dev.var();
        const uint32_t visual = dev.fix().visual;
        const DevicePalette palette(dev, 256);
        const int w = static_cast<int>(var.xres), h = static_cast<int>(var.yres);
        // The whole screen, and an area that runs past the right edge.
        for (const bool area : {false, true}) {
            // The area asked for, 30,4,25,6, would reach column 54, but the screen ends at column
            // 39, so the file must be cut to 10 columns and keep its 6 rows. These are the cut
            // numbers, and they hold for a screen 40 pixels wide.
            const int ax = area ? 30 : 0, ay = area ? 4 : 0, aw = area ? 10 : w, ah = area ? 6 : h;
            std::vector<std::string> files;
            // Screens of 1 and 2 bpp are checked through PNG files alone.
            if (c.bpp > 2) files.push_back(dir.file("s.bmp"));
            if (kPng) files.push_back(dir.file("s.png"));
            for (const std::string &file : files) {
                SCOPED_TRACE(file + (area ? " area" : ""));
                std::vector<std::string> args;
                if (area) args = {"-a", "30,4,25,6"};
                args.push_back(file);
                auto r = tool("kvid-shot", args);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                int fw = 0, fh = 0;
                const std::vector<uint32_t> got = picture_colours(file, &fw, &fh);
                ASSERT_EQ(fw, aw);
                ASSERT_EQ(fh, ah);
                // The file starts at its own (0, 0) while the screen is read at (ax, ay), so the
                // offset is added on the screen side only.
                for (int y = 0; y < ah; ++y)
                    for (int x = 0; x < aw; ++x)
                        ASSERT_EQ(got[static_cast<size_t>(y * aw + x)],
                                  screen_colour(var, palette, screen.at(ax + x, ay + y), visual))
                            << x << "," << y;
            }
        }
    }
    if (!ran) GTEST_SKIP() << "the device takes none of the modes";
}

TEST(KvidShot, PngFilesRoundTripAndOtherProgramsReadThem) {
    TempDir dir;
    Device dev(mode_of(32));
    NEED_MODE(dev);
    ScreenPixels screen(dev);
    screen.scribble();
    const std::string png = dir.file("screen.png");
    if (!kPng) {
        // Refused with the reason, the device left alone.
        const std::vector<uint32_t> before = screen.all();
        // Both tools must give the same reason after their own opening words, one for writing and
        // one for reading. The rest of the test needs a PNG file, so this branch returns once the
        // refusals are checked.
        const std::string why = "PNG files need libpng, which this build of kvid was made without (use a .bmp name)\n";
        auto shot = tool("kvid-shot", {png});
        EXPECT_EQ(shot.status, 1);
        EXPECT_EQ(shot.err, "kvid-shot: cannot write " + png + ": " + why);
        auto show = tool("kvid-show", {png});
        EXPECT_EQ(show.status, 1);
        EXPECT_EQ(show.err, "kvid-show: cannot show " + png + ": " + why);
        EXPECT_EQ(screen.all(), before);
        EXPECT_EQ(dev.console_mode(), KD_TEXT);
        return;
    }
    const fb_var_screeninfo var = dev.var();
    const DevicePalette palette(dev, 256);
    const uint32_t bits = colour_bits(var);
    std::vector<uint32_t> drawn = screen.all();
    auto shot = tool("kvid-shot", {png});
    ASSERT_EQ(shot.status, 0) << shot.err;
    // Another reader of PNG files sees the same colours.
    if (access("/usr/bin/python3", X_OK) == 0 &&
        kvid_test::run({"/usr/bin/python3", "-c", "import PIL.Image"}).status == 0) {
        // The script prints the mode and size on one line, then each pixel as six hex digits. A
        // first line of "RGB 40 30" shows that the file has plain three-channel pixels, neither a
        // palette nor an alpha channel. Where Python or its imaging module is missing, this part
        // is left out and the test goes on.
        auto py = kvid_test::run({"/usr/bin/python3", "-c",
                                  "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                  "print(im.mode, im.size[0], im.size[1])\n"
                                  "print(' '.join('%06x' % (r << 16 | g << 8 | b) for r, g, b in im.getdata()))\n",
                                  png});
        ASSERT_EQ(py.status, 0) << py.err;
        std::string want = "RGB 40 30\n";
        for (size_t i = 0; i < drawn.size(); ++i) {
            char hex[8];
            snprintf(hex, sizeof hex, "%06x", screen_colour(var, palette, drawn[i]));
            want += (i ? " " : "") + std::string(hex);
        }
        EXPECT_EQ(py.out, want + "\n");
    }
    // A file that is not a PNG file, and one cut short, are refused.
    const kvid_test::Bytes whole = kvid_test::read_file(png);
    ASSERT_GT(whole.size(), 100u);
    // The first copy lacks the 8 bytes of the PNG signature, so it fails at the start; the second
    // begins correctly and ends half way, so it fails while being read. The size check above makes
    // sure that both are real pieces of a file.
    for (const kvid_test::Bytes &bytes : {kvid_test::Bytes(whole.begin() + 8, whole.end()),
                                          kvid_test::Bytes(whole.begin(), whole.begin() + whole.size() / 2)}) {
        const std::string bad = dir.file("bad.png");
        kvid_test::write_file(bad, bytes);
        auto r = tool("kvid-show", {bad});
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 tests whether the text starts with this prefix. What follows the
        // last colon is left open.
        EXPECT_EQ(r.err.rfind("kvid-show: cannot show " + bad + ": not a PNG file it can read: ", 0), 0u) << r.err;
    }
    // Shown again on a cleared screen at its corner: the same pixels.
    memset(dev.memory(), 0, dev.memory_size());
    auto show = tool("kvid-show", {"-k", png});
    ASSERT_EQ(show.status, 0) << show.err;
    const std::vector<uint32_t> again = screen.all();
    // Bits outside the colour channels are masked off on both sides: the scribbled screen may have
    // them set, and a picture file of colours does not carry them.
    for (size_t i = 0; i < drawn.size(); ++i) ASSERT_EQ(again[i] & bits, drawn[i] & bits) << i;
    tool("kvid-reset", {});
}

TEST(Tools, CommandLinesAndMessages) {
    Device dev(mode_of(8));
    NEED_MODE(dev);
    TempDir dir;
    for (const char *name : {"kvid-show", "kvid-shot", "kvid-reset"}) {
        SCOPED_TRACE(name);
        auto help = tool(name, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + name + " [-d DEVICE]", 0), 0u) << help.out;
        auto version = tool(name, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out.rfind(std::string(name) + " 0.", 0), 0u) << version.out;
    }
    ScreenPixels screen(dev);
    screen.scribble();
    const std::vector<uint32_t> before = screen.all();
    const std::string bmp_file = dir.file("x.bmp");
    // The status tells two kinds of failure apart: 2 for a command line that makes no sense, 1 for
    // a valid one whose work failed. An area at 40,0 starts one past the last column, 39, so
    // nothing of it is left to save, while an area that merely runs over the edge is cut, as the
    // kvid-shot test above shows.
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error, or its end after "..."
    } cases[] = {
        {"kvid-show", {}, 2, "kvid-show: no picture file given (kvid-show --help lists the options)\n"},
        {"kvid-show", {"-c", "-x", "1", "f.bmp"}, 2,
         "kvid-show: -c and -x/-y do not go together (kvid-show --help lists the options)\n"},
        {"kvid-show", {"-k", "-t", "1", "f.bmp"}, 2,
         "kvid-show: -k and -t do not go together (kvid-show --help lists the options)\n"},
        {"kvid-show", {"-t", "soon", "f.bmp"}, 2,
         "kvid-show: bad value for -t: soon (kvid-show --help lists the options)\n"},
        {"kvid-show", {"-x"}, 2, "kvid-show: missing value for -x (kvid-show --help lists the options)\n"},
        {"kvid-show", {"-q", "f.bmp"}, 2, "kvid-show: unknown option -q (kvid-show --help lists the options)\n"},
        // Several files are a slideshow: each is opened before the device is.
        {"kvid-show", {"a.bmp", "b.bmp"}, 1, "kvid-show: cannot show a.bmp: No such file or directory\n"},
        {"kvid-show", {"-k", "a.bmp", "b.bmp"}, 2,
         "kvid-show: -k shows one picture, without -l (kvid-show --help lists the options)\n"},
        {"kvid-show", {"-", "-"}, 2,
         "kvid-show: standard input (-) can be given once (kvid-show --help lists the options)\n"},
        {"kvid-show", {"-a", "-c", "f.bmp"}, 2,
         "kvid-show: -a and -c or -x/-y do not go together (kvid-show --help lists the options)\n"},
        {"kvid-show", {"/no/such.bmp"}, 1, "kvid-show: cannot show /no/such.bmp: No such file or directory\n"},
        {"kvid-show", {"/dev/null"}, 1,
         "kvid-show: cannot show /dev/null: not a BMP file it can read: header cut short at 0 bytes\n"},
        {"kvid-shot", {}, 2, "kvid-shot: no file name given (kvid-shot --help lists the options)\n"},
        {"kvid-shot", {"-a", "1,2,3", bmp_file}, 2, "kvid-shot: bad area for -a: 1,2,3 (kvid-shot --help lists the options)\n"},
        {"kvid-shot", {"-a", "1,2,0,4", bmp_file}, 2, "kvid-shot: bad area for -a: 1,2,0,4 (kvid-shot --help lists the options)\n"},
        {"kvid-shot", {"shot.jpg"}, 2,
         "kvid-shot: shot.jpg: give a name that ends in .bmp or .png (kvid-shot --help lists the options)\n"},
        {"kvid-shot", {"-a", "40,0,5,5", bmp_file}, 1, "kvid-shot: cannot write " + bmp_file + ": the area lies outside the screen\n"},
        {"kvid-shot", {"-d", "/dev/fb9", bmp_file}, 1, "...kvid-shot: cannot read the framebuffer /dev/fb9\n"},
        {"kvid-shot", {dir.file("no/dir/x.bmp")}, 1,
         "...kvid-shot: cannot write " + dir.file("no/dir/x.bmp") + ": the BMP file could not be written\n"},
        {"kvid-reset", {"now"}, 2,
         "kvid-reset: no arguments are taken besides -d DEVICE (kvid-reset --help lists the options)\n"},
        {"kvid-reset", {"-d"}, 2, "kvid-reset: missing value for -d (kvid-reset --help lists the options)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tool << " " << testing::PrintToString(c.args));
        auto r = tool(c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The leading "..." marks the cases where the library prints its own message before the
        // tool's line. There only the end is compared; without the mark the whole of standard
        // error has to match.
        if (c.err.rfind("...", 0) == 0) {
            const std::string tail = c.err.substr(3);
            ASSERT_GE(r.err.size(), tail.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // None of them touched the screen or the console.
    EXPECT_EQ(screen.all(), before);
    EXPECT_EQ(dev.console_mode(), KD_TEXT);
}

TEST(KvidVfbScreenshot, IsTheLastPictureShownBeforeTheRelease) {
    NEED_NATIVE_VIRTUAL();
    TempDir dir;
    const std::string pic = write_picture(dir, "pic.bmp", 7, 5);
    struct Case {
        std::vector<std::string> program;
        bool picture;  // the picture at the corner, else kvid-text's "T"
    } cases[] = {
        {{kvid_test::tool("kvid-show"), "-t", "0", pic}, true},                       // released: the picture before it
        {{kvid_test::tool("kvid-show"), "-k", pic}, true},                            // never released: the end
        {{kvid_test::tool("kvid-text"), "/dev/fb0", "T", "0", "0", "1", "1"}, false},  // the same
    };
    for (const Case &c : cases) {
        for (const char *name : {"shot.bmp", "shot.png"}) {
            if (!kPng && strstr(name, ".png")) continue;
            SCOPED_TRACE(c.program[0] + " " + c.program[1] + " " + name);
            const std::string file = dir.file(name);
            // Everything after -- is the program that kvid-vfb runs on its virtual device. The
            // size, depth and layout are given outright, so the picture does not depend on the
            // defaults.
            std::vector<std::string> argv{kvid_test::tool("kvid-vfb"), "--size", "40x30", "--bpp", "32", "--layout",
                                          "rgb", "--screenshot", file, "--"};
            argv.insert(argv.end(), c.program.begin(), c.program.end());
            auto r = kvid_test::run(argv);
            // kvid-vfb passes on the status of the program it ran: 0 from kvid-show, and the 1
            // with which kvid-text ends even on success.
            EXPECT_EQ(r.status, c.picture ? 0 : 1) << r.err;
            int w = 0, h = 0;
            const std::vector<uint32_t> got = picture_colours(file, &w, &h);
            ASSERT_EQ(w, 40);
            ASSERT_EQ(h, 30);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Black unless the picture or the letter covers the pixel. A glyph has 8
                    // bytes, one per row, with the leftmost pixel in bit 7, so the top row of "T"
                    // is byte 8 * 'T'. For the letter, rows below the first are passed over
                    // without a check.
                    uint32_t want = 0;
                    if (c.picture && x < 7 && y < 5) want = colour_at(x, y);
                    // "T": the top bar of its glyph in the first row.
                    if (!c.picture && y == 0) want = (kvid_fontdata_8x8[8 * 'T'] >> (7 - x % 8) & 1) && x < 8 ? 0xFFFFFF : 0;
                    if (!c.picture && y > 0) continue;
                    ASSERT_EQ(got[static_cast<size_t>(y * w + x)], want) << x << "," << y;
                }
        }
    }
    // A kept device directory holds the device alone afterwards.
    const std::string kept = dir.file("kept");
    auto r = kvid_test::run({kvid_test::tool("kvid-vfb"), "--dir", kept, "--screenshot", dir.file("k.bmp"), "--",
                             kvid_test::tool("kvid-show"), "-t", "0", pic});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kvid_test::file_exists(kept + "/fb0"));
    EXPECT_FALSE(kvid_test::file_exists(kept + "/shot")) << "the screenshot's copy is left behind";
}

// The README's picture is what tools/demo.sh makes today.
TEST(Demo, TheReadmePictureIsWhatTheDemoSaves) {
    NEED_NATIVE_VIRTUAL();
    if (!kPng) GTEST_SKIP() << "built without libpng";
    TempDir dir;
    const std::string file = dir.file("demo.png");
    // The command is written out here instead of running tools/demo.sh, so a change to the demo
    // picture has to be made in both places.
    auto r = kvid_test::run({kvid_test::tool("kvid-vfb"), "--size", "640x480", "--bpp", "32", "--screenshot", file,
                             "--", kvid_test::tool("kvid-text"), "/dev/fb0", "Hello from kvid", "40", "40", "3", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    int w = 0, h = 0, rw = 0, rh = 0;
    // Decoded colours are compared, not file bytes, so a PNG library that compresses differently
    // does not make the README's picture count as out of date.
    const std::vector<uint32_t> now = picture_colours(file, &w, &h);
    const std::vector<uint32_t> readme = picture_colours(KVID_SOURCE_DIR "/doc/kvid-demo.png", &rw, &rh);
    EXPECT_EQ(w, rw);
    EXPECT_EQ(h, rh);
    EXPECT_TRUE(now == readme) << "doc/kvid-demo.png is out of date: tools/demo.sh doc/kvid-demo.png makes it anew";
}

TEST(Tools, RotationOptionsTurnWhatIsShownShotAndWritten) {
    Device dev(mode_of(32));
    NEED_MODE(dev);
    TempDir dir;
    const std::string pic = write_picture(dir, "pic.bmp", 7, 5);
    ScreenPixels screen(dev);
    const fb_var_screeninfo var = dev.var();
    const int pw = static_cast<int>(var.xres), ph = static_cast<int>(var.yres);
    // kvid-show at 90: picture pixel (x, y) at the viewer's (3 + x, 2 + y),
    // the panel's (pw - 1 - (2 + y), 3 + x).
    auto shown = tool("kvid-show", {"-k", "-r", "90", "-x", "3", "-y", "2", pic});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // On the 40 x 30 panel the picture's corner (0, 0) is expected at (40 - 1 - 2, 3) = (37, 3)
    // and its opposite corner (6, 4) at (33, 9). A picture row thus runs down a panel column.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(screen.at(pw - 1 - (2 + y), 3 + x), kvid_test::mode_value(var, colour_at(x, y))) << x << "," << y;
    // kvid-shot at 90: the viewer's screen, ph x pw.
    const DevicePalette palette(dev, 256);
    auto shot = tool("kvid-shot", {"--rotate=90", dir.file("s.bmp")});
    ASSERT_EQ(shot.status, 0) << shot.err;
    int fw = 0, fh = 0;
    const std::vector<uint32_t> got = picture_colours(dir.file("s.bmp"), &fw, &fh);
    ASSERT_EQ(fw, ph);
    ASSERT_EQ(fh, pw);
    // The same quarter turn read the other way: the file is 30 wide and 40 high, and its pixel (x,
    // y) comes from panel pixel (39 - y, x). The file's top left corner is therefore the panel's
    // top right one.
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x)
            ASSERT_EQ(got[static_cast<size_t>(y * fw + x)], screen_colour(var, palette, screen.at(pw - 1 - y, x))) << x << "," << y;
    EXPECT_EQ(tool("kvid-reset", {}).status, 0);
    // kvid-text at 180: glyph pixel (c, r) at the panel's (pw - 1 - c, ph - 1 - r).
    auto text = tool("kvid-text", {"--rotate=180", dev.path(), "A", "0", "0", "1", "1"});
    EXPECT_EQ(text.status, 1);
    // On this panel glyph pixel (0, 0) lands at (39, 29). Only zero against non-zero is compared,
    // which works because the last argument, 1, had the screen cleared: without that, pixels of
    // the picture shown earlier would stand where the glyph has no bit.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(screen.at(pw - 1 - c, ph - 1 - r) != 0, ((kvid_fontdata_8x8[8 * 'A' + r] >> (7 - c)) & 1) != 0)
                << c << "," << r;
    EXPECT_EQ(tool("kvid-reset", {}).status, 0);
    // Other angles are refused before the device is touched.
    auto bad_text = tool("kvid-text", {"--rotate=45", dev.path(), "A", "0", "0", "1", "1"});
    // kvid-text reports a bad angle on standard output with status 1, while kvid-show and
    // kvid-shot treat it as a bad option, on standard error with status 2.
    EXPECT_EQ(bad_text.status, 1);
    EXPECT_EQ(bad_text.out, "Invalid rotation 45, please use 0, 90, 180 or 270\n");
    for (const char *name : {"kvid-show", "kvid-shot"}) {
        auto bad = tool(name, {"-r", "45", dir.file("s.bmp")});
        EXPECT_EQ(bad.status, 2) << name;
        EXPECT_EQ(bad.err, std::string(name) + ": bad value for -r: 45 (" + name + " --help lists the options)\n");
    }
}

// Built from a range, so zero bytes inside a picture are kept and the result can be compared with
// captured output.
std::string as_text(const kvid_test::Bytes &b) { return std::string(b.begin(), b.end()); }

// The formats kvid-shot writes in this build, as file endings.
std::vector<std::string> shot_formats() {
    // BMP is always there and comes first; a size of 2 therefore means that PNG is built in, which
    // the test with the planted links relies on.
    std::vector<std::string> f{"bmp"};
    if (kPng) f.push_back("png");
    return f;
}

// kvid-shot -: the picture on standard output, byte for byte what a named
// file gets, and nothing else there, also when the device cannot be read.
TEST(KvidShot, StandardOutputIsThePictureAlone) {
    Device dev(mode_of(16));
    NEED_MODE(dev);
    ScreenPixels screen(dev);
    screen.scribble();
    TempDir dir;
    for (const std::string &format : shot_formats()) {
        SCOPED_TRACE(format);
        // -f names the format whatever the name ends in.
        const std::string named = dir.file("named.picture");
        auto saved = tool("kvid-shot", {"-f", format, named});
        ASSERT_EQ(saved.status, 0) << saved.err;
        // For BMP the option is left out, which also checks that BMP is the format used when -
        // gives no file ending to go by. The screen does not change between the two runs, so the
        // outputs can match byte for byte.
        auto piped = format == "bmp" ? tool("kvid-shot", {"-"}) : tool("kvid-shot", {"-f", format, "-"});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(piped.out, as_text(kvid_test::read_file(named)));
        // The opening bytes tell the formats apart. In "\x89P" the escape ends before the P, which
        // is no hex digit, so the string is two bytes long.
        EXPECT_EQ(piped.out.substr(0, 2), format == "bmp" ? "BM" : "\x89P");
    }
    // The library's device line goes to standard error with the rest.
    auto bad = tool("kvid-shot", {"-d", "/dev/fb9", "-"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    // kvid-text lets this same line go to its standard output, as its own tests show. Here
    // standard output belongs to the picture, so the line must turn up on the other stream.
    EXPECT_NE(bad.err.find("(/dev/fb9)\n"), std::string::npos) << bad.err;
    auto wrong = tool("kvid-shot", {"-f", "jpg", "-"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "kvid-shot: bad format for -f: jpg (bmp or png) (kvid-shot --help lists the options)\n");
}

// A tool's own line starts on a line of its own after the library's
// message, whose text stays as it is.
TEST(Tools, ToolLinesStartOnALineOfTheirOwn) {
    Device dev(mode_of(16));
    NEED_MODE(dev);
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to fail a write on";
    // A device is written in place; its failure is the library's message,
    // which ends without a line end.
    auto r = tool("kvid-shot", {"-f", "bmp", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    // The format had to be named with -f, because the name /dev/full has no ending to go by. The
    // first line end belongs to the library's message; the one before "kvid-shot:" is what the
    // tool has to add.
    EXPECT_EQ(r.err,
              "\nkvid ERROR: (bmp_save_kvid_area_as) /dev/full: could not be written in whole (No space left on "
              "device)\nkvid-shot: cannot write /dev/full: the BMP file could not be written\n");
}

// Through kvid-shot, PNG and BMP alike: a link planted in a sticky
// world-writable directory by another user is refused, the file it leads
// to untouched; a link of one's own is followed and stays a link.
TEST(KvidShot, RefusesPlantedLinksAndFollowsOwnOnes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the planted link belongs to another user (nobody)";
    Device dev(mode_of(32));
    NEED_MODE(dev);
    ScreenPixels screen(dev);
    screen.scribble();
    TempDir dir;
    const std::string sticky = dir.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    // A separate chmod, because the mode given to mkdir is cut down by the umask, which commonly
    // removes write permission for others. Both the sticky bit and world write access are needed
    // for the refusal.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    for (const std::string &format : shot_formats()) {
        SCOPED_TRACE(format);
        const std::string victim = dir.file("victim." + format), link = sticky + "/shot." + format;
        const kvid_test::Bytes old = {'k', 'e', 'e', 'p', '\n'};
        kvid_test::write_file(victim, old);
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        // lchown changes the link itself, where chown would follow it and change the file it leads
        // to. The directory still belongs to root, who also runs the tool, so the link's owner is
        // neither of the two that the message names.
        ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
        auto refused = tool("kvid-shot", {link});
        EXPECT_EQ(refused.status, 1);
        const std::string why = "the link shot." + format +
                                " in a sticky world-writable directory belongs to neither you nor the directory's "
                                "owner: not followed";
        // The reason is the same for both formats, but a BMP refusal is printed by the library and
        // followed by the tool's general line, while for PNG the tool's own line carries the
        // reason.
        EXPECT_EQ(refused.err, format == "bmp" ? "\nkvid ERROR: opening bmp file for writing failed: " + why +
                                                     "\nkvid-shot: cannot write " + link +
                                                     ": the BMP file could not be written\n"
                                               : "kvid-shot: cannot write " + link + ": " + why + "\n");
        EXPECT_EQ(kvid_test::read_file(victim), old);
        // The same link now belongs to the user who runs the tool, so the owner is the one thing
        // that differs between the refused and the followed save.
        ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
        auto followed = tool("kvid-shot", {link});
        EXPECT_EQ(followed.status, 0) << followed.err;
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        int w = 0, h = 0;
        // The file behind the link held five bytes of text until now; reading a 40 x 30 picture
        // from it shows that the save went through the link.
        picture_colours(victim, &w, &h);
        EXPECT_EQ(w, 40);
        EXPECT_EQ(h, 30);
    }
    // The directory may hold the links alone: neither the refused nor the followed save leaves a
    // working file beside them.
    EXPECT_EQ(kvid_test::entries(sticky), (std::vector<std::string>(shot_formats().size() == 2
                                                              ? std::vector<std::string>{"shot.bmp", "shot.png"}
                                                              : std::vector<std::string>{"shot.bmp"})));
}

// kvid-shot killed part way (the file-size limit's signal at its first
// write past 512 bytes, or 1 KB where sh is bash) leaves the old file byte for byte; the next save
// puts the new one in its place and removes what the killed one left.
TEST(KvidShot, KilledMidSaveLeavesTheOldFile) {
    if (!kvid_test::native_build()) GTEST_SKIP() << "the shell that sets the limit runs kvid-shot natively only";
    Device dev(mode_of(32));
    NEED_MODE(dev);
    TempDir dir;
    // Noise, so that a PNG file of it is as large as a BMP file.
    uint32_t seed = 12345;
    // The seed lives outside the lambda and carries on from call to call, so the second filling
    // differs from the first. That is what lets the last comparison tell the new file from the old
    // one. The multiplication wraps modulo 2^32, which is well defined for an unsigned type.
    auto noise = [&] {
        for (size_t i = 0; i < dev.memory_size(); i++) dev.memory()[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    };
    for (const std::string &format : shot_formats()) {
        SCOPED_TRACE(format);
        const std::string file = dir.file("shot." + format);
        noise();
        ASSERT_EQ(tool("kvid-shot", {file}).status, 0);
        const kvid_test::Bytes old = kvid_test::read_file(file);
        // Larger than either possible limit, 512 or 1024 bytes, so the limited run is bound to be
        // stopped before its file is complete.
        ASSERT_GT(old.size(), 2048u);
        noise();
        // The limit set in the shell is inherited through exec, and since the tool replaces the
        // shell, the status seen is the tool's own. $0 is the tool and "$@" the file name.
        auto killed = kvid_test::run({"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", kvid_test::tool("kvid-shot"), file});
        EXPECT_EQ(killed.status, 128 + SIGXFSZ) << killed.err;
        EXPECT_EQ(kvid_test::read_file(file), old);
        EXPECT_EQ(kvid_test::entries(dir.file("")).size(), 2u) << "the killed save's own file is left";
        auto again = tool("kvid-shot", {file});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(kvid_test::entries(dir.file("")), std::vector<std::string>{"shot." + format});
        EXPECT_NE(kvid_test::read_file(file), old);
        // The entry counts above expect a directory that starts out empty, so the file is removed
        // before the next format.
        unlink(file.c_str());
    }
}

// On a full file system kvid-shot reports the failure and keeps the old file.
std::string g_format;
TEST(KvidShot, FullFileSystemLeavesTheOldFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    Device dev(mode_of(32));
    NEED_MODE(dev);
    ScreenPixels screen(dev);
    screen.scribble();
    TempDir dir;
    for (const std::string &format : shot_formats()) {
        SCOPED_TRACE(format);
        // The lambda below captures nothing, so the format reaches it through this variable, which
        // has to be set before the call.
        g_format = format;
        // Inside the small file system each failed step returns a number of its own, so the outer
        // check can name the step. The order matters: a good save first, then the disk is filled,
        // then the save that has to fail, and last the checks that the old file and the filler are
        // all there is.
        const int result = kvid_test::in_small_tmpfs(dir.file(""), [](const std::string &d) {
            const std::string file = d + "/shot." + g_format;
            if (tool("kvid-shot", {file}).status != 0) return 1;
            const kvid_test::Bytes old = kvid_test::read_file(file);
            if (!kvid_test::fill(d)) return 2;
            auto r = tool("kvid-shot", {file});
            if (r.status != 1) return 3;
            // For BMP the library gives the cause and the tool adds its general line; for PNG the
            // tool's line holds both. Either way the text must say that the old file is kept,
            // which the next steps then verify.
            const std::string tail = g_format == "bmp"
                                         ? "(No space left on device); the file is left as it was\n"
                                           "kvid-shot: cannot write " + file + ": the BMP file could not be written\n"
                                         : "kvid-shot: cannot write " + file +
                                               ": No space left on device; the file is left as it was\n";
            if (r.err.size() < tail.size() || r.err.substr(r.err.size() - tail.size()) != tail) {
                fprintf(stderr, "stderr: %s", r.err.c_str());
                return 4;
            }
            if (kvid_test::read_file(file) != old) return 5;
            if (kvid_test::entries(d) != std::vector<std::string>{"filler", "shot." + g_format}) return 6;
            return 0;
        });
        if (result == 77) GTEST_SKIP() << "no tmpfs can be mounted here (mount namespaces or mount not allowed)";
        EXPECT_EQ(result, 0) << "the numbered step of the check failed";
    }
}

}  // namespace
