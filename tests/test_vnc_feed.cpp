// The damage feed between a kvid program on a DRM device and kvid-vnc: what
// the library publishes (in a forked child, which looks at the environment
// once, as a program started under kvid-vnc does), what it refuses to take,
// what the reader makes of a writer's numbers, and the screen comparing
// only the tiles the damage names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "damage_feed.h"
#include "device_ops.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "kvid_vnc_feed.h"
#include "vfb_drm.h"
#include "vnc_screen.h"

namespace {

using kvid_test::Device;
using kvid_tools::Box;
using kvid_tools::DamageFeed;

constexpr const char *kCard = "/dev/dri/card0";

// A 160x100 KMS device in the test's device directory.
struct Card {
    std::unique_ptr<Device> console;
    std::string dir;
    bool made = false;
    explicit Card(bool dirty) {
        console = std::make_unique<Device>(kvid_test::Mode{});
        dir = Device::directory();
        kvid_vfb::DrmConfig c = kvid_vfb::drm_default_config();
        c.width = 160;
        c.height = 100;
        c.dirty = dirty;
        made = kvid_vfb::create_drm_device(dir.c_str(), 0, c) == 0;
    }
    ~Card() {
        if (made) kvid_vfb::remove_drm_device(dir.c_str(), 0);
    }
    kvid_vfb::DrmReport report() const {
        kvid_vfb::DrmReport r{};
        EXPECT_TRUE(kvid_vfb::drm_report(dir.c_str(), 0, &r));
        return r;
    }
};

// A child that runs steps on the card one at a time, each when the parent
// asks, and says when it is done.
class Child {
 public:
    explicit Child(const std::vector<std::function<void(kvid *)>> &steps, const DamageFeed *feed) {
        if (pipe(go_) || pipe(done_)) return;
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            if (feed) feed->pass_on();
            static kvid fb;
            fb = kvid_test::blank_record();
            char c;
            if (read(go_[0], &c, 1) != 1 || kvid_init_named(&fb, kCard, 2) != 1) _exit(3);
            if (write(done_[1], "o", 1) != 1) _exit(4);
            for (const auto &step : steps) {
                if (read(go_[0], &c, 1) != 1) _exit(5);
                step(&fb);
                if (write(done_[1], "s", 1) != 1) _exit(6);
            }
            if (read(go_[0], &c, 1) != 1) _exit(7);
            kvid_release(&fb);
            _exit(kvid_device::g_watched);
        }
    }
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {go_[0], go_[1], done_[0], done_[1]})
            if (fd >= 0) close(fd);
    }
    // The next step (the first: the open); false when the child died.
    bool step() {
        char c;
        return pid_ > 0 && write(go_[1], "g", 1) == 1 && read(done_[0], &c, 1) == 1;
    }
    // Released; its status is the reports' watchers it counted.
    int finish() {
        int status = -1;
        if (write(go_[1], "g", 1) != 1 || waitpid(pid_, &status, 0) != pid_) return -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

 private:
    pid_t pid_ = -1;
    int status_ = -1;
    int go_[2] = {-1, -1}, done_[2] = {-1, -1};
};

// The union of boxes (x2, y2 exclusive); {0,0,0,0} for none.
Box union_of(const std::vector<Box> &boxes) {
    if (boxes.empty()) return Box{0, 0, 0, 0};
    Box u = boxes[0];
    for (const Box &b : boxes)
        u = Box{std::min(u.x1, b.x1), std::min(u.y1, b.y1), std::max(u.x2, b.x2), std::max(u.y2, b.y2)};
    return u;
}

std::string text(const Box &b) {
    return std::to_string(b.x1) + "," + std::to_string(b.y1) + " to " + std::to_string(b.x2) + "," + std::to_string(b.y2);
}

