// Screen memory save, restore, clears and raw dumps on hand-built records
// over ordinary memory, with guard bytes behind the end of the "device".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each record's block carries this many extra bytes past the end of its memory. They lie inside
// the same vector, so a short overrun by the library changes a guard byte that guard_intact can
// find and does not touch unrelated heap memory.
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// Divides before anything else, so pixels that do not fill a byte are dropped: 100 pixels at 1 bit
// give 12 bytes and 21 pixels at 4 bits give 10. The expected values in the tests rely on this
// rounding down. A depth outside the list gives 0, which the Record constructor turns into a small
// block.
uint64_t bytes_of(uint64_t pixels, uint32_t bpp) {
    switch (bpp) {
        case 1: return pixels / 8;
        case 2: return pixels / 4;
        case 4: return pixels / 2;
        case 8: return pixels;
        case 15:
        case 16: return pixels * 2;
        case 24: return pixels * 3;
        case 32: return pixels * 4;
        default: return 0;
    }
}

// Tests fill this by position, so the order of the fields matters: {8, 16, 8, 20, 16, 2, 8} is a
// 16x8 screen in a 20x16 virtual area, shown from column 2 and row 8.
struct Geometry {
    uint32_t bpp, xres, yres;
    uint32_t xres_virtual = 0, yres_virtual = 0;  // 0: the visible size
    uint32_t xoffset = 0, yoffset = 0;
    uint32_t extra = 0;  // device memory beyond the virtual area
};

std::string describe(const Geometry &g) {
    char text[96];
    snprintf(text, sizeof text, "%ubpp %ux%u virtual %ux%u offsets %u,%u", g.bpp, g.xres, g.yres, g.xres_virtual,
             g.yres_virtual, g.xoffset, g.yoffset);
    return text;
}

// An initialised record over malloc'd memory, its tables built by the
// library, memory filled with a pattern.
class Record {
 public:
    // The sizes and the mode come first, then the memory and the pointers into it, and last the
    // row tables, because the library builds those from the record. An unsupported depth must get
    // through here too, since several tests need such a record.
    explicit Record(Geometry g) {
        fb = kvid_test::blank_record();
        fb.fd = -1;
        fb.var.bits_per_pixel = g.bpp;
        fb.var.xres = g.xres;
        fb.var.yres = g.yres;
        fb.var.xres_virtual = g.xres_virtual ? g.xres_virtual : g.xres;
        fb.var.yres_virtual = g.yres_virtual ? g.yres_virtual : g.yres;
        fb.var.xoffset = g.xoffset;
        fb.var.yoffset = g.yoffset;
        // The product is widened to 64 bits before it is turned into bytes. For {24, 10, 4, 11, 8,
        // 1, 4, 37} this gives 11 * 8 * 3 + 37 = 301 bytes.
        size_t size = bytes_of(static_cast<uint64_t>(fb.var.xres_virtual) * fb.var.yres_virtual, g.bpp) + g.extra;
        if (size == 0) size = 64;  // unsupported depths: some memory all the same
        // size() reads this field back, so it has to hold the length without the guard; all
        // comparisons and the start of the guard depend on it.
        fb.fix.smem_len = static_cast<uint32_t>(size);
        // The whole block is filled with the guard value first, then the pattern overwrites the
        // part that counts as device memory and leaves the last kGuard bytes as they are.
        block_.assign(size + kGuard, kGuardByte);
        for (size_t i = 0; i < size; ++i) block_[i] = pattern(i);
        fb.mem = block_.data();
        // The three pointers are views of the same bytes for the different pixel widths. The
        // vector must not be resized after this, or they and the row tables would point into freed
        // memory.
        fb.mem16 = reinterpret_cast<uint16_t *>(fb.mem);
        fb.mem32 = reinterpret_cast<uint32_t *>(fb.mem);
        // One past the last usable byte, which is also the first guard byte.
        fb.mem_end = fb.mem + size;
        fb.initialized = 1;
        kvid_make_mem_matrix(&fb);
        kvid_make_screen_matrix(&fb);
        kvid_find_screen(&fb);
    }
    ~Record() {
        // A copy that is still held is given up by restoring it; WholeMemoryPerDepth checks that
        // data_was is null afterwards. The restore writes into block_, which still exists here
        // because members are destroyed after the destructor body.
        if (fb.data_was) kvid_restore_mem(&fb);
        free(fb.mem_rows);
        free(fb.mem_rows16);
        free(fb.mem_rows32);
        free(fb.screen_rows);
        free(fb.screen_rows16);
        free(fb.screen_rows32);
    }
    // The record points into its own vector and owns the row tables. A copied object would point
    // into the other one's memory and free the same tables twice.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    // The lowest bit is set in each value, so no pattern byte is 0 and a cleared byte can be told
    // from an untouched one. The series starts 3, 11, 17: for i = 1, 7 + 3 is 10, and the set bit
    // makes it 11.
    static uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 3) | 1; }
    size_t size() const { return fb.fix.smem_len; }
    uint8_t *bytes() { return block_.data(); }
    bool guard_intact() const {
        for (size_t i = size(); i < block_.size(); ++i)
            if (block_[i] != kGuardByte) return false;
        return true;
    }
    // Offset of the first visible pixel as the mode places it.
    uint64_t first_visible() const {
        // Row and column offsets are rounded down separately. For the 4-bit geometry, row 5 of 21
        // pixels is 105 pixels, or 52 bytes with the half byte dropped. For the 8-bit one it is 8
        // * 20 + 2 = 162.
        return bytes_of(static_cast<uint64_t>(fb.var.yoffset) * fb.var.xres_virtual, fb.var.bits_per_pixel) +
               bytes_of(fb.var.xoffset, fb.var.bits_per_pixel);
    }

    kvid fb;

 private:
    std::vector<uint8_t> block_;
};

