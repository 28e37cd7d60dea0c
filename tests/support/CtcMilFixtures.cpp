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
constexpr std::int64_t melFrames = samples / hop + 1;
constexpr std::int64_t kernel = 8;
constexpr std::int64_t frames = CtcMilNetworks::framesPerWindow;
constexpr std::int64_t channels = 64;
constexpr double blankScore = 8; // of the frames after the valid ones

std::size_t at(std::int64_t row, std::int64_t width, std::int64_t column) {
    return static_cast<std::size_t>(row * width + column);
}

} // namespace

CtcMilNetworks::CtcMilNetworks(CtcMilForm form)
    : form_(form), hop_(bands, hop, 31, 0.25), convWeight_(mil::noise(channels * bands * kernel, 0.1, 32)),
      convBias_(mil::noise(channels, 0.5, 33)),
      head_(static_cast<int>(tinyTokenizer().pieces.size()) + 1, channels, 34, 0.25) {}

void CtcMilNetworks::write(const std::filesystem::path& folder) const {
    const std::int64_t width = scores();
    {
        MilWriter mil;
        mil.input("audio", form_.halfAudio ? "fp16" : "fp32", form_.halfAudio ? Dims{samples} : Dims{1, samples});
        mil.input("audio_length", "int32", {1});
        const auto flat =
            form_.halfAudio
                ? mil.op("cast", {{"x", "audio"}, {"dtype", mil.text("fp32")}}, "fp32", {samples})
                : mil.op("reshape", {{"x", "audio"}, {"shape", mil.integers({samples})}}, "fp32", {samples});
        const auto padded = mil.op("pad", {{"x", flat}, {"pad", mil.integers({0, hop})}}, "fp32", {samples + hop});
        const auto hops =
            mil.op("reshape", {{"x", padded}, {"shape", mil.integers({melFrames, hop})}}, "fp32", {melFrames, hop});
        const Dims grid{melFrames, bands};
        const auto y = hop_.write(mil, hops, grid);
        const auto energy = mil.op(
            "log",
            {{"x",
              mil.op("add", {{"x", mil.op("square", {{"x", y}}, "fp32", grid)}, {"y", mil.real(1)}}, "fp32", grid)}},
            "fp32", grid);
        const auto length =
            mil.named("mel_length", "add",
                      {{"x", mil.op("floor_div", {{"x", "audio_length"}, {"y", mil.integer(hop)}}, "int32", {1})},
                       {"y", mil.integer(1)}},
                      "int32", {1});
        const auto valid = mil::writeValidPositions(mil, mil.integer(melFrames), length, melFrames);
        const auto column =
            mil.op("reshape", {{"x", valid}, {"shape", mil.integers({melFrames, 1})}}, "fp32", {melFrames, 1});
        const auto masked = mil.op("mul", {{"x", energy}, {"y", column}}, "fp32", grid);
        const auto bandMajor =
            mil.op("transpose", {{"x", masked}, {"perm", mil.integers({1, 0})}}, "fp32", {bands, melFrames});
        mil.named("melspectrogram_features", "expand_dims", {{"x", bandMajor}, {"axes", mil.integers({0})}}, "fp32",
                  {1, bands, melFrames});
        mil.returns({"melspectrogram_features", "mel_length"});
        mil.write(folder, std::string(norvox::ModelNames::CTC::melSpectrogram));
    }
    {
        MilWriter mil;
        mil.input("melspectrogram_features", "fp32", {1, bands, melFrames});
        mil.input("mel_length", "int32", {1});
        mil.input("input_1", "fp16", {1, 1, 1, 1});
        const auto conv = mil.op("conv",
                                 {{"x", "melspectrogram_features"},
                                  {"weight", mil.constant("fp32", {channels, bands, kernel}, convWeight_)},
                                  {"bias", mil.constant("fp32", {channels}, convBias_)},
                                  {"strides", mil.integers({kernel})},
                                  {"pad_type", mil.text("custom")},
                                  {"pad", mil.integers({0, frames * kernel - melFrames})},
                                  {"dilations", mil.integers({1})},
                                  {"groups", mil.integer(1)}},
                                 "fp32", {1, channels, frames});
        const auto active =
            mil.op("gelu", {{"x", conv}, {"mode", mil.text("TANH_APPROXIMATION")}}, "fp32", {1, channels, frames});
        const auto timeMajor =
            mil.op("transpose", {{"x", active}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, frames, channels});
        const Dims head{1, frames, width};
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
        const auto valid = mil.op("reshape",
                                  {{"x", mil::writeValidPositions(mil, mil.integer(frames), encoded, frames)},
                                   {"shape", mil.integers({1, frames, 1})}},
                                  "fp32", {1, frames, 1});
        const auto invalid = mil.op("sub", {{"x", mil.real(1)}, {"y", valid}}, "fp32", {1, frames, 1});
        std::vector<double> blankRow(static_cast<std::size_t>(width), 0.0);
        blankRow.back() = blankScore;
        const auto blank =
            mil.op("mul", {{"x", mil.constant("fp32", {1, 1, width}, blankRow)}, {"y", invalid}}, "fp32", head);
        const auto kept = mil.op("mul", {{"x", scaled}, {"y", valid}}, "fp32", head);
        const auto logits = mil.op(
            "cast", {{"x", mil.op("add", {{"x", kept}, {"y", blank}}, "fp32", head)}, {"dtype", mil.text("fp16")}},
            "fp16", head);
        const auto output = form_.vocabMajor ? "ctc_head_output" : "ctc_head_raw_output";
        if (form_.vocabMajor) {
            const auto transposed =
                mil.op("transpose", {{"x", logits}, {"perm", mil.integers({0, 2, 1})}}, "fp16", {1, width, frames});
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
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), samples);
    Matrix hops(static_cast<std::size_t>(melFrames * hop), 0.0);
    std::copy(audio.begin(), audio.begin() + count, hops.begin());
    if (form_.halfAudio) hops = mil::roundedToHalf(std::move(hops));
    auto mel = hop_.apply(hops);
    const auto validMel = count / hop + 1;
    for (std::int64_t t = 0; t < melFrames; ++t) {
        for (std::int64_t b = 0; b < bands; ++b) {
            auto& v = mel[at(t, bands, b)];
            v = t < validMel ? std::log(1 + v * v) : 0.0;
        }
    }
    Matrix active(static_cast<std::size_t>(frames * channels));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t o = 0; o < channels; ++o) {
            double sum = static_cast<float>(convBias_[static_cast<std::size_t>(o)]);
            for (std::int64_t c = 0; c < bands; ++c) {
                for (std::int64_t k = 0; k < kernel && t * kernel + k < melFrames; ++k)
                    sum += static_cast<float>(convWeight_[at(o * bands + c, kernel, k)]) *
                           mel[at(t * kernel + k, bands, c)];
            }
            active[at(t, channels, o)] = mil::geluTanh(sum);
        }
    }
    auto logit = head_.apply(active);
    const auto validFrames = (validMel + kernel - 1) / kernel;
    for (std::int64_t t = validFrames; t < frames; ++t) {
        for (std::int64_t v = 0; v < width; ++v)
            logit[at(t, width, v)] = v == width - 1 ? blankScore : 0.0;
    }
    return mil::roundedToHalf(std::move(logit));
}

} // namespace testsupport::ctc
