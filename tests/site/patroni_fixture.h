#pragma once
// A throwaway Patroni cluster for failover tests: one etcd and two Patroni
// nodes, each with its PostgreSQL, configured from the shipped sample
// (site/deploy/patroni.yml) with loopback ports, folders in one temporary
// folder and a short leader lease. PostgreSQL runs as the postgres system
// user when we are root. The destructor ends every process it started, and
// the PostgreSQL servers those started, whatever state the test left.

#include <sys/types.h>

#include <string>

namespace qyx::site::testing {

class PatroniCluster {
public:
    // Starts etcd and both nodes, and waits for a leader with a synchronous
    // standby; see ok().
    explicit PatroniCluster(const std::string& sample_config);
    ~PatroniCluster();

    PatroniCluster(const PatroniCluster&) = delete;
    PatroniCluster& operator=(const PatroniCluster&) = delete;

    // False when patroni, etcd or the PostgreSQL server is not installed.
    bool installed() const { return installed_; }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    // The URI the site gets: both nodes, the primary wherever it is (or, for
    // reading, e.g. "prefer-standby"). The password is in passfile(), for
    // PGPASSFILE.
    std::string uri(const std::string& db, const std::string& session = "read-write") const;
    const std::string& passfile() const { return passfile_; }
    int pg_port(int node) const { return nodes_[node].pg_port; }

    // The node whose Patroni says it is the primary, or -1.
    int leader() const;
    // Patroni's REST API: 200 from GET `path` (/primary, /replica, /sync).
    bool answers(int node, const std::string& path) const;

    // SIGKILL to the node's Patroni and its postmaster: the machine died.
    void kill_hard(int node);
    // Starts the node's Patroni again, as its supervisor would.
    bool start(int node);

    // `patronictl -c <node's file> ARGS`, its output.
    std::string patronictl(int node, const std::string& args) const;
    // The node's Patroni log, for a failure message.
    std::string log(int node) const;

private:
    struct Node {
        pid_t patroni = -1;
        int rest_port = 0;
        int pg_port = 0;
        std::string config;  // its file
    };
    bool start_etcd();
    bool wait_for(int node, const std::string& path, int seconds) const;
    void end_node(int node);

    bool installed_ = false;
    bool ok_ = false;
    std::string why_;
    std::string dir_;
    std::string passfile_;
    pid_t etcd_ = -1;
    int etcd_port_ = 0;
    Node nodes_[2];
};

}  // namespace qyx::site::testing

// Skips the test when Patroni, etcd or PostgreSQL is not installed; fails it
// when they are but the cluster could not be made.
#define QYX_REQUIRE_PATRONI(cluster)                                                                   \
    do {                                                                                               \
        if (!(cluster).installed())                                                                    \
            GTEST_SKIP() << "patroni, etcd or the PostgreSQL server not found (scripts/deps.sh installs " \
                            "patroni, etcd-server and postgresql)";                                    \
        ASSERT_TRUE((cluster).ok()) << (cluster).why();                                                \
    } while (0)
