/*
 * Runs table, row, index and transaction statements on a Database without SQL text. Runner methods
 * put their edit of the in-memory tables in a closure and hand it to `Runner::run`, which does the
 * work around it. Before the edit `run` loads tables and takes snapshots and change marks, as
 * these must describe the earlier state; afterwards it persists the result or leaves that to the
 * commit. Row edits add RowChange records to `pending_changes`, which outlive the statement while
 * a transaction is open. If persisting fails, `run` takes inserted rows off again or restores the
 * transaction of a failed commit.
 */
#include "support/statements.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/bulk_writes.h"
#include "engine/stored_scan.h"

namespace quorlix::testing {

namespace {

Column make_col(std::string name, DataType::Kind kind) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    return c;
}

Error not_found(const std::string& table) { return Error::execution(fmt::format("table '{}' not found", table)); }

}  // namespace

// Both ends are included: `int_rows(1, 3)` gives (1, v1), (2, v2) and (3, v3). It is empty when
// `from` is above `to`.
std::vector<Row> int_rows(int from, int to) {
    std::vector<Row> out;
    for (int a = from; a <= to; ++a) out.push_back({Value::integer(a), Value::text(fmt::format("v{}", a))});
    return out;
}

Column int_col(std::string name) { return make_col(std::move(name), DataType::Kind::Int); }
Column text_col(std::string name) { return make_col(std::move(name), DataType::Kind::Text); }
Column pk_col(std::string name) { return make_col(std::move(name), DataType::Kind::Pk); }

// Reads only the tables in memory and loads nothing. A missing table looks the same as an empty
// one.
std::vector<Row> rows_of(const Database& db, const std::string& table) {
    auto t = db.tables.find(table);
    return t == db.tables.end() ? std::vector<Row>{} : t->second.rows;
}

// Reads through a storage cursor, not from `db.tables`, so a test can compare what is stored with
// what `rows_of` shows. Each row comes with its integer key.
Result<std::vector<std::pair<std::int64_t, Row>>> stored_rows(Database& db, const std::string& table) {
    auto st = db.storage_mut();
    if (!st) return fail(st.error());
    auto cur = open_table_cursor(**st, table);
    if (!cur) return fail(cur.error());
    std::vector<std::pair<std::int64_t, Row>> out;
    for (;;) {
        auto r = next_table_row(*cur);
        if (!r) return fail(r.error());
        // An empty optional marks the end of the table, while an error drops the rows read so far.
        if (!*r) break;
        out.emplace_back((*r)->key.as_int(), std::move((*r)->row));
    }
    return out;
}

