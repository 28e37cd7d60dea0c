/*
 * Checks the value types around Supertonic3 synthesis: voice names, model variants, error texts,
 * tensors, configuration, voice styles and the noisy latent. The decoders are fed JSON literals at
 * the edges of their number ranges, where a narrowing conversion could go wrong. Voice styles also
 * go through real files in a temporary folder, so that both read and decode failures show up as
 * the typed error. The latent sampler takes its random source as an argument, which lets a
 * constant source make its output predictable.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3MultiArray.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/Supertonic3Fakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using norvox::Supertonic3Error;
using norvox::Supertonic3Quantization;
using norvox::Supertonic3VectorEstimator;
using norvox::Supertonic3Voice;
using norvox::Supertonic3VoiceStyle;
using testsupport::thrown;
namespace fixtures = testsupport::supertonic3;

TEST(Supertonic3ValuesTest, VoicesVariantsAndErrorTexts) {
    // The two lookups differ on purpose in what they accept: "f2" is found as a name but is no raw
    // value.
    EXPECT_EQ(norvox::supertonic3VoiceFromName("f2"), Supertonic3Voice::f2);
    EXPECT_EQ(norvox::supertonic3VoiceFromRawValue("f2"), std::nullopt);
    EXPECT_EQ(norvox::fileName(Supertonic3Voice::m3), "voice_styles/M3.json");
    EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int6).downloadVariant(), "ane-int6");
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8).downloadVariant(), "dyn-int8");
    // The same quantization in another kind of estimator is a different value, so equality must
    // compare both parts.
    EXPECT_NE(Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int8),
              Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
    EXPECT_EQ(Supertonic3VectorEstimator::defaultValue(),
              Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4));
    // The whole message is compared, so adding or reordering languages changes this expectation
    // too.
    EXPECT_EQ(std::string(Supertonic3Error::unsupportedLanguage("xx").what()),
              "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
              "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
    EXPECT_EQ(std::string(Supertonic3Error::emptyText().what()),
              "Supertonic3 received empty text after normalization.");
}

TEST(Supertonic3ValuesTest, ArraysNeedAsManyValuesAsTheirShapeHolds) {
    namespace arrays = norvox::Supertonic3MultiArray;
    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    // Values are laid out with the last dimension running fastest: {0, 1, 0} in shape [1, 2, 3] is
    // offset 1 × 3 + 0 = 3, which holds 4.
    EXPECT_EQ(arrays::makeFloat32(six, {1, 2, 3})->value({0, 1, 0}), 4.0);
    const std::vector<std::int32_t> ids{7};
    EXPECT_EQ(arrays::makeInt32(ids, {1})->value(0), 7.0);
    const auto wrong = [](auto call) { return std::string(thrown<Supertonic3Error>(call)->what()); };
    EXPECT_EQ(wrong([&] {
                  arrays::makeFloat32(six, {2, 2});
              }),
              "Supertonic3 makeFloat32 tensor shape mismatch: expected 4 (shape [2, 2]), got 6");
    // A negative dimension needs no check of its own here: the product 1 × -1 = -1 can't equal the
    // count of 1, and the message shows that product.
    EXPECT_EQ(wrong([&] {
                  arrays::makeInt32(ids, {1, -1});
              }),
              "Supertonic3 makeInt32 tensor shape mismatch: expected -1 (shape [1, -1]), got 1");
}

TEST(Supertonic3ValuesTest, ConfigDecodingNeedsEveryKeyInRange) {
    // The extra key "x" is ignored, so a configuration with more fields still decodes.
    const auto config = norvox::Supertonic3Config::decode(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "x": 1}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})");
    EXPECT_EQ(config.ae.sampleRate, 24000);
    EXPECT_EQ(config.ttl.latentDim, 8);
    // What encode() writes must be readable by decode(), under the same key names.
    EXPECT_EQ(norvox::Supertonic3Config::decode(config.encode()).ae.baseChunkSize, 256);
    // In order: latent_dim is missing, the sample rate is zero, the sample rate is too large for
    // an integer, the top level is an array, and the text is no JSON at all.
    for (
        const char* bad :
        {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
         R"({"ae": {"sample_rate": 0, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
         R"({"ae": {"sample_rate": 1e300, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
         R"([1, 2])", "not json"})
        EXPECT_ANY_THROW(norvox::Supertonic3Config::decode(bad)) << bad;
}

TEST(Supertonic3ValuesTest, WholeNumbersOutsideTheRangeAreRefusedBeforeAnyConversion) {
    using norvox::Supertonic3UnicodeProcessor;
    using norvox::Supertonic3VoiceStyleData;
    // 5.0 counts as a whole number, and both ends of the 64-bit range must come through exactly;
    // reading them as doubles would round the upper one to 2^63.
    EXPECT_EQ(Supertonic3UnicodeProcessor::decodeIndexer("[-1, 0, 5.0, 9223372036854775807, -9223372036854775808]"),
              (std::vector<std::int64_t>{-1, 0, 5, INT64_MAX, INT64_MIN}));
    // 9223372036854775808 is one above INT64_MAX, and 9.2233720368547758e18 rounds to the same
    // 2^63 as a double. Converting such a double to int64 is undefined in C++, so the range has to
    // be checked first.
    for (const char* bad : {"[1e19]", "[-1e19]", "[9223372036854775808]", "[9.2233720368547758e18]", "[1.5]",
                            "[\"1\"]", "[null]", "{\"a\": 1}", "7"})
        EXPECT_THROW(Supertonic3UnicodeProcessor::decodeIndexer(bad), std::exception) << bad;

    // Builds a style whose two components share the same dims and single value, so each case
    // varies just those two strings.
    const auto style = [](const std::string& dims, const std::string& value) {
        const auto component = R"({"data": [[[)" + value + R"(]]], "dims": )" + dims + R"(, "type": "f"})";
        return R"({"style_ttl": )" + component + R"(, "style_dp": )" + component + "}";
    };
    // -3.4e38 still fits a float, whose limit is about 3.403e38; the 1e39 and -1e300 below fit a
    // double but not a float.
    const auto decoded = Supertonic3VoiceStyleData::decode(style("[1, 1.0, 1]", "-3.4e38"));
    EXPECT_EQ(decoded.styleTtl.dims, (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(decoded.styleDp.data[0][0][0], -3.4e38f);
    for (const auto& [dims, value] : std::vector<std::pair<std::string, std::string>>{
             {"[1e19, 1, 1]", "1"}, {"[1, -1e19, 1]", "1"}, {"[1.5]", "1"}, {"3", "1"}, {"[1]", "1e39"}, {"[1]", "-1e300"}})
        EXPECT_THROW(Supertonic3VoiceStyleData::decode(style(dims, value)), std::exception) << dims << " " << value;
}

TEST(Supertonic3ValuesTest, VoiceStylesAreCheckedTtlFirst) {
    testsupport::TempDir dir;
    // Returns the path so that a file can be written and loaded in one expression.
    const auto write = [&](const std::string& name, const std::string& json) {
        auto path = dir.path() / name;
        platform::files::writeAtomically(path, json);
        return path;
    };
    const auto style = Supertonic3VoiceStyle::load(write("F3.json", fixtures::voiceStyleJson()),
                                                   platform::files::FileSystem::standard());
    // The style takes its name from the file F3.json, without the extension.
    EXPECT_EQ(style.name, "F3");
    // The nested data is flattened: 1 × 50 × 256 = 12800 values.
    EXPECT_EQ(style.ttlValues.size(), 50u * 256);
    EXPECT_EQ(style.dpDims, (std::vector<std::int64_t>{1, 8, 16}));

    // Both shapes are wrong here, and the error names style_ttl, which proves that it is checked
    // before style_dp.
    const auto narrow = write("a.json", fixtures::voiceStyleJson({1, 50, 128}, {1, 2, 2}));
    EXPECT_EQ(testsupport::failureOf<Supertonic3Error>(
                  [&] { Supertonic3VoiceStyle::load(narrow, platform::files::FileSystem::standard()); }),
              "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]");
    // With a correct style_ttl the check reaches style_dp, whose last dimension is 15 instead of
    // 16.
    const auto dp = thrown<Supertonic3Error>([&] {
        Supertonic3VoiceStyle::load(write("b.json", fixtures::voiceStyleJson({1, 50, 256}, {1, 8, 15})),
                                    platform::files::FileSystem::standard());
    });
    ASSERT_TRUE(dp);
    EXPECT_EQ(dp->text(), "style_dp");
    const auto untyped = thrown<Supertonic3Error>([&] {
        Supertonic3VoiceStyle::load(write("c.json", fixtures::voiceStyleJson({1, 50, 256}, {1, 8, 16}, 0, false)),
                                    platform::files::FileSystem::standard());
    });
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->errorCase(), Supertonic3Error::Case::voiceStyleLoadFailed);
    // rfind with position 0 is a prefix test. The prefix tells a decoding failure from a reading
    // failure, since both carry the case voiceStyleLoadFailed.
    EXPECT_EQ(untyped->underlying().rfind("decode: ", 0), 0u);
    EXPECT_EQ(thrown<Supertonic3Error>([&] {
                  Supertonic3VoiceStyle::load(dir.path() / "absent.json", platform::files::FileSystem::standard());
              })->errorCase(),
              Supertonic3Error::Case::voiceStyleLoadFailed);
    // Right dims and too few numbers still load; the synthesizer refuses them later.
    const auto sparse = write("d.json", R"({"style_ttl": {"data": [[[1]]], "dims": [1, 50, 256], "type": "f"},
 "style_dp": {"data": [[[1]]], "dims": [1, 8, 16], "type": "f"}})");
    EXPECT_EQ(Supertonic3VoiceStyle::load(sparse, platform::files::FileSystem::standard()).ttlValues.size(), 1u);
}

TEST(Supertonic3LatentSamplerTest, TheLatentFollowsTheDurationsAndTheInjectedSource) {
    int draws = 0;
    // Counts its calls and returns a constant, so the number of draws and each resulting normal
    // can be computed by hand.
    const auto halves = [&] {
        ++draws;
        return 0.5f;
    };
    const std::vector<float> durations{2.0f, 0.01f};
    // One latent frame covers 512 × 6 = 3072 samples, and the channels are 24 × 6 = 144. The
    // longest item, 2 s or 88200 samples, sets the length for the whole batch.
    const auto latent = norvox::Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, halves);
    EXPECT_EQ(latent.length, 29); // ceil(88200 / 3072)
    EXPECT_EQ(latent.channels, 144);
    // Each value takes two uniform draws, and the padded frames of the short item draw as well: 2
    // draws × 2 items × 144 × 29 = 16704. Skipping them would shift the sequence for later values.
    EXPECT_EQ(draws, 2 * 2 * 144 * 29);
    // This is the Box-Muller transform with both uniforms at 0.5: cos(π) × sqrt(-2 ln 0.5) is
    // about -1.177.
    const float expected = std::cos(6.2831850f * 0.5f) * std::sqrt(-2.0f * std::log(0.5f));
    EXPECT_FLOAT_EQ(latent.noisyLatent[0], expected);
    // Item 1 lasts one frame: its later frames and mask are zero.
    const auto item1 = static_cast<std::size_t>(144 * 29);
    // Item 1 starts after the 144 × 29 values of item 0. Its 0.01 s are 441 samples, and ceil(441
    // / 3072) = 1 frame.
    EXPECT_FLOAT_EQ(latent.noisyLatent[item1], expected);
    EXPECT_EQ(latent.noisyLatent[item1 + 1], 0.0f);
    // The mask has one row of 29 frames per item, so index 29 is frame 0 of item 1.
    EXPECT_EQ(latent.latentMask[29], 1.0f);
    EXPECT_EQ(latent.latentMask[30], 0.0f);
    // A NaN duration has no frame count and must throw instead of reaching the conversion to an
    // integer.
    const std::vector<float> bad{NAN};
    EXPECT_ANY_THROW(norvox::Supertonic3LatentSampler::sampleNoisyLatent(bad, 44100, 512, 6, 24, halves));
    const auto system = norvox::Supertonic3LatentSampler::systemRandomSource();
    // The range is half open: 0 may occur, 1 may not.
    for (int i = 0; i < 1000; ++i) {
        const float u = system();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
    }
}
