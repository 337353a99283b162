// The virtual KMS device answers as the kernel's DRM core does: master
// rules, dumb buffers, framebuffers, page flips completed at the vblank with
// their events, the gamma LUT, and the console put back at the last close.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvid_test.h"
#include "vfb_drm.h"
#include "vfb_drm_uapi.h"

namespace {

using kvid_test::Device;

constexpr uint32_t kW = 64, kH = 32;

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

class Model : public testing::Test {
 protected:
    void SetUp() override {
        if (Device::kernel_mode()) GTEST_SKIP() << "the virtual device's own answers";
        console_ = std::make_unique<Device>(kvid_test::Mode{});
        dir_ = Device::directory();
        make_card(20000);
    }
    void make_card(uint32_t vblank_us) {
        kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
        cfg.width = kW;
        cfg.height = kH;
        cfg.vblank_us = vblank_us;
        ASSERT_EQ(kvid_vfb::create_drm_device(dir_.c_str(), 0, cfg), 0);
        created_ns_ = now_ns();
        period_ns_ = uint64_t{vblank_us} * 1000u;
    }
    void TearDown() override {
        if (!dir_.empty()) kvid_vfb::remove_drm_device(dir_.c_str(), 0);
    }
    kvid_vfb::DrmReport report() {
        kvid_vfb::DrmReport r{};
        EXPECT_TRUE(kvid_vfb::drm_report(dir_.c_str(), 0, &r));
        return r;
    }
    // Sleeps until just after a vblank (the device's clock starts as it is
    // made), so that what follows has most of a period before the next one.
    void after_a_vblank() {
        const uint64_t phase = (now_ns() - created_ns_) % period_ns_;
        usleep(static_cast<useconds_t>((period_ns_ - phase) / 1000 + 1000));
    }
    std::unique_ptr<Device> console_;
    std::string dir_;
    uint64_t created_ns_ = 0, period_ns_ = 0;
};

// -errno of a call, 0 on success.
int err(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg) ? -errno : 0; }

struct Dumb {
    uint32_t handle = 0, pitch = 0, fb = 0;
    uint64_t size = 0;
};

int make_dumb(int fd, uint32_t w, uint32_t h, uint32_t bpp, Dumb *d) {
    drm_mode_create_dumb c{};
    c.width = w;
    c.height = h;
    c.bpp = bpp;
    int r = err(fd, DRM_IOCTL_MODE_CREATE_DUMB, &c);
    d->handle = c.handle;
    d->pitch = c.pitch;
    d->size = c.size;
    return r;
}

int add_fb(int fd, Dumb *d, uint32_t format, uint32_t w = kW, uint32_t h = kH, uint32_t pitch = 0) {
    drm_mode_fb_cmd2 f{};
    f.width = w;
    f.height = h;
    f.pixel_format = format;
    f.handles[0] = d->handle;
    f.pitches[0] = pitch ? pitch : d->pitch;
    int r = err(fd, DRM_IOCTL_MODE_ADDFB2, &f);
    d->fb = f.fb_id;
    return r;
}

drm_mode_crtc get_crtc(int fd) {
    drm_mode_crtc c{};
    c.crtc_id = 32;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_GETCRTC, &c), 0);
    return c;
}

int set_crtc(int fd, uint32_t fb, drm_mode_modeinfo mode) {
    drm_mode_crtc c{};
    uint32_t connector = 34;
    c.crtc_id = 32;
    c.fb_id = fb;
    c.mode = mode;
    c.mode_valid = 1;
    c.count_connectors = 1;
    c.set_connectors_ptr = reinterpret_cast<uintptr_t>(&connector);
    return err(fd, DRM_IOCTL_MODE_SETCRTC, &c);
}

