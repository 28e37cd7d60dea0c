#pragma once

#include "ParlixShell/Translation/TextTranslator.hpp"

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A translator that notes "target:text" for each request in `requests` and answers
// "[target] text", or `refusal` as the reason when one is set.
struct FakeTextTranslator final : parlix::TextTranslator {
    parlix::TranslatorOutcome translate(const std::string& text, const std::string& target) override {
        requests.push_back(target + ":" + text);
        if (refusal) return parlix::TranslatorOutcome::unavailable(*refusal);
        return parlix::TranslatorOutcome::done("[" + target + "] " + text);
    }

    std::vector<std::string> requests;
    std::optional<std::string> refusal;
};

} // namespace testsupport
