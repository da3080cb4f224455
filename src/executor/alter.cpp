/*
 * Carries out ALTER TABLE on a table held in memory. `execute_alter_table` finds the table and
 * sends the action to its helper, which makes all its checks before it changes a row or column, so
 * a refused statement leaves the table as it was. After a column change the primary key and other
 * indexes are rebuilt from the new layout; a merge policy change is handed on and skips that
 * rebuild. The helpers keep rows and column list in step: a value's position in a row is its
 * column's position in the list.
 */
#include "executor/alter.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "executor/hash_column.h"
#include "executor/merge_policy.h"
#include "executor/table_ddl.h"

namespace quorlix {

namespace {

using ColumnIt = std::vector<Column>::iterator;

ColumnIt find_column(std::vector<Column>& columns, const std::string& name) {
    return std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
}

bool is_text_type(const DataType& t) { return t.kind == DataType::Kind::Text || t.kind == DataType::Kind::Str; }

Result<void> alter_add_column(Table& table, const ColumnDef& def) {
    if (find_column(table.columns, def.name) != table.columns.end())
        return fail(Error::execution(fmt::format("column '{}' already exists in table '{}'", def.name, table.name)));
    if (def.data_type.kind == DataType::Kind::Pk) return fail(Error::execution("cannot add PK column with ALTER TABLE"));
    auto column = column_from_def(def);
    if (!column) return fail(std::move(column.error()));
    if (auto r = check_column_rules(*column); !r) return r;
    // An empty table may take such a column, as there is no row that would lack a value.
    if (!column->default_ && !column->nullable && !table.rows.empty())
        return fail(Error::execution(fmt::format(
            "cannot add NOT NULL column '{}' without a default to a table with existing rows", column->name)));
    Value fill = column->default_value();
    // A hashed column must not hold the plain default in existing rows. All of them get the same
    // hash, since text and salt are the same for each.
    if (column->salt && fill.kind() == Value::Kind::Text)
        fill = Value::text(hash_column_value(fill.as_text(), *column->salt));
    for (Row& row : table.rows) row.push_back(fill);
    table.columns.push_back(std::move(*column));
    return {};
}

// The name of an index (in memory or stored) over the column, the smallest such name.
std::optional<std::string> index_using(Database& db, const std::string& table, const std::string& column) {
    // Memory and the stored catalog are both asked, so an index known to just one of them still
    // blocks the drop. Taking the smallest name makes the error independent of the order of
    // visiting; a name found in both places changes nothing.
    std::optional<std::string> found;
    auto consider = [&](const std::string& name, const std::vector<std::string>& columns) {
        if (std::find(columns.begin(), columns.end(), column) == columns.end()) return;
        if (!found || name < *found) found = name;
    };
    for (const auto& [name, ix] : db.mem_indexes)
        if (ix.table == table) consider(name, ix.columns);
    if (db.storage) {
        if (auto entry = db.storage->catalog.find(table); entry != db.storage->catalog.end())
            for (const IndexCatalogEntry& ix : entry->second.indexes) consider(ix.name, ix.columns);
    }
    return found;
}

Result<void> alter_drop_column(Database& db, Table& table, const std::string& name) {
    auto it = find_column(table.columns, name);
    if (it == table.columns.end())
        return fail(Error::execution(fmt::format("column '{}' not found in table '{}'", name, table.name)));
    if (it->data_type.kind == DataType::Kind::Pk) return fail(Error::execution("cannot drop PK column"));
    if (table.columns.size() == 1) return fail(Error::execution("cannot drop the last column of a table"));
    // An index keeps its column positions; dropping its column would leave it reading another
    // column, or past the end of the shorter rows.
    if (auto ix = index_using(db, table.name, name))
        return fail(Error::execution(fmt::format("cannot drop column '{}': index '{}' uses it", name, *ix)));
    // The position is taken while `it` is still valid, as the erase below invalidates it. Dropping
    // b from (a, b, c) gives position 1, and a row {1, 2, 3} becomes {1, 3}.
    const auto pos = static_cast<std::size_t>(it - table.columns.begin());
    for (Row& row : table.rows)
        if (pos < row.size()) row.erase(row.begin() + static_cast<std::ptrdiff_t>(pos));
    table.columns.erase(it);
    return {};
}

// Lengths play no part here: going from STRING(20) to STRING(5) is allowed as a type change, and
// the stored values decide later whether they fit. Text and Str may replace each other because
// both hold text values, so no value needs converting.
bool type_change_allowed(const DataType& from, const DataType& to) {
    if (from.kind == to.kind) return true;
    return is_text_type(from) && is_text_type(to);
}

Result<void> alter_modify_column(Table& table, const ColumnDef& def) {
    auto it = find_column(table.columns, def.name);
    if (it == table.columns.end())
        return fail(Error::execution(fmt::format("column '{}' not found in table '{}'", def.name, table.name)));
    if (it->data_type.kind == DataType::Kind::Pk || def.data_type.kind == DataType::Kind::Pk)
        return fail(Error::execution("cannot modify PK column"));
    if (!type_change_allowed(it->data_type, def.data_type))
        return fail(Error::execution(fmt::format("cannot change column type from {} to {}", it->data_type.display(),
                                                 def.data_type.display())));
    // Rows of a salted column hold hashes, from which the plain text can't be restored.
    if (it->salt && !def.hash)
        return fail(Error::execution(fmt::format("column '{}': cannot remove HASH (irreversible)", def.name)));
    // Validates a literal default against the new type; gives a fresh salt when HASH is asked.
    auto built = column_from_def(def);
    if (!built) return fail(std::move(built.error()));
    Column column = std::move(*built);
    // True only when a plain column becomes hashed. A column that already has a salt must not be
    // hashed a second time, and it keeps that salt because its existing hashes were made with it.
    const bool hash_now = column.salt && !it->salt;
    if (it->salt) column.salt = it->salt;  // an existing salt never changes
    if (auto r = check_column_rules(column); !r) return r;

    const auto pos = static_cast<std::size_t>(it - table.columns.begin());
    // Values of an already hashed column are hashes, whose length says nothing about the original
    // text, so they are not measured. A column being hashed by this statement is measured while
    // still plain: six bytes in STRING(5) are refused.
    const bool measure = column.data_type.kind == DataType::Kind::Str && !it->salt;
    // This pass only reads. Hashing in the same loop could leave some rows hashed and others plain
    // if a later row failed a check.
    for (const Row& row : table.rows) {
        if (pos >= row.size()) continue;
        const Value& v = row[pos];
        if (!column.nullable && v.is_null())
            return fail(Error::execution(
                fmt::format("column '{}': existing data contains NULL values, cannot set NOT NULL", column.name)));
        if (measure && v.kind() == Value::Kind::Text && v.as_text().size() > column.data_type.max_len)
            return fail(Error::execution(fmt::format("column '{}': existing value length {} exceeds STRING({})",
                                                     column.name, v.as_text().size(), column.data_type.max_len)));
    }
    // Every check has passed: from here on nothing fails.
    if (hash_now) {
        for (Row& row : table.rows) {
            // Nulls stay Null and are not hashed.
            if (pos >= row.size() || row[pos].kind() != Value::Kind::Text) continue;
            row[pos] = Value::text(hash_column_value(row[pos].as_text(), *column.salt));
        }
    }
    *it = std::move(column);
    return {};
}

}  // namespace

// The table must already be in `db.tables`; one that exists only in storage is reported as not
// found, because nothing here loads it.
Result<ExecResult> execute_alter_table(Database& db, const Statement::AlterTable& stmt) {
    auto t = db.tables.find(stmt.table);
    if (t == db.tables.end()) return fail(Error::execution(fmt::format("table '{}' not found", stmt.table)));
    Table& table = t->second;
    Result<void> done = std::visit(
        [&](const auto& action) -> Result<void> {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, AlterAction::AddColumn>) return alter_add_column(table, action.column);
            if constexpr (std::is_same_v<A, AlterAction::DropColumn>) return alter_drop_column(db, table, action.column);
            if constexpr (std::is_same_v<A, AlterAction::ModifyColumn>) return alter_modify_column(table, action.column);
            // Counts as success inside the visit; the real work follows below, where the function
            // returns with the result of `set_merge_policy`.
            if constexpr (std::is_same_v<A, AlterAction::SetMergePolicy>) return {};
        },
        stmt.action.node);
    if (!done) return fail(std::move(done.error()));
    if (const auto* policy = std::get_if<AlterAction::SetMergePolicy>(&stmt.action.node))
        return set_merge_policy(db, stmt.table, policy->policy);
    // Index positions follow the new layout now, also inside a transaction where the stored
    // table is only rebuilt at COMMIT: the index path must find hashed or moved values.
    db.rebuild_pk_index(stmt.table);
    // Needed even for indexes that don't use the altered column: dropping the first of three
    // columns moves an index on the last from position 2 to 1.
    db.rebuild_table_indexes(stmt.table);
    return ExecResult::TableAltered{stmt.table};
}

}  // namespace quorlix
