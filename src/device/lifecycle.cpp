// Bringing a framebuffer record to life and ending it: initialisation,
// release, depth changes, the per-depth functions and the signal trap.
//
// Initialisation and a depth change are lists of named steps, each with its
// undo: a step that fails has the steps done before it undone, last first.
// Release runs the same undos in its own order and goes on through all of
// them. A record changes state with the signals from outside held, and
// whatever puts something back retries device calls cut short by EINTR or
// EAGAIN.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "device.h"
#include "exit_status.h"
#include "found_state.h"
#include "messages.h"
#include "pixfmt.h"

using kvid_internal::HoldSignals;
using kvid_internal::PuttingBack;
using kvid_internal::Step;
using kvid_internal::in_signal_trap;
using kvid_internal::run_steps;
using kvid_internal::msg;
using kvid_internal::not_initialized;
using kvid_internal::out;

namespace {

int been_done;

// Per device number: the process that initialised the record registered
// there (a forked child has a copy of the table and of the records, not the
// devices), and the name of the record of the state found, if one was written.
struct Slot {
    pid_t owner;
    char record[16];
};
Slot slots[32];

// The trapped signals, in the order they are installed.
// SIGABRT last: an assert or abort() in the program is a crash like the
// faults, and the handler never returns, so abort() does not go on to its
// default action.
constexpr int kTrapped[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN,
                            SIGFPE,  SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT};
// The ones a user or another process sends; the others are faults.
constexpr int kAsynchronous[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN};
constexpr int kFaults[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT};
// What may end the process while the trap runs the exit handlers.
constexpr int kWhileEnding[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT, SIGALRM};

template <size_t N>
sigset_t set_of(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    return set;
}

}  // namespace

