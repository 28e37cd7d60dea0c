/*
 * Expresses one pair of networks twice from the same layer objects: write() emits them as ML
 * Programs, and logits() computes them in doubles as the reference. Each layer has a write and an
 * apply form, so both paths share their weights. What lies between the layers is spelled out
 * separately in each path, namely the half-precision rounding, the count of valid frames and the
 * blank scores after them, so a change to one needs the same change in the other.
 */
#include "tests/support/CtcMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"
#include "tests/support/CtcTokenizerFiles.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::ctc {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t samples = 240000;
constexpr std::int64_t hop = 160;
constexpr std::int64_t bands = 80;
// Gives 240000 / 160 + 1 = 1501 mel frames. Grouped by 8 they make ⌈1501 / 8⌉ = 188 CTC frames,
// the last one having only five mel frames, so framesPerWindow has to follow any change to these
// constants.
constexpr std::int64_t melFrames = samples / hop + 1;
constexpr std::int64_t kernel = 8;
constexpr std::int64_t frames = CtcMilNetworks::framesPerWindow;
constexpr std::int64_t channels = 64;
constexpr double blankScore = 8; // of the frames after the valid ones

std::size_t at(std::int64_t row, std::int64_t width, std::int64_t column) {
    return static_cast<std::size_t>(row * width + column);
}

} // namespace

// The head gets one output more than the tiny tokenizer has pieces; that last column is the blank.
CtcMilNetworks::CtcMilNetworks(CtcMilForm form)
    : form_(form), features_(samples, hop, bands, 31, 0.25), subsample_(channels, bands, kernel, frames, 32, 0.1),
      head_(static_cast<int>(tinyTokenizer().pieces.size()) + 1, channels, 34, 0.25) {}

void CtcMilNetworks::write(const std::filesystem::path& folder) const {
    const std::int64_t width = scores();
    {
        MilWriter mil;
        mil.input("audio", form_.halfAudio ? "fp16" : "fp32", form_.halfAudio ? Dims{samples} : Dims{1, samples});
        mil.input("audio_length", "int32", {1});
        // Both input forms end up as a flat fp32 vector of 240000 samples, so the feature layers
        // are written the same way for either.
        const auto flat =
            form_.halfAudio
                ? mil.op("cast", {{"x", "audio"}, {"dtype", mil.text("fp32")}}, "fp32", {samples})
                : mil.op("reshape", {{"x", "audio"}, {"shape", mil.integers({samples})}}, "fp32", {samples});
        features_.write(mil, flat, "audio_length", "melspectrogram_features", "mel_length");
        mil.returns({"melspectrogram_features", "mel_length"});
        mil.write(folder, std::string(norvox::ModelNames::CTC::melSpectrogram));
    }
    {
        MilWriter mil;
        mil.input("melspectrogram_features", "fp32", {1, bands, melFrames});
        mil.input("mel_length", "int32", {1});
        mil.input("input_1", "fp16", {1, 1, 1, 1});
        const auto active = subsample_.write(mil, "melspectrogram_features", melFrames);
        // Moves the channels to the last axis, the one the dense head maps to scores.
        const auto timeMajor =
            mil.op("transpose", {{"x", active}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, frames, channels});
        const Dims head{1, frames, width};
        // Brought to rank 3 so that it broadcasts over frames and scores. The reference in
        // logits() has no such factor, so the two agree only when input_1 is fed as 1.
        const auto one =
            mil.op("reshape",
                   {{"x", mil.op("cast", {{"x", "input_1"}, {"dtype", mil.text("fp32")}}, "fp32", {1, 1, 1, 1})},
                    {"shape", mil.integers({1, 1, 1})}},
                   "fp32", {1, 1, 1});
        const auto scaled = mil.op("mul", {{"x", head_.write(mil, timeMajor, head)}, {"y", one}}, "fp32", head);
        // Frames past the valid mel frames hear only the blank.
        const auto encoded =
            mil.op("floor_div",
                   {{"x", mil.op("add", {{"x", "mel_length"}, {"y", mil.integer(kernel - 1)}}, "int32", {1})},
                    {"y", mil.integer(kernel)}},
                   "int32", {1});
        // Holds 1 for frames that count and 0 after them, shaped to broadcast over the score
        // columns.
        const auto valid = mil.op("reshape",
                                  {{"x", mil::writeValidPositions(mil, mil.integer(frames), encoded, frames)},
                                   {"shape", mil.integers({1, frames, 1})}},
                                  "fp32", {1, frames, 1});
        const auto invalid = mil.op("sub", {{"x", mil.real(1)}, {"y", valid}}, "fp32", {1, frames, 1});
        std::vector<double> blankRow(static_cast<std::size_t>(width), 0.0);
        blankRow.back() = blankScore;
        const auto blank =
            mil.op("mul", {{"x", mil.constant("fp32", {1, 1, width}, blankRow)}, {"y", invalid}}, "fp32", head);
        // Masking and then adding leaves exactly 0 in the token columns and 8 in the blank column
        // of an invalid frame, while valid frames keep their scores. The blank row is added after
        // the input_1 factor and is not scaled by it.
        const auto kept = mil.op("mul", {{"x", scaled}, {"y", valid}}, "fp32", head);
        const auto logits = mil.op(
            "cast", {{"x", mil.op("add", {{"x", kept}, {"y", blank}}, "fp32", head)}, {"dtype", mil.text("fp16")}},
            "fp16", head);
        const auto output = form_.vocabMajor ? "ctc_head_output" : "ctc_head_raw_output";
        if (form_.vocabMajor) {
            const auto transposed =
                mil.op("transpose", {{"x", logits}, {"perm", mil.integers({0, 2, 1})}}, "fp16", {1, width, frames});
            // The inserted axis turns [1, V + 1, 188] into [1, V + 1, 1, 188].
            mil.named(output, "expand_dims", {{"x", transposed}, {"axes", mil.integers({2})}}, "fp16",
                      {1, width, 1, frames});
        } else {
            mil.named(output, logits, "fp16", head);
        }
        mil.returns({output});
        mil.write(folder, std::string(norvox::ModelNames::CTC::audioEncoder));
    }
    writeVocabJson(folder, tinyTokenizer().pieces);
    writeTokenizerJson(folder);
}

Matrix CtcMilNetworks::logits(const std::vector<float>& audio) const {
    const std::int64_t width = scores();
    // Audio beyond one window is ignored.
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), samples);
    Matrix window(audio.begin(), audio.begin() + count);
    // Rounding comes before the features because the fp16 input has already lost that precision
    // when the program reads it.
    if (form_.halfAudio) window = mil::roundedToHalf(std::move(window));
    std::int64_t validMel = 0;
    // The inner call fills validMel, so it has to run before the frame count below is taken.
    const auto active = subsample_.apply(features_.apply(window, validMel));
    auto logit = head_.apply(active);
    // The same rounding up as the program's floor_div: 16000 samples give 101 mel frames and (101
    // + 7) / 8 = 13 valid frames, so frames 13 to 187 are overwritten with the blank row.
    const auto validFrames = (validMel + kernel - 1) / kernel;
    for (std::int64_t t = validFrames; t < frames; ++t) {
        for (std::int64_t v = 0; v < width; ++v)
            logit[at(t, width, v)] = v == width - 1 ? blankScore : 0.0;
    }
    // Mirrors the program's final cast to fp16.
    return mil::roundedToHalf(std::move(logit));
}

} // namespace testsupport::ctc
