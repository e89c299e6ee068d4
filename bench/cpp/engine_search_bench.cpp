// The same searches the Python harness times through NativeEngine, here through
// the C++ RetrievalEngine API, so the binding's share of each call shows.
//
//   engine_search_bench DB DIM VECTORS_F32 QUERIES_TXT [K] [PASSES]
//
// VECTORS_F32 holds the query vectors back to back (little-endian float32),
// QUERIES_TXT one query text per line, in the same order. Prints `name=value` lines:
// the median seconds per call (over every call of every pass) for dense, sparse and
// hybrid; the median is robust against other load on the machine.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "retrieval_engine/retrieval_engine.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

template <typename Fn>
double PerCall(std::size_t count, int passes, Fn&& fn) {
    std::vector<double> times;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto start = Clock::now();
            fn(i);
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s DB DIM VECTORS_F32 QUERIES_TXT [K] [PASSES]\n", argv[0]);
        return 2;
    }
    const std::string db = argv[1];
    const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
    const std::size_t k = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 10;
    const int passes = argc > 6 ? std::atoi(argv[6]) : 5;

    std::vector<std::string> texts;
    {
        std::ifstream in(argv[4]);
        for (std::string line; std::getline(in, line);) texts.push_back(line);
    }
    std::vector<std::vector<float>> vectors;
    {
        std::ifstream in(argv[3], std::ios::binary);
        std::vector<float> v(dim);
        while (in.read(reinterpret_cast<char*>(v.data()), std::streamsize(dim * sizeof(float)))) vectors.push_back(v);
    }
    const std::size_t count = std::min(texts.size(), vectors.size());
    if (count == 0) {
        std::fprintf(stderr, "no queries\n");
        return 2;
    }

    const auto open_start = Clock::now();
    retrieval_engine::RetrievalEngine engine(db, dim);
    std::printf("open_seconds=%.6f\nfrom_sidecar=%d\n",
                std::chrono::duration<double>(Clock::now() - open_start).count(),
                engine.loaded_index_from_sidecar() ? 1 : 0);

    std::size_t sink = 0;
    for (std::size_t i = 0; i < count; ++i) sink += engine.search_hybrid(texts[i], vectors[i], k).size();  // warm-up
    const double dense = PerCall(count, passes, [&](std::size_t i) { sink += engine.search_dense(vectors[i], k).size(); });
    const double sparse = PerCall(count, passes, [&](std::size_t i) { sink += engine.search_sparse(texts[i], k).size(); });
    const double hybrid =
        PerCall(count, passes, [&](std::size_t i) { sink += engine.search_hybrid(texts[i], vectors[i], k).size(); });
    std::printf("queries=%zu\ndense_seconds=%.9f\nsparse_seconds=%.9f\nhybrid_seconds=%.9f\nsink=%zu\n", count, dense,
                sparse, hybrid, sink);
    return 0;
}
