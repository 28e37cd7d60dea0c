/*
 * Runs a child process and hands its output and exit status to waiting test threads. The
 * launcher's handlers write into one shared Output under its mutex and signal each change, and
 * nextLine and waitForExit wait on that signal. Output end and exit are tracked apart because they
 * can arrive in either order.
 */
#include "tests/support/TestProgram.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace testsupport {

TestProgram::TestProgram(const std::filesystem::path& executable, std::vector<std::string> arguments,
                         std::map<std::string, std::string> environment)
    : launcher_(std::move(environment)) {
    // Both handlers hold their own reference to the Output, so it stays valid for a handler that
    // outlives this object.
    platform::media::ChildHandlers handlers{
        .onOutput =
            [output = output_](std::string bytes) {
                std::lock_guard lock(output->mutex);
                // An empty chunk marks the end of the output.
                if (bytes.empty()) output->closed = true;
                output->text += bytes;
                output->changed.notify_all();
            },
        .onExit =
            [output = output_](int status) {
                std::lock_guard lock(output->mutex);
                output->status = status;
                output->changed.notify_all();
            },
    };
    child_ = launcher_.launch({executable, std::move(arguments)}, std::move(handlers));
}

TestProgram::~TestProgram() {
    child_->terminate();
    child_.reset();
}

std::optional<std::string> TestProgram::nextLine(double seconds) {
    std::unique_lock lock(output_->mutex);
    auto& output = *output_;
    auto lineOrEnd = [&output] { return output.text.find('\n') != std::string::npos || output.closed; };
    // An exit also ends this wait. If output is still open then, the second wait can add up to
    // drainWait to `seconds`.
    output.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return lineOrEnd() || output.status.has_value(); });
    // An ended program's last lines can still be in the pipe: they are read up to its end.
    if (output.status && !lineOrEnd())
        output.changed.wait_for(lock, std::chrono::duration<double>(drainWait), lineOrEnd);
    auto end = output.text.find('\n');
    if (end == std::string::npos) {
        // After a timeout a partial line stays in the buffer, and a later call returns it once the
        // rest has come.
        if (!output.closed || output.text.empty()) return std::nullopt;
        end = output.text.size(); // the last line, without its line break
    }
    auto line = output.text.substr(0, end);
    // Removes the line break too: from "ab\ncd" the call returns "ab" and leaves "cd".
    output.text.erase(0, std::min(end + 1, output.text.size()));
    return line;
}

// The status is kept, so later calls return it at once. Nothing is returned if the program is
// still running after the wait.
std::optional<int> TestProgram::waitForExit(double seconds) {
    std::unique_lock lock(output_->mutex);
    output_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                              [this] { return output_->status.has_value(); });
    return output_->status;
}

// Looks at the path as given, without a PATH search, and follows symbolic links. The execute bit
// for others decides, so a file only its owner may run counts as not installed.
bool TestProgram::installed(const std::filesystem::path& name) {
    std::error_code error;
    auto status = std::filesystem::status(name, error);
    return !error && std::filesystem::is_regular_file(status) &&
           (status.permissions() & std::filesystem::perms::others_exec) != std::filesystem::perms::none;
}

} // namespace testsupport
