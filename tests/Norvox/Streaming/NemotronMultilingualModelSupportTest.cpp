/*
 * Checks three static helpers of the manager that need no manager instance: finding or compiling a
 * model bundle, choosing compute units from an environment variable, and preparing reusable output
 * arrays for predictions. The lookup tests work on real folders under the temporary home and count
 * compile lines in the log to tell a cached bundle from a new compilation. The others compare
 * pointers, because returning the very same object, or a different one, is part of what is
 * promised.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "tests/Norvox/Streaming/NemotronMultilingualFixture.hpp"
#include "tests/support/MultiArrays.hpp"

#include <cerrno>

namespace nemomltest {
namespace {

namespace fs = std::filesystem;
using platform::Environment;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModelConfiguration;
using platform::files::FaultInjectingFileSystem;

// Looks up one encoder in a folder that does not exist until a test writes into it. A test may
// pass its own file system to make chosen operations fail.
class BundleLookupTest : public NemotronMultilingualTest {
protected:
    fs::path locate(platform::files::FileSystem& files = platform::files::FileSystem::standard()) {
        return Manager::locateModelBundle(files, logger, folder, "encoder.mlmodelc", "encoder.mlpackage");
    }
    // The log accumulates over a whole test, so this is the total number of compilations so far
    // and not that of the last lookup.
    std::size_t compileLines() const {
        return log.messagesContaining("Compiling encoder.mlpackage to .mlmodelc (first run only)...").size();
    }

    norvox::AppLogger logger{"NemotronMultilingualStreaming"};
    // The base fixture's home is constructed before this member, so its path can be used here.
    fs::path folder = home.path() / "variant";
};

TEST_F(BundleLookupTest, PrefersTheCompiledBundle) {
    nemoml::encoderModel(spec).writeCompiled(folder, "encoder");
    nemoml::encoderModel(spec).writePackage(folder, "encoder");
    EXPECT_EQ(locate(), folder / "encoder.mlmodelc");
    // The package is present too, so a count of zero shows that it was ignored and not compiled.
    EXPECT_EQ(compileLines(), 0u);
}

TEST_F(BundleLookupTest, CompilesAPackageOnceAndKeepsItBeside) {
    nemoml::encoderModel(spec).writePackage(folder, "encoder");
    const auto first = locate();
    EXPECT_EQ(first, folder / "encoder.mlmodelc");
    // This file marks the result as a compiled bundle; loading it next shows that it is usable as
    // well.
    EXPECT_TRUE(fs::exists(first / "coremldata.bin"));
    EXPECT_NO_THROW(platform::coreml::MLModel::load(first));
    // The second lookup finds the bundle that the first one placed beside the package, and the
    // compile count stays at one.
    EXPECT_EQ(locate(), first);
    EXPECT_EQ(compileLines(), 1u);
}

TEST_F(BundleLookupTest, NamesBothFormsWhenNeitherIsThere) {
    // The folder must exist so that the error is about the two missing bundles and not about a
    // missing folder.
    fs::create_directories(folder);
    try {
        locate();
        ADD_FAILURE();
    } catch (const norvox::ASRError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Could not find encoder.mlmodelc or "
                                             "encoder.mlpackage in " +
                                                 folder.string());
    }
}

TEST_F(BundleLookupTest, UsesTheTemporaryBundleWhenTheMoveIsRefused) {
    nemoml::encoderModel(spec).writePackage(folder, "encoder");
    FaultInjectingFileSystem files;
    // Only the rename is refused. Compilation still succeeds, but its result cannot be moved next
    // to the package.
    files.inject({.operation = FaultInjectingFileSystem::Operation::rename, .error = EACCES});
    const auto temporary = locate(files);
    // The lookup then returns the bundle from where it was compiled, which is outside the variant
    // folder but still loads.
    EXPECT_NE(temporary.parent_path(), folder);
    EXPECT_NO_THROW(platform::coreml::MLModel::load(temporary));
    EXPECT_TRUE(log.contains("Could not cache compiled model next to .mlpackage ("));
    EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
    // Nothing was cached, so a second lookup has to compile again and the count rises to two.
    locate(files);
    EXPECT_EQ(compileLines(), 2u);
    fs::remove_all(temporary);
}

TEST(NemotronMultilingualComputeUnits, EnvironmentChoosesTheUnits) {
    const norvox::AppLogger logger("NemotronMultilingualStreaming");
    const auto base = std::make_shared<MLModelConfiguration>();
    // Both settings differ from those of a new configuration. That makes it visible below whether
    // an override copies the base or starts afresh.
    base->setAllowLowPrecisionAccumulationOnGPU(true);
    base->setComputeUnits(MLComputeUnits::cpuAndGPU);
    // The override lasts for one call, so each value is read from the environment anew and none
    // leaks into the next case.
    const auto choose = [&](std::optional<std::string> value) {
        const Environment::ScopedOverride variable("NORVOX_ENCODER_CU", std::move(value));
        return Manager::computeUnitOverride("NORVOX_ENCODER_CU", base, logger);
    };
    // An unset variable gives back the base object itself, not a copy.
    EXPECT_EQ(choose(std::nullopt), base);

    testsupport::LogCapture log;
    const auto neural = choose("cpu_and_ne");
    EXPECT_NE(neural, base);
    EXPECT_EQ(neural->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(neural->allowLowPrecisionAccumulationOnGPU()); // only the units are taken
    // The value is logged in upper case whatever its spelling, and the 3 is Core ML's raw value
    // for CPU and Neural Engine.
    EXPECT_TRUE(log.contains("NORVOX_ENCODER_CU=CPU_AND_NE → MLComputeUnits.3"));
    for (const char* value : {"CPU", "CPU_ONLY", "cpu"})
        EXPECT_EQ(choose(value)->computeUnits(), MLComputeUnits::cpuOnly) << value;
    EXPECT_EQ(choose("all")->computeUnits(), MLComputeUnits::all);
    EXPECT_EQ(choose("Cpu_And_Gpu")->computeUnits(), MLComputeUnits::cpuAndGPU);
    // Matching ignores case but not spaces, and a variable set to the empty string counts as an
    // unknown value, unlike an unset one. In each case the base object comes back.
    for (const char* value : {"GPU", " CPU", ""}) { // already upper-case, so logged as given
        log.clear();
        EXPECT_EQ(choose(value), base) << value;
        EXPECT_TRUE(log.contains("Unknown value for NORVOX_ENCODER_CU: " + std::string(value) + "; ignoring")) << value;
    }
}

TEST_F(NemotronMultilingualTest, PredictionOptionsBackFixedOutputsOnly) {
    const auto folder = home.path() / "options";
    const auto load = [&](const testsupport::FakeModel& model, const std::string& name) {
        return platform::coreml::MLModel::load(model.writeCompiled(folder, name));
    };
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
    // None of these outputs can be backed: two are decoder states, one has a dimension of 0 and so
    // no fixed size, and one is a string. With nothing to back, the helper returns null instead of
    // empty options.
    testsupport::FakeModel stateOnly("nemoml.fake.recorder");
    stateOnly.input("x", "float32", {1})
        .output("h_out", "float32", {1, 4})
        .output("c_out", "float32", {1, 4})
        .output("flexible", "float32", {1, 0})
        .outputJson(R"({"name": "text", "type": "string"})");
    EXPECT_FALSE(Manager::makePredictionOptions(load(stateOnly, "state_only")));

    // The fused decoder: "logits" is backed, "h_out" and "c_out" are not.
    const auto model = load(nemoml::assetModel("decoder_joint", spec), "decoder_joint");
    const auto options = Manager::makePredictionOptions(model);
    ASSERT_TRUE(options);
    ASSERT_EQ(options->outputBackings().size(), 1u);
    const auto backing = options->outputBackings().at("logits");
    // One array serves as both input states, since only the identity of the outputs matters here.
    const auto h = testsupport::makeArray({spec.decoderLayers, 1, spec.decoderHidden}, {});
    const auto input = [&] {
        return platform::coreml::MLDictionaryFeatureProvider({
            {"token",
             MLFeatureValue(testsupport::makeArray({1, 1}, {1}, platform::coreml::MLMultiArrayDataType::int32))},
            {"token_length",
             MLFeatureValue(testsupport::makeArray({1}, {1}, platform::coreml::MLMultiArrayDataType::int32))},
            {"h_in", MLFeatureValue(h)},
            {"c_in", MLFeatureValue(h)},
            {"encoder", MLFeatureValue(testsupport::makeArray({1, spec.encoderDim, 1}, {}))},
        });
    };
    const auto first = model->prediction(input(), *options);
    const auto second = model->prediction(input(), *options);
    // Both predictions return the same logits array, so the second overwrites the first and a
    // caller must read the logits before predicting again. The states get new arrays each time, so
    // a state kept from one step survives the next.
    EXPECT_EQ(first->featureValue("logits")->multiArrayValue(), backing);
    EXPECT_EQ(second->featureValue("logits")->multiArrayValue(), backing);
    EXPECT_NE(first->featureValue("h_out")->multiArrayValue(), second->featureValue("h_out")->multiArrayValue());
}

} // namespace
} // namespace nemomltest
