// Bringing a framebuffer record to life and ending it: initialisation,
// release, depth changes, the per-depth functions and the signal trap.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "kvid_internal.h"

using kvid_internal::in_signal_trap;
using kvid_internal::msg;
using kvid_internal::not_initialized;
using kvid_internal::out;

namespace {

int been_done;

// The trapped signals, in the order they are installed.
constexpr int kTrapped[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN,
                            SIGFPE,  SIGILL, SIGSEGV, SIGBUS, SIGSYS};
// The ones a user or another process sends; the others are faults.
constexpr int kAsynchronous[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN};
constexpr int kFaults[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS};
// What may end the process while the trap runs the exit handlers.
constexpr int kWhileEnding[] = {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGABRT, SIGALRM};

template <size_t N>
sigset_t set_of(const int (&signals)[N]) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    return set;
}

// Holds off the asynchronous trapped signals while a record changes state,
// so the trap never meets a record half opened or half released.
class HoldSignals {
 public:
    HoldSignals() {
        sigset_t set = set_of(kAsynchronous);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~HoldSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    HoldSignals(const HoldSignals &) = delete;
    HoldSignals &operator=(const HoldSignals &) = delete;

 private:
    sigset_t saved_;
};

struct DepthFunctions {
    uint32_t depth;
    uint32_t (*make_rgb)(kvid *, int, int, int);
    int (*put_pixel)(kvid *, int, int, uint32_t);
    uint32_t (*get_pixel)(kvid *, int, int);
};

constexpr DepthFunctions kDepthFunctions[] = {
    {1, kvid_make_rgb__1bit, kvid_put_pixel__1bit, kvid_get_pixel__1bit},
    {2, kvid_make_rgb__1bit, kvid_put_pixel__2bit, kvid_get_pixel__2bit},
    {4, kvid_make_rgb__4bit, kvid_put_pixel__4bit, kvid_get_pixel__4bit},
    {8, kvid_make_rgb__8bit, kvid_put_pixel__8bit, kvid_get_pixel__8bit},
    {15, kvid_make_rgb_16bit, kvid_put_pixel_16bit, kvid_get_pixel_16bit},
    {16, kvid_make_rgb_16bit, kvid_put_pixel_16bit, kvid_get_pixel_16bit},
    {24, kvid_make_rgb_32bit, kvid_put_pixel_24bit, kvid_get_pixel_24bit},
    {32, kvid_make_rgb_32bit, kvid_put_pixel_32bit, kvid_get_pixel_32bit},
};

const DepthFunctions *functions_for(uint32_t depth) {
    for (const DepthFunctions &f : kDepthFunctions)
        if (f.depth == depth) return &f;
    return nullptr;
}

constexpr const char *kSignalNames[32] = {
    "NO_SIG", "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "NO_SIG",  "SIGABRT", "SIGBUS",
    "SIGFPE", "NO_SIG", "NO_SIG", "SIGSEGV", "NO_SIG", "NO_SIG",  "NO_SIG",  "SIGTERM",
    "NO_SIG", "NO_SIG", "NO_SIG", "NO_SIG",  "SIGTSTP", "SIGTTIN", "NO_SIG", "NO_SIG",
    "NO_SIG", "NO_SIG", "NO_SIG", "NO_SIG",  "NO_SIG", "NO_SIG",  "NO_SIG",  "SIGSYS",
};

bool is_mapped(const kvid *fb) { return fb->mem && fb->mem != MAP_FAILED; }

void forget_mapping(kvid *fb) {
    fb->mem = nullptr;
    fb->mem16 = nullptr;
    fb->mem32 = nullptr;
    fb->mem_end = nullptr;
}

void unmap(kvid *fb) {
    if (is_mapped(fb)) munmap(fb->mem, static_cast<size_t>(fb->mem_end - fb->mem));
    forget_mapping(fb);
}

// What a failed initialisation did on the way, undone in reverse.
struct InitUndo {
    bool console = false;
    bool opened = false;
    bool mapped = false;
};

int undo_init(kvid *fb, const InitUndo &done) {
    if (done.mapped) unmap(fb);
    if (done.opened) {
        close(fb->fd);
        fb->fd = -1;
    }
    if (done.console) kvid_tty_text();
    return 0;
}

template <typename T>
void drop_table(T **&table) {
    // Inside the trap the table is kept (and stays referenced): the process
    // is ending and free() may meet an interrupted allocator.
    if (!table || in_signal_trap) return;
    free(table);
    table = nullptr;
}

void drop_tables(kvid *fb) {
    drop_table(fb->mem_rows);
    drop_table(fb->mem_rows32);
    drop_table(fb->mem_rows16);
    drop_table(fb->screen_rows);
    drop_table(fb->screen_rows32);
    drop_table(fb->screen_rows16);
    if (in_signal_trap) return;
    fb->screen = fb->off_screen = nullptr;
    fb->screen16 = fb->off_screen16 = nullptr;
    fb->screen32 = fb->off_screen32 = nullptr;
}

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

}  // namespace

