#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/page_arena.hpp"

namespace retrieval_engine::detail {

/// A 16-bit (IEEE half precision) copy of the vector in each graph slot, scaled to
/// unit length, for the graph to measure distances by when it is searched or linked:
/// half the bytes of the full vectors per comparison, and a dot product in place of
/// a cosine. Rows are padded with zeros to a multiple of 16 values and kept in one
/// arena in slot order (PageArena).
///
/// `Distance` is 1 - q.r for a query scaled by `UnitQuery`: within about 1e-3 of the
/// exact cosine distance, and exactly 1 for a zero row. Callers that report distances
/// compare their final candidates again at full precision.
///
/// Rows are written by `Set` (from several threads at once for distinct slots, once
/// `Reserve` has made room) and read by any number of searches; the two never overlap.
class UnitVectorTable {
public:
    /// Whether this CPU runs the table's kernels (x86-64 with AVX2, FMA and F16C).
    static bool Supported() noexcept;

    explicit UnitVectorTable(std::size_t dimensions) noexcept;

    /// Slots with a row.
    std::size_t Rows() const noexcept { return rows_; }
    std::size_t MemoryBytes() const noexcept { return arena_.size(); }

    /// Makes room for at least `rows` rows, keeping the rows already set; grows by at
    /// least half again, so that slot-by-slot growth moves the rows rarely. New rows
    /// are zero. Throws std::bad_alloc when the memory cannot be had.
    void Reserve(std::size_t rows);
    /// Sets row `slot` (below `Rows()`) from the table's number of finite floats.
    void Set(std::size_t slot, const float* vector) noexcept;
    /// Drops every row and the memory behind them.
    void Clear() noexcept;

    /// Writes `query` scaled to unit length and padded with zeros to the row width into
    /// `unit`; false, for a zero query, when no direction exists (`unit` is then all
    /// zeros, which stands at distance 1 from every row, as a zero row does).
    bool UnitQuery(const float* query, std::vector<float>& unit) const;
    /// About 1 - cos(query, row `slot`) for a query from `UnitQuery`, in [0, 2].
    float Distance(const float* unit_query, std::size_t slot) const noexcept;
    /// About 1 - a.b for rows `a` and `b`, in [0, 2]: both rows are rounded, so it errs
    /// by up to about twice `ErrorBound()`. For linking nodes, never for reporting.
    float Distance(std::size_t a, std::size_t b) const noexcept;
    /// Starts loading row `slot` into the cache.
    void Prefetch(std::size_t slot) const noexcept {
        const char* row = reinterpret_cast<const char*>(Row(slot));
        for (std::size_t offset = 0; offset < width_ * sizeof(std::uint16_t); offset += 64) {
            __builtin_prefetch(row + offset, 0, 3);
        }
    }

    /// A bound on |`Distance` - d| for every row and unit query, where d is the
    /// distance the float cosine kernels (CosineKernel) measure for the same pair.
    /// Rounding a unit component to half precision errs by at most 2^-11 of it, so
    /// the dot product errs by at most 2^-11 (the components' products sum to at
    /// most 1); components too small for a normal half err by at most 2^-25 each, at
    /// most sqrt(n) 2^-25 together; float sums over n terms, here and in the kernels,
    /// err by at most about n 2^-24 each, and four such sums are taken in all.
    float ErrorBound() const noexcept {
        const double n = static_cast<double>(dimensions_);
        return static_cast<float>(std::ldexp(1.0, -11) + std::sqrt(n) * std::ldexp(1.0, -25) +
                                  4.0 * (n + 8.0) * std::ldexp(1.0, -24));
    }

private:
    const std::uint16_t* Row(std::size_t slot) const noexcept {
        return static_cast<const std::uint16_t*>(arena_.data()) + slot * width_;
    }

    std::size_t dimensions_;
    /// Values per row: the dimensions rounded up to a multiple of 16.
    std::size_t width_;
    std::size_t rows_ = 0;
    PageArena arena_;
};

}  // namespace retrieval_engine::detail
