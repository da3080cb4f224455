#include "executor/insert.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "executor/hash_column.h"
#include "storage/fresh_memory.h"

namespace quorlix {

namespace {

Error refused(const Column& column, const Value& value) {
    return Error::type(
        fmt::format("column '{}' expects {}, got {}", column.name, column.data_type.display(), value.debug()));
}

Result<Value> checked_not_null(Value v, const Column& column) {
    if (v.is_null() && !column.nullable)
        return fail(Error::execution(fmt::format("column '{}' does not accept NULL (NOT NULL)", column.name)));
    return v;
}

// A Text kept for a TEXT or STRING column: its hash when the column is a HASH column.
Value kept_text(Value v, const Column& column) {
    if (!column.salt) return v;
    return Value::text(hash_column_value(v.as_text(), *column.salt));
}

// For each table column, the position of the first value the column list gives it (absent
// for a Pk column or one the list leaves out). Refuses unknown and Pk names.
Result<std::vector<std::optional<std::size_t>>> named_layout(const Table& table, std::span<const std::string> names) {
    std::vector<std::optional<std::size_t>> layout(table.columns.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto c = std::find_if(table.columns.begin(), table.columns.end(),
                                    [&](const Column& col) { return col.name == names[i]; });
        if (c == table.columns.end())
            return fail(Error::execution(fmt::format("column '{}' not found in table '{}'", names[i], table.name)));
        if (c->data_type.kind == DataType::Kind::Pk)
            return fail(Error::execution(fmt::format("column '{}' is Pk and cannot be set manually", names[i])));
        auto& slot = layout[static_cast<std::size_t>(c - table.columns.begin())];
        if (!slot) slot = i;
    }
    return layout;
}

// Whether a statement value already is what its column stores (no conversion, hash, check or
// default applies), so the row keeps it where it is. Rows of a long statement are read cold:
// moving each value out through `coerce_to_column` and back writes every one of them. Anything
// this declines takes the full conversion, which decides alike.
bool stored_as_is(const Value& v, const Column& column) noexcept {
    const Value::Kind k = v.kind();
    switch (column.data_type.kind) {
    case DataType::Kind::Int:
        return k == Value::Kind::Int;
    case DataType::Kind::Float:
        return k == Value::Kind::Float;
    case DataType::Kind::Bool:
        return k == Value::Kind::Bool;
    case DataType::Kind::Text:
        return k == Value::Kind::Text && !column.salt;
    case DataType::Kind::Str:
        return k == Value::Kind::Text && !column.salt && v.as_text().size() <= column.data_type.max_len;
    case DataType::Kind::Date:
    case DataType::Kind::DateTime:
    case DataType::Kind::Pk:
        return false;
    }
    return false;
}

// The value a column stores for a statement value, the NOT NULL check included.
Result<Value> stored_value(Value v, const Column& column) {
    auto coerced = coerce_to_column(std::move(v), column);
    if (!coerced) return fail(std::move(coerced.error()));
    return checked_not_null(std::move(*coerced), column);
}

std::size_t non_pk_count(const std::vector<Column>& columns) {
    return static_cast<std::size_t>(std::count_if(
        columns.begin(), columns.end(), [](const Column& c) { return c.data_type.kind != DataType::Kind::Pk; }));
}

// `row_from_positional_values` with the count of non-Pk columns already known.
Result<Row> positional_row(const std::vector<Column>& columns, std::size_t k, Row values) {
    if (values.size() != k)
        return fail(Error::execution(
            fmt::format("expected {} values (Pk columns are auto-generated), got {}", k, values.size())));
    if (k == columns.size()) {
        // No Pk column: the tuple already has the row's shape and becomes the row, which
        // saves an allocation per row.
        for (std::size_t i = 0; i < k; ++i) {
            if (stored_as_is(values[i], columns[i])) continue;
            auto stored = stored_value(std::move(values[i]), columns[i]);
            if (!stored) return fail(std::move(stored.error()));
            values[i] = std::move(*stored);
        }
        return values;
    }
    Row row;
    row.reserve(columns.size());
    std::size_t next = 0;
    for (const Column& col : columns) {
        if (col.data_type.kind == DataType::Kind::Pk) {
            row.push_back(new_pk_value());
            continue;
        }
        Value& v = values[next++];
        if (stored_as_is(v, col)) {
            row.push_back(std::move(v));
            continue;
        }
        auto stored = stored_value(std::move(v), col);
        if (!stored) return fail(std::move(stored.error()));
        row.push_back(std::move(*stored));
    }
    return row;
}

// Room for `more` appended elements, growing geometrically as push_back would (an exact
// reserve statement after statement would move the whole table each time).
template <class T>
void make_room(std::vector<T>& v, std::size_t more) {
    const std::size_t need = v.size() + more;
    if (need > v.capacity()) reserve_fresh(v, std::max(need, 2 * v.capacity()), need);
}

Result<void> check_count(std::size_t names, std::size_t values) {
    if (names == values) return {};
    return fail(
        Error::execution(fmt::format("column count ({}) does not match value count ({})", names, values)));
}

Result<Row> build_named_row(const Table& table, const std::vector<std::optional<std::size_t>>& layout, Row values) {
    Row row;
    row.reserve(table.columns.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        const Column& col = table.columns[c];
        if (col.data_type.kind == DataType::Kind::Pk) {
            row.push_back(new_pk_value());
            continue;
        }
        if (layout[c] && stored_as_is(values[*layout[c]], col)) {
            row.push_back(std::move(values[*layout[c]]));
            continue;
        }
        Value v;
        if (layout[c]) {
            auto coerced = coerce_to_column(std::move(values[*layout[c]]), col);
            if (!coerced) return fail(std::move(coerced.error()));
            v = std::move(*coerced);
        } else {
            v = column_fill_value(col);
        }
        auto checked = checked_not_null(std::move(v), col);
        if (!checked) return fail(std::move(checked.error()));
        row.push_back(std::move(*checked));
    }
    return row;
}

// Records appended rows. An append that continues the table's last record extends it: a
// transaction of single-row INSERTs keeps one record, not one per row. A record a light
// snapshot does not undo (made before it) is never extended.
void record_append(Database& db, const std::string& table, std::int64_t first, std::uint64_t count) {
    std::vector<RowChange>& list = db.pending_changes[table];
    if (!list.empty()) {
        auto* last = std::get_if<RowChange::Appended>(&list.back().change);
        auto light = db.txn_light.find(table);
        const bool may_extend = light == db.txn_light.end() || light->second < list.size();
        if (last != nullptr && may_extend && last->first + static_cast<std::int64_t>(last->count) == first) {
            last->count += count;
            return;
        }
    }
    list.push_back(RowChange{RowChange::Appended{first, count}});
}

}  // namespace

Value new_pk_value() {
    uuid_t id;
    uuid_generate_random(id);
    // Written straight into the value's own buffer: one allocation per Pk value.
    std::string text(36, '\0');
    uuid_unparse_lower(id, text.data());  // 36 characters and the terminator the string has already
    return Value::uuid(std::move(text));
}

Value column_fill_value(const Column& column) {
    Value v = column.default_value();
    // A HASH column never holds clear text, its default included.
    if (column.salt && v.kind() == Value::Kind::Text) return Value::text(hash_column_value(v.as_text(), *column.salt));
    return v;
}

Result<Value> coerce_to_column(Value value, const Column& column) {
    if (value.is_null()) return column_fill_value(column);
    const Value::Kind k = value.kind();
    switch (column.data_type.kind) {
    case DataType::Kind::Int:
        if (k == Value::Kind::Int) return value;
        break;
    case DataType::Kind::Float:
        if (k == Value::Kind::Float) return value;
        if (k == Value::Kind::Int) return Value::real(static_cast<double>(value.as_int()));
        break;
    case DataType::Kind::Bool:
        if (k == Value::Kind::Bool) return value;
        break;
    case DataType::Kind::Text:
        if (k == Value::Kind::Text) return kept_text(std::move(value), column);
        break;
    case DataType::Kind::Date:
        if (k != Value::Kind::Text) break;
        if (!is_valid_date_text(value.as_text()))
            return fail(Error::type(
                fmt::format("column '{}': invalid date '{}', expected yyyy-MM-dd", column.name, value.as_text())));
        value.set_text_kind(Value::Kind::Date);
        return value;
    case DataType::Kind::DateTime:
        if (k != Value::Kind::Text) break;
        if (auto r = validate_datetime_text(column.name, value.as_text()); !r) return fail(std::move(r.error()));
        value.set_text_kind(Value::Kind::DateTime);
        return value;
    case DataType::Kind::Str:
        if (k != Value::Kind::Text) break;
        if (value.as_text().size() > column.data_type.max_len)
            return fail(Error::type(fmt::format("column '{}': string length {} exceeds STRING({})", column.name,
                                                value.as_text().size(), column.data_type.max_len)));
        return kept_text(std::move(value), column);
    case DataType::Kind::Pk:
        break;
    }
    return fail(refused(column, value));
}

Result<Row> row_from_named_values(const Table& table, std::span<const std::string> names, Row values) {
    if (auto r = check_count(names.size(), values.size()); !r) return fail(std::move(r.error()));
    auto layout = named_layout(table, names);
    if (!layout) return fail(std::move(layout.error()));
    return build_named_row(table, *layout, std::move(values));
}

Result<Row> row_from_positional_values(const std::vector<Column>& columns, Row values) {
    return positional_row(columns, non_pk_count(columns), std::move(values));
}

namespace {

// `execute_insert` of the tuples `rows` (consumed: each row takes its tuple's place).
Result<ExecResult> insert_rows(Database& db, std::string table_name,
                               const std::optional<std::vector<std::string>>& columns, std::span<Row> rows) {
    auto found = db.tables.find(table_name);
    if (found == db.tables.end()) return fail(Error::execution(fmt::format("table '{}' not found", table_name)));
    Table& table = found->second;
    const auto pk = std::find_if(table.columns.begin(), table.columns.end(),
                                 [](const Column& c) { return c.data_type.kind == DataType::Kind::Pk; });

    // Every row is built before the table is touched: a bad last tuple changes nothing. Each
    // row takes its tuple's place, which needs no second vector of rows.
    std::optional<std::vector<std::optional<std::size_t>>> layout;  // the column list, resolved once
    const std::size_t positional = columns ? 0 : non_pk_count(table.columns);
    for (Row& tuple : rows) {
        Result<Row> row;
        if (columns) {
            if (auto r = check_count(columns->size(), tuple.size()); !r) return fail(std::move(r.error()));
            if (!layout) {
                auto l = named_layout(table, *columns);
                if (!l) return fail(std::move(l.error()));
                layout = std::move(*l);
            }
            row = build_named_row(table, *layout, std::move(tuple));
        } else {
            row = positional_row(table.columns, positional, std::move(tuple));
        }
        if (!row) return fail(std::move(row.error()));
        tuple = std::move(*row);
    }
    const std::uint64_t count = rows.size();
    std::optional<std::string> pk_text;
    if (count == 1 && pk != table.columns.end())
        pk_text = rows.front()[static_cast<std::size_t>(pk - table.columns.begin())].as_text();

    // A table without secondary indexes has no key to check or add: one lookup of its index
    // list instead of the lookups of both steps, which weigh on a single-row INSERT.
    const bool indexed = !db.table_index_names(table_name).empty();
    if (indexed)
        if (auto r = db.check_index_key_lengths(table_name, rows); !r) return fail(std::move(r.error()));

    // Row ids: a table whose ids fell out of step with its rows is renumbered first.
    const std::size_t start = table.rows.size();
    if (table.rowids.size() != start) {
        const std::uint64_t next = table.next_rowid;
        table.reset_rowids();
        table.next_rowid = std::max(next, table.next_rowid);
    }
    auto first = rowid_from_counter(table.next_rowid);
    if (!first) return fail(std::move(first.error()));
    if (count > 0) {
        if (auto last = rowid_from_counter(table.next_rowid + (count - 1)); !last) return fail(std::move(last.error()));
    }
    make_room(table.rows, count);
    make_room(table.rowids, count);
    for (Row& row : rows) {
        table.rowids.push_back(static_cast<std::int64_t>(table.next_rowid++));
        table.rows.push_back(std::move(row));
    }

    if (db.capture) {
        for (std::size_t i = start; i < table.rows.size(); ++i)
            db.capture->push_back(CapturedChange{table_name, std::nullopt, table.rows[i]});
    }
    const std::uint64_t total = table.rows.size();
    if (count > 0) record_append(db, table_name, *first, count);

    // Only a table with a Pk column has a primary-key index to extend.
    if (pk != table.columns.end()) db.extend_pk_index(table_name, start);
    if (indexed) {
        if (auto r = db.index_new_rows(table_name, start); !r) {
            db.remove_last_rows(table_name, count);
            return fail(std::move(r.error()));
        }
    }
    return ExecResult::Inserted{std::move(table_name), std::move(pk_text), count, total};
}

}  // namespace

Result<ExecResult> execute_insert(Database& db, Statement::Insert stmt) {
    return insert_rows(db, std::move(stmt.table), stmt.columns, stmt.rows);
}

Result<ExecResult> execute_insert_row(Database& db, std::string_view table,
                                      const std::optional<std::vector<std::string>>& columns, Row row) {
    return insert_rows(db, std::string(table), columns, std::span<Row>(&row, 1));
}

}  // namespace quorlix
