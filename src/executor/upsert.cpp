/*
 * Runs an INSERT with ON CONFLICT tuple by tuple: each is built into a full row, looked up by the
 * conflict key, and then appended, skipped or turned into an update of the row found. The target
 * and the SET list are resolved once, before the first tuple, so an error there changes nothing.
 * Each tuple meets the table as the earlier ones left it, so a tuple can conflict with a row
 * inserted by the same statement. A failure ends the loop, and `keep_partial_changes` takes care
 * of the tuples already applied.
 */
#include "executor/upsert.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/mem_index.h"
#include "executor/insert.h"
#include "executor/update.h"

namespace quorlix {

namespace {

// The resolved ON CONFLICT target: the Pk column, or a unique index by name.
struct ConflictKey {
    // When set, the lookup goes through the Pk index and `index` stays empty.
    std::optional<std::size_t> pk_position;
    // A name rather than a pointer; `conflicting_row` finds the index again for each tuple.
    std::string index;
};

// One resolved DO UPDATE item.
struct SetItem {
    // Exactly one of `literal` and `excluded` is set, and `execute_upsert` branches on `literal`.
    std::size_t position = 0;
    std::optional<Value> literal;          // as written
    std::optional<Value> coerced;          // the literal converted, at its first use
    std::optional<std::size_t> excluded;   // the excluded column's position
    std::optional<std::size_t> raw_index;  // where that column's value sits in a tuple, if given
};

std::optional<std::size_t> pk_position(const std::vector<Column>& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].data_type.kind == DataType::Kind::Pk) return i;
    return std::nullopt;
}

std::optional<std::size_t> column_position(const std::vector<Column>& columns, const std::string& name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return i;
    return std::nullopt;
}

// Sorted and without repeats, so two lists compare as sets: (b, a, b) becomes (a, b).
std::vector<std::string> name_set(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Result<ConflictKey> resolve_target(const Database& db, const std::string& table, const std::vector<Column>& columns,
                                   const std::vector<std::string>& target) {
    const auto pk = pk_position(columns);
    if (pk && target.size() == 1 && target.front() == columns[*pk].name) return ConflictKey{pk, {}};
    // The same names as a set: (a, a) must not match an index on (a, b). Of several matches the
    // smallest name, so the choice does not depend on the map's order.
    const std::vector<std::string> wanted = name_set(target);
    const MemIndex* found = nullptr;
    for (const auto& [name, ix] : db.mem_indexes) {
        // Both sides go through `name_set`, so the target (b, a) matches a unique index on (a, b).
        // An index that is not unique is passed over even when its columns match.
        if (ix.table != table || !ix.unique || name_set(ix.columns) != wanted) continue;
        if (found == nullptr || ix.name < found->name) found = &ix;
    }
    if (found == nullptr)
        return fail(Error::execution(fmt::format("ON CONFLICT target ({}) must match a UNIQUE index or the PK of '{}'",
                                                 fmt::join(target, ", "), table)));
    return ConflictKey{std::nullopt, found->name};
}

// Where the value of column `position` sits in each VALUES tuple, if the tuple gives it.
std::optional<std::size_t> tuple_index(const Statement::Insert& stmt, const std::vector<Column>& columns,
                                       std::size_t position) {
    if (stmt.columns) {
        const auto& names = *stmt.columns;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == columns[position].name) return i;
        return std::nullopt;
    }
    // A tuple without a column list leaves the Pk out, so the Pk has no place in it.
    if (columns[position].data_type.kind == DataType::Kind::Pk) return std::nullopt;
    // The place is the number of non-Pk columns before this one. With columns id (Pk), a, b,
    // column b is at position 2 but sits at index 1 of the tuple.
    std::size_t k = 0;
    for (std::size_t i = 0; i < position; ++i)
        if (columns[i].data_type.kind != DataType::Kind::Pk) ++k;
    return k;
}

