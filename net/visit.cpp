#include "net/visit.h"

#include <curl/curl.h>

#include "net/curl_global.h"
#include "net/curl_handle.h"

namespace qyx {

namespace {

// The reply is not wanted; taking it keeps the connection flowing to its end.
std::size_t drop(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Time for the whole visit, as long as the routine's connect limit.
constexpr long kVisitLimitMs = 18000;

PageVisit::Want want_of(int what) {
    switch (what) {
        case CURL_POLL_IN: return PageVisit::Want::read;
        case CURL_POLL_OUT: return PageVisit::Want::write;
        case CURL_POLL_INOUT: return PageVisit::Want::read_write;
        default: return PageVisit::Want::nothing;
    }
}

}  // namespace

struct PageVisit::Handles {
    // Released in reverse: the easy handle leaves the multi handle first.
    detail::MultiHandle multi;
    detail::EasyHandle easy;
    bool added = false;
    ~Handles() {
        if (added) curl_multi_remove_handle(multi.get(), easy.get());
        easy.reset();
        multi.reset();
    }
};

namespace {

// No exception may unwind through curl: a watcher that fails ends the visit.
int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* watcher = static_cast<PageVisit::Watcher*>(user);
    try {
        if (watcher->socket) watcher->socket(fd, want_of(what));
    } catch (...) {
        return -1;
    }
    return 0;
}

int on_timer(CURLM*, long ms, void* user) {
    auto* watcher = static_cast<PageVisit::Watcher*>(user);
    try {
        if (watcher->timer) watcher->timer(ms);
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace

PageVisit::PageVisit(const Text& url, Watcher watcher) : watcher_(std::move(watcher)) {
    if (!detail::curl_ready()) return;
    auto h = std::make_unique<Handles>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (!h->multi || !h->easy) return;
    CURL* e = h->easy.get();
    const std::string address(url.view());
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    set(CURLOPT_URL, address.c_str());
    set(CURLOPT_DEFAULT_PROTOCOL, "http");
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_WRITEFUNCTION, &drop);
    set(CURLOPT_TIMEOUT_MS, kVisitLimitMs);
    set(CURLOPT_NOSIGNAL, 1L);
    // A lookup still running when the window goes is not waited for.
    set(CURLOPT_QUICK_EXIT, 1L);
    // Only the site is visited: no proxy from the environment.
    set(CURLOPT_PROXY, "");
    CURLM* m = h->multi.get();
    ok = ok && curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &on_socket) == CURLM_OK &&
         curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &watcher_) == CURLM_OK &&
         curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &on_timer) == CURLM_OK &&
         curl_multi_setopt(m, CURLMOPT_TIMERDATA, &watcher_) == CURLM_OK;
    if (!ok || curl_multi_add_handle(m, e) != CURLM_OK) return;
    h->added = true;
    handles_ = std::move(h);
    // Under way at once, as a page being opened is: the connection does not
    // wait for the event loop to come round.
    timeout();
}

PageVisit::~PageVisit() {
    // Nobody to tell any more.
    watcher_ = Watcher{};
    handles_.reset();
}

void PageVisit::socket_ready(int fd, bool readable, bool writable) {
    act(fd, (readable ? CURL_CSELECT_IN : 0) | (writable ? CURL_CSELECT_OUT : 0));
}

void PageVisit::timeout() { act(CURL_SOCKET_TIMEOUT, 0); }

void PageVisit::act(int fd, int events) {
    if (!handles_) return;
    int running = 0;
    if (curl_multi_socket_action(handles_->multi.get(), fd, events, &running) == CURLM_OK && running > 0) return;
    // Over: closing the handles tells the watcher to let go of the socket;
    // then no timer is wanted either.
    handles_.reset();
    if (watcher_.timer) watcher_.timer(-1);
}

}  // namespace qyx
