// SQL through the statement driver for executor tests:
//
//     Database db = Database::new_();
//     ASSERT_TRUE(sql(db, "CREATE TABLE t (a INT)"));
//     EXPECT_EQ(sql_error(db, "DROP TABLE nope"), "Execution error: table 'nope' not found");
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "executor/driver.h"
#include "parser/parser.h"

namespace quorlix::testing {

// Parses and runs one statement; a parse error is returned like any other.
inline Result<ExecResult> sql(Database& db, std::string_view text) {
    auto stmt = parse(text);
    if (!stmt) return fail(std::move(stmt.error()));
    return run_statement(db, std::move(*stmt));
}

// The display text of the statement's error; "ok" when it succeeded.
inline std::string sql_error(Database& db, std::string_view text) {
    auto r = sql(db, text);
    return r ? std::string("ok") : r.error().display();
}

// Runs statements that must succeed.
#define EXPECT_SQL_OK(db, text)                                                   \
    do {                                                                          \
        auto r_ = ::quorlix::testing::sql((db), (text));                          \
        EXPECT_TRUE(r_.has_value()) << (text) << ": " << r_.error().display();    \
    } while (0)

}  // namespace quorlix::testing
