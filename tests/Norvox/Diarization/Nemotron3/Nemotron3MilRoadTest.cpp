#include "Norvox/Diarization/Nemotron3/Nemotron3Diarizer.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3FeatureLoader.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Models.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingFrontend.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Nemotron3MilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::nemotron3::Nemotron3MilNetwork;

class Nemotron3MilRoad : public hubtest::HubTest {};

// The "fast" model downloaded from the hub as the ML Program of the real contract, with its
// silence embedding: over six seconds, long enough for the FIFO to spill into the speaker cache
// that later chunks see, the whole recording's 10 ms probabilities are the network's own, read
// back from the model's half-precision output backing.
TEST_F(Nemotron3MilRoad, DiarizesThroughTheCompiledBundle) {
    testsupport::mil::registerMLProgramFormat();
    const Nemotron3MilNetwork network;
    network.write(repo.path());
    serveRepository(Repo::nemotron3Diarization, repo.path());
    const auto tones = testsupport::mil::tones(96000, 37);
    const std::vector<float> audio(tones.begin(), tones.end());
    const auto& config = Nemotron3Config::fast;

    auto mel = AudioMelSpectrogram(Nemotron3StreamingFrontend::melOptions(Nemotron3StreamingFrontend::preemph))
                   .computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    Nemotron3FeatureLoader loader(config, mel.mel, mel.melLength, mel.numFrames);
    std::vector<Nemotron3MilNetwork::Chunk> chunks;
    while (const auto chunk = loader.next())
        chunks.push_back({chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset});
    ASSERT_GE(chunks.size(), 6u); // the sixth chunk sees a speaker cache
    auto expected = network.diarize(chunks);
    expected.resize(std::min<std::size_t>(expected.size(), static_cast<std::size_t>(mel.numFrames) * 8));

    Nemotron3Diarizer diarizer(
        config, Nemotron3Models::loadFromHuggingFace(config, std::nullopt, platform::coreml::MLComputeUnits::cpuOnly));
    const auto result = diarizer.processComplete(audio);
    EXPECT_EQ(result.frameCount, static_cast<std::int64_t>(expected.size() / 8));
    testsupport::mil::expectClose(std::vector<double>(result.probabilities.begin(), result.probabilities.end()),
                                  expected, 1e-3);
}

} // namespace
} // namespace norvox
