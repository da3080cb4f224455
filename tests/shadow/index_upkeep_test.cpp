#include "shadow/index_upkeep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/statements.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::pk_col;
using testing::text_col;

// t (id PK, a INT, s TEXT) with a unique index on s, a plain one on a and one on (a, s).
Database base_with(std::vector<Row> rows, std::vector<std::int64_t> rowids) {
    Database db = Database::new_();
    Table t;
    t.name = "t";
    t.columns = {pk_col("id"), int_col("a"), text_col("s")};
    t.rows = std::move(rows);
    t.rowids = std::move(rowids);
    t.next_rowid = t.rowids.empty() ? 1 : static_cast<std::uint64_t>(std::max<std::int64_t>(t.rowids.back(), 0)) + 1;
    db.tables.emplace("t", std::move(t));
    db.mem_indexes.emplace("u_s", MemIndex{"u_s", "t", {"s"}, {2}, {}, true, {}, {}});
    db.mem_indexes.emplace("by_a", MemIndex{"by_a", "t", {"a"}, {1}, {}, false, {}, {}});
    db.mem_indexes.emplace("by_as", MemIndex{"by_as", "t", {"a", "s"}, {1, 2}, {}, false, {}, {}});
    db.rebuild_pk_index("t");
    db.rebuild_table_indexes("t");
    return db;
}

// The edits written into memory as a merge writes them: updates, inserts, then deletes.
void write_edits(Table& t, const TableEdits& edits) {
    for (const auto& [p, row] : edits.updates) t.rows[p] = *row;
    for (const auto& [id, row] : edits.inserts) {
        t.rows.push_back(*row);
        t.rowids.push_back(id);
    }
    std::vector<std::size_t> gone = edits.deletes;
    std::sort(gone.begin(), gone.end(), std::greater<>());
    for (const std::size_t p : gone) {
        t.rows.erase(t.rows.begin() + static_cast<std::ptrdiff_t>(p));
        t.rowids.erase(t.rowids.begin() + static_cast<std::ptrdiff_t>(p));
    }
}

// Every index entry with the kinds of its key's values, so that Text "x" and Uuid "x" differ.
std::string dump(const Database& db) {
    std::string out;
    if (auto pk = db.pk_indexes.find("t"); pk != db.pk_indexes.end()) {
        for (const auto& [key, id] : pk->second.entries) out += key.debug() + "=" + std::to_string(id) + " ";
    }
    for (const char* name : {"u_s", "by_a", "by_as"}) {
        out += std::string("\n") + name + ":";
        for (const auto& [key, ids] : db.mem_indexes.at(name).entries) {
            out += " " + debug_list(key) + "=";
            for (const std::int64_t id : ids) out += std::to_string(id) + ",";
        }
        // The rows an index holds no key for are part of it: an ordered scan hands them out.
        out += " null:";
        for (const std::int64_t id : db.mem_indexes.at(name).null_rows) out += std::to_string(id) + ",";
        out += " partial:";
        for (const std::int64_t id : db.mem_indexes.at(name).partial_rows) out += std::to_string(id) + ",";
    }
    return out;
}

// A few values drawn from a small domain, so that keys collide, Text and Uuid of the same
// bytes meet, and Nulls turn up.
Value small_text(std::mt19937& rng) {
    const std::string s = "k" + std::to_string(rng() % 12);
    switch (rng() % 8) {
        case 0: return Value::uuid(s);
        case 1: return Value::null();
        default: return Value::text(s);
    }
}

Value pk_value(std::mt19937& rng, int& next) {
    switch (rng() % 40) {
        case 0: return Value::text("p" + std::to_string(rng() % 8));  // may repeat a key
        case 1: return Value::null();
        default: return Value::uuid("p" + std::to_string(next++));
    }
}

TEST(IndexUpkeepTest, PatchedIndexesMatchARebuildAfterRandomEdits) {
    std::mt19937 rng(20261213);
    int patched = 0;
    const int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        int next_pk = 0;
        std::vector<Row> rows;
        std::vector<std::int64_t> rowids;
        const int n = static_cast<int>(rng() % 30);
        std::int64_t id = 0;
        for (int i = 0; i < n; ++i) {
            rows.push_back({pk_value(rng, next_pk), Value::integer(rng() % 4), small_text(rng)});
            id += 1 + static_cast<std::int64_t>(rng() % 3);
            rowids.push_back(id);
        }

        // Distinct positions for updates and deletes; new rows under ids above the last one,
        // now and then one below it.
        std::vector<std::size_t> positions(rows.size());
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
        std::shuffle(positions.begin(), positions.end(), rng);
        std::vector<Row> images;
        images.reserve(64);
        TableEdits edits;
        const std::size_t updates = positions.empty() ? 0 : rng() % (positions.size() + 1);
        const std::size_t deletes = positions.size() - updates == 0 ? 0 : rng() % (positions.size() - updates + 1);
        for (std::size_t i = 0; i < updates; ++i) {
            const Row& old = rows[positions[i]];
            Row image = old;
            switch (rng() % 4) {
                case 0: image[0] = pk_value(rng, next_pk); break;
                case 1: image[1] = Value::integer(rng() % 4); break;
                case 2: image[2] = small_text(rng); break;
                default: break;  // unchanged
            }
            images.push_back(std::move(image));
            edits.updates.emplace_back(positions[i], &images.back());
        }
        for (std::size_t i = updates; i < updates + deletes; ++i) edits.deletes.push_back(positions[i]);
        const std::size_t inserts = rng() % 6;
        for (std::size_t i = 0; i < inserts; ++i) {
            images.push_back({pk_value(rng, next_pk), Value::integer(rng() % 4), small_text(rng)});
            const bool below = rng() % 10 == 0;
            id = below ? id - 1 : id + 1 + static_cast<std::int64_t>(rng() % 3);
            edits.inserts.emplace_back(id, &images.back());
        }

        Database patched_db = base_with(rows, rowids);
        IndexUpkeep upkeep = plan_index_upkeep(patched_db, "t", edits);
        if (upkeep.pk == IndexUpkeep::Pk::Patch) ++patched;
        write_edits(patched_db.tables.at("t"), edits);
        finish_index_upkeep(patched_db, std::move(upkeep));

        Database rebuilt = base_with(rows, rowids);
        write_edits(rebuilt.tables.at("t"), edits);
        rebuilt.rebuild_pk_index("t");
        rebuilt.rebuild_table_indexes("t");

        ASSERT_EQ(dump(patched_db), dump(rebuilt)) << "round " << round;
    }
    // The patch path itself was exercised, not only the rebuilds it falls back on.
    EXPECT_GT(patched, rounds / 4);
}

TEST(IndexUpkeepTest, AKeyWhoseFirstRowGoesTakesTheValueKindsOfTheNextRow) {
    // Uuid "x" and Text "x" are one key; a rebuild keys the list by its first row's values.
    Database db = base_with({{Value::uuid("1"), Value::integer(1), Value::uuid("x")},
                             {Value::uuid("2"), Value::integer(1), Value::text("x")}},
                            {1, 2});
    TableEdits edits;
    edits.deletes.push_back(0);
    IndexUpkeep upkeep = plan_index_upkeep(db, "t", edits);
    write_edits(db.tables.at("t"), edits);
    finish_index_upkeep(db, std::move(upkeep));
    const auto& entries = db.mem_indexes.at("u_s").entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(debug_list(entries.begin()->first), "[Text(\"x\")]");
    EXPECT_EQ(entries.begin()->second.to_vector(), (std::vector<std::int64_t>{2}));
}

}  // namespace
}  // namespace quorlix
