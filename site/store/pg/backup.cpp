#include "site/store/pg/backup.h"

#include "site/common/unique_fd.h"
#include "site/store/backup_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qyx::site::pg {


namespace {

// A file only this user can read, removed when it goes out of scope.
class PrivateFile {
public:
    Status create(const std::string& content) {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qyx-pgpass-XXXXXX";
        const UniqueFd fd(mkstemp(path_.data()));  // 0600 from the start
        if (!fd) {
            path_.clear();
            return Error{ErrorKind::Io, std::string("cannot create a password file: ") + std::strerror(errno)};
        }
        if (write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            return Error{ErrorKind::Io, "cannot write the password file"};
        return {};
    }
    ~PrivateFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The site blocks its stop signals in every thread and ignores SIGPIPE; the
// tool starts with neither, so that it can be stopped and dies on a closed pipe.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// One line of a password file that matches every host, port, database and user.
std::string passfile_line(const std::string& password) {
    std::string line = "*:*:*:*:";
    for (char c : password) {
        if (c == ':' || c == '\\') line += '\\';
        line += c;
    }
    return line + "\n";
}

}  // namespace

Status dump_tables(const Endpoint& endpoint, const std::vector<std::string>& tables, const std::string& to,
                   bool replace) {
    auto file = BackupFile::prepare(to, ".part", replace);
    if (!file) return file.error();
    auto credentials = endpoint.split_password();
    if (!credentials) return credentials.error();
    std::string conninfo = std::move(credentials->conninfo);
    PrivateFile passfile;
    if (!credentials->password.empty()) {
        if (auto created = passfile.create(passfile_line(credentials->password)); !created) return created;
        conninfo += " passfile=" + quote_value(passfile.path());  // the last setting wins
    }

    const std::string& part = file->temporary();
    std::vector<std::string> args = {"pg_dump", "--format=custom", "--no-password", "--file=" + part};
    for (const std::string& t : tables) args.push_back("--table=" + t);
    args.push_back("--dbname=" + conninfo);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return Error{ErrorKind::Io, std::string("cannot make a pipe: ") + std::strerror(errno)};
    UniqueFd err_read(pipe_ends[0]);
    UniqueFd err_write(pipe_ends[1]);
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, err_write.get(), 2);
    SpawnAttributes sa;
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "pg_dump", &fa.actions, &sa.attr, argv.data(), environ);
    err_write.reset();
    if (rc != 0)
        return Error{ErrorKind::Failed,
                     rc == ENOENT ? "pg_dump not found: PostgreSQL's client tools (postgresql-client) make the backup"
                                  : std::string("cannot start pg_dump: ") + std::strerror(rc)};
    std::string err_text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(err_read.get(), buf, sizeof buf);
        if (n > 0) {
            if (err_text.size() < 64 * 1024) err_text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    err_read.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == ' ')) err_text.pop_back();
        return Error{ErrorKind::Failed,
                     endpoint.scrub("pg_dump failed: " + (err_text.empty() ? std::string("no message") : err_text))};
    }
    return file->commit();
}

}  // namespace qyx::site::pg
