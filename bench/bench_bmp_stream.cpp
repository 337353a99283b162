// Streaming a BMP file onto a screen: bmp_file_to_kvid, which reads through
// a small fixed buffer, against the same transfer made with one read call
// per byte (per colour component at 24 bits). The screen is ordinary memory
// brought up as a framebuffer record, so only the transfer is measured.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hand_record.h"
#include "kvid.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

// A width x height file at bpp (8 or 24) in /tmp, removed at exit.
std::string make_file(int bpp) {
    static std::vector<std::string> made;
    char name[] = "/tmp/kvid-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) abort();
    bmp b = {};
    bmp_init(&b, kWidth, kHeight, bpp);
    if (b.palette)
        for (int i = 0; i < 256; i++) b.palette[i] = static_cast<uint32_t>(i) * 0x010101u;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) b.put_pixel(&b, x, y, static_cast<uint32_t>(x * 7 + y * 13) * 0x10204u);
    close(fd);
    if (bmp_save_as(&b, name) != 1) abort();
    bmp_free(&b);
    made.emplace_back(name);
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit([] {
            for (const std::string &p : made) unlink(p.c_str());
        });
    }
    return name;
}

// A 32 bpp screen of the picture's size over ordinary memory.
struct Screen {
    kvid_test::HandRecord record;
    Screen() : record(mode()) {
        kvid &fb = record.fb;
        fb.max_x = kWidth - 1;
        fb.max_y = kHeight - 1;
        fb.fd = -1;
        fb.cmap_initialized = 1;  // true colour: no colour map entries
        kvid_set_functions(&fb);
    }
    static kvid_test::HandMode mode() {
        kvid_test::HandMode m;
        m.bpp = 32;
        m.xres = kWidth;
        m.yres = kHeight;
        return m;
    }
};

int byte_at(int fd) {
    uint8_t c;
    return read(fd, &c, 1) == 1 ? c : -1;
}

// The transfer with one read call per byte, as a reader without a buffer
// makes it: palette entries byte by byte, then each stored row's pixels.
int per_byte(kvid *fb, const char *path) {
    bmp file = {};
    if (!bmp_open_for_read(&file, path)) return 0;
    if (!bmp_read_file_header(&file)) return close(file.fd), 0;
    const int fd = file.fd;
    if (file.bpp <= 8) {
        lseek(fd, 14 + file.header_size, SEEK_SET);
        for (unsigned i = 0; i < (1u << file.bpp); i++) {
            const int b = byte_at(fd), g = byte_at(fd), r = byte_at(fd);
            byte_at(fd);
            kvid_set_cmap_index(fb, i, static_cast<uint16_t>(r << 8), static_cast<uint16_t>(g << 8),
                                static_cast<uint16_t>(b << 8));
        }
    }
    lseek(fd, file.image_offset, SEEK_SET);
    const int pixel_bytes = file.width * file.bpp / 8;
    int result = 1;
    for (int k = 0; k < file.height && result; k++) {
        const int y = file.height - 1 - k;
        for (int x = 0; x < file.width; x++) {
            uint32_t v;
            if (file.bpp == 24) {
                const int b = byte_at(fd), g = byte_at(fd), r = byte_at(fd);
                if (r < 0) { result = 0; break; }
                v = fb->make_rgb(fb, r, g, b);
            } else {
                const int i = byte_at(fd);
                if (i < 0) { result = 0; break; }
                v = fb->make_rgb(fb, static_cast<int>(kvid_get_r_from_cmap_index(fb, static_cast<unsigned>(i))),
                                 static_cast<int>(kvid_get_g_from_cmap_index(fb, static_cast<unsigned>(i))),
                                 static_cast<int>(kvid_get_b_from_cmap_index(fb, static_cast<unsigned>(i))));
            }
            fb->put_pixel(fb, x, y, v);
        }
        lseek(fd, file.bytes_per_line - pixel_bytes, SEEK_CUR);
    }
    close(fd);
    return result;
}

void run(benchmark::State &state, int bpp, bool buffered) {
    const std::string path = make_file(bpp);
    Screen screen;
    for (auto _ : state) {
        const int r = buffered ? bmp_file_to_kvid(&screen.record.fb, path.c_str())
                               : per_byte(&screen.record.fb, path.c_str());
        if (r != 1) state.SkipWithError("transfer failed");
        benchmark::DoNotOptimize(screen.record.fb.mem);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.SetLabel(std::to_string(kWidth) + "x" + std::to_string(kHeight) + " " + std::to_string(bpp) + " bpp file");
}

void BM_StreamBuffered24(benchmark::State &state) { run(state, 24, true); }
void BM_StreamPerByte24(benchmark::State &state) { run(state, 24, false); }
void BM_StreamBuffered8(benchmark::State &state) { run(state, 8, true); }
void BM_StreamPerByte8(benchmark::State &state) { run(state, 8, false); }

BENCHMARK(BM_StreamBuffered24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPerByte24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBuffered8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPerByte8)->Unit(benchmark::kMillisecond);

}  // namespace