Result<std::vector<SetItem>> resolve_set_items(const Statement::Insert& stmt, const std::vector<Column>& columns) {
    std::vector<SetItem> items;
    // DO NOTHING also yields an empty list; the caller tells it apart by `conflict_set`, not by
    // the list being empty.
    if (!stmt.conflict_set) return items;
    items.reserve(stmt.conflict_set->size());
    for (const UpsertAssignment& a : *stmt.conflict_set) {
        auto pos = column_position(columns, a.column);
        if (!pos)
            return fail(Error::execution(fmt::format("column '{}' not found in table '{}'", a.column, stmt.table)));
        if (columns[*pos].data_type.kind == DataType::Kind::Pk)
            return fail(Error::execution(fmt::format("cannot update PK column '{}'", a.column)));
        SetItem item;
        item.position = *pos;
        if (const auto* lit = std::get_if<UpsertValue::Literal>(&a.value.node)) {
            item.literal = lit->value;
        } else {
            const std::string& source = std::get<UpsertValue::Excluded>(a.value.node).column;
            auto src = column_position(columns, source);
            if (!src)
                return fail(Error::execution(
                    fmt::format("excluded.{}: column not found in table '{}'", source, stmt.table)));
            // Unlike the assigned column, the excluded one may be the Pk; `raw_index` then stays
            // empty unless the column list names it.
            item.excluded = *src;
            item.raw_index = tuple_index(stmt, columns, *src);
        }
        items.push_back(std::move(item));
    }
    return items;
}

bool stored_kind_of(const Value& v, const DataType& type) {
    return (type.kind == DataType::Kind::Date && v.kind() == Value::Kind::Date) ||
           (type.kind == DataType::Kind::DateTime && v.kind() == Value::Kind::DateTime);
}

// The value an excluded reference puts into the target column.
Result<Value> excluded_value(const SetItem& item, const Column& target, const Row& fresh, const Row& tuple) {
    const std::size_t src = *item.excluded;
    // The value in the row built from the tuple, as it would have been inserted.
    const Value& accepted = fresh[src];
    if (target.salt) {
        // The column's own value is already its hash; another column's is hashed from the
        // text the tuple gave, never from a hash string.
        if (src == item.position) return accepted;
        // The size test guards the access, since `raw_index` comes from the statement's columns
        // and not from this tuple. A value that is absent or NULL in the tuple is replaced by the
        // one in the built row.
        const bool given = item.raw_index && *item.raw_index < tuple.size() && !tuple[*item.raw_index].is_null();
        return coerce_to_column(given ? tuple[*item.raw_index] : accepted, target);
    }
    // Already in the form the column stores, so the conversion is skipped.
    if (stored_kind_of(accepted, target.data_type)) return accepted;
    return coerce_to_column(accepted, target);
}

std::optional<std::size_t> position_of_rowid(const Table& table, std::int64_t rowid) {
    if (auto at = ascending_rowid_position(table.rowids, rowid)) return at;
    // An id that the first lookup misses is searched for through the whole list, so it is found
    // wherever it stands.
    auto lin = std::find(table.rowids.begin(), table.rowids.end(), rowid);
    if (lin != table.rowids.end()) return static_cast<std::size_t>(lin - table.rowids.begin());
    return std::nullopt;
}

// The position of the row already holding the new row's key, if any.
std::optional<std::size_t> conflicting_row(const Database& db, const Table& table, const ConflictKey& key,
                                           const Row& fresh) {
    if (key.pk_position) {
        if (*key.pk_position >= fresh.size()) return std::nullopt;
        // The index gives a row id, not a position, so the id still has to be found in `rowids`.
        auto id = db.pk_lookup(table.name, fresh[*key.pk_position]);
        if (!id) return std::nullopt;
        return position_of_rowid(table, *id);
    }
    auto ix = db.mem_indexes.find(key.index);
    if (ix == db.mem_indexes.end()) return std::nullopt;
    auto k = index_key_from_row(fresh, ix->second.positions);
    if (!k) return std::nullopt;  // a key with NULL is never indexed, so never conflicts
    auto entry = ix->second.entries.find(*k);
    if (entry == ix->second.entries.end()) return std::nullopt;
    // An entry holds a list of row ids; the first one that has a position in the table decides.
    for (std::int64_t id : entry->second)
        if (auto at = ascending_rowid_position(table.rowids, id)) return at;
    return std::nullopt;
}

}  // namespace

