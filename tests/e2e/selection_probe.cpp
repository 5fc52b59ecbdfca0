// Reads the CLIPBOARD in given targets, the way a paste target does, and
// prints per target "<target> <type> <hex bytes>" or "<target> refused".
//   qyx-selection-probe T1 T2 ...             one request per target
//   qyx-selection-probe --multiple T1 T2 ...  all in one MULTIPLE request

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release xcb replies and events with std::free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Set in main before any helper uses it.
xcb_connection_t* c = nullptr;

// Creates the atom if it is new; a failed reply gives XCB_ATOM_NONE.
xcb_atom_t atom(const std::string& name) {
    Owned<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Atom 0 prints as "None" without a round trip, and a missing reply prints as "?".
std::string atom_name(xcb_atom_t a) {
    if (a == XCB_ATOM_NONE) return "None";
    Owned<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
    return r ? std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get())) : "?";
}

// The SelectionNotify for a request, or none within the wait.
bool wait_notify(xcb_selection_notify_event_t* out) {
    // At most 500 rounds with 10 ms pauses gives a conversion about five seconds; events other
    // than SelectionNotify are dropped.
    for (int tries = 0; tries < 500; ++tries) {
        while (Owned<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
            if ((e->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
                *out = *reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
                return true;
            }
        }
        // A broken connection ends the wait at once rather than after the full time.
        if (xcb_connection_has_error(c)) return false;
        struct timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Reads the property with delete=1, so it is gone after printing; a missing reply or type None
// prints "refused".
void print_property(const std::string& target, xcb_window_t window, xcb_atom_t property) {
    Owned<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) {
        std::printf("%s refused\n", target.c_str());
        return;
    }
    std::printf("%s %s ", target.c_str(), atom_name(r->type).c_str());
    const auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(r.get()));
    const int length = xcb_get_property_value_length(r.get());  // in bytes
    // Atom lists print as names, each followed by a comma, such as "TARGETS,UTF8_STRING,"; other
    // data prints two hex digits per byte, so "hi" gives 6869.
    if (r->format == 32 && r->type == XCB_ATOM_ATOM) {  // a list of atoms: their names
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(bytes);
        for (int i = 0; i < length / 4; ++i) std::printf("%s,", atom_name(atoms[i]).c_str());
    } else {
        for (int i = 0; i < length; ++i) std::printf("%02x", bytes[i]);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // --multiple counts only as the first argument; with no targets, nothing is printed and the
    // exit code is 0.
    const bool multiple = argc > 1 && std::strcmp(argv[1], "--multiple") == 0;
    // Skips the program name and, if present, the flag.
    std::vector<std::string> targets(argv + 1 + (multiple ? 1 : 0), argv + argc);
    int screen_number = 0;
    c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    const xcb_window_t window = xcb_generate_id(c);
    // No event mask is needed, since the owner's SelectionNotify reaches the client that created
    // the window.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = atom("CLIPBOARD");

    if (!multiple) {
        for (const std::string& target : targets) {
            // Targets are asked one at a time, and each one's answer is awaited before the next,
            // so one property name serves them all.
            const xcb_atom_t property = atom("_QYX_PROBE");
            xcb_convert_selection(c, window, clipboard, atom(target), property, XCB_CURRENT_TIME);
            xcb_flush(c);
            xcb_selection_notify_event_t notify{};
            // With no answer in time, the probe exits with 1 and prints nothing for the remaining
            // targets.
            if (!wait_notify(&notify)) return 1;
            if (notify.property == XCB_ATOM_NONE) {
                std::printf("%s refused\n", target.c_str());
            } else {
                print_property(target, window, notify.property);
            }
        }
        return 0;
    }

    // MULTIPLE: (target, property) pairs in a property of ours.
    std::vector<xcb_atom_t> pairs;
    // For targets T0 and T1 the list is T0, _QYX_PROBE_0, T1, _QYX_PROBE_1, so each target gets
    // its own property.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        pairs.push_back(atom(targets[i]));
        pairs.push_back(atom("_QYX_PROBE_" + std::to_string(i)));
    }
    const xcb_atom_t list = atom("_QYX_PROBE_LIST");
    // The pair list must be on the window before the request that names it; format 32 makes the
    // count one per atom.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, list, atom("ATOM_PAIR"), 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    // The list property doubles as the request property; the owner writes each answer to its
    // pair's property.
    xcb_convert_selection(c, window, clipboard, atom("MULTIPLE"), list, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_selection_notify_event_t notify{};
    if (!wait_notify(&notify)) return 1;
    // A refused MULTIPLE prints one line and still exits with 0.
    if (notify.property == XCB_ATOM_NONE) {
        std::printf("MULTIPLE refused\n");
        return 0;
    }
    Owned<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, list, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    // Exits with 1 if the reply is missing or holds fewer atoms than were sent.
    if (!r || xcb_get_property_value_length(r.get()) / 4 < static_cast<int>(pairs.size())) return 1;
    const auto* answered = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Odd slots hold each pair's property, and None there means that target was refused; with
        // two targets, slot 3 belongs to the second.
        if (answered[2 * i + 1] == XCB_ATOM_NONE) {
            std::printf("%s refused\n", targets[i].c_str());
        } else {
            print_property(targets[i], window, answered[2 * i + 1]);
        }
    }
    return 0;
}
