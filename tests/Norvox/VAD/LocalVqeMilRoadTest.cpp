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

class LocalVqeMilRoad : public hubtest::HubTest {};

TEST_F(LocalVqeMilRoad, EnhancesAClipAsTheNetworkDoes) {
    const testsupport::vad::LocalVqeMilNetwork network;
    network.write(repo.path());
    serveRepository(Repo::localVqe, repo.path());
    // Two whole calls and part of a third, and the flush's padding after it.
    const auto micTones = testsupport::mil::tones(10000, 3);
    const auto refTones = testsupport::mil::tones(10000, 4);
    const std::vector<float> mic(micTones.begin(), micTones.end());
    const std::vector<float> ref(refTones.begin(), refTones.end());

    const auto enhanced = LocalVqeManager::load()->process(mic, ref);

    ASSERT_EQ(enhanced.size(), mic.size());
    testsupport::mil::expectClose(std::vector<double>(enhanced.begin(), enhanced.end()), network.enhance(mic, ref),
                                  testsupport::mil::tolerance("fp16"));
}

} // namespace
} // namespace norvox
