#pragma once

#include "Norvox/Diarization/DiarizerError.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace diarizationtest {

// A temporary HOME, a folder for fake bundles and the log captured.
class ChunkedDiarizerTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
};

// Scores [1, frames.size(), 7] with a 1 at each frame's class, for the generic "constant" kind.
inline testsupport::FakeModel scriptedSegmentation(const std::vector<int>& frameClasses,
                                                   std::string name = "segments") {
    std::vector<double> scores(frameClasses.size() * 7, 0.0);
    for (std::size_t f = 0; f < frameClasses.size(); ++f)
        scores[f * 7 + static_cast<std::size_t>(frameClasses[f])] = 1.0;
    return testsupport::FakeModel("constant")
        .input("audio", "float32", {1, 1, 160000})
        .output(name, "float32", {1, static_cast<std::int64_t>(frameClasses.size()), 7})
        .parameters(platform::Json{{"values", {{name, scores}}}}.dump());
}

// `count` frames of class `c`, appended to `frames`.
inline std::vector<int> run(std::vector<int> frames, std::size_t count, int c) {
    frames.insert(frames.end(), count, c);
    return frames;
}

// The DiarizerError `body` throws; fails the test when it throws nothing or something else.
inline norvox::DiarizerError diarizerErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const norvox::DiarizerError& error) {
        return error;
    }
    ADD_FAILURE() << "no DiarizerError";
    return norvox::DiarizerError(norvox::DiarizerError::Case::notInitialized);
}

} // namespace diarizationtest
