#pragma once

#include "Norvox/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The NeuTTS prompt: both transcripts (with an emotion token between them unless neutral) and
// the reference speaker's codes as speech tokens, so that the model continues the reference
// with the new text; and the way back from generated ids to codec codes. Pure functions.
struct NeuTtsPrompt {
    NeuTtsPrompt() = delete;

    // A speaker reference file "samples/<speaker>.json": {"codes": [...], "text": "..."}.
    struct SpeakerReference {
        std::vector<std::int64_t> codes; // codec codes, each 0 ... 65535
        std::string text;                // the transcript

        // Throws platform::LocalizedError naming the fault for a missing key, another type, or
        // a code outside the codebook; JSON errors pass through.
        static SpeakerReference fromJson(std::string_view json);
        std::string toJson() const;
    };

    class PromptError : public platform::LocalizedError {
    public:
        enum class Case { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong };
        static PromptError unknownSpeaker(const std::string& name);
        static PromptError unknownEmotion(const std::string& name);
        static PromptError missingSpecialToken(const std::string& token);
        static PromptError promptTooLong(std::int64_t count, std::int64_t limit);
        Case errorCase() const { return case_; }

    private:
        PromptError(Case errorCase, const std::string& description) : LocalizedError(description), case_(errorCase) {}
        Case case_;
    };

    // Curly quotes straightened, then NFKC.
    static std::string fold(std::string_view text);
    // At most 768 ids; throws PromptError.
    static std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                              const SpeakerReference& reference, std::string_view emotion);
    // The speech codes among `ids` (id − id of "<|speech_0|>", kept when in 0 ... 65535).
    static std::vector<std::int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                                  const std::vector<std::int64_t>& ids);
    // The id of a special token; throws PromptError::missingSpecialToken.
    static std::int64_t special(const NeuTtsBpeTokenizer& tokenizer, const std::string& token);
};

} // namespace norvox
