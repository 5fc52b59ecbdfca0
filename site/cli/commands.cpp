#include "site/cli/commands.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "site/cli/listing.h"
#include "site/cli/service_notify.h"
#include "site/common/log.h"
#include "site/cli/stats_report.h"
#include "site/cli/times.h"
#include "site/content/impressions.h"
#include "site/content/pages.h"
#include "site/content/render.h"
#include "site/http/listener.h"
#include "site/http/metrics_server.h"
#include "site/http/server.h"
#include "site/store/message_store.h"

#ifdef QYX_SITE_PG
#include "site/store/pg/connection.h"
#endif

namespace qyx::site {

namespace {

// The database as the log may name it: a URI without its password.
std::string shown(const std::string& db) {
    if (!is_database_uri(db) || db.rfind("file:", 0) == 0) return db;
#ifdef QYX_SITE_PG
    return pg::Endpoint(db).scrub(db);
#else
    return "the PostgreSQL database";
#endif
}

// An IPv6 address in brackets, as HOST:PORT wants it.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Status make_parent_dir(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error{ErrorKind::Io, "cannot create " + parent.string() + ": " + ec.message()};
    return {};
}

// For the commands that read an existing store: nothing is created, written
// or migrated, so a read-only file or a role with only SELECT will do.
// A command that writes (prune) looks first the same way, so that it never
// makes a schema where the site never ran, and then opens it as the site does.
Result<std::unique_ptr<MessageStore>> open_existing(const Options& o, bool write = false) {
    if (!is_database_uri(o.db_path) && !std::filesystem::exists(o.db_path))
        return Error{ErrorKind::NotFound, "no database at " + o.db_path + " (has the site run with this --db?)"};
    auto store = open_store(o.db_path, StoreSettings{}, OpenMode::Read);
    if (!store || !write) return store;
    store->reset();
    return open_store(o.db_path, StoreSettings{}, OpenMode::Serve);
}

// As many open files as the hard limit allows: every connection is one.
void raise_open_files() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int fail(int code, const std::string& what) {
    log_printf(LogLevel::Err, "qianyuxia-site: %s", what.c_str());
    return code;
}

int print_feedback(const Options& o) {
    auto store = open_existing(o);
    if (!store) return fail(1, store.error().text);
    MessageListing listing(o.format, [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
    if (auto read = (*store)->read(MessageQuery{o.since_ms, o.limit}, [&](const StoredMessage& m) { listing.row(m); });
        !read)
        return fail(1, read.error().text);
    listing.finish();
    return std::fflush(stdout) == 0 ? 0 : fail(1, "cannot write the listing");
}

int print_stats(const Options& o) {
    auto store = open_existing(o);
    if (!store) return fail(1, store.error().text);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::vector<std::int64_t> days = local_day_starts(now.count(), 7);
    auto stats = (*store)->stats(days);
    if (!stats) return fail(1, stats.error().text);
    std::fputs(format_stats(*stats, o.max_stored_mib, days).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : fail(1, "cannot write the stats");
}

int prune(const Options& o) {
    auto store = open_existing(o, !o.dry_run);
    if (!store) return fail(1, store.error().text);
    auto pruned = (*store)->prune(*o.before_ms, o.dry_run);
    if (!pruned) return fail(1, "prune: " + pruned.error().text);
    const std::string before = local_time(*o.before_ms, kShownTime);
    std::printf("%s %lld messages received before %s\n", o.dry_run ? "would delete" : "deleted",
                static_cast<long long>(*pruned), before.c_str());
    return std::fflush(stdout) == 0 ? 0 : fail(1, "cannot write the count");
}

int backup(const Options& o) {
    auto store = open_existing(o);
    if (!store) return fail(1, store.error().text);
    if (auto copied = (*store)->backup(o.backup_to, o.force); !copied) {
        const std::string hint = copied.error().kind == ErrorKind::Exists ? " (--force replaces it)" : "";
        return fail(1, o.backup_to + ": " + copied.error().text + hint);
    }
    log_printf(LogLevel::Info, "qianyuxia-site: backup written to %s", o.backup_to.c_str());
    return 0;
}

// The pages for a static server, from the same code that serves them.
int render(const Options& o) {
    auto page = load_impressions_page(o.data_path);
    if (!page) return fail(1, page.error().text);
    SitePages pages = make_fixed_pages();
    pages.screenshot = read_screenshot_beside(o.data_path);
    if (auto written = write_rendered(o.render_out, rendered_files(*page, pages)); !written)
        return fail(1, written.error().text);
    log_printf(LogLevel::Info, "qianyuxia-site: pages written to %s", o.render_out.c_str());
    return 0;
}

int serve(Options o) {
    // Signals are taken by this thread with sigwait once the server runs, so
    // that reload and stop happen outside a signal handler; every thread
    // started later (the store's writer, the server's threads) inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Everything that can be wrong with the data file stops the site here.
    auto list = read_impressions(o.data_path);
    if (!list) return fail(1, list.error().text);
    auto page = build_impressions_page(*list, o.data_path);
    if (!page) return fail(1, page.error().text);

    raise_open_files();  // before the server reads the limit for its connection cap

    if (!is_database_uri(o.db_path)) {
        if (auto made = make_parent_dir(o.db_path); !made) return fail(1, made.error().text);
    }
    Metrics metrics;
    metrics.ceiling_bytes = o.max_stored_mib * 1024 * 1024;
    o.server.metrics = &metrics;
    StoreSettings store_settings{
        o.sync, o.max_stored_mib * 1024 * 1024,
        [](const std::string& text) { log_printf(LogLevel::Notice, "store: %s", text.c_str()); },
        [&metrics](double seconds, std::size_t posts) { metrics.count_commit(seconds, posts); },
        [&metrics](std::int64_t bytes) { metrics.stored_bytes.store(bytes, std::memory_order_relaxed); }};
    auto store = open_store(o.db_path, store_settings);
    if (!store) return fail(1, store.error().text);

    auto listener = open_listener(o.host, o.port);
    if (!listener)
        return fail(2, "cannot listen on " + bracketed(o.host) + ":" + std::to_string(o.port) + ": " +
                           listener.error().text);
    const int port = listener_port(listener->get());

    MetricsServer metrics_server(metrics);
    if (!o.metrics_host.empty()) {
        auto scrape = open_listener(o.metrics_host, o.metrics_port);
        if (!scrape)
            return fail(2, "cannot listen for metrics on " + bracketed(o.metrics_host) + ":" +
                               std::to_string(o.metrics_port) + ": " + scrape.error().text);
        const int scrape_port = listener_port(scrape->get());
        if (auto started = metrics_server.start(std::move(*scrape)); !started) return fail(1, started.error().text);
        log_printf(LogLevel::Info, "qianyuxia-site: metrics on %s:%d%s", bracketed(o.metrics_host).c_str(),
                   scrape_port, kMetricsPath);
    }

    SitePages pages = make_fixed_pages();
    pages.screenshot = read_screenshot_beside(o.data_path);
    SiteServer server(pages, **store, o.server);
    server.set_impressions(*page);
    if (auto started = server.start(std::move(*listener)); !started) return fail(1, started.error().text);

    std::printf("listening on %s:%d\n", bracketed(o.host).c_str(), port);
    std::fflush(stdout);
    log_printf(LogLevel::Info, "qianyuxia-site: %zu impressions from %s, %zu served; feedback in %s",
               list->items.size(), o.data_path.c_str(), served_count(*list), shown(o.db_path).c_str());
    notify_ready();

    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig != SIGHUP) break;
        notify_reloading();
        // A bad file keeps the page in service; the reason names file and line.
        auto fresh = read_impressions(o.data_path);
        auto fresh_page = fresh ? build_impressions_page(*fresh, o.data_path) : Result<std::string>(fresh.error());
        metrics.count_reload(static_cast<bool>(fresh_page));
        if (!fresh_page) {
            log_printf(LogLevel::Warning, "qianyuxia-site: reload refused, the page in service stays: %s",
                       fresh_page.error().text.c_str());
        } else {
            server.set_impressions(*fresh_page);
            log_printf(LogLevel::Info, "qianyuxia-site: reloaded %zu impressions from %s, %zu served",
                       fresh->items.size(), o.data_path.c_str(), served_count(*fresh));
        }
        notify_ready();
    }
    notify_stopping();
    server.stop();
    store->reset();  // the writers finish; none waits past its posts' time limit
    log_line(LogLevel::Info, "qianyuxia-site: stopped");
    return 0;
}

}  // namespace qyx::site
