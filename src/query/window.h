// Window values: ROW_NUMBER, RANK and SUM over a ROWS frame, computed per partition after the
// whole input has been read and projected, and written into the output rows in place; the
// rows keep their read order.
//
// Partitions are the rows of equal PARTITION BY cells under `Value::cmp` (so NULLs form one
// partition, and Int 1 and Float 1.0 two). Within a partition the rows are ordered by a stable
// sort on the window's ORDER BY with `sql_compare`. ROW_NUMBER and RANK give Int; RANK ties
// rows equal on every order key (1, 1, 3) and is 1 everywhere without order keys. SUM adds the
// Int and Float cells of its frame (default UNBOUNDED PRECEDING to CURRENT ROW) as 64-bit
// floats in partition order and gives Float, or Null when the frame holds no number; a start
// bound after the end bound is swapped with it, and no bound overflows however large.
#pragma once

#include <vector>

#include "query/select_plan.h"
#include "query/sort.h"
#include "value/types.h"

namespace quorlix {

// Writes the item's value into `output[i][plan.output_position]` for every row i. Positions
// were resolved against the scopes of `source`, and `output` has one row per source row.
void evaluate_window(RowsByIndex source, std::vector<Row>& output, const WindowPlan& plan);

}  // namespace quorlix
