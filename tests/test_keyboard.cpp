// Keyboard input, driven through a pseudo-terminal: the code under test runs
// in a child whose standard input and output are the terminal; the test types
// on the master side, reads the echo there and inspects the terminal itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvid.h"

namespace {

// Generous: the tests also run under sanitizers and an emulator. A passing
// test never waits for these to run out.
constexpr int kWaitMs = 10000;

// ---- child side ----------------------------------------------------------

int report_fd = -1;   // child -> test: one line per report
int control_fd = -1;  // test -> child: one byte per resume

void write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void vsay(const char *format, va_list args) {
    char line[1024];
    int n = vsnprintf(line, sizeof line - 1, format, args);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    write_all(report_fd, line, len);
}

// Reports a line to the test.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsay(format, args);
    va_end(args);
}

// Reports a line, then waits until the test has looked and resumes us.
__attribute__((format(printf, 1, 2))) void step(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsay(format, args);
    va_end(args);
    char go;
    while (read(control_fd, &go, 1) < 0 && errno == EINTR) {
    }
}

// True when the n bytes at data still hold the '#' they were filled with.
bool untouched(const char *data, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (data[i] != '#') return false;
    return true;
}

std::string hex(const char *data, size_t len) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < len; ++i) {
        snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(data[i]));
        text += byte;
    }
    return text;
}

// ---- test side -----------------------------------------------------------

// Every field that makes up a terminal mode, in one comparable line.
std::string describe(const termios &t) {
    std::string text;
    char part[64];
    snprintf(part, sizeof part, "i=%o o=%o c=%o l=%o cc=", static_cast<unsigned>(t.c_iflag),
             static_cast<unsigned>(t.c_oflag), static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag));
    text += part;
    text += hex(reinterpret_cast<const char *>(t.c_cc), NCCS);
    snprintf(part, sizeof part, " speed=%u/%u", static_cast<unsigned>(cfgetispeed(&t)),
             static_cast<unsigned>(cfgetospeed(&t)));
    return text + part;
}

// The file status flags F_SETFL can change.
constexpr int kSettableFlags = O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT | O_NOATIME;

