/*
 * Checks the fixed facts about each model version and the helpers that work without a hub. A table
 * holds the expected repository, folder, sizes and file names per version, and one loop compares
 * all of them with the library's answers. The other tests cover the operating system check, the
 * mapping between folders and versions, the compute configurations and the vocabulary parser.
 * System version and environment are changed through scoped overrides, so a test's changes end
 * with its scope. The parser tests write small files into a temporary folder and read back the
 * result, the error and the log.
 */
#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/ASR/TDT/AsrModelsError.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

TEST(AsrModelVersionTest, PerVersionConstants) {
    // The expected values of one version. `blank` is the ID of the blank token, and `encoder` is
    // the file name used when the precision makes no difference.
    struct Row {
        AsrModelVersion version;
        const char* caseName;
        Repo repo;
        const char* folder;
        int blank, layers, hidden;
        bool v3Family, fused;
        const char* encoder;
        const char* decoder;
        const char* joint;
        const char* vocabulary;
    };
    const Row rows[] = {
        {AsrModelVersion::v2, "v2", Repo::parakeetV2, "parakeet-tdt-0.6b-v2", 1024, 2, 1024, false, false,
         "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::v3, "v3", Repo::parakeetV3, "parakeet-tdt-0.6b-v3", 8192, 2, 1024, true, false,
         "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::redux, "redux", Repo::parakeetRedux, "parakeet-redux", 8192, 2, 1024, true, false,
         "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::ultra, "ultra", Repo::parakeetUltra, "parakeet-ultra", 8192, 2, 1024, true, false,
         "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::fennic2, "fennic2", Repo::fennic2, "fennic-2", 8192, 2, 1024, true, false, "Encoder.mlmodelc",
         "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::tdtCtc110m, "tdtCtc110m", Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m", 1024, 1, 512,
         false, true, "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::tdtJa, "tdtJa", Repo::parakeetJa, "parakeet-ja", 3072, 2, 1024, false, false,
         "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
    };
    // A version added to the library without a row here stops the test at this point instead of
    // going unchecked.
    ASSERT_EQ(std::size(rows), allAsrModelVersions.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caseName);
        EXPECT_EQ(caseName(row.version), row.caseName);
        EXPECT_EQ(repository(row.version), row.repo);
        EXPECT_EQ(folderName(repository(row.version)), row.folder);
        EXPECT_EQ(blankId(row.version), row.blank);
        EXPECT_EQ(decoderLayers(row.version), row.layers);
        EXPECT_EQ(encoderHiddenSize(row.version), row.hidden);
        EXPECT_EQ(isV3Family(row.version), row.v3Family);
        EXPECT_EQ(hasFusedEncoder(row.version), row.fused);
        // Only v3 honours the precision.
        const auto names = AsrModels::getModelFileNames(row.version, ParakeetEncoderPrecision::int4);
        EXPECT_EQ(names.encoder, row.version == AsrModelVersion::v3 ? "EncoderInt4.mlmodelc" : row.encoder);
        EXPECT_EQ(names.decoder, row.decoder);
        EXPECT_EQ(names.joint, row.joint);
        EXPECT_EQ(names.vocabulary, row.vocabulary);

        // Asks for int8, because at that precision the encoder of v3 has the plain name given in
        // its row too.
        const auto required = AsrModels::getRequiredModels(row.version, ParakeetEncoderPrecision::int8);
        std::set<std::string> expected{"Preprocessor.mlmodelc", row.decoder, row.joint};
        // A fused version has no encoder file of its own to require, although getModelFileNames
        // still gives a name for it. For tdtCtc110m that leaves three files: preprocessor, decoder
        // and joint.
        if (!row.fused) expected.insert(row.encoder);
        EXPECT_EQ(required, expected);
        EXPECT_EQ(AsrModels::inferredVersion(std::filesystem::path("/m") / row.folder), row.version);
        // The last component is replaced whatever it is: for redux, /x/y/anything becomes
        // /x/y/parakeet-redux.
        EXPECT_EQ(AsrModels::repoPath("/x/y/anything", row.version), std::filesystem::path("/x/y") / row.folder);
        // Passes for redux and fennic2 as well, because the system version in force during the
        // tests is 15, the lowest they accept.
        EXPECT_NO_THROW(AsrModels::checkPlatformSupport(row.version));
    }
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2).encoder,
              "Encoder_v2.mlmodelc");
    // Called without arguments this means v2 at int8: preprocessor, encoder, decoder and joint.
    EXPECT_EQ(AsrModels::requiredModelNames(),
              AsrModels::getRequiredModels(AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

// The second argument replaces the host's major version. Trying 14 and then 15 pins down both
// sides of the limit.
TEST(AsrModelsTest, PlatformSupportOnOlderSystems) {
    for (const auto& [version, name] :
         {std::pair{AsrModelVersion::redux, "Parakeet Redux"}, std::pair{AsrModelVersion::fennic2, "Fennic-2"}}) {
        try {
            AsrModels::checkPlatformSupport(version, 14);
            // Records the failure and goes on, so the second version is still tried when the first
            // does not throw.
            ADD_FAILURE() << name;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
            EXPECT_EQ(std::string(error.what()),
                      std::string("Failed to load ASR models: ") + name +
                          " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). "
                          "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
        }
        EXPECT_NO_THROW(AsrModels::checkPlatformSupport(version, 15));
    }
    // The message above sends users of the older system to ultra, so ultra has to pass there.
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::ultra, 14));
}

TEST(AsrModelsTest, PlatformSupportFollowsTheSystemVersionInForce) {
    EXPECT_EQ(AsrModels::hostOperatingSystemMajorVersion(), 15);
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::redux));
    // Lasts until the end of the test, after which the earlier version is in force again. Of
    // 14.6.0 just the major number 14 is reported and compared.
    const platform::OperatingSystemVersion::ScopedOverride older({14, 6, 0});
    EXPECT_EQ(AsrModels::hostOperatingSystemMajorVersion(), 14);
    EXPECT_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::redux), AsrModelsError);
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::ultra));
}

