// The colour layer inside the library: what the colour-map transfers count
// and the show path's write of a palette only when it changed. Not installed.
#ifndef KVID_COLOURS_H
#define KVID_COLOURS_H

#include <cstdint>

#include "kvid.h"

namespace kvid_internal {

// Colour-map transfers to a device: every FBIOPUTCMAP the library makes
// counts, and whether the last one was taken is kept.
extern uint32_t cmap_puts;
extern bool cmap_last_put_taken;

// kvid_set_cmap, unless the working palette is what this same path last
// wrote to this record's device and nothing has written the colour map
// since; the result as kvid_set_cmap gives it.
int set_cmap_if_changed(kvid *fb);
// True when set_cmap_if_changed would write nothing: the record's palette
// and mode are what it last wrote for this record. *write then tells that
// write from every other one it has recorded.
bool cmap_as_written(const kvid *fb, uint64_t *write);

}  // namespace kvid_internal

#endif
