/*
 * Turns a recording into text, tags and a language. Samples go through the preprocessor to feature
 * frames, through the encoder to CTC logits, then through greedy decoding to a raw text whose tags
 * are split off. transcribeDetailed runs these steps in order under one mutex, and both transcribe
 * overloads go through it and keep just the text. The language and text-normalisation queries are
 * set at construction and sent with each encoder call.
 */
#include "Norvox/ASR/Offline/SenseVoiceManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/ASR/Offline/ModelFeatures.hpp"
#include "Norvox/ASR/Offline/SenseVoiceConfig.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/LogitsArgmax.hpp"
#include "Norvox/Vocabulary/CtcGreedyDecoding.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <array>
#include <regex>

namespace norvox {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using namespace modelfeatures;

namespace {

const AppLogger& senseVoiceManagerLogger() {
    static const AppLogger value("SenseVoiceManager");
    return value;
}

constexpr std::array<std::string_view, 6> languageTags{"zh", "en", "yue", "ja", "ko", "nospeech"};

} // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const ModelSetLoadOptions& options) {
    return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, options),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

// The file is resampled before transcribeDetailed takes the lock, so a slow conversion does not
// hold up another recognition.
std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    return transcribeDetailed(AudioConverter().resampleAudioFile(audioURL)).text;
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) { return transcribeDetailed(audio).text; }

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    // Held until the tags are split, so a second caller waits for the whole recognition and not
    // just for the model calls.
    const std::lock_guard lock(recognising_);
    const auto features = runPreprocessor(audio);
    const auto encoded = runEncoder(*features);
    return splitTags(decodeRaw(*encoded.logits, encoded.validFrames));
}

// Copies the samples into a new [1, N] float array, so the caller's audio stays unchanged. Each
// sample is multiplied by 32768: 0.5 becomes 16384.
SenseVoiceManager::Array SenseVoiceManager::runPreprocessor(std::span<const float> audio) const {
    auto waveform = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, static_cast<std::int64_t>(audio.size())},
                                                   MLMultiArrayDataType::float32);
    auto* values = static_cast<float*>(waveform->dataPointer());
    for (std::size_t i = 0; i < audio.size(); ++i)
        values[i] = audio[i] * SenseVoiceConfig::waveformScale;
    const auto outputs =
        models_.preprocessor->prediction(MLDictionaryFeatureProvider({{"waveform", MLFeatureValue(waveform)}}));
    return requiredOutput(*outputs, "features", "SenseVoice preprocessor produced no `features`");
}

SenseVoiceManager::Encoded SenseVoiceManager::runEncoder(const MLMultiArray& features) const {
    const auto& shape = features.shape();
    // The copy below reads the frames in storage order: only a dense [1, T, 560] array holds them there.
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != SenseVoiceConfig::featureDim || !features.isContiguous() ||
        features.hasNegativeStride()) {
        throw ASRError::processingFailed("SenseVoice preprocessor output `features` has shape " +
                                         platform::coreml::describeShape(features.shape()) +
                                         "; it needs a dense [1, T, 560]");
    }
    auto frames = shape[1];
    // The cut must come before the bucket is picked. Beyond the last bucket pickBucket still gives
    // 1800, so 2000 uncut frames would not fit the array they are padded into.
    if (frames > SenseVoiceConfig::maxFrames) {
        senseVoiceManagerLogger().warning("Audio exceeds max length; truncating " + std::to_string(frames) +
                                          " \xE2\x86\x92 " + std::to_string(SenseVoiceConfig::maxFrames) + " frames");
        frames = SenseVoiceConfig::maxFrames;
    }
    const auto bucket = SenseVoiceConfig::pickBucket(static_cast<int>(frames));
    // The padded array has the bucket's length, but speech_lengths carries the real count: 100
    // frames go into the 128 bucket and are still announced as 100.
    const auto speech = paddedFrames(features, frames, bucket);
    const auto outputs = models_.encoder->prediction(MLDictionaryFeatureProvider({
        {"speech", MLFeatureValue(speech)},
        {"speech_lengths", MLFeatureValue(int32Scalar(static_cast<std::int32_t>(frames)))},
        {"language", MLFeatureValue(int32Scalar(language_))},
        {"textnorm", MLFeatureValue(int32Scalar(textNorm_))},
    }));
    auto logits = requiredOutput(*outputs, "ctc_logits", "SenseVoice encoder produced no `ctc_logits`");
    // decodeRaw reads the frame count from shape()[1], so the rank is checked before the logits
    // are handed on.
    if (logits->shape().size() != 3) {
        throw ASRError::processingFailed("SenseVoice encoder output `ctc_logits` has shape " +
                                         platform::coreml::describeShape(logits->shape()) + "; it needs [1, F, V]");
    }
    // The encoder puts out four frames more than it is given, so 100 feature frames make 104 valid
    // ones. Output frames after these stem from padding and are not decoded.
    return {std::move(logits), frames + SenseVoiceConfig::numQueryTokens};
}

std::vector<int> SenseVoiceManager::collapseCtcFrames(const std::vector<int>& frameIds) {
    std::vector<int> kept;
    std::optional<int> previous;
    for (const auto id : frameIds) {
        if (id != SenseVoiceConfig::blankId && previous != id) kept.push_back(id);
        // Updated on blanks too, so a blank between two equal ids keeps both: 7 7 0 7 gives 7 7,
        // while 7 7 7 gives a single 7. Before the first frame it is empty and equals no id.
        previous = id;
    }
    return kept;
}

std::string SenseVoiceManager::decodeRaw(const MLMultiArray& logits, std::int64_t validFrames) const {
    // Takes the smaller count, so decoding never runs past the frames the logits really hold.
    const auto frames = std::min(logits.shape()[1], validFrames);
    return decodeCtcTokenIds(collapseCtcFrames(LogitsArgmax::argmaxPerFrame(logits, frames)), models_.vocabulary);
}

// A tag is whatever stands between "<|" and "|>" without a bar inside. From "<|en|><|x|> hello"
// come the tags "en" and "x", the text "hello" and the language "en". The tags keep their order
// and duplicates. The patterns are built once, on the first call.
SenseVoiceTranscription SenseVoiceManager::splitTags(const std::string& raw) {
    static const std::regex extraction("<\\|([^|]*)\\|>");
    static const std::regex removal("<\\|[^|]*\\|>");
    SenseVoiceTranscription result;
    for (auto match = std::sregex_iterator(raw.begin(), raw.end(), extraction); match != std::sregex_iterator();
         ++match)
        result.tags.push_back((*match)[1].str());
    result.text = texttrimming::trimmingWhitespaces(std::regex_replace(raw, removal, ""));
    // The first tag found in languageTags wins, wherever it stands: "x", "ja" gives "ja". If none
    // is known the first tag is taken, and without tags the language keeps its initial value.
    const auto known = std::find_if(result.tags.begin(), result.tags.end(), [](const std::string& tag) {
        return std::find(languageTags.begin(), languageTags.end(), tag) != languageTags.end();
    });
    if (known != result.tags.end()) {
        result.language = *known;
    } else if (!result.tags.empty()) {
        result.language = result.tags.front();
    }
    return result;
}

} // namespace norvox
