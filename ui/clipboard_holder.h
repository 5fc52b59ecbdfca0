#pragma once
// Keeps the copied text pasteable after the program has ended. On X11 a
// selection lives only as long as the client that owns it; where no clipboard
// manager takes the text over, a small detached process of this same program
// takes the CLIPBOARD selection with plain xcb and serves it until another
// client takes the selection, then ends.

#include <string>

struct xcb_connection_t;

namespace qyx {

// The private argument that makes the program the holder (never shown to users).
inline constexpr char kHoldClipboardArgument[] = "--hold-clipboard";

// The holder: reads the text's length (8 bytes, host order) and the UTF-8
// text from standard input up to its end, takes the clipboard of $DISPLAY,
// writes one byte to standard output once it owns it and serves the text
// until another client takes the selection or the display goes. Returns the
// exit code. Runs without Qt.
int run_clipboard_holder();

// Whether a clipboard manager runs on this display (someone owns CLIPBOARD_MANAGER).
bool clipboard_manager_running(xcb_connection_t* connection);

// Whether the CLIPBOARD selection is owned by a window of this connection.
bool owns_clipboard_selection(xcb_connection_t* connection);

// Starts a detached holder for the text; true once it owns the clipboard,
// false when it could not be started or did not take it within the limit.
bool start_clipboard_holder(const std::string& utf8);

}  // namespace qyx
