/*
 * Holds the text rules on both sides of the model call; the tokenizer and the model are not
 * touched here. Two byte tests decide where a text is cut and whether it has content, working on
 * raw UTF-8 without decoding it. On the way back, the token filter and the joining rule shape the
 * output text. The one shared object is the options value, built on the first call and only read
 * afterwards.
 */
#include "ct2shim/TranslationPolicy.hpp"

#include <array>

namespace ct2shim {
namespace {

bool isContentByte(unsigned char byte) {
    // Takes an unsigned byte because a plain char may be signed, and then no value would reach
    // 0x80. Non-ASCII punctuation counts as content too, since it consists of such bytes.
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte >= 0x80;
}

bool isTerminator(char byte) { return byte == '.' || byte == '!' || byte == '?' || byte == '\n'; }

} // namespace

bool hasContent(std::string_view text) {
    for (char byte : text)
        if (isContentByte(static_cast<unsigned char>(byte))) return true;
    return false;
}

std::vector<std::string_view> splitSegments(std::string_view text) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    bool content = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        content = content || isContentByte(static_cast<unsigned char>(text[i]));
        // Content is required again after each cut, so a run of marks cuts once: "Hi... ok" gives
        // "Hi." and ".. ok". Digits get no special care: "3.14" gives "3." and "14".
        if (content && isTerminator(text[i])) {
            segments.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
            content = false;
        }
    }
    if (start < text.size()) segments.push_back(text.substr(start));
    return segments;
}

std::string languageToken(std::string_view code) {
    std::string token = "__";
    token.append(code).append("__");
    return token;
}

bool isDroppedToken(std::string_view token) {
    static constexpr std::array<std::string_view, 4> special{"<s>", "</s>", "<pad>", "<unk>"};
    for (auto name : special)
        if (token == name) return true;
    if (token.starts_with("madeupword")) return true;
    // The length check keeps bare underscores, where the two ends would overlap or enclose
    // nothing: "____" stays, "__ru__" is dropped.
    return token.size() > 4 && token.starts_with("__") && token.ends_with("__");
}

void appendSegmentResult(std::string& output, std::string_view result) {
    auto first = result.find_first_not_of(' ');
    if (first == std::string_view::npos) return;
    if (!output.empty()) output.push_back(' ');
    output.append(result.substr(first));
}

const platform::ctranslate2::TranslationOptions& segmentOptions() {
    static const platform::ctranslate2::TranslationOptions options = [] {
        platform::ctranslate2::TranslationOptions o;
        o.beam_size = 4;
        o.patience = 1;
        o.length_penalty = 1;
        o.coverage_penalty = 0;
        o.repetition_penalty = 1;
        o.no_repeat_ngram_size = 0;
        o.disable_unk = false;
        o.suppress_sequences = {};
        o.prefix_bias_beta = 0; // the target language token is a hard prefix
        o.end_token = {};       // the model's own end token
        o.return_end_token = false;
        o.max_input_length = 1024;
        o.max_decoding_length = 256;
        o.min_decoding_length = 1;
        o.sampling_topk = 1;
        o.sampling_topp = 1;
        o.sampling_temperature = 1;
        o.use_vmap = false;
        o.num_hypotheses = 1;
        o.return_scores = false;
        o.return_attention = false;
        o.return_logits_vocab = false;
        o.return_alternatives = false;
        o.min_alternative_expansion_prob = 0;
        o.replace_unknowns = false;
        o.callback = nullptr;
        return o;
    }();
    return options;
}

} // namespace ct2shim
