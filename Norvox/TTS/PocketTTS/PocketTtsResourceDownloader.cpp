#include "Norvox/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include <algorithm>
#include <vector>

namespace norvox::PocketTtsResourceDownloader {
namespace {

// The non-empty components of a "/"-separated path.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required) {
    const auto parts = components(path);
    const std::string_view last = parts.empty() ? std::string_view{} : parts.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    for (const auto part : parts) {
        if (part.ends_with(".mlmodelc")) {
            if (!required.contains(std::string(part))) return true;
            break;
        }
    }
    for (const auto part : parts) {
        if (part == "constants") return true;
    }
    return false;
}

} // namespace norvox::PocketTtsResourceDownloader