TEST(AsrModelsTest, InferredVersionAndRepoPath) {
    // Letter case does not matter when a folder name is matched.
    EXPECT_EQ(AsrModels::inferredVersion("/u/Models/Parakeet-TDT-0.6b-v2"), AsrModelVersion::v2);
    // This name begins with "parakeet-tdt" like the v2 and v3 folders, but must not be taken for
    // either of them.
    EXPECT_EQ(AsrModels::inferredVersion("/u/Models/parakeet-tdt-ctc-110m"), AsrModelVersion::tdtCtc110m);
    // A folder that names no version gives no value instead of falling back to a default version.
    EXPECT_FALSE(AsrModels::inferredVersion("/u/models").has_value());
    // A path that already ends in the right folder comes back unchanged. For another version the
    // result is the sibling folder, as the next check shows.
    EXPECT_EQ(AsrModels::repoPath("/a/b/parakeet-redux", AsrModelVersion::redux), "/a/b/parakeet-redux");
    EXPECT_EQ(AsrModels::repoPath("/a/b/parakeet-redux", AsrModelVersion::v2), "/a/b/parakeet-tdt-0.6b-v2");
}

TEST(AsrModelsTest, Configurations) {
    const auto standard = AsrModels::defaultConfiguration();
    EXPECT_EQ(standard->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(standard->allowLowPrecisionAccumulationOnGPU());
    {
        // With CI in the environment the optimized configuration stays on the CPU. The block ends
        // this override before the next one begins.
        platform::Environment::ScopedOverride ci("CI", "");
        const auto optimized = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(optimized->computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_FALSE(optimized->allowLowPrecisionAccumulationOnGPU());
    }
    // Takes the variable away, so the check gives the same result on a build machine that sets CI
    // itself.
    platform::Environment::ScopedOverride noCi("CI", std::nullopt);
    EXPECT_EQ(AsrModels::optimizedConfiguration(true)->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A number outside the known units still yields a readable name that carries the value.
    EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(9)), "unknown(9)");
}

TEST(AsrModelsTest, VocabularyForms) {
    testsupport::TempDir dir;
    const auto file = dir / "vocab.json";
    // In an array the position is the token ID. In an object the key is, and entries whose key is
    // not a valid int are dropped without an error: 99999999999 is beyond 2147483647, and "+-4"
    // has two signs. Leading zeros and a single sign are accepted, so "007" and "+7" both mean 7,
    // and the token of "007" is the one kept.
    const std::pair<const char*, TokenVocabulary> parsed[] = {
        {R"(["a", "b"])", {{0, "a"}, {1, "b"}}},
        {R"({"3": "c", "x": "d", "": "e", "99999999999": "f", "+-4": "g"})", {{3, "c"}}},
        {R"({"007": "late", "+7": "early", "-2": "n"})", {{7, "late"}, {-2, "n"}}},
        {"[]", {}},
    };
    for (const auto& [text, expected] : parsed) {
        platform::files::writeAtomically(file, std::string_view(text));
        // A new capture for each text, so the message found below belongs to this parse.
        testsupport::LogCapture log;
        EXPECT_EQ(AsrModels::parseVocabulary(file, platform::files::FileSystem::standard()), expected) << text;
        // The count is taken after the unusable entries are dropped: the second text has five
        // entries but logs 1 token.
        EXPECT_TRUE(log.contains("Loaded vocabulary with " + std::to_string(expected.size()) + " tokens from " +
                                 file.string()));
    }
}

TEST(AsrModelsTest, VocabularyFaultsAreLoadErrors) {
    testsupport::TempDir dir;
    const auto file = dir / "parakeet_vocab.json";
    {
        testsupport::LogCapture log;
        try {
            // No file has been written yet, so this is the missing file case. It has its own error
            // case, with the file name and the full path in the message.
            AsrModels::parseVocabulary(file, platform::files::FileSystem::standard());
            ADD_FAILURE();
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
            EXPECT_EQ(std::string(error.what()), "ASR model 'parakeet_vocab.json' not found at: " + file.string());
        }
        EXPECT_TRUE(log.contains("Vocabulary file not found at " + file.string() +
                                 ". Please ensure the vocab file is downloaded with the models."));
    }
    // Two kinds of fault: valid JSON of the wrong shape, such as a bare number or a token that is
    // not a string, and text that is not complete JSON.
    const std::pair<const char*, const char*> faults[] = {
        {"42", "Vocabulary file has unexpected format"},
        {R"(["a", 1])", "Vocabulary file has unexpected format"},
        {R"({"1": 5})", "Vocabulary file has unexpected format"},
        {"not json", "Vocabulary parsing failed"},
        {R"(["a", "b")", "Vocabulary parsing failed"},
        {"", "Vocabulary parsing failed"},
    };
    for (const auto& [text, message] : faults) {
        platform::files::writeAtomically(file, std::string_view(text));
        testsupport::LogCapture log;
        try {
            AsrModels::parseVocabulary(file, platform::files::FileSystem::standard());
            ADD_FAILURE() << text;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Failed to load ASR models: ") + message) << text;
        }
        // Compares two truth values: the log line must be there when parsing failed and must be
        // absent when just the shape was wrong.
        EXPECT_EQ(log.contains("Failed to load or parse vocabulary file at " + file.string() + ": "),
                  std::string(message) == "Vocabulary parsing failed")
            << text;
    }
    // A folder where the file should be cannot be read.
    std::filesystem::remove(file);
    // The file had to be removed first, since a folder cannot be created under a name that a file
    // still holds.
    std::filesystem::create_directories(file);
    EXPECT_THROW(AsrModels::parseVocabulary(file, platform::files::FileSystem::standard()), AsrModelsError);
}

} // namespace
} // namespace norvox
