#pragma once

#include <string>
#include <string_view>

namespace norvox {

// `text` with every `from` replaced by `to`, left to right, built in one pass: linear in the text
// however many there are (replacing in place moved the rest of the text each time).
// An empty `from` matches nowhere (it would otherwise match everywhere, without end).
inline std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    return out.append(text, start);
}

} // namespace norvox
