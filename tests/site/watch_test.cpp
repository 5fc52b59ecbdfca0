// Watching the running site: the metrics a scraper reads, the log lines in and
// out of the journal, and what systemd is told through NOTIFY_SOCKET.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "core/contract.h"
#include "site/common/unique_fd.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

constexpr char kForm[] = "application/x-www-form-urlencoded";

// The port of "metrics on HOST:PORT/metrics" in the site's log, or 0.
int metrics_port(const SiteProcess& site) {
    // wait_stderr gives false when the announcement never appears in the site's stderr, so 0 here
    // means the metrics listener was never reported and the callers' ASSERT_GT stops the test.
    if (!site.wait_stderr("metrics on ")) return 0;
    static const std::regex said("metrics on [^ ]*:([0-9]+)/metrics");
    std::smatch m;
    const std::string log = site.stderr_text();
    // regex_search reads the whole stderr captured so far and takes the first announcement. atoi
    // then turns the captured digits into the port.
    return std::regex_search(log, m, said) ? std::atoi(m[1].str().c_str()) : 0;
}

// The checks are EXPECTs, so a failed scrape is recorded and the helper returns an empty body.
// value() then reads -1 for every series, so later comparisons fail with the scrape text beside
// them.
std::string scrape(int port) {
    HttpClient client(port);
    auto r = client.Get("/metrics");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    // rfind(prefix, 0) == 0 is a starts-with test. It accepts the Prometheus text-format content
    // type, even with parameters such as a charset after the version.
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    return r->body;
}

// The value of one series ("name{labels}"), or -1 when the scrape lacks it.
double value(const std::string& text, const std::string& series) {
    // value() matches the series name plus a space at the start of a line, so the labels must be
    // written in exactly the order the site prints them. "foo" never matches "foo_count 3" or
    // "foo{a=\"b\"} 3". stod stops at the first blank, so a trailing timestamp would be ignored.
    // For "qyx_site_stored_bytes 56" the result is 56.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    // -1 can never be a counter or gauge reading here, so it tells "absent" apart from a real 0.
    return -1;
}

// This builds the request counter's series text with route before status, which is the order
// value() needs. For example, ("feedback", 429) gives
// qyx_site_requests_total{route="feedback",status="429"}.
std::string requests(std::string_view route, int status) {
    return "qyx_site_requests_total{route=\"" + std::string(route) + "\",status=\"" + std::to_string(status) + "\"}";
}

