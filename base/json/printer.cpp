/*
 * Turns a `Json` tree back into text by walking it depth first. `print` makes a printer for a
 * single call, and `write` visits the value held and appends to the shared `text_`. Arrays and
 * objects both go through `write_items`, which calls `write` again for each item; overloading
 * picks the one for elements or for members.
 */
#include "base/json/value.h"

#include <cmath>

namespace tarnvel {

class JsonPrinter {
public:
    static std::string print(const Json& json, bool pretty) {
        JsonPrinter printer(pretty);
        printer.write(json);
        return std::move(printer.text_);
    }

private:
    explicit JsonPrinter(bool pretty) : pretty_(pretty) {}

    void write(const Json& json) {
        // The integral case also takes `bool`, which fmt prints as `true` or `false`.
        std::visit(Overloaded{
                       [this](std::nullptr_t) { text_ += "null"; },
                       [this](std::integral auto value) { text_ += fmt::to_string(value); },
                       [this](double value) { write_real(value); },
                       [this](const std::string& value) { write_string(value); },
                       [this](const Json::Array& elements) { write_items('[', elements, ']'); },
                       [this](const Json::Object& members) { write_items('{', members, '}'); },
                   },
                   json.value_);
    }

    void write(const Json::Member& member) {
        write_string(member.first);
        text_ += pretty_ ? ": " : ":";
        write(member.second);
    }

    void write_real(double value) {
        // 3.0 prints as `3` and gains `.0` below; `1e+30` and `null` hold letters and stay as they
        // are.
        const std::string shortest = std::isfinite(value) ? fmt::to_string(value) : "null";
        text_ += shortest;
        // Without a fraction it would be read back as an integer.
        if (shortest.find_first_not_of("-0123456789") == std::string::npos) {
            text_ += ".0";
        }
    }

    /// What steers a terminal is escaped too, for a reader who prints the JSON as it is: it is the same value.
    void write_string(std::string_view value) {
        constexpr std::string_view escaped = "\"\\\b\f\n\r\t";
        constexpr std::string_view letters = "\"\\bfnrt";
        text_ += '"';
        while (!value.empty()) {
            const auto c = first_char(value);
            if (!c) {
                text_ += "\uFFFD";
            } else if (c->code >= 0x20 && c->code != '"' && c->code != '\\' && !steers_terminal(c->code)) {
                text_ += value.substr(0, c->size);
            } else if (escaped.contains(value[0])) {
                // The two tables pair by index. One byte is enough to look at, because the
                // characters with a short escape are ASCII.
                text_ += {'\\', letters[escaped.find(value[0])]};
            } else {
                text_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c->code));
            }
            // A byte that does not decode is skipped alone, so a valid character right behind it
            // is kept.
            value.remove_prefix(c ? c->size : 1);
        }
        text_ += '"';
    }

    void write_items(char opening, const auto& items, char closing) {
        text_ += opening;
        ++depth_;
        for (const auto& item : items) {
            // The items lie in a vector, so the first is known by its address; `item` must stay a
            // reference for this.
            if (&item != items.data()) {
                text_ += ',';
            }
            break_line();
            write(item);
        }
        // Lowered before the break, so that the closing bracket is indented like the line that
        // opened it.
        --depth_;
        if (!items.empty()) {
            break_line();
        }
        text_ += closing;
    }

    void break_line() {
        if (pretty_) {
            text_.append("\n").append(2 * depth_, ' ');
        }
    }

    std::string text_;
    bool pretty_;
    size_t depth_ = 0;
};

std::string Json::dump() const {
    return JsonPrinter::print(*this, false);
}

std::string Json::dump_pretty() const {
    return JsonPrinter::print(*this, true);
}

} // namespace tarnvel
