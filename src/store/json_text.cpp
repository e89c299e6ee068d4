/*
 * Builds JSON array text by appending to one string, with an empty list giving "[]". The two
 * string writers emit a quoted element for each input, while the number writer drops values of
 * other kinds and so may return fewer elements than it was given.
 */
#include "store/json_text.hpp"

#include <charconv>
#include <cstdio>

namespace retrieval_engine::detail {

bool HoldsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

std::string JsonStringArray(const std::vector<std::string>& texts) {
    std::string json = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        json += i == 0 ? "\"" : ",\"";
        for (const char byte : texts[i]) {
            // Where char is signed, bytes from 0x80 up are negative and would pass the control
            // test below; as unsigned they are copied through, keeping UTF-8 intact.
            const auto value = static_cast<unsigned char>(byte);
            if (byte == '"' || byte == '\\') {
                json += '\\';
                json += byte;
            } else if (value < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", value);
                json += escaped;
            } else {
                json += byte;
            }
        }
        json += '"';
    }
    return json + "]";
}

std::string JsonHexArray(const std::vector<std::string>& texts) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string json = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        json += i == 0 ? "\"" : ",\"";
        for (const char byte : texts[i]) {
            const auto value = static_cast<unsigned char>(byte);
            // High nibble first: the byte 0x4A becomes "4A".
            json += kHex[value >> 4];
            json += kHex[value & 0x0f];
        }
        json += '"';
    }
    return json + "]";
}

std::string JsonNumberArray(const std::vector<FilterValue>& values) {
    std::string json = "[";
    // A flag rather than the index decides on the comma, since leading values may be skipped: a
    // text, 5 and 2.5 give [5,2.5].
    bool first = true;
    for (const FilterValue& value : values) {
        char number[64];
        std::to_chars_result written{number, std::errc()};
        if (value.kind == FilterValue::Kind::kInteger) {
            written = std::to_chars(number, number + sizeof number, value.integer);
        } else if (value.kind == FilterValue::Kind::kReal) {
            written = std::to_chars(number, number + sizeof number, value.real);
        } else {
            continue;
        }
        if (!first) {
            json += ',';
        }
        first = false;
        // to_chars writes no terminator, so the end pointer marks how much to append.
        json.append(number, written.ptr);
    }
    return json + "]";
}

}  // namespace retrieval_engine::detail
