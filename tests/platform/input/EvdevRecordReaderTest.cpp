/*
 * Feeds EvdevRecordReader a byte stream cut at many places and checks that the records come out
 * whole and in order. The reader returns the records each chunk completes and keeps the bytes of
 * an unfinished one for the next call.
 */
#include "platform/input/EvdevRecordReader.hpp"

#include "tests/support/EvdevRecording.hpp"

#include <gtest/gtest.h>
#include <linux/input.h>

namespace {

using platform::input::EvdevRecord;
using platform::input::EvdevRecordReader;

TEST(EvdevRecordReader, RecordsSplitAnywhereReadAsTheWholeStream) {
    testsupport::EvdevRecording recording;
    // The last record has a value that is no press, release or repeat, and no report after it: the
    // reader passes values on unjudged, sign included.
    recording.key(KEY_LEFTCTRL, 1).key(KEY_D, 1).key(KEY_D, 2).record(EV_KEY, KEY_D, -7);
    const auto& bytes = recording.bytes();
    const std::vector<EvdevRecord> expected{{EV_KEY, KEY_LEFTCTRL, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_D, 1},
                                            {EV_SYN, SYN_REPORT, 0},   {EV_KEY, KEY_D, 2},      {EV_SYN, SYN_REPORT, 0},
                                            {EV_KEY, KEY_D, -7}};
    ASSERT_EQ(bytes.size(), expected.size() * EvdevRecordReader::recordSize);

    // Two cuts at every pair of places: a record may be split across three reads.
    for (std::size_t first = 0; first <= bytes.size(); first += 5) {
        for (std::size_t second = first; second <= bytes.size(); second += 7) {
            EvdevRecordReader reader;
            std::span<const std::byte> all(bytes);
            auto records = reader.feed(all.subspan(0, first));
            for (auto record : reader.feed(all.subspan(first, second - first))) records.push_back(record);
            // Whole records have been handed out, so only the remainder waits: with 24-byte
            // records, a second cut at 35 leaves 11 bytes.
            EXPECT_EQ(reader.pendingBytes(), second % EvdevRecordReader::recordSize);
            for (auto record : reader.feed(all.subspan(second))) records.push_back(record);
            ASSERT_EQ(records, expected) << "cut at " << first << " and " << second;
            EXPECT_EQ(reader.pendingBytes(), 0u);
        }
    }
}

TEST(EvdevRecordReader, ATrailingPartIsKeptAndNothingIsMadeOfIt) {
    testsupport::EvdevRecording recording;
    recording.record(EV_KEY, KEY_A, 1);
    EvdevRecordReader reader;
    std::span<const std::byte> bytes(recording.bytes());
    EXPECT_TRUE(reader.feed(bytes.first(bytes.size() - 1)).empty());
    EXPECT_EQ(reader.pendingBytes(), bytes.size() - 1);
    // An empty read completes nothing, so the one missing byte still holds the record back.
    EXPECT_TRUE(reader.feed({}).empty());
}

} // namespace
