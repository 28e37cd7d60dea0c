/*
 * Covers what the speech engines share: fetching model sets, loading compiled bundles, choosing
 * compute units and keeping one model per size bucket. The engines are run through one table with
 * a cancelled token and a file system that counts operations, so a test can tell where an engine
 * looked and that it sent no request. The loader tests use bundles written to a temporary folder
 * and compare the engine's own errors with the runtime's. The last two tests need no hub and check
 * plain selection and caching rules.
 */
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoModels.hpp"
#include "Norvox/TTS/Common/BucketedModels.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"
#include "Norvox/TTS/Morvelle/MorvelleModelStore.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsModels.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "Norvox/TTS/Tessary/TessaryResourceDownloader.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/TessaryFakes.hpp"

#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::files::FaultInjectingFileSystem;

namespace {

// The text of whatever `call` throws; empty when it returns.
std::string failureText(const std::function<void()>& call) {
    // Only exceptions derived from std::exception are turned into text; others would end the test.
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

class TtsKitTest : public hubtest::HubTest {
protected:
    // The hub runs although no request is expected, so that an empty request list means something.
    void SetUp() override { startHub(); }
};

} // namespace

// Each engine's model-set step checks the cache through the file system it is given and stops
// at a cancelled token before any request, failing in the engine's own words.
TEST_F(TtsKitTest, EveryEngineChecksThroughItsFileSystemAndStopsAtItsToken) {
    // One row per engine entry point. The lambdas hide the different signatures behind options and
    // a root folder.
    struct Case {
        const char* engine;
        std::function<void(const norvox::ModelSetLoadOptions&, const fs::path&)> fetch;
        // Only the beginning is compared, so an engine may add detail after it.
        std::string failure; // the start of the error text
    };
    // The engines that wrap the cancellation put their own words before this text; the three
    // loaders at the end of the table pass it on bare.
    const std::string cancelled = "The operation was cancelled.";
    const std::vector<Case> cases{
        {"Tessary",
         [](const auto& options, const auto& root) {
             norvox::TessaryResourceDownloader::ensureModels(norvox::TessaryVariant::micro, root, options);
         },
         "Tessary model download failed: " + cancelled},
        {"Supertonic-3",
         [](const auto& options, const auto& root) {
             norvox::Supertonic3ResourceDownloader::ensureModels(root, std::nullopt, options);
         },
         "Supertonic3 download failed: " + cancelled},
        {"StyleTTS2",
         [](const auto& options, const auto& root) {
             norvox::StyleTTS2ResourceDownloader::ensureDefaultModels(root, options);
         },
         "StyleTTS2 download failed: " + cancelled},
        {"StyleTTS2 front end",
         [](const auto& options, const auto& root) {
             // The front end adds the name of its asset group between the engine's prefix and the
             // cause.
             norvox::StyleTTS2ResourceDownloader::ensureG2PAssets(root, options);
         },
         "StyleTTS2 download failed: kokoro G2P assets: " + cancelled},
        {"LuxTTS",
         [](const auto& options, const auto& root) {
             // Takes the hub and the token as separate arguments instead of the whole options.
             norvox::LuxTtsResourceDownloader::ensureModels(options.modelHub(), root, "fp32", {}, options.cancellation);
         },
         "LuxTTS model download failed: " + cancelled},
        {"Morvelle",
         [](const auto& options, const auto& root) {
             // The constructor gets no token; the fetch and its cancellation belong to
             // loadIfNeeded.
             norvox::MorvelleModelStore store(options.modelHub(), norvox::MorvelleVariant::int8, root,
                                              MLComputeUnits::cpuOnly);
             store.loadIfNeeded(options.cancellation);
         },
         "Morvelle model download failed: " + cancelled},
        {"Chatterbox",
         [](const auto& options, const auto& root) {
             // Passes an explicit folder, so the files are looked for under root, where the status
             // calls are counted.
             norvox::ChatterboxModels::load(
                 {.directory = root, .progressHandler = {}, .cancellation = options.cancellation, .hub = options.hub});
         },
         cancelled},
        {"Chatterbox Nano",
         [](const auto& options, const auto& root) {
             norvox::ChatterboxNanoModels::load({.directory = root,
                                                 .capacity = norvox::ChatterboxNanoOutputCapacity::standard,
                                                 .progressHandler = {},
                                                 .cancellation = options.cancellation,
                                                 .hub = options.hub});
         },
         cancelled},
        {"NeuTTS",
         [](const auto& options, const auto& root) {
             norvox::NeuTtsModels::load(
                 {.directory = root, .progressHandler = {}, .cancellation = options.cancellation, .hub = options.hub});
         },
         cancelled},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.engine);
        // A new counting file system and hub for each row keep one engine's operations out of the
        // next one's counts.
        FaultInjectingFileSystem files;
        const norvox::ModelHub faulty(files);
        const platform::CancellationToken token;
        // Cancelled before the fetch starts, so an engine that reads the token too late would show
        // up as a request at the hub.
        token.cancel();
        int progressCalls = 0;
        const norvox::ModelSetLoadOptions options{
            .progressHandler = [&](const auto&) { ++progressCalls; }, .cancellation = token, .hub = &faulty};
        // A folder per engine, empty at first, so there is no cached model that could satisfy the
        // fetch.
        const auto root = local.path() / row.engine;
        fs::create_directories(root);

        // rfind with position 0 returns 0 only when the text starts with the expected words. The
        // second call runs only if the check fails, to show the whole text.
        EXPECT_EQ(failureText([&] { row.fetch(options, root); }).rfind(row.failure, 0), 0u)
            << failureText([&] { row.fetch(options, root); });
        // At least one status call below root proves that the engine looked into its folder
        // through the file system of the given hub.
        EXPECT_GT(files.count(FaultInjectingFileSystem::Operation::status, FaultInjectingFileSystem::below(root)), 0u);
        EXPECT_TRUE(hub->requests().empty());
        // Only the rows that hand on the whole options can reach this counter; the others pass an
        // empty handler or none.
        EXPECT_EQ(progressCalls, 0);
    }
}

