/*
 * Forwards the free functions to a single function-local static table, whose construction the
 * language runs once even when several threads make the first call together.
 */
#include "Lextide/src/custom_rules/custom_rules.hpp"

namespace lextide::custom_rules {

CustomRuleTable& table() {
    static CustomRuleTable rules;
    return rules;
}

void add_rule(std::string_view spoken, std::string_view written) { table().add(spoken, written); }
bool remove_rule(std::string_view spoken) { return table().remove(spoken); }
void clear_rules() { table().clear(); }
std::size_t rule_count() { return table().count(); }
std::optional<std::string> parse(std::string_view text) { return table().lookup(text); }

} // namespace lextide::custom_rules
