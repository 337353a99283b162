// The shared parts of the tests of a record's life (record_life.h).
#include "record_life.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kvid_test {

// Forks a child that draws on a framebuffer device, ends it by a signal or by its own fault, and
// checks that the device is back as it was. expect_trap_restores joins the steps: snapshot,
// run_child, exit status, expect_restored. One pipe carries the child's progress: 'r' once the
// device is set up, then 'x' if mark_exit runs, which finds the pipe through g_marker_fd, set in
// the child alone.
Mode two_pages(uint32_t bpp) {
    Mode m;
    m.bpp = bpp;
    m.yres_virtual = 96;
    if (Device::kernel_mode()) {
        m.layout = Layout::Kernel;
    } else {
        // 24576 bytes: two pages of 64 x 48 at 4 bytes a pixel, whatever bpp the test starts with.
        m.smem_len = 64 * 96 * 4;
    }
    return m;
}

void expect_same_mode(const fb_var_screeninfo &got, const fb_var_screeninfo &want, const std::string &what) {
    EXPECT_EQ(got.bits_per_pixel, want.bits_per_pixel) << what;
    EXPECT_EQ(got.xres, want.xres) << what;
    EXPECT_EQ(got.yres, want.yres) << what;
    EXPECT_EQ(got.xres_virtual, want.xres_virtual) << what;
    EXPECT_EQ(got.yres_virtual, want.yres_virtual) << what;
    EXPECT_EQ(got.xoffset, want.xoffset) << what;
    EXPECT_EQ(got.yoffset, want.yoffset) << what;
}

void draw(kvid &fb) {
    // The row wraps at 48 because there are 64 columns: x = 50 lands on row 2.
    for (int x = 0; x < 64; ++x) fb.put_pixel(&fb, x, x % 48, fb.white);
    kvid_clear_screen(&fb);
    for (int y = 0; y < 48; ++y) fb.put_pixel(&fb, y, y, fb.white);
}

const Trip kTrips[8] = {{1, 8}, {2, 4}, {4, 8}, {8, 16}, {15, 16}, {16, 32}, {24, 32}, {32, 16}};

namespace {

int g_marker_fd = -1;

}  // namespace

void mark_exit() {
    char c = 'x';
    ssize_t n = write(g_marker_fd, &c, 1);
    (void)n;
}
void hang_forever() {
    for (;;) pause();
}

ChildResult run_child(Device &dev, int sig, Work work, uint32_t other_bpp, unsigned delay_us,
                      void (*exit_handler)(), void (*before_signal)(Device &)) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    // Output still buffered here would be copied into the child and could be written twice.
    fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        g_marker_fd = pipefd[1];
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        static kvid fb;
        fb = blank_record();
        if (!kvid_init_named(&fb, dev.path().c_str(), 0)) _exit(100);
        kvid_set_xy_offsets(&fb, 0, 24);
        if (other_bpp && !kvid_set_bpp(&fb, other_bpp)) _exit(101);
        // Exit handlers run in reverse order, so this one runs before any registered earlier,
        // during kvid_init_named included.
        atexit(exit_handler);
        char ready = 'r';
        if (write(pipefd[1], &ready, 1) != 1) _exit(102);
        // Done after the ready byte, so the parent is past its first read when the next put_pixel
        // faults.
        if (work == Work::ReadOnly) mprotect(fb.mem, static_cast<size_t>(fb.mem_end - fb.mem), PROT_READ);
        for (unsigned i = 0;; ++i) {
            // Walks the 64 x 48 page row by row and starts again after 3072 pixels: i = 100 is x
            // 36, y 1.
            fb.put_pixel(&fb, static_cast<int>(i % 64), static_cast<int>(i / 64 % 48), i);
            if (work == Work::Allocate) {
                // Sizes vary from 1 to 70000 bytes (i = 10 gives 9191), so the signal can arrive
                // inside the allocator or stdio.
                void *p = malloc(1 + (i * 7919) % 70000);
                printf("%u %s\n", i, p ? "allocated" : "none");
                fflush(stdout);
                free(p);
            } else if (work == Work::Fault && i == 1000) {
                // A page without access: a real fault that no sanitizer
                // reports first.
                void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile int *>(page) = 1;
            } else if (work == Work::Abort && i == 1000) {
                abort();
            }
        }
    }
    // With the parent's write end open, the reads below would never see end of file and would
    // block once the child died silently.
    close(pipefd[1]);
    ChildResult result;
    char ready = 0;
    // No 'r' means the setup failed; the status then holds the child's code, 100 to 102, or the
    // signal that ended it.
    if (read(pipefd[0], &ready, 1) != 1 || ready != 'r') {
        waitpid(pid, &result.status, 0);
        close(pipefd[0]);
        return result;
    }
    if (before_signal) before_signal(dev);
    usleep(delay_us);
    // A child that has already ended stays unreaped until waitpid, so its pid cannot belong to
    // another process yet.
    if (sig) kill(pid, sig);
    for (int waited = 0;; waited += 10) {
        pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid) break;
        // About 10 s of 10 ms polls; an exit handler such as hang_forever ends here, and the
        // status then shows SIGKILL.
        if (waited > 10000) {
            result.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            break;
        }
        usleep(10000);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char marker = 0;
    // The child is reaped, so this gives the byte left in the pipe or end of file, without
    // waiting.
    result.exit_handler_ran = read(pipefd[0], &marker, 1) == 1 && marker == 'x';
    close(pipefd[0]);
    return result;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + kvid_sig_num_to_name(WTERMSIG(status));
    if (WIFSTOPPED(status)) return "stopped";
    return "status " + std::to_string(status);
}

void expect_restored(Device &dev, const Snapshot &before, const std::string &what) {
    Snapshot after = snapshot(dev);
    EXPECT_TRUE(after.mem == before.mem) << what;
    EXPECT_TRUE(after.r == before.r && after.g == before.g && after.b == before.b) << what;
    expect_same_mode(after.var, before.var, what);
    // Compared with KD_TEXT itself, not with the console mode in the snapshot.
    EXPECT_EQ(after.console, KD_TEXT) << what;
}

ChildResult expect_trap_restores(Device &dev, int sig, Work work, uint32_t other_bpp, unsigned delay_us,
                                 const std::string &what) {
    Snapshot before = prepared(dev);
    // Fault and Abort end the child themselves, so no signal is sent and sig is just the status
    // expected.
    ChildResult r = run_child(dev, work == Work::Fault || work == Work::Abort ? 0 : sig, work, other_bpp, delay_us);
    EXPECT_FALSE(r.hung) << what;
    // The child must exit with the signal's number, as 15 for SIGTERM; being killed by the signal
    // fails.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == sig) << what << ": " << describe_status(r.status);
    expect_restored(dev, before, what);
    return r;
}

void cut_memory(Device &dev, size_t bytes) {
    std::string file = Device::directory() + "/fb" + std::to_string(dev.num()) + ".mem";
    // Growing the file back gives zeros where it was cut. A failed assertion leaves only this
    // function, and the calling test goes on.
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(bytes)), 0) << file;
}

void cut_to_half(Device &dev) { cut_memory(dev, dev.memory_size() / 2); }

}  // namespace kvid_test
