// Row tables into the mapped memory, the visible and off-screen pages, the
// virtual size and panning offsets of the device, and page swapping.
//
// Every table of a view has var.yres_virtual entries: the pixel functions
// take that as the table's length, so whatever changes var.yres_virtual
// rebuilds the tables.
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "device.h"
#include "messages.h"
#include "pixfmt.h"
#include "row_views.h"

using kvid_internal::HoldSignals;
using kvid_internal::request_mode;
using kvid_internal::msg;
using kvid_internal::not_initialized;

namespace {

using kvid_internal::View;

// Calls f with the view of the current depth; false at a depth without one.
template <typename F>
bool with_view(kvid *fb, F &&f) {
    return kvid_internal::with_row_view(kvid_internal::row_view(fb->var.bits_per_pixel), static_cast<F &&>(f));
}

// Bytes from the start of a virtual row to its first visible pixel.
uint64_t column_offset(const kvid *fb) {
    return kvid_internal::pixel_bytes(fb->var.xoffset, fb->var.bits_per_pixel);
}

// Rows may lie past the mapping (a virtual area larger than the memory): the
// address is made as a number so that no out-of-range pointer arithmetic
// happens; the pixel functions test every access against the mapping.
template <typename T>
T *advance(T *start, uint64_t bytes) {
    return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(start) + static_cast<uintptr_t>(bytes));
}

template <typename T>
T **new_table(const View<T> &, uint32_t rows) {
    return static_cast<T **>(calloc(rows ? rows : 1, sizeof(T *)));
}

template <typename T>
void drop(T **kvid::*table, kvid *fb) {
    free(fb->*table);
    fb->*table = nullptr;
}

void clear_off_screen(kvid *fb) {
    fb->off_screen = nullptr;
    fb->off_screen16 = nullptr;
    fb->off_screen32 = nullptr;
}

// The first row of the page that is not the visible one: the next page down
// when it fits in the virtual area, else the page above when the visible page
// is not the first, else the visible page itself.
uint32_t off_screen_row(const kvid *fb) {
    uint64_t yoffset = fb->var.yoffset, yres = fb->var.yres, yres_virtual = fb->var.yres_virtual;
    uint64_t row = yoffset;
    if (yres_virtual >= 2 * yres) {
        if (yoffset + 2 * yres <= yres_virtual)
            row = yoffset + yres;
        else if (yoffset >= yres)
            row = yoffset - yres;
    }
    return row < yres_virtual ? static_cast<uint32_t>(row) : 0;
}

// The offset kept when the virtual size becomes `virtual_size`: the old one
// when the visible area still fits behind it, else the last that fits.
uint32_t fitting_offset(uint32_t offset, uint32_t visible, uint32_t virtual_size) {
    if (static_cast<uint64_t>(offset) + visible <= virtual_size) return offset;
    return virtual_size > visible ? virtual_size - visible : 0;
}

// After the virtual size changed: the device's line_length may have changed
// with it, so fix is read again before the tables follow.
int rebuild_tables(kvid *fb) {
    int built = kvid_get_fb_fix(fb);
    return built & kvid_internal::build_tables(fb);
}

template <typename T>
void drop_table(T **&table) {
    // Inside the trap the table is kept (and stays referenced): the process
    // is ending and free() may meet an interrupted allocator.
    if (!table || kvid_internal::in_signal_trap) return;
    free(table);
    table = nullptr;
}

}  // namespace

