#pragma once
// Shorthands for tests: a result's value (or an empty one) with its error
// text left in `error`, so an assertion can print why.

#include <string>

#include "site/common/result.h"
#include "site/store/message_store.h"

namespace qyx::site::testing {

template <class T>
T take(Result<T> r, std::string& error) {
    if (!r) {
        error = r.error().text;
        return T{};
    }
    return std::move(*r);
}

inline bool ok(const Status& s, std::string& error) {
    if (!s) error = s.error().text;
    return s.ok();
}

// How a post went, for tables of expectations.
enum class AddResult { Stored, Full, Failed };
inline AddResult outcome(const Status& s) {
    if (s) return AddResult::Stored;
    return s.error().kind == ErrorKind::Full ? AddResult::Full : AddResult::Failed;
}

}  // namespace qyx::site::testing
