#pragma once

#include "platform/ui/GtkRuntime.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/WebKitSession.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// Base of a suite whose tests show WebKitGTK pages: one private X display and the home the
// desktop libraries write to, shared by the suite (GTK stays on the display it first opened).
// A test is skipped only when this machine cannot run a virtual display at all; a derived
// SetUp calls this one first and returns when IsSkipped().
class WebKitDisplaySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        processHome = std::make_unique<ProcessHome>();
        display = std::make_unique<XvfbDisplay>();
        if (!display->running()) return;
        // WebKit's helper processes read these from the real environment.
        useWebKitEnvironment(processHome->path());
        platform::ui::requireGtk();
    }
    static void TearDownTestSuite() {
        display.reset();
        processHome.reset();
    }

    void SetUp() override {
        if (!display->running()) GTEST_SKIP() << display->error();
    }

    static inline std::unique_ptr<ProcessHome> processHome;
    static inline std::unique_ptr<XvfbDisplay> display;
};

} // namespace testsupport
