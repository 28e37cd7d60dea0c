#include "Lextide/src/fst/spans.hpp"

namespace lextide::fst::spans {

std::vector<std::string_view> classify_spans(std::string_view text) {
    std::vector<std::string_view> spans;
    std::size_t start = 0;
    for (auto run = text.find_first_of(white_space); run != std::string_view::npos;
         run = text.find_first_of(white_space, run)) {
        const auto next = text.find_first_not_of(white_space, run);
        if (next == std::string_view::npos) break;
        const bool digitNext = text[next] >= '0' && text[next] <= '9';
        if (run > 0 && closing_marks.find(text[run - 1]) != std::string_view::npos && !digitNext) {
            spans.push_back(text.substr(start, run - start));
            start = next;
        }
        run = next;
    }
    spans.push_back(text.substr(start));
    return spans;
}

} // namespace lextide::fst::spans
