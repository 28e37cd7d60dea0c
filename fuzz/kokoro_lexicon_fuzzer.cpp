// Lexicon cache bytes ("fr_lexicon_cache.json", "es_lexicon_cache.json"): every fault must be
// the JSON decoder's exception, never a crash.
#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto lexicon =
            norvox::KokoroAneLexicon::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)lexicon.lower.size();
    } catch (const platform::Json::exception&) {
        // A refused file.
    }
    return 0;
}