TEST_F(Model, TheFirstFileIsMasterAndOthersAskInTurn) {
    kvid_test::Fd a("/dev/dri/card0"), b("/dev/dri/card0");
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    drm_mode_crtc found = get_crtc(b.fd);
    EXPECT_EQ(found.mode_valid, 1u);
    EXPECT_EQ(found.fb_id, report().console_fb);
    EXPECT_EQ(set_crtc(b.fd, found.fb_id, found.mode), -EACCES);
    EXPECT_EQ(err(b.fd, DRM_IOCTL_SET_MASTER, nullptr), -EBUSY);
    EXPECT_EQ(err(b.fd, DRM_IOCTL_DROP_MASTER, nullptr), -EINVAL);
    EXPECT_EQ(err(a.fd, DRM_IOCTL_SET_MASTER, nullptr), 0);  // already master
    EXPECT_EQ(err(a.fd, DRM_IOCTL_DROP_MASTER, nullptr), 0);
    EXPECT_EQ(err(b.fd, DRM_IOCTL_SET_MASTER, nullptr), 0);
    EXPECT_EQ(set_crtc(b.fd, found.fb_id, found.mode), 0);
}

TEST_F(Model, DumbBuffersAndFramebuffersAreCheckedAsTheKernelChecksThem) {
    kvid_test::Fd card("/dev/dri/card0");
    int fd = card.fd;
    Dumb d, e;
    EXPECT_EQ(make_dumb(fd, 0, kH, 32, &d), -EINVAL);
    EXPECT_EQ(make_dumb(fd, 0x40000000, 0x40000000, 32, &d), -EINVAL);
    ASSERT_EQ(make_dumb(fd, kW, kH, 32, &d), 0);
    EXPECT_EQ(d.handle, 1u);
    EXPECT_EQ(d.pitch, kW * 4);
    EXPECT_EQ(d.size % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
    ASSERT_EQ(make_dumb(fd, kW, kH / 2, 16, &e), 0);
    EXPECT_EQ(e.handle, 2u);

    EXPECT_EQ(add_fb(fd, &d, DRM_FORMAT_XRGB8888, kW, kH, kW * 4 - 1), -EINVAL);  // pitch below the width
    // 32 rows of 256 bytes do not fit the 16-row buffer (one page).
    EXPECT_EQ(add_fb(fd, &e, DRM_FORMAT_XRGB8888, kW, kH, kW * 4), -EINVAL);
    Dumb none;
    none.handle = 9;
    none.pitch = kW * 4;
    EXPECT_EQ(add_fb(fd, &none, DRM_FORMAT_XRGB8888), -ENOENT);
    ASSERT_EQ(add_fb(fd, &d, DRM_FORMAT_XRGB8888), 0);

    drm_mode_map_dumb m{};
    m.handle = 9;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_MAP_DUMB, &m), -ENOENT);
    m.handle = d.handle;
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_MAP_DUMB, &m), 0);
    void *mem = mmap(nullptr, d.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(m.offset));
    ASSERT_NE(mem, MAP_FAILED);
    EXPECT_EQ(static_cast<uint8_t *>(mem)[100], 0);  // a new buffer is zero
    munmap(mem, d.size);
    EXPECT_EQ(mmap(nullptr, d.size * 2, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(m.offset)), MAP_FAILED);

    drm_mode_destroy_dumb destroy{};
    destroy.handle = 9;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy), -EINVAL);
    uint32_t bad = 12345;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_RMFB, &bad), -ENOENT);
    // The framebuffer holds its buffer after the handle is gone.
    const uint32_t objects = report().objects;
    destroy.handle = d.handle;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy), 0);
    EXPECT_EQ(report().objects, objects);
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_RMFB, &d.fb), 0);
    EXPECT_EQ(report().objects, objects - 1);
}

