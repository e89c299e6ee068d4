// The in-memory BM25 index against the FTS5 query it stands in for.
//
//   sparse_accelerator_bench DB DIM QUERIES_TXT [K] [PASSES] [--verify | --build-only]
//
// QUERIES_TXT holds one free-text query per line. Prints `name=value` lines:
//   build_seconds         median time to build the index as the first text search does (re-tokenizing
//                         the stored text)
//   vocab_build_seconds   median time to build it from FTS5's own index instead, read through an fts5vocab
//                         table; built_from_fts5_index says whether that build did
//   open_seconds          median ChunkStore construction (sidecar load and check; the index is built later)
//   index_bytes           memory held by the index; position_bytes the part token positions take
//   text_bytes            bytes of text stored in chunks_fts
//   terms                 distinct terms
//   answered, declined    queries the index answered, and those left to FTS5 (declined_building,
//                         declined_word, declined_table: why)
//   mismatches            answered queries whose hits or scores differ from FTS5's (must be 0)
//   topk_median, topk_p95         seconds per Bm25Accelerator::TopK
//   fts5_median, fts5_p95         seconds per ChunkRepository::SearchSparse (the plain FTS5 query + join)
//   sparse_median, sparse_p95     seconds per ChunkStore::search_sparse (index, then the k rows resolved)
// With --build-only, only build_seconds (PASSES builds). With --verify, every query again at k 10 and 100, without and with a filter allowing two documents
// in three (by id), ChunkStore::search_sparse against the FTS5 query (joined with the filter):
//   verified, verify_declined, verify_mismatches
//   filtered_sparse_median, filtered_sparse_p95, filtered_fts5_median, filtered_fts5_p95 (k 10)

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "search/bm25_accelerator.hpp"
#include "search/chunk_store.hpp"
#include "store/filter_sql.hpp"
#include "store/sqlite_connection.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using retrieval_engine::ChunkSearchResult;
using retrieval_engine::SearchFilter;
using retrieval_engine::detail::Bm25Accelerator;
using retrieval_engine::detail::ChunkRepository;
using retrieval_engine::detail::ChunkStore;
using retrieval_engine::detail::FilterSql;
using retrieval_engine::detail::SqliteConnection;

double Quantile(std::vector<double> xs, double q) {
    if (xs.empty()) {
        return 0.0;
    }
    std::sort(xs.begin(), xs.end());
    return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * static_cast<double>(xs.size())))];
}

