#pragma once

#include "base/async/clock.h"

#include <optional>
#include <vector>

namespace tarnvel::daemon {

/// How long a row that the platform has refused on its own `refusals` times in a row waits before it goes again, and
/// the uploader after as many refusals in a row of the whole account: a tick, twice as long after each further
/// refusal, at most an hour. A refusal that no row can mend then costs a few requests an hour, and one that is mended
/// holds nothing back for longer than that.
Duration retry_interval(uint32_t refusals);

/// What the searches of one tick have judged so far: a chunk refused after chunks in which many rows were at fault is
/// searched row by row at once.
struct FaultDensity {
    size_t at_fault = 0;
    size_t judged = 0;

    /// Where a quarter of the rows are at fault, halving costs more requests than sending each row alone. One row
    /// at fault tells nothing yet: halving finds it first.
    bool is_high() const { return at_fault > 1 && 4 * at_fault >= judged; }
};

/// Finds the rows at fault in a chunk that the platform has refused whole, by sending parts of it again: a part that
/// the platform takes holds no row at fault, and a refused one at least one. So a refused part whose other pieces
/// were all taken is known to be refused without being sent, and neither is a row alone in a refused part. A refused
/// part is halved while faults are few, and split into single rows once they are many (or it has three rows or
/// fewer). For a chunk of 50 the search costs at most a dozen requests more than sending each row alone, and where
/// one row is at fault a quarter of that.
class FaultSearch {
public:
    /// Rows `begin` to `end` of the chunk.
    struct Part {
        size_t begin;
        size_t end;

        bool operator==(const Part&) const = default;
    };

    struct Start {
        /// Whether the rows were refused together; otherwise they go together first.
        bool refused = true;
        /// For rows that were refused before, which most likely are again.
        bool row_by_row = false;
    };

    FaultSearch(size_t rows, FaultDensity& density, Start start);

    /// The part to send next, which stays the same until it is answered; none once every row is judged.
    std::optional<Part> next();
    void taken();
    void refused();

    /// The rows known to be at fault, in the order found.
    const std::vector<size_t>& at_fault() const { return at_fault_; }

private:
    enum class State { Unknown, Refused, Taken };
    struct Node {
        size_t begin;
        size_t end;
        std::optional<size_t> parent;
        State state = State::Unknown;
        size_t children = 0;
        size_t taken_children = 0;
    };

    bool is_refused_by_elimination(const Node& node) const;
    bool goes_row_by_row() const;
    void split(size_t index);
    void answer(State state);

    FaultDensity& density_;
    bool row_by_row_;
    /// Once the requests outrun the rows that they judged by this much, the rest goes row by row: so the search
    /// never costs more than that over sending each row alone.
    size_t slack_;
    size_t requests_ = 0;
    size_t judged_ = 0;
    std::vector<Node> nodes_;
    /// Depth first and in chunk order, so that the first row at fault is found soon.
    std::vector<size_t> pending_;
    std::vector<size_t> at_fault_;
};

} // namespace tarnvel::daemon
