/*
 * Keeps fields in one ordered list that is scanned on each lookup; matching goes through
 * namesEqual, so fields whose names differ only in case count as the same.
 */
#include "platform/net/HttpHeaders.hpp"

#include <algorithm>
#include <cctype>

namespace platform::net {

bool HttpHeaders::namesEqual(std::string_view a, std::string_view b) {
    // The size test must come first, since std::equal reads b for the full length of a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    std::optional<std::string> result;
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (!namesEqual(fieldName, name)) continue;
        if (result) {
            result->append(", ").append(fieldValue);
        } else {
            result = fieldValue;
        }
    }
    return result;
}

void HttpHeaders::set(std::string_view name, std::string value) {
    // The new field goes to the end of the list, not to the old one's place.
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return namesEqual(field.first, name); });
}

} // namespace platform::net
