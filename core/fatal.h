#pragma once
// The one way out for a condition the program cannot go on from. ui/ installs
// the real report (an error box, then exit -1); until then the message goes to
// stderr. Core and net never include a window toolkit, so they reach it here.

#include <functional>

namespace qyx {

class Text;

// The hook must not return; if it does, the process ends with -1 anyway.
using FatalHook = std::function<void(const Text& message)>;

// Returns the previous hook, so a test can put it back.
FatalHook set_fatal_hook(FatalHook hook);

[[noreturn]] void fatal_error(const Text& message);

}  // namespace qyx
