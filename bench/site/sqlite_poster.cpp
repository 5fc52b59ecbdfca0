#include "sqlite_poster.h"

#include "site/store/message_store.h"

namespace qyx::bench {

SqlitePoster open_sqlite_poster(const std::string& path, bool full, std::string& error) {
    site::StoreSettings settings;
    settings.sync = full ? site::SyncMode::Full : site::SyncMode::Normal;
    auto opened = site::open_store(path, settings);
    if (!opened) {
        error = opened.error().text;
        return {};
    }
    std::shared_ptr<site::MessageStore> store = std::move(*opened);
    auto* s = store.get();
    return {store, [s](std::int64_t ms, const std::string& name, const std::string& body) {
                return s->add({ms, "127.0.0.1", name, body}).ok();
            }};
}

}  // namespace qyx::bench
