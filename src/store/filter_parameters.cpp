/*
 * Collects a filter's values while its SQL text is being built, then binds them to the finished
 * statement under the numbers handed out. A value's position in the list fixes its number, so
 * values are appended and never moved. The same list also yields a text for telling two sets of
 * values apart.
 */
#include "store/filter_parameters.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "store/sqlite_statement.hpp"

namespace retrieval_engine::detail {

std::string FilterParameters::Add(FilterValue value) {
    values_.push_back(std::move(value));
    // The size is read after the push, hence the minus one: the first value gives 10 + 1 - 1, so
    // "?10", and the second "?11".
    return "?" + std::to_string(kFirstNumber + values_.size() - 1);
}

std::string FilterParameters::AddShared(const std::string& text) {
    const auto found = shared_.find(text);
    if (found != shared_.end()) {
        return found->second;
    }
    FilterValue value;
    value.kind = FilterValue::Kind::kText;
    value.text = text;
    std::string name = Add(std::move(value));
    shared_.emplace(text, name);
    return name;
}

void FilterParameters::Bind(SqliteStatement& statement) const {
    const int count = sqlite3_bind_parameter_count(statement.get());
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const int index = static_cast<int>(kFirstNumber + i);
        // SQLite's count is the largest parameter number, so a statement reaching "?12" takes
        // three values here. Binding a higher number would be a range error, and the numbers only
        // rise from here.
        if (index > count) {
            break;
        }
        const FilterValue& value = values_[i];
        switch (value.kind) {
            case FilterValue::Kind::kNull: statement.BindNull(index); break;
            case FilterValue::Kind::kBool: statement.BindInt64(index, value.boolean ? 1 : 0); break;
            case FilterValue::Kind::kInteger: statement.BindInt64(index, value.integer); break;
            case FilterValue::Kind::kReal: statement.BindDouble(index, value.real); break;
            case FilterValue::Kind::kText: statement.BindText(index, value.text); break;
        }
    }
}

void FilterParameters::AppendKey(std::string& key) const {
    for (const FilterValue& value : values_) {
        switch (value.kind) {
            case FilterValue::Kind::kNull:
                key += "n;";
                break;
            case FilterValue::Kind::kBool:
                key += value.boolean ? "b1;" : "b0;";
                break;
            case FilterValue::Kind::kInteger:
                key += "i" + std::to_string(value.integer) + ";";
                break;
            case FilterValue::Kind::kReal: {
                // The bits, not a rounded decimal: two reals share a key only when equal.
                std::uint64_t bits = 0;
                std::memcpy(&bits, &value.real, sizeof bits);
                // Sixteen hex digits and the terminating NUL.
                char hex[17];
                std::snprintf(hex, sizeof hex, "%016" PRIx64, bits);
                key += std::string("r") + hex + ";";
                break;
            }
            case FilterValue::Kind::kText:
                // The length keeps a text from passing for several values: "a;n" gives "t3:a;n;",
                // while "a" followed by a null gives "t1:a;n;".
                key += "t" + std::to_string(value.text.size()) + ":" + value.text + ";";
                break;
        }
    }
}

}  // namespace retrieval_engine::detail
