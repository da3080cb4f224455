#include "engine/row_changes.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "storage/bptree.h"
#include "engine/stored_rows.h"

namespace quorlix {

namespace {

bool same_values(const Row& a, const Row& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].cmp(b[i]) != 0) return false;
    return true;
}

// The ids an append covers, first .. first + count - 1, clipped to what a row id can hold.
std::int64_t last_appended(const RowChange::Appended& a) {
    const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - a.first);
    return a.first + static_cast<std::int64_t>(std::min(a.count - 1, room));
}

// Whether an update moves the row's entry in one of the table's unique indexes.
bool moves_unique_key(const CatalogEntry& entry, const RowChange::Updated& up, Bytes& a, Bytes& b) {
    for (const IndexCatalogEntry& ix : entry.indexes) {
        if (!ix.unique) continue;
        a.clear();
        b.clear();
        const bool had = append_index_key_values(up.before, ix.positions, a);
        const bool has = append_index_key_values(up.after, ix.positions, b);
        if (had != has || a != b) return true;
    }
    return false;
}

// The order the changes are written in. Changes to different rows touch different row-tree
// keys, and an update that keeps every unique key only removes and adds entries no unique
// check looks at, so such updates may go in row id order: every leaf they touch is visited
// once, in tree order, instead of again and again as the cache evicts it between visits.
// Deletions go in row id order too when they are all there is. Anything else (a unique key
// that moves, a deletion beside other changes) keeps the order the changes happened in, as
// the unique checks depend on it.
struct WriteOrder {
    std::vector<std::size_t> order;
    bool by_rowid = false;
};

std::int64_t changed_rowid(const RowChange& c) {
    if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) return up->rowid;
    if (const auto* del = std::get_if<RowChange::Deleted>(&c.change)) return del->rowid;
    return std::numeric_limits<std::int64_t>::max();  // appends keep their place after the rest
}

WriteOrder write_order(const CatalogEntry& entry, std::span<const RowChange> changes) {
    WriteOrder plan;
    std::vector<std::size_t>& order = plan.order;
    order.resize(changes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    bool updates = false, deletes = false, appends = false;
    Bytes a, b;
    for (const RowChange& c : changes) {
        if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
            if (moves_unique_key(entry, *up, a, b)) return plan;
            updates = true;
        } else if (std::holds_alternative<RowChange::Deleted>(c.change)) {
            deletes = true;
        } else {
            appends = true;
        }
    }
    if (deletes && (updates || appends)) return plan;
    // Stable: the changes of one row keep their order. Changes made in table order (a DELETE's
    // rows) are in row id order already.
    auto by_rowid = [&](std::size_t x, std::size_t y) { return changed_rowid(changes[x]) < changed_rowid(changes[y]); };
    if (!std::is_sorted(order.begin(), order.end(), by_rowid)) std::stable_sort(order.begin(), order.end(), by_rowid);
    plan.by_rowid = true;
    return plan;
}

// The row a change expects to find stored, and its id.
std::pair<const Row*, std::int64_t> expected_row(const RowChange& c) {
    if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) return {&up->before, up->rowid};
    const auto& del = std::get<RowChange::Deleted>(c.change);
    return {&del.before, del.rowid};
}

// Whether the stored record is `before`, with the errors its decoding gives. A record that is
// byte for byte `before`'s own encoding decodes to `before` (every value compares equal to
// itself) unless a text in it is not UTF-8: that case is settled without decoding.
Result<bool> record_is(ByteView stored, const Row& before, std::int64_t rowid, std::string_view table,
                       std::size_t columns, Bytes& scratch) {
    scratch.clear();
    if (before.size() == columns && encode_row(before, scratch) && std::ranges::equal(scratch, stored) &&
        std::ranges::all_of(before, [](const Value& v) { return !v.has_text() || !utf8_error(v.as_text()); }))
        return true;
    auto row = decode_row(stored);
    if (!row) return fail(std::move(row.error()));
    if (auto r = check_row_width(*row, Value::integer(rowid), table, columns); !r) return fail(std::move(r.error()));
    return same_values(*row, before);
}

