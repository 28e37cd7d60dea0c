#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The build's check of the two interface string tables, the main table (the text of
// parlixStringsJSON: "languages" and "strings") and the second table (key -> "en" and "ru"
// texts), before they are compiled in. It looks at every key in every language: each text is
// valid UTF-8, not blank, on one line, in a declared language, and carries exactly the
// placeholders of the key's English text; every key has English and Russian; a key of the main
// table has all languages or exactly those two; no key is written twice or stands in both
// tables; and no text could end the raw string it is compiled into. Pure function; safe from
// any thread.
class StringTableCheck {
public:
    // One line per problem ("<table>: <key> [<language>]: <what>"); empty when both tables pass.
    static std::vector<std::string> problems(std::string_view mainTable, std::string_view secondTable);
};

} // namespace parlix
