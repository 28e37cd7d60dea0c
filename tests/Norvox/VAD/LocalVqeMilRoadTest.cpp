// Voice enhancement's road on the hub's ML Program bundle: the default model downloaded and
// loaded by the manager, then a clip of several calls enhanced through a fresh stream, with the
// recurrent state (half-precision parts included) fed back from call to call and the model's
// latency removed.
#include "Norvox/VAD/LocalVqeManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/LocalVqeMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

// Both block sizes: 256 ms (the default) and 16 ms, whose first call's output is all latency.
class LocalVqeMilRoad : public hubtest::HubTest, public ::testing::WithParamInterface<LocalVqeChunk> {};

TEST_P(LocalVqeMilRoad, EnhancesAClipAsTheNetworkDoes) {
    const auto chunk = GetParam();
    const testsupport::vad::LocalVqeMilNetwork network(chunk);
    network.write(repo.path());
    serveRepository(Repo::localVqe, repo.path());
    // Whole calls and part of one more, and the flush's padding after it.
    const auto micTones = testsupport::mil::tones(10000, 3);
    const auto refTones = testsupport::mil::tones(10000, 4);
    const std::vector<float> mic(micTones.begin(), micTones.end());
    const std::vector<float> ref(refTones.begin(), refTones.end());

    const auto enhanced = LocalVqeManager::load({LocalVqeVariant::v13, chunk})->process(mic, ref);

    ASSERT_EQ(enhanced.size(), mic.size());
    testsupport::mil::expectClose(std::vector<double>(enhanced.begin(), enhanced.end()), network.enhance(mic, ref),
                                  testsupport::mil::tolerance("fp16"));
}

INSTANTIATE_TEST_SUITE_P(Chunks, LocalVqeMilRoad, ::testing::ValuesIn(allLocalVqeChunks), [](const auto& info) {
    return info.param == LocalVqeChunk::batch256ms ? "Batch" : "Realtime";
});

} // namespace
} // namespace norvox
