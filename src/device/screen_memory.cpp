// Screen memory: the copy saved at initialisation and written back at
// release, the clears, the raw dumps, and the two random-number helpers.
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "damage.h"
#include "device.h"
#include "exit_status.h"
#include "messages.h"
#include "pixfmt.h"
#include "safe_save.h"

using kvid_internal::guarded_copy;
using kvid_internal::in_signal_trap;
using kvid_internal::msg;
using kvid_internal::not_initialized;
using kvid_internal::perror_msg;
using kvid_internal::pixel_bytes;
using kvid_internal::row_offset;
using kvid_internal::rows_padded;
using kvid_internal::row_view;
using View = kvid_internal::RowView;

namespace {

uint64_t row_bytes(const kvid *fb) { return pixel_bytes(fb->var.xres, fb->var.bits_per_pixel); }

uint64_t mapped_size(const kvid *fb) {
    return fb->mem && fb->mem_end > fb->mem ? static_cast<uint64_t>(fb->mem_end - fb->mem) : 0;
}

// Bytes from p to mem_end, 0 when p lies outside the mapping.
uint64_t room_at(const kvid *fb, const uint8_t *p) {
    if (!fb->mem || p < fb->mem || p >= fb->mem_end) return 0;
    return static_cast<uint64_t>(fb->mem_end - p);
}

// The first visible pixel as the mode's offsets place it: where screen[0]
// points after a table rebuild. Save and restore use this rather than the
// tables, so both address the same bytes whatever panning or page swaps
// happened in between, and the signal trap needs no tables.
uint8_t *first_visible(const kvid *fb) {
    uint64_t offset = row_offset(fb, fb->var.yoffset) + pixel_bytes(fb->var.xoffset, fb->var.bits_per_pixel);
    if (!fb->mem || offset >= mapped_size(fb)) return nullptr;
    return fb->mem + offset;
}

// Where save mode 1's copy goes back: the first visible pixel; nowhere at a
// depth without rows.
uint8_t *screen_start(const kvid *fb) {
    return row_view(fb->var.bits_per_pixel) == View::None ? nullptr : first_visible(fb);
}

// The saved copy keeps its own length in front of the bytes, so a restore
// never reads past what was saved, even when the mode changed since.
constexpr size_t kHeader = alignof(max_align_t) > sizeof(uint64_t) ? alignof(max_align_t) : sizeof(uint64_t);

uint8_t *saved_alloc(uint64_t len) {
    auto *block = static_cast<uint8_t *>(malloc(static_cast<size_t>(len) + kHeader));
    if (!block) return nullptr;
    memcpy(block, &len, sizeof len);
    return block + kHeader;
}

uint64_t saved_len(const uint8_t *data) {
    uint64_t len;
    memcpy(&len, data - kHeader, sizeof len);
    return len;
}

// Frees the saved copy and clears data_was. Inside the signal trap the
// process is ending and free() could meet an allocator the signal
// interrupted: the block is kept, still referenced by the record.
void drop_saved(kvid *fb) {
    if (!fb->data_was || in_signal_trap) return;
    free(fb->data_was - kHeader);
    fb->data_was = nullptr;
}

// Takes len bytes from src (already cut to the mapping) into data_was; 0
// with a message when the copy cannot be allocated or the memory fails under
// it (data_was is then null).
int save_from(kvid *fb, const uint8_t *src, uint64_t len) {
    drop_saved(fb);
    fb->data_was = saved_alloc(len);
    if (!fb->data_was) {
        msg("kvid ERROR: SAVING SCREEN MEMORY FAILED (OUT OF MEMORY)\n");
        return 0;
    }
    if (int sig = len ? guarded_copy(fb->data_was, src, static_cast<size_t>(len)) : 0) {
        msg("kvid ERROR: SAVING SCREEN MEMORY FAILED (%s)\n", kvid_sig_num_to_name(static_cast<unsigned>(sig)));
        drop_saved(fb);
        return 0;
    }
    return 1;
}

kvid_internal::Restore restore_to(kvid *fb, uint8_t *dst) {
    if (!fb->initialized || !fb->data_was) {
        msg("kvid ERROR: fb->data_was NEVER SAVED!\n");
        return kvid_internal::Restore::NeverSaved;
    }
    uint64_t saved = saved_len(fb->data_was);
    uint64_t room = room_at(fb, dst);
    uint64_t len = saved < room ? saved : room;
    auto result = kvid_internal::Restore::Done;
    if (saved && !kvid_internal::device_mapped(fb)) {
        msg("kvid ERROR: RESTORING SCREEN MEMORY FAILED (NOT MAPPED)\n");
        result = kvid_internal::Restore::Failed;
    } else if (int sig = len ? guarded_copy(dst, fb->data_was, static_cast<size_t>(len)) : 0) {
        // The rest of this copy is lost; release goes on with the rest.
        msg("kvid ERROR: RESTORING SCREEN MEMORY FAILED (%s)\n", kvid_sig_num_to_name(static_cast<unsigned>(sig)));
        result = kvid_internal::Restore::Failed;
    }
    drop_saved(fb);
    return result;
}

void clear_span(const kvid *fb, uint8_t *start, uint64_t len) {
    uint64_t room = room_at(fb, start);
    if (len > room) len = room;
    if (len) memset(start, 0, static_cast<size_t>(len));
}

// Clears yres rows of a page given by its row table and the page pointer
// into it; rows past the table's end are left alone.
template <typename T>
int clear_page(kvid *fb, T **table, T **page) {
    if (!table || !page || page < table) return 0;
    uint64_t first = static_cast<uint64_t>(page - table);
    uint64_t len = row_bytes(fb);
    uint64_t rows = 0;
    while (rows < fb->var.yres && first + rows < fb->var.yres_virtual) ++rows;
    // Rows that follow each other without a gap are one block: one memset.
    const uintptr_t start = reinterpret_cast<uintptr_t>(page[0]);
    bool contiguous = rows > 0 && start >= reinterpret_cast<uintptr_t>(fb->mem);
    for (uint64_t y = 1; y < rows && contiguous; ++y)
        contiguous = reinterpret_cast<uintptr_t>(page[y]) == start + y * len;
    if (contiguous) {
        clear_span(fb, reinterpret_cast<uint8_t *>(page[0]), rows * len);
        return fb->initialized;
    }
    for (uint64_t y = 0; y < rows; ++y) clear_span(fb, reinterpret_cast<uint8_t *>(page[y]), len);
    return fb->initialized;
}

enum class Page { Visible, Off };

int clear_page_of_view(kvid *fb, Page which) {
    switch (row_view(fb->var.bits_per_pixel)) {
        case View::Byte: return clear_page(fb, fb->screen_rows, which == Page::Visible ? fb->screen : fb->off_screen);
        case View::Half:
            return clear_page(fb, fb->screen_rows16, which == Page::Visible ? fb->screen16 : fb->off_screen16);
        case View::Word:
            return clear_page(fb, fb->screen_rows32, which == Page::Visible ? fb->screen32 : fb->off_screen32);
        case View::None: break;
    }
    exit(kvid_internal::exit_clear_depth);
}

// Dumps go through the save path: the old file stays whole unless every
// byte of the new one was written.
const char kDumpOpenFailed[] = "kvid ERROR: opening output file failed\n";

int dump_to_file(const char *operation, const char *path, const uint8_t *data, uint64_t len) {
    kvid_internal::SafeSave file;
    if (!kvid_internal::save_open(&file, path, 0744, kDumpOpenFailed)) return 0;
    if (data) file.write(data, static_cast<size_t>(len));
    return kvid_internal::save_finish(&file, operation, path, false);
}

// yres visible rows of row_bytes each, one stride apart from `start`, as far
// as the mapping holds them.
int dump_rows(const kvid *fb, const char *operation, const char *path, const uint8_t *start) {
    kvid_internal::SafeSave file;
    if (!kvid_internal::save_open(&file, path, 0744, kDumpOpenFailed)) return 0;
    uint64_t len = row_bytes(fb), first = static_cast<uint64_t>(start - fb->mem);
    for (uint64_t y = 0; y < fb->var.yres; ++y) {
        uint64_t at = first + y * fb->stride;
        if (at >= mapped_size(fb)) break;
        uint64_t room = mapped_size(fb) - at;
        file.write(fb->mem + at, static_cast<size_t>(len < room ? len : room));
    }
    return kvid_internal::save_finish(&file, operation, path, false);
}

}  // namespace

