// What the tests of a record's life share: the two-page mode every depth
// change fits in, a drawing that touches both pages, the comparison of a
// mode with the one found, and a child process that works on the device
// until a signal ends it; with the headers they all use (blank records,
// snapshots of a device, the process's descriptors and mappings).
#ifndef KVID_RECORD_LIFE_H
#define KVID_RECORD_LIFE_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "device_record.h"
#include "device_snapshot.h"
#include "kvid.h"
#include "kvid_test.h"
#include "process_state.h"

namespace kvid_test {

// What the library says, read back by the tests (`using namespace kvid_test`).
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// 64 x 48 with two pages, at a depth; memory enough for two pages at 32 bits
// on the virtual device so that every depth change fits.
Mode two_pages(uint32_t bpp);

void expect_same_mode(const fb_var_screeninfo &got, const fb_var_screeninfo &want, const std::string &what);

// Memory, palette, mode and console as the snapshot found them.
void expect_restored(Device &dev, const Snapshot &before, const std::string &what);

// Pixels on the visible page, a clear, and a diagonal.
void draw(kvid &fb);

// A depth and another one to change to from it.
struct Trip {
    uint32_t bpp, other;
};
extern const Trip kTrips[8];

// A device call made to fail, and what the library says about it.
struct Fault {
    Call call;
    int err;
    const char *err_text;
    const char *out_text;
};

// The device memory file, cut to `bytes` or grown back: a device whose memory
// is shorter than it claims (a SIGBUS past the end). Virtual only.
void cut_memory(Device &dev, size_t bytes);
void cut_to_half(Device &dev);

// Draw: pixels; Allocate: the allocator and stdio too; Fault: a write to a
// page without access; ReadOnly: the device mapping made read-only, then
// drawn on; Abort: abort(), as a failed assert calls it.
enum class Work { Draw, Allocate, Fault, ReadOnly, Abort };

struct ChildResult {
    int status = -1;
    bool hung = false;
    bool exit_handler_ran = false;
    double seconds = 0;
};

// The exit handler a child installs by default: it tells the parent it ran.
void mark_exit();
void hang_forever();

// Forks a child that initialises the device with save mode 0, changes its
// depth (when other_bpp is nonzero) and panning, reports ready and works
// until sig (0: none, the work itself faults) arrives after delay_us.
// before_signal runs in this process once the child is ready.
ChildResult run_child(Device &dev, int sig, Work work, uint32_t other_bpp, unsigned delay_us,
                      void (*exit_handler)() = mark_exit, void (*before_signal)(Device &) = nullptr);

std::string describe_status(int status);

// A child working on a prepared device until sig comes (Work::Fault: until
// it faults, with SIGSEGV): it must end with status sig and leave the device
// as found.
ChildResult expect_trap_restores(Device &dev, int sig, Work work, uint32_t other_bpp, unsigned delay_us,
                                 const std::string &what);

}  // namespace kvid_test

#endif
