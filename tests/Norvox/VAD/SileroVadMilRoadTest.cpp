// The voice activity detector's road on the hub's ML Program bundle: loaded through the hub by
// the detector's own loader and run over a whole signal, chunk after chunk with the recurrent
// state and the 64 context samples carried.
#include "Norvox/VAD/VadManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/SileroVadMilFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvox {
namespace {

class SileroVadMilRoad : public hubtest::HubTest {};

TEST_F(SileroVadMilRoad, GivesTheNetworksProbabilitiesChunkByChunk) {
    const testsupport::vad::SileroVadMilNetwork network;
    network.write(repo.path());
    serveRepository(Repo::vad, repo.path());
    // Five whole chunks and a short one, which the detector extends with its last sample.
    const auto tones = testsupport::mil::tones(5 * 4096 + 1000, 11);
    const std::vector<float> audio(tones.begin(), tones.end());

    const auto results = VadManager::load()->processAudioSamples(audio);

    ASSERT_EQ(results.size(), 6u);
    auto state = network.initialState();
    std::vector<double> input(4160, 0.0); // the context, then the chunk
    std::vector<double> expected;
    for (std::size_t start = 0; start < audio.size(); start += 4096) {
        const auto end = std::min(audio.size(), start + 4096);
        std::fill(input.begin() + 64, input.end(), static_cast<double>(audio[end - 1]));
        std::copy(audio.begin() + static_cast<std::ptrdiff_t>(start), audio.begin() + static_cast<std::ptrdiff_t>(end),
                  input.begin() + 64);
        expected.push_back(network.run(input, state));
        std::copy(input.end() - 64, input.end(), input.begin());
    }
    std::vector<double> probabilities;
    for (const auto& result : results)
        probabilities.push_back(result.probability);
    testsupport::mil::expectClose(probabilities, expected, testsupport::mil::tolerance("fp32"));
    const auto& last = results.back().outputState;
    testsupport::mil::expectClose(std::vector<double>(last.hiddenState.begin(), last.hiddenState.end()), state.h,
                                  testsupport::mil::tolerance("fp32"));
    testsupport::mil::expectClose(std::vector<double>(last.cellState.begin(), last.cellState.end()), state.c,
                                  testsupport::mil::tolerance("fp32"));
    EXPECT_EQ(last.context, std::vector<float>(64, audio.back()));
}

} // namespace
} // namespace norvox
