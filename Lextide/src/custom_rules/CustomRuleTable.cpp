/*
 * Holds the rules in a vector searched from the front, so finding one costs time linear in their
 * number. Spoken forms are lowered and trimmed before the lock is taken, which keeps that work out
 * of the locked stretch.
 */
#include "Lextide/src/custom_rules/CustomRuleTable.hpp"

#include "Lextide/src/lib/text.hpp"

#include <algorithm>
#include <mutex>

namespace lextide::custom_rules {

void CustomRuleTable::add(std::string_view spoken, std::string_view written) {
    auto key = lowerTrimmed(spoken);
    std::unique_lock lock(mutex_);
    // The search and the append share one exclusive lock; otherwise two threads adding the same
    // new form could both miss it and store it twice.
    auto found = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& rule) { return rule.key == key; });
    if (found != rules_.end())
        found->written = written;
    else
        rules_.push_back({std::move(key), std::string(written)});
}

bool CustomRuleTable::remove(std::string_view spoken) {
    const auto key = lowerTrimmed(spoken);
    std::unique_lock lock(mutex_);
    return std::erase_if(rules_, [&](const Rule& rule) { return rule.key == key; }) > 0;
}

void CustomRuleTable::clear() {
    std::unique_lock lock(mutex_);
    rules_.clear();
}

std::size_t CustomRuleTable::count() const {
    std::shared_lock lock(mutex_);
    return rules_.size();
}

std::optional<std::string> CustomRuleTable::lookup(std::string_view text) const {
    const auto key = lowerTrimmed(text);
    std::shared_lock lock(mutex_);
    auto found = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& rule) { return rule.key == key; });
    if (found == rules_.end()) return std::nullopt;
    // The result string is copied before the shared lock is released, so later changes cannot
    // touch it.
    return found->written;
}

} // namespace lextide::custom_rules
