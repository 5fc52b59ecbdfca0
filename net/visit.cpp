#include "net/visit.h"

#include <curl/curl.h>

#include "net/curl_global.h"

namespace qyx {

namespace {

// The reply is not wanted; taking it keeps the connection flowing to its end.
std::size_t drop(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Time for the whole visit, as long as the routine's connect limit.
constexpr long kVisitLimitMs = 18000;

}  // namespace

struct PageVisit::Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~Handles() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

PageVisit::PageVisit(const Text& url) {
    if (!detail::curl_ready()) return;
    auto h = std::make_unique<Handles>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) return;
    const std::string address(url.view());
    curl_easy_setopt(h->easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h->easy, CURLOPT_DEFAULT_PROTOCOL, "http");
    curl_easy_setopt(h->easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h->easy, CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(h->easy, CURLOPT_TIMEOUT_MS, kVisitLimitMs);
    curl_easy_setopt(h->easy, CURLOPT_NOSIGNAL, 1L);
    // Only the site is visited: no proxy from the environment.
    curl_easy_setopt(h->easy, CURLOPT_PROXY, "");
    if (curl_multi_add_handle(h->multi, h->easy) != CURLM_OK) return;
    handles_ = std::move(h);
    step();
}

PageVisit::~PageVisit() = default;

bool PageVisit::step() {
    if (!handles_) return false;
    int running = 0;
    if (curl_multi_perform(handles_->multi, &running) != CURLM_OK || running == 0) {
        handles_.reset();
        return false;
    }
    return true;
}

}  // namespace qyx
