// kvid-vfb as a command, with Debian's own fbdev program run under it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "bmp_files.h"
#include "kvid_test.h"
#include "vfb_model.h"

using kvid_test::Device;
using kvid_test::run;
using kvid_test::tool;

namespace {

// Only tells whether the program is installed in either place. The tests start it by its bare
// name.
bool have_fbset() { return access("/usr/bin/fbset", X_OK) == 0 || access("/sbin/fbset", X_OK) == 0; }

TEST(KvidVfbFbset, ReportsTheConfiguredMode) {
    NEED_NATIVE_VIRTUAL();
    if (!have_fbset()) GTEST_SKIP() << "fbset is not installed";
    struct Case {
        // Lines as fbset -i prints them, where a channel is length/offset: 5/0,6/5,5/11 has red in
        // the low bits, which is the command's default layout. With --layout rgb red is at 16.
        // LineLength follows the virtual width, 128 * 4 = 512, and 30 pixels at 1 bpp need 4
        // bytes.
        std::vector<std::string> options;
        const char *geometry, *rgba, *visual, *line;
    } cases[] = {
        {{"--size", "320x240", "--bpp", "16"}, "    geometry 320 240 320 240 16\n", "    rgba 5/0,6/5,5/11,0/0\n",
         "    Visual      : TRUECOLOR\n", "    LineLength  : 640\n"},
        {{"--size", "100x50", "--virtual", "128x100", "--bpp", "32", "--layout", "rgb"},
         "    geometry 100 50 128 100 32\n", "    rgba 8/16,8/8,8/0,0/0\n", "    Visual      : TRUECOLOR\n",
         "    LineLength  : 512\n"},
        {{"--size", "64x48", "--bpp", "8"}, "    geometry 64 48 64 48 8\n", "    rgba 8/0,8/0,8/0,0/0\n",
         "    Visual      : PSEUDOCOLOR\n", "    LineLength  : 64\n"},
        {{"--size", "30x20", "--bpp", "1"}, "    geometry 30 20 30 20 1\n", "    rgba 8/0,8/0,8/0,0/0\n",
         "    Visual      : MONO01\n", "    LineLength  : 4\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{tool("kvid-vfb")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        // What comes after -- is the program and its own arguments, so -i goes to fbset and not to
        // kvid-vfb.
        argv.insert(argv.end(), {"--", "fbset", "-i"});
        auto r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // fbset prints more than these lines, so each is searched for. The leading spaces and
        // final newline keep a longer value from matching.
        EXPECT_NE(r.out.find(c.geometry), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.rgba), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.visual), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("    Name        : Virtual FB\n"), std::string::npos) << r.out;
    }
}

TEST(KvidVfbFbset, SetsAModeThatTheNextRunShows) {
    NEED_NATIVE_VIRTUAL();
    if (!have_fbset()) GTEST_SKIP() << "fbset is not installed";
    std::string dir = Device::directory() + "/fbset-dir";
    // The memory is given because the new mode needs 64 * 96 * 2 = 12288 bytes, more than the 3072
    // of the starting screen.
    auto a = run({tool("kvid-vfb"), "--dir", dir, "--size", "64x48", "--bpp", "8", "--memory", "65536", "--", "fbset",
                 "-depth", "16", "-vyres", "96"});
    EXPECT_EQ(a.status, 0) << a.err;
    // Without a program kvid-vfb reports the state kept in the directory, which shows that the
    // mode outlived the process that set it.
    auto b = run({tool("kvid-vfb"), "--dir", dir});
    EXPECT_EQ(b.status, 0) << b.err;
    // The whole report is compared, so a change of its wording has to be made here too. Channels
    // are offset/length here, the reverse of fbset's order.
    EXPECT_EQ(b.out,
              "/dev/fb0: 64x48, virtual 64x96, offset 0,0, 16 bpp\n"
              "  channels: red 0/5 green 5/6 blue 11/5 transp 0/0\n"
              "  visual TRUECOLOR, line_length 128, smem_len 65536\n"
              "  memory: 65536 bytes, 0 not zero\n"
              "/dev/tty0: KD_TEXT\n"
              "directory: " +
                  dir + "\n");
    // A directory named with --dir stays after the run, so the test removes it itself.
    run({"rm", "-r", dir});
}