TEST_F(TtsKitTest, TheLoaderNamesFaultsInTheEnginesWordsAndAppliesTheUnits) {
    const auto folder = local.path() / "nano";
    testsupport::tessary::writeVariant(folder, 128);
    // A plain file where a bundle folder belongs: it exists, so the load gets past the
    // missing-file check and fails later.
    platform::files::writeAtomically(folder / "broken.mlmodelc", std::string_view("not a bundle"));
    FaultInjectingFileSystem files;
    // Both loaders share the file system and differ only in the error factory, so a difference in
    // the errors comes from that factory.
    const norvox::CompiledModelLoader engine(files, norvox::CompiledModelLoader::Errors::of<norvox::TessaryError>());
    const norvox::CompiledModelLoader plain(files, {});

    const auto model = engine.load(folder, "encoder.mlmodelc", MLComputeUnits::cpuAndGPU);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->configuration().computeUnits(), MLComputeUnits::cpuAndGPU);
    // The loader asks for the bundle's status exactly once; a second look would raise the count.
    EXPECT_EQ(files.count(FaultInjectingFileSystem::Operation::status,
                          FaultInjectingFileSystem::is(folder / "encoder.mlmodelc")),
              1u);

    const auto missing =
        testsupport::thrown<norvox::TessaryError>([&] { engine.load(folder, "absent.mlmodelc", MLComputeUnits::all); });
    ASSERT_TRUE(missing);
    // Absent and unreadable bundles must stay distinct cases, because callers can branch on
    // errorCase.
    EXPECT_EQ(missing->errorCase(), norvox::TessaryError::Case::modelFileNotFound);
    EXPECT_STREQ(missing->what(), "Tessary model file not found: absent.mlmodelc");
    const auto corrupted =
        testsupport::thrown<norvox::TessaryError>([&] { engine.load(folder, "broken.mlmodelc", MLComputeUnits::all); });
    ASSERT_TRUE(corrupted);
    EXPECT_EQ(corrupted->errorCase(), norvox::TessaryError::Case::corruptedModel);
    // The rest of the message is the runtime's own text, so only the engine's part is compared.
    EXPECT_EQ(std::string(corrupted->what()).rfind("Tessary model broken.mlmodelc failed to load: ", 0), 0u);
    // Without the engine's errors the runtime's own refusal passes through.
    const auto refusal = failureText([&] {
        // The engine's error has to be caught here, since failureText would turn it into text like
        // any other exception.
        try {
            plain.load(folder, "absent.mlmodelc", MLComputeUnits::all);
        } catch (const norvox::TessaryError&) {
            ADD_FAILURE() << "the engine's error without its factory";
        }
    });
    // The plain loader must still throw; an empty text would mean that it returned.
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(refusal.find("Tessary"), std::string::npos);

    const platform::CancellationToken token;
    token.cancel();
    // This bundle loaded without trouble above, so the failure comes from the token alone.
    const norvox::CompiledModelLoader cancelledLoader(files, {}, token);
    EXPECT_EQ(failureText([&] { cancelledLoader.load(folder, "encoder.mlmodelc", MLComputeUnits::all); }),
              "The operation was cancelled.");
}

