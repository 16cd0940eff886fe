#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvel::sip {

/// One header line as text: the name as it was written, the value unfolded and trimmed.
struct Header {
    /// Names match in any case, and a compact name ("v", "x") matches the long one that is asked for.
    bool is(std::string_view long_name) const;
    bool operator==(const Header&) const = default;

    std::string name;
    std::string value;
};

/// A message's headers in their order. Values are read only on demand, so a bad one harms no other.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<Header> headers) : headers_(headers) {}

    void add(Header header) { headers_.push_back(std::move(header)); }
    void add(std::string name, std::string value) { add({std::move(name), std::move(value)}); }
    void append(const Headers& others) { headers_.insert(headers_.end(), others.begin(), others.end()); }
    /// Removes every header of that name and adds this one at the end.
    void replace(std::string name, std::string value);

    /// The value of the first header of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    /// The value of each header of that name.
    std::vector<std::string_view> get_all(std::string_view name) const;
    /// The comma-separated elements of all headers of that name.
    std::vector<std::string_view> get_list(std::string_view name) const;

    /// The first header of that name through a typed reader: `headers.read<NameAddr>("From")`.
    template <class T>
    std::optional<T> read(std::string_view name) const {
        const auto value = get(name);
        return value ? T::parse(*value) : std::nullopt;
    }

    std::vector<Header>::const_iterator begin() const { return headers_.begin(); }
    std::vector<Header>::const_iterator end() const { return headers_.end(); }
    bool operator==(const Headers&) const = default;

private:
    std::vector<Header> headers_;
};

} // namespace tarnvel::sip
