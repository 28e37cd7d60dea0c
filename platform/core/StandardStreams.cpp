/*
 * Sends the bytes straight to the descriptors, past the buffers of stdio and iostream, so text
 * still waiting in those can appear later than text written here.
 */
#include "platform/core/StandardStreams.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/core/File.hpp"

#include <unistd.h>

namespace platform::files {

void writeToStandardOutput(std::string_view text) { writeAll(STDOUT_FILENO, asBytes(text), "standard output"); }

void writeToStandardError(std::string_view text) { writeAll(STDERR_FILENO, asBytes(text), "standard error"); }

} // namespace platform::files
