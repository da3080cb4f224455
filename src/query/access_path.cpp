#include "query/access_path.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/catalog.h"
#include "engine/mem_index.h"
#include "engine/stored_rows.h"
#include "engine/stored_scan.h"
#include "storage/bptree.h"
#include "value/keycodec.h"

namespace quorlix {

namespace {

bool is_bounded(const Bound& b) noexcept { return b.kind != Bound::Kind::Unbounded; }

bool has_null_bound(const Bound& lower, const Bound& upper) noexcept {
    return (is_bounded(lower) && lower.value.is_null()) || (is_bounded(upper) && upper.value.is_null());
}

// Whether an index of a column of this type orders and matches the literal the way the WHERE
// compares it. A Null literal passes: it selects nothing, and the seek says so.
bool literal_fits_column(const Value& v, const DataType& type) noexcept {
    using K = Value::Kind;
    if (v.is_null()) return true;
    switch (type.kind) {
        case DataType::Kind::Int: return v.kind() == K::Int;
        case DataType::Kind::Float: return v.kind() == K::Float;
        case DataType::Kind::Text:
        case DataType::Kind::Str: return v.kind() == K::Text;
        case DataType::Kind::Bool: return v.kind() == K::Bool;
        case DataType::Kind::Pk: return v.kind() == K::Uuid;
        case DataType::Kind::Date: return v.kind() == K::Date;
        case DataType::Kind::DateTime: return v.kind() == K::DateTime;
    }
    return false;
}

const Column* find_column(std::span<const Column> columns, std::string_view name) noexcept {
    for (const Column& c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

std::optional<std::size_t> column_position(std::span<const Column> columns, std::string_view name) noexcept {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return i;
    return std::nullopt;
}

bool qualifier_matches(const ColumnRef& ref, const TableRef& table) noexcept {
    if (!ref.table) return true;
    return *ref.table == table.name || (table.alias && *ref.table == *table.alias);
}

// The column a comparison names, when its qualifier (if written) is the table's.
const Column* checked_column(const ColumnRef& ref, std::span<const Column> columns, const TableRef& table) noexcept {
    if (!qualifier_matches(ref, table)) return nullptr;
    return find_column(columns, ref.column);
}

// The literal of `column <op> literal`, converted and checked against the column's type.
std::optional<Value> comparison_literal(const Expr::Compare& cmp, std::span<const Column> columns,
                                        const TableRef& table) {
    const auto* lit = std::get_if<Operand::Literal>(&cmp.right.node);
    if (lit == nullptr) return std::nullopt;
    const Column* col = checked_column(cmp.left, columns, table);
    if (col == nullptr) return std::nullopt;
    Value v = literal_for_column_type(lit->value, col->data_type);
    if (!literal_fits_column(v, col->data_type)) return std::nullopt;
    return v;
}

// Of two lower (or two upper) bounds, the tighter one. A Null bound always wins: a comparison
// with NULL holds for no row, so the range must select nothing whatever else the WHERE says.
Bound tighter(Bound a, Bound b, bool lower) {
    if (!is_bounded(a)) return b;
    if (!is_bounded(b)) return a;
    if (a.value.is_null()) return a;
    if (b.value.is_null()) return b;
    const auto c = a.value.cmp(b.value);
    if (c == 0) return a.kind == Bound::Kind::Excluded ? a : b;
    if (lower) return c > 0 ? a : b;
    return c < 0 ? a : b;
}

std::optional<std::size_t> pk_column(std::span<const Column> columns) noexcept {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].data_type.kind == DataType::Kind::Pk) return i;
    return std::nullopt;
}

// The planner's test: an index starts with the column, or the column is the Pk column.
bool planner_has_index(const NameMap<MemIndex>& mem_indexes, const TableRef& from, std::span<const Column> columns,
                       std::string_view column) {
    for (const auto& [name, ix] : mem_indexes)
        if (ix.table == from.name && !ix.columns.empty() && ix.columns.front() == column) return true;
    const Column* c = find_column(columns, column);
    return c != nullptr && c->data_type.kind == DataType::Kind::Pk;
}

// Whether an index over `index_columns` holds an entry for every row whose first column is
// not Null: it does when every later column is NOT NULL, since a row with a Null anywhere in
// the key has no entry.
bool covers_first_column(std::span<const std::string> index_columns, std::span<const Column> table_columns) {
    for (std::size_t i = 1; i < index_columns.size(); ++i) {
        const Column* c = find_column(table_columns, index_columns[i]);
        if (c == nullptr || c->nullable) return false;
    }
    return true;
}

// The in-memory indexes of a table, the first created first: catalog order where the catalog
// lists them, then the others by name, so the choice never follows the hash map's order.
std::vector<const MemIndex*> table_indexes_in_creation_order(const Database& db, std::string_view table) {
    std::vector<const MemIndex*> out;
    for (const auto& [name, ix] : db.mem_indexes)
        if (ix.table == table) out.push_back(&ix);
    const std::vector<IndexCatalogEntry>* listed = nullptr;
    if (db.storage) {
        auto e = db.storage->catalog.find(table);
        if (e != db.storage->catalog.end()) listed = &e->second.indexes;
    }
    auto rank = [&](const MemIndex* ix) {
        if (listed != nullptr)
            for (std::size_t i = 0; i < listed->size(); ++i)
                if ((*listed)[i].name == ix->name) return i;
        return std::numeric_limits<std::size_t>::max();
    };
    std::stable_sort(out.begin(), out.end(), [&](const MemIndex* a, const MemIndex* b) {
        const std::size_t ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        return a->name < b->name;
    });
    return out;
}

// A row that holds a Null in a later column although the schema says NOT NULL (a file can say
// so) has no entry either: `partial_rows` must be empty too.
const MemIndex* range_index_for(const Database& db, const Table& t, std::string_view column) {
    for (const MemIndex* ix : table_indexes_in_creation_order(db, t.name))
        if (!ix->columns.empty() && ix->columns.front() == column && covers_first_column(ix->columns, t.columns) &&
            ix->partial_rows.empty())
            return ix;
    return nullptr;
}

// Kinds in the order Value::cmp ranks them between kinds, which the key tags follow too.
constexpr Value::Kind kKindsInKeyOrder[] = {Value::Kind::Null, Value::Kind::Bool, Value::Kind::Int,
                                            Value::Kind::Float, Value::Kind::Text, Value::Kind::Uuid,
                                            Value::Kind::Date, Value::Kind::DateTime};

std::size_t key_order_rank(Value::Kind k) noexcept {
    for (std::size_t i = 0; i < std::size(kKindsInKeyOrder); ++i)
        if (kKindsInKeyOrder[i] == k) return i;
    return 0;
}

using KindSet = std::uint32_t;
KindSet kind_bit(Value::Kind k) noexcept { return KindSet{1} << key_order_rank(k); }

// Whether an index's order of values of kinds a and b is sql_compare's, the order and the
// comparison of WHERE and ORDER BY. Both compare within a kind alike; across kinds they part
// on Int against Float (sql_compare compares the numbers) and on Text, Date and DateTime
// against each other (sql_compare compares the bytes). Text against Uuid compares by bytes in
// both Value::cmp and sql_compare, but an index tree keeps each kind apart under its tag.
bool orders_agree(Value::Kind a, Value::Kind b, bool tree) noexcept {
    using K = Value::Kind;
    if (a == b) return true;
    auto either = [&](K x, K y) { return (a == x && b == y) || (a == y && b == x); };
    if (either(K::Int, K::Float)) return false;
    if (either(K::Text, K::Uuid)) return !tree;
    if (either(K::Text, K::Date) || either(K::Text, K::DateTime) || either(K::Date, K::DateTime)) return false;
    return true;
}

bool kinds_agree(KindSet kinds, bool tree) noexcept {
    for (std::size_t i = 0; i < std::size(kKindsInKeyOrder); ++i) {
        if ((kinds & (KindSet{1} << i)) == 0) continue;
        for (std::size_t j = i + 1; j < std::size(kKindsInKeyOrder); ++j)
            if ((kinds & (KindSet{1} << j)) != 0 && !orders_agree(kKindsInKeyOrder[i], kKindsInKeyOrder[j], tree))
                return false;
    }
    return true;
}

KindSet bound_kinds(const Bound& lower, const Bound& upper) noexcept {
    KindSet out = 0;
    if (lower.kind != Bound::Kind::Unbounded) out |= kind_bit(lower.value.kind());
    if (upper.kind != Bound::Kind::Unbounded) out |= kind_bit(upper.value.kind());
    return out;
}

// Whether walking the index between the bounds gives the rows, and the order, that the WHERE
// and a stable sort give on a full read. A column holds one kind unless a file put another
// there (an Int in a FLOAT column, a Text in a DATE column). The kinds present lie between
// those of the first and the last key (Text and Uuid interleave): two map lookups.
bool index_follows_sql_order(const MemIndex& ix, const Bound& lower, const Bound& upper) {
    KindSet kinds = bound_kinds(lower, upper);
    if (!ix.entries.empty()) {
        std::size_t lo = key_order_rank(ix.entries.begin()->first.front().kind());
        std::size_t hi = key_order_rank(ix.entries.rbegin()->first.front().kind());
        const std::size_t text = key_order_rank(Value::Kind::Text), uuid = key_order_rank(Value::Kind::Uuid);
        if (lo == uuid) lo = text;
        if (hi == text) hi = uuid;
        for (std::size_t r = lo; r <= hi; ++r) kinds |= KindSet{1} << r;
    }
    return kinds_agree(kinds, false);
}

const IndexCatalogEntry* stored_range_index_for(const CatalogEntry& entry, std::string_view column) {
    for (const IndexCatalogEntry& ix : entry.indexes)
        if (!ix.columns.empty() && ix.columns.front() == column && covers_first_column(ix.columns, entry.columns))
            return &ix;
    return nullptr;
}

// Row positions in a loaded table, with the ascent of its row ids checked at most once per
// seek: a stale id then costs a binary search, and a linear search only in a table whose ids
// do not ascend.
class RowLocator {
public:
    explicit RowLocator(const Table& t) : t_(t) {}

