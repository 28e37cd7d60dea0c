/*
 * Checks the small pieces the speech engines share: compute-unit presets with their two text
 * forms, the error type's messages, creation of the cache root, and the table of engine loggers.
 * The preset, error and logger tests walk tables or rows and compare each entry with literal
 * expectations, so a renamed string or a reordered list shows up here. The cache tests work on
 * real files, and each creates its own temporary home before it asks for the cache folder. No test
 * depends on another having run.
 */
#include "Norvox/TTS/Common/TTSError.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/Common/TtsComputeUnitPreset.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/TempHome.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

using norvox::TtsComputeUnitPreset;
using platform::coreml::MLComputeUnits;

TEST(TtsComputeUnitPreset, CommandLineValuesAreLowerCasedButNeverTrimmed) {
    struct Case {
        const char* text;
        // An empty optional means the text is refused; it is a different outcome from the row
        // "default", which yields a real preset.
        std::optional<TtsComputeUnitPreset> preset;
    };
    // The refused rows show where leniency ends: " cpu" keeps its space and matches nothing,
    // "cpu_only" has an underscore where the accepted form has a hyphen, and an empty text does
    // not fall back to the default preset.
    for (const auto& c : std::vector<Case>{
             {"NEURAL-ENGINE", TtsComputeUnitPreset::allAne},
             {"Neural-Engine", TtsComputeUnitPreset::allAne},
             {"ANE", TtsComputeUnitPreset::allAne},
             {"all-ane", TtsComputeUnitPreset::allAne},
             {"M5", TtsComputeUnitPreset::aneTailGpu},
             {"ANE-TAIL-GPU", TtsComputeUnitPreset::aneTailGpu},
             {"cpu", TtsComputeUnitPreset::cpuOnly},
             {"gpu", TtsComputeUnitPreset::cpuAndGpu},
             {"cpuAndGpu", TtsComputeUnitPreset::cpuAndGpu}, // lower-cased it is the alias "cpuandgpu"
             {"default", TtsComputeUnitPreset::defaultPreset},
             {" cpu", std::nullopt},
             {"cpu_only", std::nullopt},
             {"all", std::nullopt},
             {"", std::nullopt},
         }) {
        // The quotes in the failure message make a leading space or an empty text visible.
        EXPECT_EQ(norvox::ttsComputeUnitPresetFromCliValue(c.text), c.preset) << '"' << c.text << '"';
    }
}

