/*
 * Checks and decodes the feedback form and maps each Rejection to a status and reason texts.
 * parse_feedback_form splits the body into pairs, percent-decodes each key and value with
 * form_decode, and keeps only the two keys sliced from the contract's field names. Length limits
 * are checked only after the whole body has been read. reason_gbk builds on reason_text, so the
 * page and the log share the English reason.
 */
#include "site/content/form.h"

#include <optional>

#include "core/contract.h"
#include "site/content/gbk.h"

namespace qyx::site {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The field names as the program writes them: "user_name=" and "&user_post=".
constexpr std::string_view kNameKey =
    std::string_view(contract::kNameField).substr(0, std::string_view(contract::kNameField).size() - 1);
constexpr std::string_view kMessageKey =
    std::string_view(contract::kMessageField).substr(1, std::string_view(contract::kMessageField).size() - 2);
// Guards the slicing above: kNameKey drops the trailing '=' and kMessageKey drops the leading '&'
// and the trailing '=', which is only right if the contract strings carry those characters.
static_assert(std::string_view(contract::kNameField).back() == '=' &&
              std::string_view(contract::kMessageField).front() == '&' &&
              std::string_view(contract::kMessageField).back() == '=');

// Strips only spaces and tabs, the optional whitespace around a media type.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

int http_status(Rejection r) {
    switch (r) {
        case Rejection::WrongContentType: return 415;
        case Rejection::BodyTooLarge: return 413;
        // Every other rejection is a plain 400.
        default: return 400;
    }
}

std::string reason_gbk(Rejection r) {
    const char* utf8 = "";
    switch (r) {
        case Rejection::WrongContentType: utf8 = "提交的格式不对"; break;
        case Rejection::BodyTooLarge: utf8 = "提交的内容太长"; break;
        case Rejection::MalformedPercent: utf8 = "提交的内容有误"; break;
        case Rejection::RepeatedField: utf8 = "提交的内容有误"; break;
        case Rejection::EmptyMessage: utf8 = "留言内容为空"; break;
        case Rejection::NameTooLong: utf8 = "名字太长"; break;
        case Rejection::MessageTooLong: utf8 = "留言内容太长"; break;
    }
    // If the GBK conversion fails, the page still gets the English reason after an empty GBK part.
    return utf8_to_gbk(utf8).value_or(std::string()) + " (" + reason_text(r) + ")";
}

const char* reason_text(Rejection r) {
    switch (r) {
        case Rejection::WrongContentType: return "the form must be application/x-www-form-urlencoded";
        case Rejection::BodyTooLarge: return "the form is over 16 KiB";
        case Rejection::MalformedPercent: return "a malformed percent sequence";
        case Rejection::RepeatedField: return "a field is given twice";
        case Rejection::EmptyMessage: return "the message is empty";
        case Rejection::NameTooLong: return "the name is over 64 bytes";
        case Rejection::MessageTooLong: return "the message is over 4 KiB";
    }
    return "";
}

bool is_form_content_type(std::string_view content_type) {
    // Everything from the first ';' on is ignored, so "Application/X-WWW-Form-Urlencoded;
    // charset=GBK" passes.
    std::string_view media = content_type.substr(0, content_type.find(';'));
    media = trim(media);
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    if (media.size() != kForm.size()) return false;
    for (std::size_t i = 0; i < media.size(); ++i)
        if (ascii_lower(media[i]) != kForm[i]) return false;
    return true;
}

bool form_decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // A '%' needs two more characters: "%4" at the end fails, while "%41" gives 'A'.
            if (i + 2 >= in.size()) return false;
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // The decoded byte can be any value, NUL included; no character encoding is checked
            // here.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

Result<Feedback, Rejection> parse_feedback_form(std::string_view body) {
    // The size limit comes first, so an oversized body is refused before any decoding.
    if (body.size() > kMaxBodyBytes) return Rejection::BodyTooLarge;
    std::optional<std::string> name, message;
    std::string key, value;
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped; a pair without '='
        // has an empty value.
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::string_view raw_key = pair.substr(0, eq);
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // Keys are decoded before they are compared, so "user%5Fname" also matches; a bad percent
        // sequence in any field, even an ignored one, rejects the whole form.
        if (!form_decode(raw_key, key) || !form_decode(raw_value, value)) return Rejection::MalformedPercent;
        std::optional<std::string>* slot = key == kNameKey ? &name : key == kMessageKey ? &message : nullptr;
        if (!slot) continue;
        // A field given twice is refused even when its first value was empty.
        if (slot->has_value()) return Rejection::RepeatedField;
        *slot = value;
    }
    // An empty message is reported before either length check; a missing name becomes empty.
    if (!message || message->empty()) return Rejection::EmptyMessage;
    if (name && name->size() > kMaxNameBytes) return Rejection::NameTooLong;
    if (message->size() > kMaxMessageBytes) return Rejection::MessageTooLong;
    return Feedback{name.value_or(std::string()), std::move(*message)};
}

}  // namespace qyx::site
