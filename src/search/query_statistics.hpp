#pragma once

#include <string_view>

#include "retrieval_engine/sparse_statistics.hpp"

namespace retrieval_engine::detail {

/// Checks statistics handed to a search before anything is read: throws
/// std::invalid_argument ("<operation>: ...") unless `statistics` are statistics of
/// `query_text` (its phrases are the query's distinct words, in the order of first
/// use; see DistinctFts5QueryWords) with counts a collection can have (none
/// negative, no phrase held by more rows than there are).
void RequireStatisticsOf(const SparseStatistics& statistics, std::string_view query_text, const char* operation);

}  // namespace retrieval_engine::detail
