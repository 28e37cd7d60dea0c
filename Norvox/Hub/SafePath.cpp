/*
 * Judges a path by its text alone, stopping at the first forbidden character or component.
 */
#include "Norvox/Hub/SafePath.hpp"

namespace norvox {

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos) {
        return false;
    }
    // The "<=" catches a trailing slash: for "a/" start reaches 2, the component is empty and the
    // path is refused.
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        auto component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

} // namespace norvox
