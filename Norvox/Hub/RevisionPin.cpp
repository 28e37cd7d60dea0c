/*
 * Gives the revision to fetch: the build's commit, or "main" with one warning per object.
 */
#include "Norvox/Hub/RevisionPin.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"

namespace norvox {

RevisionPin::RevisionPin(std::string repository, std::string commit)
    : repository_(std::move(repository)), commit_(std::move(commit)) {}

std::string RevisionPin::revision() const {
    if (pinned()) return commit_;
    // Concurrent first calls still log a single line.
    std::call_once(unpinnedLogged_, [this] {
        AppLogger("ModelHub").warning(repository_ + " is not pinned to a commit in this build; using \"main\"");
    });
    return "main";
}

} // namespace norvox
