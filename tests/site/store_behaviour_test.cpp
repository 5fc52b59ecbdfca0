// What every feedback store keeps, one table of behaviours run against each
// store through its backend: the SQLite store in a scratch folder, and the
// PostgreSQL store on a throwaway server where the site is built with it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "site/store/message_store.h"
#include "store_backends.h"

namespace qyx::site {
namespace {

using testing::AddResult;
using testing::ok;
using testing::OnEachStore;
using testing::outcome;
using testing::take;

// Runs one table of behaviours against each kind of feedback store, all on the single database
// that backend_ provides for the test. Stores opened one after another stand for restarts of one
// site, and stores opened side by side stand for several site instances. Tests add NewMessage rows
// and check the results with read_all, stats and prune, and some look at the raw database through
// backend_ snapshots. read_all collects every row the query's callback yields, in the order the
// store gives them. A failed read is recorded as a non-fatal failure, so callers then compare
// against a short or empty vector.
std::vector<StoredMessage> read_all(MessageStore& store, MessageQuery query = {}) {
    std::vector<StoredMessage> rows;
    std::string error;
    EXPECT_TRUE(ok(store.read(query, [&rows](const StoredMessage& m) { rows.push_back(m); }), error)) << error;
    return rows;
}

// Stores opened on the test's own database stand in for site instances, or
// for restarts of one site.
class StoreBehaviour : public OnEachStore {
protected:
    // Uses default settings unless some are passed. A failed open is recorded as a non-fatal
    // failure and returns null, so each caller follows with ASSERT_TRUE before using the store.
    std::unique_ptr<MessageStore> open(const StoreSettings& settings = {}) {
        std::string error;
        auto store = take(open_store(backend_->db(), settings), error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // An open that may be refused, with why in `error`.
    std::unique_ptr<MessageStore> try_open(OpenMode mode, std::string& error) {
        // Passes default settings with the requested mode and sets no expectation of its own, so a
        // test can assert that the open was refused.
        return take(open_store(backend_->db(), {}, mode), error);
    }
};

TEST_P(StoreBehaviour, KeepsEveryByteOfNamesAndBodiesAcrossARestart) {
    std::string every_byte;
    // Collects the byte values 1 through 255, every byte except zero, and the reversed copy gives
    // the body the same bytes in the other order.
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    std::vector<NewMessage> sent = {
        {1000, "127.0.0.1", "\xBA\xC3", "\xC1\xF4\xD1\xD4\xB3\xC9\xB9\xA6"},  // 好, 留言成功
        {2000, "127.0.0.2", every_byte, std::string(every_byte.rbegin(), every_byte.rend())},
        {3000, "::1", "", ""},
        {4000, "127.0.0.1", "\x80\xFF", "it's \"quoted\" \\ '); DROP TABLE feedback_message; --"},
        {5000, "127.0.0.1", "long", std::string(100000, '\xB0')},
    };
    {
        // This store is destroyed at the closing brace before the next open, which makes the next
        // open a restart rather than a second instance.
        auto store = open();
        ASSERT_TRUE(store);
        for (const NewMessage& m : sent) ASSERT_EQ(outcome(store->add(m)), AddResult::Stored);
    }
    auto store = open({SyncMode::Full, 0, {}});  // the site started again, in the other sync mode
    ASSERT_TRUE(store);
    // A message added after the reopen checks that new rows still get ids distinct from the ones
    // written before.
    sent.push_back({6000, "127.0.0.3", "b", "after the restart"});
    ASSERT_EQ(outcome(store->add(sent.back())), AddResult::Stored);
    const auto rows = read_all(*store);
    ASSERT_EQ(rows.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Rows come back newest first, so row i matches sent counted from the end: of six
        // messages, row 0 is the one at 6000 and row 5 the one at 1000.
        const NewMessage& want = sent[sent.size() - 1 - i];  // newest first
        const StoredMessage& got = rows[i];
        EXPECT_EQ(got.received_ms, want.received_ms);
        EXPECT_EQ(got.peer, want.peer);
        EXPECT_EQ(got.name, want.name) << "row " << i;
        EXPECT_EQ(got.body, want.body) << "row " << i;
        // Each id only has to differ from the row before it; the order and values of ids are not
        // checked.
        if (i > 0) {
            EXPECT_NE(got.id, rows[i - 1].id);
        }
    }
}

TEST_P(StoreBehaviour, TwoInstancesPostingAtOnceLoseAndDoubleNothing) {
    constexpr int kThreadsPerStore = 8;
    constexpr int kPostsPerThread = 40;
    // Both instances start together on a fresh database: the schema is made once.
    std::unique_ptr<MessageStore> stores[2];
    {
        // Both opens run at once on a fresh database, so they race to create the schema, and both
        // must still succeed.
        std::thread other([&] { stores[1] = open(); });
        stores[0] = open();
        other.join();
    }
    ASSERT_TRUE(stores[0] && stores[1]);
    // Counts any answer other than Stored, across all 16 posting threads.
    std::atomic<int> not_stored{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < 2; ++s) {
        for (int t = 0; t < kThreadsPerStore; ++t) {
            // s and t are captured by value so each thread keeps its own store index and thread
            // number; the rest is captured by reference, which is why every thread is joined
            // before the locals go out of scope.
            threads.emplace_back([&, s, t] {
                for (int i = 0; i < kPostsPerThread; ++i) {
                    // Each body is unique per store, thread and post, for example s1t3n7, so
                    // counting bodies afterwards reveals rows that were lost as well as rows
                    // stored twice.
                    const std::string body = "s" + std::to_string(s) + "t" + std::to_string(t) + "n" + std::to_string(i);
                    // Received times repeat across threads (1000 to 1039), so the store must
                    // accept equal timestamps.
                    if (outcome(stores[s]->add({1000 + i, "127.0.0.1", "\xBA\xC3", body})) != AddResult::Stored) ++not_stored;
                }
            });
        }
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(not_stored, 0);
    std::map<std::string, int> seen;
    for (const StoredMessage& m : read_all(*stores[0])) ++seen[m.body];
    // 2 stores × 8 threads × 40 posts = 640 distinct bodies; reading through stores[0] must also
    // show the rows written through stores[1].
    EXPECT_EQ(seen.size(), 2u * kThreadsPerStore * kPostsPerThread);
    for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body;
}

TEST_P(StoreBehaviour, ReadsNewestFirstFromSinceUpToLimit) {
    auto store = open();
    ASSERT_TRUE(store);
    for (int i = 1; i <= 6; ++i) {
        ASSERT_EQ(outcome(store->add({i * 1000, "127.0.0.1", "n", "m" + std::to_string(i)})), AddResult::Stored);
    }
    struct Case {
        MessageQuery query;
        std::vector<std::string> bodies;
    };
    // Each case is {since_ms, limit} with the bodies expected. A limit of 0 means no limit, and a
    // limit keeps the newest rows: since 2000 with limit 3 gives m6, m5, m4 even though m2 to m6
    // all match.
    const Case cases[] = {
        {{0, 0}, {"m6", "m5", "m4", "m3", "m2", "m1"}},
        {{0, 2}, {"m6", "m5"}},
        {{4000, 0}, {"m6", "m5", "m4"}},  // since is inclusive
        {{4001, 0}, {"m6", "m5"}},
        {{2000, 3}, {"m6", "m5", "m4"}},
        {{7000, 0}, {}},
        {{0, 100}, {"m6", "m5", "m4", "m3", "m2", "m1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> bodies;
        for (const StoredMessage& m : read_all(*store, c.query)) bodies.push_back(m.body);
        EXPECT_EQ(bodies, c.bodies) << "since " << c.query.since_ms << ", limit " << c.query.limit;
    }
}

TEST_P(StoreBehaviour, AnswersFullAtTheCeilingAndStoresNothingPastIt) {
    // The ceiling counts name plus body, so each add is 1 + 10000 = 10001 bytes: 19 fit in 190019,
    // and the 20th would reach 200020. The loop allows up to 40 tries so that a store that never
    // answers Full fails the assertion below.
    const StoreSettings capped{SyncMode::Normal, 200000, {}};
    const std::string body(10000, 'x');
    int stored = 0;
    {
        auto store = open(capped);
        ASSERT_TRUE(store);
        AddResult r = AddResult::Stored;
        for (int i = 0; i < 40 && r == AddResult::Stored; ++i) {
            r = outcome(store->add({i, "127.0.0.1", "n", body}));
            if (r == AddResult::Stored) ++stored;
        }
        ASSERT_EQ(r, AddResult::Full) << "still storing at twice the ceiling";
        EXPECT_GT(stored, 0);
        // Once the store is full, another add is also Full, and the refused adds left no rows
        // behind.
        EXPECT_EQ(outcome(store->add({99, "127.0.0.1", "n", body})), AddResult::Full);
        EXPECT_EQ(read_all(*store).size(), static_cast<std::size_t>(stored));
    }
    // The next start knows what is stored; without a ceiling it stores again.
    EXPECT_EQ(outcome(open(capped)->add({100, "127.0.0.1", "n", body})), AddResult::Full);
    // open() with default settings sets no ceiling, so the same body is stored in the database
    // that a capped store calls full.
    EXPECT_EQ(outcome(open()->add({101, "127.0.0.1", "n", body})), AddResult::Stored);
}

// The ceiling measures what a person sent, the name and the message, not the
// address it came from: a message of exactly the ceiling is stored whatever
// its peer, one byte more is not.
TEST_P(StoreBehaviour, TheCeilingCountsNameAndMessageBytesNotThePeer) {
    constexpr std::int64_t kCeiling = 64;
    const StoreSettings capped{SyncMode::Normal, kCeiling, {}};
    const std::string long_peer = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";
    // A 2-byte name plus a body of kCeiling − 2 bytes makes exactly 64; the long peer is not
    // counted, as the check through message_bytes confirms.
    const NewMessage exactly{1, long_peer, "\xBA\xC3", std::string(kCeiling - 2, 'x')};
    ASSERT_EQ(message_bytes(exactly), kCeiling);
    {
        auto store = open(capped);
        ASSERT_TRUE(store);
        // On an empty store, a single 65-byte body is already Full, so one message on its own can
        // exceed the ceiling.
        EXPECT_EQ(outcome(store->add({0, "::1", "", std::string(kCeiling + 1, 'x')})), AddResult::Full);
        EXPECT_EQ(outcome(store->add(exactly)), AddResult::Stored);
        // With 64 bytes stored, a 1-byte body and a 1-byte name are both refused, so names are
        // counted as well as bodies.
        EXPECT_EQ(outcome(store->add({2, "::1", "", "y"})), AddResult::Full);
        EXPECT_EQ(outcome(store->add({3, "::1", "z", ""})), AddResult::Full);
    }
    // The next start measures what is stored the same way.
    auto again = open(capped);
    ASSERT_TRUE(again);
    EXPECT_EQ(outcome(again->add({4, "::1", "", "y"})), AddResult::Full);
    // Raising the ceiling to 65 leaves room for exactly one more byte; the long peer adds nothing,
    // so a 1-byte body fits.
    again = open({SyncMode::Normal, kCeiling + 1, {}});
    ASSERT_TRUE(again);
    EXPECT_EQ(outcome(again->add({5, long_peer, "", "y"})), AddResult::Stored);
    const auto rows = read_all(*again);
    // Newest first puts the exactly-ceiling message in rows[1], and its long peer was kept whole.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].peer, long_peer);
    EXPECT_EQ(rows[1].body, exactly.body);
}

// Posts that share a transaction share its fate: none of them is acknowledged
// and then missing, and none is stored yet answered as failed.
TEST_P(StoreBehaviour, AFailedCommitFailsEveryPostInItsBatchAndStoresNoneOfThem) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    // After this call, adds of the body poison are expected to fail, as checked below, and that
    // failure is what brings down a shared commit.
    ASSERT_TRUE(backend_->refuse_body("poison", error)) << error;
    constexpr int kThreads = 16, kRounds = 10;
    std::vector<AddResult> results(kThreads * kRounds);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, round, t] {
                // Thread 0 of each round posts poison; the other 15 threads post unique bodies
                // that may land in the same batch.
                const std::string body = t == 0 ? "poison" : "r" + std::to_string(round) + "t" + std::to_string(t);
                // Each thread writes only its own slot of results, so no lock is needed.
                results[round * kThreads + t] = outcome(store->add({round, "\xFF not UTF-8", "n", body}));
            });
        }
        for (std::thread& t : threads) t.join();
    }
    std::map<std::string, int> in_db;
    for (const StoredMessage& m : read_all(*store)) ++in_db[m.body];
    int failed_beside_poison = 0;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(results[round * kThreads], AddResult::Failed);
        for (int t = 1; t < kThreads; ++t) {
            const std::string body = "r" + std::to_string(round) + "t" + std::to_string(t);
            const AddResult r = results[round * kThreads + t];
            // The rule checked for each good post: Stored means exactly one row, and any other
            // answer means no row.
            EXPECT_EQ(in_db[body], r == AddResult::Stored ? 1 : 0) << body;
            if (r == AddResult::Failed) ++failed_beside_poison;
        }
    }
    EXPECT_EQ(in_db.count("poison"), 0u);
    // How many good posts share a batch with poison depends on timing, so the count is printed
    // rather than asserted.
    std::printf("%d good posts failed with the poison in their batch\n", failed_beside_poison);
}

TEST_P(StoreBehaviour, CountsMessagesBytesAndPostsPerSpan) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    // Bounds 0 and 1000 make one span, so an empty store reports per_span as a single zero.
    auto empty = take(store->stats({0, 1000}), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(empty.messages, 0);
    EXPECT_EQ(empty.stored_bytes, 0);
    EXPECT_EQ(empty.per_span, std::vector<std::int64_t>{0});
    const std::vector<NewMessage> sent = {
        {5000, "127.0.0.1", "\xBA\xC3", "abc"}, {1000, "127.0.0.1", "", "x"},
        {2500, "127.0.0.1", "name", std::string(300, 'y')}, {2999, "127.0.0.1", "n", "z"},
        {3000, "127.0.0.1", "n", "w"}};
    for (const NewMessage& m : sent) ASSERT_EQ(outcome(store->add(m)), AddResult::Stored);
    auto stats = take(store->stats({0, 2000, 3000, 4000, 6000}), error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(stats.messages, 5);
    // Each message counts name plus body: 2+3, 0+1, 4+300, 1+1 and 1+1.
    EXPECT_EQ(stats.stored_bytes, 5 + 1 + 304 + 2 + 2);
    EXPECT_EQ(stats.oldest_ms, 1000);  // by the received time, not the order stored
    EXPECT_EQ(stats.newest_ms, 5000);
    // Spans run from their lower bound inclusive to their upper bound exclusive: 1000 falls in
    // [0,2000), 2500 and 2999 in [2000,3000), 3000 in [3000,4000), and 5000 in [4000,6000).
    EXPECT_EQ(stats.per_span, (std::vector<std::int64_t>{1, 2, 1, 1}));
}

// The first store stands for a running site with a ceiling, the second for
// the prune command in another process.
TEST_P(StoreBehaviour, PrunesInBatchesAndTheRunningStoreHasTheRoomAtOnce) {
    constexpr int kMessages = 1100;  // more than two batches
    // A ceiling of 110000 bytes holds exactly 1100 messages of a 1-byte name plus a 99-byte body,
    // so the site is full right after the last post.
    auto site = open(StoreSettings{SyncMode::Normal, kMessages * 100, {}});
    auto tool = open();
    ASSERT_TRUE(site && tool);
    std::vector<std::thread> posters;
    std::atomic<int> not_stored{0};
    for (int t = 0; t < 8; ++t)
        posters.emplace_back([&, t] {
            // Thread t posts every eighth index starting at t, so the eight threads together cover
            // 0 to 1099 once each; received_ms is the index plus 1.
            for (int i = t; i < kMessages; i += 8)
                if (outcome(site->add({1 + i, "127.0.0.1", "n", std::string(99, 'b')})) != AddResult::Stored)
                    ++not_stored;
        });
    for (std::thread& t : posters) t.join();
    ASSERT_EQ(not_stored, 0);
    ASSERT_EQ(outcome(site->add({5000, "127.0.0.1", "n", "over"})), AddResult::Full);

    std::string error;
    // Cutting before 601 matches the times 1 to 600; passing true makes it a dry run that only
    // counts them.
    EXPECT_EQ(take(tool->prune(601, true), error), 600) << error;
    EXPECT_EQ(read_all(*tool).size(), static_cast<std::size_t>(kMessages));  // a dry run deletes nothing
    EXPECT_EQ(take(tool->prune(601, false), error), 600) << error;
    auto stats = take(tool->stats({}), error);
    EXPECT_EQ(stats.messages, kMessages - 600);
    EXPECT_EQ(stats.stored_bytes, (kMessages - 600) * 100);
    EXPECT_EQ(stats.oldest_ms, 601);
    // The site store sees the freed room at once, even though the deletion went through the other
    // store.
    EXPECT_EQ(outcome(site->add({5000, "127.0.0.1", "n", "room again"})), AddResult::Stored);
    EXPECT_EQ(take(tool->prune(601, false), error), 0) << error;
    // A cut far past every time deletes the remaining 500 rows plus the room again message, 501 in
    // all.
    EXPECT_EQ(take(tool->prune(1LL << 50, false), error), kMessages - 600 + 1) << error;
    // Stats through the site store show zero bytes, so the stored size lives in the database and
    // is not kept per store object.
    EXPECT_EQ(take(site->stats({}), error).stored_bytes, 0);
}

TEST_P(StoreBehaviour, RefusesASchemaFromANewerSite) {
    ASSERT_TRUE(open());
    std::string error;
    // The first open created the schema, and the backend now alters it; opening again must fail
    // with a message containing newer and 99.
    ASSERT_TRUE(backend_->make_schema_newer(error)) << error;
    EXPECT_FALSE(take(open_store(backend_->db(), {}), error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    EXPECT_NE(error.find("99"), std::string::npos) << error;
}

TEST_P(StoreBehaviour, RefusesADatabaseHoldingSomethingElseAndLeavesItAsItWas) {
    for (const std::string& sql : backend_->foreign_schemas()) {
        // Each foreign schema starts on a fresh database, so one case cannot carry over into the
        // next.
        backend_->fresh();
        std::string error;
        ASSERT_TRUE(backend_->run(sql, error)) << sql << ": " << error;
        const std::string before = backend_->snapshot();
        for (OpenMode mode : {OpenMode::Serve, OpenMode::Read}) {
            error.clear();
            EXPECT_FALSE(try_open(mode, error)) << sql;
            EXPECT_NE(error.find("left as"), std::string::npos) << sql << ": " << error;
            // Equal snapshots show that a refused open, in either mode, changed nothing in the
            // database.
            EXPECT_TRUE(backend_->snapshot() == before) << sql;
        }
    }
}

TEST_P(StoreBehaviour, ReadingCreatesNothingWritesNothingAndTakesNoPosts) {
    std::string error;
    const std::string empty = backend_->snapshot();
    // Read mode on an empty database must fail rather than create the schema.
    EXPECT_FALSE(try_open(OpenMode::Read, error)) << "nothing to read yet";
    EXPECT_TRUE(backend_->snapshot() == empty);
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_EQ(outcome(store->add({1000, "127.0.0.1", "n", "kept"})), AddResult::Stored);
    }
    const std::string served = backend_->snapshot();
    auto reader = try_open(OpenMode::Read, error);
    ASSERT_TRUE(reader) << error;
    const auto rows = read_all(*reader);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
    // Any answer other than Stored passes here; the snapshot comparison below shows that nothing
    // was written.
    EXPECT_NE(outcome(reader->add({2000, "127.0.0.1", "n", "refused"})), AddResult::Stored);
    // The reader is closed before the final snapshot is taken.
    reader.reset();
    EXPECT_TRUE(backend_->snapshot() == served);
}

QYX_ON_EACH_STORE(StoreBehaviour);

}  // namespace
}  // namespace qyx::site
