/*
 * Loads fake compiled models from a local folder or a fake hub and checks what goes into them, how
 * their outputs are read back and which compute units they get. A model spec is written to disk,
 * loaded into SortformerModels and run through runMainModel(), whose result or error is compared
 * with worked sizes or exact messages. The rule that picks compute units takes the memory size as
 * an argument, so those tests do not depend on the machine. The captured log is shared within a
 * test and has to be cleared before messages are counted per case.
 */
#include "Norvox/Diarization/SortformerModels.hpp"

#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Json.hpp"
#include "tests/Norvox/Diarization/SortformerDiarizerFixture.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/SortformerFakes.hpp"

#include <cmath>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;
using platform::coreml::MLComputeUnits;
using testsupport::sortformer::SortformerModelSpec;

constexpr std::uint64_t gibibyte = 1ull << 30;

using sortformertest::sortformerErrorOf;

class SortformerModelsTest : public hubtest::HubTest {
protected:
    // Writes the spec as a model called `name` in the test's local folder and loads it from there.
    // The compute units are passed explicitly, which keeps the memory rule out of these loads.
    // Tests that need several models side by side give them different names.
    SortformerModels load(const SortformerModelSpec& spec, const std::string& name = "Sortformer_v2.1") {
        return SortformerModels::load(config, testsupport::sortformer::writeSortformerModel(local.path(), spec, name),
                                      MLComputeUnits::cpuOnly);
    }

    SortformerConfig config = SortformerConfig::defaultValue();
};

