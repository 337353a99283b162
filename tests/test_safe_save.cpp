// The library's one save path, through the BMP writers: which symbolic
// links it follows (the kernel's rule for sticky world-writable
// directories, whatever fs.protected_symlinks says), and that the old file
// survives a kill, a full file system and a failed write, with its mode and
// owner kept. Most cases need root (files of another user are made).
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "device_record.h"
#include "kvid.h"
#include "kvid_test.h"

namespace {

using kvid_test::Bytes;
using kvid_test::read_file;
using kvid_test::TempDir;
using kvid_test::write_file;

constexpr uid_t kNobody = 65534;

bmp picture(int w, int h) {
    bmp b = kvid_test::blank_bmp();
    bmp_init(&b, w, h, 24);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) b.put_pixel(&b, x, y, static_cast<uint32_t>(x * 0x10307 + y * 0x3011) & 0xFFFFFF);
    return b;
}

using kvid_test::entries;

std::string link_target(const std::string &path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

#define NEED_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the cases make files of another user (nobody)"

const char kSysctl[] = "/proc/sys/fs/protected_symlinks";

std::string sysctl_value() {
    std::ifstream in(kSysctl);
    std::string v;
    in >> v;
    return v;
}

bool set_sysctl(const std::string &value) {
    std::ofstream out(kSysctl);
    out << value << "\n";
    out.close();
    return out.good() && sysctl_value() == value;
}

// The values of fs.protected_symlinks to run under: both, where the test
// may set it (in the kernel test guests; elsewhere the machine's setting is
// not the test's to change), else the one in force.
std::vector<std::string> protection_values() {
    const std::string now = sysctl_value();
    if (kvid_test::Device::kernel_mode() && access(kSysctl, W_OK) == 0) return {"0", "1"};
    return {now.empty() ? std::string("(none)") : now};
}

std::string refusal(const std::string &link) {
    return "\nkvid ERROR: opening bmp file for writing failed: the link " + link +
           " in a sticky world-writable directory belongs to neither you nor the directory's owner: not followed\n";
}

// A link in a directory of the given owner and mode, made by the given
// user, leading to a victim file; whether a save through it may reach the
// victim. The last two cases hide the planted link behind another one.
struct LinkCase {
    const char *what;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t link_owner;
    enum { direct, chain, directory } shape;
    bool followed;
};

const LinkCase kLinkCases[] = {
    {"another user's link in a sticky world-writable directory", 0, 01777, kNobody, LinkCase::direct, false},
    {"my own link there", 0, 01777, 0, LinkCase::direct, true},
    {"the directory owner's link there", kNobody, 01777, kNobody, LinkCase::direct, true},
    {"another user's link in a world-writable directory without the sticky bit", 0, 0777, kNobody, LinkCase::direct, true},
    {"another user's link in a sticky directory only its owner writes", 0, 01755, kNobody, LinkCase::direct, true},
    {"my link leading to another user's planted link", 0, 01777, kNobody, LinkCase::chain, false},
    {"another user's link to a directory on the way", 0, 01777, kNobody, LinkCase::directory, false},
};

// Makes the case under `base`; returns the path to save to and sets the
// victim's path and the name of the link that must be refused.
std::string make_link_case(const LinkCase &c, const std::string &base, std::string *victim, std::string *refused) {
    const std::string d = base + "/d", real = base + "/real";
    EXPECT_EQ(mkdir(base.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(mkdir(real.c_str(), 0755), 0);
    *victim = real + "/pic.bmp";
    write_file(*victim, Bytes{'v', 'i', 'c', 't', 'i', 'm', '\n'});
    std::string path = d + "/pic.bmp";
    *refused = "pic.bmp";
    switch (c.shape) {
        case LinkCase::direct:
            EXPECT_EQ(symlink(victim->c_str(), path.c_str()), 0);
            EXPECT_EQ(lchown(path.c_str(), c.link_owner, c.link_owner), 0);
            break;
        case LinkCase::chain: {
            // base/d/pic.bmp (mine) -> base/d/next.bmp (planted) -> victim
            const std::string next = d + "/next.bmp";
            EXPECT_EQ(symlink(victim->c_str(), next.c_str()), 0);
            EXPECT_EQ(lchown(next.c_str(), c.link_owner, c.link_owner), 0);
            EXPECT_EQ(symlink("next.bmp", path.c_str()), 0);
            *refused = "next.bmp";
            break;
        }
        case LinkCase::directory: {
            const std::string sub = d + "/sub";
            EXPECT_EQ(symlink(real.c_str(), sub.c_str()), 0);
            EXPECT_EQ(lchown(sub.c_str(), c.link_owner, c.link_owner), 0);
            path = sub + "/pic.bmp";
            *refused = "sub";
            break;
        }
    }
    EXPECT_EQ(chown(d.c_str(), c.dir_owner, c.dir_owner), 0);
    EXPECT_EQ(chmod(d.c_str(), c.dir_mode), 0);
    return path;
}

TEST(SafeSave, LinksInStickyDirectoriesFollowTheKernelsRuleWhateverTheSysctl) {
    NEED_ROOT();
    const std::string was = sysctl_value();
    bmp pic = picture(5, 3);
    const std::vector<std::string> values = protection_values();
    std::string run_under;
    for (const std::string &v : values) run_under += " " + v;
    printf("[          ] run under fs.protected_symlinks =%s\n", run_under.c_str());
    for (const std::string &value : values) {
        SCOPED_TRACE("fs.protected_symlinks " + value);
        if ((value == "0" || value == "1") && value != sysctl_value()) {
            ASSERT_TRUE(set_sysctl(value));
        }
        for (const LinkCase &c : kLinkCases) {
            SCOPED_TRACE(c.what);
            // Through the replacing save and through the caller-written open.
            for (const bool replacing : {true, false}) {
                SCOPED_TRACE(replacing ? "bmp_save_as" : "bmp_open_for_write");
                TempDir tmp;
                std::string victim, refused;
                const std::string path = make_link_case(c, tmp.file("case"), &victim, &refused);
                const std::string dir = path.substr(0, path.rfind('/'));
                const std::vector<std::string> before = entries(dir);
                const std::string target = link_target(tmp.file("case/d/pic.bmp"));
                const Bytes victim_bytes = read_file(victim);
                testing::internal::CaptureStderr();
                int result = 0;
                if (replacing) {
                    result = bmp_save_as(&pic, path.c_str());
                } else {
                    bmp opened = kvid_test::blank_bmp();
                    result = bmp_open_for_write(&opened, path.c_str());
                    if (result) {
                        EXPECT_EQ(write(opened.fd, "new", 3), 3);
                        close(opened.fd);
                    }
                }
                const std::string err = testing::internal::GetCapturedStderr();
                // The link stays as it was either way.
                EXPECT_EQ(link_target(tmp.file("case/d/pic.bmp")), target);
                if (c.followed) {
                    EXPECT_EQ(result, 1) << err;
                    EXPECT_EQ(err, "");
                    if (replacing) {
                        bmp back = kvid_test::blank_bmp();
                        EXPECT_EQ(bmp_from_file(&back, victim.c_str()), 1);
                        EXPECT_EQ(back.width, 5);
                        bmp_free(&back);
                    } else {
                        EXPECT_EQ(read_file(victim), (Bytes{'n', 'e', 'w'}));
                    }
                } else {
                    EXPECT_EQ(result, 0);
                    EXPECT_EQ(err, refusal(refused));
                    EXPECT_EQ(read_file(victim), victim_bytes);
                    EXPECT_EQ(entries(dir), before);
                    EXPECT_EQ(entries(tmp.file("case/real")), std::vector<std::string>{"pic.bmp"});
                }
            }
        }
    }
    if ((was == "0" || was == "1") && sysctl_value() != was) {
        EXPECT_TRUE(set_sysctl(was));
    }
    bmp_free(&pic);
}

// A save killed part way (SIGKILL at the write that crosses a file-size
// limit) leaves the old file byte for byte and its own temporary file; the
// next save of the path removes that, and only that.
TEST(SafeSave, KilledSaveLeavesTheOldFileAndTheNextSaveClearsUp) {
    TempDir dir;
    const std::string path = dir.file("pic.bmp");
    bmp small = picture(4, 4), big = picture(300, 200);
    ASSERT_EQ(bmp_save_as(&small, path.c_str()), 1);
    const Bytes old = read_file(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, [](int) { kill(getpid(), SIGKILL); });
        const rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        bmp_save_as(&big, path.c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(read_file(path), old);
    const std::string left = "pic.bmp.kvid-" + std::to_string(child) + "-0";
    ASSERT_EQ(entries(dir.file("")), (std::vector<std::string>{"pic.bmp", left}));
    EXPECT_EQ(read_file(dir.file(left)).size(), 64u * 1024);

    // Left alone: a temporary name of a process that still runs (pid 1), and
    // a link named like one of a process that is gone.
    const std::string live = "pic.bmp.kvid-1-0", linked = "pic.bmp.kvid-" + std::to_string(child) + "-1";
    write_file(dir.file(live), Bytes(10, 1));
    ASSERT_EQ(symlink("pic.bmp", dir.file(linked).c_str()), 0);
    ASSERT_EQ(bmp_save_as(&big, path.c_str()), 1);
    EXPECT_EQ(entries(dir.file("")), (std::vector<std::string>{"pic.bmp", live, linked}));
    bmp back = kvid_test::blank_bmp();
    ASSERT_EQ(bmp_from_file(&back, path.c_str()), 1);
    EXPECT_EQ(back.width, 300);
    bmp_free(&back);
    bmp_free(&small);
    bmp_free(&big);
}

TEST(SafeSave, FullFileSystemLeavesTheOldFile) {
    NEED_ROOT();
    TempDir dir;
    const int result = kvid_test::in_small_tmpfs(dir.file(""), [](const std::string &d) {
        const std::string path = d + "/pic.bmp";
        bmp small = picture(8, 8), big = picture(200, 100);
        if (bmp_save_as(&small, path.c_str()) != 1) return 1;
        const Bytes old = read_file(path);
        if (!kvid_test::fill(d)) return 2;
        testing::internal::CaptureStderr();
        const int saved = bmp_save_as(&big, path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        if (saved != 0) return 3;
        if (err != "\nkvid ERROR: (bmp_save_as) " + path +
                       ": could not be written in whole (No space left on device); the file is left as it was")
            return 4;
        if (read_file(path) != old) return 5;
        if (entries(d) != std::vector<std::string>{"filler", "pic.bmp"}) return 6;
        // The raw dumps take the same path.
        kvid fb = kvid_test::blank_record();
        static uint8_t memory[300 * 1024];
        fb.initialized = 1;
        fb.mem = memory;
        fb.mem_end = memory + sizeof memory;
        fb.fix.smem_len = sizeof memory;
        testing::internal::CaptureStderr();
        const int dumped = kvid_binfile_mem_map(&fb, path.c_str());
        const std::string dump_err = testing::internal::GetCapturedStderr();
        if (dumped != 0) return 7;
        if (dump_err.find("kvid ERROR: (kvid_binfile_mem_map) " + path + ": could not be written in whole (No space") != 0)
            return 8;
        if (read_file(path) != old) return 9;
        return 0;
    });
    if (result == 77) GTEST_SKIP() << "no tmpfs can be mounted here (mount namespaces or mount not allowed)";
    EXPECT_EQ(result, 0) << "the numbered check in FullFileSystemLeavesTheOldFile failed";
}

// The file replaced keeps its mode and owner (and loses no set-id bit to
// the change of owner); a new file has 0766 (BMP) or 0744 (dump) less the
// umask.
TEST(SafeSave, ModeAndOwnerKept) {
    NEED_ROOT();
    TempDir dir;
    const std::string path = dir.file("pic.bmp");
    write_file(path, Bytes(100, 7));
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    bmp pic = picture(6, 2);
    ASSERT_EQ(bmp_save_as(&pic, path.c_str()), 1);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
    EXPECT_EQ(after.st_mode & 07777, 02640u);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(static_cast<uint32_t>(after.st_size), pic.file_size);

    const mode_t mask = umask(022);
    const std::string fresh = dir.file("fresh.bmp");
    EXPECT_EQ(bmp_save_as(&pic, fresh.c_str()), 1);
    umask(mask);
    ASSERT_EQ(stat(fresh.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0744u);
    EXPECT_EQ(after.st_uid, 0u);
    bmp_free(&pic);
}

}  // namespace
