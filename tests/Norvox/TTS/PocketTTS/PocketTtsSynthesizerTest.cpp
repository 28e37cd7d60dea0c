/*
 * Checks how much of the 512-position cache a voice occupies and how many tokens that leaves for a
 * chunk of text. The first test covers the token limit and its error messages, the second the
 * position derived from a prompt or a cache snapshot.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"

#include <gtest/gtest.h>

namespace synth = norvox::PocketTtsSynthesizer;

TEST(PocketTtsSynthesizer, TokenBudgetLeavesRoomInTheCache) {
    // The result is the smaller of the request and 512 - 1 - position: 512 - 1 - 125 = 386, and
    // position 510 leaves just 1. Position 511 would leave 0, which is the first error below.
    EXPECT_EQ(synth::effectiveMaxTokensPerChunk(512, 125), 386);
    EXPECT_EQ(synth::effectiveMaxTokensPerChunk(512, 510), 1);
    EXPECT_EQ(synth::effectiveMaxTokensPerChunk(50, 0), 50);
    struct Row {
        std::int64_t requested;
        std::int64_t position;
        const char* description;
    };
    const Row table[] = {
        {512, 511,
         "Processing failed: PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room "
         "for generation"},
        {0, -1, "Processing failed: PocketTTS maxTokensPerChunk must be greater than zero"},
        {10, -1, "Processing failed: PocketTTS voice cache position cannot be negative"},
    };
    for (const auto& row : table) {
        try {
            synth::effectiveMaxTokensPerChunk(row.requested, row.position);
            ADD_FAILURE() << row.description;
        } catch (const norvox::PocketTTSError& error) {
            EXPECT_EQ(error.localizedDescription(), row.description);
        }
    }
}

TEST(PocketTtsSynthesizer, VoiceCachePositionByKindOfVoice) {
    norvox::PocketTtsVoiceData prompt{std::vector<float>(std::size_t{125} * 1024), 125, std::nullopt};
    EXPECT_EQ(synth::voiceCachePosition(prompt), 126);
    EXPECT_EQ(synth::voiceCachePosition({}), 0);

    // The furthest layer decides, here 130, and the snapshot's own 140 counts only once there are
    // no layers.
    norvox::PocketTtsVoiceCacheSnapshot snapshot{{{{}, 125}, {{}, 130}, {{}, 3}}, 140};
    EXPECT_EQ(synth::voiceCachePosition({{}, 0, snapshot}), 130);
    snapshot.layers.clear();
    EXPECT_EQ(synth::voiceCachePosition({{}, 0, snapshot}), 140);
}
