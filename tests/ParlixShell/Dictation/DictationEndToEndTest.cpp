/*
 * Drives a dictation from the mouse button to the pasted text, with the real recognition engines
 * and whisper runtime and with fakes around them. The base fixture writes a tiny model and a
 * two-second recording, builds the engines, hands them to the rig and starts the application.
 * dictate() then presses, feeds the samples and stops, and expectDelivered() checks history,
 * clipboard, drafts and phase. Work waits on manual queues, so a test has to drain or advance the
 * rig before it looks at a result. The second fixture starts without a model and covers fetching
 * one, being offline and a model chosen earlier.
 */
#include "ParlixShell/Engines/Parakeet.hpp"
#include "ParlixShell/Engines/RecognitionEngines.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/core/Files.hpp"
#include "platform/input/InputEvent.hpp"
#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/whisper/RuntimeWhisperEngine.hpp"
#include "tests/ParlixShell/DictationRig.hpp"
#include "tests/ParlixShell/FakeParakeetBackend.hpp"
#include "tests/ParlixShell/WhisperHub.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace parlix;
using platform::input::EventType;

namespace {

// The whole road on the real island and the real whisper runtime: the trigger's mouse button,
// a capture fed from a WAV file, a tiny whisper model (Parakeet's models are not installed, so
// whisper recognises), the fake focused field and clipboard, and the fake island page.
class DictationEndToEndTest : public ::testing::Test {
protected:
    // The model and the recording have to exist before startWith, which builds the engines on the
    // model's path and starts the application.
    void SetUp() override {
        platform::files::createDirectories(modelFile.parent_path());
        writeModel(modelFile);
        writeRecording();
        startWith(modelFile);
    }
    // The engines, noting how many drafts are sealed when each recognition starts.
    struct SealCounting final : Recognizer {
        explicit SealCounting(DictationEndToEndTest& test) : test(test) {}
        std::string recognise(std::vector<float> samples, const RecognitionRequest& request) override {
            // Counted before the call is passed on, so the number shows whether the audio was
            // already sealed as a draft when recognition began. If recognition then fails, that
            // draft is what keeps the recording.
            test.sealedBeforeRecognition.push_back(test.rig.home.drafts.pending().size());
            return test.engines->recognise(std::move(samples), request);
        }
        std::optional<std::string> failureCause() override { return test.engines->failureCause(); }
        DictationEndToEndTest& test;
    };
    static void writeModel(const std::filesystem::path& file) {
        testsupport::TinyWhisperConfig config;
        config.wordEmbeddingScale = 2.0f;
        testsupport::TinyWhisperModel(config).write(file);
    }
    // The engines over the real whisper runtime with `firstModel` as the shipped model, a
    // missing model fetched on the rig's background queue, then the application's start.
    void startWith(const std::filesystem::path& firstModel, platform::dispatch::Queue* fetchQueue = nullptr) {
        // Parakeet gets a fake backend and a queue of its own that no test here drains, so whisper
        // does the recognising.
        Parakeet::Dependencies p;
        p.backend = parakeetBackend;
        p.tasks = &parakeetTasks;
        parakeet = std::make_shared<Parakeet>(std::move(p));
        RecognitionEngines::Dependencies d{.settings = rig.home.settings,
                                           .i18n = rig.home.i18n,
                                           .parakeet = parakeet,
                                           .firstModel = firstModel,
                                           .mainQueue = &rig.queue,
                                           .translator = nullptr,
                                           .fetchQueue = fetchQueue ? fetchQueue : &rig.background};
        d.whisper.engine = std::make_shared<platform::whisper::RuntimeWhisperEngine>();
        // Nothing here creates this folder, so no model can be found in the application bundle.
        d.whisper.bundle = AppBundle{rig.home.path() / "nowhere", std::nullopt};
        d.whisper.activeProcessors = 3;
        d.log = [this](std::string_view line) { rig.journal->add("log: " + std::string(line)); };
        engines = RecognitionEngines::create(std::move(d));
        // Both must be set before rig.start(). The wrapper forwards to `engines`, which is
        // therefore created first.
        rig.recognizerInUse = std::make_shared<SealCounting>(*this);
        rig.enginesInUse = engines.get();
        rig.start();
    }
    void TearDown() override {
        // The application goes first because the rig holds the engines through a raw pointer. Left
        // to the destructors, the order would be the reverse: `rig` is declared first and
        // destroyed last, after `engines`.
        rig.app.reset();
        engines.reset();
    }

