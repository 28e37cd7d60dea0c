#pragma once

#include <mutex>
#include <string>

namespace norvox {

// The commit a repository is pinned to by the build, or none. Without a pin the repository is
// fetched at "main", and the first request for the revision says so in the log, so that an
// unpinned build is never mistaken for a pinned one. Thread-safe.
class RevisionPin {
public:
    // `repository` names it in the log; `commit` is the pinned commit id, empty for none.
    RevisionPin(std::string repository, std::string commit);

    // The pinned commit, or "main" when there is none.
    std::string revision() const;
    bool pinned() const { return !commit_.empty(); }

private:
    std::string repository_;
    std::string commit_;
    mutable std::once_flag unpinnedLogged_;
};

} // namespace norvox
