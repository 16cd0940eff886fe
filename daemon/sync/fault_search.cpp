#include "daemon/sync/fault_search.h"

#include <algorithm>
#include <bit>

namespace tarnvel::daemon {
namespace {

constexpr Duration first_retry = 30s;
constexpr Duration last_retry = 1h;

} // namespace

Duration retry_interval(uint32_t refusals) {
    Duration interval = first_retry;
    for (uint32_t more = 1; more < refusals && interval < last_retry; ++more) {
        interval *= 2;
    }
    return std::min(interval, last_retry);
}

FaultSearch::FaultSearch(size_t rows, FaultDensity& density, Start start)
    : density_(density), row_by_row_(start.row_by_row), slack_(std::bit_width(rows)) {
    if (rows > 0) {
        nodes_.push_back({.begin = 0,
                          .end = rows,
                          .parent = std::nullopt,
                          .state = start.refused ? State::Refused : State::Unknown});
        pending_.push_back(0);
    }
}

std::optional<FaultSearch::Part> FaultSearch::next() {
    while (!pending_.empty()) {
        const size_t index = pending_.back();
        Node& node = nodes_[index];
        if (node.state == State::Unknown && is_refused_by_elimination(node)) {
            node.state = State::Refused;
        }
        if (node.state == State::Unknown) {
            return Part{node.begin, node.end};
        }
        pending_.pop_back();
        if (node.end - node.begin == 1) {
            at_fault_.push_back(node.begin);
            ++density_.at_fault;
            ++density_.judged;
            ++judged_;
        } else {
            split(index);
        }
    }
    return std::nullopt;
}

void FaultSearch::taken() {
    answer(State::Taken);
}

void FaultSearch::refused() {
    answer(State::Refused);
}

void FaultSearch::answer(State state) {
    if (pending_.empty()) {
        return;
    }
    const size_t index = pending_.back();
    nodes_[index].state = state;
    ++requests_;
    if (state != State::Taken) {
        return;
    }
    pending_.pop_back();
    density_.judged += nodes_[index].end - nodes_[index].begin;
    judged_ += nodes_[index].end - nodes_[index].begin;
    if (const auto parent = nodes_[index].parent) {
        ++nodes_[*parent].taken_children;
    }
}

bool FaultSearch::is_refused_by_elimination(const Node& node) const {
    if (!node.parent) {
        return false;
    }
    const Node& parent = nodes_[*node.parent];
    return parent.state == State::Refused && parent.taken_children + 1 == parent.children;
}

bool FaultSearch::goes_row_by_row() const {
    return row_by_row_ || density_.is_high() || requests_ >= judged_ + slack_;
}

/// A refused part in halves, or, once halving no longer pays, row by row.
void FaultSearch::split(size_t index) {
    const Node node = nodes_[index];
    const size_t size = node.end - node.begin;
    const size_t piece = goes_row_by_row() || size <= 3 ? 1 : (size + 1) / 2;
    std::vector<size_t> children;
    for (size_t begin = node.begin; begin < node.end; begin += piece) {
        children.push_back(nodes_.size());
        nodes_.push_back({.begin = begin, .end = std::min(begin + piece, node.end), .parent = index});
    }
    nodes_[index].children = children.size();
    pending_.insert(pending_.end(), children.rbegin(), children.rend());
}

} // namespace tarnvel::daemon
