#pragma once

#include <cstddef>
#include <thread>

namespace retrieval_engine::detail {

/// The number of hardware threads, or 1 when the platform cannot tell. Sizes the
/// read connection pool and the dense index's search slots alike.
inline std::size_t HardwareThreadCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace retrieval_engine::detail
