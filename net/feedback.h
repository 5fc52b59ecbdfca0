#pragma once
// Posts a feedback message to the maker's message-board script.

#include "core/text.h"

namespace qyx {

// Every byte but 0-9, A-Z and a-z becomes % and two upper-case hex digits.
Text percent_encode(const Text& text);

// True when the site's reply holds the acceptance marker.
bool send_feedback(const Text& name, const Text& message);

}  // namespace qyx
