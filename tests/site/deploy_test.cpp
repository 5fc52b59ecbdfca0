// The sample deployment as shipped (site/deploy/nginx.conf): nginx serving the
// rendered pages in front of two site instances on one PostgreSQL database.
// Only the folder, the ports and nginx's own files are changed for the test.
// Skipped where nginx or PostgreSQL is not installed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/contract.h"
#include "pg_fixture.h"
#include "site/store/pg/store.h"
#include "site_fixture.h"

// Handed to posix_spawn so nginx starts with the test's own environment.
extern char** environ;

namespace qyx::site {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Returns the first of three fixed paths that is executable by this process, or an empty string,
// which the test takes as a reason to skip.
std::string find_nginx() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Replaces only the first match and reports whether there was one, so the test fails loudly when
// the sample no longer contains the exact text it rewrites, instead of running nginx on an
// unchanged configuration.
bool replace_once(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// nginx in the foreground; stopped at the end of the test.
class Nginx {
public:
    // Runs nginx with its prefix, configuration and error log all in the scratch folder, so
    // error.log can be shown when the port never opens. Standard output goes to /dev/null. A
    // failed spawn leaves pid_ at -1, and then the destructor and running() do nothing.
    Nginx(const std::string& binary, const std::string& prefix, const std::string& conf) {
        std::vector<std::string> args = {binary, "-p", prefix, "-c", conf, "-e", prefix + "/error.log"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Asks for a graceful stop with SIGQUIT and polls up to 100 times, 50 ms apart (about 5 s). It
    // then sends SIGKILL and waits without a limit, so the child is always reaped before the test
    // ends.
    ~Nginx() {
        if (pid_ <= 0) return;
        kill(pid_, SIGQUIT);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Up to 100 tries 50 ms apart, about 5 s; any reply to GET / counts, whatever its status.
bool wait_port(int port) {
    for (int i = 0; i < 100; ++i) {
        HttpClient probe(port);
        if (probe.Get("/")) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(SiteDeploy, NginxServesTheRenderedPagesAsTheSiteDoesAndSharesPostsBetweenTwoInstances) {
    const std::string nginx = find_nginx();
    if (nginx.empty()) GTEST_SKIP() << "nginx not found (scripts/deps.sh installs it)";
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    // A fresh database, so the stored-post count below sees only this test's posts.
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();

    ScratchDir dir;
    chmod(dir.path().c_str(), 0755);  // nginx's workers read the pages as another user
    const std::string www = dir.file("www");
    // The static pages nginx serves come from the site's own render command.
    auto rendered = run_site({"render", "--out", www});
    ASSERT_EQ(rendered.code, 0) << rendered.err;

    std::unique_ptr<SiteProcess> sites[2];
    int ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        sites[i] = std::make_unique<SiteProcess>(std::vector<std::string>{
            "--db", server.uri(db), "--listen", "127.0.0.1:0", "--post-limit", "off", "--trust-proxy", "127.0.0.1"});
        ports[i] = sites[i]->wait_listening();
        ASSERT_GT(ports[i], 0) << sites[i]->stderr_text();
    }

    std::string conf = read_file(QYX_DEPLOY_NGINX_CONF);
    const int port = free_port();
    ASSERT_TRUE(replace_once(conf, "root /srv/qianyuxia-site/www;", "root " + www + ";"));
    ASSERT_TRUE(replace_once(conf, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";"));
    ASSERT_TRUE(replace_once(conf, "server 127.0.0.1:8613", "server 127.0.0.1:" + std::to_string(ports[0])));
    ASSERT_TRUE(replace_once(conf, "server 127.0.0.1:8614", "server 127.0.0.1:" + std::to_string(ports[1])));
    const std::string d = dir.path();
    // "daemon off" keeps nginx as the spawned child, so Nginx's signals reach it. The pid file and
    // temp paths move into the scratch folder, so nothing outside it has to be writable.
    ASSERT_TRUE(replace_once(conf, "http {",
                             "daemon off;\npid " + d + "/nginx.pid;\nhttp {\n    access_log off;\n"
                             "    client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/px;\n"
                             "    fastcgi_temp_path " + d + "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " +
                             d + "/sc;\n"));
    write_file(dir.file("nginx.conf"), conf);
    Nginx front(nginx, d, dir.file("nginx.conf"));
    ASSERT_TRUE(wait_port(port)) << read_file(dir.file("error.log"));

    HttpClient via_nginx(port, "127.0.0.5"), direct(ports[0]);
    // Each route must give the same status, content type and body through nginx as straight from
    // one instance. This covers a query-selected page, an unknown path answered through
    // error_page, and a GET of the feedback path.
    for (const std::string& path : {std::string(contract::kImpressionsPath), std::string(contract::kVisitPath),
                                   std::string(contract::kMoreSoftwarePath), std::string("/?a=1&gengduo"),
                                   std::string("/"), std::string("/no/such/page"),
                                   std::string(contract::kFeedbackPath)}) {
        SCOPED_TRACE(path);
        auto a = via_nginx.Get(path);
        auto b = direct.Get(path);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->status, b->status);
        EXPECT_EQ(a->get_header_value("Content-Type"), b->get_header_value("Content-Type"));
        EXPECT_TRUE(a->body == b->body) << "the bodies differ";
    }

    constexpr int kPosts = 20;
    for (int i = 0; i < kPosts; ++i)
        EXPECT_TRUE(has_marker(post_form(via_nginx, "user_post=via" + std::to_string(i)))) << i;
    std::map<std::string, int> stored;
    std::string error;
    auto store = take(open_pg_store(server.uri(db), {}), error);
    ASSERT_TRUE(store) << error;
    // Exactly 20 distinct bodies, each stored once, means nginx neither lost a post nor delivered
    // one twice.
    ASSERT_TRUE(ok(store->read({}, [&stored](const StoredMessage& m) { ++stored[m.body]; }), error)) << error;
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kPosts));
    for (const auto& [body, count] : stored) EXPECT_EQ(count, 1) << body;
    // Both instances took posts, and saw the client nginx named, not nginx.
    for (auto& site : sites) {
        EXPECT_TRUE(site->wait_stderr("127.0.0.5 \"POST /list/link/add_messages.asp\" 200")) << site->stderr_text();
    }
}

}  // namespace
}  // namespace qyx::site
