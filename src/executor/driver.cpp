#include "executor/driver.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "executor/dispatch.h"
#include "executor/insert.h"
#include "executor/select_stmt.h"
#include "executor/transaction.h"

namespace quorlix {

namespace {

// How a write statement changes its table inside a transaction.
enum class Mark { None, Append, Modify, Rewrite };

Mark mark_of(const Statement& stmt) noexcept {
    if (stmt.get_if<Statement::CreateTable>()) return Mark::Append;
    if (const auto* ins = stmt.get_if<Statement::Insert>()) return ins->conflict_target ? Mark::Modify : Mark::Append;
    if (stmt.get_if<Statement::Update>() || stmt.get_if<Statement::Delete>()) return Mark::Modify;
    if (const auto* alter = stmt.get_if<Statement::AlterTable>())
        return std::holds_alternative<AlterAction::SetMergePolicy>(alter->action.node) ? Mark::None : Mark::Rewrite;
    if (stmt.get_if<Statement::DropTable>() || stmt.get_if<Statement::Truncate>()) return Mark::Rewrite;
    return Mark::None;
}

void set_mark(Database& db, std::string_view table, Mark mark) {
    auto have = db.change_marks.find(table);
    switch (mark) {
    case Mark::None:
        return;
    case Mark::Append:
        if (have == db.change_marks.end())
            db.change_marks.emplace(std::string(table), ChangeMark{ChangeKind::Appended, db.snapshot_row_count(table)});
        return;
    case Mark::Modify:
        if (have == db.change_marks.end()) {
            db.change_marks.emplace(std::string(table), ChangeMark{ChangeKind::Modified, 0});
        } else if (have->second.kind != ChangeKind::Rewritten) {
            have->second = ChangeMark{ChangeKind::Modified, 0};
        }
        return;
    case Mark::Rewrite:
        db.change_marks.insert_or_assign(std::string(table), ChangeMark{ChangeKind::Rewritten, 0});
        return;
    }
}

// Whether a result names a table whose contents COMMIT must write.
bool changes_rows(const ExecResult& r) noexcept {
    if (r.is<ExecResult::TableCreated>() || r.is<ExecResult::TableAltered>() || r.is<ExecResult::TableDropped>() ||
        r.is<ExecResult::TableTruncated>())
        return true;
    if (const auto* i = r.get_if<ExecResult::Inserted>()) return i->count > 0;
    if (const auto* u = r.get_if<ExecResult::Updated>()) return u->count > 0;
    if (const auto* d = r.get_if<ExecResult::Deleted>()) return d->count > 0;
    if (const auto* u = r.get_if<ExecResult::Upserted>()) return u->inserted + u->updated > 0;
    return false;
}

// Results written to the page file at once even inside a transaction.
bool persists_inside_transaction(const ExecResult& r) noexcept {
    return r.is<ExecResult::MergePolicySet>() || r.is<ExecResult::TableDropped>() ||
           r.is<ExecResult::IndexCreated>() || r.is<ExecResult::IndexDropped>();
}

void drop_pending_when_settled(Database& db) {
    // While a database captures, whoever captures drains the row changes: it takes the
    // statement back by them when what it captured cannot be kept.
    if (db.capture) return;
    if (!db.txn_snapshots || db.detached) db.pending_changes.clear();
}

}  // namespace

bool is_write_statement(const Statement& stmt) noexcept {
    return stmt.get_if<Statement::CreateTable>() || stmt.get_if<Statement::Insert>() ||
           stmt.get_if<Statement::Update>() || stmt.get_if<Statement::Delete>() ||
           stmt.get_if<Statement::AlterTable>() || stmt.get_if<Statement::CreateIndex>() ||
           stmt.get_if<Statement::DropIndex>() || stmt.get_if<Statement::DropTable>() ||
           stmt.get_if<Statement::Truncate>();
}

namespace {

// The table a write statement changes, as a view into the statement; none for DROP INDEX and
// for anything that is not a write.
std::optional<std::string_view> statement_table(const Statement& stmt) noexcept {
    if (const auto* s = stmt.get_if<Statement::CreateTable>()) return s->name;
    if (const auto* s = stmt.get_if<Statement::AlterTable>()) return s->table;
    if (const auto* s = stmt.get_if<Statement::DropTable>()) return s->name;
    if (const auto* s = stmt.get_if<Statement::Truncate>()) return s->name;
    if (const auto* s = stmt.get_if<Statement::Insert>()) return s->table;
    if (const auto* s = stmt.get_if<Statement::Update>()) return s->table;
    if (const auto* s = stmt.get_if<Statement::Delete>()) return s->table;
    if (const auto* s = stmt.get_if<Statement::CreateIndex>()) return s->table;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> referenced_tables(const Statement& stmt) {
    auto query_tables = [](const SelectQuery& q) {
        std::vector<std::string> out;
        out.reserve(1 + q.joins.size());
        out.push_back(q.from.name);
        for (const JoinClause& j : q.joins) out.push_back(j.table.name);
        return out;
    };
    if (auto name = statement_table(stmt)) return {std::string(*name)};
    if (const auto* s = stmt.get_if<Statement::Select>()) return query_tables(s->query);
    if (const auto* s = stmt.get_if<Statement::Explain>()) return query_tables(s->query);
    return {};
}

Result<void> make_durable(Database& db) {
    if (db.write_refusal) return {};
    auto saved = db.save();
    if (saved) return {};
    Error e = std::move(saved.error());
    if (auto back = db.revert_to_last_commit(); !back) db.refuse_writes(e);
    return fail(std::move(e));
}

namespace {

// What the driver must know of a statement before it runs.
struct Facts {
    bool write = false;
    bool commit = false;
    // The one table a write names: a view into the statement (or the prepared statement), so
    // it serves only until the statement moves on to be run; a copy would be an allocation
    // per statement.
    std::optional<std::string_view> table;
    Mark mark = Mark::None;
};

// Runs a statement through `execute` (which consumes it) with the write checks before it and
// the transaction upkeep and storage after it.
template <class Execute>
Result<ExecResult> run_with(Database& db, const Facts& facts, Execute&& execute) {
    const bool write = facts.write;
    // Refused before anything changes, with the first failure's own text: a retry must neither
    // touch the page cache nor wrap that text once more.
    if (db.write_refusal && (write || facts.commit)) return fail(*db.write_refusal);
    if (write) {
        if (facts.table)
            if (auto r = db.ensure_table_loaded(*facts.table); !r) return fail(std::move(r.error()));
        if (!db.row_cache.empty()) db.row_cache.clear();
    }

    const bool open_at_entry = db.txn_snapshots.has_value();
    if (open_at_entry && write && facts.table) {
        // A statement that reshapes a table needs its rows copied; row-level changes are
        // undone from `pending_changes` instead, so that a transaction of small changes to a
        // large table never pays for a copy of it.
        db.snapshot_table(*facts.table, facts.mark != Mark::Rewrite);
        set_mark(db, *facts.table, facts.mark);
    }

    auto result = execute();
    if (!result) return result;
    const ExecResult& res = *result;

    if (open_at_entry && changes_rows(res)) {
        // Looked up first: an emplace builds a node even for a name already there, which is
        // an allocation per statement of a transaction.
        if (auto name = res.table(); name && !db.txn_tables.contains(*name)) db.txn_tables.emplace(*name);
    }

    const bool committed = res.is<ExecResult::TransactionCommitted>();
    Result<void> written;
    if (!open_at_entry || committed || persists_inside_transaction(res)) {
        written = db.persist_statement(res);
        if (written && committed && db.storage) written = db.storage->pager->commit();
    }
    if (written) {
        if (committed) {
            db.txn_snapshots.reset();
            db.txn_tables.clear();
            db.change_marks.clear();
        }
        drop_pending_when_settled(db);
        return result;
    }

    Error e = std::move(written.error());
    Result<void> undo;
    if (!open_at_entry) {
        undo = db.revert_to_last_commit();
    } else if (const auto* ix = res.get_if<ExecResult::IndexCreated>()) {
        // An index the file does not hold must not be enforced in memory either: a retry
        // would meet "already exists", and a reopen would lose it.
        db.mem_indexes.erase(ix->index);
    } else if (committed) {
        undo = db.rollback_transaction();
        if (!undo && db.txn_snapshots) keep_transaction_for_rewrite(db);
    }
    drop_pending_when_settled(db);
    if (!undo) {
        // A storage error is shown once: the combined error carries the prefix itself.
        auto shown = [](const Error& x) { return x.kind == Error::Kind::Storage ? x.message : x.display(); };
        Error both =
            Error::storage(fmt::format("{}; transaction recovery also failed: {}", shown(e), shown(undo.error())));
        // The page cache may now hold a half-written table: nothing more of it may reach the
        // file until the database is reopened.
        db.refuse_writes(both);
        return fail(std::move(both));
    }
    return fail(std::move(e));
}

}  // namespace

Result<ExecResult> run_statement(Database& db, Statement stmt) {
    // A transaction begins on a commit: taking it back then means going back to that commit
    // (`Database::rollback_transaction`). Callers commit after every statement outside a
    // transaction, so this finds nothing to write, unless one ran statements without saving.
    if (stmt.get_if<Statement::Begin>() && !db.txn_snapshots && db.storage && !db.write_refusal &&
        db.storage->pager->has_uncommitted()) {
        if (auto r = db.storage->pager->commit(); !r) return fail(std::move(r.error()));
    }
    Facts facts;
    facts.write = is_write_statement(stmt);
    facts.commit = stmt.get_if<Statement::Commit>() != nullptr;
    if (facts.write) {
        facts.table = statement_table(stmt);
        facts.mark = mark_of(stmt);
    }
    return run_with(db, facts, [&] { return execute_statement(db, std::move(stmt)); });
}

Result<ExecResult> run_insert_row(Database& db, std::string_view table,
                                  const std::optional<std::vector<std::string>>& columns, Row row) {
    const Facts facts{true, false, table, Mark::Append};
    return run_with(db, facts, [&] { return execute_insert_row(db, table, columns, std::move(row)); });
}

Result<ExecResult> run_select(Database& db, const SelectQuery& query, const std::optional<Expr>& where) {
    return run_with(db, Facts{}, [&] { return execute_select_statement(db, query, where); });
}

}  // namespace quorlix