void kvid_set_functions(kvid *fb) {
    const DepthFunctions *f = functions_for(fb->var.bits_per_pixel);
    if (!f) exit(55);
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
    InitUndo done;
    bool ok = true;
    if (n == 0) {
        ok = kvid_tty_graphics() != 0;
        done.console = ok;
    }
    if (ok) {
        ok = kvid_open_fb(fb, path) != 0;
        done.opened = ok;
        ok = ok && kvid_get_fb_fix(fb) && kvid_get_fb_var(fb);
    }
    if (ok && !functions_for(fb->var.bits_per_pixel)) {
        // The process ends with status 55 here; put the console and the
        // descriptor back first, and every record already open.
        undo_init(fb, done);
        release_all();
        kvid_set_functions(fb);
    }
    if (ok) kvid_set_functions(fb);
    fb->save_mode = save_mode;
    if (!ok) return undo_init(fb, done);
    if (!kvid_get_fb_mem(fb)) return undo_init(fb, done);
    done.mapped = true;
    int c = kvid_init_cmap(fb);
    if (!c) {
        if (fb->cmap_initialized) kvid_release_cmap(fb);
        return undo_init(fb, done);
    }

    fb->initialized = 1;
    fb->mem_rows = fb->screen_rows = fb->screen = nullptr;
    fb->mem_rows16 = fb->screen_rows16 = fb->screen16 = nullptr;
    fb->mem_rows32 = fb->screen_rows32 = fb->screen32 = nullptr;
    int r = kvid_make_mem_matrix(fb);
    r &= kvid_make_screen_matrix(fb);
    r &= kvid_find_screen(fb);
    r &= kvid_save_mem(fb);
    r &= kvid_find_black_gray_white(fb);
    valid_kvid[fb->num] = fb;
    ++num_valid_kvid;
    return r & c;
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

int kvid_release(kvid *fb) {
    if (!fb) {
        msg("kvid ERROR: RELEASE CALLED ON NULL POINTER\n");
        return 0;
    }
    if (!fb->initialized) return not_initialized("kvid_release");

    HoldSignals hold;
    int r = 1;
    if (fb->bpp_changed == 1) r = kvid_set_bpp(fb, fb->bits_per_pixel_was);
    if (fb->xy_changed == 1) {
        int xy = kvid_set_xy_virtual(fb, static_cast<int>(fb->xres_virtual_was), static_cast<int>(fb->yres_virtual_was));
        xy &= kvid_set_xy_offsets(fb, static_cast<int>(fb->xoffset_was), static_cast<int>(fb->yoffset_was));
        // A virtual area grown at a shallower depth may not fit the memory at
        // the old one: the driver takes the old depth once the old size is back.
        if (fb->bpp_changed == 1 && fb->var.bits_per_pixel != fb->bits_per_pixel_was)
            r = kvid_set_bpp(fb, fb->bits_per_pixel_was);
        r &= xy;
    }
    if (fb->save_mode == 0)
        kvid_restore_mem(fb);
    else if (fb->save_mode == 1)
        kvid_restore_screen(fb);
    drop_tables(fb);
    r &= kvid_release_cmap(fb);
    if (fb->num == 0) r &= kvid_tty_text();
    unmap(fb);
    close(fb->fd);
    fb->fd = -1;
    fb->initialized = 0;
    if (fb->num >= 0 && fb->num < 32 && valid_kvid[fb->num] == fb) {
        valid_kvid[fb->num] = nullptr;
        --num_valid_kvid;
    }
    return r;
}

int kvid_set_bpp(kvid *fb, unsigned int bpp) {
    if (!fb->initialized) return not_initialized("kvid_set_bpp");
    if (bpp == fb->var.bits_per_pixel) return 1;

    HoldSignals hold;
    const fb_var_screeninfo before = fb->var;
    fb->var.bits_per_pixel = bpp;
    kvid_set_fb_var(fb);
    kvid_get_fb_var(fb);
    if (fb->var.bits_per_pixel != bpp) {
        msg("kvid ERROR: kvid_set_bpp(fb, %d) FAILED\n", static_cast<int>(bpp));
        // A driver may have taken another depth than asked (rounded up):
        // the record's functions, tables and mapping are still the old
        // depth's, so the old mode goes back; if it does not, release tries.
        if (fb->var.bits_per_pixel != before.bits_per_pixel) {
            fb->var = before;
            kvid_set_fb_var(fb);
            kvid_get_fb_var(fb);
            if (fb->var.bits_per_pixel != before.bits_per_pixel) fb->bpp_changed = 1;
        }
        return 0;
    }
    if (!functions_for(fb->var.bits_per_pixel)) {
        // The process ends with status 55 here: every open record is put
        // back first, this one from the depth the device took.
        fb->bpp_changed = 1;
        release_all();
        if (fb->initialized) kvid_release(fb);
        exit(55);
    }
    kvid_set_functions(fb);

    int r = kvid_get_fb_fix(fb);
    // Rows of the new depth may be padded otherwise; inside the signal trap
    // too, where release restores screen memory by the stride.
    kvid_internal::follow_line_length(fb);
    // The earlier mapping goes before the new one is made.
    unmap(fb);
    if (!kvid_get_fb_mem(fb)) {
        forget_mapping(fb);
        r = 0;
    }
    r &= kvid_set_cmap(fb);
    r &= kvid_get_cmap(fb);
    r &= kvid_get_sizeof_colors(fb);
    if (bpp <= 8) {
        fb->cmap.len = 1u << bpp;
        r &= kvid_set_cmap_utility(fb);
    } else if (fb->fix.visual == FB_VISUAL_PSEUDOCOLOR || fb->fix.visual == FB_VISUAL_DIRECTCOLOR) {
        fb->cmap.len = 256;
        r &= kvid_set_cmap_directcolor(fb);
    } else {
        fb->cmap.len = 0;
    }
    r &= kvid_find_black_gray_white(fb);
    // Inside the signal trap nothing draws again, and the tables would need
    // the allocator: release restores screen memory without them.
    if (!in_signal_trap) {
        r &= kvid_make_mem_matrix(fb);
        r &= kvid_make_screen_matrix(fb);
        r &= kvid_find_screen(fb);
    }
    fb->bpp_changed = 1;
    return r;
}

void kvid_set_sig_traps(void) {
    if (been_done == 1) return;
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
