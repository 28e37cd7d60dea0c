#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvox {

// The vocabulary of the neural English grapheme-to-phoneme model, "g2p_vocab.json": one JSON
// object with "grapheme_to_id" (character -> id), "id_to_phoneme" (decimal id -> phoneme) and
// optionally "bos_token_id", "eos_token_id" and "unk_token_id". A plain value.
struct G2PVocabulary {
    std::unordered_map<std::string, std::int32_t> graphemeToId; // keys of exactly one character
    std::unordered_map<std::int32_t, std::string> idToPhoneme;
    std::int32_t bosTokenId = 1; // starts the input and the decoded sequence
    std::int32_t eosTokenId = 2; // ends the input; stops decoding
    std::int32_t unkTokenId = 3; // a character the vocabulary lacks

    // Keys of "grapheme_to_id" other than one character and keys of "id_to_phoneme" that are no
    // decimal integer (an optional sign allowed) within 32 bits are skipped; a token id that is
    // not an integer is ignored. Throws the JSON parser's error for invalid JSON, and
    // G2PModelError::vocabLoadFailed "invalid JSON structure" when either table is missing or
    // of the wrong form, or an id does not fit in 32 bits.
    static G2PVocabulary parse(std::string_view json);
};

} // namespace norvox
