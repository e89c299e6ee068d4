#include "index/page_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace retrieval_engine::detail {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

/// A fresh mapping of `bytes` (a multiple of the page size) starting on a huge-page
/// boundary: one huge page more is mapped, and the slack on either side unmapped.
void* MapAligned(std::size_t bytes) {
    const std::size_t mapped = bytes + kHugePageBytes;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* start = static_cast<char*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* aligned = start + (RoundUp(address, kHugePageBytes) - address);
    if (aligned > start) {
        (void)::munmap(start, static_cast<std::size_t>(aligned - start));
    }
    char* end = aligned + bytes;
    if (end < start + mapped) {
        (void)::munmap(end, static_cast<std::size_t>(start + mapped - end));
    }
    return aligned;
}

}  // namespace

PageArena::~PageArena() {
    Release();
}

PageArena& PageArena::operator=(PageArena&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void PageArena::Reserve(std::size_t bytes) {
    if (bytes <= bytes_) {
        return;
    }
    const std::size_t wanted = RoundUp(bytes, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    void* grown = MapAligned(wanted);
    if (data_ != nullptr) {
#ifdef MREMAP_FIXED
        // The written pages move over the start of the new mapping; nothing is copied.
        if (::mremap(data_, bytes_, bytes_, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
            std::memcpy(grown, data_, bytes_);
            (void)::munmap(data_, bytes_);
        }
#else
        std::memcpy(grown, data_, bytes_);
        (void)::munmap(data_, bytes_);
#endif
    }
#ifdef MADV_HUGEPAGE
    // Advice only: a kernel without transparent huge pages refuses it, and the memory
    // works the same.
    (void)::madvise(grown, wanted, MADV_HUGEPAGE);
#endif
    data_ = grown;
    bytes_ = wanted;
}

void PageArena::Release() noexcept {
    if (data_ != nullptr) {
        (void)::munmap(data_, bytes_);
    }
    data_ = nullptr;
    bytes_ = 0;
}

}  // namespace retrieval_engine::detail
