/*
 * Reads older database formats into an in-memory Database and writes the newest of them, the
 * checksummed page snapshot. read_legacy_database picks a reader from the leading bytes: a flat
 * record list, chained pages, or a JSON document parsed as a stream of events. The binary readers
 * and the log replay share decode_legacy_table, whose byte layout encode_legacy_table must mirror
 * exactly. replay_legacy_log applies logged changes on top of a snapshot that has already been
 * read, and write_legacy_snapshot then folds the result into a new file and removes the log. Row
 * counts of tables without columns are capped on all of these paths.
 */
#include "engine/legacy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/catalog.h"

namespace quorlix {

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Little-endian fields

Error eof() { return Error::storage("unexpected end of file"); }

// Starts at the highest byte and shifts down to the lowest, so the bytes 34 12 give 0x1234
// whatever the host's byte order or the alignment of `p`. The caller must have checked that
// sizeof(T) bytes are there.
template <class T>
T load(const std::uint8_t* p) noexcept {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

// The inverse of load: byte i receives bits 8*i and up, so a 16-bit 0x1234 is stored as 34 12.
template <class T>
void store(std::uint8_t* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The offset is taken before the resize because growing may move the buffer; a pointer into `out`
// held across this call would dangle.
template <class T>
void put(Bytes& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    store<T>(out.data() + at, v);
}

// A failed read leaves the cursor where it was, and the length test comes first because load
// checks nothing itself.
template <class T>
Result<T> read(ByteCursor& cur) {
    if (cur.remaining() < sizeof(T)) return fail(eof());
    T v = load<T>(cur.bytes.data() + cur.pos);
    cur.pos += sizeof(T);
    return v;
}

Result<std::uint8_t> read_byte(ByteCursor& cur) { return read<std::uint8_t>(cur); }

bool starts_with(ByteView bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// ---------------------------------------------------------------------------
// Table records

// A table with no columns spends no bytes on a row, so nothing in a record bounds its row
// count. Every reader and the writer hold such a table to this many (empty) rows, so that
// whatever is read can be written again.
constexpr std::uint64_t MAX_EMPTY_ROWS = std::uint64_t{1} << 20;

// A table with columns passes at any count here, since read_rows then runs out of bytes before a
// false count can cost much memory.
Result<void> check_row_count(std::uint64_t rows, std::size_t columns) {
    if (columns == 0 && rows > MAX_EMPTY_ROWS)
        return fail(Error::storage(fmt::format("row count {} of a table without columns exceeds {}", rows, MAX_EMPTY_ROWS)));
    return {};
}

// The limit above holds for all tables without columns together: per table alone, a few
// bytes of record per table (or per log record) would still buy megabytes of empty rows.
struct EmptyRowBudget {
    // Stays at or below MAX_EMPTY_ROWS, which keeps the subtraction in take from wrapping around.
    std::uint64_t used = 0;

    // Compares against what is left instead of adding first, so a huge `rows` cannot overflow the
    // sum. With 1,000,000 rows used of 1,048,576, a table of 48,576 empty rows still fits and one
    // of 48,577 is refused with the budget unchanged.
    Result<void> take(std::uint64_t rows, std::size_t columns) {
        if (columns != 0) return {};
        if (rows > MAX_EMPTY_ROWS - used)
            return fail(Error::storage(
                fmt::format("tables without columns hold more than {} rows together", MAX_EMPTY_ROWS)));
        used += rows;
        return {};
    }
    // Called when a logged table replaces an earlier one, whose rows no longer count. The min
    // keeps `used` from wrapping below zero.
    void give_back(std::uint64_t rows, std::size_t columns) noexcept {
        if (columns == 0) used -= std::min(rows, used);
    }
};

// `rows` rows of `columns` values each, appended to `out`. The reservation never exceeds what
// the remaining bytes can hold, since every value takes at least one byte.
Result<void> read_rows(ByteCursor& cur, std::uint64_t rows, std::size_t columns, std::vector<Row>& out) {
    if (auto r = check_row_count(rows, columns); !r) return r;
    // With 100 bytes left and 3 columns at most 33 rows can follow, so a stored count of four
    // billion reserves room for 33. The division is skipped for zero columns, where
    // check_row_count has already bounded the count.
    const std::uint64_t fit = columns == 0 ? rows : cur.remaining() / columns;
    out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(rows, fit)));
    for (std::uint64_t i = 0; i < rows; ++i) {
        Row row;
        row.reserve(columns);
        for (std::size_t c = 0; c < columns; ++c) {
            // A false row count ends here, at the first value that cannot be decoded. Rows
            // finished before that stay in `out`, so a caller that must not keep half a result
            // passes a vector of its own.
            auto v = decode_row_value(cur);
            if (!v) return fail(std::move(v.error()));
            row.push_back(std::move(*v));
        }
        out.push_back(std::move(row));
    }
    return {};
}

// Fields come in a fixed order: name, type tag, a length for Str only, nullable flag, default tag
// with an optional value, salt tag with an optional text. Nothing marks where a column ends, so a
// field read wrongly shifts everything after it. Any change here needs the same change in
// encode_legacy_table.
Result<Column> decode_column(ByteCursor& cur) {
    Column col;
    auto name = read_len_prefixed_str(cur);
    if (!name) return fail(std::move(name.error()));
    col.name = std::move(*name);

    auto type = read_byte(cur);
    if (!type) return fail(std::move(type.error()));
    // The tag is cast straight to DataType::Kind, so the range test must come before the cast. It
    // also ties the stored format to the numeric values of the enumerators.
    if (*type > 7) return fail(Error::storage(fmt::format("invalid data type tag: {}", *type)));
    col.data_type = DataType::of(static_cast<DataType::Kind>(*type));
    if (col.data_type.kind == DataType::Kind::Str) {
        auto len = read<std::uint16_t>(cur);
        if (!len) return fail(std::move(len.error()));
        col.data_type.max_len = *len;
    }

    auto nullable = read_byte(cur);
    if (!nullable) return fail(std::move(nullable.error()));
    col.nullable = *nullable != 0;

    auto def = read_byte(cur);
    if (!def) return fail(std::move(def.error()));
    // Tag 0 leaves the default absent, 1 means the current day and 2 is followed by a literal
    // encoded like a row value. Other tags are refused because the length of what follows them is
    // unknown.
    switch (*def) {
        case 0: break;
        case 1: col.default_ = ColumnDefault::today(); break;
        case 2: {
            auto v = decode_row_value(cur);
            if (!v) return fail(std::move(v.error()));
            col.default_ = ColumnDefault::literal(std::move(*v));
            break;
        }
        default: return fail(Error::storage(fmt::format("invalid default tag: {}", *def)));
    }

    auto salt = read_byte(cur);
    if (!salt) return fail(std::move(salt.error()));
    if (*salt > 1) return fail(Error::storage(fmt::format("invalid salt tag: {}", *salt)));
    if (*salt == 1) {
        auto text = read_len_prefixed_str(cur);
        if (!text) return fail(std::move(text.error()));
        col.salt = std::move(*text);
    }
    return col;
}

// Lengths are stored in 32 bits. A longer text would have its length cut by the cast while all its
// bytes were written, and the reader would then lose its place.
Result<void> put_text(Bytes& out, std::string_view text, std::string_view what) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(Error::storage(fmt::format("{} of {} bytes is too long for a snapshot", what, text.size())));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return {};
}

// Checks the text length before encoding, so that an oversized value becomes an error for the
// caller and adds nothing to `out`.
Result<void> put_value(Bytes& out, const Value& v) {
    if (v.has_text() && v.as_text().size() > std::numeric_limits<std::uint32_t>::max())
        return fail(Error::storage(fmt::format("text of {} bytes is too long for a snapshot", v.as_text().size())));
    encode_row_value(v, out);
    return {};
}

// ---------------------------------------------------------------------------
// Snapshot files

Result<Database> read_v1(ByteView bytes) {
    // Four bytes of magic, two of version and four of table count make 10. This test is what
    // allows the count below to be dereferenced without checking the result.
    if (bytes.size() < 10) return fail(eof());
    Database db = Database::new_();
    ByteCursor cur{bytes, 6};
    const auto count = *read<std::uint32_t>(cur);
    // Each record takes bytes, so a count larger than the file fails at its end.
    EmptyRowBudget budget;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto table = decode_legacy_table(cur);
        if (!table) return fail(std::move(table.error()));
        if (auto r = budget.take(table->rows.size(), table->columns.size()); !r) return fail(std::move(r.error()));
        std::string name = table->name;
        // A table name that occurs twice keeps the later record. The name is copied first because
        // the table that holds it is moved in the same call.
        db.tables.insert_or_assign(std::move(name), std::move(*table));
    }
    return db;
}