    // Two seconds of noise loud enough to be speech, as a float WAV file, read back as the
    // capture will deliver it.
    void writeRecording() {
        // The fixed seed gives the same noise on each run, so the recogniser sees the same input.
        std::mt19937 random(7);
        std::normal_distribution<float> normal(0.0f, 0.3f);
        // 32000 samples at 16000 Hz make the 2.0 seconds that expectDelivered() looks for in the
        // history record.
        std::vector<float> samples(32000);
        for (auto& sample : samples)
            sample = normal(random);
        testsupport::audio::writeAudioFile(wavFile, 16000, {samples});
        platform::audio::AudioFile file(wavFile);
        auto buffer =
            platform::audio::PCMBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
        file.read(*buffer, static_cast<std::uint32_t>(file.length()));
        const float* channel = buffer->floatChannelData()[0];
        // Copies the samples out, since `channel` points into a buffer that ends with this
        // function.
        recording.assign(channel, channel + buffer->frameLength());
    }

    void press() { rig.fakeEvents.emit({.type = EventType::otherMouseDown, .buttonNumber = 4}); }
    void release() { rig.fakeEvents.emit({.type = EventType::otherMouseUp, .buttonNumber = 4}); }
    // The whole line has to match; a part of it is not enough.
    bool logged(const std::string& line) {
        auto lines = rig.logLines();
        return std::ranges::find(lines, line) != lines.end();
    }
    std::string clipboard() {
        auto found = rig.pasteboard.contents().find(platform::pasteboard::plainTextType);
        return found == rig.pasteboard.contents().end() ? "" : found->second;
    }
    // Records the WAV under the mode: "both" a click to start and one to stop, "hold" one held
    // press, "toggle" two presses with their releases in between.
    void dictate(const std::string& mode) {
        rig.home.settings.set("record_mode", mode);
        press();
        // Lets the recorder open before any audio is fed.
        rig.drain();
        if (mode != "hold") {
            // The clock is not advanced between press and release, which makes this a click and
            // leaves the recording running.
            release();
            rig.drain();
        }
        rig.feed(recording);
        // In hold mode the button stays down for a full second, so the release below ends the
        // recording. The other modes need a second press for that.
        rig.advance(mode == "hold" ? 1.0 : 0.1);
        if (mode != "hold") press();
        release();
        rig.drain();
    }
    // The delivered dictation: its record, its text at the field (pasted) and no draft left.
    // The hints the page was given since the last call, in order.
    std::vector<std::string> hints() {
        // Taking the scripts also empties the rig's list, so a second call returns only newer
        // hints. A script "window.setHint && setHint('Hi')" is returned as "setHint('Hi')", and
        // calls that clear the hint are left out.
        std::vector<std::string> shown;
        for (const auto& script : rig.takeScripts()) {
            const std::string call = "window.setHint && ";
            if (script.starts_with(call + "setHint('") && script != call + "setHint('')")
                shown.push_back(script.substr(call.size()));
        }
        return shown;
    }
    // Expects exactly one dictation since the counters and the history were last cleared; `mode`
    // only labels failures. A failed ASSERT leaves this helper but not the test that called it.
    void expectDelivered(const char* mode) {
        // One entry means one recognition, and its value 1 means one draft was sealed by then.
        ASSERT_EQ(sealedBeforeRecognition, std::vector<std::size_t>{1}) << mode;
        auto records = rig.home.history.records();
        ASSERT_EQ(records.size(), 1u) << mode;
        EXPECT_FALSE(records[0].text.empty()) << mode;
        EXPECT_EQ(records[0].status, HistoryRecord::Status::saved);
        EXPECT_EQ(records[0].seconds, 2.0);
        // The paste went through the clipboard, after the space the field's context asks for.
        EXPECT_TRUE(clipboard().ends_with(records[0].text)) << mode;
        EXPECT_EQ(rig.keys.pastes, 1);
        EXPECT_TRUE(rig.home.drafts.pending().empty());
        EXPECT_EQ(rig.island->capture().phase(), CapturePhase::idle);
    }

