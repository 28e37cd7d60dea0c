#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken e-mail and web addresses: "john dot smith at example dot com" to
// "john.smith@example.com", "h t t p s colon slash slash ..." to "https://...". Words are
// matched lower-cased but copied as typed. Pure.
namespace lextide::itn::en::electronic {

std::optional<std::string> parse(std::string_view text);
// The written form of the spoken words of a host name or path; a stop word ("is", "the", ...)
// or a word that is no address word ends it, and the rest follows after a space as typed.
std::string parse_domain_part_with_case(std::string_view text);

} // namespace lextide::itn::en::electronic