// Each drawing call's damage reaches the feed as the driver gets it (or at
// once where the driver shows the pixels as written), tagged with the page
// shown; a flip publishes the new page whole.
TEST(DamageFeed, AKvidProgramPublishesWhatItDrawsOnTheShownPage) {
    NEED_NATIVE_VIRTUAL();
    struct Step {
        const char *what;
        std::function<void(kvid *)> draw;
        Box want;   // the union of what is published, {0,0,0,0}: nothing
        Box plain;  // the same where the driver shows what is written
    };
    const Box none{0, 0, 0, 0}, page{0, 0, 160, 100};
    const std::vector<Step> steps = {
        {"a rectangle", [](kvid *fb) { kvid_put_rectangle(fb, 10, 20, 29, 24, fb->white, 1); }, {10, 20, 30, 25}, {10, 20, 30, 25}},
        {"a glyph", [](kvid *fb) { kvid_put_ascii(fb, 'A', 100, 60, 0xFFFFFF, 0, 0, 1); }, {100, 60, 108, 68}, {100, 60, 108, 68}},
        {"a line", [](kvid *fb) { kvid_put_line(fb, 40, 50, 47, 53, fb->white); }, {40, 50, 48, 54}, {40, 50, 48, 54}},
        {"a pixel alone", [](kvid *fb) { fb->put_pixel(fb, 3, 4, fb->white); }, none, none},
        {"kvid_flush after it", [](kvid *fb) { kvid_flush(fb); }, {3, 4, 4, 5}, {3, 4, 4, 5}},
        {"kvid_flush of nothing", [](kvid *fb) { kvid_flush(fb); }, page, page},
        {"automatic reports off",
         [](kvid *fb) {
             kvid_set_auto_flush(fb, 0);
             kvid_put_rectangle(fb, 60, 70, 69, 79, fb->white, 1);
         },
         none, {60, 70, 70, 80}},
        // Elsewhere what was kept went out already: the flush is of the page.
        {"the batch flushed", [](kvid *fb) { kvid_flush(fb); }, {60, 70, 70, 80}, page},
        {"a hidden page drawn",
         [](kvid *fb) {
             kvid_set_auto_flush(fb, 1);
             kvid_set_xy_virtual(fb, 160, 200);
             kvid_find_off_screen(fb);
             kvid_swap_screens(fb);
             kvid_put_rectangle(fb, 0, 0, 40, 40, fb->white, 1);
         },
         none, none},
        {"and flipped to", [](kvid *fb) { kvid_set_xy_offsets(fb, 0, 100); }, page, page},
    };
    std::vector<std::function<void(kvid *)>> draws;
    for (const Step &s : steps) draws.push_back(s.draw);
    for (bool dirty : {false, true}) {
        SCOPED_TRACE(dirty ? "a driver that wants DIRTYFB" : "a driver that shows what is written");
        Card card(dirty);
        ASSERT_TRUE(card.made);
        DamageFeed feed;
        std::string why;
        ASSERT_TRUE(feed.make(&why)) << why;
        Child child(draws, &feed);
        ASSERT_TRUE(child.step()) << "the program could not open the card";
        uint32_t fb_id = card.report().crtc_fb;
        std::vector<Box> got;
        ASSERT_EQ(feed.take(fb_id, &got), DamageFeed::Got::Records);
        EXPECT_EQ(text(union_of(got)), text(Box{0, 0, 160, 100})) << "at open";
        EXPECT_TRUE(feed.publishes(fb_id));
        for (const Step &s : steps) {
            ASSERT_TRUE(child.step()) << s.what;
            const uint32_t shown = card.report().crtc_fb;
            got.clear();
            EXPECT_NE(feed.take(shown, &got), DamageFeed::Got::Lost) << s.what;
            const Box want = dirty ? s.want : s.plain;
            EXPECT_EQ(text(union_of(got)), text(want)) << s.what;
            if (want.x2) {
                EXPECT_TRUE(feed.publishes(shown)) << s.what;
            }
            if (!strcmp(s.what, "and flipped to")) {
                EXPECT_NE(shown, fb_id) << "no flip";
            }
        }
        EXPECT_EQ(child.finish(), 1) << "the feed counts as one watcher (the driver's was given up at release)";
    }
}

