// The records' row tables by row view: the same memory seen through byte,
// 16-bit or 32-bit pointers, the framebuffer fields that hold each view's
// mapping, tables and pages, and the bitmap's field that holds its rows. Code that works on a view's tables goes through here,
// so that the view of a depth is read from its format row alone. Not
// installed.
#ifndef KVID_ROW_VIEWS_H
#define KVID_ROW_VIEWS_H

#include <cstdint>

#include "formats.h"
#include "kvid.h"

namespace kvid_internal {

template <typename T>
struct View {
    using Unit = T;
    T *kvid::*mem;
    T **kvid::*mem_rows;
    T **kvid::*screen_rows;
    T **kvid::*page;
    T **kvid::*off_page;
    T **bmp::*bitmap_rows;
};

inline constexpr View<uint8_t> kByteView{&kvid::mem, &kvid::mem_rows, &kvid::screen_rows, &kvid::screen,
                                         &kvid::off_screen, &bmp::rows};
inline constexpr View<uint16_t> kHalfView{&kvid::mem16, &kvid::mem_rows16, &kvid::screen_rows16, &kvid::screen16,
                                          &kvid::off_screen16, &bmp::rows16};
inline constexpr View<uint32_t> kWordView{&kvid::mem32, &kvid::mem_rows32, &kvid::screen_rows32, &kvid::screen32,
                                          &kvid::off_screen32, &bmp::rows32};

// The fields of a row view known when compiling.
template <RowView V>
constexpr const auto &view_fields() {
    static_assert(V != RowView::None, "a depth without rows has no tables");
    if constexpr (V == RowView::Byte)
        return kByteView;
    else if constexpr (V == RowView::Half)
        return kHalfView;
    else
        return kWordView;
}

// Calls f with the fields of a row view; false (f not called) for None.
template <typename F>
inline bool with_row_view(RowView v, F &&f) {
    switch (v) {
        case RowView::Byte: f(kByteView); return true;
        case RowView::Half: f(kHalfView); return true;
        case RowView::Word: f(kWordView); return true;
        case RowView::None: break;
    }
    return false;
}

}  // namespace kvid_internal

#endif
