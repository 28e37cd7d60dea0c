/*
 * Runs PLDATransform over a fake model whose predictions are counted, so that batching, the
 * warm-up and early refusal show up as call counts. The inputs encode their own row and position,
 * which makes a swapped row visible in the output. The cosine score is checked separately, without
 * a model.
 */
#include "Norvox/Diarization/Offline/PLDATransform.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OfflineDiarizationFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using testsupport::diarization::RecordingKind;
using testsupport::diarization::writePldaRhoModel;

// Embedding i holds i + k / 1000 at position k.
std::vector<std::vector<float>> numbered(std::size_t count, std::size_t length = 256) {
    std::vector<std::vector<float>> embeddings(count, std::vector<float>(length));
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < length; ++k)
            embeddings[i][k] = static_cast<float>(i) + static_cast<float>(k) / 1000.0f;
    }
    return embeddings;
}

class PLDATransformTest : public ::testing::Test {
protected:
    // The kind has to match the one that counted records, otherwise the prediction counts would
    // stay at zero.
    PLDATransform transform(testsupport::diarization::PldaRhoSpec spec = {}) {
        spec.kind = "plda.test.counted";
        return PLDATransform(platform::coreml::MLModel::load(writePldaRhoModel(folder.path(), spec)),
                             std::vector<double>(128, 1.0));
    }
    testsupport::TempDir folder;
    testsupport::LogCapture log;
    RecordingKind counted{"plda.test.counted", "affine"};
};

TEST_F(PLDATransformTest, BatchesOfThirtyTwoKeepTheInputOrder) {
    // The working warm-up goes first because the log is not cleared between the passes; in the
    // other order the skip message would still be there when its absence is checked.
    for (const bool warmupFails : {false, true}) {
        const auto plda = transform({.refuseSingleRows = warmupFails});
        // Taken after construction, so an expected count of 4 shows that the warm-up runs inside
        // the first transform call.
        const int before = counted.predictions();
        const auto rows = plda.transform(numbered(70));
        ASSERT_EQ(rows.size(), 70u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), 128u);
            // Position 127 is the last of the 128 values kept; row 69 must give 69.127 there,
            // although it was computed in the third batch.
            EXPECT_FLOAT_EQ(static_cast<float>(rows[i][127]), static_cast<float>(i) + 0.127f);
        }
        // The warm-up and three batches (32, 32, 6) reach the model.
        EXPECT_EQ(counted.predictions() - before, warmupFails ? 3 : 4);
        EXPECT_EQ(log.contains("PLDA warmup skipped due to error: "), warmupFails);
    }
}

TEST_F(PLDATransformTest, EmbeddingsOfAnotherLengthAreRefusedBeforeAnyPrediction) {
    const auto plda = transform();
    const int before = counted.predictions();
    auto embeddings = numbered(3);
    // The bad row sits between two good ones, so checking the first embedding alone would not be
    // enough.
    embeddings[1].resize(192);
    try {
        plda.transform(embeddings);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
        EXPECT_STREQ(error.what(), "Invalid configuration: Expected 256-dim embeddings, got 192");
    }
    // Not even the warm-up has run, so the lengths are checked ahead of it.
    EXPECT_EQ(counted.predictions(), before);
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
    EXPECT_EQ(plda.transform(numbered(1)[0]).size(), 128u);
}

TEST_F(PLDATransformTest, ScoreIsTheCosineOfTwoRhoVectors) {
    std::vector<double> a(128, 0.0), b(128, 0.0);
    a[0] = 3;
    b[0] = 1;
    b[1] = 1;
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    // The dot product is 3 and the norms are 3 and sqrt(2), so the score is 3 / (3 * sqrt(2)),
    // about 0.707.
    EXPECT_NEAR(PLDATransform::score(a, b), 1 / std::sqrt(2.0), 1e-12);
    // Vectors that are not 128 long score 0 even when identical, and a zero vector scores 0
    // instead of dividing by a zero norm.
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1), std::vector<double>(127, 1)), 0.0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(128, 0.0)), 0.0);
}

} // namespace
} // namespace norvox
