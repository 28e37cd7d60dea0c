/*
 * Checks the model set that is built from a language configuration: which encoder it picks, when a
 * folder counts as complete, and how it downloads and loads. Small configurations derived from one
 * another switch off a single feature each, and the template reads them at compile time. The
 * fixture serves a complete set of identity models from a fake hub, so tests can start from an
 * empty cache, from a folder written in advance or from a broken one. Request counts and log lines
 * tell a download from a reuse.
 */
#include "Norvox/ASR/Offline/ParakeetLanguageModels.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/FakeModels.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using offlinetest::failureOf;

// A client's language set over the Japanese repository's folder and file names.
struct VariantsConfig {
    // Comes back unchanged as `blankId` of a loaded set.
    static constexpr int blankTokenId = 3072;
    static constexpr Repo modelRepo = Repo::parakeetJa;
    static constexpr const char* modelDisplayName = "Parakeet JA";
    static constexpr const char* logCategory = "ParakeetJaModels";
    static constexpr const char* preprocessorFileName = "Preprocessor.mlmodelc";
    static constexpr const char* primaryEncoderFileName = "Encoder.mlmodelc";
    static constexpr const char* decoderFileName = "Decoderv2.mlmodelc";
    static constexpr const char* vocabularyFileName = "vocab.json";
    // Optional, as a set may do without this model. A static string that may own heap memory
    // cannot be constexpr, hence the inline const.
    static inline const std::optional<std::string> jointFileName = "Jointerv2.mlmodelc";
    static constexpr bool hasEncoderVariants = true;
    static inline const std::optional<std::string> floatEncoderFileName = "EncoderFp32.mlmodelc";
};
// The redeclared member hides the inherited one when the template looks it up by name. The float
// file name is still inherited, so this shows that the flag alone rules that encoder out.
struct PlainConfig : VariantsConfig {
    static constexpr bool hasEncoderVariants = false;
};
// Variants are on but there is no float file, so a request for it has to fall back to the primary
// encoder.
struct NoFloatConfig : VariantsConfig {
    static inline const std::optional<std::string> floatEncoderFileName = std::nullopt;
};
struct NoJointConfig : VariantsConfig {
    static inline const std::optional<std::string> jointFileName = std::nullopt;
};
// A mismatch with the concept stops the build here, with a clearer message than an error from
// inside the template.
static_assert(ParakeetLanguageModelConfig<VariantsConfig>);

using Variants = ParakeetLanguageModels<VariantsConfig>;

// The models are never run for text, so a one-input identity is enough. The extension is cut off
// by its length without a check, so `file` must end in it.
void writeBundle(const fs::path& folder, const std::string& file) {
    testsupport::FakeModel("identity")
        .input("x", "float32", {1, 2})
        .output("y", "float32", {1, 2})
        .writeCompiled(folder, file.substr(0, file.size() - std::string(".mlmodelc").size()));
}

// Writes both encoders, so a test that needs a single one removes the other. The default
// vocabulary has two tokens, the number that later tests expect.
void writeSet(const fs::path& folder, std::string_view vocabulary = R"(["a", "b"])") {
    for (const auto* file : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderFp32.mlmodelc", "Decoderv2.mlmodelc",
                             "Jointerv2.mlmodelc"})
        writeBundle(folder, file);
    platform::files::writeAtomically(folder / "vocab.json", vocabulary);
}

class ParakeetLanguageModelsTest : public offlinetest::OfflineHubTest {
protected:
    void SetUp() override {
        writeSet(repo.path());
        serve(Repo::parakeetJa);
    }
};

