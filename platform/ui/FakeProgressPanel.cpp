/*
 * Builds the factory that hands a test access to the panels made by the code it tests.
 */
#include "platform/ui/FakeProgressPanel.hpp"

namespace platform::ui {

ProgressPanel::Factory FakeProgressPanel::factory(FakeProgressPanel** made, int* count) {
    return [made, count](const Content& content, Actions actions) {
        auto panel = std::make_unique<FakeProgressPanel>(content, std::move(actions));
        *made = panel.get();
        if (count) ++*count;
        return panel;
    };
}

} // namespace platform::ui
