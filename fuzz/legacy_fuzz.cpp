// Feeds arbitrary bytes to the older-format readers. The first byte picks the reader:
//   0: a whole file (snapshot of any version, or JSON);
//   1: a version-3 snapshot whose length and digest are set right first, so the directory
//      and the page chains are reached;
//   2: a snapshot followed by an append log, split at the offset in the next two bytes;
//   3: one table record.
// Whatever decodes must encode again into a record that decodes to the same tables.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/legacy.h"

using namespace quorlix;

namespace {

void same_or_abort(const Table& a, const Table& b) {
    if (a.name != b.name || a.columns.size() != b.columns.size() || a.rows.size() != b.rows.size()) std::abort();
    for (std::size_t i = 0; i < a.columns.size(); ++i) {
        const Column& x = a.columns[i];
        const Column& y = b.columns[i];
        if (x.name != y.name || !(x.data_type == y.data_type) || x.nullable != y.nullable || x.salt != y.salt ||
            x.default_.has_value() != y.default_.has_value())
            std::abort();
    }
    for (std::size_t r = 0; r < a.rows.size(); ++r) {
        if (a.rows[r].size() != b.rows[r].size()) std::abort();
        for (std::size_t i = 0; i < a.rows[r].size(); ++i)
            if (a.rows[r][i].kind() != b.rows[r][i].kind() || a.rows[r][i].cmp(b.rows[r][i]) != 0) std::abort();
    }
}

void round_trip(const Database& db) {
    for (const auto& [name, table] : db.tables) {
        Bytes rec;
        if (!encode_legacy_table(table, rec)) continue;  // a text or count the format cannot hold
        ByteCursor cur{rec, 0};
        auto back = decode_legacy_table(cur);
        if (!back || cur.pos != rec.size()) std::abort();
        same_or_abort(table, *back);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 4;
    ByteView rest(data + 1, size - 1);
    switch (mode) {
        case 0: {
            auto db = read_legacy_database(rest);
            if (db) round_trip(*db);
            break;
        }
        case 1: {
            Bytes file(rest.begin(), rest.end());
            if (file.size() < 4096) file.resize(4096, 0);
            file.resize(file.size() / 4096 * 4096);
            std::memcpy(file.data(), "DVKD\x03\x00\x00\x10\x00\x00", 10);
            const std::uint64_t len = file.size();
            for (int i = 0; i < 8; ++i) file[14 + i] = static_cast<std::uint8_t>(len >> (8 * i));
            auto sum = snapshot_checksum(file);
            if (!sum) std::abort();
            std::memcpy(file.data() + 22, sum->data(), sum->size());
            auto db = read_legacy_database(file);
            if (db) round_trip(*db);
            break;
        }
        case 2: {
            if (rest.size() < 2) return 0;
            const std::size_t split = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
            ByteView snap = rest.subspan(2, split);
            ByteView log = rest.subspan(2 + split);
            auto db = read_legacy_database(snap);
            if (!db) return 0;
            replay_legacy_log(*db, log, snap);
            round_trip(*db);
            break;
        }
        default: {
            ByteCursor cur{rest, 0};
            auto t = decode_legacy_table(cur);
            if (!t) return 0;
            if (cur.pos > rest.size()) std::abort();
            Database db = Database::new_();
            db.tables.emplace(t->name, std::move(*t));
            round_trip(db);
            break;
        }
    }
    return 0;
}
