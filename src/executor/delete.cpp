#include "executor/delete.h"

#include <algorithm>
#include <compare>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/mem_index.h"
#include "engine/sorted_chunks.h"
#include "engine/stored_rows.h"
#include "executor/hash_column.h"
#include "executor/update.h"
#include "query/candidates.h"
#include "query/predicate.h"
#include "query/scope.h"

namespace quorlix {

namespace {

// Whether the row has a value at every one of the positions (what `index_key_from_row` asks,
// without building the key).
bool has_index_key(const Row& row, std::span<const std::uint64_t> positions) {
    return std::all_of(positions.begin(), positions.end(),
                       [&](std::uint64_t p) { return p < row.size() && !row[p].is_null(); });
}

// A removed row that has a key in the index, with its id and its first value's head beside
// it: the rows' keys are ordered and grouped through the heads, and a row itself is read only
// where they tie and do not settle the value (a DELETE of a tenth of a large table: each row a
// block of its own). A text's head holds its first eight bytes; `next` holds the eight after
// them and `tail` its length up to 17 (longer), so texts of up to sixteen bytes, like most
// status or category keys, are settled beside the row as well.
struct KeyedRow {
    KeyHead head;
    std::uint8_t tail = 0;
    std::size_t row = 0;
    std::uint64_t next = 0;
    std::int64_t id = 0;
};

constexpr std::uint8_t TEXT_IN_HEADS = 16;

KeyedRow keyed_row(const Value& first, std::size_t row, std::int64_t id) {
    KeyedRow k{key_head(first), 0, row, 0, id};
    if (key_head_is_whole(k.head)) return k;
    const std::string_view t = first.as_text();
    k.tail = static_cast<std::uint8_t>(std::min<std::size_t>(t.size(), TEXT_IN_HEADS + 1));
    if (t.size() > 8) k.next = text_prefix_key(t.substr(8));
    return k;
}

// The order of the keys two rows hold at the positions: `cmp_values` of the keys
// `index_key_from_row` would build, without building them. Texts compare as unsigned bytes, a
// prefix first: equal heads and `next` words are equal first sixteen bytes (zeros past a
// shorter text's end), so a text that ends within them is the smaller, or the same text when
// both end there at the same length.
std::weak_ordering cmp_keyed_rows(const KeyedRow& a, const KeyedRow& b, const std::vector<Row>& rows,
                                  std::span<const std::uint64_t> positions) {
    auto by = [](auto x, auto y) { return x < y ? std::weak_ordering::less : std::weak_ordering::greater; };
    if (a.head != b.head) return by(a.head, b.head);
    if (positions.empty()) return std::weak_ordering::equivalent;
    const Row& x = rows[a.row];
    const Row& y = rows[b.row];
    if (!key_head_is_whole(a.head)) {
        if (a.next != b.next) return by(a.next, b.next);
        if (a.tail <= TEXT_IN_HEADS || b.tail <= TEXT_IN_HEADS) {
            if (a.tail != b.tail) return by(a.tail, b.tail);
        } else if (auto c = x[positions[0]].cmp(y[positions[0]]); c != 0) {
            return c;
        }
    }
    for (std::size_t k = 1; k < positions.size(); ++k)
        if (auto c = x[positions[k]].cmp(y[positions[k]]); c != 0) return c;
    return std::weak_ordering::equivalent;
}

// Takes the ids out of the list, keeping the order of the rest.
void erase_ids(RowIdList& list, std::vector<std::int64_t>& gone) {
    if (!std::is_sorted(gone.begin(), gone.end())) std::sort(gone.begin(), gone.end());
    list.remove_all(gone);
}

// Marks in `ties[i]` whether keyed[i] holds the same key as keyed[i + 1] (0 for the last);
// false, with the marks unfinished, at the first pair out of order.
template <class Cmp>
bool mark_ties(const std::vector<KeyedRow>& keyed, std::vector<std::uint8_t>& ties, Cmp cmp) {
    ties.assign(keyed.size(), 0);
    for (std::size_t i = 0; i + 1 < keyed.size(); ++i) {
        const auto c = cmp(keyed[i], keyed[i + 1]);
        if (c > 0) return false;
        ties[i] = c == 0 ? 1 : 0;
    }
    return true;
}

// One index of the table, with the removed rows that have a key in it.
struct Unindexing {
    MemIndex* index;
    std::vector<KeyedRow> keyed;
};

// Takes the removed rows out of every in-memory index of the table, one key at a time: a key
// that many removed rows share has its id list filtered once, not once per row. The rows are
// read in one walk for all the indexes, each row once instead of once per index. The keys then
// go in ascending order, and each is looked for from the previous one's entry on, by the keys'
// heads, so removing a tenth of a large unique index reads the heads of its chunks in order
// instead of the keys between; a key of one value is looked for as the row's own value, not as
// a copy. Entries left without ids go in one batch at the end; nothing changes the index
// before, so the walk's places hold.
void unindex_rows(Database& db, const std::string& table, const std::vector<Row>& rows,
                  const std::vector<std::int64_t>& ids) {
    std::vector<Unindexing> indexes;
    for (auto& [name, ix] : db.mem_indexes)
        if (ix.table == table) indexes.push_back(Unindexing{&ix, {}});
    if (indexes.empty()) return;
    for (Unindexing& u : indexes) u.keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + ROW_PREFETCH_AHEAD < rows.size()) prefetch_row(rows[i + ROW_PREFETCH_AHEAD]);
        const Row& row = rows[i];
        for (Unindexing& u : indexes) {
            const std::span<const std::uint64_t> positions = u.index->positions;
            if (!has_index_key(row, positions)) {
                forget_unkeyed_row(*u.index, ids[i]);
                continue;
            }
            if (positions.empty()) {
                u.keyed.push_back(KeyedRow{KeyHead{}, 0, i, 0, ids[i]});
                continue;
            }
            u.keyed.push_back(keyed_row(row[positions.front()], i, ids[i]));
        }
    }