TEST(SiteWatch, MetricsMoveUnderLoadWithBoundedLabelsAndPassPromtool) {
    ScratchDir dir;
    const std::string data = dir.file("impressions.txt");
    write_file(data, "one\ntwo\n");
    // Port 0 on both listeners lets the kernel pick free ports, which are read back from the log.
    // The test expects --max-stored 1 to show as a ceiling of 1024*1024 bytes. --post-limit 2/60
    // is what makes each client's third post come back 429.
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--data", data, "--metrics-listen",
                      "127.0.0.1:0", "--max-stored", "1", "--post-limit", "2/60", "--no-access-log"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0) << site.stderr_text();
    const int mport = metrics_port(site);
    ASSERT_GT(mport, 0) << site.stderr_text();
    // The two listeners must really be separate sockets, or the 404 check on the public port below
    // would prove nothing.
    ASSERT_NE(mport, port);
    const std::string before = scrape(mport);
    // The stored counter must already be present at 0 before any post, not missing (-1).
    EXPECT_EQ(value(before, "qyx_site_posts_total{result=\"stored\"}"), 0);
    EXPECT_EQ(value(before, "qyx_site_stored_ceiling_bytes"), 1024 * 1024);
    // The public port has no metrics.
    HttpClient pub(port);
    // This 404 is counted under route "not_found". That is why the table later expects kClients +
    // 1 for it. It also means the series exists before the load starts.
    auto none = pub.Get("/metrics");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);

    // Four clients each: three pages, a miss, three posts (the third over the
    // limit) and an empty one; scraped all the while.
    constexpr int kClients = 4;
    // The scrape loop below keeps going until every client thread has decremented this counter.
    std::atomic<int> running{kClients};
    std::vector<std::thread> load;
    for (int i = 0; i < kClients; ++i)
        load.emplace_back([&, i] {
            HttpClient cli(port, "127.0.0." + std::to_string(10 + i));
            cli.Get("/");
            cli.Get(contract::kImpressionsPath);
            cli.Get(contract::kMoreSoftwarePath);
            // The query string and the path must not reach the metrics. The checks near the end
            // search the scrape for "secret" and "/no/such".
            cli.Get("/no/such/place?secret=1");
            for (int p = 0; p < 3; ++p) post_form(cli, "user_name=a&user_post=hello" + std::to_string(p));
            // An empty message is expected as a 400 "rejected/empty_message", not as a fourth 429.
            // The table holds exactly kClients of each.
            post_form(cli, "user_name=a&user_post=");
            --running;
        });
    double seen = 0;
    int scrapes = 0;
    // The loop scrapes at least once even if every client has already finished. Each scrape's
    // not_found count is checked against the highest seen so far. A missing series would read -1
    // and fail, which cannot happen here because of the earlier 404.
    while (running > 0 || scrapes == 0) {
        const double now = value(scrape(mport), requests("not_found", 404));
        EXPECT_GE(now, seen);  // counters never go back
        seen = std::max(seen, now);
        ++scrapes;
    }
    for (auto& t : load) t.join();

    // This connection stays open through the final scrape, so qyx_site_open_connections must read
    // at least 1.
    HttpClient kept(port);  // open while the last scrape is taken
    // This GET is the extra request that makes route "/" expect kClients + 1.
    ASSERT_TRUE(kept.Get("/"));
    const std::string after = scrape(mport);
    const std::vector<std::pair<std::string, double>> expected = {
        {requests("/", 200), kClients + 1},
        {requests(contract::kImpressionsPath, 200), kClients},
        {requests(contract::kMoreSoftwarePath, 200), kClients},
        {requests("not_found", 404), kClients + 1},  // and the /metrics asked of the public port
        {requests("feedback", 200), 2 * kClients},
        {requests("feedback", 429), kClients},
        {requests("feedback", 400), kClients},
        {"qyx_site_posts_total{result=\"stored\"}", 2 * kClients},
        {"qyx_site_posts_total{result=\"rate_limited\"}", kClients},
        {"qyx_site_posts_total{result=\"rejected\",reason=\"empty_message\"}", kClients},
        {"qyx_site_posts_total{result=\"full\"}", 0},
        {"qyx_site_commit_batch_posts_sum", 2 * kClients},
        {"qyx_site_stored_ceiling_bytes", 1024 * 1024},
    };
    // Each failure prints the series name and the whole scrape.
    for (const auto& [series, want] : expected) EXPECT_EQ(value(after, series), want) << series << "\n" << after;
    EXPECT_GE(value(after, "qyx_site_commit_seconds_count"), 1);
    // Every commit must be observed in both histograms, so their counts are equal.
    EXPECT_EQ(value(after, "qyx_site_commit_seconds_count"), value(after, "qyx_site_commit_batch_posts_count"));
    // In a Prometheus histogram the +Inf bucket is cumulative, so it must equal _count.
    EXPECT_EQ(value(after, "qyx_site_commit_seconds_bucket{le=\"+Inf\"}"),
              value(after, "qyx_site_commit_seconds_count"));
    // Eight stored posts each hold "a" (1 byte) and "helloN" (6 bytes): 8 × 7 = 56 bytes.
    EXPECT_EQ(value(after, "qyx_site_stored_bytes"), 2 * kClients * (1 + 6));  // "a" and "helloN"
    EXPECT_GE(value(after, "qyx_site_open_connections"), 1);
    // Released once each post's answer is done, which its client may see a moment earlier.
    double held = value(after, "qyx_site_held_connections");
    // The gauge is rescraped every 20 ms, for up to 2 s in all (100 tries), until it drops to 0.
    for (int i = 0; i < 100 && held != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = value(scrape(mport), "qyx_site_held_connections");
    }
    EXPECT_EQ(held, 0);
    EXPECT_EQ(after.find("secret"), std::string::npos);
    EXPECT_EQ(after.find("/no/such"), std::string::npos);

    // Reloads, good and refused.
    write_file(data, "one\ntwo\nthree\n");
    site.send_signal(SIGHUP);
    ASSERT_TRUE(site.wait_stderr("reloaded 3 impressions"));
    // The byte 0xff makes the file one the site refuses to load. The log line "reload refused"
    // confirms this before the metrics are read.
    write_file(data, "one\n\xff\n");
    site.send_signal(SIGHUP);
    ASSERT_TRUE(site.wait_stderr("reload refused"));
    const std::string reloaded = scrape(mport);
    // The reload counters count from the site's start: one good and one refused reload so far.
    EXPECT_EQ(value(reloaded, "qyx_site_reloads_total{result=\"ok\"}"), 1);
    EXPECT_EQ(value(reloaded, "qyx_site_reloads_total{result=\"refused\"}"), 1);

    // "command -v" succeeds only when promtool is on PATH. Without it, the format check is skipped
    // and the test still passes.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        std::printf("promtool not installed: the format check is skipped\n");
        return;
    }
    write_file(dir.file("scrape.txt"), reloaded);
    // The saved scrape is fed to promtool on stdin. All of promtool's output goes to lint.txt,
    // which is shown when its exit status is not 0.
    const std::string cmd = "promtool check metrics <" + dir.file("scrape.txt") + " >" + dir.file("lint.txt") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(dir.file("lint.txt"));
}

