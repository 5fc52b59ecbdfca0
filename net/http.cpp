#include "net/http.h"
#include "net/curl_global.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fatal.h"
#include "core/gbk_literals.h"

namespace qyx {

namespace {

constexpr const char kAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr const char kAcceptLine[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*\r\n";
constexpr const char kLanguageLine[] = "Accept-Language: zh-cn\r\n";
constexpr const char kFormTypeLine[] = "Content-Type: application/x-www-form-urlencoded\r\n";

constexpr std::size_t kReadChunk = 512;
// The reply headers must fit with their terminating zero.
constexpr std::int32_t kReplyHeaderBuffer = 1024;
// The most that an announced Content-Length reserves ahead of the body.
constexpr curl_off_t kReserveCap = 128 << 20;

// A reply whose header blocks exceed this is taken as hostile and dropped;
// the largest honest one is a few kilobytes.
constexpr std::size_t kHeaderFloodLimit = 1024 * 1024;
// A ByteBlock counts its bytes in 32 bits; reading stops at that size.
constexpr std::size_t kMaxBody = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
constexpr int kMaxRedirects = 20;
// Body bytes held between curl and the read loop; beyond this curl is paused
// until the loop has taken them, so the held bytes never add up.
constexpr std::size_t kPendingLimit = 1024 * 1024;

bool g_curl_ready = false;

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto a = static_cast<unsigned char>(s[i]);
        auto b = static_cast<unsigned char>(prefix[i]);
        if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        if (a != b) return false;
    }
    return true;
}

[[noreturn]] void out_of_memory(std::size_t n) {
    std::string msg = std::string(gbk::kAllocFailedHead) + std::to_string(n) + gbk::kAllocFailedTail;
    fatal_error(Text(msg.c_str()));
}

// Everything one transfer shares with its callbacks. The callbacks only record;
// all the work (pumping, draining) happens in the outer loop.
struct Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::chrono::milliseconds stall_limit{18000};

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

    // Redirects are followed here rather than by curl, so each hop is built
    // like the first: a POST turned into a GET loses its body and the lines
    // that announce it.
    bool redirect_pending = false;
    long redirect_code = 0;
    std::string location;  // as the latest response gave it
    int hops = 0;

    bool done = false;
    std::size_t failed_alloc = 0;

    // Bumped by every sign of life; the stall clock restarts when it moves.
    std::uint64_t progress = 0;
    curl_off_t uploaded = 0;
    bool connected = false;
    // The transfer's sockets and the bytes they had moved at the last look:
    // a reply that trickles in byte by byte is progress even before curl has
    // a whole header line to show for it.
    std::vector<curl_socket_t> sockets;
    std::uint64_t socket_bytes = 0;

    std::size_t available() const { return pending.size() - taken; }
};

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

    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.empty()) {
        // End of one response's header block. Interim (1xx) replies and
        // redirects still to be followed are not the reply yet.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                        t->location_seen && t->hops < kMaxRedirects;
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
        if (t->reply_headers.size() + line.size() + 2 < static_cast<std::size_t>(kReplyHeaderBuffer)) {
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

// Bytes received plus bytes the peer acknowledged, over the transfer's sockets.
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

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool append_line(ListPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
}

// The header text goes to curl line by line; curl sends them after its own
// Host and User-Agent lines, in this order and unchanged.
bool header_list(const Text& header_text, ListPtr& list) {
    std::string_view rest = header_text.view();
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (line.empty()) continue;
        std::string item(line);
        std::size_t colon = item.find(':');
        // curl drops "Name:" with nothing after it; "Name;" is its spelling for
        // a line that goes out empty.
        if (colon != std::string::npos &&
            item.find_first_not_of(" \t", colon + 1) == std::string::npos) {
            item.resize(colon);
            item += ';';
        }
        if (!append_line(list, item)) return false;
    }
    // Lines curl would add by itself: an empty value keeps each of them off the
    // wire, so nothing stands beside or contradicts the lines above.
    for (const char* off : {"Accept:", "Expect:", "Content-Type:", "Content-Length:"}) {
        if (!append_line(list, off)) return false;
    }
    return true;
}

// Drives the transfer, without pumping, until `ready` holds, the transfer ends
// or it makes no progress for the stall limit. A hop that ends on a redirect
// goes on through `follow`, which starts the next one or returns false.
template <class Ready, class Follow>
void drive(Transfer& t, Ready ready, Follow follow) {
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
            if (t.redirect_pending && follow()) continue;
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

// One read of at most 512 bytes: waits for body bytes or the end of the
// transfer, and hands out the next bytes; empty means the body is over.
template <class Follow>
std::string_view read_chunk(Transfer& t, Follow follow) {
    if (t.available() == 0 && t.paused) {
        // curl hands over the bytes it held back from within this call.
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    if (t.available() == 0) drive(t, [&] { return t.available() > 0; }, follow);
    std::string_view chunk(t.pending.data() + t.taken, std::min(kReadChunk, t.available()));
    t.taken += chunk.size();
    return chunk;
}

// A Location, perhaps relative, made absolute against the address just asked.
std::string resolve(CURL* easy, const std::string& location) {
    char* current = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return {};
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return {};
    // The flags curl's own redirect handling uses: a space or a raw byte in
    // the Location is encoded rather than refused.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
        return {};
    }
    char* next = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &next, 0) != CURLUE_OK || !next) return {};
    std::string result = next;
    curl_free(next);
    return result;
}

