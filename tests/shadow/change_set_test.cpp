#include "shadow/change_set.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "engine/bulk_writes.h"
#include "shadow/carry_over.h"
#include "shadow/conflict.h"
#include "shadow/merge_apply.h"
#include "shadow/unique_check.h"
#include "support/query_sql.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::int_col;
using testing::pk_col;
using testing::text_col;

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

ShadowOp ins(std::string table, Row row) { return ShadowOp{ShadowOp::Insert{std::move(table), std::move(row)}}; }
ShadowOp upd(std::string table, std::int64_t pk, std::optional<Row> before, Row row) {
    return ShadowOp{ShadowOp::Update{std::move(table), I(pk), std::move(before), std::move(row)}};
}
ShadowOp del(std::string table, std::int64_t pk, std::optional<Row> before) {
    return ShadowOp{ShadowOp::Delete{std::move(table), I(pk), std::move(before)}};
}

struct ChangeSetTest : ::testing::Test {
    Database db = Database::new_();
    void SetUp() override {
        testing::make_table(db, "t", {pk_col("id"), text_col("name")}, {{I(1), T("a")}, {I(2), T("b")}});
        testing::make_table(db, "log", {int_col("n")}, {});
    }
};

TEST_F(ChangeSetTest, FoldKeepsTheFirstBeforeImageAndTheLastAfterImage) {
    const Row r1{I(1), T("a")};
    struct Case {
        const char* name;
        std::vector<ShadowOp> ops;
        BeforeImage::Kind before;
        std::optional<Row> before_row;
        std::optional<Row> after;
    };
    const std::vector<Case> cases = {
        {"insert+update", {ins("t", {I(9), T("x")}), upd("t", 9, Row{I(9), T("x")}, {I(9), T("y")})},
         BeforeImage::Kind::Absent, std::nullopt, Row{I(9), T("y")}},
        {"insert+delete", {ins("t", {I(9), T("x")}), del("t", 9, Row{I(9), T("x")})}, BeforeImage::Kind::Absent,
         std::nullopt, std::nullopt},
        {"update x3", {upd("t", 1, r1, {I(1), T("b")}), upd("t", 1, Row{I(1), T("b")}, {I(1), T("c")}),
                       upd("t", 1, Row{I(1), T("c")}, {I(1), T("d")})},
         BeforeImage::Kind::Row, r1, Row{I(1), T("d")}},
        {"update+delete", {upd("t", 1, r1, {I(1), T("b")}), del("t", 1, Row{I(1), T("b")})}, BeforeImage::Kind::Row,
         r1, std::nullopt},
        {"delete+insert", {del("t", 1, r1), ins("t", {I(1), T("z")})}, BeforeImage::Kind::Row, r1, Row{I(1), T("z")}},
        {"update without image", {upd("t", 1, std::nullopt, {I(1), T("b")})}, BeforeImage::Kind::Unknown,
         std::nullopt, Row{I(1), T("b")}},
    };
    for (const Case& c : cases) {
        auto set = build_change_set(db.tables, c.ops);
        ASSERT_TRUE(set) << c.name << ": " << set.error().display();
        ASSERT_EQ(set->changes.size(), 1u) << c.name;
        const NetChange& change = set->changes.begin()->second;
        EXPECT_EQ(change.before.kind, c.before) << c.name;
        if (c.before_row) {
            EXPECT_EQ(change.before.row, *c.before_row) << c.name;
        }
        EXPECT_EQ(change.after, c.after) << c.name;
    }
}

