/*
 * Parses JSON text by recursive descent in a single pass, without a separate tokenizer. `document`
 * asks for one value; `unplaced_value` picks a branch by the next byte, and `array` and `object`
 * call back into `value` for what they hold. The methods share the cursor `at_`, so each relies on
 * its caller having stopped at the right byte. The first failure travels up through the
 * `TRY_ASSIGN` calls and ends the parse.
 */
#include "base/json/value.h"

#include <charconv>

namespace tarnvel {

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    Result<Json, JsonError> document() {
        TRY_ASSIGN(Json result, value(0));
        // `value` skips blanks only in front of itself, so those behind it go here; otherwise a
        // final newline would count as trailing characters.
        skip_white_space();
        if (!at_end()) {
            return unexpected_here("trailing characters");
        }
        return result;
    }

private:
    template <class T>
    using Parsed = Result<T, JsonError>;

    // Counts the arrays and objects that may be open at once: the 129th opening bracket is
    // refused. This bounds the recursion, and with it the stack a text can use.
    static constexpr int max_depth = 128;

    bool at_end() const { return at_ == text_.size(); }
    // Bytes, not characters, taken from the current line. That is also the 1-based column of the
    // last byte taken: after `[12` it is 3, the place of the `2`.
    uint32_t column() const { return static_cast<uint32_t>(at_ - line_start_); }

    // Moves only on a match, so callers can try alternatives one after another with `||`.
    bool accept(std::string_view expected) {
        const bool found = text_.substr(at_).starts_with(expected);
        at_ += found ? expected.size() : 0;
        return found;
    }

    /// Blames the next character, or the last one when there is no next.
    std::unexpected<JsonError> unexpected_here(std::string reason) const {
        return fail(JsonError{JsonError::Kind::Syntax, std::move(reason), line_, column() + (at_end() ? 0 : 1)});
    }

    std::unexpected<JsonError> missing(std::string reason, std::string_view inside) const {
        return unexpected_here(at_end() ? fmt::format("EOF while parsing {}", inside) : std::move(reason));
    }

    void skip_white_space() {
        while (!at_end() && std::string_view(" \t\r\n").contains(text_[at_])) {
            // Line breaks are counted nowhere else, which is enough because `string` rejects a raw
            // one inside a string.
            if (text_[at_++] == '\n') {
                ++line_;
                line_start_ = at_;
            }
        }
    }

    Parsed<Json> value(int depth) {
        skip_white_space();
        TRY_ASSIGN(Json result, unplaced_value(depth));
        result.line_ = line_;
        result.column_ = column();
        return result;
    }

    Parsed<Json> unplaced_value(int depth) {
        const char next = at_end() ? '\0' : text_[at_];
        // Checked before the bracket is taken, so that the error points at it.
        if ((next == '[' || next == '{') && depth == max_depth) {
            return unexpected_here("recursion limit exceeded");
        }
        if (accept("[")) {
            return array(depth + 1);
        }
        if (accept("{")) {
            return object(depth + 1);
        }
        if (accept("\"")) {
            TRY_ASSIGN(std::string text, string());
            return Json(std::move(text));
        }
        if (next == '-' || (next >= '0' && next <= '9')) {
            return number();
        }
        if (accept("true") || accept("false")) {
            return Json(next == 't');
        }
        if (accept("null")) {
            return Json();
        }
        return missing("expected value", "a value");
    }

    /// Steps over what stands before an item of an array or object. False at the closing bracket.
    Parsed<bool> next_item(bool first, std::string_view closing, std::string_view inside) {
        skip_white_space();
        if (accept(closing)) {
            return false;
        }
        if (at_end() || (!first && !accept(","))) {
            return missing(fmt::format("expected `,` or `{}`", closing), inside);
        }
        skip_white_space();
        // Only a comma taken just above can lead to a closing bracket here. It is looked at but
        // not taken, so that the error blames the bracket.
        if (text_.substr(at_).starts_with(closing)) {
            return unexpected_here("trailing comma");
        }
        return true;
    }

    Parsed<Json> array(int depth) {
        Json::Array elements;
        while (true) {
            TRY_ASSIGN(const bool more, next_item(elements.empty(), "]", "a list"));
            if (!more) {
                return Json(std::move(elements));
            }
            TRY_ASSIGN(elements.emplace_back(), value(depth));
        }
    }

    Parsed<Json> object(int depth) {
        Json::Object members;
        while (true) {
            TRY_ASSIGN(const bool more, next_item(members.empty(), "}", "an object"));
            if (!more) {
                return Json(std::move(members));
            }
            if (!accept("\"")) {
                return missing("key must be a string", "an object");
            }
            TRY_ASSIGN(std::string key, string());
            skip_white_space();
            if (!accept(":")) {
                return missing("expected `:`", "an object");
            }
            TRY_ASSIGN(Json member, value(depth));
            members.emplace_back(std::move(key), std::move(member));
        }
    }