// True asks for the int8 encoder and false for the float one. Without variants the flag has no
// effect, the label is `default` and there is no other encoder. Without a float file the choice
// falls back to the primary one, while the label still follows the flag.
TEST_F(ParakeetLanguageModelsTest, ChoosesAnEncoderAndALabel) {
    EXPECT_EQ(Variants::chosenEncoder(true), "Encoder.mlmodelc");
    EXPECT_EQ(Variants::chosenEncoder(false), "EncoderFp32.mlmodelc");
    EXPECT_EQ(Variants::otherEncoder(true), "EncoderFp32.mlmodelc");
    EXPECT_EQ(Variants::otherEncoder(false), "Encoder.mlmodelc");
    EXPECT_EQ(Variants::encoderLabel(true), "int8");
    EXPECT_EQ(Variants::encoderLabel(false), "fp32");
    EXPECT_EQ(ParakeetLanguageModels<PlainConfig>::chosenEncoder(false), "Encoder.mlmodelc");
    EXPECT_EQ(ParakeetLanguageModels<PlainConfig>::otherEncoder(true), std::nullopt);
    EXPECT_EQ(ParakeetLanguageModels<PlainConfig>::encoderLabel(true), "default");
    EXPECT_EQ(ParakeetLanguageModels<NoFloatConfig>::chosenEncoder(false), "Encoder.mlmodelc");
    EXPECT_EQ(ParakeetLanguageModels<NoFloatConfig>::encoderLabel(false), "fp32");
    EXPECT_EQ(ParakeetLanguageModels<NoFloatConfig>::otherEncoder(false), std::nullopt);
}

// With variants either encoder will do, because a download may have fetched just one of them.
// Without variants the primary one is required, even when the float file is there.
TEST_F(ParakeetLanguageModelsTest, PresenceNeedsOneOfTwoEncoders) {
    const auto folder = local.path() / "parakeet-ja";
    writeSet(folder);
    EXPECT_TRUE(Variants::modelsExist(folder, platform::files::FileSystem::standard()));
    fs::remove_all(folder / "Encoder.mlmodelc");
    EXPECT_TRUE(Variants::modelsExist(folder, platform::files::FileSystem::standard()));
    EXPECT_FALSE(ParakeetLanguageModels<PlainConfig>::modelsExist(folder, platform::files::FileSystem::standard()));
    fs::remove_all(folder / "EncoderFp32.mlmodelc");
    EXPECT_FALSE(Variants::modelsExist(folder, platform::files::FileSystem::standard()));
    // Puts an encoder back, so that the vocabulary is the one thing missing in the last check.
    writeBundle(folder, "Encoder.mlmodelc");
    fs::remove(folder / "vocab.json");
    EXPECT_FALSE(Variants::modelsExist(folder, platform::files::FileSystem::standard()));
}

// Follows one folder through a first download of both encoders, a second call that finds them
// present, and a load.
TEST_F(ParakeetLanguageModelsTest, DownloadsListsAndLoads) {
    const auto folder = home.dataHome() / "Norvox/Models/parakeet-ja";
    // Atomic, so that the handler may count from another thread.
    std::atomic<int> progress = 0;
    ModelSetLoadOptions options;
    options.progressHandler = [&](const DownloadProgress&) { ++progress; };

    EXPECT_EQ(Variants::download(std::nullopt, true, true, false, options), folder);
    EXPECT_TRUE(log.contains("Preparing Parakeet JA models at: " + folder.string()));
    // The hub loads the listed models in list order: the chosen encoder before the other one.
    std::vector<std::string> loaded;
    // The prefix is 15 characters long, so the name starts at index 15 and ends before the next
    // space.
    for (const auto& line : log.messagesContaining("Compiled model "))
        loaded.push_back(line.substr(15, line.find(' ', 15) - 15));
    EXPECT_EQ(loaded, (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoderv2.mlmodelc", "Encoder.mlmodelc",
                                                "EncoderFp32.mlmodelc", "Jointerv2.mlmodelc"}));

    // Remembers the count so far. The second call asks for the float encoder, which the first one
    // fetched as the other encoder, so neither a request nor a progress report may follow.
    const auto requests = hub->requests().size();
    progress = 0;
    log.clear();
    EXPECT_EQ(Variants::download(folder, false, false, false, options), folder);
    EXPECT_TRUE(log.contains("Parakeet JA models already present at: " + folder.string()));
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(hub->requests().size(), requests);

    const auto set = Variants::downloadAndLoad(folder, false);
    EXPECT_EQ(set.encoder->url().filename(), "EncoderFp32.mlmodelc");
    EXPECT_NE(set.joint, nullptr);
    EXPECT_EQ(set.blankId, 3072);
    EXPECT_EQ(set.vocabulary.size(), 2u);
    EXPECT_EQ(set.configuration->computeUnits(), platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log.contains("Loaded preprocessor, encoder (fp32), decoder, and joint"));
    EXPECT_TRUE(log.contains("Successfully loaded Parakeet JA models with 2 tokens"));
    // The joint bundle lies in the folder, but a configuration that does not name it leaves the
    // pointer null.
    EXPECT_EQ(ParakeetLanguageModels<NoJointConfig>::load(folder, true).joint, nullptr);
}