// Page 0 holds the header and the table directory; the other pages hold a 4-byte number of the
// next page, then payload. Both versions share the fields up to byte 14. Version 2 puts the table
// count there, while version 3 first adds the file length at 14 and a 32-byte checksum at 22,
// which moves the count to 54.
Result<Database> read_paged(ByteView bytes, std::uint16_t version) {
    if (bytes.size() < LEGACY_PAGE_SIZE) return fail(Error::storage("file too small for paged format"));
    const auto page_size = load<std::uint32_t>(bytes.data() + 6);
    if (page_size != LEGACY_PAGE_SIZE) return fail(Error::storage(fmt::format("unsupported page size: {}", page_size)));
    // Widened to 64 bits so that the multiplication by the page size below cannot overflow.
    const std::uint64_t page_count = load<std::uint32_t>(bytes.data() + 10);
    if (bytes.size() < page_count * LEGACY_PAGE_SIZE)
        return fail(Error::storage("file truncated: fewer bytes than page count"));
    std::size_t dir_at = 14;
    if (version == 3) {
        // The stored length must match exactly, so a version 3 file with extra bytes at its end is
        // refused as well. Version 2 only requires that the counted pages are present.
        const auto stored_len = load<std::uint64_t>(bytes.data() + 14);
        if (stored_len != bytes.size())
            return fail(Error::storage(
                fmt::format("file length mismatch: header says {}, got {}", stored_len, bytes.size())));
        // The checksum is compared before the directory is read, so damage in a version 3 file is
        // reported as such and not as some odd decoding error.
        auto digest = snapshot_checksum(bytes);
        if (!digest) return fail(std::move(digest.error()));
        if (std::memcmp(digest->data(), bytes.data() + 22, digest->size()) != 0)
            return fail(Error::storage("checksum mismatch: file is corrupt"));
        dir_at = 54;
    }

    Database db = Database::new_();
    // The cursor sees only the first page, so a directory with a false count or name length fails
    // at the page end and does not read table data as entries.
    ByteCursor dir{bytes.first(LEGACY_PAGE_SIZE), dir_at};
    auto count = read<std::uint16_t>(dir);
    if (!count) return fail(std::move(count.error()));

    // Chains are checked against the pages really in the file, which may be more than the header
    // counts. A partial page at the end is not included.
    const std::uint64_t file_pages = bytes.size() / LEGACY_PAGE_SIZE;
    // Which record last passed through each page: a chain that comes back to a page loops.
    std::vector<std::uint32_t> seen;
    // One buffer serves all tables; clearing it keeps its capacity from one table to the next.
    Bytes record;
    EmptyRowBudget budget;
    // Counting starts at 1 because 0 in `seen` means that no chain has touched the page. Using the
    // entry number as the mark avoids clearing the vector for each table.
    for (std::uint32_t entry = 1; entry <= *count; ++entry) {
        auto name = read_len_prefixed_str(dir);
        if (!name) return fail(std::move(name.error()));
        auto first = read<std::uint32_t>(dir);
        if (!first) return fail(std::move(first.error()));
        auto len = read<std::uint32_t>(dir);
        if (!len) return fail(std::move(len.error()));

        record.clear();
        // A zero first page or length leaves the record empty, and decode_legacy_table then fails
        // for lack of bytes.
        if (*first != 0 && *len != 0) {
            if (seen.empty()) seen.assign(file_pages, 0);
            // The stored length is only a claim, so the reservation is capped at the payload the
            // whole file could hold.
            record.reserve(std::min<std::uint64_t>(*len, file_pages * LEGACY_PAYLOAD));
            std::uint64_t page = *first;
            std::uint64_t wanted = *len;
            // Follows the chain until the stated length is gathered. A record of 5000 bytes takes
            // 4092 from its first page and 908 from the second, after which `wanted` is 0 and the
            // second page's link is not followed.
            while (wanted > 0) {
                if (page >= file_pages) return fail(Error::storage(fmt::format("page {} out of bounds", page)));
                if (seen[page] == entry)
                    return fail(Error::storage(fmt::format("page {} appears twice in the chain of table '{}'", page, *name)));
                seen[page] = entry;
                const std::uint8_t* p = bytes.data() + page * LEGACY_PAGE_SIZE;
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, LEGACY_PAYLOAD));
                record.insert(record.end(), p + 4, p + 4 + take);
                wanted -= take;
                page = load<std::uint32_t>(p);
                // Page 0 is the header, so link 0 can serve as the end of a chain. If it comes
                // early the record stays short, and decode_legacy_table decides whether the bytes
                // suffice.
                if (page == 0) break;
            }
        }
        ByteCursor rec{record, 0};
        auto table = decode_legacy_table(rec);
        if (!table) return fail(std::move(table.error()));
        if (auto r = budget.take(table->rows.size(), table->columns.size()); !r) return fail(std::move(r.error()));
        // The directory's name wins over the one inside the record, so the map key and the table's
        // own name agree.
        table->name = *name;
        db.tables.insert_or_assign(std::move(*name), std::move(*table));
    }
    return db;
}