    Parsed<std::string> string() {
        // Sized up to the closing quote, which its escapes only shorten: a long text grown as it is read would take
        // up to twice its size, and more on the way.
        size_t end = text_.find_first_of("\"\\", at_);
        // Jumping two bytes passes the backslash and what it escapes, so an escaped quote does not
        // count as the end: in `a\"b"` the search goes from 1 to 3 and finds the quote at 4.
        // Without a closing quote, the rest of the text sets the size.
        while (end != text_.npos && text_[end] == '\\') {
            end = text_.find_first_of("\"\\", end + 2);
        }
        std::string text;
        text.reserve(std::min(end, text_.size()) - at_);
        while (!accept("\"")) {
            // Plain ASCII, as most of a long text is, is taken a run at a time.
            const std::string_view rest = text_.substr(at_);
            // Non-ASCII bytes stop the run whether `char` is signed or not: as negative values
            // they are below 0x20.
            const auto plain_end =
                std::ranges::find_if(rest, [](char c) { return c == '"' || c == '\\' || c < 0x20 || c > 0x7e; });
            if (const auto length = static_cast<size_t>(plain_end - rest.begin()); length > 0) {
                text += rest.substr(0, length);
                at_ += length;
                continue;
            }
            if (accept("\\")) {
                TRY_ASSIGN(const char32_t code, escape());
                append_utf8(text, code);
                continue;
            }
            const auto c = first_char(text_.substr(at_));
            if (!c) {
                return missing("invalid unicode code point", "a string");
            }
            if (c->code < 0x20) {
                return unexpected_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            text += text_.substr(at_, c->size);
            at_ += c->size;
        }
        return text;
    }

    Parsed<char32_t> escape() {
        constexpr std::string_view letters = "\"\\/bfnrt";
        constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
        if (!at_end() && letters.contains(text_[at_])) {
            return meanings[letters.find(text_[at_++])];
        }
        TRY_ASSIGN(const char32_t first, code_unit());
        if (first < 0xD800 || first > 0xDFFF) {
            return first;
        }
        if (first < 0xDC00 && accept("\\")) {
            TRY_ASSIGN(const char32_t second, code_unit());
            if (second >= 0xDC00 && second <= 0xDFFF) {
                return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
            }
        }
        return missing("lone surrogate in hex escape", "a string");
    }

    Parsed<char32_t> code_unit() {
        // The length check keeps the later `at_ += 4` inside the text. The digits are not taken
        // until they have parsed, so an error points at the first of them.
        const auto unit =
            accept("u") && text_.size() - at_ >= 4 ? parse_integer<uint16_t>(text_.substr(at_, 4), 16) : std::nullopt;
        if (!unit) {
            return missing("invalid escape", "a string");
        }
        at_ += 4;
        return *unit;
    }

    bool digits() {
        const size_t start = at_;
        at_ = std::min(text_.find_first_not_of("0123456789", at_), text_.size());
        return at_ > start;
    }

    Parsed<Json> number() {
        const size_t start = at_;
        accept("-");
        // A leading zero may not be followed by more digits: in `01`, `digits` takes the `1` and
        // makes the number invalid, while `0` alone passes.
        bool valid = accept("0") ? !digits() : digits();
        if (valid && accept(".")) {
            valid = digits();
        }
        if (valid && (accept("e") || accept("E"))) {
            std::ignore = accept("+") || accept("-");
            valid = digits();
        }
        if (!valid) {
            return missing("invalid number", "a value");
        }
        const std::string_view written = text_.substr(start, at_ - start);
        // An integer that fits neither type, such as 18446744073709551616, goes on to become a
        // double and may be rounded.
        if (const auto integer = parse_integer<uint64_t>(written)) {
            return Json(*integer);
        }
        if (const auto integer = parse_integer<int64_t>(written)) {
            return Json(*integer);
        }
        double real = 0;
        // The grammar has been checked above, so just the range can fail here, as with `1e400`.
        if (std::from_chars(written.data(), written.data() + written.size(), real).ec != std::errc{}) {
            return unexpected_here("number out of range");
        }
        return Json(real);
    }

    std::string_view text_;
    size_t at_ = 0;
    size_t line_start_ = 0;
    uint32_t line_ = 1;
};

Result<Json, JsonError> Json::parse(std::string_view text) {
    return JsonParser(text).document();
}

} // namespace tarnvel
