// The DRM backend's framebuffer view: the screen information, mode
// requests (depth, pages, flips), the colour map and the mapping of the
// pages, as the fbdev calls they stand for answer.
#include "drm_device.h"

#if KVID_HAVE_DRM

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

namespace kvid_drm {

namespace {

// The record follows a change of the number of pages: the mapping did not
// move, only its length.
void follow_pages(Device &d) {
    // Reads d.owner unchecked, so it may run only after open_device has set it.
    kvid *fb = d.owner;
    fb->fix.smem_len = static_cast<uint32_t>(d.page_bytes * static_cast<size_t>(d.pages));
    if (fb->mem == d.base && d.base) fb->mem_end = fb->mem + fb->fix.smem_len;
}

// Works from the Device alone and asks the kernel nothing, so put_var can pass it a changed copy
// to answer a test request.
void fill_var(const Device &d, fb_var_screeninfo *v) {
    const Format &f = kFormats[d.format];
    const drm_mode_modeinfo &m = d.mode;
    memset(v, 0, sizeof *v);
    // The pages' shape: the viewer's where the plane turns them.
    v->xres = v->xres_virtual = fb_width(d);
    v->yres = fb_height(d);
    // Pages lie one below the other: with two pages of 1080 lines and the second shown,
    // yres_virtual is 2160 and yoffset 1080.
    v->yres_virtual = fb_height(d) * static_cast<uint32_t>(d.pages);
    v->yoffset = fb_height(d) * static_cast<uint32_t>(d.shown);
    v->bits_per_pixel = f.bpp;
    v->red = f.red;
    v->green = f.green;
    v->blue = f.blue;
    v->height = v->width = 0xFFFFFFFFu;
    // DRM gives the clock in kHz, fbdev wants picoseconds per pixel: 148500 kHz becomes 6734. A
    // mode without a clock gives 0 instead of dividing by it.
    v->pixclock = m.clock ? 1000000000u / m.clock : 0;
    // fbdev's left margin runs from the end of sync to the picture, so it is the tail of DRM's
    // line: htotal 2200 and hsync_end 2052 give 148. The timings stay the panel's even when the
    // pages are turned.
    v->left_margin = m.htotal - m.hsync_end;
    v->right_margin = m.hsync_start - m.hdisplay;
    v->hsync_len = m.hsync_end - m.hsync_start;
    v->upper_margin = m.vtotal - m.vsync_end;
    v->lower_margin = m.vsync_start - m.vdisplay;
    v->vsync_len = m.vsync_end - m.vsync_start;
    if (m.flags & DRM_MODE_FLAG_PHSYNC) v->sync |= FB_SYNC_HOR_HIGH_ACT;
    if (m.flags & DRM_MODE_FLAG_PVSYNC) v->sync |= FB_SYNC_VERT_HIGH_ACT;
    v->vmode = (m.flags & DRM_MODE_FLAG_INTERLACE) ? FB_VMODE_INTERLACED : FB_VMODE_NONINTERLACED;
}

// Cuts a request to the entries there are: start 250 and len 10 of 256 leave 6. Comparing len with
// entries - start, once start is known to be smaller, avoids the overflow start + len could have.
// In C8 without a gamma LUT there are no entries, so every range is refused.
bool cmap_range(const Device &d, const fb_cmap *c, uint32_t *n) {
    uint32_t entries = kFormats[d.format].fourcc == DRM_FORMAT_C8 ? d.gamma_size : 256;
    if (!c->len || c->start >= entries) return false;
    *n = c->len < entries - c->start ? c->len : entries - c->start;
    return true;
}

}  // namespace

int get_fix(int fd, fb_fix_screeninfo *fix) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    memset(fix, 0, sizeof *fix);
    // As the kernel's fbdev emulation names it, cut to the field.
    char id[sizeof d->driver + 8];
    snprintf(id, sizeof id, "%sdrmfb", d->driver);
    // The last byte is left out and stays zero from the memset, so a long name still ends in a
    // terminator.
    memcpy(fix->id, id, sizeof fix->id - 1);
    fix->smem_len = static_cast<uint32_t>(d->page_bytes * static_cast<size_t>(d->pages));
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = kFormats[d->format].visual;
    fix->ypanstep = d->pages > 1 ? fb_height(*d) : 0;
    fix->line_length = d->pitch;
    fix->accel = FB_ACCEL_NONE;
    return 0;
}

int get_var(int fd, fb_var_screeninfo *var) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    fill_var(*d, var);
    return 0;
}

