// Looking up a mode object's property by name: see drm_props.h.
#include "drm_props.h"

#include "drm_device.h"

#if KVID_HAVE_DRM

#include <cstring>

namespace kvid_drm {

bool object_property(int fd, uint32_t object, uint32_t type, const char *name, uint32_t *id, uint64_t *value) {
    uint32_t ids[64];
    uint64_t values[64];
    drm_mode_obj_get_properties g{};
    g.props_ptr = ptr(ids);
    g.prop_values_ptr = ptr(values);
    g.count_props = 64;
    g.obj_id = object;
    g.obj_type = type;
    // The kernel writes back how many properties the object has and fills the arrays only when
    // they all fit, so a count above 64 means there is nothing to read.
    if (call(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g) || g.count_props > 64) return false;
    for (uint32_t i = 0; i < g.count_props; ++i) {
        drm_mode_get_property p{};
        p.prop_id = ids[i];
        // A property whose query fails is passed over like one of another name.
        if (call(fd, DRM_IOCTL_MODE_GETPROPERTY, &p) || strncmp(p.name, name, sizeof p.name)) continue;
        *id = ids[i];
        *value = values[i];
        return true;
    }
    return false;
}

}  // namespace kvid_drm

#endif
