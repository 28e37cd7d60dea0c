// Fuzz target: repository tree listings. Every page, the sub-folders' included, answers with the
// input, so nested and repeating folders are walked as the hub's answers would have them.
// Malformed pages end in the listing's errors, never a crash; so do the refusals of what was listed.
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/HFTreeLister.hpp"
#include "platform/core/Json.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> body(data, data + size);
    auto fetch = [&](const platform::net::Url& url) {
        return norvox::HFTreeLister::Page{body, platform::net::HttpResponse(url, 200, {})};
    };
    try {
        // Every listed file is then judged as a download would, the refusal of a file without a
        // size (which names it) included.
        for (const auto& file : norvox::HFTreeLister::listTree(
                 "Norvale/fuzz", "main", "", [](const std::string&, bool) { return true; }, fetch)) {
            try {
                norvox::HFTreeLister::requireSize(file);
            } catch (const norvox::DownloadError&) {
            }
        }
    } catch (const norvox::DownloadError&) {
    } catch (const platform::Json::exception&) {
    }
    return 0;
}
