#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace retrieval_engine::detail {

/// One instance of a tokenizer registered with a connection's FTS5 module, found and
/// created through FTS5's own C API (see Fts5ApiOf), so that it splits text exactly as an FTS5 table
/// declared with the same `tokenize` option does.
///
/// An instance keeps scratch buffers of its own and must not be used by two threads
/// at once; create one per thread or per call (creation is cheap). It must not
/// outlive the connection whose API it was created from.
class Fts5TokenizerInstance {
public:
    /// Creates the tokenizer `arguments[0]` with the remaining arguments (for
    /// example {"porter", "unicode61"}). Throws std::runtime_error naming the
    /// tokenizer when FTS5 does not know it or cannot create it.
    Fts5TokenizerInstance(fts5_api* api, const std::vector<std::string>& arguments);
    ~Fts5TokenizerInstance();

    Fts5TokenizerInstance(const Fts5TokenizerInstance&) = delete;
    Fts5TokenizerInstance& operator=(const Fts5TokenizerInstance&) = delete;

    /// Splits `text` with the FTS5_TOKENIZE_* `mode`, calling
    /// `sink(std::string_view token, int token_flags)` for each token; the sink
    /// returns false to stop. Returns false when the tokenizer reported an error or
    /// the sink stopped it.
    template <typename Sink>
    bool Tokenize(std::string_view text, int mode, Sink& sink) const {
        return Run(text, mode, &sink, [](void* context, int flags, const char* token, int bytes, int, int) {
            const bool go_on = (*static_cast<Sink*>(context))(
                std::string_view(token, static_cast<std::size_t>(bytes < 0 ? 0 : bytes)), flags);
            return go_on ? SQLITE_OK : SQLITE_DONE;
        });
    }

private:
    using Callback = int (*)(void*, int, const char*, int, int, int);
    bool Run(std::string_view text, int mode, void* context, Callback callback) const;

    fts5_tokenizer module_{};
    ::Fts5Tokenizer* instance_ = nullptr;
};

}  // namespace retrieval_engine::detail
