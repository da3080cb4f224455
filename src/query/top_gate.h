// `TopGate`: what a sort that hands out only its first n rows under one ORDER BY key tells its
// source about the rows it can do without, so that the source need not build them.
//
// Once n rows are kept, a later row whose key does not sort before the n-th best kept key can
// never be among the first n: ties keep their input order, so the later row of a tie goes after.
// That holds only while every key compares with every other as one consistent order: Nulls and
// numbers of a single kind (all Ints, or all Floats in the order the sort gives them, -0 below
// +0 and NaNs by their bits). The first key of any other kind closes the gate for good; if the
// gate had already left a row out, its verdict is Restart: the source hands out its rows again
// from the first, and the sort drops every row it got before and starts over. A closed gate
// keeps every row, so the sort then sees exactly the rows it would have seen without it.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "value/types.h"

namespace quorlix {

class TopGate {
public:
    enum class Verdict : std::uint8_t { Keep, Skip, Restart };

    // The sort's one key at `position` of the rows it is handed, and the n rows it hands out.
    TopGate(std::uint64_t position, bool ascending, std::uint64_t taken) noexcept
        : position_(position), ascending_(ascending), taken_(taken) {}

    std::uint64_t position() const noexcept { return position_; }
    // False once a key of another kind has closed the gate: every row is kept from then on.
    bool open() const noexcept { return open_; }
    // The verdict for the next row the source would hand out, whose key cell is `cell`; a row
    // kept counts among the rows the gate compares later ones with.
    Verdict admit(const Value& cell);
    // True once after a Restart verdict: the consumer drops what it got before.
    bool take_restart() noexcept {
        const bool r = restart_;
        restart_ = false;
        return r;
    }

private:
    // A key's place in the output order, the smaller first: Nulls on their side of the numbers,
    // numbers as unsigned integers that order as the sort orders them.
    struct Place {
        std::uint8_t rank = 0;
        std::uint64_t key = 0;
        auto operator<=>(const Place&) const = default;
    };

    Verdict close();

    std::uint64_t position_;
    bool ascending_;
    std::uint64_t taken_;
    bool open_ = true;
    bool skipped_ = false;
    bool restart_ = false;
    Value::Kind number_kind_ = Value::Kind::Null;  // the kind of the numbers seen, Null before one
    std::vector<Place> best_;                       // the places of the best rows kept, a max-heap
};

}  // namespace quorlix
