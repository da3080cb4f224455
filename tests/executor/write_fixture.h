// A page-file database in a temporary directory driven by SQL text through the statement
// driver, for the tests of the write statements:
//
//   class UpdateTest : public testing::WriteFixture {};
//   TEST_F(UpdateTest, ...) { ok("CREATE TABLE t (a INT)"); expect_error("UPDATE t SET b = 1", "..."); reopen(); }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "executor/driver.h"
#include "parser/parser.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace quorlix::testing {

class WriteFixture : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open() {
        auto d = Database::open(path);
        ASSERT_TRUE(d) << d.error().message;
        db.emplace(std::move(*d));
    }
    // Closes (which checkpoints what the page cache holds) and opens the file again.
    void reopen() {
        db.reset();
        open();
    }

    Result<ExecResult> exec(std::string_view sql) {
        auto stmt = parse(sql);
        if (!stmt) return fail(std::move(stmt.error()));
        return run_statement(*db, std::move(*stmt));
    }
    ExecResult ok(std::string_view sql) {
        auto r = exec(sql);
        EXPECT_TRUE(r) << sql << " -> " << r.error().message;
        if (!r) return ExecResult::TransactionStarted{};
        return std::move(*r);
    }
    // The statement fails with this message (kind Execution unless given).
    void expect_error(std::string_view sql, std::string_view message, Error::Kind kind = Error::Kind::Execution) {
        auto r = exec(sql);
        ASSERT_FALSE(r) << sql;
        EXPECT_EQ(r.error().message, message) << sql;
        EXPECT_EQ(r.error().kind, kind) << sql;
    }

    Table& table(const std::string& name) {
        auto r = db->ensure_table_loaded(name);
        EXPECT_TRUE(r);
        return db->tables.at(name);
    }
    std::vector<Row> rows(const std::string& name) { return table(name).rows; }
    // The values of one column, in row order.
    std::vector<Value> column(const std::string& name, std::size_t position) {
        std::vector<Value> out;
        for (const Row& r : table(name).rows) out.push_back(r.at(position));
        return out;
    }
    // What memory shows equals what a reopen shows.
    void expect_same_after_reopen(const std::string& name) {
        const std::vector<Row> before = rows(name);
        reopen();
        EXPECT_EQ(rows(name), before) << "table " << name;
    }

    TempDir dir{"xwrite"};
    std::string path = dir.path() + "/db.dvkp";
    std::optional<Database> db;
};

}  // namespace quorlix::testing
