#pragma once

#include "Norvox/ASR/Offline/SenseVoiceModels.hpp"
#include "Norvox/ASR/Offline/SenseVoiceTranscription.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// Whole-recording recognition with the SenseVoice models: scaled samples to feature frames (at
// most 1800: longer audio is cut with a warning), padded to a bucket and encoded with a language
// and a text-normalisation query, CTC logits decoded greedily, and the "<|...|>" tags split from
// the text. Thread safety: recognitions on one manager run one after another.
class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

    // SenseVoiceModels::downloadAndLoad with the default queries (language 0, text normalisation 15).
    static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                   const ModelSetLoadOptions& options = {});

    std::string transcribe(const std::filesystem::path& audioURL);
    std::string transcribe(std::span<const float> audio);
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);

    // Greedy CTC over per-frame ids: blanks dropped, unbroken repeats kept once.
    static std::vector<int> collapseCtcFrames(const std::vector<int>& frameIds);
    // The tags of a raw text, the text without them and its language.
    static SenseVoiceTranscription splitTags(const std::string& raw);

    std::int32_t language() const { return language_; }
    std::int32_t textNorm() const { return textNorm_; }

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    struct Encoded {
        Array logits;
        std::int64_t validFrames = 0;
    };

    Array runPreprocessor(std::span<const float> audio) const;
    Encoded runEncoder(const platform::coreml::MLMultiArray& features) const;
    std::string decodeRaw(const platform::coreml::MLMultiArray& logits, std::int64_t validFrames) const;

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    std::mutex recognising_; // serialises recognitions
};

} // namespace norvox
