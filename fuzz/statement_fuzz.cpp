// A short script of SQL statements run on a fresh database file through the handle behind the
// C interface (statements with the auto-save rule), then a clean close, a reopen and a fixed
// consistency check: the reopen always succeeds, and every table reads back with exactly the
// rows it had before the close. No statement may crash, trip a sanitizer or run unbounded.
//
// Input: statements separated by newline bytes; at most 16 statements of at most 600 bytes are
// run (the rest is ignored), so the work per input stays bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/database.h"
#include "ffi/handle.h"
#include "fuzz_scratch.h"

using namespace quorlix;

namespace {

constexpr std::size_t MAX_STATEMENTS = 16;
constexpr std::size_t MAX_STATEMENT_BYTES = 600;

const std::string& scratch_dir() {
    static const fuzz::ScratchDir dir(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp", "statement_fuzz");
    return dir.path();
}

// Every table's rows as sorted cell texts, by table name; a table that cannot be read is a
// finding.
std::map<std::string, std::vector<std::string>> snapshot(DbHandle& handle) {
    std::map<std::string, std::vector<std::string>> out;
    auto storage = handle.db.storage_mut();
    if (!storage) std::abort();
    std::vector<std::string> names;
    for (const auto& [name, entry] : (*storage)->catalog) names.push_back(name);
    for (const auto& name : names) {
        const std::string sql = "SELECT * FROM " + name;
        auto r = handle_query(handle, sql.c_str());
        if (!r) std::abort();
        std::vector<std::string> rows;
        for (std::int32_t i = 0; i < r->row_count(); ++i) {
            std::string row;
            for (std::int32_t c = 0; c < r->column_count(); ++c) {
                row += r->value(i, c);
                row += '\x1f';
            }
            rows.push_back(std::move(row));
        }
        std::sort(rows.begin(), rows.end());
        out[name] = std::move(rows);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_dir() + "/db";
    std::error_code ignored;
    for (const char* suffix : {"", ".pwal", ".lock", ".bak", "2"}) std::filesystem::remove(path + suffix, ignored);

    std::vector<std::string> statements;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && statements.size() < MAX_STATEMENTS) {
        const std::size_t nl = rest.find('\n');
        std::string_view one = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (one.size() > MAX_STATEMENT_BYTES) one = one.substr(0, MAX_STATEMENT_BYTES);
        statements.emplace_back(one);  // a zero byte ends the text, as at the C boundary
    }

    std::map<std::string, std::vector<std::string>> before;
    {
        auto db = Database::open(path);
        if (!db) std::abort();
        DbHandle handle(std::move(*db));
        for (const auto& sql : statements) {
            if (auto r = handle_query(handle, sql.c_str()); !r && !handle.last_error) std::abort();
        }
        if (handle.db.txn_snapshots) handle_exec(handle, "ROLLBACK");
        if (handle_save(handle) != 0) std::abort();
        before = snapshot(handle);
    }
    auto db = Database::open(path);
    if (!db) std::abort();
    DbHandle handle(std::move(*db));
    if (snapshot(handle) != before) std::abort();
    return 0;
}
