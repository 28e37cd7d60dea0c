/*
 * Loads model bundles written on the spot and checks what comes back: the description and settings
 * of a good bundle, or the error of a bad one. Expected load failures pass through loadError,
 * which turns the thrown PlatformError into a value whose domain, code, text and underlying chain
 * can be read. Kinds registered for one scope stand in the shared registry while their models
 * load. The last tests start one step earlier, with packages that compileModel turns into bundles
 * under the temporary home.
 */
#include "platform/core/CancellationError.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"

#include "tests/support/FakeModels.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace platform::coreml;
using platform::PlatformError;
using testsupport::FakeModel;

namespace {

// Inputs and outputs are both declared in reverse alphabetical order, so a description that sorted
// its features by name would fail the order checks.
FakeModel identityModel() {
    return std::move(FakeModel("identity")
                         .input("b_second", "float32", {1, 2})
                         .input("a_first", "int32", {1})
                         .output("z_out", "float32", {1, 2})
                         .output("y_out", "int32", {1}));
}

// The load error of `bundle`, which must fail to load.
PlatformError loadError(const std::filesystem::path& bundle, const MLModelConfiguration& configuration = {}) {
    // The error is caught by reference and returned as a copy that outlives the handler.
    // Exceptions of another type pass through and fail the calling test.
    try {
        MLModel::load(bundle, configuration);
    } catch (const PlatformError& error) {
        return error;
    }
    // ADD_FAILURE records the failure but does not leave the function, so the caller still needs a
    // PlatformError to go on with.
    ADD_FAILURE() << bundle << " loaded";
    return PlatformError("none", 0);
}

// True when `error` or one of its underlying errors is a cancellation, as a cache repair asks.
bool looksCancelled(const PlatformError& error) {
    // Walks from the error itself down to its innermost cause and stops when underlying() is null.
    // Domains are not compared: either code counts, at any depth.
    for (const PlatformError* e = &error; e; e = e->underlying().get()) {
        if (e->code() == -999 || e->code() == 3072) return true;
    }
    return false;
}

} // namespace

TEST(MLModelLoad, DescribesTheBundleInDeclaredOrder) {
    testsupport::TempDir dir;
    auto bundle = identityModel()
                      .metadata(R"({"author": "Tests", "version": "2", "creatorDefined": {"sample_rate": "16000"}})")
                      .writeCompiled(dir.path(), "Encoder");
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);

    auto model = MLModel::load(bundle, *configuration);
    const auto& description = model->modelDescription();
    ASSERT_EQ(description.inputDescriptions.size(), 2u);
    EXPECT_EQ(description.inputDescriptions[0].name, "b_second");
    EXPECT_EQ(description.inputDescriptions[1].name, "a_first");
    EXPECT_EQ(description.outputDescriptions[0].name, "z_out");
    // The lookup by name returns a pointer that is null for an unknown name, as "missing" shows
    // below, so it is dereferenced here for a declared name.
    EXPECT_EQ(description.inputDescription("a_first")->multiArrayConstraint->dataType, MLMultiArrayDataType::int32);
    EXPECT_EQ(description.inputDescription("a_first")->multiArrayConstraint->shape, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(description.inputDescription("missing"), nullptr);
    EXPECT_EQ(description.metadata.author, "Tests");
    EXPECT_EQ(description.metadata.creatorDefined.at("sample_rate"), "16000");
    EXPECT_EQ(description.functionNames, (std::vector<std::string>{"main"}));
    EXPECT_TRUE(model->configuration().hasSameSettings(*configuration));
    EXPECT_EQ(model->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(model->url(), bundle);
}

// A manifest without a functions list describes one function at the top level, which goes by the
// name main. A size of -1 is accepted for a dimension governed by a range, here 1 to 100, whereas
// the malformed manifests below show that -2 is refused.
TEST(MLModelLoad, TopLevelFunctionAndFlexibleShapes) {
    testsupport::TempDir dir;
    auto bundle = testsupport::writeBundleWithManifest(dir.path(), "Flex", R"({
        "format": "mlmodelc-json", "version": 1, "kind": "identity",
        "inputs": [{"name": "x", "dataType": "float32", "shape": [1, -1],
                    "shapeConstraint": {"type": "range", "ranges": [[1, 1], [1, 100]]}},
                   {"name": "n", "type": "int64", "optional": true}],
        "outputs": [{"name": "y", "dataType": "float32", "shape": [1, 0]}]})");
    auto model = MLModel::load(bundle);
    const auto& x = *model->modelDescription().inputDescription("x");
    EXPECT_EQ(x.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraint::Type::range);
    EXPECT_EQ(x.multiArrayConstraint->shapeConstraint.sizeRangeForDimension[1].upperBound, 100);
    EXPECT_TRUE(model->modelDescription().inputDescription("n")->isOptional);
    EXPECT_EQ(model->modelDescription().inputDescription("n")->type, MLFeatureType::int64);
    EXPECT_EQ(model->modelDescription().defaultFunctionName, "main");
}

