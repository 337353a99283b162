// The screen cache: what a drawing call needs about a record's visible page,
// made when the mode, the page or the slots change instead of on every call.
//
//   const Surface &screen_of(const kvid *fb);        the visible page
//   const ScreenInfo &screen_info(const kvid *fb);   the page, its format row
//                                                    and whether the slots
//                                                    are the library's own
//
// The record is the caller's and does not grow, so the entries live here,
// keyed by the record's address. Each call compares an entry with the fields
// it was made from (the mode's fields, masks and shifts, mapping, screen
// tables and page pointers, pixel slots: about 200 bytes compared as 16-byte
// vectors, no branch per field, some 60 instructions on x86), so a caller
// who changes any of them directly, or a record released and another made
// at the same address, still gets the page as it is now. The row tables'
// entries are read at drawing time, never kept, so kvid_find_screen
// refilling them is seen too.
//
// The reference is valid until the next call for another record (four
// records are kept, the oldest made again first); a caller that draws on
// two records at once copies the Surface. The entries are the process's,
// not the thread's: single-threaded, as the library is (two threads drawing
// at once, even on two records, must not).
// Not installed.
#ifndef KVID_SCREEN_CACHE_H
#define KVID_SCREEN_CACHE_H

#include "formats.h"
#include "kvid.h"
#include "pixfmt.h"

namespace kvid_internal {

struct ScreenInfo {
    Surface page;                    // screen_surface(fb) as it is now
    const Format *format = nullptr;  // the depth's row; null at a depth without one
    bool own_writer = false;         // put_pixel holds the library's writer for the depth
    bool own_reader = false;         // get_pixel holds the library's reader
};

const ScreenInfo &screen_info(const kvid *fb);

const Surface &screen_of(const kvid *fb);

}  // namespace kvid_internal

#endif
