// What noticing another connection's commits costs a search.
//
//   change_check_bench DB DIM VECTORS_F32 [K] [PASSES]
//
// DB must be a copy this program may change. VECTORS_F32 holds query vectors back to
// back (little-endian float32). Prints `name=value` lines:
//   check_seconds     median per ChunkStore::ChangedElsewhere() while nothing changes
//   dense_seconds     median per ChunkStore::search_dense(k), timed interleaved with the check
//   catch_up_seconds  median per CatchUp() after another connection committed one chunk
//   scan_seconds      median per ForEachChunk over the table (reading every embedding)
//   logged_catch_up_seconds  the same catch-up by a store that keeps the change log
//                     (EngineOptions::checkpoints), which reads only the changed rows

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "search/chunk_store.hpp"
#include "store/sqlite_connection.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using retrieval_engine::detail::ChunkRepository;
using retrieval_engine::detail::ChunkStore;
using retrieval_engine::detail::SqliteConnection;

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

double Median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

template <typename Fn>
double Seconds(Fn&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Commits one document with one chunk through `other`, as another process would.
void CommitOneChunk(sqlite3* other, const std::vector<float>& embedding, int round) {
    const std::string id = "change-check-" + std::to_string(round);
    retrieval_engine::DocumentInput document;
    document.document_id = id;
    retrieval_engine::DocumentChunkInput chunk;
    chunk.text = "added elsewhere " + id;
    chunk.embedding = embedding;
    document.chunks.push_back(chunk);
    ChunkRepository(other, embedding.size()).add_documents(other, {document});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DB DIM VECTORS_F32 [K] [PASSES]\n", argv[0]);
        return 2;
    }
    const std::string db = argv[1];
    const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
    const std::size_t k = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 10;
    const int passes = argc > 5 ? std::atoi(argv[5]) : 5;

    std::vector<std::vector<float>> vectors;
    {
        std::ifstream in(argv[3], std::ios::binary);
        std::vector<float> v(dim);
        while (in.read(reinterpret_cast<char*>(v.data()), std::streamsize(dim * sizeof(float)))) vectors.push_back(v);
    }
    if (vectors.empty()) {
        std::fprintf(stderr, "no queries\n");
        return 2;
    }

    SqliteConnection connection(db, kReadWrite);
    ChunkStore store(connection.handle(), db, dim, db + ".usearch");
    SqliteConnection other(db, kReadWrite);

    std::size_t sink = 0;
    for (const auto& v : vectors) sink += store.search_dense(v, k).size();  // warm-up
    std::vector<double> check, dense;
    for (int pass = 0; pass < passes; ++pass) {
        for (const auto& v : vectors) {
            check.push_back(Seconds([&] { sink += store.ChangedElsewhere() ? 1 : 0; }));
            dense.push_back(Seconds([&] { sink += store.search_dense(v, k).size(); }));
        }
    }

    // Another connection commits one chunk; false when `noticing` did not see it.
    const auto commit_elsewhere = [&](const ChunkStore& noticing, int round) {
        CommitOneChunk(other.handle(), vectors[static_cast<std::size_t>(round) % vectors.size()], round);
        if (noticing.ChangedElsewhere()) {
            return true;
        }
        std::fprintf(stderr, "the commit of another connection went unnoticed\n");
        return false;
    };
    std::vector<double> catch_up, scan;
    const ChunkRepository reader(connection.handle(), dim, /*create_schema=*/false);
    for (int round = 0; round < 3; ++round) {
        if (!commit_elsewhere(store, round)) {
            return 1;
        }
        catch_up.push_back(Seconds([&] { store.CatchUp(); }));
        scan.push_back(Seconds([&] {
            reader.ForEachChunk(connection.handle(), [&](std::uint64_t id, const std::vector<float>&) { sink += id; });
        }));
    }
    // A store that keeps the change log, from here on: its catch-ups read what changed.
    retrieval_engine::EngineOptions logging;
    logging.checkpoints = true;
    SqliteConnection logged_connection(db, kReadWrite);
    ChunkStore logged(logged_connection.handle(), db, dim, db + ".usearch", logging);
    std::vector<double> logged_catch_up;
    for (int round = 3; round < 6; ++round) {
        if (!commit_elsewhere(logged, round)) {
            return 1;
        }
        logged_catch_up.push_back(Seconds([&] { logged.CatchUp(); }));
    }
    std::printf("queries=%zu\ncheck_seconds=%.9f\ndense_seconds=%.9f\ncatch_up_seconds=%.6f\nscan_seconds=%.6f\n"
                "logged_catch_up_seconds=%.6f\nsink=%zu\n",
                vectors.size(), Median(check), Median(dense), Median(catch_up), Median(scan),
                Median(logged_catch_up), sink);
    return 0;
}
