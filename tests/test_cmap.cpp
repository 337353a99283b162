// The colour map on hand-built records: palettes, ramps, the saved copy,
// the dump file and the refusals. Device transfers go to a closed
// descriptor here (their refusal is reported and not propagated).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "device_snapshot.h"
#include "kvid.h"
#include "kvid_test.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Rgb {
    uint16_t r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream &operator<<(std::ostream &os, const Rgb &c) {
    char text[40];
    snprintf(text, sizeof text, "(0x%04X, 0x%04X, 0x%04X)", c.r, c.g, c.b);
    return os << text;
}

Rgb entry(const kvid &fb, unsigned i) { return {fb.red[i], fb.green[i], fb.blue[i]}; }

// A zero-filled record at a depth, with full-width channels, no device.
kvid record(uint32_t bpp, uint32_t length = 8) {
    kvid fb = kvid_test::blank_record();
    fb.fd = -1;
    fb.var.bits_per_pixel = bpp;
    fb.var.red = {16, length, 0};
    fb.var.green = {8, length, 0};
    fb.var.blue = {0, length, 0};
    fb.cmap.len = bpp <= 8 ? 1u << bpp : 256;
    return fb;
}

void fill(kvid &fb, uint16_t value) {
    for (unsigned i = 0; i < 256; ++i) {
        fb.red[i] = fb.green[i] = fb.blue[i] = fb.transp[i] = value;
    }
}

