#pragma once

#include <string>
#include <string_view>
#include <vector>

// The character tests the LuxTTS converter makes on words and pronunciations, and the number
// texts of its messages. A character is a
// user-perceived character (an extended grapheme cluster); its case and letter class are those
// of its first scalar. Pure functions.
namespace norvox::LuxTtsCharacters {

inline constexpr std::string_view primaryStress = "ˈ";
inline constexpr std::string_view secondaryStress = "ˌ";

std::vector<std::string> characters(std::string_view text);
std::string lastCharacter(std::string_view text);
// Without its last character.
std::string_view droppingLast(std::string_view text);
// The first scalar of `text`; 0 for an empty text.
char32_t firstScalar(std::string_view text);
bool isVowel(std::string_view character); // one of "aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ"
bool isStressMark(std::string_view character);
bool isUppercase(std::string_view character);
bool isLowercase(std::string_view character);
bool isLetter(std::string_view character);
// Lower case, with every U+2019 replaced by an ASCII apostrophe.
std::string lowerWithApostrophe(std::string_view word);
std::string withApostrophe(std::string_view word);
// The lines of a text file: split at each line feed that does not end a CR LF pair (the pair is
// one character, so CR LF files read as one line), empty lines dropped.
std::vector<std::string_view> lines(std::string_view text);
std::string joined(const std::vector<std::string>& pieces, std::string_view separator);
// A Float as its shortest decimal, with ".0" on a whole number ("0.0", "-1.5", "nan", "inf").
std::string floatDescription(float value);

} // namespace norvox::LuxTtsCharacters
