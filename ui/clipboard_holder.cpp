/*
 * Keeps copied text pasteable from a separate process: run_clipboard_holder reads an 8-byte length
 * and UTF-8 text from standard input, connects to the display with xcb, takes CLIPBOARD at a
 * server timestamp and writes one ready byte. It then answers selection requests until another
 * client takes the selection or the display closes. start_clipboard_holder is the other end: it
 * spawns this same executable with the holder argument over a socket pair, sends length and text,
 * closes its writing side and waits up to the limit for the ready byte. SelectionServer keeps the
 * text as UTF-8 and as Latin-1 and writes whichever form a target asks for onto the requestor's
 * property.
 */
#include "ui/clipboard_holder.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

// The spawned holder gets this process's environment unchanged, which carries $DISPLAY.
extern char** environ;

namespace qyx {

namespace {

// How long the ending program waits for the holder to own the clipboard.
constexpr std::chrono::milliseconds kHolderStartLimit{3000};
// start_clipboard_holder counts the start as a success only when exactly this byte comes back.
constexpr char kReady = 'R';

// xcb hands out replies allocated with malloc that the caller frees with free; Owned releases them
// on every return path.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Closes the display connection on every return from run_clipboard_holder.
struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Owns one descriptor and closes it once, on reset or destruction; -1 means none, and copying is
// deleted so no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Interns the name with only_if_exists 0, so the atom is created when absent; a missing reply
// gives None.
xcb_atom_t selection_atom(xcb_connection_t* c, const char* name) {
    Owned<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Blocks for the reply; None both when nobody owns the selection and when no reply came.
xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection) {
    Owned<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// ICCCM's STRING is Latin-1: what it cannot hold becomes '?'.
std::string to_latin1(std::string_view utf8, bool* lossless) {
    std::string out;
    out.reserve(utf8.size());
    *lossless = true;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte fixes the sequence length; a stray continuation byte or an invalid lead
        // gives 0. For "é" (C3 A9), C3 >> 5 is 6, so the length is 2.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // Continuing the example: C3 & 0x1F is 0x03, and the loop makes (0x03 << 6) | 0x29 = 0xE9,
        // which fits one Latin-1 byte. "€" (E2 82 AC) decodes to 0x20AC and becomes '?'.
        char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        bool valid = length > 0 && i + length <= utf8.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (valid && code <= 0xFF) {
            out.push_back(static_cast<char>(code));
        } else {
            out.push_back('?');
            *lossless = false;
        }
        // An invalid sequence moves on by a single byte, so each broken byte yields its own '?'.
        i += valid ? length : 1;
    }
    return out;
}

// The fields are filled by position from intern_atoms' name list, so both must keep the same
// order.
struct Atoms {
    xcb_atom_t clipboard, targets, multiple, timestamp, atom_pair, utf8_string, text, plain, plain_utf8, stamp;
};

Atoms intern_atoms(xcb_connection_t* c) {
    const std::array<const char*, 10> names = {"CLIPBOARD", "TARGETS",    "MULTIPLE",
                                               "TIMESTAMP", "ATOM_PAIR",  "UTF8_STRING",
                                               "TEXT",      "text/plain", "text/plain;charset=utf-8",
                                               "_QYX_CLIPBOARD_TIME"};
    // All ten requests go out before any reply is awaited: one round trip instead of ten.
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    std::array<xcb_atom_t, names.size()> atoms{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    return Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8], atoms[9]};
}

// Serves the text of one selection to requestors, in the forms paste targets ask for.
class SelectionServer {
public:
    // Owns its copy of the text; since is the timestamp at which the holder took the selection.
    SelectionServer(xcb_connection_t* c, const Atoms& atoms, std::string utf8, xcb_timestamp_t since)
        : c_(c), atoms_(atoms), utf8_(std::move(utf8)), since_(since) {
        // Converted once, so STRING and TEXT requests only copy bytes.
        latin1_ = to_latin1(utf8_, &latin1_lossless_);
        // No INCR transfers: a reply must fit in one request (16 MiB with BIG-REQUESTS).
        max_bytes_ = std::size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
    }

