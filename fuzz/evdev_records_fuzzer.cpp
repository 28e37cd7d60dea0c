// Fuzz target: the byte stream of an input device. Cut into reads of any sizes it must give the
// records it gives in one read, and every record must translate without fault.
#include "platform/input/EvdevEventTranslator.hpp"
#include "platform/input/EvdevRecordReader.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const platform::input::EvdevKeymap keymap({.layout = "us"});
    if (size == 0) return 0;
    const std::size_t step = data[0] % 31 + 1; // the first byte picks the read size
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 1, size - 1);

    platform::input::EvdevRecordReader whole;
    const auto expected = whole.feed(bytes);
    platform::input::EvdevRecordReader pieces;
    std::vector<platform::input::EvdevRecord> records;
    for (std::size_t offset = 0; offset < bytes.size(); offset += step)
        for (const auto& record : pieces.feed(bytes.subspan(offset, std::min(step, bytes.size() - offset))))
            records.push_back(record);
    if (records != expected || pieces.pendingBytes() != whole.pendingBytes()) std::abort();

    platform::input::EvdevEventTranslator translator(keymap);
    for (const auto& record : records) {
        auto event = translator.translate(record);
        if (event && event->autorepeat != 0 && event->autorepeat != 1) std::abort();
    }
    return 0;
}