TEST_F(TtsKitTest, TheLoaderLoadsAFunctionOfAMultifunctionBundleByName) {
    const auto folder = local.path() / "state";
    testsupport::FakeModel state("identity");
    // Every function has an output named after itself, which shows later which one was really
    // loaded.
    state.input("x", "float32", {1}).output("main_out", "float32", {1});
    for (const std::string function : {"prefill", "generate"})
        state.function(function, "identity").input("x", "float32", {1}).output(function + "_out", "float32", {1});
    state.writeCompiled(folder, "state");
    FaultInjectingFileSystem files;
    const norvox::CompiledModelLoader engine(files, norvox::CompiledModelLoader::Errors::of<norvox::TessaryError>());

    for (const std::string function : {"prefill", "generate"}) {
        const auto model = engine.load(folder, "state.mlmodelc", MLComputeUnits::cpuAndNeuralEngine, function);
        // The name in the configuration shows what was asked for; the output checked below shows
        // what the model offers.
        EXPECT_EQ(model->configuration().functionName(), function);
        EXPECT_EQ(model->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(model->modelDescription().outputDescription(function + "_out")) << function;
    }
    // Without a function name the bundle's main function is loaded.
    EXPECT_TRUE(
        engine.load(folder, "state.mlmodelc", MLComputeUnits::all)->modelDescription().outputDescription("main_out"));
    // The bundle exists but lacks this function, so the error is corruptedModel and not
    // modelFileNotFound.
    const auto unknown = testsupport::thrown<norvox::TessaryError>(
        [&] { engine.load(folder, "state.mlmodelc", MLComputeUnits::all, "decode"); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->errorCase(), norvox::TessaryError::Case::corruptedModel);
}

TEST(TtsKit, CpuOnlyWinsOverEveryPlacement) {
    // Each row holds the requested units, the units the engine would place the model on, and the
    // result. The placement wins in all cases but a request for cpuOnly, even where the request
    // was narrower, as in the last row.
    const std::vector<std::tuple<MLComputeUnits, MLComputeUnits, MLComputeUnits>> cases{
        {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly},
        {MLComputeUnits::cpuOnly, MLComputeUnits::all, MLComputeUnits::cpuOnly},
        {MLComputeUnits::all, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
        {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
        {MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::all, MLComputeUnits::all},
    };
    for (const auto& [requested, placed, expected] : cases)
        EXPECT_EQ(norvox::unlessCpuOnly(requested, placed), expected);
}

TEST(TtsKit, BucketsTakeTheSmallestThatHoldsAndLoadOnce) {
    norvox::BucketedModels<std::string> models(std::array{64, 128, 256});
    // A size equal to a bucket stays in it and one more moves up, 64 to 64 but 65 to 128. Sizes
    // below 1 take the smallest bucket, and past the largest there is none.
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> sizes{
        {-1, 64}, {0, 64}, {64, 64}, {65, 128}, {256, 256}, {257, std::nullopt}};
    for (const auto& [size, bucket] : sizes)
        EXPECT_EQ(models.bucketFor(size), bucket) << size;

    int loads = 0;
    // Counts its calls, so a kept model can be told from one loaded again with the same text.
    const auto load = [&](std::int64_t bucket) {
        ++loads;
        return "model" + std::to_string(bucket);
    };
    EXPECT_EQ(models.model(128, load), "model128");
    EXPECT_EQ(models.model(128, load), "model128");
    EXPECT_EQ(loads, 1);
    // find only looks: it neither loads the bucket nor picks a neighbour.
    EXPECT_EQ(models.find(64), nullptr);

    // A load that fails keeps nothing, so the next call tries again.
    EXPECT_THROW(models.model(64, [](std::int64_t) -> std::string { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(models.find(64), nullptr);
    EXPECT_EQ(models.model(64, load), "model64");
    // The model already kept wins: keep returns it and drops the newcomer.
    EXPECT_EQ(models.keep(64, "other"), "model64");
    // Buckets 128 and 64; the failed load and the refused "other" added nothing.
    EXPECT_EQ(models.loadedCount(), 2u);

    models.clear();
    EXPECT_EQ(models.loadedCount(), 0u);
    EXPECT_EQ(models.model(128, load), "model128");
    // 128, 64, and 128 again after clear. The loader that threw was another one and is not
    // counted.
    EXPECT_EQ(loads, 3);
}