// The library writes only into a sealed memfd of exactly one ring that holds
// the ring's magic; anything else the variable names is left as it was, and
// nothing is reported where no driver wants reports.
TEST(DamageFeed, OnlyASealedRingIsTaken) {
    NEED_NATIVE_VIRTUAL();
    Card card(false);
    ASSERT_TRUE(card.made);
    enum Kind { Good, Unsealed, File, WrongMagic, WrongSlots, Bigger };
    auto make = [](Kind kind) {
        int fd = -1;
        if (kind == File) {
            char name[] = "/tmp/kvid-feed-XXXXXX";
            fd = mkstemp(name);
            unlink(name);
        } else {
            fd = memfd_create("test", MFD_ALLOW_SEALING | MFD_CLOEXEC);
        }
        const size_t size = sizeof(kvid_feed::Ring) + (kind == Bigger ? 4096 : 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size))) return -1;
        kvid_feed::Ring ring{};
        ring.magic = kind == WrongMagic ? kvid_feed::kMagic + 1 : kvid_feed::kMagic;
        ring.slots = kind == WrongSlots ? kvid_feed::kSlots / 2 : kvid_feed::kSlots;
        if (pwrite(fd, &ring, sizeof ring, 0) != static_cast<ssize_t>(sizeof ring)) return -1;
        if (kind != Unsealed && kind != File) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        return fd;
    };
    struct Case {
        const char *what;
        Kind kind;
        const char *value;  // null: the descriptor's number
        int watchers;
    } cases[] = {
        {"a sealed ring", Good, nullptr, 1},
        {"no variable", Good, "", 0},
        {"not a number", Good, "3x", 0},
        {"a closed descriptor", Good, "987", 0},
        {"an unsealed memfd", Unsealed, nullptr, 0},
        {"a file", File, nullptr, 0},
        {"another magic", WrongMagic, nullptr, 0},
        {"another ring size", WrongSlots, nullptr, 0},
        {"a larger memfd", Bigger, nullptr, 0},
    };
    for (const Case &c : cases) {
        const int fd = make(c.kind);
        ASSERT_GE(fd, 0) << c.what;
        std::vector<char> before(sizeof(kvid_feed::Ring));
        ASSERT_EQ(pread(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            fcntl(fd, F_SETFD, 0);
            if (!c.value) setenv(kvid_feed::kEnv, std::to_string(fd).c_str(), 1);
            else if (*c.value) setenv(kvid_feed::kEnv, c.value, 1);
            else unsetenv(kvid_feed::kEnv);
            static kvid fb;
            fb = kvid_test::blank_record();
            if (kvid_init_named(&fb, kCard, 2) != 1) _exit(99);
            const int watchers = kvid_device::g_watched;
            kvid_put_rectangle(&fb, 1, 1, 50, 50, fb.white, 1);
            kvid_put_ascii(&fb, 'x', 60, 10, 0xFFFFFF, 0, 0, 1);
            kvid_release(&fb);
            _exit(watchers);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.watchers) << c.what;
        std::vector<char> after(before.size());
        ASSERT_EQ(pread(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
        if (c.watchers) {
            EXPECT_NE(before, after) << c.what << ": nothing published";
        } else {
            EXPECT_EQ(before, after) << c.what << ": written into";
        }
        close(fd);
    }
}

// A writer that lies: counts that jump or go back, records overwritten or
// half written, other framebuffers, empty rectangles. The reader loses
// nothing silently: what it cannot trust is "Lost" (compare everything).
TEST(DamageFeed, TheReaderTrustsNoneOfTheWritersNumbers) {
    DamageFeed feed;
    std::string why;
    ASSERT_TRUE(feed.make(&why)) << why;
    kvid_feed::Ring &ring = *feed.ring();
    auto put = [&](uint32_t n, uint32_t fb, Box b, uint32_t seq) {
        kvid_feed::Record &r = ring.record[n % kvid_feed::kSlots];
        r.fb_id = fb;
        r.xy1 = static_cast<uint32_t>(b.x1) | static_cast<uint32_t>(b.y1) << 16;
        r.xy2 = static_cast<uint32_t>(b.x2) | static_cast<uint32_t>(b.y2) << 16;
        r.seq = seq;
    };
    std::vector<Box> got;
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Nothing);
    EXPECT_FALSE(feed.publishes(7));

    // Good records: those of framebuffer 7 that hold pixels, as they are.
    put(0, 7, {1, 2, 3, 4}, 1);
    put(1, 8, {5, 5, 9, 9}, 2);
    put(2, 7, {9, 9, 9, 20}, 3);           // empty
    put(3, 7, {0, 0, 65535, 65535}, 4);    // the screen clips it
    ring.written = 4;
    ASSERT_EQ(feed.take(7, &got), DamageFeed::Got::Records);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[0]), "1,2 to 3,4");
    EXPECT_EQ(text(got[1]), "0,0 to 65535,65535");
    EXPECT_TRUE(feed.publishes(7));
    put(4, 8, {0, 0, 1, 1}, 5);
    ring.written = 5;
    got.clear();
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Records);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(feed.publishes(7)) << "the last record was of another framebuffer";

    // Claimed and not written yet: waited for once, then given up.
    ring.written = 6;
    put(5, 7, {1, 1, 2, 2}, 0);
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Nothing);
    ring.record[5].seq = 6;
    got.clear();
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Records);
    EXPECT_EQ(got.size(), 1u);
    ring.written = 7;
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Nothing);
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Lost);

    // Overwritten by a later lap; a count past a whole ring; a count that
    // goes back.
    ring.written = 9;
    put(7, 7, {1, 1, 2, 2}, 8 + kvid_feed::kSlots);
    put(8, 7, {1, 1, 2, 2}, 9);
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Lost);
    ring.written = 9 + kvid_feed::kSlots + 1;
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Lost);
    ring.written = 3;
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Lost);
    // And after each loss it reads on from where the count is.
    put(3, 7, {4, 4, 6, 6}, 4);
    ring.written = 4;
    got.clear();
    EXPECT_EQ(feed.take(7, &got), DamageFeed::Got::Records);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0]), "4,4 to 6,6");
}

