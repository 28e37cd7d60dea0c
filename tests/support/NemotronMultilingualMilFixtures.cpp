/*
 * Provides the multilingual counterpart of the small streaming model: a prompt-conditioned encoder
 * and a transducer, written as a model folder and also run in plain loops. write() and decode()
 * share the two networks made in the constructor, so decode() gives the tokens to expect from an
 * engine that loads the folder. Decoding itself goes through streamChunks(), with a prompt id and
 * an optional first token.
 */
#include "tests/support/NemotronMultilingualMilFixtures.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/NemotronMilFixtures.hpp"

namespace testsupport::nemotron {
namespace {

using Encoder = mil::CacheAwareEncoder;
using platform::Json;

// Used for both the encoder and "num_prompts", so the two cannot drift apart. Prompt ids count
// from 0 and must stay below it.
constexpr int promptCount = 8;
constexpr int stateWidth = 16;
constexpr int stateLayers = 2;
constexpr int tokenCount = 24;

} // namespace

NemotronMultilingualMilNetworks::NemotronMultilingualMilNetworks(bool statefulEncoder)
    : encoder_(65, {.prompts = promptCount, .stateful = statefulEncoder}),
      decoder_(Encoder::width, stateWidth, stateLayers, tokenCount, 100, -1.0) {}

void NemotronMultilingualMilNetworks::write(const std::filesystem::path& folder) const {
    encoder_.write(folder, "encoder");
    decoder_.write(folder);
    decoder_.writeFused(folder);
    auto pieces = Json::object();
    for (int id = 0; id < tokenCount; ++id)
        pieces[std::to_string(id)] = "\u2581w" + std::to_string(id);
    // The tags come after the loop so that they replace the generated word of any id below 24. The
    // blank is id 24, one past the last word.
    pieces[std::to_string(frenchTag)] = "<fr>";
    pieces[std::to_string(germanTag)] = "<de>";
    pieces[std::to_string(tokenCount)] = "<blank>";
    platform::files::writeAtomically(folder / "tokenizer.json", pieces.dump());
    const Json metadata{{"sample_rate", 16000},
                        {"mel_features", Encoder::bands},
                        {"chunk_mel_frames", Encoder::chunkFrames},
                        {"chunk_ms", Encoder::chunkFrames * 10},
                        {"pre_encode_cache", Encoder::cached},
                        {"total_mel_frames", Encoder::melColumns},
                        {"vocab_size", tokenCount},
                        {"blank_idx", tokenCount},
                        {"encoder_dim", Encoder::width},
                        {"decoder_hidden", stateWidth},
                        {"decoder_layers", stateLayers},
                        {"cache_channel_shape", {1, 1, Encoder::channelFrames, Encoder::width}},
                        {"cache_time_shape", {1, 1, Encoder::width, Encoder::timeFrames}},
                        {"num_prompts", promptCount},
                        {"default_prompt_id", 1},
                        {"prompt_dictionary", {{"auto", 1}, {"fr", frenchPrompt}, {"de", 5}}},
                        {"lang_tag_token_ids", {frenchTag, germanTag}}};
    platform::files::writeAtomically(folder / "metadata.json", metadata.dump());
}

mil::Transducer::Emitted NemotronMultilingualMilNetworks::decode(const std::vector<float>& samples, int promptId,
                                                                 std::optional<int> prefix) const {
    // A prefix makes decoding start as if that token had just been emitted; it does not itself
    // appear in the result.
    return streamChunks(encoder_, decoder_, samples, promptId, prefix);
}

} // namespace testsupport::nemotron
