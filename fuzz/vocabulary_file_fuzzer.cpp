// Feeds arbitrary bytes to the custom-vocabulary loaders (the format choice, then the JSON or
// the text format): every input must give a vocabulary or a LocalizedError, never a crash.
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "platform/core/LocalizedError.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The JSON loader logs a warning per odd term; keep the console quiet.
    norvox::AppLogger::setMirrorsToConsole(false);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto parse :
         {&norvox::CustomVocabularyContext::parseVocabularyFile, &norvox::CustomVocabularyContext::parseJson,
          &norvox::CustomVocabularyContext::parseSimpleFormat}) {
        try {
            parse(bytes, {});
        } catch (const platform::LocalizedError&) {
        }
    }
    return 0;
}
