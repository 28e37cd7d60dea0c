/*
 * Builds a small streaming speech model on disk and computes, with the same networks in plain
 * loops, the tokens expected for given audio. The constructor fixes one encoder and one transducer
 * that write() and decode() both use, which keeps the files and the expected tokens in step.
 * geometry() states the same sizes, and write() stores them as the metadata. streamChunks()
 * carries caches, decoder state and the token list from chunk to chunk.
 */
#include "tests/support/NemotronMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Streaming/NemotronMelExtractor.hpp"
#include "Norvox/Streaming/StreamingNemotronAsrManager.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/NemotronFakes.hpp"

namespace testsupport::nemotron {
namespace {

using Encoder = mil::CacheAwareEncoder;

constexpr int hidden = 16;
constexpr int layers = 2;
constexpr int vocabulary = 24;

} // namespace

mil::Transducer::Emitted streamChunks(const Encoder& encoder, const mil::Transducer& decoder,
                                      const std::vector<float>& samples, int promptId, std::optional<int> prefix) {
    constexpr std::size_t chunkSamples = Encoder::chunkFrames * 160;
    auto padded = samples;
    // Rounds the length up to whole chunks: at 5120 samples a chunk (32 mel frames of 160), 6000
    // samples become 10240. Empty input stays empty, so the loop below does not run and the result
    // holds no tokens.
    padded.resize((samples.size() + chunkSamples - 1) / chunkSamples * chunkSamples, 0.0f);
    norvox::NemotronMelExtractor extractor(static_cast<int>(Encoder::bands));
    Encoder::Caches caches;
    auto hypothesis = decoder.start();
    if (prefix) {
        // Running the prefix through the predictor moves the start state past it; the predictor's
        // output is not needed here.
        std::vector<double> output;
        hypothesis = decoder.predict(*prefix, hypothesis, output);
    }
    mil::Transducer::Emitted emitted;
    for (std::size_t first = 0; first < padded.size(); first += chunkSamples) {
        const auto mel = extractor.melSpectrogram(std::span<const float>(padded).subspan(first, chunkSamples));
        const auto* values = static_cast<const float*>(mel->dataPointer());
        const auto encoded =
            encoder.encode(std::vector<float>(values, values + mel->count()), mel->shape()[2], caches, promptId);
        // The third argument is the stream position of the chunk's first encoder frame, chunk
        // number times Encoder::frames, so that frame positions go on rising across chunks.
        decoder.decode(encoded, hypothesis, static_cast<std::int64_t>(first / chunkSamples) * Encoder::frames, emitted);
    }
    return emitted;
}

NemotronMilNetworks::NemotronMilNetworks()
    : encoder_(31), decoder_(Encoder::width, hidden, layers, vocabulary, 180, -1.0) {}

norvox::NemotronStreamingConfig NemotronMilNetworks::geometry() {
    norvox::NemotronStreamingConfig g;
    g.melFeatures = Encoder::bands;
    g.chunkMelFrames = Encoder::chunkFrames;
    g.chunkMs = 320;
    g.preEncodeCache = Encoder::cached;
    g.totalMelFrames = Encoder::melColumns;
    g.vocabSize = vocabulary;
    // Token ids run from 0 to 23, so the blank takes the next one, 24.
    g.blankIdx = vocabulary;
    g.encoderDim = Encoder::width;
    g.decoderHidden = hidden;
    g.decoderLayers = layers;
    g.cacheChannelShape = {1, 1, Encoder::channelFrames, Encoder::width};
    g.cacheTimeShape = {1, 1, Encoder::width, Encoder::timeFrames};
    return g;
}

void NemotronMilNetworks::write(const std::filesystem::path& folder) const {
    // The constant is a relative path: its parent names the subfolder and its stem the bundle,
    // without the extension.
    const std::filesystem::path encoder = norvox::StreamingNemotronAsrManager::encoderFile;
    encoder_.write(folder / encoder.parent_path(), encoder.stem().string());
    decoder_.write(folder);
    decoder_.writeFused(folder);
    // The hub lists a mel front end of the encoder's own; the engine computes its mel itself and
    // never loads it.
    mil::MilWriter preprocessor;
    preprocessor.input("audio_signal", "fp32", {1, Encoder::chunkFrames * 160});
    preprocessor.named("mel", "audio_signal", "fp32", {1, Encoder::chunkFrames * 160});
    preprocessor.returns({"mel"});
    preprocessor.write(folder, std::string(norvox::ModelNames::NemotronStreaming::preprocessor));
    auto pieces = platform::Json::object();
    for (int id = 0; id < vocabulary; ++id)
        pieces[std::to_string(id)] = "\u2581w" + std::to_string(id);
    platform::files::writeAtomically(folder / norvox::ModelNames::NemotronStreaming::tokenizer, pieces.dump());
    platform::files::writeAtomically(folder / norvox::ModelNames::NemotronStreaming::metadata,
                                     metadataJson(geometry()));
}

} // namespace testsupport::nemotron