    // Must stay the first member: the paths and the Parakeet queue below are initialised from its
    // home folder and clock.
    testsupport::DictationRig rig;
    std::filesystem::path modelFile = rig.home.path() / "Resources" / "ggml-tiny-q5_1.bin";
    std::filesystem::path wavFile = rig.home.path() / "recording.wav";
    std::vector<float> recording;
    std::shared_ptr<testsupport::FakeParakeetBackend> parakeetBackend =
        std::make_shared<testsupport::FakeParakeetBackend>();
    platform::dispatch::ManualQueue parakeetTasks{rig.clock};
    std::shared_ptr<Parakeet> parakeet;
    std::shared_ptr<RecognitionEngines> engines;
    std::vector<std::size_t> sealedBeforeRecognition;
};

} // namespace

TEST_F(DictationEndToEndTest, EveryRecordingModeDeliversToTheField) {
    for (const char* mode : {"both", "hold", "toggle"}) {
        dictate(mode);
        expectDelivered(mode);
        auto lines = rig.logLines();
        EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
            return line.starts_with("parakeet не готов (") && line.ends_with(") — распознаёт whisper");
        })) << mode;
        // The next mode starts from an empty history.
        for (const auto& record : rig.home.history.records())
            rig.home.history.store().remove(record.id);
        // Without these resets the next mode would find two recognitions and two pastes where
        // expectDelivered() wants one of each.
        sealedBeforeRecognition.clear();
        rig.keys.pastes = 0;
    }
}

TEST_F(DictationEndToEndTest, WithoutAccessibilityTheTextIsOnTheClipboard) {
    rig.accessibility.trusted = false;
    dictate("both");
    auto records = rig.home.history.records();
    ASSERT_EQ(records.size(), 1u);
    // Pending marks text that did not reach the field. The draft can still go, because the history
    // now holds the text.
    EXPECT_EQ(records[0].status, HistoryRecord::Status::pending);
    EXPECT_TRUE(clipboard().ends_with(records[0].text));
    EXPECT_EQ(rig.keys.pastes, 0);
    EXPECT_TRUE(rig.home.drafts.pending().empty());
}

TEST_F(DictationEndToEndTest, ADeniedMicrophoneOrASilentRecordingRecognisesNothing) {
    // The press must not open the recorder. Permission returns before the button is let go, so the
    // release is handled with the microphone allowed, and the dictation below starts from a
    // released button.
    rig.permission.setStatus(platform::audio::capture::AuthorizationStatus::denied);
    press();
    rig.drain();
    EXPECT_FALSE(rig.island->recorder().isOpen());
    rig.permission.setStatus(platform::audio::capture::AuthorizationStatus::authorized);
    release();
    rig.drain();

    // The same length as the noise but all zeros. The recording is sealed as a draft, yet the
    // recogniser is not called.
    recording.assign(32000, 0.0f);
    dictate("both");
    EXPECT_TRUE(sealedBeforeRecognition.empty());
    EXPECT_TRUE(rig.home.history.records().empty());
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u) << "the silent recording waits for the recovery pass";
}

