/*
 * Sends a name and a message by POST as a percent-encoded form body, and reports whether the reply
 * contains the acceptance marker.
 */
#include "net/feedback.h"

#include <string>

#include "core/contract.h"
#include "core/site.h"
#include "net/http.h"

namespace qyx {

Text percent_encode(const Text& text) {
    // Built in one buffer rather than by repeated concatenation, so a long
    // message costs linear time; the bytes are those of the per-byte rule.
    std::string out;
    out.reserve(static_cast<std::size_t>(text_length(text)) * 3);
    for (std::int32_t i = 1; i <= text_length(text); ++i) {
        std::int32_t c = char_code(text, i);
        // char_code can give a negative code for a high byte; adding 256 maps -1 to 255.
        if (c < 0) c += 256;
        bool plain = (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
        if (plain) {
            out += char_from_code(c).view();
            continue;
        }
        Text h = hex_text(c);
        // A code below 16 has one hex digit and gets a leading zero, so every escape is three
        // bytes.
        out += text_length(h) < 2 ? "%0" : "%";
        out += h.view();
    }
    // Empty input gives a default Text rather than a present empty one.
    return out.empty() ? Text() : Text::from_bytes(out);
}

Text feedback_body(const Text& name, const Text& message) {
    return text_concat(contract::kNameField, percent_encode(name), contract::kMessageField, percent_encode(message));
}

bool send_feedback_to(const Text& url, const Text& name, const Text& message) {
    ByteBlock reply = http_request(url, Text("POST"), std::nullopt, std::nullopt, feedback_body(name, message));
    Text reply_text = bytes_to_text(reply);
    // A failed request gives an empty block, so no marker is found and the result is false.
    return find_text_reverse(reply_text, contract::kAccepted, std::nullopt, false) != -1;
}

bool send_feedback(const Text& name, const Text& message) { return send_feedback_to(feedback_url(), name, message); }

}  // namespace qyx
