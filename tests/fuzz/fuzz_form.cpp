// The program's form encoding read back by the site's form parser: any name
// and message come back byte for byte, and any body at all is either parsed or
// refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "net/feedback.h"
#include "site/content/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)qyx::site::parse_feedback_form(in);

    const std::size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % in.size();
    const qyx::Text name = qyx::Text::from_bytes(in.substr(0, cut));
    const qyx::Text message = qyx::Text::from_bytes(in.substr(cut));
    const qyx::Text body = qyx::feedback_body(name, message);
    const auto parsed = qyx::site::parse_feedback_form(body.view());
    if (parsed) {
        const qyx::site::Feedback* fb = &*parsed;
        if (fb->name != name.view() || fb->message != message.view()) __builtin_trap();
    } else if (!message.empty() && body.view().size() <= qyx::site::kMaxBodyBytes &&
               static_cast<std::size_t>(name.length()) <= qyx::site::kMaxNameBytes &&
               static_cast<std::size_t>(message.length()) <= qyx::site::kMaxMessageBytes) {
        __builtin_trap();  // a body the program sends within the limits must be taken
    }
    return 0;
}
