#pragma once

#include "Norvox/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/StyleTTS2Fakes.hpp"

#include <filesystem>

namespace styletts2test {

// A loopback hub serving the StyleTTS2 repository (fake stage models) and the Kokoro front-end
// files (fake G2P pair and the small lexicon cache), with the models root in the temporary HOME.
class StyleTTS2HubTest : public hubtest::HubTest {
protected:
    void SetUp() override { serve({}); }

    // (Re)writes both repositories; the Kokoro one without a lexicon when `lexicon` is empty.
    void serve(const testsupport::styletts2::FakeOptions& options,
               const std::string& lexicon = testsupport::styletts2::lexiconJson()) {
        testsupport::styletts2::writeRepository(styleRepo.path(), options);
        testsupport::styletts2::writeKokoroFrontEnd(kokoroRepo.path(), lexicon);
        if (!hub) {
            startHub();
            hub->addRepository("Norvale/StyleTTS-2-coreml", styleRepo.path());
            hub->addRepository("Norvale/kokoro-82m-coreml", kokoroRepo.path());
        }
        testsupport::styletts2::CallLog::reset();
    }

    std::filesystem::path modelsRoot() const { return home.path() / ".cache" / "norvox" / "Models"; }
    std::filesystem::path styleFolder() const { return modelsRoot() / "styletts2"; }

    testsupport::TempDir styleRepo;
    testsupport::TempDir kokoroRepo;
};

} // namespace styletts2test
