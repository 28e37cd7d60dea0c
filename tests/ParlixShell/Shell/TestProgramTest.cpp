// The test-support runner of outside programs, which the command tests beside this one read
// the program's answers through.
#include "tests/support/TestProgram.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TestProgramTest, EveryLineOfAProgramThatHasEndedIsRead) {
    struct Case {
        const char* name;
        std::string script; // run by /bin/sh; $0 is a file that appears once the test saw the end
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"it prints and ends at once, the last line without a line break",
         "printf 'one\\ntwo\\nthree\\nfour'",
         {"one", "two", "three", "four"}},
        // Its last line is written only after the test has seen the program end.
        {"a process it left behind writes after it ended",
         "echo one; (i=0; until [ -e \"$0\" ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i + 1)); done; echo two) &",
         {"one", "two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempHome home;
        auto gate = home.path() / "ended";
        testsupport::TestProgram program("/bin/sh", {"-c", c.script, gate.string()});
        auto status = program.waitForExit(60);
        ASSERT_TRUE(status.has_value());
        platform::files::writeAtomically(gate, std::string());
        std::vector<std::string> read;
        while (auto line = program.nextLine(0))
            read.push_back(*line);
        EXPECT_EQ(read, c.lines);
    }
}

} // namespace
