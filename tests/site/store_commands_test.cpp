// The maker's commands on each kind of store, with the site running on it:
// a backup taken while posts go on, the feedback listing, stats, and prune
// freeing the ceiling of a running site. The PostgreSQL database is named
// with its password in the URI; no output shows it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "site/cli/options.h"
#include "site/cli/times.h"
#include "site/store/message_store.h"
#include "store_backends.h"

namespace qyx::site {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Runs the maker's commands (backup, feedback, stats and prune) through run_site against each kind
// of store, often while a site started with SiteProcess posts to the same database over
// HttpClient. Stores are opened directly only to seed rows or to check results. open records a
// failed open as a test failure and returns null. read_all opens a new store on each call, so it
// reads whatever the database holds at that moment. expect_no_secret checks that an output never
// contains backend_->secret(); an empty secret skips the check, because every text contains the
// empty string.
class StoreCommands : public OnEachStore {
protected:
    std::unique_ptr<MessageStore> open(const std::string& db) {
        std::string error;
        auto store = take(open_store(db, {}), error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    std::vector<StoredMessage> read_all(const std::string& db) {
        std::vector<StoredMessage> rows;
        std::string error;
        if (auto store = open(db)) {
            EXPECT_TRUE(ok(store->read({}, [&rows](const StoredMessage& m) { rows.push_back(m); }), error)) << error;
        }
        return rows;
    }
    void expect_no_secret(const std::string& text) {
        const std::string secret = backend_->secret();
        if (!secret.empty()) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
};

TEST_P(StoreCommands, BackupWhilePostsGoOnHoldsEverythingAcknowledgedBefore) {
    const std::string db = backend_->db();
    // Listening on port 0 lets the system choose a free port, which wait_listening returns; the
    // post limit is turned off so the steady posting is not held back by it.
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", db, "--no-access-log", "--post-limit", "off"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0) << site.stderr_text();

    std::mutex mutex;
    std::set<std::string> acked;
    std::atomic<bool> done{false};
    std::vector<std::thread> posters;
    for (int c = 0; c < 4; ++c)
        posters.emplace_back([&, c] {
            HttpClient cli(port);
            // done is atomic because the main thread sets it while the posters read it.
            for (int i = 0; !done; ++i) {
                const std::string text = "c" + std::to_string(c) + "n" + std::to_string(i);
                // A post counts as acknowledged only when the reply carries the marker, and only
                // those posts go into acked, under the mutex shared with the main thread.
                if (has_marker(post_form(cli, "user_name=%BA%C3&user_post=" + text))) {
                    std::lock_guard lock(mutex);
                    acked.insert(text);
                }
            }
        });
    std::set<std::string> before;
    // Waits up to 30 seconds for 200 acknowledged posts and then copies acked as it stands, so
    // every post in before was acknowledged before the backup started.
    for (const auto give_up = Clock::now() + std::chrono::seconds(30); Clock::now() < give_up;) {
        {
            std::lock_guard lock(mutex);
            if (acked.size() >= 200) {
                before = acked;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string copy = backend_->file("copy");
    // If the posts never got going the backup is skipped, but done is still set and the posters
    // joined before anything is asserted, so no thread outlives the test.
    auto r = before.empty() ? RunResult{} : run_site({"backup", "--db", db, "--to", copy});
    done = true;
    for (auto& t : posters) t.join();
    ASSERT_FALSE(before.empty()) << "the posts did not get going: " << site.stderr_text();
    ASSERT_EQ(r.code, 0) << r.err;
    // No temporary file, under either suffix, may remain after a successful backup.
    EXPECT_FALSE(std::filesystem::exists(copy + ".part"));
    EXPECT_FALSE(std::filesystem::exists(copy + ".partial"));
    const std::string magic = backend_->backup_magic();
    // The copy must begin with the backend's own file signature.
    EXPECT_EQ(read_file(copy).substr(0, magic.size()), magic);
    for (const std::string& text : {r.out, r.err, site.stderr_text()}) expect_no_secret(text);

    std::string error;
    const std::string restored = backend_->restore(copy, error);
    ASSERT_FALSE(restored.empty()) << error;
    std::map<std::string, int> original;
    for (const StoredMessage& m : read_all(db)) ++original[m.body];
    std::map<std::string, int> in_copy;
    for (const StoredMessage& m : read_all(restored)) {
        ++in_copy[m.body];
        EXPECT_EQ(m.name, "\xBA\xC3") << m.body;
        // Every row in the copy must also be in the live database exactly once.
        EXPECT_EQ(original[m.body], 1) << m.body << " is not in the database once";
    }
    // Each post acknowledged before the backup is in the copy exactly once; posts acknowledged
    // later may or may not be there.
    for (const auto& text : before) EXPECT_EQ(in_copy[text], 1) << text;
    for (const auto& [text, count] : in_copy) EXPECT_EQ(count, 1) << text;

    // The copy is a store in its own right: its stored size came along with its rows.
    auto store = open(restored);
    ASSERT_TRUE(store);
    EXPECT_EQ(outcome(store->add({1, "127.0.0.1", "n", "after restore"})), AddResult::Stored);
}

TEST_P(StoreCommands, FeedbackListsTextCsvAndJsonSinceAGivenTime) {
    const std::string db = backend_->db();
    {
        auto store = open(db);
        ASSERT_TRUE(store);
        ASSERT_EQ(outcome(store->add({parse_date_time("2024-01-15").value(), "127.0.0.2", "old", "january"})),
                  AddResult::Stored);
        ASSERT_EQ(outcome(store->add({parse_date_time("2024-03-01 12:30").value(), "127.0.0.3", "\xBA\xC3",
                                      "say \"hi\",\r\nthen\x1B[2J\\"})),
                  AddResult::Stored);
    }
    // Each case gives the extra arguments, the texts the output must hold and the texts it must
    // lack.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    } cases[] = {
        {{"--since", "2024-02-01"}, {"#2  2024-03-01 12:30:00", "  好\n    say \"hi\",\n    then\xEF\xBF\xBD[2J\\"}, {"january"}},
        {{"--since", "2024-03-01T12:30:01"}, {"no messages yet"}, {"january"}},
        // What the csv listing prints, given back.
        {{"--since", local_time(parse_date_time("2024-03-01 12:30").value(), "%Y-%m-%dT%H:%M:%S%z")},
         {"#2 "}, {"january"}},
        {{"--format", "csv"},
         {"id,received,peer,name,message\r\n",
          "2,2024-03-01T12:30:00", ",\"127.0.0.3\",\"好\",\"say \"\"hi\"\",\r\nthen\xEF\xBF\xBD[2J\\\"\r\n",
          "1,2024-01-15T00:00:00"},
         {"\x1B"}},
        {{"--format", "json", "--since", "2024-03-01 12:30"},
         {"[\n{\"id\":2,", "\"name\":\"好\",\"message\":\"say \\\"hi\\\",\\r\\nthen\\u001b[2J\\\\\"}\n]\n"},
         {"january", "\x1B"}},
        {{"--format", "json", "--since", "2030-01-01"}, {"[]\n"}, {"id"}},
        {{"--limit", "1"}, {"#2 "}, {"#1 "}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"feedback", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // args[3] and args[4] are the first two extra arguments, and every case has at least two,
        // which is enough to tell the cases apart.
        SCOPED_TRACE(args[3] + " " + args[4]);
        auto r = run_site(args);
        EXPECT_EQ(r.code, 0) << r.err;
        for (const auto& h : c.holds) EXPECT_NE(r.out.find(h), std::string::npos) << h << "\n--- in ---\n" << r.out;
        for (const auto& l : c.lacks) EXPECT_EQ(r.out.find(l), std::string::npos) << l;
        expect_no_secret(r.out);
        expect_no_secret(r.err);
    }

    // Posts through the site come first in the listing, newest first.
    {
        // A site on the same database posts two more messages, which must be listed before the
        // seeded rows.
        SiteProcess site({"--db", db, "--listen", "127.0.0.1:0"});
        const int port = site.wait_listening();
        ASSERT_GT(port, 0) << site.stderr_text();
        HttpClient cli(port);
        ASSERT_TRUE(has_marker(post_form(cli, "user_name=%BA%C3&user_post=first")));
        ASSERT_TRUE(has_marker(post_form(cli, "user_name=b&user_post=%C1%F4%D1%D4")));
        // The site's startup line names the database the way shown_as gives it, and it must not
        // contain the secret.
        EXPECT_TRUE(site.wait_stderr("feedback in " + backend_->shown_as())) << site.stderr_text();
        expect_no_secret(site.stderr_text());
    }
    auto listed = run_site({"feedback", "--db", db});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // The percent-encoded form bytes come out in the listing as the text shown, each message under
    // its name and indented.
    const std::size_t second = listed.out.find("b\n    留言\n");
    const std::size_t first = listed.out.find("好\n    first\n");
    ASSERT_NE(second, std::string::npos) << listed.out;
    ASSERT_NE(first, std::string::npos) << listed.out;
    // Newest first: the second post, then the first, then the seeded #2.
    EXPECT_LT(second, first);
    EXPECT_LT(first, listed.out.find("#2 ")) << listed.out;
    expect_no_secret(listed.out);
    expect_no_secret(listed.err);
}

// Milliseconds now, and a time as the csv listing prints it.
std::int64_t now_ms() {
    // Uses the system clock rather than steady_clock because message times are compared with
    // calendar days.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
// Formats a time with its UTC offset, the same form the csv listing prints.
std::string iso(std::int64_t ms) { return local_time(ms, "%Y-%m-%dT%H:%M:%S%z"); }

TEST_P(StoreCommands, StatsShowsTheSizeAgainstTheCeilingAndSevenDaysOfPosts) {
    const std::string db = backend_->db();
    // Eight boundaries enclose seven day spans, with days[6] the start of today as the seeding
    // below uses it.
    const std::vector<std::int64_t> days = local_day_starts(now_ms(), 7);
    ASSERT_EQ(days.size(), 8u);
    // Two today, one two days ago, one long before the seven days.
    {
        auto store = open(db);
        ASSERT_TRUE(store);
        for (const NewMessage& m : {NewMessage{days[0] - 10LL * 86400000, "127.0.0.1", "a", std::string(999, 'x')},
                                    NewMessage{days[4] + 3600000, "127.0.0.1", "b", std::string(2999, 'x')},
                                    NewMessage{days[6] + 1, "127.0.0.1", "c", std::string(9999, 'x')},
                                    NewMessage{days[6] + 2, "127.0.0.1", "", "d"}})
            ASSERT_EQ(outcome(store->add(m)), AddResult::Stored);
    }
    auto r = run_site({"stats", "--db", db, "--max-stored", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Stored bytes are 1+999, 1+2999, 1+9999 and 0+1 = 14001, or 13.7 KiB; against a 1 MiB ceiling
    // that is 14001/1048576 ≈ 1.3%.
    std::string want = "messages  4\nstored    13.7 KiB of 1 MiB (1.3%)\n";
    want += "oldest    " + local_time(days[0] - 10LL * 86400000, "%Y-%m-%d %H:%M:%S %z") + "\n";
    want += "newest    " + local_time(days[6] + 2, "%Y-%m-%d %H:%M:%S %z") + "\n";
    want += "posts per day, last 7 days\n";
    // The message ten days before days[0] falls outside the window, so only day 4 and day 6 have
    // posts.
    const int per_day[] = {0, 0, 0, 0, 1, 0, 2};
    for (int i = 0; i < 7; ++i) want += "  " + local_time(days[i], "%Y-%m-%d %a") + "  " + std::to_string(per_day[i]) + "\n";
    EXPECT_EQ(r.out, want);
    // --max-stored 0 prints the size without a ceiling.
    auto uncapped = run_site({"stats", "--db", db, "--max-stored", "0"});
    EXPECT_NE(uncapped.out.find("stored    13.7 KiB (no ceiling)\n"), std::string::npos) << uncapped.out;
    for (const std::string& text : {r.out, r.err, uncapped.err}) expect_no_secret(text);
}

// The site keeps serving while another process prunes: the room is there for
// the next post at once, without a restart.
TEST_P(StoreCommands, PruneFromAnotherProcessFreesTheCeilingOfARunningSite) {
    const std::string db = backend_->db();
    // --max-stored 1 means 1 MiB, as the stats output shows.
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", db, "--max-stored", "1", "--post-limit", "off",
                      "--no-access-log"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0) << site.stderr_text();
    HttpClient cli(port);
    const std::string body = "user_post=" + std::string(4096, 'm');
    int stored = 0;
    HttpResult last;
    // Posts 4096-byte bodies with no name until a reply lacks the marker; 300 tries are more than
    // enough.
    for (int i = 0; i < 300; ++i) {
        last = post_form(cli, body);
        ASSERT_TRUE(last);
        if (!has_marker(last)) break;
        ++stored;
    }
    ASSERT_EQ(last->status, 507);
    // 1048576 / 4096 = 256 messages fit exactly, and the 257th is answered with status 507.
    ASSERT_EQ(stored, 256);  // 1 MiB of 4 KiB messages

    // A cut one minute in the future covers every message posted so far.
    const std::string before = iso(now_ms() + 60000);
    auto dry = run_site({"prune", "--db", db, "--before", before, "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out.rfind("would delete 256 messages received before ", 0), 0u) << dry.out;
    EXPECT_EQ(post_form(cli, body)->status, 507);  // a dry run deletes nothing

    auto pruned = run_site({"prune", "--db", db, "--before", before});
    ASSERT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_EQ(pruned.out.rfind("deleted 256 messages received before ", 0), 0u) << pruned.out;
    // The next post is stored without restarting the site.
    EXPECT_TRUE(has_marker(post_form(cli, body)));
    auto stats = run_site({"stats", "--db", db, "--max-stored", "1"});
    // The one message left is 4096 bytes, which is 4.0 KiB and 0.4% of 1 MiB.
    EXPECT_EQ(stats.out.rfind("messages  1\nstored    4.0 KiB of 1 MiB (0.4%)\n", 0), 0u) << stats.out;
    // A cut before any post deletes nothing and reports 0.
    auto again = run_site({"prune", "--db", db, "--before", "2000-01-01"});
    EXPECT_EQ(again.out.rfind("deleted 0 messages", 0), 0u) << again.out;
    for (const std::string& text : {dry.err, pruned.err, site.stderr_text()}) expect_no_secret(text);
}

TEST_P(StoreCommands, BackupKeepsAnExistingFileUnlessForcedAndNamesAMissingFolder) {
    const std::string db = backend_->db();
    {
        auto store = open(db);
        ASSERT_TRUE(store);
        ASSERT_EQ(outcome(store->add({1000, "127.0.0.1", "n", "kept"})), AddResult::Stored);
    }
    const std::string copy = backend_->file("copy");
    // The copy starts with known content, so a refused backup can be shown to have left it
    // untouched.
    write_file(copy, "precious");
    const std::string folder = backend_->file("folder");
    std::filesystem::create_directories(folder);
    const struct {
        std::vector<std::string> extra;
        std::string to;
        int code;
        std::string says;
    } cases[] = {
        {{}, copy, 1, copy + ": exists already (--force replaces it)"},
        {{}, backend_->file("no/such/copy"), 1, "no folder " + backend_->file("no/such") + " for the backup"},
        {{}, folder, 1, "a folder, not a file"},
        {{"--force"}, backend_->file("no/copy"), 1, "no folder " + backend_->file("no") + " "},
        {{"--force"}, copy, 0, "backup written to " + copy},
    };
    // In order, the cases are: an existing file without --force is refused; a missing parent
    // folder is named by its path; a folder as the target is refused; --force does not create
    // missing folders; and --force replaces the existing file.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"backup", "--db", db, "--to", c.to};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.to);
        auto r = run_site(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(c.to + ".partial"));
        EXPECT_FALSE(std::filesystem::exists(c.to + ".part"));
        // Only the copy target has earlier content to compare against.
        if (c.code != 0 && c.to == copy) {
            EXPECT_EQ(read_file(copy), "precious");
        }
        expect_no_secret(r.err);
    }
    // No case may have created the missing folder.
    EXPECT_FALSE(std::filesystem::exists(backend_->file("no")));
    std::string error;
    // The forced backup replaced the placeholder text with a real copy that holds the one row.
    const std::string restored = backend_->restore(copy, error);
    ASSERT_FALSE(restored.empty()) << error;
    const auto rows = read_all(restored);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
}

QYX_ON_EACH_STORE(StoreCommands);

}  // namespace
}  // namespace qyx::site
