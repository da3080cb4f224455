/*
 * Checks the hash that stands for a table's column layout, and the comparison that uses it to
 * refuse operations written against another layout. Fingerprints are taken from the tables first;
 * the tables are then edited, and the check recomputes and compares only those that the operations
 * name.
 */
#include "shadow/fingerprint.h"

#include <gtest/gtest.h>

namespace quorlix {
namespace {

Column col(std::string name, DataType type, bool nullable = true) {
    Column c;
    c.name = std::move(name);
    c.data_type = type;
    c.nullable = nullable;
    return c;
}

TEST(SchemaFingerprint, WorkedValues) {
    // These constants pin the exact hash. Fingerprints are compared with ones recorded earlier, so
    // a change in how columns are hashed would make unchanged tables look diverged.
    EXPECT_EQ(schema_fingerprint({}), 0xcbf29ce484222325ULL);
    const Column id = col("id", DataType::of(DataType::Kind::Pk), false);
    EXPECT_EQ(schema_fingerprint({id}), 0x94d0729adec0b324ULL);
    EXPECT_EQ(schema_fingerprint({id, col("name", DataType::of(DataType::Kind::Text))}), 0x0ee8b4da9b2a046cULL);
}

TEST(SchemaFingerprint, LayoutChangesMoveItAndNothingElseDoes) {
    const std::vector<Column> base{col("a", DataType::str(20)), col("b", DataType::of(DataType::Kind::Int))};
    const std::uint64_t fp = schema_fingerprint(base);
    // Each edit works on a fresh copy of `base`, so the edits do not add up and each result shows
    // the effect of one property.
    auto changed = [&](auto edit) {
        std::vector<Column> c = base;
        edit(c);
        return schema_fingerprint(c) != fp;
    };
    EXPECT_TRUE(changed([](auto& c) { c[1].nullable = false; }));
    EXPECT_TRUE(changed([](auto& c) { c[0].name = "z"; }));
    EXPECT_TRUE(changed([](auto& c) { c[0].data_type = DataType::str(30); }));
    EXPECT_TRUE(changed([](auto& c) { std::swap(c[0], c[1]); }));
    // Defaults and salts do not alter the shape of a stored row, so changing them must not refuse
    // a shadow.
    EXPECT_FALSE(changed([](auto& c) { c[1].default_ = ColumnDefault::literal(Value::integer(3)); }));
    EXPECT_FALSE(changed([](auto& c) { c[0].salt = "salt"; }));
}

TEST(SchemaFingerprint, DivergenceNamesTheFirstTableInByteOrderAndSkipsUnknowns) {
    std::map<std::string, Table, std::less<>> tables;
    for (const char* name : {"a", "b", "c"}) {
        Table t;
        t.name = name;
        t.columns = {col("x", DataType::of(DataType::Kind::Int))};
        tables.emplace(name, std::move(t));
    }
    FingerprintMap fps = table_fingerprints(tables);
    auto op = [](std::string table) { return ShadowOp{ShadowOp::Insert{std::move(table), {}}}; };
    // No table has changed yet, and "gone" has neither a table nor a fingerprint, so it is passed
    // over here.
    EXPECT_TRUE(check_schema_divergence(tables, fps, {op("c"), op("b"), op("gone")}));

    // Both b and c now differ, and the operations name c first. The error still names b, so the
    // message does not depend on operation order.
    tables["c"].columns.push_back(col("y", DataType::of(DataType::Kind::Text)));
    tables["b"].columns[0].nullable = false;
    tables["a"].columns.push_back(col("unnamed", DataType::of(DataType::Kind::Text)));  // named by no op
    auto r = check_schema_divergence(tables, fps, {op("c"), op("b")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "schema divergence on 'b': the shadow was written against a different schema (columns/types changed "
              "on main since the snapshot)");
    // A header without fingerprints (versions 1 and 2) is never refused.
    EXPECT_TRUE(check_schema_divergence(tables, {}, {op("b")}));
}

}  // namespace
}  // namespace quorlix