int put_var(int fd, fb_var_screeninfo *var) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    const uint32_t xres = fb_width(*d), yres = fb_height(*d);
    int format = -1;
    // i is both the index into kFormats and the bit in d->formats. Where several formats offered
    // share a depth, the last one wins.
    for (int i = 0; i < kFormatCount; ++i)
        if (kFormats[i].bpp == var->bits_per_pixel && (d->formats & (1u << i))) format = i;
    // No mode switching, no horizontal panning: only whole pages.
    if (format < 0 || var->xres != xres || var->yres != yres || var->xres_virtual != xres || var->xoffset)
        return fail(EINVAL);
    // One or two pages, nothing between: for yres 1080, yres_virtual must be 1080 or 2160. The
    // offset must then name a whole page, so 1080 passes with two pages and is refused with one.
    int pages = var->yres_virtual == yres ? 1 : var->yres_virtual == 2 * yres ? 2 : 0;
    if (!pages || var->yoffset % yres || var->yoffset / yres >= static_cast<uint32_t>(pages)) return fail(EINVAL);
    int target = static_cast<int>(var->yoffset / yres);
    if ((var->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_TEST) {
        // A test fills the answer from a copy, so neither the device nor its record changes.
        Device probe = *d;
        probe.format = format;
        probe.pages = pages;
        probe.shown = target;
        fill_var(probe, var);
        return 0;
    }

    if (format != d->format) {
        // New pages in the new format, shown before the old ones go.
        Page fresh[2] = {};
        uint32_t pitch = 0;
        int err = 0;
        // The second page is made with the pitch the first one got, since d->pitch and
        // d->page_bytes stand for both.
        for (int i = 0; i < pages && !err; ++i)
            if (make_page(*d, kFormats[format], i ? pitch : 0, &fresh[i], &pitch)) err = errno;
        // errno is kept at once, before destroy_page makes calls of its own that could change it.
        if (!err && set_crtc(*d, fresh[0].fb_id, 0, 0, d->mode, true)) err = errno;
        if (err) {
            for (Page &p : fresh) destroy_page(*d, p);
            return fail(err);
        }
        for (Page &p : d->page) destroy_page(*d, p);
        bool was_c8 = kFormats[d->format].fourcc == DRM_FORMAT_C8;
        // The palette lives in the CRTC's gamma LUT, which would go on recolouring the new
        // format's pixels. If putting it back fails, gamma_changed stays set and close_device
        // tries again.
        if (was_c8 && d->gamma_changed && !set_gamma(*d, d->gamma_found)) {
            memcpy(d->lut, d->gamma_found, sizeof d->lut);
            d->gamma_changed = false;
        }
        d->page[0] = fresh[0];
        d->page[1] = fresh[1];
        d->format = format;
        d->pitch = pitch;
        d->page_bytes = size_t{pitch} * yres;
        d->pages = pages;
        d->shown = 0;
        d->has_damage = false;  // the SETCRTC showed the new page whole
        // The mapping still holds the old pages until the caller unmaps it.
        d->old_base = d->base;
        d->old_reserved = d->reserved;
        // With no current base, a later change of the page count does not map into the old area;
        // map() sets the next one.
        d->base = nullptr;
    } else if (pages != d->pages) {
        if (pages == 2) {
            uint32_t pitch = 0;
            if (make_page(*d, kFormats[format], d->pitch, &d->page[1], &pitch)) return -1;
            // map() reserved the room behind the first page, so the second joins the mapping
            // without moving it. Unmapped pages need nothing here.
            if (d->base && map_page(*d, 1, d->base + d->page_bytes)) {
                int err = errno;
                destroy_page(*d, d->page[1]);
                return fail(err);
            }
        } else {
            // Page 1 must leave the screen before it is destroyed, because the kernel turns off a
            // CRTC whose framebuffer is removed.
            if (d->shown == 1 && flip_to(*d, 0)) return -1;
            unmap_page(*d, 1);
            destroy_page(*d, d->page[1]);
        }
        d->pages = pages;
        follow_pages(*d);
    }
    // Comes after the changes above, since the target may be a page just made; a format change has
    // set shown to 0.
    if (target != d->shown && flip_to(*d, target)) return -1;
    fill_var(*d, var);
    return 0;
}

