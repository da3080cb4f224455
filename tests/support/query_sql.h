// Query tests without statement execution: tables built through the engine, SELECT text parsed
// and run through `execute_select`, rows back as "a|b" texts (NULL for Null).
//
//     Database db = Database::new_();
//     testing::make_table(db, "t", {testing::int_col("a")}, {{Value::integer(1)}});
//     EXPECT_EQ(testing::query(db, "SELECT a FROM t"), (std::vector<std::string>{"1"}));
//     EXPECT_EQ(testing::query_error(db, "SELECT b FROM t"), "column 'b' not found");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "value/types.h"

namespace quorlix::testing {

Column float_col(std::string name);

// Creates the table and appends the rows (through the engine's statement-shaped runner).
void make_table(Database& db, const std::string& name, std::vector<Column> columns, std::vector<Row> rows);
void make_index(Database& db, const std::string& table, const std::string& column);

// Runs the SELECT as the statement would (DISTINCT withholds the LIMIT and is applied after).
// Fails the test on a parse or execution error.
std::vector<std::string> query(Database& db, std::string_view sql);
// The message of the error the SELECT fails with, or "" when it succeeds.
std::string query_error(Database& db, std::string_view sql);
// "a|b" of a row.
std::string row_text(const Row& row);

}  // namespace quorlix::testing
