#include "shadow/change_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <numeric>
#include <span>
#include <tuple>
#include <variant>

namespace quorlix {

namespace {

Error width_mismatch(const std::string& table) {
    return Error::execution(fmt::format("shadow row width mismatch on '{}' — schema divergence", table));
}

Error no_pk_column(const std::string& table) {
    return Error::execution(fmt::format("shadow Update/Delete on table '{}' without PK column", table));
}

// A row of an op, copied, or moved out when the op may give it up.
Row row_of(const Row& row, bool) { return row; }
Row row_of(Row& row, bool take) { return take ? std::move(row) : row; }

// Only the first op on a row decides its before image; the last one its after image.
template <class Op>
BeforeImage before_of(Op& op, bool take) {
    auto image_of = [&](auto& before) {
        if (!before) return BeforeImage{BeforeImage::Kind::Unknown, {}};
        return BeforeImage{BeforeImage::Kind::Row, row_of(*before, take)};
    };
    if (auto* upd = std::get_if<ShadowOp::Update>(&op.op)) return image_of(upd->before);
    if (auto* del = std::get_if<ShadowOp::Delete>(&op.op)) return image_of(del->before);
    return BeforeImage{BeforeImage::Kind::Absent, {}};
}

template <class Op>
std::optional<Row> after_of(Op& op, bool take) {
    if (auto* ins = std::get_if<ShadowOp::Insert>(&op.op)) return row_of(ins->row, take);
    if (auto* upd = std::get_if<ShadowOp::Update>(&op.op)) return row_of(upd->row, take);
    return std::nullopt;
}

BaseKeys index_base_rows(const Table& table, std::size_t pk) {
    std::vector<std::pair<std::string, std::size_t>> entries;
    entries.reserve(table.rows.size());
    for (std::size_t p = 0; p < table.rows.size(); ++p) {
        const Row& row = table.rows[p];
        entries.emplace_back(pk < row.size() ? row[pk].display() : std::string("NULL"), p);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    BaseKeys keys;
    for (auto& [text, p] : entries) {
        // Equal pk texts sit in position order after the stable sort: the last one stays.
        const BaseRow where{p, table.rowids[p]};
        if (!keys.empty() && std::prev(keys.end())->first == text) {
            std::prev(keys.end())->second = where;
        } else {
            keys.emplace_hint(keys.end(), std::move(text), where);
        }
    }
    return keys;
}

// Kinds of pk values within which two values are equal under `Value::cmp` exactly when their
// display texts are: a primary-key index keyed by such values answers for pk texts. Nulls,
// Bools and Floats are left out (their texts can also be a Text's), as is any mix of these.
enum class TextExact : std::uint8_t { TextOrUuid, Int, Date, DateTime };

std::optional<TextExact> text_exact(Value::Kind kind) noexcept {
    switch (kind) {
        case Value::Kind::Text:
        case Value::Kind::Uuid: return TextExact::TextOrUuid;
        case Value::Kind::Int: return TextExact::Int;
        case Value::Kind::Date: return TextExact::Date;
        case Value::Kind::DateTime: return TextExact::DateTime;
        default: return std::nullopt;
    }
}

// The value of that kind whose display text is `text`, if there is one.
std::optional<Value> value_displayed_as(TextExact kind, const std::string& text) {
    switch (kind) {
        case TextExact::TextOrUuid: return Value::text(text);
        case TextExact::Date: return Value::date(text);
        case TextExact::DateTime: return Value::datetime(text);
        case TextExact::Int: {
            std::int64_t v = 0;
            const char* end = text.data() + text.size();
            auto [at, ec] = std::from_chars(text.data(), end, v);
            if (ec != std::errc() || at != end) return std::nullopt;
            Value value = Value::integer(v);
            // "007", "+7" and "-0" parse but are no integer's display text.
            if (value.display() != text) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

// The one kind of every key of the index, when the index answers for the table's pk texts: it
// holds one entry per distinct key of every row (no row too short for the key), its row ids
// ascend with the rows so that the entry of the last of several equal keys is the last row, and
// the keys are all of one text-exact kind. Value::cmp orders kinds in blocks (Texts and Uuids
// together), so the first and the last key settle the kind of all.
std::optional<TextExact> index_answers_for_texts(const Table& table, const PkIndex& index, std::size_t pk) {
    if (index.pk_position != pk || table.rowids.size() != table.rows.size() ||
        index.entries.size() > table.rows.size() || index.entries.empty()) {
        return std::nullopt;
    }
    const auto first = text_exact(index.entries.begin()->first.kind());
    if (!first || first != text_exact(index.entries.rbegin()->first.kind())) return std::nullopt;
    const bool wide = std::all_of(table.rows.begin(), table.rows.end(), [&](const Row& row) { return pk < row.size(); });
    if (!rowids_ascend(table.rowids) || !wide) return std::nullopt;
    return first;
}

// The base rows of the table's changed keys, through its primary-key index; absent when the
// index is found out of step with the rows.
std::optional<BaseKeys> look_up_changed_rows(const std::string& name, const Table& table, const PkIndex& index,
                                             std::size_t pk, TextExact kind,
                                             const std::map<RowKey, NetChange>& changes) {
    BaseKeys keys;
    for (auto it = changes.lower_bound(RowKey{name, std::string()}); it != changes.end() && it->first.first == name;
         ++it) {
        const std::string& text = it->first.second;
        const auto value = value_displayed_as(kind, text);
        if (!value) continue;
        const auto entry = index.entries.find(*value);
        if (entry == index.entries.end()) continue;
        const auto at = std::lower_bound(table.rowids.begin(), table.rowids.end(), entry->second);
        if (at == table.rowids.end() || *at != entry->second) return std::nullopt;
        const auto p = static_cast<std::size_t>(at - table.rowids.begin());
        if (table.rows[p][pk].cmp(*value) != 0) return std::nullopt;
        keys.emplace_hint(keys.end(), text, BaseRow{p, *at});
    }
    return keys;
}

// The hash of a key in a pass over every base row: the texts of these kinds are equal under
// Value::cmp exactly when their bytes are, so eight bytes at a time are mixed instead of the
// slower byte hash of Value::hash.
std::uint64_t key_hash(const Value& value) noexcept {
    if (!value.has_text()) return value.hash();
    const std::string_view text = value.as_text();
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ text.size();
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    if (at < text.size()) {
        // The last eight bytes, overlapping the word before, where the text has eight: a load of
        // fixed size instead of a copy of the few bytes left.
        std::uint64_t word = 0;
        if (text.size() >= 8) {
            std::memcpy(&word, text.data() + text.size() - 8, 8);
        } else {
            std::memcpy(&word, text.data(), text.size());
        }
        h = (h ^ word) * 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 29;
    }
    return h ^ (h >> 33);
}

// A look at a key cheaper than its hash: a text's length and first eight bytes, an integer's
// value. Keys equal under Value::cmp (of the kinds above, all of one kind) have equal marks.
[[gnu::always_inline]] inline std::uint64_t key_mark(const Value& value) noexcept {
    if (!value.has_text()) return value.kind() == Value::Kind::Int ? static_cast<std::uint64_t>(value.as_int()) : 0;
    const std::string_view text = value.as_text();
    std::uint64_t word = 0;
    std::memcpy(&word, text.data(), std::min<std::size_t>(text.size(), 8));
    return word ^ (text.size() * 0x9e3779b97f4a7c15ULL);
}

// The changed keys of one table by hash, open addressing over a power-of-two array. In front of
// it, one bit per mark (about sixteen bits per key): a base row that no change names nearly
// always costs one bit test instead of a hash of its whole key.
class WantedKeys {
public:
    explicit WantedKeys(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        slots_.resize(capacity);
        std::size_t bits = 64;
        while (bits < 16 * count) bits *= 2;
        marks_.resize(bits / 64);
        mark_shift_ = static_cast<unsigned>(64 - std::countr_zero(bits));
    }

    // False when a key of the same value is there already.
    bool add(Value value) {
        const std::size_t bit = mark_bit(value);
        marks_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        const std::uint64_t hash = key_hash(value);
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[at];
            if (slot.key == 0) {
                values_.push_back(std::move(value));
                slot = Slot{hash, values_.size()};
                return true;
            }
            if (slot.hash == hash && values_[slot.key - 1].cmp(value) == 0) return false;
        }
    }

    // The place `value` was added at, counted from 0.
    std::optional<std::size_t> find(const Value& value) const noexcept {
        const std::size_t bit = mark_bit(value);
        if ((marks_[bit / 64] >> (bit % 64) & 1) == 0) return std::nullopt;
        const std::uint64_t hash = key_hash(value);
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.key == 0) return std::nullopt;
            if (slot.hash == hash && values_[slot.key - 1].cmp(value) == 0) return slot.key - 1;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t key = 0;  // place in `values_` plus one; 0 is an empty slot
    };

    std::size_t mark_bit(const Value& value) const noexcept {
        return static_cast<std::size_t>((key_mark(value) * 0xff51afd7ed558ccdULL) >> mark_shift_);
    }

    std::vector<Slot> slots_;
    std::vector<Value> values_;
    std::vector<std::uint64_t> marks_;
    unsigned mark_shift_ = 0;
};

// The base rows of the table's changed keys, by one pass over its rows that hashes each key,
// for a base that keeps no primary-key index: absent unless every row holds a key and all keys
// are of one text-exact kind. Of several rows with one key, the last one, as in the full map.
std::optional<BaseKeys> find_changed_rows(const std::string& name, const Table& table, std::size_t pk,
                                          const std::map<RowKey, NetChange>& changes) {
    const std::vector<Row>& rows = table.rows;
    if (rows.empty() || pk >= rows.front().size()) return std::nullopt;
    const Value::Kind first_kind = rows.front()[pk].kind();
    const auto kind = text_exact(first_kind);
    if (!kind) return std::nullopt;
    // The other kind of the same text-exact kind, if there is one: what text_exact(k) == kind
    // asks of each row, in two comparisons.
    const Value::Kind twin_kind = first_kind == Value::Kind::Text   ? Value::Kind::Uuid
                                  : first_kind == Value::Kind::Uuid ? Value::Kind::Text
                                                                    : first_kind;
    const auto first = changes.lower_bound(RowKey{name, std::string()});
    auto last = first;
    while (last != changes.end() && last->first.first == name) ++last;
    WantedKeys wanted(static_cast<std::size_t>(std::distance(first, last)));
    // The pk text each added key is filed under in the base keys.
    std::vector<const std::string*> texts;
    for (auto it = first; it != last; ++it) {
        auto value = value_displayed_as(*kind, it->first.second);
        if (!value) continue;
        // Two texts of one value would need the full map's answer; the kinds here have none.
        if (!wanted.add(std::move(*value))) return std::nullopt;
        texts.push_back(&it->first.second);
    }
    constexpr std::size_t none = SIZE_MAX;
    std::vector<std::size_t> found(texts.size(), none);
    // A row's key lies in two blocks of its own (the row's values, then the key's text): both
    // are fetched some rows ahead, or the pass waits on one cache miss after another.
    constexpr std::size_t ahead = 8;
    for (std::size_t p = 0; p < rows.size(); ++p) {
        if (p + 2 * ahead < rows.size()) __builtin_prefetch(rows[p + 2 * ahead].data());
        if (p + ahead < rows.size() && pk < rows[p + ahead].size()) {
            const Value& later = rows[p + ahead][pk];
            if (later.has_text()) __builtin_prefetch(later.as_text().data());
        }
        const Row& row = rows[p];
        if (pk >= row.size()) return std::nullopt;
        if (const Value::Kind k = row[pk].kind(); k != first_kind && k != twin_kind) return std::nullopt;
        if (auto at = wanted.find(row[pk])) found[*at] = p;
    }
    BaseKeys keys;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (found[i] != none) keys.emplace_hint(keys.end(), *texts[i], BaseRow{found[i], table.rowids[found[i]]});
    }
    return keys;
}

template <class Op>
Result<ChangeSet> build(std::map<std::string, Table, std::less<>>& tables, const NameMap<PkIndex>* pk_indexes,
                        std::span<Op> ops, const TakeRows* take);

}  // namespace

const BaseRow* BaseRowFinder::find(const RowKey& key) {
    if (!table_ || *table_ != key.first) {
        table_ = key.first;
        const auto keys = base_keys_.find(key.first);
        keys_ = keys == base_keys_.end() ? nullptr : &keys->second;
        if (keys_ != nullptr) at_ = keys_->begin();
    }
    if (keys_ == nullptr) return nullptr;
    // Met in order, a key is nearly always the last one found or the entry right after it: one
    // or two equality tests instead of the comparisons of a step (BaseRowFinder's callers walk
    // every changed row of a large base).
    if (at_ != keys_->end()) {
        if (at_->first == key.second) return &at_->second;
        if (const auto next = std::next(at_); next != keys_->end() && next->first == key.second) {
            at_ = next;
            return &at_->second;
        }
    }
    if (at_ != keys_->begin() && !(std::prev(at_)->first < key.second)) {
        at_ = keys_->lower_bound(key.second);
    } else {
        while (at_ != keys_->end() && at_->first < key.second) ++at_;
    }
    return at_ != keys_->end() && at_->first == key.second ? &at_->second : nullptr;
}

std::optional<std::size_t> first_pk_position(const Table& table) noexcept {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (table.columns[i].data_type.kind == DataType::Kind::Pk) return i;
    }
    return std::nullopt;
}

bool rowids_ascend(const std::vector<std::int64_t>& rowids) noexcept {
    return std::adjacent_find(rowids.begin(), rowids.end(), [](std::int64_t a, std::int64_t b) { return a >= b; }) ==
           rowids.end();
}

Result<ChangeSet> build_change_set(std::map<std::string, Table, std::less<>>& tables,
                                   const std::vector<ShadowOp>& ops) {
    return build(tables, nullptr, std::span(ops), nullptr);
}

Result<ChangeSet> build_change_set(Database& base, const std::vector<ShadowOp>& ops) {
    return build(base.tables, &base.pk_indexes, std::span(ops), nullptr);
}

Result<ChangeSet> build_change_set(Database& base, std::vector<ShadowOp>& ops, const TakeRows& take) {
    return build(base.tables, &base.pk_indexes, std::span(ops), &take);
}

namespace {

template <class Op>
Result<ChangeSet> build(std::map<std::string, Table, std::less<>>& tables, const NameMap<PkIndex>* pk_indexes,
                        std::span<Op> ops, const TakeRows* take) {
    ChangeSet set;
    for (const ShadowOp& op : ops) set.tables.insert(op.table());

    // Every table is resolved before any op is checked, so the unknown table named is the
    // first in byte order whatever the op order.
    // Each table with its place in name order.
    std::map<std::string_view, std::pair<const Table*, std::size_t>> base;
    for (const std::string& name : set.tables) {
        auto it = tables.find(name);
        if (it == tables.end()) {
            return fail(Error::execution(fmt::format("shadow references unknown table '{}'", name)));
        }
        base.emplace(name, std::pair{&it->second, base.size()});
        set.pk_columns.emplace(name, first_pk_position(it->second));
    }

    // Each keyed op under its row's key, in op order; folded below once they are sorted.
    struct KeyedOp {
        RowKey key;
        Op* op;
        std::size_t table_rank;  // orders as the key's table name does
    };
    std::vector<KeyedOp> keyed;
    keyed.reserve(ops.size());
    // Moved only once every op has passed its checks: a refused build leaves the ops whole.
    std::vector<std::pair<const std::string*, Op*>> keyless;
    // Ops come in runs of one table: its table and key column are looked up once per run.
    const std::string* run = nullptr;
    const Table* run_table = nullptr;
    std::size_t run_rank = 0;
    std::optional<std::size_t> run_pk;
    for (Op& op : ops) {
        const std::string& name = op.table();
        if (run == nullptr || *run != name) {
            run = &name;
            std::tie(run_table, run_rank) = base.at(name);
            run_pk = set.pk_columns.at(name);
        }
        const Table& table = *run_table;
        const std::optional<std::size_t> pk = run_pk;
        if (const auto* ins = std::get_if<ShadowOp::Insert>(&op.op)) {
            // Keyless inserts too: a row of the wrong width would be written into the base
            // and every later reader of the table would index past its end.
            if (ins->row.size() != table.columns.size()) return fail(width_mismatch(name));
            if (!pk) {
                keyless.emplace_back(&name, &op);
                continue;
            }
            keyed.push_back(KeyedOp{RowKey{name, ins->row[*pk].display()}, &op, run_rank});
        } else if (const auto* upd = std::get_if<ShadowOp::Update>(&op.op)) {
            if (!pk) return fail(no_pk_column(name));
            if (upd->row.size() != table.columns.size()) return fail(width_mismatch(name));
            keyed.push_back(KeyedOp{RowKey{name, upd->pk.display()}, &op, run_rank});
        } else {
            const auto& del = std::get<ShadowOp::Delete>(op.op);
            if (!pk) return fail(no_pk_column(name));
            keyed.push_back(KeyedOp{RowKey{name, del.pk.display()}, &op, run_rank});
        }
    }
    // The ops of one row end up side by side in op order, and the rows in key order: each row
    // is folded from its first and last op and goes in at the end of the map, and the rows of
    // the ops between them are never copied.
    // A keyless insert is never carried over, so its row is always the change set's to take.
    set.keyless_inserts.reserve(keyless.size());
    for (auto [name, op] : keyless) {
        set.keyless_inserts.emplace_back(*name, row_of(std::get<ShadowOp::Insert>(op->op).row, take != nullptr));
    }
    // Places into `keyed` are sorted rather than the keyed ops themselves: a key's two texts
    // would be moved at every step of the merges.
    std::vector<std::size_t> order(keyed.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The order of RowKey's operator<, the table names compared through their places.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const KeyedOp& x = keyed[a];
        const KeyedOp& y = keyed[b];
        if (x.table_rank != y.table_rank) return x.table_rank < y.table_rank;
        return x.key.second < y.key.second;
    });
    const std::string* taken_table = nullptr;  // the table `take_rows` was last asked about
    bool take_rows = false;
    for (std::size_t i = 0; i < order.size();) {
        KeyedOp& first = keyed[order[i]];
        std::size_t last = i;
        while (last + 1 < order.size() && keyed[order[last + 1]].key == first.key) ++last;
        if (take != nullptr && (taken_table == nullptr || *taken_table != first.key.first)) {
            taken_table = &first.op->table();
            take_rows = (*take)(*taken_table);
        }
        // The first and last op are one when the row has a single op: its before image and its
        // row are apart, so both can be taken.
        set.changes.emplace_hint(set.changes.end(), std::move(first.key),
                                 NetChange{before_of(*first.op, take_rows), after_of(*keyed[order[last]].op, take_rows)});
        i = last + 1;
    }

