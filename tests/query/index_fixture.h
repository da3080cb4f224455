// A page-file database for tests of index access, filled through the engine the way statement
// execution drives it, with parsed WHERE clauses and a reference evaluation of them on a full
// read of the table (sql_compare, a comparison with NULL false):
//
//     IndexDb t;
//     t.table("m", {int_col("a"), int_col("b")}, {{I(1), I(2)}});
//     t.index("m_ab", "m", {"a", "b"});
//     SelectQuery q = t.query("SELECT * FROM m WHERE a = 1 AND b = 2");
//     t.reopen();  // the table is then only stored
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser/parser.h"
#include "support/statements.h"
#include "support/stored_db.h"
#include "support/values.h"

namespace quorlix::testing {

inline Column typed_col(std::string name, DataType::Kind kind, bool nullable = true) {
    Column c = make_column(std::move(name), kind);
    c.nullable = nullable;
    return c;
}

struct IndexDb {
    StoredDb s;

    Database& db() { return *s.db; }
    Runner run() { return Runner(*s.db); }

    void table(const std::string& name, std::vector<Column> columns, std::vector<Row> rows) {
        auto c = run().create_table(name, std::move(columns));
        ASSERT_TRUE(c) << c.error().display();
        if (rows.empty()) return;
        auto i = run().insert(name, std::move(rows));
        ASSERT_TRUE(i) << i.error().display();
    }
    void index(const std::string& name, const std::string& table, std::vector<std::string> columns) {
        auto r = run().create_index(name, table, std::move(columns));
        ASSERT_TRUE(r) << r.error().display();
    }
    // Commits and opens the file again: every table is then only stored.
    void reopen() { s.reopen(); }

    static SelectQuery query(const std::string& sql) {
        auto st = parse(sql);
        EXPECT_TRUE(st) << sql << ": " << st.error().display();
        return st->get_if<Statement::Select>()->query;
    }
};

// Whether `row` satisfies an AND-tree of `column op literal` leaves, as the compiled WHERE
// decides it on a full read.
inline bool reference_where(const Expr& e, const std::vector<Column>& columns, const Row& row) {
    std::vector<const Expr*> stack{&e};
    while (!stack.empty()) {
        const Expr* x = stack.back();
        stack.pop_back();
        if (const auto* a = std::get_if<Expr::And>(&x->node)) {
            stack.push_back(a->left.get());
            stack.push_back(a->right.get());
            continue;
        }
        const auto& cmp = std::get<Expr::Compare>(x->node);
        std::size_t pos = 0;
        while (columns[pos].name != cmp.left.column) ++pos;
        const Value& lit = std::get<Operand::Literal>(cmp.right.node).value;
        const Value& cell = row[pos];
        if (cell.is_null() || lit.is_null()) return false;
        const auto c = sql_compare(cell, lit);
        bool ok = false;
        switch (cmp.op) {
            case CompareOp::Eq: ok = c == 0; break;
            case CompareOp::NotEq: ok = c != 0; break;
            case CompareOp::Lt: ok = c < 0; break;
            case CompareOp::LtEq: ok = c <= 0; break;
            case CompareOp::Gt: ok = c > 0; break;
            case CompareOp::GtEq: ok = c >= 0; break;
        }
        if (!ok) return false;
    }
    return true;
}

// The rows a full read gives for a WHERE (all rows without one), then ORDER BY one column
// ascending by a stable sort, then the LIMIT.
inline std::vector<Row> reference_rows(const std::vector<Row>& rows, const std::vector<Column>& columns,
                                       const SelectQuery& q) {
    std::vector<Row> out;
    for (const Row& r : rows)
        if (!q.where || reference_where(*q.where, columns, r)) out.push_back(r);
    if (q.order_by) {
        std::size_t pos = 0;
        while (columns[pos].name != q.order_by->front().column.column) ++pos;
        std::stable_sort(out.begin(), out.end(),
                         [&](const Row& a, const Row& b) { return sql_compare(a[pos], b[pos]) < 0; });
    }
    if (q.limit && out.size() > *q.limit) out.resize(*q.limit);
    return out;
}

// Rows in Value::cmp order, for comparing answers whose order is not defined.
inline std::vector<Row> sorted(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), ValueLess{});
    return rows;
}

}  // namespace quorlix::testing
