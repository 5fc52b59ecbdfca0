#pragma once
// Byte texts in the GBK code page and counted byte blocks, with the text
// operations the rest of the program is written against. Positions are
// 1-based byte positions; a search that finds nothing yields -1; out-of-range
// arguments are clamped, never reported.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx {

// A GBK byte string that never holds a zero byte. The empty text has two
// states, absent and present-empty; every operation reads them alike.
class Text {
public:
    Text() = default;  // absent
    // From a literal or C string: stops at the first zero byte; nullptr is absent.
    Text(const char* s);  // NOLINT(google-explicit-constructor): literals read naturally
    // From bytes: keeps the bytes up to the first zero byte.
    static Text from_bytes(std::string_view bytes);
    static Text present_empty();

    bool absent() const { return !bytes_.has_value(); }
    bool empty() const { return !bytes_ || bytes_->empty(); }
    std::int32_t length() const { return bytes_ ? static_cast<std::int32_t>(bytes_->size()) : 0; }
    // nullptr when absent, as a platform call expects it.
    const char* c_str() const { return bytes_ ? bytes_->c_str() : nullptr; }
    std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
    std::string str() const { return bytes_ ? *bytes_ : std::string(); }

    // Byte-exact equality; absent equals present-empty.
    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }

private:
    friend Text adopt_text(std::string&& bytes, bool keep_empty);
    std::optional<std::string> bytes_;
};

// A counted byte sequence that may hold zero bytes; the empty block is absent.
// Held in realloc'd memory: a growing download then extends in place (or is
// remapped) instead of being copied into a fresh buffer at every doubling.
class ByteBlock {
public:
    ByteBlock() = default;
    ByteBlock(const ByteBlock& other);
    ByteBlock(ByteBlock&& other) noexcept;
    ByteBlock& operator=(const ByteBlock& other);
    ByteBlock& operator=(ByteBlock&& other) noexcept;
    ~ByteBlock();
    static ByteBlock from_bytes(std::string_view bytes);

    bool absent() const { return size_ == 0; }
    std::int32_t count() const { return static_cast<std::int32_t>(size_); }
    const char* data() const { return size_ == 0 ? nullptr : data_; }
    std::string_view view() const { return size_ == 0 ? std::string_view() : std::string_view(data_, size_); }

    // Appends in amortised constant time; used by the HTTP read loop.
    void append(std::string_view bytes);
    // Room for this many bytes in all, so a body of known length grows once.
    void reserve(std::size_t bytes);

    friend bool operator==(const ByteBlock& a, const ByteBlock& b) { return a.view() == b.view(); }

private:
    void swap(ByteBlock& other) noexcept;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

std::int32_t text_length(const Text& text);
Text text_left(const Text& text, std::int32_t n);
Text text_right(const Text& text, std::int32_t n);
Text text_mid(const Text& text, std::int32_t start, std::int32_t n);

// start left out: from position 1 (forward) or the whole text (reverse).
std::int32_t find_text(const Text& text, const Text& wanted,
                       std::optional<std::int32_t> start = std::nullopt, bool ignore_case = false);
std::int32_t find_text_reverse(const Text& text, const Text& wanted,
                               std::optional<std::int32_t> start = std::nullopt, bool ignore_case = false);

// An absent or empty replacement only removes.
Text replace_text_at(const Text& text, std::int32_t start, std::int32_t n, const Text& replacement = Text());

// 0 when equal, -1 when a orders first, 1 when b does.
std::int32_t compare_text(const Text& a, const Text& b, bool case_sensitive);
bool text_equal(const Text& a, const Text& b);

Text to_upper(const Text& text);
Text to_lower(const Text& text);
Text to_half_width(const Text& text);

namespace detail {
// The same rules on borrowed bytes, for hot paths that must not copy.
std::string_view mid_view(std::string_view text, std::int32_t start, std::int32_t n);
std::int32_t find_forward(std::string_view text, std::string_view wanted, std::optional<std::int32_t> start,
                          bool ignore_case);
Text concat_views(std::initializer_list<std::string_view> parts);
ByteBlock concat_blocks(std::initializer_list<std::string_view> parts);
}  // namespace detail

// Always present: present-empty when every part is empty.
template <class... Parts>
Text text_concat(const Text& first, const Parts&... rest) {
    return detail::concat_views({first.view(), Text(rest).view()...});
}

Text blank_text(std::int32_t n);
std::int32_t char_code(const Text& text, std::int32_t position = 1);
Text char_from_code(std::int32_t code);
Text copy_text(const Text& text);
Text int_to_text(std::int32_t value);
Text hex_text(std::int32_t value);
std::int32_t to_int(const Text& text);
double to_number(const Text& text);

Text bytes_to_text(const ByteBlock& block);
ByteBlock blank_bytes(std::int32_t n);
ByteBlock bytes_left(const ByteBlock& block, std::int32_t n);

template <class... Blocks>
ByteBlock bytes_concat(const ByteBlock& first, const Blocks&... rest) {
    return detail::concat_blocks({first.view(), rest.view()...});
}

}  // namespace qyx
