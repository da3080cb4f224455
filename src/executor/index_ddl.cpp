/*
 * Creates and drops the entries of `mem_indexes`, which is keyed by index name. Creation resolves
 * the column names to positions, and those positions serve the primary key check, the duplicate
 * scan and the stored index alike. All refusals come before the first change to the database, so a
 * refused statement leaves it as it was.
 */
#include "executor/index_ddl.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/mem_index.h"

namespace quorlix {

Result<std::vector<std::uint64_t>> resolve_index_columns(const std::vector<std::string>& names, const Table& table,
                                                         const std::string& table_name) {
    std::vector<std::uint64_t> positions;
    positions.reserve(names.size());
    for (const std::string& name : names) {
        auto it = std::find_if(table.columns.begin(), table.columns.end(),
                               [&](const Column& c) { return c.name == name; });
        if (it == table.columns.end())
            return fail(Error::execution(fmt::format("column '{}' not found on '{}'", name, table_name)));
        positions.push_back(static_cast<std::uint64_t>(it - table.columns.begin()));
    }
    return positions;
}

// A position beyond the columns counts as not Pk instead of being read out of range.
bool has_pk_column(const std::vector<std::uint64_t>& positions, const std::vector<Column>& columns) {
    return std::any_of(positions.begin(), positions.end(), [&](std::uint64_t p) {
        return p < columns.size() && columns[p].data_type.kind == DataType::Kind::Pk;
    });
}

Result<ExecResult> execute_create_index(Database& db, const Statement::CreateIndex& stmt) {
    // Index names are shared by the whole database: two tables cannot each have an index of the
    // same name.
    if (db.mem_indexes.contains(stmt.name))
        return fail(Error::execution(fmt::format("index '{}' already exists", stmt.name)));
    if (stmt.columns.empty()) return fail(Error::execution("index must list at least one column"));
    auto t = db.tables.find(stmt.table);
    if (t == db.tables.end()) return fail(Error::execution(fmt::format("table '{}' not found", stmt.table)));
    const Table& table = t->second;
    auto positions = resolve_index_columns(stmt.columns, table, stmt.table);
    if (!positions) return fail(std::move(positions.error()));
    if (has_pk_column(*positions, table.columns))
        return fail(Error::execution("primary key column already has an index"));
    if (find_index_on_columns(db.mem_indexes, stmt.table, stmt.columns) != nullptr)
        return fail(Error::execution(
            fmt::format("columns ({}) are already indexed on '{}'", fmt::join(stmt.columns, ", "), stmt.table)));
    if (stmt.unique) {
        // Keys with a NULL never conflict and are not indexed.
        std::set<IndexKey, ValueLess> seen;
        // For keys (1, NULL), (1, NULL), (1, 2), (1, 2) the first two are skipped, the third is
        // inserted and the fourth is refused.
        for (const Row& row : table.rows) {
            auto key = index_key_from_row(row, *positions);
            if (!key) continue;
            if (!seen.insert(std::move(*key)).second)
                return fail(Error::execution(fmt::format("unique index '{}': duplicate key", stmt.name)));
        }
    }
    MemIndex index;
    index.name = stmt.name;
    index.table = stmt.table;
    index.columns = stmt.columns;
    // `positions` runs parallel to `columns`, entry for entry. It is moved only here, after its
    // last use in the checks.
    index.positions = std::move(*positions);
    index.unique = stmt.unique;
    db.mem_indexes.emplace(stmt.name, std::move(index));
    // Comes after the insertion because `rebuild_index` receives only the name and needs the entry
    // to be in the map.
    db.rebuild_index(stmt.name);
    return ExecResult::IndexCreated{stmt.name};
}

Result<ExecResult> execute_drop_index(Database& db, const Statement::DropIndex& stmt) {
    auto it = db.mem_indexes.find(stmt.name);
    if (it == db.mem_indexes.end()) return fail(Error::execution(fmt::format("index '{}' not found", stmt.name)));
    // Taken out before the erase, which destroys the entry and invalidates `it`; the result still
    // has to name the table.
    std::string table = std::move(it->second.table);
    db.mem_indexes.erase(it);
    return ExecResult::IndexDropped{stmt.name, std::move(table)};
}

}  // namespace quorlix
