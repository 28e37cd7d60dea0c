// A program of its own that links the speech package and registers no model runtime: the hub's
// ML Program bundles and packages must load through the package alone.
#include "Norvox/Hub/ModelBundleLoading.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using norvox::ModelHub;
using norvox::Repo;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;

constexpr const char* sileroBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// y = W·x + b over a [1, 4] input, W of unit scale held in the weight file.
testsupport::mil::MilWriter affine() {
    testsupport::mil::MilWriter mil;
    const auto x = mil.input("x", "fp32", {1, 4});
    const auto w = mil.constant("fp32", {4, 4}, testsupport::mil::ramp(16, 1.0));
    const auto b = mil.constant("fp32", {4}, {0.5, -0.5, 1, -1});
    mil.returns({mil.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "fp32", {1, 4})});
    return mil;
}

std::vector<double> expectedAffine(const std::vector<double>& x) {
    const auto w = testsupport::mil::ramp(16, 1.0);
    std::vector<double> y{0.5, -0.5, 1, -1};
    for (std::size_t o = 0; o < 4; ++o) {
        for (std::size_t i = 0; i < 4; ++i)
            y[o] += w[o * 4 + i] * x[i];
    }
    return y;
}

void expectAffine(const MLModel& model) {
    const std::vector<double> x{1, -2, 0.25, 3};
    const auto& output = model.modelDescription().outputDescriptions.at(0).name;
    const auto result = model.prediction(platform::coreml::MLDictionaryFeatureProvider(
        {{"x", platform::coreml::MLFeatureValue(testsupport::makeArray({1, 4}, x))}}));
    testsupport::mil::expectClose(testsupport::elements(*result->featureValue(output)->multiArrayValue()),
                                  expectedAffine(x), 1e-6);
}

class ModelRuntimeTest : public hubtest::HubTest {};

TEST_F(ModelRuntimeTest, TheSpeechPackageRunsMLProgramsWithoutTheProgramRegisteringARuntime) {
    ASSERT_TRUE(platform::coreml::MLModelKindRegistry::shared().bundleFormats().empty());
    const auto mil = affine();
    const auto bundle = mil.write(repo.path(), fs::path(sileroBundle).stem().string());
    platform::files::writeAtomically(bundle / "coremldata.bin", std::string("\x08\x01 compiled description", 22));
    testsupport::mil::writePackage(mil, repo.path(), "Affine");
    startHub();
    norvox::ModelRegistry::setRepoOverrides({{norvox::remotePath(Repo::vad), hubtest::repoPath}});
    const auto models = home.path() / "Models";

    // A compiled bundle, downloaded and loaded by the hub.
    const auto loaded = ModelHub::loadModels(Repo::vad, {sileroBundle}, models, MLComputeUnits::cpuOnly);
    expectAffine(*loaded.at(sileroBundle));

    // A package in the published layout, downloaded by the hub and compiled by its bundle loading.
    norvox::ModelDownloadOptions download;
    download.additionalModelNames = {"Affine.mlpackage"};
    ModelHub::download(Repo::vad, models, download);
    const auto folder = models / norvox::folderName(Repo::vad);
    ASSERT_TRUE(fs::exists(folder / "Affine.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel"));
    const auto compiled = norvox::loadCompiledOrPackage(
        folder, "Affine", norvox::configurationWithUnits(MLComputeUnits::all), platform::files::FileSystem::standard());
    ASSERT_TRUE(compiled);
    expectAffine(*compiled);
}

} // namespace
