/*
 * Builds a loopback model hub over a folder and points the environment at it for as long as the
 * object lives.
 */
#include "tests/ParlixShell/WhisperHub.hpp"

#include "platform/core/Files.hpp"

namespace testsupport {

WhisperHub::WhisperHub(std::filesystem::path folder, FakeHub::Options options)
    : hub(std::move(options)), folder_(std::move(folder)) {
    platform::files::createDirectories(folder_);
    hub.addRepository("ggerganov/whisper.cpp", folder_);
    // An override with nullopt unsets the variable, so a token from the developer's own shell does
    // not reach the requests.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        environment_.push_back(std::make_unique<platform::Environment::ScopedOverride>(name, std::nullopt));
    environment_.push_back(std::make_unique<platform::Environment::ScopedOverride>("REGISTRY_URL", hub.baseUrl()));
}

void WhisperHub::add(const std::string& name, std::string_view bytes) const {
    platform::files::writeAtomically(folder_ / name, bytes);
}

// The new override is added on top of the constructor's, which stays in environment_.
void WhisperHub::offline() {
    // Port 1 on the loopback address: the connection is refused at once.
    environment_.push_back(
        std::make_unique<platform::Environment::ScopedOverride>("REGISTRY_URL", std::string("http://127.0.0.1:1")));
}

} // namespace testsupport
