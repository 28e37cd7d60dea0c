// Fuzz target: a whole-recording recognizer's "vocab.json" (an array of pieces or an object from
// decimal ids to pieces) and the text its pieces make, byte pieces ("<0xE2>") included. A bad
// file is refused, never a crash; any pieces give valid UTF-8 text.
#include "Norvox/ASR/Common/VocabularyJson.hpp"
#include "Norvox/ASR/Offline/CoherePipeline.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto json = platform::Json::parse(text, nullptr, false);
    if (json.is_discarded()) return 0;
    const auto vocabulary = norvox::vocabularyFromJson(json);
    if (!vocabulary) return 0;
    std::vector<std::int32_t> ids;
    for (const auto& [id, piece] : *vocabulary)
        ids.push_back(id);
    const auto decoded = norvox::CoherePipeline::convertTokensToText(ids, *vocabulary);
    if (!platform::unicode::isValidUtf8(decoded) && platform::unicode::isValidUtf8(text)) std::abort();
    return 0;
}
