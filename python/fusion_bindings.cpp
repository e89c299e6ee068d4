/*
 * Lets Python fuse two ranked hit lists that it already holds, without an engine. Both functions
 * share one helper that picks plain or age-weighted fusion by whether decay_lambda was given,
 * checks the arguments, and runs the work with the GIL released. The hits arrive as C++ vectors
 * copied from the Python lists, so the fusion touches no Python object.
 */
#include "fusion_bindings.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "retrieval_engine/result_fusion.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillfen_ext {
namespace {

using retrieval_engine::ChunkSearchResult;
using Hits = std::vector<ChunkSearchResult>;

/// The hybrid fusion without `decay_lambda`, the memory one with it.
template <typename Hybrid, typename Memory>
auto Fuse(const char* name, std::optional<float> decay_lambda, std::optional<std::int64_t> now_unix_seconds,
          Hybrid&& hybrid, Memory&& memory) {
    // Without a decay no age is computed, so a time given here would have no effect; it is refused
    // instead. nanobind turns this exception into ValueError.
    if (!decay_lambda && now_unix_seconds) {
        throw std::invalid_argument(std::string(name) + ": now_unix_seconds is read only with decay_lambda");
    }
    // Released after the check and until the result is built; nanobind converts the result once
    // the GIL is back.
    nb::gil_scoped_release release;
    // Tests presence, not value: decay_lambda = 0.0 still takes the memory fusion. Both callables
    // must return the same type.
    return decay_lambda ? memory(*decay_lambda) : hybrid();
}

}  // namespace

void BindResultFusion(nb::module_& m) {
    m.def(
        "fuse_results",
        [](const Hits& dense, const Hits& sparse, std::size_t k, std::optional<float> decay_lambda,
           std::optional<std::int64_t> now_unix_seconds) {
            // The name is passed only for the error message. now_unix_seconds goes on as an
            // optional, so the fusion can tell whether a time was given.
            return Fuse(
                "fuse_results", decay_lambda, now_unix_seconds,
                [&] { return retrieval_engine::fuse_results(dense, sparse, k); },
                [&](float lambda) { return retrieval_engine::fuse_results(dense, sparse, k, lambda, now_unix_seconds); });
        },
        "dense"_a, "sparse"_a, "k"_a, nb::kw_only(), "decay_lambda"_a.none() = nb::none(),
        "now_unix_seconds"_a.none() = nb::none(),
        "Fuse ranked dense and sparse hits (best first, as search_dense and search_sparse return them) exactly "
        "as search_hybrid fuses its own: the first k dense and min(k, 200) sparse hits by reciprocal rank "
        "fusion. With decay_lambda, as search_memory: each score weighted by the chunk's age at "
        "now_unix_seconds (default: now) and the hits re-sorted.");
    m.def(
        "fuse_results_explained",
        [](const Hits& dense, const Hits& sparse, std::size_t k, std::optional<float> decay_lambda,
           std::optional<std::int64_t> now_unix_seconds) {
            return Fuse(
                "fuse_results_explained", decay_lambda, now_unix_seconds,
                [&] { return retrieval_engine::fuse_results_explained(dense, sparse, k); },
                [&](float lambda) {
                    return retrieval_engine::fuse_results_explained(dense, sparse, k, lambda, now_unix_seconds);
                });
        },
        "dense"_a, "sparse"_a, "k"_a, nb::kw_only(), "decay_lambda"_a.none() = nb::none(),
        "now_unix_seconds"_a.none() = nb::none(),
        "fuse_results with each hit's ranks and raw scores, as search_explained (or, with decay_lambda, "
        "search_memory_explained) gives them.");
}

}  // namespace quillfen_ext