Result<ExecResult> execute_upsert(Database& db, const Statement::Insert& stmt) {
    auto t = db.tables.find(stmt.table);
    if (t == db.tables.end()) return fail(Error::execution(fmt::format("table '{}' not found", stmt.table)));
    Table& table = t->second;
    const std::vector<Column> columns = table.columns;
    static const std::vector<std::string> kNoTarget;
    // An absent target is passed as an empty list, which can never match the Pk because that needs
    // exactly one name.
    auto key = resolve_target(db, stmt.table, columns, stmt.conflict_target ? *stmt.conflict_target : kNoTarget);
    if (!key) return fail(std::move(key.error()));
    auto items = resolve_set_items(stmt, columns);
    if (!items) return fail(std::move(items.error()));
    const bool do_update = stmt.conflict_set.has_value();

    std::uint64_t inserted = 0;
    std::uint64_t updated = 0;
    std::optional<Error> failure;
    for (const Row& tuple : stmt.rows) {
        auto built = stmt.columns ? row_from_named_values(table, *stmt.columns, tuple)
                                  : row_from_positional_values(table.columns, tuple);
        if (!built) {
            // Leaves the loop rather than returning, so that the changes of earlier tuples still
            // reach `keep_partial_changes`.
            failure = std::move(built.error());
            break;
        }
        Row& fresh = *built;
        // Comes before the lookup, which turns row ids into positions through `rowids`. It returns
        // at once when the two lengths agree, so repeating it for each tuple costs little.
        repair_rowids(table);
        const auto pos = conflicting_row(db, table, *key, fresh);
        if (!pos) {
            // Also the position of the row about to be appended; both index calls below start from
            // it, so they must run after the row is in place.
            const std::size_t old_count = table.rows.size();
            const std::uint64_t id = table.next_rowid;
            const auto rowid = static_cast<std::int64_t>(id);
            table.next_rowid = id + 1;
            table.rowids.push_back(rowid);
            table.rows.push_back(std::move(fresh));
            db.extend_pk_index(stmt.table, old_count);
            // The conflict lookup covered the target key only, so another unique index can still
            // refuse the row here. The one appended row is then taken out again and the statement
            // fails, even with DO NOTHING.
            if (auto r = db.index_new_rows(stmt.table, old_count); !r) {
                db.remove_last_rows(stmt.table, 1);
                failure = std::move(r.error());
                break;
            }
            // Read back from the table because `fresh` has been moved from; the empty old row
            // marks an insert.
            if (db.capture) db.capture->push_back(CapturedChange{stmt.table, std::nullopt, table.rows.back()});
            db.pending_changes[stmt.table].push_back(RowChange{RowChange::Appended{rowid, 1}});
            ++inserted;
            continue;
        }
        // A tuple skipped by DO NOTHING is counted nowhere: three tuples with one conflict give 2
        // inserted and 0 updated.
        if (!do_update) continue;

        const Row& current = table.rows[*pos];
        // The SET items write to this copy, while excluded values are read from `fresh`, so no
        // item sees the result of an earlier one. `SET a = excluded.b, b = excluded.a` therefore
        // stores the tuple's two values crossed over.
        Row changed = current;
        for (SetItem& item : *items) {
            const Column& target = columns[item.position];
            Result<Value> value = Value();
            if (item.literal) {
                // Converted at the first conflict and kept for later ones, so a literal that does
                // not fit its column raises no error as long as no tuple conflicts.
                if (!item.coerced) {
                    auto c = coerce_to_column(*item.literal, target);
                    if (!c) {
                        failure = std::move(c.error());
                        break;
                    }
                    item.coerced = std::move(*c);
                }
                // Copied, not moved, because later tuples use the same converted value.
                value = *item.coerced;
            } else {
                value = excluded_value(item, target, fresh, tuple);
                if (!value) {
                    failure = std::move(value.error());
                    break;
                }
            }
            // Tested after the conversion, for literals and excluded values alike.
            if (value->is_null() && !target.nullable) {
                failure = Error::execution(fmt::format("column '{}' does not accept NULL (NOT NULL)", target.name));
                break;
            }
            if (item.position < changed.size()) changed[item.position] = std::move(*value);
        }
        // The breaks above leave only the loop over the items; this one ends the loop over the
        // tuples before the half-changed copy can reach the table.
        if (failure) break;
        const std::int64_t rowid = table.rowids[*pos];
        // Checks every unique key before any entry moves: a refused tuple leaves the row and
        // its entries as they were.
        if (auto r = db.reindex_updated_row(stmt.table, rowid, current, changed); !r) {
            failure = std::move(r.error());
            break;
        }
        // `current` refers to this same row, so after the exchange it shows the new values; the
        // old ones live on only in `old`.
        Row old = std::exchange(table.rows[*pos], changed);
        if (db.capture) db.capture->push_back(CapturedChange{stmt.table, old, changed});
        db.pending_changes[stmt.table].push_back(RowChange{RowChange::Updated{std::move(old), std::move(changed), rowid}});
        ++updated;
    }
    if (failure) {
        // Skipped tuples changed nothing, so a failure after skips alone has nothing to keep.
        if (inserted + updated > 0) {
            if (auto r = keep_partial_changes(db, stmt.table); !r) return fail(std::move(r.error()));
        }
        return fail(std::move(*failure));
    }
    return ExecResult::Upserted{stmt.table, inserted, updated};
}

}  // namespace quorlix
