/*
 * Checks how the input microphone is chosen and how devices are read from the audio hardware.
 * Devices::decide works on plain lists, so a table feeds it a wanted name, the available
 * microphones and the system input, and expects either a pick with an optional notice or an
 * InputError. The remaining cases put a fake hardware layer under a Devices object and check which
 * entries list() keeps, what it logs when nothing can be read, and when defaultMic() has an
 * answer.
 */
#include "ParlixShell/Dictation/Devices.hpp"

#include "platform/audio/capture/FakeAudioHardware.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LineLog.hpp"

#include <gtest/gtest.h>

using namespace parlix;
namespace capture = platform::audio::capture;
namespace TransportType = capture::TransportType;

namespace {

// The values stand in the order id, name, sample rate, uid, transport.
const Devices::Mic builtIn{1, "Built-in Microphone", 48000, "builtin", TransportType::builtIn};
const Devices::Mic usb{2, "USB Mic", 44100, "usb", TransportType::usb};
const Devices::Mic headset{3, "Headset", 16000, "headset", TransportType::bluetooth};
const Devices::Mic buds{4, "LE Buds", 16000, "buds", TransportType::bluetoothLE};

// A row expects either `picked`, perhaps with `notice`, or `error` with its `description`. The
// loop dereferences `picked` whenever `error` is absent, so a row must fill one of the two.
struct DecideRow {
    const char* what;
    std::string want;
    std::vector<Devices::Mic> mics;
    std::optional<Devices::Mic> system;
    std::optional<std::string> picked; // name; absent when an error is expected
    std::optional<std::string> notice;
    std::optional<Devices::InputError::Case> error;
    std::string description;
};

} // namespace

TEST(DevicesTest, DecideTable) {
    // A wanted microphone that is missing falls back to the built-in one, not to the system input:
    // with "Studio" wanted and the USB device as system input, the built-in is picked. With no
    // built-in present the choice fails, although the USB device is there. A Bluetooth system
    // input also gives way to the built-in and is used, with a warning, when it is alone. Without
    // a system input the last row fails even though a built-in microphone is listed.
    const DecideRow rows[] = {
        {"chosen USB device", "USB Mic", {builtIn, usb}, builtIn, "USB Mic", std::nullopt, std::nullopt, ""},
        {"chosen device unplugged",
         "Studio",
         {usb, builtIn},
         usb,
         "Built-in Microphone",
         "микрофон «Studio» не найден — пишу со встроенного микрофона «Built-in Microphone»",
         std::nullopt,
         ""},
        {"chosen device unplugged, no built-in",
         "Studio",
         {usb},
         usb,
         std::nullopt,
         std::nullopt,
         Devices::InputError::Case::chosenMissing,
         "микрофон «Studio» не найден — подключи его или выбери другой"},
        {"chosen Bluetooth headset",
         "Headset",
         {builtIn, headset},
         builtIn,
         "Headset",
         "музыка на колонке станет телефонного качества на время записи",
         std::nullopt,
         ""},
        {"name match is case-sensitive",
         "usb mic",
         {usb},
         usb,
         std::nullopt,
         std::nullopt,
         Devices::InputError::Case::chosenMissing,
         "микрофон «usb mic» не найден — подключи его или выбери другой"},
        {"system input not Bluetooth", "", {builtIn, usb}, usb, "USB Mic", std::nullopt, std::nullopt, ""},
        {"system input Bluetooth LE, built-in present",
         "",
         {buds, builtIn},
         buds,
         "Built-in Microphone",
         "системный вход — Bluetooth: пишу со встроенного микрофона «Built-in Microphone»",
         std::nullopt,
         ""},
        {"system input Bluetooth, nothing else",
         "",
         {headset},
         headset,
         "Headset",
         "единственный вход — Bluetooth: звук на время записи станет телефонного качества",
         std::nullopt,
         ""},
        {"no system input",
         "",
         {builtIn},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         Devices::InputError::Case::noInput,
         "в системе нет входа для записи"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.error) {
            auto error =
                testsupport::thrown<Devices::InputError>([&] { Devices::decide(row.want, row.mics, row.system); });
            if (!error) {
                ADD_FAILURE() << "no error";
                // Skips the row, because the checks below would dereference an empty optional.
                continue;
            }
            EXPECT_EQ(error->errorCase(), *row.error);
            // `description` is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(error->what(), row.description);
            continue;
        }
        auto picked = Devices::decide(row.want, row.mics, row.system);
        EXPECT_EQ(picked.mic.name, *row.picked);
        EXPECT_EQ(picked.notice, row.notice);
    }
}

