#include "index/dense_subset.hpp"

#include <algorithm>

namespace retrieval_engine::detail {
namespace {

bool Nearer(const DenseSubset::Hit& a, const DenseSubset::Hit& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
}

}  // namespace

std::vector<DenseSubset::Hit> DenseSubset::Exact(const float* query, std::size_t k, const VectorRows& rows,
                                                 const CosineKernel& kernel) const {
    std::vector<Hit> hits;
    if (k == 0) {
        return hits;
    }
    // The k nearest so far, the farthest on top. The kernel is the index's own
    // metric (stored vector first), so distances equal those of the graph search.
    hits.reserve(k + 1);
    // The rows lie apart in memory, where the hardware does not guess the next one;
    // asking for the one after next while this one is compared keeps the scan near
    // the memory's streaming speed.
    constexpr std::size_t kAhead = 2;
    constexpr std::size_t kLine = 64;
    const std::size_t dimensions = rows.dimensions();
    const std::size_t vector_bytes = dimensions * sizeof(float);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (i + kAhead < slots_.size()) {
            const char* next = reinterpret_cast<const char*>(rows.Row(slots_[i + kAhead]));
            for (std::size_t offset = 0; offset < vector_bytes; offset += kLine) {
                __builtin_prefetch(next + offset);
            }
        }
        const Hit hit(keys_[i], kernel(rows.Row(slots_[i]), query, dimensions));
        if (hits.size() < k) {
            hits.push_back(hit);
            std::push_heap(hits.begin(), hits.end(), Nearer);
        } else if (Nearer(hit, hits.front())) {
            std::pop_heap(hits.begin(), hits.end(), Nearer);
            hits.back() = hit;
            std::push_heap(hits.begin(), hits.end(), Nearer);
        }
    }
    std::sort_heap(hits.begin(), hits.end(), Nearer);
    return hits;
}

std::vector<DenseSubset::Hit> DenseSubset::Scan(const float* query, std::size_t k, const VectorRows& rows,
                                                const CosineKernel& kernel) const {
    const std::size_t rechecked = kScanRecheckFactor * k + kScanRecheckExtra;
    std::vector<float> approximate;
    if (k == 0 || scan_rows_.empty() || size() <= rechecked || !scan_rows_.Distances(query, approximate)) {
        return Exact(query, k, rows, kernel);
    }
    std::vector<std::uint32_t> order(approximate.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<std::uint32_t>(i);
    }
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(rechecked), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return approximate[a] < approximate[b]; });
    std::vector<Hit> hits;
    hits.reserve(rechecked);
    for (std::size_t i = 0; i < rechecked; ++i) {
        const std::uint32_t at = order[i];
        hits.emplace_back(keys_[at], kernel(rows.Row(slots_[at]), query, rows.dimensions()));
    }
    const std::size_t count = std::min(k, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count), hits.end(), Nearer);
    hits.resize(count);
    return hits;
}

}  // namespace retrieval_engine::detail