TEST(TtsComputeUnitPreset, RawValuesMatchExactlyAndUniformUnitsOnlyForOneSettingPresets) {
    struct Case {
        TtsComputeUnitPreset preset;
        const char* raw;
        const char* cli;
        // Empty for a preset that cannot be expressed as one compute-unit setting, which holds for
        // the default preset and for aneTailGpu.
        std::optional<MLComputeUnits> units;
    };
    // Rows must stand in the order of allTtsComputeUnitPresets, because the loop pairs the two
    // lists by index.
    const std::vector<Case> table{
        {TtsComputeUnitPreset::defaultPreset, "default", "default", std::nullopt},
        {TtsComputeUnitPreset::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
        {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // Fatal on purpose: the loop indexes the preset list up to table.size(), so a shorter list
    // would be read past its end. A newly added preset also stops here until it has a row.
    ASSERT_EQ(norvox::allTtsComputeUnitPresets.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& c = table[i];
        EXPECT_EQ(norvox::allTtsComputeUnitPresets[i], c.preset);
        EXPECT_EQ(norvox::rawValue(c.preset), c.raw);
        EXPECT_EQ(norvox::cliValue(c.preset), c.cli);
        EXPECT_EQ(norvox::uniformUnits(c.preset), c.units) << c.raw;
        // Both text forms must lead back to the preset that produced them, so neither conversion
        // can change alone.
        EXPECT_EQ(norvox::ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
        EXPECT_EQ(norvox::ttsComputeUnitPresetFromCliValue(c.cli), c.preset);
    }
    // Raw values are compared as they stand: "CPUONLY" fails on case, "cpuOnly " on its trailing
    // space, and "all-ane" because it is the command-line form of "allAne".
    for (const char* notRaw : {"cpu-and-gpu", "all-ane", "CPUONLY", "cpuOnly "}) {
        EXPECT_EQ(norvox::ttsComputeUnitPresetFromRawValue(notRaw), std::nullopt) << notRaw;
    }
}

TEST(TTSError, DescriptionsCarryTheirPayload) {
    using norvox::TTSError;
    struct Case {
        TTSError error;
        TTSError::Case errorCase;
        const char* description;
    };
    // The row with an empty payload keeps the prefix and its trailing space, so no placeholder is
    // put in for a missing reason.
    for (const auto& c : std::vector<Case>{
             {TTSError::downloadFailed("x"), TTSError::Case::downloadFailed, "Download failed: x"},
             {TTSError::downloadFailed(""), TTSError::Case::downloadFailed, "Download failed: "},
             {TTSError::corruptedModel("x"), TTSError::Case::corruptedModel, "Model x is corrupted"},
             {TTSError::modelNotFound("x"), TTSError::Case::modelNotFound, "Model x not found"},
             {TTSError::processingFailed("x"), TTSError::Case::processingFailed, "Processing failed: x"},
         }) {
        // Both sides are C strings; EXPECT_EQ would compare their addresses instead of their text.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
    }
}

TEST(TtsCacheDirectory, MakesTheRootBelowHomeOrTakesWhateverStandsThere) {
    testsupport::TempHome home;
    const auto root = home.path() / ".cache" / "norvox";

    // Removing the parent as well forces ensure() to create two levels, .cache and then norvox.
    std::filesystem::remove_all(home.path() / ".cache");
    EXPECT_EQ(norvox::TtsCacheDirectory::ensure(platform::files::FileSystem::standard()), root);
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(norvox::TtsCacheDirectory::ensure(platform::files::FileSystem::standard()),
              root); // an existing folder is fine

    std::filesystem::remove_all(root);
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before ensure() looks at it.
    std::ofstream(root) << "not a folder";
    EXPECT_EQ(norvox::TtsCacheDirectory::ensure(platform::files::FileSystem::standard()), root);
    // The returned path is therefore no proof of a usable folder: the file is left in place, and a
    // caller would only notice on writing below it.
    EXPECT_TRUE(std::filesystem::is_regular_file(root));
}

TEST(TtsCacheDirectory, AFileStandingAsTheCacheFolderFailsWithTheFileSystemsError) {
    testsupport::TempHome home;
    std::filesystem::remove_all(home.path() / ".cache");
    // Here the parent is the file, one level higher than in the test above, so the root cannot be
    // created and the system reports ENOTDIR.
    std::ofstream(home.path() / ".cache") << "in the way";
    try {
        norvox::TtsCacheDirectory::ensure(platform::files::FileSystem::standard());
        FAIL() << "made the root below a file";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::ErrorDomain::posix);
        EXPECT_EQ(error.code(), ENOTDIR);
    }
}

TEST(TtsEngineLoggers, SeventeenRowsWithTheSynthesisSubsystemOnlyForTwo) {
    namespace loggers = norvox::TtsEngineLoggers;
    const auto rows = loggers::rows();
    ASSERT_EQ(rows.size(), 17u);
    // Sets drop duplicates, so comparing the size of types with the number of rows exposes a type
    // listed twice.
    std::set<std::string_view> types, ownSubsystem;
    for (const auto& row : rows) {
        types.insert(row.type);
        EXPECT_EQ(row.category, row.type);
        // A row without a subsystem uses the application's default one, as the KokoroAneModelStore
        // logger shows further down.
        if (row.subsystem) {
            EXPECT_EQ(*row.subsystem, "com.norvox.tts");
            ownSubsystem.insert(row.type);
        }
    }
    EXPECT_EQ(types.size(), rows.size()) << "a type listed twice";
    EXPECT_EQ(ownSubsystem, (std::set<std::string_view>{"MultilingualG2PModel", "PocketTtsModelStore"}));
    const auto store = loggers::loggerFor("KokoroAneModelStore");
    EXPECT_EQ(store.subsystem(), norvox::AppLogger::defaultSubsystem());
    EXPECT_EQ(store.category(), "KokoroAneModelStore");
    EXPECT_EQ(loggers::loggerFor("MultilingualG2PModel").subsystem(), "com.norvox.tts");
    EXPECT_THROW(loggers::loggerFor("G2PModel"), std::invalid_argument); // the front end's own, not an engine's
}
