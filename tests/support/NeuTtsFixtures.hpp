#pragma once

#include <string>

// Files in the formats of the NeuTTS repository.
namespace testsupport::neutts {

// A tokenizer.json with the prompt's special tokens ("<|TEXT_PROMPT_START|>" 2,
// "<|TEXT_PROMPT_END|>" 3 (also in the vocabulary as 33), "<|SPEECH_GENERATION_START|>" 4,
// "<|SPEECH_GENERATION_END|>" 5, the six emotion tokens 10 ... 15 and "<|speech_0|>" 100), the
// printable ASCII letters and the blank as byte tokens 20 ... and merges making "hi" and "Ġhi".
std::string tokenizerJson();

} // namespace testsupport::neutts