// The test holds the database's write lock, so the post waits in its commit.
TEST(SiteWatch, APostWaitingForItsCommitIsHeldAndTheWaitIsInTheCommitTime) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", db, "--metrics-listen", "127.0.0.1:0", "--no-access-log"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0) << site.stderr_text();
    const int mport = metrics_port(site);
    ASSERT_GT(mport, 0) << site.stderr_text();

    sqlite3* lock = nullptr;
    // A second SQLite connection on the site's own database file. BEGIN IMMEDIATE takes the write
    // lock at once, so the site's commit cannot finish until the COMMIT below.
    ASSERT_EQ(sqlite3_open(db.c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> stored{false};
    // The post blocks while the lock is held, so it runs on its own thread, and the main thread
    // watches the metrics meanwhile.
    std::thread poster([&] {
        HttpClient cli(port);
        stored = has_marker(post_form(cli, "user_name=a&user_post=waiting"));
    });
    double held = 0;
    // This polls for up to 3 s (150 × 20 ms) for the one waiting post to show as held.
    for (int i = 0; i < 150 && held != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = value(scrape(mport), "qyx_site_held_connections");
    }
    EXPECT_EQ(held, 1);
    // Keeping the lock 300 ms longer pushes the commit's measured time past 0.25 s. That is why
    // the le="0.25" bucket must still read 0 afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Releasing the lock lets the waiting commit go through. The poster thread then gets its
    // answer and can be joined.
    EXPECT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(lock);
    poster.join();
    EXPECT_TRUE(stored);

    const std::string after = scrape(mport);
    // Only one post was made, so there is exactly one commit observation, and it counts as stored.
    EXPECT_EQ(value(after, "qyx_site_commit_seconds_count"), 1) << after;
    EXPECT_EQ(value(after, "qyx_site_commit_seconds_bucket{le=\"0.25\"}"), 0) << after;
    EXPECT_EQ(value(after, "qyx_site_posts_total{result=\"stored\"}"), 1) << after;
}

TEST(SiteWatch, MetricsNeverShareThePublicAddress) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--listen", "127.0.0.1:8700", "--metrics-listen", "127.0.0.1:8700"}, "must differ from --listen"},
        {{"--listen", "0.0.0.0:8700", "--metrics-listen", "127.0.0.1:8700"}, "must differ from --listen"},
        {{"--metrics-listen", "[::]:8613"}, "must differ from --listen"},  // the default public port
        {{"--metrics-listen", "localhost"}, "--metrics-listen wants HOST:PORT"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_site(c.args);
        // Exit code 2 is expected for each refused address pair. The last argument names the
        // failing case.
        EXPECT_EQ(r.code, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// Every line the site writes, in each of the two modes.
TEST(SiteWatch, EveryLogLineHasTheJournalPriorityOrAnRfc3339Time) {
    struct Mode {
        const char* env;
        std::regex line;
        std::vector<std::string> holds;
    };
    // Only the second entry has '=' and so gives JOURNAL_STREAM a value; the check near the end
    // uses that same test to pick the journal mode. In that mode each line starts with a priority
    // from <3> to <6>, and the negative lookahead forbids a timestamp after it. In the other mode
    // each line starts with an RFC 3339 time with a numeric offset.
    const Mode modes[] = {
        {"JOURNAL_STREAM", std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d [^ ].*)"),
         {" 127.0.0.1 \"GET /\" 200 ", " qianyuxia-site: reload refused", " qianyuxia-site: stopped"}},
        {"JOURNAL_STREAM=8:12345", std::regex(R"(<[3-6]>(?!\d{4}-\d\d-\d\dT)[^< ].*)"),
         {"<6>127.0.0.1 \"GET /\" 200 ", "<4>qianyuxia-site: reload refused", "<6>qianyuxia-site: stopped",
          "<6>qianyuxia-site: 2 impressions"}},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.env);
        ScratchDir dir;
        const std::string data = dir.file("impressions.txt");
        write_file(data, "one\ntwo\n");
        // The second argument is the child's extra environment, here the mode's JOURNAL_STREAM
        // entry.
        SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--data", data}, {mode.env});
        const int port = site.wait_listening();
        ASSERT_GT(port, 0) << site.stderr_text();
        HttpClient cli(port);
        ASSERT_TRUE(cli.Get("/"));
        write_file(data, "\xff\n");
        site.send_signal(SIGHUP);
        ASSERT_TRUE(site.wait_stderr("reload refused"));
        // SIGTERM must give a clean exit 0, which writes the "stopped" line the holds list
        // expects.
        site.send_signal(SIGTERM);
        EXPECT_EQ(site.wait_exit(), 0);

        const std::string log = site.stderr_text();
        std::istringstream in(log);
        int lines = 0;
        // lines is counted in the loop's increment, so it equals the number of lines checked
        // against the mode's pattern.
        for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(std::regex_match(line, mode.line)) << line;
        EXPECT_GE(lines, 4) << log;
        for (const std::string& text : mode.holds) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;

        // An error, before any listener.
        SiteProcess broken({"--listen", "127.0.0.1:0", "--db", "/proc/no-such/f.db", "--data", data}, {mode.env});
        EXPECT_EQ(broken.wait_exit(), 1);
        const std::string err = broken.stderr_text();
        EXPECT_TRUE(std::regex_match(err.substr(0, err.find('\n')), mode.line)) << err;
        if (std::string(mode.env).find('=') != std::string::npos) {
            // In journal mode a startup error must carry the error priority <3>.
            EXPECT_EQ(err.rfind("<3>qianyuxia-site: ", 0), 0u) << err;
        }
    }
}

// A datagram socket of the test's own, standing in for systemd's.
class NotifySocket {
public:
    // sun_path is zeroed by value-initialisation, and at most its size minus one bytes are copied,
    // so the path always ends with a zero byte. bound_ is false if either socket or bind failed.
    explicit NotifySocket(std::string path) : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // The next message, or empty when none came within the time.
    std::string next(int timeout_ms = 5000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return {};
        char buf[512];
        const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string path_;
    UniqueFd fd_;
    bool bound_ = false;
};

TEST(SiteWatch, SystemdIsToldReadyReloadingAndStoppingInOrder) {
    ScratchDir dir;
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--no-access-log"},
                     {"NOTIFY_SOCKET=" + notify.path()});
    // Ready means serving: the page is there the moment the message is.
    EXPECT_EQ(notify.next(), "READY=1");
    const int port = site.wait_listening(1000);
    ASSERT_GT(port, 0) << site.stderr_text();
    HttpClient cli(port);
    auto page = cli.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    site.send_signal(SIGHUP);
    const std::string reloading = notify.next();
    // A reload must announce RELOADING=1 together with a MONOTONIC_USEC timestamp, and must then
    // say READY=1 again.
    EXPECT_TRUE(std::regex_match(reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"))) << reloading;
    EXPECT_EQ(notify.next(), "READY=1");
    site.send_signal(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(site.wait_exit(), 0);
    // Only 200 ms is waited here: after STOPPING=1 and the exit, no further datagram may come.
    EXPECT_EQ(notify.next(200), "");  // nothing more
}

}  // namespace
}  // namespace qyx::site