TEST_F(ChangeSetTest, RefusalsNameTheOffendingTable) {
    struct Case {
        const char* name;
        std::vector<ShadowOp> ops;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown tables, first in byte order", {ins("b", {I(1)}), ins("a", {I(1)})},
         "Execution error: shadow references unknown table 'a'"},
        {"names differ only in case", {ins("T", {I(1), T("x")})}, "Execution error: shadow references unknown table 'T'"},
        {"unknown table before a width fault", {upd("t", 1, std::nullopt, {I(1)}), ins("zz", {})},
         "Execution error: shadow references unknown table 'zz'"},
        {"update one value short", {upd("t", 1, std::nullopt, {I(1)})},
         "Execution error: shadow row width mismatch on 't' — schema divergence"},
        {"keyed insert too wide", {ins("t", {I(5), T("x"), T("y")})},
         "Execution error: shadow row width mismatch on 't' — schema divergence"},
        {"keyless insert too wide", {ins("log", {I(1), I(2)})},
         "Execution error: shadow row width mismatch on 'log' — schema divergence"},
        {"delete on a keyless table", {del("log", 1, std::nullopt)},
         "Execution error: shadow Update/Delete on table 'log' without PK column"},
        {"update on a keyless table", {upd("log", 1, std::nullopt, {I(1)})},
         "Execution error: shadow Update/Delete on table 'log' without PK column"},
    };
    for (const Case& c : cases) {
        auto set = build_change_set(db.tables, c.ops);
        ASSERT_FALSE(set) << c.name;
        EXPECT_EQ(set.error().display(), c.message) << c.name;
    }
}

TEST_F(ChangeSetTest, DeleteIsAcceptedWhateverItsBeforeImageHolds) {
    auto set = build_change_set(db.tables, {del("t", 2, Row{I(2)})});
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->changes.begin()->second.after);
}

TEST_F(ChangeSetTest, KeylessInsertsStayUnfoldedInOpOrder) {
    auto set = build_change_set(db.tables, {ins("log", {I(2)}), ins("log", {I(1)}), ins("log", {I(2)})});
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->changes.empty());
    EXPECT_TRUE(set->base_keys.empty());
    ASSERT_EQ(set->keyless_inserts.size(), 3u);
    EXPECT_EQ(set->keyless_inserts[0].second, (Row{I(2)}));
    EXPECT_EQ(set->keyless_inserts[1].second, (Row{I(1)}));
    EXPECT_EQ(set->pk_columns.at("log"), std::nullopt);
}

TEST_F(ChangeSetTest, BaseKeysKeepTheLaterOfTwoEqualPkTextsAndNullReadsNull) {
    Table& t = db.tables.find("t")->second;
    t.rows.push_back({I(1), T("again")});
    t.rows.push_back({Value::null(), T("nul")});
    t.rowids.push_back(10);
    t.rowids.push_back(11);
    auto set = build_change_set(db.tables, {ins("t", {Value::null(), T("n")})});
    ASSERT_TRUE(set);
    const BaseKeys& keys = set->base_keys.at("t");
    EXPECT_EQ(keys.at("1").position, 2u);
    EXPECT_EQ(keys.at("1").rowid, 10);
    EXPECT_EQ(keys.at("NULL").position, 3u);
    EXPECT_TRUE(set->changes.contains(RowKey{"t", "NULL"}));
}

TEST_F(ChangeSetTest, RowIdsOutOfStepWithRowsAreRenumbered) {
    Table& t = db.tables.find("t")->second;
    t.rowids = {7};
    t.next_rowid = 2;
    auto set = build_change_set(db.tables, {del("t", 2, std::nullopt)});
    ASSERT_TRUE(set);
    EXPECT_EQ(t.rowids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(t.next_rowid, 3u);
    EXPECT_EQ(set->base_keys.at("t").at("2").rowid, 2);
}

TEST_F(ChangeSetTest, FailedBuildLeavesRowIdsAlone) {
    Table& t = db.tables.find("t")->second;
    t.rowids = {7};
    ASSERT_FALSE(build_change_set(db.tables, {del("t", 2, std::nullopt), del("log", 1, std::nullopt)}));
    EXPECT_EQ(t.rowids, (std::vector<std::int64_t>{7}));
}


// The finder steps along the base keys from the last key found; whatever the order keys come
// in (ascending with repeats and absent keys, jumps back, a table without base keys between
// two with), it must find what a lookup in the map finds.
TEST(BaseRowFinderTest, FindsWhatAMapLookupFindsWhateverOrderTheKeysComeIn) {
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 200; ++round) {
        std::map<std::string, BaseKeys> base_keys;
        std::vector<RowKey> candidates;
        for (const char* table : {"a", "b", "c"}) {
            const bool has_keys = pick(4) != 0;
            for (std::size_t i = 0; i < 12; ++i) {
                std::string text = "k" + std::to_string(i);
                if (has_keys && pick(2) == 0) base_keys[table].emplace(text, BaseRow{i, static_cast<std::int64_t>(i)});
                candidates.emplace_back(table, std::move(text));
            }
        }
        std::sort(candidates.begin(), candidates.end());
        BaseRowFinder finder(base_keys);
        std::size_t at = 0;
        for (int step = 0; step < 60; ++step) {
            switch (pick(6)) {
                case 0: at = pick(candidates.size()); break;  // anywhere, backwards too
                case 1: break;                                // the same key again
                default: at = std::min(at + 1 + pick(2), candidates.size() - 1); break;
            }
            const RowKey& key = candidates[at];
            const BaseRow* expected = nullptr;
            if (auto t = base_keys.find(key.first); t != base_keys.end()) {
                if (auto k = t->second.find(key.second); k != t->second.end()) expected = &k->second;
            }
            ASSERT_EQ(finder.find(key), expected) << "round " << round << " step " << step << " " << key.first
                                                  << "[" << key.second << "]";
        }
    }
}

