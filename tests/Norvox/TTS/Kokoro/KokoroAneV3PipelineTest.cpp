/*
 * Runs a Kokoro v3 synthesis pipeline over folders of fake models in a temporary home and checks
 * results, errors and the inputs the models received. A test chooses the fakes' behaviour through
 * folder options, constructs a pipeline, synthesizes, then reads V3CallLog for the order of calls
 * and the last inputs under a model key. That log is static and outlives each pipeline, so the
 * fixture clears it before every test, and some tests clear it again midway. Folders have to be
 * written before construction, because the constructor already looks for models and buckets.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3Pipeline.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Error.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroV3Fakes.hpp"
#include "tests/support/TempHome.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using norvox::KokoroAneV3Error;
using norvox::KokoroAneV3Pipeline;
using platform::coreml::MLMultiArray;
using testsupport::failureOf;
namespace fakes = testsupport::kokoro;
using fakes::V3CallLog;
using DataType = platform::coreml::MLMultiArrayDataType;

namespace {

// pipeline() rewrites the model folders before it constructs, while open() constructs over
// whatever is there, so a test can alter the files between the two.
class KokoroAneV3PipelineTest : public ::testing::Test {
protected:
    void SetUp() override { V3CallLog::reset(); }

    // A pipeline over freshly written folders.
    KokoroAneV3Pipeline pipeline(const fakes::V3FolderOptions& options = {}) {
        // Without this, files from an earlier call in the same test would survive. With an empty
        // bucket list, for example, the old buckets would still be found and no error would
        // appear.
        std::filesystem::remove_all(root());
        fakes::writeV3Folders(root(), options);
        return open();
    }
    KokoroAneV3Pipeline open() {
        return KokoroAneV3Pipeline(platform::files::FileSystem::standard(), root() / "base", root() / "fast",
                                   root() / "decoder");
    }
    std::filesystem::path root() const { return home_.path() / "ANE-v3"; }

    // Yields 1, 2, ... count, so no token has id 0 and a zero in a padded input can be recognised
    // as padding.
    static std::vector<std::int32_t> ids(std::size_t count) {
        std::vector<std::int32_t> values(count);
        std::iota(values.begin(), values.end(), 1);
        return values;
    }
    // Entry i holds the value i, so one value tells its position in the row: 127 ends the first
    // half, 200 lies in the second.
    static std::vector<float> style() {
        std::vector<float> values(256);
        std::iota(values.begin(), values.end(), 0.0f);
        return values;
    }
    // Looks only at calls since the last reset of the log, so a stale log can make this true.
    static bool called(const std::string& key) {
        const auto calls = V3CallLog::calls();
        return std::find(calls.begin(), calls.end(), key) != calls.end();
    }

    testsupport::TempHome home_;
};

// One frame for each token. The list must be as long as the ids, or the pipeline refuses the
// duration output.
std::vector<float> ones(std::size_t count) { return std::vector<float>(count, 1.0f); }

} // namespace

TEST_F(KokoroAneV3PipelineTest, RefusesInvalidIdsStylesAndSpeedsBeforeAnyModel) {
    const auto p = pipeline({.durations = {1, 1}});
    // The accepted edges: ids 0 and 177, then the speeds 65504 and 2^-24, the largest finite and
    // the smallest positive value of half precision.
    EXPECT_NO_THROW(p.synthesize(std::vector<std::int32_t>{0, 177}, style(), 1.0f));
    EXPECT_NO_THROW(p.synthesize(ids(2), style(), 65504.0f));
    EXPECT_NO_THROW(p.synthesize(ids(2), style(), 0x1p-24f));
    // The accepted calls above ran models. Clearing their entries lets the last check show that no
    // refused call reached one.
    V3CallLog::reset();

    const std::string message =
        "Invalid input: Expected 2...512 valid tokens, finite 256-value style and positive speed";
    auto nanStyle = style();
    // The length stays at 256, so only the finiteness rule is broken.
    nanStyle[200] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<float> style;
        float speed;
    };
    // Each row breaks one rule and keeps the other arguments valid; all share one message. Speed
    // 1e-8 is positive as a float but would become 0 in half precision, and 65505 lies just above
    // the largest half value.
    for (const auto& c : std::vector<Case>{{"id 178", {0, 178}, style(), 1},
                                           {"id -1", {-1, 0}, style(), 1},
                                           {"1 token", ids(1), style(), 1},
                                           {"513 tokens", std::vector<std::int32_t>(513, 1), style(), 1},
                                           {"255 style values", ids(2), std::vector<float>(255), 1},
                                           {"a NaN style value", ids(2), nanStyle, 1},
                                           {"speed 0", ids(2), style(), 0},
                                           {"speed 1e-8", ids(2), style(), 1e-8f},
                                           {"speed 65505", ids(2), style(), 65505},
                                           {"speed NaN", ids(2), style(), std::numeric_limits<float>::quiet_NaN()}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { p.synthesize(c.ids, c.style, c.speed); }), message);
    }
    EXPECT_TRUE(V3CallLog::calls().empty());
}

TEST_F(KokoroAneV3PipelineTest, TextEncoderTakesTheSmallestFittingBucketElseTheFlexibleModel) {
    struct Case {
        std::size_t tokens;
        std::string key;
        std::vector<double> mask;
    };
    // With buckets 8 and 16, five tokens go into 8 with three masked places, eight fill it
    // exactly, and 17 exceed both and go unpadded to the flexible model.
    for (const auto& c : std::vector<Case>{{5, "Albert_8", {1, 1, 1, 1, 1, 0, 0, 0}},
                                           {8, "Albert_8", std::vector<double>(8, 1)},
                                           {17, "Albert", std::vector<double>(17, 1)}}) {
        SCOPED_TRACE(c.tokens);
        // The first two cases share a key, so without a reset the second could read the inputs of
        // the first.
        V3CallLog::reset();
        pipeline({.durations = ones(c.tokens)}).synthesize(ids(c.tokens), style(), 1.0f);
        auto albert = V3CallLog::lastInputs(c.key);
        ASSERT_FALSE(albert.empty());
        EXPECT_EQ(albert["attention_mask"].values, c.mask);
        const auto& padded = albert["input_ids"].values;
        EXPECT_EQ(padded.size(), c.mask.size());
        // Token ids start at 1, so the zeros are padding: 8 - 5 = 3 in the first case and none in
        // the others.
        EXPECT_EQ(std::count(padded.begin(), padded.end(), 0.0), static_cast<long>(c.mask.size() - c.tokens));
        // Only the real tokens' rows go on, as float16.
        const auto bert = V3CallLog::lastInputs("PostAlbert")["bert_dur"];
        EXPECT_EQ(bert.shape, (std::vector<std::int64_t>{1, static_cast<std::int64_t>(c.tokens), 768}));
        EXPECT_EQ(bert.dataType, "float16");
        // Ties the end of the passed data to the last real token: 1005 for five tokens, 1017 for
        // seventeen.
        EXPECT_EQ(bert.values.back(), 1000.0 + static_cast<double>(c.tokens));
    }
}

TEST_F(KokoroAneV3PipelineTest, FastPathFeedsTheDecoderBucketAndTheGeneratorItsDeclaredInputs) {
    // T = 4 equals decoder bucket 4.
    const auto result = pipeline({.durations = {1, 1, 2}}).synthesize(ids(3), style(), 1.0f);
    EXPECT_TRUE(result.usedFastVocoder);
    // The frame count is the sum of the durations, 1 + 1 + 2. Each frame gives 600 samples, so 4
    // frames make the 2400 expected below.
    EXPECT_EQ(result.acousticFrames, 4);
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{1, 1, 2}));
    EXPECT_EQ(result.samples.size(), 2400u);
    EXPECT_TRUE(called("Decoder_4"));
    // The default fake generator delivers audio itself, so there is nothing left for this model to
    // do.
    EXPECT_FALSE(called("Tail"));
    for (const char* key :
         {"Albert_8", "PostAlbert", "Alignment", "Prosody", "NativeSource", "Decoder_4", "SourceGenerator"})
        EXPECT_TRUE(result.timings.contains(key)) << key;
    auto decoder = V3CallLog::lastInputs("Decoder_4");
    EXPECT_EQ(decoder["mask"].values, (std::vector<double>{1, 1, 1, 1}));
    // F0 carries two values per frame, so bucket 4 needs 8.
    EXPECT_EQ(decoder["F0_curve"].shape, (std::vector<std::int64_t>{1, 8}));
    auto generator = V3CallLog::lastInputs("SourceGenerator");
    // For 4 frames the length is 4 * 120 + 1 = 481, while the features keep two steps per frame,
    // 8.
    EXPECT_EQ(generator["har"].shape, (std::vector<std::int64_t>{1, 22, 481}));
    EXPECT_EQ(generator["features"].shape, (std::vector<std::int64_t>{1, 2, 8}));
    // Style entry i is i, so a last value of 127 shows that the slice stops at the end of the
    // first half.
    EXPECT_EQ(generator["style_timbre"].values.back(), 127);

    // T = 3 in bucket 4: the mask holds T ones; "ref_s" models get the whole row and all-ones
    // masks; declared weights are 2^-10 in the declared layout.
    struct Case {
        fakes::WeightsLayout layout;
        std::vector<std::int64_t> shape;
    };
    // Both layouts carry the same 3 * 20 = 60 weights; only the axis that holds them differs, and
    // the array has to follow what the model declares.
    for (const auto& c : std::vector<Case>{{fakes::WeightsLayout::channelsFirst, {1, 1, 60}},
                                           {fakes::WeightsLayout::channelsLast, {1, 60, 1}}}) {
        pipeline({.durations = {1, 2}, .generatorInputs = fakes::GeneratorInputs::refS, .weights = c.layout})
            .synthesize(ids(2), style(), 1.0f);
        // The frames are 1 + 2 = 3, one fewer than the bucket, so the last place is masked.
        EXPECT_EQ(V3CallLog::lastInputs("Decoder_4")["mask"].values, (std::vector<double>{1, 1, 1, 0}));
        auto seen = V3CallLog::lastInputs("SourceGenerator");
        EXPECT_EQ(seen["ref_s"].values.size(), 256u);
        // Index 200 is beyond the first 128 entries, so this fails if only the timbre half is
        // passed.
        EXPECT_EQ(seen["ref_s"].values[200], 200);
        EXPECT_EQ(seen["mask_x60"].values, std::vector<double>(361, 1));
        EXPECT_EQ(seen["weights_x10"].shape, c.shape);
        // A power of two is exact in half precision, so the values can be compared without a
        // tolerance.
        EXPECT_EQ(seen["weights_x10"].values, std::vector<double>(60, 0.0009765625));
        // Length 3 * 120 + 1 = 361, one more than a plain multiple of the frames, unlike the 60 of
        // the x10 weights.
        EXPECT_EQ(seen["weights_x60"].values.size(), 361u);
    }
    // A declared shape of rank one matches neither layout, and the error names the input
    // concerned.
    EXPECT_EQ(
        failureOf<KokoroAneV3Error>([&] {
            pipeline({.durations = {1, 2}, .weights = fakes::WeightsLayout::rankOne}).synthesize(ids(2), style(), 1);
        }),
        "Invalid input: Unexpected shape of model input 'weights_x10'");

    // A generator that returns "x_pre" runs "Tail" and still reports the fast path.
    V3CallLog::reset();
    const auto viaTail = pipeline({.durations = {1, 2}, .generatorOutput = fakes::GeneratorOutput::xPre})
                             .synthesize(ids(2), style(), 1.0f);
    EXPECT_TRUE(viaTail.usedFastVocoder);
    EXPECT_TRUE(called("Tail"));
    const auto viaWaveform = pipeline({.durations = {1, 2}, .generatorOutput = fakes::GeneratorOutput::waveform})
                                 .synthesize(ids(2), style(), 1.0f);
    // The frames are 1 + 2 = 3, so 3 * 600 samples, the same length rule as for the other output
    // forms.
    EXPECT_EQ(viaWaveform.samples.size(), 1800u);
}

TEST_F(KokoroAneV3PipelineTest, FramesAboveEveryDecoderBucketTakeTheFlexibleModels) {
    // The sum 4 + 5 = 9 is one above the larger decoder bucket, 8.
    const auto result = pipeline({.durations = {4, 5}}).synthesize(ids(2), style(), 1.0f);
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.acousticFrames, 9);
    EXPECT_EQ(result.samples.size(), 5400u);
    // The two bucket choices are independent: two tokens still fit Albert_8 although nine frames
    // fit no decoder bucket. Comparing the whole log also catches a wrong order or an extra call.
    EXPECT_EQ(V3CallLog::calls(),
              (std::vector<std::string>{"Albert_8", "PostAlbert", "Alignment", "Prosody", "Noise", "Vocoder", "Tail"}));
    auto noise = V3CallLog::lastInputs("Noise");
    EXPECT_EQ(noise["F0_curve"].dataType, "float32");
    EXPECT_EQ(noise["style_timbre"].dataType, "float32");
    // The element type changes along this path: Noise gets float32, Vocoder gets float16 and Tail
    // gets float32 again, so values are converted between the models.
    EXPECT_EQ(V3CallLog::lastInputs("Vocoder")["x_source_0"].dataType, "float16");
    EXPECT_EQ(V3CallLog::lastInputs("Tail")["x_pre"].dataType, "float32");
}

TEST_F(KokoroAneV3PipelineTest, DurationsAreRoundedAndCheckedAndOutputsSized) {
    struct Good {
        std::vector<float> durations;
        std::vector<std::int32_t> frames;
    };
    // Every token gets at least one frame, so -0 and 0.4 both give 1, and 2.5 gives 3, not the
    // even 2. In the second row 1999 + 1 = 2000 frames meets the limit exactly and passes.
    for (const auto& c : std::vector<Good>{{{-0.0f, 0.4f, 2.5f}, {1, 1, 3}}, {{1999.0f, 0.4f}, {1999, 1}}}) {
        const auto result = pipeline({.durations = c.durations}).synthesize(ids(c.durations.size()), style(), 1.0f);
        EXPECT_EQ(result.predictedDurations, c.frames);
    }
    struct Bad {
        const char* name;
        fakes::V3FolderOptions options;
        std::string message;
    };
    // A duration of 2000.5 is invalid by itself, while 2000 is valid but makes 2001 frames with
    // the one that 0.2 is raised to. In the audio row 5 + 5 = 10 frames exceed bucket 8, so Tail
    // runs and its output is one sample short.
    const std::vector<Bad> table{
        {"2000.5", {.durations = {2000.5f, 1}}, "Invalid input: Invalid predicted durations"},
        {"NaN",
         {.durations = {1, std::numeric_limits<float>::quiet_NaN()}},
         "Invalid input: Invalid predicted durations"},
        {"infinity",
         {.durations = {1, std::numeric_limits<float>::infinity()}},
         "Invalid input: Invalid predicted durations"},
        {"-1", {.durations = {-1, 1}}, "Invalid input: Invalid predicted durations"},
        {"2000 and 1 frames", {.durations = {2000, 0.2f}}, "Invalid input: Audio exceeds 2000-frame limit"},
        {"one duration short", {.durations = {1}}, "Invalid input: Unexpected size of model output 'duration'"},
        {"F0 one too long", {.durations = {1, 1}, .f0Extra = 1}, "Invalid input: Unexpected size of model output 'F0'"},
        {"no F0", {.durations = {1, 1}, .prosodyWithoutF0 = true}, "Missing model output: F0"},
        {"audio one short", {.durations = {5, 5}, .tailTrim = 1}, "Invalid input: Invalid audio output"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // Construction happens inside the callable too, so the exact message is what shows that
        // the failure came from the intended check.
        EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { pipeline(c.options).synthesize(ids(2), style(), 1.0f); }),
                  c.message);
    }
}

TEST_F(KokoroAneV3PipelineTest, ResizeTimeCropsOrPadsTheLastDimensionBitForBit) {
    // The NaN payload, the subnormal and the sign of -0 could be lost in arithmetic or conversion,
    // so they show that bits are copied.
    std::vector<std::uint16_t> bits{0x3c00, 0x7e01, 0x0001, 0x8000, 0x4000, 0x4200}; // 1, a NaN, a subnormal, -0, 2, 3
    const MLMultiArray source(bits.data(), {1, 2, 3}, DataType::float16, {6, 3, 1});
    // Strides count elements, so the rows are the first and the last three values. Zeros go at the
    // end of each row, not once at the end of the array.
    const auto longer = KokoroAneV3Pipeline::resizeTime(source, 5);
    EXPECT_EQ(longer->shape(), (MLMultiArray::Shape{1, 2, 5}));
    const auto* out = static_cast<const std::uint16_t*>(longer->dataPointer());
    EXPECT_EQ(std::vector<std::uint16_t>(out, out + 10),
              (std::vector<std::uint16_t>{0x3c00, 0x7e01, 0x0001, 0, 0, 0x8000, 0x4000, 0x4200, 0, 0}));
    // Cropping keeps the start of each row: 1 from the first and -0 from the second.
    const auto shorter = KokoroAneV3Pipeline::resizeTime(source, 1);
    const auto* cut = static_cast<const std::uint16_t*>(shorter->dataPointer());
    EXPECT_EQ(std::vector<std::uint16_t>(cut, cut + 2), (std::vector<std::uint16_t>{0x3c00, 0x8000}));
    // Strided rank 2.
    const MLMultiArray strided(bits.data(), {1, 3}, DataType::float16, {6, 2});
    // A stride of 2 picks elements 0, 2 and 4, so the NaN at index 1 must not appear. The length
    // stays 3, yet the result still has to be packed, because it is read contiguously below.
    const auto resized = KokoroAneV3Pipeline::resizeTime(strided, 3);
    const auto* picked = static_cast<const std::uint16_t*>(resized->dataPointer());
    EXPECT_EQ(std::vector<std::uint16_t>(picked, picked + 3), (std::vector<std::uint16_t>{0x3c00, 0x0001, 0x4000}));

    std::vector<float> floats(6);
    const MLMultiArray asFloat(floats.data(), {1, 2, 3}, DataType::float32, {6, 3, 1});
    const MLMultiArray rank4(bits.data(), {1, 1, 2, 3}, DataType::float16, {6, 6, 3, 1});
    const MLMultiArray batch2(bits.data(), {2, 3}, DataType::float16, {3, 1});
    // Each array differs from an accepted one in one respect: float32 elements, rank 4, or a first
    // dimension of 2.
    for (const auto* bad : {&asFloat, &rank4, &batch2}) {
        EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { KokoroAneV3Pipeline::resizeTime(*bad, 4); }),
                  "Invalid input: Invalid resize shape");
    }
    EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { KokoroAneV3Pipeline::resizeTime(source, 0); }),
              "Invalid input: Invalid resize shape");
}

TEST_F(KokoroAneV3PipelineTest, LoadingFindsBucketsOnceAndCompilesPackagesOnce) {
    // None of the extra names may count as a bucket: the first has no number, the second has x2 in
    // its place, and the third is no model bundle.
    const auto p =
        pipeline({.extraFastFiles = {"KokoroAlbert_.mlmodelc", "KokoroAlbert_x2.mlmodelc", "KokoroAlbert_4.json"}});
    EXPECT_EQ(p.albertBuckets(), (std::vector<int>{8, 16}));
    EXPECT_EQ(p.decoderBuckets(), (std::vector<int>{4, 8}));

    // Packages compile into bundles beside them; the next construction finds each bucket once
    // and loads the bundles without the packages.
    fakes::writeV3Folders(home_.path() / "packaged", {.packages = true});
    // Constructs anew on each call, so every use repeats the search and the loading.
    const auto packaged = [&] {
        return KokoroAneV3Pipeline(platform::files::FileSystem::standard(), home_.path() / "packaged" / "base",
                                   home_.path() / "packaged" / "fast", home_.path() / "packaged" / "decoder");
    };
    EXPECT_EQ(packaged().albertBuckets(), (std::vector<int>{8, 16}));
    const auto fast = home_.path() / "packaged" / "fast";
    EXPECT_TRUE(std::filesystem::exists(fast / "KokoroAlbert_8.mlmodelc"));
    std::size_t leftovers = 0;
    // A finished bundle ends in .mlmodelc. The trailing dot in the search matches only names with
    // a further suffix, such as a temporary one.
    for (const auto& entry : std::filesystem::directory_iterator(fast))
        leftovers += entry.path().filename().string().find(".mlmodelc.") != std::string::npos;
    EXPECT_EQ(leftovers, 0u);
    // Package and bundle now lie side by side for each bucket, yet 8 and 16 must be listed once.
    EXPECT_EQ(packaged().albertBuckets(), (std::vector<int>{8, 16}));
    // Once the packages are gone, the synthesis below can only run from the compiled bundles.
    for (const auto& folder : {"base", "fast", "decoder"}) {
        for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "packaged" / folder))
            if (entry.path().extension() == ".mlpackage") std::filesystem::remove_all(entry.path());
    }
    EXPECT_EQ(packaged().synthesize(ids(3), style(), 1.0f).acousticFrames, 3);

    std::filesystem::remove_all(root() / "base" / "KokoroTail_v2.mlmodelc");
    // Uses open(), since pipeline() would write the removed model again.
    EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { open(); }), "Missing model: KokoroTail_v2");
    // Buckets are required at construction for the text encoder and the decoder alike; flexible
    // models do not stand in for an empty list.
    EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { pipeline({.albertBuckets = {}}); }), "Missing model: Static buckets");
    EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { pipeline({.decoderBuckets = {}}); }), "Missing model: Static buckets");
}

TEST_F(KokoroAneV3PipelineTest, CancellationEndsTheCallBeforeAModelAndFreesTheLock) {
    const auto p = pipeline({.durations = {1, 2}});
    const platform::CancellationToken cancelled;
    // Cancelling before the call makes the outcome independent of timing.
    cancelled.cancel();
    EXPECT_THROW(p.synthesize(ids(2), style(), 1.0f, cancelled), platform::CancellationError);
    EXPECT_TRUE(V3CallLog::calls().empty());

    // The lock is free again, and concurrent callers take turns.
    std::vector<std::thread> callers;
    // Sized before the threads start, so each writes its own element without a lock and no
    // reallocation moves them.
    std::vector<int> frames(4);
    for (std::size_t i = 0; i < frames.size(); ++i)
        callers.emplace_back([&, i] { frames[i] = p.synthesize(ids(2), style(), 1.0f).acousticFrames; });
    // The threads hold references to p and frames, so they must end before frames is read or
    // either goes out of scope.
    for (auto& caller : callers)
        caller.join();
    // Every caller gets 1 + 2 = 3 frames, so none was lost or mixed with another.
    EXPECT_EQ(frames, (std::vector<int>{3, 3, 3, 3}));
}
