#pragma once
// Parameters and results travel in binary: no escaping, bytes as they are.

#include <endian.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qyx::site::pg {

inline constexpr Oid kInt4 = 23, kInt8 = 20, kBytea = 17;
inline constexpr Oid kInt8Array = 1016, kByteaArray = 1001;

inline std::string be64(std::int64_t v) {
    const std::uint64_t u = htobe64(static_cast<std::uint64_t>(v));
    return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}
inline std::string be32(std::int32_t v) {
    const std::uint32_t u = htobe32(static_cast<std::uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}
inline std::int64_t int64_at(const PGresult* r, int row, int col) {
    std::uint64_t u = 0;
    if (PQgetlength(r, row, col) == sizeof u) std::memcpy(&u, PQgetvalue(r, row, col), sizeof u);
    return static_cast<std::int64_t>(be64toh(u));
}
inline std::string bytes_at(const PGresult* r, int row, int col) {
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

}  // namespace qyx::site::pg
