#pragma once
// The one routine through which every download and upload goes: one complete
// HTTP/1.1 request, blocking, pumping window events before every read of at
// most 512 bytes of the body. Failures are never reported: the caller gets the
// bytes that arrived, an empty block when none did.

#include <chrono>
#include <functional>
#include <optional>

#include "core/text.h"

namespace qyx {

Text url_host(const Text& url);
std::int32_t url_port(const Text& url);
Text url_path(const Text& url);

// Program-wide settings of the routine, one struct so a test can set its own.
struct HttpSettings {
    // Connect limit, and how long a send or a read may make no progress.
    std::chrono::milliseconds timeout{18000};
    // Runs pending window events; ui/ installs it. Empty: nothing to pump.
    std::function<void()> event_pump;
};
HttpSettings& http_settings();

// Left-out optional arguments are std::nullopt; a given proxy, even an empty
// one, selects proxy mode. reply_headers, when given, receives the raw header
// lines (or 1024 blanks when they do not fit or no reply came).
ByteBlock http_request(const Text& url,
                       const std::optional<Text>& method = std::nullopt,
                       const std::optional<Text>& proxy = std::nullopt,
                       const std::optional<Text>& extra_headers = std::nullopt,
                       const std::optional<Text>& body = std::nullopt,
                       Text* reply_headers = nullptr);

// Releases the HTTP client library; called once at shutdown.
void http_shutdown();

}  // namespace qyx