template <typename Fn>
double Seconds(Fn&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int64_t ScalarInt(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
}

bool Same(const std::vector<ChunkSearchResult>& a, const std::vector<ChunkSearchResult>& b) {
    bool same = a.size() == b.size();
    for (std::size_t i = 0; same && i < a.size(); ++i) {
        same = a[i].document_id == b[i].document_id && a[i].chunk_index == b[i].chunk_index && a[i].score == b[i].score;
    }
    return same;
}

/// Two documents in three, by their place in id order.
SearchFilter TwoThirdsOfTheDocuments(sqlite3* db) {
    SearchFilter filter;
    filter.document_ids.emplace();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT document_id FROM documents ORDER BY document_id;", -1, &statement, nullptr) ==
        SQLITE_OK) {
        for (std::size_t i = 0; sqlite3_step(statement) == SQLITE_ROW; ++i) {
            if (i % 3 != 2) {
                filter.document_ids->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
        }
    }
    sqlite3_finalize(statement);
    return filter;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DB DIM QUERIES_TXT [K] [PASSES] [--verify | --build-only]\n", argv[0]);
        return 2;
    }
    const std::string db_path = argv[1];
    const std::size_t dim = std::strtoul(argv[2], nullptr, 10);
    const std::size_t k = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10;
    const int passes = argc > 5 ? std::atoi(argv[5]) : 3;
    const bool verify = argc > 6 && std::strcmp(argv[6], "--verify") == 0;
    const bool build_only = argc > 6 && std::strcmp(argv[6], "--build-only") == 0;
    std::vector<std::string> queries;
    {
        std::ifstream in(argv[3]);
        std::string line;
        while (std::getline(in, line)) {
            queries.push_back(line);
        }
    }

    SqliteConnection connection(db_path, SQLITE_OPEN_READWRITE);
    sqlite3* db = connection.handle();
    if (build_only) {
        std::vector<double> build;
        for (int pass = 0; pass < passes; ++pass) {
            build.push_back(Seconds([&] { Bm25Accelerator(db).EnsureBuilt(); }));
        }
        std::printf("build_seconds=%.6f\n", Quantile(build, 0.5));
        return 0;
    }
    std::vector<double> build, vocab_build, open;
    std::size_t index_bytes = 0, position_bytes = 0, terms = 0;
    bool from_fts5_index = false;
    for (int pass = 0; pass < passes; ++pass) {
        build.push_back(Seconds([&] {
            Bm25Accelerator accelerator(db);
            accelerator.EnsureBuilt();
            index_bytes = accelerator.index().MemoryBytes();
            position_bytes = accelerator.index().PositionBytes();
            terms = accelerator.index().term_count();
        }));
        vocab_build.push_back(Seconds([&] {
            Bm25Accelerator accelerator(db, Bm25Accelerator::BuildSource::kFts5Index);
            accelerator.EnsureBuilt();
            from_fts5_index = accelerator.built_from_fts5_index();
        }));
        open.push_back(Seconds([&] { ChunkStore store(db, db_path, dim, db_path + ".usearch"); }));
    }
    ChunkStore store(db, db_path, dim, db_path + ".usearch");
    const Bm25Accelerator& accelerator = store.sparse_accelerator();
    accelerator.EnsureBuilt();
    ChunkRepository repository(db, dim, /*create_schema=*/false);

    std::vector<double> topk, fts5, sparse;
    int answered = 0, mismatches = 0;
    int declined[5] = {0, 0, 0, 0, 0};  // by Bm25Accelerator::Decline
    for (int pass = 0; pass < passes; ++pass) {
        for (const std::string& query : queries) {
            std::optional<std::vector<Bm25Accelerator::Hit>> hits;
            Bm25Accelerator::Decline why = Bm25Accelerator::Decline::kNone;
            topk.push_back(Seconds([&] { hits = accelerator.TopK(query, k, nullptr, &why); }));
            std::vector<ChunkSearchResult> reference, fast;
            fts5.push_back(Seconds([&] { reference = repository.SearchSparse(db, query, k); }));
            sparse.push_back(Seconds([&] { fast = store.search_sparse(query, k); }));
            if (pass == 0) {
                hits ? ++answered : ++declined[static_cast<int>(why)];
                mismatches += Same(fast, reference) ? 0 : 1;
            }
        }
    }
    const int declined_all = declined[1] + declined[2] + declined[3] + declined[4];
    const int declined_words = declined[3] + declined[4];  // a word not modelled, or too many of them
    std::printf("build_seconds=%.6f\nvocab_build_seconds=%.6f\nbuilt_from_fts5_index=%d\nopen_seconds=%.6f\n",
                Quantile(build, 0.5), Quantile(vocab_build, 0.5), from_fts5_index ? 1 : 0, Quantile(open, 0.5));
    std::printf("index_bytes=%zu\nposition_bytes=%zu\ntext_bytes=%lld\nterms=%zu\n", index_bytes, position_bytes,
                static_cast<long long>(ScalarInt(db, "SELECT sum(length(CAST(text AS BLOB))) FROM chunks_fts;")),
                terms);
    std::printf("answered=%d\ndeclined=%d\ndeclined_table=%d\ndeclined_building=%d\ndeclined_word=%d\nmismatches=%d\n",
                answered, declined_all, declined[1], declined[2], declined_words, mismatches);
    std::printf("topk_median=%.9f\ntopk_p95=%.9f\n", Quantile(topk, 0.5), Quantile(topk, 0.95));
    std::printf("fts5_median=%.9f\nfts5_p95=%.9f\n", Quantile(fts5, 0.5), Quantile(fts5, 0.95));
    std::printf("sparse_median=%.9f\nsparse_p95=%.9f\n", Quantile(sparse, 0.5), Quantile(sparse, 0.95));
    if (!verify) {
        return mismatches == 0 ? 0 : 1;
    }

    const SearchFilter filter = TwoThirdsOfTheDocuments(db);
    const FilterSql filter_sql(filter, "c.document_id");
    std::vector<double> filtered_sparse, filtered_fts5;
    int verified = 0, verify_declined = 0, verify_mismatches = 0;
    for (const std::string& query : queries) {
        for (const std::size_t verify_k : {std::size_t{10}, std::size_t{100}}) {
            for (const bool filtered : {false, true}) {
                std::vector<ChunkSearchResult> reference, fast;
                const double fts5_seconds = Seconds([&] {
                    reference = repository.SearchSparse(db, query, verify_k, filtered ? &filter_sql : nullptr);
                });
                const double sparse_seconds = Seconds([&] {
                    fast = filtered ? store.search_sparse(query, verify_k, filter) : store.search_sparse(query, verify_k);
                });
                if (filtered && verify_k == 10) {
                    filtered_fts5.push_back(fts5_seconds);
                    filtered_sparse.push_back(sparse_seconds);
                }
                ++verified;
                verify_mismatches += Same(fast, reference) ? 0 : 1;
            }
            Bm25Accelerator::Decline why = Bm25Accelerator::Decline::kNone;
            verify_declined += accelerator.TopK(query, verify_k, nullptr, &why) ? 0 : 1;
        }
    }
    std::printf("verified=%d\nverify_declined=%d\nverify_mismatches=%d\n", verified, verify_declined,
                verify_mismatches);
    std::printf("filtered_sparse_median=%.9f\nfiltered_sparse_p95=%.9f\n", Quantile(filtered_sparse, 0.5),
                Quantile(filtered_sparse, 0.95));
    std::printf("filtered_fts5_median=%.9f\nfiltered_fts5_p95=%.9f\n", Quantile(filtered_fts5, 0.5),
                Quantile(filtered_fts5, 0.95));
    return mismatches == 0 && verify_mismatches == 0 ? 0 : 1;
}
