#include "pg_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace qyx::site::testing {

namespace fs = std::filesystem;

std::string pg_bin_dir() {
    if (const char* dir = std::getenv("QYX_PG_BINDIR"); dir && *dir) {
        return fs::exists(std::string(dir) + "/initdb") ? dir : "";
    }
    std::string best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = (entry.path() / "bin").string();
        if (!fs::exists(bin + "/initdb") || !fs::exists(bin + "/pg_ctl")) continue;
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > best_version) {
            best_version = version;
            best = bin;
        }
    }
    return best;
}

namespace {

std::string random_password() {
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string p;
    for (int i = 0; i < 20; ++i) p += kAlphabet[rd() % (sizeof kAlphabet - 1)];
    return p;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

PgServer::PgServer() : bin_dir_(pg_bin_dir()), password_(random_password()) {
    if (bin_dir_.empty()) {
        why_ = "PostgreSQL server binaries not found under /usr/lib/postgresql";
        return;
    }
    if (!make_folder()) return;
    {
        std::ofstream(dir_ + "/pwfile") << password_ << "\n";
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (chown((dir_ + "/pwfile").c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        }
        chmod((dir_ + "/pwfile").c_str(), 0600);
    }
    // Trust on the socket (file permissions guard it), passwords over TCP.
    if (!run_as_owner("initdb", {"-D", dir_ + "/data", "-U", "postgres", "--auth-local=trust",
                                 "--auth-host=scram-sha-256", "--pwfile=" + dir_ + "/pwfile", "-E", "UTF8",
                                 "--locale=C", "--no-sync"}))
        return;
    fs::remove(dir_ + "/pwfile");
    std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app)
        << "unix_socket_directories = '" << dir_ << "'\n"
        << "listen_addresses = '127.0.0.1'\n"
        << "max_connections = 60\n"
        << "shared_buffers = 16MB\n"
        << "fsync = on\n"
        << "synchronous_commit = off\n"  // the store must turn it on for its own sessions
        << "log_min_messages = warning\n";
    ok_ = start_on_free_port();
}

PgServer::PgServer(StandbyOf standby) : bin_dir_(standby.primary.bin_dir_), password_(standby.primary.password_) {
    const PgServer& primary = standby.primary;
    if (!primary.ok()) {
        why_ = "no primary to follow: " + primary.why();
        return;
    }
    if (!make_folder()) return;
    // -R: the copy follows the primary over the primary's socket; it keeps
    // the primary's settings but for its own socket folder and port below.
    if (!run_as_owner("pg_basebackup", {"-h", primary.dir_, "-p", std::to_string(primary.port_), "-U", "postgres",
                                        "-D", dir_ + "/data", "-R", "-X", "stream", "-c", "fast", "--no-sync"}))
        return;
    std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app) << "unix_socket_directories = '" << dir_ << "'\n";
    ok_ = start_on_free_port();
}

bool PgServer::make_folder() {
    // As root the server runs as postgres, which must reach the folder: /tmp
    // rather than a TMPDIR that may be root's own.
    const fs::path base = geteuid() == 0 ? fs::path("/tmp") : fs::temp_directory_path();
    std::string tmpl = (base / "qyx-pg-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        why_ = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    if (geteuid() == 0) {
        // The server refuses to run as root.
        const passwd* pw = getpwnam("postgres");
        if (!pw) {
            why_ = "running as root, and there is no postgres system user to run the server";
            return false;
        }
        if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            why_ = std::string("chown: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool PgServer::start_on_free_port() {
    // The free port may be taken by another test program before the server
    // binds it: then the next one (the last port line counts).
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app) << "port = " << port_ << "\n";
        if (start()) return true;
    }
    return false;
}

PgServer::~PgServer() {
    if (paused_) resume();
    if (running_) stop(true);
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

bool PgServer::run_as_owner(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = bin_dir_ + "/" + program;
    const std::string log = dir_ + "/" + program + ".out";
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const passwd* pw = geteuid() == 0 ? getpwnam("postgres") : nullptr;
    const uid_t uid = pw ? pw->pw_uid : 0;
    const gid_t gid = pw ? pw->pw_gid : 0;
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || (pw && fchown(out, uid, gid) != 0)) {
        why_ = "cannot write " + log;
        if (out >= 0) close(out);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: tests have threads.
        if (pw && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why_ = program + " failed: " + slurp(log);
        if (fs::exists(dir_ + "/server.log")) why_ += "\nserver log:\n" + slurp(dir_ + "/server.log");
        return false;
    }
    return true;
}

std::string PgServer::uri(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=postgres";
}

std::string PgServer::tcp_uri(const std::string& db) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

bool PgServer::start() {
    // -w: back once the server takes connections.
    running_ = run_as_owner("pg_ctl", {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "start"});
    return running_;
}

bool PgServer::stop(bool immediate) {
    const bool stopped = run_as_owner(
        "pg_ctl", {"-D", dir_ + "/data", "-m", immediate ? "immediate" : "fast", "-w", "-t", "60", "stop"});
    if (stopped) running_ = false;
    return stopped;
}

bool PgServer::kill_hard() {
    // The postmaster's process id is the first line of its pid file.
    const int pid = std::atoi(slurp(dir_ + "/data/postmaster.pid").c_str());
    if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
    running_ = false;
    return true;
}

bool PgServer::promote() {
    return run_as_owner("pg_ctl", {"-D", dir_ + "/data", "-w", "-t", "60", "promote"});
}

bool PgServer::signal_all(int sig) {
    // The postmaster and its children, each of which has a session of its own.
    std::ifstream pidfile(dir_ + "/data/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pidfile >> postmaster) || postmaster <= 1 || kill(postmaster, sig) != 0) {
        why_ = "cannot signal the server's postmaster";
        return false;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read past its ')'.
        const std::string stat = slurp(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == postmaster) kill(pid, sig);
    }
    return true;
}

bool PgServer::pause() {
    // The postmaster first, so that it starts no child past the count.
    paused_ = signal_all(SIGSTOP);
    return paused_;
}

bool PgServer::resume() {
    const bool resumed = signal_all(SIGCONT);
    if (resumed) paused_ = false;
    return resumed;
}

bool PgServer::exec(const std::string& db, const std::string& sql, std::string& error) const {
    std::unique_ptr<PGconn, ConnCloser> c(PQconnectdb(uri(db).c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) {
        error = PQerrorMessage(c.get());
        return false;
    }
    std::unique_ptr<PGresult, ResultClearer> r(PQexec(c.get(), sql.c_str()));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        error = PQresultErrorMessage(r.get());
        return false;
    }
    return true;
}

std::string PgServer::create_database() {
    const std::string name = "qyx_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
    std::string error;
    if (!exec("postgres", "CREATE DATABASE " + name, error)) {
        why_ = "CREATE DATABASE failed: " + error;
        return {};
    }
    return name;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

PgServer& shared_pg_server() {
    static PgServer server;
    return server;
}

}  // namespace qyx::site::testing
