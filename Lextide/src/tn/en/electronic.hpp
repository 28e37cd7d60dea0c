#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written e-mail and web addresses, IPv4 addresses and slash words to words: "192.168.0.1" to
// "one nine two dot one six eight dot zero dot one", "photo.jpg" to "photo dot jpeg",
// "Yes/No" to "yes slash no". Every separator is spoken, digits one by one; letter case marks
// protocols, brands, country codes and extensions. Pure; word sets built once.
namespace lextide::tn::en::electronic {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_email(std::string_view text);
// A host of two or more labels whose last is two to four letters and some other holds a letter.
bool is_bare_domain(std::string_view text);
std::string render_domain_path(std::string_view text, bool explicitAddress);
std::string render_remainder(std::string_view text, bool explicitAddress);
std::string render_label(std::string_view label, bool explicitAddress, bool isTld);
std::string case_word(std::string_view word, bool explicitAddress, bool isTld);
// "zero" to "nine" for an ASCII digit; "" for any other character.
std::string_view digit_word(char c);

} // namespace lextide::tn::en::electronic
