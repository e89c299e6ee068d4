// Sparse search with outside statistics: a collection split by document id into
// several databases, each searched with the sum of every part's statistics and the
// hits merged, gives the hits, bm25 values (bit for bit) and tie order of one database
// holding the whole collection; so do the fused searches, fused with fuse_results.
// Both tokenizers, both ways of answering (the in-memory index and the FTS5 query),
// filters, repeated, compound and unmodelled words. Also: statistics that are not of
// the query are refused.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "retrieval_engine/retrieval_engine.hpp"
#include "search/bm25_accelerator.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace retrieval_engine {
namespace {

using testing::Exec;
using testing::MakeChunk;
using testing::MakeDocument;
using testing::RawConnection;
using testing::TempDir;

constexpr std::size_t kDim = 8;
constexpr int kDocuments = 240;
constexpr std::int64_t kFirstDay = 1'600'000'000;
constexpr std::int64_t kDay = 86'400;
const std::string kLongWord(33'000, 'q');  // a token FTS5 truncates: the index leaves such queries to FTS5

/// How the sparse search of the split databases is answered.
enum class Path { kIndex, kFts5 };

/// Short texts over a small vocabulary (skewed, so words repeat and rows tie), with
/// compound words FTS5 splits into several tokens, words the stemmer folds together,
/// rows of one identical text and one row holding a token FTS5 truncates.
std::vector<DocumentInput> Corpus() {
    const std::vector<std::string> words = {"alpha", "beta",         "gamma",  "river",     "rivers",
                                            "delta", "connections",  "connected", "COVID-19", "covid",
                                            "19",    "state-of-the-art", "e-mail", "Alpha", "omega"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> length(2, 12);
    std::normal_distribution<float> coordinate(0.0f, 1.0f);
    std::vector<DocumentInput> documents;
    for (int d = 0; d < kDocuments; ++d) {
        char id[16];
        std::snprintf(id, sizeof id, "doc-%04d", d);
        std::vector<DocumentChunkInput> chunks;
        for (int c = 0; c < (d % 5 == 0 ? 2 : 1); ++c) {
            std::string text;
            if (d % 7 == 0) {
                text = "alpha beta river";
            } else if (d == 13) {
                text = kLongWord + " alpha";
            } else {
                for (int w = length(rng); w > 0; --w) {
                    text += (text.empty() ? "" : " ") + words[std::min(pick(rng), pick(rng))];
                }
            }
            std::vector<float> embedding(kDim);
            for (float& x : embedding) {
                x = coordinate(rng);
            }
            chunks.push_back(MakeChunk(text, embedding, kFirstDay + d * kDay + c));
        }
        documents.push_back(MakeDocument(id, std::move(chunks)));
    }
    return documents;  // in document id order, as every database is filled
}

/// The part of the collection a document belongs to when it is split `parts` ways.
std::size_t PartOf(const std::string& document_id, std::size_t parts) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char c : document_id) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash % parts);
}

