/*
 * Exercises the in-memory and the disk-backed sample sources. The factory converts audio to the
 * requested rate, writes it as raw floats to a temporary file and hands back a source that reads
 * it through a mapping. The tests follow that file through its life: its name and mode, its size,
 * its removal by cleanup(), and its absence after a failed conversion. TempHome supplies the
 * folder that is inspected, while the log and stderr captures hold the messages that failures
 * produce.
 */
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "Norvox/Foundation/Audio/AudioSourceError.hpp"
#include "Norvox/Foundation/Audio/AudioSourceFactory.hpp"
#include "platform/audio/AudioError.hpp"
#include "platform/audio/MemoryAudioReader.hpp"

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/StderrCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <regex>
#include <sys/stat.h>

using namespace norvox;
namespace fs = std::filesystem;

namespace {

// The listing is not recursive and its order is unspecified, so callers rely on the count or on a
// lone entry.
std::vector<fs::path> temporaryFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    return files;
}

// Other exception types pass through and fail the test. When nothing is thrown, the failure is
// recorded without stopping and the empty result makes the caller's message check fail too.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const AudioSourceError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no AudioSourceError";
    return {};
}

} // namespace

TEST(AudioSampleSourceTest, CopiesFollowTheClampingRules) {
    std::vector<float> samples(20);
    std::iota(samples.begin(), samples.end(), 1.0f);
    const ArrayAudioSampleSource source(samples);
    const ArrayAudioSampleSource empty({});
    struct Case {
        // A reference, so the sources must outlive the table; it also lets the cases call
        // copySamples through the base class.
        const AudioSampleSource& source;
        std::int64_t offset, count;
        std::vector<float> expectedPrefix; // then the sentinel everywhere else
    };
    // A negative offset moves to 0 without shortening the count: offset -5 with count 10 copies
    // samples 1 to 10. The end does shorten it: offset 17 leaves three of 20.
    const Case cases[] = {
        {source, -5, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {source, 17, 10, {18, 19, 20}},
        {source, 20, 5, {}},
        {source, 25, 5, {}},
        {source, 3, 0, {}},
        {source, 3, -2, {}},
        {empty, 0, 5, {}},
    };
    for (const auto& c : cases) {
        // Twelve slots exceed the largest count of 10, so writing too much would overwrite a
        // sentinel and show up.
        std::vector<float> destination(12, -1.0f);
        c.source.copySamples(destination.data(), c.offset, c.count);
        auto expected = c.expectedPrefix;
        expected.resize(12, -1.0f);
        EXPECT_EQ(destination, expected) << "offset " << c.offset << " count " << c.count;
    }
    EXPECT_EQ(source.sampleCount(), 20);
}

TEST(AudioSampleSourceTest, ALongStereoFileIsStreamedToAPrivateTemporaryFile) {
    testsupport::TempHome home;
    testsupport::LogCapture log;
    const auto tone = testsupport::audio::sine(1000, 44100, 3 * 44100);
    testsupport::audio::writeAudioFile(home.path() / "talk.wav", 44100, {tone, tone});

    auto made = AudioSourceFactory(platform::files::FileSystem::standard())
                    .makeDiskBackedSource(home.path() / "talk.wav", 16000);
    const auto& source = made.source;
    // Three seconds at any rate make 48,000 samples at 16 kHz; the margin of 16 samples, one
    // millisecond, allows for resampler edges.
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 48000, 16);
    EXPECT_GE(made.loadDuration, 0);

    const auto files = temporaryFiles(home.tmp());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], source.fileURL());
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex("norvox-streaming-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.raw")));
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    // Owner read and write only, since the file holds the user's audio in a temporary folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Four bytes per sample: one mono 32-bit float without any header.
    EXPECT_EQ(info.st_size, source.sampleCount() * 4);

    std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(samples.data(), 0, source.sampleCount());
    // One second from the middle, 8000 to 24000, avoids the resampler's start and end.
    EXPECT_EQ(testsupport::audio::peakFrequency({samples.begin() + 8000, samples.begin() + 24000}, 16000, 50), 1000);

    EXPECT_TRUE(log.contains("Streaming conversion 44100.0Hz\u00d72ch \u2192 16000.0Hz\u00d71ch"));
    EXPECT_TRUE(log.contains("Streaming audio total samples=" + std::to_string(source.sampleCount())));
    EXPECT_TRUE(log.contains("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes"));

    // Copies refer to the same file, so the second cleanup finds it already removed and must not
    // throw.
    const auto copy = source;
    source.cleanup();
    EXPECT_TRUE(temporaryFiles(home.tmp()).empty());
    EXPECT_NO_THROW(copy.cleanup());
    std::vector<float> again(samples.size());
    copy.copySamples(again.data(), 0, copy.sampleCount());
    EXPECT_EQ(again, samples); // the mapping outlives the file
}

