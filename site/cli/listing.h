#pragma once
// The maker's reading of the stored feedback, one message at a time: text for
// a terminal, CSV or JSON for other tools, all UTF-8.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "site/store/message_store.h"
#include "site/cli/options.h"

namespace qyx::site {

// Control characters a sender put in are shown as U+FFFD, never passed to the
// terminal (JSON escapes them instead).
class MessageListing {
public:
    MessageListing(ListFormat format, std::function<void(std::string_view)> out);
    void row(const StoredMessage& m);
    void finish();  // closes the JSON array; says so in text when there was nothing

private:
    ListFormat format_;
    std::function<void(std::string_view)> out_;
    std::size_t rows_ = 0;
};

// The text listing of `messages` in one string: a heading per message with the
// number, the local time, the sender's address and name, then the message indented.
std::string format_messages(const std::vector<StoredMessage>& messages);

}  // namespace qyx::site
