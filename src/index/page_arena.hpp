#pragma once

#include <cstddef>
#include <utility>

namespace retrieval_engine::detail {

/// Zero-filled anonymous memory for a large table read at random: mapped directly
/// rather than taken from the heap, aligned to 2 MiB and offered to the kernel for
/// transparent huge pages, so that random reads cost fewer address-translation
/// misses (where the system keeps huge pages off it is ordinary memory). It grows
/// without copying: the pages already written move into the larger mapping, so a
/// table never holds two copies of itself. Growth moves the memory; addresses taken
/// before it do not hold. Unmapped when the arena ends.
class PageArena {
public:
    PageArena() noexcept = default;
    ~PageArena();

    PageArena(PageArena&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    PageArena& operator=(PageArena&& other) noexcept;
    PageArena(const PageArena&) = delete;
    PageArena& operator=(const PageArena&) = delete;

    /// Makes at least `bytes` usable, keeping what was written; new bytes are zero.
    /// Throws std::bad_alloc when the system refuses the memory, leaving the arena as it was.
    void Reserve(std::size_t bytes);
    /// Unmaps everything.
    void Release() noexcept;

    void* data() const noexcept { return data_; }
    /// Usable bytes (a whole number of pages).
    std::size_t size() const noexcept { return bytes_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace retrieval_engine::detail
