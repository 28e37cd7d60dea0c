/*
 * Picks the first input source that is both offered and successfully made, logs the outcome, and
 * otherwise returns a stand-alone NoInputEvents object.
 */
#include "ParlixShell/Shell/InputWayChooser.hpp"

#include "platform/input/NoInputEvents.hpp"

namespace parlix {

InputWayChooser::Choice InputWayChooser::choose(const std::vector<Way>& ways, const std::string& command,
                                                const std::function<void(std::string_view)>& log) {
    for (const auto& way : ways) {
        if (!way.offered()) continue;
        // A null result does not end the search: the next way is tried, and nothing is logged for
        // this one.
        if (auto events = way.make()) {
            log("триггер: " + way.description + "; команда «" + command + "» тоже работает");
            return {std::move(events), way.description};
        }
    }
    log("триггер: слушать ввод в этом сеансе нечем, работает команда «" + command + "»");
    return {std::make_unique<platform::input::NoInputEvents>(), ""};
}

} // namespace parlix
