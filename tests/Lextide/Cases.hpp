#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace lextide::testing {

// One row of a rule's table: an input and the rule's answer, or nothing when it declines.
struct Case {
    const char* input;
    std::optional<std::string> expected;
};

inline const std::optional<std::string> declines = std::nullopt;

} // namespace lextide::testing

namespace std {
inline ostream& operator<<(ostream& out, const optional<string>& value) {
    return value ? out << '"' << *value << '"' : out << "(declines)";
}
} // namespace std