// ---------------------------------------------------------------------------
// A commit finds the base rows of the changed keys through the base's primary-key indexes and
// brings the indexes up to date by the changed rows alone. Against it: the full map of every
// base row's pk text, the apply followed by a rebuild of every index, and a restore from whole
// copies of the tables. One random base and change set, merged both ways, must end alike: the
// same refusals, conflicts, accepted rows, unique check and apply outcome, and the same tables,
// stored rows and indexes.

// t (id PK, code INT, note TEXT) under a unique index on code; n (id PK, v INT); k (x INT).
struct RandomBase {
    std::vector<Row> t;
    std::vector<Row> n;
};

Database open_loaded(const std::string& path, const RandomBase& spec, bool without_pk_indexes = false) {
    {
        auto created = Database::create_paged(path);
        EXPECT_TRUE(created) << created.error().display();
        testing::Runner run(*created);
        EXPECT_TRUE(run.create_table("t", {pk_col("id"), int_col("code"), text_col("note")}));
        if (!spec.t.empty()) {
            EXPECT_TRUE(run.insert("t", spec.t));
        }
        // Gaps in the row ids.
        EXPECT_TRUE(run.erase("t", [](const Row& r) { return r[2].as_text() == "gone"; }));
        EXPECT_TRUE(run.create_index("u_code", "t", {"code"}, true));
        EXPECT_TRUE(run.create_table("n", {pk_col("id"), int_col("v")}));
        if (!spec.n.empty()) {
            EXPECT_TRUE(run.insert("n", spec.n));
        }
        EXPECT_TRUE(run.create_table("k", {int_col("x")}));
        EXPECT_TRUE(created->save());
    }
    auto db = Database::open(path);
    EXPECT_TRUE(db) << db.error().display();
    db->without_pk_indexes = without_pk_indexes;
    EXPECT_TRUE(db->load_all_tables());
    return std::move(*db);
}

std::string rows_text(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) out += debug_list(r) + " ";
    return out;
}

// Everything a merge leaves in the base, value kinds included.
std::string base_state(Database& db) {
    std::string out;
    for (const auto& [name, t] : db.tables) {
        out += "\n" + name + ": " + rows_text(t.rows) + "ids";
        for (const std::int64_t id : t.rowids) out += " " + std::to_string(id);
        out += " next " + std::to_string(t.next_rowid) + "\nstored:";
        auto stored = testing::stored_rows(db, name);
        if (!stored) return out + stored.error().display();
        for (const auto& [id, row] : *stored) out += " " + std::to_string(id) + "=" + debug_list(row);
        if (auto pk = db.pk_indexes.find(name); pk != db.pk_indexes.end()) {
            out += "\npk:";
            for (const auto& [key, id] : pk->second.entries) out += " " + key.debug() + "=" + std::to_string(id);
        }
    }
    for (const char* name : {"u_code"}) {
        out += std::string("\n") + name + ":";
        for (const auto& [key, ids] : db.mem_indexes.at(name).entries) {
            out += " " + debug_list(key) + "=";
            for (const std::int64_t id : ids) out += std::to_string(id) + ",";
        }
    }
    return out;
}