namespace kvid_internal {

int build_tables(kvid *fb) {
    follow_line_length(fb);
    // Inside the signal trap the process is ending and nothing draws again;
    // the allocator may have been interrupted.
    if (in_signal_trap) return fb->initialized;
    int built = kvid_make_mem_matrix(fb);
    built &= kvid_make_screen_matrix(fb);
    built &= kvid_find_screen(fb);
    return built;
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

}  // namespace kvid_internal

int kvid_make_mem_matrix(kvid *fb) {
    if (!fb->initialized) return 0;
    kvid_internal::follow_line_length(fb);
    drop(&kvid::mem_rows, fb);
    drop(&kvid::mem_rows32, fb);
    drop(&kvid::mem_rows16, fb);
    int built = 1;
    with_view(fb, [fb, &built](const auto &view) {
        uint32_t rows = fb->var.yres_virtual;
        auto **table = new_table(view, rows);
        if (!table) {
            built = 0;
            return;
        }
        for (uint32_t i = 0; i < rows; ++i) table[i] = advance(fb->*view.mem, kvid_internal::row_offset(fb, i));
        fb->*view.mem_rows = table;
    });
    return built ? fb->initialized : 0;
}

int kvid_make_screen_matrix(kvid *fb) {
    if (!fb->initialized) return 0;
    drop(&kvid::screen_rows, fb);
    drop(&kvid::screen_rows16, fb);
    drop(&kvid::screen_rows32, fb);
    fb->screen = nullptr;
    fb->screen16 = nullptr;
    fb->screen32 = nullptr;
    // The off-screen page pointed into the table just freed.
    clear_off_screen(fb);
    int built = 1;
    with_view(fb, [fb, &built](const auto &view) {
        auto **table = new_table(view, fb->var.yres_virtual);
        if (!table) built = 0;
        fb->*view.screen_rows = table;
    });
    return built ? fb->initialized : 0;
}

int kvid_find_screen(kvid *fb) {
    if (!fb->initialized) return 0;
    int found = 1;
    with_view(fb, [fb, &found](const auto &view) {
        auto **mem_rows = fb->*view.mem_rows;
        auto **screen_rows = fb->*view.screen_rows;
        if (!mem_rows || !screen_rows) {
            found = 0;
            return;
        }
        uint64_t column = column_offset(fb);
        for (uint32_t i = 0; i < fb->var.yres_virtual; ++i) screen_rows[i] = advance(mem_rows[i], column);
        fb->*view.page = screen_rows + fb->var.yoffset;
    });
    return found ? fb->initialized : 0;
}

int kvid_make_off_screen_matrix(kvid *fb) {
    if (!fb->initialized) return 0;
    clear_off_screen(fb);
    return fb->initialized;
}

int kvid_find_off_screen(kvid *fb) {
    if (!fb->initialized) return 0;
    int found = 1;
    with_view(fb, [fb, &found](const auto &view) {
        if (auto **screen_rows = fb->*view.screen_rows)
            fb->*view.off_page = screen_rows + off_screen_row(fb);
        else
            found = 0;
    });
    return found ? fb->initialized : 0;
}

int kvid_set_xy_virtual(kvid *fb, int xv, int yv) {
    if (!fb->initialized) return not_initialized("kvid_set_xy_virtual");
    HoldSignals hold;
    const fb_var_screeninfo before = fb->var;
    uint32_t xv_before = fb->var.xres_virtual, yv_before = fb->var.yres_virtual;
    fb->var.yres_virtual = static_cast<uint32_t>(yv);
    fb->var.xres_virtual = static_cast<uint32_t>(xv);
    // A panned display must fit the new area: drivers refuse the request or
    // grow the area back, so shrinking after panning (release does) failed.
    fb->var.xoffset = fitting_offset(fb->var.xoffset, fb->var.xres, fb->var.xres_virtual);
    fb->var.yoffset = fitting_offset(fb->var.yoffset, fb->var.yres, fb->var.yres_virtual);
    int result = request_mode(fb, before);
    bool moved = fb->var.xres_virtual != xv_before || fb->var.yres_virtual != yv_before;

    if (fb->var.xres_virtual != static_cast<uint32_t>(xv) || fb->var.yres_virtual != static_cast<uint32_t>(yv)) {
        msg("kvid ERROR: kvid_set_xy_virtual(fb, %d, %d) FAILED\n", xv, yv);
        // The device took another size than asked (or none): the tables follow
        // what it reports, and release puts back the size found at start.
        if (fb->var.xres_virtual != fb->xres_virtual_was || fb->var.yres_virtual != fb->yres_virtual_was)
            fb->xy_changed = 1;
        if (moved) rebuild_tables(fb);
        return 0;
    }
    if (fb->var.xoffset != fb->xoffset_was || fb->var.yoffset != fb->yoffset_was) fb->xy_changed = 1;
    if (static_cast<uint32_t>(xv) == fb->xres_virtual_was && static_cast<uint32_t>(yv) == fb->yres_virtual_was) {
        // Back to the size found at start: tables made for an earlier size
        // would not match it.
        if (moved) rebuild_tables(fb);
        return result;
    }
    fb->xy_changed = 1;
    return result & rebuild_tables(fb);
}

int kvid_set_xy_offsets(kvid *fb, int xo, int yo) {
    if (!fb->initialized) return not_initialized("kvid_set_xy_offsets");
    HoldSignals hold;
    const fb_var_screeninfo before = fb->var;
    uint32_t xv_before = fb->var.xres_virtual, yv_before = fb->var.yres_virtual;
    int64_t x_room = static_cast<int64_t>(fb->var.xres_virtual) - fb->var.xres;
    int64_t y_room = static_cast<int64_t>(fb->var.yres_virtual) - fb->var.yres;
    if (xo >= 0 && xo <= x_room) fb->var.xoffset = static_cast<uint32_t>(xo);
    if (yo >= 0 && yo <= y_room) fb->var.yoffset = static_cast<uint32_t>(yo);
    int result = request_mode(fb, before);
    if (fb->var.xoffset != fb->xoffset_was || fb->var.yoffset != fb->yoffset_was) fb->xy_changed = 1;
    // Panning leaves the pages where they are, unless the device changed the
    // virtual size underneath them.
    if (fb->var.xres_virtual != xv_before || fb->var.yres_virtual != yv_before) result &= rebuild_tables(fb);
    return result;
}

int kvid_swap_screens(kvid *fb) {
    std::swap(fb->screen, fb->off_screen);
    std::swap(fb->screen16, fb->off_screen16);
    std::swap(fb->screen32, fb->off_screen32);
    return 1;
}