    // Always sends a SelectionNotify, with property None on refusal, so a requestor waiting for it
    // is never left hanging.
    void answer(const xcb_selection_request_event_t& request) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = XCB_ATOM_NONE;
        // Requests timed before the holder took the selection are refused, as are requests for any
        // selection but CLIPBOARD.
        const bool current = request.time == XCB_CURRENT_TIME || request.time >= since_;
        if (request.selection == atoms_.clipboard && current) {
            // A requestor without a property is an old one: the target names the property.
            const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
            if (convert(request.requestor, request.target, property, true)) notify.property = property;
        }
        // With an empty event mask the event goes to the client that created the requestor window;
        // the flush sends it now rather than at the next blocking call.
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

private:
    // multiple_allowed is false inside a MULTIPLE list, so a MULTIPLE nested in one is refused.
    // False means an unknown target or data too large.
    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, bool multiple_allowed) {
        if (target == atoms_.targets) {
            const xcb_atom_t offered[] = {atoms_.targets,     atoms_.multiple,   atoms_.timestamp,
                                          atoms_.utf8_string, atoms_.plain_utf8, atoms_.plain,
                                          XCB_ATOM_STRING,    atoms_.text};
            // Atoms go out in format 32; TIMESTAMP below sends since_ the same way as one INTEGER.
            return put(requestor, property, XCB_ATOM_ATOM, 32, offered, std::size(offered));
        }
        if (target == atoms_.timestamp) return put(requestor, property, XCB_ATOM_INTEGER, 32, &since_, 1);
        if (target == atoms_.utf8_string || target == atoms_.plain_utf8 || target == atoms_.plain) {
            // These three targets get the UTF-8 bytes, typed as the target that was asked for.
            return put(requestor, property, target, 8, utf8_.data(), utf8_.size());
        }
        if (target == XCB_ATOM_STRING) return put(requestor, property, XCB_ATOM_STRING, 8, latin1_.data(), latin1_.size());
        if (target == atoms_.text) {
            // The owner picks the encoding of TEXT: Latin-1 while it holds everything, else UTF-8.
            if (latin1_lossless_) return put(requestor, property, XCB_ATOM_STRING, 8, latin1_.data(), latin1_.size());
            return put(requestor, property, atoms_.utf8_string, 8, utf8_.data(), utf8_.size());
        }
        if (target == atoms_.multiple && multiple_allowed) return convert_multiple(requestor, property);
        return false;
    }

    // MULTIPLE: the property holds (target, property) pairs; a pair that fails gets None as its property.
    bool convert_multiple(xcb_window_t requestor, xcb_atom_t property) {
        Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
        // A MULTIPLE property must hold 32-bit atoms; the read takes at most 4096 of them, i.e.
        // 2048 pairs.
        if (!reply || reply->format != 32) return false;
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The value length is in bytes, so dividing by 4 counts atoms.
        std::vector<xcb_atom_t> pairs(values, values + xcb_get_property_value_length(reply.get()) / 4);
        // A trailing atom without a partner is copied back untouched.
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            if (pairs[i + 1] == XCB_ATOM_NONE || !convert(requestor, pairs[i], pairs[i + 1], false)) {
                pairs[i + 1] = XCB_ATOM_NONE;
            }
        }
        // The whole list, refused pairs now None, goes back to the requestor's property as
        // ATOM_PAIR.
        return put(requestor, property, atoms_.atom_pair, 32, pairs.data(), pairs.size());
    }

    bool put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const void* data,
             std::size_t count) {
        // count is in format units: eight atoms in format 32 are 32 bytes. Data beyond one request
        // is refused, not split.
        if (count * (format / 8) > max_bytes_) return false;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, format,
                            static_cast<std::uint32_t>(count), data);
        return true;
    }

    xcb_connection_t* c_;
    Atoms atoms_;
    std::string utf8_;
    std::string latin1_;
    bool latin1_lossless_ = true;
    xcb_timestamp_t since_;
    std::size_t max_bytes_ = 0;
};

// Reads to end of input, retrying only on EINTR; any other error returns what arrived, which then
// fails the length check.
std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return data;
        }
    }
}

// A server time for taking the selection: ICCCM wants no CurrentTime there.
xcb_timestamp_t server_time(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    // Appending zero bytes changes nothing, yet the server still reports a PropertyNotify carrying
    // its own time; the window must select property-change events for that.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    // Other events are skipped; a closed connection ends the loop with CurrentTime, which the
    // caller takes as failure.
    while (Owned<xcb_generic_event_t> event{xcb_wait_for_event(c)}) {
        if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (notify->window == window && notify->atom == property) return notify->time;
        }
    }
    return XCB_CURRENT_TIME;
}

// Both ends of the socket the program gave become /dev/null: the program stops waiting at once.
void let_go_of_program() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

}  // namespace

