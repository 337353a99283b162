// The row kernels of fill_row.h: the portable one and, on x86, the one
// whose stores pass the caches.
#include "fill_row.h"

#include <unistd.h>

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvid_internal {

void row_fill_portable(uint8_t *p, size_t n, const uint8_t *pat) {
    const AlignedRun run = ends_stored(p, n, pat);
    const Bytes16 v0 = load16(run.pattern), v1 = load16(run.pattern + 16), v2 = load16(run.pattern + 32);
    Bytes16 *v = reinterpret_cast<Bytes16 *>(run.first);
    Bytes16 *const stop = reinterpret_cast<Bytes16 *>(run.last);
    for (; stop - v >= 6; v += 6) {
        v[0] = v0;
        v[1] = v1;
        v[2] = v2;
        v[3] = v0;
        v[4] = v1;
        v[5] = v2;
    }
    if (stop - v >= 3) {
        v[0] = v0;
        v[1] = v1;
        v[2] = v2;
        v += 3;
    }
    if (stop - v >= 1) v[0] = v0;
    if (stop - v >= 2) v[1] = v1;
}

RowFill row_fill = row_fill_portable;

#if defined(__SSE2__)
void row_fill_streaming(uint8_t *p, size_t n, const uint8_t *pat) {
    const AlignedRun run = ends_stored(p, n, pat);
    __m128i v[3];
    for (int i = 0; i < 3; i++) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(run.pattern + 16 * i));
    __m128i *q = reinterpret_cast<__m128i *>(run.first);
    __m128i *const stop = reinterpret_cast<__m128i *>(run.last);
    for (; stop - q >= 3; q += 3) {
        _mm_stream_si128(q, v[0]);
        _mm_stream_si128(q + 1, v[1]);
        _mm_stream_si128(q + 2, v[2]);
    }
    for (int i = 0; q < stop; ++q, ++i) _mm_stream_si128(q, v[i]);
}

void streaming_done() { _mm_sfence(); }

size_t streaming_from() {
    // Read once; nothing of the C++ runtime (no guarded static), and two
    // threads that race here store the same value. Virtual machines report
    // the host's whole cache (hundreds of MiB): never more than 16 MiB.
    static size_t from = 0;
    if (!from) {
#ifdef _SC_LEVEL3_CACHE_SIZE
        const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
#else
        const long l3 = 0;  // a C library that does not say (musl)
#endif
        constexpr size_t kMost = size_t{16} << 20;
        from = l3 > 0 && static_cast<size_t>(l3) < kMost ? static_cast<size_t>(l3) : kMost;
    }
    return from;
}
#else
void row_fill_streaming(uint8_t *p, size_t n, const uint8_t *pat) { row_fill(p, n, pat); }
void streaming_done() {}
size_t streaming_from() { return SIZE_MAX; }
#endif

}  // namespace kvid_internal
