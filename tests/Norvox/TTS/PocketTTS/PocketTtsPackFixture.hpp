#pragma once

// A loopback hub serving an english PocketTTS pack of fake models (tests/support/PocketTtsFakes)
// (tests/support/PocketTtsPack), loaded into stores of their own cache folders.
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/PocketTtsPack.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pockettest {

namespace fakes = testsupport::pocket;
namespace synth = norvox::PocketTtsSynthesizer;

using fakes::PackScript;

// The error of the stateful placement's factory on a system older than 15.
inline const std::string stateNeedsNewerSystem =
    "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML "
    "models).";

// Six words: one frame after the end of speech.
inline const std::string longText = "aa bb cc dd ee ff.";

// The error of a generation that runs out of cache after its conditioning ended at `position`.
inline std::string exhaustion(std::int64_t position) {
    return "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: conditioning "
           "ended at position " +
           std::to_string(position) + ", capacity 512";
}

class PocketTtsPackTest : public hubtest::HubTest {
protected:
    // A store of its own cache folder, loaded from the pack as `script` makes it.
    std::unique_ptr<norvox::PocketTtsModelStore>
    loadedStore(const PackScript& script = {},
                norvox::PocketTtsModelPlacement placement = norvox::PocketTtsModelPlacement::gpu) {
        serve(script);
        auto store = unloadedStore(placement);
        store->loadIfNeeded();
        return store;
    }

    // Writes the pack as `script` makes it and serves it.
    void serve(const PackScript& script = {}) {
        writePack(script);
        if (hub) return;
        startHub();
        hub->addRepository("Norvale/pocket-tts-coreml", repo.path());
    }

    // A new cache folder.
    std::filesystem::path newCache() {
        caches_.push_back(std::make_unique<testsupport::TempDir>());
        return caches_.back()->path();
    }

    // A store of its own cache folder with nothing loaded.
    std::unique_ptr<norvox::PocketTtsModelStore>
    unloadedStore(norvox::PocketTtsModelPlacement placement = norvox::PocketTtsModelPlacement::gpu) {
        return std::make_unique<norvox::PocketTtsModelStore>(norvox::PocketTtsLanguage::english, newCache(),
                                                             norvox::PocketTtsPrecision::fp16, placement,
                                                             norvox::PocketTtsComputeUnits::defaults());
    }

    // Writes the pack's files into the served repository.
    void writePack(const PackScript& script) { fakes::writeEnglishPack(repo.path() / "v2.1/english", script); }

    // Every frame of `stream`, in order; the stream's error passes through.
    static std::vector<synth::AudioFrame> drain(synth::FrameStream& stream) {
        std::vector<synth::AudioFrame> frames;
        while (auto frame = stream.next())
            frames.push_back(std::move(*frame));
        return frames;
    }

    std::size_t stepCalls() const { return kinds.callsOf("flowlm_step").size(); }

    fakes::PocketTtsFakeKinds kinds;

private:
    std::vector<std::unique_ptr<testsupport::TempDir>> caches_;
};

} // namespace pockettest
