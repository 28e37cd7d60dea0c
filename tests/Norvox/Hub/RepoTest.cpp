#include "Norvox/Hub/Repo.hpp"

#include "Norvox/Hub/RevisionPin.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

using norvox::Repo;

TEST(RepoTest, CasesRoundTripThroughTheirRawValues) {
    ASSERT_EQ(norvox::allRepos.size(), 49u);
    EXPECT_EQ(norvox::allRepos[3], Repo::parakeetV3);
    EXPECT_EQ(norvox::allRepos.back(), Repo::chatterboxNano);
    for (Repo repo : norvox::allRepos) {
        EXPECT_EQ(norvox::repoFromRawValue(norvox::rawValue(repo)), repo) << norvox::rawValue(repo);
        EXPECT_TRUE(norvox::rawValue(repo).starts_with("Norvale/"));
    }
    EXPECT_EQ(norvox::repoFromRawValue("Norvale/kokoro-82m-coreml/ANE-zh"), Repo::kokoroAneZh);
    EXPECT_EQ(norvox::repoFromRawValue("Norvale/kokoro-82m-coreml"), Repo::kokoro);
    for (const char* text :
         {"kokoro-82m-coreml/ANE-zh", "Norvale/kokoro-82m-coreml/ane-zh", "Norvale/ls-eend-coreml", ""}) {
        EXPECT_FALSE(norvox::repoFromRawValue(text)) << text;
    }
}

TEST(RepoTest, DerivedTexts) {
    struct Case {
        Repo repo;
        const char* remotePath;
        std::optional<std::string> subPath;
        const char* folderName;
    };
    const Case cases[] = {
        {Repo::parakeetV3, "Norvale/parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3"},
        {Repo::parakeetCtc110m, "Norvale/parakeet-ctc-110m-coreml", std::nullopt, "parakeet-ctc-110m-coreml"},
        {Repo::nemotronStreaming560, "Norvale/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms",
         "nemotron-streaming/560ms"},
        {Repo::nemotronMultilingual, "Norvale/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt,
         "nemotron-multilingual"},
        {Repo::kokoro, "Norvale/kokoro-82m-coreml", std::nullopt, "kokoro"},
        {Repo::kokoroAne, "Norvale/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
        {Repo::lseendCallHome, "Norvale/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
        {Repo::styletts2, "Norvale/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
        {Repo::kesrS1Forms, "Norvale/kesr-s1-forms-coreml", std::nullopt, "kesr-s1-forms"},
        {Repo::chatterboxNano, "Norvale/chatterbox-nano-coreml", std::nullopt, "chatterbox-nano"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(norvox::remotePath(c.repo), c.remotePath);
        EXPECT_EQ(norvox::subPath(c.repo), c.subPath) << c.remotePath;
        EXPECT_EQ(norvox::folderName(c.repo), c.folderName);
    }
    EXPECT_EQ(norvox::name(Repo::nemotronStreaming560), "nemotron-speech-streaming-en-0.6b-coreml/560ms");
}

TEST(RepoTest, OnlyTheDiarizerIsPinnedAndOnlyWhenTheBuildSaysTo) {
    const std::string_view commit = NORVOX_TEST_DIARIZER_COMMIT;
    EXPECT_EQ(norvox::revision(Repo::diarizer), commit.empty() ? "main" : commit);
    for (Repo repo : norvox::allRepos) {
        if (repo != Repo::diarizer) {
            EXPECT_EQ(norvox::revision(repo), "main");
        }
    }
}

TEST(RepoTest, AnUnpinnedRepositoryFollowsMainAndSaysSoOnce) {
    testsupport::LogCapture log;
    const norvox::RevisionPin unpinned("Norvale/speaker-diarization-coreml", "");
    EXPECT_FALSE(unpinned.pinned());
    EXPECT_EQ(unpinned.revision(), "main");
    EXPECT_EQ(unpinned.revision(), "main");
    EXPECT_EQ(log.messagesContaining("Norvale/speaker-diarization-coreml is not pinned to a commit").size(), 1u);

    log.clear();
    const norvox::RevisionPin pinned("Norvale/speaker-diarization-coreml", "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(pinned.revision(), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_TRUE(log.entries().empty());
}
