// The kernel's DRM interface headers: <drm/...> from the kernel's own uapi
// headers, or the same files that Debian ships in libdrm-dev (<libdrm/...>).
#ifndef KVID_VFB_DRM_UAPI_H
#define KVID_VFB_DRM_UAPI_H

#if __has_include(<drm/drm_mode.h>)
#include <drm/drm.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_mode.h>
#elif __has_include(<libdrm/drm_mode.h>)
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <libdrm/drm_mode.h>
#else
#error "the kernel's DRM headers (drm/drm_mode.h) are missing"
#endif

#endif