TEST_F(SortformerModelsTest, EachInputFillsItsArrayFromTheStartAndZeroesTheRest) {
    // The recorder notes the input arrays of each run. The spec has to name the same kind, since
    // calls() is read from this object further down.
    testsupport::diarization::RecordingKind recording("sortformer.recording", "sortformer.fake.streaming", true);
    auto spec = SortformerModelSpec::forConfig(config);
    spec.kind = "sortformer.recording";
    const auto models = load(spec);

    constexpr std::ptrdiff_t bands = 128, shortValues = 104 * bands;
    // Each input has its own fill value, so a value left over from the first run or copied into
    // the wrong array shows up in the second.
    const std::vector<float> fullChunk(112 * bands, 1.0f), shortChunk(shortValues, 2.0f);
    const std::vector<float> tooLongFifo(std::size_t{41} * 512, 3.0f), oneCacheRow(512, 4.0f);
    // The order of the two runs matters: the first fills the chunk and FIFO arrays to the end, the
    // second passes a shorter chunk and no FIFO. Zeros in the second run therefore prove that the
    // tail was cleared and not merely untouched.
    const auto first = models.runMainModel(fullChunk, 112, {}, 0, tooLongFifo, 40, config);
    const auto second = models.runMainModel(shortChunk, 104, oneCacheRow, 1, {}, 0, config);

    const auto calls = recording.calls();
    ASSERT_EQ(calls.size(), 2u);
    const auto& values = calls[1].values;
    const auto& chunk = values.at("chunk");
    ASSERT_EQ(chunk.size(), 112u * 128u);
    EXPECT_TRUE(std::all_of(chunk.begin(), chunk.begin() + shortValues, [](float v) { return v == 2.0f; }));
    EXPECT_TRUE(std::all_of(chunk.begin() + shortValues, chunk.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(values.at("chunk_lengths"), std::vector<float>{104});
    EXPECT_EQ(values.at("spkcache_lengths"), std::vector<float>{1});
    // One cache row is 512 values, so index 511 is the last one copied and 512 the first one
    // zeroed.
    EXPECT_EQ(values.at("spkcache")[511], 4.0f);
    EXPECT_EQ(values.at("spkcache")[512], 0.0f);
    const auto& fifo = values.at("fifo");
    EXPECT_TRUE(std::all_of(fifo.begin(), fifo.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(values.at("fifo_lengths"), std::vector<float>{0});
    EXPECT_EQ(calls[0].values.at("fifo").back(), 3.0f); // cut to the array's 40 rows

    // Encoder frames: ceil(valid mel frames / 8); rows of cache, FIFO and chunk.
    EXPECT_EQ(first.chunkLength, 14);
    // The FIFO counts with the length passed in, 40, and not with the 41 rows of the vector: 54
    // rows of 4 speakers are 216 values. The second run has 1 cache row and ceil(104 / 8) = 13
    // chunk rows, so 56 values.
    EXPECT_EQ(first.predictions.size(), (40u + 14u) * 4u);
    EXPECT_EQ(second.chunkLength, 13);
    EXPECT_EQ(second.predictions.size(), (1u + 13u) * 4u);
    EXPECT_EQ(second.chunkEmbeddings.size(), 13u * 512u);
}

TEST_F(SortformerModelsTest, PlainAndHalfPrecisionOutputsReadLikeTheOutForms) {
    const std::vector<float> chunk(std::size_t{112} * 128, -6.0f);
    const auto reference = load(SortformerModelSpec::forConfig(config)).runMainModel(chunk, 112, {}, 0, {}, 0, config);
    // Guards the comparison below: with embeddings near zero, a misread half-precision output
    // could still pass the tolerance of 0.01.
    ASSERT_GT(reference.chunkEmbeddings[0], 10.0f);
    struct Case {
        bool outSuffix;
        const char* embeddingType;
    };
    // The first case changes the output names alone, the second the embedding type alone. Both
    // must give what the reference gave.
    for (const auto [outSuffix, type] : {Case{false, "float32"}, Case{true, "float16"}}) {
        auto spec = SortformerModelSpec::forConfig(config);
        spec.outSuffix = outSuffix;
        spec.embeddingType = type;
        // The name includes the type, so neither variant overwrites the reference model or the
        // other one in the shared local folder.
        const auto output = load(spec, std::string("Variant_") + type).runMainModel(chunk, 112, {}, 0, {}, 0, config);
        EXPECT_EQ(output.predictions, reference.predictions) << type;
        EXPECT_EQ(output.chunkLength, reference.chunkLength) << type;
        ASSERT_EQ(output.chunkEmbeddings.size(), reference.chunkEmbeddings.size()) << type;
        // Half precision has ten fraction bits: between 8 and 16 its values lie 1/128 apart, so
        // rounding costs at most about 0.004. Predictions are not stored in half precision here
        // and are compared exactly.
        for (std::size_t i = 0; i < output.chunkEmbeddings.size(); ++i)
            ASSERT_NEAR(output.chunkEmbeddings[i], reference.chunkEmbeddings[i], 0.01) << type << " at " << i;
    }
}

// A model that declares only `outputs` (name and data type), filled with zeros.
fs::path writeModelWith(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& outputs) {
    platform::Json values = platform::Json::object();
    platform::Json shapes = platform::Json::object();
    testsupport::FakeModel model("constant");
    model.input("chunk", "float32", {1, 112, 128})
        .input("chunk_lengths", "int32", {1})
        .input("spkcache", "float32", {1, 188, 512})
        .input("spkcache_lengths", "int32", {1})
        .input("fifo", "float32", {1, 40, 512})
        .input("fifo_lengths", "int32", {1});
    // One zero per output is enough, because the tests using this model expect an error about a
    // name or a type before the contents matter.
    for (const auto& [name, type] : outputs) {
        model.output(name, type, {1});
        values[name] = 0;
    }
    model.parameters(platform::Json{{"values", values}}.dump());
    return model.writeCompiled(folder, "Partial");
}

TEST_F(SortformerModelsTest, AMissingOutputNamesWhatIsMissing) {
    const std::pair<std::string, std::string> preds{"speaker_preds_out", "float32"},
        lengths{"chunk_pre_encoder_lengths", "int32"}, embeddings{"chunk_pre_encoder_embs", "float32"};
    struct Case {
        std::vector<std::pair<std::string, std::string>> outputs;
        const char* description;
    };
    // In each case one output is absent or has an unusable type while the other two are in order,
    // so the message can blame just that one. An output of the wrong type counts as missing: int32
    // predictions, or float16 embeddings under the name without the suffix.
    for (const auto& [outputs, description] :
         std::vector<Case>{{{lengths, embeddings}, "Inference failed: Missing speaker_preds or speaker_preds_out"},
                           {{{"speaker_preds_out", "int32"}, lengths, embeddings},
                            "Inference failed: Missing speaker_preds or speaker_preds_out"},
                           {{preds, embeddings},
                            "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
                           {{preds, lengths}, "Inference failed: Missing chunk_pre_encoder_embs_out"},
                           {{preds, lengths, {"chunk_pre_encoder_embs", "float16"}},
                            "Inference failed: Missing chunk_pre_encoder_embs_out"}}) {
        // writeModelWith() uses a fixed model name, so each case needs a folder of its own.
        testsupport::TempDir folder;
        const auto models = SortformerModels::load(config, writeModelWith(folder.path(), outputs), MLComputeUnits::all);
        // Empty inputs with zero lengths are accepted, which leaves the declared outputs as the
        // cause of the error.
        const auto error = sortformerErrorOf([&] { models.runMainModel({}, 0, {}, 0, {}, 0, config); });
        EXPECT_EQ(error.errorCase(), SortformerError::Case::inferenceFailed);
        EXPECT_STREQ(error.what(), description);
    }
}

TEST_F(SortformerModelsTest, TheEmbeddedGeometryNeedsAllFiveDecimalIntegers) {
    // Signs are part of the accepted form. Parsing checks the notation and not the range, so -40
    // comes through as it is.
    const std::map<std::string, std::string> geometry{{"chunk_len", "+6"},
                                                      {"chunk_left_context", "1"},
                                                      {"chunk_right_context", "7"},
                                                      {"fifo_len", "-40"},
                                                      {"spkcache_len", "188"}};
    const auto parsed = SortformerModels::EmbeddedConfig::parse(geometry);
    ASSERT_TRUE(parsed);
    // The five values differ, so two fields read from each other's key would be noticed.
    EXPECT_EQ(*parsed, (SortformerModels::EmbeddedConfig{6, 1, 7, -40, 188}));
    // The whole string has to be a number: a fraction, a lone or double sign, a space on either
    // side and a hexadecimal prefix are refused. The last entry has twenty digits and exceeds the
    // 64-bit maximum of about 9.2e18; it must fail and not wrap or saturate.
    for (const char* bad : {"6.0", "", "+", "-", "+-6", " 6", "6 ", "0x6", "99999999999999999999"}) {
        auto broken = geometry;
        broken["chunk_len"] = bad;
        EXPECT_FALSE(SortformerModels::EmbeddedConfig::parse(broken)) << '"' << bad << '"';
    }
    auto missing = geometry;
    missing.erase("fifo_len");
    EXPECT_FALSE(SortformerModels::EmbeddedConfig::parse(missing));

    EXPECT_EQ(load(SortformerModelSpec::forConfig(config)).embeddedConfig(),
              (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
    // A model without the metadata still loads; it just reports no geometry.
    EXPECT_FALSE(load(SortformerModelSpec{}, "NoMetadata").embeddedConfig());
}

TEST_F(SortformerModelsTest, LargeHalfPrecisionHeadsRunOnTheCpuBelowEightGibibytes) {
    struct Case {
        std::optional<Variant> variant;
        ModelPrecision precision;
        std::uint64_t memory;
        MLComputeUnits units;
    };
    // Truncating to whole bytes keeps this below the limit, which is itself excluded: exactly 8
    // gibibytes already give .all.
    const auto justBelow = static_cast<std::uint64_t>(7.9 * static_cast<double>(gibibyte));
    // The CPU is chosen when three conditions meet: a high-context variant, fp16 and less than 8
    // gibibytes. The first two cases meet them; the others each break one, the last by having no
    // variant at all.
    for (const auto& [variant, precision, memory, units] :
         {Case{Variant::highContextV2_1, ModelPrecision::fp16, justBelow, MLComputeUnits::cpuOnly},
          Case{Variant::highContextV2, ModelPrecision::fp16, 4 * gibibyte, MLComputeUnits::cpuOnly},
          Case{Variant::highContextV2_1, ModelPrecision::fp16, 8 * gibibyte, MLComputeUnits::all},
          Case{Variant::highContextV2_1, ModelPrecision::palettized, justBelow, MLComputeUnits::all},
          Case{Variant::fastV2_1, ModelPrecision::fp16, gibibyte, MLComputeUnits::all},
          Case{std::nullopt, ModelPrecision::fp16, gibibyte, MLComputeUnits::all}}) {
        log.clear();
        SortformerConfig chosen;
        chosen.modelVariant = variant;
        chosen.precision = precision;
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(chosen, memory), units);
        // The warning goes with the decision: once when the rule falls back to the CPU, not at all
        // otherwise.
        EXPECT_EQ(log.messagesContaining("Loading large fp16 ").size(), units == MLComputeUnits::cpuOnly ? 1u : 0u);
    }
    log.clear();
    // The size in the message is counted in units of 2^30 bytes. Counted in units of 10^9, the
    // same memory would read 8.5GB.
    SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2_1(), justBelow);
    EXPECT_TRUE(log.contains("Loading large fp16 SortformerNvidiaHigh_v2.1 head on a 7.9GB device with .cpuOnly to "
                             "avoid the multi-minute ANE compile hang (issue #726). Use SortformerConfig.precision = "
                             ".palettized for an ANE-friendly ~330MB build, or pass computeUnits explicitly to "
                             "override."));
}

TEST_F(SortformerModelsTest, TheDefaultConfigurationFollowsTheCIVariable) {
    // The presence of the variable decides and not its content: an empty value has the same effect
    // as "true".
    for (const auto& [value, units] : std::vector<std::pair<std::optional<std::string>, MLComputeUnits>>{
             {std::nullopt, MLComputeUnits::all},
             {"", MLComputeUnits::cpuAndNeuralEngine},
             {"true", MLComputeUnits::cpuAndNeuralEngine}}) {
        const platform::Environment::ScopedOverride ci("CI", value);
        const auto configuration = SortformerModels::defaultConfiguration();
        EXPECT_EQ(configuration->computeUnits(), units);
        EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU());
    }
}

TEST_F(SortformerModelsTest, ALocalLoadAppliesTheRuleOnlyWithoutCallerUnits) {
    const auto path = testsupport::sortformer::writeSortformerModel(local.path(), {}, "High");
    const auto high = SortformerConfig::highContextV2_1();
    // No units are given, so the rule applies with the 2 gibibytes passed here, whatever the host
    // has.
    EXPECT_EQ(
        SortformerModels::load(high, path, std::nullopt, 2 * gibibyte).mainModel()->configuration().computeUnits(),
        MLComputeUnits::cpuOnly);
    // Units from the caller win, although the rule would pick the CPU for the same model and
    // memory.
    EXPECT_EQ(SortformerModels::load(high, path, MLComputeUnits::cpuAndGPU, 2 * gibibyte)
                  .mainModel()
                  ->configuration()
                  .computeUnits(),
              MLComputeUnits::cpuAndGPU);
    // One warning after two loads shows that the second did not consult the rule.
    EXPECT_EQ(log.messagesContaining("Loading large fp16 ").size(), 1u);
    // The log prints the raw values of the Core ML enumeration, 0 for cpuOnly and 1 for cpuAndGPU.
    EXPECT_TRUE(log.contains("Loaded main Sortformer model (computeUnits=0)"));
    EXPECT_TRUE(log.contains("Loaded main Sortformer model (computeUnits=1)"));
}

TEST_F(SortformerModelsTest, AHubLoadFetchesTheVariantsBundle) {
    // The folders below the repository root have to match the path that the variant and precision
    // lead to, since the download looks for the bundle there.
    testsupport::sortformer::writeSortformerModel(repo.path() / "v3/fp16", SortformerModelSpec::forConfig(config),
                                                  "Sortformer_v2.1");
    hub = std::make_unique<testsupport::FakeHub>();
    hub->addRepository(remotePath(Repo::sortformer), repo.path(), revision(Repo::sortformer));
    // Must come before loadFromHub(), which otherwise would not be directed to the fake hub.
    setEnvironment("REGISTRY_URL", hub->baseUrl());
    const auto cache = home.dataHome() / "Norvox/Models";

    const auto models = SortformerModels::loadFromHub(config, {.computeUnits = MLComputeUnits::cpuAndGPU});
    // The bundle keeps its path inside the repository, v3/fp16, below the cache folder of the
    // model.
    EXPECT_EQ(models.mainModel()->url(), cache / "sortformer/v3/fp16/Sortformer_v2.1.mlmodelc");
    EXPECT_EQ(models.mainModel()->configuration().computeUnits(), MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(models.embeddedConfig());
    EXPECT_TRUE(log.contains("Downloading Sortformer models from HuggingFace from bundle: "
                             "v3/fp16/Sortformer_v2.1.mlmodelc..."));
    EXPECT_EQ(log.messagesContaining("Sortformer models loaded from HuggingFace in ").size(), 1u);

    SortformerConfig handMade = config;
    // Without a variant the configuration names no bundle, even though its sizes equal the default
    // ones.
    handMade.modelVariant.reset();
    // Counting before and after the failed load shows that it is refused without contacting the
    // hub.
    const auto requests = hub->requestsContaining("").size();
    const auto error = sortformerErrorOf([&] { SortformerModels::loadFromHub(handMade); });
    EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    EXPECT_EQ(hub->requestsContaining("").size(), requests);
}

} // namespace
} // namespace norvox