int get_cmap(int fd, fb_cmap *cmap) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    uint32_t n;
    if (!cmap_range(*d, cmap, &n)) return fail(EINVAL);
    if (!cmap->red || !cmap->green || !cmap->blue) return fail(EFAULT);
    bool c8 = kFormats[d->format].fourcc == DRM_FORMAT_C8;
    // The caller's arrays begin at entry cmap->start, so only our side is offset by it. transp may
    // be null and is then skipped.
    uint16_t *to[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    for (int c = 0; c < 4; ++c) {
        if (!to[c]) continue;
        // The gamma LUT has three channels, so C8 has no transparency to report.
        if (c == 3 && c8)
            memset(to[c], 0, n * sizeof(uint16_t));
        else
            memcpy(to[c], (c8 ? d->lut[c] : d->soft[c]) + cmap->start, n * sizeof(uint16_t));
    }
    return 0;
}

int put_cmap(int fd, const fb_cmap *cmap) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    uint32_t n;
    if (!cmap_range(*d, cmap, &n)) return fail(EINVAL);
    if (!cmap->red || !cmap->green || !cmap->blue) return fail(EFAULT);
    const uint16_t *from[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    // Outside C8 the map is only remembered for get_cmap; the display is not touched.
    if (kFormats[d->format].fourcc != DRM_FORMAT_C8) {
        for (int c = 0; c < 4; ++c)
            if (from[c]) memcpy(d->soft[c] + cmap->start, from[c], n * sizeof(uint16_t));
        return 0;
    }
    // The request may cover part of the table, but set_gamma takes all of it, so the range is
    // merged into a copy. d->lut follows only once the device has accepted it.
    uint16_t lut[3][256];
    memcpy(lut, d->lut, sizeof lut);
    for (int c = 0; c < 3; ++c) memcpy(lut[c] + cmap->start, from[c], n * sizeof(uint16_t));
    if (set_gamma(*d, lut)) return -1;
    memcpy(d->lut, lut, sizeof lut);
    d->gamma_changed = true;
    return 0;
}

void *map(int fd, size_t len) {
    Device *d = device_of(fd);
    if (!d) return errno = EBADF, MAP_FAILED;
    if (len > d->page_bytes * static_cast<size_t>(d->pages)) return errno = EINVAL, MAP_FAILED;
    // Room for two pages, so that a second page maps right after the first.
    size_t reserve = 2 * d->page_bytes;
    // This only holds the address range, without access; map_page then puts the pages into it.
    void *area = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return MAP_FAILED;
    uint8_t *base = static_cast<uint8_t *>(area);
    for (int i = 0; i < d->pages; ++i)
        if (map_page(*d, i, base + static_cast<size_t>(i) * d->page_bytes)) {
            int err = errno;
            // Gives back the whole range, with the pages already mapped in it; errno is saved
            // because munmap may change it.
            munmap(area, reserve);
            return errno = err, MAP_FAILED;
        }
    d->base = base;
    d->reserved = reserve;
    return area;
}

int unmap(int fd, void *mem, size_t len) {
    Device *d = device_of(fd);
    if (d && d->base && mem == d->base) {
        d->base = nullptr;
        // Uses the reserved length, not the caller's: with one page mapped, len covers only half
        // the area.
        return munmap(mem, d->reserved);
    }
    if (d && d->old_base && mem == d->old_base) {
        // The mapping of the pages a depth change replaced.
        d->old_base = nullptr;
        return munmap(mem, d->old_reserved);
    }
    return munmap(mem, len);
}

int found_lut(int fd, uint16_t (*lut)[256], uint32_t *size) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    // gamma_size is 0 when choose_format could not read a LUT, so there is nothing found to hand
    // out.
    if (!d->gamma_size) return fail(ENOTTY);
    memcpy(lut, d->gamma_found, sizeof d->gamma_found);
    *size = d->gamma_size;
    return 0;
}

int take_found_lut(int fd, const uint16_t (*lut)[256], uint32_t size) {
    Device *d = device_of(fd);
    if (!d) return fail(EBADF);
    if (!d->gamma_size || size != d->gamma_size) return fail(ENOTTY);
    uint16_t want[3][256];
    memcpy(want, lut, sizeof want);
    if (set_gamma(*d, want)) return -1;
    // The given LUT takes the place of the one found at open, so leaving C8 and closing now go
    // back to this one. As it is already set, gamma_changed is cleared.
    memcpy(d->gamma_found, want, sizeof want);
    memcpy(d->lut, want, sizeof want);
    d->gamma_changed = false;
    return 0;
}

}  // namespace kvid_drm

#endif
