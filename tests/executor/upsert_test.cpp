/*
 * Runs INSERT ... ON CONFLICT statements through the shared write fixture and checks the inserted
 * and updated counts against the rows left behind. The conflict target and the SET columns are
 * checked before the first tuple; after that, tuples are handled one by one, each seeing what
 * earlier ones wrote. A tuple that fails ends the statement but leaves the earlier ones in place,
 * in memory and in the file. Other tests cover excluded values, capture records and how much an
 * update that changes nothing adds to the write-ahead log.
 */
#include "executor/upsert.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/pager.h"
#include "support/values.h"
#include "write_fixture.h"

namespace quorlix {
namespace {

using testing::F;
using testing::I;
using testing::T;

class Upsert : public testing::WriteFixture {
protected:
    // Returns the inserted count first, then the updated count. A result of another type is
    // recorded as a failure and gives {0, 0}, so a test that expects both to be zero would still
    // fail.
    std::pair<std::uint64_t, std::uint64_t> upserted(std::string_view sql) {
        ExecResult r = ok(sql);
        const auto* u = r.get_if<ExecResult::Upserted>();
        EXPECT_NE(u, nullptr) << sql;
        if (!u) return {0, 0};
        return {u->inserted, u->updated};
    }
    // The conflict target (code) is accepted only because of the unique index created here, so
    // tests using that target on k call this first.
    void keyed_table() {
        ok("CREATE TABLE k (code TEXT, n INT)");
        ok("CREATE UNIQUE INDEX kc ON k (code)");
    }
    using Counts = std::pair<std::uint64_t, std::uint64_t>;
};

TEST_F(Upsert, RefusalsBeforeAnyTupleChangeNothing) {
    ok("CREATE TABLE k (id PK, a INT, b INT, n INT)");
    ok("CREATE UNIQUE INDEX kab ON k (a, b)");
    ok("CREATE INDEX kn ON k (n)");
    ok("INSERT INTO k (a, b, n) VALUES (1, 1, 1)");
    const std::vector<Row> before = rows("k");
    struct Case {
        std::string sql, message;
    };
    // The unique index covers a and b together, so neither (a) nor (a, a) matches it, and the
    // index on n is not unique. The last three cases name a valid target, and their values (2, 2,
    // 2) conflict with nothing: the SET errors must therefore come up before any tuple is tried.
    const std::vector<Case> cases = {
        {"INSERT INTO nosuch VALUES (1) ON CONFLICT (a) DO NOTHING", "table 'nosuch' not found"},
        {"INSERT INTO k (a, b, n) VALUES (2, 2, 2) ON CONFLICT (a) DO NOTHING",
         "ON CONFLICT target (a) must match a UNIQUE index or the PK of 'k'"},
        {"INSERT INTO k (a, b, n) VALUES (2, 2, 2) ON CONFLICT (a, a) DO NOTHING",
         "ON CONFLICT target (a, a) must match a UNIQUE index or the PK of 'k'"},
        {"INSERT INTO k (a, b, n) VALUES (2, 2, 2) ON CONFLICT (n) DO NOTHING",
         "ON CONFLICT target (n) must match a UNIQUE index or the PK of 'k'"},
        {"INSERT INTO k (a, b, n) VALUES (2, 2, 2) ON CONFLICT (b, a) DO UPDATE SET zz = 1",
         "column 'zz' not found in table 'k'"},
        {"INSERT INTO k (a, b, n) VALUES (2, 2, 2) ON CONFLICT (b, a) DO UPDATE SET n = 1, id = 1",
         "cannot update PK column 'id'"},
        {"INSERT INTO k (a, b, n) VALUES (2, 2, 2) ON CONFLICT (b, a) DO UPDATE SET n = excluded.nosuch",
         "excluded.nosuch: column not found in table 'k'"},
    };
    for (const Case& c : cases) expect_error(c.sql, c.message);
    EXPECT_EQ(rows("k"), before);
}

TEST_F(Upsert, TargetMatchesAUniqueIndexAsASetOfNames) {
    ok("CREATE TABLE k2 (a INT, b INT, n INT)");
    ok("CREATE UNIQUE INDEX k2ab ON k2 (a, b)");
    ok("INSERT INTO k2 VALUES (1, 2, 0)");
    // The index was declared as (a, b) and the target says (b, a). Names are compared without
    // regard to order, and the key 1, 2 still finds its row.
    EXPECT_EQ(upserted("INSERT INTO k2 VALUES (1, 2, 5) ON CONFLICT (b, a) DO UPDATE SET n = excluded.n"),
              (Counts{0, 1}));
    EXPECT_EQ(rows("k2"), (std::vector<Row>{{I(1), I(2), I(5)}}));
}

TEST_F(Upsert, LaterTupleMeetsTheRowAnEarlierOneInserted) {
    keyed_table();
    // The first 'k1' is inserted and the second meets it. DO NOTHING skips that tuple without
    // counting it, giving 1 and 0, and n stays 1.
    EXPECT_EQ(upserted("INSERT INTO k VALUES ('k1', 1), ('k1', 2) ON CONFLICT (code) DO NOTHING"), (Counts{1, 0}));
    EXPECT_EQ(rows("k"), (std::vector<Row>{{T("k1"), I(1)}}));
    // With DO UPDATE the second 'k2' counts as an update of the row inserted a moment before, so
    // one statement reports 1 and 1 for a single new row.
    EXPECT_EQ(upserted("INSERT INTO k VALUES ('k2', 1), ('k2', 2) ON CONFLICT (code) DO UPDATE SET n = 1"),
              (Counts{1, 1}));
    EXPECT_EQ(upserted("INSERT INTO k VALUES ('k1', 7), ('k3', 3) ON CONFLICT (code) DO UPDATE SET n = excluded.n"),
              (Counts{1, 1}));
    // Updated rows keep their position: k1 is still first although it was changed last.
    EXPECT_EQ(rows("k"), (std::vector<Row>{{T("k1"), I(7)}, {T("k2"), I(1)}, {T("k3"), I(3)}}));
    expect_same_after_reopen("k");
}

TEST_F(Upsert, PkTargetInsertsEveryTuple) {
    ok("CREATE TABLE p (id PK, n INT)");
    // The id is generated for each tuple, so two tuples with the same n cannot meet on it and both
    // are inserted.
    EXPECT_EQ(upserted("INSERT INTO p (n) VALUES (1), (1) ON CONFLICT (id) DO NOTHING"), (Counts{2, 0}));
    EXPECT_EQ(rows("p").size(), 2u);
}

TEST_F(Upsert, NullKeyIsAlwaysInsertedAndLaterSetItemWins) {
    keyed_table();
    // NULL does not conflict with NULL under the unique index, so both tuples are new rows and the
    // SET clause is never applied.
    EXPECT_EQ(upserted("INSERT INTO k VALUES (NULL, 1), (NULL, 2) ON CONFLICT (code) DO UPDATE SET n = 9"),
              (Counts{2, 0}));
    // The second 'a' conflicts with the first, and the assignments take effect in written order: n
    // = 1 is replaced by n = 2.
    EXPECT_EQ(upserted("INSERT INTO k VALUES ('a', 0), ('a', 0) ON CONFLICT (code) DO UPDATE SET n = 1, n = 2"),
              (Counts{1, 1}));
    // Rows are appended, so the last one is 'a', after the two rows with a NULL key.
    EXPECT_EQ(rows("k").back(), (Row{T("a"), I(2)}));
}

TEST_F(Upsert, ExcludedValuesOfEachKindReachTheirTarget) {
    ok("CREATE TABLE e (code TEXT, i INT, f FLOAT, d DATE, dt DATETIME, s STRING(2), pw TEXT HASH, pw2 TEXT HASH)");
    ok("CREATE UNIQUE INDEX ec ON e (code)");
    ok("INSERT INTO e VALUES ('x', 1, 0.5, '2026-01-01', '2026-01-01 00:00:00:000', 'ab', 'old', 'old')");
    // Two assignments cross columns on purpose: f takes the INT from i, and pw2 takes the value
    // proposed for pw instead of its own 'zzz'.
    const std::string sql =
        "INSERT INTO e VALUES ('x', 7, 0.25, '2026-09-03', '2026-09-03 10:00:00:250', 'cd', 'new', 'zzz') "
        "ON CONFLICT (code) DO UPDATE SET f = excluded.i, d = excluded.d, dt = excluded.dt, s = excluded.s, "
        "pw = excluded.pw, pw2 = excluded.pw";
    EXPECT_EQ(upserted(sql), (Counts{0, 1}));
    const Row row = rows("e").at(0);
    // The INT 7 is converted to the type of the target column and stored as 7.0.
    EXPECT_EQ(row[2], F(7.0));
    EXPECT_EQ(row[3], Value::date("2026-09-03"));
    EXPECT_EQ(row[4], Value::datetime("2026-09-03 10:00:00:250"));
    EXPECT_EQ(row[5], T("cd"));
    // Both HASH columns now match the clear text 'new', each under its own salt: one hash.
    ok("INSERT INTO e (code, pw, pw2) VALUES ('probe', 'new', 'new')");
    // The probe row hashes 'new' directly in each column and so supplies the value that each
    // should now hold.
    const Row probe = rows("e").at(1);
    EXPECT_EQ(row[6], probe[6]);
    EXPECT_EQ(row[7], probe[7]);
    // Had pw2 simply copied the hash made for pw, these two would be equal. The clear text has to
    // reach pw2 and be hashed for that column.
    EXPECT_NE(row[6], row[7]);
    // A text too long for the target still fails on the target's rule.
    expect_error("INSERT INTO e (code, pw) VALUES ('x', 'abc') ON CONFLICT (code) DO UPDATE SET s = excluded.pw",
                 "column 's': string length 97 exceeds STRING(2)", Error::Kind::Type);
}

TEST_F(Upsert, NullIntoNotNullTargetFailsOnlyWhenATupleConflicts) {
    ok("CREATE TABLE k (code TEXT, n INT NOT NULL DEFAULT (0), m INT NOT NULL)");
    ok("CREATE UNIQUE INDEX kc ON k (code)");
    // The table is empty, so the tuple is inserted and the impossible m = NULL is never applied.
    // The same assignment fails in the next statement, where 'a' exists.
    EXPECT_EQ(upserted("INSERT INTO k VALUES ('a', 1, 1) ON CONFLICT (code) DO UPDATE SET m = NULL"), (Counts{1, 0}));
    expect_error("INSERT INTO k VALUES ('a', 1, 1) ON CONFLICT (code) DO UPDATE SET m = NULL",
                 "column 'm' does not accept NULL (NOT NULL)");
    // n is NOT NULL as well but has a default, so NULL turns into 0 before the NOT NULL rule can
    // refuse it.
    EXPECT_EQ(upserted("INSERT INTO k VALUES ('a', 1, 1) ON CONFLICT (code) DO UPDATE SET n = NULL"), (Counts{0, 1}));
    EXPECT_EQ(rows("k"), (std::vector<Row>{{T("a"), I(0), I(1)}}));
}

// Rows given the values they already hold must not have their leaves logged again (every
// later round of a repeated batch upsert would rewrite all of them); rows given other values
// must, and both answer and store the same rows as before.
TEST_F(Upsert, SettingTheValuesRowsHoldLogsNoLeafWhileOtherValuesDo) {
    keyed_table();
    constexpr int ROWS = 3000;  // a few dozen leaves
    const auto tuples = [](int add) {
        std::string text;
        // Keys are padded to five digits and tied to i, so another call produces the same keys and
        // conflicts on each row. Only n depends on add: key c00002 gets 2 with add 0 and 3 with
        // add 1.
        for (int i = 0; i < ROWS; ++i) text += fmt::format("{}('c{:05}', {})", i ? ", " : "", i, i + add);
        return text;
    };
    ok("INSERT INTO k VALUES " + tuples(0));
    // Saving first keeps the log writes of the initial INSERT out of the first measurement.
    ASSERT_TRUE(db->save());
    const std::string log = wal_path(path);
    // A log file that does not exist counts as size 0. The error_code overload reports that case
    // without throwing.
    const auto log_size = [&]() -> std::uintmax_t {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(log, ec);
        return ec ? 0 : size;
    };
    struct Case {
        int add;
        bool leaves_logged;
    };
    // The order matters because each round starts from the values the last one left. Add 0 repeats
    // the inserted values, the first add 1 changes each row, and the second add 1 finds those
    // values already there.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{1, false}}) {
        SCOPED_TRACE(c.add);
        const std::uintmax_t before = log_size();
        // The answer must be ROWS updates even when no value differs; saving log writes may not
        // show in the counts.
        EXPECT_EQ(upserted("INSERT INTO k VALUES " + tuples(c.add) + " ON CONFLICT (code) DO UPDATE SET n = excluded.n"),
                  Counts(0, ROWS));
        ASSERT_TRUE(db->save());
        // The sizes are unsigned, so if the log had shrunk the subtraction below would wrap to a
        // huge number.
        ASSERT_GE(log_size(), before);  // no checkpoint between
        // Growth is measured in whole log frames. A round that changes the rows must log more than
        // 10, while one that repeats them may add at most 2 for whatever else a save writes.
        const std::uintmax_t frames = (log_size() - before) / WAL_FRAME_SIZE;
        if (c.leaves_logged) {
            EXPECT_GT(frames, 10u);
        } else {
            EXPECT_LT(frames, 3u);
        }
        // The last row shows that the values are right in quiet rounds too: 2999 with add 0, then
        // 3000.
        EXPECT_EQ(rows("k")[ROWS - 1], (Row{T("c02999"), I(ROWS - 1 + c.add)}));
    }
    expect_same_after_reopen("k");
}

TEST_F(Upsert, PartialFailureKeepsEarlierTuplesInMemoryAndInTheFile) {
    keyed_table();
    ok("INSERT INTO k VALUES ('a', 1), ('b', 2)");
    // Tuple 1 inserts 'c'; tuple 2 conflicts on 'a' and would move it onto 'b'.
    expect_error("INSERT INTO k VALUES ('c', 3), ('a', 0) ON CONFLICT (code) DO UPDATE SET code = 'b'",
                 "unique constraint violated: duplicate key [Text(\"b\")]");
    // 'a' keeps both its code and its n, since the update that failed must leave nothing of
    // itself, while 'c' from the first tuple stays.
    const std::vector<Row> expected = {{T("a"), I(1)}, {T("b"), I(2)}, {T("c"), I(3)}};
    EXPECT_EQ(rows("k"), expected);
    const std::vector<std::string> cols = {"code"};
    // The index entry for 'a' must still lead to its row. Removing the old key before noticing the
    // clash on 'b' would lose it.
    EXPECT_EQ(db->index_lookup("k", cols, IndexKey{T("a")}), std::vector<std::int64_t>{table("k").rowids[0]});
    expect_same_after_reopen("k");
    EXPECT_EQ(rows("k"), expected);

    // A failed insert tuple leaves no row, and a transaction keeps the earlier tuples for COMMIT.
    ok("CREATE UNIQUE INDEX kn ON k (n)");
    ok("BEGIN");
    // ON CONFLICT (code) covers only the code index. 'e' is a new code but its n = 1 already
    // belongs to 'a', so the clash on the index over n is an error even with DO NOTHING.
    expect_error("INSERT INTO k VALUES ('d', 4), ('e', 1) ON CONFLICT (code) DO NOTHING",
                 "unique constraint violated: duplicate key [Int(1)]");
    ok("COMMIT");
    // 'd' was inserted ahead of the failure and survives COMMIT; 'e' leaves no row.
    const std::vector<Row> kept = {{T("a"), I(1)}, {T("b"), I(2)}, {T("c"), I(3)}, {T("d"), I(4)}};
    EXPECT_EQ(rows("k"), kept);
    expect_same_after_reopen("k");
}

TEST_F(Upsert, BadTupleAfterAGoodOneKeepsTheGoodOneAndFailsWithTheBuildersMessage) {
    keyed_table();
    ok("INSERT INTO k VALUES ('a', 1)");
    struct Case {
        std::string sql, message;
        Error::Kind kind;
    };
    // In each case the first tuple is good and the second fails: by type, by too few values, by
    // too many, or in the SET clause.
    const std::vector<Case> cases = {
        {"INSERT INTO k VALUES ('b', 2), ('x', 'text') ON CONFLICT (code) DO NOTHING",
         "column 'n' expects INT, got Text(\"text\")", Error::Kind::Type},
        {"INSERT INTO k VALUES ('c', 3), ('x') ON CONFLICT (code) DO NOTHING",
         "expected 2 values (Pk columns are auto-generated), got 1", Error::Kind::Execution},
        {"INSERT INTO k (code, n) VALUES ('d', 4), ('x', 1, 2) ON CONFLICT (code) DO NOTHING",
         "column count (2) does not match value count (3)", Error::Kind::Execution},
        // The literal is converted only when a tuple conflicts.
        {"INSERT INTO k VALUES ('e', 5), ('a', 0) ON CONFLICT (code) DO UPDATE SET n = 'bad'",
         "column 'n' expects INT, got Text(\"bad\")", Error::Kind::Type},
    };
    // The cases share one table and their effects add up, so each good tuple uses a new code and
    // the final rows list b to e in case order.
    for (const Case& c : cases) expect_error(c.sql, c.message, c.kind);
    const std::vector<Row> expected = {{T("a"), I(1)}, {T("b"), I(2)}, {T("c"), I(3)}, {T("d"), I(4)}, {T("e"), I(5)}};
    EXPECT_EQ(rows("k"), expected);
    expect_same_after_reopen("k");
}

TEST_F(Upsert, RowsAreRecordedPerTupleForCapture) {
    keyed_table();
    ok("INSERT INTO k VALUES ('a', 1)");
    // Recording begins after 'a' is in place, so only the upsert's own two tuples are captured.
    db->capture.emplace();
    EXPECT_EQ(upserted("INSERT INTO k VALUES ('b', 2), ('a', 3) ON CONFLICT (code) DO UPDATE SET n = excluded.n"),
              (Counts{1, 1}));
    ASSERT_EQ(db->capture->size(), 2u);
    // A missing before image marks an insert. The updated row carries both images, and the records
    // follow the order of the tuples.
    EXPECT_EQ((*db->capture)[0].before, std::nullopt);
    EXPECT_EQ((*db->capture)[0].after, (Row{T("b"), I(2)}));
    EXPECT_EQ((*db->capture)[1].before, (Row{T("a"), I(1)}));
    EXPECT_EQ((*db->capture)[1].after, (Row{T("a"), I(3)}));
}

}  // namespace
}  // namespace quorlix
