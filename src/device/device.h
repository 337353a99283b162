// The device layer inside the library: the calls it makes of a framebuffer
// and of /dev/tty0, and how a record goes from one state to another (named
// steps, each with its undo; signals held in between; retries while things
// are put back). Not installed.
#ifndef KVID_DEVICE_H
#define KVID_DEVICE_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "kvid.h"

namespace kvid_internal {

// ---------------------------------------------------------------------------
// Device calls. Every request the library makes of a framebuffer goes
// through these and the kvid_get_fb_* / kvid_set_fb_var / kvid_get_fb_mem
// functions, to the operations of the kind of device the path names
// (device_ops.h: fbdev, or DRM/KMS for /dev/dri/...); fb is the record a
// framebuffer is opened for. While something is being put back (see
// PuttingBack), open and the requests below that fail with EINTR or EAGAIN
// are tried again, a few times, with a short pause for EAGAIN.
int device_open(const char *path, kvid *fb = nullptr);
int device_get_var(int fd, fb_var_screeninfo *var);
int device_put_var(int fd, fb_var_screeninfo *var);
int device_get_fix(int fd, fb_fix_screeninfo *fix);
int device_get_cmap(int fd, fb_cmap *cmap);
int device_put_cmap(int fd, const fb_cmap *cmap);
// The gamma LUT found at open and one taken as found (Ops::found_lut).
int device_found_lut(int fd, uint16_t (*lut)[256], uint32_t *size);
int device_take_found_lut(int fd, const uint16_t (*lut)[256], uint32_t size);
// The device turns the picture at scan-out (Ops::turn).
int device_turn(int fd, int degrees);
// The record's pages turned by degrees clockwise at scan-out, the record
// remapped in their new shape: 1 done (or so already), 0 where the device
// cannot (nothing changed), -1 failed (said).
int plane_turn(kvid *fb, int degrees);
// An ioctl of the console (/dev/tty0), retried alike.
int device_ioctl(int fd, unsigned long request, void *arg);
// Closes fb->fd (then -1); unmaps fb->mem (then null, with mem16, mem32 and
// mem_end). Both do nothing when there is nothing to close or unmap.
// device_close gives 0 when the device failed to put back at its close what
// it showed at open (DRM: CRTC, gamma, master; reported), else 1.
int device_close(kvid *fb);
void device_unmap(kvid *fb);
// Unmaps and closes without putting anything back: fb is a copy a forked
// child has of its parent's record, and the device is the parent's.
void device_abandon(kvid *fb);
bool device_mapped(const kvid *fb);
// The one mode request: fb->var written (FBIOPUT_VSCREENINFO) and read back.
// When neither worked, var still holds a request the device never took and
// gets `before` back. The AND of the two results.
int request_mode(kvid *fb, const fb_var_screeninfo &before);
// One colour-map transfer of `len` entries from entry 0 of the arrays fb->cmap
// aims at (request FBIOGETCMAP: device_get_cmap, FBIOPUTCMAP: device_put_cmap), whatever cmap.len says. A write of
// more than 16 entries that the device refuses as invalid is made again with
// 16: at true colour the colour map of DRM's fbdev emulation is the console's
// 16-entry pseudo palette. A failure is reported with perror and the
// "\nkvid ERROR: FBIO?ETCMAP FAILED" text; false on failure, with errno set.
// A write of more than 16 stands only when the device then reads back the
// other entries as they were sent.
bool cmap_transfer(kvid *fb, unsigned long request, uint32_t len);
// Whether another process holds the device (an advisory lock on fb->fd,
// taken here when it is free); one line on standard error when it does.
void announce_holder(kvid *fb);

// ---------------------------------------------------------------------------
// Moving a record between states.

// Holds off the asynchronous trapped signals while it lives, so the trap
// never meets a record or a device between two states. Nests.
class HoldSignals {
 public:
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals &) = delete;
    HoldSignals &operator=(const HoldSignals &) = delete;

 private:
    sigset_t saved_;
};

// While one lives, device calls that fail with EINTR or EAGAIN are retried:
// release, the signal trap and every undo put things back and have no caller
// that could try again. Nests.
class PuttingBack {
 public:
    PuttingBack();
    ~PuttingBack();
    PuttingBack(const PuttingBack &) = delete;
    PuttingBack &operator=(const PuttingBack &) = delete;
};

// A named step of a change of state: run gives 1 when done (a step that fails
// leaves nothing behind of its own); undo puts back what run did.
template <typename Context>
struct Step {
    int (*run)(Context &);
    int (*undo)(Context &);  // null: nothing to put back
};

// Runs the steps in order. At the first that fails, the ones done are undone,
// last first, in put-back mode; the result is then 0, else 1.
template <typename Context, size_t N>
int run_steps(Context &context, const Step<Context> (&steps)[N]) {
    size_t done = 0;
    while (done < N && steps[done].run(context)) ++done;
    if (done == N) return 1;
    PuttingBack back;
    while (done > 0) {
        --done;
        if (steps[done].undo) steps[done].undo(context);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Pieces of state the lifecycle builds and ends.

// The stride from fix and var, then the row tables for the current mode and
// the visible page (nothing is allocated inside the signal trap); the AND of
// the three table operations.
int build_tables(kvid *fb);
// Frees every row table (kept inside the signal trap) and clears the pages.
void drop_tables(kvid *fb);

// Entries of the current mode's palette: 1 << bpp up to 8 bits, 256 on
// pseudo- and direct-colour visuals above, else 0.
uint32_t mode_palette_len(const kvid *fb);
// Save modes 0 and 1 with no palette saved yet (the device held none in the
// true-colour mode found): saves the device's palette before a mode with
// one of its own writes over it. 0 when that read fails (reported).
int save_palette_before_writing(kvid *fb);
// The mode's own palette: the default palette up to 8 bits, the direct-colour
// ramps on pseudo- and direct-colour visuals above; 1 when there is none.
int load_mode_palette(kvid *fb);

// Writes the saved screen memory back by save mode (0: whole memory, 1: from
// the first visible pixel; others: nothing to do) and frees it. Failed when
// the memory was not mapped or failed under the copy (with a message).
enum class Restore { Done, NeverSaved, Failed };
Restore restore_saved_memory(kvid *fb);

// Frees the saved screen memory without writing it back (kept inside the
// signal trap).
void drop_saved_memory(kvid *fb);

// memcpy that survives the memory going away under it: a SIGSEGV or SIGBUS
// during the copy ends the copy. 0 when it completed, else that signal.
int guarded_copy(void *dst, const void *src, size_t n);

}  // namespace kvid_internal

#endif
