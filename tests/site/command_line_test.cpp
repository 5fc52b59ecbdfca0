// The maker's command line: GNU usage errors, --version and help per command,
// the times --since and --before take, and the stats, prune and backup
// commands on a SQLite database.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "site/cli/times.h"
#include "site/store/sqlite/sqlite_store.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

std::size_t lines_of(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The local time zone for one test: China's, UTC+8 without summer time.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (old_.empty()) unsetenv("TZ");
        else setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};

TEST(CommandLine, AUsageErrorIsOneLineAndAPointerToTheCommandsHelp) {
    const struct {
        std::vector<std::string> args;
        std::string problem;
        std::string help;  // the command named in the Try line
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'", ""},
        {{"--db"}, "--db needs a value", ""},
        {{"--listen", "127.0.0.1:70000"}, "--listen wants HOST:PORT", ""},
        {{"frobnicate"}, "unknown command 'frobnicate'", ""},
        {{"feedback", "--listen", "x:1"}, "unknown option '--listen'", "feedback "},
        {{"feedback", "--since", "2026-02-30"}, "--since wants a real date", "feedback "},
        {{"feedback", "extra"}, "unexpected argument 'extra'", "feedback "},
        {{"stats", "--max-stored", "lots"}, "--max-stored wants MiB", "stats "},
        {{"prune", "--dry-run"}, "prune needs --before TIME", "prune "},
        {{"prune", "--before", "2026-13-01"}, "--before wants a real date", "prune "},
        {{"backup", "--db", "x.db"}, "backup needs --to FILE", "backup "},
        {{"render"}, "render needs --out DIR", "render "},
    };
    for (const auto& c : cases) {
        auto r = run_site(c.args);
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("qianyuxia-site: " + c.problem, 0), 0u) << r.err;
        EXPECT_EQ(lines_of(r.err), 2u) << r.err;
        EXPECT_NE(r.err.find("\nTry 'qianyuxia-site " + c.help + "--help'.\n"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, VersionAndHelpPerCommandGoToStdoutAndExitZero) {
    const std::string version = std::string("qianyuxia-site ") + QYX_PROJECT_VERSION + "\n";
    const struct {
        std::vector<std::string> args;
        std::string starts;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    } cases[] = {
        {{"--version"}, version, {}, {}},
        {{"feedback", "--version"}, version, {}, {}},
        {{"--help"}, "Usage: qianyuxia-site [OPTION]...\n",
         {"--listen HOST:PORT", "  feedback ", "  stats ", "  prune ", "  backup ", "  render "}, {}},
        {{"-h"}, "Usage: qianyuxia-site [OPTION]...\n", {}, {}},
        {{"feedback", "--help"}, "Usage: qianyuxia-site feedback ", {"--since TIME", "+08:00"}, {"--listen", "prune"}},
        {{"stats", "--help"}, "Usage: qianyuxia-site stats ", {"--max-stored MIB"}, {"--listen"}},
        {{"prune", "--help"}, "Usage: qianyuxia-site prune ", {"--before TIME", "--dry-run"}, {"--listen"}},
        {{"backup", "--help"}, "Usage: qianyuxia-site backup ", {"--to FILE", "--force"}, {"--listen"}},
        {{"render", "--help"}, "Usage: qianyuxia-site render ", {"--out DIR"}, {"--listen"}},
    };
    for (const auto& c : cases) {
        auto r = run_site(c.args);
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        for (const auto& h : c.holds) EXPECT_NE(r.out.find(h), std::string::npos) << h;
        for (const auto& l : c.lacks) EXPECT_EQ(r.out.find(l), std::string::npos) << l;
    }
}

// Every option a command's help names is in the man page, written as roff does.
TEST(CommandLine, TheManPageNamesEveryOptionOfEveryCommand) {
    const std::string man = read_file(QYX_MAN_PAGE);
    ASSERT_FALSE(man.empty());
    for (const char* command : {"", "feedback", "stats", "prune", "backup", "render"}) {
        auto r = run_site(*command ? std::vector<std::string>{command, "--help"} : std::vector<std::string>{"--help"});
        ASSERT_EQ(r.code, 0);
        if (*command) {
            EXPECT_NE(man.find(std::string(".B ") + command + "\n"), std::string::npos) << command;
        }
        for (std::size_t at = r.out.find("--"); at != std::string::npos; at = r.out.find("--", at + 2)) {
            std::size_t end = at + 2;
            while (end < r.out.size() && (std::isalnum(static_cast<unsigned char>(r.out[end])) || r.out[end] == '-')) ++end;
            std::string roff;
            for (char c : r.out.substr(at, end - at)) roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(man.find(roff), std::string::npos) << command << ": " << r.out.substr(at, end - at);
        }
    }
}

TEST(CommandLine, TimesAreIso8601AndImpossibleOnesAreRefused) {
    LocalZone china("CST-8");
    constexpr std::int64_t kMarch1 = 1709251200;  // 2024-03-01T00:00:00Z
    constexpr std::int64_t kLocal = -8 * 3600;
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"2024-03-01", kMarch1 + kLocal},
        {"2024-03-01 12:30", kMarch1 + 45000 + kLocal},
        {"2024-03-01T12:30:05", kMarch1 + 45005 + kLocal},
        {"2024-03-01T12:30:00Z", kMarch1 + 45000},
        {"2024-03-01T12:30:00+08:00", kMarch1 + 45000 - 8 * 3600},
        {"2024-03-01T12:30:00+0800", kMarch1 + 45000 - 8 * 3600},
        {"2024-03-01T12:30-01:30", kMarch1 + 45000 + 5400},
        {"2024-03-01 12:30:00 +0800", kMarch1 + 45000 - 8 * 3600},  // as the text listing prints it
        {"2024-02-29T24:00Z", kMarch1},                            // the end of the day
        {"2000-02-29", 951782400 + kLocal},
        {"2023-02-29", std::nullopt},
        {"1900-02-29", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2026-01-00", std::nullopt},
        {"2026-01-01T24:00:01", std::nullopt},
        {"2026-01-01T23:60", std::nullopt},
        {"2026-01-01T12:30:60", std::nullopt},
        {"2024-03-01T12:30:00+24:00", std::nullopt},
        {"2024-03-01T12:30:00+08", std::nullopt},
        {"2024-03-01Z", std::nullopt},
        {"2024-03-01T", std::nullopt},
        {"2024-03-01 12:30 ", std::nullopt},
        {"2024-3-1", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_date_time(c.text);
        if (c.seconds) {
            EXPECT_EQ(got, *c.seconds * 1000) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text << " taken as " << *got;
        }
    }
    // What the csv and json listings print reads back as the same second.
    for (std::int64_t ms : {kMarch1 * 1000, std::int64_t{1781234567000}}) {
        EXPECT_EQ(parse_date_time(local_time(ms, "%Y-%m-%dT%H:%M:%S%z")), ms);
    }
}

// Messages on known local days: two today, one two days ago, one long ago.
std::string db_with_messages(const ScratchDir& dir, const std::vector<std::int64_t>& days) {
    const std::string db = dir.file("f.db");
    std::string error;
    auto store = take(SqliteStore::open(db, StoreSettings{}), error);
    EXPECT_TRUE(store) << error;
    for (const NewMessage& m : {NewMessage{days[0] - 10LL * 86400000, "127.0.0.1", "a", std::string(999, 'x')},
                                NewMessage{days[4] + 3600000, "127.0.0.1", "b", std::string(2999, 'x')},
                                NewMessage{days[6] + 1, "127.0.0.1", "c", std::string(9999, 'x')},
                                NewMessage{days[6] + 2, "127.0.0.1", "", "d"}})
        EXPECT_EQ(outcome(store->add(m)), AddResult::Stored);
    return db;
}

TEST(CommandLine, StatsShowsTheSizeAgainstTheCeilingAndSevenDaysOfPosts) {
    ScratchDir dir;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::vector<std::int64_t> days = local_day_starts(now.count(), 7);
    ASSERT_EQ(days.size(), 8u);
    const std::string db = db_with_messages(dir, days);

    auto r = run_site({"stats", "--db", db, "--max-stored", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string want = "messages  4\nstored    13.7 KiB of 1 MiB (1.3%)\n";
    want += "oldest    " + local_time(days[0] - 10LL * 86400000, "%Y-%m-%d %H:%M:%S %z") + "\n";
    want += "newest    " + local_time(days[6] + 2, "%Y-%m-%d %H:%M:%S %z") + "\n";
    want += "posts per day, last 7 days\n";
    const int per_day[] = {0, 0, 0, 0, 1, 0, 2};
    for (int i = 0; i < 7; ++i) want += "  " + local_time(days[i], "%Y-%m-%d %a") + "  " + std::to_string(per_day[i]) + "\n";
    EXPECT_EQ(r.out, want);

    auto uncapped = run_site({"stats", "--db", db, "--max-stored", "0"});
    EXPECT_NE(uncapped.out.find("stored    13.7 KiB (no ceiling)\n"), std::string::npos) << uncapped.out;
    auto missing = run_site({"stats", "--db", dir.file("none.db")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));
}

// The site keeps serving while another process prunes: the room is there for
// the next post at once, without a restart.
TEST(CommandLine, PruneFromAnotherProcessFreesTheCeilingOfARunningSite) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    SiteProcess site({"--listen", "127.0.0.1:0", "--db", db, "--max-stored", "1", "--post-limit", "off",
                      "--no-access-log"});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);
    HttpClient cli(port);
    const std::string body = "user_post=" + std::string(4096, 'm');
    int stored = 0;
    HttpResult last;
    for (int i = 0; i < 300; ++i) {
        last = post_form(cli, body);
        ASSERT_TRUE(last);
        if (!has_marker(last)) break;
        ++stored;
    }
    ASSERT_EQ(last->status, 507);
    ASSERT_EQ(stored, 256);

    const std::string before = local_time(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() + 60000,
        "%Y-%m-%dT%H:%M:%S%z");
    auto dry = run_site({"prune", "--db", db, "--before", before, "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out.rfind("would delete 256 messages received before ", 0), 0u) << dry.out;
    EXPECT_EQ(post_form(cli, body)->status, 507);  // a dry run deletes nothing

    auto pruned = run_site({"prune", "--db", db, "--before", before});
    ASSERT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_EQ(pruned.out.rfind("deleted 256 messages received before ", 0), 0u) << pruned.out;
    EXPECT_TRUE(has_marker(post_form(cli, body)));
    auto stats = run_site({"stats", "--db", db});
    EXPECT_EQ(stats.out.rfind("messages  1\nstored    4.0 KiB of 512 MiB (0.0%)\n", 0), 0u) << stats.out;
    auto again = run_site({"prune", "--db", db, "--before", "2000-01-01"});
    EXPECT_EQ(again.out.rfind("deleted 0 messages", 0), 0u) << again.out;
}

TEST(CommandLine, BackupKeepsAnExistingFileUnlessForcedAndNamesAMissingFolder) {
    ScratchDir dir;
    const std::string db = dir.file("f.db");
    {
        std::string error;
        auto store = take(SqliteStore::open(db, StoreSettings{}), error);
        ASSERT_TRUE(store) << error;
        ASSERT_EQ(outcome(store->add({1000, "127.0.0.1", "n", "kept"})), AddResult::Stored);
    }
    const std::string copy = dir.file("copy.db");
    write_file(copy, "precious");
    const struct {
        std::vector<std::string> extra;
        std::string to;
        int code;
        std::string says;
    } cases[] = {
        {{}, copy, 1, copy + ": exists already (--force replaces it)"},
        {{}, dir.file("no/such/copy.db"), 1, "no folder " + dir.file("no/such") + " for the backup"},
        {{}, dir.path(), 1, "a folder, not a file"},
        {{"--force"}, dir.file("no/copy.db"), 1, "no folder " + dir.file("no")},
        {{"--force"}, copy, 0, "backup written to " + copy},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"backup", "--db", db, "--to", c.to};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.to);
        auto r = run_site(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(c.to + ".partial"));
        if (c.code != 0 && c.to == copy) {
            EXPECT_EQ(read_file(copy), "precious");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
    const auto rows = read_stored(copy);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
}

}  // namespace
}  // namespace qyx::site
