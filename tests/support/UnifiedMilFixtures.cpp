/*
 * Writes a small streaming transducer as ML Program bundles and runs the same networks in plain
 * arithmetic, which gives tests a reference for an engine's output. write() and decode() work from
 * the same four layer members and the same config(), and encode() repeats writeEncoder() step by
 * step, so a change to one needs the same change in the other. decode() cuts the stream into
 * overlapping windows, encodes each one and carries the decoder's hypothesis from window to
 * window.
 */
#include "tests/support/UnifiedMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/UnifiedEncoderPrecision.hpp"
#include "Norvox/Streaming/UnifiedMelExtractor.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>

namespace testsupport::unified {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t bands = 128;
// 96 encoder frames: 70 of left context, 13 of chunk and 13 of right context. It must agree with
// the geometry that config() gives.
constexpr std::int64_t windowFrames = 70 + 13 + 13;
constexpr std::int64_t melPerFrame = 8;
// 96 * 1280 / 160 + 1 = 769. The one frame over does not fill a group of 8, so both the graph and
// encode() leave it out.
constexpr std::int64_t melFrames = windowFrames * 1280 / 160 + 1;
constexpr std::int64_t encoderWidth = 16;
constexpr int stateWidth = 16;
constexpr int stateLayers = 2;
constexpr int tokenCount = 24;

} // namespace

UnifiedMilNetworks::UnifiedMilNetworks()
    : projection_(encoderWidth, bands, 81, 0.25), norm_(encoderWidth, 82), attention_(encoderWidth, 8, 83, 1.0),
      decoder_(encoderWidth, stateWidth, stateLayers, tokenCount, 100, -1.0) {}

norvox::UnifiedConfig UnifiedMilNetworks::config() {
    norvox::UnifiedConfig config; // the 2080 ms geometry
    config.decoderHidden = stateWidth;
    config.decoderLayers = stateLayers;
    // Tokens are 0 to 23, so the blank takes the next id, 24. The decoder sizes set above must
    // equal those given to decoder_ in the constructor.
    config.blankIdx = tokenCount;
    return config;
}

void UnifiedMilNetworks::write(const std::filesystem::path& folder) const {
    namespace Names = norvox::ModelNames::ParakeetUnified;
    writeEncoder(folder);
    // The writers take a bundle name without its extension, while the hub's constants are file
    // names.
    const auto stem = [](std::string_view file) { return std::filesystem::path(file).stem().string(); };
    decoder_.writeWithDecision(folder, stem(Names::decoderFile), stem(Names::jointDecisionFile));
    auto pieces = platform::Json::object();
    for (int id = 0; id < tokenCount; ++id)
        pieces[std::to_string(id)] = "\u2581w" + std::to_string(id);
    platform::files::writeAtomically(folder / Names::vocab, pieces.dump());
    platform::files::writeAtomically(folder / Names::metadata, "{}");
}

void UnifiedMilNetworks::writeEncoder(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("mel", "fp32", {1, bands, melFrames});
    mil.input("mel_length", "int32", {1});
    const Dims sequence{1, windowFrames, encoderWidth};
    const auto timeMajor =
        mil.op("transpose", {{"x", "mel"}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, melFrames, bands});
    // Cuts 769 frames to 768, which split evenly into 96 groups of 8. The transpose before it puts
    // time ahead of bands, so that a group is a run of neighbouring rows.
    const auto grouped = mil.op("slice_by_index",
                                {{"x", timeMajor},
                                 {"begin", mil.integers({0, 0, 0})},
                                 {"end", mil.integers({1, windowFrames * melPerFrame, bands})}},
                                "fp32", {1, windowFrames * melPerFrame, bands});
    const auto frames = mil::writeFrameMeans(mil, grouped, windowFrames, melPerFrame, bands);
    const auto h = norm_.write(mil, projection_.write(mil, frames, sequence), sequence);
    const auto attended = attention_.write(mil, h, "", sequence);
    mil.named("encoder", "transpose", {{"x", attended}, {"perm", mil.integers({0, 2, 1})}}, "fp32",
              {1, encoderWidth, windowFrames});
    // A ceiling made from integer operations. A full window of 769 mel frames gives 776 / 8 = 97,
    // one more than the 96 frames in "encoder", so a reader has to cap it, as decode() does.
    mil.named("encoder_length", "floor_div",
              {{"x", mil.op("add", {{"x", "mel_length"}, {"y", mil.integer(melPerFrame - 1)}}, "int32", {1})},
               {"y", mil.integer(melPerFrame)}},
              "int32", {1});
    mil.returns({"encoder", "encoder_length"});
    const std::filesystem::path file = norvox::ModelNames::ParakeetUnified::streamingEncoderFile(
        norvox::UnifiedEncoderPrecision::int8, config().contextSuffix());
    mil.write(folder, file.stem().string());
}