Text settle_verb(const std::optional<Text>& method) {
    Text m = method.value_or(Text());
    if (text_equal(to_upper(m), "POST")) return m;
    return "GET";
}

Text build_header_text(const Text& url, const Text& verb, const Text& extra, const Text& body) {
    Text h = text_concat(extra);
    if (find_text(h, "Accept: ", std::nullopt, true) == -1) h = text_concat(h, kAcceptLine);
    if (find_text(h, "Referer: ", std::nullopt, true) == -1) h = text_concat(h, "Referer: ", url, "\r\n");
    if (find_text(h, "Accept-Language: ", std::nullopt, true) == -1) h = text_concat(h, kLanguageLine);
    if (!text_equal(verb, "GET") && text_length(body) > 0) {
        h = text_concat(h, kFormTypeLine, "Content-Length: ", int_to_text(text_length(body)), "\r\n");
    }
    return h;
}

// The address curl connects to: url_host, url_port and url_path put back
// together, so curl sees exactly the pieces the routine cut out. Empty when the
// host holds a byte that would make curl read the address differently (a user
// name before "@", a query, a second path); no server has such a name.
std::string target_url(const Text& url) {
    const Text host = url_host(url);
    for (unsigned char c : host.view()) {
        if (c <= 0x20 || c == 0x7F || std::string_view("@?#/\\[]").find(static_cast<char>(c)) != std::string_view::npos) {
            return {};
        }
    }
    std::int32_t port = url_port(url);
    std::string s = "http://";
    s += host.view();
    // Port 0 is the client's default port, which is 80 for http.
    if (port != 0 && port != 80) {
        s += ':';
        s += std::to_string(port);
    }
    s += url_path(url).view();
    return s;
}

}  // namespace

namespace {

// The server part of the URL, still with its port and in its own letter case.
Text host_part(const Text& url) {
    if (compare_text(text_left(url, 7), "http://", false) == 0) {
        std::int32_t p = find_text(url, "/", 8);
        return p > 0 ? text_mid(url, 8, p - 8) : replace_text_at(url, 1, 7);
    }
    std::int32_t p = find_text(url, "/", 1);
    return p > 0 ? text_left(url, p - 1) : copy_text(url);
}

}  // namespace

Text url_host(const Text& url) {
    Text host = host_part(url);
    std::int32_t q = find_text(host, ":", 1);
    if (q > 0) host = text_left(host, q - 1);
    return to_lower(host);
}

std::int32_t url_port(const Text& url) {
    const Text host = host_part(url);
    std::int32_t q = find_text(host, ":", 1);
    Text port_text = q > 0 ? text_right(host, text_length(host) - q) : Text("80");
    double port = to_number(port_text);
    // Truncate toward zero; a number beyond 32 bits has no sensible port.
    if (!(port > -2147483649.0 && port < 2147483648.0)) return 0;
    return static_cast<std::int32_t>(port);
}

Text url_path(const Text& url) {
    Text host = url_host(url);
    std::int32_t a = find_text(url, host, 1, true);
    std::int32_t b = find_text(url, "/", a);
    if (b > 0) return text_right(url, text_length(url) - b + 1);
    return "/";
}

HttpSettings& http_settings() {
    static HttpSettings settings;
    return settings;
}

