#pragma once

#include "platform/pasteboard/Pasteboard.hpp"

#include <map>

namespace platform::pasteboard {

// An in-memory pasteboard for tests. copyFromOtherApplication() plays a user copying text
// elsewhere; every change raises the change count, as the real one does.
class FakePasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override { return changeCount_; }
    void clearContents() override {
        contents_.clear();
        ++changeCount_;
    }
    bool setString(const std::string& text, const std::string& type) override {
        if (refuses) return false;
        contents_[type] = text;
        return true;
    }
    std::optional<std::string> string(const std::string& type) override {
        auto found = contents_.find(type);
        if (found == contents_.end()) return std::nullopt;
        return found->second;
    }

    void copyFromOtherApplication(const std::string& text) {
        clearContents();
        contents_[plainTextType] = text;
    }
    const std::map<std::string, std::string>& contents() const { return contents_; }
    bool reachesOtherApplications() const override { return !focusBound; }

    bool focusBound = false; // plays a clipboard that other applications see only with our focus
    bool refuses = false;    // plays a clipboard that takes nothing (a display without a seat)

private:
    std::int64_t changeCount_ = 0;
    std::map<std::string, std::string> contents_;
};

// Counts the pastes it is asked to post; `works` false plays key events that cannot be made.
class FakeKeyPoster final : public KeyPoster {
public:
    bool postPaste() override {
        if (!works) return false;
        ++pastes;
        return true;
    }

    bool works = true;
    int pastes = 0;
};

} // namespace platform::pasteboard
