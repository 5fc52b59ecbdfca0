#include "site/cli/commands.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "site/cli/listing.h"
#include "site/content/impressions.h"
#include "site/content/pages.h"
#include "site/content/render.h"
#include "site/http/listener.h"
#include "site/http/server.h"
#include "site/store/message_store.h"

#ifdef QYX_SITE_PG
#include "site/store/pg/connection.h"
#endif

namespace qyx::site {

namespace {

// A database URI, never a file to create; open_store takes PostgreSQL's only.
bool is_uri(const std::string& db) { return db.find("://") != std::string::npos; }

// The database as the log may name it: a URI without its password.
std::string shown(const std::string& db) {
    if (!is_uri(db)) return db;
#ifdef QYX_SITE_PG
    return pg::Endpoint(db).scrub(db);
#else
    return "the PostgreSQL database";
#endif
}

Status make_parent_dir(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error{ErrorKind::Io, "cannot create " + parent.string() + ": " + ec.message()};
    return {};
}

// For the commands that read an existing store: a missing file is not created.
Result<std::unique_ptr<MessageStore>> open_existing(const Options& o) {
    if (!is_uri(o.db_path) && !std::filesystem::exists(o.db_path))
        return Error{ErrorKind::NotFound, "no database at " + o.db_path + " (has the site run with this --db?)"};
    return open_store(o.db_path, StoreSettings{});
}

// As many open files as the hard limit allows: every connection is one.
rlim_t raise_open_files() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur;
}

}  // namespace

int fail(int code, const std::string& what) {
    std::fprintf(stderr, "qianyuxia-site: %s\n", what.c_str());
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

int backup(const Options& o) {
    auto store = open_existing(o);
    if (!store) return fail(1, store.error().text);
    if (auto copied = (*store)->backup(o.backup_to); !copied) return fail(1, o.backup_to + ": " + copied.error().text);
    std::fprintf(stderr, "qianyuxia-site: backup written to %s\n", o.backup_to.c_str());
    return 0;
}

// The pages for a static server, from the same code that serves them.
int render(const Options& o) {
    auto page = load_impressions_page(o.data_path);
    if (!page) return fail(1, page.error().text);
    if (auto written = write_rendered(o.render_out, rendered_files(*page, make_fixed_pages())); !written)
        return fail(1, written.error().text);
    std::fprintf(stderr, "qianyuxia-site: pages written to %s\n", o.render_out.c_str());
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

    const rlim_t files = raise_open_files();
    // Room for the database, the log and the listener besides the connections.
    const auto most = static_cast<long long>(files) - 64;
    if (most < o.server.max_connections) o.server.max_connections = static_cast<int>(std::max(16LL, most));

    if (!is_uri(o.db_path)) {
        if (auto made = make_parent_dir(o.db_path); !made) return fail(1, made.error().text);
    }
    StoreSettings store_settings{o.sync, o.max_stored_mib * 1024 * 1024,
                                 [](const std::string& text) { std::fprintf(stderr, "store: %s\n", text.c_str()); }};
    auto store = open_store(o.db_path, store_settings);
    if (!store) return fail(1, store.error().text);

    auto listener = open_listener(o.host, o.port);
    if (!listener)
        return fail(2, "cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + listener.error().text);
    const int port = listener_port(listener->get());

    const SitePages pages = make_fixed_pages();
    SiteServer server(pages, **store, o.server);
    server.set_impressions(*page);
    if (auto started = server.start(std::move(*listener)); !started) return fail(1, started.error().text);

    const bool v6 = o.host.find(':') != std::string::npos;
    std::printf("listening on %s%s%s:%d\n", v6 ? "[" : "", o.host.c_str(), v6 ? "]" : "", port);
    std::fflush(stdout);
    std::fprintf(stderr, "qianyuxia-site: %zu impressions from %s, %zu served; feedback in %s\n",
                 list->items.size(), o.data_path.c_str(), served_count(*list), shown(o.db_path).c_str());

    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig != SIGHUP) break;
        // A bad file keeps the page in service; the reason names file and line.
        auto fresh = read_impressions(o.data_path);
        auto fresh_page = fresh ? build_impressions_page(*fresh, o.data_path) : Result<std::string>(fresh.error());
        if (!fresh_page) {
            std::fprintf(stderr, "qianyuxia-site: reload refused, the page in service stays: %s\n",
                         fresh_page.error().text.c_str());
            continue;
        }
        server.set_impressions(*fresh_page);
        std::fprintf(stderr, "qianyuxia-site: reloaded %zu impressions from %s, %zu served\n",
                     fresh->items.size(), o.data_path.c_str(), served_count(*fresh));
    }
    server.stop();
    store->reset();  // the writers finish; none waits past its posts' time limit
    std::fprintf(stderr, "qianyuxia-site: stopped\n");
    return 0;
}

}  // namespace qyx::site