// The frame around a statement. `tables` are those the edit touches, and the first of them gets
// the change mark; `write` asks for loading and snapshots; `apply` makes the edit and says through
// its result type what has to be persisted.
Result<ExecResult> Runner::run(const std::vector<std::string>& tables, Mark mark, bool write,
                               const std::function<Result<ExecResult>()>& apply) {
    Database& db = *db_ptr_;
    if (write) {
        // Loaded up front because the closures look in `db.tables` and would report an unloaded
        // table as not found.
        for (const std::string& t : tables)
            if (auto r = db.ensure_table_loaded(t); !r) return fail(r.error());
        db.row_cache.clear();
    }
    // Read before `apply`, because `begin` opens the transaction inside it. So `begin` runs with
    // this false, `commit` and `rollback` with it true.
    const bool open = db.txn_snapshots.has_value();
    if (open && write) {
        for (const std::string& t : tables) {
            if (full_snapshots_) {
                // Only the first write to a table in a transaction copies it; a later copy would
                // hold the transaction's own changes. Nullopt records that the table did not exist
                // yet.
                if (db.txn_snapshots->contains(t)) continue;
                auto it = db.tables.find(t);
                db.txn_snapshots->emplace(t, it == db.tables.end() ? std::nullopt : std::optional<Table>(it->second));
            } else {
                db.snapshot_table(t, mark != Mark::Rewrite);
            }
        }
    }
    if (open && !tables.empty()) {
        const std::string& t = tables.front();
        // A mark only grows stronger: Appended is set where there is none, Modified replaces all
        // but Rewritten, and Rewritten replaces anything. Insert, update, insert ends as Modified;
        // truncate then insert stays Rewritten.
        auto m = db.change_marks.find(t);
        if (mark == Mark::Append && m == db.change_marks.end()) {
            db.change_marks[t] = ChangeMark{ChangeKind::Appended, db.snapshot_row_count(t)};
        } else if (mark == Mark::Modify && !(m != db.change_marks.end() && m->second.kind == ChangeKind::Rewritten)) {
            db.change_marks[t] = ChangeMark{ChangeKind::Modified, 0};
        } else if (mark == Mark::Rewrite) {
            db.change_marks[t] = ChangeMark{ChangeKind::Rewritten, 0};
        }
    }
    auto result = apply();
    // A failed edit leaves here with nothing persisted, so `run` undoes nothing for it; `insert`
    // takes its own rows off again.
    if (!result) return result;

    if (open) {
        const ExecResult& r = *result;
        bool add = r.is<ExecResult::TableCreated>() || r.is<ExecResult::TableAltered>() ||
                   r.is<ExecResult::TableDropped>() || r.is<ExecResult::TableTruncated>();
        // A row statement that touched no rows does not enlist its table in the transaction: an
        // update that matches nothing has count 0.
        if (auto* i = r.get_if<ExecResult::Inserted>()) add = i->count > 0;
        if (auto* u = r.get_if<ExecResult::Updated>()) add = u->count > 0;
        if (auto* d = r.get_if<ExecResult::Deleted>()) add = d->count > 0;
        if (add) db.txn_tables.insert(std::string(*r.table()));
    }

    const bool committed = result->is<ExecResult::TransactionCommitted>();
    // Inside a transaction, row changes and created, altered or truncated tables wait for the
    // commit, while dropped tables, index changes and merge policies are persisted at once.
    // Outside one, every successful statement is persisted.
    bool persist = !open || committed || result->is<ExecResult::MergePolicySet>() ||
                   result->is<ExecResult::TableDropped>() || result->is<ExecResult::IndexCreated>() ||
                   result->is<ExecResult::IndexDropped>();
    Result<void> done;
    if (persist) {
        done = db.persist_statement(*result);
        // The pager commits only after the statement was persisted without error, and only when
        // the database has storage.
        if (done && committed && db.storage) done = db.storage->pager->commit();
    }
    if (done) {
        // The transaction state is cleared only now that the commit has succeeded; the failure
        // path below still calls `restore_transaction`.
        if (committed) {
            db.txn_snapshots.reset();
            db.txn_tables.clear();
            db.change_marks.clear();
        }
        // While a transaction is open its changes must last until the commit. A detached database
        // does not keep them even then.
        if (!db.txn_snapshots || db.detached) db.pending_changes.clear();
        return result;
    }

    // Persisting failed although the edit in memory is already made. The statement's error is kept
    // apart from any error of the undo, so that both can be reported.
    const Error e = done.error();
    Result<void> undo;
    if (auto* i = result->get_if<ExecResult::Inserted>(); i && i->count > 0) {
        // The new rows are the last ones in the table, so the count is enough to find them.
        db.remove_last_rows(i->table, i->count);
        auto st = db.storage_mut();
        if (!st) {
            undo = fail(st.error());
        } else if ((*st)->catalog.contains(i->table)) {
            // The failed attempt may have stored part of the rows, so the stored table is written
            // again from memory. The row ids are reset after that, and the indexes are rebuilt
            // last so that they match the new ids.
            undo = rewrite_table_rows(**st, i->table, db.tables.at(i->table).rows);
            if (undo) {
                db.tables.at(i->table).reset_rowids();
                db.rebuild_pk_index(i->table);
                db.rebuild_table_indexes(i->table);
            }
        }
    } else if (committed) {
        undo = db.restore_transaction(true);
    }
    if (!db.txn_snapshots || db.detached) db.pending_changes.clear();
    // If the undo fails too, memory and storage may disagree. The joined error goes to
    // `refuse_writes` as well as to the caller.
    if (!undo) {
        Error both = Error::storage(
            fmt::format("{}; transaction recovery also failed: {}", e.display(), undo.error().display()));
        db.refuse_writes(both);
        return fail(both);
    }
    return fail(e);
}

