// Bytes of the Supertonic-3 repository's own files ("tts.json", "unicode_indexer.json", a voice
// style): each decoder either succeeds, with every tts.json value in its range, or throws; a
// decoded table then encodes the same bytes as text without a crash.
#include "Norvox/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto config = norvox::Supertonic3Config::decode(bytes);
        if (config.ae.sampleRate < 1 || config.ttl.latentDim < 1) std::abort();
    } catch (const std::exception&) {
        // A refused file.
    }
    try {
        (void)norvox::Supertonic3VoiceStyleData::decode(bytes);
    } catch (const std::exception&) {
        // A refused file.
    }
    std::vector<std::int64_t> indexer(64, 7);
    try {
        indexer = norvox::Supertonic3UnicodeProcessor::decodeIndexer(bytes);
    } catch (const std::exception&) {
        // A refused file: the text road below still runs.
    }
    const norvox::Supertonic3UnicodeProcessor processor(indexer);
    for (const auto& chunk : norvox::Supertonic3TextChunker::chunk(bytes, 20)) {
        const std::vector<std::string> texts{chunk}, languages{"en"};
        const auto encoded = processor.encode(texts, languages);
        if (encoded.ids.size() != 1 || encoded.ids[0].size() != 128) std::abort();
    }
    return 0;
}
