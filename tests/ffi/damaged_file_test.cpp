// Damaged page files read through plain and shared handles. The files are written whole by
// the library, then damaged through the page layer (the pages keep valid checksums, as when
// the damage came before they were written): every read fails with a Storage error rather
// than answering from half the truth, and no read or refused open changes a byte of the file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/catalog.h"
#include "engine/database.h"
#include "engine/stored_rows.h"
#include "ffi/handle.h"
#include "ffi/prepared.h"
#include "ffi/shared_handle.h"
#include "storage/bptree.h"
#include "support/temp_dir.h"

namespace quorlix {
namespace {

using testing::TempDir;

using Shared = std::unique_ptr<SharedHandle>;
using Stmt = std::unique_ptr<::PreparedStatement>;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<DbHandle> open_plain(const std::string& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db) << db.error().display();
    return db ? std::make_unique<DbHandle>(std::move(*db)) : nullptr;
}

// Every row of a result, cells joined by "|", rows by ";"; the error text when there is none.
std::string answer(const std::unique_ptr<ResultSet>& r, const char* error) {
    if (!r) return fmt::format("failed: {}", error == nullptr ? "<none>" : error);
    std::string out;
    for (int32_t i = 0; i < r->row_count(); ++i) {
        if (i > 0) out += ";";
        for (int32_t c = 0; c < r->column_count(); ++c) {
            if (c > 0) out += "|";
            out += r->value(i, c);
        }
    }
    return out;
}

// t(a INT, b INT, c TEXT) with indexes ia on a and iab on (a, b): 380 rows over many leaves,
// row id i holding a = i, b = i % 7; u(x INT) indexed on x, one row of x = 5, to join t
// through ia. Written and closed through a plain handle.
void write_table(const std::string& path) {
    auto db = open_plain(path);
    ASSERT_TRUE(db);
    std::string insert = "INSERT INTO t VALUES ";
    for (int i = 1; i <= 380; ++i)
        insert += fmt::format("{}({}, {}, 'row {:03} {}')", i > 1 ? ", " : "", i, i % 7, i, std::string(60, 'x'));
    for (const std::string& s :
         {std::string("CREATE TABLE t (a INT, b INT, c TEXT)"), std::string("CREATE INDEX ia ON t (a)"),
          std::string("CREATE INDEX iab ON t (a, b)"), insert, std::string("CREATE TABLE u (x INT)"),
          std::string("CREATE INDEX ux ON u (x)"), std::string("INSERT INTO u VALUES (5)")})
        ASSERT_EQ(handle_exec(*db, s.c_str()), 0) << s.substr(0, 60) << ": " << db->last_error.value_or("");
}

// Opens the file through the engine, damages it with `damage`, commits and closes.
void damage_file(const std::string& path, const std::function<void(PagedStorage&)>& damage) {
    auto db = Database::open_paged(path);
    ASSERT_TRUE(db) << db.error().display();
    damage(*db->storage);
    auto r = db->storage->pager->commit();
    ASSERT_TRUE(r) << r.error().display();
}

Bytes index_key(const std::vector<std::int64_t>& values, std::int64_t rowid) {
    Bytes key;
    for (std::int64_t v : values) encode_key_component(Value::integer(v), key);
    encode_key_component(Value::integer(rowid), key);
    return key;
}

// The reads that turn index entries of t into rows, each with the index it goes through.
struct IndexRead {
    const char* sql;
    const char* params;  // a prepared statement's, or null for SQL text
    const char* index;
};
const std::vector<IndexRead> kIndexReads = {
    {"SELECT * FROM t WHERE a = 5", nullptr, "ia"},
    {"SELECT * FROM t WHERE a = 5 AND b = 5", nullptr, "iab"},
    {"SELECT c FROM t WHERE a >= 4 AND a < 9", nullptr, "ia"},
    {"SELECT a FROM t ORDER BY a LIMIT 10", nullptr, "ia"},
    {"EXPLAIN SELECT * FROM t WHERE a = 5", nullptr, "ia"},
    {"SELECT * FROM u JOIN t ON u.x = t.a", nullptr, "ia"},
    {"SELECT * FROM t WHERE a = ?", "[5]", "ia"},
};

std::string plain_read(DbHandle& db, const IndexRead& read) {
    auto error = [&] { return db.last_error ? db.last_error->c_str() : nullptr; };
    if (read.params == nullptr) {
        auto r = handle_query(db, read.sql);
        return answer(r, error());
    }
    Stmt st(prepare_plain(db, read.sql));
    if (!st) return fmt::format("prepare failed: {}", error());
    auto r = stmt_query_plain(db, st.get(), read.params);
    return answer(r, error());
}

std::string shared_read(SharedHandle& db, const IndexRead& read) {
    if (read.params == nullptr) {
        auto r = shared_query(db, read.sql);
        return answer(r, shared_errmsg(db));
    }
    Stmt st(prepare_on_shared(db, read.sql));
    if (!st) return fmt::format("prepare failed: {}", shared_errmsg(db));
    auto r = stmt_query_on_shared(db, st.get(), read.params);
    return answer(r, shared_errmsg(db));
}

// Three shapes of an index naming rows the row tree does not hold. Every read through an
// index fails, on a plain handle and on a shared one (its SELECTs read a snapshot, its
// prepared ones the live database), naming the index, the table and the row; the file is
// byte for byte what it was.
TEST(DamagedFile, IndexNamingARowTheTableDoesNotHoldFailsEveryReadThroughIt) {
    struct Case {
        const char* label;
        std::function<void(PagedStorage&)> damage;
        std::int64_t named;  // the row id the error names
    };
    const std::vector<Case> cases = {
        {"an index entry whose row is gone",
         [](PagedStorage& st) {
             auto r = btree_delete(*st.pager, st.catalog.at("t").root, rowid_key(5));
             ASSERT_TRUE(r && *r);
         },
         5},
        {"a row tree cut short",
         [](PagedStorage& st) {
             // The leaf that holds row 5 loses its cells from row 5 on.
             Pager& pager = *st.pager;
             auto leaf = find_leaf(pager, st.catalog.at("t").root, ByteView(rowid_key(5)));
             ASSERT_TRUE(leaf);
             auto node = read_leaf(pager, *leaf);
             ASSERT_TRUE(node);
             std::size_t keep = 0;
             while (keep < node->cells.size() && node->cells[keep].key != rowid_key(5)) ++keep;
             ASSERT_LT(keep, node->cells.size());
             auto page = pager.get_page(*leaf);
             ASSERT_TRUE(page);
             (*page)->image->at(2) = static_cast<std::uint8_t>(keep);
             (*page)->image->at(3) = static_cast<std::uint8_t>(keep >> 8);
             (*page)->dirty = true;
             pager.note_change();
         },
         5},
        {"a row id beyond the tree",
         [](PagedStorage& st) {
             const CatalogEntry& t = st.catalog.at("t");
             for (std::size_t i = 0; i < t.indexes.size(); ++i) {
                 const std::vector<std::int64_t> values = i == 0 ? std::vector<std::int64_t>{5}
                                                                 : std::vector<std::int64_t>{5, 5};
                 auto gone = btree_delete(*st.pager, t.indexes[i].root, index_key(values, 5));
                 ASSERT_TRUE(gone && *gone);
                 auto root = btree_insert(*st.pager, t.indexes[i].root, index_key(values, 1000000), {});
                 ASSERT_TRUE(root);
                 ASSERT_EQ(*root, t.indexes[i].root);
             }
         },
         1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir{"damaged"};
        const std::string path = dir.path() + "/d.db";
        write_table(path);
        {
            auto db = open_plain(path);
            ASSERT_TRUE(db);
            EXPECT_EQ(plain_read(*db, kIndexReads[0]), fmt::format("5|5|row 005 {}", std::string(60, 'x')));
        }
        damage_file(path, c.damage);
        const std::string damaged = file_bytes(path);
        auto expect_each_fails = [&](const std::function<std::string(const IndexRead&)>& run) {
            for (const IndexRead& read : kIndexReads) {
                SCOPED_TRACE(read.sql);
                EXPECT_EQ(run(read), fmt::format("failed: Storage error: index '{}' of table 't' names row {} that "
                                                 "the table does not hold",
                                                 read.index, c.named));
            }
        };
        {
            auto plain = open_plain(path);
            ASSERT_TRUE(plain);
            expect_each_fails([&](const IndexRead& read) { return plain_read(*plain, read); });
        }
        {
            Shared shared(open_shared_handle(path.c_str()));
            ASSERT_TRUE(shared);
            expect_each_fails([&](const IndexRead& read) { return shared_read(*shared, read); });
        }
        EXPECT_TRUE(file_bytes(path) == damaged) << "a read changed the file";
    }
}

// A catalog that names a table's own row tree as one of its index roots would let DROP INDEX
// free the table's pages: the open refuses it on both handle kinds, before anything is freed.
TEST(DamagedFile, IndexRootedAtItsTablesRowTreeIsRefusedAtOpen) {
    TempDir dir{"damaged"};
    const std::string path = dir.path() + "/d.db";
    write_table(path);
    std::uint64_t root = 0;
    damage_file(path, [&](PagedStorage& st) {
        CatalogEntry& t = st.catalog.at("t");
        root = t.root;
        t.indexes[0].root = root;
        ASSERT_TRUE(write_catalog_entry(st, "t", t));
    });
    const std::string damaged = file_bytes(path);
    EXPECT_FALSE(Shared(open_shared_handle(path.c_str())));
    auto db = Database::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(),
              Error::storage(fmt::format("corrupt catalog: table 't' and index 'ia' of table 't' share root page {}", root)));
    EXPECT_TRUE(file_bytes(path) == damaged) << "a refused open changed the file";
}

}  // namespace
}  // namespace quorlix
