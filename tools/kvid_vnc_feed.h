// kvid-vnc's end of the damage feed (src/device/damage_feed.h): it makes
// the ring, passes it to the program it starts, and reads the rectangles
// the library published, trusting none of the numbers it finds there.
#ifndef KVID_TOOLS_VNC_FEED_H
#define KVID_TOOLS_VNC_FEED_H

#include <stdint.h>

#include <string>
#include <vector>

#include "damage_feed.h"
#include "vnc_screen.h"

namespace kvid_tools {

class DamageFeed {
 public:
    DamageFeed() = default;
    ~DamageFeed();
    DamageFeed(const DamageFeed &) = delete;
    DamageFeed &operator=(const DamageFeed &) = delete;

    // A sealed memfd of one ring, mapped; false with *why set.
    bool make(std::string *why);
    bool made() const { return ring_ != nullptr; }
    int fd() const { return fd_; }
    // In the child before exec: the descriptor kept, and named in the
    // environment.
    void pass_on() const;

    enum class Got { Nothing, Records, Lost };
    // The records published since the last call: the non-empty rectangles
    // of framebuffer fb_id go to *boxes as they are (the screen clips them).
    // Lost: some were overwritten before they were read, or the numbers
    // make no sense; compare everything.
    Got take(uint32_t fb_id, std::vector<Box> *boxes);
    // Whether the program publishes what it draws on fb_id: the last record
    // read was of it.
    bool publishes(uint32_t fb_id) const { return fb_id && last_fb_ == fb_id; }

    // The ring as another process would see it, for a test.
    kvid_feed::Ring *ring() { return ring_; }

 private:
    int fd_ = -1;
    kvid_feed::Ring *ring_ = nullptr;
    uint32_t read_ = 0;      // the number of the next record to read
    uint32_t last_fb_ = 0;   // the framebuffer of the last record read
    int waited_ = 0;         // periods the next record has been claimed but not written
};

}  // namespace kvid_tools

#endif
