#pragma once

#include <string>

#include <usearch/index.hpp>

namespace retrieval_engine::detail {

/// Takes over the graph library's error text ("unknown error" when it has none).
/// A library error object still holding its text throws when it ends, so every
/// failed result passes through here.
inline std::string TakeUsearchErrorText(unum::usearch::error_t& error) {
    const char* text = error.release();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace retrieval_engine::detail
