/*
 * Builds a paged database in a fresh temporary directory and compares what its page file holds
 * with what memory holds. Tables and indexes are made through the storage-level calls, and reads
 * of the stored side go through the pager to the trees themselves. Reopening commits and replaces
 * the Database, so a table has to be loaded again before its rows can be looked at in memory. The
 * page walk takes its roots from the cached catalog; the read-failure loop and the agreement check
 * both combine that walk with a reopen.
 */
#include "support/stored_db.h"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/bptree.h"
#include "value/keycodec.h"
#include "engine/bulk_writes.h"
#include "engine/storage_ddl.h"
#include "support/btree_check.h"
#include "support/fault_vfs.h"
#include "support/statements.h"

namespace quorlix::testing {

Column make_column(std::string name, DataType::Kind kind) {
    Column c;
    c.name = std::move(name);
    c.data_type = DataType::of(kind);
    return c;
}

StoredDb::StoredDb(std::shared_ptr<Vfs> v) : vfs(std::move(v)) {
    char tmpl[] = "/tmp/quorlix_stored_XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array. Failure aborts, because a constructor cannot use ASSERT and every accessor
    // dereferences db.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/db.dvkp";
    auto created = Database::create_paged(path, vfs);
    if (!created) {
        ADD_FAILURE() << created.error().display();
        std::abort();
    }
    db.emplace(std::move(*created));
}

StoredDb::~StoredDb() {
    // The database goes first, while its directory still exists. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void StoredDb::table(const std::string& name, const std::string& spec) {
    std::vector<Column> cols;
    std::size_t at = 0;
    while (at < spec.size()) {
        std::size_t comma = spec.find(',', at);
        // The last item has no comma and runs to the end. For "a:int,b:text" the first comma is at
        // 5 and the next item starts at 6; then comma becomes 12, at becomes 13 and the loop ends.
        if (comma == std::string::npos) comma = spec.size();
        std::string item = spec.substr(at, comma - at);
        std::size_t colon = item.find(':');
        std::string type = item.substr(colon + 1);
        DataType::Kind k = type == "int"     ? DataType::Kind::Int
                           : type == "text"  ? DataType::Kind::Text
                           : type == "float" ? DataType::Kind::Float
                                             : DataType::Kind::Bool;
        cols.push_back(make_column(item.substr(0, colon), k));
        at = comma + 1;
    }
    auto r = create_table_storage(st(), name, std::move(cols));
    ASSERT_TRUE(r) << r.error().display();
}

void StoredDb::index(const std::string& table, const std::string& name, std::vector<std::string> columns, bool unique) {
    auto r = create_index_storage(st(), table, name, columns, unique);
    ASSERT_TRUE(r) << r.error().display();
}

void StoredDb::open() {
    auto opened = Database::open_paged(path, vfs);
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
}

void StoredDb::reopen() {
    auto c = pager().commit();
    ASSERT_TRUE(c) << c.error().display();
    // The old Database is dropped before the file is opened, so the new one starts from what was
    // committed and the two do not overlap.
    db.reset();
    open();
}

CatalogEntry StoredDb::stored_entry(const std::string& table) {
    Bytes key;
    encode_key_str(key_tag::Text, table, key);
    auto got = btree_get(pager(), pager().catalog_root(), key);
    // ASSERT needs a void function, so a missing record is reported with EXPECT and the caller
    // goes on with an empty entry.
    EXPECT_TRUE(got && *got) << "no catalog record for " << table;
    if (!got || !*got) return {};
    auto entry = decode_catalog_entry(table, std::string_view(reinterpret_cast<const char*>((*got)->data()), (*got)->size()));
    EXPECT_TRUE(entry) << entry.error().display();
    return entry ? *entry : CatalogEntry{};
}

std::string StoredDb::check(bool allow_leaks) {
    std::vector<std::uint64_t> roots;
    for (const auto& [name, e] : st().catalog) {
        roots.push_back(e.root);
        for (const auto& ix : e.indexes) roots.push_back(ix.root);
    }
    std::string fault = check_pages(pager(), roots);
    // The leak check runs last, once every tree and the free list have been claimed.
    if (allow_leaks && fault.find("is neither in a tree nor free") != std::string::npos) return {};
    return fault;
}

void fail_each_read(const std::function<void(StoredDb&)>& setup, const std::function<Result<void>(StoredDb&)>& op,
                    const std::function<void(StoredDb&, bool)>& verify) {
    std::uint64_t failures = 0;
    for (std::uint64_t nth = 1; nth < 100000; ++nth) {
        SCOPED_TRACE(fmt::format("read {} fails", nth));
        // Each pass needs its own database, since the previous one was changed by op. The fault is
        // armed only after setup and the reopen, so nth counts reads from the start of op.
        auto vfs = std::make_shared<FaultVfs>();
        StoredDb db(vfs);
        setup(db);
        db.reopen();
        vfs->fail(FaultVfs::Op::Read, nth);
        auto result = op(db);
        // A fault still armed means op made fewer than nth reads. If op makes three reads, passes
        // 1 to 3 fire, pass 4 runs undisturbed and is verified too, and the loop ends with
        // failures at 3.
        const bool fired = !vfs->armed(FaultVfs::Op::Read);
        vfs->clear();
        if (fired) ++failures;
        db.reopen();
        // Leaked pages are accepted here, because an operation stopped half way may leave pages
        // that no tree names.
        EXPECT_EQ(db.check(true), "");
        verify(db, result.has_value());
        if (!fired) break;
    }
    EXPECT_GT(failures, 0u) << "the operation read nothing";
}

IndexKeys stored_index_keys(StoredDb& s, const std::string& table) {
    IndexKeys out;
    for (const IndexCatalogEntry& ix : s.st().catalog.at(table).indexes) {
        auto& keys = out.emplace_back(ix.name, std::vector<Bytes>{}).second;
        auto cursor = btree_seek(s.pager(), ix.root, std::nullopt);
        EXPECT_TRUE(cursor) << cursor.error().display();
        // An index whose cursor fails keeps its place with an empty key list, so the result still
        // lines up with the catalog.
        if (!cursor) continue;
        for (;;) {
            auto kv = cursor->next(s.pager());
            EXPECT_TRUE(kv) << kv.error().display();
            if (!kv || !*kv) break;
            keys.push_back(std::move((*kv)->first));
        }
    }
    return out;
}

IndexKeys sorted_index_keys(StoredDb& s, const std::string& table) {
    IndexKeys out;
    auto stored = stored_rows(*s.db, table);
    EXPECT_TRUE(stored) << stored.error().display();
    if (!stored) return out;
    std::vector<Row> rows;
    for (const auto& [id, row] : *stored) rows.push_back(row);
    IndexKeyArena arena;
    for (const IndexCatalogEntry& ix : s.st().catalog.at(table).indexes) {
        arena.clear();
        // Keys are built from the stored rows, not from memory, and carry the row id, so rows with
        // equal column values still give different keys.
        for (std::size_t i = 0; i < rows.size(); ++i) arena.add(rows[i], ix.positions, (*stored)[i].first, i);
        arena.sort();
        auto& keys = out.emplace_back(ix.name, std::vector<Bytes>{}).second;
        for (const auto& e : arena.entries()) arena.key(e, keys.emplace_back());
    }
    return out;
}

void expect_agrees(StoredDb& s, const std::string& table, Reopened keeps) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(s.db->tables.contains(table));
    // A copy, because reopen destroys the Database that a reference would point into.
    const Table mem = s.db->tables.at(table);
    auto stored = stored_rows(*s.db, table);
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_EQ(stored->size(), mem.rows.size());
    for (std::size_t i = 0; i < mem.rows.size(); ++i) {
        EXPECT_EQ((*stored)[i].first, mem.rowids[i]) << i;
        EXPECT_EQ((*stored)[i].second, mem.rows[i]) << i;
    }
    EXPECT_EQ(s.check(), "");
    s.reopen();
    ASSERT_TRUE(s.db->ensure_table_loaded(table));
    EXPECT_EQ(s.db->tables.at(table).rows, mem.rows);
    if (keeps == Reopened::RowsAndIds) {
        EXPECT_EQ(s.db->tables.at(table).rowids, mem.rowids);
    }
}

}  // namespace quorlix::testing
