/*
 * Runs the recorder through a chain of open and close cycles and turns the tally into an exit
 * status. Each cycle ends in one of three ways: a live opening held for a moment, a reported
 * trouble, or an exception from the start. Whichever comes first queues the next cycle after a
 * pause. The failure and reroute counts are kept in no field; they travel as arguments from cycle
 * to cycle until the last one reports them.
 */
#include "ParlixShell/Dictation/AudioSelfTest.hpp"

#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Environment.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <string>

namespace parlix {
namespace {

// Pauses after cycle i, by i modulo 3: back to back, after 2 s, after 10 s.
constexpr std::array<double, 3> pauses{0.0, 2.0, 10.0};
constexpr double liveHold = 0.5; // s a live opening records before it is closed

std::string number(std::int64_t value) { return std::to_string(value); }

// The state of one run, shared by the callbacks of its cycles.
class Run : public std::enable_shared_from_this<Run> {
public:
    Run(std::int64_t cycles, AudioSelfTest::Dependencies deps) : cycles_(cycles), deps_(std::move(deps)) {}

    void begin() {
        deps_.log("самопроверка звука: циклов " + number(cycles_));
        deps_.access.requestAccess([self = shared_from_this()](bool granted) {
            // The answer is posted to the main queue, so the cycles run there whatever thread it
            // arrives on.
            self->deps_.mainQueue.post([self, granted] {
                if (!granted) {
                    self->deps_.log("самопроверка: микрофон не разрешён — проверять нечем");
                    self->deps_.exit(1);
                    return;
                }
                self->cycle(0, 0, 0);
            });
        });
    }

private:
    // `i` counts from 0 but is shown from 1: the first of 5 cycles reads "1/5".
    std::string prefix(std::int64_t i) const { return "самопроверка " + number(i + 1) + "/" + number(cycles_) + ": "; }

    std::string device() const {
        auto& recorder = deps_.recorder;
        return "«" + loggable(recorder.deviceLabel()) + "» (" +
               number(static_cast<std::int64_t>(recorder.inputRate())) + " Гц)";
    }

    // Cycles 0, 1, 2 and 3 are followed by pauses of 0, 2, 10 and 0 s. The pause also follows the
    // last cycle, so with 3 cycles the summary comes 10 s after the third ends.
    void next(std::int64_t i, std::int64_t failures, std::int64_t reroutes) {
        deps_.mainQueue.postAfter(
            pauses[static_cast<std::size_t>(i % 3)],
            [self = shared_from_this(), i, failures, reroutes] { self->cycle(i + 1, failures, reroutes); });
    }

    void cycle(std::int64_t i, std::int64_t failures, std::int64_t reroutes) {
        // Reroutes are not failures: 5 cycles with 1 failure and 2 reroutes report 4 of 5 passed
        // and exit with 1, while reroutes alone exit with 0.
        if (i >= cycles_) {
            deps_.log("самопроверка звука: прошло " + number(cycles_ - failures) + " " + "из " + number(cycles_) +
                      ", отказов " + number(failures) + ", " + "смен маршрута " + number(reroutes));
            deps_.exit(failures > 0 ? 1 : 0);
            return;
        }
        // Of the ways a cycle can end, only the first moves on.
        auto done = std::make_shared<bool>(false);
        // The callbacks hold this pointer, which keeps the run alive while the recorder works.
        auto self = shared_from_this();
        auto onLive = [self, done, i, failures, reroutes] {
            self->deps_.mainQueue.postAfter(liveHold, [self, done, i, failures, reroutes] {
                // Trouble during the hold has already ended this cycle and queued the next, so
                // there is nothing left to measure.
                if (*done) return;
                auto& recorder = self->deps_.recorder;
                auto samples = recorder.stop();
                auto delay = recorder.firstBufferAfter();
                // The delay is turned from seconds into whole milliseconds by truncation, 0.0837
                // giving 83; with no first buffer it is logged as 0.
                self->deps_.log(self->prefix(i) + "вход " + self->device() + ", " + "буферов " +
                                number(recorder.buffersSeen()) + ", " + "сэмплов " +
                                number(static_cast<std::int64_t>(samples.size())) + ", первый буфер за " +
                                number(delay ? static_cast<std::int64_t>(*delay * 1000) : 0) + " мс" +
                                (samples.empty() ? " — ОТКАЗ" : ""));
                *done = true;
                // An opening that went live but delivered no samples still counts as a failure.
                self->next(i, failures + (samples.empty() ? 1 : 0), reroutes);
            });
        };
        auto onTrouble = [self, done, i, failures, reroutes](RecorderTrouble trouble) {
            self->deps_.recorder.stop();
            self->deps_.log(self->prefix(i) + "отказ — " + std::string(caseName(trouble)) + ", вход " + self->device());
            // Trouble that arrives after the cycle has ended is logged above but not counted, and
            // starts no second chain of cycles.
            if (*done) return;
            *done = true;
            bool rerouted = trouble == RecorderTrouble::routeChanged;
            self->next(i, failures + (rerouted ? 0 : 1), reroutes + (rerouted ? 1 : 0));
        };
        try {
            deps_.recorder.start(onLive, onTrouble);
        } catch (const std::exception& error) {
            deps_.log(prefix(i) + loggable(error.what()));
            // Guards against counting the cycle twice should a callback have ended it before the
            // exception came.
            if (*done) return;
            *done = true;
            next(i, failures + 1, reroutes);
        }
    }

    std::int64_t cycles_;
    AudioSelfTest::Dependencies deps_;
};

} // namespace

std::optional<std::int64_t> AudioSelfTest::cyclesAsked() {
    auto value = platform::Environment::get("PARLIX_AUDIO_SELFTEST");
    if (!value || value->empty()) return std::nullopt;
    std::string_view text = *value;
    // `std::from_chars` accepts a minus but no leading plus, so the plus is removed here.
    if (text.front() == '+') text.remove_prefix(1);
    std::size_t digitsFrom = !text.empty() && text.front() == '-' ? 1 : 0;
    // A bare "+" or "-" has no digits and is refused.
    if (text.size() == digitsFrom) return std::nullopt;
    std::int64_t cycles = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cycles);
    // The end check refuses trailing characters such as "5x"; overflow shows up in `error`, and
    // "0" or "-3" fails the lower bound.
    if (error != std::errc{} || end != text.data() + text.size() || cycles < 1) return std::nullopt;
    return cycles;
}

void AudioSelfTest::run(std::int64_t cycles, Dependencies dependencies) {
    // The run must be owned by a shared pointer before `begin` calls `shared_from_this`; once this
    // statement ends, only the callbacks keep it alive.
    std::make_shared<Run>(cycles, std::move(dependencies))->begin();
}

} // namespace parlix
