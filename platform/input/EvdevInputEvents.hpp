#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/input/EvdevDeviceWatch.hpp"
#include "platform/input/EvdevKeymap.hpp"
#include "platform/input/InputEvents.hpp"

#include <filesystem>
#include <memory>

namespace platform::input {

// Input events read from the kernel's input devices (evdev), for sessions without X11: every
// key and button of every keyboard and mouse the user may read (a member of the "input" group,
// or a udev ACL), whatever the display server. It only listens: no device is grabbed, so the
// events still reach the application in front, and a tap's combination is not taken. Devices
// come and go through the watch; the first tap or monitor starts it. A device that cannot be
// read is counted and skipped; one that fails or ends (unplugged, or a recording read to its
// end) is dropped. Each node is read as a stream of records, so a recording in a file reads as
// the device did. Handlers run on the thread's main context (the GTK main loop) as the records
// arrive. Use it on the main thread.
class EvdevInputEvents final : public InputEvents {
public:
    EvdevInputEvents(std::unique_ptr<EvdevDeviceWatch> watch, EvdevKeymap keymap);
    ~EvdevInputEvents() override;
    EvdevInputEvents(const EvdevInputEvents&) = delete;
    EvdevInputEvents& operator=(const EvdevInputEvents&) = delete;

    // Whether some event node in `folder` opens for reading: the cheap probe at start.
    static bool isAvailable(files::FileSystem& fileSystem, const std::filesystem::path& folder = "/dev/input");
    // The way in the start-up log's trigger line, in the log's language.
    static constexpr const char* description = "устройства ввода ядра (evdev), только слушаю";

    std::unique_ptr<EventTap> createTap(EventMask mask, Handler handler) override;
    std::unique_ptr<GlobalMonitor> addGlobalMonitor(EventMask mask, Handler handler) override;

    // Devices read now, and devices seen that the user may not read.
    std::size_t deviceCount() const;
    std::size_t refusedCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace platform::input