TEST_F(Model, AFlipCompletesAtTheVblankAndItsEventComesThen) {
    // A vblank a second apart: the checks of a flip still on its way must
    // come before it even where an ioctl takes milliseconds (an emulated ARM
    // machine running tests side by side took more than the 20 ms period).
    kvid_vfb::remove_drm_device(dir_.c_str(), 0);
    make_card(1000000);
    kvid_test::Fd card("/dev/dri/card0");
    int fd = card.fd;
    drm_mode_crtc found = get_crtc(fd);
    Dumb a, b, c;
    ASSERT_EQ(make_dumb(fd, kW, kH, 32, &a), 0);
    ASSERT_EQ(make_dumb(fd, kW, kH, 32, &b), 0);
    ASSERT_EQ(make_dumb(fd, kW, kH, 16, &c), 0);
    ASSERT_EQ(add_fb(fd, &a, DRM_FORMAT_XRGB8888), 0);
    ASSERT_EQ(add_fb(fd, &b, DRM_FORMAT_XRGB8888), 0);
    ASSERT_EQ(add_fb(fd, &c, DRM_FORMAT_RGB565), 0);
    ASSERT_EQ(set_crtc(fd, a.fb, found.mode), 0);

    drm_mode_crtc_page_flip flip{};
    flip.crtc_id = 32;
    flip.fb_id = c.fb;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EINVAL);  // no format change in a flip
    flip.fb_id = b.fb;
    flip.user_data = 77;
    after_a_vblank();  // else the vblank may come before the checks of the flip still on its way
    const uint64_t asked = now_ns();
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip), 0);
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip), -EBUSY);  // one commit at a time
    EXPECT_EQ(get_crtc(fd).fb_id, b.fb);                         // the state has it already
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // not before the vblank
    EXPECT_EQ(report().flips, 0u);
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    drm_event_vblank e{};
    ASSERT_EQ(read(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    const uint64_t got = now_ns();
    EXPECT_EQ(e.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(e.user_data, 77u);
    EXPECT_EQ(e.crtc_id, 32u);
    const uint64_t stamp = uint64_t{e.tv_sec} * 1000000000u + uint64_t{e.tv_usec} * 1000u;
    EXPECT_GT(stamp, asked);
    EXPECT_LE(stamp, got);
    EXPECT_LE(stamp - asked, period_ns_ + 1000u);  // within one vblank period
    EXPECT_EQ(report().flips, 1u);
    // A blocking read waits for the next flip's vblank.
    flip.fb_id = a.fb;
    flip.user_data = 78;
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip), 0);
    ASSERT_EQ(read(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    EXPECT_EQ(e.user_data, 78u);
    EXPECT_EQ(report().crtc_fb, a.fb);
}

TEST_F(Model, PlanesGammaAndTheLastClose) {
    {
        kvid_test::Fd card("/dev/dri/card0");
        int fd = card.fd;
        uint32_t planes[4];
        drm_mode_get_plane_res res{};
        res.plane_id_ptr = reinterpret_cast<uintptr_t>(planes);
        res.count_planes = 4;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &res), 0);
        EXPECT_EQ(res.count_planes, 0u);  // the primary plane is for universal-plane clients
        drm_set_client_cap cap{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
        ASSERT_EQ(err(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap), 0);
        res.count_planes = 4;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETPLANERESOURCES, &res), 0);
        ASSERT_EQ(res.count_planes, 1u);
        uint32_t formats[8];
        drm_mode_get_plane plane{};
        plane.plane_id = planes[0];
        plane.format_type_ptr = reinterpret_cast<uintptr_t>(formats);
        plane.count_format_types = 8;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETPLANE, &plane), 0);
        EXPECT_EQ(plane.count_format_types, 3u);
        EXPECT_EQ(formats[0], static_cast<uint32_t>(DRM_FORMAT_XRGB8888));

        uint16_t r[256], g[256], b[256];
        drm_mode_crtc_lut lut{};
        lut.crtc_id = 32;
        lut.gamma_size = 255;
        lut.red = reinterpret_cast<uintptr_t>(r);
        lut.green = reinterpret_cast<uintptr_t>(g);
        lut.blue = reinterpret_cast<uintptr_t>(b);
        EXPECT_EQ(err(fd, DRM_IOCTL_MODE_SETGAMMA, &lut), -EINVAL);
        lut.gamma_size = 256;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETGAMMA, &lut), 0);
        EXPECT_EQ(r[1], 0x100);  // the kernel's default ramp, i << 8
        EXPECT_EQ(b[255], 0xFF00);

        // The program's framebuffer on the screen; its file then closes.
        Dumb d;
        ASSERT_EQ(make_dumb(fd, kW, kH, 32, &d), 0);
        ASSERT_EQ(add_fb(fd, &d, DRM_FORMAT_XRGB8888), 0);
        ASSERT_EQ(set_crtc(fd, d.fb, get_crtc(fd).mode), 0);
        EXPECT_EQ(report().crtc_fb, d.fb);
    }
    kvid_vfb::DrmReport r = report();
    EXPECT_EQ(r.crtc_fb, r.console_fb);
    EXPECT_EQ(r.open_files, 0u);
    EXPECT_EQ(r.objects, 1u);
    EXPECT_EQ(r.master, 0u);
}

