#include "Norvox/Diarization/DiarizationDER.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace norvox {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

TEST(DiarizationDER, ScoresAgainstTheReference) {
    struct Row {
        const char* name;
        Segments ref;
        Segments hyp;
        double step;
        double collar;
        DERResult expected;
    };
    const Segments a010{{"A", 0, 10}};
    const Row rows[] = {
        {"relabelled identical hypothesis",
         {{"A", 0, 4}, {"B", 4, 7}, {"A", 7, 9}},
         {{"x", 0, 4}, {"y", 4, 7}, {"x", 7, 9}},
         0.5,
         0,
         {0, 0, 0, 0, 9, {{"x", "A"}, {"y", "B"}}}},
        {"one speaker each", a010, {{"B", 0, 10}}, 0.5, 0, {0, 0, 0, 0, 10, {{"B", "A"}}}},
        {"empty hypothesis", a010, {}, 0.5, 0, {1, 0, 0, 10, 10, {}}},
        {"empty reference", {}, {{"B", 1, 3}}, 0.5, 0, {0, 0, 2, 0, 0, {}}},
        {"both empty", {}, {}, 0.5, 0, {}},
        {"split hypothesis: the longer part pairs",
         a010,
         {{"B", 0, 6}, {"C", 6, 10}},
         0.5,
         0,
         {0.4, 4, 0, 0, 10, {{"B", "A"}}}},
        {"a hypothesis speaker sharing no frame is never paired",
         {{"A", 0, 5}},
         {{"B", 0, 5}, {"C", 6, 8}},
         0.5,
         0,
         {0.4, 0, 2, 0, 5, {{"B", "A"}}}},
        // Frames are 0.5 s: 0.75 starts on frame 1 (1.5 rounds down), 1.0 on frame 2, and an end of
        // 1.25 makes frame 1 the last: A holds frame 1 only, B frame 2 only.
        {"frame rounding", {{"A", 0.75, 1.25}}, {{"B", 1.0, 1.75}}, 0.5, 0, {2, 0, 0.5, 0.5, 0.5, {}}},
        // Overlapping reference speakers count each; one hypothesis speaker leaves one missed.
        {"overlapping reference", {{"A", 0, 1}, {"B", 0, 1}}, {{"x", 0, 1}}, 0.5, 0, {0.5, 0, 0, 1, 2, {{"x", "A"}}}},
        // A boundary at 5.0 with a 0.5 s collar at 0.25 s frames leaves frames 19 and 20 unscored: x
        // still speaking on frames 20 and 21 costs frame 21 only. Frames 0, 39 and 40 lie within the
        // collars of the outer boundaries, so 36 frames are scored.
        {"collar",
         {{"A", 0, 5}, {"B", 5, 10}},
         {{"x", 0, 5.5}, {"y", 5.5, 10}},
         0.25,
         0.5,
         {0.25 / 9, 0.25, 0, 0, 9, {{"x", "A"}, {"y", "B"}}}},
        // An empty segment registers its speaker and the grid's end, but covers no frame.
        {"empty reference segment", {{"A", 0, 2}, {"Z", 30, 30}}, {{"x", 0, 2}}, 0.5, 4, {0, 0, 0, 0, 0, {{"x", "A"}}}},
    };
    for (const auto& row : rows) {
        const auto result = DiarizationDER::compute(row.ref, row.hyp, row.step, row.collar);
        EXPECT_NEAR(result.der, row.expected.der, 1e-9) << row.name;
        EXPECT_NEAR(result.confusion, row.expected.confusion, 1e-9) << row.name;
        EXPECT_NEAR(result.falseAlarm, row.expected.falseAlarm, 1e-9) << row.name;
        EXPECT_NEAR(result.miss, row.expected.miss, 1e-9) << row.name;
        EXPECT_NEAR(result.totalRefSpeech, row.expected.totalRefSpeech, 1e-9) << row.name;
        EXPECT_EQ(result.mapping, row.expected.mapping) << row.name;
    }
}

TEST(DiarizationDER, RefusesBadArgumentsBeforeAllocating) {
    const double quietNaN = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Segments ref{{"A", 0, 10}};
    struct Row {
        Segments hyp;
        double step;
        double collar;
    };
    for (const auto& [hyp, step, collar] :
         {Row{{}, 0, 0}, Row{{}, -0.5, 0}, Row{{}, quietNaN, 0}, Row{{}, 0.5, -1}, Row{{}, 0.5, quietNaN},
          Row{{{"B", 0, inf}}, 0.5, 0}, Row{{{"B", quietNaN, 1}}, 0.5, 0}, Row{{{"B", 0, 1e300}}, 0.5, 0},
          Row{{{"B", 0, 1e18}}, 1e-3, 0}}) {
        EXPECT_THROW(DiarizationDER::compute(ref, hyp, step, collar), std::invalid_argument) << step << " " << collar;
    }
}

} // namespace norvox
