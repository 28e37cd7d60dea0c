#include "Norvox/Diarization/SortformerSpeakerStitcher.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace norvox {
namespace {

using Slots = std::vector<std::int64_t>;

// Frame-major predictions of `frames` frames with the given slot active (1) and the others 0.
std::vector<float> active(const std::vector<std::int64_t>& slotPerFrame, std::int64_t speakers) {
    std::vector<float> values(slotPerFrame.size() * static_cast<std::size_t>(speakers), 0.0f);
    for (std::size_t f = 0; f < slotPerFrame.size(); ++f)
        values[f * static_cast<std::size_t>(speakers) + static_cast<std::size_t>(slotPerFrame[f])] = 1.0f;
    return values;
}

TEST(SortformerSpeakerStitcherTest, NothingToCompareGivesTheIdentity) {
    const auto global = active({0, 1, 2, 3}, 4);
    const auto window = active({1, 0, 3, 2}, 4);
    const struct {
        std::string name;
        std::vector<float> global, window;
        std::int64_t frames, speakers;
        Slots expected;
    } cases[] = {
        {"no frames", global, window, 0, 4, {0, 1, 2, 3}},
        {"negative frames", global, window, -1, 4, {0, 1, 2, 3}},
        {"no speakers", global, window, 4, 0, {}},
        {"short global", std::vector<float>(global.begin(), global.end() - 1), window, 4, 4, {0, 1, 2, 3}},
        {"short window", global, std::vector<float>(window.begin(), window.end() - 1), 4, 4, {0, 1, 2, 3}},
        {"silent overlap", std::vector<float>(16, 0.0f), window, 4, 4, {0, 1, 2, 3}},
        {"not a number", std::vector<float>(16, std::numeric_limits<float>::quiet_NaN()), window, 4, 4, {0, 1, 2, 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SortformerSpeakerStitcher::alignment(c.global, c.window, c.frames, c.speakers), c.expected) << c.name;
}

TEST(SortformerSpeakerStitcherTest, WindowSlotsFollowTheSpeakersTheyOverlap) {
    // Slots 0 and 1 swapped in the window: window slot 1 is global 0 and back.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(active({0, 0, 1, 1}, 4), active({1, 1, 0, 0}, 4), 4, 4),
              (Slots{1, 0, 2, 3}));
    // A rotation of all four.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(active({0, 1, 2, 3}, 4), active({1, 2, 3, 0}, 4), 4, 4),
              (Slots{3, 0, 1, 2}));
    // Only the first `frames` frames count: the later ones would undo the swap.
    const auto global = active({0, 1, 0, 0, 0, 0}, 4);
    const auto window = active({1, 0, 0, 0, 0, 0}, 4);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 2, 4), (Slots{1, 0, 2, 3}));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 6, 4), (Slots{0, 1, 2, 3}));
}

TEST(SortformerSpeakerStitcherTest, TiesGoToThePermutationMetFirst) {
    // Global slot 0 overlaps window slots 1 and 2 equally: 102, 120, 210 and 201 all score 1.
    // In the order 012, 021, 102, 120, 210, 201 the first of them is 102.
    const std::vector<float> global{1, 0, 0};
    const std::vector<float> window{0, 1, 1};
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 1, 3), (Slots{1, 0, 2}));
    // Global slot 2 overlaps window slots 0 and 1 equally: 021 is met before 120 and 210.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(std::vector<float>{0, 0, 1}, std::vector<float>{1, 1, 0}, 1, 3),
              (Slots{0, 2, 1}));
}

} // namespace
} // namespace norvox