TEST(UtilityPalette, EntriesAndIndicesByDepth) {
    struct Case {
        uint32_t bpp;
        unsigned index;
        Rgb rgb;
    } cases[] = {
        {1, 0, {0, 0, 0}},
        {1, 1, {0xFFFF, 0xFFFF, 0xFFFF}},
        {2, 1, {0xFFFF, 0, 0}},
        {2, 2, {0, 0xFFFF, 0xFFFF}},
        {2, 3, {0xFFFF, 0xFFFF, 0xFFFF}},
        {4, 1, {0, 0, 0xA000}},
        {4, 6, {0xA000, 0xA000, 0}},
        {4, 7, {0xA000, 0xA000, 0xA000}},
        {4, 8, {0x4000, 0x4000, 0x4000}},
        {4, 13, {0xF000, 0x4000, 0xF000}},
        {4, 15, {0xF000, 0xF000, 0xF000}},
        {8, 12, {0xF000, 0x4000, 0x4000}},
        {8, 16, {0, 0, 0}},
        {8, 31, {0xF000, 0xF000, 0xF000}},
        {8, 47, {0xF000, 0, 0}},
        {8, 50, {0, 0x2000, 0}},
        {8, 79, {0, 0, 0xF000}},
        {8, 95, {0xF000, 0xF000, 0}},
        {8, 97, {0x1000, 0, 0x1000}},
        {8, 127, {0, 0xF000, 0xF000}},
        {8, 143, {0xF000, 15 * 0x800, 0}},
        {8, 145, {0x1000, 0, 0x800}},
        {8, 170, {10 * 0x800, 0, 0xA000}},
        {8, 177, {0, 0x1000, 0x800}},
        {8, 207, {0, 15 * 0x800, 0xF000}},
        {8, 210, {0x2000, 0x1000, 0x1000}},
        {8, 239, {15 * 0x800, 15 * 0x800, 0xF000}},
        {8, 240, {0xC000, 0xA000, 0x4000}},
        {8, 241, {0x8000, 0x4000, 0x8000}},
        {8, 244, {0xFFFF, 0, 0x8000}},
        {8, 247, {0x8000, 0x8000, 0x8000}},
        {8, 250, {0, 0xFFFF, 0xFFFF}},
        {8, 254, {0, 0, 0}},
        {8, 255, {0xFFFF, 0xFFFF, 0xFFFF}},
    };
    for (const Case &c : cases) {
        kvid fb = record(c.bpp);
        fill(fb, 0x1234);
        fb.cmap_initialized = 1;
        CaptureStderr();
        EXPECT_EQ(kvid_set_cmap_utility(&fb), 1);
        GetCapturedStderr();
        EXPECT_EQ(entry(fb, c.index), c.rgb) << "depth " << c.bpp << " entry " << c.index;
    }

    struct Indices {
        uint32_t bpp;
        uint32_t black, gray, white;
        unsigned untouched_from;  // first entry the palette leaves alone
    } indices[] = {{1, 0, 0, 1, 2}, {2, 0, 1, 3, 4}, {4, 0, 7, 15, 16}, {8, 0, 247, 255, 256}};
    for (const Indices &c : indices) {
        kvid fb = record(c.bpp);
        fill(fb, 0x1234);
        fb.cmap_initialized = 0;
        // Without an initialised colour map the palette is composed all the
        // same but nothing is written: the result is 0 and nothing is said.
        CaptureStderr();
        EXPECT_EQ(kvid_set_cmap_utility(&fb), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(fb.black, c.black);
        EXPECT_EQ(fb.gray, c.gray);
        EXPECT_EQ(fb.white, c.white);
        for (unsigned i = c.untouched_from; i < 256; ++i) ASSERT_EQ(entry(fb, i), (Rgb{0x1234, 0x1234, 0x1234})) << i;
        for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(fb.transp[i], 0x1234) << i;
    }
}

TEST(UtilityPalette, OtherDepthsChangeNothing) {
    for (uint32_t bpp : {0u, 3u, 12u, 16u, 24u, 32u}) {
        kvid fb = record(bpp);
        fill(fb, 0x1234);
        fb.black = 5, fb.gray = 6, fb.white = 7;
        EXPECT_EQ(kvid_set_cmap_utility(&fb), 0);
        EXPECT_EQ(entry(fb, 0), (Rgb{0x1234, 0x1234, 0x1234}));
        EXPECT_EQ(fb.black + fb.gray + fb.white, 18u) << bpp;
    }
}

TEST(CmapIndex, StoresAlignedAndIgnoresIndicesAbove255) {
    kvid fb = record(4);
    fill(fb, 0);
    kvid_set_cmap_index(&fb, 256, 1, 2, 3);
    kvid_set_cmap_index(&fb, 0xFFFFFFFFu, 1, 2, 3);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(entry(fb, i), (Rgb{0, 0, 0})) << i;
    // Index 255 is stored even at depth 4, where the device is given 16.
    kvid_set_cmap_index(&fb, 255, 0xFFFF, 0x8000, 0x0101);
    EXPECT_EQ(entry(fb, 255), (Rgb{0xFFFF, 0x8000, 0x0101}));

    // msb_right: each channel right-aligned to its own length.
    fb.var.red = {11, 5, 1};
    fb.var.green = {5, 6, 0};
    fb.var.blue = {0, 5, 1};
    kvid_set_cmap_index(&fb, 3, 0xFFFF, 0xFFFF, 0x8400);
    EXPECT_EQ(entry(fb, 3), (Rgb{0x1F, 0xFFFF, 0x10}));
    EXPECT_EQ(fb.transp[3], 0);
}

TEST(DirectColor, RampsPerChannelLength) {
    kvid fb = record(16);
    fill(fb, 0x5555);
    fb.var.red = {11, 5, 0};
    fb.var.green = {5, 6, 0};
    fb.var.blue = {0, 5, 0};
    CaptureStderr();
    EXPECT_EQ(kvid_set_cmap_directcolor(&fb), 1);
    GetCapturedStderr();
    EXPECT_EQ(fb.red[31], 0xFFFF);
    EXPECT_EQ(fb.green[63], 0xFFFF);
    EXPECT_EQ(fb.red[1], (1 << 11) | (1 << 6) | (1 << 3) | 1);
    EXPECT_EQ(fb.green[1], (1 << 10) | (1 << 4) | (1 << 2) | 1);
    EXPECT_EQ(fb.red[0], 0);
    for (unsigned i = 32; i < 256; ++i) ASSERT_EQ(fb.red[i], 0x5555) << i;
    for (unsigned i = 64; i < 256; ++i) ASSERT_EQ(fb.green[i], 0x5555) << i;
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(fb.transp[i], 0x5555) << i;
    // Ramps are stored without the msb_right alignment of single entries.
    fb.var.red.msb_right = 1;
    kvid_set_cmap_directcolor(&fb);
    EXPECT_EQ(fb.red[31], 0xFFFF);

    kvid wide = record(32, 8);
    fill(wide, 0x5555);
    kvid_set_cmap_directcolor(&wide);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(wide.red[i], i * 257) << i;
    EXPECT_EQ(wide.green[1], 0x0101);
    EXPECT_EQ(wide.blue[128], 0x8080);
}

TEST(DirectColor, ChannelsWiderThanEightBitsStayInTheirArrays) {
    // The arrays follow each other in the record: a ramp of 1024 levels
    // written in full would run over the next channel's array.
    kvid fb = record(32, 10);
    fill(fb, 0x5555);
    kvid_set_cmap_directcolor(&fb);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(fb.transp[i], 0x5555) << i;
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(fb.red_was[i], 0) << i;
    EXPECT_EQ(fb.blue[0], 0);
    EXPECT_EQ(fb.blue[255], 255u * 0xFFFF / 1023);
    for (unsigned i = 1; i < 256; ++i) ASSERT_GT(fb.green[i], fb.green[i - 1]) << i;
}

TEST(DirectColor, UnboundColourMapWritesTheWorkingArrays) {
    // A record whose colour map was never bound (save mode outside 0 to 2):
    // the ramp and the clear must not hand null arrays to the device.
    for (int (*op)(kvid *) : {kvid_set_cmap_directcolor, kvid_clear_cmap}) {
        kvid fb = record(16);
        EXPECT_EQ(op(&fb), 1);
        EXPECT_EQ(fb.cmap.red, fb.red);
        EXPECT_EQ(fb.cmap.green, fb.green);
        EXPECT_EQ(fb.cmap.blue, fb.blue);
        EXPECT_EQ(fb.cmap.transp, fb.transp);
    }
}

TEST(SavedPalette, ToWasCopiesAllEntriesButTransparency) {
    kvid fb = record(8);
    fill(fb, 0x1111);
    for (unsigned i = 0; i < 256; ++i) {
        fb.red_was[i] = static_cast<uint16_t>(i);
        fb.green_was[i] = static_cast<uint16_t>(i * 2);
        fb.blue_was[i] = static_cast<uint16_t>(i * 3);
        fb.transp_was[i] = 0x7777;
    }
    EXPECT_EQ(kvid_set_cmap_to_was(&fb), 0);
    EXPECT_EQ(fb.red[200], 0x1111);

    fb.cmap_initialized = 1;
    fb.cmap.len = 16;
    CaptureStderr();
    EXPECT_EQ(kvid_set_cmap_to_was(&fb), 1);
    GetCapturedStderr();
    for (unsigned i = 0; i < 256; ++i) {
        ASSERT_EQ(entry(fb, i), (Rgb{fb.red_was[i], fb.green_was[i], fb.blue_was[i]})) << i;
        ASSERT_EQ(fb.transp[i], 0x1111) << i;
    }

    CaptureStderr();
    EXPECT_EQ(kvid_clear_cmap(&fb), 1);
    GetCapturedStderr();
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(entry(fb, i), (Rgb{0, 0, 0})) << i;
}

TEST(DeviceTransfer, RefusalIsReportedAndNotPropagated) {
    kvid fb = record(8);
    fb.cmap.red = fb.red, fb.cmap.green = fb.green, fb.cmap.blue = fb.blue, fb.cmap.transp = fb.transp;
    CaptureStderr();
    EXPECT_EQ(kvid_get_cmap(&fb), 1);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOGETCMAP FAILED: Bad file descriptor\n");
    CaptureStderr();
    EXPECT_EQ(kvid_set_cmap(&fb), 1);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOPUTCMAP FAILED: Bad file descriptor\n");
}

TEST(InitCmap, BindsBySaveModeAndLengthByMode) {
    struct Case {
        uint32_t bpp;
        uint32_t visual;
        int save_mode;
        uint32_t len;
        int result, initialized, was_saved;
        bool bound_to_working;
    } cases[] = {
        // The record has no device: the read fails, so save modes 0 and 1
        // have no palette to save and the colour map stays uninitialised.
        {1, FB_VISUAL_MONO01, 0, 2, 0, 0, 0, true},
        {2, FB_VISUAL_PSEUDOCOLOR, 1, 4, 0, 0, 0, true},
        {4, FB_VISUAL_PSEUDOCOLOR, 2, 16, 1, 1, 0, true},
        {8, FB_VISUAL_PSEUDOCOLOR, 1, 256, 0, 0, 0, true},
        {8, FB_VISUAL_PSEUDOCOLOR, 3, 256, 0, 0, 0, false},
        {16, FB_VISUAL_TRUECOLOR, 1, 0, 0, 0, 0, true},
        {16, FB_VISUAL_DIRECTCOLOR, 2, 256, 1, 1, 0, true},
        {32, FB_VISUAL_PSEUDOCOLOR, 0, 256, 0, 0, 0, true},
        {32, FB_VISUAL_TRUECOLOR, 7, 0, 1, 0, 0, false},
    };
    for (const Case &c : cases) {
        kvid fb = record(c.bpp);
        fb.fix.visual = c.visual;
        fb.save_mode = c.save_mode;
        fb.cmap.len = 99;
        fb.cmap.start = 5;
        CaptureStderr();
        EXPECT_EQ(kvid_init_cmap(&fb), c.result) << c.bpp << " mode " << c.save_mode;
        std::string err = GetCapturedStderr();
        EXPECT_EQ(fb.cmap.len, c.len) << c.bpp;
        EXPECT_EQ(fb.cmap.start, 0u);
        EXPECT_EQ(fb.cmap_initialized, c.initialized);
        EXPECT_EQ(fb.cmap_was_saved, c.was_saved);
        EXPECT_EQ(fb.cmap.red == fb.red && fb.cmap.transp == fb.transp, c.bound_to_working) << c.bpp;
        // The device is read in every valid save mode, even for length 0.
        EXPECT_EQ(err.find("FBIOGETCMAP FAILED") != std::string::npos, c.save_mode <= 2) << err;
        if (c.initialized && c.bpp <= 8) {
            EXPECT_EQ(fb.white, (1u << c.bpp) - 1);
        }
    }
}

TEST(ReleaseCmap, StateMachine) {
    kvid fb = record(8);
    CaptureStderr();
    EXPECT_EQ(kvid_release_cmap(&fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: (kvid_release_cmap) FB CMAP NOT INITIALIZED");

    // Not saved: nothing is written, the colour map just ends.
    fb.cmap_initialized = 1;
    fb.cmap_was_saved = 0;
    fb.cmap.red = fb.red;
    CaptureStderr();
    EXPECT_EQ(kvid_release_cmap(&fb), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fb.cmap_initialized, 0);
    EXPECT_EQ(fb.cmap.red, fb.red);

    // Saved: the saved arrays are written (here refused, which the result
    // tells) and stay bound.
    fb.cmap_initialized = 1;
    fb.cmap_was_saved = 1;
    CaptureStderr();
    EXPECT_EQ(kvid_release_cmap(&fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOPUTCMAP FAILED: Bad file descriptor\n");
    EXPECT_EQ(fb.cmap.red, fb.red_was);
    EXPECT_EQ(fb.cmap.transp, fb.transp_was);
    EXPECT_EQ(fb.cmap_initialized, 0);

    CaptureStderr();
    EXPECT_EQ(kvid_release_cmap(&fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: (kvid_release_cmap) FB CMAP NOT INITIALIZED");
}

TEST(CmapDumps, PrintOnlyTheirRefusal) {
    struct Case {
        int (*op)(kvid *);
        const char *message;
    } cases[] = {
        {kvid_dump_colors_struct, ""},
        {kvid_dump_cmap_struct, "\nkvid ERROR: (kvid_dump_cmap_struct) FB CMAP NOT INITIALIZED"},
        {kvid_dump_cmap_values, "\nkvid ERROR: (kvid_dump_cmap_values) FB CMAP NOT INITIALIZED"},
        {kvid_dump_cmap_was_values, "\nkvid ERROR: (kvid_dump_cmap_was_values) FB CMAP NOT INITIALIZED"},
    };
    for (const Case &c : cases) {
        kvid fb = record(8);
        CaptureStderr();
        EXPECT_EQ(c.op(&fb), 0);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        fb.cmap_initialized = 1;
        CaptureStderr();
        EXPECT_EQ(c.op(&fb), 1);
        EXPECT_EQ(GetCapturedStderr(), "");
    }
}

class CmapFile : public testing::Test {
 protected:
    std::vector<uint8_t> contents() const { return kvid_test::read_file(path_); }
    kvid_test::TempDir dir_;
    std::string path_ = dir_.file("cmap.bin");
};

TEST_F(CmapFile, WritesMaskedComponentsAndTruncates) {
    // An older, longer file must not leave bytes behind the dump.
    kvid_test::write_file(path_, std::vector<uint8_t>(500, 0xEE));
    kvid fb = record(1, 1);
    fb.red_mask = fb.green_mask = fb.blue_mask = 0x80;
    kvid_set_cmap_utility(&fb);
    fb.cmap_initialized = 1;
    fb.cmap.len = 2;
    EXPECT_EQ(kvid_binfile_cmap(&fb, path_.c_str()), 1);
    EXPECT_EQ(contents(), (std::vector<uint8_t>{0, 0, 0, 0, 0x80, 0x80, 0x80, 0}));

    // 256 records of red, green, blue, 0 at depth 8, in entry order.
    unlink(path_.c_str());
    kvid eight = record(8);
    eight.red_mask = eight.green_mask = eight.blue_mask = 0xFF;
    kvid_set_cmap_utility(&eight);
    eight.cmap_initialized = 1;
    eight.cmap.len = 256;
    mode_t old_umask = umask(0);
    EXPECT_EQ(kvid_binfile_cmap(&eight, path_.c_str()), 1);
    umask(old_umask);
    std::vector<uint8_t> bytes = contents();
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4 * 143, bytes.begin() + 4 * 144),
              (std::vector<uint8_t>{0xF0, 0x78, 0x00, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4 * 240, bytes.begin() + 4 * 241),
              (std::vector<uint8_t>{0xC0, 0xA0, 0x40, 0x00}));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
}

TEST_F(CmapFile, Refusals) {
    kvid fb = record(8);
    CaptureStderr();
    EXPECT_EQ(kvid_binfile_cmap(&fb, path_.c_str()), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: (kvid_binfile_cmap) FB CMAP NOT INITIALIZED");
    EXPECT_NE(access(path_.c_str(), F_OK), 0);

    fb.cmap_initialized = 1;
    std::string missing = dir_.file("no/such/dir");
    CaptureStderr();
    EXPECT_EQ(kvid_binfile_cmap(&fb, missing.c_str()), 0);
    EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: OPENING OUTPUT FILE FAILED: No such file or directory\n");
}

// A true-colour mode has no palette entries of its own (cmap.len 0), yet a
// depth change writes a palette: the saved copy is the device's whole colour
// map, read and written back without a refusal to report. Save mode 2 reads
// only the mode's entries, none, and the device refuses that.
TEST(TrueColour, PaletteSavedWholeWithoutAMessage) {
    kvid_test::Mode mode;
    mode.bpp = 32;
    mode.layout = kvid_test::Layout::Kernel;  // any layout: the test is about the colour map
    kvid_test::Device dev(mode);
    NEED_MODE(dev);
    ASSERT_EQ(dev.fix().visual, static_cast<uint32_t>(FB_VISUAL_TRUECOLOR));
    std::vector<uint16_t> r(256), g(256), b(256);
    for (unsigned i = 0; i < 256; ++i) r[i] = static_cast<uint16_t>(i * 257), g[i] = 0x1234, b[i] = static_cast<uint16_t>(~i);
    struct Case {
        int save_mode;
        const char *init_err;
        bool restored;
    } cases[] = {
        {0, "", true},
        {1, "", true},
        {2, "\nkvid ERROR: FBIOGETCMAP FAILED: Invalid argument\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.save_mode);
        dev.set_cmap(r.data(), g.data(), b.data(), nullptr, 256);
        kvid fb = kvid_test::blank_record();
        CaptureStderr();
        int up = kvid_init_named(&fb, dev.path().c_str(), c.save_mode);
        EXPECT_EQ(GetCapturedStderr(), c.init_err);
        ASSERT_NE(up, 0);
        EXPECT_EQ(fb.cmap.len, 0u);
        if (c.restored) {
            EXPECT_EQ(fb.red_was[255], 255 * 257);
        }
        CaptureStderr();
        EXPECT_EQ(kvid_set_bpp(&fb, 8), 1);
        EXPECT_EQ(kvid_release(&fb), 1);
        GetCapturedStderr();
        std::vector<uint16_t> r2(256), g2(256), b2(256);
        dev.cmap(r2.data(), g2.data(), b2.data(), nullptr, 256);
        EXPECT_EQ(r2 == r && g2 == g && b2 == b, c.restored);
    }
}

// Depth changes to and from true colour make no transfer of no entries, so
// nothing is reported, and the palette found comes back.
TEST(TrueColour, DepthChangesSayNothing) {
    kvid_test::Mode mode;
    mode.bpp = 32;
    mode.layout = kvid_test::Layout::Kernel;
    mode.yres_virtual = 96;
    kvid_test::Device dev(mode);
    NEED_MODE(dev);
    kvid_test::prepare(dev);
    kvid_test::Snapshot before = kvid_test::snapshot(dev);
    for (int save_mode : {0, 1}) {
        SCOPED_TRACE(save_mode);
        kvid fb = kvid_test::blank_record();
        CaptureStderr();
        ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), save_mode), 0);
        EXPECT_EQ(kvid_set_bpp(&fb, 8), 1);
        EXPECT_EQ(kvid_set_bpp(&fb, 16), 1);
        EXPECT_EQ(kvid_set_bpp(&fb, 32), 1);
        EXPECT_EQ(kvid_set_bpp(&fb, 16), 1);
        EXPECT_EQ(kvid_release(&fb), 1);
        EXPECT_EQ(GetCapturedStderr(), "");
        kvid_test::Snapshot after = kvid_test::snapshot(dev);
        EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b);
        EXPECT_TRUE(kvid_test::same_mode(after.var, before.var));
    }
}

// DRM's fbdev emulation takes 16 colour-map entries at true colour, while a
// read gives its whole map: release puts the palette back, without a word.
TEST(TrueColour, SixteenEntryPseudoPaletteIsPutBackSilently) {
    int ran = 0;
    for (uint32_t width : {64u, 1280u}) {
        kvid_test::Mode mode;
        mode.xres = width;
        mode.yres = width * 5 / 8;
        mode.bpp = 32;
        mode.layout = kvid_test::Layout::Kernel;
        mode.cmap_write_max = 16;
        kvid_test::Device dev(mode);
        if (!dev.ok()) continue;
        ++ran;
        std::vector<uint16_t> r(256), g(256), b(256);
        for (unsigned i = 0; i < 256; ++i) r[i] = static_cast<uint16_t>(i * 257), g[i] = 0x4321, b[i] = static_cast<uint16_t>(~i);
        dev.set_cmap(r.data(), g.data(), b.data(), nullptr, 16);
        dev.cmap(r.data(), g.data(), b.data(), nullptr, 256);
        for (int save_mode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << width << " wide, save mode " << save_mode);
            kvid fb = kvid_test::blank_record();
            CaptureStderr();
            ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), save_mode), 0);
            fb.put_pixel(&fb, 1, 1, fb.white);
            EXPECT_EQ(kvid_release(&fb), 1);
            EXPECT_EQ(GetCapturedStderr(), "");
            std::vector<uint16_t> r2(256), g2(256), b2(256);
            dev.cmap(r2.data(), g2.data(), b2.data(), nullptr, 256);
            EXPECT_TRUE(r2 == r && g2 == g && b2 == b);
        }
    }
    if (!ran) GTEST_SKIP() << "no 32 bpp mode of this device";
}