int run_clipboard_holder() {
    // Nothing of the program's beyond standard input, output and error.
    ::close_range(3, UINT_MAX, 0);
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::chdir("/");  // keeps no folder of the program's busy
    // The length first, then the text: a program that died while sending leaves nothing half-held.
    std::string input = read_all(STDIN_FILENO);
    // For "abc" the input is 11 bytes: a length of 3 in host order, then the text; 11 - 8 = 3
    // passes.
    std::uint64_t length = 0;
    if (input.size() < sizeof length) return 1;
    std::memcpy(&length, input.data(), sizeof length);
    if (length != input.size() - sizeof length) return 1;
    std::string text = input.substr(sizeof length);
    // Frees the second copy of the text before serving starts.
    input = std::string();

    int screen_number = 0;
    // A null display name means $DISPLAY; screen_number receives the screen it names.
    Connection c(xcb_connect(nullptr, &screen_number));
    if (!c || xcb_connection_has_error(c.get())) return 1;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Walks the roots to that screen; running out of screens fails.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return 1;

    const Atoms atoms = intern_atoms(c.get());
    const xcb_window_t window = xcb_generate_id(c.get());
    // Needed by server_time, which waits for a PropertyNotify on this window.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A 1x1 input-only window that is never mapped: it exists only to own the selection and
    // receive requests.
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    const xcb_timestamp_t since = server_time(c.get(), window, atoms.stamp);
    if (since == XCB_CURRENT_TIME) return 1;
    // Setting the owner has no reply and is ignored when the time is older than the current
    // owner's, so ownership is checked afterwards.
    xcb_set_selection_owner(c.get(), window, atoms.clipboard, since);
    if (selection_owner(c.get(), atoms.clipboard) != window) return 1;

    // The ready byte goes out only once the selection is really held.
    const char ready = kReady;
    (void)!::write(STDOUT_FILENO, &ready, 1);
    let_go_of_program();

    SelectionServer server(c.get(), atoms, std::move(text), since);
    // Requests are served one at a time on this single thread until the display goes.
    while (Owned<xcb_generic_event_t> event{xcb_wait_for_event(c.get())}) {
        switch (event->response_type & 0x7F) {
            case XCB_SELECTION_CLEAR:
                // Another client owns the clipboard now: nothing is left to hold.
                if (reinterpret_cast<const xcb_selection_clear_event_t*>(event.get())->selection == atoms.clipboard) {
                    return 0;
                }
                break;
            case XCB_SELECTION_REQUEST:
                server.answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event.get()));
                break;
            default:
                break;  // errors of requestors that went away, property notices
        }
    }
    return 0;  // the display has gone
}

// A live manager takes the text over itself, so no holder is needed.
bool clipboard_manager_running(xcb_connection_t* connection) {
    const xcb_atom_t manager = selection_atom(connection, "CLIPBOARD_MANAGER");
    return manager != XCB_ATOM_NONE && selection_owner(connection, manager) != XCB_WINDOW_NONE;
}

bool owns_clipboard_selection(xcb_connection_t* connection) {
    const xcb_window_t owner = selection_owner(connection, selection_atom(connection, "CLIPBOARD"));
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Resource IDs a client creates are its base plus bits within the mask. With base 0x04000000
    // and mask 0x001FFFFF, owner 0x04000012 masks to the base and counts as ours.
    return owner != XCB_WINDOW_NONE && (owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

bool start_clipboard_holder(const std::string& utf8) {
    int ends[2];
    // Close-on-exec keeps these ends out of other children; the dup2 actions below give the holder
    // its copies without that flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    Fd ours(ends[0]);
    Fd theirs(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The one socket end becomes both the holder's standard input and its standard output.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own session: no terminal hang-up and no signal to the program's process group reaches it.
    sigset_t no_signals;
    // Every signal except the two that cannot be caught goes back to its default, so dispositions
    // this program set do not carry over; the mask starts empty.
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    sigdelset(&all_signals, SIGKILL);
    sigdelset(&all_signals, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // A fresh start of this same program, not a fork of a process with threads.
    char self[PATH_MAX] = {};
    // argv[0] only; the executable itself is taken from /proc/self/exe.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) std::strcpy(self, "qianyuxia");
    // argv needs writable char*, so the constant argument is copied.
    char argument[sizeof kHoldClipboardArgument];
    std::memcpy(argument, kHoldClipboardArgument, sizeof argument);
    char* argv[] = {self, argument, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copy of the holder's end is closed, so a holder that dies shows as end of input or a
    // send error rather than a hang.
    theirs.reset();
    if (spawned != 0) return false;

    // A holder that stops reading makes send fail after about three seconds instead of blocking.
    const timeval limit{static_cast<time_t>(kHolderStartLimit.count() / 1000), 0};
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::uint64_t length = utf8.size();
    std::string message(reinterpret_cast<const char*>(&length), sizeof length);
    message += utf8;
    for (std::size_t sent = 0; sent < message.size();) {
        // MSG_NOSIGNAL: a holder that has gone gives an error, not SIGPIPE.
        const ssize_t n = ::send(ours.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    ::shutdown(ours.get(), SHUT_WR);

    const auto deadline = std::chrono::steady_clock::now() + kHolderStartLimit;
    for (;;) {
        // The time left is worked out again after each interruption, so retries never stretch the
        // total wait past the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{ours.get(), POLLIN, 0};
        const int n = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char answer = 0;
        const ssize_t got = ::recv(ours.get(), &answer, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        // recv returning 0 means the holder closed without the ready byte, which counts as
        // failure.
        return got == 1 && answer == kReady;
    }
}

}  // namespace qyx