// One mode per supported depth, most with rows wider than the screen and all with a row offset, so
// that code which ignores the virtual width or the offsets gives a wrong result. The column
// offsets below 8 bits fill whole bytes: 8 pixels at 1 bit, 4 at 2 bits.
const Geometry kGeometries[] = {
    {1, 100, 4, 104, 10, 8, 3},
    {2, 30, 5, 36, 12, 4, 2},
    {4, 21, 6, 0, 14, 0, 5},
    {8, 16, 8, 20, 16, 2, 8},
    {15, 10, 4, 12, 8, 1, 2},
    {16, 10, 4, 10, 9, 0, 5},
    {24, 10, 4, 11, 8, 1, 4},
    {32, 7, 3, 8, 6, 1, 3},
};

TEST(SaveRestore, WholeMemoryPerDepth) {
    for (const Geometry &g : kGeometries) {
        Record rec(g);
        // Mode 0 saves the memory from its first byte to its last, so the comparison below covers
        // all of it, including the part before the visible page.
        rec.fb.save_mode = 0;
        std::vector<uint8_t> before(rec.bytes(), rec.bytes() + rec.size());
        EXPECT_EQ(kvid_save_mem(&rec.fb), 1);
        ASSERT_NE(rec.fb.data_was, nullptr);
        // Without this the test would pass even if the restore wrote nothing.
        memset(rec.bytes(), 0, rec.size());
        EXPECT_EQ(kvid_restore_mem(&rec.fb), 1);
        // A restore uses up the copy, so a second one has nothing to write back; NeverSaved checks
        // that case.
        EXPECT_EQ(rec.fb.data_was, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(rec.bytes(), rec.bytes() + rec.size()), before) << describe(g);
        EXPECT_TRUE(rec.guard_intact()) << describe(g);
    }
}

