/*
 * Decides which cached stage bundles are legacy by reading each bundle's "model.mil" and searching
 * its bytes for the marker; a read error counts as legacy, not as a failure.
 */
#include "Norvox/TTS/Kokoro/KokoroAneModelCompatibility.hpp"

#include "platform/core/Files.hpp"

#include <algorithm>
#include <functional>

namespace norvox::KokoroAneModelCompatibility {

bool hasFlexibleShapeInformation(platform::files::FileSystem& files, const std::filesystem::path& bundle) {
    std::vector<std::uint8_t> text;
    try {
        text = platform::files::readAll(files, bundle / "model.mil");
    } catch (const std::exception&) {
        return false; // unreadable or missing: legacy
    }
    const std::boyer_moore_horspool_searcher marker(flexibleShapeAttribute.begin(), flexibleShapeAttribute.end());
    // The searcher was built over char, and std::search needs the text to have the same element
    // type. An empty file gives begin == end, so the result is false.
    const auto* begin = reinterpret_cast<const char*>(text.data());
    const auto* end = begin + text.size();
    return std::search(begin, end, marker) != end;
}

std::vector<std::string> existingBundlesRequiringMigration(platform::files::FileSystem& files,
                                                           const std::filesystem::path& repoDirectory,
                                                           const std::set<std::string>& modelNames) {
    std::vector<std::string> legacy;
    for (const auto& name : modelNames) { // a std::set iterates in ascending order
        const auto bundle = repoDirectory / name;
        // Existence is tested first: an absent bundle would also fail the read and be listed as
        // legacy.
        if (platform::files::exists(files, bundle) && !hasFlexibleShapeInformation(files, bundle))
            legacy.push_back(name);
    }
    return legacy;
}

} // namespace norvox::KokoroAneModelCompatibility