TEST(MLModelLoad, DamagedBundlesAreLoadErrors) {
    testsupport::TempDir dir;
    using testsupport::BundleDamage;
    for (auto damage : {BundleDamage::truncatedManifest, BundleDamage::emptyManifest, BundleDamage::missingManifest,
                        BundleDamage::garbageManifest}) {
        // The bundle is written again on each turn, because the damage from the turn before is
        // still on disk under the same name.
        auto bundle = identityModel().writeCompiled(dir.path(), "Damaged");
        testsupport::damageBundle(bundle, damage);
        auto error = loadError(bundle);
        EXPECT_EQ(error.domain(), MLModelErrorDomain);
        EXPECT_EQ(error.code(), static_cast<int>(MLModelErrorCode::io));
        // Damage must not pass for a cancellation at any depth, or code that asks this would take
        // a broken bundle for an interrupted load.
        EXPECT_FALSE(looksCancelled(error));
    }
    auto missing = loadError(dir / "Absent.mlmodelc");
    // An absent bundle has the same code as a damaged one, and the system's reason, ENOENT, is
    // kept one level down. The ASSERT ends the test before a null underlying error could be
    // dereferenced.
    EXPECT_EQ(missing.code(), static_cast<int>(MLModelErrorCode::io));
    ASSERT_TRUE(missing.underlying());
    EXPECT_EQ(missing.underlying()->code(), ENOENT);
}

TEST(MLModelLoad, MalformedManifestsNameTheirFault) {
    testsupport::TempDir dir;
    const std::string io = R"("inputs": [], "outputs": [])";
    struct Case {
        const char* manifest;
        const char* fault;
    };
    // Some manifests break several rules, which fixes the order of the checks: the one with
    // version 2 also lacks a kind, but the version must be reported. The size 99999999999 does not
    // fit in 32 bits. A state of 65536 by 65536 float32 values has 4294967296 elements, or
    // 17179869184 bytes, so a product kept in 32 bits would wrap to 0 and miss the limit. Strides
    // [2] give one step for two dimensions.
    const Case cases[] = {
        {R"([1, 2])", "the top level is not an object"},
        {R"({"format": "other", "version": 1})", "format is not"},
        {R"({"format": "mlmodelc-json", "version": 2})", "not a supported version"},
        {R"({"format": "mlmodelc-json", "version": 1, "inputs": [], "outputs": []})", "lacks \"kind\""},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [{"name": "x", "dataType": "float32",
            "shape": [1, -2]}], "outputs": []})",
         "inputs[0].shape[1] is out of range"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [{"name": "x", "dataType": "float32",
            "shape": [99999999999]}], "outputs": []})",
         "out of range"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [{"name": "x", "dataType": "float32",
            "shape": [1.5]}], "outputs": []})",
         "is not an integer"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [{"name": "x", "dataType": "bfloat16"}],
            "outputs": []})",
         "names no known data type"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [{"name": "x", "dataType": "float32"},
            {"name": "x", "dataType": "float32"}], "outputs": []})",
         "repeats the name x"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [{"name": "x", "dataType": "float32",
            "shape": [1, 2], "shapeConstraint": {"type": "range", "ranges": [[1, 1]]}}], "outputs": []})",
         "one range per dimension"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [], "outputs": [],
            "states": [{"name": "s", "dataType": "float32", "shape": [65536, 65536]}]})",
         "larger than"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "identity", "inputs": [], "outputs": [],
            "states": [{"name": "s", "dataType": "float32", "shape": [2, 2], "strides": [2]}]})",
         "does not match the shape"},
        {R"({"format": "mlmodelc-json", "version": 1, "functions": []})", "functions is empty"},
        {R"({"format": "mlmodelc-json", "version": 1, "defaultFunction": "x", "functions": [{"name": "a",
            "kind": "identity", "inputs": [], "outputs": []}]})",
         "defaultFunction names no function"},
        {R"({"format": "mlmodelc-json", "version": 1, "kind": "no-such-kind", "inputs": [], "outputs": []})",
         "unknown kind no-such-kind"},
    };
    for (const auto& c : cases) {
        auto error = loadError(testsupport::writeBundleWithManifest(dir.path(), "Bad", c.manifest));
        // These checks do not end the test, so one bad case does not hide those after it, and the
        // streamed text tells which one failed.
        EXPECT_EQ(error.domain(), MLModelErrorDomain) << c.fault;
        EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
    }
}

