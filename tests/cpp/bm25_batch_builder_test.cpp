// Bm25BatchBuilder against row-by-row insertion: the same index whatever the batch
// size (one token, a few rows, everything at once), empty rows and sparse ids included.

#include "search/bm25_batch_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace retrieval_engine::detail {
namespace {

// Generates a fixed pseudo-random corpus and feeds it to two kinds of index: a reference filled
// through Add, and one index per batch size filled through the builder. Both start from the same
// interned vocabulary, so a token number means the same term in each. After Finish, the test
// compares row and token totals, document frequencies, liveness and ranked phrase results. The
// reference is built once and never changed afterwards, so each batch size is measured against the
// same state.
struct Row {
    std::uint32_t chunk_id;
    std::vector<std::uint32_t> tokens;
};

std::vector<Row> RandomRows(std::mt19937& rng, std::uint32_t vocabulary) {
    std::vector<Row> rows;
    std::uniform_int_distribution<std::uint32_t> term(0, vocabulary - 1);
    std::uniform_int_distribution<int> length(0, 30);
    std::uint32_t chunk = 0;
    for (int r = 0; r < 400; ++r) {
        // The step is 1 to 3, so ids start above zero and strictly increase; from 5 the next id is
        // 6, 7 or 8.
        chunk += 1 + static_cast<std::uint32_t>(rng() % 3);  // gaps between ids
        Row row{chunk, {}};
        const int n = r % 17 == 0 ? 0 : length(rng);         // some rows without a token
        for (int i = 0; i < n; ++i) {
            // Repeats of the previous token make adjacent pairs and overlapping runs.
            row.tokens.push_back(i > 0 && rng() % 4 == 0 ? row.tokens.back() : term(rng));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

/// An index over terms "t0".."t{vocabulary-1}", interned in order.
Bm25Index EmptyIndex(std::uint32_t vocabulary) {
    // The ids InternTerm hands out are not kept: rows and queries use t directly as the id of "t"
    // + t, so the interning order must stay 0, 1, 2 and so on.
    Bm25Index index;
    for (std::uint32_t t = 0; t < vocabulary; ++t) {
        index.InternTerm("t" + std::to_string(t));
    }
    return index;
}

TEST(Bm25BatchBuilderTest, HoldsTheIndexRowByRowInsertionHoldsWhateverTheBatch) {
    constexpr std::uint32_t kVocabulary = 12;
    std::mt19937 rng(4);
    const std::vector<Row> rows = RandomRows(rng, kVocabulary);
    Bm25Index reference = EmptyIndex(kVocabulary);
    for (const Row& row : rows) {
        reference.Add(row.chunk_id, row.tokens);
    }
    std::vector<std::vector<Bm25Index::Phrase>> queries;
    for (int q = 0; q < 200; ++q) {
        // One to three phrases of one to three terms each; repeats are possible, so a phrase such
        // as 5 5 can meet a run 5 5 5, where its matches overlap.
        std::vector<Bm25Index::Phrase> query(1 + rng() % 3);
        for (Bm25Index::Phrase& phrase : query) {
            phrase.resize(1 + rng() % 3);
            for (std::uint32_t& term : phrase) {
                term = static_cast<std::uint32_t>(rng() % kVocabulary);
            }
        }
        queries.push_back(std::move(query));
    }
    for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{100}, Bm25BatchBuilder::kBatchTokens}) {
        SCOPED_TRACE(batch);
        Bm25Index index = EmptyIndex(kVocabulary);
        Bm25BatchBuilder builder(index, batch);
        for (const Row& row : rows) {
            ASSERT_TRUE(index.CanAdd(row.chunk_id));
            builder.AddRow(row.chunk_id, row.tokens);
        }
        // Must come before the comparisons, which read the index and not the builder.
        builder.Finish();
        EXPECT_EQ(index.row_count(), reference.row_count());
        EXPECT_EQ(index.token_count(), reference.token_count());
        for (std::uint32_t t = 0; t < kVocabulary; ++t) {
            EXPECT_EQ(index.document_frequency(t), reference.document_frequency(t)) << t;
        }
        for (const Row& row : rows) {
            EXPECT_TRUE(index.IsLive(row.chunk_id));
        }
        for (const auto& query : queries) {
            // 3 exercises the cutoff, while 1000 exceeds the 400 rows, so no match is cut off.
            for (const std::size_t k : {std::size_t{3}, std::size_t{1000}}) {
                const auto got = index.TopK(query, k);
                const auto want = reference.TopK(query, k);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].chunk_id, want[i].chunk_id) << "rank " << i;
                    // Exact equality, with no tolerance for rounding.
                    ASSERT_EQ(got[i].bm25, want[i].bm25) << "rank " << i;
                }
            }
        }
        // Rows added one at a time afterwards extend it as they extend the other.
        std::vector<std::uint32_t> late = {0, 1, 0, 1};
        // The last id plus one keeps the ids increasing.
        index.Add(rows.back().chunk_id + 1, late);
        EXPECT_EQ(index.TopK({{0, 1}}, 1).front().chunk_id, rows.back().chunk_id + 1);
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