// Whether the stored record under `key` (looked up through `lookup`) is `before`: false when
// it is absent or holds other values.
Result<bool> holds_row(BTreeLookup& lookup, ByteView key, Bytes& stored, const Row& before, std::int64_t rowid,
                       std::string_view table, std::size_t columns, Bytes& scratch) {
    auto got = lookup.get_into(key, stored);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return false;
    return record_is(stored, before, rowid, table, columns, scratch);
}

// Whether changes[order[at]] may join a run of deletions checked and erased leaf by leaf: the
// one-by-one loop would check and erase it in its leaf too (a row changed twice stops that).
bool joins_deletion_run(std::span<const RowChange> changes, const std::vector<std::size_t>& order, std::size_t at,
                        std::int64_t appended_from) {
    const auto* del = std::get_if<RowChange::Deleted>(&changes[order[at]].change);
    if (del == nullptr || del->rowid >= appended_from) return false;
    return at + 1 == order.size() || changed_rowid(changes[order[at + 1]]) != del->rowid;
}

// The id of the first row appended since the trees were last written: rows from that id on
// are in memory only, so their updates and deletions have nothing stored to change. Absent
// without an append.
std::optional<std::int64_t> first_appended_id(std::span<const RowChange> changes) {
    std::optional<std::int64_t> first;
    for (const RowChange& c : changes)
        if (const auto* app = std::get_if<RowChange::Appended>(&c.change))
            first = std::min(first.value_or(app->first), app->first);
    return first;
}

// One application of a table's changes, step by step in the order `apply_row_changes` takes
// them. The steps share the write order, a lookup that keeps its last leaf, the key and record
// buffers, and `done_`: the changes at the front of the write order whose rows are written.
class ChangeWriter {
public:
    ChangeWriter(PagedStorage& storage, std::string_view table, const CatalogEntry& entry,
                 std::span<const RowChange> changes, std::span<const Row> rows, std::span<const std::int64_t> rowids,
                 std::int64_t appended_from)
        : storage_(storage),
          table_(table),
          entry_(entry),
          changes_(changes),
          rows_(rows),
          rowids_(rowids),
          appended_from_(appended_from),
          plan_(write_order(entry, changes)),
          order_(plan_.order),
          columns_(entry.columns.size()),
          lookup_(*storage.pager, entry.root) {}

    // In row id order a change's check and its row-tree write meet the same leaf one after the
    // other: both are done in one visit, so a leaf is read once instead of once for the checks
    // and, when the changes touch more pages than the cache holds, again for the writes. Only
    // edits that stay within their leaf go this way (no split, no overflow chain taken or
    // given), so the tree keeps its pages and its free list: should a later check fail, the
    // table is rewritten from memory exactly as if nothing had been written (the old tree's
    // pages are all freed, whatever they hold). A row changed twice stops it, as the later
    // change must be checked against the row as it was stored. False when a stored row is not
    // the one a change expects.
    Result<bool> check_and_write_in_one_visit();
    // The other changes are all checked against the trees before the first of them is written:
    // false when one finds the trees otherwise than it expects.
    Result<bool> check_the_rest();
    bool only_deletions() const {
        return std::ranges::all_of(
            changes_, [](const RowChange& c) { return std::holds_alternative<RowChange::Deleted>(c.change); });
    }
    // Deletions alone: the rows not erased yet, and the index entries of every deleted row,
    // go in one batch, tree by tree.
    Result<void> delete_the_rest();
    // Writes the changes not written yet one by one, moves the index entries of the rows
    // already written, and raises the catalog's next row id past the appended rows.
    Result<void> write_the_rest();

private:
    enum class Visit {
        Written,  // the change is done; go on with the next
        Differs,  // the stored row is not the one the change expects
        Stop,     // an append, an edit that needs more than its leaf, or a row changed again:
                  // the rest are checked first and written afterwards
    };
    // A run of deletions is checked and erased leaf by leaf: a leaf is parsed and edited once
    // for all its rows instead of twice per row, with the same pages at the end.
    Result<CheckedErase::Stop> erase_deletion_run(std::size_t run_end);
    // The change at `done_`, checked and written in its leaf.
    Result<Visit> check_and_write_next();
    // Whether the stored row of an update or deletion is the one it expects.
    Result<bool> holds_expected(const Row& before, std::int64_t rowid);
    // Whether no appended row (among those still in memory) is stored yet.
    Result<bool> appended_ids_unused(const RowChange::Appended& app);
    // Stores the appended rows still in memory with their index entries; the last id covered.
    Result<std::int64_t> store_appended(const RowChange::Appended& app);
    Result<void> raise_next_rowid(std::int64_t max_id);