TEST_F(Model, LegacyAddFbTakesBppAndDepthAndGetFb2DescribesIt) {
    kvid_test::Fd card("/dev/dri/card0");
    int fd = card.fd;
    // drm_driver_legacy_fb_format: (bpp, depth) to a format, or refused.
    struct Case {
        uint32_t bpp, depth;
        uint32_t format;  // 0: refused
    } cases[] = {{32, 24, DRM_FORMAT_XRGB8888}, {16, 16, DRM_FORMAT_RGB565}, {8, 8, DRM_FORMAT_C8},
                 {32, 7, 0}, {16, 24, 0}, {0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bpp) + "/" + std::to_string(c.depth));
        Dumb d;
        ASSERT_EQ(make_dumb(fd, kW, kH, 32, &d), 0);
        drm_mode_fb_cmd f{};
        f.width = kW;
        f.height = kH;
        f.pitch = d.pitch;
        f.bpp = c.bpp;
        f.depth = c.depth;
        f.handle = d.handle;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_ADDFB, &f), c.format ? 0 : -EINVAL);
        if (!c.format) continue;
        drm_mode_fb_cmd2 g{};
        g.fb_id = f.fb_id;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETFB2, &g), 0);
        EXPECT_EQ(g.pixel_format, c.format);
        EXPECT_EQ(g.width, kW);
        EXPECT_EQ(g.pitches[0], d.pitch);
        EXPECT_NE(g.handles[0], 0u);  // the master's own
        EXPECT_NE(g.handles[0], d.handle);  // a new handle of the same object
    }
    // Another file, not master: GETFB2 describes the console's framebuffer
    // and gives a handle to it only with CAP_SYS_ADMIN.
    kvid_test::Fd other("/dev/dri/card0");
    drm_mode_fb_cmd2 g{};
    g.fb_id = report().console_fb;
    ASSERT_EQ(err(other.fd, DRM_IOCTL_MODE_GETFB2, &g), 0);
    EXPECT_EQ(g.pixel_format, static_cast<uint32_t>(DRM_FORMAT_XRGB8888));
    EXPECT_EQ(g.handles[0] != 0, geteuid() == 0);
    g.fb_id = 999;
    EXPECT_EQ(err(other.fd, DRM_IOCTL_MODE_GETFB2, &g), -ENOENT);
}

