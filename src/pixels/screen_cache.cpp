// The screen cache (screen_cache.h): entries keyed by the record's address,
// each checked against a copy of the record's fields it was made from.
#include "screen_cache.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace kvid_internal {

namespace {

// The stretches of the record that the page, its format row and the slot
// flags are made from, each copied into the key as it stood.
struct Stretch {
    size_t at, len;
};
constexpr Stretch kStretches[] = {
    // xres .. blue: depth, visible and virtual size, offsets, channels.
    {offsetof(kvid, var), offsetof(fb_var_screeninfo, transp)},
    // The channel masks and shifts the layout is checked against.
    {offsetof(kvid, red_mask), offsetof(kvid, min_color_bits) - offsetof(kvid, red_mask)},
    {offsetof(kvid, initialized), sizeof(int)},
    // mem .. mem_end: the mapping and its bound.
    {offsetof(kvid, mem), offsetof(kvid, mem_rows) - offsetof(kvid, mem)},
    // The screen tables and the visible page of each view.
    {offsetof(kvid, screen_rows), offsetof(kvid, off_screen) - offsetof(kvid, screen_rows)},
    // make_rgb, put_pixel, get_pixel, stride, rotation.
    {offsetof(kvid, make_rgb), offsetof(kvid, rotation) + sizeof(int) - offsetof(kvid, make_rgb)},
};

constexpr size_t key_bytes() {
    size_t n = 0;
    for (const Stretch &s : kStretches) n += s.len;
    return n;
}
constexpr size_t kKeyBytes = key_bytes();
constexpr size_t kWords = (kKeyBytes + 3) / 4;
static_assert(kKeyBytes % 4 == 0, "every stretch is whole 32-bit words");

struct Entry {
    const kvid *fb = nullptr;
    uint32_t key[kWords] = {};
    ScreenInfo info;
};

constexpr unsigned kEntries = 4;
Entry g_entries[kEntries];
unsigned g_last = 0;  // the entry found last: tried first
unsigned g_next = 0;  // the entry made again next

// One stretch compared as 32-bit words, every word, no branch: the
// compiler makes vector compares of it.
template <size_t Len>
inline uint32_t stretch_differs(const uint8_t *rec, const uint32_t *key) {
    uint32_t diff = 0;
    for (size_t i = 0; i < Len / 4; i++) {
        uint32_t w;
        memcpy(&w, rec + 4 * i, 4);
        diff |= w ^ key[i];
    }
    return diff;
}

template <size_t... I>
inline bool key_matches(const kvid *fb, const uint32_t *key, std::index_sequence<I...>) {
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(fb);
    constexpr size_t at[] = {kStretches[I].at...};
    constexpr size_t len[] = {kStretches[I].len...};
    uint32_t diff = 0;
    size_t w = 0;
    ((diff |= stretch_differs<len[I]>(rec + at[I], key + w), w += len[I] / 4), ...);
    return diff == 0;
}

inline bool matches(const Entry &e, const kvid *fb) {
    return e.fb == fb && key_matches(fb, e.key, std::make_index_sequence<sizeof kStretches / sizeof kStretches[0]>{});
}

void make(Entry &e, const kvid *fb) {
    e.fb = fb;
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(fb);
    uint8_t *key = reinterpret_cast<uint8_t *>(e.key);
    for (const Stretch &s : kStretches) {
        memcpy(key, rec + s.at, s.len);
        key += s.len;
    }
    e.info.page = make_screen_surface(fb, false);
    e.info.format = format_of(fb->var.bits_per_pixel);
    e.info.own_writer = e.info.format && fb->put_pixel == e.info.format->put_pixel;
    e.info.own_reader = e.info.format && fb->get_pixel == e.info.format->get_pixel;
}

__attribute__((noinline)) const ScreenInfo &look_further(const kvid *fb) {
    for (unsigned i = 0; i < kEntries; i++)
        if (matches(g_entries[i], fb)) {
            g_last = i;
            return g_entries[i].info;
        }
    // Made again in place when the record's own entry is out of date, else
    // in the oldest.
    unsigned at = kEntries;
    for (unsigned i = 0; i < kEntries && at == kEntries; i++)
        if (g_entries[i].fb == fb) at = i;
    if (at == kEntries) {
        at = g_next;
        g_next = (g_next + 1) % kEntries;
    }
    make(g_entries[at], fb);
    g_last = at;
    return g_entries[at].info;
}

}  // namespace

const ScreenInfo &screen_info(const kvid *fb) {
    static const ScreenInfo none;
    if (!fb) return none;
    const Entry &e = g_entries[g_last];
    if (matches(e, fb)) return e.info;
    return look_further(fb);
}

const Surface &screen_of(const kvid *fb) { return screen_info(fb).page; }

}  // namespace kvid_internal
