#pragma once

#include <cstddef>
#include <utility>

namespace retrieval_engine::detail {

/// Zero-filled anonymous memory of a fixed size, aligned to 2 MiB and offered to the
/// kernel for transparent huge pages, so that a large table read at random costs
/// fewer address-translation misses; unmapped when it ends. Where the system keeps
/// huge pages off, it is ordinary memory.
class HugePageBuffer {
public:
    HugePageBuffer() noexcept = default;
    /// Maps `bytes` (at least 1); throws std::bad_alloc when the system refuses.
    explicit HugePageBuffer(std::size_t bytes);
    ~HugePageBuffer();

    HugePageBuffer(HugePageBuffer&& other) noexcept
        : mapping_(std::exchange(other.mapping_, nullptr)),
          mapping_bytes_(std::exchange(other.mapping_bytes_, 0)),
          data_(std::exchange(other.data_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    HugePageBuffer& operator=(HugePageBuffer&& other) noexcept;
    HugePageBuffer(const HugePageBuffer&) = delete;
    HugePageBuffer& operator=(const HugePageBuffer&) = delete;

    void* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return bytes_; }

private:
    void Release() noexcept;

    void* mapping_ = nullptr;
    std::size_t mapping_bytes_ = 0;
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace retrieval_engine::detail
