// Files and little-endian bytes for the bitmap tests: a scratch directory,
// whole-file reads and writes, and the fields of a BMP header.
#ifndef KVID_BMP_FILES_H
#define KVID_BMP_FILES_H

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_bytes.h"
#include "kvid.h"
#include "kvid_test.h"

namespace kvid_test {

// A bitmap record as a program starts with it: zero-filled.
inline bmp blank_bmp() { return zeroed<bmp>(); }

// A fresh directory under /tmp, removed with its files at the end.
class TempDir {
 public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/kvid-bmp-XXXXXX";
        const char *made = mkdtemp(name);
        // If no directory could be made, files go straight into /tmp, and the destructor
        // recognises that value.
        path_ = made ? made : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        // The comparison comes first, so the command does not run when the path is the shared
        // /tmp. A destructor has no result to return, so a failed removal is just reported.
        if (path_ != "/tmp" && system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    // A copy would remove the same directory a second time, or while the other object still uses
    // it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Builds the path and creates nothing.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
    std::string path_;
};

// A file that cannot be opened gives the same empty result as an empty file; file_exists can tell
// them apart.
inline Bytes read_file(const std::string &path) {
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return out;
}

// A fatal gtest assertion returns from the function it stands in, which therefore must be void.
// The calling test runs on unless it checks for the failure itself.
inline void write_file(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    const size_t written = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
    // Closed before the check, so a short write does not leave the file open.
    fclose(f);
    ASSERT_EQ(written, bytes.size()) << path;
}

// The names in a directory but . and .., sorted.
inline std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list. readdir promises no order, hence the
    // sort, which lets tests compare the whole list.
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

inline bool file_exists(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

// Low byte first: 0x34, 0x12 gives 0x1234. at() throws when the bytes are too short, so a
// truncated file ends in an exception and not in a stray read.
inline uint32_t le16(const Bytes &b, size_t at) { return b.at(at) | uint32_t{b.at(at + 1)} << 8; }
inline uint32_t le32(const Bytes &b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The fields of a 54-byte header, in file order.
struct Header {
    char magic[2] = {'B', 'M'};
    // The defaults describe 14 bytes of file header and 40 of info header, with the pixels right
    // behind at 54. The sizes are not worked out from anything: they stay 0 until a test sets
    // them, so a header can also contradict its file.
    uint32_t file_size = 0, reserved = 0, image_offset = 54, header_size = 40;
    int32_t width = 0, height = 0;
    uint16_t planes = 1, bpp = 24;
    uint32_t compression = 0, image_size = 0;
    int32_t xppm = 2835, yppm = 2835;
    uint32_t colors_used = 0, colors_important = 0;

    Bytes bytes() const {
        // Appends field by field, so padding in the struct does not matter: 2 + 24 + 4 + 24 = 54
        // bytes.
        Bytes b = {static_cast<uint8_t>(magic[0]), static_cast<uint8_t>(magic[1])};
        for (uint32_t v : {file_size, reserved, image_offset, header_size, static_cast<uint32_t>(width),
                           static_cast<uint32_t>(height)})
            put32(b, v);
        put16(b, planes);
        put16(b, bpp);
        for (uint32_t v : {compression, image_size, static_cast<uint32_t>(xppm), static_cast<uint32_t>(yppm),
                           colors_used, colors_important})
            put32(b, v);
        return b;
    }
    // The header at the start of a file's bytes.
    static Header parse(const Bytes &b) {
        // Needs at least 54 bytes, or at() throws. Nothing is validated, not even the magic. The
        // casts bring back the sign: a height stored as 0xFFFFFFFE reads as -2, the mark of a file
        // with its top row first.
        Header h;
        h.magic[0] = static_cast<char>(b.at(0));
        h.magic[1] = static_cast<char>(b.at(1));
        h.file_size = le32(b, 2);
        h.reserved = le32(b, 6);
        h.image_offset = le32(b, 10);
        h.header_size = le32(b, 14);
        h.width = static_cast<int32_t>(le32(b, 18));
        h.height = static_cast<int32_t>(le32(b, 22));
        h.planes = static_cast<uint16_t>(le16(b, 26));
        h.bpp = static_cast<uint16_t>(le16(b, 28));
        h.compression = le32(b, 30);
        h.image_size = le32(b, 34);
        h.xppm = static_cast<int32_t>(le32(b, 38));
        h.yppm = static_cast<int32_t>(le32(b, 42));
        h.colors_used = le32(b, 46);
        h.colors_important = le32(b, 50);
        return h;
    }
};

// ImageMagick and Pillow, run as processes.
struct Command {
    // The wait status from pclose, not the plain exit code: 0 means success, and -1 is also what
    // run() gives when the command could not be started.
    int status;
    std::string out;
};

inline Command run(const std::string &cmd) {
    Command r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The output is read to its end first, so the process is not stuck on a full pipe while pclose
    // waits for it. Appending by length keeps zero bytes, which picture data contains.
    r.status = pclose(p);
    return r;
}

constexpr const char *kPython = "/usr/bin/python3";

// Looks for the name in the output because another program could also be called convert.
inline bool have_convert() { return run("convert -version 2>/dev/null").out.find("ImageMagick") != std::string::npos; }
inline bool have_pillow() { return run(std::string(kPython) + " -c 'import PIL.Image' 2>/dev/null").status == 0; }

// CI installs the tools and must run these tests; elsewhere (a machine with
// only the README's first package line, the kernel run's guest) they skip.
#define NEED_TOOLS()                                                                                      \
    do {                                                                                                  \
        const bool have = ::kvid_test::have_convert() && ::kvid_test::have_pillow();                                              \
        const char *ci = getenv("CI");                                                                    \
        if (!have && !(ci && *ci) && !::kvid_test::Device::kernel_mode())                                   \
            GTEST_SKIP() << "ImageMagick or Pillow is not installed (apt-get install imagemagick python3-pil)"; \
        if (!have && ::kvid_test::Device::kernel_mode()) GTEST_SKIP() << "no ImageMagick or Pillow here";   \
        ASSERT_TRUE(::kvid_test::have_convert()) << "ImageMagick's convert is needed (apt-get install imagemagick)";  \
        ASSERT_TRUE(::kvid_test::have_pillow()) << "Pillow is needed (apt-get install python3-pil)";                  \
    } while (0)

// RGB bytes, row by row from the top, of a picture as a tool reads it.
inline Bytes convert_rgb(const std::string &path) {
    // The path stands in single quotes, so it must not contain one. The result has 3 bytes per
    // pixel, 72 for a 6x4 picture, and is empty if the tool fails.
    Command c = run("convert '" + path + "' -depth 8 rgb:- 2>/dev/null");
    return c.status == 0 ? Bytes(c.out.begin(), c.out.end()) : Bytes();
}
inline Bytes pillow_rgb(const std::string &path) {
    // The path reaches the script as an argument, so it needs no quoting for Python. Converting to
    // RGB expands palettes and drops alpha, giving the same layout as convert_rgb.
    Command c = run(std::string(kPython) + " -c 'import sys, PIL.Image; "
                                           "sys.stdout.buffer.write(PIL.Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' '" +
                    path + "' 2>/dev/null");
    return c.status == 0 ? Bytes(c.out.begin(), c.out.end()) : Bytes();
}

}  // namespace kvid_test

#endif
