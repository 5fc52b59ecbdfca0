#pragma once
// The scrape endpoint: GET /metrics on a listener of its own, never the
// public one, served by one small thread.

#include <memory>

#include "site/common/result.h"
#include "site/common/unique_fd.h"
#include "site/http/metrics.h"

namespace qyx::site {

inline constexpr char kMetricsPath[] = "/metrics";

class MetricsServer {
public:
    // `metrics` must outlive the server.
    explicit MetricsServer(const Metrics& metrics);
    ~MetricsServer();

    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Serves on the listening socket, which the server owns from here.
    Status start(UniqueFd listener);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qyx::site