    std::optional<std::size_t> find(std::int64_t rowid) {
        const auto& ids = t_.rowids;
        if (auto at = ascending_rowid_position(ids, rowid)) return at;
        if (!checked_) {
            ascending_ = std::is_sorted(ids.begin(), ids.end());
            checked_ = true;
        }
        if (ascending_) return std::nullopt;
        auto lin = std::find(ids.begin(), ids.end(), rowid);
        if (lin == ids.end()) return std::nullopt;
        return static_cast<std::size_t>(lin - ids.begin());
    }

private:
    const Table& t_;
    bool checked_ = false;
    bool ascending_ = false;
};

const Table* loaded_table(const Database& db, std::string_view table) {
    auto it = db.tables.find(table);
    return it == db.tables.end() ? nullptr : &it->second;
}

std::vector<Row> copy_rows(const Table& t, const std::vector<std::size_t>& positions) {
    std::vector<Row> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back(t.rows[p]);
    return out;
}

bool above_upper(const Value& v, const Bound& upper) noexcept {
    if (!is_bounded(upper)) return false;
    const auto c = v.cmp(upper.value);
    return c > 0 || (c == 0 && upper.kind == Bound::Kind::Excluded);
}

bool below_lower(const Value& v, const Bound& lower) noexcept {
    if (!is_bounded(lower)) return false;
    const auto c = v.cmp(lower.value);
    return c < 0 || (c == 0 && lower.kind == Bound::Kind::Excluded);
}

// The ids of the stored rows whose column is Null, ascending: every one, or at least
// `budget`. The index tree holds no entry for them and the file records neither them nor a
// count that could show there are none, so the first ordered scan after a change of the file
// reads the whole table; later ones take the ids kept in `db.stored_null_rows` while the
// pager's change count stands, so repeated ordered scans of a table that is not loaded read it
// once. Rows the read met
// are appended to `out` up to the budget; `fetched` tells how many of the ids they cover.
Result<const std::vector<std::int64_t>*> stored_null_row_ids(Database& db, PagedStorage& storage,
                                                             std::string_view table, std::string_view column,
                                                             std::size_t position, std::uint64_t budget,
                                                             std::vector<Row>& out, std::size_t& fetched) {
    fetched = 0;
    const std::uint64_t stamp = storage.pager->change_count();
    std::erase_if(db.stored_null_rows, [&](const StoredNullRows& e) { return e.stamp != stamp; });
    auto held = std::find_if(db.stored_null_rows.begin(), db.stored_null_rows.end(),
                             [&](const StoredNullRows& e) { return e.table == table && e.column == column; });
    if (held != db.stored_null_rows.end() && (held->complete || held->ids.size() >= budget)) return &held->ids;

    StoredNullRows fresh{std::string(table), std::string(column), stamp, {}, false};
    auto cursor = open_table_cursor(storage, table);
    if (!cursor) return fail(std::move(cursor.error()));
    Value key;
    Row row;
    for (;;) {
        auto more = next_table_row_null_at(*cursor, position, key, row);
        if (!more) return fail(std::move(more.error()));
        if (!*more) {
            fresh.complete = true;
            break;
        }
        // A row key that is not a row id cannot be fetched again: hand the row out, keep nothing.
        if (key.kind() != Value::Kind::Int) {
            if (out.size() < budget) out.push_back(row);
            fresh.table.clear();
        } else {
            fresh.ids.push_back(key.as_int());
            if (out.size() < budget) {
                out.push_back(row);
                ++fetched;
            }
        }
        if (fresh.ids.size() >= budget) break;
    }
    // The read does not change the file: the stamp still holds.
    if (fresh.table.empty()) return nullptr;
    if (held != db.stored_null_rows.end()) *held = std::move(fresh);
    else held = db.stored_null_rows.insert(db.stored_null_rows.end(), std::move(fresh));
    return &held->ids;
}

// The kinds of the first values of an index tree's entries: one seek per kind present, each
// past the last key of the kind before (keys sort by their tag byte first).
Result<KindSet> stored_first_kinds(Pager& pager, std::uint64_t root) {
    KindSet kinds = 0;
    Bytes probe, k, v;
    for (std::size_t round = 0; round < std::size(kKindsInKeyOrder); ++round) {
        auto cursor = btree_seek(pager, root, round == 0 ? std::nullopt : std::optional<ByteView>(probe));
        if (!cursor) return fail(std::move(cursor.error()));
        auto more = cursor->next_into(pager, k, v);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto first = decode_key_component(k);
        if (!first) return fail(std::move(first.error()));
        kinds |= kind_bit(first->value.kind());
        if (k.empty() || k.front() == 0xFF) break;
        probe.assign(1, static_cast<std::uint8_t>(k.front() + 1));
    }
    return kinds;
}

// stored_first_kinds, kept in `db` while the pager's change count stands: every query of a
// read-mostly loop would otherwise pay its seeks again. Reading changes no tree, so the count
// after the seeks (which a page read again may have moved) still names the state they saw. A
// snapshot reader's pager is pointed at another committed state without its count moving, so
// its seeks are never kept.
Result<KindSet> held_first_kinds(Database& db, Pager& pager, std::uint64_t root) {
    if (pager.is_viewer()) return stored_first_kinds(pager, root);
    auto& held = db.stored_index_kinds;
    const std::uint64_t stamp = pager.change_count();
    std::erase_if(held, [&](const StoredIndexKinds& e) { return e.stamp != stamp; });
    for (const StoredIndexKinds& e : held)
        if (e.root == root) return e.kinds;
    auto kinds = stored_first_kinds(pager, root);
    if (!kinds) return fail(std::move(kinds.error()));
    const std::uint64_t after = pager.change_count();
    if (after != stamp) held.clear();
    if (held.size() >= STORED_INDEX_KINDS_HELD) held.erase(held.begin());
    held.push_back(StoredIndexKinds{root, after, *kinds});
    return *kinds;
}

// Fetches the rows of `ids` in order until the budget is met; ids without a row are skipped.
Result<void> fetch_rows(PagedStorage& storage, std::string_view table, std::span<const std::int64_t> ids,
                        std::uint64_t budget, std::vector<Row>& out) {
    for (std::int64_t id : ids) {
        if (out.size() >= budget) return {};
        auto row = fetch_row(storage, table, Value::integer(id));
        if (!row) return fail(std::move(row.error()));
        if (*row) out.push_back(std::move(**row));
    }
    return {};
}

Result<SeekRows> stored_composite_seek(PagedStorage& storage, std::string_view table,
                                       std::span<const std::string> columns, std::span<const Value> key,
                                       std::uint64_t budget) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    const IndexCatalogEntry* index = nullptr;
    for (const IndexCatalogEntry& ix : (*entry)->indexes) {
        if (std::ranges::equal(ix.columns, columns)) {
            index = &ix;
            break;
        }
    }
    if (index == nullptr) {
        std::string joined;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += columns[i];
        }
        return fail(Error::execution(fmt::format("no index on '{}' for columns ({})", table, joined)));
    }
    if (key.size() != index->columns.size()) return fail(Error::execution("composite key length mismatch"));
    std::vector<Row> out;
    if (budget == 0 || std::ranges::any_of(key, [](const Value& v) { return v.is_null(); })) return SeekRows{std::move(out)};

