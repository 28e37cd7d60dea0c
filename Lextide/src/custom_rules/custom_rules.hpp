#pragma once

#include "Lextide/src/custom_rules/CustomRuleTable.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The one process-wide custom rule table behind the C interface, created empty on first use
// and kept until the process ends. Safe from any thread (see CustomRuleTable).
namespace lextide::custom_rules {

CustomRuleTable& table();

void add_rule(std::string_view spoken, std::string_view written);
bool remove_rule(std::string_view spoken);
void clear_rules();
std::size_t rule_count();
// The rule lookup of both spoken-to-written drivers: the written form for the whole text.
std::optional<std::string> parse(std::string_view text);

} // namespace lextide::custom_rules
