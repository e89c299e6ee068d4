#include "index/huge_page_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace retrieval_engine::detail {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

}  // namespace

HugePageBuffer::HugePageBuffer(std::size_t bytes) {
    const std::size_t wanted = bytes == 0 ? 1 : bytes;
    // One huge page more than asked for, so that an aligned start fits; the slack is
    // never touched and so never resident.
    const std::size_t mapped = wanted + kHugePageBytes;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    mapping_ = mapping;
    mapping_bytes_ = mapped;
    data_ = reinterpret_cast<void*>(aligned);
    bytes_ = wanted;
#ifdef MADV_HUGEPAGE
    // Advice only: a kernel without transparent huge pages refuses it, and the memory
    // works the same.
    (void)::madvise(data_, bytes_, MADV_HUGEPAGE);
#endif
}

HugePageBuffer::~HugePageBuffer() {
    Release();
}

HugePageBuffer& HugePageBuffer::operator=(HugePageBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_bytes_ = std::exchange(other.mapping_bytes_, 0);
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void HugePageBuffer::Release() noexcept {
    if (mapping_ != nullptr) {
        (void)::munmap(mapping_, mapping_bytes_);
    }
    mapping_ = nullptr;
    mapping_bytes_ = 0;
    data_ = nullptr;
    bytes_ = 0;
}

}  // namespace retrieval_engine::detail
