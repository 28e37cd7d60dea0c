#pragma once

#include "platform/audio/capture/AudioHardware.hpp"
#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The audio input devices and the choice of the microphone a recording uses: the user's
// chosen device name (empty: the system input), steering away from Bluetooth inputs when it
// can, since a recording Bluetooth headset plays at telephone quality. No state: every call
// asks the system afresh. Safe from any thread.
class Devices {
public:
    using Log = std::function<void(std::string_view)>;

    struct Mic {
        std::uint32_t id = 0;
        std::string name;            // also the value the user chooses in input_device
        double rate = 0;             // nominal sample rate, Hz; 0 when unreadable
        std::string uid;             // persistent unique identifier; empty when unreadable
        std::uint32_t transport = 0; // transport code; 0 when unreadable
        bool operator==(const Mic&) const = default;
    };

    struct Picked {
        Mic mic;
        std::optional<std::string> notice; // for the log and the island
    };

    class InputError : public platform::LocalizedError {
    public:
        enum class Case { chosenMissing, refused, noInput };

        static InputError chosenMissing(const std::string& name);
        static InputError refused(const std::string& name, const std::string& reason);
        static InputError noInput();

        Case errorCase() const { return case_; }
        const std::string& name() const { return name_; }
        const std::string& reason() const { return reason_; }

    private:
        InputError(Case errorCase, std::string name, std::string reason, const std::string& description);
        Case case_;
        std::string name_;
        std::string reason_;
    };

    Devices(platform::audio::capture::AudioHardware& hardware, Log log);

    // Every device with input channels and a name, in the system's order.
    std::vector<Mic> list() const;
    // The system's default input, when it has a name.
    std::optional<Mic> defaultMic() const;
    // The microphone for `want` among `mics`, given the system input. Throws InputError
    // (chosenMissing or noInput).
    static Picked decide(const std::string& want, const std::vector<Mic>& mics, const std::optional<Mic>& system);

    static bool isBluetooth(const Mic& mic);

private:
    std::vector<std::uint32_t> allDeviceIDs() const;
    std::optional<std::string> readName(std::uint32_t id) const;
    double readRate(std::uint32_t id) const;
    std::string readUID(std::uint32_t id) const;
    Mic make(std::uint32_t id, std::string name) const;

    platform::audio::capture::AudioHardware& hardware_;
    Log log_;
};

} // namespace parlix
