/*
 * Sets up libcurl globally on the first curl_ready() call and again after a failure;
 * http_shutdown() releases it, and the next call sets it up again.
 */
#include "net/curl_global.h"

#include <curl/curl.h>

#include "net/http.h"

namespace qyx {

namespace {

bool g_curl_ready = false;

}  // namespace

bool detail::curl_ready() {
    if (!g_curl_ready) g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return g_curl_ready;
}

void http_shutdown() {
    if (g_curl_ready) curl_global_cleanup();
    g_curl_ready = false;
}

}  // namespace qyx