    PagedStorage& storage_;
    std::string_view table_;
    const CatalogEntry& entry_;
    std::span<const RowChange> changes_;
    std::span<const Row> rows_;
    std::span<const std::int64_t> rowids_;
    std::int64_t appended_from_;
    const WriteOrder plan_;
    const std::vector<std::size_t>& order_;
    std::size_t columns_;
    BTreeLookup lookup_;
    std::size_t done_ = 0;
    Bytes key_, stored_, record_, scratch_;
    // The run's keys share one buffer: a block per key would cost an allocation and a free per
    // deleted row.
    Bytes run_bytes_;
    std::vector<std::size_t> run_ends_;
    std::vector<ByteView> run_views_;
};

Result<bool> ChangeWriter::check_and_write_in_one_visit() {
    while (plan_.by_rowid && done_ < order_.size()) {
        std::size_t run_end = done_;
        while (run_end < order_.size() && joins_deletion_run(changes_, order_, run_end, appended_from_)) ++run_end;
        if (run_end > done_) {
            auto stop = erase_deletion_run(run_end);
            if (!stop) return fail(std::move(stop.error()));
            if (*stop == CheckedErase::Stop::Differs) return false;
            if (*stop == CheckedErase::Stop::Done) continue;
        }
        auto visit = check_and_write_next();
        if (!visit) return fail(std::move(visit.error()));
        if (*visit == Visit::Differs) return false;
        if (*visit == Visit::Stop) break;
    }
    return true;
}

Result<CheckedErase::Stop> ChangeWriter::erase_deletion_run(std::size_t run_end) {
    run_bytes_.clear();
    run_ends_.clear();
    run_ends_.reserve(run_end - done_);
    for (std::size_t i = done_; i < run_end; ++i) {
        encode_key_component(Value::integer(changed_rowid(changes_[order_[i]])), run_bytes_);
        // Every row id key has the first one's width: the buffer is sized once.
        if (i == done_) run_bytes_.reserve(run_bytes_.size() * (run_end - done_));
        run_ends_.push_back(run_bytes_.size());
    }
    // Views are taken once the buffer has stopped growing.
    run_views_.clear();
    for (std::size_t i = 0, from = 0; i < run_ends_.size(); from = run_ends_[i++])
        run_views_.emplace_back(run_bytes_.data() + from, run_ends_[i] - from);
    const std::size_t first = done_;
    auto deleted = [&](std::size_t at) -> const RowChange::Deleted& {
        return std::get<RowChange::Deleted>(changes_[order_[at]].change);
    };
    auto erased =
        btree_erase_checked(*storage_.pager, entry_.root, run_views_, [&](std::size_t i, ByteView value) {
            if (first + i + ROW_PREFETCH_AHEAD < run_end) prefetch_row(deleted(first + i + ROW_PREFETCH_AHEAD).before);
            const auto& del = deleted(first + i);
            return record_is(value, del.before, del.rowid, table_, columns_, scratch_);
        });
    if (!erased) return fail(std::move(erased.error()));
    done_ += erased->erased;
    return erased->stop;
}

