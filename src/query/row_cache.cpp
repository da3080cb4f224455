#include "query/row_cache.h"

#include <fmt/format.h>

namespace quorlix {

namespace {

Result<PagedStorage*> storage_holding(Database& db, std::string_view table) {
    auto storage = db.storage_mut();
    if (!storage) return fail(std::move(storage.error()));
    if (!(*storage)->catalog.contains(table)) {
        return fail(Error::execution(fmt::format("table '{}' not found", table)));
    }
    return *storage;
}

}  // namespace

Result<TableCursor> open_stored_rows(Database& db, std::string_view table) {
    auto storage = storage_holding(db, table);
    if (!storage) return fail(std::move(storage.error()));
    return open_table_cursor(**storage, table);
}

Result<TableWalk> open_stored_walk(Database& db, std::string_view table) {
    auto storage = storage_holding(db, table);
    if (!storage) return fail(std::move(storage.error()));
    return open_table_walk(**storage, table);
}

Result<SharedRows> materialize_table(Database& db, std::string_view table) {
    const auto loaded = db.tables.find(table);
    if (auto cached = db.row_cache.find(table); cached != db.row_cache.end()) {
        // Only a loaded table can go stale without the cache being cleared, and only its row
        // count is checked: every write statement clears the cache anyway.
        if (loaded == db.tables.end() || loaded->second.rows.size() == cached->second->size()) return cached->second;
    }
    if (loaded != db.tables.end()) {
        SharedRows rows = std::make_shared<const std::vector<Row>>(loaded->second.rows);
        db.row_cache.insert_or_assign(std::string(table), rows);
        return rows;
    }

    auto cursor = open_stored_rows(db, table);
    if (!cursor) return fail(std::move(cursor.error()));
    // Nothing reaches the cache until the whole tree has been read.
    std::vector<Row> rows;
    Value key;
    Row row;
    for (;;) {
        auto more = next_table_row_into(*cursor, key, row);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        rows.push_back(std::move(row));
    }
    SharedRows shared = std::make_shared<const std::vector<Row>>(std::move(rows));
    db.row_cache.insert_or_assign(std::string(table), shared);
    return shared;
}

SharedRows loaded_rows_in_place(const Database& db, std::string_view table) {
    const auto it = db.tables.find(table);
    return it == db.tables.end() ? SharedRows{} : SharedRows(SharedRows{}, &it->second.rows);
}

Result<SharedRows> read_whole_table(Database& db, std::string_view table) {
    // A copy of a large loaded table costs more than a join over it.
    if (SharedRows in_place = loaded_rows_in_place(db, table)) return in_place;
    return materialize_table(db, table);
}

}  // namespace quorlix