ByteBlock http_request(const Text& url, const std::optional<Text>& method, const std::optional<Text>& proxy,
                       const std::optional<Text>& extra_headers, const std::optional<Text>& body,
                       Text* reply_headers) {
    if (!detail::curl_ready()) return ByteBlock();
    // Declared first so they outlive the handles: closing those calls back
    // into the transfer and reads the header list.
    Transfer t;
    ListPtr headers(nullptr, &curl_slist_free_all);
    EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
    MultiPtr multi(curl_multi_init(), &curl_multi_cleanup);
    if (!easy || !multi) return ByteBlock();
    t.easy = easy.get();
    t.multi = multi.get();
    t.stall_limit = std::max(http_settings().timeout, std::chrono::milliseconds(1));

    const Text extra = extra_headers.value_or(Text());
    const Text body_text = body.value_or(Text());
    CURL* e = easy.get();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };

    // Everything that depends on the verb: the header lines, and whether a body goes out.
    auto set_verb = [&](const Text& verb) {
        const bool is_get = text_equal(verb, "GET");
        ListPtr lines(nullptr, &curl_slist_free_all);
        ok = ok && header_list(build_header_text(url, verb, extra, is_get ? Text() : body_text), lines);
        set(CURLOPT_HTTPHEADER, lines.get());
        headers = std::move(lines);
        if (is_get) {
            set(CURLOPT_HTTPGET, 1L);
            set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        } else {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE, static_cast<long>(text_length(body_text)));
            set(CURLOPT_POSTFIELDS, body_text.empty() ? "" : body_text.c_str());
            // A verb that is "post" in another letter case goes out as written.
            set(CURLOPT_CUSTOMREQUEST, text_equal(verb, "POST") ? nullptr : verb.c_str());
        }
    };

    Text verb = settle_verb(method);
    const std::string target = target_url(url);
    if (target.empty()) return ByteBlock();  // as when the client cannot name the server
    set(CURLOPT_URL, target.c_str());
    set_verb(verb);
    // Plain http goes out; a redirect may move to https.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Keep "/a/../b" as written; the path on the wire is url_path's.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, kAgent);
    // Signals would land in the window toolkit's process; curl must not use them.
    set(CURLOPT_NOSIGNAL, 1L);
    // Reads from the socket in the size curl's command line uses; the default
    // 16 KiB costs several times the system calls on a long body.
    set(CURLOPT_BUFFERSIZE, 100L * 1024);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.stall_limit.count()));
    // Cookies are kept for this call only, across its redirects.
    set(CURLOPT_COOKIEFILE, "");
    if (proxy) {
        // The proxy list is "http=" + proxy: the named proxy for http and no
        // bypass. "http=" alone names none, so the request goes direct.
        set(CURLOPT_PROXY, proxy->empty() ? "" : proxy->c_str());
        set(CURLOPT_NOPROXY, "");
    } else {
        // Direct: no proxy from the environment either.
        set(CURLOPT_PROXY, "");
    }
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_open);
    set(CURLOPT_SOCKOPTDATA, &t);
    set(CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    set(CURLOPT_CLOSESOCKETDATA, &t);
    if (!ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        if (reply_headers) *reply_headers = blank_text(kReplyHeaderBuffer);
        return ByteBlock();
    }

    // The next hop of a redirect: 303, and 301 or 302 after a POST, go on as
    // a GET, as browsers do; 307 and 308 repeat the request as it was.
    std::string next_url;
    auto follow = [&]() -> bool {
        next_url = resolve(e, t.location);
        if (next_url.empty()) return false;
        curl_multi_remove_handle(multi.get(), e);
        if (t.redirect_code == 303 || ((t.redirect_code == 301 || t.redirect_code == 302) && !text_equal(verb, "GET"))) {
            verb = "GET";
        }
        ok = true;
        set(CURLOPT_URL, next_url.c_str());
        set_verb(verb);
        t.redirect_pending = false;
        ++t.hops;
        return ok && curl_multi_add_handle(multi.get(), e) == CURLM_OK;
    };

    // Connecting and sending: no window event runs until the reply's headers
    // are in (or the body has begun, or the transfer is over).
    drive(t, [&] { return t.final_headers || t.available() > 0; }, follow);

    ByteBlock result;
    // A body of announced length grows once instead of by doubling; the cap
    // keeps a lying server from making the routine take memory it never fills.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
        result.reserve(static_cast<std::size_t>(std::min<curl_off_t>(announced, kReserveCap)));
    }
    for (;;) {
        // A copy: the pump may replace the installed one while it runs.
        if (auto pump = http_settings().event_pump) pump();
        std::string_view chunk = read_chunk(t, follow);
        if (chunk.empty()) break;
        result.append(chunk);
    }
    curl_multi_remove_handle(multi.get(), e);
    if (t.failed_alloc) out_of_memory(t.failed_alloc);

    if (reply_headers) {
        bool fits = t.have_reply && t.at_block_start && t.reply_headers_fit;
        *reply_headers = fits ? Text::from_bytes(t.reply_headers) : blank_text(kReplyHeaderBuffer);
    }
    return result;
}

bool detail::curl_ready() {
    if (!g_curl_ready) g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return g_curl_ready;
}

void http_shutdown() {
    if (g_curl_ready) curl_global_cleanup();
    g_curl_ready = false;
}

}  // namespace qyx
