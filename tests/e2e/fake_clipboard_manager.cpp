// A minimal clipboard manager for the end-to-end test: owns CLIPBOARD_MANAGER;
// on SAVE_TARGETS it fetches the clipboard's UTF8_STRING from the owner, takes
// the CLIPBOARD selection itself, serves that text and confirms the save.
// Appends "ready" and then "saved <bytes>" to the file named by its argument.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// xcb hands out replies and events in memory the caller must release with free, so Owned wraps
// them in a unique_ptr whose deleter calls std::free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Shared by the helpers below; main sets c and log_path before the first call to atom or note.
xcb_connection_t* c = nullptr;
xcb_window_t window = 0;
const char* log_path = nullptr;

// Interns without only_if_exists, so a name that is new to the server is created; a failed reply
// gives XCB_ATOM_NONE.
xcb_atom_t atom(const char* name) {
    Owned<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The log is opened in append mode for each line and closed at once, so the line is written when
// note returns and the test can poll the file; if the open fails, the line is dropped without a
// report.
void note(const std::string& line) {
    if (FILE* f = std::fopen(log_path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Blocks until an event of the given type arrives and drops any other event read meanwhile,
// including a SelectionRequest; if the connection ends, the process exits with 1.
Owned<xcb_generic_event_t> wait_for(std::uint8_t type) {
    while (Owned<xcb_generic_event_t> e{xcb_wait_for_event(c)}) {
        // The high bit of response_type marks events another client sent with SendEvent, so it is
        // masked off before comparing.
        if ((e->response_type & 0x7F) == type) return e;
    }
    std::exit(1);
}

// Answers a SelectionRequest by echoing its time, selection and target; a property of
// XCB_ATOM_NONE tells the requestor the conversion was refused.
void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = request.time;
    n.requestor = request.requestor;
    n.selection = request.selection;
    n.target = request.target;
    n.property = property;
    // With an empty event mask, the event goes to the client that created the requestor window.
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
}

}  // namespace

// Exits with 2 on a wrong argument count and with 1 if the display cannot be reached.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    log_path = argv[1];
    int screen_number = 0;
    c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Advances the root iterator to the screen named by the display string, so the window lives on
    // that screen's root.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);

    const xcb_atom_t manager = atom("CLIPBOARD_MANAGER");
    const xcb_atom_t clipboard = atom("CLIPBOARD");
    const xcb_atom_t save_targets = atom("SAVE_TARGETS");
    const xcb_atom_t targets = atom("TARGETS");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    const xcb_atom_t saved_property = atom("_QYX_SAVED");

    window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // An unmapped 1x1 input-only window is enough to own selections and to receive property
    // changes.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    // Owning CLIPBOARD_MANAGER is what makes this process the manager; "ready" is written only
    // after the flush, so the claim has been sent by then.
    xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
    xcb_flush(c);
    note("ready");

    std::string saved;
    while (Owned<xcb_generic_event_t> e{xcb_wait_for_event(c)}) {
        if ((e->response_type & 0x7F) != XCB_SELECTION_REQUEST) continue;
        const auto request = *reinterpret_cast<const xcb_selection_request_event_t*>(e.get());
        // The clipboard is fetched synchronously: no other request is served until the owner
        // answers.
        if (request.selection == manager && request.target == save_targets) {
            xcb_convert_selection(c, window, clipboard, utf8, saved_property, request.time);
            xcb_flush(c);
            auto got = wait_for(XCB_SELECTION_NOTIFY);
            // If the owner refuses, the save is refused too, and saved keeps any earlier text.
            if (reinterpret_cast<xcb_selection_notify_event_t*>(got.get())->property == XCB_ATOM_NONE) {
                notify(request, XCB_ATOM_NONE);
                continue;
            }
            Owned<xcb_get_property_reply_t> r(xcb_get_property_reply(
                c, xcb_get_property(c, 1, window, saved_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
            saved.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
            // Taking CLIPBOARD only after the copy means later pastes come here and get saved.
            xcb_set_selection_owner(c, window, clipboard, request.time);
            // Confirming on the requestor's own property ends the save; for "hello" the log then
            // gets "saved 5".
            notify(request, request.property);
            note("saved " + std::to_string(saved.size()));
        } else if (request.selection == clipboard && request.target == targets) {
            // TARGETS is answered with two atoms in format 32, so the element count is 2.
            const xcb_atom_t offered[] = {targets, utf8};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32, 2,
                                offered);
            notify(request, request.property);
        } else if (request.selection == clipboard && request.target == utf8) {
            // Format 8 makes the count a byte count; an empty saved gives a zero-length property.
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, utf8, 8,
                                static_cast<std::uint32_t>(saved.size()), saved.data());
            notify(request, request.property);
        } else {
            // Any other selection or target is refused.
            notify(request, XCB_ATOM_NONE);
        }
    }
    return 0;
}
