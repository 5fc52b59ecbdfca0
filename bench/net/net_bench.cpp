// Downloading a 64 MiB body from a loopback server: http_request (no-op pump,
// 512-byte reads) against the curl command line writing to /dev/null, in one
// run. bench/net/compare.sh turns the two into the ratios that matter.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>

#include "net/http.h"
#include "tests/net/loopback_server.h"

extern char** environ;

namespace {

using qyx::testing::Connection;
using qyx::testing::LoopbackServer;
using qyx::testing::Request;

constexpr std::size_t kBody = 64 * 1024 * 1024;

// Serves kBody bytes from one small block, so the server adds little to the
// process's memory.
LoopbackServer& server() {
    static LoopbackServer s([](Connection& c, const Request&) {
        std::string block(256 * 1024, 'b');
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
        for (std::size_t sent = 0; sent < kBody; sent += block.size()) {
            if (!c.send(block)) return false;
        }
        return true;
    });
    return s;
}

// Resident set now, from /proc, in bytes.
double rss_now() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

double peak_rss() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024;
}

void BM_HttpRequest64MiB(benchmark::State& state) {
    const qyx::Text url(server().url("/").c_str());
    qyx::http_settings().event_pump = [] {};
    // Memory is judged on the first download of the process: later ones
    // also show what the allocator keeps from the ones before.
    static const double before = rss_now();
    static double first_peak = 0;
    for (auto _ : state) {
        qyx::ByteBlock body = qyx::http_request(url);
        if (static_cast<std::size_t>(body.count()) != kBody) state.SkipWithError("short body");
        benchmark::DoNotOptimize(body.data());
        if (first_peak == 0) first_peak = peak_rss();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
    state.counters["first_peak_over_body"] = (first_peak - before) / static_cast<double>(kBody);
    state.counters["peak_rss_MiB"] = peak_rss() / (1 << 20);
}
BENCHMARK(BM_HttpRequest64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlCommandLine64MiB(benchmark::State& state) {
    const std::string url = server().url("/");
    for (auto _ : state) {
        const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot start curl");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CurlCommandLine64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
