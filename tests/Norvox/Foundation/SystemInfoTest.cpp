/*
 * Checks the host description used in logs: the summary line, the processor name parsed from
 * cpuinfo text, byte counts in words, and the once-only logging of the host line. The parsing and
 * formatting tests run on fixed input, while the summary and memory tests read the running machine
 * and so compare only shape and order of size.
 */
#include "Norvox/Foundation/SystemInfo.hpp"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace norvox;

TEST(SystemInfo, SummaryNamesTheHost) {
    auto line = SystemInfo::summary();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("Linux ", 0), 0u) << line;
    for (const char* piece : {", arch=", ", chip=", ", cores=", ", mem=", ", rosetta=false"}) {
        EXPECT_NE(line.find(piece), std::string::npos) << piece << " in " << line;
    }
    EXPECT_EQ(line.find('\n'), std::string::npos);
    ASSERT_TRUE(SystemInfo::currentResidentMemoryBytes());
    EXPECT_GT(SystemInfo::physicalMemoryBytes(), *SystemInfo::currentResidentMemoryBytes());
    EXPECT_GE(*SystemInfo::peakResidentMemoryBytes(), *SystemInfo::currentResidentMemoryBytes());
}

TEST(SystemInfo, ProcessorNameFromCpuinfo) {
    EXPECT_EQ(SystemInfo::processorName("processor\t: 0\nmodel name\t: AMD EPYC 7B13\nflags\t: x\n"), "AMD EPYC 7B13");
    // Without a model name line, the Hardware line supplies the name.
    EXPECT_EQ(SystemInfo::processorName("processor : 0\nHardware : BCM2835\n"), "BCM2835");
    EXPECT_FALSE(SystemInfo::processorName("processor : 0\n"));
    EXPECT_FALSE(SystemInfo::processorName(""));
}

TEST(SystemInfo, ByteCountsInBinaryUnits) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The last case is 16 GB plus 5 * 2^28 bytes, which is 1.25 GB, hence 17.25.
    for (auto [bytes, text] :
         {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{1023, "1023 bytes"}, Case{1024, "1 KB"},
          Case{1536ull * 1024, "1.5 MB"}, Case{16ull << 30, "16 GB"}, Case{(16ull << 30) + (5ull << 28), "17.25 GB"}}) {
        EXPECT_EQ(SystemInfo::formatByteCount(bytes), text);
    }
}

TEST(SystemInfo, EightConcurrentCallersLogTheHostLineOnce) {
    testsupport::LogCapture log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] { SystemInfo::logOnce(AppLogger("Loader" + std::to_string(i))); });
    }
    for (auto& thread : threads)
        thread.join();
    // A caller that comes after the others have finished, with a logger of another name, must not
    // add a second line.
    SystemInfo::logOnce(AppLogger("Late"));
    EXPECT_EQ(log.messagesContaining("Host environment: ").size(), 1u);
}