// Marked as an append, so a table created and then filled in one transaction keeps the mark
// Appended.
Result<ExecResult> Runner::create_table(const std::string& name, std::vector<Column> columns) {
    return run({name}, Mark::Append, true, [&]() -> Result<ExecResult> {
        if (db_ptr_->tables.contains(name)) return fail(Error::execution(fmt::format("table '{}' already exists", name)));
        Table t;
        t.name = name;
        t.columns = std::move(columns);
        db_ptr_->tables.emplace(name, std::move(t));
        db_ptr_->rebuild_pk_index(name);
        db_ptr_->rebuild_table_indexes(name);
        return ExecResult::TableCreated{name};
    });
}

Result<ExecResult> Runner::insert(const std::string& table, std::vector<Row> rows) {
    return run({table}, Mark::Append, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->tables.find(table);
        if (it == db_ptr_->tables.end()) return fail(not_found(table));
        // Checked before a row is added, so a key that is too long leaves the table as it was.
        if (auto r = db_ptr_->check_index_key_lengths(table, rows); !r) return fail(r.error());
        Table& t = it->second;
        // Both are taken before the loop: `from` is the position of the first new row, `first` its
        // row id. Three rows added to a table of 5 with `next_rowid` 9 give 5 and 9, and the ids
        // 9, 10 and 11.
        const std::size_t from = t.rows.size();
        const auto first = static_cast<std::int64_t>(t.next_rowid);
        for (Row& r : rows) {
            t.rows.push_back(std::move(r));
            t.rowids.push_back(static_cast<std::int64_t>(t.next_rowid++));
        }
        // `rows` still has its full size here, since moving its elements out does not shorten it.
        db_ptr_->pending_changes[table].push_back(RowChange{RowChange::Appended{first, rows.size()}});
        db_ptr_->extend_pk_index(table, from);
        if (auto r = db_ptr_->index_new_rows(table, from); !r) {
            // The rows are already in the table when an index refuses one, so they are taken off
            // before the error is returned.
            db_ptr_->remove_last_rows(table, rows.size());
            return fail(r.error());
        }
        return ExecResult::Inserted{table, std::nullopt, rows.size(), t.rows.size()};
    });
}

Result<ExecResult> Runner::update(const std::string& table, Where where, Set set) {
    return run({table}, Mark::Modify, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->tables.find(table);
        if (it == db_ptr_->tables.end()) return fail(not_found(table));
        Table& t = it->second;
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            if (!where(t.rows[i])) continue;
            // `set` works on a copy because the index update and the change record need the row
            // both before and after.
            Row after = t.rows[i];
            set(after);
            if (auto r = db_ptr_->reindex_updated_row(table, t.rowids[i], t.rows[i], after); !r) return fail(r.error());
            db_ptr_->pending_changes[table].push_back(RowChange{RowChange::Updated{t.rows[i], after, t.rowids[i]}});
            t.rows[i] = std::move(after);
            ++count;
        }
        // Done once after the loop, whichever rows changed, instead of row by row.
        db_ptr_->rebuild_pk_index(table);
        return ExecResult::Updated{table, count};
    });
}