// With damage and no probe the screen compares only the tiles named; the
// probe finds the rest. Rectangles past the screen are clipped.
TEST(VncScreen, DamageNamesTheTilesCompared) {
    NEED_NATIVE_VIRTUAL();
    Device dev(kvid_test::Mode{.xres = 96, .yres = 64, .bpp = 32});
    ASSERT_TRUE(dev.ok()) << dev.why();
    kvid_tools::Screen screen;
    std::string why;
    ASSERT_TRUE(screen.open(dev.path().c_str(), &why)) << why;
    auto poke = [&](int x, int y, uint32_t v) {
        reinterpret_cast<uint32_t *>(dev.memory() + static_cast<size_t>(y) * dev.fix().line_length)[x] = v;
    };
    auto served = [&](int x, int y) { return reinterpret_cast<const uint32_t *>(screen.pixels())[y * 96 + x]; };
    poke(5, 5, 0x112233);    // tile 0,0
    poke(70, 40, 0x445566);  // tile 4,2
    const std::vector<Box> damage = {{0, 0, 8, 8}, {200, 200, 65535, 65535}};
    kvid_tools::Look look;
    look.probe = false;
    look.damage = &damage;
    std::vector<Box> boxes;
    ASSERT_EQ(screen.update(&boxes, &why, look), kvid_tools::Screen::Change::Pixels);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(text(boxes[0]), "0,5 to 16,6");
    EXPECT_EQ(served(5, 5), 0x112233u);
    EXPECT_EQ(served(70, 40), 0u) << "a tile the damage did not name was compared";
    // Nothing named: nothing looked at, even where pixels differ.
    const std::vector<Box> elsewhere = {{16, 0, 17, 1}, {96, 64, 200, 200}};
    look.damage = &elsewhere;
    boxes.clear();
    EXPECT_EQ(screen.update(&boxes, &why, look), kvid_tools::Screen::Change::None);
    // The probe (one row in four of each band a time) finds it in four turns.
    look = kvid_tools::Look{};
    for (int i = 0; i < 4 && served(70, 40) != 0x445566u; ++i) {
        boxes.clear();
        screen.update(&boxes, &why, look);
    }
    EXPECT_EQ(served(70, 40), 0x445566u);
}

}  // namespace
