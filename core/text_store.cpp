// Text and ByteBlock themselves: their memory, and the byte-block operations.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/text_internal.h"

namespace qyx {

using text_internal::result;
using text_internal::sized_buffer;

namespace {

// A download of many megabytes spends more time faulting in fresh 4 KiB pages
// than receiving; asking for huge pages makes that cost vanish. Only a hint:
// where the system has no such advice nothing changes.
void advise_large_pages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // 2 MiB is the usual huge-page size; blocks under two of them, 4 MiB, get no advice.
    constexpr std::size_t kHugePage = 2u << 20;
    if (size < 2 * kHugePage) return;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned range, so the start is rounded up and the end down to the
    // system page size: with 4096-byte pages, data at 0x1010 begins at 0x2000.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

Text adopt_text(std::string&& bytes, bool keep_empty) {
    Text t;
    // An empty string leaves bytes_ unset, the same as a default Text, unless keep_empty asks for
    // a present but empty one.
    if (bytes.empty() && !keep_empty) return t;
    t.bytes_.emplace(std::move(bytes));
    return t;
}

Text::Text(const char* s) {
    // A null pointer leaves the default Text.
    if (s) *this = from_bytes(std::string_view(s));
}

Text Text::from_bytes(std::string_view bytes) {
    auto zero = bytes.find('\0');
    // Only the bytes before the first zero byte are kept, so a, zero, c becomes just a.
    if (zero != std::string_view::npos) bytes = bytes.substr(0, zero);
    std::string s = sized_buffer(bytes.size());
    s.assign(bytes);
    return adopt_text(std::move(s), true);
}

Text Text::present_empty() { return adopt_text(std::string(), true); }

ByteBlock::ByteBlock(const ByteBlock& other) { append(other.view()); }

// Takes other's buffer by swapping, so no bytes are copied.
ByteBlock::ByteBlock(ByteBlock&& other) noexcept { swap(other); }

ByteBlock& ByteBlock::operator=(const ByteBlock& other) {
    if (this != &other) {
        ByteBlock copy(other);
        swap(copy);
    }
    return *this;
}

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
    // Other's contents move into gone and are swapped in; this block's old buffer is freed when
    // gone is destroyed.
    ByteBlock gone(std::move(other));
    swap(gone);
    return *this;
}

ByteBlock::~ByteBlock() { std::free(data_); }

void ByteBlock::swap(ByteBlock& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

ByteBlock ByteBlock::from_bytes(std::string_view bytes) {
    ByteBlock b;
    b.append(bytes);
    return b;
}

void ByteBlock::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    // Grows to exactly the requested size; realloc keeps the bytes already stored.
    void* grown = std::realloc(data_, bytes);
    if (!grown) out_of_memory(bytes);
    data_ = static_cast<char*>(grown);
    capacity_ = bytes;
    advise_large_pages(data_, capacity_);
}

void ByteBlock::append(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t need = size_ + bytes.size();
    // Doubles when that is more than needed: with size 8 and capacity 10, appending 5 needs 13 and
    // reserves 20.
    if (need > capacity_) reserve(std::max(need, capacity_ * 2));
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = need;
}

ByteBlock detail::concat_blocks(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    ByteBlock b;
    // Reserving the sum first means the appends below never reallocate.
    b.reserve(total);
    for (auto p : parts) b.append(p);
    return b;
}

Text bytes_to_text(const ByteBlock& block) {
    std::string_view bytes = block.view();
    // With no zero byte, find returns npos and substr keeps the whole block.
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string s = sized_buffer(bytes.size());
    s.assign(bytes);
    return result(std::move(s));
}

ByteBlock blank_bytes(std::int32_t n) {
    if (n <= 0) return ByteBlock();
    std::string s = sized_buffer(static_cast<std::size_t>(n));
    s.assign(static_cast<std::size_t>(n), '\0');
    return ByteBlock::from_bytes(s);
}

ByteBlock bytes_left(const ByteBlock& block, std::int32_t n) {
    if (n <= 0) return ByteBlock();
    // substr clamps the count, so an n beyond the block's size copies all of it.
    return ByteBlock::from_bytes(block.view().substr(0, static_cast<std::size_t>(n)));
}

}  // namespace qyx
