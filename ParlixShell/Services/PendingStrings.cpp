#include "ParlixShell/Services/PendingStrings.hpp"

#include "ParlixShell/Services/ParlixStrings.hpp"
#include "platform/core/Json.hpp"

namespace parlix {

const StringTable& PendingStrings::table() {
    static const StringTable instance = [] {
        // The build checked the text; anything but an object of English and Russian texts
        // gives no entry rather than a failure.
        StringTable table;
        auto document = platform::Json::parse(pendingStringsJSON, nullptr, false);
        if (!document.is_object()) return table;
        for (const auto& [key, texts] : document.items()) {
            auto en = texts.find("en");
            auto ru = texts.find("ru");
            if (!texts.is_object() || en == texts.end() || !en->is_string() || ru == texts.end() || !ru->is_string())
                continue;
            table.emplace(key, LocalizedTexts{{"en", en->get<std::string>()}, {"ru", ru->get<std::string>()}});
        }
        return table;
    }();
    return instance;
}

} // namespace parlix