// How a merge finds the base rows of the changed keys: through the primary-key indexes, by a
// hashed pass over the rows of a base loaded without them, with the rows moved out of the ops
// and the change set wherever no row can be skipped (as the commit runs it), or through the
// full map of every base row with every row copied, followed by a rebuild of every index and a
// restore from whole copies.
enum class Way { PkIndex, HashedPass, FullMap };

std::string op_text(const ShadowOp& op) {
    if (const auto* i = std::get_if<ShadowOp::Insert>(&op.op)) return "insert " + i->table + debug_list(i->row);
    auto image = [](const std::optional<Row>& r) { return r ? debug_list(*r) : std::string("none"); };
    if (const auto* u = std::get_if<ShadowOp::Update>(&op.op)) {
        return "update " + u->table + u->pk.debug() + image(u->before) + debug_list(u->row);
    }
    const auto& d = std::get<ShadowOp::Delete>(op.op);
    return "delete " + d.table + d.pk.debug() + image(d.before);
}

std::string merge_one_way(Database& db, std::vector<ShadowOp> ops, const PolicyOverrides& overrides,
                          MergePolicy policy, Way way) {
    const bool through_index = way != Way::FullMap;
    const TakeRows never_skipped = [&](const std::string& table) {
        return merge_policy_for(db, table, overrides, policy) != MergePolicy::Manual;
    };
    auto set = way == Way::HashedPass ? build_change_set(db, ops, never_skipped)
               : through_index        ? build_change_set(db, std::as_const(ops))
                                      : build_change_set(db.tables, ops);
    if (!set) return "refused: " + set.error().display();
    const MergePlan plan = way == Way::HashedPass ? classify_conflicts_moving(db, *set, overrides, policy)
                                                  : classify_conflicts(db, *set, overrides, policy);
    std::string out = "conflicts: " + conflict_report(plan.conflicts, "; ") + "\naccepted:";
    for (const auto& [key, image] : plan.accepted) {
        out += " " + key.first + "[" + key.second + "]=" + (image ? debug_list(*image) : "none");
    }
    out += "\nskipped: " + std::to_string(plan.skipped.size());
    out += "\ncarried:";
    for (const ShadowOp* op : skipped_ops(ops, set->pk_columns, plan.skipped)) out += " " + op_text(*op);
    out += "\nkeyless:";
    for (const auto& [table, row] : set->keyless_inserts) out += " " + table + debug_list(row);
    if (!aborted_conflicts(plan.conflicts).empty()) return out;
    if (auto r = check_unique_indexes(db.mem_indexes, plan.accepted, set->base_keys); !r) {
        return out + "\nunique: " + r.error().display();
    }
    Result<void> applied;
    if (through_index) {
        TableBackup backup = backup_touched_tables(db, set->tables);
        applied = apply_changes_to_base(db, plan.accepted, set->keyless_inserts, set->base_keys);
        if (!applied) restore_touched_tables(db, std::move(backup));
    } else {
        std::map<std::string, Table> copies;
        for (const std::string& name : set->tables) copies.emplace(name, db.tables.at(name));
        applied = apply_changes_to_base(db, plan.accepted, set->keyless_inserts, set->base_keys);
        if (!applied) {
            for (auto& [name, copy] : copies) {
                const std::vector<Row> rows = copy.rows;
                db.tables.insert_or_assign(name, std::move(copy));
                (void)rewrite_table_rows(**db.storage_mut(), name, rows);
                db.tables.at(name).reset_rowids();
            }
        }
        for (const auto& [name, t] : db.tables) {
            db.rebuild_pk_index(name);
            db.rebuild_table_indexes(name);
        }
    }
    out += "\napplied: " + (applied ? std::string("ok") : applied.error().display());
    if (way == Way::HashedPass) {
        // Such a base is dropped after the merge: its indexes are built here to be compared.
        EXPECT_TRUE(db.pk_indexes.empty());
        db.without_pk_indexes = false;
        for (const auto& [name, t] : db.tables) db.rebuild_pk_index(name);
    }
    return out + base_state(db);
}

