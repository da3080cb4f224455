// Runs statement-shaped changes on a Database the way statement execution drives the engine:
// it loads the tables a write touches, empties the row cache, snapshots and marks tables
// inside a transaction, applies the change in memory with the engine's index upkeep, then
// persists (at once outside a transaction, at COMMIT inside one) and undoes a failed persist.
// Tests of loading, persisting and restoring use it in place of SQL.
#pragma once

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/database.h"

namespace quorlix {
// Debug text in test failure output.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug(); }
}  // namespace quorlix

namespace quorlix::testing {

Column int_col(std::string name);
Column text_col(std::string name);
Column pk_col(std::string name);

// Rows of a table (a INT, b TEXT): a = from..to, b = "v{a}".
std::vector<Row> int_rows(int from, int to);

class Runner {
public:
    explicit Runner(Database& db) : db_ptr_(&db) {}

    using Where = std::function<bool(const Row&)>;
    using Set = std::function<void(Row&)>;

    Result<ExecResult> create_table(const std::string& name, std::vector<Column> columns);
    Result<ExecResult> insert(const std::string& table, std::vector<Row> rows);
    Result<ExecResult> update(const std::string& table, Where where, Set set);
    Result<ExecResult> erase(const std::string& table, Where where);
    Result<ExecResult> drop_table(const std::string& name);
    Result<ExecResult> truncate(const std::string& name);
    // ALTER TABLE ADD COLUMN (every row gets Null) and DROP COLUMN.
    Result<ExecResult> add_column(const std::string& table, Column column);
    Result<ExecResult> drop_column(const std::string& table, const std::string& column);
    Result<ExecResult> create_index(const std::string& index, const std::string& table,
                                    std::vector<std::string> columns, bool unique = false);
    Result<ExecResult> drop_index(const std::string& index);
    Result<ExecResult> set_policy(const std::string& table, std::optional<std::string> policy);
    Result<ExecResult> begin();
    Result<ExecResult> commit();
    Result<ExecResult> rollback();

    // Snapshots as deep copies of the tables, instead of `Database::snapshot_table`.
    void use_full_snapshots(bool on) { full_snapshots_ = on; }

private:
    enum class Mark { None, Append, Modify, Rewrite };
    Result<ExecResult> run(const std::vector<std::string>& tables, Mark mark, bool write,
                           const std::function<Result<ExecResult>()>& apply);
    Database* db_ptr_;
    bool full_snapshots_ = false;
};

// Rows of a column of a loaded table, in row order.
std::vector<Row> rows_of(const Database& db, const std::string& table);
// The rows stored in the page file, in row-id order, with their ids.
Result<std::vector<std::pair<std::int64_t, Row>>> stored_rows(Database& db, const std::string& table);

}  // namespace quorlix::testing
