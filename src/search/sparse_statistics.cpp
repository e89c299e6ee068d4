/*
 * Adds two sets of statistics for one query, count by count, after checking that their phrases
 * agree in text and order. The sums are built in a copy, so a mismatch or an overflow throws and
 * leaves the left operand as it was.
 */
#include "retrieval_engine/sparse_statistics.hpp"

#include <stdexcept>
#include <utility>

namespace retrieval_engine {
namespace {

std::int64_t Sum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Signed overflow is undefined behaviour in C++, so the builtin detects it instead of a check
    // on the finished sum.
    if (__builtin_add_overflow(a, b, &sum)) {
        throw std::invalid_argument("SparseStatistics::operator+=: a count overflows 64 bits");
    }
    return sum;
}

}  // namespace

SparseStatistics& SparseStatistics::operator+=(const SparseStatistics& other) {
    // Sizes are compared first because the loops below index both lists by the same position.
    if (phrases.size() != other.phrases.size()) {
        throw std::invalid_argument(
            "SparseStatistics::operator+=: the statistics are of different queries (" +
            std::to_string(phrases.size()) + " and " + std::to_string(other.phrases.size()) + " phrases)");
    }
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        if (phrases[i].text != other.phrases[i].text) {
            throw std::invalid_argument("SparseStatistics::operator+=: the statistics are of different queries (phrase " +
                                        std::to_string(i) + " is '" + phrases[i].text + "' and '" +
                                        other.phrases[i].text + "')");
        }
    }
    // Every sum is checked before any count changes.
    SparseStatistics sum = *this;
    sum.row_count = Sum(row_count, other.row_count);
    sum.token_count = Sum(token_count, other.token_count);
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        sum.phrases[i].row_count = Sum(phrases[i].row_count, other.phrases[i].row_count);
    }
    *this = std::move(sum);
    return *this;
}

// `left` is a by-value copy that collects the sum, so a named object passed for it keeps its
// counts.
SparseStatistics operator+(SparseStatistics left, const SparseStatistics& right) {
    left += right;
    return left;
}

}  // namespace retrieval_engine
