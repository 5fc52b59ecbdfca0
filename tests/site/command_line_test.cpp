// The maker's command line: GNU usage errors, --version and help per command,
// the man page beside them, and the times --since and --before take.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "site/cli/times.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

// Counts '\n' characters only, so "a\nb" gives 1.
std::size_t lines_of(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The local time zone for one test: China's, UTC+8 without summer time.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // The pointer getenv returns may not survive setenv, so the old value is copied first.
        if (const char* old = std::getenv("TZ")) old_ = old;
        // In the POSIX TZ form the sign is reversed: "CST-8" means eight hours ahead of UTC.
        setenv("TZ", tz, 1);
        // tzset makes the C time functions read the new TZ.
        tzset();
    }
    ~LocalZone() {
        if (old_.empty()) unsetenv("TZ");
        else setenv("TZ", old_.c_str(), 1);
        // Applies the restored zone so later tests see the original local time.
        tzset();
    }

private:
    std::string old_;
};

// Every usage error exits with 2, writes nothing to stdout, and writes two stderr lines: the
// program name and problem, then a Try line.
TEST(CommandLine, AUsageErrorIsOneLineAndAPointerToTheCommandsHelp) {
    const struct {
        std::vector<std::string> args;
        std::string problem;
        // When not empty it ends in a space. For example, "feedback " gives "Try 'qianyuxia-site
        // feedback --help'.".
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
        // The trace joins the first and last argument, for example "feedback extra".
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        // rfind at position 0 equal to 0 is a starts-with check.
        EXPECT_EQ(r.err.rfind("qianyuxia-site: " + c.problem, 0), 0u) << r.err;
        // Exactly two newline characters: the problem line and the Try line.
        EXPECT_EQ(lines_of(r.err), 2u) << r.err;
        EXPECT_NE(r.err.find("\nTry 'qianyuxia-site " + c.help + "--help'.\n"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, VersionAndHelpPerCommandGoToStdoutAndExitZero) {
    // The same version line is expected at the top level and after a command.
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
        // An empty command name means the top-level --help.
        auto r = run_site(*command ? std::vector<std::string>{command, "--help"} : std::vector<std::string>{"--help"});
        ASSERT_EQ(r.code, 0);
        if (*command) {
            // Each command appears in the man page as a ".B command" line.
            EXPECT_NE(man.find(std::string(".B ") + command + "\n"), std::string::npos) << command;
        }
        // Each "--" is extended over letters, digits and hyphens to take one option name. For
        // example, "--max-stored MIB" gives "--max-stored", looked up as "\-\-max\-stored".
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
    // A local wall time reads eight hours ahead, so its UTC second is 28800 smaller.
    constexpr std::int64_t kLocal = -8 * 3600;
    // 45000 is 12:30 in seconds (12*3600 + 30*60). An offset of -01:30 adds 5400, and 24:00 on
    // 2024-02-29 is the next midnight, kMarch1. Feb 29 exists in 2000 and 2024 but not in 1900 or
    // 2023.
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
        // The result is milliseconds, so expected seconds are scaled by 1000.
        const auto got = parse_date_time(c.text);
        if (c.seconds) {
            EXPECT_EQ(got, *c.seconds * 1000) << c.text;
        } else {
            // gtest streams the message only on failure, so *got is read only when a value came
            // back.
            EXPECT_FALSE(got) << c.text << " taken as " << *got;
        }
    }
    // What the csv and json listings print reads back as the same second.
    for (std::int64_t ms : {kMarch1 * 1000, std::int64_t{1781234567000}}) {
        // The %z offset (+0800 here) lets each printed time read back to the same millisecond
        // value.
        EXPECT_EQ(parse_date_time(local_time(ms, "%Y-%m-%dT%H:%M:%S%z")), ms);
    }
}

}  // namespace
}  // namespace qyx::site
