#include "tests/support/TestProgram.hpp"

#include <chrono>
#include <system_error>

namespace testsupport {

TestProgram::TestProgram(const std::filesystem::path& executable, std::vector<std::string> arguments,
                         std::map<std::string, std::string> environment)
    : launcher_(std::move(environment)) {
    platform::media::ChildHandlers handlers{
        .onOutput =
            [output = output_](std::string bytes) {
                std::lock_guard lock(output->mutex);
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
    output_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] {
        return output_->text.find('\n') != std::string::npos || output_->closed || output_->status;
    });
    auto end = output_->text.find('\n');
    if (end == std::string::npos) return std::nullopt;
    auto line = output_->text.substr(0, end);
    output_->text.erase(0, end + 1);
    return line;
}

std::optional<int> TestProgram::waitForExit(double seconds) {
    std::unique_lock lock(output_->mutex);
    output_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                              [this] { return output_->status.has_value(); });
    return output_->status;
}

bool TestProgram::installed(const std::filesystem::path& name) {
    std::error_code error;
    auto status = std::filesystem::status(name, error);
    return !error && std::filesystem::is_regular_file(status) &&
           (status.permissions() & std::filesystem::perms::others_exec) != std::filesystem::perms::none;
}

} // namespace testsupport
