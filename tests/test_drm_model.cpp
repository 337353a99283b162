// The virtual KMS device answers as the kernel's DRM core does: master
// rules, dumb buffers, framebuffers, page flips completed at the vblank with
// their events, the gamma LUT, and the console put back at the last close.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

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
        kvid_vfb::DrmConfig cfg = kvid_vfb::drm_default_config();
        cfg.width = kW;
        cfg.height = kH;
        cfg.vblank_us = 20000;
        ASSERT_EQ(kvid_vfb::create_drm_device(dir_.c_str(), 0, cfg), 0);
        created_ns_ = now_ns();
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
        const uint64_t period = 20000000u, phase = (now_ns() - created_ns_) % period;
        usleep(static_cast<useconds_t>((period - phase) / 1000 + 1000));
    }
    std::unique_ptr<Device> console_;
    std::string dir_;
    uint64_t created_ns_ = 0;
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
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    drm_event_vblank e{};
    ASSERT_EQ(read(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    const uint64_t got = now_ns();
    EXPECT_EQ(e.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(e.user_data, 77u);
    EXPECT_EQ(e.crtc_id, 32u);
    const uint64_t stamp = uint64_t{e.tv_sec} * 1000000000u + uint64_t{e.tv_usec} * 1000u;
    EXPECT_GT(stamp, asked);
    EXPECT_LE(stamp, got);
    EXPECT_LE(stamp - asked, 20000000u + 1000u);  // within one vblank period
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

}  // namespace
