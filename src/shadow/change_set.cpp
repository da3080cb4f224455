#include "shadow/change_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace quorlix {

namespace {

Error width_mismatch(const std::string& table) {
    return Error::execution(fmt::format("shadow row width mismatch on '{}' — schema divergence", table));
}

Error no_pk_column(const std::string& table) {
    return Error::execution(fmt::format("shadow Update/Delete on table '{}' without PK column", table));
}

BeforeImage image_of(const std::optional<Row>& before) {
    if (!before) return BeforeImage{BeforeImage::Kind::Unknown, {}};
    return BeforeImage{BeforeImage::Kind::Row, *before};
}

// Only the first op on a row decides its before image; later ops move its after image on.
void fold(std::map<RowKey, NetChange>& changes, RowKey key, BeforeImage before, std::optional<Row> after) {
    auto it = changes.find(key);
    if (it == changes.end()) {
        changes.emplace(std::move(key), NetChange{std::move(before), std::move(after)});
    } else {
        it->second.after = std::move(after);
    }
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

}  // namespace

std::optional<std::size_t> first_pk_position(const Table& table) noexcept {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (table.columns[i].data_type.kind == DataType::Kind::Pk) return i;
    }
    return std::nullopt;
}

Result<ChangeSet> build_change_set(std::map<std::string, Table, std::less<>>& tables,
                                   const std::vector<ShadowOp>& ops) {
    ChangeSet set;
    for (const ShadowOp& op : ops) set.tables.insert(op.table());

    // Every table is resolved before any op is checked, so the unknown table named is the
    // first in byte order whatever the op order.
    std::map<std::string_view, const Table*> base;
    for (const std::string& name : set.tables) {
        auto it = tables.find(name);
        if (it == tables.end()) {
            return fail(Error::execution(fmt::format("shadow references unknown table '{}'", name)));
        }
        base.emplace(name, &it->second);
        set.pk_columns.emplace(name, first_pk_position(it->second));
    }

    for (const ShadowOp& op : ops) {
        const std::string& name = op.table();
        const Table& table = *base.at(name);
        const std::optional<std::size_t> pk = set.pk_columns.at(name);
        if (const auto* ins = std::get_if<ShadowOp::Insert>(&op.op)) {
            // Keyless inserts too: a row of the wrong width would be written into the base
            // and every later reader of the table would index past its end.
            if (ins->row.size() != table.columns.size()) return fail(width_mismatch(name));
            if (!pk) {
                set.keyless_inserts.emplace_back(name, ins->row);
                continue;
            }
            fold(set.changes, RowKey{name, ins->row[*pk].display()}, BeforeImage{BeforeImage::Kind::Absent, {}},
                 ins->row);
        } else if (const auto* upd = std::get_if<ShadowOp::Update>(&op.op)) {
            if (!pk) return fail(no_pk_column(name));
            if (upd->row.size() != table.columns.size()) return fail(width_mismatch(name));
            fold(set.changes, RowKey{name, upd->pk.display()}, image_of(upd->before), upd->row);
        } else {
            const auto& del = std::get<ShadowOp::Delete>(op.op);
            if (!pk) return fail(no_pk_column(name));
            fold(set.changes, RowKey{name, del.pk.display()}, image_of(del.before), std::nullopt);
        }
    }

    for (const std::string& name : set.tables) {
        const std::optional<std::size_t> pk = set.pk_columns.at(name);
        if (!pk) continue;
        Table& table = tables.find(name)->second;
        if (table.rowids.size() != table.rows.size()) {
            const std::uint64_t n = table.rows.size();
            table.rowids.resize(n);
            for (std::uint64_t i = 0; i < n; ++i) table.rowids[i] = static_cast<std::int64_t>(i + 1);
            table.next_rowid = std::max<std::uint64_t>(table.next_rowid, n + 1);
        }
        set.base_keys.emplace(name, index_base_rows(table, *pk));
    }
    return set;
}

}  // namespace quorlix
