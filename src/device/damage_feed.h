// The damage feed: the rectangles the DRM backend reports for its shown
// page, also written to a ring in shared memory that a watching program
// (kvid-vnc) reads, so that it compares only what changed.
//
// The watcher makes the ring (a memfd of exactly sizeof(Ring), sealed
// against shrinking and growing) and names its descriptor in
// KVID_DAMAGE_FD for the program it starts. The library looks once, at the
// first DRM open of the process, and takes the descriptor only when it is
// such a memfd holding kMagic and kSlots; anything else is ignored without
// a word. No name in the file system, nothing secret in it, a fixed size.
//
// Cost with the feed: one atomic add and five 32-bit stores per report
// (and the reports themselves on drivers that do not want DIRTYFB);
// without it, one getenv at the first DRM open and nothing after.
//
// Writers may be several processes (a program that starts others): each
// claims a record by an atomic add on `written` and stores the record's
// number + 1 in `seq` last. The reader trusts none of it: `written` only
// says how many to look at (more than kSlots since its last look: lost),
// a record counts only when its `seq` is the one it expects before and
// after the copy, and every rectangle is clipped to the screen.
#ifndef KVID_DAMAGE_FEED_H
#define KVID_DAMAGE_FEED_H

#include <cstddef>
#include <cstdint>

namespace kvid_feed {

constexpr char kEnv[] = "KVID_DAMAGE_FD";
constexpr uint32_t kMagic = 0x314d444b;  // "KDM1"
constexpr uint32_t kSlots = 1024;        // a power of two

// One rectangle of a framebuffer, x2 and y2 exclusive; x in the low half.
struct Record {
    uint32_t seq;  // the record's number + 1, stored last; 0 while written
    uint32_t fb_id;
    uint32_t xy1, xy2;
};

struct Ring {
    uint32_t magic;
    uint32_t slots;
    uint32_t written;  // records claimed so far, wrapping
    uint32_t reserved[13];
    Record record[kSlots];
};
static_assert(sizeof(Ring) == 64 + 16 * kSlots, "the ring's layout is shared between processes");

// The ring taken at the first DRM open, or null.
extern Ring *g_ring;
inline bool on() { return g_ring != nullptr; }

// Looks at KVID_DAMAGE_FD the first time only; true when the feed is on.
bool open_once();

// x1..x2-1, y1..y2-1 of framebuffer fb_id changed (when the feed is on).
void publish(uint32_t fb_id, unsigned x1, unsigned y1, unsigned x2, unsigned y2);

// Clip rectangles (drm_clip_rect or alike) of framebuffer fb_id.
template <class Clip>
inline void publish_clips(uint32_t fb_id, const Clip *clips, int n) {
    if (!on()) return;
    for (int i = 0; i < n; ++i) publish(fb_id, clips[i].x1, clips[i].y1, clips[i].x2, clips[i].y2);
}

}  // namespace kvid_feed

#endif
