/*
 * Creates, drops and empties tables in the in-memory `Database`, and turns column definitions into
 * stored columns. CREATE passes each definition through `column_from_def`, which checks a literal
 * default with `validate_column_default`, then applies the rules that need finished columns, and
 * writes to `db` only after the last check. DROP and TRUNCATE find the table first, then bring the
 * indexes and the row cache into line with it.
 */
#include "executor/table_ddl.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "executor/insert.h"

namespace quorlix {

namespace {

Error table_not_found(std::string_view table) {
    return Error::execution(fmt::format("table '{}' not found", table));
}

bool is_text_type(const DataType& t) noexcept {
    return t.kind == DataType::Kind::Text || t.kind == DataType::Kind::Str;
}

}  // namespace

Result<Value> validate_column_default(Value literal, const DataType& type, std::string_view column) {
    const Value::Kind k = literal.kind();
    using TK = DataType::Kind;
    // A case that returns has accepted the literal; each `break` leads to the one mismatch error
    // after the switch. The STRING length limit is inclusive: with `max_len` 3, 'abc' is stored
    // and 'abcd' is refused.
    switch (type.kind) {
    case TK::Int:
        if (k == Value::Kind::Int) return literal;
        break;
    case TK::Float:
        if (k == Value::Kind::Float) return literal;
        break;
    case TK::Bool:
        if (k == Value::Kind::Bool) return literal;
        break;
    case TK::Text:
        if (k == Value::Kind::Text) return literal;
        break;
    case TK::Date:
        if (k != Value::Kind::Text) break;
        if (!is_valid_date_text(literal.as_text()))
            return fail(Error::type(
                fmt::format("column '{}': invalid date '{}', expected yyyy-MM-dd", column, literal.as_text())));
        // Only the kind changes, and only after the text has passed its check.
        literal.set_text_kind(Value::Kind::Date);
        return literal;
    case TK::DateTime:
        if (k != Value::Kind::Text) break;
        if (auto r = validate_datetime_text(column, literal.as_text()); !r) return fail(std::move(r.error()));
        literal.set_text_kind(Value::Kind::DateTime);
        return literal;
    case TK::Str:
        if (k != Value::Kind::Text) break;
        if (literal.as_text().size() > type.max_len)
            return fail(Error::type(fmt::format("column '{}': default string length {} exceeds STRING({})", column,
                                                literal.as_text().size(), type.max_len)));
        return literal;
    // No literal is accepted as the default of a Pk column, whatever its kind.
    case TK::Pk:
        break;
    }
    return fail(Error::execution(fmt::format("column '{}': default value {} does not match type {}", column,
                                             literal.debug(), type.display())));
}

// Takes the definition apart by moving from it, so the order matters: the name is still needed for
// the default's error text and is moved out only afterwards.
Result<Column> column_from_def(ColumnDef def) {
    Column c;
    if (def.default_ && def.default_->kind == ColumnDefault::Kind::Literal) {
        auto v = validate_column_default(std::move(def.default_->value), def.data_type, def.name);
        if (!v) return fail(std::move(v.error()));
        c.default_ = ColumnDefault::literal(std::move(*v));
    } else {
        // TODAY, or no default at all, passes through unchecked here; `check_column_rules` later
        // refuses TODAY on a type that is not a date.
        c.default_ = std::move(def.default_);
    }
    // From here on the salt is what marks a HASH column: `check_column_rules` and the upsert test
    // `salt`, as `Column` is given no separate flag here.
    if (def.hash) c.salt = new_pk_value().as_text();
    c.nullable = def.data_type.kind == DataType::Kind::Pk ? false : def.nullable;
    c.name = std::move(def.name);
    c.data_type = def.data_type;
    return c;
}

Result<void> check_column_rules(const Column& column) {
    const DataType::Kind k = column.data_type.kind;
    if (column.default_ && column.default_->kind == ColumnDefault::Kind::Today && k != DataType::Kind::Date &&
        k != DataType::Kind::DateTime)
        return fail(Error::execution(
            fmt::format("column '{}': Default(Today) is only valid for Date and DateTime", column.name)));
    if (column.salt && !is_text_type(column.data_type))
        return fail(
            Error::execution(fmt::format("column '{}': HASH is only valid for TEXT and STRING columns", column.name)));
    return {};
}

Result<ExecResult> execute_create_table(Database& db, Statement::CreateTable stmt) {
    if (db.tables.contains(stmt.name))
        return fail(Error::execution(fmt::format("table '{}' already exists", stmt.name)));
    if (auto r = check_table_name(stmt.name); !r) return fail(std::move(r.error()));
    std::vector<Column> columns;
    columns.reserve(stmt.columns.size());
    for (ColumnDef& def : stmt.columns) {
        auto c = column_from_def(std::move(def));
        if (!c) return fail(std::move(c.error()));
        columns.push_back(std::move(*c));
    }
    // Counted only after every definition has been converted, so a bad default is reported before
    // a second Pk column is.
    const auto pks = std::count_if(columns.begin(), columns.end(),
                                   [](const Column& c) { return c.data_type.kind == DataType::Kind::Pk; });
    if (pks > 1) return fail(Error::execution("only one Pk column allowed per table"));
    for (const Column& c : columns)
        if (auto r = check_column_rules(c); !r) return fail(std::move(r.error()));

    // No check is left from here on, which is why a refused CREATE leaves `db` as it was. The
    // table goes into the map before the index rebuild, which is given only its name, and
    // `stmt.name` is moved from last because each step before still reads it.
    Table t;
    t.name = stmt.name;
    t.columns = std::move(columns);
    db.tables.emplace(stmt.name, std::move(t));
    db.rebuild_pk_index(stmt.name);
    return ExecResult::TableCreated{std::move(stmt.name)};
}

Result<ExecResult> execute_drop_table(Database& db, const Statement::DropTable& stmt) {
    auto t = db.tables.find(stmt.name);
    if (t == db.tables.end()) return fail(table_not_found(stmt.name));
    db.tables.erase(t);
    if (auto m = db.merge_policies.find(stmt.name); m != db.merge_policies.end()) db.merge_policies.erase(m);
    if (auto p = db.pk_indexes.find(stmt.name); p != db.pk_indexes.end()) db.pk_indexes.erase(p);
    // This map is keyed by index name, with the table stored inside the entry, so it has to be
    // scanned; the other maps are keyed by table name.
    std::erase_if(db.mem_indexes, [&](const auto& kv) { return kv.second.table == stmt.name; });
    if (auto c = db.row_cache.find(stmt.name); c != db.row_cache.end()) db.row_cache.erase(c);
    return ExecResult::TableDropped{stmt.name};
}

Result<ExecResult> execute_truncate(Database& db, const Statement::Truncate& stmt) {
    auto t = db.tables.find(stmt.name);
    if (t == db.tables.end()) return fail(table_not_found(stmt.name));
    // Read before the rows are cleared, since the result reports how many were removed.
    const std::uint64_t removed = t->second.rows.size();
    t->second.rows.clear();
    t->second.rowids.clear();
    t->second.next_rowid = 1;
    if (auto c = db.row_cache.find(stmt.name); c != db.row_cache.end()) db.row_cache.erase(c);
    // Both rebuilds must follow the clearing. Ids are handed out from 1 again, so an index entry
    // left from before could point at an unrelated new row.
    db.rebuild_pk_index(stmt.name);
    db.rebuild_table_indexes(stmt.name);
    return ExecResult::TableTruncated{stmt.name, removed};
}

}  // namespace quorlix
