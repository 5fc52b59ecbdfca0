#pragma once
// The maker's reading of the stored feedback: UTF-8 text for a terminal.

#include <string>
#include <vector>

#include "site/store.h"

namespace qyx::site {

// One block per message, in the given order: a heading with the number, the
// local time, the sender's address and name, then the message indented.
// Control characters a sender put in are shown as U+FFFD, never passed to the
// terminal.
std::string format_messages(const std::vector<StoredMessage>& messages);

}  // namespace qyx::site