TEST_F(DictationEndToEndTest, APasswordFieldGetsNothing) {
    rig.accessibility.focused = platform::accessibility::FakeFocusedField{.role = "AXSecureTextField"};
    dictate("both");
    // Recognition does run here. The result is then dropped everywhere: no history record, no
    // paste, nothing on the clipboard and no draft.
    EXPECT_EQ(sealedBeforeRecognition, std::vector<std::size_t>{1});
    EXPECT_TRUE(rig.home.history.records().empty());
    EXPECT_EQ(rig.keys.pastes, 0);
    EXPECT_EQ(clipboard(), "");
    EXPECT_TRUE(rig.home.drafts.pending().empty());
}

TEST_F(DictationEndToEndTest, AFailedHistoryWriteKeepsTheDraft) {
    // A plain file takes the place of the history folder, so writing a record fails. The text is
    // still pasted, and the draft stays as the remaining copy of the dictation.
    std::filesystem::remove_all(rig.home.history.store().directory());
    platform::files::writeAtomically(rig.home.privateRoot() / "history", std::string("x"));
    dictate("both");
    EXPECT_TRUE(logged("журнал не записан — звук оставлен в буфере"));
    EXPECT_EQ(rig.keys.pastes, 1);
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u);
}

TEST_F(DictationEndToEndTest, TheCapEndsALongRecordingAndItIsRecognised) {
    press();
    rig.drain();
    release();
    rig.drain();
    rig.feed(recording);
    // The cap is 45 x 60 = 2700 s, and the extra 0.1 s goes past it with no second press. The
    // record still lasts 2.0 s, because its length comes from the audio fed in and not from the
    // clock.
    rig.advance(2700.1);
    rig.drain();
    EXPECT_TRUE(logged("предел записи 45 мин — останавливаю и отправляю в расшифровку"));
    expectDelivered("both");
}

namespace {

// A new user's machine: no whisper model anywhere, the loopback hub standing in for the public
// repository of whisper model files.
class DictationFirstStartTest : public DictationEndToEndTest {
protected:
    // Leaves out the base version on purpose of order: no model is written and nothing is started,
    // so a test first prepares the hub and the settings and then calls startWith itself.
    void SetUp() override { writeRecording(); }

    std::filesystem::path shipped = rig.home.path() / "Resources" / Transcriber::defaultModelName; // never written
    testsupport::WhisperHub repository{rig.home.path() / "hub"};
};

} // namespace

TEST_F(DictationFirstStartTest, TheFirstStartFetchesTheModelAndTheFirstDictationIsText) {
    const auto model = rig.home.path() / "tiny.bin";
    writeModel(model);
    // The hub serves the tiny model's bytes under the default model's name, which keeps the
    // download small while the name in the hints is the real one.
    repository.add(Transcriber::defaultModelName, platform::files::readText(model));
    startWith(shipped);
    rig.drain();
    auto shown = hints();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "setHint('Whisper model ggml-small-q5_1.bin is in place — dictation works')");
    EXPECT_TRUE(std::filesystem::exists(Transcriber::modelsDirectory() / Transcriber::defaultModelName));

    dictate("both");
    expectDelivered("both");
}

