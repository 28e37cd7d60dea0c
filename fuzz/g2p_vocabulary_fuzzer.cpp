// "g2p_vocab.json" bytes: every fault must be the JSON parser's exception or the model's
// vocabulary error, never a crash.
#include "Norvox/TTS/Frontend/Common/G2PModelError.hpp"
#include "Norvox/TTS/Frontend/Common/G2PVocabulary.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto vocabulary =
            norvox::G2PVocabulary::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)vocabulary.graphemeToId.size();
    } catch (const platform::Json::exception&) {
        // Not JSON.
    } catch (const norvox::G2PModelError&) {
        // JSON of the wrong structure.
    }
    return 0;
}
