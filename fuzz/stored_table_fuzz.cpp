// A page file holding one indexed table, with arbitrary bytes flipped in its tree pages (their
// checksums made to match again), driven through every stored-table operation: scans, index
// ranges, fetches, unique checks, appends, row changes, rewrites and drops. Every outcome must
// be a value or an error, never a crash, hang or runaway allocation.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/bulk_writes.h"
#include "engine/database.h"
#include "fuzz_scratch.h"
#include "engine/row_changes.h"
#include "engine/storage_ddl.h"
#include "engine/stored_rows.h"
#include "engine/stored_scan.h"

using namespace quorlix;

namespace {

// The directory is made on the first call and shared by every later input in this process, so
// base_file and the fuzz entry use fixed names inside it.
const std::string& scratch_dir() {
    static const fuzz::ScratchDir dir("/tmp", "stored_fuzz");
    return dir.path();
}

// Column a repeats every 37 rows, which suits the non-unique index ia, while b differs for each i,
// as the unique index ub needs. Rows 0, 50, 100 and so on carry 3000 bytes in d and the others 20,
// so the tree holds both long and short values.
Row row_of(std::int64_t i) {
    return {Value::integer(i % 37), Value::text("k" + std::to_string(i)), Value::real(static_cast<double>(i) / 3),
            Value::text(std::string(i % 50 == 0 ? 3000 : 20, 'x'))};
}

// The bytes of a checkpointed page file with the table, built once.
const std::vector<std::uint8_t>& base_file() {
    static const std::vector<std::uint8_t> bytes = [] {
        const std::string path = scratch_dir() + "/base";
        {
            // The inner block closes the database before the file is read back below.
            auto db = Database::create_paged(path);
            if (!db) std::abort();
            PagedStorage& st = *db->storage;
            std::vector<Column> cols;
            for (auto [name, kind] : {std::pair{"a", DataType::Kind::Int}, std::pair{"b", DataType::Kind::Text},
                                      std::pair{"c", DataType::Kind::Float}, std::pair{"d", DataType::Kind::Text}})
                cols.push_back(Column{std::string(name), DataType::of(kind), std::nullopt, std::nullopt, true});
            if (!create_table_storage(st, "t", std::move(cols))) std::abort();
            if (!create_index_storage(st, "t", "ia", {"a"}, false)) std::abort();
            if (!create_index_storage(st, "t", "ub", {"b"}, true)) std::abort();
            std::vector<Row> rows;
            for (std::int64_t i = 0; i < 300; ++i) rows.push_back(row_of(i));
            if (!append_stored_rows(st, "t", rows)) std::abort();
            // Closing checkpoints too but cannot report a failure. Only the page file is copied,
            // so rows still waiting in the log would be missing from it.
            if (!st.pager->checkpoint()) std::abort();
        }
        std::ifstream in(path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh copy for each input, so damage from one run never carries into the next.
    std::vector<std::uint8_t> file = base_file();
    const std::size_t pages = file.size() / PAGE_SIZE;
    // Two pages or fewer would make the divisor pages - 2 below zero or wrap it around.
    if (pages < 3) std::abort();
    // Each 4 input bytes flip one byte: page (past the header and the catalog), offset, mask.
    for (std::size_t i = 0; i + 4 <= size && i < 4 * 64; i += 4) {
        // With 10 pages, an input byte of 13 picks page 2 + 13 % 8 = 7.
        const std::size_t page = 2 + data[i] % (pages - 2);
        // The range stops four bytes short of the page end, where the checksum is written
        // afterwards.
        const std::size_t offset = (data[i + 1] | (data[i + 2] << 8)) % (PAGE_SIZE - 4);
        // A zero mask would change nothing, so it counts as 1.
        file[page * PAGE_SIZE + offset] ^= data[i + 3] == 0 ? 1 : data[i + 3];
    }
    for (std::size_t p = 0; p < pages; ++p) {
        std::span<std::uint8_t, PAGE_SIZE> img(file.data() + p * PAGE_SIZE, PAGE_SIZE);
        const std::uint32_t sum = page_checksum(img);
        std::memcpy(img.data() + PAGE_SIZE - 4, &sum, 4);
    }

    const std::string path = scratch_dir() + "/db";
    std::filesystem::remove(path);
    // A log left by the previous input belongs to other page contents and must not meet the new
    // file.
    std::filesystem::remove(wal_path(path));
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    auto db = Database::open_paged(path);
    if (!db) return 0;
    PagedStorage& st = *db->storage;
    if (!st.catalog.contains("t")) return 0;

    std::vector<Row> rows;
    std::vector<std::int64_t> ids;
    if (auto cursor = open_table_cursor(st, "t")) {
        Value key;
        Row row;
        for (;;) {
            auto more = next_table_row_into(*cursor, key, row);
            if (!more || !*more) break;
            // A damaged tree can return keys of another kind, repeated or out of order. Only
            // strictly rising integers are kept: keys 5, 3, 9 give ids 5 and 9, with rows staying
            // parallel to ids.
            if (key.kind() == Value::Kind::Int && (ids.empty() || key.as_int() > ids.back())) {
                ids.push_back(key.as_int());
                rows.push_back(row);
            }
        }
    }
    (void)scan_stored_index(st, "t", "a", Bound::included(Value::integer(3)), Bound::excluded(Value::integer(30)));
    (void)scan_stored_index(st, "t", "b", Bound::unbounded(), Bound::unbounded());
    // Id 150 becomes row_of(1150), whose d is 3000 bytes because 1150 % 50 is 0; the other three
    // get 20 bytes. Their b texts, from k1001 on, match no base row.
    for (std::int64_t id : {1, 2, 150, 299})
        if (auto got = fetch_row(st, "t", Value::integer(id)); got && *got)
            (void)update_stored_row(st, "t", id, **got, row_of(id + 1000));
    std::vector<RowChange> changes;
    if (!rows.empty()) {
        changes.push_back({RowChange::Deleted{rows.front(), ids.front()}});
        // Base row 7 also has the text k7, so the unique index ub has a duplicate to judge. With a
        // single row read, both changes name the same id.
        changes.push_back({RowChange::Updated{rows.back(), row_of(7), ids.back()}});
    }
    (void)apply_row_changes(st, "t", changes, rows, ids);
    std::vector<Row> more_rows;
    // Seventy rows exceed the 64 from which an append tries to build and graft a tree; the two-row
    // append after it goes row by row and repeats b values for the unique index.
    for (std::int64_t i = 0; i < 70; ++i) more_rows.push_back(row_of(5000 + i));
    (void)append_stored_rows(st, "t", more_rows);
    (void)append_stored_rows(st, "t", std::span<const Row>(more_rows.data(), 2));
    (void)create_index_storage(st, "t", "ic", {"c"}, true);
    (void)drop_index_storage(st, "t", "ia");
    (void)rewrite_table_rows(st, "t", std::span<const Row>(more_rows.data(), 10));
    (void)drop_table_storage(st, "t");
    return 0;
}
