// qianyuxia-site: the maker's site for the desktop program, and the maker's
// reader and backup of the feedback it stores.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "site/impressions.h"
#include "site/listing.h"
#include "site/message_store.h"
#include "site/options.h"
#include "site/pages.h"
#include "site/render.h"
#include "site/server.h"

#ifdef QYX_SITE_PG
#include "site/pg_connection.h"
#endif

namespace {

using namespace qyx::site;

// Every failure the commands report: one line on stderr.
int fail(int code, const std::string& what) {
    std::fprintf(stderr, "qianyuxia-site: %s\n", what.c_str());
    return code;
}

// A database URI, never a file to create; open_store takes PostgreSQL's only.
bool is_uri(const std::string& db) { return db.find("://") != std::string::npos; }

// The database as the log may name it: a URI without its password.
std::string shown(const std::string& db) {
    if (!is_uri(db)) return db;
#ifdef QYX_SITE_PG
    return qyx::site::pg::Endpoint(db).scrub(db);
#else
    return "the PostgreSQL database";
#endif
}

bool make_parent_dir(const std::string& path, std::string& error) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        error = "cannot create " + parent.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// For the commands that read an existing store: a missing file is not created.
std::unique_ptr<MessageStore> open_existing(const Options& o, std::string& error) {
    if (!is_uri(o.db_path) && !std::filesystem::exists(o.db_path)) {
        error = "no database at " + o.db_path + " (has the site run with this --db?)";
        return nullptr;
    }
    auto store = open_store(o.db_path, StoreSettings{}, error);
    if (!store && !is_uri(o.db_path)) error = o.db_path + ": " + error;
    return store;
}

int print_feedback(const Options& o) {
    std::string error;
    auto store = open_existing(o, error);
    if (!store) return fail(1, error);
    MessageListing listing(o.format, [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
    if (!store->read(MessageQuery{o.since_ms, o.limit}, [&](const StoredMessage& m) { listing.row(m); }, error))
        return fail(1, error);
    listing.finish();
    return std::fflush(stdout) == 0 ? 0 : fail(1, "cannot write the listing");
}

int backup(const Options& o) {
    std::string error;
    auto store = open_existing(o, error);
    if (!store) return fail(1, error);
    if (!store->backup(o.backup_to, error)) return fail(1, o.backup_to + ": " + error);
    std::fprintf(stderr, "qianyuxia-site: backup written to %s\n", o.backup_to.c_str());
    return 0;
}

// The pages for a static server, from the same code that serves them.
int render(const Options& o) {
    DataError data_error;
    auto page = load_impressions_page(o.data_path, data_error);
    if (!page) return fail(1, data_error.message());
    std::string error;
    if (!write_rendered(o.render_out, rendered_files(*page, make_fixed_pages()), error)) return fail(1, error);
    std::fprintf(stderr, "qianyuxia-site: pages written to %s\n", o.render_out.c_str());
    return 0;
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
    DataError data_error;
    auto list = read_impressions(o.data_path, data_error);
    auto page = list ? build_impressions_page(*list, o.data_path, data_error) : std::nullopt;
    if (!page) return fail(1, data_error.message());

    const rlim_t files = raise_open_files();
    // Room for the database, the log and the listener besides the connections.
    const auto most = static_cast<long long>(files) - 64;
    if (most < o.server.max_connections) o.server.max_connections = static_cast<int>(std::max(16LL, most));

    std::string error;
    if (!is_uri(o.db_path) && !make_parent_dir(o.db_path, error)) return fail(1, error);
    StoreSettings store_settings{o.sync, o.max_stored_mib * 1024 * 1024};
    auto store = open_store(o.db_path, store_settings, error);
    if (!store) return fail(1, is_uri(o.db_path) ? error : o.db_path + ": " + error);

    int err = 0;
    const int listener = open_listener(o.host, o.port, error, err);
    if (listener < 0) return fail(2, "cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " + error);
    const int port = listener_port(listener);

    const SitePages pages = make_fixed_pages();
    SiteServer server(pages, *store, o.server);
    server.set_impressions(*page);
    if (!server.start(listener, error)) return fail(1, error);

    const bool v6 = o.host.find(':') != std::string::npos;
    std::printf("listening on %s%s%s:%d\n", v6 ? "[" : "", o.host.c_str(), v6 ? "]" : "", port);
    std::fflush(stdout);
    std::fprintf(stderr, "qianyuxia-site: %zu impressions from %s, %zu served; feedback in %s\n",
                 list->items.size(), o.data_path.c_str(), served_count(*list),
                 shown(o.db_path).c_str());

    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig != SIGHUP) break;
        // A bad file keeps the page in service; the reason names file and line.
        auto fresh = read_impressions(o.data_path, data_error);
        auto fresh_page = fresh ? build_impressions_page(*fresh, o.data_path, data_error) : std::nullopt;
        if (!fresh_page) {
            std::fprintf(stderr, "qianyuxia-site: reload refused, the page in service stays: %s\n",
                         data_error.message().c_str());
            continue;
        }
        server.set_impressions(*fresh_page);
        std::fprintf(stderr, "qianyuxia-site: reloaded %zu impressions from %s, %zu served\n",
                     fresh->items.size(), o.data_path.c_str(), served_count(*fresh));
    }
    server.stop();
    store.reset();  // commits what is queued
    std::fprintf(stderr, "qianyuxia-site: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = parse_options(argc, argv, error);
    if (!options) {
        fail(2, error);
        std::fputs(usage(), stderr);
        return 2;
    }
    switch (options->command) {
        case Options::Command::Help:
            std::fputs(usage(), stdout);
            return 0;
        case Options::Command::Feedback:
            return print_feedback(*options);
        case Options::Command::Backup:
            return backup(*options);
        case Options::Command::Render:
            return render(*options);
        case Options::Command::Serve:
            return serve(*options);
    }
    return 2;
}
