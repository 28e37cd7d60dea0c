#pragma once

#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Fake LuxTTS models, registered as kinds for the lifetime of a LuxTtsFakes object, and a
// writer of the repository folder the hub serves:
//   luxtts.textEncoder   tokens int32 [1, 256], padding_mask [1, 256] -> token_embeds [1, 256, 100],
//                        row i holding (token id at i) / 100 in every channel
//   luxtts.decoder       t [1], x, text_condition, speech_condition [1, 1024, 100], guidance_scale [1],
//                        padding_mask [1, 1024] -> v [1, 1024, 100] = text_condition - x
//   luxtts.vocoder       mel [1, 100, B] -> audio [1, 1, 512 B]: a tone over the generated columns (those
//                        above the floor), cut by the scripted number of 100 ms silences for this call
namespace testsupport::luxtts {

struct DecoderCall {
    float t = 0;
    float guidance = 0;
    std::vector<float> x; // the first F x 100 values, F from the padding mask
    std::int64_t frames = 0;
};

struct LuxTtsCalls {
    std::vector<std::vector<std::int64_t>> encoderTokens; // the unmasked token ids of each call
    std::vector<DecoderCall> decoder;
    std::vector<std::int64_t> vocoderBuckets; // B of each vocoder call
    std::vector<std::int64_t> vocoderColumns; // generated (non-floor) columns of each call
    std::vector<float> vocoderFirstValue;     // mel[0, 0, 0] of each call
};

class LuxTtsFakes : public RecordingKinds<LuxTtsCalls> {
public:
    // `pausesByCall`: the inner silences the vocoder's k-th call puts into its speech (the last
    // entry repeats; empty: none).
    explicit LuxTtsFakes(const std::vector<int>& pausesByCall = {});
};

struct RepositoryOptions {
    std::vector<std::string> variants{"gpu", "ane"}; // folders holding TextEncoder and FmDecoder
    std::string tokens{};                            // tokens.txt; empty: defaultTokens()
    bool config = true;                              // write config.json
};

// A tokens.txt with "_" 0, " " 1, the marks , . ; : ! ? - from 2, then every scalar the small
// lexicon, aux document and letters of LuxTtsFixtures can produce.
std::string defaultTokens();
// The six paths of each variant under `folder`.
void writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options = {});

} // namespace testsupport::luxtts