    std::vector<std::int64_t> gone;
    std::vector<std::uint8_t> ties;
    std::vector<decltype(MemIndex::entries)::iterator> emptied;
    IndexKey key;
    for (Unindexing& u : indexes) {
        MemIndex& ix = *u.index;
        std::vector<KeyedRow>& keyed = u.keyed;
        emptied.clear();
        const std::span<const std::uint64_t> positions = ix.positions;
        auto cmp = [&](const KeyedRow& a, const KeyedRow& b) { return cmp_keyed_rows(a, b, rows, positions); };
        auto before = [&](const KeyedRow& a, const KeyedRow& b) { return cmp(a, b) < 0; };
        // Each key against the next, compared once for the check of order and the grouping
        // both: where heads tie (texts), a comparison reads two removed rows, each a block of its
        // own. Rows removed in table order often hold their keys in order already (a key that
        // grows with the row id, or one key for them all).
        if (!mark_ties(keyed, ties, cmp)) {
            std::stable_sort(keyed.begin(), keyed.end(), before);
            mark_ties(keyed, ties, cmp);
        }
        auto at = ix.entries.begin();
        for (std::size_t i = 0; i < keyed.size();) {
            const KeyedRow& first = keyed[i];
            std::size_t j = i;
            gone.clear();
            // Sorted, a key's rows lie together, each equal to the one before it.
            do gone.push_back(keyed[j].id);
            while (ties[j++] != 0);
            i = j;
            // Every entry before the finger holds a key below this one: the keys ascend. A key
            // not found leaves the finger where it was.
            decltype(ix.entries.end()) hit;
            if (positions.size() == 1) {
                // A whole head is the value itself: the row is not read for it.
                const Value whole = key_head_is_whole(first.head) ? value_of_whole_head(first.head) : Value::null();
                const Value* value = key_head_is_whole(first.head) ? &whole : &rows[first.row][positions.front()];
                hit = ix.entries.find_from(at, std::span<const Value>(value, 1), first.head);
            } else {
                const Row& row = rows[first.row];
                key.clear();
                for (std::uint64_t p : positions) key.push_back(row[p]);
                hit = ix.entries.find_from(at, key);
            }
            if (hit == ix.entries.end()) continue;
            at = hit;
            RowIdList& list = at->second;
            erase_ids(list, gone);
            if (list.empty()) emptied.push_back(at);
        }
        // Erased together once every key is found: one erasure at a time would shift the rest
        // of its chunk each time.
        ix.entries.erase_batch(emptied);
        keyed = {};
    }
}

}  // namespace

