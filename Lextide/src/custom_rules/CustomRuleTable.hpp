#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lextide::custom_rules {

// Callers' own spoken-to-written rules ("gee pee you" to "GPU"), in the order their spoken forms
// were first added; no two rules share a spoken form.
//
// Spoken forms are compared lower-cased and trimmed, on adding, removing and looking up alike,
// so a form given with surrounding white space still matches. Written forms are kept exactly.
//
// Thread safety: every member may be called concurrently. One reader-writer lock guards the
// rules: add, remove and clear hold it exclusively, count and lookup shared, for one call each.
class CustomRuleTable {
public:
    // Adds a rule, or replaces the written form of the rule with the same spoken form in place.
    void add(std::string_view spoken, std::string_view written);
    // Whether a rule with this spoken form was there and is gone now.
    bool remove(std::string_view spoken);
    void clear();
    std::size_t count() const;
    // The written form of the rule whose spoken form is the whole text.
    std::optional<std::string> lookup(std::string_view text) const;

private:
    struct Rule {
        std::string key;
        std::string written;
    };

    mutable std::shared_mutex mutex_;
    std::vector<Rule> rules_; // guarded by mutex_
};

} // namespace lextide::custom_rules
