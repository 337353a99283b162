// The one way the library and its tools write a named file (BMP and PNG
// pictures, raw dumps). Not installed; the tools link it from libkvid.a.
//
// - Links: every symbolic link the path leads through is checked the way
//   the kernel's fs.protected_symlinks checks it, whatever that setting
//   says: a link in a sticky, world-writable directory is followed only
//   when its owner is the effective user or the directory's owner. A path
//   that fails is refused (refused() true, why() one line) before any file
//   is made or changed. The walk resolves nothing for use: the file
//   written is the one the kernel's own lookup of the path reaches, and the
//   two must agree (device and inode), else the save is refused.
// - A regular file (or a missing one) is replaced whole: the bytes go to a
//   new file beside it, created with O_EXCL, and rename() puts it in the
//   path's place once every byte is written and synced. An existing file's
//   mode and owner are given to the new one (the owner where the process
//   may give it); a new file gets `mode` less the umask. A failure or a
//   kill leaves the old file byte for byte as it was.
// - Temporary files are named "<name>.kvid-<pid>-<n>" (the name cut to fit
//   NAME_MAX). Each save first removes the ones of its own path left by a
//   process that is gone, when they are regular files of the same user.
// - Devices, pipes and files in directories where no new file can be made
//   (no write permission there) are written in place, as open(O_TRUNC)
//   would; a failure there cannot keep the old bytes. So is what a link
//   whose text is no path leads to (/dev/stdout, /proc/self/fd/N), when it
//   is no regular file.
#ifndef KVID_SAFE_SAVE_H
#define KVID_SAFE_SAVE_H

#include <cstddef>
#include <sys/types.h>

namespace kvid_internal {

class SafeSave {
 public:
    SafeSave() = default;
    SafeSave(const SafeSave &) = delete;
    SafeSave &operator=(const SafeSave &) = delete;
    ~SafeSave() { finish(false); }

    enum How { replace, in_place_only };
    // False when no file could be opened: refused() with why() for a path
    // the link rule (or a change under it) refuses, else errno is set.
    // in_place_only: the links are checked, then the path is opened with
    // O_TRUNC (for a caller that closes the file itself, see release()).
    bool open(const char *path, mode_t mode, How how = replace);
    int fd() const { return fd_; }
    bool refused() const { return refused_; }
    const char *why() const { return why_; }
    // True when the file is written in place, so a failure loses the old bytes.
    bool in_place() const { return in_place_; }
    // Writes all n bytes (going on after short counts and EINTR); a failure
    // is remembered, and finish() then drops the file.
    bool write(const void *data, size_t n);
    // Marks the save failed, for writes made straight to fd(): finish()
    // then drops the file and reports `error`.
    void fail(int error) {
        if (!failed_) error_ = error;
        failed_ = true;
    }
    // With `keep`, puts the file in the path's place; otherwise (or when
    // that fails) drops it. False, with errno, when the file is not there
    // in whole. Safe to call twice.
    bool finish(bool keep);
    // Gives the descriptor of a file written in place to the caller.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

 private:
    bool refuse(const char *text);
    bool open_in_place(const char *path, mode_t mode);
    void clear_stale() const;
    int fd_ = -1, dir_ = -1;
    bool refused_ = false, in_place_ = false, failed_ = false;
    int error_ = 0;  // errno of the failed write
    char name_[256] = {0};       // the final name, in dir_
    char temp_[256] = {0};       // the temporary file's name, in dir_
    char why_[160] = {0};
};

// Opens `save` for `path`; when it cannot, says so in perror's form: the
// open message `text`, a colon, and the system's or the refusal's reason.
bool save_open(SafeSave *save, const char *path, mode_t mode, const char *text,
               SafeSave::How how = SafeSave::replace);
// Finishes `save` keeping what was written; when that is not all there:
// "kvid ERROR: (<operation>) <path>: could not be written in whole
// (<reason>); the file is left as it was", in the caller's message style
// (`leading`: a line end before, none after; else one after).
bool save_finish(SafeSave *save, const char *operation, const char *path, bool leading);

}  // namespace kvid_internal

#endif
