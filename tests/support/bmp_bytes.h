// BMP files as bytes, built field by field, and a set of files as other
// programs write them with the bitmap pixels each must give. No test
// framework here: the fuzz seeds are made from these too.
#ifndef KVID_BMP_BYTES_H
#define KVID_BMP_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kvid_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// A BMP file built field by field.
struct BmpBytes {
    uint32_t header_size = 40;  // 12: OS/2
    int32_t width = 0, height = 0;
    uint16_t bpp = 8;
    uint32_t compression = 0;
    std::vector<uint32_t> masks;    // inside a header of 52 bytes or more, else after it
    std::vector<uint32_t> palette;  // 0x00RRGGBB; 3 bytes each in OS/2 files
    Bytes pixels;                   // the pixel array as stored

    Bytes bytes() const {
        Bytes info;
        if (header_size == 12) {
            put32(info, 12);
            put16(info, static_cast<uint32_t>(width));
            put16(info, static_cast<uint32_t>(height));
            put16(info, 1);
            put16(info, bpp);
        } else {
            put32(info, header_size);
            put32(info, static_cast<uint32_t>(width));
            put32(info, static_cast<uint32_t>(height));
            put16(info, 1);
            put16(info, bpp);
            for (uint32_t v : {compression, static_cast<uint32_t>(pixels.size()), 2835u, 2835u,
                               static_cast<uint32_t>(palette.size()), 0u})
                put32(info, v);
            if (header_size > 40)
                for (uint32_t m : masks) put32(info, m);
            info.resize(header_size, 0);
            if (header_size == 40)
                for (uint32_t m : masks) put32(info, m);
        }
        Bytes table;
        for (uint32_t e : palette) {
            table.insert(table.end(), {static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e >> 16)});
            if (header_size != 12) table.push_back(0);
        }
        const uint32_t offset = static_cast<uint32_t>(14 + info.size() + table.size());
        Bytes out = {'B', 'M'};
        put32(out, offset + static_cast<uint32_t>(pixels.size()));
        put32(out, 0);
        put32(out, offset);
        out.insert(out.end(), info.begin(), info.end());
        out.insert(out.end(), table.begin(), table.end());
        out.insert(out.end(), pixels.begin(), pixels.end());
        return out;
    }
};

inline Bytes le16s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) put16(b, v);
    return b;
}
inline Bytes le32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) put32(b, v);
    return b;
}

inline std::vector<uint32_t> grays(uint32_t n) {
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < n; i++) p.push_back((i * 0x0F0B07u + 0x030201u) & 0xFFFFFF);
    return p;
}

struct Variant {
    const char *what;
    BmpBytes file;
    std::vector<uint32_t> pixels;  // bitmap pixel values, the top row first
    bool pillow_misreads = false;  // Pillow 9.4 decodes it otherwise than the format says
};

inline std::vector<Variant> variants() {
    std::vector<Variant> v;
    {
        // Stored bottom row first: a run, an absolute run of odd length (one
        // byte of padding), end of line; a run past the row's end (dropped);
        // a move right 2 and down 1, which leaves the row it starts in
        // empty; a run where the move put us; end of picture.
        BmpBytes f{40, 6, 4, 8, 1, {}, grays(5),
                   {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 8, 2, 0, 0, 0, 2, 2, 1, 2, 3, 0, 1}};
        // Pillow takes the move's two bytes twice.
        v.push_back({"RLE8 runs, absolute runs, moves, end of picture", f,
                     {0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 3, 4}, true});
    }
    {
        // An absolute run of 4 nibbles and a run of one; runs alternate
        // their two nibbles; a run reaching past the row is cut.
        BmpBytes f{40, 5, 2, 4, 2, {}, grays(16), {0, 4, 0x12, 0x34, 1, 0x50, 0, 0, 3, 0xAB, 2, 0x0D, 9, 0xEE, 0, 1}};
        v.push_back({"RLE4 runs and absolute runs", f, {0xA, 0xB, 0xA, 0x0, 0xD, 1, 2, 3, 4, 5}});
    }
    {
        // An absolute run of 5 nibbles: 3 bytes and one of padding (Pillow
        // reads 2 bytes and no padding).
        BmpBytes f{40, 5, 1, 4, 2, {}, grays(16), {0, 5, 0x12, 0x34, 0x50, 0, 0, 1}};
        v.push_back({"RLE4 absolute run of odd length", f, {1, 2, 3, 4, 5}, true});
    }
    {
        BmpBytes f{40, 2, 1, 16, 0, {}, {}, le16s({0x7C00, 0x7FFF})};
        v.push_back({"16 bits without masks: 5-5-5", f, {0xF800, 0xFFFF}});
    }
    {
        BmpBytes f{40, 2, 1, 16, 3, {0x7C00, 0x03E0, 0x001F}, {}, le16s({0x03E0, 0x0010})};
        v.push_back({"16-bit bitfields 5-5-5", f, {0x07E0, 0x0010}});
    }
    {
        BmpBytes f{40, 2, -2, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, le16s({0x1234, 0x5678, 0x9ABC, 0xDEF0})};
        v.push_back({"16-bit bitfields 5-6-5, top row first", f, {0x1234, 0x5678, 0x9ABC, 0xDEF0}});
    }
    {
        BmpBytes f{108, 3, 1, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, {}, le16s({0xFF00, 0x00F0, 0x0008, 0})};
        v.push_back({"V4 header, 4-4-4-4 with alpha", f, {0xF800, 0x07E0, 0x0011}});
    }
    {
        BmpBytes f{40, 2, 1, 32, 0, {}, {}, le32s({0xAA112233, 0x00FFFFFF})};
        v.push_back({"32 bits without masks: the fourth byte kept", f, {0xAA112233, 0x00FFFFFF}});
    }
    {
        BmpBytes f{40, 1, 1, 32, 3, {0xFF0000, 0xFF00, 0xFF}, {}, le32s({0xAA112233})};
        v.push_back({"32-bit bitfields 8-8-8 without alpha", f, {0x00112233}});
    }
    {
        BmpBytes f{124, 1, 1, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, le32s({0x80112233})};
        v.push_back({"V5 header, 8-8-8-8 with alpha", f, {0x80112233}});
    }
    {
        BmpBytes f{56, 1, 1, 32, 3, {0xFF, 0xFF00, 0xFF0000, 0}, {}, le32s({0x00112233})};
        v.push_back({"V3 header, blue in the high byte", f, {0x00332211}});
    }
    {
        BmpBytes f{40, 1, 1, 32, 6, {0xFF000000, 0xFF0000, 0xFF00, 0xFF}, {}, le32s({0x11223344})};
        v.push_back({"alpha bitfields after a 40-byte header", f, {0x44112233}});
    }
    {
        BmpBytes f{40, 1, 1, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {}, le32s({0x3FF00000 | 0x200 << 10})};
        v.push_back({"10-10-10 masks: the top 8 bits", f, {0x00FF8000}});
    }
    {
        BmpBytes f{12, 3, 2, 8, 0, {}, grays(3), {0, 1, 2, 0, 2, 2, 1, 0}};
        v.push_back({"OS/2 header, 8 bits", f, {2, 2, 1, 0, 1, 2}});
    }
    {
        BmpBytes f{12, 1, 1, 24, 0, {}, {}, {0x33, 0x22, 0x11, 0}};
        v.push_back({"OS/2 header, 24 bits", f, {0x112233}});
    }
    return v;
}

}  // namespace kvid_test

#endif
