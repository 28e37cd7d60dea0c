#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::inputsources {

// The category of keyboard layouts (as opposed to input methods or palettes).
inline constexpr const char* keyboardInputSourceCategory = "TISCategoryKeyboardInputSource";

// One input source of the desktop.
struct InputSource {
    std::string id;                           // identifier; empty when it has none
    std::optional<std::string> localizedName; // absent when it has none
    std::string category;
    bool isSelectCapable = false;
    bool isEnabled = false;
    std::vector<std::string> languages; // language codes, most important first; may be empty
    bool operator==(const InputSource&) const = default;
};

// The desktop's input sources: the one in use and the enabled ones, and switching between
// them. Main thread only.
class InputSources {
public:
    virtual ~InputSources() = default;
    // The keyboard source in use; absent when the desktop gives none.
    virtual std::optional<InputSource> currentKeyboardInputSource() = 0;
    // Every enabled source, in the desktop's order, whatever its category.
    virtual std::vector<InputSource> enabledInputSources() = 0;
    // False when the source cannot be selected.
    virtual bool select(const std::string& id) = 0;
};

// Sources for tests: a list and the id of the current one; select() moves it unless refused.
class FakeInputSources final : public InputSources {
public:
    std::vector<InputSource> sources;
    std::optional<std::string> currentID;
    bool refusesSelection = false;

    std::optional<InputSource> currentKeyboardInputSource() override {
        for (const auto& source : sources) {
            if (currentID && source.id == *currentID) return source;
        }
        return std::nullopt;
    }
    std::vector<InputSource> enabledInputSources() override {
        std::vector<InputSource> enabled;
        for (const auto& source : sources) {
            if (source.isEnabled) enabled.push_back(source);
        }
        return enabled;
    }
    bool select(const std::string& id) override {
        if (refusesSelection) return false;
        currentID = id;
        return true;
    }
};

} // namespace platform::inputsources