// Deletes in one pass by moving the kept rows down. `keep` is the next free slot; rows and row ids
// move together so that a position means the same row in both. With rows 1 to 5 and 2 and 4
// matching, 3 goes to slot 1, 5 to slot 2, and `keep` ends at 3.
Result<ExecResult> Runner::erase(const std::string& table, Where where) {
    return run({table}, Mark::Modify, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->tables.find(table);
        if (it == db_ptr_->tables.end()) return fail(not_found(table));
        Table& t = it->second;
        std::vector<Row> removed;
        std::size_t keep = 0;
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            if (where(t.rows[i])) {
                // The index and the change record read the row, so both steps come before it is
                // moved into `removed`.
                db_ptr_->unindex_row(table, t.rowids[i], t.rows[i]);
                db_ptr_->pending_changes[table].push_back(RowChange{RowChange::Deleted{t.rows[i], t.rowids[i]}});
                removed.push_back(std::move(t.rows[i]));
                continue;
            }
            // Until the first match the row is already in its slot, and this avoids moving it onto
            // itself.
            if (keep != i) {
                t.rows[keep] = std::move(t.rows[i]);
                t.rowids[keep] = t.rowids[i];
            }
            ++keep;
        }
        t.rows.resize(keep);
        t.rowids.resize(keep);
        db_ptr_->remove_pk_entries(table, removed);
        return ExecResult::Deleted{table, removed.size(), keep};
    });
}

Result<ExecResult> Runner::drop_table(const std::string& name) {
    return run({name}, Mark::Rewrite, true, [&]() -> Result<ExecResult> {
        if (!db_ptr_->tables.erase(name)) return fail(not_found(name));
        db_ptr_->pk_indexes.erase(name);
        // Indexes and the merge policy are stored apart from the table, by name. Left behind, they
        // would attach to a later table of the same name.
        std::erase_if(db_ptr_->mem_indexes, [&](const auto& kv) { return kv.second.table == name; });
        db_ptr_->merge_policies.erase(name);
        return ExecResult::TableDropped{name};
    });
}

Result<ExecResult> Runner::truncate(const std::string& name) {
    return run({name}, Mark::Rewrite, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->tables.find(name);
        if (it == db_ptr_->tables.end()) return fail(not_found(name));
        // Counted before the clear, as the result reports how many rows went. `next_rowid` is not
        // reset here.
        const std::uint64_t removed = it->second.rows.size();
        it->second.rows.clear();
        it->second.rowids.clear();
        db_ptr_->rebuild_pk_index(name);
        db_ptr_->rebuild_table_indexes(name);
        return ExecResult::TableTruncated{name, removed};
    });
}

Result<ExecResult> Runner::add_column(const std::string& table, Column column) {
    return run({table}, Mark::Rewrite, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->tables.find(table);
        if (it == db_ptr_->tables.end()) return fail(not_found(table));
        it->second.columns.push_back(std::move(column));
        // Rows must stay as wide as the column list, so existing ones get a default Value at the
        // end.
        for (Row& r : it->second.rows) r.push_back(Value());
        db_ptr_->rebuild_pk_index(table);
        db_ptr_->rebuild_table_indexes(table);
        return ExecResult::TableAltered{table};
    });
}

Result<ExecResult> Runner::drop_column(const std::string& table, const std::string& column) {
    return run({table}, Mark::Rewrite, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->tables.find(table);
        if (it == db_ptr_->tables.end()) return fail(not_found(table));
        auto& cols = it->second.columns;
        auto c = std::find_if(cols.begin(), cols.end(), [&](const Column& x) { return x.name == column; });
        if (c == cols.end()) return fail(Error::execution("no such column"));
        // Taken before the erase, which invalidates `c`. Dropping b from (a, b, c) gives 1, and
        // each row loses its value at that position.
        const auto pos = c - cols.begin();
        cols.erase(c);
        for (Row& r : it->second.rows) r.erase(r.begin() + pos);
        db_ptr_->rebuild_pk_index(table);
        db_ptr_->rebuild_table_indexes(table);
        return ExecResult::TableAltered{table};
    });
}

