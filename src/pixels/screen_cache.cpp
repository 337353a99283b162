// The screen cache (screen_cache.h): entries keyed by the record's address,
// each checked against a copy of the record's fields it was made from.
#include "screen_cache.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace kvid_internal {

namespace {

// The stretches of the record that the page, its format row and the slot
// flags are made from, each copied into the key as it stood. Each is whole
// 16-byte vectors (run on past the fields needed where they are shorter:
// a change there only makes the entry again), compared into one
// accumulator: about fifty instructions a call on x86.
constexpr size_t round16(size_t n) { return (n + 15) / 16 * 16; }
struct Stretch {
    size_t at, len;
};
constexpr Stretch stretch(size_t from, size_t to) { return {from, round16(to - from)}; }
constexpr Stretch kStretches[] = {
    // xres_virtual .. blue: depth, virtual size, offsets, channels.
    stretch(offsetof(kvid, var) + offsetof(fb_var_screeninfo, xres_virtual),
            offsetof(kvid, var) + offsetof(fb_var_screeninfo, transp)),
    // The channel masks and shifts the layout is checked against.
    stretch(offsetof(kvid, red_mask), offsetof(kvid, min_color_bits)),
    stretch(offsetof(kvid, initialized), offsetof(kvid, initialized) + sizeof(int)),
    // mem .. mem_end: the mapping and its bound.
    stretch(offsetof(kvid, mem), offsetof(kvid, mem_rows)),
    // The screen tables and the visible page of each view.
    stretch(offsetof(kvid, screen_rows), offsetof(kvid, off_screen)),
    // The pixel slots.
    stretch(offsetof(kvid, put_pixel), offsetof(kvid, get_pixel) + sizeof(void *)),
};
constexpr bool stretches_inside() {
    for (const Stretch &s : kStretches)
        if (s.at + s.len > sizeof(kvid)) return false;
    return true;
}
static_assert(stretches_inside(), "a stretch runs past the record");

constexpr size_t key_bytes() {
    size_t n = 0;
    for (const Stretch &s : kStretches) n += s.len;
    return n;
}
constexpr size_t kKeyBytes = key_bytes();

// The unit the key is compared in: 16-byte vectors where the core has them;
// without (the boards' baseline) a generic vector is emulated through
// memory, and 32-bit words are what the core compares fast.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__aarch64__)
typedef uint32_t Word __attribute__((vector_size(16)));
inline bool all_zero(Word d) { return (d[0] | d[1] | d[2] | d[3]) == 0; }
#else
typedef uint32_t Word;
inline bool all_zero(Word d) { return d == 0; }
#endif

struct Entry {
    const kvid *fb = nullptr;
    alignas(16) uint8_t key[kKeyBytes] = {};
    ScreenInfo info;
};

constexpr unsigned kEntries = 4;
Entry g_entries[kEntries];
unsigned g_last = 0;  // the entry found last: tried first
unsigned g_next = 0;  // the entry made again next

template <size_t... I>
inline bool key_matches(const kvid *fb, const uint8_t *key, std::index_sequence<I...>) {
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(fb);
    Word diff = {};
    size_t k = 0;
    const auto stretch_in = [&](const Stretch &s) {
        for (size_t i = 0; i < s.len; i += sizeof(Word), k += sizeof(Word)) {
            Word a, b;
            memcpy(&a, rec + s.at + i, sizeof(Word));
            memcpy(&b, key + k, sizeof(Word));
            diff |= a ^ b;
        }
    };
    (stretch_in(kStretches[I]), ...);
    return all_zero(diff);
}

inline bool matches(const Entry &e, const kvid *fb) {
    return e.fb == fb && key_matches(fb, e.key, std::make_index_sequence<sizeof kStretches / sizeof kStretches[0]>{});
}

void make(Entry &e, const kvid *fb) {
    e.fb = fb;
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(fb);
    uint8_t *key = e.key;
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
