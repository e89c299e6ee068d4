// Reciprocal rank fusion of a dense and a sparse candidate list: exact scores,
// the total order over ties, repeated keys, the cut to k and the per-side fields.

#include "search/rrf_fuse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "store_test_support.hpp"

namespace retrieval_engine::detail {
namespace {

using retrieval_engine::testing::Escape;

/// What a hit at 1-based `rank` of one list adds to the fused score.
float Contribution(std::size_t rank) {
    // The division is done in double and narrowed once, giving 1/61 or about 0.0164 for rank 1.
    // Tests add these values as floats, since rounding each term first can differ from rounding
    // the double sum, and scores are compared bit for bit.
    return static_cast<float>(1.0 / (60.0 + static_cast<double>(rank)));
}

ChunkSearchResult Hit(std::string document_id, std::size_t chunk_index, float score,
                      std::string text = "") {
    ChunkSearchResult hit;
    hit.document_id = std::move(document_id);
    hit.chunk_index = chunk_index;
    // Reads the id from hit because the parameter has already been moved from. An empty text
    // stands for the default, such as "text of a#1", which lets a test tell whose text was kept.
    hit.text = text.empty() ? "text of " + hit.document_id + "#" + std::to_string(chunk_index) : std::move(text);
    hit.score = score;
    return hit;
}

// Drops everything but the key, so one comparison checks both membership and order.
std::vector<std::pair<std::string, std::size_t>> Keys(const std::vector<FusionEntry>& fused) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (const FusionEntry& entry : fused) {
        keys.emplace_back(entry.document_id, entry.chunk_index);
    }
    return keys;
}

using KeyList = std::vector<std::pair<std::string, std::size_t>>;

TEST(RrfFuse, RankOneInBothListsAddsBothContributionsInFloat) {
    const auto fused = RrfFuse({Hit("doc", 0, 0.0f)}, {Hit("doc", 0, -3.0f)}, 10);
    // Stops the test on a wrong size, which keeps the indexing below within bounds. It also proves
    // that the two hits were merged into one entry.
    ASSERT_EQ(fused.size(), 1u);
    EXPECT_EQ(fused[0].fused_score, static_cast<float>(1.0 / 61) + static_cast<float>(1.0 / 61));
}

TEST(RrfFuse, RankOneInOneListScoresOneContribution) {
    const auto dense_only = RrfFuse({Hit("doc", 0, 0.25f)}, {}, 10);
    ASSERT_EQ(dense_only.size(), 1u);
    EXPECT_EQ(dense_only[0].fused_score, static_cast<float>(1.0 / 61));

    const auto sparse_only = RrfFuse({}, {Hit("doc", 0, -1.5f)}, 10);
    ASSERT_EQ(sparse_only.size(), 1u);
    EXPECT_EQ(sparse_only[0].fused_score, static_cast<float>(1.0 / 61));
}

TEST(RrfFuse, EmptyInputsGiveNothing) {
    EXPECT_TRUE(RrfFuse({}, {}, 10).empty());
}

TEST(RrfFuse, OverlappingListsAreMatchedByDocumentAndChunk) {
    // "a"#1 shares its document with "a"#0 and its chunk index with "c"#1, but is a distinct key.
    const std::vector<ChunkSearchResult> dense = {Hit("a", 0, 0.1f), Hit("b", 0, 0.2f), Hit("c", 1, 0.3f)};
    const std::vector<ChunkSearchResult> sparse = {Hit("c", 1, -4.0f), Hit("a", 1, -2.0f)};
    const auto fused = RrfFuse(dense, sparse, 10);

    // c#1: 1/63 + 1/61; a#0: 1/61; then a#1 and b#0 tie at 1/62 and fall back to document id.
    ASSERT_EQ(Keys(fused), (KeyList{{"c", 1}, {"a", 0}, {"a", 1}, {"b", 0}}));
    // Dense rank 3 plus sparse rank 1 is 1/63 + 1/61, about 0.0323. That is nearly twice the best
    // single-list score, so a weak rank in both lists beats first place in one.
    EXPECT_EQ(fused[0].fused_score, Contribution(3) + Contribution(1));
    EXPECT_EQ(fused[1].fused_score, Contribution(1));
    EXPECT_EQ(fused[2].fused_score, Contribution(2));
    EXPECT_EQ(fused[3].fused_score, Contribution(2));

    const FusionEntry& both = fused[0];
    EXPECT_EQ(both.text, "text of c#1");
    EXPECT_TRUE(both.dense_present);
    EXPECT_EQ(both.dense_distance, 0.3f);
    EXPECT_EQ(both.dense_rank, 3u);
    EXPECT_TRUE(both.sparse_present);
    EXPECT_EQ(both.sparse_bm25_score, -4.0f);
    EXPECT_EQ(both.sparse_rank, 1u);

    const FusionEntry& dense_only = fused[1];
    EXPECT_TRUE(dense_only.dense_present);
    EXPECT_EQ(dense_only.dense_distance, 0.1f);
    EXPECT_EQ(dense_only.dense_rank, 1u);
    // A side without the hit keeps zeros and a false flag. Rank 0 cannot be a real rank because
    // ranks start at 1, but a distance of 0 can be real, so the flag is what tells absence from a
    // perfect match.
    EXPECT_FALSE(dense_only.sparse_present);
    EXPECT_EQ(dense_only.sparse_bm25_score, 0.0f);
    EXPECT_EQ(dense_only.sparse_rank, 0u);

    const FusionEntry& sparse_only = fused[2];
    EXPECT_EQ(sparse_only.text, "text of a#1");
    EXPECT_FALSE(sparse_only.dense_present);
    EXPECT_EQ(sparse_only.dense_distance, 0.0f);
    EXPECT_EQ(sparse_only.dense_rank, 0u);
    EXPECT_TRUE(sparse_only.sparse_present);
    EXPECT_EQ(sparse_only.sparse_bm25_score, -2.0f);
    EXPECT_EQ(sparse_only.sparse_rank, 2u);
}

TEST(RrfFuse, ScoresFollowRanksNotTheInputScores) {
    // Dense distances and bm25 values in "wrong" order must not matter: only list position does.
    const std::vector<ChunkSearchResult> dense = {Hit("x", 0, 0.9f), Hit("y", 0, 0.1f), Hit("z", 0, 0.5f)};
    const auto fused = RrfFuse(dense, {}, 10);
    // Sorting by distance would give y, z, x; the order must stay as listed.
    ASSERT_EQ(Keys(fused), (KeyList{{"x", 0}, {"y", 0}, {"z", 0}}));
    for (std::size_t i = 0; i < fused.size(); ++i) {
        EXPECT_EQ(fused[i].fused_score, Contribution(i + 1)) << "rank " << i + 1;
        EXPECT_EQ(fused[i].dense_rank, i + 1);
    }
}

// Two hits that get equal scores, placed in the order the fused result must have.
struct TieCase {
    std::string name;
    ChunkSearchResult first;   // must come out ahead
    ChunkSearchResult second;
};

// Ids compare as unsigned bytes: with signed chars 0x80 would be negative and sort ahead of 0x7f.
// The NUL row passes an explicit length because the literal would otherwise end at the NUL and
// leave just "a". Chunk indexes compare as numbers, so 2 precedes 10, where text order would put
// "10" first.
TEST(RrfFuse, ExactTiesAreOrderedByDocumentBytesThenChunkIndex) {
    const std::vector<TieCase> cases = {
        {"upper case before lower case", Hit("B", 0, 0.0f), Hit("a", 0, 0.0f)},
        {"0x7f before 0x80", Hit("\x7f", 0, 0.0f), Hit("\x80", 0, 0.0f)},
        {"ASCII before a UTF-8 lead byte", Hit("z", 0, 0.0f), Hit("\xc3\xa9", 0, 0.0f)},
        {"prefix first", Hit("ab", 0, 0.0f), Hit("abc", 0, 0.0f)},
        {"empty id first", Hit("", 0, 0.0f), Hit("a", 0, 0.0f)},
        {"embedded NUL is a byte", Hit(std::string("a\0b", 3), 0, 0.0f), Hit("a\x01", 0, 0.0f)},
        {"chunk index numerically", Hit("doc", 2, 0.0f), Hit("doc", 10, 0.0f)},
    };
    for (const TieCase& c : cases) {
        // Some ids hold control bytes or bytes that are not valid UTF-8, so they go through Escape
        // before entering a failure message.
        const std::string label = c.name + " (" + Escape(c.first.document_id) + " vs " +
                                  Escape(c.second.document_id) + ")";
        // Both at rank 1 of different lists, in either assignment of lists.
        for (const bool first_is_dense : {true, false}) {
            // Swapping the lists proves that the order comes from the key. If dense hits simply
            // came first among equals, one of the two assignments would fail.
            const auto fused = first_is_dense ? RrfFuse({c.first}, {c.second}, 10)
                                              : RrfFuse({c.second}, {c.first}, 10);
            ASSERT_EQ(fused.size(), 2u) << label;
            // Confirms that the scores really tie; otherwise the order checks below would say
            // nothing about the tie rule.
            EXPECT_EQ(fused[0].fused_score, fused[1].fused_score) << label;
            EXPECT_EQ(fused[0].document_id, c.first.document_id) << label << " first_is_dense " << first_is_dense;
            EXPECT_EQ(fused[0].chunk_index, c.first.chunk_index) << label << " first_is_dense " << first_is_dense;
        }
    }
}

TEST(RrfFuse, EqualSumsFromSwappedRanksTieAndFallBackToTheKey) {
    // "m" is dense 1 + sparse 3 and "k" is dense 3 + sparse 1: the same two float terms.
    const std::vector<ChunkSearchResult> dense = {Hit("m", 0, 0.1f), Hit("filler-d", 0, 0.2f), Hit("k", 0, 0.3f)};
    const std::vector<ChunkSearchResult> sparse = {Hit("k", 0, -9.0f), Hit("filler-s", 0, -8.0f),
                                                   Hit("m", 0, -7.0f)};
    const auto fused = RrfFuse(dense, sparse, 10);
    // 1/61 + 1/63 and 1/63 + 1/61 are equal in float because adding two terms does not depend on
    // their order. "k" then wins on its id although "m" leads the dense list. Both fillers score
    // 1/62 and are ordered by id as well.
    ASSERT_EQ(Keys(fused), (KeyList{{"k", 0}, {"m", 0}, {"filler-d", 0}, {"filler-s", 0}}));
    EXPECT_EQ(fused[0].fused_score, fused[1].fused_score);
}

TEST(RrfFuse, AKeyRepeatedInOneListKeepsItsLaterOccurrence) {
    const std::vector<ChunkSearchResult> dense = {Hit("dup", 0, 0.1f, "first"), Hit("other", 0, 0.2f),
                                                  Hit("dup", 0, 0.3f, "second")};
    // Repeats still use up positions: "s" fills ranks 1 and 2, so "dup" is at rank 3 although it
    // is only the second distinct key.
    const std::vector<ChunkSearchResult> sparse = {Hit("s", 0, -1.0f), Hit("s", 0, -0.5f), Hit("dup", 0, -0.25f)};
    const auto fused = RrfFuse(dense, sparse, 10);
    ASSERT_EQ(fused.size(), 3u);

    // Entries are looked up by id because order is not the subject here. The pointers refer into
    // fused, which must not change while they are in use.
    const FusionEntry* dup = nullptr;
    const FusionEntry* s = nullptr;
    for (const FusionEntry& entry : fused) {
        if (entry.document_id == "dup") dup = &entry;
        if (entry.document_id == "s") s = &entry;
    }
    ASSERT_NE(dup, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dup->dense_rank, 3u);
    EXPECT_EQ(dup->dense_distance, 0.3f);
    EXPECT_EQ(dup->sparse_rank, 3u);
    // The later occurrence replaces the earlier one and is not added to it. Counting both dense
    // positions would give 1/61 + 1/63 + 1/63 instead of 1/63 + 1/63.
    EXPECT_EQ(dup->fused_score, Contribution(3) + Contribution(3));
    EXPECT_EQ(s->sparse_rank, 2u);
    EXPECT_EQ(s->sparse_bm25_score, -0.5f);
    EXPECT_EQ(s->fused_score, Contribution(2));
    EXPECT_FALSE(s->dense_present);
}

TEST(RrfFuse, ResultIsCutToKAfterOrdering) {
    const std::vector<ChunkSearchResult> dense = {Hit("d1", 0, 0.1f), Hit("both", 0, 0.2f), Hit("d3", 0, 0.3f)};
    const std::vector<ChunkSearchResult> sparse = {Hit("s1", 0, -3.0f), Hit("both", 0, -2.0f)};
    // "both" scores 2/62, about 0.0323; "d1" and "s1" tie at 1/61 and go by id; "d3" has 1/63.
    // "both" is second in each input, so cutting the inputs to k before fusing would lose the
    // right answer for k = 1.
    const KeyList full = {{"both", 0}, {"d1", 0}, {"s1", 0}, {"d3", 0}};
    ASSERT_EQ(Keys(RrfFuse(dense, sparse, 100)), full);
    // Runs from 0, which must give an empty result, to 5, one more than the four entries, which
    // must return them all without padding.
    for (std::size_t k = 0; k <= full.size() + 1; ++k) {
        // The min keeps the end iterator inside full when k exceeds its size.
        const KeyList expected(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(std::min(k, full.size())));
        EXPECT_EQ(Keys(RrfFuse(dense, sparse, k)), expected) << "k " << k;
    }
}

}  // namespace
}  // namespace retrieval_engine::detail
