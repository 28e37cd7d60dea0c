#pragma once

#include "platform/ctranslate2/Translator.hpp"

#include <sentencepiece_processor.h>

#include <memory>
#include <string>
#include <string_view>

namespace ct2shim {

// One open translation model with its tokenizer: the C++ side of a ct2shim context. Holds
// exactly one translator and one tokenizer for its whole life. translate() changes nothing
// and may run concurrently; the translator and the tokenizer's encoding and decoding are
// safe for concurrent calls.
class Bridge {
public:
    // Loads the tokenizer, then the model. Throws BridgeError with the message for the caller.
    Bridge(const std::string& modelFolder, const std::string& tokenizerPath, int threads);

    // The text translated segment by segment and joined. Throws BridgeError when a segment the
    // model was asked for comes back without a translation, and any std::exception of the
    // engine or the tokenizer.
    std::string translate(std::string_view text, std::string_view source, std::string_view target) const;

private:
    std::string translateSegment(std::string_view segment, const std::string& sourceToken,
                                 const std::string& targetToken) const;

    sentencepiece::SentencePieceProcessor tokenizer_;
    std::unique_ptr<platform::ctranslate2::Translator> translator_;
};

} // namespace ct2shim