namespace kvid_internal {

HoldSignals::HoldSignals() {
    sigset_t set = set_of(kAsynchronous);
    sigprocmask(SIG_BLOCK, &set, &saved_);
}
HoldSignals::~HoldSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace kvid_internal

namespace {

// The library's own functions for a depth; null at a depth it does not draw in.
const kvid_internal::Format *functions_for(uint32_t depth) { return kvid_internal::format_of(depth); }

constexpr const char *kSignalNames[32] = {
    "NO_SIG", "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "NO_SIG",  "SIGABRT", "SIGBUS",
    "SIGFPE", "NO_SIG", "NO_SIG", "SIGSEGV", "NO_SIG", "NO_SIG",  "NO_SIG",  "SIGTERM",
    "NO_SIG", "NO_SIG", "NO_SIG", "NO_SIG",  "SIGTSTP", "SIGTTIN", "NO_SIG", "NO_SIG",
    "NO_SIG", "NO_SIG", "NO_SIG", "NO_SIG",  "NO_SIG", "NO_SIG",  "NO_SIG",  "SIGSYS",
};

// Releases every registered record, from slot 0 to slot 31.
void release_all() {
    for (kvid *open : valid_kvid)
        if (open) kvid_release(open);
}

// Signal the trap is ending the process with, so that a fault in the exit
// handlers, an abort or a hang still ends it with that status.
volatile sig_atomic_t ending_with;

void end_now(int) { _exit(ending_with); }

void guard_exit_handlers() {
    struct sigaction action {};
    action.sa_handler = end_now;
    sigfillset(&action.sa_mask);
    for (int s : kWhileEnding) sigaction(s, &action, nullptr);
    sigset_t set = set_of(kWhileEnding);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    alarm(2);
}

// ---------------------------------------------------------------------------
// Initialisation: the steps in their order, each with its undo.

struct Init {
    kvid *fb;
    const char *path;
    int num;
    bool no_functions = false;  // the device is at a depth the library cannot draw in
    int palette = 0;            // kvid_init_cmap's result
    char record[16] = "";       // the record of the state found, when written
};

int console_graphics(Init &i) { return i.num != 0 || kvid_tty_graphics(); }
int console_back(Init &i) { return i.num != 0 || kvid_tty_text(); }

int open_device(Init &i) {
    if (!kvid_open_fb(i.fb, i.path)) return 0;
    kvid_internal::announce_holder(i.fb);
    return 1;
}
int close_device(Init &i) { return kvid_internal::device_close(i.fb); }

int query_device(Init &i) {
    if (!kvid_get_fb_fix(i.fb) || !kvid_get_fb_var(i.fb)) return 0;
    i.no_functions = !functions_for(i.fb->var.bits_per_pixel);
    if (i.no_functions) return 0;
    kvid_set_functions(i.fb);
    return 1;
}

// The state found: what a program that is gone recorded is put back first
// and found (the console mode it found is the one to go back to); then it is
// recorded as this program's, unless a program still running holds the
// record (it is left alone). Only a device that cannot be read after the
// put back fails the initialisation.
int adopt_found(Init &i) {
    using kvid_internal::Previous;
    char name[16];
    kvid_internal::FoundRecord rec;
    if (!kvid_internal::record_name(i.fb->fd, name)) return 1;
    Previous previous = kvid_internal::previous_record(i.fb->fd, name, &rec);
    if (previous == Previous::Alive) return 1;
    if (previous == Previous::Gone) {
        if (i.num == 0 && rec.console >= 0) tty_mode_was = rec.console;
        kvid_internal::put_back_record(i.fb, rec);
        // What the device holds now is what this program finds.
        if (!query_device(i)) return 0;
    }
    if (kvid_internal::write_record(i.fb, name, i.num == 0)) memcpy(i.record, name, sizeof name);
    return 1;
}
int drop_found(Init &i) {
    if (i.record[0]) kvid_internal::remove_record(i.record);
    i.record[0] = 0;
    return 1;
}

int map_memory(Init &i) { return kvid_get_fb_mem(i.fb); }
int unmap_memory(Init &i) {
    kvid_internal::device_unmap(i.fb);
    return 1;
}

int palette_back(Init &i) { return kvid_release_cmap(i.fb); }
int set_up_palette(Init &i) {
    i.palette = kvid_init_cmap(i.fb);
    if (i.palette) return 1;
    if (i.fb->cmap_initialized) {
        PuttingBack back;
        palette_back(i);
    }
    return 0;
}

int make_tables(Init &i) {
    kvid *fb = i.fb;
    fb->initialized = 1;
    fb->mem_rows = fb->screen_rows = fb->screen = nullptr;
    fb->mem_rows16 = fb->screen_rows16 = fb->screen16 = nullptr;
    fb->mem_rows32 = fb->screen_rows32 = fb->screen32 = nullptr;
    if (kvid_internal::build_tables(fb)) return 1;
    kvid_internal::drop_tables(fb);
    fb->initialized = 0;
    return 0;
}
int free_tables(Init &i) {
    kvid_internal::drop_tables(i.fb);
    i.fb->initialized = 0;
    return 1;
}

// A copy that cannot be made (no memory, or device memory that fails under
// it) fails the initialisation: release could not put the screen back.
int save_memory(Init &i) { return kvid_save_mem(i.fb); }
// Memory that could not be written back counts; a copy never saved (save
// mode 2, or restored already) does not.
int restore_memory(Init &i) {
    return kvid_internal::restore_saved_memory(i.fb) != kvid_internal::Restore::Failed;
}

constexpr Step<Init> kInitSteps[] = {
    {console_graphics, console_back}, {open_device, close_device},    {query_device, nullptr},
    {adopt_found, drop_found},        {map_memory, unmap_memory},     {set_up_palette, palette_back},
    {make_tables, free_tables},       {save_memory, restore_memory},
};

// ---------------------------------------------------------------------------
// A depth change: the device at the new depth, its functions, fixed
// information and mapping. Palette and tables follow without an undo.

struct Depth {
    kvid *fb;
    unsigned bpp;
    fb_var_screeninfo before;
    bool fix_read = false;
    bool unmapped = false;
};

// The mode found before the change, asked back, and whatever the record made
// for the new one rebuilt for the mode the device then has. When the old
// depth does not come back, release tries again.
int old_mode(Depth &d) {
    PuttingBack back;
    kvid *fb = d.fb;
    fb->var = d.before;
    kvid_internal::request_mode(fb, d.before);
    if (fb->var.bits_per_pixel != d.before.bits_per_pixel) fb->bpp_changed = 1;
    if (functions_for(fb->var.bits_per_pixel)) kvid_set_functions(fb);
    if (d.fix_read) kvid_get_fb_fix(fb);
    kvid_internal::follow_line_length(fb);
    if (d.unmapped) {
        if (!kvid_get_fb_mem(fb)) kvid_internal::device_unmap(fb);
        kvid_internal::build_tables(fb);
    }
    return 1;
}

// Written and read back, the device must report the depth asked for. A
// request that failed, or that the device took otherwise (a depth rounded
// up), puts the old mode back.
int new_depth(Depth &d) {
    kvid *fb = d.fb;
    fb->var.bits_per_pixel = d.bpp;
    int took = kvid_internal::request_mode(fb, d.before);
    if (took && fb->var.bits_per_pixel == d.bpp) return 1;
    msg("kvid ERROR: kvid_set_bpp(fb, %d) FAILED\n", static_cast<int>(d.bpp));
    if (!took || fb->var.bits_per_pixel != d.before.bits_per_pixel) old_mode(d);
    return 0;
}

int depth_functions(Depth &d) {
    kvid *fb = d.fb;
    if (!functions_for(fb->var.bits_per_pixel)) {
        // The process ends with status 55 here: every open record is put
        // back first, this one from the depth the device took.
        fb->bpp_changed = 1;
        release_all();
        if (fb->initialized) kvid_release(fb);
        exit(kvid_internal::exit_no_depth_functions);
    }
    kvid_set_functions(fb);
    return 1;
}

// Rows of the new depth may be padded otherwise; inside the signal trap too,
// where release restores screen memory by the stride.
int depth_fix(Depth &d) {
    d.fix_read = true;
    if (!kvid_get_fb_fix(d.fb)) return 0;
    kvid_internal::follow_line_length(d.fb);
    return 1;
}

// The earlier mapping goes before the new one is made.
int depth_mapping(Depth &d) {
    kvid_internal::device_unmap(d.fb);
    d.unmapped = true;
    if (kvid_get_fb_mem(d.fb)) return 1;
    kvid_internal::device_unmap(d.fb);
    return 0;
}

constexpr Step<Depth> kDepthSteps[] = {
    {new_depth, old_mode}, {depth_functions, nullptr}, {depth_fix, nullptr}, {depth_mapping, nullptr},
};

}  // namespace

void kvid_set_functions(kvid *fb) {
    const kvid_internal::Format *f = functions_for(fb->var.bits_per_pixel);
    if (!f) exit(kvid_internal::exit_no_depth_functions);
    fb->make_rgb = f->make_rgb;
    fb->put_pixel = f->put_pixel;
    fb->get_pixel = f->get_pixel;
}

int kvid_init_base(kvid *fb, const char *path, int save_mode) {
    time_t now = time(nullptr);
    srand(static_cast<unsigned>(now));
    srandom(static_cast<unsigned>(now));
    kvid_set_sig_traps();
    if (!fb) {
        msg("kvid ERROR: CAN NOT INITIALIZE NULL POINTER\n");
        return 0;
    }
    int n = kvid_name_to_num(path);
    if (n >= 32) {
        msg("kvid ERROR: %d OUT OF RANGE!\n", n);
        return 0;
    }
    if (valid_kvid[n]) {
        msg("kvid ERROR: FRAME BUFFER %s ALREADY OPEN BY THIS APPLICATION\n", path);
        return 0;
    }
    if (fb->initialized == 1) {
        msg("kvid ERROR: kvid_init_base( %s ) CALLED MORE THAN ONCE!\n", fb->name);
        return 0;
    }

    HoldSignals hold;
    fb->save_mode = save_mode;
    Init init{fb, path, n};
    if (!run_steps(init, kInitSteps)) {
        // The process ends with status 55: the steps done are undone, and
        // every record already open is put back.
        if (init.no_functions) {
            release_all();
            kvid_set_functions(fb);
        }
        return 0;
    }
    int r = kvid_find_black_gray_white(fb);
    valid_kvid[fb->num] = fb;
    ++num_valid_kvid;
    slots[fb->num].owner = getpid();
    memcpy(slots[fb->num].record, init.record, sizeof init.record);
    return r & init.palette;
}

int kvid_init_named(kvid *fb, const char *path, int save_mode) {
    return kvid_init_base(fb, path, save_mode) != 0;
}

int kvid_init_num(kvid *fb, unsigned int n, int save_mode) {
    if (n > 31) {
        msg("kvid ERROR: %d OUT OF RANGE!\n", static_cast<int>(n));
        return 0;
    }
    char path[11];
    snprintf(path, sizeof path, "%s%u", "/dev/fb", n);
    int r = kvid_init_base(fb, path, save_mode);
    if (r) return r;
    snprintf(path, sizeof path, "%s/%d", "/dev/fb", static_cast<int>(n));
    return kvid_init_base(fb, path, save_mode);
}

int kvid_init(kvid *fb, int save_mode) {
    int n = num_valid_kvid;
    if (n > 31) return 0;
    int r = kvid_init_num(fb, static_cast<unsigned>(n), save_mode);
    if (!r) msg("kvid ERROR: NO MORE VALID FRAME BUFFER DEVICES\n");
    return r;
}

namespace {

void unregister(kvid *fb) {
    if (fb->num < 0 || fb->num >= 32 || valid_kvid[fb->num] != fb) return;
    valid_kvid[fb->num] = nullptr;
    --num_valid_kvid;
    slots[fb->num] = Slot{};
}

// Release in a forked child of the process that initialised fb: the device,
// its mode, palette, console and record are the parent's, still in use; the
// child lets go of its own copies only (tables, saved memory, mapping,
// descriptor).
int let_go(kvid *fb) {
    kvid_internal::drop_tables(fb);
    kvid_internal::drop_saved_memory(fb);
    fb->cmap_initialized = 0;
    kvid_internal::device_abandon(fb);
    fb->initialized = 0;
    unregister(fb);
    return 1;
}

}  // namespace

int kvid_release(kvid *fb) {
    if (!fb) {
        msg("kvid ERROR: RELEASE CALLED ON NULL POINTER\n");
        return 0;
    }
    if (!fb->initialized) return not_initialized("kvid_release");

    HoldSignals hold;
    const bool registered = fb->num >= 0 && fb->num < 32 && valid_kvid[fb->num] == fb;
    if (registered && slots[fb->num].owner != getpid()) return let_go(fb);
    PuttingBack back;
    Init init{fb, fb->name, fb->num};
    if (registered) memcpy(init.record, slots[fb->num].record, sizeof init.record);
    int r = 1;
    // The plane upright first: the pages are then of the shape they had at open.
    if (fb->plane_rotation) r = kvid_internal::plane_turn(fb, 0) == 1;
    if (fb->bpp_changed == 1) r &= kvid_set_bpp(fb, fb->bits_per_pixel_was);
    if (fb->xy_changed == 1) {
        int xy = kvid_set_xy_virtual(fb, static_cast<int>(fb->xres_virtual_was), static_cast<int>(fb->yres_virtual_was));
        xy &= kvid_set_xy_offsets(fb, static_cast<int>(fb->xoffset_was), static_cast<int>(fb->yoffset_was));
        // A virtual area grown at a shallower depth may not fit the memory at
        // the old one: the driver takes the old depth once the old size is back.
        if (fb->bpp_changed == 1 && fb->var.bits_per_pixel != fb->bits_per_pixel_was)
            r = kvid_set_bpp(fb, fb->bits_per_pixel_was);
        r &= xy;
    }
    // The undos of the initialisation's steps, in release's own order.
    r &= restore_memory(init);
    free_tables(init);
    r &= palette_back(init);
    r &= console_back(init);
    unmap_memory(init);
    r &= close_device(init);
    drop_found(init);
    unregister(fb);
    fb->rotation = fb->plane_rotation = 0;  // a record initialised again starts unturned
    return r;
}

int kvid_set_bpp(kvid *fb, unsigned int bpp) {
    if (!fb->initialized) return not_initialized("kvid_set_bpp");
    if (bpp == fb->var.bits_per_pixel) return 1;

    HoldSignals hold;
    Depth depth{fb, bpp, fb->var};
    if (!run_steps(depth, kDepthSteps)) return 0;
    int r = kvid_internal::save_palette_before_writing(fb);
    r &= kvid_set_cmap(fb);
    r &= kvid_get_cmap(fb);
    r &= kvid_get_sizeof_colors(fb);
    fb->cmap.len = kvid_internal::mode_palette_len(fb);
    r &= kvid_internal::load_mode_palette(fb);
    r &= kvid_find_black_gray_white(fb);
    r &= kvid_internal::build_tables(fb);
    fb->bpp_changed = 1;
    return r;
}

void kvid_set_sig_traps(void) {
    if (been_done == 1) return;
    kvid_internal::take_error_texts();
    struct sigaction action {};
    action.sa_handler = kvid_terminate;
    action.sa_flags = SA_RESTART;
    // A signal sent while the trap runs waits; a fault inside it re-enters
    // the trap, which then ends the process at once.
    action.sa_mask = set_of(kAsynchronous);
    for (int s : kTrapped) sigaction(s, &action, nullptr);
    been_done = 1;
}

void kvid_terminate(int sig) {
    if (ending_with) _exit(ending_with);
    ending_with = sig;
    sigset_t faults = set_of(kFaults);
    sigprocmask(SIG_UNBLOCK, &faults, nullptr);
    in_signal_trap = 1;
    release_all();
    out("\n");
    guard_exit_handlers();
    exit(sig);
}

const char *kvid_sig_num_to_name(unsigned int sig) { return sig < 32 ? kSignalNames[sig] : "NO_SIG"; }
