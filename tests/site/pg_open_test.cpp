// How the site and its commands open a PostgreSQL database: down at the
// start (pages served, posts refused until it is up), a start that can never
// work (wrong password, no such database), and a role that may only read.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/contract.h"
#include "pg_fixture.h"
#include "site/store/pg/store.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::vector<std::string> stored_bodies(const std::string& uri) {
    std::vector<std::string> bodies;
    std::string error;
    auto store = take(open_pg_store(uri, {}, OpenMode::Read), error);
    EXPECT_TRUE(store) << error;
    if (store) {
        EXPECT_TRUE(ok(store->read({}, [&](const StoredMessage& m) { bodies.push_back(m.body); }), error)) << error;
    }
    return bodies;
}

TEST(PgOpening, ADatabaseDownAtTheStartServesPagesAndTakesPostsOnceItIsUp) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    ASSERT_TRUE(server.stop()) << server.why();
    SiteProcess site({"--db", server.uri(db), "--listen", "127.0.0.1:0", "--post-limit", "off", "--no-access-log"});
    const int port = site.wait_listening();
    if (port <= 0) server.start();
    ASSERT_GT(port, 0) << site.stderr_text();
    EXPECT_TRUE(site.wait_stderr("not reachable yet")) << site.stderr_text();

    HttpClient cli(port);
    auto page = cli.Get(contract::kImpressionsPath);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto refused = post_form(cli, "user_post=while-down");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_FALSE(has_marker(refused));
    EXPECT_NE(refused->get_header_value("Retry-After"), "");

    ASSERT_TRUE(server.start()) << server.why();
    bool accepted = false;
    for (int i = 0; i < 100 && !accepted; ++i) {  // within ten seconds, without a restart
        accepted = has_marker(post_form(cli, "user_post=once-up"));
        if (!accepted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(accepted) << site.stderr_text();
    EXPECT_TRUE(site.wait_stderr("posts are taken")) << site.stderr_text();
    EXPECT_EQ(stored_bodies(server.uri(db)), std::vector<std::string>{"once-up"});
}

TEST(PgOpening, AWrongPasswordOrAMissingDatabaseStopsTheStart) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    unsetenv("PGPASSFILE");
    const struct {
        std::string uri;
        std::string says;
    } cases[] = {
        {"postgresql://postgres:not-the-password@127.0.0.1:" + std::to_string(server.port()) + "/" + db,
         "password authentication failed"},
        {server.uri("no_such_database"), "does not exist"},
    };
    for (const auto& c : cases) {
        SiteProcess site({"--db", c.uri, "--listen", "127.0.0.1:0"});
        EXPECT_EQ(site.wait_listening(), 0) << c.says;
        EXPECT_EQ(site.wait_exit(), 1) << c.says;
        EXPECT_NE(site.stderr_text().find(c.says), std::string::npos) << site.stderr_text();
        EXPECT_EQ(site.stderr_text().find("not-the-password"), std::string::npos) << site.stderr_text();
    }
}

TEST(PgOpening, ARoleThatMayOnlySelectWillDoForTheCommandsButCannotServe) {
    PgServer& server = shared_pg_server();
    QYX_REQUIRE_PG(server);
    const std::string db = server.create_database();
    ASSERT_FALSE(db.empty()) << server.why();
    std::string error;
    // Tables of other programs are normal in a shared database.
    ASSERT_TRUE(server.exec(db, "CREATE TABLE accounts (who text)", error)) << error;
    // Before the site has run, the commands find nothing, and make nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"feedback", "--db", server.uri(db)},
          {"backup", "--db", server.uri(db), "--to", server.folder() + "/none.dump"}}) {
        auto r = run_site(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_NE(r.err.find("has the site run"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(server.exec(db,
                            "DO $$ BEGIN IF to_regclass('feedback_schema') IS NOT NULL THEN"
                            " RAISE 'a command made the schema'; END IF; END $$",
                            error))
        << error;
    {
        SiteProcess site({"--db", server.uri(db), "--listen", "127.0.0.1:0"});
        const int port = site.wait_listening();
        ASSERT_GT(port, 0) << site.stderr_text();
        HttpClient cli(port);
        ASSERT_TRUE(has_marker(post_form(cli, "user_name=n&user_post=kept")));
    }
    // A login role that may select everything, and whatever `grant` adds;
    // the URI that logs in as it (empty when the role could not be made).
    const auto role_uri = [&](const std::string& role, const std::string& grant) {
        if (!server.exec(db,
                         "CREATE ROLE " + role + " LOGIN;"
                         " GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role + ";" + grant + " TO " + role,
                         error))
            return std::string();
        std::string uri = server.uri(db);
        return uri.replace(uri.find("user=postgres"), 13, "user=" + role);
    };
    const std::string reader = role_uri("reader_" + db, " GRANT SELECT ON ALL SEQUENCES IN SCHEMA public");
    ASSERT_FALSE(reader.empty()) << error;

    auto listed = run_site({"feedback", "--db", reader});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("kept"), std::string::npos) << listed.out;
    ScratchDir dir;
    auto backup = run_site({"backup", "--db", reader, "--to", dir.file("f.dump")});
    EXPECT_EQ(backup.code, 0) << backup.err;
    EXPECT_EQ(read_file(dir.file("f.dump")).substr(0, 5), "PGDMP");

    // Serving with it would start and then refuse every post: it does not
    // start. Nor with a role that may add a message but not move the total.
    const std::string inserting = role_uri("inserter_" + db, " GRANT INSERT ON feedback_message");
    ASSERT_FALSE(inserting.empty()) << error;
    for (const std::string& uri : {reader, inserting}) {
        SiteProcess serving({"--db", uri, "--listen", "127.0.0.1:0"});
        EXPECT_EQ(serving.wait_exit(), 1) << uri;
        EXPECT_NE(serving.stderr_text().find("may not store posts"), std::string::npos) << serving.stderr_text();
    }
}

}  // namespace
}  // namespace qyx::site
