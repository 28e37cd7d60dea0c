// "us_lexicon_cache.json" bytes, decoded and filtered against a small token set: every fault
// must be the JSON decoder's exception, never a crash.
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const norvox::LexiconAssetCache::TokenSet allowed{"a", "b", "ə", "ˈ"};
    try {
        const auto tables =
            norvox::LexiconAssetCache::decode(std::string_view(reinterpret_cast<const char*>(data), size), allowed);
        (void)tables.word.size();
    } catch (const platform::Json::exception&) {
        // A refused file.
    }
    return 0;
}