    for (const std::string& name : set.tables) {
        const std::optional<std::size_t> pk = set.pk_columns.at(name);
        if (!pk) continue;
        Table& table = tables.find(name)->second;
        // Renumbered row ids are news to the primary-key index: it is not asked then.
        const PkIndex* index = nullptr;
        if (pk_indexes != nullptr) {
            if (auto it = pk_indexes->find(name); it != pk_indexes->end()) index = &it->second;
        }
        if (table.rowids.size() != table.rows.size()) {
            index = nullptr;
            const std::uint64_t n = table.rows.size();
            table.rowids.resize(n);
            for (std::uint64_t i = 0; i < n; ++i) table.rowids[i] = static_cast<std::int64_t>(i + 1);
            table.next_rowid = std::max<std::uint64_t>(table.next_rowid, n + 1);
        }
        // A commit of a few rows into a large base looks them up instead of mapping the pk
        // text of every base row.
        if (index != nullptr) {
            if (auto kind = index_answers_for_texts(table, *index, *pk)) {
                if (auto keys = look_up_changed_rows(name, table, *index, *pk, *kind, set.changes)) {
                    set.base_keys.emplace(name, std::move(*keys));
                    continue;
                }
            }
        }
        if (pk_indexes != nullptr) {
            if (auto keys = find_changed_rows(name, table, *pk, set.changes)) {
                set.base_keys.emplace(name, std::move(*keys));
                continue;
            }
        }
        set.base_keys.emplace(name, index_base_rows(table, *pk));
    }
    return set;
}

}  // namespace

}  // namespace quorlix