// A device that holds no colour map (simplefb) refuses every read. In its
// true-colour mode there is nothing to save and nothing to write back: the
// init says the read was refused, release makes no write (writing the saved
// arrays would black out the console's pseudo palette). When a depth change
// goes to a mode with a palette, the device's palette is saved then.
TEST(TrueColour, DeviceWithoutReadableColourMap) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "colour-map faults are virtual only";
    kvid_test::Mode mode;
    mode.bpp = 32;
    mode.yres_virtual = 96;
    mode.cmap_len = 0;
    {
        kvid_test::Device dev(mode);
        ASSERT_TRUE(dev.ok()) << dev.why();
        for (int save_mode : {0, 1}) {
            SCOPED_TRACE(save_mode);
            int puts = dev.calls(kvid_test::Call::PutCmap);
            kvid fb = kvid_test::blank_record();
            CaptureStderr();
            ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), save_mode), 0);
            EXPECT_EQ(GetCapturedStderr(), "\nkvid ERROR: FBIOGETCMAP FAILED: Invalid argument\n");
            EXPECT_EQ(fb.cmap_was_saved, 0);
            CaptureStderr();
            EXPECT_EQ(kvid_release(&fb), 1);
            EXPECT_EQ(GetCapturedStderr(), "");
            EXPECT_EQ(dev.calls(kvid_test::Call::PutCmap), puts);
        }
    }
    // A palette the device did give, once the read was not refused.
    mode.cmap_len = 256;
    kvid_test::Device dev(mode);
    kvid_test::prepare(dev);
    kvid_test::Snapshot before = kvid_test::snapshot(dev);
    dev.fail(kvid_test::Call::GetCmap, EINVAL, 0, 1);
    kvid fb = kvid_test::blank_record();
    CaptureStderr();
    ASSERT_NE(kvid_init_named(&fb, dev.path().c_str(), 1), 0);
    EXPECT_EQ(kvid_set_bpp(&fb, 8), 1);
    EXPECT_EQ(fb.cmap_was_saved, 1);
    EXPECT_EQ(kvid_release(&fb), 1);
    GetCapturedStderr();
    kvid_test::Snapshot after = kvid_test::snapshot(dev);
    EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b);
}

}  // namespace