Result<ExecResult> execute_delete(Database& db, const Statement::Delete& stmt) {
    auto t = db.tables.find(stmt.table);
    if (t == db.tables.end()) return fail(Error::execution(fmt::format("table '{}' not found", stmt.table)));
    Table& table = t->second;

    CompiledPredicatePtr predicate;
    std::optional<Expr> where = stmt.where;
    if (where) {
        const ScopeList scopes = {TableScope{table.name, table.columns, std::nullopt, 0}};
        if (auto r = validate_expr_columns(*where, scopes); !r) return fail(std::move(r.error()));
        rewrite_hashed_literals(*where, scopes);
        auto compiled = compile_predicate(*where, scopes);
        if (!compiled) return fail(std::move(compiled.error()));
        predicate = std::move(*compiled);
    }
    // Nothing fails from here on.
    repair_rowids(table);
    const std::size_t before = table.rows.size();

    // Positions of the rows to remove, ascending.
    std::vector<std::size_t> doomed;
    auto selected = [&](std::size_t pos) { return !predicate || eval_compiled_predicate(*predicate, table.rows[pos]); };
    std::optional<std::vector<std::size_t>> candidates;
    if (where) candidates = index_candidate_rows(db, stmt.table, where);
    if (candidates) {
        std::sort(candidates->begin(), candidates->end());
        candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());
        for (std::size_t pos : *candidates)
            if (pos < before && selected(pos)) doomed.push_back(pos);
    } else {
        for (std::size_t pos = 0; pos < before; ++pos)
            if (selected(pos)) doomed.push_back(pos);
    }
    if (doomed.empty()) return ExecResult::Deleted{stmt.table, 0, before};

    // One stable pass: kept rows move down over the removed ones.
    std::vector<Row> removed;
    std::vector<std::int64_t> removed_ids;
    removed.reserve(doomed.size());
    removed_ids.reserve(doomed.size());
    std::size_t write = doomed.front();
    std::size_t next = 0;
    for (std::size_t read = doomed.front(); read < before; ++read) {
        if (next < doomed.size() && doomed[next] == read) {
            removed.push_back(std::move(table.rows[read]));
            removed_ids.push_back(table.rowids[read]);
            ++next;
            continue;
        }
        if (write != read) {
            table.rows[write] = std::move(table.rows[read]);
            table.rowids[write] = table.rowids[read];
        }
        ++write;
    }
    table.rows.resize(write);
    table.rowids.resize(write);

    unindex_rows(db, stmt.table, removed, removed_ids);
    if (db.capture)
        for (const Row& row : removed) db.capture->push_back(CapturedChange{stmt.table, row, std::nullopt});
    db.remove_pk_entries(stmt.table, removed);
    std::vector<RowChange>& changes = db.pending_changes[stmt.table];
    changes.reserve(changes.size() + removed.size());
    for (std::size_t i = 0; i < removed.size(); ++i)
        changes.push_back(RowChange{RowChange::Deleted{std::move(removed[i]), removed_ids[i]}});
    const std::size_t remaining = table.rows.size();
    return ExecResult::Deleted{stmt.table, before - remaining, remaining};
}

}  // namespace quorlix
