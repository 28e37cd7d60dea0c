#include "Norvox/Diarization/LSEEND/LSEENDDiarizer.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDFeatureProvider.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/LSEENDMilFixtures.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvox {
namespace {

using testsupport::lseend::LSEENDMilNetwork;

class LSEENDMilRoad : public hubtest::HubTest {};

// The default model downloaded from the hub as the ML Program of the real contract, its geometry
// in its metadata: over five seconds, its six states carried from chunk to chunk through the
// input's output backings, the whole-input timeline holds the network's own probabilities.
TEST_F(LSEENDMilRoad, DiarizesThroughTheCompiledBundle) {
    testsupport::mil::registerMLProgramFormat();
    const LSEENDMilNetwork network;
    network.write(repo.path());
    serveRepository(Repo::lseendDihard3, repo.path());
    const auto tones = testsupport::mil::tones(40000, 31); // 5 s at the model's 8 kHz
    const std::vector<float> audio(tones.begin(), tones.end());
    const auto model = LSEENDModel::loadFromHuggingFace();

    // the chunks the front end hands the model, each with the warm-up the stream position gives
    LSEENDFeatureProvider provider(model->metadata());
    provider.enqueueAudio(audio, std::nullopt, true);
    provider.drainRightContextWithSilence(true);
    std::vector<LSEENDMilNetwork::Chunk> chunks;
    while (const auto* input = provider.emitNextChunk()) {
        const auto fed = static_cast<std::int64_t>(chunks.size()) * LSEENDMilNetwork::chunk;
        chunks.push_back({testsupport::elements(*input->melFeatures()), testsupport::elements(*input->decoderMask()),
                          std::clamp<std::int64_t>(model->metadata().convDelay - fed, 0, LSEENDMilNetwork::chunk)});
    }
    ASSERT_GE(chunks.size(), 5u);
    const auto expected = network.diarize(chunks);

    LSEENDDiarizer diarizer(model);
    const auto predictions =
        diarizer.processComplete(audio, std::nullopt, std::nullopt, true, nullptr).finalizedPredictions();
    testsupport::mil::expectClose(std::vector<double>(predictions.begin(), predictions.end()), expected, 1e-4);
}

} // namespace
} // namespace norvox
