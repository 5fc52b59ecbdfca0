#include "patroni_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "site_fixture.h"

extern char** environ;

namespace qyx::site::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string find_binary(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

std::string random_word() {
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string w;
    for (int i = 0; i < 20; ++i) w += kAlphabet[rd() % (sizeof kAlphabet - 1)];
    return w;
}

// Every `from` in `text` becomes `to`; false when there was none.
bool replace_all(std::string& text, const std::string& from, const std::string& to) {
    bool found = false;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

// `argv` as a child in `home`, as the postgres system user when we are root,
// stdout and stderr appended to `log`. Our PG* variables stay behind: the
// site's password file is not Patroni's. The child's id, or -1.
pid_t spawn(std::vector<std::string> argv, const std::string& home, const std::string& log) {
    const passwd* pw = geteuid() == 0 ? getpwnam("postgres") : nullptr;
    if (geteuid() == 0 && !pw) return -1;
    std::vector<std::string> env = {"HOME=" + home};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PG", 2) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    if (pw && fchown(out, pw->pw_uid, pw->pw_gid) != 0) {
        close(out);
        return -1;
    }
    const uid_t uid = pw ? pw->pw_uid : 0;
    const gid_t gid = pw ? pw->pw_gid : 0;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: tests have threads.
        if (pw && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        // Gone with the test even when it is killed (after setuid, which
        // clears it). The postmasters Patroni starts detach; the destructor
        // ends those.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(126);
        if (chdir(home.c_str()) != 0) _exit(126);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out);
    return pid;
}

void kill_and_reap(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// The postmaster of the cluster in `data`, from its pid file, if it runs
// (and the id was not handed on to another program since).
pid_t postmaster_of(const std::string& data) {
    std::ifstream in(data + "/postmaster.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return -1;
    // "pid (comm) state ...": a zombie has ended already.
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const std::size_t end = stat.rfind(") ");
    const bool running = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
                         stat.find("(postgres)") != std::string::npos;
    return running ? pid : -1;
}

}  // namespace

PatroniCluster::PatroniCluster(const std::string& sample_config) {
    const std::string patroni = find_binary("patroni"), etcd = find_binary("etcd"), bin = pg_bin_dir();
    installed_ = !patroni.empty() && !etcd.empty() && !find_binary("patronictl").empty() && !bin.empty();
    if (!installed_) {
        why_ = "patroni, etcd or the PostgreSQL server is not installed";
        return;
    }
    std::string tmpl = "/tmp/qyx-patroni-XXXXXX";  // postgres must reach it: not root's TMPDIR
    if (!mkdtemp(tmpl.data())) {
        why_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    if (const passwd* pw = geteuid() == 0 ? getpwnam("postgres") : nullptr;
        pw && chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why_ = std::string("chown: ") + std::strerror(errno);
        return;
    }
    const std::string sample = read_file(sample_config);
    if (sample.empty()) {
        why_ = "cannot read " + sample_config;
        return;
    }
    if (!start_etcd()) return;

    const std::string superuser = random_word(), replicator = random_word(), rewinder = random_word();
    passfile_ = dir_ + "/site.pgpass";
    write_file(passfile_, "127.0.0.1:*:*:postgres:" + superuser + "\n");
    chmod(passfile_.c_str(), 0600);
    for (int n = 0; n < 2; ++n) {
        Node& node = nodes_[n];
        node.rest_port = free_port();
        node.pg_port = free_port();
        const std::string name = "pg" + std::to_string(n + 1);
        // The sample as shipped, but on loopback, in our folder, and with a
        // lease of a few seconds so that a failover fits in a test.
        const std::pair<std::string, std::string> edits[] = {
            {"name: pg1", "name: " + name},
            {"192.0.2.11:8008", "127.0.0.1:" + std::to_string(node.rest_port)},
            {"192.0.2.11:5432", "127.0.0.1:" + std::to_string(node.pg_port)},
            {"192.0.2.10:2379", "127.0.0.1:" + std::to_string(etcd_port_)},
            {"192.0.2.0/24", "127.0.0.1/32"},
            {"ttl: 30", "ttl: 6"},
            {"loop_wait: 10", "loop_wait: 1"},
            {"retry_timeout: 10", "retry_timeout: 2"},
            {"/var/lib/postgresql/15/qianyuxia", dir_ + "/" + name},
            {"/usr/lib/postgresql/15/bin", bin},
            {"/var/lib/postgresql/patroni.pgpass", dir_ + "/" + name + ".pgpass"},
            {"'/var/run/postgresql'", "'" + dir_ + "'"},
            {"change-me-superuser", superuser},
            {"change-me-replicator", replicator},
            {"change-me-rewinder", rewinder},
        };
        std::string conf = sample;
        for (const auto& [from, to] : edits) {
            if (!replace_all(conf, from, to)) {
                why_ = "the sample " + sample_config + " no longer has " + from;
                return;
            }
        }
        node.config = dir_ + "/" + name + ".yml";
        write_file(node.config, conf);
    }
    // Both at once: one makes the cluster, the other copies it.
    for (int n = 0; n < 2; ++n) {
        if (!start(n)) return;
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    int primary = -1;
    while ((primary = leader()) < 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
    if (primary < 0) {
        why_ = "no leader within a minute\npg1:\n" + log(0) + "\npg2:\n" + log(1);
        return;
    }
    if (!wait_for(1 - primary, "/sync", 60)) {
        why_ = "no synchronous standby within a minute\n" + log(1 - primary);
        return;
    }
    ok_ = true;
}

PatroniCluster::~PatroniCluster() {
    for (int n = 0; n < 2; ++n) end_node(n);
    kill_and_reap(etcd_);
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

bool PatroniCluster::start_etcd() {
    etcd_port_ = free_port();
    const std::string client = "http://127.0.0.1:" + std::to_string(etcd_port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(free_port());
    etcd_ = spawn({find_binary("etcd"), "--name", "e0", "--data-dir", dir_ + "/etcd", "--listen-client-urls", client,
                   "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls",
                   peer, "--initial-cluster", "e0=" + peer, "--log-level", "warn"},
                  dir_, dir_ + "/etcd.log");
    for (int i = 0; i < 100 && etcd_ > 0; ++i) {
        HttpClient probe(etcd_port_);
        probe.set_read_timeout(1);
        if (auto r = probe.Get("/health"); r && r->status == 200) return true;
        std::this_thread::sleep_for(100ms);
    }
    why_ = "etcd did not answer: " + read_file(dir_ + "/etcd.log");
    return false;
}

bool PatroniCluster::start(int n) {
    Node& node = nodes_[n];
    if (node.patroni > 0) return true;
    node.patroni = spawn({find_binary("patroni"), node.config}, dir_, dir_ + "/pg" + std::to_string(n + 1) + ".log");
    if (node.patroni < 0) why_ = "cannot start patroni";
    return node.patroni > 0;
}

void PatroniCluster::kill_hard(int n) {
    // Both at once, as near as can be: neither gets to hand anything over.
    const pid_t postmaster = postmaster_of(dir_ + "/pg" + std::to_string(n + 1));
    kill(nodes_[n].patroni, SIGKILL);
    if (postmaster > 0) kill(postmaster, SIGKILL);
    kill_and_reap(nodes_[n].patroni);
}

void PatroniCluster::end_node(int n) {
    kill_and_reap(nodes_[n].patroni);
    // An immediate shutdown: the postmaster ends its children, then itself.
    const std::string data = dir_ + "/pg" + std::to_string(n + 1);
    const pid_t postmaster = postmaster_of(data);
    if (postmaster <= 0) return;
    kill(postmaster, SIGQUIT);
    for (int i = 0; i < 100 && postmaster_of(data) > 0; ++i) std::this_thread::sleep_for(100ms);
    if (postmaster_of(data) > 0) kill(postmaster, SIGKILL);
}

std::string PatroniCluster::uri(const std::string& db, const std::string& session) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(nodes_[0].pg_port) + ",127.0.0.1:" +
           std::to_string(nodes_[1].pg_port) + "/" + db + "?target_session_attrs=" + session;
}

bool PatroniCluster::answers(int n, const std::string& path) const {
    HttpClient api(nodes_[n].rest_port);
    api.set_read_timeout(5);  // Patroni may be slow to answer on a busy machine
    auto r = api.Get(path);
    return r && r->status == 200;
}

int PatroniCluster::leader() const {
    for (int n = 0; n < 2; ++n)
        if (nodes_[n].patroni > 0 && answers(n, "/primary")) return n;
    return -1;
}

bool PatroniCluster::wait_for(int n, const std::string& path, int seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!answers(n, path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

std::string PatroniCluster::patronictl(int n, const std::string& args) const {
    const std::string command = find_binary("patronictl") + " -c " + nodes_[n].config + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
        pclose(p);
    }
    return out;
}

std::string PatroniCluster::log(int n) const {
    return read_file(dir_ + "/pg" + std::to_string(n + 1) + ".log");
}

}  // namespace qyx::site::testing
