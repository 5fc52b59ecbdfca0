#pragma once
// Posts a feedback message to the maker's message-board script.

#include "core/text.h"

namespace qyx {

// Every byte but 0-9, A-Z and a-z becomes % and two upper-case hex digits.
Text percent_encode(const Text& text);

// "user_name=" + encoded name + "&user_post=" + encoded message.
Text feedback_body(const Text& name, const Text& message);

// True when the site's reply holds the acceptance marker.
bool send_feedback(const Text& name, const Text& message);

// send_feedback to another address; tests point it at their own server.
bool send_feedback_to(const Text& url, const Text& name, const Text& message);

}  // namespace qyx