TEST(DevicesTest, RefusedDescribesDeviceAndReason) {
    auto error = Devices::InputError::refused("USB Mic", "сессия не приняла вход");
    EXPECT_EQ(error.errorCase(), Devices::InputError::Case::refused);
    EXPECT_STREQ(error.what(), "вход «USB Mic» не встал: сессия не приняла вход");
}

TEST(DevicesTest, ListKeepsNamedInputsInSystemOrderWithFallbackReads) {
    capture::FakeAudioHardware hardware;
    // Three of the eight entries survive. Dropped are those with no input channels, with channel
    // counts of zero, with unreadable channels, and with a missing or empty name. "Line In" has an
    // input rate of 0 and takes the global 44100 instead. "Bare" has neither rate, uid nor
    // transport and is still kept, with 0 and empty values.
    hardware.setDevices({
        {.id = 10, .name = "Speakers", .inputChannels = std::vector<std::uint32_t>{}, .uid = "out"},
        {.id = 11,
         .name = "Line In",
         .inputChannels = std::vector<std::uint32_t>{1, 1},
         .inputRate = 0,
         .globalRate = 44100,
         .uid = "line",
         .transport = TransportType::usb},
        {.id = 12, .name = "Silent", .inputChannels = std::vector<std::uint32_t>{0, 0}, .uid = "zero"},
        {.id = 13, .name = std::nullopt, .uid = "nameless"},
        {.id = 14, .name = "", .uid = "empty-name"},
        {.id = 15, .name = "Unreadable", .inputChannels = std::nullopt, .uid = "unreadable"},
        {.id = 16, .name = "Bare", .inputRate = std::nullopt, .globalRate = std::nullopt},
        {.id = 17, .name = "Built-in Microphone", .uid = "builtin", .transport = TransportType::builtIn},
    });
    testsupport::LineLog log;
    Devices devices(hardware, log.sink());
    EXPECT_EQ(devices.list(), (std::vector<Devices::Mic>{
                                  {11, "Line In", 44100, "line", TransportType::usb},
                                  {16, "Bare", 0, "", 0},
                                  {17, "Built-in Microphone", 48000, "builtin", TransportType::builtIn},
                              }));
    EXPECT_TRUE(log.lines.empty());
}

TEST(DevicesTest, UnreadableOrEmptyDeviceListIsLoggedAndEmpty) {
    capture::FakeAudioHardware hardware;
    testsupport::LineLog log;
    Devices devices(hardware, log.sink());
    // The fake starts with no devices, so this is a readable but empty list. It logs the same line
    // as the unreadable list below, one line per call, hence two in total.
    EXPECT_TRUE(devices.list().empty());
    hardware.setListReadable(false);
    EXPECT_TRUE(devices.list().empty());
    EXPECT_EQ(log.lines,
              std::vector<std::string>(2, "CoreAudio не отдал список устройств — остаюсь на системном входе"));
}

TEST(DevicesTest, DefaultMicNeedsAnIdAndAName) {
    capture::FakeAudioHardware hardware;
    hardware.setDevices({
        {.id = 5, .name = "Monitor", .inputChannels = std::vector<std::uint32_t>{}, .uid = "m"},
        {.id = 6, .name = std::nullopt, .uid = "n"},
    });
    Devices devices(hardware, [](std::string_view) {});
    EXPECT_FALSE(devices.defaultMic().has_value());
    // Id 0 gives no microphone, and neither does id 6, whose device exists but has no name.
    hardware.setDefaultInput(0);
    EXPECT_FALSE(devices.defaultMic().has_value());
    hardware.setDefaultInput(6);
    EXPECT_FALSE(devices.defaultMic().has_value());
    hardware.setDefaultInput(5);
    // Device 5 has no input channels and list() would leave it out, but the system default is
    // accepted on its id and name.
    EXPECT_EQ(devices.defaultMic(), (Devices::Mic{5, "Monitor", 48000, "m", 0})) << "no input-channel check";
}
