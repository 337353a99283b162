// The virtual KMS device's model: the state of one DRM device (files,
// buffer objects, handles, framebuffers, the CRTC), and the kernel's ioctl
// duties as pure functions of it, named after the DRM core's functions they
// copy. Buffer objects live in memory files of the device directory; the
// model makes and removes them, nothing else reaches the system.
#ifndef KVID_VFB_KMS_H
#define KVID_VFB_KMS_H

#include <stddef.h>
#include <stdint.h>

#include "vfb_drm.h"
#include "vfb_model.h"
#include "vfb_drm_uapi.h"

namespace kvid_vfb {
namespace kms {

constexpr uint32_t kDrmMagic = 0x6b76646d;  // "kvdm"
// Mode objects share one id space, as in the kernel: output i has its
// plane, CRTC, encoder and connector at these ids + kOutputStride * i.
constexpr uint32_t kPlaneId = 31, kCrtcId = 32, kEncoderId = 33, kConnectorId = 34, kFirstFbId = 40;
constexpr uint32_t kOutputStride = 4;
constexpr int kMaxFiles = 16, kMaxObjects = 32, kMaxHandles = 64, kMaxFbs = 32;
constexpr uint32_t kMaxSize = 8192;
// Properties, in the same id space below the mode objects: the connector's
// DPMS and the plane's type, the ones a legacy (non-atomic) client sees.
constexpr uint32_t kPropDpms = 2, kPropType = 8;
// The plane's "rotation", where DrmConfig::rotations offers it.
constexpr uint32_t kPropRotation = 9;
// Fake mmap offsets of buffer objects start here, in pages (the kernel's
// DRM_FILE_PAGE_OFFSET_START: at 4 GiB, on 32-bit systems at 256 MiB).
constexpr uint64_t kMapBase = sizeof(void *) == 8 ? 0x100000 : 0x10000;

struct File {
    uint32_t id;  // 0: free slot
    int32_t pid;
    uint32_t was_master, universal_planes;
    uint32_t event_ready;  // a flip event waits to be written into the file's pipe
    uint32_t event_seq, event_crtc;
    uint64_t event_data, event_ns;
};
struct Object {
    uint32_t id;  // 0: free slot
    uint32_t width, height, bpp, pitch, fb_refs;
    uint64_t size;
};
struct Handle {
    uint32_t file, handle, object;  // file 0: free slot
};
struct Framebuffer {
    uint32_t id;  // 0: free slot
    uint32_t file, object, width, height, format, pitch, offset;
};

// One CRTC with what its primary plane shows, and the flip on its way.
struct Crtc {
    uint32_t fb, x, y, mode_valid;
    drm_mode_modeinfo mode;
    uint32_t flip_fb, flip_file, flip_event, flip_seq;
    uint64_t flip_data, flip_ns;
    uint16_t gamma[3][256];
    uint32_t rotation;  // the primary plane's "rotation" (DRM_MODE_ROTATE_*), turned at scan-out
    uint32_t spare;
};

struct State {
    StateHeader header;
    DrmConfig cfg;
    uint32_t next_file, next_object, next_fb;
    uint32_t master;
    uint32_t unique_set;  // the master's bus id was set (SET_VERSION 1.1 and later)
    uint32_t console_fb;
    uint64_t epoch_ns;
    uint32_t dirty_calls, dirty_x1, dirty_y1, dirty_x2, dirty_y2, flips;
    uint32_t last_fb, last_clips;  // the last DIRTYFB: its framebuffer, clips, first clip
    drm_clip_rect last_clip;
    drm_clip_rect last_list[DrmReport::kReportClips];  // the last DIRTYFB's clips
    Crtc crtcs[kDrmMaxOutputs];
    File files[kMaxFiles];
    Object objects[kMaxObjects];
    Handle handles[kMaxHandles];
    Framebuffer fbs[kMaxFbs];
    // An injected fault: request fails with fault_err after fault_skip more calls of it.
    uint64_t fault_request;
    int32_t fault_err;
    uint32_t fault_skip;
};

// As the records in vfb_model.h: one layout everywhere, kLayoutVersion with it.
static_assert(sizeof(State) == 9120, "a KMS device state has one layout on every architecture");

// One call of one open file on device num of dir.
struct Caller {
    State &s;
    const char *dir;
    int num;
    uint32_t file;  // the caller's file id
    File &me;
    bool master;    // the caller's file is the master
};

uint64_t now_ns();
uint64_t page_size();

// "<dir>/cardN" and "<dir>/cardN.bo<id><suffix>"; false when they do not fit.
bool state_file(char *path, size_t size, const char *dir, int num);
bool object_file(char *path, size_t size, const char *dir, int num, uint32_t object, const char *suffix = "");

// Bytes per pixel of a format the model knows; 0 for any other.
uint32_t format_cpp(uint32_t format);
// Its DrmFormatBit, 0 for a format the model does not know.
uint32_t format_bit(uint32_t format);
// The number of outputs, 1 or 2.
uint32_t outputs(const DrmConfig &cfg);
// The output whose object of the given base id (kCrtcId ...) id is; -1 for none.
int output_of(const State &s, uint32_t id, uint32_t base);
// An output's one mode: 60 Hz timings around its size.
drm_mode_modeinfo connector_mode(const DrmConfig &cfg, uint32_t output = 0);
// The framebuffer a CRTC's plane holds: the flip's on its way, else the shown one.
inline uint32_t plane_fb(const Crtc &c) { return c.flip_fb ? c.flip_fb : c.fb; }
// A plane's rotation (DRM_MODE_ROTATE_*) by 90 or 270 degrees.
inline bool quarter_turn(uint32_t rotation) { return rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270); }
// What the console shows, pixel by pixel (0xRRGGBB).
uint32_t console_pixel(uint32_t x, uint32_t y);
// The console's format for a depth of DrmConfig::console_bpp, 0 for none.
uint32_t console_format(uint32_t bpp);
// What the CRTC scans out now, as 0xRRGGBB pixels (malloc'ed); false when
// out of memory.
bool scanout(State &s, const char *dir, int num, uint32_t output, DrmPicture *picture);

Object *object(State &s, uint32_t id);
Framebuffer *framebuffer(State &s, uint32_t id);
File *file_of(State &s, uint32_t id);
bool holds_object(const State &s, uint32_t file, uint32_t object);

// The first free slot of a table (its key field 0), or null when it is full.
template <typename T, size_t N, typename Key>
T *free_slot(T (&table)[N], Key key) {
    for (T &slot : table)
        if (!(slot.*key)) return &slot;
    return nullptr;
}

// A flip whose vblank has come completes: the CRTC shows it, and its event
// waits for the owner's next read.
void complete_due_flip(State &s, uint64_t now);
// The console's framebuffer back on the CRTC (drm_fb_helper_restore).
void show_console(State &s, const char *dir, int num);
// drm_file_free: a closed file's framebuffers, handles and master go; the
// last close puts the console back.
void drm_file_free(State &s, const char *dir, int num, uint32_t id);
// The files of processes that died are closed, as the kernel does at exit.
void reap_dead_files(State &s, const char *dir, int num);
// drm_open's part: a new file of process pid; the first file of a device
// without a master becomes it (drm_master_open). Its id, 0 when full.
uint32_t drm_file_alloc(State &s, int32_t pid);

// The ioctl duties, each 0 or -errno. Master rights are checked by the
// caller's table, before these run.
int drm_version(Caller &c, void *arg);
int drm_getunique(Caller &c, void *arg);
int drm_setversion(Caller &c, void *arg);
int drm_getcap(Caller &c, void *arg);
int drm_setclientcap(Caller &c, void *arg);
int drm_setmaster_ioctl(Caller &c, void *arg);
int drm_dropmaster_ioctl(Caller &c, void *arg);
int drm_mode_getresources(Caller &c, void *arg);
int drm_mode_getconnector(Caller &c, void *arg);
int drm_mode_getencoder(Caller &c, void *arg);
int drm_mode_getcrtc(Caller &c, void *arg);
int drm_mode_setcrtc(Caller &c, void *arg);
int drm_mode_gamma_get_ioctl(Caller &c, void *arg);
int drm_mode_gamma_set_ioctl(Caller &c, void *arg);
int drm_mode_getplane_res(Caller &c, void *arg);
int drm_mode_getplane(Caller &c, void *arg);
int drm_mode_create_dumb_ioctl(Caller &c, void *arg);
int drm_mode_mmap_dumb_ioctl(Caller &c, void *arg);
int drm_mode_getfb(Caller &c, void *arg);
int drm_mode_destroy_dumb_ioctl(Caller &c, void *arg);  // also GEM_CLOSE: the handle comes first in both
int drm_mode_addfb2_ioctl(Caller &c, void *arg);
int drm_mode_addfb_ioctl(Caller &c, void *arg);  // legacy: bpp and depth for a format
int drm_mode_getfb2_ioctl(Caller &c, void *arg);
int drm_mode_rmfb_ioctl(Caller &c, void *arg);
int drm_mode_page_flip_ioctl(Caller &c, void *arg);
int drm_mode_dirtyfb_ioctl(Caller &c, void *arg);
int drm_mode_obj_get_properties_ioctl(Caller &c, void *arg);
int drm_mode_getproperty_ioctl(Caller &c, void *arg);
int drm_mode_obj_set_property_ioctl(Caller &c, void *arg);

}  // namespace kms
}  // namespace kvid_vfb

#endif