TEST_F(Model, ConnectorAndPlaneHaveTheLegacyProperties) {
    kvid_test::Fd card("/dev/dri/card0");
    int fd = card.fd;
    uint32_t ids[4];
    uint64_t values[4];
    drm_mode_obj_get_properties g{};
    g.props_ptr = reinterpret_cast<uintptr_t>(ids);
    g.prop_values_ptr = reinterpret_cast<uintptr_t>(values);
    g.count_props = 4;
    g.obj_id = 34;
    g.obj_type = DRM_MODE_OBJECT_CONNECTOR;
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g), 0);
    ASSERT_EQ(g.count_props, 1u);
    EXPECT_EQ(values[0], 0u);  // DPMS on
    drm_mode_property_enum enums[4];
    uint64_t enum_values[4];
    drm_mode_get_property p{};
    p.prop_id = ids[0];
    p.values_ptr = reinterpret_cast<uintptr_t>(enum_values);
    p.enum_blob_ptr = reinterpret_cast<uintptr_t>(enums);
    p.count_values = p.count_enum_blobs = 4;
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETPROPERTY, &p), 0);
    EXPECT_STREQ(p.name, "DPMS");
    EXPECT_EQ(p.flags, static_cast<uint32_t>(DRM_MODE_PROP_ENUM));
    EXPECT_EQ(p.count_enum_blobs, 4u);
    EXPECT_STREQ(enums[3].name, "Off");
    // The wrong type for the id, and the plane before universal planes.
    g.count_props = 4;
    g.obj_type = DRM_MODE_OBJECT_CRTC;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g), -ENOENT);
    g.obj_id = 31;
    g.obj_type = DRM_MODE_OBJECT_PLANE;
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g), -ENOENT);
    drm_set_client_cap cap{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    ASSERT_EQ(err(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap), 0);
    g.count_props = 4;
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g), 0);
    ASSERT_EQ(g.count_props, 1u);
    EXPECT_EQ(values[0], 1u);  // the primary plane
}

