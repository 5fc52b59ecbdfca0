#pragma once
// The HTTP client library is set up once, at the first request of any kind,
// and released by http_shutdown().

namespace qyx::detail {

bool curl_ready();

}  // namespace qyx::detail
