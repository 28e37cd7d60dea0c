/*
 * Pins the streaming catalog's names, repositories and per-variant settings, then checks the
 * Nemotron metadata reader and mel extractor. A raw string leads to a variant and the variant to a
 * family, which decides what the configuration accessors return and which engine createManager()
 * builds. No models are loaded, and the tests share no state with one another.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/NemotronChunkSize.hpp"
#include "Norvox/Streaming/NemotronMelExtractor.hpp"
#include "Norvox/Streaming/NemotronStreamingConfig.hpp"
#include "Norvox/Streaming/StreamingEouAsrManager.hpp"
#include "Norvox/Streaming/StreamingModelVariant.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using Variant = StreamingModelVariant;

// The comparison is in order, so adding, removing or moving a variant means changing this list
// too. Reading each raw value back would fail if two variants shared a name.
TEST(StreamingModelVariant, ListsElevenVariantsInOrder) {
    std::vector<std::string> raw;
    for (const auto variant : allStreamingModelVariants) {
        raw.emplace_back(rawValue(variant));
        EXPECT_EQ(streamingModelVariantFromRawValue(rawValue(variant)), variant);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{
                       "parakeet-eou-160ms", "parakeet-eou-320ms", "parakeet-eou-1280ms", "nemotron-2240ms",
                       "nemotron-1120ms", "nemotron-560ms", "parakeet-unified-2080ms", "parakeet-unified-1120ms",
                       "parakeet-unified-320ms", "parakeet-unified-640ms", "parakeet-unified-offline-15s"}));
    // 640 ms exists in the unified family but not for EOU, and a family name must match as a
    // whole, so both lookups give nullopt.
    EXPECT_EQ(streamingModelVariantFromRawValue("parakeet-eou-640ms"), std::nullopt);
    EXPECT_EQ(engineFamilyFromRawValue("parakeet-unified"), EngineFamily::parakeetUnified);
    EXPECT_EQ(engineFamilyFromRawValue("unified"), std::nullopt);
}

// Each accessor returns a value for its own family and nullopt for the others. The offline variant
// is the exception: it belongs to the unified family and shares its repository, yet has no
// streaming configuration.
TEST(StreamingModelVariant, EachFamilyHasOnlyItsOwnConfiguration) {
    struct Row {
        Variant variant;
        const char* name;
        Repo repo;
        EngineFamily family;
    };
    for (const auto& [variant, name, repository, family] : {
             Row{Variant::parakeetEou320ms, "Parakeet EOU 120M (320ms)", Repo::parakeetEou320,
                 EngineFamily::parakeetEou},
             Row{Variant::nemotron560ms, "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, EngineFamily::nemotron},
             Row{Variant::parakeetUnified640ms, "Parakeet Unified 0.6B (640ms)", Repo::parakeetUnified,
                 EngineFamily::parakeetUnified},
             Row{Variant::parakeetUnifiedOffline15s, "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified,
                 EngineFamily::parakeetUnified},
         }) {
        EXPECT_EQ(displayName(variant), name);
        EXPECT_EQ(repo(variant), repository);
        EXPECT_EQ(engineFamily(variant), family);
        EXPECT_EQ(eouChunkSize(variant).has_value(), family == EngineFamily::parakeetEou) << name;
        EXPECT_EQ(nemotronChunkSize(variant).has_value(), family == EngineFamily::nemotron) << name;
        EXPECT_EQ(unifiedConfig(variant).has_value(),
                  family == EngineFamily::parakeetUnified && variant != Variant::parakeetUnifiedOffline15s)
            << name;
    }
    EXPECT_EQ(eouChunkSize(Variant::parakeetEou320ms), StreamingChunkSize::ms320);
    EXPECT_EQ(nemotronChunkSize(Variant::nemotron560ms), NemotronChunkSize::ms560);
    // In every unified name the milliseconds are (chunk + right) × 80.
    for (const auto variant : {Variant::parakeetUnified2080ms, Variant::parakeetUnified1120ms,
                               Variant::parakeetUnified320ms, Variant::parakeetUnified640ms}) {
        const auto config = *unifiedConfig(variant);
        EXPECT_EQ(config.leftFrames, 70);
        EXPECT_EQ(config.blankIdx, 1024);
        // The chunk and right frames must add up to 26 for the 2080 ms variant and to 4 for the
        // 320 ms one; the 70 left frames do not count.
        const auto ms = std::to_string((config.chunkFrames + config.rightFrames) * 80) + "ms";
        EXPECT_NE(std::string(rawValue(variant)).find(ms), std::string::npos) << rawValue(variant);
    }
}

TEST(StreamingModelVariant, BuildsAnEngineForEveryVariant) {
    const auto engine = createManager(*streamingModelVariantFromRawValue("parakeet-eou-320ms"));
    EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (630ms)");
    // createManager() returns the common interface, while the debounce and debug settings are read
    // from the concrete EOU class. The assertion below ends the test before a null pointer could
    // be used.
    const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(engine.get());
    ASSERT_NE(eou, nullptr);
    EXPECT_EQ(eou->eouDebounceMs(), 1280);
    EXPECT_FALSE(eou->debugFeatures());
    EXPECT_EQ(engine->getPartialTranscript(), ""); // no models until loadModels()

    // Every unified variant gives its engine, named as the catalog names it.
    for (const auto variant : allStreamingModelVariants) {
        // This leaves the five unified variants, the offline one included.
        if (engineFamily(variant) != EngineFamily::parakeetUnified) continue;
        EXPECT_EQ(createManager(variant)->displayName(), displayName(variant));
    }
}

TEST(NemotronChunkSize, RawValuesAndFolders) {
    EXPECT_EQ(nemotronChunkSizeFromRawValue(2240), NemotronChunkSize::ms2240);
    // A number that is not one of the offered sizes gives nullopt, not the nearest size.
    EXPECT_EQ(nemotronChunkSizeFromRawValue(1000), std::nullopt);
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
    EXPECT_EQ(repo(NemotronChunkSize::ms1120), Repo::nemotronStreaming1120);
}

TEST(NemotronStreamingConfig, ReadsTheMetadataWithItsFallbacks) {
    const NemotronStreamingConfig defaults;
    // 35840 samples are 2.24 s at 16000 Hz, whereas the empty metadata below falls back to 1120
    // ms. A default-constructed configuration and the parser's fallbacks thus differ in the chunk,
    // though their cache shapes agree.
    EXPECT_EQ(defaults.chunkSamples(), 35840);

    // The total of 121 mel frames is the 9 cached frames plus the 112 of the chunk.
    const auto empty = NemotronStreamingConfig::parseMetadata("{}");
    EXPECT_EQ(std::vector<int>({empty.sampleRate, empty.melFeatures, empty.chunkMelFrames, empty.chunkMs,
                                empty.preEncodeCache, empty.totalMelFrames, empty.vocabSize, empty.blankIdx,
                                empty.encoderDim, empty.decoderHidden, empty.decoderLayers}),
              std::vector<int>({16000, 128, 112, 1120, 9, 121, 1024, 1024, 1024, 640, 2}));
    EXPECT_EQ(empty.cacheChannelShape, defaults.cacheChannelShape);
    EXPECT_EQ(empty.cacheTimeShape, defaults.cacheTimeShape);

    // A value of another type, a fraction, one beyond the field or a list with a bad element falls back.
    const auto mixed = NemotronStreamingConfig::parseMetadata(
        R"({"chunk_ms": "560", "chunk_mel_frames": 56.0, "vocab_size": 1e12, "blank_idx": 2.5, "mel_features": 80,
            "cache_channel_shape": [1, 2, "x"], "cache_time_shape": [1, 12, 512, 4], "unknown": true})");
    // The fallback works per key: chunkMs returns to 1120 because its value is a string, while
    // 56.0 counts as a whole number and is kept. One bad element discards its entire list, and
    // unknown keys are ignored.
    EXPECT_EQ(mixed.chunkMs, 1120);
    EXPECT_EQ(mixed.chunkMelFrames, 56);
    EXPECT_EQ(mixed.vocabSize, 1024);
    EXPECT_EQ(mixed.blankIdx, 1024);
    EXPECT_EQ(mixed.melFeatures, 80);
    EXPECT_EQ(mixed.cacheChannelShape, defaults.cacheChannelShape);
    EXPECT_EQ(mixed.cacheTimeShape, (std::vector<std::int64_t>{1, 12, 512, 4}));

    // Missing values are tolerated, but a root that is not an object is an error, as are the
    // cut-off JSON and the missing file below.
    try {
        NemotronStreamingConfig::parseMetadata("[1, 2]");
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Invalid metadata.json format");
    }
    EXPECT_ANY_THROW(NemotronStreamingConfig::parseMetadata("{\"sample_rate\": "));

    testsupport::TempDir dir;
    platform::files::writeAtomically(dir / "metadata.json", std::string_view(R"({"chunk_ms": 560})"));
    EXPECT_EQ(
        NemotronStreamingConfig::fromMetadata(dir / "metadata.json", platform::files::FileSystem::standard()).chunkMs,
        560);
    EXPECT_ANY_THROW(
        NemotronStreamingConfig::fromMetadata(dir / "missing.json", platform::files::FileSystem::standard()));
}

TEST(NemotronMelExtractor, GivesBandMajorFeaturesOfOneChunk) {
    // 17920 samples are 112 hops of 160; centred framing adds one more, hence the 113 frames.
    std::vector<float> samples(17920);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    NemotronMelExtractor extractor(128);
    const auto mel = extractor.melSpectrogram(samples);
    ASSERT_EQ(mel->shape(), (platform::coreml::MLMultiArray::Shape{1, 128, 113}));
    AudioMelSpectrogram reference;
    const auto flat =
        reference.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    // The layouts are transposed: the extractor indexes band before frame, while the reference
    // stores the 128 bands of each frame together. Band 5 of frame 17 is therefore at 17 * 128 + 5
    // = 2181. The probes include the first and last cells, and the comparison is exact, with no
    // tolerance for rounding.
    for (const auto& [m, f] : {std::pair{0, 0}, {5, 17}, {127, 112}, {64, 56}})
        EXPECT_EQ(mel->value({0, m, f}), flat.mel[static_cast<std::size_t>(f * 128 + m)]) << m << "," << f;
    EXPECT_EQ(extractor.hopLength(), 160);
    EXPECT_THROW(NemotronMelExtractor(0), std::invalid_argument);
}

} // namespace
} // namespace norvox
