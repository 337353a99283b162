// Writes the seed corpus of the fuzz targets into DIR/load, DIR/stream and
// DIR/show: this library's own files at every depth it writes, files as
// other programs write them (RLE, bitfields, V4/V5 and OS/2 headers), and a
// few that are refused. The stream and show seeds carry the harnesses'
// leading bytes: every screen depth, the whole picture at a corner.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmp_bytes.h"
#include "kvid.h"

namespace {

using kvid_test::Bytes;

bool write(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

Bytes read(const std::string &path) {
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    for (int c; f && (c = fgetc(f)) != EOF;) out.push_back(static_cast<uint8_t>(c));
    if (f) fclose(f);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<Bytes> files;
    for (int bpp : {1, 4, 8, 24})
        for (int width : {7, 33}) {
            bmp b = {};
            bmp_init(&b, width, 5, bpp);
            for (uint32_t i = 0; b.palette && i < b.colors_used; i++) b.palette[i] = i * 0x010203u;
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < width; x++) b.put_pixel(&b, x, y, static_cast<uint32_t>(x * 7 + y * 131));
            const std::string path = dir + "/own.bmp";
            mkdir(dir.c_str(), 0755);
            if (!bmp_save_as(&b, path.c_str())) return 1;
            files.push_back(read(path));
            remove(path.c_str());
            bmp_free(&b);
        }
    for (const kvid_test::Variant &v : kvid_test::variants()) files.push_back(v.file.bytes());
    Bytes cut = files.front();
    cut.resize(cut.size() - 5);
    files.push_back(cut);
    kvid_test::BmpBytes empty{40, 10, 0, 8, 0, {}, kvid_test::grays(2), {}};
    files.push_back(empty.bytes());

    int n = 0;
    for (const char *kind : {"load", "stream", "show"}) {
        const std::string sub = dir + "/" + kind;
        mkdir(sub.c_str(), 0755);
        const size_t lead = std::string(kind) == "load" ? 0 : std::string(kind) == "stream" ? 9 : 10;
        for (size_t i = 0; i < files.size(); i++) {
            // Leading bytes: the screen, the rectangles (7 is -1: the edges),
            // a made bitmap of 2 x 3.
            Bytes bytes = {static_cast<uint8_t>(i), 9, 10, 7, 7, 7, 7, 7, 7, 0x1A};
            bytes.resize(lead);
            bytes.insert(bytes.end(), files[i].begin(), files[i].end());
            if (!write(sub + "/seed-" + std::to_string(i), bytes)) return 1;
            n++;
        }
    }
    printf("%d seeds written\n", n);
    return 0;
}
