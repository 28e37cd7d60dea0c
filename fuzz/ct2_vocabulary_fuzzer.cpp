// The text files of a converted model folder: the vocabulary as JSON and as lines, and config.json.
// Every fault must be a ModelError, never a crash.
#include "platform/ctranslate2/ModelConfig.hpp"
#include "platform/ctranslate2/ModelError.hpp"
#include "platform/ctranslate2/Vocabulary.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::ctranslate2;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto vocabulary = Vocabulary::parseJson(text, "<unk>", "shared_vocabulary.json");
        (void)vocabulary.toId(vocabulary.token(vocabulary.size() - 1));
    } catch (const ModelError&) {
    }
    const auto lines = Vocabulary::parseText(text, "<unk>");
    (void)lines.toId("<unk>");
    try {
        (void)ModelConfig::parse(text, "config.json");
    } catch (const ModelError&) {
    }
    return 0;
}
