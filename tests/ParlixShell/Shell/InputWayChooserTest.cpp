/*
 * Checks how one way of watching input is picked from a list. The ways are probed in order until
 * one is offered and also yields an object, and those after it are left untouched. Ways builds the
 * list and counts the calls; the test then compares the counters, the choice and the one log line.
 * When no way works, the choice still holds an events object, but its createTap returns null.
 */
#include "ParlixShell/Shell/InputWayChooser.hpp"

#include "platform/input/FakeInputEvents.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace parlix;

namespace {

constexpr const char* command = "/opt/parlix/bin/parlix --toggle";

// Three ways as the program lists them; each counts its probes and makings.
struct Ways {
    struct Counts {
        int probes = 0;
        int made = 0;
    };
    Counts counts[3];
    // The closures keep a pointer to this object for their counters, so it must outlive the list.
    // The two arrays are copied into them and may be temporaries.
    std::vector<InputWayChooser::Way> list(std::array<bool, 3> offered,
                                           std::array<bool, 3> makes = {true, true, true}) {
        std::vector<InputWayChooser::Way> ways;
        const char* names[] = {"X11", "evdev", "портал"};
        for (std::size_t i = 0; i < 3; ++i) {
            ways.push_back({names[i],
                            [this, i, offered] {
                                ++counts[i].probes;
                                return offered[i];
                            },
                            [this, i, makes]() -> std::unique_ptr<platform::input::InputEvents> {
                                ++counts[i].made;
                                // The counter has already gone up, so an attempt that ends in null
                                // still counts as made.
                                if (!makes[i]) return nullptr;
                                return std::make_unique<platform::input::FakeInputEvents>();
                            }});
        }
        return ways;
    }
};

} // namespace

TEST(InputWayChooserTest, TheFirstOfferedWayIsMadeAloneAndLoggedOnceWithTheCommand) {
    struct Row {
        const char* what;
        std::array<bool, 3> offered;
        std::array<bool, 3> makes;
        std::string chosen;
        std::array<int, 3> probes;
        std::array<int, 3> made;
    };
    // In "offered but not made", X11 is probed and declines, evdev is probed and made but gives
    // null, so the portal is tried too: probes 1, 1, 1 and makings 0, 1, 1.
    const Row rows[] = {
        {"X11 first", {true, true, true}, {true, true, true}, "X11", {1, 0, 0}, {1, 0, 0}},
        {"no X11", {false, true, true}, {true, true, true}, "evdev", {1, 1, 0}, {0, 1, 0}},
        {"portal only", {false, false, true}, {true, true, true}, "портал", {1, 1, 1}, {0, 0, 1}},
        {"offered but not made", {false, true, true}, {true, false, true}, "портал", {1, 1, 1}, {0, 1, 1}},
        {"nothing", {false, false, false}, {true, true, true}, "", {1, 1, 1}, {0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh object for each row starts the counters at zero.
        Ways ways;
        std::vector<std::string> log;
        auto choice = InputWayChooser::choose(ways.list(row.offered, row.makes), command,
                                              [&](std::string_view line) { log.emplace_back(line); });
        ASSERT_TRUE(choice.events);
        EXPECT_EQ(choice.description, row.chosen);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(ways.counts[i].probes, row.probes[i]) << i;
            EXPECT_EQ(ways.counts[i].made, row.made[i]) << i;
        }
        // One line is written in total, even when a way failed before another succeeded or when
        // none did.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log[0].starts_with("триггер: ")) << log[0];
        EXPECT_NE(log[0].find(command), std::string::npos) << "the command always works: " << log[0];
        if (!row.chosen.empty()) {
            EXPECT_NE(log[0].find(row.chosen), std::string::npos) << log[0];
        } else {
            EXPECT_EQ(choice.events->createTap(0, {}), nullptr) << "nothing to watch with";
        }
    }
}
