// DenseIndex's two ways of searching a subset of its keys, side by side: comparing
// the query with every allowed vector (exact) and the graph search with a predicate,
// at growing numbers of allowed keys, each over a subset taken once (as the engine
// caches it per filter). The crossover sets kExactSearchMaxKeys and
// kExactSearchMaxShareInverse.
//
//   filtered_search_bench N DIM [QUERIES]
//
// Prints `allowed=<count> exact_ms=<median> scan_ms=<median> scan_recall=<mean>
// graph_ms=<median> graph_recall=<mean>` (the scan: ScanSearch over a subset that
// carries its 8-bit copy whatever its size)
// lines, then `unfiltered_ms=<median>`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "index/dense_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using retrieval_engine::detail::DenseIndex;

double Median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s N DIM [QUERIES]\n", argv[0]);
        return 2;
    }
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
    const std::size_t queries = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(300, std::vector<float>(dim));
    for (auto& c : centres) {
        for (float& x : c) x = normal(random);
    }
    auto point = [&] {
        std::vector<float> v = centres[random() % centres.size()];
        for (float& x : v) x += 0.5f * normal(random);
        return v;
    };
    DenseIndex index(dim);
    for (std::size_t i = 0; i < n; ++i) index.Add(i + 1, point());
    std::vector<std::vector<float>> qs;
    for (std::size_t i = 0; i < queries; ++i) qs.push_back(point());

    std::vector<double> plain;
    for (const auto& q : qs) {
        const auto start = Clock::now();
        index.Search(q, 10);
        plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    for (const std::size_t allowed_count :
         {1000ul, 4000ul, 8000ul, 10000ul, 12000ul, 16000ul, 24000ul, 32000ul, 50000ul, 64000ul,
          100000ul}) {
        if (allowed_count > n) break;
        std::vector<std::uint64_t> allowed;
        const std::size_t stride = n / allowed_count;
        for (std::uint64_t key = 1; key <= n && allowed.size() < allowed_count; key += stride) allowed.push_back(key);
        const auto subset = index.Subset(allowed, /*with_rows=*/true);
        std::vector<double> exact_ms, scan_ms, graph_ms;
        double recall = 0;
        double scan_recall = 0;
        for (const auto& q : qs) {
            auto start = Clock::now();
            const auto exact = index.ExactSearch(q, 10, subset);
            exact_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            start = Clock::now();
            const auto scan = index.ScanSearch(q, 10, subset);
            scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            start = Clock::now();
            const auto graph = index.PredicateSearch(q, 10, subset);
            graph_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::set<std::uint64_t> truth;
            for (const auto& hit : exact) truth.insert(hit.first);
            for (const auto& hit : graph) recall += truth.count(hit.first) / 10.0;
            for (const auto& hit : scan) scan_recall += truth.count(hit.first) / 10.0;
        }
        std::printf("allowed=%zu exact_ms=%.4f scan_ms=%.4f scan_recall=%.4f graph_ms=%.4f graph_recall=%.4f\n",
                    allowed.size(), Median(exact_ms), Median(scan_ms), scan_recall / qs.size(), Median(graph_ms),
                    recall / qs.size());
    }
    std::printf("unfiltered_ms=%.4f\n", Median(plain));
    return 0;
}
