/*
 * Builds script text for the island page in two steps: the value functions turn texts, numbers and
 * JSON into script literals, and call() joins such literals into one guarded call. call() pastes
 * its arguments unchanged, so plain text has to go through quoted() first.
 */
#include "ParlixShell/Shell/PageCall.hpp"

#include "platform/core/Json.hpp"

#include <charconv>

namespace parlix {

std::string PageCall::call(std::string_view name, std::initializer_list<std::string_view> arguments) {
    std::string script = "window.";
    script.append(name).append(" && ").append(name).append("(");
    bool first = true;
    for (auto argument : arguments) {
        if (!first) script.append(", ");
        script.append(argument);
        first = false;
    }
    return script.append(")");
}

// Works in one pass over the input, so a backslash added here is not escaped again. Bytes of
// multi-byte characters are copied as they are.
std::string PageCall::quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else if (c == '\n')
            out += "\\n"; // a bare line end would end the script's text literal: nothing would run
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out += "'";
}

std::string PageCall::integer(std::int64_t value) { return std::to_string(value); }

std::string PageCall::shortest(float value) {
    char buffer[32];
    // to_chars writes no terminating null, so the returned end pointer gives the length.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return {buffer, end};
}

std::string PageCall::twoDecimals(double value) {
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2).ptr;
    return {buffer, end};
}

std::optional<std::string> PageCall::json(const platform::Json& value) {
    try {
        return value.dump();
    } catch (const platform::Json::exception&) {
        return std::nullopt;
    }
}

} // namespace parlix
