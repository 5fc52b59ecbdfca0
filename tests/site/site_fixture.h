#pragma once
// Helpers for the site's tests: a scratch folder, the site served in-process on
// a free loopback port, and the real binary run as a child process.

#include <httplib.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "site/pages.h"
#include "site/server.h"
#include "site/store.h"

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

// The site's pages with the shipped data file.
SitePages shipped_pages();

// The site on 127.0.0.1 and a free port, with its database in a scratch folder.
class LocalSite {
public:
    explicit LocalSite(std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~LocalSite();
    int port() const { return port_; }
    std::string db_path() const { return dir_.file("feedback.db"); }
    httplib::Client client() const;
    // Everything stored so far, newest first, read through a second connection.
    std::vector<StoredMessage> stored() const;

private:
    ScratchDir dir_;
    SitePages pages_;
    std::unique_ptr<FeedbackStore> store_;
    SiteServer server_;
    std::thread thread_;
    int port_ = 0;
};

// A POST of `body` to the feedback path with the form content type.
httplib::Result post_form(httplib::Client& client, const std::string& body,
                          const std::string& content_type = "application/x-www-form-urlencoded");
bool has_marker(const httplib::Result& r);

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
    explicit SiteProcess(std::vector<std::string> args);
    ~SiteProcess();  // SIGKILL if still running
    // Reads stdout until "listening on HOST:PORT"; the port, or 0 when the
    // process ended first or said nothing within the time.
    int wait_listening(int timeout_ms = 10000);
    void kill_hard();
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
RunResult run_site(const std::vector<std::string>& args);

}  // namespace qyx::site::testing
