// Writes the seed corpora of the fuzz targets with the tests' own fixture writers, one folder
// per target below the folder named on the command line:
//   fuzz_seeds <folder>
#include "ParlixShell/Media/Helper/NowPlayingHelper.hpp"
#include "ParlixShell/Sealed/HistoryRecord.hpp"
#include "ParlixShell/Sealed/InternetDate.hpp"
#include "platform/core/Files.hpp"
#include "platform/net/HttpDate.hpp"
#include "platform/net/Session.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

void audioFiles(const fs::path& folder) {
    using testsupport::audio::FileKind;
    using testsupport::audio::sine;
    testsupport::audio::writeAudioFile(folder / "mono-16k.wav", 16000, {sine(440, 16000, 800)}, FileKind::wavFloat);
    testsupport::audio::writeAudioFile(folder / "stereo-44k.wav", 44100, {sine(440, 44100, 441), sine(880, 44100, 441)},
                                       FileKind::wavPcm16);
    testsupport::audio::writeAudioFile(folder / "mono-48k.flac", 48000, {sine(1000, 48000, 960)}, FileKind::flacPcm16);
}

void httpDates(const fs::path& folder) {
    platform::files::writeAtomically(folder / "date", platform::net::formatHttpDate(std::chrono::system_clock::now()));
    platform::files::writeAtomically(folder / "seconds", "120");
    platform::files::writeAtomically(folder / "link", "<https://hub.example/x?cursor=2>; rel=\"next\"");
}

// A page of the fake hub's tree endpoint for a folder with a file, a large file and a sub-folder.
void treeListings(const fs::path& folder) {
    testsupport::TempDir repo;
    fs::create_directories(repo / "sub");
    platform::files::writeAtomically(repo / "config.json", "{}");
    platform::files::writeAtomically(repo / "sub" / "weights.bin", std::string(2048, 'w'));
    testsupport::FakeHub hub;
    hub.addRepository("Norvale/seed", repo.path());
    platform::net::Request request(*platform::net::Url::parse(hub.baseUrl() + "/api/models/Norvale/seed/tree/main"));
    const auto page = platform::net::Session().data(request);
    platform::files::writeAtomically(folder / "root", std::string(page.body.begin(), page.body.end()));
}

void modelBundles(const fs::path& folder) {
    const auto manifest = testsupport::FakeModel("identity")
                              .input("x", "float32", {1, 3})
                              .output("y", "float16", {1, 3})
                              .metadata(R"({"author": "seed"})")
                              .manifest();
    platform::files::writeAtomically(folder / "identity", manifest);
}

void tdtVocabularies(const fs::path& folder) {
    testsupport::tdt::TdtBundleSpec spec;
    spec.blankId = 16;
    spec.pieces = {{3, "<unk>"}, {4, "\xE2\x96\x81hello"}};
    testsupport::tdt::writeVocabulary(folder / "array.json", spec);
    spec.vocabularyAsObject = true;
    testsupport::tdt::writeVocabulary(folder / "object.json", spec);
}

void historyRecords(const fs::path& folder) {
    parlix::HistoryRecord record;
    record.id = platform::Uuid::random();
    record.text = "Привет, мир";
    record.raw = "привет мир";
    record.seconds = 2.5;
    record.app = "org.gnome.TextEditor";
    record.at = std::chrono::system_clock::now();
    record.resultNoteID = platform::Uuid::random();
    platform::files::writeAtomically(folder / "record", record.encoded().value_or("{}"));
    platform::files::writeAtomically(folder / "date", parlix::InternetDate::format(record.at));
}

void nowPlayingLines(const fs::path& folder) {
    platform::files::writeAtomically(folder / "playing",
                                     parlix::NowPlayingHelper::line(platform::media::NowPlayingReading{
                                         .playing = true, .hasItem = true, .owner = "org.mpris.MediaPlayer2.seed"}));
    platform::files::writeAtomically(folder / "unknown", parlix::NowPlayingHelper::line(std::nullopt));
}

void kokoroVoicePacks(const fs::path& folder) {
    testsupport::kokoro::writeVoicePackJson(folder / "pack.json");
    testsupport::kokoro::writeVoicePackJson(folder / "row-short.json", {.rowShort = true});
}

void kokoroNativeSources(const fs::path& folder) {
    platform::files::writeAtomically(folder / "native-source.json", testsupport::kokoro::nativeSourceJson());
}

void kokoroVocabularies(const fs::path& folder) { testsupport::kokoro::writeVocab(folder / "vocab.json"); }

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds <folder>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const std::pair<const char*, void (*)(const fs::path&)> writers[] = {
        {"audio_file", audioFiles},
        {"http_date", httpDates},
        {"tree_listing", treeListings},
        {"model_bundle", modelBundles},
        {"tdt_vocabulary", tdtVocabularies},
        {"history_record", historyRecords},
        {"now_playing_line", nowPlayingLines},
        {"kokoro_voice_pack", kokoroVoicePacks},
        {"kokoro_vocab", kokoroVocabularies},
        {"kokoro_native_source", kokoroNativeSources},
    };
    for (const auto& [name, write] : writers) {
        fs::create_directories(root / name);
        write(root / name);
    }
    return 0;
}