/// An engine on a new file of `dir` holding `documents`. On the FTS5 path the
/// full-text table is declared first in a way the in-memory index does not model
/// (the same tokenizer, spelled differently), so every sparse search runs in SQL.
std::unique_ptr<RetrievalEngine> OpenFilled(const TempDir& dir, const std::string& name, bool stemming, Path path,
                                            const std::vector<DocumentInput>& documents) {
    const std::string file = dir.file(name);
    if (path == Path::kFts5) {
        RawConnection raw(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        Exec(raw.get(), stemming ? "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize = 'porter unicode61');"
                                 : "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, tokenize = 'unicode61');");
        if (detail::Bm25Accelerator(raw.get()).enabled()) {
            throw std::logic_error("OpenFilled: the in-memory index models the declaration meant to avoid it");
        }
    }
    EngineOptions options;
    options.stemming = stemming;
    auto engine = std::make_unique<RetrievalEngine>(file, kDim, options);
    engine->add_documents(documents);
    return engine;
}

/// Every field of each hit, scores as their exact bits, one hit a line.
std::string Describe(const std::vector<ChunkSearchResult>& hits) {
    std::string out;
    for (const ChunkSearchResult& hit : hits) {
        char line[96];
        std::snprintf(line, sizeof line, "#%zu %a %a %lld ", hit.chunk_index, static_cast<double>(hit.score), hit.bm25,
                      static_cast<long long>(hit.created_at_unix_seconds));
        out += hit.document_id + line + hit.metadata + " " + hit.text.substr(0, 40) + "\n";
    }
    return out;
}

std::string Describe(const std::vector<SearchExplanation>& explanations) {
    std::string out;
    for (const SearchExplanation& e : explanations) {
        char line[320];
        std::snprintf(line, sizeof line, "#%zu d%d %a %zu s%d %a %zu f%a r%zu %lld %a %a %a %lld ", e.chunk_index,
                      e.dense_present, static_cast<double>(e.dense_distance), e.dense_rank, e.sparse_present,
                      static_cast<double>(e.sparse_bm25_score), e.sparse_rank, static_cast<double>(e.fused_score),
                      e.final_rank, static_cast<long long>(e.created_at_unix_seconds), e.age_seconds,
                      e.recency_factor, static_cast<double>(e.decayed_score),
                      static_cast<long long>(e.chunk_created_at_unix_seconds));
        out += e.document_id + line + e.metadata + " " + e.text.substr(0, 40) + "\n";
    }
    return out;
}

/// The hits of every part as one list: bm25 value (at full precision) ascending,
/// equal values by document id and chunk index (the order the parts were filled in),
/// cut at `k`.
std::vector<ChunkSearchResult> Merge(const std::vector<std::vector<ChunkSearchResult>>& lists, std::size_t k) {
    std::vector<ChunkSearchResult> merged;
    for (const auto& list : lists) {
        merged.insert(merged.end(), list.begin(), list.end());
    }
    std::sort(merged.begin(), merged.end(), [](const ChunkSearchResult& a, const ChunkSearchResult& b) {
        if (a.bm25 != b.bm25) {
            return a.bm25 < b.bm25;
        }
        if (a.document_id != b.document_id) {
            return a.document_id < b.document_id;
        }
        return a.chunk_index < b.chunk_index;
    });
    merged.resize(std::min(k, merged.size()));
    return merged;
}

/// A memory search and its fusion elsewhere, run within one second of the clock so
/// that both age the hits against the same moment.
template <typename Search, typename Fuse>
void ExpectSameMemorySearch(Search&& search, Fuse&& fuse) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        const std::string expected = Describe(search());
        const std::string fused = Describe(fuse(now));
        if (static_cast<std::int64_t>(std::time(nullptr)) == now) {
            EXPECT_EQ(fused, expected);
            return;
        }
    }
    ADD_FAILURE() << "the clock moved on during every attempt";
}

struct Variant {
    bool stemming;
    Path path;
};

class ShardedSparseSearch : public ::testing::TestWithParam<Variant> {};

