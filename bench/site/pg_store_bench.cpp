// Durable posts per second and their latency through the feedback stores under
// one load: PostgreSQL with one and with two store instances on one database
// (a throwaway server on this machine, fsync on, as the tests start it), and
// SQLite in its two sync modes. Every post is counted once its commit is done.
//
//   pg_store_bench [--threads 32] [--seconds 3] [--body 200]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "site/store/message_store.h"
#include "site/store/pg/store.h"
#include "sqlite_poster.h"

namespace {

using Clock = std::chrono::steady_clock;
using qyx::bench::Poster;

struct Figures {
    double posts_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    long failed = 0;
};

// `threads` clients, spread over the posters, post back to back for `seconds`.
Figures load(const std::vector<Poster>& posters, int threads, double seconds, const std::string& body) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    std::atomic<long> failed{0};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const Poster& post = posters[static_cast<std::size_t>(t) % posters.size()];
            auto& mine = latencies[static_cast<std::size_t>(t)];
            for (std::int64_t i = 0; Clock::now() < end; ++i) {
                const auto began = Clock::now();
                const bool ok = post(i, "\xB2\xE2\xCA\xD4", body);  // 测试
                const auto took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
                if (ok) {
                    mine.push_back(took);
                } else {
                    ++failed;
                }
            }
        });
    }
    const auto started = Clock::now();
    for (std::thread& w : workers) w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.failed = failed;
    if (all.empty()) return f;
    f.posts_per_second = static_cast<double>(all.size()) / elapsed;
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-28s %10.0f %9.2f %9.2f %7ld\n", what, f.posts_per_second, f.p50_ms, f.p99_ms, f.failed);
    std::fflush(stdout);
}

Poster poster_of(qyx::site::MessageStore& store) {
    return [&store](std::int64_t ms, const std::string& name, const std::string& body) {
        return store.add({ms, "127.0.0.1", name, body}).ok();
    };
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 32;
    double seconds = 3;
    std::size_t body_bytes = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(0.5, std::atof(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--body")) body_bytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
    std::string body;
    while (body.size() < body_bytes) body += "\xC1\xF4\xD1\xD4 ";  // 留言
    body.resize(body_bytes);

    std::printf("%d clients, %.1f s each, %zu-byte bodies\n", threads, seconds, body_bytes);
    std::printf("%-28s %10s %9s %9s %7s\n", "store", "posts/s", "p50 ms", "p99 ms", "failed");

    {
        qyx::site::testing::PgServer server;
        if (!server.installed() || !server.ok()) {
            std::fprintf(stderr, "PostgreSQL: %s\n", server.installed() ? server.why().c_str() : "not installed");
        } else {
            for (int instances : {1, 2}) {
                const std::string db = server.create_database();
                std::vector<std::unique_ptr<qyx::site::MessageStore>> stores;
                std::vector<Poster> posters;
                std::string error;
                for (int i = 0; i < instances; ++i) {
                    stores.push_back(qyx::site::testing::take(qyx::site::open_pg_store(server.uri(db), {}), error));
                    if (!stores.back()) {
                        std::fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
                        return 1;
                    }
                    posters.push_back(poster_of(*stores.back()));
                }
                print(instances == 1 ? "postgresql, 1 instance" : "postgresql, 2 instances",
                      load(posters, threads, seconds, body));
            }
        }
    }

    const std::string dir = (std::filesystem::temp_directory_path() / "qyx-store-bench").string();
    for (bool full : {false, true}) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir);
        std::string error;
        auto sqlite = qyx::bench::open_sqlite_poster(dir + "/feedback.db", full, error);
        if (!sqlite.post) {
            std::fprintf(stderr, "SQLite: %s\n", error.c_str());
            return 1;
        }
        print(full ? "sqlite, sync full" : "sqlite, sync normal", load({sqlite.post}, threads, seconds, body));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
