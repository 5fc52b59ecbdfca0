#pragma once
// The one way out for a condition the program cannot go on from. ui/ installs
// the real report (an error box, then exit -1); until then the message goes to
// stderr. Core and net never include a window toolkit, so they reach it here.

#include <cstddef>
#include <functional>

namespace qyx {

class Text;

// The hook must not return; if it does, the process ends with -1 anyway.
using FatalHook = std::function<void(const Text& message)>;

// Returns the previous hook, so a test can put it back.
FatalHook set_fatal_hook(FatalHook hook);

[[noreturn]] void fatal_error(const Text& message);

// The report for memory that cannot be had: "分配 %d 字节内存失败!" with the
// number of bytes asked for.
[[noreturn]] void out_of_memory(std::size_t bytes);

}  // namespace qyx