TEST(MLModelLoad, AffineWeightsAreBoundsChecked) {
    testsupport::TempDir dir;
    // Pastes a raw JSON weights entry into the parameters. With inputSize 2 and outputSize 2 the
    // matrix has 4 float32 values, so the loader needs 4 * 4 = 16 bytes.
    auto affine = [](const std::string& weights) {
        return std::move(FakeModel("affine")
                             .input("x", "float32", {1, 2})
                             .output("y", "float32", {1, 2})
                             .parameters(R"({"input": "x", "output": "y", "inputSize": 2, "outputSize": 2,
                                             "weights": )" +
                                         weights + "}"));
    };
    struct Case {
        const char* weights;
        const char* fault;
    };
    // The weight file holds three floats, 12 bytes, which is 4 too few. The large offset is the
    // highest signed 64-bit value, so a check that added 16 to it would overflow. The parent and
    // absolute paths are reported for their form, while weights/none.bin is plain and fails on
    // opening.
    for (auto c : {Case{R"({"file": "weights/weight.bin"})", "fewer than the 16 bytes"},
                   Case{R"({"file": "weights/weight.bin", "offset": 9223372036854775807})", "fewer than"},
                   Case{R"({"file": "../outside.bin"})", "not a plain relative path"},
                   Case{R"({"file": "/etc/passwd"})", "not a plain relative path"},
                   Case{R"({"file": "weights/none.bin"})", "Could not open"},
                   Case{R"({"offset": 0})", "\"file\" is not a text"}}) {
        auto bundle = affine(c.weights).floats("weights/weight.bin", {1, 2, 3}).writeCompiled(dir.path(), "Affine");
        auto error = loadError(bundle);
        EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
    }
    // A link that leads out of the bundle is refused although the path itself is plain.
    auto bundle = affine(R"({"file": "weights/linked.bin"})").writeCompiled(dir.path(), "Linked");
    // The target holds four floats, the full 16 bytes, so a loader that followed the link would
    // find enough data. The refusal must come from where the link leads.
    FakeModel("identity").floats("weight.bin", {1, 2, 3, 4}).writeCompiled(dir.path(), "Other");
    std::filesystem::create_directories(bundle / "weights");
    std::filesystem::create_symlink(dir / "Other.mlmodelc/weight.bin", bundle / "weights/linked.bin");
    EXPECT_NE(std::string(loadError(bundle).what()).find("leads outside the bundle"), std::string::npos);
}

TEST(MLModelLoad, KindFailuresAndCancellation) {
    testsupport::TempDir dir;
    // The failing kind's message and code reach the caller unchanged. Code 0 is possible in a
    // thrown error, so it must not be read as success.
    auto failing = FakeModel("failing")
                       .parameters(R"({"stage": "load", "message": "The weights are unreadable.", "code": 0})")
                       .writeCompiled(dir.path(), "Failing");
    auto error = loadError(failing);
    EXPECT_STREQ(error.what(), "The weights are unreadable.");
    EXPECT_EQ(error.code(), 0);

    // The registration lasts to the end of the test and so covers both loads of its bundle. The
    // lambda names its return type because a body that just throws would be deduced to return
    // void.
    MLModelKindRegistry::ScopedRegistration throwing(
        "test.throwing", std::make_shared<MLFunctionKind>([](const MLKindContext&) -> MLFunctionKind::Predict {
            throw std::runtime_error("bad weights");
        }));
    auto bundle = FakeModel("test.throwing").writeCompiled(dir.path(), "Throwing");
    EXPECT_STREQ(loadError(bundle).what(),
                 ("The model kind test.throwing failed to load " + bundle.string() + ": bad weights").c_str());

    platform::CancellationToken token;
    // The kind of this bundle throws when reached, which would surface as the load error above. A
    // CancellationError therefore shows that the token is looked at before the kind runs.
    token.cancel();
    EXPECT_THROW(MLModel::load(bundle, MLModelConfiguration(), token), platform::CancellationError);
}