// What libdrm reads to find and name devices (drmOpenByName, drmGetDevices2):
// the node, /dev/dri's entries, and the sysfs directory of 226:N.
TEST_F(Model, LibdrmFindsTheDeviceThroughDevAndSysfs) {
    struct stat st;
    ASSERT_EQ(stat("/dev/dri", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat("/dev/dri/card0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 226u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    EXPECT_NE(stat("/dev/dri/card1", &st), 0);
    std::vector<std::string> names;
    DIR *d = opendir("/dev/dri");
    ASSERT_NE(d, nullptr);
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"card0"});
    EXPECT_EQ(stat("/sys/dev/char/226:0/device/drm", &st), 0);
    // The real system's other DRM devices do not show.
    EXPECT_NE(stat("/sys/dev/char/226:1/device/drm", &st), 0);
    char link[256] = {};
    ASSERT_GT(readlink("/sys/dev/char/226:0/device/subsystem", link, sizeof link - 1), 0);
    EXPECT_STREQ(strrchr(link, '/'), "/platform");
    FILE *uevent = fopen("/sys/dev/char/226:0/device/uevent", "r");
    ASSERT_NE(uevent, nullptr);
    char line[128];
    bool named = false;
    while (fgets(line, sizeof line, uevent)) named = named || !strcmp(line, "OF_FULLNAME=/kvid-vfb\n");
    fclose(uevent);
    EXPECT_TRUE(named);
    kvid_test::Fd card("/dev/dri/card0");
    ASSERT_EQ(fstat(card.fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(226, 0));
    // The device goes, and so do its entries.
    kvid_vfb::remove_drm_device(dir_.c_str(), 0);
    EXPECT_NE(stat("/dev/dri/card0", &st), 0);
    EXPECT_NE(stat("/sys/dev/char/226:0/device/drm", &st), 0);
    dir_.clear();
}

TEST_F(Model, TheConsoleComesUpAtTheDepthAsked) {
    struct Case {
        uint32_t bpp, depth;
    } cases[] = {{32, 24}, {16, 16}, {8, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bpp);
        kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
        cfg.width = kW;
        cfg.height = kH;
        cfg.console_bpp = c.bpp;
        ASSERT_EQ(kvid_vfb::create_drm_device(dir_.c_str(), 0, cfg), 0);
        kvid_test::Fd card("/dev/dri/card0");
        drm_mode_fb_cmd f{};
        f.fb_id = get_crtc(card.fd).fb_id;
        ASSERT_EQ(err(card.fd, DRM_IOCTL_MODE_GETFB, &f), 0);
        EXPECT_EQ(f.bpp, c.bpp);
        EXPECT_EQ(f.depth, c.depth);
        drm_get_cap cap{DRM_CAP_DUMB_PREFERRED_DEPTH, 0};
        ASSERT_EQ(err(card.fd, DRM_IOCTL_GET_CAP, &cap), 0);
        EXPECT_EQ(cap.value, c.depth);
    }
    // A depth the plane does not list is no console.
    kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
    cfg.formats = kvid_vfb::DrmXrgb8888;
    cfg.console_bpp = 16;
    EXPECT_EQ(kvid_vfb::create_drm_device(dir_.c_str(), 0, cfg), -EINVAL);
}

// A board with an LVDS panel and an HDMI output, each with its own encoder,
// CRTC and plane: each CRTC drives only its own connector.
TEST_F(Model, TwoOutputsEachWithItsCrtc) {
    kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
    cfg.width = kW;
    cfg.height = kH;
    cfg.outputs = 2;
    cfg.second_width = 2 * kW;
    cfg.second_height = kH;
    ASSERT_EQ(kvid_vfb::create_drm_device(dir_.c_str(), 0, cfg), 0);
    kvid_test::Fd card("/dev/dri/card0");
    int fd = card.fd;
    uint32_t crtcs[4], encoders[4], connectors[4];
    drm_mode_card_res res{};
    res.crtc_id_ptr = reinterpret_cast<uintptr_t>(crtcs);
    res.encoder_id_ptr = reinterpret_cast<uintptr_t>(encoders);
    res.connector_id_ptr = reinterpret_cast<uintptr_t>(connectors);
    res.count_crtcs = res.count_encoders = res.count_connectors = 4;
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    ASSERT_EQ(res.count_connectors, 2u);
    ASSERT_EQ(res.count_crtcs, 2u);
    struct Want {
        uint32_t type, encoder_type, width;
    } want[] = {{DRM_MODE_CONNECTOR_LVDS, DRM_MODE_ENCODER_LVDS, kW}, {DRM_MODE_CONNECTOR_HDMIA, DRM_MODE_ENCODER_TMDS, 2 * kW}};
    drm_mode_modeinfo modes[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        uint32_t enc;
        drm_mode_get_connector c{};
        c.connector_id = connectors[i];
        c.modes_ptr = reinterpret_cast<uintptr_t>(&modes[i]);
        c.count_modes = 1;
        c.encoders_ptr = reinterpret_cast<uintptr_t>(&enc);
        c.count_encoders = 1;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETCONNECTOR, &c), 0);
        EXPECT_EQ(c.connector_type, want[i].type);
        EXPECT_EQ(c.connector_type_id, 1u);
        EXPECT_EQ(modes[i].hdisplay, want[i].width);
        drm_mode_get_encoder e{};
        e.encoder_id = enc;
        ASSERT_EQ(err(fd, DRM_IOCTL_MODE_GETENCODER, &e), 0);
        EXPECT_EQ(e.encoder_type, want[i].encoder_type);
        EXPECT_EQ(e.possible_crtcs, 1u << i);
        EXPECT_EQ(e.crtc_id, crtcs[i]);  // the console is on both
    }
    // A framebuffer on the HDMI output; the panel keeps the console.
    Dumb d;
    ASSERT_EQ(make_dumb(fd, 2 * kW, kH, 32, &d), 0);
    ASSERT_EQ(add_fb(fd, &d, DRM_FORMAT_XRGB8888, 2 * kW, kH), 0);
    void *mem = mmap(nullptr, d.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, [&] {
        drm_mode_map_dumb m{};
        m.handle = d.handle;
        EXPECT_EQ(err(fd, DRM_IOCTL_MODE_MAP_DUMB, &m), 0);
        return static_cast<off_t>(m.offset);
    }());
    ASSERT_NE(mem, MAP_FAILED);
    for (size_t i = 0; i < d.size / 4; ++i) static_cast<uint32_t *>(mem)[i] = 0x123456;
    munmap(mem, d.size);
    drm_mode_crtc set{};
    set.crtc_id = crtcs[1];
    set.fb_id = d.fb;
    set.mode = modes[1];
    set.mode_valid = 1;
    set.count_connectors = 1;
    set.set_connectors_ptr = reinterpret_cast<uintptr_t>(&connectors[0]);
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_SETCRTC, &set), -EINVAL);  // the panel is not this CRTC's
    set.set_connectors_ptr = reinterpret_cast<uintptr_t>(&connectors[1]);
    set.mode = modes[0];
    EXPECT_EQ(err(fd, DRM_IOCTL_MODE_SETCRTC, &set), -EINVAL);  // not the HDMI output's mode
    set.mode = modes[1];
    ASSERT_EQ(err(fd, DRM_IOCTL_MODE_SETCRTC, &set), 0);
    kvid_vfb::DrmReport r = report();
    EXPECT_EQ(r.crtc_fb, r.console_fb);
    EXPECT_EQ(r.second_crtc_fb, d.fb);
    kvid_vfb::DrmPicture hdmi, panel;
    ASSERT_TRUE(kvid_vfb::drm_scanout_output(dir_.c_str(), 0, 1, &hdmi));
    ASSERT_TRUE(kvid_vfb::drm_scanout_output(dir_.c_str(), 0, 0, &panel));
    EXPECT_EQ(hdmi.width, 2 * kW);
    EXPECT_EQ(hdmi.pixels[0], 0x123456u);
    EXPECT_EQ(hdmi.pixels[2 * kW * kH - 1], 0x123456u);
    EXPECT_EQ(panel.width, kW);
    EXPECT_NE(panel.pixels[0], 0x123456u);
    free(hdmi.pixels);
    free(panel.pixels);
    kvid_vfb::DrmPicture none;
    EXPECT_FALSE(kvid_vfb::drm_scanout_output(dir_.c_str(), 0, 2, &none));
}

