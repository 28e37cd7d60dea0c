#include "platform/input/EvdevRecordReader.hpp"

#include <linux/input.h>

#include <cstring>

namespace platform::input {
namespace {

EvdevRecord recordAt(const std::byte* bytes) {
    EvdevRecord record;
    std::memcpy(&record.type, bytes + offsetof(input_event, type), sizeof record.type);
    std::memcpy(&record.code, bytes + offsetof(input_event, code), sizeof record.code);
    std::memcpy(&record.value, bytes + offsetof(input_event, value), sizeof record.value);
    return record;
}

} // namespace

const std::size_t EvdevRecordReader::recordSize = sizeof(input_event);

std::vector<EvdevRecord> EvdevRecordReader::feed(std::span<const std::byte> bytes) {
    std::vector<EvdevRecord> records;
    records.reserve((partial_.size() + bytes.size()) / recordSize);
    if (!partial_.empty()) {
        auto missing = std::min(recordSize - partial_.size(), bytes.size());
        partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(missing));
        bytes = bytes.subspan(missing);
        if (partial_.size() < recordSize) return records;
        records.push_back(recordAt(partial_.data()));
        partial_.clear();
    }
    while (bytes.size() >= recordSize) {
        records.push_back(recordAt(bytes.data()));
        bytes = bytes.subspan(recordSize);
    }
    partial_.assign(bytes.begin(), bytes.end());
    return records;
}

} // namespace platform::input
