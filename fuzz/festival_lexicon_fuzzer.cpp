// Festival lexicon text (festlex-cmu's "cmudict-0.4.out", read when the LuxTTS lexicon is
// made): every fault must be the parser's own error, never a crash; what parses must transcribe
// or fail with the transcriber's error.
#include "Norvox/TTS/LuxTTS/ResourceBuilder/ArpabetTranscriber.hpp"
#include "Norvox/TTS/LuxTTS/ResourceBuilder/FestivalLexiconParser.hpp"
#include "Norvox/TTS/LuxTTS/ResourceBuilder/LuxTtsLexiconBuilder.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto entries =
            norvox::FestivalLexiconParser::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)norvox::LuxTtsLexiconBuilder::rows(entries);
    } catch (const norvox::FestivalLexiconParser::Error&) {
        // A refused line.
    } catch (const norvox::ArpabetTranscriber::Error&) {
        // A phone without an IPA form.
    }
    return 0;
}