// Turns band-major mel into time-major group means by adding an eighth of each value. Rows are
// melFrames apart although only the first 768 entries of each are used; a stride of 768 would
// shift each later band.
Matrix UnifiedMilNetworks::encode(const std::vector<float>& mel) const {
    Matrix frames(static_cast<std::size_t>(windowFrames * bands), 0.0);
    for (std::int64_t b = 0; b < bands; ++b) {
        for (std::int64_t f = 0; f < windowFrames * melPerFrame; ++f)
            frames[static_cast<std::size_t>((f / melPerFrame) * bands + b)] +=
                mel[static_cast<std::size_t>(b * melFrames + f)] / melPerFrame;
    }
    return attention_.apply(norm_.apply(projection_.apply(frames)));
}

mil::Transducer::Emitted UnifiedMilNetworks::decode(const std::vector<float>& samples) const {
    const auto geometry = config();
    const std::int64_t fs = geometry.frameSamples;
    const auto total = static_cast<std::int64_t>(samples.size());
    norvox::UnifiedMelExtractor extractor(static_cast<int>(bands), geometry.windowSamples());
    auto hypothesis = decoder_.start();
    mil::Transducer::Emitted emitted;
    std::int64_t consumed = 0, decoded = 0;
    for (bool last = false; !last;) {
        const auto needed =
            consumed + (consumed == 0 ? geometry.chunkSamples() + geometry.rightSamples() : geometry.chunkSamples());
        // An empty stream gives an end of 0 and leaves the loop before a window is built.
        const auto end = std::min(needed, total);
        if (end < 1) break;
        last = end >= total;
        auto start = std::max<std::int64_t>(end - geometry.windowSamples(), 0);
        // Rounds the start up to a whole frame, for instance 1300 to 2560, so that window frames
        // line up with stream frames. Rounding down could make the span longer than the window
        // buffer.
        start += (fs - start % fs) % fs;
        consumed = end;

        std::vector<float> window(static_cast<std::size_t>(geometry.windowSamples()), 0.0f);
        std::copy(samples.begin() + start, samples.begin() + end, window.begin());
        const auto features = extractor.features(window, end - start);
        const auto* values = static_cast<const float*>(features.mel->dataPointer());
        const auto encoded = encode(std::vector<float>(values, values + features.mel->count()));
        const auto melValid = static_cast<std::int64_t>(features.length->value(0));
        const auto valid = std::min(windowFrames, (melValid + melPerFrame - 1) / melPerFrame);
        // Frames that lack their right context wait for a later window, except in the last one,
        // which has none to wait for.
        const auto usable = valid - (last ? 0 : geometry.rightFrames);
        // decoded counts stream frames and first counts from the window's start. With 13 frames
        // decoded and a window that starts at 0, decoding resumes at window frame 13. A window
        // that adds nothing is skipped, and the loop condition still ends the loop after the last
        // one.
        const auto first = decoded - start / fs;
        if (first < 0 || usable <= first) continue;
        decoded = start / fs + usable;
        decoder_.decode(Matrix(encoded.begin() + first * encoderWidth, encoded.begin() + usable * encoderWidth),
                        hypothesis, start / fs + first, emitted);
    }
    return emitted;
}

} // namespace testsupport::unified
