#pragma once
// The site's one error convention: a value, or an error with a kind and a
// text. Errors travel up to the edge (main, the request handlers), which is
// the only place that logs them.

#include <string>
#include <utility>
#include <variant>

namespace qyx::site {

enum class ErrorKind {
    Invalid,      // the input (a file, an option, a value) is not acceptable
    NotFound,     // what was named does not exist
    Exists,       // what would be written already exists
    Io,           // the system refused a read or a write
    Unavailable,  // a server or database cannot be reached now; try later
    Full,         // the storage ceiling is reached
    Unknown,      // time ran out while a commit was under way: it may or may not have happened
    Failed,       // anything else that went wrong
};

struct Error {
    ErrorKind kind = ErrorKind::Failed;
    std::string text;
};

inline Error make_error(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

// `E` is Error everywhere except where a narrower typed reason serves better
// (the form's Rejection, which maps to its own status and page).
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit on purpose

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const E& error() const { return error_; }

private:
    E error_{};
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace qyx::site
