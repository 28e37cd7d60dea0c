#pragma once

#include "platform/inputsources/InputSources.hpp"

#include <memory>

namespace platform::inputsources {

// Keyboard layouts of an X11 session: the XKB groups of the core keyboard. Each group is a
// source with the id "xkb.layout.<layout>" (plus "-<variant>" when it has one), the group's
// name as its localized name, and the language its layout is written in (for example "ru"
// for ru, "uk" for ua, "pt-BR" for br) when the layout is a known one. Selecting a source
// locks its group. The display ($DISPLAY) is opened on first use; without one there are no
// sources. Main thread only.
class XkbInputSources final : public InputSources {
public:
    XkbInputSources();
    ~XkbInputSources() override;
    XkbInputSources(const XkbInputSources&) = delete;
    XkbInputSources& operator=(const XkbInputSources&) = delete;

    // How the start-up log names this source of layouts.
    static constexpr const char* description = "группы XKB";

    std::optional<InputSource> currentKeyboardInputSource() override;
    std::vector<InputSource> enabledInputSources() override;
    bool select(const std::string& id) override;

    struct Connection;

private:
    std::unique_ptr<Connection> connection_;
};

} // namespace platform::inputsources