TEST_F(ParakeetLanguageModelsTest, ReadsBothVocabularyForms) {
    const auto folder = home.dataHome() / "Norvox/Models/parakeet-ja";
    writeSet(folder);
    struct Case {
        const char* json;
        std::size_t tokens;
    };
    // `+1` is taken as id 1 and `x` is dropped, which leaves two tokens. An empty array is valid
    // and gives an empty vocabulary.
    for (const auto& c : {Case{R"(["a", "b"])", 2}, Case{R"({"0": "a", "+1": "b", "x": "c"})", 2}, Case{"[]", 0}}) {
        platform::files::writeAtomically(folder / "vocab.json", std::string_view(c.json));
        EXPECT_EQ(Variants::load(folder, true).vocabulary.size(), c.tokens);
    }
    platform::files::writeAtomically(folder / "vocab.json", std::string_view(R"(["a", 1])"));
    EXPECT_EQ(failureOf([&] { Variants::load(folder, true); }),
              "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
    // The repository's copy goes too, so that no download can supply the file and the error must
    // name it.
    fs::remove(folder / "vocab.json");
    fs::remove(repo.path() / "vocab.json");
    EXPECT_EQ(failureOf([&] { Variants::load(folder, true); }),
              "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
}

// The last component of such a path is empty or a dot, so taking the folder's name or parent from
// it as given would go wrong.
TEST_F(ParakeetLanguageModelsTest, AFolderSpelledWithATrailingSeparatorIsTheSameFolder) {
    const auto folder = home.dataHome() / "Norvox/Models/parakeet-ja";
    for (const std::string spelling : {"/", "/.", "//"}) {
        SCOPED_TRACE(spelling);
        const fs::path given = folder.string() + spelling;
        const auto set = Variants::downloadAndLoad(given, true);
        EXPECT_EQ(set.encoder->url(), folder / "Encoder.mlmodelc");
        EXPECT_EQ(set.vocabulary.size(), 2u);
        // The parent of a path that ends in a separator is the folder itself; adding the
        // repository name to that would nest a second folder inside.
        EXPECT_FALSE(fs::exists(folder / "parakeet-ja"));
        // A forced download removes and fills the folder itself.
        platform::files::writeAtomically(folder / "stale.bin", std::string_view("old"));
        Variants::download(given, true, false, true);
        EXPECT_FALSE(fs::exists(folder / "stale.bin"));
        EXPECT_TRUE(Variants::modelsExist(folder, platform::files::FileSystem::standard()));
    }
}

// The hub keeps a repository in a folder of a fixed name, so any other name is refused up front.
TEST_F(ParakeetLanguageModelsTest, RefusesAFolderTheHubDoesNotWorkIn) {
    const auto elsewhere = home.dataHome() / "Norvox/Models/my-models";
    // A complete set lies here, so the refusal can come from the name alone and not from a missing
    // file.
    writeSet(elsewhere);
    // The forced download is the risky one, as it clears the folder: the name has to be checked
    // before the removal.
    for (const auto& run : std::vector<std::function<void()>>{[&] { Variants::download(elsewhere, true, false, true); },
                                                              [&] { Variants::load(elsewhere, true); }}) {
        const auto message = failureOf(run);
        EXPECT_NE(message.find("must be named parakeet-ja"), std::string::npos) << message;
    }
    EXPECT_TRUE(fs::exists(elsewhere / "vocab.json")); // the forced download removed nothing
    EXPECT_TRUE(hub->requests().empty());
}

} // namespace
} // namespace norvox