namespace kvid_internal {

namespace {

sigjmp_buf *volatile guard;

void end_guarded_copy(int sig) {
    if (guard) siglongjmp(*guard, sig);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

int guarded_copy(void *dst, const void *src, size_t n) {
    struct sigaction action {}, old_segv, old_bus;
    action.sa_handler = end_guarded_copy;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &old_segv);
    sigaction(SIGBUS, &action, &old_bus);
    sigset_t faults, mask;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigprocmask(SIG_UNBLOCK, &faults, &mask);
    sigjmp_buf here;
    int sig = sigsetjmp(here, 1);
    if (sig == 0) {
        guard = &here;
        memcpy(dst, src, n);
    }
    guard = nullptr;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    sigaction(SIGSEGV, &old_segv, nullptr);
    return sig;
}

void drop_saved_memory(kvid *fb) { drop_saved(fb); }

Restore restore_saved_memory(kvid *fb) {
    if (fb->save_mode == 0) return restore_to(fb, fb->mem);
    if (fb->save_mode == 1) return restore_to(fb, screen_start(fb));
    return Restore::Done;
}

}  // namespace kvid_internal

int kvid_save_mem(kvid *fb) {
    if (!fb->initialized) return 0;
    switch (fb->save_mode) {
        case 0:
            if (!save_from(fb, fb->mem, mapped_size(fb))) return 0;
            break;
        case 1: {
            uint8_t *start = first_visible(fb);
            uint64_t len = kvid_screen_mem_size(fb);
            uint64_t room = room_at(fb, start);
            if (!save_from(fb, start, len < room ? len : room)) return 0;
            break;
        }
        case 2:
            drop_saved(fb);
            fb->data_was = nullptr;
            break;
        default: break;
    }
    return fb->initialized;
}

// The writes below report the rows of the shown page they touched.
int kvid_restore_mem(kvid *fb) {
    const bool done = restore_to(fb, fb->mem) == kvid_internal::Restore::Done;
    if (done) kvid_internal::damaged_bytes(fb, fb->mem, mapped_size(fb));
    return done;
}

int kvid_restore_screen(kvid *fb) {
    const bool done = restore_to(fb, screen_start(fb)) == kvid_internal::Restore::Done;
    if (done) kvid_internal::damaged_bytes(fb, fb->mem, mapped_size(fb));
    return done;
}

int kvid_clear_mem(kvid *fb) {
    if (!fb->initialized) return not_initialized("kvid_clear_mem");
    clear_span(fb, fb->mem, mapped_size(fb));
    kvid_internal::damaged_bytes(fb, fb->mem, mapped_size(fb));
    return fb->initialized;
}

int kvid_clear_screen(kvid *fb) {
    if (!fb->initialized) return not_initialized("kvid_clear_screen");
    const int result = clear_page_of_view(fb, Page::Visible);
    kvid_internal::damaged_page(fb, false);
    return result;
}

int kvid_clear_off_screen(kvid *fb) {
    if (!fb->initialized) return not_initialized("kvid_clear_off_screen");
    const int result = clear_page_of_view(fb, Page::Off);
    kvid_internal::damaged_page(fb, true);
    return result;
}

int kvid_clear_screen_at_offsets(kvid *fb, unsigned int xo, unsigned int yo) {
    if (!fb->initialized) return not_initialized("kvid_clear_screen_at_offsets");
    uint32_t bpp = fb->var.bits_per_pixel;
    if (row_view(bpp) == View::None) exit(kvid_internal::exit_clear_depth);
    // Padded rows start on their own stride; unpadded, the area is counted
    // in pixels from mem, as the column and row together.
    uint64_t start = rows_padded(fb) ? row_offset(fb, yo) + pixel_bytes(xo, bpp)
                                     : pixel_bytes(xo + static_cast<uint64_t>(yo) * fb->var.xres_virtual, bpp);
    uint64_t size = mapped_size(fb);
    uint64_t len = row_bytes(fb);
    for (uint64_t i = 0; i < fb->var.yres; ++i) {
        uint64_t at = start + row_offset(fb, i);
        if (at >= size) break;
        clear_span(fb, fb->mem + at, len);
    }
    if (start < size) {
        const uint64_t end = row_offset(fb, fb->var.yres - 1) + len;
        kvid_internal::damaged_bytes(fb, fb->mem + start, static_cast<size_t>(end < size - start ? end : size - start));
    }
    return fb->initialized;
}

int kvid_binfile_mem_map(kvid *fb, const char *path) {
    if (!fb->initialized) return not_initialized("kvid_binfile_mem_map");
    return dump_to_file("kvid_binfile_mem_map", path, fb->mem, mapped_size(fb));
}

int kvid_binfile_screen_map(kvid *fb, const char *path) {
    if (!fb->initialized) return not_initialized("kvid_binfile_screen_map");
    const uint8_t *start = nullptr;
    switch (row_view(fb->var.bits_per_pixel)) {
        case View::Byte: start = fb->screen ? fb->screen[0] : nullptr; break;
        case View::Half: start = fb->screen16 ? reinterpret_cast<const uint8_t *>(fb->screen16[0]) : nullptr; break;
        case View::Word: start = fb->screen32 ? reinterpret_cast<const uint8_t *>(fb->screen32[0]) : nullptr; break;
        case View::None: break;
    }
    uint64_t len = row_bytes(fb) * fb->var.yres;
    uint64_t room = room_at(fb, start);
    if (!rows_padded(fb) || !start)
        return dump_to_file("kvid_binfile_screen_map", path, start, len < room ? len : room);
    // Padded rows: the visible rows one after another, without the padding
    // between them, so the file is the same picture as on an unpadded device.
    return dump_rows(fb, "kvid_binfile_screen_map", path, start);
}

int kvid_dump_fb_fix_screeninfo(kvid *fb) {
    if (!fb->initialized) return not_initialized("kvid_dump_fb_fix_screeninfo");
    return fb->initialized;
}

int kvid_dump_fb_var_screeninfo(kvid *fb) { return fb->initialized; }
int kvid_dump(kvid *fb) { return fb->initialized; }
int kvid_dump_screen_map(kvid *fb) { return fb->initialized; }
int kvid_dump_virtual_map(kvid *fb) { return fb->initialized; }

float kvid_random_01(void) { return static_cast<float>(rand()) * 4.656613e-10f; }

float kvid_random_neg_to_pos_1(void) {
    float first = kvid_random_01();
    return first - kvid_random_01();
}
