// The picture kvid-vfb --screenshot records: the screen as the program last
// showed it before it put the console back in text mode. kvid-vfb names the
// device in KVID_VFB_SHOT; the copy goes to <device directory>/shot/, a
// device directory of its own, with the marker file "released" once the
// console is back in text mode.
#ifndef KVID_VFB_SHOT_H
#define KVID_VFB_SHOT_H

namespace kvid_vfb {

// The program holds signals off (sigprocmask or pthread_sigmask blocking):
// the kvid library does so at the start of its release, before it writes
// the saved screen back. With the console in graphics mode, the screen is
// copied here.
void shot_on_hold();

// The console changes from mode `from` to mode `to` (KDSETMODE): back to
// text, the copy is kept as the program's last picture (taken now when no
// hold came first); into graphics, an earlier one no longer counts.
void shot_on_console(int from, int to);

// "<dir>/shot"; false when it does not fit.
bool shot_dir(char *path, unsigned long size, const char *dir);

}  // namespace kvid_vfb

#endif
