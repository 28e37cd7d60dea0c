/*
 * Builds the JSON object for a sheet row: the key in every case, other members only when set.
 */
#include "ParlixShell/Shell/SheetRow.hpp"

#include "platform/core/Json.hpp"

namespace parlix {

platform::Json SheetRow::json() const {
    platform::Json row = {{"key", key}};
    if (title) row["title"] = *title;
    // Only an absent value is left out: "" and false are still written, and a bool stays a JSON
    // boolean.
    if (value) std::visit([&row](const auto& current) { row["value"] = current; }, *value);
    if (!options.empty()) {
        auto& list = row["options"] = platform::Json::array();
        for (const auto& option : options)
            list.push_back({{"value", option.value}, {"label", option.label}});
    }
    if (valueLabel) row["valueLabel"] = *valueLabel;
    if (action) row["action"] = true;
    if (toggle) row["toggle"] = true;
    if (chips) row["chips"] = true;
    if (!acts.empty()) row["acts"] = acts;
    return row;
}

} // namespace parlix
