/*
 * Cuts text into words that are views into the caller's characters, which must outlive them.
 */
#include "sip/words.h"

namespace tarnvel::sip {

std::vector<std::string_view> split_words(std::string_view text) {
    constexpr std::string_view white_space = " \t\r\n\v\f";
    std::vector<std::string_view> words;
    for (size_t start = text.find_first_not_of(white_space); start != std::string_view::npos;) {
        const size_t end = text.find_first_of(white_space, start);
        // For a last word end is npos; substr clips the length and the next search ends the loop.
        words.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(white_space, end);
    }
    return words;
}

} // namespace tarnvel::sip
