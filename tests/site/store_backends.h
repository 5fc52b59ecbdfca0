#pragma once
// Each kind of feedback store as a test's own database, for tables of
// behaviours run against every store: a SQLite file in a scratch folder, and
// a fresh database on a throwaway PostgreSQL server where the site is built
// with it (skipped where the server is not installed).

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "site_fixture.h"

namespace qyx::site::testing {

class StoreBackend {
public:
    virtual ~StoreBackend() = default;

    // The database as the site's --db option takes it: a file path, or a URI
    // over TCP with the password in it (as a deployment may write it).
    virtual std::string db() const = 0;
    // How the site's start-up line names it.
    virtual std::string shown_as() const = 0;
    // What no output may show; empty when nothing is secret.
    virtual std::string secret() const = 0;
    // How a backup file starts.
    virtual std::string backup_magic() const = 0;

    // Marks the stored schema as written by a site newer than this one.
    virtual bool make_schema_newer(std::string& error) = 0;
    // Makes the database itself refuse any message with this body (a plain
    // ASCII word).
    virtual bool refuse_body(const std::string& body, std::string& error) = 0;
    // Brings a backup file back as a database of its own, checked on the
    // way; its --db name, or empty with `error` set.
    virtual std::string restore(const std::string& backup, std::string& error) = 0;

    // Moves on to a new, empty database; db() names it from then on.
    virtual void fresh() = 0;
    // Runs `sql` on the database; false with `error`.
    virtual bool run(const std::string& sql, std::string& error) = 0;
    // What a store must leave as it was: the file's bytes, or the database's
    // tables, columns and rows of ours.
    virtual std::string snapshot() = 0;
    // SQL that leaves a database holding something that is not this site's.
    virtual std::vector<std::string> foreign_schemas() const = 0;

    // A file name in the test's own scratch folder.
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    ScratchDir dir_;
};

// Empty, with `skip` saying why, when the store cannot run on this machine.
using BackendFactory = std::unique_ptr<StoreBackend> (*)(std::string& skip);

struct StoreKind {
    const char* name;
    BackendFactory make;
};
// A store by its name in messages, and in CTest's test names.
inline void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// Every kind of store the site is built with.
std::vector<StoreKind> store_kinds();

// A test run once per kind of store, with that store's backend.
class OnEachStore : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        std::string skip;
        backend_ = GetParam().make(skip);
        if (!backend_) GTEST_SKIP() << skip;
    }

    std::unique_ptr<StoreBackend> backend_;
};

}  // namespace qyx::site::testing

// Runs a parameterised suite once per kind of store.
#define QYX_ON_EACH_STORE(suite) \
    INSTANTIATE_TEST_SUITE_P(Stores, suite, ::testing::ValuesIn(::qyx::site::testing::store_kinds()))