TEST(KvidVfb, RunsAProgramWithTheDeviceAndPassesItsStatusOn) {
    NEED_NATIVE_VIRTUAL();
    // The program sees the device directory and the preload library; its status comes back.
    auto r = run({tool("kvid-vfb"), "--fb", "3", "--slash", "--", "sh", "-c",
                 "test -n \"$KVID_VFB_DIR\" && test -f \"$KVID_VFB_DIR/fb3.mem\" && echo \"$LD_PRELOAD\"; exit 7"});
    EXPECT_EQ(r.status, 7);
    // The shell prints LD_PRELOAD only if both checks before it succeed, while exit 7 runs either
    // way. Missing output therefore points to the directory or to fb3.mem, which has this name
    // even with --slash.
    EXPECT_NE(r.out.find("libkvid-vfb.so"), std::string::npos) << r.out;
    auto shown = run({tool("kvid-vfb"), "--fb", "3", "--slash", "--show", "--", "true"});
    EXPECT_EQ(shown.status, 0);
    // rfind with position 0 matches only at the start of the text. No size or depth was given, so
    // this also fixes the defaults of 640x480 at 8 bpp.
    EXPECT_EQ(shown.out.rfind("/dev/fb/3: 640x480, virtual 640x480, offset 0,0, 8 bpp\n", 0), 0u) << shown.out;
}

TEST(KvidVfb, WhatAProgramDrawsThroughItsMappingStaysInTheDirectory) {
    NEED_NATIVE_VIRTUAL();
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    std::string dir = Device::directory() + "/draw-dir";
    // Another language's runtime: its own open64/mmap64 calls and ioctl.
    const char *program =
        "import fcntl, mmap, os, struct\n"
        "fd = os.open('/dev/fb0', os.O_RDWR)\n"
        "var = fcntl.ioctl(fd, 0x4600, bytes(160))\n"
        "xres, yres = struct.unpack_from('II', var)\n"
        "m = mmap.mmap(fd, xres * yres)\n"
        "m[xres * 2 + 3] = 0x5a\n"
        "m.close()\n"
        "tty = os.open('/dev/tty0', os.O_RDWR)\n"
        "fcntl.ioctl(tty, 0x4B3A, 1)\n"
        "print(xres, yres)\n";
    // The script gives the ioctl requests as numbers, and reads the size from the first two 32-bit
    // fields of the answer. It sets one byte, unmaps the memory and leaves the console in graphics
    // mode.
    auto r = run({tool("kvid-vfb"), "--dir", dir, "--size", "40x30", "--", "python3", "-c", program});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "40 30\n");
    FILE *mem = fopen((dir + "/fb0.mem").c_str(), "rb");
    ASSERT_NE(mem, nullptr);
    // Only the first screen is read, 1200 bytes at 8 bpp. The file is longer than that.
    std::vector<unsigned char> bytes(40 * 30);
    EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), mem), bytes.size());
    fclose(mem);
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i == 83 ? 0x5a : 0) << i;
    auto shown = run({tool("kvid-vfb"), "--dir", dir});
    // Room for a double-height screen at 32 bpp: 40 * 4 * 60 bytes.
    EXPECT_NE(shown.out.find("  memory: 9600 bytes, 1 not zero\n/dev/tty0: KD_GRAPHICS\n"), std::string::npos)
        << shown.out;
    run({"rm", "-r", dir});
}

