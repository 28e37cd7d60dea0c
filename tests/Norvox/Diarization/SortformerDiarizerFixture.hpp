#pragma once

#include "Norvox/Diarization/SortformerDiarizer.hpp"
#include "Norvox/Diarization/SortformerError.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SortformerFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sortformertest {

// A temporary HOME, a folder for fake bundles, the log captured, and diarizers over the fake
// streaming model (tone speaker k in slot k).
class SortformerDiarizerTest : public ::testing::Test {
protected:
    // A diarizer with the default configuration and its fake model installed; `kind` replaces
    // the model's kind (for recording kinds), `metadata` its creator-defined entries.
    std::unique_ptr<norvox::SortformerDiarizer>
    makeDiarizer(const std::string& kind = "sortformer.fake.streaming",
                 std::optional<std::map<std::string, std::string>> metadata = std::nullopt,
                 norvox::DiarizerTimelineConfig timeline = norvox::DiarizerTimelineConfig::sortformerDefault()) {
        auto spec = testsupport::sortformer::SortformerModelSpec::forConfig(config);
        spec.kind = kind;
        if (metadata) spec.metadata = *metadata;
        auto diarizer = std::make_unique<norvox::SortformerDiarizer>(config, timeline);
        const auto path =
            testsupport::sortformer::writeSortformerModel(bundles.path(), spec, "Model" + std::to_string(++models_));
        diarizer->initialize(norvox::SortformerModels::load(config, path, platform::coreml::MLComputeUnits::cpuOnly));
        return diarizer;
    }

    norvox::SortformerConfig config = norvox::SortformerConfig::defaultValue();
    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;

private:
    int models_ = 0;
};

// `seconds` of speaker `speaker`'s tone from the start.
inline std::vector<float> toneOf(int speaker, double seconds) {
    return testsupport::diarization::speakerTones({{speaker, 0.0, seconds}}, seconds).samples;
}

// The SortformerError `body` throws; fails the test when it throws nothing or something else.
inline norvox::SortformerError sortformerErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const norvox::SortformerError& error) {
        return error;
    }
    ADD_FAILURE() << "no SortformerError";
    return norvox::SortformerError::invalidAudioData();
}

} // namespace sortformertest
