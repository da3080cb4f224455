// The plan texts of EXPLAIN that the query engine owns: the line of an index access and the
// lines of the stages stacked after the sources and joins. Neither fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/access_path.h"

namespace quorlix {

// "IndexSeek(table={}, index=({}), key=[{}])" for an equality seek, columns and key texts
// joined by "," without spaces; "IndexSeek(table={}, col={}, lower={}, upper={})" for a range,
// each bound "Included({})", "Excluded({})" or "Unbounded". Values appear as their display
// text, without quotes.
std::string explain_index_seek(std::string_view table, const AccessPlan& plan);

// Appends, in this order: "Filter" when a WHERE is still to be applied, "HashAggregate" for an
// aggregate plan, "ExternalSort" when ORDER BY is present and the rows do not already come in
// its order, "Limit({})" when a LIMIT is present, and always "Project" last.
void explain_pipeline_tail(std::vector<std::string>& lines, bool has_where, bool has_order_by,
                           std::optional<std::uint64_t> limit, bool aggregate, bool ordered);

}  // namespace quorlix