TEST(AudioSampleSourceTest, AnEmptyFileGivesAnEmptySource) {
    testsupport::TempHome home;
    testsupport::audio::writeAudioFile(home.path() / "empty.wav", 16000, {{}});
    auto made = AudioSourceFactory(platform::files::FileSystem::standard())
                    .makeDiskBackedSource(home.path() / "empty.wav", 16000);
    // POSIX mmap rejects a length of zero, which makes an empty file an edge case. The file still
    // exists until cleanup, and copying from it leaves the destination alone.
    EXPECT_EQ(made.source.sampleCount(), 0);
    EXPECT_EQ(fs::file_size(made.source.fileURL()), 0u);
    float sentinel = 5;
    made.source.copySamples(&sentinel, 0, 1);
    EXPECT_EQ(sentinel, 5);
    made.source.cleanup();
}

TEST(AudioSampleSourceTest, FailuresAreReportedAndLeaveNoTemporaryFile) {
    testsupport::TempHome home;
    testsupport::LogCapture log;
    testsupport::StderrCapture console; // the error lines are mirrored there
    const AudioSourceFactory factory(platform::files::FileSystem::standard());
    const std::string prefix = "Processing failed: Streaming audio source creation failed: ";

    auto missing = failureOf([&] { factory.makeDiskBackedSource(home.path() / "missing.wav", 16000); });
    // rfind with position 0 tests just the start of the string, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(missing.rfind(prefix, 0), 0u) << missing;
    EXPECT_NE(missing.find("missing.wav"), std::string::npos);
    // The log carries the message without its leading "Processing failed: ".
    EXPECT_TRUE(log.contains(missing.substr(std::string("Processing failed: ").size())));

    // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
    // factory opens the file.
    std::ofstream(home.path() / "noise.bin") << std::string(4096, 'x');
    EXPECT_EQ(failureOf([&] { factory.makeDiskBackedSource(home.path() / "noise.bin", 16000); }).rfind(prefix, 0), 0u);

    using platform::audio::MemoryAudioReader;
    // The fault lies at 40,000 of 96,000 samples, so reading breaks off midway, when a partly
    // written temporary file has to be removed.
    auto fault = MemoryAudioReader::Fault{
        40000, platform::audio::audioError(platform::audio::AudioErrorCode::readFailed, "disk gone")};
    platform::audio::AudioFile failing(std::make_unique<MemoryAudioReader>(
        48000, std::vector<std::vector<float>>{std::vector<float>(96000, 0.25f)}, fault));
    EXPECT_EQ(failureOf([&] { factory.makeDiskBackedSource(failing, 16000); }),
              "Processing failed: Failed while reading audio: disk gone");
    EXPECT_TRUE(log.contains("Streaming conversion failed before file mapping: Processing failed: Failed while "
                             "reading audio: disk gone"));
    // Checked before TMPDIR is redirected below, so it covers the three failures above.
    EXPECT_TRUE(temporaryFiles(home.tmp()).empty());

    // A temporary folder that is a file: the buffer cannot be created.
    testsupport::audio::writeAudioFile(home.path() / "ok.wav", 16000, {std::vector<float>(100)});
    std::ofstream(home.path() / "not-a-folder") << "x";
    // Set after ok.wav is written, and in force until the test ends. The input is valid, so the
    // folder is the one thing that can fail.
    platform::Environment::ScopedOverride tmp("TMPDIR", (home.path() / "not-a-folder").string());
    const auto noFolder = failureOf([&] { factory.makeDiskBackedSource(home.path() / "ok.wav", 16000); });
    EXPECT_EQ(noFolder.rfind("Processing failed: Failed to create temporary audio buffer at " +
                                 (home.path() / "not-a-folder").string() + "/norvox-streaming-",
                             0),
              0u)
        << noFolder;
}
