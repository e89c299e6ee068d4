// The in-memory BM25 index against the FTS5 query it stands in for.
//
//   sparse_accelerator_bench DB DIM QUERIES_TXT [K] [PASSES]
//
// QUERIES_TXT holds one free-text query per line. Prints `name=value` lines:
//   build_seconds         median time to build the index from chunks_fts (re-tokenizing the stored text);
//                         the first text search after opening pays it
//   vocab_scan_seconds    median time merely to read FTS5's own index through an fts5vocab 'instance' table
//   open_seconds          median ChunkStore construction (sidecar load and check; the index is built later)
//   index_bytes           memory held by the index
//   text_bytes            bytes of text stored in chunks_fts
//   terms                 distinct terms
//   answered, declined    queries the index answered, and those left to FTS5
//   mismatches            answered queries whose hits or scores differ from FTS5's (must be 0)
//   topk_median, topk_p95         seconds per Bm25Accelerator::TopK
//   fts5_median, fts5_p95         seconds per ChunkRepository::SearchSparse (the plain FTS5 query + join)
//   sparse_median, sparse_p95     seconds per ChunkStore::search_sparse (index, then the k rows resolved)

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "search/bm25_accelerator.hpp"
#include "search/chunk_store.hpp"
#include "store/sqlite_connection.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using retrieval_engine::detail::Bm25Accelerator;
using retrieval_engine::detail::ChunkRepository;
using retrieval_engine::detail::ChunkStore;
using retrieval_engine::detail::SqliteConnection;

double Quantile(std::vector<double> xs, double q) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DB DIM QUERIES_TXT [K] [PASSES]\n", argv[0]);
        return 2;
    }
    const std::string db_path = argv[1];
    const std::size_t dim = std::strtoul(argv[2], nullptr, 10);
    const std::size_t k = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10;
    const int passes = argc > 5 ? std::atoi(argv[5]) : 3;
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
    std::vector<double> build, vocab, open;
    std::size_t index_bytes = 0, terms = 0;
    for (int pass = 0; pass < passes; ++pass) {
        build.push_back(Seconds([&] {
            Bm25Accelerator accelerator(db);
            accelerator.EnsureBuilt();
            index_bytes = accelerator.index().MemoryBytes();
            terms = accelerator.index().term_count();
        }));
        vocab.push_back(Seconds([&] {
            sqlite3_exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.bench_vocab USING fts5vocab(main, chunks_fts, "
                             "instance);", nullptr, nullptr, nullptr);
            ScalarInt(db, "SELECT count(*) FROM (SELECT term, doc, offset FROM temp.bench_vocab);");
        }));
        open.push_back(Seconds([&] { ChunkStore store(db, db_path, dim, db_path + ".usearch"); }));
    }
    ChunkStore store(db, db_path, dim, db_path + ".usearch");
    const Bm25Accelerator& accelerator = store.sparse_accelerator();
    accelerator.EnsureBuilt();
    ChunkRepository repository(db, dim, /*create_schema=*/false);

    std::vector<double> topk, fts5, sparse;
    int answered = 0, declined = 0, mismatches = 0;
    for (int pass = 0; pass < passes; ++pass) {
        for (const std::string& query : queries) {
            std::optional<std::vector<Bm25Accelerator::Hit>> hits;
            topk.push_back(Seconds([&] { hits = accelerator.TopK(query, k); }));
            std::vector<retrieval_engine::ChunkSearchResult> reference, fast;
            fts5.push_back(Seconds([&] { reference = repository.SearchSparse(db, query, k); }));
            sparse.push_back(Seconds([&] { fast = store.search_sparse(query, k); }));
            if (pass == 0) {
                hits ? ++answered : ++declined;
                bool same = fast.size() == reference.size();
                for (std::size_t i = 0; same && i < fast.size(); ++i) {
                    same = fast[i].document_id == reference[i].document_id &&
                           fast[i].chunk_index == reference[i].chunk_index && fast[i].score == reference[i].score;
                }
                mismatches += same ? 0 : 1;
            }
        }
    }
    std::printf("build_seconds=%.6f\nvocab_scan_seconds=%.6f\nopen_seconds=%.6f\n", Quantile(build, 0.5),
                Quantile(vocab, 0.5), Quantile(open, 0.5));
    std::printf("index_bytes=%zu\ntext_bytes=%lld\nterms=%zu\n", index_bytes,
                static_cast<long long>(ScalarInt(db, "SELECT sum(length(CAST(text AS BLOB))) FROM chunks_fts;")),
                terms);
    std::printf("answered=%d\ndeclined=%d\nmismatches=%d\n", answered, declined, mismatches);
    std::printf("topk_median=%.9f\ntopk_p95=%.9f\n", Quantile(topk, 0.5), Quantile(topk, 0.95));
    std::printf("fts5_median=%.9f\nfts5_p95=%.9f\n", Quantile(fts5, 0.5), Quantile(fts5, 0.95));
    std::printf("sparse_median=%.9f\nsparse_p95=%.9f\n", Quantile(sparse, 0.5), Quantile(sparse, 0.95));
    return mismatches == 0 ? 0 : 1;
}
