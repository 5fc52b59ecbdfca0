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
// Unknown: the store could not learn in time whether its commit happened.
enum class AddResult { Stored, Full, Failed, Unknown };
inline AddResult outcome(const Status& s) {
    if (s) return AddResult::Stored;
    switch (s.error().kind) {
    case ErrorKind::Full: return AddResult::Full;
    case ErrorKind::Unknown: return AddResult::Unknown;
    default: return AddResult::Failed;
    }
}

}  // namespace qyx::site::testing