TEST(SaveRestore, ScreenMemoryFromTheFirstVisiblePixel) {
    for (const Geometry &g : kGeometries) {
        Record rec(g);
        // Mode 1 saves from the first visible pixel. In the 8-bit geometry that is byte 162 of
        // 320: bytes 0 to 161 stay 0 after the restore and 162 to 319 come back. The virtual
        // area's 320 bytes counted from 162 would end at 482, far past the memory.
        rec.fb.save_mode = 1;
        std::vector<uint8_t> before(rec.bytes(), rec.bytes() + rec.size());
        EXPECT_EQ(kvid_save_mem(&rec.fb), 1);
        memset(rec.bytes(), 0, rec.size());
        EXPECT_EQ(kvid_restore_screen(&rec.fb), 1);
        // Bytes before the first visible pixel are not part of the copy; the
        // copy runs to the end of the memory (the virtual area's size from an
        // offset reaches past it and is cut there).
        uint64_t first = rec.first_visible();
        for (size_t i = 0; i < rec.size(); ++i)
            ASSERT_EQ(rec.bytes()[i], i < first ? 0 : before[i]) << describe(g) << " byte " << i;
        EXPECT_TRUE(rec.guard_intact()) << describe(g);
    }
}

TEST(SaveRestore, RestoreGoesWhereTheSaveCameFrom) {
    // Drawing went to the off-screen page and the pages were swapped: the
    // saved screen still belongs at the first visible pixel of the mode.
    Record rec({16, 10, 4, 10, 8});
    rec.fb.save_mode = 1;
    std::vector<uint8_t> before(rec.bytes(), rec.bytes() + rec.size());
    kvid_save_mem(&rec.fb);
    kvid_make_off_screen_matrix(&rec.fb);
    kvid_find_off_screen(&rec.fb);
    // After the swap the drawing page starts at row 4, byte 80. A restore that followed the
    // current screen pointer would put the copy there and leave the first 80 bytes at 0.
    kvid_swap_screens(&rec.fb);
    memset(rec.bytes(), 0, rec.size());
    EXPECT_EQ(kvid_restore_screen(&rec.fb), 1);
    EXPECT_EQ(std::vector<uint8_t>(rec.bytes(), rec.bytes() + rec.size()), before);
}

TEST(SaveRestore, NeverMoreThanWasSaved) {
    // The mode grew after the save: the restore writes back what was saved
    // and reads nothing beyond it.
    Record rec({8, 16, 4, 16, 8, 0, 0, 0});
    rec.fb.save_mode = 1;
    // The size is cut only in the mode, after the record was built, so the memory itself still has
    // 128 bytes. The save then covers 16 * 4 = 64 of them.
    rec.fb.var.yres_virtual = 4;
    kvid_save_mem(&rec.fb);  // 64 bytes
    rec.fb.var.yres_virtual = 8;
    memset(rec.bytes(), 0, rec.size());
    EXPECT_EQ(kvid_restore_screen(&rec.fb), 1);
    // Bytes 64 to 127 must keep the 0 from the memset although the mode at the time of the restore
    // covers them.
    for (size_t i = 0; i < rec.size(); ++i) ASSERT_EQ(rec.bytes()[i], i < 64 ? Record::pattern(i) : 0) << i;
}

