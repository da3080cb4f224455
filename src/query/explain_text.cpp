/*
 * Turns an already chosen access plan into text: a seek, when present, wins over the range, whose
 * two bounds share one helper, while the stage lines follow from flags alone.
 */
#include "query/explain_text.h"

#include <fmt/format.h>

namespace quorlix {

namespace {

void append_bound(std::string& out, const Bound& b) {
    switch (b.kind) {
        case Bound::Kind::Included: out += "Included("; break;
        case Bound::Kind::Excluded: out += "Excluded("; break;
        // Returns at once, because there is no value to print and the closing parenthesis below
        // would have no partner.
        case Bound::Kind::Unbounded: out += "Unbounded"; return;
    }
    b.value.display_to(out);
    out += ')';
}

}  // namespace

std::string explain_index_seek(std::string_view table, const AccessPlan& plan) {
    std::string out;
    if (plan.seek) {
        out = fmt::format("IndexSeek(table={}, index=(", table);
        for (std::size_t i = 0; i < plan.seek->columns.size(); ++i) {
            if (i > 0) out += ',';
            out += plan.seek->columns[i];
        }
        out += "), key=[";
        for (std::size_t i = 0; i < plan.seek->key.size(); ++i) {
            if (i > 0) out += ',';
            plan.seek->key[i].display_to(out);
        }
        out += "])";
        return out;
    }
    // With no seek the range is printed: above 5 with no upper limit ends in "lower=Excluded(5),
    // upper=Unbounded)".
    out = fmt::format("IndexSeek(table={}, col={}, lower=", table, plan.range.column);
    append_bound(out, plan.range.lower);
    out += ", upper=";
    append_bound(out, plan.range.upper);
    out += ')';
    return out;
}

void explain_pipeline_tail(std::vector<std::string>& lines, bool has_where, bool has_order_by,
                           std::optional<std::uint64_t> limit, bool aggregate, bool ordered) {
    if (has_where) lines.emplace_back("Filter");
    if (aggregate) lines.emplace_back("HashAggregate");
    if (has_order_by && !ordered) lines.emplace_back("ExternalSort");
    // Tests presence, not value, so a limit of 0 still gives "Limit(0)".
    if (limit) lines.push_back(fmt::format("Limit({})", *limit));
    lines.emplace_back("Project");
}

}  // namespace quorlix
