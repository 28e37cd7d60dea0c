#include "ParlixShell/Dictation/Devices.hpp"

#include <algorithm>
#include <numeric>

namespace parlix {

using platform::audio::capture::PropertyScope;
namespace TransportType = platform::audio::capture::TransportType;

Devices::InputError::InputError(Case errorCase, std::string name, std::string reason, const std::string& description)
    : LocalizedError(description), case_(errorCase), name_(std::move(name)), reason_(std::move(reason)) {}

Devices::InputError Devices::InputError::chosenMissing(const std::string& name) {
    return {Case::chosenMissing, name, {}, "микрофон «" + name + "» не найден — подключи его или " + "выбери другой"};
}

Devices::InputError Devices::InputError::refused(const std::string& name, const std::string& reason) {
    return {Case::refused, name, reason, "вход «" + name + "» не встал: " + reason};
}

Devices::InputError Devices::InputError::noInput() { return {Case::noInput, {}, {}, "в системе нет входа для записи"}; }

Devices::Devices(platform::audio::capture::AudioHardware& hardware, Log log)
    : hardware_(hardware), log_(std::move(log)) {}

std::vector<std::uint32_t> Devices::allDeviceIDs() const {
    auto ids = hardware_.deviceIDs();
    if (!ids || ids->empty()) {
        log_("CoreAudio не отдал список устройств — остаюсь на системном входе");
        return {};
    }
    return *ids;
}

std::optional<std::string> Devices::readName(std::uint32_t id) const {
    auto name = hardware_.name(id);
    if (!name || name->empty()) return std::nullopt;
    return name;
}

double Devices::readRate(std::uint32_t id) const {
    for (auto scope : {PropertyScope::input, PropertyScope::global}) {
        auto rate = hardware_.nominalSampleRate(id, scope);
        if (rate && *rate > 0) return *rate;
    }
    return 0;
}

std::string Devices::readUID(std::uint32_t id) const { return hardware_.uid(id).value_or(""); }

Devices::Mic Devices::make(std::uint32_t id, std::string name) const {
    return Mic{id, std::move(name), readRate(id), readUID(id), hardware_.transportType(id).value_or(0)};
}

std::vector<Devices::Mic> Devices::list() const {
    std::vector<Mic> mics;
    for (auto id : allDeviceIDs()) {
        auto channels = hardware_.inputStreamChannels(id);
        if (!channels || std::accumulate(channels->begin(), channels->end(), std::uint64_t{0}) == 0) continue;
        auto name = readName(id);
        if (!name) continue;
        mics.push_back(make(id, std::move(*name)));
    }
    return mics;
}

std::optional<Devices::Mic> Devices::defaultMic() const {
    auto id = hardware_.defaultInputDevice();
    if (!id || *id == 0) return std::nullopt;
    auto name = readName(*id);
    if (!name) return std::nullopt;
    return make(*id, std::move(*name));
}

bool Devices::isBluetooth(const Mic& mic) {
    return mic.transport == TransportType::bluetooth || mic.transport == TransportType::bluetoothLE;
}

Devices::Picked Devices::decide(const std::string& want, const std::vector<Mic>& mics,
                                const std::optional<Mic>& system) {
    auto builtIn = std::ranges::find_if(mics, [](const Mic& mic) { return mic.transport == TransportType::builtIn; });
    auto builtInNotice = [&](const std::string& prefix) {
        return prefix + "встроенного микрофона «" + builtIn->name + "»";
    };
    if (!want.empty()) {
        auto chosen = std::ranges::find_if(mics, [&](const Mic& mic) { return mic.name == want; });
        if (chosen != mics.end()) {
            std::optional<std::string> notice;
            if (isBluetooth(*chosen)) notice = "музыка на колонке станет телефонного качества на время записи";
            return {*chosen, notice};
        }
        if (builtIn != mics.end()) return {*builtIn, builtInNotice("микрофон «" + want + "» не найден — пишу со ")};
        throw InputError::chosenMissing(want);
    }
    if (!system) throw InputError::noInput();
    if (!isBluetooth(*system)) return {*system, std::nullopt};
    if (builtIn != mics.end()) return {*builtIn, builtInNotice("системный вход — Bluetooth: пишу со ")};
    return {*system, "единственный вход — Bluetooth: звук на время записи станет телефонного качества"};
}

} // namespace parlix
