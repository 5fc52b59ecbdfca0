#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/gbk_literals.h"
#include "core/text.h"

namespace qyx {

namespace {

FatalHook& hook() {
    static FatalHook h;
    return h;
}

}  // namespace

FatalHook set_fatal_hook(FatalHook h) {
    FatalHook previous = std::move(hook());
    hook() = std::move(h);
    return previous;
}

void fatal_error(const Text& message) {
    if (hook()) hook()(message);
    // No report installed (or it returned): still end at once, skipping the
    // end-of-program hook, with the fatal exit code.
    std::fwrite(message.view().data(), 1, message.view().size(), stderr);
    std::fputc('\n', stderr);
    std::_Exit(-1);
}

void out_of_memory(std::size_t bytes) {
    const std::string msg = std::string(gbk::kAllocFailedHead) + std::to_string(bytes) + gbk::kAllocFailedTail;
    fatal_error(Text(msg.c_str()));
}

}  // namespace qyx
