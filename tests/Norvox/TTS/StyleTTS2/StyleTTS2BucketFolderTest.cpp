#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "tests/Norvox/TTS/StyleTTS2/StyleTTS2Fixture.hpp"

namespace fs = std::filesystem;

namespace {

using StyleTTS2BucketFolderTest = styletts2test::StyleTTS2HubTest;

} // namespace

// However the repository folder is written, a missing bucket is fetched into that folder and
// not into a "styletts2" folder below it.
TEST_F(StyleTTS2BucketFolderTest, ABucketIsFetchedIntoTheFolderHoweverItIsWritten) {
    const auto bucket = norvox::ModelNames::StyleTTS2::bucketModels(128);
    for (const auto& written : {styleFolder(), styleFolder() / "", styleFolder() / "."}) {
        SCOPED_TRACE(written.string());
        fs::remove_all(styleFolder());
        norvox::StyleTTS2ResourceDownloader::ensureBucket(128, written);
        for (const auto& file : bucket)
            EXPECT_TRUE(fs::exists(styleFolder() / file)) << file;
        EXPECT_FALSE(fs::exists(styleFolder() / "styletts2"));
    }
}
