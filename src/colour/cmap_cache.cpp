// The colour-map writes of the show path: a palette goes to the device only
// when it differs from what this path last wrote there and nothing else has
// written the colour map since.
#include <cstring>

#include "colours.h"

namespace kvid_internal {

namespace {

// What the show path last wrote to a device's colour map.
struct WrittenPalette {
    const kvid *fb = nullptr;
    int fd = -1;
    uint32_t puts = 0;
    fb_var_screeninfo var{};
    fb_cmap cmap{};
    uint16_t entries[4][256] = {};
};
WrittenPalette written;
uint64_t writes_recorded = 0;

const uint16_t *channel_of(const fb_cmap &c, int i) {
    return i == 0 ? c.red : i == 1 ? c.green : i == 2 ? c.blue : c.transp;
}

bool same_as_written(const kvid *fb) {
    const fb_cmap &c = fb->cmap;
    if (written.fb != fb || written.fd != fb->fd || written.puts != cmap_puts || c.start != written.cmap.start ||
        c.len != written.cmap.len || c.len > 256 || c.start > 256 - c.len ||
        memcmp(&fb->var, &written.var, sizeof fb->var) != 0)
        return false;
    for (int i = 0; i < 4; i++) {
        const uint16_t *now = channel_of(c, i);
        if (now != channel_of(written.cmap, i)) return false;
        if (now && memcmp(now, written.entries[i], c.len * sizeof *now) != 0) return false;
    }
    return true;
}

}  // namespace

uint32_t cmap_puts = 0;
bool cmap_last_put_taken = false;

int set_cmap_if_changed(kvid *fb) {
    if (same_as_written(fb)) return 1;
    const int result = kvid_set_cmap(fb);
    const fb_cmap &c = fb->cmap;
    if (!cmap_last_put_taken || c.len > 256) {
        written.fb = nullptr;
        return result;
    }
    written.fb = fb;
    writes_recorded++;
    written.fd = fb->fd;
    written.puts = cmap_puts;
    written.var = fb->var;
    written.cmap = c;
    for (int i = 0; i < 4; i++)
        if (const uint16_t *now = channel_of(c, i)) memcpy(written.entries[i], now, c.len * sizeof *now);
    return result;
}

bool cmap_as_written(const kvid *fb, uint64_t *write) {
    if (!same_as_written(fb)) return false;
    *write = writes_recorded;
    return true;
}

}  // namespace kvid_internal
