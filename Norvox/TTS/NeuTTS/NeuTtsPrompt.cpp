/*
 * Builds the id sequence the language model continues, and turns ids back into codec codes.
 * buildIds folds both transcripts, encodes them, wraps them in start and end tokens and appends
 * the reference codes shifted by the id of "<|speech_0|>"; extractCodes undoes that shift. Both
 * rely on the speech tokens having consecutive ids in code order. Special tokens are looked up by
 * name through special, so a tokenizer without one fails with an error that names it.
 */
#include "Norvox/TTS/NeuTTS/NeuTtsPrompt.hpp"

#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {
namespace {

using platform::Json;

template <std::size_t N> std::string joined(const std::array<std::string_view, N>& names) {
    std::string list;
    for (const auto name : names) {
        if (!list.empty()) list += ", ";
        list += name;
    }
    return list;
}

// The tokenizer's spelling of an emotion: "happy" becomes "<|HAPPY|>".
std::string emotionToken(std::string_view emotion) { return "<|" + platform::unicode::uppercased(emotion) + "|>"; }

} // namespace

NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownSpeaker(const std::string& name) {
    return {Case::unknownSpeaker, "Unknown speaker '" + name + "'. Available: " + joined(NeuTtsConstants::speakers)};
}
NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::unknownEmotion(const std::string& name) {
    return {Case::unknownEmotion, "Unknown emotion '" + name + "'. Available: " + joined(NeuTtsConstants::emotions)};
}
NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::missingSpecialToken(const std::string& token) {
    return {Case::missingSpecialToken, "Special token " + token + " missing from tokenizer vocabulary"};
}
NeuTtsPrompt::PromptError NeuTtsPrompt::PromptError::promptTooLong(std::int64_t count, std::int64_t limit) {
    return {Case::promptTooLong, "Prompt is " + std::to_string(count) + " tokens; prefill window is " +
                                     std::to_string(limit) + ". Use shorter text."};
}

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::fromJson(std::string_view json) {
    const auto root = Json::parse(json);
    const auto fault = [](const std::string& why) {
        return platform::LocalizedError("Malformed speaker reference: " + why);
    };
    if (!root.is_object()) throw fault("not an object");
    const auto codes = root.find("codes");
    const auto text = root.find("text");
    if (codes == root.end() || !codes->is_array()) throw fault("\"codes\" is not an array");
    if (text == root.end() || !text->is_string()) throw fault("\"text\" is not a string");
    SpeakerReference reference;
    reference.text = text->get<std::string>();
    for (const auto& value : *codes) {
        const auto code = platform::jsonInteger(value);
        // One bad code rejects the whole reference, since dropping it would shift the codes after
        // it. An empty array is accepted.
        if (!code || *code < 0 || *code >= NeuTtsConstants::codebookSize) throw fault("a code outside 0...65535");
        reference.codes.push_back(*code);
    }
    return reference;
}

// Writes the two keys fromJson reads. Codes are not range-checked here, only when they are read
// back.
std::string NeuTtsPrompt::SpeakerReference::toJson() const {
    Json object = Json::object();
    object["codes"] = codes;
    object["text"] = text;
    return object.dump();
}

std::string NeuTtsPrompt::fold(std::string_view text) {
    std::string folded(text);
    // NFKC leaves curly quotes as they are, so they are replaced by hand. A straight apostrophe
    // also lets contractions such as 's match the built-in split pattern.
    for (const auto& [from, to] :
         {std::pair{"\u2018", "'"}, std::pair{"\u2019", "'"}, std::pair{"\u201C", "\""}, std::pair{"\u201D", "\""}}) {
        folded = replacingAll(folded, from, to);
    }
    return platform::unicode::nfkc(folded);
}

std::int64_t NeuTtsPrompt::special(const NeuTtsBpeTokenizer& tokenizer, const std::string& token) {
    const auto id = tokenizer.specialTokenId(token);
    if (!id) throw PromptError::missingSpecialToken(token);
    return *id;
}

std::vector<std::int64_t> NeuTtsPrompt::buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                                 const SpeakerReference& reference, std::string_view emotion) {
    // Tested before any encoding, so past this point the emotion is one of the table's names.
    if (!NeuTtsConstants::isEmotion(emotion)) throw PromptError::unknownEmotion(std::string(emotion));
    const auto transcript = fold(reference.text);
    const auto spoken = fold(text);
    std::vector<std::int64_t> textIds;
    if (emotion == NeuTtsConstants::defaultEmotion) {
        // Encoded as one string, so the joining space can belong to the first piece of the new
        // text. Encoding the parts separately could split them differently and change the ids.
        textIds = tokenizer.encode(transcript + " " + spoken);
    } else {
        const auto emotionId = special(tokenizer, emotionToken(emotion));
        // encode does not recognise special tokens in text, so the emotion goes in by id between
        // two separate encodings. No space is added here; the token itself divides the
        // transcripts.
        textIds = tokenizer.encode(transcript);
        textIds.push_back(emotionId);
        const auto rest = tokenizer.encode(spoken);
        textIds.insert(textIds.end(), rest.begin(), rest.end());
    }
    const auto speech0 = special(tokenizer, "<|speech_0|>");
    std::vector<std::int64_t> ids{special(tokenizer, "<|TEXT_PROMPT_START|>")};
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    ids.push_back(special(tokenizer, "<|TEXT_PROMPT_END|>"));
    ids.push_back(special(tokenizer, "<|SPEECH_GENERATION_START|>"));
    // Code c becomes id speech0 + c: were speech0 1000, code 5 would be id 1005.
    for (const auto code : reference.codes)
        ids.push_back(speech0 + code);
    // The limit covers everything: three marker tokens, the text ids with any emotion token, and
    // the codes. A reference of 500 codes leaves 768 - 3 - 500 = 265 ids for both transcripts.
    // Exactly 768 passes and 769 throws; nothing is cut.
    if (ids.size() > static_cast<std::size_t>(NeuTtsConstants::prefillLength)) {
        throw PromptError::promptTooLong(static_cast<std::int64_t>(ids.size()), NeuTtsConstants::prefillLength);
    }
    return ids;
}

std::vector<std::int64_t> NeuTtsPrompt::extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                                     const std::vector<std::int64_t>& ids) {
    const auto speech0 = special(tokenizer, "<|speech_0|>");
    std::vector<std::int64_t> codes;
    for (const auto id : ids) {
        const auto code = id - speech0;
        // Ids outside the speech range are dropped silently, so the result may be shorter than the
        // input. Were speech0 1000, ids 1000 to 66535 would be kept as codes 0 to 65535, while 999
        // and 66536 would be dropped.
        if (code >= 0 && code < NeuTtsConstants::codebookSize) codes.push_back(code);
    }
    return codes;
}

} // namespace norvox
