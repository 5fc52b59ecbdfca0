#include "sqlite_poster.h"

#if __has_include("site/sqlite_store.h")
#include "site/store/message_store.h"
#else
#include "site/store/message_store.h"
#endif

namespace qyx::bench {

SqlitePoster open_sqlite_poster(const std::string& path, bool full, std::string& error) {
    const site::SyncMode sync = full ? site::SyncMode::Full : site::SyncMode::Normal;
#if __has_include("site/sqlite_store.h")
    std::shared_ptr<site::MessageStore> store = site::open_store(path, {sync, 0}, error);
    if (!store) return {};
    auto* s = store.get();
    return {store, [s](std::int64_t ms, const std::string& name, const std::string& body) {
                return s->add({ms, "127.0.0.1", name, body}) == site::AddResult::Stored;
            }};
#else
    std::shared_ptr<site::FeedbackStore> store = site::FeedbackStore::open(path, sync, error);
    if (!store) return {};
    auto* s = store.get();
    return {store, [s](std::int64_t ms, const std::string& name, const std::string& body) {
                return s->add({ms, "127.0.0.1", name, body});
            }};
#endif
}

}  // namespace qyx::bench