    // The smallest row id after the values lands the seek on the first entry holding them.
    Bytes probe;
    for (const Value& v : key) encode_key_component(v, probe);
    encode_key_component(Value::integer(std::numeric_limits<std::int64_t>::min()), probe);
    Pager& pager = *storage.pager;
    auto cursor = btree_seek(pager, index->root, ByteView(probe));
    if (!cursor) return fail(std::move(cursor.error()));
    std::vector<std::int64_t> ids;
    Bytes k, v;
    while (ids.size() < budget) {
        auto more = cursor->next_into(pager, k, v);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto decoded = decode_index_key(k, key.size());
        if (!decoded) return fail(std::move(decoded.error()));
        if (cmp_values(decoded->values, std::vector<Value>(key.begin(), key.end())) != 0) break;
        ids.push_back(decoded->rowid);
    }
    if (auto r = fetch_indexed_rows(storage, table, index->name, ids, out); !r) return fail(std::move(r.error()));
    return SeekRows{std::move(out)};
}

Result<SeekRows> stored_range(Database& db, PagedStorage& storage, std::string_view table, std::string_view column,
                              const Bound& lower, const Bound& upper, std::uint64_t budget) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    const IndexCatalogEntry* index = stored_range_index_for(**entry, column);
    if (index == nullptr) return SeekRows{};
    std::vector<Row> out;
    if (budget == 0 || has_null_bound(lower, upper)) return SeekRows{std::move(out)};
    auto kinds = held_first_kinds(db, *storage.pager, index->root);
    if (!kinds) return fail(std::move(kinds.error()));
    if (!kinds_agree(*kinds | bound_kinds(lower, upper), true)) return SeekRows{};

    if (!is_bounded(lower) && !is_bounded(upper)) {
        const auto pos = column_position((*entry)->columns, column);
        if (pos && (*entry)->columns[*pos].nullable) {
            std::size_t fetched = 0;
            auto ids = stored_null_row_ids(db, storage, table, column, *pos, budget, out, fetched);
            if (!ids) return fail(std::move(ids.error()));
            if (*ids != nullptr && fetched < (*ids)->size()) {
                const auto rest = std::span<const std::int64_t>(**ids).subspan(fetched);
                if (auto r = fetch_rows(storage, table, rest, budget, out); !r) return fail(std::move(r.error()));
            }
            if (out.size() >= budget) return SeekRows{std::move(out)};
        }
    }
    // The catalog entry may move while rows are fetched; keep what the walk needs.
    const std::uint64_t root = index->root;
    const std::size_t n = index->columns.size();
    const std::string index_name = index->name;

    Bytes probe;
    if (is_bounded(lower)) encode_key_component(lower.value, probe);
    Pager& pager = *storage.pager;
    auto cursor = btree_seek(pager, root, is_bounded(lower) ? std::optional<ByteView>(probe) : std::nullopt);
    if (!cursor) return fail(std::move(cursor.error()));

    // Entries that share a first value come in order of the later columns; the rows of one such
    // group are taken in row-id order, the order a stable sort of the table would keep. Every
    // entry names a row, so the walk stops once it has the ids of the rows the budget leaves.
    const std::uint64_t wanted = budget - out.size();
    std::vector<std::int64_t> ids, group;
    std::optional<Value> group_value;
    auto flush = [&] {
        if (n > 1) std::sort(group.begin(), group.end());
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(group.size(), wanted - ids.size()));
        ids.insert(ids.end(), group.begin(), group.begin() + static_cast<std::ptrdiff_t>(take));
        group.clear();
    };
    Bytes k, v;
    while (ids.size() < wanted) {
        auto more = cursor->next_into(pager, k, v);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto decoded = decode_index_key(k, n);
        if (!decoded) return fail(std::move(decoded.error()));
        Value& first = decoded->values.front();
        if (below_lower(first, lower)) continue;
        if (above_upper(first, upper)) break;
        if (group_value && group_value->cmp(first) != 0) {
            flush();
            if (ids.size() >= wanted) break;
        }
        if (!group_value || group_value->cmp(first) != 0) group_value = std::move(first);
        group.push_back(decoded->rowid);
        // A single-column index is already in row-id order: no need to hold the group back.
        if (n == 1) flush();
    }
    if (ids.size() < wanted && !group.empty()) flush();
    if (auto r = fetch_indexed_rows(storage, table, index_name, ids, out); !r) return fail(std::move(r.error()));
    return SeekRows{std::move(out)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Planning

Value literal_for_column_type(Value literal, const DataType& type) {
    using K = Value::Kind;
    if (literal.kind() == K::Text) {
        switch (type.kind) {
            case DataType::Kind::Pk: literal.set_text_kind(K::Uuid); return literal;
            case DataType::Kind::Date: literal.set_text_kind(K::Date); return literal;
            case DataType::Kind::DateTime: literal.set_text_kind(K::DateTime); return literal;
            default: return literal;
        }
    }
    // The WHERE compares an Int with a Float column's values as this double.
    if (literal.kind() == K::Int && type.kind == DataType::Kind::Float)
        return Value::real(static_cast<double>(literal.as_int()));
    return literal;
}

std::optional<std::vector<EqualityTerm>> collect_equality_terms(const Expr& expr, std::span<const Column> columns,
                                                                const TableRef& table) {
    std::vector<EqualityTerm> terms;
    std::vector<const Expr*> stack{&expr};
    while (!stack.empty()) {
        const Expr* e = stack.back();
        stack.pop_back();
        if (const auto* a = std::get_if<Expr::And>(&e->node)) {
            if (!a->left || !a->right) return std::nullopt;
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
            continue;
        }
        const auto* cmp = std::get_if<Expr::Compare>(&e->node);
        if (cmp == nullptr || cmp->op != CompareOp::Eq) return std::nullopt;
        auto v = comparison_literal(*cmp, columns, table);
        if (!v) return std::nullopt;
        terms.push_back(EqualityTerm{cmp->left.column, std::move(*v)});
    }
    return terms;
}

namespace {

// Narrows `out` (empty: sets it) by one leaf of the AND-tree; false for a leaf the range cannot
// account for.
bool narrow_range(std::optional<ColumnRange>& out, const Expr& leaf, std::span<const Column> columns,
                  const TableRef& table) {
    const auto* cmp = std::get_if<Expr::Compare>(&leaf.node);
    if (cmp == nullptr || cmp->op == CompareOp::NotEq) return false;
    auto v = comparison_literal(*cmp, columns, table);
    if (!v) return false;
    Bound lower, upper;
    switch (cmp->op) {
        case CompareOp::Eq: lower = Bound::included(*v); upper = Bound::included(std::move(*v)); break;
        case CompareOp::Lt: upper = Bound::excluded(std::move(*v)); break;
        case CompareOp::LtEq: upper = Bound::included(std::move(*v)); break;
        case CompareOp::Gt: lower = Bound::excluded(std::move(*v)); break;
        case CompareOp::GtEq: lower = Bound::included(std::move(*v)); break;
        case CompareOp::NotEq: return false;
    }
    if (!out) {
        out = ColumnRange{cmp->left.column, std::move(lower), std::move(upper)};
        return true;
    }
    if (out->column != cmp->left.column) return false;
    out->lower = tighter(std::move(out->lower), std::move(lower), true);
    out->upper = tighter(std::move(out->upper), std::move(upper), false);
    return true;
}

}  // namespace

std::optional<ColumnRange> extract_column_range(const Expr& expr, std::span<const Column> columns,
                                                const TableRef& table) {
    std::optional<ColumnRange> out;
    // A single comparison, the usual WHERE of a prepared lookup, needs no stack.
    if (!std::holds_alternative<Expr::And>(expr.node)) {
        if (!narrow_range(out, expr, columns, table)) return std::nullopt;
        return out;
    }
    std::vector<const Expr*> stack{&expr};
    while (!stack.empty()) {
        const Expr* e = stack.back();
        stack.pop_back();
        if (const auto* a = std::get_if<Expr::And>(&e->node)) {
            if (!a->left || !a->right) return std::nullopt;
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
            continue;
        }
        if (!narrow_range(out, *e, columns, table)) return std::nullopt;
    }
    return out;
}

std::optional<AccessPlan> plan_table_access(const NameMap<MemIndex>& mem_indexes, const TableRef& from,
                                            std::size_t join_count, const std::optional<Expr>& where,
                                            const std::optional<std::vector<OrderByItem>>& order_by,
                                            std::optional<std::uint64_t> limit, const TableDescription& table) {
    if (join_count > 0) return std::nullopt;

    if (order_by) {
        if (order_by->size() != 1 || order_by->front().descending || !limit) return std::nullopt;
        const ColumnRef& term = order_by->front().column;
        // A qualifier the table does not answer to is the driver's error to report.
        if (checked_column(term, table.columns, from) == nullptr) return std::nullopt;
        if (!planner_has_index(mem_indexes, from, table.columns, term.column)) return std::nullopt;
        AccessPlan plan;
        if (!where) {
            plan.range = ColumnRange{term.column, Bound::unbounded(), Bound::unbounded()};
        } else {
            auto range = extract_column_range(*where, table.columns, from);
            if (!range || range->column != term.column) return std::nullopt;
            plan.range = std::move(*range);
        }
        plan.ordered = true;
        plan.row_budget = *limit;
        return plan;
    }
    if (!where) return std::nullopt;

    AccessPlan plan;
    plan.row_budget = limit.value_or(UNLIMITED_ROWS);
    // Only an AND holds the two or more equalities an index over several columns needs.
    std::optional<std::vector<EqualityTerm>> terms;
    if (std::holds_alternative<Expr::And>(where->node)) terms = collect_equality_terms(*where, table.columns, from);
    if (terms && terms->size() >= 2) {
        for (const auto& [name, ix] : mem_indexes) {
            if (ix.table != from.name || ix.columns.size() != terms->size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < terms->size() && same; ++i) same = ix.columns[i] == (*terms)[i].column;
            if (!same) continue;
            AccessPlan::Seek seek;
            seek.columns = ix.columns;
            seek.key.reserve(terms->size());
            for (EqualityTerm& t : *terms) seek.key.push_back(std::move(t.value));
            plan.range = ColumnRange{ix.columns.front(), Bound::unbounded(), Bound::unbounded()};
            plan.seek = std::move(seek);
            return plan;
        }
    }
    auto range = extract_column_range(*where, table.columns, from);
    if (!range || !planner_has_index(mem_indexes, from, table.columns, range->column)) return std::nullopt;
    plan.range = std::move(*range);
    return plan;
}

// ---------------------------------------------------------------------------
// Row positions

std::optional<std::size_t> row_position_in(const Table& table, std::int64_t rowid) {
    return RowLocator(table).find(rowid);
}

std::optional<std::size_t> row_position_by_rowid(const std::map<std::string, Table, std::less<>>& tables,
                                                 std::string_view table, std::int64_t rowid) {
    auto it = tables.find(table);
    if (it == tables.end()) return std::nullopt;
    return row_position_in(it->second, rowid);
}

Row project_row(const Row& row, std::span<const std::uint64_t> positions) {
    Row out;
    out.reserve(positions.size());
    for (std::uint64_t p : positions) out.push_back(p < row.size() ? row[p] : Value::null());
    return out;
}

std::vector<Row> projected_rows_by_rowid(const std::map<std::string, Table, std::less<>>& tables,
                                         std::string_view table, std::span<const std::int64_t> rowids,
                                         std::span<const std::uint64_t> positions, std::uint64_t budget) {
    std::vector<Row> out;
    auto it = tables.find(table);
    if (it == tables.end()) return out;
    RowLocator locate(it->second);
    for (std::int64_t id : rowids) {
        if (out.size() >= budget) break;
        auto pos = locate.find(id);
        if (pos) out.push_back(project_row(it->second.rows[*pos], positions));
    }
    return out;
}

// ---------------------------------------------------------------------------
// In-memory seeks

std::optional<std::vector<std::size_t>> mem_seek_positions(const Database& db, std::string_view table,
                                                           std::span<const std::string> columns,
                                                           std::span<const Value> key, std::uint64_t budget) {
    const Table* t = loaded_table(db, table);
    if (t == nullptr) return std::nullopt;
    const MemIndex* ix = find_index_on_columns(db.mem_indexes, table, columns);
    if (ix == nullptr) return std::nullopt;
    std::vector<std::size_t> out;
    if (budget == 0 || key.size() != columns.size() ||
        std::ranges::any_of(key, [](const Value& v) { return v.is_null(); }))
        return out;
    auto it = ix->entries.find(IndexKey(key.begin(), key.end()));
    if (it == ix->entries.end()) return out;
    RowLocator locate(*t);
    for (std::int64_t id : it->second) {
        if (auto pos = locate.find(id)) {
            out.push_back(*pos);
            if (out.size() >= budget) break;
        }
    }
    return out;
}

std::optional<std::vector<std::size_t>> mem_range_positions(const Database& db, std::string_view table,
                                                            std::string_view column, const Bound& lower,
                                                            const Bound& upper, std::uint64_t budget) {
    const Table* t = loaded_table(db, table);
    if (t == nullptr) return std::nullopt;
    RowLocator locate(*t);
    std::vector<std::size_t> out;

    const auto pk = pk_column(t->columns);
    if (pk && t->columns[*pk].name == column && lower.kind == Bound::Kind::Included &&
        upper.kind == Bound::Kind::Included && lower.value.cmp(upper.value) == 0) {
        if (budget == 0) return out;
        if (auto id = db.pk_lookup(table, lower.value))
            if (auto pos = locate.find(*id)) out.push_back(*pos);
        return out;
    }

    const MemIndex* ix = range_index_for(db, *t, column);
    if (ix == nullptr) return std::nullopt;
    if (budget == 0 || has_null_bound(lower, upper)) return out;
    if (!index_follows_sql_order(*ix, lower, upper)) return std::nullopt;

    if (!is_bounded(lower) && !is_bounded(upper)) {
        // Rows whose column is Null have no entry: ORDER BY puts them first, in table order,
        // which is row-id order.
        for (std::int64_t id : ix->null_rows) {
            if (out.size() >= budget) break;
            if (auto pos = locate.find(id)) out.push_back(*pos);
        }
    }

    auto it = ix->entries.begin();
    if (is_bounded(lower)) it = ix->entries.lower_bound(IndexKey{lower.value});
    // Row ids of one first value, from every entry holding it, emitted in table order: the
    // order a stable sort by the column keeps among equal values.
    std::vector<std::int64_t> group;
    while (it != ix->entries.end() && out.size() < budget) {
        const Value& first = it->first.front();
        if (below_lower(first, lower)) {
            ++it;
            continue;
        }
        if (above_upper(first, upper)) break;
        group.clear();
        bool one_entry = true;
        group.insert(group.end(), it->second.begin(), it->second.end());
        for (++it; it != ix->entries.end() && it->first.front().cmp(first) == 0; ++it) {
            group.insert(group.end(), it->second.begin(), it->second.end());
            one_entry = false;
        }
        if (!one_entry || !std::is_sorted(group.begin(), group.end())) {
            std::vector<std::size_t> positions;
            positions.reserve(group.size());
            for (std::int64_t id : group)
                if (auto pos = locate.find(id)) positions.push_back(*pos);
            std::sort(positions.begin(), positions.end());
            for (std::size_t p : positions) {
                if (out.size() >= budget) break;
                out.push_back(p);
            }
            continue;
        }
        for (std::int64_t id : group) {
            if (out.size() >= budget) break;
            if (auto pos = locate.find(id)) out.push_back(*pos);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Seeks

Result<SeekRows> composite_index_seek(Database& db, std::string_view table, std::span<const std::string> columns,
                                      std::span<const Value> key, std::uint64_t budget) {
    if (const Table* t = loaded_table(db, table)) {
        auto positions = mem_seek_positions(db, table, columns, key, budget);
        if (!positions) return SeekRows{};
        return SeekRows{copy_rows(*t, *positions)};
    }
    auto storage = db.storage_mut();
    if (!storage) return fail(std::move(storage.error()));
    if (!(*storage)->catalog.contains(table)) return SeekRows{};
    return stored_composite_seek(**storage, table, columns, key, budget);
}

Result<SeekRows> index_range_rows(Database& db, std::string_view table, std::string_view column,
                                  const Bound& lower, const Bound& upper, std::uint64_t budget) {
    if (const Table* t = loaded_table(db, table)) {
        auto positions = mem_range_positions(db, table, column, lower, upper, budget);
        if (!positions) return SeekRows{};
        return SeekRows{copy_rows(*t, *positions)};
    }
    auto storage = db.storage_mut();
    if (!storage) return fail(std::move(storage.error()));
    if (!(*storage)->catalog.contains(table)) return SeekRows{};
    return stored_range(db, **storage, table, column, lower, upper, budget);
}

bool has_index_on(const Database& db, std::string_view table, std::string_view column) {
    for (const auto& [name, ix] : db.mem_indexes)
        if (ix.table == table && !ix.columns.empty() && ix.columns.front() == column) return true;
    if (const Table* t = loaded_table(db, table)) {
        const Column* c = find_column(t->columns, column);
        return c != nullptr && c->data_type.kind == DataType::Kind::Pk;
    }
    if (!db.storage) return false;
    auto e = db.storage->catalog.find(table);
    if (e == db.storage->catalog.end()) return false;
    const CatalogEntry& entry = e->second;
    if (entry.pk_position && *entry.pk_position < entry.columns.size() &&
        entry.columns[*entry.pk_position].name == column)
        return true;
    for (const IndexCatalogEntry& ix : entry.indexes)
        if (!ix.columns.empty() && ix.columns.front() == column) return true;
    return false;
}

}  // namespace quorlix