// ---------------------------------------------------------------------------
// The JSON document

Error parse_failed(std::string_view why) { return Error::storage(fmt::format("parse failed: {}", why)); }

// Reads the document in one pass and turns each value into a `Value` as soon as it is read:
// the document is never held as a whole tree, only one column list, row id list or cell
// value at a time.
class DocumentReader final : public json::json_sax_t {
public:
    // Both arguments must outlive the reader: tables go into `db` as they are completed, and
    // `text` is needed to word a parse error.
    DocumentReader(Database& db, std::string_view text) : db_(db), text_(text) {}

    // Set by refuse. After a failure `db` may already hold the tables finished before it, so
    // read_json drops the database when this is set.
    std::optional<Error> error;

    // The parser's callbacks all lead into on(), and returning false from one of them stops the
    // parse.
    bool null() override { return on(Ev::Scalar, json(nullptr)); }
    bool boolean(bool v) override { return on(Ev::Scalar, json(v)); }
    bool number_integer(number_integer_t v) override { return on(Ev::Scalar, json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return on(Ev::Scalar, json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return on(Ev::Scalar, json(v)); }
    bool string(string_t& v) override { return on(Ev::Scalar, json(std::move(v))); }
    bool binary(binary_t&) override { return refuse("binary values are not JSON"); }
    bool start_object(std::size_t) override { return on(Ev::StartObject); }
    bool key(string_t& k) override { return on(Ev::Key, json(), &k); }
    bool end_object() override { return on(Ev::EndObject); }
    bool start_array(std::size_t) override { return on(Ev::StartArray); }
    bool end_array() override { return on(Ev::EndArray); }
    bool parse_error(std::size_t position, const std::string& last_read,
                     const nlohmann::detail::exception& ex) override {
        return refuse(json_failure_text(ex.what(), position, last_read, text_));
    }

private:
    enum class Ev { Scalar, StartObject, StartArray, EndObject, EndArray, Key };
    // The containers that are open now. Columns, row ids and cells do not appear here, since their
    // nesting is tracked by build_stack_.
    enum class In { Top, Tables, Table, Rows, Row };
    // What the next value is, when a member name or an element position decided it.
    enum class Next { None, Document, Skip, TablesObject, TableObject, RowsArray, Build };
    // Where a built subtree goes.
    enum class Sink { Name, Columns, Rowids, NextRowid, Cell };
    // Column lists, row ids and cell values are small trees; nothing nests deeper in them.
    static constexpr std::size_t MAX_BUILD_DEPTH = 64;

    // The flags record which members were seen, because JSON members may come in any order and may
    // repeat. They also tell a missing member from one that is present but empty.
    struct PendingTable {
        Table t;
        bool has_name = false, has_columns = false, has_rows = false, has_rowids = false, has_next = false;
    };

    // Keeps the first reason, so that a later event cannot replace it, and returns false so
    // callers can refuse and stop in one statement.
    bool refuse(std::string_view why) {
        if (!error) error = parse_failed(why);
        return false;
    }
    bool refuse_table(std::string_view why) { return refuse(fmt::format("table '{}': {}", table_.t.name, why)); }

    // Handles an event in three stages: inside a skipped subtree it only counts depth; otherwise a
    // pending `next_` decides what the value must be; failing that, the innermost open container
    // interprets it. The order matters, since a skipped subtree may contain keys such as "tables"
    // that must not be acted on.
    bool on(Ev ev, json scalar = json(), string_t* key = nullptr) {
        // For a skipped {"a":[1]} the depth goes 1, 2, 1, 0, and the event after the closing brace
        // is handled normally again.
        if (skip_depth_ > 0) {
            if (ev == Ev::StartObject || ev == Ev::StartArray) ++skip_depth_;
            if (ev == Ev::EndObject || ev == Ev::EndArray) --skip_depth_;
            return true;
        }
        // The expectation is cleared as it is taken, so it holds for one value only. Branches that
        // need it longer must set it again.
        const Next next = std::exchange(next_, Next::None);
        switch (next) {
            case Next::None: break;
            case Next::Skip:
                // A skipped scalar is finished with this one event; only a container needs the
                // depth counter.
                if (ev == Ev::StartObject || ev == Ev::StartArray) skip_depth_ = 1;
                return true;
            // Set again before the call because a subtree spans many events. The order cannot be
            // swapped: deliver clears `next_` when the subtree is complete, and setting it
            // afterwards would send the following event into a new subtree.
            case Next::Build: next_ = Next::Build; return build(ev, std::move(scalar), key);
            case Next::Document:
                if (ev != Ev::StartObject) return refuse("the document is not an object");
                stack_.push_back(In::Top);
                return true;
            case Next::TablesObject:
                if (ev != Ev::StartObject) return refuse("'tables' is not an object");
                stack_.push_back(In::Tables);
                return true;
            case Next::TableObject:
                if (ev != Ev::StartObject) return refuse(fmt::format("table '{}' is not an object", table_.t.name));
                stack_.push_back(In::Table);
                return true;
            case Next::RowsArray:
                if (ev != Ev::StartArray) return refuse_table("'rows' is not an array");
                stack_.push_back(In::Rows);
                return true;
        }
        if (stack_.empty()) return refuse("unexpected content after the document");
        switch (stack_.back()) {
            case In::Top:
                // Each key sets `next_`, so its value is taken by the switch above. Besides a key,
                // only the closing brace arrives here.
                if (ev == Ev::Key) {
                    if (*key != "tables") {
                        next_ = Next::Skip;
                    } else if (seen_tables_) {
                        return refuse("duplicate member 'tables'");
                    } else {
                        seen_tables_ = true;
                        next_ = Next::TablesObject;
                    }
                    return true;
                }
                stack_.pop_back();
                if (!seen_tables_) return refuse("missing field 'tables'");
                return true;
            case In::Tables:
                if (ev == Ev::Key) {
                    // finish_table has stored the previous table before the next key is read, so a
                    // lookup in the database is enough to find a repeated name.
                    if (db_.tables.contains(*key)) return refuse(fmt::format("duplicate member '{}'", *key));
                    table_ = PendingTable{};
                    table_.t.name = std::move(*key);
                    next_ = Next::TableObject;
                    return true;
                }
                stack_.pop_back();
                return true;
            case In::Table:
                if (ev == Ev::Key) return table_member(*key);
                stack_.pop_back();
                return finish_table();
            case In::Rows:
                if (ev == Ev::StartArray) {
                    stack_.push_back(In::Row);
                    row_.clear();
                    // "rows" may come before "columns", and then the width is not known yet. That
                    // is why row lengths are checked in finish_table and not as each row closes.
                    row_.reserve(table_.has_columns ? table_.t.columns.size() : 0);
                    return true;
                }
                if (ev == Ev::EndArray) {
                    stack_.pop_back();
                    return true;
                }
                return refuse_table(fmt::format("row {} is not an array", table_.t.rows.size()));
            case In::Row:
                if (ev == Ev::EndArray) {
                    stack_.pop_back();
                    table_.t.rows.push_back(std::move(row_));
                    // Gives the moved-from row a definite empty state before it is used again.
                    row_ = Row();
                    return true;
                }
                // Any event other than the closing bracket begins a cell. A scalar is delivered at
                // once, while an array or object keeps `next_` at Build until its last bracket.
                next_ = Next::Build;
                sink_ = Sink::Cell;
                return build(ev, std::move(scalar), key);
        }
        return refuse("unexpected JSON event");
    }

    // Notes the member as seen and sets both what must follow and where it goes. Unknown members
    // are skipped without an error, whereas a repeated known one is refused, since it would
    // otherwise overwrite or extend what the first one gave.
    bool table_member(const std::string& key) {
        auto claim = [&](bool& seen, Next next, Sink sink) {
            if (seen) return refuse_table(fmt::format("duplicate member '{}'", key));
            seen = true;
            next_ = next;
            sink_ = sink;
            return true;
        };
        if (key == "name") return claim(table_.has_name, Next::Build, Sink::Name);
        if (key == "columns") return claim(table_.has_columns, Next::Build, Sink::Columns);
        if (key == "rows") return claim(table_.has_rows, Next::RowsArray, Sink::Cell);
        if (key == "rowids") return claim(table_.has_rowids, Next::Build, Sink::Rowids);
        if (key == "next_rowid") return claim(table_.has_next, Next::Build, Sink::NextRowid);
        next_ = Next::Skip;
        return true;
    }

    // Adds the event to the subtree being built; hands the subtree on when it is complete.
    bool build(Ev ev, json scalar, string_t* key) {
        // An empty stack means a new subtree starts with this event. A scalar is a whole subtree
        // by itself and is delivered without touching the stack.
        if (build_stack_.empty()) {
            switch (ev) {
                case Ev::Scalar: built_ = std::move(scalar); return deliver();
                case Ev::StartObject: built_ = json::object(); break;
                case Ev::StartArray: built_ = json::array(); break;
                default: return refuse("unexpected JSON event");
            }
            build_stack_.push_back(&built_);
            return true;
        }
        json& top = *build_stack_.back();
        switch (ev) {
            case Ev::Key:
                // Without this test the second value would silently replace the first in the
                // object.
                if (top.contains(*key)) return refuse(fmt::format("duplicate member '{}'", *key));
                build_key_ = std::move(*key);
                return true;
            case Ev::Scalar: place(top, std::move(scalar)); return true;
            case Ev::StartObject:
            case Ev::StartArray:
                // Allows 64 open containers, the outermost included, and refuses the 65th.
                if (build_stack_.size() >= MAX_BUILD_DEPTH)
                    return refuse(fmt::format("JSON nested deeper than {} levels", MAX_BUILD_DEPTH));
                build_stack_.push_back(place(top, ev == Ev::StartObject ? json::object() : json::array()));
                return true;
            case Ev::EndObject:
            case Ev::EndArray:
                build_stack_.pop_back();
                // Closing the outermost container empties the stack, which is the sign that the
                // subtree is complete.
                return build_stack_.empty() ? deliver() : true;
        }
        return true;
    }

    // Children of an array never move while they are being built: only the last one is open.
    json* place(json& parent, json value) {
        // The returned address goes onto build_stack_ and has to stay valid until that child
        // closes.
        if (parent.is_object()) {
            json& slot = parent[build_key_];
            slot = std::move(value);
            return &slot;
        }
        parent.push_back(std::move(value));
        return &parent.back();
    }

    bool deliver() {
        // Ends the Build state, so that the next event goes to the container that is open in
        // `stack_`.
        next_ = Next::None;
        // Takes the tree out and leaves null behind. No pointer into `built_` may remain on
        // build_stack_ at this point; build has emptied it or not used it.
        json node = std::exchange(built_, json());
        Table& t = table_.t;
        switch (sink_) {
            case Sink::Name:
                // Only the type is checked. The table keeps the name of its member in 'tables',
                // whatever this string says.
                if (!node.is_string()) return refuse_table("'name' is not a string");
                return true;
            case Sink::Columns:
                if (!node.is_array()) return refuse_table("'columns' is not an array");
                if (auto cols = columns_from_json(node)) {
                    t.columns = std::move(*cols);
                    return true;
                } else {
                    return refuse_table(cols.error().message);
                }
            case Sink::Rowids:
                if (!node.is_array()) return refuse_table("'rowids' is not an array");
                t.rowids.reserve(node.size());
                for (const json& id : node) {
                    // The library counts unsigned numbers as integers too, so a value such as
                    // 9223372036854775808 passes the first test and would turn negative in the
                    // conversion below. The second test refuses it.
                    if (!id.is_number_integer() ||
                        (id.is_number_unsigned() &&
                         id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                        return refuse_table(fmt::format("row id {} is not a signed integer", id.dump()));
                    const auto v = id.get<std::int64_t>();
                    // Row ids ascend; lookups and the merge with stored rows rely on it.
                    if (!t.rowids.empty() && v <= t.rowids.back())
                        return refuse_table(fmt::format("row ids do not ascend at {}", v));
                    t.rowids.push_back(v);
                }
                return true;
            case Sink::NextRowid:
                // The parser reports integers without a minus sign as unsigned, so this refuses
                // negative numbers, fractions and other types.
                if (!node.is_number_unsigned()) return refuse_table("'next_rowid' is not an unsigned integer");
                // May be raised in finish_table: with row ids 1, 2, 9 and a stored value of 5 it
                // becomes 10.
                t.next_rowid = node.get<std::uint64_t>();
                return true;
            case Sink::Cell: {
                auto value = Value::from_json(node);
                if (!value)
                    return refuse_table(fmt::format("row {}: {}", t.rows.size(), value.error().message));
                // Cells are added in document order and matched to columns by position only.
                row_.push_back(std::move(*value));
                next_ = Next::None;
                return true;
            }
        }
        return true;
    }

    // Runs at the table's closing brace, the first moment when its members are all known whatever
    // their order. 'rowids' and 'next_rowid' may be absent. The table enters the database only
    // after every check has passed.
    bool finish_table() {
        Table& t = table_.t;
        if (!table_.has_name) return refuse_table("missing field 'name'");
        if (!table_.has_columns) return refuse_table("missing field 'columns'");
        if (!table_.has_rows) return refuse_table("missing field 'rows'");
        if (auto r = check_row_count(t.rows.size(), t.columns.size()); !r) return refuse_table(r.error().message);
        if (auto r = empty_rows_.take(t.rows.size(), t.columns.size()); !r) return refuse_table(r.error().message);
        for (std::size_t i = 0; i < t.rows.size(); ++i)
            if (t.rows[i].size() != t.columns.size())
                return refuse_table(
                    fmt::format("row {} has {} values, expected {}", i, t.rows[i].size(), t.columns.size()));
        // A next row id at or below an id in use would hand that id out a second time.
        if (t.rowids.size() == t.rows.size() && !t.rowids.empty() && t.rowids.back() >= 0 &&
            t.next_rowid <= static_cast<std::uint64_t>(t.rowids.back()))
            t.next_rowid = static_cast<std::uint64_t>(t.rowids.back()) + 1;
        // The key needs its own copy, because the table that owns the name is moved in the same
        // call.
        std::string name = t.name;
        db_.tables.emplace(std::move(name), std::move(t));
        return true;
    }

    Database& db_;
    std::string_view text_;
    // Open containers from the document inwards; empty before the document starts and again after
    // it ends.
    std::vector<In> stack_;
    // Starts at Document, so the first event must open an object.
    Next next_ = Next::Document;
    std::size_t skip_depth_ = 0;
    // Read only by deliver, so it matters only while a subtree is being built.
    Sink sink_ = Sink::Cell;
    json built_;
    // Open containers of the subtree, outermost first. These point into `built_` and its children
    // and own nothing.
    std::vector<json*> build_stack_;
    // The last member name read, waiting for its value. place uses it only when the parent is an
    // object.
    std::string build_key_;
    PendingTable table_;
    Row row_;
    bool seen_tables_ = false;
    EmptyRowBudget empty_rows_;
};

Result<Database> read_json(ByteView bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The encoding is checked over the whole text before parsing, so the reader and its messages
    // work on valid UTF-8 only.
    if (auto bad = utf8_error(text)) return fail(Error::storage(fmt::format("read failed: {}", *bad)));
    Database db = Database::new_();
    DocumentReader reader(db, text);
    try {
        // Either sign of failure is enough: the parser's false result or a reason noted by the
        // reader. The reader's reason is preferred because it names the table or member.
        if (!json::sax_parse(text.begin(), text.end(), &reader) || reader.error)
            return fail(reader.error ? std::move(*reader.error) : parse_failed("the document could not be read"));
    } catch (const json::exception& e) {
        // Catches what the library throws while values are being converted; problems in the syntax
        // arrive through parse_error instead.
        return fail(parse_failed(json_reason(e.what())));
    } catch (const std::bad_alloc&) {
        return fail(parse_failed("out of memory"));
    }
    return db;
}

// Strips the file layer's own lead ("write failed: ") so the caller's message carries the
// operating system's text once.
std::string os_text(const Error& e, std::string_view lead) {
    std::string_view m = e.message;
    if (m.starts_with(lead)) m.remove_prefix(lead.size());
    return std::string(m);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations

Result<Table> decode_legacy_table(ByteCursor& cur) {
    // Reads the name, columns and rows from the cursor and leaves it just past the last value,
    // which is how read_v1 finds the next table in a flat list. Records carry no row ids, so those
    // stay empty here.
    Table t;
    auto name = read_len_prefixed_str(cur);
    if (!name) return fail(std::move(name.error()));
    t.name = std::move(*name);
    auto ncols = read<std::uint16_t>(cur);
    if (!ncols) return fail(std::move(ncols.error()));
    // A column takes at least one byte, so a count of 65535 with 10 bytes left reserves only 10.
    t.columns.reserve(std::min<std::size_t>(*ncols, cur.remaining()));
    for (std::uint16_t i = 0; i < *ncols; ++i) {
        auto col = decode_column(cur);
        if (!col) return fail(std::move(col.error()));
        t.columns.push_back(std::move(*col));
    }
    auto nrows = read<std::uint32_t>(cur);
    if (!nrows) return fail(std::move(nrows.error()));
    if (auto r = read_rows(cur, *nrows, t.columns.size(), t.rows); !r) return fail(std::move(r.error()));
    return t;
}

// Appends one record to `out`. Every limit of the stored fields is tested, because a count cut to
// fit would still produce a record, only an unreadable one. On failure `out` may hold part of a
// record, so the caller must discard it.
Result<void> encode_legacy_table(const Table& table, Bytes& out) {
    if (table.columns.size() > std::numeric_limits<std::uint16_t>::max())
        return fail(Error::storage(fmt::format("table '{}' has {} columns, more than a snapshot holds",
                                               table.name, table.columns.size())));
    if (table.rows.size() > std::numeric_limits<std::uint32_t>::max() ||
        (table.columns.empty() && table.rows.size() > MAX_EMPTY_ROWS))
        return fail(Error::storage(fmt::format("table '{}' has {} rows, more than a snapshot holds",
                                               table.name, table.rows.size())));
    if (auto r = put_text(out, table.name, "table name"); !r) return r;
    put<std::uint16_t>(out, static_cast<std::uint16_t>(table.columns.size()));
    for (const Column& c : table.columns) {
        if (auto r = put_text(out, c.name, "column name"); !r) return r;
        out.push_back(static_cast<std::uint8_t>(c.data_type.kind));
        // Written for Str alone, because decode_column looks for the length only after that tag.
        if (c.data_type.kind == DataType::Kind::Str) put<std::uint16_t>(out, c.data_type.max_len);
        out.push_back(c.nullable ? 1 : 0);
        // The tags 0, 1 and 2 are those decode_column switches on.
        if (!c.default_) {
            out.push_back(0);
        } else if (c.default_->kind == ColumnDefault::Kind::Today) {
            out.push_back(1);
        } else {
            out.push_back(2);
            if (auto r = put_value(out, c.default_->value); !r) return r;
        }
        if (c.salt) {
            out.push_back(1);
            if (auto r = put_text(out, *c.salt, "salt"); !r) return r;
        } else {
            out.push_back(0);
        }
    }
    put<std::uint32_t>(out, static_cast<std::uint32_t>(table.rows.size()));
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const Row& row = table.rows[i];
        // Rows carry no count of their own: a short or long row would shift every value after it.
        if (row.size() != table.columns.size())
            return fail(Error::storage(fmt::format("row {} of table '{}' has {} values, expected {}", i, table.name,
                                                   row.size(), table.columns.size())));
        for (const Value& v : row)
            if (auto r = put_value(out, v); !r) return r;
    }
    return {};
}

Result<Database> read_legacy_database(ByteView bytes) {
    // Six bytes cover the magic and the version read next. Anything shorter or without the magic
    // is tried as JSON, and that reader words the error if it is not JSON either. An unknown
    // version under the magic is refused outright.
    if (bytes.size() >= 6 && starts_with(bytes, "DVKD")) {
        const auto version = load<std::uint16_t>(bytes.data() + 4);
        switch (version) {
            case 1: return read_v1(bytes);
            case 2:
            case 3: return read_paged(bytes, version);
            default: return fail(Error::storage(fmt::format("unsupported format version: {}", version)));
        }
    }
    return read_json(bytes);
}

// Applies logged changes to `db`, which must have been read from exactly the bytes in `snapshot`.
// Each record is a 4-byte length, the 32-byte SHA-256 of its payload, and the payload. Replay
// stops at the first record that is cut short, damaged or does not fit the tables, and keeps those
// before it. True means at least one record was applied.
bool replay_legacy_log(Database& db, ByteView log, ByteView snapshot) {
    if (log.size() < LEGACY_LOG_HEADER || !starts_with(log, "DVKW") || load<std::uint16_t>(log.data() + 4) != 1)
        return false;
    auto snap_digest = sha256(snapshot);
    // The header carries the digest of the snapshot the log continues. After that snapshot has
    // been replaced the digests differ and the log is ignored, so its rows are not appended twice.
    if (!snap_digest || std::memcmp(snap_digest->data(), log.data() + 6, snap_digest->size()) != 0) return false;

    EmptyRowBudget budget;
    // The tables already loaded count against the same budget as the logged ones.
    for (const auto& [name, t] : db.tables) {
        if (!budget.take(t.rows.size(), t.columns.size())) return false;
    }
    bool applied = false;
    std::size_t v = LEGACY_LOG_HEADER;
    // `v` never passes the end of the log, so the subtraction cannot wrap. A tail under 36 bytes
    // cannot hold a length and a digest and is ignored.
    while (log.size() - v >= 36) {
        const std::uint64_t len = load<std::uint32_t>(log.data() + v);
        // Compares with the bytes left instead of adding the length to the offset, so that a false
        // length cannot overflow. This is the usual stop for a record whose writing was
        // interrupted.
        if (log.size() - (v + 36) < len) break;
        ByteView payload = log.subspan(v + 36, static_cast<std::size_t>(len));
        auto digest = sha256(payload);
        if (!digest || std::memcmp(digest->data(), log.data() + v + 4, digest->size()) != 0) break;
        // The first payload byte is the record kind, so an empty payload has nothing to read, even
        // when its digest matches.
        if (payload.empty()) break;

        ByteCursor cur{payload, 1};
        // Kind 1 carries a whole table, which replaces the one of the same name or adds a new one.
        if (payload[0] == 1) {
            auto t = decode_legacy_table(cur);
            if (!t) break;
            auto old = db.tables.find(t->name);
            // The replaced table's rows are returned before the new ones are taken. Otherwise
            // logging the same table of 600,000 empty rows twice would exceed the limit although
            // only one copy remains.
            if (old != db.tables.end()) budget.give_back(old->second.rows.size(), old->second.columns.size());
            if (!budget.take(t->rows.size(), t->columns.size())) break;
            std::string name = t->name;
            db.tables.insert_or_assign(std::move(name), std::move(*t));
        } else if (payload[0] == 2) {
            auto name = read_len_prefixed_str(cur);
            if (!name) break;
            auto rows = read<std::uint32_t>(cur);
            if (!rows) break;
            auto cols = read<std::uint16_t>(cur);
            if (!cols) break;
            auto it = db.tables.find(*name);
            // Values are split into rows by the column count alone, so a record made for another
            // table shape cannot be applied.
            if (it == db.tables.end() || it->second.columns.size() != *cols) break;
            if (!budget.take(*rows, *cols)) break;
            // Decoded into a separate vector first, so that a failure part way leaves the table
            // without half of a record.
            std::vector<Row> fresh;
            if (!read_rows(cur, *rows, *cols, fresh)) break;
            auto& target = it->second.rows;
            target.insert(target.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        } else {
            break;
        }
        applied = true;
        v += 36 + static_cast<std::size_t>(len);
    }
    // Database::open_file acts on this: true leads to a new snapshot where the directory fits,
    // false to the removal of the log.
    return applied;
}

Result<void> write_legacy_snapshot(const Database& db, const std::string& path, const std::shared_ptr<Vfs>& vfs) {
    // The directory must fit in the header page; check before anything is encoded or written.
    const std::uint64_t header_len = legacy_header_len(db);
    // The second test guards the 16-bit table count, which the directory size alone does not
    // express.
    if (header_len > LEGACY_PAGE_SIZE || db.tables.size() > std::numeric_limits<std::uint16_t>::max())
        return fail(Error::storage(fmt::format("header overflow: {} bytes (max {})", header_len, LEGACY_PAGE_SIZE)));

    // One record per table, in name order; each fills the next ceil(L / 4092) pages.
    struct Placed {
        std::string_view name;
        std::uint64_t first = 0;
        std::uint64_t len = 0;
    };
    // The readers apply the same limit, so without this check a snapshot could be written that
    // cannot be read back.
    EmptyRowBudget budget;
    for (const auto& [name, table] : db.tables)
        if (auto r = budget.take(table.rows.size(), table.columns.size()); !r) return fail(std::move(r.error()));
    std::vector<Placed> dir;
    dir.reserve(db.tables.size());
    // Page 0 is reserved for the header and filled in last, when the place and length of each
    // record are known. The zero fill also covers header bytes that are not written below.
    Bytes image(LEGACY_PAGE_SIZE, 0);
    Bytes record;
    // Data starts at page 1, which leaves 0 free to mean the end of a chain.
    std::uint64_t next_page = 1;
    for (const auto& [name, table] : db.tables) {
        record.clear();
        if (auto r = encode_legacy_table(table, record); !r) return fail(std::move(r.error()));
        if (record.size() > std::numeric_limits<std::uint32_t>::max())
            return fail(Error::storage(
                fmt::format("table '{}' needs {} bytes, more than a snapshot record holds", name, record.size())));
        // Rounds up: 5000 bytes give (5000 + 4091) / 4092 = 2 pages, and 4092 bytes give exactly
        // 1.
        const std::uint64_t pages = (record.size() + LEGACY_PAYLOAD - 1) / LEGACY_PAYLOAD;
        Placed placed{name, pages == 0 ? 0 : next_page, record.size()};
        if (next_page + pages > std::numeric_limits<std::uint32_t>::max())
            return fail(Error::storage("snapshot needs more pages than its header can count"));
        // Growing the image may move it, so page pointers are computed after this line and the
        // header pointer only after the loop.
        image.resize((next_page + pages) * LEGACY_PAGE_SIZE, 0);
        for (std::uint64_t k = 0; k < pages; ++k) {
            std::uint8_t* p = image.data() + (next_page + k) * LEGACY_PAGE_SIZE;
            // Pages of a record lie side by side, so each links to the next number and the last
            // one stores 0. A record in pages 3 and 4 gets the links 4 and 0.
            store<std::uint32_t>(p, k + 1 < pages ? static_cast<std::uint32_t>(next_page + k + 1) : 0);
            const std::size_t from = static_cast<std::size_t>(k * LEGACY_PAYLOAD);
            // The last page takes what remains, such as 908 of 5000 bytes, and the rest of it
            // stays zero from the resize.
            const std::size_t n = std::min(LEGACY_PAYLOAD, record.size() - from);
            std::memcpy(p + 4, record.data() + from, n);
        }
        next_page += pages;
        dir.push_back(placed);
    }

    std::uint8_t* h = image.data();
    std::memcpy(h, "DVKD", 4);
    // The offsets from here on are those read_paged uses for version 3; both sides have to change
    // together.
    store<std::uint16_t>(h + 4, 3);
    store<std::uint32_t>(h + 6, LEGACY_PAGE_SIZE);
    store<std::uint32_t>(h + 10, static_cast<std::uint32_t>(next_page));
    store<std::uint64_t>(h + 14, image.size());
    store<std::uint16_t>(h + 54, static_cast<std::uint16_t>(dir.size()));
    std::size_t at = LEGACY_V3_HEADER;
    for (const Placed& d : dir) {
        // Name length, name, first page and record length take 12 bytes plus the name, the same
        // sum legacy_header_len adds up. The size check at the start relies on that, as these
        // writes are not checked against the page end.
        store<std::uint32_t>(h + at, static_cast<std::uint32_t>(d.name.size()));
        std::memcpy(h + at + 4, d.name.data(), d.name.size());
        at += 4 + d.name.size();
        store<std::uint32_t>(h + at, static_cast<std::uint32_t>(d.first));
        store<std::uint32_t>(h + at + 4, static_cast<std::uint32_t>(d.len));
        at += 8;
    }
    // Has to come after every other header field and page is in place, since the digest covers
    // them all.
    auto digest = snapshot_checksum(image);
    if (!digest) return fail(std::move(digest.error()));
    std::memcpy(h + 22, digest->data(), digest->size());

    const std::string tmp = sibling_path(path, "tmpwal");
    {
        // The image goes to a temporary name first, so the file at `path` stays whole if writing
        // fails. The enclosing block closes the file before it is renamed.
        auto file = vfs->create_truncate(tmp);
        if (!file)
            return fail(Error::storage(
                fmt::format("snapshot create failed: {}", os_text(file.error(), fmt::format("create failed for '{}': ", tmp)))));
        if (auto r = (*file)->write_at(0, image); !r)
            return fail(Error::storage(fmt::format("snapshot write failed: {}", os_text(r.error(), "write failed: "))));
        // Synced before the rename; otherwise a crash could leave the new name in place with
        // contents that never reached the disk.
        if (auto r = (*file)->sync(false); !r)
            return fail(Error::storage(fmt::format("snapshot fsync failed: {}", os_text(r.error(), "fsync failed: "))));
    }
    if (auto r = vfs->rename(tmp, path); !r)
        return fail(Error::storage(fmt::format("snapshot rename failed: {}", r.error().message)));
    vfs->sync_dir(path);
    // The log goes last. Until the rename, the old snapshot and its log together hold the data;
    // after it, a log left behind by a crash no longer matches the snapshot digest and
    // replay_legacy_log refuses it.
    vfs->remove(sibling_path(path, "wal"));
    return {};
}

// The bytes of page 0 that the fixed header and the directory need. A table named "users" adds 17:
// 5 for the name and 12 for its length, first page and record length. Database::open_file asks
// this first to learn whether a snapshot is possible at all.
std::uint64_t legacy_header_len(const Database& db) {
    std::uint64_t len = LEGACY_V3_HEADER;
    for (const auto& [name, table] : db.tables) len += 12 + name.size();
    return len;
}

Result<Sha256> sha256(ByteView bytes) {
    Sha256 out{};
    unsigned len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        return fail(Error::storage("SHA-256 failed"));
    return out;
}

// Hashes the image as if its checksum field, bytes 22 to 53, were zero, because the field cannot
// contain a digest of itself. The writer can therefore call this before storing the result and the
// reader after it, and both get the same value.
Result<Sha256> snapshot_checksum(ByteView bytes) {
    Sha256 out{};
    static constexpr std::uint8_t zeros[32] = {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned len = 0;
    // The calls are chained so that the first failure skips the rest. The size test stands before
    // the updates, since `bytes.size() - 54` would wrap for a shorter input.
    const bool ok = ctx != nullptr && bytes.size() >= 54 && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, bytes.data(), 22) == 1 && EVP_DigestUpdate(ctx, zeros, sizeof zeros) == 1 &&
                    EVP_DigestUpdate(ctx, bytes.data() + 54, bytes.size() - 54) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
    // Reached on success and failure alike; freeing a null context does nothing.
    EVP_MD_CTX_free(ctx);
    if (!ok) return fail(Error::storage("SHA-256 failed"));
    return out;
}

// Appends to the whole file name and does not replace an extension: "data/app.db" with "wal" gives
// "data/app.db.wal". The result stays in the same directory, which lets a temporary file be
// renamed over the original.
std::string sibling_path(const std::string& path, std::string_view ext) {
    std::filesystem::path p(path);
    std::string name = p.filename().string();
    p.replace_filename(fmt::format("{}.{}", name, ext));
    return p.string();
}

// Works on the real file system, unlike write_legacy_snapshot, which syncs through the Vfs it was
// given.
void fsync_parent_dir(const std::string& path) { real_vfs()->sync_dir(path); }

// The size is asked once and that many bytes are read from offset 0. Failures to open, measure or
// read are passed on with the file layer's own message, which callers reword.
Result<Bytes> read_whole_file(Vfs& vfs, const std::string& path) {
    auto file = vfs.open_read_only(path);
    if (!file) return fail(std::move(file.error()));
    auto len = (*file)->len();
    if (!len) return fail(std::move(len.error()));
    Bytes bytes;
    try {
        // The size comes from the file, so a failed allocation is turned into an ordinary error
        // here and does not escape as an exception.
        bytes.resize(static_cast<std::size_t>(*len));
    } catch (const std::bad_alloc&) {
        return fail(Error::storage(fmt::format("file of {} bytes does not fit in memory", *len)));
    }
    if (auto r = (*file)->read_at(0, bytes); !r) return fail(std::move(r.error()));
    return bytes;
}

}  // namespace quorlix
