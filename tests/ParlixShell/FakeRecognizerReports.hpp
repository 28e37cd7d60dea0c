#pragma once

#include "ParlixShell/Dictation/RecognizerReports.hpp"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Keeps the engines' hints (text and seconds) and counts the arrived models.
struct FakeRecognizerReports final : parlix::RecognizerReports {
    void engineHint(const std::string& text, double seconds) override { hints.emplace_back(text, seconds); }
    void modelArrived() override { ++arrivals; }

    std::vector<std::pair<std::string, double>> hints;
    int arrivals = 0;
};

} // namespace testsupport
