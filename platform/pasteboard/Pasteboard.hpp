#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::pasteboard {

// The type of plain UTF-8 text.
inline constexpr const char* plainTextType = "text/plain;charset=utf-8";
// Markers written with an empty text beside an entry, by which clipboard managers treat it
// as transient (not kept in a history) and concealed (not shown).
inline constexpr const char* transientMarkerType = "org.nspasteboard.TransientType";
inline constexpr const char* concealedMarkerType = "org.nspasteboard.ConcealedType";
// What the desktop's clipboard offers in place of either marker: the hint that clipboard
// managers honour, with its text.
inline constexpr const char* passwordManagerHintType = "x-kde-passwordManagerHint";
inline constexpr const char* passwordManagerHintText = "secret";
// The one type offered by a clipboard this process holds empty.
inline constexpr const char* emptyClipboardType = "application/x-parlix-empty";

// Whether `type` is one of the markers, which the desktop's clipboard offers as the hint.
inline bool isMarkerType(const std::string& type) { return type == transientMarkerType || type == concealedMarkerType; }

// The desktop's general pasteboard (the clipboard). Its change count grows with every change
// of owner or contents, ours or another application's, so a caller can tell whether anyone
// touched it since. Main thread only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual std::int64_t changeCount() = 0;
    // Empties the pasteboard and takes it over; the change count grows.
    virtual void clearContents() = 0;
    // Adds `text` under `type` to what this process put on the pasteboard since its last
    // clearContents(); false when the pasteboard refuses.
    virtual bool setString(const std::string& text, const std::string& type) = 0;
    // The text under `type`, from whoever holds the pasteboard; absent when there is none.
    virtual std::optional<std::string> string(const std::string& type) = 0;
    // Whether what this process sets reaches other applications even while none of its
    // windows has the focus; where not, a paste can bring what was there before.
    virtual bool reachesOtherApplications() const { return true; }
};

// Posts the system's paste shortcut to the application in front, as if typed, with any
// modifier keys the user holds kept out of it. Main thread only.
class KeyPoster {
public:
    virtual ~KeyPoster() = default;
    // False when the key events cannot be made; nothing is posted then.
    virtual bool postPaste() = 0;
};

} // namespace platform::pasteboard