TEST(ChangeSetLookupTest, LookupsThroughThePkIndexOrAHashedPassMergeAsTheFullMapDoes) {
    std::mt19937 rng(32);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const MergePolicy policies[] = {MergePolicy::Lww, MergePolicy::Error, MergePolicy::FieldMerge, MergePolicy::Manual};
    for (int round = 0; round < 80; ++round) {
        // Keys of one kind most of the time (the index answers), now and then a Text twin of a
        // Uuid (the same key), a repeated key, or a key of another kind (the full map answers).
        RandomBase spec;
        const std::size_t rows = pick(12);
        const bool mixed = pick(4) == 0;
        // Short keys, or keys longer than a value holds inside itself that differ only past
        // their first eight bytes.
        const std::string stem = pick(2) ? "u" : "0123456789abcdef-0123456789abcdef-";
        for (std::size_t i = 0; i < rows; ++i) {
            Value id = Value::uuid(stem + std::to_string(i));
            if (pick(8) == 0) id = Value::text(stem + std::to_string(pick(rows)));
            if (mixed && pick(3) == 0) id = pick(2) ? Value::integer(static_cast<std::int64_t>(i)) : Value::null();
            spec.t.push_back({id, I(static_cast<std::int64_t>(10 * i)), T(pick(6) == 0 ? "gone" : "n" + std::to_string(i))});
        }
        for (std::size_t i = 0; i < pick(6); ++i) spec.n.push_back({I(static_cast<std::int64_t>(3 * i)), I(0)});
        if (mixed && !spec.n.empty()) spec.n.back()[0] = T("0");

        std::vector<ShadowOp> ops;
        const std::size_t count = 1 + pick(10);
        for (std::size_t o = 0; o < count; ++o) {
            const bool on_base = !spec.t.empty() && pick(4) != 0;
            const Row base_row = on_base ? spec.t[pick(spec.t.size())] : Row{Value::uuid("new" + std::to_string(pick(4))), I(5), T("x")};
            Value key = base_row[0];
            if (pick(5) == 0 && key.has_text()) key = pick(2) ? Value::text(key.as_text()) : Value::uuid(key.as_text());
            Row image = base_row;
            image[0] = key;
            if (pick(2)) image[1] = I(static_cast<std::int64_t>(10 * pick(rows + 2)));
            if (pick(2)) image[2] = T("b" + std::to_string(pick(3)));
            std::optional<Row> before = base_row;
            if (pick(4) == 0) (*before)[2] = T("elsewhere");
            if (pick(6) == 0) before.reset();
            switch (pick(7)) {
                case 0: ops.push_back(ShadowOp{ShadowOp::Insert{"t", image}}); break;
                case 1: ops.push_back(ShadowOp{ShadowOp::Delete{"t", key, before}}); break;
                case 2: ops.push_back(ShadowOp{ShadowOp::Insert{"k", {I(static_cast<std::int64_t>(pick(3)))}}}); break;
                case 3: {
                    // Integer keys, named also by a Text with an integer's text, or with another.
                    const Value n_key = pick(3) == 0 ? T(pick(2) ? "3" : "03") : I(static_cast<std::int64_t>(3 * pick(6)));
                    ops.push_back(ShadowOp{ShadowOp::Update{"n", n_key, std::nullopt, {n_key, I(1)}}});
                    break;
                }
                default: ops.push_back(ShadowOp{ShadowOp::Update{"t", key, before, image}}); break;
            }
        }
        const MergePolicy policy = policies[pick(4)];
        // Now and then t alone under another policy: its ops may give up their rows while n's
        // may not, or the other way round.
        PolicyOverrides overrides;
        if (pick(3) == 0) overrides.emplace("t", policies[pick(4)]);

        testing::TempDir dir("lookup");
        Database full_map = open_loaded(dir.path() + "/b.db", spec);
        const std::string expected = merge_one_way(full_map, ops, overrides, policy, Way::FullMap);
        Database through_index = open_loaded(dir.path() + "/a.db", spec);
        ASSERT_EQ(merge_one_way(through_index, ops, overrides, policy, Way::PkIndex), expected) << "round " << round;
        Database hashed = open_loaded(dir.path() + "/c.db", spec, true);
        ASSERT_EQ(merge_one_way(hashed, ops, overrides, policy, Way::HashedPass), expected) << "round " << round;
    }
}

}  // namespace
}  // namespace quorlix
