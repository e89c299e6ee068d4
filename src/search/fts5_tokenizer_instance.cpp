/*
 * Finds a tokenizer module by name, has it create one instance, runs text through that instance
 * and deletes it at the end. The constructor either leaves a usable instance or throws, so Run can
 * use instance_ without a null check.
 */
#include "search/fts5_tokenizer_instance.hpp"

#include <climits>
#include <stdexcept>

namespace retrieval_engine::detail {

Fts5TokenizerInstance::Fts5TokenizerInstance(fts5_api* api, const std::vector<std::string>& arguments) {
    if (api == nullptr || arguments.empty()) {
        throw std::invalid_argument("Fts5TokenizerInstance: needs an FTS5 API and a tokenizer name");
    }
    void* user_data = nullptr;
    if (api->xFindTokenizer(api, arguments[0].c_str(), &user_data, &module_) != SQLITE_OK) {
        throw std::runtime_error("Fts5TokenizerInstance: FTS5 has no tokenizer '" + arguments[0] + "'");
    }
    // The module gets only what follows the name: {"porter", "unicode61"} looks up porter and
    // passes it {"unicode61"}.
    std::vector<const char*> rest;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        rest.push_back(arguments[i].c_str());
    }
    if (module_.xCreate(user_data, rest.data(), static_cast<int>(rest.size()), &instance_) != SQLITE_OK ||
        instance_ == nullptr) {
        instance_ = nullptr;
        throw std::runtime_error("Fts5TokenizerInstance: FTS5 could not create tokenizer '" + arguments[0] + "'");
    }
}

Fts5TokenizerInstance::~Fts5TokenizerInstance() {
    if (instance_ != nullptr) {
        module_.xDelete(instance_);
    }
}

bool Fts5TokenizerInstance::Run(std::string_view text, int mode, void* context, Callback callback) const {
    // FTS5 takes the length as an int, so a longer text is refused as a failure before the cast
    // below could change its size.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    return module_.xTokenize(instance_, context, mode, text.data(), static_cast<int>(text.size()), callback) ==
           SQLITE_OK;
}

}  // namespace retrieval_engine::detail
