#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "core/fatal.h"
#include "net/cookies.h"
#include "net/curl_global.h"
#include "net/curl_handle.h"
#include "net/redirect.h"
#include "net/request_headers.h"
#include "net/transfer.h"
#include "net/url.h"

namespace qyx {

namespace {

constexpr const char kAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr std::int32_t kReplyHeaderBuffer = 1024;
// The most that an announced Content-Length reserves ahead of the body.
constexpr curl_off_t kReserveCap = 128 << 20;

}  // namespace

HttpSettings& http_settings() {
    static HttpSettings settings;
    return settings;
}

ByteBlock http_request(const Text& url, const std::optional<Text>& method, const std::optional<Text>& proxy,
                       const std::optional<Text>& extra_headers, const std::optional<Text>& body,
                       Text* reply_headers) {
    using namespace detail;
    if (!curl_ready()) return ByteBlock();
    // Declared first so they outlive the handles: closing those calls back
    // into the transfer and reads the header list.
    Transfer t;
    HeaderList headers;
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) return ByteBlock();
    t.easy = easy.get();
    t.multi = multi.get();
    t.stall_limit = std::max(http_settings().timeout, std::chrono::milliseconds(1));

    Text extra;
    const Text body_text = body.value_or(Text());
    CURL* e = easy.get();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };

    // Everything that depends on the verb: the header lines, and whether a body goes out.
    auto set_verb = [&](const Text& verb) {
        const bool is_get = text_equal(verb, "GET");
        HeaderList lines;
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

    // The caller's lines as one hop is to carry them.
    auto set_caller_lines = [&](const std::string& hop_url, bool callers_host) {
        extra = extra_headers.value_or(Text());
        // The caller's credentials are for the host it named, as a browser's
        // and curl's are.
        if (!callers_host) extra = without_credentials(extra);
        const std::optional<std::string> cookies = take_caller_cookies(e, hop_url, extra);
        set(CURLOPT_COOKIE, cookies && !cookies->empty() ? cookies->c_str() : nullptr);
    };

    Text verb = settle_verb(method);
    const std::string server = server_address(url);
    // As when the client cannot name the server, or cannot make the request.
    if (server.empty() || breaks_a_line(url)) return ByteBlock();
    const std::string first_url = server + parseable_path(url);
    set(CURLOPT_URL, first_url.c_str());
    // The request line carries url_path byte for byte, as curl would not: it
    // escapes bytes beyond ASCII, drops a "#" tail and refuses a space. A proxy
    // is asked for the whole address.
    const std::string target = std::string(proxy && !proxy->empty() ? server : "") + std::string(url_path(url).view());
    set(CURLOPT_REQUEST_TARGET, target.c_str());
    set_caller_lines(first_url, true);
    set_verb(verb);
    // Plain http goes out; a redirect may move to https.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Keep "/a/../b" as written.
    set(CURLOPT_PATH_AS_IS, 1L);
    // A reply without a status line is all body, as it arrived.
    set(CURLOPT_HTTP09_ALLOWED, 1L);
    // A name lookup still running when the call ends is left to finish on its
    // own instead of being waited for, so the connect limit holds for it too.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, kAgent);
    // Signals would land in the window toolkit's process; curl must not use them.
    set(CURLOPT_NOSIGNAL, 1L);
    // Large socket reads: the default 16 KiB costs several times the system
    // calls on a long body. Kept below the 100 KiB that curl allows for one
    // header line: a reply without a status line arrives as such a line before
    // curl sees it is all body, and a whole read of 100 KiB would fail it.
    set(CURLOPT_BUFFERSIZE, 96L * 1024);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.stall_limit.count()));
    // Cookies are kept for this call only, across its redirects.
    set(CURLOPT_COOKIEFILE, "");
    // A proxy's answer to CONNECT, before a redirect to https, is no reply
    // of the server's.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy) {
        // The proxy list is "http=" + proxy: the named proxy for http and no
        // bypass. "http=" alone names none, so the request goes direct.
        set(CURLOPT_PROXY, proxy->empty() ? "" : proxy->c_str());
        set(CURLOPT_NOPROXY, "");
    } else {
        // Direct: no proxy from the environment either.
        set(CURLOPT_PROXY, "");
    }
    ok = ok && t.attach();
    if (!ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        if (reply_headers) *reply_headers = blank_text(kReplyHeaderBuffer);
        return ByteBlock();
    }

    std::string next_url;
    t.follow = [&]() -> bool {
        next_url = t.next_url;
        curl_multi_remove_handle(multi.get(), e);
        verb = next_verb(t.redirect_code, verb);
        ok = true;
        set_caller_lines(next_url, same_origin(next_url, first_url));
        set(CURLOPT_URL, next_url.c_str());
        // From here curl builds the target from the Location, as resolved.
        set(CURLOPT_REQUEST_TARGET, static_cast<const char*>(nullptr));
        set_verb(verb);
        t.begin_hop();
        return ok && curl_multi_add_handle(multi.get(), e) == CURLM_OK;
    };

    // Connecting and sending: no window event runs until the reply's headers
    // are in (or the body has begun, or the transfer is over).
    drive(t, [&] { return t.final_headers || t.available() > 0; });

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
        std::string_view chunk = read_chunk(t);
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

}  // namespace qyx