Result<ChangeWriter::Visit> ChangeWriter::check_and_write_next() {
    const RowChange& c = changes_[order_[done_]];
    if (std::holds_alternative<RowChange::Appended>(c.change)) return Visit::Stop;
    const auto [before, rowid] = expected_row(c);
    if (rowid >= appended_from_) {
        ++done_;
        return Visit::Written;
    }
    if (done_ + 1 < order_.size() && changed_rowid(changes_[order_[done_ + 1]]) == rowid) return Visit::Stop;
    auto holds = holds_expected(*before, rowid);
    if (!holds) return fail(std::move(holds.error()));
    if (!*holds) return Visit::Differs;
    Result<bool> written = false;
    if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
        record_.clear();
        if (!encode_row(up->after, record_)) return Visit::Stop;  // the row write later reports it
        written = lookup_.replace_found(key_, record_);
    } else {
        written = lookup_.erase_found(key_);
    }
    if (!written) return fail(std::move(written.error()));
    if (!*written) return Visit::Stop;
    ++done_;
    return Visit::Written;
}

// Leaves the row's key in `key_`, where a write of the row that the check found takes it.
Result<bool> ChangeWriter::holds_expected(const Row& before, std::int64_t rowid) {
    key_.clear();
    encode_key_component(Value::integer(rowid), key_);
    return holds_row(lookup_, key_, stored_, before, rowid, table_, columns_, scratch_);
}

Result<bool> ChangeWriter::check_the_rest() {
    // The checks only read, so they walk the write order backwards: the cache then ends the
    // checks holding the leaves the writes visit first, instead of having just evicted them
    // when the changes touch more pages than it holds.
    // Neighbouring row ids share a leaf, and the checks of a sorted write order meet them one
    // after another: the lookup keeps the last leaf instead of descending again for each.
    for (auto at = order_.rbegin(); at != order_.rend() - static_cast<std::ptrdiff_t>(done_); ++at) {
        const RowChange& c = changes_[*at];
        Result<bool> as_expected = true;
        if (const auto* app = std::get_if<RowChange::Appended>(&c.change)) {
            as_expected = appended_ids_unused(*app);
        } else if (const auto [before, rowid] = expected_row(c); rowid < appended_from_) {
            as_expected = holds_expected(*before, rowid);
        }
        if (!as_expected) return fail(std::move(as_expected.error()));
        if (!*as_expected) return false;
    }
    return true;
}

Result<bool> ChangeWriter::appended_ids_unused(const RowChange::Appended& app) {
    if (app.count == 0) return true;
    // Only ids still in memory matter; walking the in-memory ids in range keeps the check
    // proportional to the rows, whatever count the change claims.
    auto it = std::lower_bound(rowids_.begin(), rowids_.end(), app.first);
    const std::int64_t last = last_appended(app);
    for (; it != rowids_.end() && *it <= last; ++it) {
        key_.clear();
        encode_key_component(Value::integer(*it), key_);
        auto got = lookup_.get_into(key_, stored_);
        if (!got) return fail(std::move(got.error()));
        if (*got) return false;
    }
    return true;
}

Result<void> ChangeWriter::delete_the_rest() {
    std::vector<std::int64_t> ids;
    std::vector<const Row*> rows_gone;
    ids.reserve(order_.size());
    rows_gone.reserve(order_.size());
    for (std::size_t i : order_) {
        const auto& del = std::get<RowChange::Deleted>(changes_[i].change);
        ids.push_back(del.rowid);
        rows_gone.push_back(&del.before);
    }
    return delete_stored_rows(storage_, table_, ids, rows_gone, done_);
}

