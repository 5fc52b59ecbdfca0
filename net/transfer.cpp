#include "net/transfer.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>

#include "net/header_fields.h"
#include "net/redirect.h"

namespace qyx::detail {

namespace {

constexpr std::size_t kReadChunk = 512;
// A reply whose header blocks exceed this is taken as hostile and dropped;
// the largest honest one is a few kilobytes.
constexpr std::size_t kHeaderFloodLimit = 1024 * 1024;
// A ByteBlock counts its bytes in 32 bits; reading stops at that size.
constexpr std::size_t kMaxBody = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
// Body bytes held between curl and the read loop; beyond this curl is paused
// until the loop has taken them, so the held bytes never add up.
constexpr std::size_t kPendingLimit = 1024 * 1024;
// The reply headers must fit with their terminating zero.
constexpr std::size_t kReplyHeaderBuffer = 1024;

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    ++t->progress;
    // The body of a redirect is never wanted; ending the hop here also bounds
    // a redirect whose body has no end.
    if (t->redirect_pending) return CURL_WRITEFUNC_ERROR;
    if (t->body_total + len > kMaxBody) return CURL_WRITEFUNC_ERROR;
    if (t->available() >= kPendingLimit) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    try {
        if (t->taken == t->pending.size()) {
            t->pending.clear();
            t->taken = 0;
        }
        t->pending.append(data, len);
    } catch (const std::bad_alloc&) {
        t->failed_alloc = t->pending.size() + len;
        return CURL_WRITEFUNC_ERROR;
    }
    t->body_total += len;
    return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    ++t->progress;
    t->header_bytes += len;
    if (t->header_bytes > kHeaderFloodLimit) return 0;
    // After the final reply's header block only trailers come, which are no
    // reply of their own.
    if (t->final_headers) return len;

    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.empty()) {
        // End of one response's header block. Interim (1xx) replies and
        // redirects still to be followed are not the reply yet.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // A redirect that cannot be followed is the reply, body and all.
        bool redirect = is_redirect_status(code) && t->location_seen && t->hops < kMaxRedirects;
        if (redirect) {
            try {
                t->next_url = resolve_location(t->easy, t->location);
            } catch (const std::bad_alloc&) {
                return 0;
            }
            redirect = !t->next_url.empty();
        }
        if (redirect) {
            t->redirect_pending = true;
            t->redirect_code = code;
        } else if (code >= 200) {
            t->final_headers = true;
        }
        t->at_block_start = true;
        return len;
    }
    if (t->at_block_start) {
        // A status line starts the next response; only the last one is kept.
        t->at_block_start = false;
        t->have_reply = true;
        t->location_seen = false;
        t->reply_headers.clear();
        t->reply_headers_fit = true;
    }
    if (starts_with_nocase(line, "location:")) {
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        try {
            t->location.assign(value);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        t->location_seen = !value.empty();
    }
    if (t->reply_headers_fit) {
        if (t->reply_headers.size() + line.size() + 2 < kReplyHeaderBuffer) {
            t->reply_headers.append(line);
            t->reply_headers.append("\r\n");
        } else {
            t->reply_headers_fit = false;
            t->reply_headers.clear();
        }
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        ++t->progress;
    }
    return 0;
}

int on_socket_open(void* user, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(user);
    try {
        t->sockets.push_back(fd);
    } catch (const std::bad_alloc&) {
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(user);
    std::erase(t->sockets, fd);
    return ::close(fd);
}

// The stall watch. The rule is "no byte moved for the limit", with the limit
// in milliseconds; curl's low-speed limit cannot say that: it counts whole
// seconds, averages the speed over a window of several seconds (so it fires
// seconds late), and counts only body bytes, so a reply whose header trickles
// in byte by byte would count as stalled. Bytes received plus bytes the peer
// acknowledged, over the transfer's sockets, see every byte as it moves.
void look_at_sockets(Transfer& t) {
    std::uint64_t total = t.sockets.size();
    for (curl_socket_t fd : t.sockets) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            total += info.tcpi_bytes_received + info.tcpi_bytes_acked;
        }
    }
    if (total != t.socket_bytes) {
        t.socket_bytes = total;
        ++t.progress;
    }
}

}  // namespace

bool Transfer::attach() {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_open);
    set(CURLOPT_SOCKOPTDATA, this);
    set(CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    set(CURLOPT_CLOSESOCKETDATA, this);
    return ok;
}

void Transfer::begin_hop() {
    redirect_pending = false;
    reply_headers.clear();
    reply_headers_fit = true;
    have_reply = false;
    at_block_start = true;
    location_seen = false;
    ++hops;
}

void drive(Transfer& t, const std::function<bool()>& ready) {
    using clock = std::chrono::steady_clock;
    auto last_change = clock::now();
    std::uint64_t last_progress = t.progress;
    while (!t.done && !ready()) {
        int running = 0;
        if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
            t.done = true;
            break;
        }
        if (running == 0) {
            if (t.redirect_pending && t.follow && t.follow()) continue;
            t.done = true;
            break;
        }
        if (!t.connected) {
            curl_off_t connect_time = 0;
            curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
            if (connect_time > 0) {
                t.connected = true;
                ++t.progress;
            }
        }
        if (ready()) break;
        look_at_sockets(t);
        auto now = clock::now();
        if (t.progress != last_progress) {
            last_progress = t.progress;
            last_change = now;
        }
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change);
        if (idle >= t.stall_limit) {
            t.done = true;
            break;
        }
        auto wait = std::min<std::chrono::milliseconds>(t.stall_limit - idle, std::chrono::milliseconds(1000));
        curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
    }
}

std::string_view read_chunk(Transfer& t) {
    if (t.available() == 0 && t.paused) {
        // curl hands over the bytes it held back from within this call.
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    if (t.available() == 0) drive(t, [&] { return t.available() > 0; });
    std::string_view chunk(t.pending.data() + t.taken, std::min(kReadChunk, t.available()));
    t.taken += chunk.size();
    return chunk;
}

}  // namespace qyx::detail
