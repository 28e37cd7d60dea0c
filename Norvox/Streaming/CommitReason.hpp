#pragma once

#include <string>
#include <utility>

namespace norvox {

// Why the commit layer committed text: a punctuation mark (which one), the debounce running
// out, a manual commit or an end of utterance. An immutable value.
class CommitReason {
public:
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    // `mark` is the one user-perceived character that caused the commit, as UTF-8.
    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    Kind kind() const { return kind_; }
    // The mark of a punctuation commit; empty for the other kinds.
    const std::string& mark() const { return mark_; }

    friend bool operator==(const CommitReason&, const CommitReason&) = default;

private:
    CommitReason(Kind kind, std::string mark) : kind_(kind), mark_(std::move(mark)) {}

    Kind kind_;
    std::string mark_;
};

} // namespace norvox