// libdrm's bus-id lookup (drmOpenByBusid, modetest -D): the master sets its
// interface version, and from 1.1 on the device's bus id is its name.
TEST_F(Model, SetVersionGivesTheMasterItsBusId) {
    kvid_test::Fd card("/dev/dri/card0"), other("/dev/dri/card0");
    char id[32] = {};
    drm_unique u{};
    u.unique = id;
    u.unique_len = sizeof id;
    ASSERT_EQ(err(card.fd, DRM_IOCTL_GET_UNIQUE, &u), 0);
    EXPECT_EQ(u.unique_len, 0u);  // none before SET_VERSION
    drm_set_version v{1, 5, -1, -1};
    EXPECT_EQ(err(card.fd, DRM_IOCTL_SET_VERSION, &v), -EINVAL);
    EXPECT_EQ(v.drm_di_minor, 4);  // what the core has, told even when refused
    v = drm_set_version{1, 4, -1, -1};
    EXPECT_EQ(err(other.fd, DRM_IOCTL_SET_VERSION, &v), -EACCES);  // only the master
    ASSERT_EQ(err(card.fd, DRM_IOCTL_SET_VERSION, &v), 0);
    u.unique_len = 3;
    ASSERT_EQ(err(other.fd, DRM_IOCTL_GET_UNIQUE, &u), 0);
    EXPECT_EQ(u.unique_len, 8u);  // too short a buffer: only the length
    EXPECT_EQ(id[0], 0);
    u.unique_len = sizeof id;
    ASSERT_EQ(err(other.fd, DRM_IOCTL_GET_UNIQUE, &u), 0);
    EXPECT_EQ(std::string(id, u.unique_len), "kvid-vfb");
}

}  // namespace
