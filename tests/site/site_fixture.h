#pragma once
// Helpers for the site's tests: a scratch folder, the site served in-process on
// a free loopback port, and the real binary run as a child process.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "site/content/pages.h"
#include "site/http/listener.h"
#include "site/http/server.h"
#include "site/store/sqlite/sqlite_store.h"
#include "test_results.h"

namespace qyx::site::testing {

// The GBK bytes of the acceptance marker, spelled out independently of the site.
inline constexpr char kMarker[] = "\xC1\xF4\xD1\xD4\xB3\xC9\xB9\xA6";

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The impressions page built from the shipped data file.
std::string shipped_impressions();

// One HTTP/1.1 reply as a test client sees it.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string get_header_value(const std::string& name) const;  // any case; empty when absent
};
using HttpResult = std::optional<Reply>;  // empty when no whole reply came

// A keep-alive client on one loopback connection from a chosen source
// address (127.0.0.2, 127.0.0.3, ... stand for different clients). A kept
// connection the server has closed is reopened once.
class HttpClient {
public:
    explicit HttpClient(int port, std::string source = "127.0.0.1");
    ~HttpClient();
    HttpClient(HttpClient&& other) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void set_read_timeout(int seconds) { timeout_ms_ = seconds * 1000; }
    HttpResult Get(const std::string& path, const std::string& extra_headers = "");
    HttpResult Post(const std::string& path, const std::string& body, const std::string& content_type,
                const std::string& extra_headers = "");

private:
    bool connect_now();
    HttpResult exchange(const std::string& request);
    HttpResult read_reply();

    int port_;
    std::string source_;
    int fd_ = -1;
    int timeout_ms_ = 10000;
    std::string pending_;  // bytes read past the last reply
};

// A connection from `source` that has sent `bytes` and nothing more.
int open_raw(int port, const std::string& bytes, const std::string& source = "127.0.0.1");
// Whether the server has closed a raw connection within the time.
bool closed_within(int fd, int timeout_ms);

// Test defaults: no access log, no post limit.
ServerSettings quiet_settings();

// The site on 127.0.0.1 and a free port, with its database in a scratch folder.
class LocalSite {
public:
    explicit LocalSite(std::chrono::milliseconds busy_timeout = kBusyTimeout,
                       ServerSettings settings = quiet_settings(), StoreSettings store = {});
    ~LocalSite();
    int port() const { return port_; }
    std::string db_path() const { return dir_.file("feedback.db"); }
    HttpClient client(const std::string& source = "127.0.0.1") const;
    SiteServer& server() { return *server_; }
    MessageStore& store() { return *store_; }
    // Everything stored so far, newest first, read through a second connection.
    std::vector<StoredMessage> stored() const;

private:
    ScratchDir dir_;
    SitePages pages_;
    std::unique_ptr<SqliteStore> store_;
    std::unique_ptr<SiteServer> server_;
    int port_ = 0;
};

// A POST of `body` to the feedback path with the form content type.
HttpResult post_form(HttpClient& client, const std::string& body,
                 const std::string& content_type = "application/x-www-form-urlencoded");
bool has_marker(const HttpResult& r);

// Sends raw bytes on a fresh connection and returns one reply's status line
// and body, or an empty status line when none came within the time.
struct RawReply {
    std::string status_line;
    std::string body;
};
RawReply raw_exchange(int port, const std::string& request, int timeout_ms = 3000);

// The built qianyuxia-site as a child process.
class SiteProcess {
public:
    // `env` changes the inherited environment: "NAME=value" sets, "NAME" removes.
    explicit SiteProcess(std::vector<std::string> args, const std::vector<std::string>& env = {});
    ~SiteProcess();  // SIGKILL if still running
    // Reads stdout until "listening on HOST:PORT"; the port, or 0 when the
    // process ended first or said nothing within the time.
    int wait_listening(int timeout_ms = 10000);
    void kill_hard();
    void send_signal(int sig);
    // Waits until stderr holds `text`; false when it does not within the time.
    bool wait_stderr(const std::string& text, int timeout_ms = 5000) const;
    // Waits for the end; the exit code, or 128 + signal.
    int wait_exit(int timeout_ms = 10000);
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string err_path_;
    ScratchDir dir_;
};

std::vector<StoredMessage> read_stored(const std::string& db_path);

// Runs the binary to its end; exit code, stdout and stderr.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};
// `before`: words put in front of the binary, e.g. a tool that runs it as another user.
RunResult run_site(const std::vector<std::string>& args, const std::vector<std::string>& before = {});

}  // namespace qyx::site::testing
