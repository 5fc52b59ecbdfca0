#pragma once
// A throwaway PostgreSQL server for tests and benchmarks: a fresh cluster in a
// temporary folder, run as the postgres system user when we are root, on a
// Unix socket in that folder and on a free loopback port. It can be stopped
// and started again mid-test; the destructor stops it and removes the folder.

#include <string>
#include <vector>

#include "test_results.h"

namespace qyx::site::testing {

class PgServer {
public:
    PgServer();   // initdb and start; see ok()
    // A hot standby of `primary`, a base backup streaming from it, on a port
    // of its own; see ok().
    struct StandbyOf {
        const PgServer& primary;
    };
    explicit PgServer(StandbyOf standby);
    ~PgServer();

    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // False when the server binaries are not installed: a reason to skip.
    bool installed() const { return !bin_dir_.empty(); }
    // True once the cluster was made and started; else why() says what failed.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    // The superuser, trusted over the Unix socket.
    std::string uri(const std::string& db) const;
    // Over TCP to 127.0.0.1, where a password is asked for; the password is
    // left out, for the test to supply it its own way.
    std::string tcp_uri(const std::string& db) const;
    const std::string& password() const { return password_; }  // random per cluster
    int port() const { return port_; }
    // The cluster's folder, which also holds its Unix socket; tests may put
    // files of their own in it.
    const std::string& folder() const { return dir_; }

    // A new, empty database; its name, or empty with why() set.
    std::string create_database();
    // Runs `sql` in `db` as the superuser; false with `error` filled in.
    bool exec(const std::string& db, const std::string& sql, std::string& error) const;

    // Fast shutdown (open sessions are ended), or immediate (a crash).
    bool stop(bool immediate = false);
    bool start();
    // SIGKILL to the postmaster, as when its machine dies; its sessions end
    // as soon as they notice.
    bool kill_hard();
    // A standby becomes a primary (pg_ctl promote, waiting until it is).
    bool promote();

    // Every process of the server stopped with SIGSTOP, as a hung machine
    // looks to its clients: connections stay open, nothing answers. resume()
    // sends SIGCONT; the destructor does too.
    bool pause();
    bool resume();

private:
    bool make_folder();
    bool start_on_free_port();
    bool signal_all(int sig);

    bool run_as_owner(const std::string& program, const std::vector<std::string>& args);

    std::string bin_dir_;
    std::string dir_;
    std::string password_;
    int port_ = 0;
    int databases_ = 0;
    bool ok_ = false;
    bool running_ = false;
    bool paused_ = false;
    std::string why_;
};

// The newest /usr/lib/postgresql/N/bin that holds a server (QYX_PG_BINDIR
// wins); empty when there is none.
std::string pg_bin_dir();

// A loopback TCP port that was free a moment ago.
int free_port();

// One server for the whole test program, started at first use.
PgServer& shared_pg_server();

}  // namespace qyx::site::testing

// Skips the test when PostgreSQL is not installed; fails it when it is but the
// server could not be made or started.
#define QYX_REQUIRE_PG(server)                                                                          \
    do {                                                                                                \
        if (!(server).installed())                                                                      \
            GTEST_SKIP() << "PostgreSQL server binaries not found (scripts/deps.sh installs postgresql)"; \
        ASSERT_TRUE((server).ok()) << (server).why();                                                   \
    } while (0)
