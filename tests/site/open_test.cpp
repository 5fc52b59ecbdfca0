// How the commands open a SQLite database: a read-only file read by a user
// who may not write it, a file of another program refused and left byte for
// byte, and "file:" URIs handed to SQLite without folders made for them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

// Serves `db`, takes one post with `body`, and ends as asked: SIGTERM (the
// log folded into the file) or SIGKILL (the -wal and -shm files left behind).
void serve_one_post(const std::string& db, const std::string& body, bool kill) {
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", db, "--no-access-log"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0) << site.stderr_text();
    HttpClient cli(port);
    ASSERT_TRUE(has_marker(post_form(cli, "user_name=n&user_post=" + body)));
    if (kill) {
        site.kill_hard();
        EXPECT_EQ(site.wait_exit(), 128 + SIGKILL);
    } else {
        site.send_signal(SIGTERM);
        EXPECT_EQ(site.wait_exit(), 0) << site.stderr_text();
    }
}

// The words that run the binary as a user who may only read: nobody, when we
// are root; ourselves otherwise (a 0444 file in a 0555 folder is read-only to us).
std::optional<std::vector<std::string>> as_a_reader() {
    if (geteuid() != 0) return std::vector<std::string>{};
    if (access("/usr/bin/setpriv", X_OK) == 0)
        return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    if (access("/usr/sbin/runuser", X_OK) == 0 || access("/sbin/runuser", X_OK) == 0)
        return std::vector<std::string>{"runuser", "-u", "nobody", "--"};
    return std::nullopt;
}

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OpeningTheDatabase, TheReadingCommandsReadAFileTheUserMayNotWrite) {
    const auto reader = as_a_reader();
    if (!reader) GTEST_SKIP() << "neither setpriv nor runuser: cannot run as a user who may only read";
    ScratchDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string out = dir.file("out");
    std::filesystem::create_directory(out);
    chmod(out.c_str(), 0777);
    // Shut down cleanly (a lone database file) and killed (its -wal and -shm left).
    for (bool killed : {false, true}) {
        const std::string ro = dir.file(killed ? "killed" : "clean");
        std::filesystem::create_directory(ro);
        const std::string db = ro + "/f.db";
        serve_one_post(db, killed ? "after-kill" : "after-stop", killed);
        const std::vector<std::string> files = folder_entries(ro);
        for (const std::string& f : files) chmod((ro + "/" + f).c_str(), 0444);
        chmod(ro.c_str(), 0555);
        const std::string bytes = read_file(db);

        auto listed = run_site({"feedback", "--db", db}, *reader);
        EXPECT_EQ(listed.code, 0) << listed.err;
        EXPECT_NE(listed.out.find(killed ? "after-kill" : "after-stop"), std::string::npos) << listed.out;
        auto stats = run_site({"stats", "--db", db}, *reader);
        EXPECT_EQ(stats.code, 0) << stats.err;
        auto counted = run_site({"prune", "--db", db, "--before", "2100-01-01", "--dry-run"}, *reader);
        EXPECT_EQ(counted.code, 0) << counted.err;
        EXPECT_NE(counted.out.find("would delete 1 "), std::string::npos) << counted.out;
        const std::string copy = out + (killed ? "/killed.db" : "/clean.db");
        auto backup = run_site({"backup", "--db", db, "--to", copy}, *reader);
        EXPECT_EQ(backup.code, 0) << backup.err;
        EXPECT_NE(run_site({"feedback", "--db", copy}).out.find(killed ? "after-kill" : "after-stop"),
                  std::string::npos);

        EXPECT_TRUE(read_file(db) == bytes);
        EXPECT_EQ(folder_entries(ro), files);
        chmod(ro.c_str(), 0755);  // for the clean-up, when we are not root
    }
}

TEST(OpeningTheDatabase, AFileOfAnotherProgramIsRefusedByEveryCommandAndLeftByteForByte) {
    ScratchDir dir;
    const std::string db = dir.file("other.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE accounts (who, balance); INSERT INTO accounts VALUES ('a', 1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    const std::string bytes = read_file(db);
    {
        SiteProcess site({"--listen", "127.0.0.1:0", "--db", db});
        EXPECT_EQ(site.wait_listening(), 0) << "served a database of something else";
        EXPECT_EQ(site.wait_exit(), 1);
        EXPECT_NE(site.stderr_text().find("something else"), std::string::npos) << site.stderr_text();
    }
    EXPECT_TRUE(read_file(db) == bytes) << "serve";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"feedback", "--db", db},
          {"stats", "--db", db},
          {"prune", "--db", db, "--before", "2030-01-01"},
          {"prune", "--db", db, "--before", "2030-01-01", "--dry-run"},
          {"backup", "--db", db, "--to", dir.file("b.db")}}) {
        auto r = run_site(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_NE(r.err.find("something else"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(db) == bytes) << args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.db")));

    // A missing or empty file is still the site's to make.
    write_file(dir.file("empty.db"), "");
    serve_one_post(dir.file("empty.db"), "into-empty", false);
    serve_one_post(dir.file("missing.db"), "into-missing", false);
    EXPECT_NE(run_site({"feedback", "--db", dir.file("empty.db")}).out.find("into-empty"), std::string::npos);
}

// Restores the working folder when it goes out of scope.
class InFolder {
public:
    explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

TEST(OpeningTheDatabase, AFileUriGoesToSqliteAndNoFolderIsMadeForIt) {
    ScratchDir dir;
    const std::string uri = "file:" + dir.file("f.db") + "?cache=private";
    serve_one_post(uri, "by-uri", false);
    EXPECT_TRUE(std::filesystem::exists(dir.file("f.db")));
    for (const std::string& db : {uri, dir.file("f.db")}) {
        auto r = run_site({"feedback", "--db", db});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("by-uri"), std::string::npos) << db;
    }
    {
        InFolder here(dir.path());
        SiteProcess site({"--listen", "127.0.0.1:0", "--db", "file:sub/f.db"});
        EXPECT_EQ(site.wait_listening(), 0) << "SQLite opens no file in a folder that is not there";
        EXPECT_EQ(site.wait_exit(), 1);
    }
    for (const std::string& name : folder_entries(dir.path()))
        EXPECT_EQ(name.rfind("f.db", 0), 0u) << "made for a URI: " << name;
}

}  // namespace
}  // namespace qyx::site
