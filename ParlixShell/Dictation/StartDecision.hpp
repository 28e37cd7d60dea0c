#pragma once

#include <cstdint>
#include <string>

namespace parlix {

// The capture state's answer to a press of the trigger.
struct StartDecision {
    enum class Kind {
        start,  // ask for the microphone and open it under `ticket`
        refuse, // do nothing; `reason` says why
        stop,   // a recording runs: finish it
    };

    Kind kind = Kind::stop;
    std::uint64_t ticket = 0;
    std::string reason;

    static StartDecision start(std::uint64_t ticket) { return {Kind::start, ticket, {}}; }
    static StartDecision refuse(std::string reason) { return {Kind::refuse, 0, std::move(reason)}; }
    static StartDecision stop() { return {Kind::stop, 0, {}}; }

    bool operator==(const StartDecision&) const = default;
};

} // namespace parlix