// Its own directory goes to memory (tmpfs) where the machine has /dev/shm,
// and holds room for the virtual area at 32 bpp, as display drivers have
// (here already the double height a panning program asks for).
TEST(KvidVfb, TemporaryDeviceIsInMemoryWithRoomForDeeperModes) {
    NEED_NATIVE_VIRTUAL();
    auto r = run({tool("kvid-vfb"), "--size", "40x30", "--virtual", "40x60", "--bpp", "8", "--", "sh", "-c",
                  "echo \"$KVID_VFB_DIR\"; stat -c %s \"$KVID_VFB_DIR/fb0.mem\""});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the fixed part of the directory's name can be compared, since what follows it is not
    // known here.
    const std::string want = std::string(kvid_vfb::scratch_dir()) + "/kvid-vfb.";
    EXPECT_EQ(r.out.compare(0, want.size(), want), 0) << r.out;
    // 40 * 60 * 4 = 9600 bytes: the virtual height at 32 bpp, though the mode has 8. The newlines
    // on both sides make it a whole line of its own.
    EXPECT_NE(r.out.find("\n9600\n"), std::string::npos) << r.out;
    struct statfs fs;
    // /dev/shm is demanded only if it exists, is a tmpfs and can be written. On other machines any
    // choice of scratch_dir() passes.
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0) {
        EXPECT_EQ(want, "/dev/shm/kvid-vfb.");
    }
}

