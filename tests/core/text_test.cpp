/*
 * Tests the GBK text and byte-block helpers against their stated rules: absent versus
 * present-empty text, clamped cuts and replacements, 1-based searches that step over two-byte
 * characters, case folding and comparison, character codes, number writing and reading, full-width
 * mapping and the GBK literals. The fast search is also checked against reference_find over
 * thousands of random inputs. A death test caps the address space and expects a one-gibibyte
 * request to end in the fatal hook, with the byte count in the message.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/gbk_literals.h"
#include "core/contract.h"
#include "gbk.h"
#include "reference_find.h"

namespace qyx {
namespace {

using test::gbk;
using test::gbk_bytes;

TEST(TextModel, AbsentAndPresentEmptyAreReadAlike) {
    const Text absent;
    const Text empty = Text::present_empty();
    EXPECT_TRUE(absent.absent());
    EXPECT_FALSE(empty.absent());
    EXPECT_EQ(absent.c_str(), nullptr);
    ASSERT_NE(empty.c_str(), nullptr);
    // Equality, length, search, comparison and to_int all read absent and present-empty alike.
    EXPECT_TRUE(text_equal(absent, empty));
    EXPECT_EQ(text_length(absent), 0);
    EXPECT_EQ(find_text(empty, "a"), -1);
    EXPECT_EQ(find_text(absent, "a"), -1);
    EXPECT_EQ(compare_text(absent, empty, true), 0);
    EXPECT_EQ(to_int(absent), 0);
}

TEST(TextModel, BuildingFromBytesStopsAtTheFirstZero) {
    const Text t = Text::from_bytes(std::string("ab\0cd", 5));
    EXPECT_EQ(t.str(), "ab");
    EXPECT_EQ(bytes_to_text(ByteBlock::from_bytes(std::string("\x41\x42\x00\x43", 4))).str(), "AB");
    // An absent block gives an empty text.
    EXPECT_TRUE(bytes_to_text(ByteBlock()).empty());
    // A zero in the first byte leaves nothing, which reads as absent rather than present-empty.
    EXPECT_TRUE(bytes_to_text(ByteBlock::from_bytes(std::string("\0x", 2))).absent());
}

TEST(TextModel, ResultsDoNotAliasTheirInputs) {
    Text source = "abc";
    Text copy = copy_text(source);
    source = "zzz";
    EXPECT_EQ(copy.str(), "abc");
    // Copying a present-empty text keeps the empty-is-absent rule and yields absent.
    EXPECT_TRUE(copy_text(Text::present_empty()).absent());
}

// Empty results are absent, except text_concat which always gives a present text.
TEST(TextModel, EmptyResultsAreAbsentButConcatIsPresent) {
    EXPECT_TRUE(text_left("abc", 0).absent());
    EXPECT_TRUE(text_mid("abc", 9, 1).absent());
    EXPECT_TRUE(replace_text_at("ab", 1, 2).absent());
    EXPECT_TRUE(to_upper(Text::present_empty()).absent());
    EXPECT_TRUE(blank_text(0).absent());
    const Text joined = text_concat(Text(), Text());
    EXPECT_FALSE(joined.absent());
    EXPECT_TRUE(joined.empty());
    // Absent and present-empty parts add nothing to the join.
    EXPECT_EQ(text_concat("a", Text(), "b", Text::present_empty(), "c").str(), "abc");
}

struct CutCase {
    const char* what;
    Text got;
    const char* want;
};

TEST(TextCuts, ClampAsStated) {
    // text_mid is 1-based: a start of 0 or below yields nothing rather than the front, and a count
    // past the end stops at the last byte, so (5, 10) on six bytes gives "ef".
    const std::vector<CutCase> cases = {
        {"mid from 0", text_mid("abcdef", 0, 3), ""},
        {"mid runs past end", text_mid("abcdef", 5, 10), "ef"},
        {"mid past end", text_mid("abcdef", 7, 1), ""},
        {"mid negative count", text_mid("abcdef", 1, -2), ""},
        {"mid middle", text_mid("abcdef", 2, 3), "bcd"},
        {"mid huge count", text_mid("abcdef", 3, INT_MAX), "cdef"},
        {"mid negative start", text_mid("abcdef", -5, 10), ""},
        {"left longer", text_left("abc", 7), "abc"},
        {"left zero", text_left("abc", 0), ""},
        {"left negative", text_left("abc", -1), ""},
        {"left some", text_left("abc", 2), "ab"},
        {"right longer", text_right("abc", 5), "abc"},
        {"right some", text_right("abc", 2), "bc"},
        {"right zero", text_right("abc", 0), ""},
        {"left of absent", text_left(Text(), 3), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.str(), c.want) << c.what;
}

struct FindCase {
    const char* what;
    std::string text;
    std::string wanted;
    // nullopt leaves the start at the search function's default.
    std::optional<std::int32_t> start;
    bool ignore_case;
    bool reverse;
    std::int32_t want;
};

TEST(TextSearch, FindsByTheRules) {
    const std::string url = "http://srv:8080/a/b";
    const std::vector<FindCase> cases = {
        {"forward", "abcabc", "c", std::nullopt, false, false, 3},
        {"reverse", "abcabc", "c", std::nullopt, false, true, 6},
        {"missing forward", "abcabc", "x", std::nullopt, false, false, -1},
        {"missing reverse", "abcabc", "x", std::nullopt, false, true, -1},
        {"empty text", "", "a", std::nullopt, false, false, -1},
        {"empty text reverse", "", "a", std::nullopt, false, true, -1},
        {"start 0 is from 1", "abcabc", "a", 0, false, false, 1},
        {"start -1 is from 1", "abcabc", "a", -1, false, false, 1},
        {"start past end", "abcabc", "a", 7, false, false, -1},
        {"start inside", "abcabc", "a", 2, false, false, 4},
        {"start at last byte", "abcabc", "c", 6, false, false, 6},
        {"slash after host", url, "/", 8, false, false, 16},
        {"no slash after host", "http://srv", "/", 8, false, false, -1},
        {"reverse before start", "abcabc", "c", 6, false, true, 3},
        {"reverse wholly before start", "abcabc", "bc", 6, false, true, 2},
        {"reverse start 1 is empty", "abcabc", "a", 1, false, true, -1},
        {"reverse start beyond end", "abcabc", "c", 100, false, true, 6},
        {"reverse overlapping", "aaaa", "aa", std::nullopt, false, true, 3},
        {"empty wanted", "abc", "", std::nullopt, false, false, 1},
        {"empty wanted reverse", "abc", "", std::nullopt, false, true, 1},
        {"empty wanted empty region", "abc", "", 4, false, false, -1},
        {"wanted longer than text", "ab", "abc", std::nullopt, false, false, -1},
        {"ignore case", "xxACCEPT: yy", "Accept: ", std::nullopt, true, false, 3},
        {"case kept", "xxACCEPT: yy", "Accept: ", std::nullopt, false, false, -1},
    };
    for (const auto& c : cases) {
        const Text text = Text::from_bytes(c.text), wanted = Text::from_bytes(c.wanted);
        const std::int32_t got = c.reverse ? find_text_reverse(text, wanted, c.start, c.ignore_case)
                                           : find_text(text, wanted, c.start, c.ignore_case);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(TextSearch, StepsOverTwoByteCharacters) {
    // 丄 is 81 41: its trail byte is an 'A' that must not be found.
    const Text t = Text::from_bytes("\x81\x41\x41");
    // Stepping from byte 1 jumps over 81 41 to byte 3, so the 'A' at byte 2 is never a candidate.
    EXPECT_EQ(find_text(t, "A"), 3);
    EXPECT_EQ(find_text_reverse(t, "A"), 3);
    // 碅 (B4 41) is found in 碼 (B4 61) only when case is ignored, trail byte included.
    const Text ma = Text::from_bytes("\xB4\x61");
    const Text ma_upper = Text::from_bytes("\xB4\x41");
    EXPECT_EQ(find_text(ma, ma_upper, std::nullopt, true), 1);
    EXPECT_EQ(find_text(ma, ma_upper, std::nullopt, false), -1);
    // A lead byte that ends the text ends the scan; wanted may end inside a character.
    EXPECT_EQ(find_text(Text::from_bytes("a\xB4"), Text::from_bytes("\xB4")), 2);
    EXPECT_EQ(find_text(Text::from_bytes("\xD6\xD0x"), Text::from_bytes("\xD6")), 1);
    // From a start inside a character, candidates count from the region's first byte.
    EXPECT_EQ(find_text(Text::from_bytes("\x81\x41\x41"), "A", 2), 2);
    // The markers of the page are found among GBK text.
    const Text page = gbk("好友<h1>共95条印象</h1>");
    // The marker begins at byte 5 because 好 and 友 take two bytes each.
    EXPECT_EQ(find_text(page, contract::kCountStart), 5);
}

// The fast search against the rules walked literally, over texts dense in lead
// bytes, letters and trail bytes that look like letters.
TEST(TextSearch, AgreesWithTheLiteralWalk) {
    // ASCII letters mixed with GBK lead bytes 0x81, 0xB4 and 0xD6, and with 0x41 and 0x61, which
    // are 'A' and 'a' but can also sit as trail bytes.
    const char alphabet[] = {'a', 'A', 'b', '\x81', '\xB4', '\x41', '\x61', '\xD6'};
    std::uint32_t seed = 12345;
    // A fixed-seed linear congruential generator makes every run the same, so a failing round
    // number can be replayed.
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 5000; ++round) {
        std::string t, w;
        // Texts up to 39 bytes and wanted strings up to 3 bytes, empty ones included.
        for (std::uint32_t n = next() % 40; n > 0; --n) t.push_back(alphabet[next() % 8]);
        for (std::uint32_t n = next() % 4; n > 0; --n) w.push_back(alphabet[next() % 8]);
        // Starts run from -2 to 41, covering values below 1 and values past the longest text.
        const std::int32_t start = static_cast<std::int32_t>(next() % 44) - 2;
        const bool fold = next() % 2 == 0;
        const Text text = Text::from_bytes(t), wanted = Text::from_bytes(w);
        ASSERT_EQ(find_text(text, wanted, start, fold), test::reference_find(t, w, start, fold, false)) << round;
        ASSERT_EQ(find_text_reverse(text, wanted, start, fold), test::reference_find(t, w, start, fold, true)) << round;
    }
}

TEST(TextReplace, ClampsStartAndCount) {
    // The arguments are text, start, count and replacement. A start below 1 acts as 1, a start
    // past the end appends, a negative count inserts without removing, and a count past the end is
    // cut there.
    const std::vector<CutCase> cases = {
        {"strip scheme", replace_text_at("http://srv/x", 1, 7), "srv/x"},
        {"start 0 acts as 1", replace_text_at("abc", 0, 2, "xy"), "xyc"},
        {"start past end appends", replace_text_at("abc", 10, 3, "z"), "abcz"},
        {"negative count inserts", replace_text_at("abc", 2, -4, "-"), "a-bc"},
        {"count past end", replace_text_at("abcdef", 3, 100, "Z"), "abZ"},
        {"absent text", replace_text_at(Text(), 1, 1, "q"), "q"},
        {"absent replacement removes", replace_text_at("abc", 2, 1, Text()), "ac"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.str(), c.want) << c.what;
}

TEST(TextCase, FoldsOnlyOneByteLetters) {
    // B4 61 is one two-byte character whose trail byte is 'a'; it must come through unchanged.
    const Text a_ma_b = Text::from_bytes("a\xB4\x61z");
    EXPECT_EQ(to_upper(a_ma_b).str(), "A\xB4\x61Z");
    EXPECT_EQ(to_lower(Text::from_bytes("A\xB4\x41Z")).str(), "a\xB4\x41z");
    EXPECT_EQ(to_upper(Text::from_bytes("x\xB4")).str(), "X\xB4");  // lead byte at the end kept
    EXPECT_EQ(to_upper("Mixed 123 Case!").str(), "MIXED 123 CASE!");
}

TEST(TextCompare, OrdersByUnitsAndFoldsCase) {
    // The third argument true keeps case and false folds it, as this pair shows.
    EXPECT_EQ(compare_text("http://", "HTTP://", false), 0);
    EXPECT_NE(compare_text("http://", "HTTP://", true), 0);
    // Results are -1, 0 or 1, and a prefix orders before the longer text.
    EXPECT_EQ(compare_text("abc", "abd", true), -1);
    EXPECT_EQ(compare_text("abd", "abc", true), 1);
    EXPECT_EQ(compare_text("ab", "abc", true), -1);
    EXPECT_EQ(compare_text("abc", "ab", true), 1);
    EXPECT_EQ(compare_text(Text(), Text::present_empty(), true), 0);
    // Two-byte units compare as lead*256+trail: 中 (D6D0) orders after a.
    EXPECT_EQ(compare_text(gbk("中"), "a", true), 1);
    // Full-width and Greek letters fold with case ignored.
    EXPECT_EQ(compare_text(gbk("ａｂ"), gbk("ＡＢ"), false), 0);
    EXPECT_EQ(compare_text(gbk("αω"), gbk("ΑΩ"), false), 0);
    EXPECT_EQ(compare_text(gbk("я"), gbk("Я"), false), 0);
    // With case kept, full-width a and A differ.
    EXPECT_NE(compare_text(gbk("ａ"), gbk("Ａ"), true), 0);
}

TEST(TextCodes, CharCodeAndBack) {
    const Text zhong = gbk("中");
    ASSERT_EQ(zhong.str(), "\xD6\xD0");
    // Gives the byte at a 1-based position as a signed char: D6 is -42 and D0 is -48. Positions 0
    // and 3 are out of range and give 0.
    EXPECT_EQ(char_code(zhong), -42);
    EXPECT_EQ(char_code(zhong, 2), -48);
    EXPECT_EQ(char_code(zhong, 0), 0);
    EXPECT_EQ(char_code(zhong, 3), 0);
    EXPECT_EQ(char_code(Text(), 1), 0);
    EXPECT_TRUE(char_from_code(0).absent());
    // Only the low byte of the code is kept: 0x141 gives 'A' and -42 gives D6. Codes whose low
    // byte is 0, such as 0 and 256, give absent.
    EXPECT_TRUE(char_from_code(256).absent());
    EXPECT_EQ(char_from_code(65).str(), "A");
    EXPECT_EQ(char_from_code(-42).str(), "\xD6");
    EXPECT_EQ(char_from_code(0x141).str(), "A");
}

TEST(TextNumbers, WrittenAsStated) {
    const std::vector<CutCase> cases = {
        {"hex 10", hex_text(10), "A"},
        {"hex 255", hex_text(255), "FF"},
        {"hex 0", hex_text(0), "0"},
        {"hex -1", hex_text(-1), "FFFFFFFF"},
        {"hex min", hex_text(INT_MIN), "80000000"},
        {"int -5", int_to_text(-5), "-5"},
        {"int 0", int_to_text(0), "0"},
        {"int min", int_to_text(INT_MIN), "-2147483648"},
        {"int 120", int_to_text(120), "120"},
        {"blank 3", blank_text(3), "   "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.str(), c.want) << c.what;
    // A run far longer than the table's cases is still all spaces.
    EXPECT_EQ(blank_text(1024).str(), std::string(1024, ' '));
}

TEST(TextNumbers, ToIntReadsTheFront) {
    struct Case {
        std::string text;
        std::int32_t want;
    };
    // Leading whitespace, the ideographic space included, is skipped, and full-width digits count.
    // One sign is allowed, reading stops at the first non-digit, and overflow wraps modulo 2^32.
    const std::vector<Case> cases = {
        {" 42abc", 42},
        {"", 0},
        {gbk_bytes("１２３"), 123},
        {gbk_bytes("\u3000８０"), 80},  // ideographic space, then full-width digits
        {"+-7", 0},
        {"-17", -17},
        {"+8", 8},
        {"\t\n\v\f\r 9", 9},
        {"4294967297", 1},            // 2^32 + 1 wraps around
        {"2147483648", INT_MIN},      // one past the maximum wraps to the minimum
        {"x12", 0},
        {gbk_bytes("９５条"), 95},
        {"\xA3", 0},                  // a lone lead byte is dropped
    };
    for (const auto& c : cases) EXPECT_EQ(to_int(Text::from_bytes(c.text)), c.want) << c.text;
}

TEST(TextNumbers, ToNumberReadsTheFrontWhateverTheLocale) {
    struct Case {
        std::string text;
        double want;
    };
    // 'd' is accepted as an exponent letter (2d3 is 2000), while a dangling "e" or "e+" ends the
    // number before the e.
    const std::vector<Case> cases = {
        {"80", 80},       {"8080/x", 8080}, {"1.5e2", 150}, {"", 0},         {"  -2.5", -2.5},
        {"+3", 3},        {"2d3", 2000},    {"1e", 1},      {"1e+", 1},      {".5", 0.5},
        {"abc", 0},       {"7.", 7},        {"1.2.3", 1.2}, {gbk_bytes("８０８０"), 8080},
    };
    // A comma-decimal locale must not change how "1.5" is read.
    try {
        // The locale may not be installed; then the cases still run under the current locale.
        std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::exception&) {
    }
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(to_number(Text::from_bytes(c.text)), c.want) << c.text;
    // Restores the classic locale so that later tests are not affected.
    std::locale::global(std::locale::classic());
    EXPECT_TRUE(std::isinf(to_number("1e999")));
}

TEST(TextNumbers, ToNumberBeyondRangeIsTheNearestDouble) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        double want;  // a zero's sign is checked too
    };
    // The digits and the exponent are weighed together: 1 followed by 400 zeros, times 1e-5, is
    // about 1e395 and so infinity, while 1e-401 times 1e500 is 1e99.
    const std::vector<Case> cases = {
        {"0." + zeros + "1", 0.0},        // tiny without an exponent
        {"1" + zeros + "e-5", inf},       // huge although the exponent is negative
        {"-0." + zeros + "1", -0.0},
        {"-1" + zeros, -inf},
        {"1e-400", 0.0},
        {"1d400", inf},
        {"0." + zeros + "1e500", 1e99},   // in range after all
        {"1e99999999999999999999999", inf},
        {"-1e-99999999999999999999999", -0.0},
        {"0e99999", 0.0},
        {"4e-324", 4.9406564584124654e-324},  // the smallest subnormal still counts
    };
    for (const auto& c : cases) {
        const double got = to_number(Text::from_bytes(c.text));
        EXPECT_EQ(got, c.want) << c.text.substr(0, 12) << "... (" << c.text.size() << " bytes)";
        // signbit tells -0.0 from 0.0, which EXPECT_EQ counts as equal.
        EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text.substr(0, 12);
    }
}

TEST(TextHalfWidth, MapsTheFullWidthRow) {
    // Full-width ASCII maps to one-byte form and the ideographic space to a space; ☆ and ★ both
    // become '*'. Other GBK characters are kept, and a trailing lone lead byte is dropped.
    EXPECT_EQ(to_half_width(gbk("ＡＢ１！～")).str(), "AB1!~");
    EXPECT_EQ(to_half_width(gbk("\u3000～☆★")).str(), " ~**");
    EXPECT_EQ(to_half_width(gbk("中a")).str(), gbk_bytes("中a"));
    EXPECT_EQ(to_half_width(Text::from_bytes("a\xA3")).str(), "a");
}

TEST(ByteBlocks, CountsAndJoins) {
    const ByteBlock three = ByteBlock::from_bytes(std::string("a\0b", 3));
    // Byte blocks keep zero bytes, unlike texts, and a count past the end gives the whole block.
    EXPECT_EQ(bytes_left(three, 5), three);
    EXPECT_TRUE(bytes_left(three, 0).absent());
    EXPECT_TRUE(bytes_left(three, -1).absent());
    EXPECT_EQ(bytes_left(three, 2).view(), std::string_view("a\0", 2));
    // blank_bytes fills with zero bytes, not spaces.
    const ByteBlock zeros = blank_bytes(512);
    EXPECT_EQ(zeros.count(), 512);
    EXPECT_EQ(zeros.view(), std::string(512, '\0'));
    EXPECT_TRUE(blank_bytes(0).absent());
    // Joining only absent blocks stays absent, unlike text_concat.
    EXPECT_TRUE(bytes_concat(ByteBlock(), ByteBlock()).absent());
    EXPECT_EQ(bytes_concat(three, ByteBlock(), three).count(), 6);
    EXPECT_EQ(ByteBlock().data(), nullptr);
}

TEST(GbkLiterals, MatchTheirUtf8Forms) {
    // Each GBK literal must equal the iconv conversion of its UTF-8 form.
    EXPECT_EQ(std::string(contract::kCountStart), gbk_bytes("<h1>共"));
    EXPECT_EQ(std::string(contract::kCountEnd), gbk_bytes("条印象</h1>"));
    EXPECT_EQ(std::string(gbk::kStatusTotal), gbk_bytes("提示：共 "));
    EXPECT_EQ(std::string(gbk::kStatusPages), gbk_bytes(" 条 当前页数 "));
    EXPECT_EQ(std::string(contract::kAccepted), gbk_bytes("留言成功"));
    // The allocation-failure message is split around %d, where the byte count goes.
    EXPECT_EQ(std::string(gbk::kAllocFailedHead) + "%d" + gbk::kAllocFailedTail, gbk_bytes("分配 %d 字节内存失败!"));
}

}  // namespace
}  // namespace qyx

namespace qyx {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer is detected both by GCC's macro and by Clang's __has_feature.
#define QYX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QYX_UNDER_ASAN 1
#endif
#endif

#ifndef QYX_UNDER_ASAN
void ask_for_a_gibibyte_under_a_small_limit() {
    const std::string expected = gbk_bytes("分配 1073741824 字节内存失败!");
    // Caps the address space at 256 MiB (256 << 20 bytes), so a 1 GiB request cannot succeed.
    struct rlimit limit = {256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &limit);
    // Exit code 42 means the fatal hook received exactly the expected GBK message; 43 means some
    // other message.
    set_fatal_hook([expected](const Text& message) { std::_Exit(message.str() == expected ? 42 : 43); });
    // 1 << 30 is 1073741824, the count the expected message carries.
    const Text big = blank_text(1 << 30);
    // Reaching this line means no fatal report: 44 for a full result, 45 for a short one.
    std::_Exit(big.length() == (1 << 30) ? 44 : 45);
}
#endif

// Running out of memory for a result ends in the fatal report, with the byte
// count in the message, and no partial result.
TEST(TextDeathTest, OutOfMemoryGoesToTheFatalReport) {
#ifdef QYX_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
    // EXPECT_EXIT runs the function in a child process, so the limit and _Exit never touch the
    // test runner; only code 42 passes.
    EXPECT_EXIT(ask_for_a_gibibyte_under_a_small_limit(), ::testing::ExitedWithCode(42), "");
#endif
}

}  // namespace
}  // namespace qyx