// A child process on a fresh pseudo-terminal.
class Child {
 public:
    // stdin_fd >= 0 replaces the terminal as the child's standard input.
    explicit Child(const std::function<void()> &body, int stdin_fd = -1) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return;
        }
        // A status flag besides the access mode, to see it is put back.
        fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_APPEND);
        tcgetattr(slave_, &original_mode_);
        original_flags_ = fcntl(slave_, F_GETFL);

        int report[2] = {-1, -1}, control[2] = {-1, -1}, err[2] = {-1, -1};
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            dup2(stdin_fd >= 0 ? stdin_fd : slave_, STDIN_FILENO);
            dup2(slave_, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            report_fd = report[1];
            control_fd = control[0];
            body();
            fflush(stdout);
            _exit(0);
        }
        close(report[1]);
        close(control[0]);
        close(err[1]);
        report_ = report[0];
        control_ = control[1];
        err_ = err[0];
        if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
    }

    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, report_, control_, err_})
            if (fd >= 0) close(fd);
    }

    // Sends a signal to the child (never to anything else).
    void send(int sig) {
        if (pid_ > 0 && !reaped_) kill(pid_, sig);
    }

    // The child's next report line; "(no report)" after the timeout.
    std::string next(int timeout_ms = kWaitMs) {
        for (;;) {
            size_t end = reports_.find('\n');
            if (end != std::string::npos) {
                std::string line = reports_.substr(0, end);
                reports_.erase(0, end + 1);
                return line;
            }
            if (!read_some(report_, &reports_, timeout_ms)) return "(no report)";
        }
    }

    // True when the child reports nothing for a while: it is still waiting.
    bool quiet(int ms) {
        if (reports_.find('\n') != std::string::npos) return false;
        return !read_some(report_, &reports_, ms) || reports_.find('\n') == std::string::npos;
    }

    void resume() { write_all(control_, "g", 1); }

    // Types keys on the terminal. With settle, returns once the terminal
    // holds them all as input for the child, so that a read that takes more
    // than one byte finds the whole burst, as from a real terminal.
    void type(const std::string &keys, bool settle = true) {
        int before = pending();
        write_all(master_, keys.data(), keys.size());
        if (!settle) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (pending() < before + static_cast<int>(keys.size())) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "typed keys did not arrive";
                return;
            }
            usleep(1000);
        }
    }

    // What the child wrote on the terminal before the marker byte.
    std::string screen_until(char marker) {
        for (;;) {
            size_t end = screen_.find(marker);
            if (end != std::string::npos) {
                std::string text = screen_.substr(0, end);
                screen_.erase(0, end + 1);
                return text;
            }
            if (!read_some(master_, &screen_, kWaitMs)) return screen_ + "(no marker)";
        }
    }

    // The child's wait status; a child that does not end is killed.
    int finish() {
        int status = -1;
        if (pid_ <= 0) return status;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!reaped_) {
            pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
            } else if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "child did not end";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped_ = true;
            } else {
                usleep(1000);
            }
        }
        return status;
    }

    // Everything the child wrote on standard error; call after finish().
    std::string errors() {
        std::string text;
        while (read_some(err_, &text, kWaitMs)) {
        }
        return text;
    }

    std::string mode() const {
        termios now;
        tcgetattr(slave_, &now);
        return describe(now);
    }
    std::string original_mode() const { return describe(original_mode_); }
    std::string hot_mode() const {
        termios hot = original_mode_;
        hot.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        hot.c_cc[VMIN] = 1;
        hot.c_cc[VTIME] = 0;
        return describe(hot);
    }
    int flags() const { return fcntl(slave_, F_GETFL) & kSettableFlags; }
    int original_flags() const { return original_flags_ & kSettableFlags; }

    // Polls the terminal until it is in the given mode with the given flags
    // (the child sets them one after the other).
    bool reaches(const std::string &mode, int flags) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (this->mode() != mode || this->flags() != flags) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            usleep(1000);
        }
        return true;
    }

 private:
    int pending() const {
        int n = 0;
        ioctl(slave_, FIONREAD, &n);
        return n;
    }

    // Appends what arrives on fd within the timeout; false on timeout or end.
    static bool read_some(int fd, std::string *into, int timeout_ms) {
        if (fd < 0) return false;  // the child never started
        pollfd p = {fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        into->append(chunk, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1, slave_ = -1;
    int report_ = -1, control_ = -1, err_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    termios original_mode_{};
    int original_flags_ = 0;
    std::string reports_, screen_;
};

// The body of a child that takes keys in hot mode: enters it, lets the test
// type, then runs what follows.
void hot_then(const std::function<void()> &rest) {
    int entered = kvid_set_kb_hot();
    step("hot %d", entered);
    rest();
}

// ---- tests ---------------------------------------------------------------

TEST(GetKey, ReturnsBytesAndEscapeSequencesAsOneCode) {
    struct Case {
        const char *name;
        std::string keys;
        std::vector<int> codes;  // from successive kvid_get_key calls
    } cases[] = {
        {"up arrow", "\x1b[A", {27 + (91 << 8) + (65 << 16)}},
        {"lone escape", "\x1b", {27}},
        {"escape and one byte", "\x1b[", {27 + (91 << 8)}},
        {"longer sequence leaves its tail", "\x1b[15~", {27 + (91 << 8) + ('1' << 16), '5', '~'}},
        {"plain keys", "az", {'a', 'z'}},
        {"high byte is not sign-extended", "\xff\x80", {255, 128}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t count = c.codes.size();
        Child child([count] {
            hot_then([count] {
                std::string codes;
                for (size_t i = 0; i < count; ++i) codes += std::to_string(kvid_get_key()) + " ";
                say("%sleft %d", codes.c_str(), kvid_kb_hit());
            });
        });
        ASSERT_EQ(child.next(), "hot 1");
        child.type(c.keys);
        child.resume();
        std::string expected;
        for (int code : c.codes) expected += std::to_string(code) + " ";
        EXPECT_EQ(child.next(), expected + "left 0");
        EXPECT_EQ(child.finish(), 0) << child.errors();
    }
}

TEST(GetKey, WaitsForAKeyAndConsumesIt) {
    Child child([] {
        hot_then([] {
            step("wait %d", kvid_wait_4_key());
            say("then %d", kvid_kb_hit());
            say("key %d", kvid_get_key());
        });
    });
    ASSERT_EQ(child.next(), "hot 1");
    child.resume();
    EXPECT_TRUE(child.quiet(50)) << "kvid_wait_4_key returned without a key";
    child.type("k", false);
    EXPECT_EQ(child.next(), "wait 1");
    child.type("z");
    child.resume();
    EXPECT_EQ(child.next(), "then " + std::to_string('z'));
    EXPECT_TRUE(child.quiet(50)) << "kvid_get_key returned without a key";
    child.type("q", false);
    EXPECT_EQ(child.next(), "key " + std::to_string('q'));
    EXPECT_EQ(child.finish(), 0) << child.errors();
}

TEST(GetLine, StoresEchoesAndEdits) {
    struct Case {
        const char *name;
        int len;
        std::string keys;
        std::string line;  // what the buffer holds up to its terminator
        std::string echo;  // what appears on the terminal
        int left;          // the next waiting key, 0 for none
    } cases[] = {
        {"line end ends the line", 10, "abc\n", "abc", "abc", 0},
        {"full line drops the next key unechoed", 3, "abcde", "abc", "abc", 'e'},
        {"line end after a full line", 3, "abc\nz", "abc", "abc", 'z'},
        {"backspace steps back", 10, "ab\bc\n", "ac", "ab\bc", 0},
        {"backspace first is stored", 10, "\bx\n", "\bx", "\bx", 0},
        {"two backspaces", 10, "abc\b\bd\n", "ad", "abc\b\bd", 0},
        {"byte 127 is a character", 10, "ab\x7f\n", "ab\x7f", "ab\x7f", 0},
        {"escape sequence stores its escape byte", 10, "a\x1b[Ab\n", "a\x1b" "b", "a\x1b" "b", 0},
        {"len 0 drops one key", 0, "qr", "", "", 'r'},
    };
    constexpr size_t kBuf = 16;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int len = c.len;
        Child child([len] {
            hot_then([len] {
                char buf[kBuf];
                memset(buf, '#', sizeof buf);
                int result = kvid_get_line(buf, len);
                fputs("|", stdout);
                fflush(stdout);
                // Bytes past the len + 1 the caller provides must be untouched.
                bool bounded = untouched(buf + len + 1, kBuf - static_cast<size_t>(len) - 1);
                buf[kBuf - 1] = '\0';
                say("%d %s %s left %d", result, hex(buf, strlen(buf)).c_str(), bounded ? "bounded" : "overrun",
                    kvid_kb_hit());
            });
        });
        ASSERT_EQ(child.next(), "hot 1");
        child.type(c.keys);
        child.resume();
        EXPECT_EQ(child.next(), "1 " + hex(c.line.data(), c.line.size()) + " bounded left " + std::to_string(c.left));
        std::string echo = child.screen_until('|');
        EXPECT_EQ(hex(echo.data(), echo.size()), hex(c.echo.data(), c.echo.size()));
        EXPECT_EQ(child.finish(), 0) << child.errors();
    }
}

TEST(HotMode, EnteredOnceExactlyAndLeftAsFound) {
    Child child([] {
        step("start");
        int first = kvid_set_kb_hot();
        int second = kvid_set_kb_hot();
        int in_force = stdin_was_changed;
        step("%d %d %d key %d", first, second, in_force, kvid_kb_hit());
        kvid_restore_kb();
        kvid_restore_kb();
        step("%d", stdin_was_changed);
    });
    ASSERT_EQ(child.next(), "start");
    // Typed ahead in the ordinary mode: hot mode must not take it as keys.
    child.type("zz\n");
    child.resume();
    EXPECT_EQ(child.next(), "1 0 1 key 0");
    EXPECT_EQ(child.mode(), child.hot_mode());
    EXPECT_EQ(child.flags(), O_NONBLOCK);
    child.resume();
    EXPECT_EQ(child.next(), "0");
    EXPECT_EQ(child.mode(), child.original_mode());
    EXPECT_EQ(child.flags(), child.original_flags());
    child.resume();
    EXPECT_EQ(child.finish(), 0) << child.errors();
}

TEST(HotMode, ReenteredAfterReadingANumber) {
    Child child([] {
        hot_then([] {
            int number = kvid_get_int();
            int key = kvid_kb_hit();
            step("number %d key %d hot %d", number, key, stdin_was_changed);
            say("key %d", kvid_get_key());
        });
    });
    ASSERT_EQ(child.next(), "hot 1");
    ASSERT_EQ(child.mode(), child.hot_mode());
    child.resume();
    // The number is typed in the ordinary mode, once the child is back in it.
    ASSERT_TRUE(child.reaches(child.original_mode(), child.original_flags()))
        << child.mode() << " flags " << child.flags();
    child.type("42\n", false);
    EXPECT_EQ(child.next(), "number 42 key 0 hot 1");
    EXPECT_EQ(child.mode(), child.hot_mode());
    EXPECT_EQ(child.flags(), O_NONBLOCK);
    child.type("k");
    child.resume();
    EXPECT_EQ(child.next(), "key " + std::to_string('k'));
    EXPECT_EQ(child.finish(), 0) << child.errors();
}

TEST(ReadNumbersAndWords, InTheOrdinaryMode) {
    struct Case {
        const char *name;
        std::string input;
        const char *calls;  // i: kvid_get_int, f: kvid_get_float, c: kvid_get_chars
        std::string results;
    } cases[] = {
        {"integers", "42\n-17\n", "ii", "42 -17 "},
        {"a bad line is dropped", "abc\n7\n", "ii", "0 7 "},
        {"trailing junk is the next read", "12abc\n5\n", "iii", "12 0 5 "},
        {"end of input", "\x04", "i", "0 "},
        {"floats", "2.5\nx\n1.25\n", "fff", "2.5 0 1.25 "},
        {"float end of input", "\x04", "f", "0 "},
        {"words", "hello  world\n", "cc", "1:hello 1:world "},
        {"word end of input", "\x04", "c", "-1: "},
        {"mixed on one line", "3 4.5 word\n", "ifc", "3 4.5 1:word "},
        {"long word is split", std::string(300, 'w') + "\n", "cc",
         "1:" + std::string(KVID_GET_CHARS_SIZE - 1, 'w') + " 1:" + std::string(300 - KVID_GET_CHARS_SIZE + 1, 'w') +
             " "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *calls = c.calls;
        Child child([calls] {
            std::string results;
            char word[KVID_GET_CHARS_SIZE + 64];
            char text[512];
            bool bounded = true;
            for (const char *call = calls; *call; ++call) {
                if (*call == 'i') {
                    snprintf(text, sizeof text, "%d ", kvid_get_int());
                } else if (*call == 'f') {
                    snprintf(text, sizeof text, "%g ", static_cast<double>(kvid_get_float()));
                } else {
                    memset(word, '#', sizeof word);
                    int got = kvid_get_chars(word);
                    bounded = bounded && untouched(word + KVID_GET_CHARS_SIZE, sizeof word - KVID_GET_CHARS_SIZE);
                    word[sizeof word - 1] = '\0';
                    snprintf(text, sizeof text, "%d:%s ", got, got == 1 ? word : "");
                }
                results += text;
            }
            say("%s%s", results.c_str(), bounded ? "" : "overrun");
        });
        child.type(c.input, false);
        EXPECT_EQ(child.next(), c.results);
        EXPECT_EQ(child.mode(), child.original_mode());
        EXPECT_EQ(child.finish(), 0) << child.errors();
    }
}

TEST(HotMode, RefusedWhenInputIsNotATerminal) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    write_all(in[1], "q", 1);
    close(in[1]);
    Child child(
        [] {
            int entered = kvid_set_kb_hot();
            int first = kvid_kb_hit();
            int second = kvid_kb_hit();
            say("%d %d %d %d", entered, first, second, stdin_was_changed);
        },
        in[0]);
    close(in[0]);
    // The byte is read anyway; the message comes at every try.
    EXPECT_EQ(child.next(), "0 " + std::to_string('q') + " 0 0");
    EXPECT_EQ(child.finish(), 0) << child.errors();
    const std::string message = "\nkvid ERROR: not a terminal: Inappropriate ioctl for device\n";
    EXPECT_EQ(child.errors(), message + message + message);
}

void probe_at_exit() { say("at exit hot %d", stdin_was_changed); }

// The terminal is back as the child found it, settings and flags.
void expect_put_back(const Child &child) {
    EXPECT_EQ(child.mode(), child.original_mode());
    EXPECT_EQ(child.flags(), child.original_flags());
}

TEST(HotMode, TerminalPutBackAtExit) {
    Child child([] {
        // Entering and leaving many times registers the restore only once:
        // a handler registered after the first entry runs before it.
        for (int i = 0; i < 3; ++i) {
            kvid_set_kb_hot();
            kvid_restore_kb();
            if (i == 0) atexit(probe_at_exit);
        }
        hot_then([] { exit(0); });
    });
    ASSERT_EQ(child.next(), "hot 1");
    ASSERT_EQ(child.mode(), child.hot_mode());
    ASSERT_EQ(child.flags(), O_NONBLOCK);
    child.resume();
    EXPECT_EQ(child.next(), "at exit hot 1");
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_put_back(child);
}

TEST(HotMode, TerminalPutBackAfterATrappedSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(kvid_sig_num_to_name(static_cast<unsigned>(sig)));
        Child child([] {
            kvid_set_sig_traps();
            hot_then([] {});
        });
        ASSERT_EQ(child.next(), "hot 1");
        ASSERT_EQ(child.mode(), child.hot_mode());
        ASSERT_EQ(child.flags(), O_NONBLOCK);
        child.send(sig);
        int status = child.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sig) << status << child.errors();
        expect_put_back(child);
    }
}

}  // namespace
