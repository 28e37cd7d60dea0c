#pragma once

#include "ParlixShell/Translation/TranslatorOutcome.hpp"

#include <string>

namespace parlix {

// Translates a recognised text into a target language on the device.
//
// Thread safety: called on background queues; never throws.
class TextTranslator {
public:
    virtual ~TextTranslator() = default;

    virtual TranslatorOutcome translate(const std::string& text, const std::string& target) = 0;
};

} // namespace parlix
