#include "query/top_gate.h"

#include <algorithm>

namespace quorlix {

TopGate::Verdict TopGate::close() {
    open_ = false;
    std::vector<Place>().swap(best_);
    if (!skipped_) return Verdict::Keep;
    restart_ = true;
    return Verdict::Restart;
}

TopGate::Verdict TopGate::admit(const Value& cell) {
    if (!open_) return Verdict::Keep;
    Place place;
    const Value::Kind kind = cell.kind();
    if (kind == Value::Kind::Null) {
        // Null sorts first ascending and last descending.
        place.rank = ascending_ ? 0 : 1;
    } else if (kind == Value::Kind::Int || kind == Value::Kind::Float) {
        // An Int beside a Float compares by the Int's nearest Float, which two unequal Ints can
        // share: the order is no longer one the gate can follow.
        if (number_kind_ != Value::Kind::Null && number_kind_ != kind) return close();
        number_kind_ = kind;
        const std::int64_t signed_key = kind == Value::Kind::Int ? cell.as_int() : float_order_key(cell.as_float());
        place.key = static_cast<std::uint64_t>(signed_key) ^ (std::uint64_t{1} << 63);
        if (!ascending_) place.key = ~place.key;
        place.rank = ascending_ ? 1 : 0;
    } else {
        return close();
    }
    if (best_.size() < taken_) {
        best_.push_back(place);
        std::push_heap(best_.begin(), best_.end());
        return Verdict::Keep;
    }
    // No better than the n-th best kept row (or nothing to keep): n earlier rows go first.
    if (best_.empty() || !(place < best_.front())) {
        skipped_ = true;
        return Verdict::Skip;
    }
    std::pop_heap(best_.begin(), best_.end());
    best_.back() = place;
    std::push_heap(best_.begin(), best_.end());
    return Verdict::Keep;
}

}  // namespace quorlix
