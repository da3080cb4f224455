// Row sets of executor tests as "a|b" texts (NULL for Null), and the plan lines of EXPLAIN.
//
//     EXPECT_EQ(testing::rows_of(*testing::sql(db, "SELECT a, b FROM t")), (Lines{"1|x", "2|y"}));
#pragma once

#include <string>
#include <vector>

#include "engine/exec_result.h"

namespace quorlix::testing {

using Lines = std::vector<std::string>;

inline std::string cell_text(const Value& v) { return v.is_null() ? "NULL" : v.display(); }

inline Lines rows_of(const ExecResult& result) {
    Lines out;
    const auto* rows = std::get_if<ExecResult::Rows>(&result.value);
    if (!rows) return {"<not a row set>"};
    for (const Row& row : rows->rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) line += '|';
            line += cell_text(row[i]);
        }
        out.push_back(std::move(line));
    }
    return out;
}

inline std::vector<std::string> columns_of(const ExecResult& result) {
    const auto* rows = std::get_if<ExecResult::Rows>(&result.value);
    return rows ? rows->columns : std::vector<std::string>{"<not a row set>"};
}

}  // namespace quorlix::testing
