// qianyuxia-site: the maker's site for the desktop program, and the maker's
// reader of the feedback it stores.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "site/impressions.h"
#include "site/listing.h"
#include "site/options.h"
#include "site/pages.h"
#include "site/server.h"
#include "site/store.h"

namespace {

using namespace qyx::site;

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

int print_feedback(const Options& o) {
    std::string error;
    if (!std::filesystem::exists(o.db_path)) {
        std::fprintf(stderr, "qianyuxia-site: no database at %s (has the site run with this --db?)\n",
                     o.db_path.c_str());
        return 1;
    }
    Database db = open_database(o.db_path, false, SyncMode::Normal, error);
    if (!db) {
        std::fprintf(stderr, "qianyuxia-site: %s: %s\n", o.db_path.c_str(), error.c_str());
        return 1;
    }
    auto messages = list_messages(db.get(), o.limit, error);
    if (!messages) {
        std::fprintf(stderr, "qianyuxia-site: %s: %s\n", o.db_path.c_str(), error.c_str());
        return 1;
    }
    const std::string text = format_messages(*messages);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int serve(const Options& o) {
    // Termination signals are taken by one thread with sigwait, so that stop()
    // runs outside a signal handler; every thread started later (the store's
    // writer, the server's pool) inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Everything that can be wrong with the data file stops the site here.
    auto list = read_impressions(o.data_path);
    if (auto* e = std::get_if<DataError>(&list)) {
        std::fprintf(stderr, "qianyuxia-site: %s\n", e->message().c_str());
        return 1;
    }
    auto page = build_impressions_page(std::get<ImpressionList>(list), o.data_path);
    if (auto* e = std::get_if<DataError>(&page)) {
        std::fprintf(stderr, "qianyuxia-site: %s\n", e->message().c_str());
        return 1;
    }
    SitePages pages = make_fixed_pages();
    pages.impressions = std::move(std::get<std::string>(page));

    std::string error;
    if (!make_parent_dir(o.db_path, error)) {
        std::fprintf(stderr, "qianyuxia-site: %s\n", error.c_str());
        return 1;
    }
    auto store = FeedbackStore::open(o.db_path, o.sync, error);
    if (!store) {
        std::fprintf(stderr, "qianyuxia-site: %s: %s\n", o.db_path.c_str(), error.c_str());
        return 1;
    }

    SiteServer server;
    configure_server(server, pages, *store, ServerSettings{o.access_log, 64});

    int port = o.port;
    errno = 0;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(o.host)) > 0
                                 : server.bind_to_port(o.host, port);
    if (!bound) {
        const int err = errno;
        std::fprintf(stderr, "qianyuxia-site: cannot listen on %s:%d: %s\n", o.host.c_str(), o.port,
                     err == EADDRINUSE ? "the port is already in use (is another site running?)"
                     : err != 0        ? std::strerror(err)
                                       : "cannot bind there");
        return 2;
    }
    server.widen_backlog(SOMAXCONN);
    const bool v6 = o.host.find(':') != std::string::npos;
    std::printf("listening on %s%s%s:%d\n", v6 ? "[" : "", o.host.c_str(), v6 ? "]" : "", port);
    std::fflush(stdout);
    std::fprintf(stderr, "qianyuxia-site: %zu impressions from %s, feedback in %s\n",
                 std::get<ImpressionList>(list).items.size(), o.data_path.c_str(), o.db_path.c_str());

    std::atomic<bool> stopping{false};
    std::thread stopper([&server, &stopping, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        stopping = true;
        server.stop();
    });
    const bool ok = server.listen_after_bind();
    // listen returned on its own (an accept failure): wake the stopper so it can be joined.
    if (!stopping) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    store.reset();  // commits what is queued
    std::fprintf(stderr, "qianyuxia-site: stopped\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = parse_options(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "qianyuxia-site: %s\n%s", error.c_str(), usage());
        return 2;
    }
    switch (options->command) {
        case Options::Command::Help:
            std::fputs(usage(), stdout);
            return 0;
        case Options::Command::Feedback:
            return print_feedback(*options);
        case Options::Command::Serve:
            return serve(*options);
    }
    return 2;
}
