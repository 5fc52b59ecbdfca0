#pragma once
// The program-wide values and the start-up and shutdown sequence.

#include "core/page.h"
#include "core/paging.h"
#include "ui/services.h"
#include "ui/web.h"

namespace qyx {

struct Program {
    WebAccess web;
    ImpressionPage page;  // page_text, held from the main window's creation to shutdown
    Paging paging;
    WindowDefinition main_window;
    WindowDefinition feedback_window;
    bool ended = false;  // the end-of-program hook has run

    Program() = default;
    Program(const Program&) = delete;  // the window definitions point back into it
    Program& operator=(const Program&) = delete;
};

// Registers the icon and the card picture; run_program does it itself.
void register_resources();

// Fills in the two window definitions.
void define_windows(Program& program);

// Start-up, the main loop and shutdown; returns the exit code. The caller owns
// the QApplication and releases the HTTP client afterwards.
int run_program(Program& program);

}  // namespace qyx
