#pragma once
// The feedback form: an application/x-www-form-urlencoded body with the fields
// user_name and user_post, decoded to the GBK bytes the program encoded.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include "site/common/result.h"

namespace qyx::site {

inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024;

struct Feedback {
    std::string name;     // GBK bytes as sent; may be empty
    std::string message;  // GBK bytes as sent; never empty
};

// Why a post was turned away. Each has an HTTP status and a reason for the page.
enum class Rejection {
    WrongContentType,
    BodyTooLarge,
    MalformedPercent,
    RepeatedField,
    EmptyMessage,
    NameTooLong,
    MessageTooLong,
};

// Every rejection, in order: tables indexed by a Rejection are built from it.
inline constexpr Rejection kRejections[] = {
    Rejection::WrongContentType, Rejection::BodyTooLarge, Rejection::MalformedPercent, Rejection::RepeatedField,
    Rejection::EmptyMessage,     Rejection::NameTooLong,  Rejection::MessageTooLong,
};
static_assert(static_cast<std::size_t>(kRejections[std::size(kRejections) - 1]) == std::size(kRejections) - 1,
              "kRejections names every rejection in order");

int http_status(Rejection r);
// A short reason in GBK followed by the English one, for the reply page.
std::string reason_gbk(Rejection r);
// The reason in plain English, for the log and the page.
const char* reason_text(Rejection r);

// True for "application/x-www-form-urlencoded", in any case, with or without parameters.
bool is_form_content_type(std::string_view content_type);

// '+' reads as a space; '%' must be followed by two hex digits. Fields other
// than the two are ignored; a missing user_name is an empty name.
Result<Feedback, Rejection> parse_feedback_form(std::string_view body);

// Percent-decodes one component; false on a malformed sequence.
bool form_decode(std::string_view in, std::string& out);

}  // namespace qyx::site