TEST(MLModelLoad, RegistryScopesRestoreWhatWasThere) {
    auto& registry = MLModelKindRegistry::shared();
    // The shared registry outlives this test, so a change left behind would reach later ones. The
    // pointer is kept to check that the same object comes back.
    const auto identity = registry.kind("identity");
    ASSERT_TRUE(identity);
    for (const char* name : {"affine", "constant", "scripted", "failing"})
        EXPECT_TRUE(registry.kind(name)) << name;
    {
        MLModelKindRegistry::ScopedRegistration replaced(
            "identity", MLFunctionKind::withPredict([](const MLKernelCall&) { return MLKernelOutputs{}; }));
        EXPECT_NE(registry.kind("identity"), identity);
        MLModelKindRegistry::ScopedRegistration added(
            "test.added", MLFunctionKind::withPredict([](const MLKernelCall&) { return MLKernelOutputs{}; }));
        EXPECT_TRUE(registry.kind("test.added"));
    }
    // Leaving the block destroyed the registrations in reverse order: test.added had no earlier
    // entry and is gone, while identity has its former kind again.
    EXPECT_EQ(registry.kind("identity"), identity);
    EXPECT_FALSE(registry.kind("test.added"));
}

TEST(MLModelCompile, PackageBecomesATemporaryCompiledBundle) {
    testsupport::TempHome home;
    auto package = FakeModel("affine")
                       .input("x", "float32", {1, 1})
                       .output("y", "float32", {1, 1})
                       .parameters(R"({"input": "x", "output": "y", "inputSize": 1, "outputSize": 1,
                                       "weights": {"file": "weights/weight.bin"}})")
                       .floats("weights/weight.bin", {3})
                       .writePackage(home.path(), "Projection");
    ASSERT_TRUE(std::filesystem::exists(package / "Manifest.json"));
    ASSERT_TRUE(std::filesystem::exists(package / "Data/com.apple.CoreML/model.mlmodel"));

    auto compiled = MLModel::compileModel(package);
    EXPECT_EQ(compiled.extension(), ".mlmodelc");
    EXPECT_EQ(compiled.parent_path(), home.tmp());
    // is_regular_file gives false for a path that does not exist, so one check covers both
    // presence and type.
    for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(compiled / file)) << file;
    }
    auto model = MLModel::load(compiled);
    EXPECT_EQ(model->modelDescription().inputDescriptions[0].name, "x");
    EXPECT_NE(MLModel::compileModel(package), compiled); // a new location each time
}

TEST(MLModelCompile, RefusesWhatIsNotASoundPackage) {
    testsupport::TempHome home;
    // The packages are written to home.path() and compileModel puts its results in home.tmp(), so
    // the last check sees what the compilations left.
    auto failing = FakeModel("failing").parameters(R"({"stage": "compile"})").writePackage(home.path(), "Failing");
    EXPECT_THROW(MLModel::compileModel(failing), PlatformError);

    auto linked = FakeModel("identity").writePackage(home.path(), "Linked");
    std::filesystem::create_symlink("/etc/hostname", linked / "Data/link");
    EXPECT_THROW(MLModel::compileModel(linked), PlatformError);

    auto compiled = FakeModel("identity").writeCompiled(home.path(), "Compiled");
    EXPECT_THROW(MLModel::compileModel(compiled), PlatformError);

    auto truncated = FakeModel("identity").writePackage(home.path(), "Truncated");
    // The model file is cut to 10 bytes but stays in place, so the refusal has to come from its
    // content and not from a missing file.
    std::filesystem::resize_file(truncated / "Data/com.apple.CoreML/model.mlmodel", 10);
    EXPECT_THROW(MLModel::compileModel(truncated), PlatformError);
    // Nothing is left behind by the failed compilations.
    EXPECT_TRUE(std::filesystem::is_empty(home.tmp()));
}
