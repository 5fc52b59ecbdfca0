#pragma once
// One request's transfer on curl's multi interface: the callbacks record what
// arrives, and the outer loop moves it on without pumping until bytes are
// there, the transfer ends, or it has made no progress for the stall limit.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::detail {

// Everything one transfer shares with its callbacks. The callbacks only
// record; all the work (pumping, draining) happens in the outer loop.
struct Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::chrono::milliseconds stall_limit{18000};
    // Starts the next hop once a redirect's header block is in; false when
    // there is none to start.
    std::function<bool()> follow;

    // Body bytes curl has delivered and the read loop has not taken yet.
    std::string pending;
    std::size_t taken = 0;
    bool paused = false;
    std::size_t body_total = 0;

    // Header lines of the latest response, CR LF ended, while they fit.
    std::string reply_headers;
    bool reply_headers_fit = true;
    bool have_reply = false;
    bool at_block_start = true;  // also: the latest header block is complete
    bool location_seen = false;
    bool final_headers = false;
    std::size_t header_bytes = 0;

    bool redirect_pending = false;
    long redirect_code = 0;
    std::string location;  // as the latest response gave it
    std::string next_url;  // where a pending redirect goes
    int hops = 0;

    bool done = false;
    std::size_t failed_alloc = 0;

    // Bumped by every sign of life; the stall clock restarts when it moves.
    std::uint64_t progress = 0;
    curl_off_t uploaded = 0;
    bool connected = false;
    std::vector<curl_socket_t> sockets;
    std::uint64_t socket_bytes = 0;

    std::size_t available() const { return pending.size() - taken; }

    // Points curl's callbacks at this transfer; false when curl refuses one.
    bool attach();

    // Forgets the reply of the hop just left: a hop that brings no header
    // block of its own has no reply headers, as when it is asked directly.
    void begin_hop();
};

// Drives the transfer until `ready` holds, the transfer ends or it stalls.
void drive(Transfer& t, const std::function<bool()>& ready);

// One read of at most 512 bytes: waits for body bytes or the end of the
// transfer, and hands out the next bytes; empty means the body is over.
std::string_view read_chunk(Transfer& t);

}  // namespace qyx::detail