TEST_F(DictationFirstStartTest, OfflineTheHintAndTheLogNameTheMissingFileAndAFailedDictationEndsOnIt) {
    // Has to come before startWith, since the start itself tries to fetch the missing model.
    repository.offline();
    startWith(shipped);
    rig.drain();
    const auto folder = Transcriber::modelsDirectory().string();
    const std::string notice = "setHint('ggml-small-q5_1.bin is missing: put it in " + folder +
                               " (get it from http://127.0.0.1:1/ggerganov/whisper.cpp/resolve/main/"
                               "ggml-small-q5_1.bin)')";
    // The start also prepares Parakeet, as the program's does: its download begins.
    EXPECT_EQ(hints(),
              (std::vector<std::string>{"setHint('Parakeet: 0% downloaded — Whisper transcribes meanwhile')", notice}));
    EXPECT_TRUE(logged("нет файла ggml-small-q5_1.bin: положи его в " + folder +
                       " (скачать: http://127.0.0.1:1/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin)"));

    // The failed dictation says so, then shows why; a Parakeet failure in between does not stay.
    dictate("both");
    // Reported between the failed dictation and its explanation, to show that the missing-model
    // notice comes back as the last hint.
    engines->parakeetChanged(ParakeetState::failed("A server with the specified hostname could not be found."));
    rig.advance(4.0);
    rig.drain();
    const auto shown = hints();
    // Also guards the index below: with fewer than three hints the unsigned subtraction would wrap
    // round.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 3], "setHint('Could not decode — audio kept, nothing lost')");
    EXPECT_EQ(shown.back(), notice);
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u) << "the recording waits for the model";
}

TEST_F(DictationFirstStartTest, ADictationDuringTheFirstFetchIsRecognisedOnceTheModelArrives) {
    const auto model = rig.home.path() / "tiny.bin";
    writeModel(model);
    repository.add(Transcriber::defaultModelName, platform::files::readText(model));
    // A separate queue that rig.drain() does not touch, so the download stays unfinished until
    // fetch.runUntilIdle().
    platform::dispatch::ManualQueue fetch{rig.clock};
    startWith(shipped, &fetch);
    rig.drain();

    dictate("both");
    // Gives the first failure hint time to be replaced by the reason.
    rig.advance(4.0);
    rig.drain();
    EXPECT_EQ(hints().back(), "setHint('ggml-small-q5_1.bin is still downloading — this dictation is kept and goes to "
                              "the history once it is in place')");
    ASSERT_EQ(rig.home.drafts.pending().size(), 1u);

    // The download finishes here; the drain after it lets the application react and recognise the
    // waiting draft.
    fetch.runUntilIdle();
    rig.drain();
    EXPECT_TRUE(rig.home.drafts.pending().empty()) << "the draft pass ran when the model arrived";
    const auto records = rig.home.history.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].text.empty());
    EXPECT_EQ(records[0].status, HistoryRecord::Status::pending) << "recovered text is never inserted";
    EXPECT_EQ(rig.keys.pastes, 0);
}

TEST_F(DictationFirstStartTest, AWhisperModelChosenBeforeARestartRecognisesDictationAndDrafts) {
    // The run before chose the tiny model (it is in the user's folder) and left a draft.
    const auto tiny = Transcriber::modelsDirectory() / "ggml-tiny-q5_1.bin";
    platform::files::createDirectories(tiny.parent_path());
    writeModel(tiny);
    // The choice and the draft are stored before startWith, as if left by an earlier run.
    rig.home.settings.set("model", "ggml-tiny-q5_1.bin");
    ASSERT_TRUE(rig.home.drafts.write(recording, 2.0, "", false));
    startWith(shipped);
    // Waiting drafts are picked up after this delay, so without the advance the draft would still
    // be there.
    rig.advance(Island::recoveryDelay);
    rig.drain();
    EXPECT_TRUE(rig.home.drafts.pending().empty()) << "the draft was recognised";
    ASSERT_EQ(rig.home.history.records().size(), 1u);
    EXPECT_TRUE(std::ranges::any_of(rig.logLines(), [](const std::string& line) {
        return line.starts_with("модель поднята за ") && line.ends_with(" — ggml-tiny-q5_1.bin");
    }));
    EXPECT_TRUE(repository.hub.requests().empty()) << "the chosen model is on disk: nothing is fetched";

    // The recovered draft also left a recognition and a history record, and both must go before
    // expectDelivered() counts. The paste counter needs no reset, because recovered text is not
    // pasted.
    sealedBeforeRecognition.clear();
    for (const auto& record : rig.home.history.records())
        rig.home.history.store().remove(record.id);
    dictate("both");
    expectDelivered("both");
}