TEST_P(ShardedSparseSearch, SummedStatisticsScoreEveryPartAsTheWholeCollection) {
    const Variant variant = GetParam();
    const std::vector<DocumentInput> corpus = Corpus();
    TempDir dir;
    // The whole collection, answered the default way (by the index where it can).
    const auto whole = OpenFilled(dir, "whole.db", variant.stemming, Path::kIndex, corpus);

    const std::vector<std::string> queries = {
        "alpha",
        "alpha beta river",
        "river alpha river river beta",    // repeated words
        "COVID-19 covid 19",               // a compound word and its tokens
        "covid-19 COVID-19 state-of-the-art e-mail",
        "Alpha alpha ALPHA",               // words alike once tokenized
        "connections connected rivers",    // alike once stemmed
        kLongWord + " alpha",              // left to FTS5
        "-- alpha ::",                     // words without tokens
        "nothing zzz",                     // no row matches
        "",
    };
    SearchFilter filter;
    filter.created_at_from = kFirstDay + 100 * kDay;
    const std::vector<std::pair<const char*, SearchFilter>> filters = {{"no filter", SearchFilter{}},
                                                                      {"filtered", filter}};
    std::mt19937 rng(11);
    std::normal_distribution<float> coordinate(0.0f, 1.0f);

    for (const std::size_t parts : {1, 2, 3}) {
        std::vector<std::vector<DocumentInput>> split(parts);
        for (const DocumentInput& document : corpus) {
            split[PartOf(document.document_id, parts)].push_back(document);
        }
        std::vector<std::unique_ptr<RetrievalEngine>> shards;
        for (std::size_t p = 0; p < parts; ++p) {
            shards.push_back(OpenFilled(dir, std::to_string(parts) + "-" + std::to_string(p) + ".db", variant.stemming,
                                        variant.path, split[p]));
        }
        for (const std::string& query : queries) {
            SCOPED_TRACE(std::to_string(parts) + " parts, query '" + query.substr(0, 60) + "'");
            SparseStatistics sum = shards[0]->sparse_statistics(query);
            for (std::size_t p = 1; p < parts; ++p) {
                sum += shards[p]->sparse_statistics(query);
            }
            ASSERT_EQ(sum, whole->sparse_statistics(query));

            for (const auto& [filter_name, filter] : filters) {
                SCOPED_TRACE(filter_name);
                for (const std::size_t k : {1, 10, 100}) {
                    SCOPED_TRACE("k " + std::to_string(k));
                    std::vector<std::vector<ChunkSearchResult>> lists;
                    for (const auto& shard : shards) {
                        lists.push_back(shard->search_sparse(query, k, filter, sum));
                    }
                    EXPECT_EQ(Describe(Merge(lists, k)), Describe(whole->search_sparse(query, k, filter)));
                }

                // The fused searches: each part's sparse side reads the sum too (its own
                // fused search is the fusion of its two lists), and the merged lists fused
                // as the engine fuses give the whole collection's answer (its own dense
                // list standing for the merged dense lists).
                constexpr std::size_t k = 10;
                std::vector<float> vector(kDim);
                for (float& x : vector) {
                    x = coordinate(rng);
                }
                std::vector<std::vector<ChunkSearchResult>> lists;
                for (const auto& shard : shards) {
                    lists.push_back(shard->search_sparse(query, k, filter, sum));
                    const auto& sparse = lists.back();
                    const auto dense = shard->search_dense(vector, k, filter);
                    EXPECT_EQ(Describe(shard->search_hybrid(query, vector, k, filter, sum)),
                              Describe(fuse_results(dense, sparse, k)));
                    EXPECT_EQ(Describe(shard->search_explained(query, vector, k, filter, sum)),
                              Describe(fuse_results_explained(dense, sparse, k)));
                    ExpectSameMemorySearch(
                        [&] { return shard->search_memory(query, vector, k, 0.5f, filter, sum); },
                        [&](std::int64_t now) { return fuse_results(dense, sparse, k, 0.5f, now); });
                    ExpectSameMemorySearch(
                        [&] { return shard->search_memory_explained(query, vector, k, 0.5f, filter, sum); },
                        [&](std::int64_t now) { return fuse_results_explained(dense, sparse, k, 0.5f, now); });
                }
                const auto sparse = Merge(lists, k);
                const auto dense = whole->search_dense(vector, k, filter);
                EXPECT_EQ(Describe(fuse_results(dense, sparse, k)),
                          Describe(whole->search_hybrid(query, vector, k, filter)));
                EXPECT_EQ(Describe(fuse_results_explained(dense, sparse, k)),
                          Describe(whole->search_explained(query, vector, k, filter)));
                ExpectSameMemorySearch([&] { return whole->search_memory(query, vector, k, 0.5f, filter); },
                                       [&](std::int64_t now) { return fuse_results(dense, sparse, k, 0.5f, now); });
                ExpectSameMemorySearch(
                    [&] { return whole->search_memory_explained(query, vector, k, 0.5f, filter); },
                    [&](std::int64_t now) { return fuse_results_explained(dense, sparse, k, 0.5f, now); });
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tokenizers, ShardedSparseSearch,
                         ::testing::Values(Variant{false, Path::kIndex}, Variant{false, Path::kFts5},
                                           Variant{true, Path::kIndex}, Variant{true, Path::kFts5}),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return std::string(info.param.stemming ? "Porter" : "Unicode61") +
                                    (info.param.path == Path::kIndex ? "Index" : "Fts5");
                         });

TEST(SparseStatisticsErrors, StatisticsOfAnotherQueryOrImpossibleCountsAreRefusedByEverySearch) {
    RetrievalEngine engine(":memory:", 2);
    engine.add_documents({MakeDocument("a", {MakeChunk("alpha beta", {1.0f, 0.0f})}),
                          MakeDocument("b", {MakeChunk("beta gamma", {0.0f, 1.0f})})});
    const std::string query = "alpha beta alpha";
    const SparseStatistics own = engine.sparse_statistics(query);
    ASSERT_EQ(own.phrases.size(), 2u);
    EXPECT_EQ(own.row_count, 2);
    EXPECT_EQ(own.token_count, 4);
    EXPECT_EQ(own.phrases[0], (SparseStatistics::Phrase{"alpha", 1}));
    EXPECT_EQ(own.phrases[1], (SparseStatistics::Phrase{"beta", 2}));

    struct Case {
        const char* name;
        std::function<void(SparseStatistics&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"another query", [](SparseStatistics& s) { s = SparseStatistics{2, 4, {{"alpha", 1}, {"gamma", 1}}}; },
         "the statistics are not of this query"},
        {"its words in another order", [](SparseStatistics& s) { std::swap(s.phrases[0], s.phrases[1]); },
         "the statistics are not of this query"},
        {"a word short", [](SparseStatistics& s) { s.phrases.pop_back(); }, "the statistics are not of this query"},
        {"a negative count", [](SparseStatistics& s) { s.token_count = -1; }, "negative row or token count"},
        {"more rows holding a word than rows", [](SparseStatistics& s) { s.phrases[1].row_count = 3; },
         "the statistics count 3 rows holding 'beta' out of 2"},
    };
    const std::vector<float> vector = {1.0f, 0.0f};
    const SearchFilter all;
    const std::vector<std::pair<const char*, std::function<void(const SparseStatistics&)>>> searches = {
        {"RetrievalEngine::search_sparse", [&](const SparseStatistics& s) { engine.search_sparse(query, 5, all, s); }},
        {"RetrievalEngine::search_hybrid",
         [&](const SparseStatistics& s) { engine.search_hybrid(query, vector, 5, all, s); }},
        {"RetrievalEngine::search_explained",
         [&](const SparseStatistics& s) { engine.search_explained(query, vector, 5, all, s); }},
        {"RetrievalEngine::search_memory",
         [&](const SparseStatistics& s) { engine.search_memory(query, vector, 5, 0.1f, all, s); }},
        {"RetrievalEngine::search_memory_explained",
         [&](const SparseStatistics& s) { engine.search_memory_explained(query, vector, 5, 0.1f, all, s); }},
    };
    for (const Case& c : cases) {
        SparseStatistics statistics = own;
        c.change(statistics);
        for (const auto& [operation, search] : searches) {
            SCOPED_TRACE(std::string(c.name) + " in " + operation);
            try {
                search(statistics);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()).rfind(std::string(operation) + ": ", 0), 0u) << error.what();
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            }
        }
    }
}

TEST(SparseStatisticsErrors, SumsOfDifferentQueriesOrOverflowingCountsAreRefusedAndChangeNothing) {
    const SparseStatistics alpha{3, 10, {{"alpha", 1}}};
    const std::vector<std::pair<const char*, SparseStatistics>> cases = {
        {"another word", {3, 10, {{"beta", 1}}}},
        {"another number of words", {3, 10, {{"alpha", 1}, {"beta", 1}}}},
        {"a token count that overflows", {1, INT64_MAX, {{"alpha", 0}}}},
    };
    for (const auto& [name, other] : cases) {
        SCOPED_TRACE(name);
        SparseStatistics sum = alpha;
        EXPECT_THROW(sum += other, std::invalid_argument);
        EXPECT_EQ(sum, alpha);
    }
    const SparseStatistics more{4, 5, {{"alpha", 2}}};
    EXPECT_EQ(alpha + more, (SparseStatistics{7, 15, {{"alpha", 3}}}));
}

}  // namespace
}  // namespace retrieval_engine
