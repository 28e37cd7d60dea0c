#pragma once

#include "platform/core/LocalizedError.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The feature names of the streaming Mimi decoder: its audio output and, for each streaming
// state in a fixed order, the state input and the output that carries its next value. A plain
// value; const use is thread-safe.
struct PocketTtsMimiKeys {
    // Why a decoder's features do not make a key set.
    class DiscoveryError : public platform::LocalizedError {
    public:
        enum class Case { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
        static DiscoveryError missingAudioOutput();

        Case errorCase() const { return case_; }

    private:
        DiscoveryError(Case errorCase, const std::string& description);
        Case case_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;                                      // the [1, 1, 1920] output
    std::vector<StatePair> stateMapping;                          // in stateInputOrder, present states only
    std::map<std::string, std::vector<std::int64_t>> stateShapes; // every array input but "latent"

    bool operator==(const PocketTtsMimiKeys&) const = default;

    // The 24 state inputs, in the order they are paired.
    static constexpr std::array<std::string_view, 24> stateInputOrder{
        "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first",
    };

    // Pairs each state input with its same-name output, else with the next output of its shape
    // (outputs of one shape in trailingNumber order). Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const platform::coreml::MLModelDescription& description);
};

} // namespace norvox