TEST(KvidVfb, RefusesBadOptionsAndModesItCannotMake) {
    NEED_NATIVE_VIRTUAL();
    struct Case {
        std::vector<std::string> options;
        // Options that cannot be understood end with 2, and a mode that was understood but cannot
        // be made ends with 1.
        int status;
        const char *err;
    } cases[] = {
        {{"--bogus"}, 2, "kvid-vfb: unknown option: --bogus\n"},
        {{"--size", "64"}, 2, "kvid-vfb: bad value: 64\n"},
        {{"--bpp"}, 2, "kvid-vfb: missing value: --bpp\n"},
        {{"--visual", "sepia"}, 2, "kvid-vfb: bad value: sepia\n"},
        {{"--size", "640x480", "--memory", "1000"}, 1, "kvid-vfb: the device cannot take this mode: "},
        {{"--bpp", "12"}, 1, "kvid-vfb: the device cannot take this mode: "},
        {{"--drm", "--bpp", "24"}, 1,
         "kvid-vfb: the KMS device lists depths 8 (C8), 16 (RGB565) and 32 (XRGB8888), not 24\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{tool("kvid-vfb")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, c.status) << c.options[0];
        // Compares only the start of the error text, because the reason for a refused mode follows
        // the colon.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    // Help that was asked for is no error: it goes to standard output with status 0.
    auto help = run({tool("kvid-vfb"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kvid-vfb [options] [--] [program [argument...]]\n", 0), 0u);
}

// A device directory is read by the simulators of every architecture; one
// of another layout or byte order is refused with the reason, by kvid-vfb
// and by the interposer, and never reaches the system's devices.
TEST(KvidVfb, RefusesADeviceStateOfAnotherLayout) {
    NEED_NATIVE_VIRTUAL();
    const std::string dir = Device::directory() + "/layout";
    // at is the byte offset of the 32-bit field to overwrite: 0 is the magic number, 4 the layout
    // version, and 8 the record's size, which the loop sets itself. Two of the values also serve
    // as marks that choose a special branch in the loop.
    struct Case {
        size_t at;
        uint32_t value;
        const char *why;
    } cases[] = {
        {4, 99, "it has layout version 99; this kvid-vfb reads version 3"},
        {0, __builtin_bswap32(kvid_vfb::kMagic), "it was written in the other byte order (big-endian against little-endian)"},
        {4, sizeof(kvid_vfb::DeviceState) - 8, ""},  // the record's size below: a longer one of the same version
        {4, 2848, "it was made by an older kvid-vfb (a raw record, before layout versions)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Naming a mode makes the state again, even over the damaged one left by the row before. A
        // run with only --dir reads what is there.
        ASSERT_EQ(run({tool("kvid-vfb"), "--dir", dir, "--size", "32x16"}).status, 0);
        const std::string state = dir + "/fb0";
        kvid_test::Bytes bytes = kvid_test::read_file(state);
        std::string why = c.why;
        if (c.at == 4 && c.value == sizeof(kvid_vfb::DeviceState) - 8) {
            // The version is left alone and the size at offset 8 is set to the new length, so the
            // header and the file agree and only the size differs from this build's. The expected
            // text depends on sizeof and is built here.
            bytes.resize(bytes.size() + 8);  // a record 8 bytes longer, as its header says
            uint32_t size = static_cast<uint32_t>(bytes.size());
            memcpy(&bytes[8], &size, 4);
            why = "its record has " + std::to_string(size) + " bytes; this kvid-vfb's have " +
                  std::to_string(sizeof(kvid_vfb::DeviceState));
        } else if (c.value == 2848) {
            // The file gets this length as well as the number at offset 4, and must then be
            // reported as a raw record and not as layout version 2848.
            bytes.resize(2848);
            memcpy(&bytes[c.at], &c.value, 4);
        } else {
            memcpy(&bytes[c.at], &c.value, 4);
        }
        // Opening with "wb" empties the file first, so its length is exactly that of the changed
        // bytes. It must be closed before the commands below run, or they could read it half
        // written.
        FILE *f = fopen(state.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        // One full sentence for both readers, so the command and the interposer have to word the
        // refusal alike.
        const std::string said = "kvid-vfb: " + state + " cannot be used: " + why + " (make the device directory again)\n";
        auto shown = run({tool("kvid-vfb"), "--dir", dir});
        EXPECT_EQ(shown.status, 1);
        EXPECT_NE(shown.err.find(said), std::string::npos) << shown.err;
        // A program that opens the device gets ENOENT, not the system's /dev/fb0.
        auto opened = run({"env", "KVID_VFB_DIR=" + dir, std::string("LD_PRELOAD=") + KVID_VFB_PRELOAD, "dd",
                           "if=/dev/fb0", "of=/dev/null", "count=1"});
        EXPECT_NE(opened.status, 0);
        // dd was started with the preload library directly and not through kvid-vfb, so this
        // message comes from the interposer.
        EXPECT_NE(opened.err.find(said), std::string::npos) << opened.err;
        EXPECT_NE(opened.err.find("No such file or directory"), std::string::npos) << opened.err;
    }
    // The KMS device's state the same way.
    ASSERT_EQ(run({tool("kvid-vfb"), "--dir", dir, "--drm", "--size", "32x16"}).status, 0);
    const std::string card = dir + "/card0";
    // "r+b" changes the file in place: only the four bytes of the version are replaced and the
    // rest of the state stays valid.
    FILE *f = fopen(card.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const uint32_t version = 99;
    ASSERT_EQ(fseek(f, 4, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&version, 4, 1, f), 1u);
    fclose(f);
    auto drm = run({tool("kvid-vfb"), "--dir", dir, "--drm"});
    EXPECT_EQ(drm.status, 1);
    EXPECT_NE(drm.err.find("kvid-vfb: " + card + " cannot be used: it has layout version 99"), std::string::npos)
        << drm.err;
    run({"rm", "-r", dir});
}

// amba-clcd keeps one screen of the panel at 32 bpp, whatever depth it
// starts at, so every depth it takes fits (and no virtual area: it has none).
TEST(KvidVfbFbset, TheClcdTakesEveryDepthFromAnyStart) {
    NEED_NATIVE_VIRTUAL();
    if (!have_fbset()) GTEST_SKIP() << "fbset is not installed";
    const std::string dir = Device::directory() + "/clcd";
    // All nine pairs use the same directory, and each run with --driver sets the device up again
    // at its starting depth.
    for (const char *start : {"8", "16", "32"})
        for (const char *to : {"8", "16", "32"}) {
            SCOPED_TRACE(std::string(start) + " to " + to);
            auto r = run({tool("kvid-vfb"), "--dir", dir, "--driver", "clcd", "--bpp", start, "--", "fbset", "-depth",
                          to, "-vyres", "960"});
            // The double height is asked for but not granted. The request still succeeds, and the
            // report below shows a virtual size of one screen.
            EXPECT_EQ(r.status, 0) << r.err;
            auto shown = run({tool("kvid-vfb"), "--dir", dir});
            EXPECT_NE(shown.out.find(std::string("virtual 640x480, offset 0,0, ") + to + " bpp"), std::string::npos)
                << shown.out;
            // 640 * 480 * 4 = 1228800 bytes, the same for all starting depths.
            EXPECT_NE(shown.out.find("smem_len 1228800\n"), std::string::npos) << shown.out;
        }
    run({"rm", "-r", dir});
}

// The screenshot's format is the one its name asks for, on fbdev and KMS alike.
TEST(KvidVfb, ScreenshotsAreBmpOrPngByTheirName) {
    NEED_NATIVE_VIRTUAL();
    // "fbdev" only labels the default device and is not passed on. "--drm" is both label and
    // option.
    for (const char *device : {"fbdev", "--drm"}) {
        // The upper-case ending checks that letter case does not matter.
        for (const char *ending : {".bmp", ".png", ".BMP"}) {
            SCOPED_TRACE(std::string(device) + ending);
            const std::string shot = Device::directory() + "/format" + ending;
            std::vector<std::string> argv{tool("kvid-vfb"), "--size", "32x16", "--bpp", "32", "--screenshot", shot};
            if (!strcmp(device, "--drm")) argv.push_back("--drm");
            // A build without PNG support leaves out just this ending and still tests the others.
            if (!strcmp(ending, ".png") && !KVID_TOOLS_PNG_BUILT) continue;
            auto r = run(argv);
            ASSERT_EQ(r.status, 0) << r.err;
            FILE *f = fopen(shot.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            unsigned char magic[4] = {};
            EXPECT_EQ(fread(magic, 1, 4, f), 4u);
            fclose(f);
            // A PNG file starts with the byte 0x89 and the letters PNG. For a BMP only the first
            // two bytes are fixed, as its file size follows them.
            if (!strcmp(ending, ".png"))
                EXPECT_EQ(memcmp(magic, "\x89PNG", 4), 0);
            else
                EXPECT_EQ(memcmp(magic, "BM", 2), 0);
            // Both devices use the same file names, so a leftover from the first could hide that
            // the second wrote nothing.
            unlink(shot.c_str());
        }
    }
}

}  // namespace

namespace {

// Fixes what the other tests rely on in run(): output comes back unchanged, even without a final
// newline, and the two streams are kept apart. A program killed by a signal gives 128 plus its
// number, so SIGTERM is 143, and one that cannot be started gives 127 with a message in err.
TEST(RunHelper, GivesInputAndCollectsOutputAndStatus) {
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        int status;
        const char *out, *err;
    } cases[] = {
        {{"cat"}, "abc\nd", 0, "abc\nd", ""},
        {{"sh", "-c", "echo e >&2; exit 3"}, "", 3, "", "e\n"},
        {{"sh", "-c", "kill -TERM $$"}, "", 128 + 15, "", ""},
        {{"/no/such/program"}, "", 127, "", "run(): cannot run /no/such/program: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        auto r = kvid_test::run(c.argv, c.input);
        EXPECT_EQ(r.status, c.status) << c.argv.back();
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
    }
    // Outside kernel mode a child started by the tests finds the tests' own device directory in
    // its environment. The extra newline is echo's.
    if (!Device::kernel_mode()) {
        auto r = kvid_test::run({"sh", "-c", "echo \"$KVID_VFB_DIR\""});
        EXPECT_EQ(r.out, Device::directory() + "\n");
    }
}

}  // namespace
