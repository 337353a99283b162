// The damage feed's writer: see damage_feed.h.
#include "damage_feed.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "device_ops.h"

namespace kvid_feed {

Ring *g_ring;

namespace {

bool g_looked;

// A descriptor number, digits only.
bool parse_fd(const char *s, int *fd) {
    if (!s || !*s) return false;
    long long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
        if (v > INT_MAX) return false;
    }
    *fd = static_cast<int>(v);
    return true;
}

}  // namespace

bool open_once() {
    if (g_looked) return on();
    g_looked = true;
    // Not for a program whose privileges another user's environment must not steer.
    int fd;
    if (!parse_fd(secure_getenv(kEnv), &fd)) return false;
    // Only a memfd has seals: a descriptor number that now names another
    // file is left alone. Sealed size: the mapping cannot lose its pages.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return false;
    struct stat st;
    if (fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(Ring))) return false;
    void *map = mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    Ring *ring = static_cast<Ring *>(map);
    if (__atomic_load_n(&ring->magic, __ATOMIC_RELAXED) != kMagic ||
        __atomic_load_n(&ring->slots, __ATOMIC_RELAXED) != kSlots) {
        munmap(map, sizeof(Ring));
        return false;
    }
    g_ring = ring;
    // Reports are made for the feed from now on, on every driver.
    ++kvid_device::g_watched;
    return true;
}

void publish(uint32_t fb_id, unsigned x1, unsigned y1, unsigned x2, unsigned y2) {
    Ring *ring = g_ring;
    if (!ring) return;
    const uint32_t n = __atomic_fetch_add(&ring->written, 1u, __ATOMIC_RELAXED);
    Record &r = ring->record[n % kSlots];
    __atomic_store_n(&r.seq, 0u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&r.fb_id, fb_id, __ATOMIC_RELAXED);
    __atomic_store_n(&r.xy1, (x1 & 0xFFFFu) | (y1 & 0xFFFFu) << 16, __ATOMIC_RELAXED);
    __atomic_store_n(&r.xy2, (x2 & 0xFFFFu) | (y2 & 0xFFFFu) << 16, __ATOMIC_RELAXED);
    // The drawing and the record before the number that makes it count.
    __atomic_store_n(&r.seq, n + 1, __ATOMIC_RELEASE);
}

}  // namespace kvid_feed
