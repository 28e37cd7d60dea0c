#include "Norvox/Diarization/OfflineSortformerDiarizer.hpp"
#include "Norvox/Diarization/SortformerMelOptions.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/OfflineSortformerMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

class OfflineSortformerMilRoad : public hubtest::HubTest {};

// The whole-file model downloaded from the hub as the ML Program of the real contract: the
// timeline of ten seconds (one window, its mel frames handed over band-major) holds the
// network's own probabilities.
TEST_F(OfflineSortformerMilRoad, DiarizesThroughTheCompiledBundle) {
    testsupport::mil::registerMLProgramFormat();
    const testsupport::offlinesortformer::OfflineSortformerMilNetwork network;
    network.write(repo.path());
    serveRepository(Repo::sortformer, repo.path());
    const auto tones = testsupport::mil::tones(160000, 29);
    const std::vector<float> audio(tones.begin(), tones.end());

    const auto mel = AudioMelSpectrogram(sortformerMelOptions())
                         .computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const auto expected = network.window(mel.mel, mel.melLength);

    OfflineSortformerDiarizer diarizer;
    diarizer.initializeFromHub(platform::coreml::MLComputeUnits::cpuOnly);
    const auto predictions = diarizer.processComplete(audio)->finalizedPredictions();
    testsupport::mil::expectClose(std::vector<double>(predictions.begin(), predictions.end()), expected, 1e-4);
}

} // namespace
} // namespace norvox
