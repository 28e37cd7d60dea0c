#include "Norvox/TTS/Frontend/Common/MultilingualG2PModel.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/TTS/Kokoro/KokoroRepo.hpp"
#include "tests/support/MultilingualG2PMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::tts::MultilingualG2PMilNetwork;

class MultilingualG2PMilRoad : public hubtest::HubTest {};

// The encoder and decoder downloaded from the Kokoro repository as ML Program bundles: a French
// word behind its language prefix is decoded greedily into the bytes the network's own decoding
// gives, read back as UTF-8 characters (a two-byte letter stays one).
TEST_F(MultilingualG2PMilRoad, AWordIsDecodedGreedilyIntoCharacters) {
    const MultilingualG2PMilNetwork network;
    network.write(repo.path());
    startOwnHub();
    hub->addRepository(kokorotest::kokoroRepo, repo.path());
    const kokorotest::TestHubs hubs(hub->baseUrl(), sleeper);
    std::string expected;
    for (const auto id : network.decode("<fra>: bébé"))
        expected.push_back(static_cast<char>(id - 3));
    ASSERT_EQ(expected, "BéBé");

    KokoroAneResourceDownloader::ensureMultilingualG2PAssets(hubs.online);
    MultilingualG2PModel model(platform::files::FileSystem::standard());
    EXPECT_EQ(model.phonemize("bébé", MultilingualG2PLanguage::french), (std::vector<std::string>{"B", "é", "B", "é"}));
}

} // namespace
} // namespace norvox
