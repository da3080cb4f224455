#include "shadow/replay.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorlix {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// Replay state of one table. Deletes leave tombstones and the table is compacted once at the
// end, so a Delete costs the rows it removes instead of a rebuild of the whole map.
struct TableReplay {
    Table* table = nullptr;
    std::optional<std::size_t> pk;
    bool mapped = false;
    // Pk text to the last live row holding it; `same_before[p]` links row p to the previous live
    // row with the same text (NONE at the chain's end).
    std::unordered_map<std::string, std::size_t> last;
    std::vector<std::size_t> same_before;
    std::vector<bool> dead;
    bool deleted = false;
    bool appended = false;
};

void build_map(TableReplay& t) {
    const std::vector<Row>& rows = t.table->rows;
    t.last.clear();
    t.last.reserve(rows.size());
    t.same_before.assign(rows.size(), NONE);
    t.dead.assign(rows.size(), false);
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A stored row too short to hold the Pk column cannot be matched by any op.
        if (*t.pk >= rows[i].size()) continue;
        text.clear();
        rows[i][*t.pk].display_to(text);
        auto [it, fresh] = t.last.try_emplace(text, i);
        if (!fresh) {
            t.same_before[i] = it->second;
            it->second = i;
        }
    }
    t.mapped = true;
}

void put_row(TableReplay& t, const std::string& text, const Row& row) {
    if (!t.mapped) build_map(t);
    if (auto it = t.last.find(text); it != t.last.end()) {
        t.table->rows[it->second] = row;
        return;
    }
    const std::size_t p = t.table->rows.size();
    t.table->rows.push_back(row);
    t.same_before.push_back(NONE);
    t.dead.push_back(false);
    t.last.emplace(text, p);
    t.appended = true;
}

void remove_rows(TableReplay& t, const std::string& text) {
    if (!t.mapped) build_map(t);
    t.deleted = true;
    auto it = t.last.find(text);
    if (it == t.last.end()) return;
    for (std::size_t p = it->second; p != NONE; p = t.same_before[p]) t.dead[p] = true;
    t.last.erase(it);
}

// Removes the tombstones in row order and renumbers as the log's order of changes implies: a
// Delete numbers the rows 1..n with n + 1 next; an append numbers them 1..n and never lowers
// the next row id.
void finish(TableReplay& t) {
    Table& table = *t.table;
    if (t.deleted) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < table.rows.size(); ++i) {
            if (t.dead[i]) continue;
            if (out != i) table.rows[out] = std::move(table.rows[i]);
            ++out;
        }
        table.rows.resize(out);
    }
    if (!t.deleted && !t.appended) return;
    const std::uint64_t before_next = table.next_rowid;
    table.reset_rowids();
    if (!t.deleted) table.next_rowid = std::max(before_next, table.next_rowid);
}

Error width_mismatch(const std::string& table) {
    return Error::execution(fmt::format("shadow row width mismatch on '{}' — schema divergence", table));
}

}  // namespace

std::map<std::string, std::size_t> map_pk_text_to_row(const std::vector<Row>& rows, std::size_t pk_position) {
    std::map<std::string, std::size_t> map;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (pk_position >= rows[i].size()) continue;
        map.insert_or_assign(rows[i][pk_position].display(), i);
    }
    return map;
}

Result<void> replay_shadow_ops(Database& db, const std::vector<ShadowOp>& ops) {
    if (ops.empty()) return {};
    std::map<std::string, TableReplay, std::less<>> touched;
    std::string text;

    auto apply = [&](const ShadowOp& shadow_op) -> Result<void> {
        const std::string& name = shadow_op.table();
        auto state = touched.find(name);
        if (state == touched.end()) {
            auto table = db.tables.find(name);
            if (table == db.tables.end()) {
                return std::unexpected(Error::execution(fmt::format("shadow references unknown table '{}'", name)));
            }
            TableReplay t;
            t.table = &table->second;
            t.pk = pk_column(table->second);
            state = touched.emplace(name, std::move(t)).first;
        }
        TableReplay& t = state->second;
        const std::size_t width = t.table->columns.size();
        return std::visit(
            [&](const auto& op) -> Result<void> {
                using O = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<O, ShadowOp::Insert>) {
                    if (op.row.size() != width) return std::unexpected(width_mismatch(name));
                    if (!t.pk) {  // no map is kept, and nothing can delete from such a table
                        t.table->rows.push_back(op.row);
                        t.appended = true;
                        return {};
                    }
                    text.clear();
                    op.row[*t.pk].display_to(text);
                    put_row(t, text, op.row);
                } else if constexpr (std::is_same_v<O, ShadowOp::Update>) {
                    if (!t.pk) {
                        return std::unexpected(Error::execution(
                            fmt::format("shadow Update on table '{}' without PK column", name)));
                    }
                    if (op.row.size() != width) return std::unexpected(width_mismatch(name));
                    text.clear();
                    op.pk.display_to(text);
                    put_row(t, text, op.row);
                } else {
                    if (!t.pk) {
                        return std::unexpected(Error::execution(
                            fmt::format("shadow Delete on table '{}' without PK column", name)));
                    }
                    text.clear();
                    op.pk.display_to(text);
                    remove_rows(t, text);
                }
                return {};
            },
            shadow_op.op);
    };

    Result<void> outcome;
    for (const ShadowOp& op : ops) {
        outcome = apply(op);
        if (!outcome) break;
    }
    // Tables stay well-formed (rows and row ids parallel) even when replay stopped early.
    for (auto& [name, t] : touched) {
        finish(t);
        db.row_cache.erase(name);
    }
    if (!outcome) return outcome;
    for (const auto& [name, t] : touched) {
        db.rebuild_pk_index(name);
        db.rebuild_table_indexes(name);
    }
    return {};
}

Result<void> refresh_shadow_session(ShadowSession& session) {
    std::vector<ShadowOp> ops;
    if (session.writer) {
        if (auto synced = session.writer->sync(); !synced) return synced;
        auto file = read_shadow_file(session.writer->path());
        if (!file) return std::unexpected(file.error());
        ops = collect_ops(file->frames);
    }
    auto fresh = open_base_snapshot(session.db_path);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto replayed = replay_shadow_ops(*fresh, ops); !replayed) return replayed;
    session.snapshot = std::move(*fresh);
    session.snapshot_stale = false;
    return {};
}

}  // namespace quorlix
