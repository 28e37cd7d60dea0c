#include "Norvox/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/SafetensorsBytes.hpp"

#include <gtest/gtest.h>

using norvox::PocketTtsResourceDownloader::shouldSkipAsset;
using testsupport::failureOf;

TEST(PocketTtsResourceDownloader, PackDownloadsSkipWhatThePlacementDoesNotUse) {
    const std::set<std::string> gpu{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                                    "mimi_decoder.mlmodelc", "constants_bin"};
    struct Case {
        const char* path;
        bool skipped;
    };
    const std::vector<Case> table{
        {"v2.1/english/cond_prefill_ane.mlmodelc/coremldata.bin", true},
        {"v2.1/english/cond_prefill.mlmodelc/weights/weight.bin", false},
        {"v2.1/english/flowlm_stepv2.mlmodelc/model.mil", true},
        {"v2.1/english/mimi_encoderv3.mlmodelc/coremldata.bin", true},
        {"v2.1/english/constants_bin/tokenizer.model", false},
        {"v2.1/english/constants_bin/alba.safetensors", false},
        {"v2.1/english/constants/bos_emb.bin", true},
        {"v2.1/english/cond_prefill.mlmodelc/constants/x.bin", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english/.DS_Store", true},
        {"v2.1/english/flowlm.mlpackage", true},
        {"v2.1/english/flowlm.mlpackage/Data/model.mlmodel", true},
        {"v2.1//english/constants_bin/bos_before_voice.bin", false},
        {"README.md", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(shouldSkipAsset(row.path, gpu), row.skipped) << row.path;
}

namespace {

namespace downloader = norvox::PocketTtsResourceDownloader;
namespace fs = std::filesystem;

// A hub serving the PocketTTS repository with the voices "myvoice" and "émilie" in the english pack.
class PocketTtsVoiceDownloads : public hubtest::HubTest {
protected:
    void SetUp() override {
        for (const char* name : {"myvoice", "\xc3\xa9milie"})
            writeRepoFile(std::string("v2.1/english/constants_bin/") + name + ".safetensors",
                          std::string(voiceBytes.begin(), voiceBytes.end()));
        startHub();
        hub->addRepository("Norvale/pocket-tts-coreml", repo.path());
        fs::create_directories(root() / "constants_bin");
    }
    fs::path root() const { return home.path() / "Models/pocket-tts/v2.1/english"; }
    const std::vector<std::uint8_t> voiceBytes = testsupport::SafetensorsBytes::voice({0, 1, 2, 3, 4, 5}, 1).bytes();
    norvox::PocketTtsVoiceData voice(const std::string& name) const {
        return downloader::ensureVoice(name, norvox::PocketTtsLanguage::english, root());
    }
};

} // namespace

TEST_F(PocketTtsVoiceDownloads, FetchesAMissingVoiceOnceByItsCleanedName) {
    EXPECT_EQ(voice("my-voice").cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(hub->requestsContaining("/resolve/main/v2.1/english/constants_bin/myvoice.safetensors").size(), 1u);
    EXPECT_TRUE(fs::exists(root() / "constants_bin/myvoice.safetensors"));
    EXPECT_TRUE(log.contains("Downloading voice 'myvoice' for english from HuggingFace (myvoice.safetensors)..."));
    EXPECT_TRUE(log.contains("Downloaded voice 'myvoice' (" + std::to_string(voiceBytes.size() / 1024) + " KB)"));

    const auto before = hub->requests().size();
    EXPECT_TRUE(voice("myvoice").cacheSnapshot);
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { voice("---"); }), "Processing failed: Invalid voice name: ---");
    EXPECT_EQ(hub->requests().size(), before);

    // Letters outside ASCII stay in the name and go out percent-encoded.
    EXPECT_TRUE(voice("\xc3\xa9milie!").cacheSnapshot);
    EXPECT_EQ(hub->requestsContaining("/constants_bin/%C3%A9milie.safetensors").size(), 1u);
}

TEST_F(PocketTtsVoiceDownloads, OfflineSendsNothingAndAFailedFetchLeavesNoFile) {
    norvox::ModelHub::setOfflineMode(true);
    const auto offline = testsupport::thrown<norvox::DownloadError>([&] { voice("myvoice"); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->errorCase(), norvox::DownloadError::Case::networkDisabled);
    EXPECT_TRUE(hub->requests().empty());
    norvox::ModelHub::setOfflineMode(false);

    EXPECT_ANY_THROW(voice("marius"));
    EXPECT_EQ(hub->requestsContaining("/constants_bin/marius.safetensors").size(), 1u);
    EXPECT_FALSE(fs::exists(root() / "constants_bin/marius.safetensors"));
}
