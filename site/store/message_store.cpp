#include "site/store/message_store.h"

namespace qyx::site {

std::int64_t message_bytes(const NewMessage& m) { return static_cast<std::int64_t>(m.name.size() + m.body.size()); }

}  // namespace qyx::site
