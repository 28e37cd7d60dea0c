#pragma once

#include "platform/accessibility/Accessibility.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/pasteboard/Pasteboard.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace parlix {

// Puts finished text into the focused field of the application in front: writes it to the
// clipboard, posts the paste shortcut, and five seconds later puts the user's previous
// clipboard text back unless someone touched the clipboard since. The text left of the caret
// decides whether the new text gets a leading space and a capital first letter; when the
// field does not expose it, the memory of the last insertion and of the user's typing since
// stands in. Password fields are refused. When the desktop shows the focus on something that
// takes no text, on no window at all or on a window of this application, no paste is posted:
// the text stays on the clipboard for the user to paste and nothing is restored. When nothing
// shows where the focus is (a window that exposes nothing of itself), the paste is posted
// blind and the text stays on the clipboard all the same, as it does when no paste can be
// posted. Where the clipboard cannot reach the other application while none of ours has the
// focus, the text goes in at the caret through the accessibility interface when the field
// takes it. Every operation returns or records a short description for the log; the inserted
// text itself is never logged.
//
// Main thread only, the delayed restore included; no lock. One per application.
class Inserter {
public:
    struct Dependencies {
        platform::accessibility::Accessibility& accessibility;
        platform::pasteboard::Pasteboard& pasteboard;
        platform::pasteboard::KeyPoster& keys;
        platform::dispatch::Queue& mainQueue; // runs the restore; its clock times the memory
    };

    // Written with an empty text beside every pasted or copied text, so that clipboard
    // managers treat the entry as transient and concealed.
    static constexpr const char* transientType = platform::pasteboard::transientMarkerType;
    static constexpr const char* concealedType = platform::pasteboard::concealedMarkerType;

    // What an insertion did: the description for the log, whether the text went into the
    // field (false: refused, or left on the clipboard for the user), whether the text is on the
    // clipboard (false: the clipboard refused it, so no paste was posted either), and whether
    // the paste was posted where nothing tells if it lands (the text stays on the clipboard).
    struct Outcome {
        std::string note;
        bool pasted = false;
        bool onClipboard = true;
        bool blind = false;
    };

    explicit Inserter(Dependencies dependencies);

    // Inserts `text`.
    Outcome insert(const std::string& text);
    // The focused element is a password field.
    bool isSecureField();
    // Puts `text` on the clipboard without pasting; nothing is restored later. False when the
    // clipboard refused it: the caller must not tell the user it was copied.
    [[nodiscard]] bool copyToClipboard(const std::string& text);
    // A key went down anywhere in the system (virtual key code).
    void noteTyping(std::uint16_t keyCode, bool commandHeld);
    // A left or right click anywhere in the system.
    void noteClick() { lineStart_ = false; }

    bool lineStart() const { return lineStart_; }

private:
    struct Prepared {
        std::string text;
        std::string note;
    };
    struct PendingRestore {
        std::int64_t mine;
        std::optional<std::string> previous;
    };

    Prepared prepare(const std::string& text, const std::string& targetApp) const;
    std::optional<std::string> textBeforeCaret(std::int64_t limit) const;
    // False when the pasteboard refused the text.
    bool putOnPasteboard(const std::string& text);
    Outcome refusedByClipboard(const std::string& note);
    // The paste where nothing tells whether it lands; the text is on the clipboard already.
    Outcome pasteBlind(const Prepared& prepared, const std::string& targetApp);
    // A paste that could not be sent: the clipboard keeps the text.
    Outcome pasteNotPosted(const Prepared& prepared);
    // What the continuation rules need to know of an insertion made.
    void remember(const std::string& targetApp, const std::string& inserted);
    void restore(std::int64_t mine, const std::optional<std::string>& previous);
    double now() const { return deps_.mainQueue.clock().uptime(); }

    Dependencies deps_;
    std::optional<PendingRestore> pendingRestore_;
    std::string lastApp_;
    std::optional<double> lastAt_; // absent: the distant past
    std::string lastText_;
    bool lineStart_ = true;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0); // the delayed restore holds it weakly
};

} // namespace parlix