Result<void> ChangeWriter::write_the_rest() {
    std::optional<std::int64_t> max_id;
    for (std::size_t at = 0; at < order_.size(); ++at) {
        const RowChange& c = changes_[order_[at]];
        if (at < done_) {
            // Its row is written: what is left are the index entries whose keys it moves.
            if (const auto* up = std::get_if<RowChange::Updated>(&c.change); up && up->rowid < appended_from_) {
                if (auto r = move_index_entries(storage_, table_, up->rowid, up->before, up->after); !r)
                    return fail(std::move(r.error()));
            }
            continue;
        }
        if (const auto* app = std::get_if<RowChange::Appended>(&c.change)) {
            if (app->count == 0) continue;
            auto last = store_appended(*app);
            if (!last) return fail(std::move(last.error()));
            max_id = std::max(max_id.value_or(*last), *last);
        } else if (const auto* up = std::get_if<RowChange::Updated>(&c.change)) {
            if (up->rowid >= appended_from_) continue;
            if (auto r = update_stored_row(storage_, table_, up->rowid, up->before, up->after); !r)
                return fail(std::move(r.error()));
        } else {
            const auto& del = std::get<RowChange::Deleted>(c.change);
            if (del.rowid >= appended_from_) continue;
            if (auto r = delete_stored_row(storage_, table_, del.rowid, del.before); !r)
                return fail(std::move(r.error()));
        }
    }
    if (max_id) return raise_next_rowid(*max_id);
    return {};
}

Result<std::int64_t> ChangeWriter::store_appended(const RowChange::Appended& app) {
    const std::int64_t last = last_appended(app);
    auto it = std::lower_bound(rowids_.begin(), rowids_.end(), app.first);
    for (; it != rowids_.end() && *it <= last; ++it) {
        const Row& row = rows_[static_cast<std::size_t>(it - rowids_.begin())];
        key_.clear();
        encode_key_component(Value::integer(*it), key_);
        if (auto r = store_row(storage_, table_, key_, row); !r) return fail(std::move(r.error()));
        if (auto r = store_index_entries(storage_, table_, *it, row); !r) return fail(std::move(r.error()));
    }
    return last;
}

Result<void> ChangeWriter::raise_next_rowid(std::int64_t max_id) {
    auto entry = find_catalog_entry(storage_, table_);
    if (!entry) return fail(std::move(entry.error()));
    CatalogEntry& e = **entry;
    const std::uint64_t next = static_cast<std::uint64_t>(max_id) + 1;
    if (next > e.next_rowid) e.next_rowid = next;
    if (e.rowid_hint < e.next_rowid) e.rowid_hint = e.next_rowid + ROWID_HINT_STEP;
    return write_catalog_entry(storage_, table_, e);
}

}  // namespace

Result<bool> apply_row_changes(PagedStorage& storage, std::string_view table, std::span<const RowChange> changes,
                               std::span<const Row> rows, std::span<const std::int64_t> rowids) {
    if (changes.empty()) return true;
    auto found = storage.catalog.find(table);
    if (found == storage.catalog.end()) return false;
    if (rows.size() != rowids.size()) return false;
    const std::optional<std::int64_t> appended_from = first_appended_id(changes);
    if (appended_from && (*appended_from < 0 || static_cast<std::uint64_t>(*appended_from) != found->second.next_rowid))
        return false;

    ChangeWriter writer(storage, table, found->second, changes, rows, rowids,
                        appended_from.value_or(std::numeric_limits<std::int64_t>::max()));
    auto written = writer.check_and_write_in_one_visit();
    if (!written) return fail(std::move(written.error()));
    if (!*written) return false;
    auto checked = writer.check_the_rest();
    if (!checked) return fail(std::move(checked.error()));
    if (!*checked) return false;
    auto r = writer.only_deletions() ? writer.delete_the_rest() : writer.write_the_rest();
    if (!r) return fail(std::move(r.error()));
    return true;
}

}  // namespace quorlix