TEST(SaveRestore, NeverSaved) {
    // With save modes 2 and 5 the save reports success but keeps no copy, and the error appears
    // only when a restore is tried.
    struct Case {
        int save_mode;
        int (*restore)(kvid *);
    } cases[] = {{2, kvid_restore_mem}, {2, kvid_restore_screen}, {5, kvid_restore_mem}};
    for (const Case &c : cases) {
        Record rec({8, 8, 8});
        rec.fb.save_mode = c.save_mode;
        EXPECT_EQ(kvid_save_mem(&rec.fb), 1);
        EXPECT_EQ(rec.fb.data_was, nullptr);
        CaptureStderr();
        EXPECT_EQ(c.restore(&rec.fb), 0);
        EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: fb->data_was NEVER SAVED!\n");
    }
    // A second restore after a successful one; and a record not initialised.
    Record rec({8, 8, 8});
    rec.fb.save_mode = 0;
    kvid_save_mem(&rec.fb);
    EXPECT_EQ(kvid_restore_mem(&rec.fb), 1);
    CaptureStderr();
    EXPECT_EQ(kvid_restore_mem(&rec.fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: fb->data_was NEVER SAVED!\n");
    kvid_save_mem(&rec.fb);
    rec.fb.initialized = 0;
    // Refused without a message, unlike the restore that follows, which prints the same text as
    // for a missing copy.
    EXPECT_EQ(kvid_save_mem(&rec.fb), 0);
    CaptureStderr();
    EXPECT_EQ(kvid_restore_screen(&rec.fb), 0);
    EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: fb->data_was NEVER SAVED!\n");
    // Set back because the save made before the flag was cleared still has to be given up by the
    // destructor's restore.
    rec.fb.initialized = 1;
}

// Expected contents after clearing yres rows of row_bytes from the given
// first virtual row and column, against the original pattern.
std::vector<uint8_t> expect_cleared(Record &rec, uint64_t row0, uint64_t col0) {
    const kvid &fb = rec.fb;
    // Starts from the present contents, so callers must ask for the expected bytes before they run
    // the clear.
    std::vector<uint8_t> want(rec.bytes(), rec.bytes() + rec.size());
    uint64_t len = bytes_of(fb.var.xres, fb.var.bits_per_pixel);
    // Rows past the virtual height are left out. The sums are 64-bit, so a large first row does
    // not wrap round.
    for (uint64_t y = 0; y < fb.var.yres && row0 + y < fb.var.yres_virtual; ++y) {
        // Each row start is rounded down on its own instead of adding a fixed row size. For the
        // 4-bit geometry, rows 5, 6 and 7 start at bytes 52, 63 and 73, and with 10 bytes cleared
        // in each, byte 62 keeps its value while 72 does not.
        uint64_t start = bytes_of((row0 + y) * fb.var.xres_virtual, fb.var.bits_per_pixel) +
                         bytes_of(col0, fb.var.bits_per_pixel);
        // Only the visible width is cleared. In the 8-bit geometry the first row covers bytes 162
        // to 177, so 160, 161, 178 and 179 must survive.
        for (uint64_t i = start; i < start + len && i < want.size(); ++i) want[i] = 0;
    }
    return want;
}

TEST(Clear, VisiblePagePerDepth) {
    for (const Geometry &g : kGeometries) {
        Record rec(g);
        std::vector<uint8_t> want = expect_cleared(rec, g.yoffset, g.xoffset);
        EXPECT_EQ(kvid_clear_screen(&rec.fb), 1);
        EXPECT_EQ(std::vector<uint8_t>(rec.bytes(), rec.bytes() + rec.size()), want) << describe(g);
        EXPECT_TRUE(rec.guard_intact()) << describe(g);
    }
    // 1 bit, 100 pixels: 12 bytes per row; the last 4 pixels keep their value.
    // (Rows of 104 pixels, so the next row starts at the following byte.)
    Record rec({1, 100, 3, 104, 3});
    kvid_clear_screen(&rec.fb);
    for (unsigned y = 0; y < 3; ++y) {
        const uint8_t *row = rec.fb.screen[y];
        for (unsigned i = 0; i < 12; ++i) ASSERT_EQ(row[i], 0) << y << " " << i;
        // Rows are 104 / 8 = 13 bytes apart, so these are bytes 12, 25 and 38 of the memory. Each
        // holds pixels 96 to 99 and the four pixels beyond the visible width.
        EXPECT_EQ(row[12], Record::pattern(13 * y + 12)) << y;
    }
}

TEST(Clear, OffScreenPage) {
    for (const Geometry &g : kGeometries) {
        Geometry two = g;
        // With the visible page at row 0, the off-screen page starts right after it, at row yres.
        two.yoffset = 0;
        // Two pages and one spare row. The spare row belongs to neither page and must keep its
        // pattern, which shows a clear that runs on to the end of the memory.
        two.yres_virtual = 2 * g.yres + 1;
        Record rec(two);
        kvid_make_off_screen_matrix(&rec.fb);
        kvid_find_off_screen(&rec.fb);
        std::vector<uint8_t> want = expect_cleared(rec, g.yres, two.xoffset);
        EXPECT_EQ(kvid_clear_off_screen(&rec.fb), 1);
        EXPECT_EQ(std::vector<uint8_t>(rec.bytes(), rec.bytes() + rec.size()), want) << describe(two);
    }
}

TEST(Clear, NoOffScreenPageWritesNothing) {
    for (const Geometry &g : kGeometries) {
        Record rec(g);
        // The table is made but kvid_find_off_screen is not called, unlike in OffScreenPage, so
        // the record has no off-screen page to clear.
        kvid_make_off_screen_matrix(&rec.fb);
        EXPECT_EQ(kvid_clear_off_screen(&rec.fb), 0) << describe(g);
        // Swapped with the missing page, the visible page is gone in turn.
        kvid_swap_screens(&rec.fb);
        EXPECT_EQ(kvid_clear_screen(&rec.fb), 0) << describe(g);
        for (size_t i = 0; i < rec.size(); ++i) ASSERT_EQ(rec.bytes()[i], Record::pattern(i)) << describe(g);
        // Swaps back so that the record is destroyed with its pages as the constructor set them.
        kvid_swap_screens(&rec.fb);
    }
}

TEST(Clear, AtOffsets) {
    for (const Geometry &g : kGeometries) {
        Geometry two = g;
        two.yres_virtual = 2 * g.yres;
        // The mode's own offsets are 0, so the arguments of the call are the only thing that moves
        // the cleared area.
        two.xoffset = two.yoffset = 0;
        Record rec(two);
        // The second page exactly.
        std::vector<uint8_t> want = expect_cleared(rec, g.yres, 0);
        EXPECT_EQ(kvid_clear_screen_at_offsets(&rec.fb, 0, g.yres), 1);
        EXPECT_EQ(std::vector<uint8_t>(rec.bytes(), rec.bytes() + rec.size()), want) << describe(two);
    }
    // Areas reaching past the memory stop at its end.
    struct Case {
        // The last pair would wrap round to a small offset in 32-bit arithmetic. The pair 0, 5
        // runs over in the smallest mode: rows 5 to 7 of an area with 6 rows, where row 6 would
        // already start at byte 192, the end of the memory. The call still returns 1.
        unsigned xo, yo;
    } far[] = {{0, 5}, {9, 7}, {0, 100000}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Geometry &g : kGeometries) {
        for (const Case &c : far) {
            Record rec(g);
            EXPECT_EQ(kvid_clear_screen_at_offsets(&rec.fb, c.xo, c.yo), 1);
            EXPECT_TRUE(rec.guard_intact()) << describe(g) << " at " << c.xo << "," << c.yo;
        }
    }
}

TEST(Clear, WholeMemory) {
    // 264 bytes of virtual area and 37 more make 301, which is not a multiple of 2 or 4. The clear
    // must reach the extra bytes and also the odd one at the end.
    Record rec({24, 10, 4, 11, 8, 1, 4, 37});
    EXPECT_EQ(kvid_clear_mem(&rec.fb), 1);
    for (size_t i = 0; i < rec.size(); ++i) ASSERT_EQ(rec.bytes()[i], 0) << i;
    EXPECT_TRUE(rec.guard_intact());
}

TEST(Clear, UnsupportedDepthEndsTheProcess) {
    // Lambdas that capture nothing convert to plain function pointers, so an operation with more
    // arguments fits the same table.
    struct Case {
        const char *name;
        int (*op)(kvid *);
    } cases[] = {
        {"kvid_clear_screen", kvid_clear_screen},
        {"kvid_clear_off_screen", kvid_clear_off_screen},
        {"kvid_clear_screen_at_offsets", [](kvid *fb) { return kvid_clear_screen_at_offsets(fb, 0, 0); }},
    };
    for (const Case &c : cases) {
        for (uint32_t bpp : {0u, 12u}) {
            Record rec({bpp, 8, 8});
            // The call runs in a child process, so this process goes on to the next case with its
            // record unchanged. The empty pattern accepts whatever is printed. No off-screen page
            // was made here, yet kvid_clear_off_screen exits instead of returning 0: the depth is
            // judged first.
            EXPECT_EXIT(c.op(&rec.fb), testing::ExitedWithCode(77), "") << c.name << " " << bpp;
        }
    }
    // The whole-memory clear does not depend on the depth.
    Record rec({12, 8, 8});
    EXPECT_EQ(kvid_clear_mem(&rec.fb), 1);
    EXPECT_EQ(rec.bytes()[0], 0);
}

TEST(NotInitialized, RefusalsNameTheOperation) {
    // The name is part of the expected text, so it must match the function exactly. The flag tells
    // the operations that print a message from those that refuse silently.
    struct Case {
        const char *name;
        int (*op)(kvid *);
        bool message;
    } cases[] = {
        {"kvid_clear_mem", kvid_clear_mem, true},
        {"kvid_clear_screen", kvid_clear_screen, true},
        {"kvid_clear_off_screen", kvid_clear_off_screen, true},
        {"kvid_clear_screen_at_offsets", [](kvid *fb) { return kvid_clear_screen_at_offsets(fb, 0, 0); }, true},
        {"kvid_dump_fb_fix_screeninfo", kvid_dump_fb_fix_screeninfo, true},
        {"kvid_binfile_screen_map", [](kvid *fb) { return kvid_binfile_screen_map(fb, "/tmp/kvid_never_written"); },
         true},
        {"kvid_binfile_mem_map", [](kvid *fb) { return kvid_binfile_mem_map(fb, "/tmp/kvid_never_written"); }, true},
        {"kvid_dump_fb_var_screeninfo", kvid_dump_fb_var_screeninfo, false},
        {"kvid_dump", kvid_dump, false},
        {"kvid_dump_screen_map", kvid_dump_screen_map, false},
        {"kvid_dump_virtual_map", kvid_dump_virtual_map, false},
        {"kvid_save_mem", kvid_save_mem, false},
    };
    for (const Case &c : cases) {
        Record rec({12, 8, 8});  // an unsupported depth must not matter here
        // Cleared only after the constructor has built its tables, so everything but the flag is
        // in order and the flag alone must cause the refusal.
        rec.fb.initialized = 0;
        CaptureStderr();
        EXPECT_EQ(c.op(&rec.fb), 0) << c.name;
        std::string want = c.message ? std::string("kvid ERROR: (") + c.name + ") FB NOT INITIALIZED\n" : "";
        EXPECT_EQ(GetCapturedStderr(), want);
        for (size_t i = 0; i < rec.size(); ++i) ASSERT_EQ(rec.bytes()[i], Record::pattern(i)) << c.name;
        rec.fb.initialized = 1;
    }
    // Both file operations were given this path. The refusal has to come before the file is
    // opened, since opening it for writing would create it.
    EXPECT_NE(access("/tmp/kvid_never_written", F_OK), 0);
    // The diagnostics print nothing on an initialised record.
    Record rec({8, 8, 8});
    CaptureStderr();
    testing::internal::CaptureStdout();
    for (int (*op)(kvid *) : {kvid_dump_fb_fix_screeninfo, kvid_dump_fb_var_screeninfo, kvid_dump,
                              kvid_dump_screen_map, kvid_dump_virtual_map})
        EXPECT_EQ(op(&rec.fb), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

class DumpFile : public testing::Test {
 protected:
    // Reads the file again on each call, so it reflects the latest dump.
    std::vector<uint8_t> contents() const { return kvid_test::read_file(path_); }
    // Leaves an older, longer file in place of the dump. If it is not truncated, bytes of 0xEE
    // remain at the end, and as an even value they cannot be mistaken for the pattern.
    void write_old(size_t len) { kvid_test::write_file(path_, std::vector<uint8_t>(len, 0xEE)); }
    kvid_test::TempDir dir_;
    // Has to stay below dir_, because members are initialised in the order they are declared and
    // this one asks dir_ for the name.
    std::string path_ = dir_.file("dump.bin");
};

TEST_F(DumpFile, MemoryMapIsTheWholeMemoryAndTruncates) {
    Record rec({8, 10, 10});  // 100 bytes
    write_old(500);
    EXPECT_EQ(kvid_binfile_mem_map(&rec.fb, path_.c_str()), 1);
    EXPECT_EQ(contents(), std::vector<uint8_t>(rec.bytes(), rec.bytes() + 100));

    // Permission bits given to open apply only when the file is created, so the old file has to go
    // before the mode can be checked.
    unlink(path_.c_str());
    // The process umask would remove bits from the requested mode. It is put back before the
    // assertions, one of which can leave the test early.
    mode_t old_umask = umask(0);
    EXPECT_EQ(kvid_binfile_mem_map(&rec.fb, path_.c_str()), 1);
    umask(old_umask);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
}

TEST_F(DumpFile, ScreenMapIsTheVisibleRowsWorthOfBytes) {
    for (const Geometry &g : kGeometries) {
        Record rec(g);
        write_old(5000);
        EXPECT_EQ(kvid_binfile_screen_map(&rec.fb, path_.c_str()), 1);
        uint64_t start = rec.first_visible();
        // The dump is one unbroken run of bytes, not row by row. In the 8-bit geometry it takes 16
        // * 8 = 128 bytes from 162 to 289, including the 4 hidden bytes of each row, and so ends
        // before the last visible rows.
        uint64_t len = bytes_of(g.xres, g.bpp) * g.yres;
        if (start + len > rec.size()) len = rec.size() - start;
        EXPECT_EQ(contents(), std::vector<uint8_t>(rec.bytes() + start, rec.bytes() + start + len)) << describe(g);
    }
    // At 8 bits with rows of xres pixels it is exactly the visible screen.
    Record rec({8, 16, 8, 16, 16, 0, 8});
    EXPECT_EQ(kvid_binfile_screen_map(&rec.fb, path_.c_str()), 1);
    EXPECT_EQ(contents(), std::vector<uint8_t>(rec.bytes() + 128, rec.bytes() + 256));
}

TEST_F(DumpFile, ScreenMapStopsAtTheEndOfMemory) {
    // A row offset past the last page (the device accepted it, or the mode
    // changed): the rows reach past the memory and the dump ends with it.
    for (uint32_t bpp : {1u, 8u, 16u, 24u, 32u}) {
        // The memory has 8 rows and the screen starts at row 6, so only 2 of its 4 rows exist. At
        // 8 bits the dump holds bytes 96 to 127, 32 bytes instead of 64.
        Record rec({bpp, 16, 4, 16, 8, 0, 6});
        EXPECT_EQ(kvid_binfile_screen_map(&rec.fb, path_.c_str()), 1);
        uint64_t start = rec.first_visible();
        EXPECT_EQ(contents(), std::vector<uint8_t>(rec.bytes() + start, rec.bytes() + rec.size())) << bpp;
    }
}

TEST_F(DumpFile, OpenFailure) {
    Record rec({8, 4, 4});
    std::string missing = dir_.file("no/such/file");
    for (int (*op)(kvid *, const char *) : {kvid_binfile_mem_map, kvid_binfile_screen_map}) {
        CaptureStderr();
        EXPECT_EQ(op(&rec.fb, missing.c_str()), 0);
        // The line break before the colon is expected: the message ends with one, and the system's
        // error text is added after it in the style of perror.
        EXPECT_EQ(GetCapturedStderr(), "kvid ERROR: opening output file failed\n: No such file or directory\n");
    }
}

TEST(Random, RangesAndShape) {
    // A fixed seed gives the same series in each run, so the statistical limits below do not fail
    // by chance now and then.
    srand(12345);
    int near_zero = 0;
    // Both start outside the possible range, so the first sample replaces them.
    float lowest = 2, highest = -2;
    constexpr int kSamples = 200000;
    for (int i = 0; i < kSamples; ++i) {
        float u = kvid_random_01();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
        float d = kvid_random_neg_to_pos_1();
        ASSERT_GE(d, -1.0f);
        ASSERT_LE(d, 1.0f);
        if (d > -0.5f && d < 0.5f) ++near_zero;
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
    }
    // A difference of two uniform values: three quarters within 0.5 of 0.
    EXPECT_NEAR(near_zero / double(kSamples), 0.75, 0.01);
    // A difference below -0.9 has probability 0.1 * 0.1 / 2 = 0.005, about 1000 of the samples, so
    // a correct generator gets there with ease.
    EXPECT_LT(lowest, -0.9f);
    EXPECT_GT(highest, 0.9f);
    // The largest values of rand() become exactly 1.0.
    EXPECT_EQ(static_cast<float>(RAND_MAX) * 4.656613e-10f, 1.0f);
}

}  // namespace
