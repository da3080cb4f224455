/*
 * Builds tables and indexes through Runner and runs SELECT text by calling the parser and
 * `execute_select` directly. `query` and `query_error` share `run_query`, which turns the result
 * rows into texts; they differ in whether an error fails the test or is the answer.
 */
#include "support/query_sql.h"

#include <gtest/gtest.h>

#include "engine/exec_result.h"
#include "parser/parser.h"
#include "query/select.h"
#include "support/statements.h"

namespace quorlix::testing {

Column float_col(std::string name) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(DataType::Kind::Float);
    return c;
}

void make_table(Database& db, const std::string& name, std::vector<Column> columns, std::vector<Row> rows) {
    Runner run(db);
    auto created = run.create_table(name, std::move(columns));
    // ASSERT leaves only this helper, so the calling test goes on after a failure here.
    ASSERT_TRUE(created.has_value()) << created.error().display();
    if (rows.empty()) return;
    auto inserted = run.insert(name, std::move(rows));
    ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
}

void make_index(Database& db, const std::string& table, const std::string& column) {
    Runner run(db);
    // The index is named after both parts: table `t` and column `a` give `t_a`.
    auto r = run.create_index(table + "_" + column, table, {column});
    ASSERT_TRUE(r.has_value()) << r.error().display();
}

std::string row_text(const Row& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += '|';
        row[i].display_to(out);
    }
    return out;
}

namespace {

Result<std::vector<std::string>> run_query(Database& db, std::string_view sql) {
    auto stmt = parse(sql);
    if (!stmt) return fail(stmt.error());
    const auto* select = stmt->get_if<Statement::Select>();
    if (!select) return fail(Error::execution("not a SELECT"));
    const SelectQuery& q = select->query;
    // A LIMIT taken before DISTINCT would count duplicates: rows 1, 1, 2 with LIMIT 2 would leave
    // just 1 instead of 1 and 2.
    auto out = execute_select(db, q.from, q.joins, q.items, q.where, q.group_by, q.order_by,
                              q.distinct ? std::nullopt : q.limit, std::nullopt);
    if (!out) return fail(out.error());
    ExecResult result{ExecResult::Rows{std::move(out->names), std::move(out->rows)}};
    if (q.distinct) result = apply_distinct(std::move(result), q.limit);
    std::vector<std::string> texts;
    for (const Row& r : result.get_if<ExecResult::Rows>()->rows) texts.push_back(row_text(r));
    return texts;
}

}  // namespace

std::vector<std::string> query(Database& db, std::string_view sql) {
    auto r = run_query(db, sql);
    // EXPECT is used because ASSERT cannot return from a function with a value; the test goes on
    // with an empty list.
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().display());
    return r ? *r : std::vector<std::string>{};
}

std::string query_error(Database& db, std::string_view sql) {
    auto r = run_query(db, sql);
    // Gives the bare message, not the `display()` text that `query` prints.
    return r ? std::string() : r.error().message;
}

}  // namespace quorlix::testing
