#pragma once

#include "platform/ctranslate2/TranslationOptions.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How the bridge cuts a text into segments, which segments reach the model, how the model is
// asked, which output tokens are dropped and how the translated segments are joined.
namespace ct2shim {

// Segments longer than this many tokenizer pieces are not sent to the model.
inline constexpr std::size_t maxSegmentPieces = 200;

// Whether the text holds an ASCII letter or digit or any byte of a non-ASCII character.
bool hasContent(std::string_view text);

// Cuts the text after each ".", "!", "?" or line feed that closes a segment with content; the
// remainder, if any, is the last segment. The segments together are the whole text.
std::vector<std::string_view> splitSegments(std::string_view text);

// "__" + code + "__".
std::string languageToken(std::string_view code);

// Whether a token of the model's output is left out of the decoded text: the special tokens,
// the vocabulary's filler words and language tokens.
bool isDroppedToken(std::string_view token);

// Appends one segment's result to the output: without its leading spaces, after one space
// when the output already holds something; an empty result adds nothing.
void appendSegmentResult(std::string& output, std::string_view result);

// The decoding options of every segment.
const platform::ctranslate2::TranslationOptions& segmentOptions();

} // namespace ct2shim
