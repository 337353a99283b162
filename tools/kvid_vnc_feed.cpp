// kvid-vnc's end of the damage feed: see kvid_vnc_feed.h.
#include "kvid_vnc_feed.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kvid_tools {

using kvid_feed::Record;
using kvid_feed::Ring;

DamageFeed::~DamageFeed() {
    if (ring_) munmap(ring_, sizeof(Ring));
    if (fd_ >= 0) close(fd_);
}

bool DamageFeed::make(std::string *why) {
    fd_ = memfd_create("kvid-damage", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0 || ftruncate(fd_, sizeof(Ring))) {
        *why = std::string("cannot make the damage feed: ") + strerror(errno);
        return false;
    }
    void *map = mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        *why = std::string("cannot map the damage feed: ") + strerror(errno);
        return false;
    }
    ring_ = static_cast<Ring *>(map);
    ring_->slots = kvid_feed::kSlots;
    ring_->magic = kvid_feed::kMagic;
    // The program can neither cut the pages from under this mapping nor
    // make it larger; nor change that.
    if (fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)) {
        *why = std::string("cannot seal the damage feed: ") + strerror(errno);
        return false;
    }
    return true;
}

void DamageFeed::pass_on() const {
    if (fd_ < 0) return;
    fcntl(fd_, F_SETFD, 0);
    setenv(kvid_feed::kEnv, std::to_string(fd_).c_str(), 1);
}

DamageFeed::Got DamageFeed::take(uint32_t fb_id, std::vector<Box> *boxes) {
    if (!ring_) return Got::Nothing;
    const uint32_t written = __atomic_load_n(&ring_->written, __ATOMIC_ACQUIRE);
    const uint32_t count = written - read_;
    if (count > kvid_feed::kSlots) {
        // Lapped, or a count that went backwards.
        read_ = written;
        waited_ = 0;
        return Got::Lost;
    }
    Got got = Got::Nothing;
    for (; read_ != written; ++read_) {
        Record &r = ring_->record[read_ % kvid_feed::kSlots];
        const uint32_t want = read_ + 1;
        const uint32_t seq = __atomic_load_n(&r.seq, __ATOMIC_ACQUIRE);
        if (seq != want) {
            // Claimed and not written yet: a writer in the middle of its
            // four stores, or one that died there (then given up on).
            if (seq == 0 || seq == read_ + 1 - kvid_feed::kSlots) {
                if (++waited_ < 2) return got;
            }
            read_ = written;
            waited_ = 0;
            return Got::Lost;
        }
        waited_ = 0;
        const uint32_t fb = __atomic_load_n(&r.fb_id, __ATOMIC_RELAXED);
        const uint32_t xy1 = __atomic_load_n(&r.xy1, __ATOMIC_RELAXED);
        const uint32_t xy2 = __atomic_load_n(&r.xy2, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&r.seq, __ATOMIC_RELAXED) != want) {
            read_ = written;
            return Got::Lost;  // overwritten while copied
        }
        last_fb_ = fb;
        if (got == Got::Nothing) got = Got::Records;
        if (fb != fb_id) continue;
        const Box b{static_cast<int>(xy1 & 0xFFFF), static_cast<int>(xy1 >> 16), static_cast<int>(xy2 & 0xFFFF),
                    static_cast<int>(xy2 >> 16)};
        if (b.x1 < b.x2 && b.y1 < b.y2) boxes->push_back(b);
    }
    return got;
}

}  // namespace kvid_tools