// Uses no change mark, as the rows stay the same. The index is built aside and added once all its
// columns are found, so an unknown column leaves no trace of it.
Result<ExecResult> Runner::create_index(const std::string& index, const std::string& table,
                                        std::vector<std::string> columns, bool unique) {
    return run({table}, Mark::None, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->tables.find(table);
        if (it == db_ptr_->tables.end()) return fail(not_found(table));
        MemIndex ix;
        ix.name = index;
        ix.table = table;
        ix.unique = unique;
        for (const std::string& c : columns) {
            auto& cols = it->second.columns;
            auto p = std::find_if(cols.begin(), cols.end(), [&](const Column& x) { return x.name == c; });
            if (p == cols.end()) return fail(Error::execution("no such column"));
            // Positions follow the order of the index columns, not of the table: an index on (c,
            // a) of a table (a, b, c) gets 2, 0.
            ix.positions.push_back(static_cast<std::uint64_t>(p - cols.begin()));
        }
        ix.columns = std::move(columns);
        // An index that already has this name is replaced, not refused.
        db_ptr_->mem_indexes.insert_or_assign(index, std::move(ix));
        db_ptr_->rebuild_index(index);
        return ExecResult::IndexCreated{index};
    });
}

Result<ExecResult> Runner::drop_index(const std::string& index) {
    return run({}, Mark::None, true, [&]() -> Result<ExecResult> {
        auto it = db_ptr_->mem_indexes.find(index);
        if (it == db_ptr_->mem_indexes.end()) return fail(Error::execution("no such index"));
        // Copied before the erase destroys the entry, because the result needs it. The index name
        // alone is given, so `run` gets no table to load, snapshot or mark.
        std::string table = it->second.table;
        db_ptr_->mem_indexes.erase(it);
        return ExecResult::IndexDropped{index, table};
    });
}

Result<ExecResult> Runner::set_policy(const std::string& table, std::optional<std::string> policy) {
    return run({table}, Mark::None, true, [&]() -> Result<ExecResult> {
        if (!db_ptr_->tables.contains(table)) return fail(not_found(table));
        // Nullopt removes the policy; it is no error if there was none.
        if (policy) db_ptr_->merge_policies[table] = *policy;
        else db_ptr_->merge_policies.erase(table);
        return ExecResult::MergePolicySet{table, policy};
    });
}

Result<ExecResult> Runner::begin() {
    return run({}, Mark::None, false, [&]() -> Result<ExecResult> {
        if (db_ptr_->txn_snapshots) return fail(Error::execution("there is already an active transaction"));
        // An empty map that is present is what marks a transaction as open. `run` fills it as
        // tables are first written.
        db_ptr_->txn_snapshots.emplace();
        db_ptr_->txn_tables.clear();
        db_ptr_->change_marks.clear();
        return ExecResult::TransactionStarted{};
    });
}

Result<ExecResult> Runner::commit() {
    return run({}, Mark::None, false, [&]() -> Result<ExecResult> {
        if (!db_ptr_->txn_snapshots) return fail(Error::execution("no active transaction"));
        // The work is done by `run`, which on this result persists the changes, commits the pager
        // and then clears the transaction state.
        return ExecResult::TransactionCommitted{};
    });
}

Result<ExecResult> Runner::rollback() {
    return run({}, Mark::None, false, [&]() -> Result<ExecResult> {
        if (!db_ptr_->txn_snapshots) return fail(Error::execution("no active transaction"));
        // Restores with false, where a failed commit in `run` passes true. The result is not one
        // that `run` persists inside a transaction, so nothing is written for it there.
        if (auto r = db_ptr_->restore_transaction(false); !r) return fail(r.error());
        return ExecResult::TransactionRolledBack{};
    });
}

}  // namespace quorlix::testing
