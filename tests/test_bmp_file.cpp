// BMP files: the exact bytes written, loading and saving round trips, files
// with fields that disagree or lie, and files exchanged with ImageMagick and
// Pillow.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"
#include "screen_pixels.h"

namespace {

using kvid_test::Bytes;
using kvid_test::Command;
using kvid_test::convert_rgb;
using kvid_test::kPython;
using kvid_test::pillow_rgb;
using kvid_test::run;
using kvid_test::Header;
using kvid_test::put16;
using kvid_test::put32;
using kvid_test::read_file;
using kvid_test::TempDir;
using kvid_test::write_file;

// A picture with a different value at every pixel and a palette of distinct
// colours, so that a moved row, column or entry shows.
bmp pattern(int width, int height, int bpp) {
    // The bitmap starts blank and bmp_init sizes it. The caller owns the result and must release
    // it with bmp_free.
    bmp b = kvid_test::blank_bmp();
    bmp_init(&b, width, height, bpp);
    // Depths without a palette skip this. Entry i is i * 0x3B1D07 + 0x102030 cut to 24 bits, so
    // entry 0 is 0x102030 and entry 1 is 0x4B3D37. The colours go in before
    // bmp_find_black_gray_white runs, because the round trip test compares black, white and gray
    // with what a load finds in the same palette.
    if (b.palette)
        for (uint32_t i = 0; i < b.colors_used; i++) b.palette[i] = (i * 0x3B1D07u + 0x102030u) & 0xFFFFFF;
    bmp_find_black_gray_white(&b);
    // The multiplier is odd, so a step of one column or one row changes even the lowest bit, and
    // shifts show at 1 bit per pixel too. In row 0, x = 0 gives 3 * 0x2F1B7 = 0x8D525 and x = 1
    // gives 0xBC6DC.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) b.put_pixel(&b, x, y, 0x2F1B7u * static_cast<uint32_t>(x + 17 * y + 3));
    return b;
}

// Counts the entries of /proc/self/fd. The count takes in "." and "..", and the descriptor opendir
// itself holds, so it is no exact number of open files. Two calls can still be compared, since
// both carry the same excess. The result is 0 when the directory can't be opened.
size_t open_descriptors() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// Draws each small picture, saves it and compares the whole file byte by byte with one put
// together by hand. Both sides of a change to the format, header arithmetic and row packing,
// therefore have to be altered here as well.
TEST(BmpFileLayout, ExactBytesWritten) {
    struct Case {
        const char *what;
        int width, height, bpp;
        std::function<void(bmp &)> draw;
        Bytes expected;  // the whole file
    };
    // Sets the fields that differ between the cases and leaves the others at the defaults of
    // Header. The one `colors` argument fills both colour counts.
    auto header = [](uint32_t file_size, uint32_t offset, int w, int h, int bpp, uint32_t image, uint32_t colors) {
        Header hd;
        hd.file_size = file_size;
        hd.image_offset = offset;
        hd.width = w;
        hd.height = h;
        hd.bpp = static_cast<uint16_t>(bpp);
        hd.image_size = image;
        hd.colors_used = hd.colors_important = colors;
        return hd.bytes();
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The expected sizes follow from rows padded to 4 bytes and palette entries of 4 bytes. At 8
    // bits and 5 wide, the pixels start at 54 + 256 * 4 = 1078, the one row takes 8 bytes, and the
    // file is 1086 bytes long. At 4 bits they start at 54 + 16 * 4 = 118, and two rows of 4 bytes
    // end at 126.
    const Case cases[] = {
        {"24 bits, 1 x 2", 1, 2, 24,
         [](bmp &b) {
             // Row 0 is stored first and a pixel is written blue, green, red. 0x112233 becomes 33
             // 22 11 and one zero byte fills the row to 4.
             b.put_pixel(&b, 0, 0, 0x112233);
             b.put_pixel(&b, 0, 1, 0xAABBCC);
         },
         cat({header(62, 54, 1, 2, 24, 8, 0), {0x33, 0x22, 0x11, 0, 0xCC, 0xBB, 0xAA, 0}})},
        {"1 bit, 12 wide", 12, 1, 1,
         [](bmp &b) {
             // A palette entry is written in the same order with a zero fourth byte, so 0x010203
             // appears as 03 02 01 00.
             b.palette[0] = 0x010203;
             b.palette[1] = 0xFFFEFD;
             // The leftmost pixel is the highest bit. x = 0 sets 0x80 in the first byte; x = 8 and
             // x = 11 set 0x80 and 0x10 in the second, which makes 0x90. Two padding bytes follow.
             for (int x : {0, 8, 11}) b.put_pixel(&b, x, 0, 1);
         },
         cat({header(66, 62, 12, 1, 1, 4, 2), {0x03, 0x02, 0x01, 0, 0xFD, 0xFE, 0xFF, 0}, {0x80, 0x90, 0, 0}})},
        {"4 bits, 3 wide", 3, 2, 4,
         [](bmp &b) {
             // The left pixel of a pair takes the high four bits: 1 and 2 pack into 0x12, and the
             // lone 3 into 0x30. In the next row 0xF at x = 2 gives 00 F0.
             b.put_pixel(&b, 0, 0, 1);
             b.put_pixel(&b, 1, 0, 2);
             b.put_pixel(&b, 2, 0, 3);
             b.put_pixel(&b, 2, 1, 0xF);
         },
         cat({header(126, 118, 3, 2, 4, 8, 16), Bytes(64, 0), {0x12, 0x30, 0, 0, 0x00, 0xF0, 0, 0}})},
        {"8 bits, 5 wide", 5, 1, 8, [](bmp &b) { b.put_pixel(&b, 4, 0, 0x99); },
         cat({header(1086, 1078, 5, 1, 8, 8, 256), Bytes(1024, 0), {0, 0, 0, 0, 0x99, 0, 0, 0}})},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bmp b = kvid_test::blank_bmp();
        // The expected files hold zeros for palette entries and pixels that no case sets, so the
        // test also relies on bmp_init giving cleared storage.
        bmp_init(&b, c.width, c.height, c.bpp);
        c.draw(b);
        EXPECT_EQ(bmp_save_as(&b, dir.file("out.bmp").c_str()), 1);
        EXPECT_EQ(read_file(dir.file("out.bmp")), c.expected);
        bmp_free(&b);
    }
}

// Saves a pattern, loads it into a fresh bitmap and compares the derived fields, the palette and
// the pixels. It covers the depths that bmp_save_as writes; 16 and 32 bits are refused there and
// are tested from files built by hand.
TEST(BmpFileRoundTrip, SavedFilesLoadWithTheSamePicture) {
    TempDir dir;
    for (int bpp : {1, 4, 8, 24}) {
        // The widths fall on both sides of byte and padding limits. At 1 bit, 7 and 8 pixels fit
        // one byte, 13 need two, and 33 need five, which are padded to 8. At 24 bits a width of 8
        // gives 24 bytes and no padding, while 7 gives 21 bytes and three of padding.
        for (int width : {1, 7, 8, 13, 33}) {
            SCOPED_TRACE(testing::Message() << bpp << " bits, width " << width);
            bmp out = pattern(width, 5, bpp);
            const std::string path = dir.file("rt.bmp");
            ASSERT_EQ(bmp_save_as(&out, path.c_str()), 1);
            EXPECT_EQ(read_file(path).size(), out.file_size);
            bmp in = kvid_test::blank_bmp();
            // A stale value, so that the comparison of gray below passes only if the load sets the
            // field itself.
            in.gray = 1234;
            ASSERT_EQ(bmp_from_file(&in, path.c_str()), 1);
            EXPECT_EQ(in.width, out.width);
            EXPECT_EQ(in.height, out.height);
            EXPECT_EQ(in.bpp, out.bpp);
            EXPECT_EQ(in.image_size, out.image_size);
            EXPECT_EQ(in.palette_size, out.palette_size);
            EXPECT_EQ(in.bytes_per_line, out.bytes_per_line);
            EXPECT_EQ(in.colors_used, out.colors_used);
            EXPECT_EQ(in.black, out.black);
            EXPECT_EQ(in.white, out.white);
            EXPECT_EQ(in.gray, out.gray);
            EXPECT_EQ(in.get_pixel, out.get_pixel);
            // The palette lies in the first palette_size bytes of the storage. A 24-bit picture
            // has its pixels at offset 54 and no palette, so there the comparison covers zero
            // bytes.
            EXPECT_EQ(memcmp(in.data, out.data, static_cast<size_t>(out.palette_size)), 0);
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < width; x++)
                    ASSERT_EQ(in.get_pixel(&in, x, y), out.get_pixel(&out, x, y)) << x << "," << y;
            bmp_free(&in);
            bmp_free(&out);
        }
    }
}

TEST(BmpFileWrite, TruncatesAndKeepsPermissionBits) {
    TempDir dir;
    const std::string path = dir.file("over.bmp");
    // Much longer than the 54 + 2 * 12 = 78 bytes of the new picture, so old bytes left behind the
    // end would show in the size.
    write_file(path, Bytes(5000, 0xEE));
    bmp b = pattern(3, 2, 24);
    // With an empty mask the file gets the creation mode unchanged, which is checked as 0766
    // below. Under mask 022 the same mode becomes 0744.
    const mode_t old = umask(0);
    EXPECT_EQ(bmp_save_as(&b, dir.file("fresh.bmp").c_str()), 1);
    umask(022);
    EXPECT_EQ(bmp_save_as(&b, dir.file("masked.bmp").c_str()), 1);
    // The mask belongs to the whole process, so it is put back before the test goes on and other
    // tests create files.
    umask(old);
    EXPECT_EQ(bmp_save_as(&b, path.c_str()), 1);
    const Bytes bytes = read_file(path);
    EXPECT_EQ(bytes.size(), b.file_size);
    EXPECT_EQ(bytes, read_file(dir.file("fresh.bmp")));
    struct stat st;
    ASSERT_EQ(stat(dir.file("fresh.bmp").c_str(), &st), 0);
    // 07777 keeps the permission bits with set-id and sticky bits, and drops the file type that
    // st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0766u);
    ASSERT_EQ(stat(dir.file("masked.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    bmp_free(&b);
}

// Files in a directory, besides those named: what a save left behind.
using kvid_test::entries;

// A picture that can't be written is refused before the target is touched. Each case saves once
// over an existing file and once to a new name; the first must keep its bytes and the second must
// not appear.
TEST(BmpFileWrite, RefusedSavesLeaveTheFileAlone) {
    // `make` turns a blank bitmap into one that bmp_save_as refuses, and `reason` is the tail of
    // the message it must print.
    struct Case {
        const char *what;
        std::function<void(bmp &)> make;
        const char *reason;
    } cases[] = {
        {"16 bits", [](bmp &b) { b = pattern(3, 2, 16); }, "16-bit pictures are not written"},
        {"32 bits", [](bmp &b) { b = pattern(3, 2, 32); }, "32-bit pictures are not written"},
        {"another header size", [](bmp &b) { b = pattern(3, 2, 8); b.header_size = 108; }, "header size 108"},
        {"no storage", [](bmp &b) { b = pattern(3, 2, 8); bmp_free(&b); }, "no picture"},
        {"no rows", [](bmp &b) { bmp_init(&b, 10, 0, 8); }, "height 0"},
        {"no columns", [](bmp &b) { bmp_init(&b, 0, 10, 24); }, "width 0"},
    };
    TempDir dir;
    const std::string old = dir.file("old.bmp"), fresh = dir.file("fresh.bmp");
    const Bytes good(300, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(old, good);
        bmp b = kvid_test::blank_bmp();
        c.make(b);
        // One capture covers both saves. The expected text has a newline in front of each message
        // and none at its end, which is how the two join.
        testing::internal::CaptureStderr();
        EXPECT_EQ(bmp_save_as(&b, old.c_str()), 0);
        EXPECT_EQ(bmp_save_as(&b, fresh.c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nkvid ERROR: (bmp_save_as) " + old + ": " + c.reason +
                                                              "\nkvid ERROR: (bmp_save_as) " + fresh + ": " + c.reason);
        EXPECT_EQ(read_file(old), good);
        // The directory listing would also reveal a temporary file that a refused save had left.
        EXPECT_EQ(entries(dir.file("")), std::vector<std::string>{"old.bmp"});
        // The "no storage" case has already freed its bitmap, so this is a second bmp_free on the
        // same object and has to be harmless.
        bmp_free(&b);
    }
}

// A save that fails part way (here: the file-size limit, in a child) leaves
// the file it was to replace as it was, and no file of its own.
TEST(BmpFileWrite, FailedSavesLeaveTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("pic.bmp");
    // The small picture makes a file of 54 + 4 * 12 = 102 bytes. The big one needs 54 + 100 * 600
    // = 60054, so it runs into the 4096-byte limit set below after part of it could be written.
    bmp small = pattern(4, 4, 24), big = pattern(200, 100, 24);
    ASSERT_EQ(bmp_save_as(&small, path.c_str()), 1);
    const Bytes good = read_file(path);
    // The limit is set in a child because a lowered hard limit can't be raised again by an
    // ordinary process, and it would hamper the tests that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ ends the process. Once it is ignored, the write that crosses the
        // limit fails with EFBIG instead, which is the "File too large" in the expected message.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        testing::internal::CaptureStderr();
        const int result = bmp_save_as(&big, path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string want = "\nkvid ERROR: (bmp_save_as) " + path +
                                 ": could not be written in whole (File too large); the file is left as it was";
        // _exit ends the child here, without returning into the test runner or destroying `dir`,
        // whose files the parent still checks. The outcome travels in the exit status, since a
        // failed expectation in the child would not reach the parent.
        _exit(result == 0 && err == want ? 0 : 1);
    }
    const int status = kvid_test::wait_child(child);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "result or message";
    EXPECT_EQ(read_file(path), good);
    EXPECT_EQ(entries(dir.file("")), std::vector<std::string>{"pic.bmp"});
    bmp_free(&small);
    bmp_free(&big);
}

// What a file opened with O_TRUNC would keep: an existing file's mode, a
// symbolic link as a link to the file it leads to; a device is written in place.
TEST(BmpFileWrite, ReplacedFilesKeepModeAndLinks) {
    TempDir dir;
    bmp b = pattern(5, 3, 8);
    const std::string file = dir.file("target.bmp"), link = dir.file("link.bmp");
    write_file(file, Bytes(4000, 1));
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // The link target is relative, so it is resolved from the directory of the link and not from
    // the working directory of the test.
    ASSERT_EQ(symlink("target.bmp", link.c_str()), 0);
    ASSERT_EQ(bmp_save_as(&b, link.c_str()), 1);
    struct stat st;
    // lstat looks at the link itself, while the stat below follows it. Together they show that the
    // link survived and that the file behind it got the new contents with its old mode.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(static_cast<uint32_t>(st.st_size), b.file_size);
    bmp c = kvid_test::blank_bmp();
    ASSERT_EQ(bmp_from_file(&c, file.c_str()), 1);
    EXPECT_EQ(c.get_pixel(&c, 4, 2), b.get_pixel(&b, 4, 2));
    // Two names and no third: the save went through the link and left no helper file beside it.
    EXPECT_EQ(entries(dir.file("")), (std::vector<std::string>{"link.bmp", "target.bmp"}));
    // Putting a new file in place of /dev/null would turn the device into a regular file, so the
    // type is checked after the save.
    EXPECT_EQ(bmp_save_as(&b, "/dev/null"), 1);
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    bmp_free(&c);
    bmp_free(&b);
}

// Calls the writing steps one at a time, as a program may do without bmp_save_as. They report
// through their return value, leave the descriptor open for the caller to close, and don't make
// the checks that bmp_save_as makes first.
TEST(BmpFileWrite, StepResults) {
    TempDir dir;
    bmp b = pattern(4, 2, 8);
    // Descriptor 0 was not supplied by bmp_open_for_write, and the header step has to return 0 for
    // it.
    b.fd = 0;
    EXPECT_EQ(bmp_write_file_header(&b), 0);
    // Nothing to write from: no storage.
    bmp none = kvid_test::blank_bmp();
    // The sizes are filled in by hand, so there is something to write on paper and the two
    // refusals below can be put down to the missing storage.
    none.bpp = 8;
    none.palette_size = 1024;
    none.image_size = 16;
    ASSERT_EQ(bmp_open_for_write(&none, dir.file("none.bmp").c_str()), 1);
    EXPECT_EQ(bmp_write_palette(&none), 0);
    EXPECT_EQ(bmp_write_image(&none), 0);
    close(none.fd);
    EXPECT_EQ(read_file(dir.file("none.bmp")).size(), 0u);
    // The single steps still write what they are given: a 16-bit header alone.
    bmp wide = pattern(3, 2, 16);
    ASSERT_EQ(bmp_open_for_write(&wide, dir.file("wide.bmp").c_str()), 1);
    EXPECT_EQ(bmp_write_file_header(&wide), 1);
    // The image step returns 0 for a 16-bit picture even though it has storage, so the file stays
    // at the 54 bytes of the header.
    EXPECT_EQ(bmp_write_image(&wide), 0);
    close(wide.fd);
    EXPECT_EQ(read_file(dir.file("wide.bmp")).size(), 54u);
    bmp_free(&wide);
    bmp_free(&b);
}

// perror adds ": ", the system's text and a newline to the message. That is why these expected
// strings end in a newline, unlike the refusals of bmp_save_as.
TEST(BmpFileOpen, FailuresReportThroughPerror) {
    TempDir dir;
    bmp b = kvid_test::blank_bmp();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_open_for_read(&b, dir.file("missing.bmp").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: opening bmp file for reading failed: No such file or directory\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_open_for_write(&b, dir.file("no/such/dir.bmp").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: opening bmp file for writing failed: No such file or directory\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(bmp_from_file(&b, dir.file("missing.bmp").c_str()), 0);
    // A picture that could be written, so that bmp_save_as gets as far as opening the file. It and
    // bmp_from_file must pass on the message of the opening step once, with nothing added.
    bmp picture = pattern(2, 2, 8);
    EXPECT_EQ(bmp_save_as(&picture, dir.file("no/such/dir.bmp").c_str()), 0);
    bmp_free(&picture);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nkvid ERROR: opening bmp file for reading failed: No such file or directory\n"
              "\nkvid ERROR: opening bmp file for writing failed: No such file or directory\n");
    EXPECT_EQ(b.data, nullptr);
}

// The header step copies the fields without judging them, even a wrong signature, a header size of
// 7 and a negative height. Checking is left to the caller, so a program that runs the steps itself
// has to look at the values before it uses them.
TEST(BmpFileRead, HeaderFieldsAsTheyStand) {
    TempDir dir;
    Header h;
    h.magic[0] = 'X';
    h.magic[1] = 'Y';
    h.file_size = 0x01020304;
    h.reserved = 0xDEADBEEF;
    h.image_offset = 50;
    h.header_size = 7;
    h.width = 10;
    h.height = -3;
    h.planes = 9;
    h.bpp = 4;
    h.compression = 2;
    h.image_size = 77;
    h.xppm = -5;
    h.yppm = 6;
    h.colors_used = 3;
    h.colors_important = 4;
    write_file(dir.file("h.bmp"), h.bytes());
    bmp b = kvid_test::blank_bmp();
    // Values set beforehand show what the step resets: black and white return to 0, while gray
    // keeps its 42.
    b.gray = 42;
    b.white = b.black = 9;
    ASSERT_EQ(bmp_open_for_read(&b, dir.file("h.bmp").c_str()), 1);
    EXPECT_EQ(bmp_read_file_header(&b), 1);
    close(b.fd);
    EXPECT_EQ(b.magic[0], 'X');
    EXPECT_EQ(b.magic[1], 'Y');
    EXPECT_EQ(b.file_size, 0x01020304u);
    EXPECT_EQ(b.reserved, 0xDEADBEEFu);
    EXPECT_EQ(b.image_offset, 50u);
    EXPECT_EQ(b.header_size, 7u);
    EXPECT_EQ(b.width, 10);
    EXPECT_EQ(b.height, -3);
    EXPECT_EQ(b.planes, 9);
    EXPECT_EQ(b.bpp, 4);
    EXPECT_EQ(b.compression, 2u);
    EXPECT_EQ(b.image_size, 77u);
    EXPECT_EQ(b.xppm, -5);
    EXPECT_EQ(b.yppm, 6);
    EXPECT_EQ(b.colors_used, 3u);
    EXPECT_EQ(b.colors_important, 4u);
    // Derived from the header: 10 pixels of 4 bits are 40 bits, or 5 bytes, padded to 8.
    EXPECT_EQ(b.bytes_per_line, 8);
    // palette_size is image_offset - 54 and is signed, so an offset of 50 gives -4. A caller must
    // rule out negative values before using it as a length.
    EXPECT_EQ(b.palette_size, -4);
    EXPECT_EQ(b.black, 0u);
    EXPECT_EQ(b.white, 0u);
    EXPECT_EQ(b.gray, 42u);
    EXPECT_EQ(b.data, nullptr);
}

// The two signature bytes are kept in magic but do not decide whether a file loads.
TEST(BmpFileRead, NotBmAtTheStartStillLoads) {
    TempDir dir;
    bmp out = pattern(5, 3, 24);
    ASSERT_EQ(bmp_save_as(&out, dir.file("a.bmp").c_str()), 1);
    Bytes bytes = read_file(dir.file("a.bmp"));
    bytes[0] = 'Q';
    bytes[1] = '7';
    write_file(dir.file("a.bmp"), bytes);
    bmp in = kvid_test::blank_bmp();
    EXPECT_EQ(bmp_from_file(&in, dir.file("a.bmp").c_str()), 1);
    EXPECT_EQ(in.magic[0], 'Q');
    EXPECT_EQ(in.get_pixel(&in, 4, 2), out.get_pixel(&out, 4, 2));
    bmp_free(&in);
    bmp_free(&out);
}

TEST(BmpFileRead, ThirtyTwoBitFilesLoadWithTheirFourthByte) {
    TempDir dir;
    Header h;
    h.bpp = 32;
    // Two pixels of 4 bytes fill a row without padding, so the four values below are pixels (0,0),
    // (1,0), (0,1) and (1,1), with the bottom row first.
    h.width = 2;
    h.height = 2;
    h.image_size = 16;
    Bytes bytes = h.bytes();
    for (uint32_t v : {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u}) put32(bytes, v);
    write_file(dir.file("32.bmp"), bytes);
    bmp b = kvid_test::blank_bmp();
    ASSERT_EQ(bmp_from_file(&b, dir.file("32.bmp").c_str()), 1);
    EXPECT_EQ(b.bpp, 32);
    EXPECT_EQ(b.get_pixel(&b, 1, 0), 0x55667788u);
    EXPECT_EQ(b.get_pixel(&b, 0, 1), 0x99AABBCCu);
    // Pixel (1,1) is 0xDDEEFF00. Red is taken from bits 16 to 23, so the fourth byte 0xDD must not
    // leak into it.
    EXPECT_EQ(b.r_from_rgb(b.get_pixel(&b, 1, 1)), 0xEE);
    EXPECT_EQ(b.white, 0xFFFFFFu);
    bmp_free(&b);
}

// Whatever the layout of the file, the loaded 16-bit picture is held as 5-6-5. The test loads one
// file that already has this layout and one that has to be converted.
TEST(BmpFileRead, SixteenBitFilesBecomeFiveSixFive) {
    TempDir dir;
    // With 5-6-5 masks the values are taken as they stand.
    Header h;
    h.bpp = 16;
    // Three pixels take 6 bytes and the row is padded to 8. Each row below is therefore written as
    // four 16-bit values, of which the last is padding.
    h.width = 3;
    h.height = 2;
    h.compression = 3;
    // The three 32-bit masks stand between the header and the pixels, which moves the pixel offset
    // by 12.
    h.image_offset = 54 + 12;
    h.image_size = 16;
    Bytes bytes = h.bytes();
    for (uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) put32(bytes, m);
    for (uint32_t v : {0xF800u, 0x07E0u, 0x001Fu, 0u, 0x8410u, 0xFFFFu, 0xFFFFu, 0u}) put16(bytes, v);
    write_file(dir.file("565.bmp"), bytes);
    bmp b = kvid_test::blank_bmp();
    ASSERT_EQ(bmp_from_file(&b, dir.file("565.bmp").c_str()), 1);
    EXPECT_EQ(b.get_pixel_rgb(&b, 0, 0), 0xFF0000u);
    EXPECT_EQ(b.get_pixel_rgb(&b, 1, 0), 0x00FF00u);
    EXPECT_EQ(b.get_pixel_rgb(&b, 2, 0), 0x0000FFu);
    EXPECT_EQ(b.get_pixel(&b, 0, 1), 0x8410u);
    EXPECT_EQ(b.get_pixel(&b, 2, 1), 0xFFFFu);
    EXPECT_EQ(b.black, 0u);
    EXPECT_EQ(b.gray, 0x8410u);
    EXPECT_EQ(b.white, 0xFFFFu);
    // The loaded bitmap describes its own storage and not the file: the masks are gone, so
    // compression is 0 and the offset is 54 again.
    EXPECT_EQ(b.compression, 0u);
    EXPECT_EQ(b.image_offset, 54u);
    bmp_free(&b);
    // Without masks a 16-bit file is 5-5-5: pure red is 0x7C00.
    h.compression = 0;
    h.image_offset = 54;
    bytes = h.bytes();
    // Converting has to widen green from 5 to 6 bits. Full green 0x03E0 becomes 0x07E0, which
    // keeps it full; red 0x7C00 moves up one bit to 0xF800, and blue stays in place.
    for (uint32_t v : {0x7C00u, 0x03E0u, 0x001Fu, 0u, 0x7FFFu, 0u, 0u, 0u}) put16(bytes, v);
    write_file(dir.file("555.bmp"), bytes);
    ASSERT_EQ(bmp_from_file(&b, dir.file("555.bmp").c_str()), 1);
    EXPECT_EQ(b.get_pixel(&b, 0, 0), 0xF800u);
    EXPECT_EQ(b.get_pixel(&b, 1, 0), 0x07E0u);
    EXPECT_EQ(b.get_pixel(&b, 2, 0), 0x001Fu);
    EXPECT_EQ(b.get_pixel(&b, 0, 1), 0xFFFFu);
    bmp_free(&b);
}

// A valid 8-bit file of 6 x 4 pixels, index = 10 * stored row + column,
// with a palette of 256 distinct entries; cases change it before loading.
struct Fixture8 {
    Header h;
    // Kept apart from the header so that a case can shorten or reorder one part while the others
    // stand.
    Bytes palette, pixels;
    Fixture8() {
        h.bpp = 8;
        h.width = 6;
        h.height = 4;
        h.image_offset = 54 + 1024;
        // Six pixels are padded to 8 bytes, times 4 rows.
        h.image_size = 32;
        h.colors_used = h.colors_important = 256;
        for (uint32_t i = 0; i < 256; i++) put32(palette, (i * 0x010305u) & 0xFFFFFF);
        for (int row = 0; row < 4; row++) {
            for (int x = 0; x < 6; x++) pixels.push_back(static_cast<uint8_t>(10 * row + x));
            pixels.push_back(0);
            pixels.push_back(0);
        }
    }
    // Joins the parts as they are and corrects nothing. A case that shortens the palette must move
    // image_offset itself, or the header will disagree with the bytes, which some cases want.
    Bytes bytes() const {
        Header hd = h;
        Bytes out = hd.bytes();
        out.insert(out.end(), palette.begin(), palette.end());
        out.insert(out.end(), pixels.begin(), pixels.end());
        return out;
    }
};

// Each case builds one file, loads it and checks the result against its outcome. Refused files
// must leave no storage and no open descriptor. The loaded ones must all end up as the same 6 x 4
// picture, whatever their header claimed, and are then saved and loaded again.
TEST(BmpFileHostile, EachLoadsSafelyWithItsResult) {
    // Loaded and LoadedTopDown go through the same checks, since a loaded picture has its bottom
    // row at 0 either way. LoadedShortPalette adds a check of colors_used.
    enum Outcome { Refused, Loaded, LoadedTopDown, LoadedShortPalette };
    struct Case {
        const char *what;
        std::function<Bytes(Fixture8 &)> make;
        Outcome outcome;
    };
    // Wraps a change to the fixture into a function that applies it and returns the file bytes.
    // Cases that cut the finished file work on the bytes directly instead.
    auto edit = [](std::function<void(Fixture8 &)> change) {
        return [change](Fixture8 &f) {
            change(f);
            return f.bytes();
        };
    };
    // Several sizes are chosen to wrap in 32 bits: 0x10000 pixels of 3 bytes times 0x10000 rows is
    // 3 * 2^32, which would look like 0. INT_MIN has no positive counterpart in an int. Cutting 2
    // bytes off the end loses padding alone and still loads, while 3 bytes take a pixel with them.
    // Moving the offset by 4 leaves 28 bytes where three full rows and six pixels need 30.
    const Case cases[] = {
        {"valid", edit([](Fixture8 &) {}), Loaded},
        {"fewer than 54 bytes", [](Fixture8 &f) { Bytes b = f.bytes(); b.resize(53); return b; }, Refused},
        {"empty file", [](Fixture8 &) { return Bytes(); }, Refused},
        {"huge width", edit([](Fixture8 &f) { f.h.width = 0x7FFFFFFF; }), Refused},
        {"huge height", edit([](Fixture8 &f) { f.h.height = 0x7FFFFFFF; }), Refused},
        {"width x bpp beyond 32 bits", edit([](Fixture8 &f) { f.h.width = 0x40000000; f.h.bpp = 32; }), Refused},
        {"rows beyond 32 bits", edit([](Fixture8 &f) { f.h.width = 0x10000; f.h.height = 0x10000; f.h.bpp = 24; }),
         Refused},
        {"negative width", edit([](Fixture8 &f) { f.h.width = -6; }), Refused},
        {"no width, most rows", edit([](Fixture8 &f) { f.h.width = 0; f.h.height = 0x7FFFFFFF; }), Refused},
        {"no width, rows stored top first", edit([](Fixture8 &f) { f.h.width = 0; f.h.height = -0x7FFFFFFF; }),
         Refused},
        {"most negative height", edit([](Fixture8 &f) { f.h.height = INT_MIN; }), Refused},
        {"depth 2", edit([](Fixture8 &f) { f.h.bpp = 2; }), Refused},
        {"depth 0", edit([](Fixture8 &f) { f.h.bpp = 0; }), Refused},
        {"depth 15", edit([](Fixture8 &f) { f.h.bpp = 15; }), Refused},
        {"depth 0xFFFF", edit([](Fixture8 &f) { f.h.bpp = 0xFFFF; }), Refused},
        {"image_offset below 54", edit([](Fixture8 &f) { f.h.image_offset = 40; }), Refused},
        {"image_offset past the end", edit([](Fixture8 &f) { f.h.image_offset = 0xFFFFFFF0; }), Refused},
        {"image_offset just past the pixels", edit([](Fixture8 &f) { f.h.image_offset += 4; }), Refused},
        {"header_size below 40", edit([](Fixture8 &f) { f.h.header_size = 12; }), Refused},
        {"header_size huge", edit([](Fixture8 &f) { f.h.header_size = 0xFFFFFFFF; }), Refused},
        {"no palette at 8 bits", edit([](Fixture8 &f) { f.palette.clear(); f.h.image_offset = 54; }), Refused},
        {"last row's pixels cut", [](Fixture8 &f) { Bytes b = f.bytes(); b.resize(b.size() - 3); return b; },
         Refused},
        {"last row's padding cut", [](Fixture8 &f) { Bytes b = f.bytes(); b.resize(b.size() - 2); return b; },
         Loaded},
        {"image_size 0", edit([](Fixture8 &f) { f.h.image_size = 0; }), Loaded},
        {"image_size smaller than the rows", edit([](Fixture8 &f) { f.h.image_size = 5; }), Loaded},
        {"image_size larger than the file", edit([](Fixture8 &f) { f.h.image_size = 0x7FFFFFFF; }), Loaded},
        {"colors_used huge", edit([](Fixture8 &f) { f.h.colors_used = 0xFFFFFFFF; }), Loaded},
        {"compression JPEG", edit([](Fixture8 &f) { f.h.compression = 4; }), Refused},
        {"bitfields at 8 bits", edit([](Fixture8 &f) { f.h.compression = 3; }), Refused},
        {"rows stored top first", edit([](Fixture8 &f) {
             // A negative height marks rows stored from the top down. The loaded bitmap must
             // report 4, with the rows turned round.
             f.h.height = -4;
             // Stored order reversed: the first stored row is the top row.
             Bytes flipped;
             // Copies whole stored rows of 8 bytes, padding included, from the last to the first.
             for (int row = 3; row >= 0; row--)
                 flipped.insert(flipped.end(), f.pixels.begin() + 8 * row, f.pixels.begin() + 8 * row + 8);
             f.pixels = flipped;
         }),
         LoadedTopDown},
        {"short palette", edit([](Fixture8 &f) {
             // 12 bytes hold three entries. colors_used is 0 in this file, yet the loaded count
             // must be the 3 that are present.
             f.palette.resize(12);
             f.h.image_offset = 54 + 12;
             f.h.colors_used = 0;
         }),
         LoadedShortPalette},
        {"palette reaching past the pixel array", edit([](Fixture8 &f) {
             // A longer info header: the palette starts later, and
             // image_offset - 54 would take in pixel bytes.
             f.h.header_size = 56;
             // With a 56-byte info header the palette starts at 14 + 56 = 70. Up to the pixels at
             // 1078 there is room for 1008 bytes, or 252 entries, although the header claims 256.
             f.palette.resize(1024 - 16);
             f.h.colors_used = 256;
         }),
         LoadedShortPalette},
    };
    TempDir dir;
    const std::string path = dir.file("hostile.bmp");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture8 f;
        Bytes bytes = c.make(f);
        // The case is found by its name, so the text here and in the table must stay equal. The
        // insertion keeps the pixels where the header says: 54 + 16 + 1008 = 1078.
        if (std::string(c.what) == "palette reaching past the pixel array") {
            // The 16 header bytes beyond the 40 read: zeros.
            bytes.insert(bytes.begin() + 54, 16, 0);
        }
        write_file(path, bytes);
        // Counted before the load, so that a descriptor left open shows on the refused paths as
        // well as on the successful one.
        const size_t fds = open_descriptors();
        bmp b = kvid_test::blank_bmp();
        const int result = bmp_from_file(&b, path.c_str());
        EXPECT_EQ(open_descriptors(), fds) << "the file stays open";
        if (c.outcome == Refused) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(b.data, nullptr);
            continue;
        }
        ASSERT_EQ(result, 1);
        ASSERT_NE(b.data, nullptr);
        // The loaded fields are those of a full 8-bit picture even where the file lied about
        // image_size or held a short palette: 1024 bytes of palette and pixels at 1078.
        EXPECT_EQ(b.width, 6);
        EXPECT_EQ(b.height, 4);
        EXPECT_EQ(b.bytes_per_line, 8);
        EXPECT_EQ(b.image_size, 32u);
        EXPECT_EQ(b.palette_size, 1024);
        EXPECT_EQ(b.image_offset, 54u + 1024);
        EXPECT_LE(b.colors_used, 256u);
        // `make` changed the fixture itself, so its palette still tells how many entries the file
        // really holds: 256, 3 or 252.
        const uint32_t entries = static_cast<uint32_t>(f.palette.size() / 4);
        if (c.outcome == LoadedShortPalette) {
            EXPECT_EQ(b.colors_used, entries);
        }
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 6; x++) {
                // Row 0 of the bitmap is the bottom row either way.
                const uint32_t index = static_cast<uint32_t>(10 * y + x);
                ASSERT_EQ(b.get_pixel(&b, x, y), index) << x << "," << y;
                // With three entries, index 2 gives 2 * 0x010305 = 0x02060A, and index 3 is
                // already black.
                const uint32_t colour = index < entries ? (index * 0x010305u) & 0xFFFFFF : 0;
                ASSERT_EQ(b.get_pixel_rgb(&b, x, y), colour) << x << "," << y;
            }
        }
        // Colours for indices the file's palette lacks are black, not stray bytes.
        b.put_pixel(&b, 0, 0, 255);
        EXPECT_EQ(b.get_pixel_rgb(&b, 0, 0), entries > 255 ? (255 * 0x010305u) & 0xFFFFFF : 0u);
        // What was loaded saves as a consistent file that loads the same; a
        // header_size other than 40 is kept and reported by the save.
        const std::string again = dir.file("again.bmp");
        const int saved = bmp_save_as(&b, again.c_str());
        // This also runs when the save was refused. `again` then still holds the file of the case
        // before, and the sizes agree because each loaded picture here makes 54 + 1024 + 32 = 1110
        // bytes. A case with another header size must therefore follow one that was saved.
        EXPECT_EQ(read_file(again).size(), b.file_size);
        if (b.header_size != 40) {
            EXPECT_EQ(saved, 0);
            bmp_free(&b);
            continue;
        }
        ASSERT_EQ(saved, 1);
        bmp c2 = kvid_test::blank_bmp();
        ASSERT_EQ(bmp_from_file(&c2, again.c_str()), 1);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 6; x++) ASSERT_EQ(c2.get_pixel_rgb(&c2, x, y), b.get_pixel_rgb(&b, x, y));
        bmp_free(&c2);
        bmp_free(&b);
    }
}

// Random edits of valid files at every depth, from a fixed seed: whatever the
// header says, a load allocates no more than the file fills, a loaded picture
// saves and loads again unchanged, and the single steps a program may run
// itself keep to the storage they were given (the sanitizer build watches the
// memory). A few thousand files, well under a second.
TEST(BmpFileHostile, RandomlyEditedFiles) {
    TempDir dir;
    std::vector<Bytes> seeds;
    for (int bpp : {1, 4, 8, 24}) {
        bmp b = pattern(7, 5, bpp);
        ASSERT_EQ(bmp_save_as(&b, dir.file("seed.bmp").c_str()), 1);
        seeds.push_back(read_file(dir.file("seed.bmp")));
        bmp_free(&b);
    }
    // 16 and 32 bits (which this library does not write), bottom row first
    // with image_size filled in, and top row first with image_size 0.
    for (uint16_t bpp : {uint16_t{16}, uint16_t{32}})
        for (int32_t height : {4, -4}) {
            Header h;
            h.bpp = bpp;
            h.width = 3;
            h.height = height;
            // Rows are padded to 4 bytes: three 16-bit pixels take (48 + 31) / 32 * 4 = 8 bytes,
            // three 32-bit pixels take 12. Four rows make 32 or 48 bytes.
            h.image_size = height > 0 ? 4 * ((3 * bpp + 31) / 32 * 4) : 0;
            Bytes file = h.bytes();
            for (int i = 0; i < 4 * ((3 * bpp + 31) / 32 * 4); i++) file.push_back(static_cast<uint8_t>(i * 29 + 3));
            seeds.push_back(file);
        }
    uint64_t state = 0x9E3779B97F4A7C15u;
    // A linear congruential generator with a fixed start, so a failing round number can be
    // reproduced as long as the order of the calls stays the same. The result comes from the upper
    // 31 bits, because the low bits of such a generator repeat quickly. `bound` must not be 0.
    auto next = [&state](uint32_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>((state >> 33) % bound);
    };
    // Byte offsets of the fields in the 54-byte header; offsets 0 and 1 are the two signature
    // bytes. The list has 16 entries, the bound used when one is drawn below.
    const uint32_t field_at[] = {0, 1, 2, 6, 10, 14, 18, 22, 26, 28, 30, 34, 38, 42, 46, 50};
    // Among them are values around the header length of 54, and 62, 118 and 1078, the pixel
    // offsets of files with 1, 4 and 8 bits.
    const uint32_t wild[] = {0, 1, 2, 3, 4, 8, 15, 16, 24, 32, 40, 53, 54, 55, 62, 118, 1078, 0x7FFF, 0xFFFF,
                             0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000, 0x40000000};
    const std::string path = dir.file("edited.bmp"), again = dir.file("again.bmp");
    int loaded = 0;
    for (int round = 0; round < 3000; round++) {
        Bytes file = seeds[next(static_cast<uint32_t>(seeds.size()))];
        for (uint32_t edits = 1 + next(3); edits > 0; edits--) {
            switch (next(4)) {
                case 0: {  // a header field set to a value that tends to break sizes
                    const uint32_t at = field_at[next(16)], v = wild[next(sizeof wild / sizeof *wild)];
                    // Writes the value lowest byte first. Signature bytes get one byte; the other
                    // fields get four, so a write to a 2-byte field such as the one at 26 spills
                    // into the next. An earlier edit may have shortened the file, hence the check
                    // against its size.
                    for (uint32_t k = 0; k < 4 && at + k < file.size() && (k == 0 || at > 1); k++)
                        file[at + k] = static_cast<uint8_t>(v >> (8 * k));
                    break;
                }
                // The byte is combined with 1 to 255 and never with 0, so this edit does change
                // it.
                case 1: file[next(static_cast<uint32_t>(file.size()))] ^= static_cast<uint8_t>(1 + next(255)); break;
                case 2: file.resize(next(static_cast<uint32_t>(file.size()) + 1)); break;
                default:
                    for (uint32_t n = next(64); n > 0; n--) file.push_back(static_cast<uint8_t>(next(256)));
            }
            // Cutting can leave nothing, and the next edit would then draw from a range of 0, a
            // division by zero.
            if (file.empty()) file.push_back('B');
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        write_file(path, file);

        bmp b = kvid_test::blank_bmp();
        const int result = bmp_from_file(&b, path.c_str());
        ASSERT_TRUE(result == 0 || result == 1);
        // The four bytes at 30 are the compression field, and 1 and 2 are the run-length forms.
        // Files shorter than 34 bytes don't hold the whole field.
        const bool compressed = file.size() >= 34 && (file[30] == 1 || file[30] == 2) && !file[31] && !file[32] &&
                                !file[33];
        if (b.data) {
            // Compressed rows may describe more pixels than their bytes, within a bound.
            ASSERT_LE(b.image_size, compressed ? 256 * file.size() + (4u << 20) : file.size() + 3)
                << "storage larger than the file can fill";
            ASSERT_LE(b.palette_size, 1024);
        }
        // 16 and 32 bits load but can't be saved, so the second round trip leaves them out.
        if (result == 1 && b.bpp != 16 && b.bpp != 32) {
            loaded++;
            ASSERT_EQ(bmp_save_as(&b, again.c_str()), 1);
            bmp c = kvid_test::blank_bmp();
            ASSERT_EQ(bmp_from_file(&c, again.c_str()), 1);
            ASSERT_EQ(c.width, b.width);
            ASSERT_EQ(c.height, b.height);
            ASSERT_EQ(c.bpp, b.bpp);
            for (int y = 0; y < b.height; y++)
                for (int x = 0; x < b.width; x++) ASSERT_EQ(c.get_pixel(&c, x, y), b.get_pixel(&b, x, y));
            if (b.palette) {
                ASSERT_EQ(memcmp(c.palette, b.palette, static_cast<size_t>(b.palette_size)), 0);
            }
            bmp_free(&c);
        }
        bmp_free(&b);

        // The steps one by one, with storage sized from the header itself.
        bmp s = kvid_test::blank_bmp();
        ASSERT_EQ(bmp_open_for_read(&s, path.c_str()), 1);
        const int header = bmp_read_file_header(&s);
        // The steps don't check the header, so the test keeps the allocations modest itself. The
        // casts turn negative values into huge ones, which fail the same comparison: a
        // palette_size of -4 becomes 0xFFFFFFFC.
        const bool small = s.image_size <= (1u << 16) && static_cast<uint32_t>(s.palette_size) <= (1u << 12) &&
                           static_cast<uint32_t>(s.height) <= (1u << 12);
        if (header && small && (s.bpp == 1 || s.bpp == 4 || s.bpp == 8 || s.bpp == 16 || s.bpp == 24 || s.bpp == 32)) {
            // The order matters: the header step supplies the sizes, bmp_malloc the storage, and
            // only then can the palette and the image be read into it. Either read may fail on a
            // damaged file, so 0 and 1 are both accepted.
            bmp_set_functions(&s);
            bmp_malloc(&s);
            const int palette = bmp_read_file_palette(&s), image = bmp_read_file_image(&s);
            ASSERT_TRUE((palette == 0 || palette == 1) && (image == 0 || image == 1));
            if (s.data)
                for (int y = 0; y < s.height; y++)
                    for (int x = 0; x < s.width && x < 64; x++) s.get_pixel_rgb(&s, x, y);
        }
        close(s.fd);
        bmp_free(&s);
    }
    // Without this the comparisons above could pass by never running, for instance if loading came
    // to refuse nearly all files.
    EXPECT_GT(loaded, 100) << "the edits leave enough loadable files to compare";
}

TEST(BmpFileRead, StepsRefuseWithoutStorage) {
    TempDir dir;
    bmp out = pattern(4, 4, 8);
    ASSERT_EQ(bmp_save_as(&out, dir.file("s.bmp").c_str()), 1);
    bmp b = kvid_test::blank_bmp();
    ASSERT_EQ(bmp_open_for_read(&b, dir.file("s.bmp").c_str()), 1);
    ASSERT_EQ(bmp_read_file_header(&b), 1);
    // Both steps are tried before bmp_malloc and then again on the same descriptor, so a refusal
    // must not spoil the later, successful reads.
    EXPECT_EQ(bmp_read_file_palette(&b), 0);
    EXPECT_EQ(bmp_read_file_image(&b), 0);
    // With storage the same steps load the picture.
    bmp_set_functions(&b);
    bmp_malloc(&b);
    EXPECT_EQ(bmp_read_file_palette(&b), 1);
    EXPECT_EQ(bmp_read_file_image(&b), 1);
    close(b.fd);
    EXPECT_EQ(b.get_pixel(&b, 3, 3), out.get_pixel(&out, 3, 3));
    EXPECT_EQ(b.palette[7], out.palette[7]);
    bmp_free(&b);
    bmp_free(&out);
}

// ---------------------------------------------------------------------------
// Interoperability with ImageMagick and Pillow.

// The colours of a bitmap as RGB bytes from the top row down.
Bytes bitmap_rgb(bmp &b) {
    Bytes out;
    // Row 0 is the bottom row, so counting down gives the order from the top. The bytes go out red
    // first, unlike in the file, to match what convert_rgb and pillow_rgb return.
    for (int y = b.height - 1; y >= 0; y--)
        for (int x = 0; x < b.width; x++) {
            const uint32_t c = b.get_pixel_rgb(&b, x, y);
            out.insert(out.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
        }
    return out;
}

TEST(BmpInterop, FilesWrittenHereOpenInImageMagickAndPillow) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "the kernel test guest has no ImageMagick or Pillow";
    NEED_TOOLS();
    TempDir dir;
    for (int bpp : {1, 4, 8, 24}) {
        SCOPED_TRACE(bpp);
        bmp b = pattern(13, 6, bpp);
        const std::string path = dir.file("ours.bmp");
        ASSERT_EQ(bmp_save_as(&b, path.c_str()), 1);
        // Taken from the bitmap in memory and not from the saved file, so an error in writing
        // can't hide by appearing on both sides.
        const Bytes expected = bitmap_rgb(b);
        EXPECT_EQ(convert_rgb(path), expected) << "ImageMagick";
        EXPECT_EQ(pillow_rgb(path), expected) << "Pillow";
        Command id = run("identify -format '%w %h' '" + path + "' 2>/dev/null");
        EXPECT_EQ(id.out, "13 6");
        bmp_free(&b);
    }
}

// A small picture in colours the tools keep exactly: a PPM they read.
Bytes picture_ppm(int width, int height, const std::vector<uint32_t> &colours) {
    std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes out(head.begin(), head.end());
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Stepping by 3 across and 5 down makes neighbours differ. With two colours this is a
            // chequerboard.
            const uint32_t c = colours[static_cast<size_t>(x * 3 + y * 5) % colours.size()];
            out.insert(out.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
        }
    return out;
}

// Streams the file onto a 32 bpp screen and expects the loaded bitmap's
// colours there.
void expect_streamed_as_loaded(const std::string &path, bmp &b) {
    // 16 x 8 is larger than the largest picture used, 13 x 7, so there are pixels beside and below
    // it to show stray writes.
    kvid_test::DeviceRecord rec(kvid_test::Mode{.xres = 16, .yres = 8, .bpp = 32, .layout = kvid_test::Layout::Kernel});
    // Without a usable device the comparison is left out and the calling test goes on.
    if (!rec.ok()) return;
    ASSERT_TRUE(rec.up());
    kvid_test::ScreenPixels screen(rec.dev);
    // Taken before drawing: where the function below returns false, the screen must still hold
    // these values.
    const std::vector<uint32_t> before = screen.all();
    ASSERT_EQ(bmp_file_to_kvid(&rec.fb, path.c_str()), 1);
    const fb_var_screeninfo var = screen.var();
    // Screen rows count from the top and bitmap rows from the bottom. With a height of 7, screen
    // row 0 is compared with bitmap row 6.
    screen.expect(before, [&](int x, int y, uint32_t *v) {
        if (x >= b.width || y >= b.height) return false;
        *v = kvid_test::mode_value(var, b.get_pixel_rgb(&b, x, b.height - 1 - y));
        return true;
    });
}

// Largest difference of two RGB pictures in one channel; 256 when their sizes differ.
int largest_difference(const Bytes &a, const Bytes &b) {
    // One more than two bytes can differ, so no tolerance accepts pictures of different sizes, nor
    // an empty result from a tool.
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.size(); i++) most = std::max(most, std::abs(int{a[i]} - int{b[i]}));
    return most;
}

TEST(BmpInterop, FilesWrittenByImageMagickAndPillowLoadHere) {
    if (kvid_test::Device::kernel_mode()) GTEST_SKIP() << "the kernel test guest has no ImageMagick or Pillow";
    NEED_TOOLS();
    const std::vector<uint32_t> two = {0x000000, 0xFFFFFF};
    const std::vector<uint32_t> few = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080, 0x123456, 0xFFFFFF, 0x000000};
    // 40 colours need 8 bits per pixel, the 7 of `few` fit in 4, and `two` in 1. The picture's
    // colours thus steer which depth the tools choose.
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 40; i++) many.push_back((i * 0x0B0705u + 0x030201u) & 0xFFFFFF);
    // `tolerance`: 16-bit files hold fewer bits than the picture, and this
    // library keeps them as 5-6-5 (widened as its extractors widen) where
    // Pillow scales each channel by 255 / (2^bits - 1), truncated, and
    // ImageMagick reads a 4-bit channel c as 16 c. Every other
    // file gives the picture's exact colours, and exactly what Pillow decodes.
    struct Case {
        const char *what;
        // A reference to one of the three lists above, which must stay alive and unchanged while
        // the cases run.
        const std::vector<uint32_t> &colours;
        std::string command;  // %in (a PPM, or a PNG with alpha for %png) and %out stand for the files
        int bpp;
        uint32_t header_size, compression;
        int tolerance;
    } cases[] = {
        {"ImageMagick BMP3 1 bit", two, "convert %in -type Bilevel -compress None BMP3:%out", 1, 40, 0, 0},
        {"ImageMagick BMP3 4 bits", few, "convert %in -type Palette -compress None BMP3:%out", 4, 40, 0, 0},
        {"ImageMagick BMP3 8 bits", many, "convert %in -type Palette -compress None BMP3:%out", 8, 40, 0, 0},
        {"ImageMagick BMP3 24 bits", many, "convert %in -type TrueColor -compress None BMP3:%out", 24, 40, 0, 0},
        {"ImageMagick BMP3 RLE8", many, "convert %in -type Palette -compress RLE BMP3:%out", 8, 40, 1, 0},
        {"ImageMagick BMP2 (OS/2) 8 bits", many, "convert %in -type Palette BMP2:%out", 8, 12, 0, 0},
        {"ImageMagick BMP2 (OS/2) 24 bits", many, "convert %in -type TrueColor BMP2:%out", 24, 12, 0, 0},
        {"ImageMagick BMP (V5) 4 bits", few, "convert %in -type Palette -compress None BMP:%out", 4, 124, 0, 0},
        {"ImageMagick BMP (V5) 8 bits", many, "convert %in -type Palette -compress None BMP:%out", 8, 124, 0, 0},
        {"ImageMagick BMP (V5) RLE8", many, "convert %in -type Palette -compress RLE BMP:%out", 8, 124, 1, 0},
        {"ImageMagick BMP (V5) 24 bits", many, "convert %in -type TrueColor BMP:%out", 24, 124, 0, 0},
        {"ImageMagick 16-bit 5-6-5", many, "convert %in -define bmp:subtype=RGB565 BMP:%out", 16, 124, 3, 4},
        {"ImageMagick 16-bit 5-5-5", many, "convert %in -define bmp:subtype=RGB555 BMP:%out", 16, 124, 3, 8},
        {"ImageMagick 16-bit 1-5-5-5 alpha", many, "convert %png -define bmp:subtype=ARGB1555 BMP:%out", 16, 124, 3, 8},
        {"ImageMagick 16-bit 4-4-4-4 alpha", many, "convert %png -define bmp:subtype=ARGB4444 BMP:%out", 16, 124, 3, 17},
        {"ImageMagick 32 bits with alpha", many, "convert %png BMP:%out", 32, 124, 3, 0},
        {"Pillow 1 bit", two, "PIL: img.convert(\"1\", dither=PIL.Image.Dither.NONE)", 1, 40, 0, 0},
        {"Pillow 8 bits", many, "PIL: img.quantize(64, dither=PIL.Image.Dither.NONE)", 8, 40, 0, 0},
        {"Pillow 8-bit grays", two, "PIL: img.convert(\"L\")", 8, 40, 0, 0},
        {"Pillow 24 bits", many, "PIL: img", 24, 40, 0, 0},
        {"Pillow 32 bits with alpha", many, "PIL: PIL.Image.open(sys.argv[1].replace(\".ppm\", \".png\"))", 32, 40, 0, 0},
    };
    TempDir dir;
    // Both widths need padding at 24 bits and below: at 24 bits they take 15 and 39 bytes, each
    // with one more to fill the row.
    for (int width : {5, 13}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", width " << width);
            const std::string in = dir.file("in.ppm"), png = dir.file("in.png"), out = dir.file("theirs.bmp");
            const Bytes ppm = picture_ppm(width, 7, c.colours);
            write_file(in, ppm);
            // The same picture with an alpha channel that varies.
            ASSERT_EQ(run(std::string(kPython) +
                          " -c 'import sys, PIL.Image; i = PIL.Image.open(sys.argv[1]).convert(\"RGBA\"); "
                          "i.putalpha(PIL.Image.linear_gradient(\"L\").resize(i.size)); i.save(sys.argv[2])' " +
                          in + " " + png)
                          .status,
                      0);
            std::string cmd = c.command;
            // What follows "PIL: " is a Python expression over `img`, whose value is saved as BMP.
            // The script stands in single quotes for the shell, so such an expression may contain
            // double quotes but no single ones.
            if (cmd.rfind("PIL: ", 0) == 0) {
                cmd = std::string(kPython) + " -c 'import sys, PIL.Image; img = PIL.Image.open(sys.argv[1]); (" +
                      cmd.substr(5) + ").save(sys.argv[2], \"BMP\")' " + in + " " + out;
            } else {
                // A command names either %in or %png. The letter after the percent sign tells
                // which one was found, and with it the length to replace and the file to put in.
                // %out is looked up afterwards because the replacement moves it.
                const size_t at = cmd.find("%in") != std::string::npos ? cmd.find("%in") : cmd.find("%png");
                cmd.replace(at, cmd[at + 1] == 'i' ? 3 : 4, cmd[at + 1] == 'i' ? in : png);
                cmd.replace(cmd.find("%out"), 4, out);
            }
            ASSERT_EQ(run(cmd + " 2>&1").status, 0) << cmd;
            const Bytes file = read_file(out);
            ASSERT_GE(file.size(), 54u);
            EXPECT_EQ(kvid_test::le32(file, 14), c.header_size);
            // The 12-byte OS/2 header has no compression field, so offset 30 means something else
            // there.
            if (c.header_size >= 40) {
                EXPECT_EQ(kvid_test::le32(file, 30), c.compression);
            }
            bmp b = kvid_test::blank_bmp();
            ASSERT_EQ(bmp_from_file(&b, out.c_str()), 1);
            EXPECT_EQ(b.bpp, c.bpp);
            EXPECT_EQ(b.width, width);
            EXPECT_EQ(b.height, 7);
            // The raw RGB bytes are the last width * 7 * 3 of the PPM. Pictures given to the tool
            // with alpha are held to these same colours, so alpha must not be blended into them.
            const Bytes ours = bitmap_rgb(b), picture(ppm.end() - width * 7 * 3, ppm.end());
            // The picture the tool was given, and what each tool reads back.
            if (c.tolerance == 0) {
                EXPECT_EQ(ours, picture);
            }
            EXPECT_LE(largest_difference(ours, convert_rgb(out)), c.tolerance) << "ImageMagick";
            const Bytes pillow = pillow_rgb(out);
            // An empty result is excused at 16 bits alone. At other depths it counts as a
            // difference of 256 and fails.
            if (!pillow.empty() || c.bpp != 16) {  // Pillow reads no 4-4-4-4 or 1-5-5-5 file
                EXPECT_LE(largest_difference(ours, pillow), c.tolerance) << "Pillow";
            }
            // bmp_file_to_kvid draws straight from the file, so this checks that it agrees with
            // the bitmap that bmp_from_file loaded.
            expect_streamed_as_loaded(out, b);
            bmp_free(&b);
        }
    }
}

}  // namespace
