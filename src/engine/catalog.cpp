/*
 * Turns each table's catalog entry into one JSON record and back, and keeps those records in a
 * tree keyed by table name. Opening reads the whole tree through a strict event-driven reader into
 * a cache, works out index positions, and can then check that the roots named there are plausible
 * before anything follows them. Later changes edit the cached entry and write its record again
 * through the same encoder. Encoder and reader must agree on member names and value forms, because
 * a record one writes has to be accepted by the other at the next open.
 */
#include "engine/catalog.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/bptree.h"
#include "value/keycodec.h"

namespace quorlix {

using nlohmann::json;

// The cache starts empty, so a new storage knows no tables until entries are put into it.
// Ownership of the file system handle and the path passes to the pager.
Result<PagedStorage> PagedStorage::create(std::shared_ptr<Vfs> vfs, std::string path) {
    auto pager = Pager::create(std::move(vfs), std::move(path));
    if (!pager) return fail(std::move(pager.error()));
    return PagedStorage{std::move(*pager), {}};
}

// ---------------------------------------------------------------------------
// Writing records

namespace {

// These spellings are part of the stored format: the reader matches text against this same
// function, so changing one makes records already written unreadable. Str is written as an object
// carrying its length, so append_column does not ask for its name here. The last return only
// satisfies paths where the kind is none of the listed values.
constexpr std::string_view data_type_name(DataType::Kind k) noexcept {
    switch (k) {
        case DataType::Kind::Int: return "Int";
        case DataType::Kind::Text: return "Text";
        case DataType::Kind::Float: return "Float";
        case DataType::Kind::Bool: return "Bool";
        case DataType::Kind::Pk: return "Pk";
        case DataType::Kind::Date: return "Date";
        case DataType::Kind::DateTime: return "DateTime";
        case DataType::Kind::Str: return "Str";
    }
    return "Int";
}

// A JSON string as the JSON library writes it. Names that need no escaping (nearly all) are
// copied straight; the rest go through the library so the escapes match it exactly.
Result<void> append_json_string(std::string_view s, std::string& out) {
    // One pass decides between copying and the library. Control bytes, quotes and backslashes need
    // escapes, and bytes from 0x80 up need a UTF-8 check, so any of them leaves the fast path. An
    // empty string is plain and comes out as two quotes.
    bool plain = true;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += s;
        out += '"';
        return {};
    }
    // The library throws on invalid UTF-8 when it dumps; checking first turns that into an
    // ordinary error that says what is wrong with the text. The catch below remains for whatever
    // else the library may throw.
    if (auto bad = utf8_error(s))
        return fail(Error::storage(fmt::format("catalog encode failed: invalid UTF-8 in text: {}", *bad)));
    try {
        out += json(std::string(s)).dump();
    } catch (const json::exception& e) {
        return fail(Error::storage(fmt::format("catalog encode failed: {}", json_reason(e.what()))));
    }
    return {};
}

void append_u64(std::uint64_t v, std::string& out) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Members that hold their usual value are left out, and the reader then keeps what a fresh Column
// starts with. A non-null Str column `a` of length 20 becomes
// {"name":"a","data_type":{"Str":20},"nullable":false}. On failure `out` is left with half a
// column, so the caller must drop the whole string.
Result<void> append_column(const Column& c, std::string& out) {
    out += "{\"name\":";
    if (auto r = append_json_string(c.name, out); !r) return r;
    out += ",\"data_type\":";
    if (c.data_type.kind == DataType::Kind::Str) {
        out += "{\"Str\":";
        append_u64(c.data_type.max_len, out);
        out += '}';
    } else {
        out += '"';
        out += data_type_name(c.data_type.kind);
        out += '"';
    }
    if (c.default_) {
        out += ",\"default\":";
        if (c.default_->kind == ColumnDefault::Kind::Today) {
            out += "\"Today\"";
        } else {
            // Text in a default is checked before it is written, because the call to write_json
            // below takes no error back.
            if (c.default_->value.has_text()) {
                if (auto bad = utf8_error(c.default_->value.as_text()))
                    return fail(Error::storage(fmt::format("catalog encode failed: invalid UTF-8 in text: {}", *bad)));
            }
            out += "{\"Literal\":";
            c.default_->value.write_json(out);
            out += '}';
        }
    }
    if (c.salt) {
        out += ",\"salt\":";
        if (auto r = append_json_string(*c.salt, out); !r) return r;
    }
    if (!c.nullable) out += ",\"nullable\":false";
    out += '}';
    return {};
}

}  // namespace

// Members go out in a fixed order, so equal entries give equal bytes; the reader itself accepts
// them in any order. Positions, the Pk position and the next row id are not stored:
// decode_catalog_entry derives them again. A failure returns the error alone and the partial text
// is discarded.
Result<std::string> encode_catalog_entry(const CatalogEntry& entry) {
    std::string out;
    // Only a starting size to save regrowth: 10 columns and 2 indexes ask for 64 + 480 + 128 = 672
    // bytes. Longer names simply make the string grow.
    out.reserve(64 + 48 * entry.columns.size() + 64 * entry.indexes.size());
    out += "{\"columns\":[";
    for (std::size_t i = 0; i < entry.columns.size(); ++i) {
        if (i) out += ',';
        if (auto r = append_column(entry.columns[i], out); !r) return fail(std::move(r.error()));
    }
    out += "],\"root\":";
    append_u64(entry.root, out);
    out += ",\"rowid_hint\":";
    append_u64(entry.rowid_hint, out);
    out += ",\"indexes\":[";
    for (std::size_t i = 0; i < entry.indexes.size(); ++i) {
        const IndexCatalogEntry& ix = entry.indexes[i];
        if (i) out += ',';
        out += "{\"name\":";
        if (auto r = append_json_string(ix.name, out); !r) return fail(std::move(r.error()));
        out += ",\"columns\":[";
        for (std::size_t j = 0; j < ix.columns.size(); ++j) {
            if (j) out += ',';
            if (auto r = append_json_string(ix.columns[j], out); !r) return fail(std::move(r.error()));
        }
        out += "],\"root\":";
        append_u64(ix.root, out);
        out += ix.unique ? ",\"unique\":true}" : ",\"unique\":false}";
    }
    out += ']';
    if (entry.merge_policy) {
        out += ",\"merge_policy\":";
        if (auto r = append_json_string(*entry.merge_policy, out); !r) return fail(std::move(r.error()));
    }
    out += '}';
    return out;
}

// ---------------------------------------------------------------------------
// Reading records

namespace {

Error reason(std::string text) { return Error::storage(std::move(text)); }

// Deeper than any record the engine writes; deeper input is refused rather than followed.
constexpr std::size_t MAX_RECORD_DEPTH = 64;
// Members of one object compared one by one for duplicates; past this many they are hashed,
// so an object with a huge number of members costs linear, not quadratic, time.
constexpr std::size_t LINEAR_MEMBER_CHECK = 16;

// Reads a record straight from the JSON library's parse events into the entry, without an
// intermediate document: the catalog is read whole at every open. Strict like
// parse_json_strict: a member given twice at any depth and anything after the object fail.
class RecordReader final : public nlohmann::json_sax<json> {
public:
    RecordReader(CatalogEntry& entry, std::string_view text) : e_(entry), text_(text) {}

    // The first refusal. A handler that returns false stops the parser, and read_entry takes the
    // reason from here, since the parser itself reports only success or failure.
    std::optional<Error> error;

    bool null() override { return scalar({Scalar::Null}); }
    bool boolean(bool v) override { return scalar({Scalar::Bool, nullptr, 0, 0, 0, v}); }
    bool number_integer(number_integer_t v) override { return scalar({Scalar::Int, nullptr, 0, v}); }
    // The parser reports whole numbers without a minus sign here and negative ones through
    // number_integer. Page numbers and row ids accept only this kind, so -1 and 1.0 are both
    // refused for `root`.
    bool number_unsigned(number_unsigned_t v) override { return scalar({Scalar::Unsigned, nullptr, v}); }
    bool number_float(number_float_t v, const string_t&) override {
        return scalar({Scalar::Float, nullptr, 0, 0, v});
    }
    bool string(string_t& v) override { return scalar({Scalar::String, &v}); }
    bool binary(binary_t&) override { return refuse(reason("binary values are not JSON")); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // With fewer than 16 names so far the new one is compared with each. The 17th name finds
        // 16 stored, seeds the set with them and is then inserted itself; from there on the set
        // alone decides. The names from keys_from on belong to this object alone, because close()
        // drops those of inner objects.
        if (keys_.size() - f.keys_from < LINEAR_MEMBER_CHECK) {
            for (std::size_t i = f.keys_from; i < keys_.size(); ++i)
                if (keys_[i] == k) return refuse(reason(fmt::format("duplicate member '{}'", k)));
        } else {
            if (f.names.empty()) f.names.insert(keys_.begin() + static_cast<std::ptrdiff_t>(f.keys_from), keys_.end());
            if (!f.names.insert(k).second) return refuse(reason(fmt::format("duplicate member '{}'", k)));
        }
        // The name is copied into keys_ before it is moved into the frame; the other order would
        // store an empty name and break both the duplicate check and seen().
        keys_.push_back(k);
        f.member = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string& last_read,
                     const nlohmann::detail::exception& ex) override {
        return refuse(reason(json_failure_text(ex.what(), position, last_read, text_)));
    }

private:
    enum class Ctx { Root, Columns, Column, DataType, Default, Literal, Indexes, Index, IndexColumns, Skip };
    enum class Scalar { Null, Bool, Int, Unsigned, Float, String };
    // One scalar as the parser hands it over; the string is the parser's, free to be moved.
    struct Item {
        Scalar kind;
        std::string* s = nullptr;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        bool b = false;

        // A string is moved out of the parser's buffer, so an Item holding one can be converted
        // only once.
        json to_json() const {
            switch (kind) {
                case Scalar::Null: return json();
                case Scalar::Bool: return json(b);
                case Scalar::Int: return json(i);
                case Scalar::Unsigned: return json(u);
                case Scalar::Float: return json(f);
                case Scalar::String: return json(std::move(*s));
            }
            return json();
        }
    };

    struct Frame {
        Ctx ctx;
        bool object;
        std::size_t keys_from;  // this object's member names start here in keys_
        std::string member;     // the member whose value comes next
        // Counts the values begun directly inside this container. close() uses it to insist on
        // exactly one member where the format allows just one.
        std::size_t members = 0;
        std::unordered_set<std::string> names;  // this object's member names, once it has many
    };

    // Keeps the earliest reason, so a later, vaguer failure cannot replace it. It returns false so
    // that handlers can refuse and stop the parse in one statement.
    bool refuse(Error why) {
        if (!error) error = std::move(why);
        return false;
    }
    bool wrong_type(std::string_view member, std::string_view got, std::string_view expected) {
        return refuse(reason(fmt::format("invalid type for '{}': {}, expected {}", member, got, expected)));
    }
    static std::string_view type_name(Scalar s) {
        switch (s) {
            case Scalar::Null: return "null";
            case Scalar::Bool: return "boolean";
            case Scalar::String: return "string";
            default: return "number";
        }
    }

    // Where a value that is about to start belongs: the member of the object around it, or
    // an element of the array around it.
    std::pair<Ctx, std::string_view> slot() const {
        // The name is a view into the top frame's string. Pushing or popping a frame can move or
        // destroy that string, so callers must finish with the name before they change the stack.
        const Frame& f = stack_.back();
        return {f.ctx, f.object ? std::string_view(f.member) : std::string_view()};
    }

    // Asks whether the innermost object named this member at all, whatever its value. It scans
    // keys_ and not the frame's set, so it gives the same answer for small and large objects, and
    // still works in close() after the frame has been moved from.
    bool seen(std::string_view name) const {
        const Frame& f = stack_.back();
        for (std::size_t i = f.keys_from; i < keys_.size(); ++i)
            if (keys_[i] == name) return true;
        return false;
    }

    bool push(Ctx ctx, bool object) {
        // Counts every open container, including those inside skipped members and literals: 64 may
        // be open at once and the 65th is refused. The new frame's names start at the current end
        // of keys_, so an inner object never sees the names of the outer ones.
        if (stack_.size() >= MAX_RECORD_DEPTH)
            return refuse(reason(fmt::format("JSON nested deeper than {} levels", MAX_RECORD_DEPTH)));
        stack_.push_back(Frame{ctx, object, keys_.size(), {}, 0, {}});
        return true;
    }

    bool open(bool object) {
        const std::string_view got = object ? "object" : "array";
        if (stack_.empty()) {
            if (!object) return refuse(reason("invalid type: array, expected a catalog entry"));
            return push(Ctx::Root, true);
        }
        // While a literal is being gathered, everything belongs to it. This test must come before
        // slot(), because the meaning of member names such as `root` or `columns` does not apply
        // inside a literal.
        if (!literal_.empty()) return open_literal(object);
        auto [ctx, m] = slot();
        ++stack_.back().members;
        switch (ctx) {
            case Ctx::Root:
                if (m == "columns") return object ? wrong_type(m, got, "an array of columns") : push(Ctx::Columns, false);
                if (m == "indexes") return object ? wrong_type(m, got, "an array of indexes") : push(Ctx::Indexes, false);
                if (m == "root" || m == "rowid_hint") return wrong_type(m, got, "an unsigned integer");
                if (m == "merge_policy") return wrong_type(m, got, "a string");
                // Unknown members are accepted and their contents ignored, here and in columns and
                // indexes. They still pass through key() and push(), so duplicates and excessive
                // depth inside them are refused all the same.
                return push(Ctx::Skip, object);
            case Ctx::Columns:
                if (!object) return wrong_type("columns", got, "a column object");
                // The column is added as soon as its object opens, and later events fill
                // columns.back(). That works because column objects never nest, so the last one is
                // always the one being read.
                e_.columns.emplace_back();
                return push(Ctx::Column, true);
            case Ctx::Column:
                if (m == "data_type") {
                    if (!object) return wrong_type(m, got, "a data type name or {\"Str\":n}");
                    return push(Ctx::DataType, true);
                }
                if (m == "default") {
                    if (!object) return wrong_type(m, got, "\"Today\" or {\"Literal\":value}");
                    return push(Ctx::Default, true);
                }
                if (m == "name" || m == "salt") return wrong_type(m, got, "a string");
                if (m == "nullable") return wrong_type(m, got, "a boolean");
                return push(Ctx::Skip, object);
            case Ctx::DataType: return wrong_type("Str", got, "an integer from 0 to 65535");
            case Ctx::Default:
                if (m != "Literal") return wrong_type("default", "object", "\"Today\" or {\"Literal\":value}");
                return open_literal(object);
            case Ctx::Indexes:
                if (!object) return wrong_type("indexes", got, "an index object");
                e_.indexes.emplace_back();
                // Forgets the single column name read for the previous index; otherwise an index
                // with no columns of its own would inherit it.
                index_column_.reset();
                return push(Ctx::Index, true);
            case Ctx::Index:
                if (m == "columns") {
                    if (object) return wrong_type(m, got, "an array of column names");
                    return push(Ctx::IndexColumns, false);
                }
                if (m == "name" || m == "column") return wrong_type(m, got, "a string");
                if (m == "root") return wrong_type(m, got, "an unsigned integer");
                if (m == "unique") return wrong_type(m, got, "a boolean");
                return push(Ctx::Skip, object);
            case Ctx::IndexColumns: return wrong_type("columns", got, "a string");
            case Ctx::Literal:
            case Ctx::Skip: return push(Ctx::Skip, object);
        }
        return push(Ctx::Skip, object);
    }

    bool close() {
        // Moving the frame out empties its strings and set, but the plain number keys_from stays
        // readable in the stack slot. seen() and close_literal() rely on that, so the slot is
        // popped only after the checks are done.
        Frame f = std::move(stack_.back());
        if (f.ctx == Ctx::Literal) return close_literal(f);
        // Required members, in the order the record writes them.
        auto require = [&](std::initializer_list<std::string_view> names) {
            for (std::string_view n : names)
                if (!seen(n)) return refuse(reason(fmt::format("missing field '{}'", n)));
            return true;
        };
        bool ok = true;
        switch (f.ctx) {
            // `indexes` and `merge_policy` are optional: without them the entry has no indexes and
            // no policy.
            case Ctx::Root: ok = require({"columns", "root", "rowid_hint"}); break;
            case Ctx::Column: ok = require({"name", "data_type"}); break;
            case Ctx::DataType:
                // In practice this catches the empty object: a member other than `Str` was already
                // refused when its value arrived, and a second `Str` was refused as a duplicate.
                if (f.members != 1 || !seen("Str")) ok = wrong_type("data_type", "object", "a data type name or {\"Str\":n}");
                break;
            case Ctx::Default:
                if (f.members != 1 || !seen("Literal"))
                    ok = wrong_type("default", "object", "\"Today\" or {\"Literal\":value}");
                break;
            case Ctx::Index: {
                ok = require({"name", "root"});
                // Older records name one column in `column`; the engine only writes `columns`.
                IndexCatalogEntry& ix = e_.indexes.back();
                // If both forms are given, a non-empty `columns` wins. An index with neither gets
                // one empty name, which decode_catalog_entry then has to find among the table's
                // columns like any other name.
                if (ok && ix.columns.empty()) ix.columns.push_back(index_column_.value_or(std::string()));
                break;
            }
            default: break;
        }
        // Dropping this object's names makes the enclosing object's names the last ones again,
        // which key() and seen() depend on.
        keys_.resize(f.keys_from);
        stack_.pop_back();
        return ok;
    }

    bool scalar(const Item& v) {
        const Scalar kind = v.kind;
        if (stack_.empty()) return refuse(reason(fmt::format("invalid type: {}, expected a catalog entry", type_name(kind))));
        // Handled before slot() for the same reason as in open(): inside a literal, scalars are
        // data and not members of the record.
        if (!literal_.empty()) return literal_value(v.to_json());
        auto [ctx, m] = slot();
        ++stack_.back().members;
        const std::string_view got = type_name(kind);
        // No conversion between kinds takes place: a negative number, a fraction or a string
        // holding digits is an error and not a rounded or parsed value.
        auto unsigned_into = [&](std::uint64_t& out) {
            if (kind != Scalar::Unsigned) return wrong_type(m, got, "an unsigned integer");
            out = v.u;
            return true;
        };
        auto string_into = [&](std::string& out) {
            if (kind != Scalar::String) return wrong_type(m, got, "a string");
            out = std::move(*v.s);
            return true;
        };
        // An explicit null means the same as leaving the member out.
        auto optional_string_into = [&](std::optional<std::string>& out) {
            if (kind == Scalar::Null) {
                out.reset();
                return true;
            }
            if (kind != Scalar::String) return wrong_type(m, got, "a string");
            out = std::move(*v.s);
            return true;
        };
        auto bool_into = [&](bool& out) {
            if (kind != Scalar::Bool) return wrong_type(m, got, "a boolean");
            out = v.b;
            return true;
        };
        switch (ctx) {
            case Ctx::Root:
                if (m == "root") return unsigned_into(e_.root);
                if (m == "rowid_hint") return unsigned_into(e_.rowid_hint);
                if (m == "merge_policy") return optional_string_into(e_.merge_policy);
                if (m == "columns") return wrong_type(m, got, "an array of columns");
                if (m == "indexes") return wrong_type(m, got, "an array of indexes");
                return true;
            case Ctx::Columns: return wrong_type("columns", got, "a column object");
            case Ctx::Column: {
                Column& c = e_.columns.back();
                if (m == "name") return string_into(c.name);
                if (m == "data_type") {
                    if (kind != Scalar::String) return wrong_type(m, got, "a data type name or {\"Str\":n}");
                    const std::string& s = *v.s;
                    // Str is absent from this list on purpose of the format: it needs a length, so
                    // the bare name "Str" ends up as an unknown data type and only {"Str":n} is
                    // accepted.
                    for (auto k : {DataType::Kind::Int, DataType::Kind::Text, DataType::Kind::Float, DataType::Kind::Bool,
                                   DataType::Kind::Pk, DataType::Kind::Date, DataType::Kind::DateTime}) {
                        if (s == data_type_name(k)) {
                            c.data_type = DataType::of(k);
                            return true;
                        }
                    }
                    return refuse(reason(fmt::format("unknown data type '{}'", s)));
                }
                if (m == "default") {
                    // A null default means the column has none, which differs from
                    // {"Literal":null}: that one goes on to set_literal() with a null value.
                    if (kind == Scalar::Null) return true;
                    if (kind == Scalar::String && *v.s == "Today") {
                        c.default_ = ColumnDefault::today();
                        return true;
                    }
                    return wrong_type(m, got, "\"Today\" or {\"Literal\":value}");
                }
                if (m == "salt") return optional_string_into(c.salt);
                if (m == "nullable") return bool_into(c.nullable);
                return true;
            }
            case Ctx::DataType:
                // The range is tested on the full 64-bit number before it is narrowed. 65535 is
                // accepted and 65536 refused; casting first would turn 65536 into a length of 0.
                if (m != "Str" || kind != Scalar::Unsigned || v.u > std::numeric_limits<std::uint16_t>::max())
                    return wrong_type("Str", got, "an integer from 0 to 65535");
                e_.columns.back().data_type = DataType::str(static_cast<std::uint16_t>(v.u));
                return true;
            case Ctx::Default:
                if (m != "Literal") return wrong_type("default", "object", "\"Today\" or {\"Literal\":value}");
                // A scalar literal is complete at once and needs no gathering; arrays and objects
                // take the route through open_literal() and close_literal().
                return set_literal(v.to_json());
            case Ctx::Indexes: return wrong_type("indexes", got, "an index object");
            case Ctx::Index: {
                IndexCatalogEntry& ix = e_.indexes.back();
                if (m == "name") return string_into(ix.name);
                if (m == "root") return unsigned_into(ix.root);
                if (m == "unique") return bool_into(ix.unique);
                if (m == "column") {
                    std::string col;
                    if (!string_into(col)) return false;
                    index_column_ = std::move(col);
                    return true;
                }
                if (m == "columns") return wrong_type(m, got, "an array of column names");
                return true;
            }
            case Ctx::IndexColumns: {
                if (kind != Scalar::String) return wrong_type("columns", got, "a string");
                e_.indexes.back().columns.push_back(std::move(*v.s));
                return true;
            }
            case Ctx::Literal:
            case Ctx::Skip: return true;
        }
        return true;
    }

    // A literal value is small: it is gathered as a document and read by Value::from_json.
    bool open_literal(bool object) {
        // The new container's frame is pushed first, so below the member name it belongs under is
        // in the frame one from the top, hence size() - 2.
        if (!push(Ctx::Literal, object)) return false;
        json node = object ? json::object() : json::array();
        if (literal_.empty()) {
            literal_root_ = std::move(node);
            literal_.push_back(&literal_root_);
            return true;
        }
        // literal_ points only at containers still open. Adding to an array may move its earlier
        // elements, but those are closed and no longer pointed at, so the pointers stay good.
        json* parent = literal_.back();
        json* child = parent->is_object() ? &((*parent)[stack_[stack_.size() - 2].member] = std::move(node))
                                          : &parent->emplace_back(std::move(node));
        literal_.push_back(child);
        return true;
    }
    bool literal_value(json v) {
        // No frame is pushed for a scalar, so the top frame is the parent's own and holds the
        // member name. Array elements have no name and are appended.
        json* parent = literal_.back();
        if (parent->is_object()) (*parent)[stack_.back().member] = std::move(v);
        else parent->push_back(std::move(v));
        return true;
    }
    bool close_literal(const Frame&) {
        // literal_ and stack_ shrink together, one container each. When literal_ runs empty the
        // outermost container has just closed, so the gathered document is whole and becomes the
        // column's default.
        literal_.pop_back();
        keys_.resize(stack_.back().keys_from);
        stack_.pop_back();
        if (!literal_.empty()) return true;
        return set_literal(std::move(literal_root_));
    }
    bool set_literal(json node) {
        auto value = Value::from_json(node);
        if (!value) return refuse(std::move(value.error()));
        e_.columns.back().default_ = ColumnDefault::literal(std::move(*value));
        return true;
    }

    CatalogEntry& e_;
    std::string_view text_;
    std::vector<Frame> stack_;
    // One list serves all open objects; each frame marks where its own names begin, and closing an
    // object cuts the list back to that mark.
    std::vector<std::string> keys_;  // member names of every open object, innermost last
    std::optional<std::string> index_column_;
    json literal_root_;
    std::vector<json*> literal_;  // open containers of the literal being gathered
};

// The entry is filled while parsing, so after a failure it may hold some columns and not others;
// it is returned only when the whole text was accepted.
Result<CatalogEntry> read_entry(std::string_view text) {
    CatalogEntry e;
    RecordReader reader(e, text);
    bool ok = false;
    try {
        // The final `true` asks the parser to refuse anything but white space after the object;
        // such text reaches parse_error() like any other syntax fault.
        ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
    } catch (const json::exception& ex) {
        // Exceptions of the JSON library also derive from std::exception, so this handler has to
        // come first for their messages to go through json_reason.
        return fail(reason(json_reason(ex.what())));
    } catch (const std::exception& ex) {
        return fail(reason(ex.what()));
    }
    // The recorded reason is looked at before `ok`, since a refusal makes both tell of failure and
    // only the reason says why.
    if (reader.error) return fail(std::move(*reader.error));
    if (!ok) return fail(reason("invalid catalog entry"));
    return e;
}

std::optional<std::uint64_t> column_position(const std::vector<Column>& columns, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return i;
    return std::nullopt;
}

// Column positions by name, the first column of a name winning. A wide table's names are
// hashed, so that matching every index column against the table's columns stays linear.
class ColumnFinder {
public:
    explicit ColumnFinder(const std::vector<Column>& columns) : columns_(columns) {
        // Up to 16 columns the map stays empty, and find() takes an empty map as the sign to scan
        // the vector instead.
        if (columns.size() <= 16) return;
        by_name_.reserve(columns.size());
        // emplace leaves an existing key alone, so the first column of a name wins, as in
        // column_position. The keys are views of the columns' own names: the vector must outlive
        // the finder and stay unchanged while it is used.
        for (std::size_t i = 0; i < columns.size(); ++i) by_name_.emplace(columns[i].name, i);
    }
    std::optional<std::uint64_t> find(std::string_view name) const {
        if (by_name_.empty()) return column_position(columns_, name);
        auto it = by_name_.find(name);
        if (it == by_name_.end()) return std::nullopt;
        return it->second;
    }

private:
    const std::vector<Column>& columns_;
    std::unordered_map<std::string_view, std::size_t> by_name_;
};

}  // namespace

// The array is dumped and wrapped into a complete record, and only the columns are taken from the
// result. The root and hint of 0 are there because the reader requires both members; they are
// thrown away. Anything but an array of columns is refused by the reader.
Result<std::vector<Column>> columns_from_json(const json& columns) {
    // Read as the columns of a record, so the rules are the catalog reader's own.
    std::string text = "{\"columns\":";
    try {
        text += columns.dump();
    } catch (const json::exception& e) {
        return fail(reason(json_reason(e.what())));
    }
    text += ",\"root\":0,\"rowid_hint\":0}";
    auto entry = read_entry(text);
    if (!entry) return fail(std::move(entry.error()));
    return std::move(entry->columns);
}

// Must run after every change to the columns or to the indexes' column names, since positions are
// plain offsets. With columns (id, a, b), an index over (b, id) gets positions 2, 0. The first Pk
// column gives the Pk position, and a table without one has none.
bool refresh_catalog_positions(CatalogEntry& entry) {
    entry.pk_position.reset();
    for (std::size_t i = 0; i < entry.columns.size(); ++i) {
        if (entry.columns[i].data_type.kind == DataType::Kind::Pk) {
            entry.pk_position = i;
            break;
        }
    }
    if (entry.indexes.empty()) return true;
    const ColumnFinder finder(entry.columns);
    bool all_found = true;
    for (IndexCatalogEntry& ix : entry.indexes) {
        ix.positions.clear();
        ix.positions.reserve(ix.columns.size());
        for (const std::string& name : ix.columns) {
            auto pos = finder.find(name);
            if (!pos) all_found = false;
            // An unknown name still takes a place, so positions stay parallel to the names. Its 0
            // looks just like the first column, so only the returned false tells the two apart.
            ix.positions.push_back(pos.value_or(0));
        }
    }
    return all_found;
}

Result<CatalogEntry> decode_catalog_entry(std::string_view table, std::string_view text) {
    auto corrupt = [&](const Error& why) {
        return fail(Error::storage(fmt::format("corrupt catalog entry '{}': {}", table, why.message)));
    };
    auto entry = read_entry(text);
    if (!entry) return corrupt(entry.error());
    // The search is repeated only after a failure, to find the first offending index and column
    // for the message; sound entries pay for one lookup per name.
    if (!refresh_catalog_positions(*entry)) {
        // An index over a column the table lacks would index the wrong values.
        const ColumnFinder finder(entry->columns);
        for (const IndexCatalogEntry& ix : entry->indexes)
            for (const std::string& name : ix.columns)
                if (!finder.find(name))
                    return corrupt(reason(fmt::format("index '{}' names unknown column '{}'", ix.name, name)));
    }
    // New ids start at the stored hint, which can lie above the last id used. After a rewrite of
    // 10 rows the next id is 11 and the hint 1035, so a reopened table continues at 1035: numbers
    // are skipped, but none is given out twice.
    entry->next_rowid = entry->rowid_hint;
    return entry;
}

// ---------------------------------------------------------------------------
// The catalog tree and the cache

Result<CatalogCache> read_catalog(Pager& pager) {
    // Page 0 is the header and can never be a tree, so a root of 0 means that no catalog was
    // recorded.
    if (pager.catalog_root() == 0) return fail(Error::storage("page file has no catalog"));
    auto cursor = btree_seek(pager, pager.catalog_root(), std::nullopt);
    if (!cursor) return fail(std::move(cursor.error()));
    CatalogCache cache;
    for (;;) {
        auto next = cursor->next(pager);
        if (!next) return fail(std::move(next.error()));
        // Success without an entry marks the end of the tree; a catalog with no tables leaves the
        // loop here at once and gives an empty cache.
        if (!*next) break;
        auto& [key, value] = **next;
        auto name = decode_single_key(key);
        if (!name) return fail(std::move(name.error()));
        if (name->kind() != Value::Kind::Text)
            return fail(Error::storage(fmt::format("invalid catalog key: {}", name->debug())));
        // The view borrows the bytes held by `next`, so decoding has to finish within this round
        // of the loop.
        std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
        auto entry = decode_catalog_entry(name->as_text(), text);
        if (!entry) return fail(std::move(entry.error()));
        cache.insert_or_assign(std::string(name->as_text()), std::move(*entry));
    }
    return cache;
}

namespace {

// One tree the catalog names: the catalog tree itself (no table), a table's row tree (no
// index) or an index tree.
struct NamedRoot {
    // The names point into the catalog cache and are not copied, so the cache must not change
    // while the list is in use.
    std::uint64_t root = 0;
    const std::string* table = nullptr;
    const std::string* index = nullptr;
};

std::string tree_name(const NamedRoot& r) {
    if (r.table == nullptr) return "the catalog tree";
    if (r.index == nullptr) return fmt::format("table '{}'", *r.table);
    return fmt::format("index '{}' of table '{}'", *r.index, *r.table);
}

// The link of free page `n`: from the pager's image when its cache or its log holds one, else
// its first eight bytes in the page file, read without the page's checksum. Reading and
// checking every free page whole would cost the open of a file with a long free list a page
// read each; eight bytes cost a system call and nothing more (a window of neighbouring pages
// per call, though the list runs through them, was slower: the copy costs more than the
// calls it saves). Nothing when the link cannot be had.
std::optional<std::uint64_t> free_link(Pager& pager, std::uint64_t n, std::optional<std::uint64_t>& file_len) {
    std::uint8_t link[8] = {};
    // A page in the cache or the log may be newer than its copy in the file, so the file is read
    // directly only when neither has it.
    if (pager.is_cached(n) || pager.wal_pending().contains(n) || pager.wal_index().contains(n)) {
        auto page = pager.get_page(n);
        if (!page) return std::nullopt;
        std::memcpy(link, (*page)->image->data(), sizeof link);
    } else {
        // The length is asked for once and kept by the caller for the whole walk, which saves a
        // call per free page.
        if (!file_len) {
            auto len = pager.file().len();
            if (!len) return std::nullopt;
            file_len = *len;
        }
        // Past the file's end a page reads as zeros: a link of 0, the end.
        if (n * PAGE_SIZE + sizeof link <= *file_len && !pager.file().read_at(n * PAGE_SIZE, link)) return std::nullopt;
    }
    std::uint64_t v = 0;
    // The link is stored lowest byte first, so the bytes are gathered from the last to the first:
    // 01 02 followed by zeros gives 0x0201, which is 513. This gives the same number on any
    // machine.
    for (int i = 7; i >= 0; --i) v = (v << 8) | link[i];
    return v;
}

// Whether page `n`, which links to a root, is the free page it claims to be: its image passes
// its checksum. A damaged page ends the walk instead of convicting the catalog.
bool verified_free_page(Pager& pager, std::uint64_t n) { return n == 0 || pager.get_page(n).has_value(); }

}  // namespace

// Checks in order that each root lies inside the file's page count, that no two trees share one,
// and that none is on the free list. The later steps build on the earlier ones. The free-list walk
// is a search for roots and not a check of the list: a broken link, a loop or an unreadable page
// ends it without an error.
Result<void> check_catalog_roots(Pager& pager, const CatalogCache& catalog) {
    const std::uint64_t pages = pager.page_count();
    std::vector<NamedRoot> roots;
    roots.push_back({pager.catalog_root(), nullptr, nullptr});
    // Named in table-name order, each table's indexes in catalog order, so the same damage is
    // always reported the same way.
    const std::vector<std::string> names = catalog_table_names(catalog);
    for (const std::string& name : names) {
        const auto& [table, e] = *catalog.find(name);
        // The name pointers refer to the cache's own keys, not to the sorted copies in `names`.
        roots.push_back({e.root, &table, nullptr});
        for (const IndexCatalogEntry& ix : e.indexes) roots.push_back({ix.root, &table, &ix.name});
    }
    for (const NamedRoot& r : roots) {
        if (r.root == 0)
            return fail(Error::storage(fmt::format("corrupt catalog: root page 0 of {} is the header page", tree_name(r))));
        if (r.root >= pages)
            return fail(Error::storage(fmt::format("corrupt catalog: root page {} of {} lies beyond the page count {}",
                                                   r.root, tree_name(r), pages)));
    }
    std::vector<std::size_t> by_root(roots.size());
    // Positions are sorted instead of the roots, so the naming order survives. Roots 5, 3, 5 give
    // the order 1, 0, 2, which puts both fives side by side; the stable sort keeps the earlier
    // named tree first in the message.
    for (std::size_t i = 0; i < by_root.size(); ++i) by_root[i] = i;
    std::stable_sort(by_root.begin(), by_root.end(),
                     [&](std::size_t a, std::size_t b) { return roots[a].root < roots[b].root; });
    for (std::size_t i = 1; i < by_root.size(); ++i) {
        const NamedRoot& a = roots[by_root[i - 1]];
        const NamedRoot& b = roots[by_root[i]];
        if (a.root == b.root)
            return fail(Error::storage(
                fmt::format("corrupt catalog: {} and {} share root page {}", tree_name(a), tree_name(b), a.root)));
    }

    // Finds the tree rooted at a page by binary search, so each step of the walk costs little even
    // with many tables. At most one can match, because shared roots were refused above.
    auto root_at = [&](std::uint64_t page) -> const NamedRoot* {
        auto it = std::lower_bound(by_root.begin(), by_root.end(), page,
                                   [&](std::size_t i, std::uint64_t p) { return roots[i].root < p; });
        return it != by_root.end() && roots[*it].root == page ? &roots[*it] : nullptr;
    };
    std::optional<std::uint64_t> file_len;
    CycleGuard cycle;
    std::uint64_t from = 0;  // the page whose link led here; 0 for the header
    std::uint64_t page = pager.free_list_head();
    // The bounds are tested before the page is read. Link 0 is the normal end, a link past the
    // page count stops the walk, and the step count and the cycle guard keep a list that loops
    // from running for ever.
    for (std::uint64_t steps = 0; page != 0 && page < pages && steps < pages && cycle.step(page); ++steps) {
        // Looked up before the page's link is read: the first bytes of a tree's root are not a
        // free-list link, and following them would lead anywhere.
        if (const NamedRoot* r = root_at(page)) {
            // Links are read without a checksum, so the page that led here is verified before the
            // catalog is blamed. If it is damaged, its link proves nothing and the walk just ends.
            if (!verified_free_page(pager, from)) break;
            return fail(Error::storage(
                fmt::format("corrupt catalog: root page {} of {} is on the free list", page, tree_name(*r))));
        }
        auto next = free_link(pager, page, file_len);
        if (!next) break;
        from = page;
        page = *next;
    }
    return {};
}

// The pointer leads into the cache, so a change made through it changes the cached entry at once.
// It is usable only while the table stays in the catalog.
Result<CatalogEntry*> find_catalog_entry(PagedStorage& storage, std::string_view table) {
    auto it = storage.catalog.find(table);
    if (it == storage.catalog.end()) return fail(Error::execution(fmt::format("table '{}' not found", table)));
    return &it->second;
}

// Hands out a copy: the caller may alter it without touching the cache, and nothing it changes is
// kept unless it is stored again.
Result<CatalogEntry> load_catalog_entry(const PagedStorage& storage, std::string_view table) {
    auto it = storage.catalog.find(table);
    if (it == storage.catalog.end()) return fail(Error::execution(fmt::format("table '{}' not found", table)));
    return it->second;
}

// Writes the entry it is given and leaves the cache alone, so a caller passing its own copy must
// update the cache itself. Encoding comes first, so an entry that cannot be encoded fails before
// the tree is touched.
Result<void> write_catalog_entry(PagedStorage& storage, std::string_view table, const CatalogEntry& entry) {
    auto text = encode_catalog_entry(entry);
    if (!text) return fail(std::move(text.error()));
    Bytes key;
    // The name must be keyed as Text, because read_catalog refuses a key of another kind.
    encode_key_str(key_tag::Text, table, key);
    Pager& pager = *storage.pager;
    auto root = btree_insert(pager, pager.catalog_root(), key, as_bytes(*text));
    if (!root) return fail(std::move(root.error()));
    // An insert can give the tree a different root page. The header has to follow it, or the next
    // open would start from the old root.
    if (*root != pager.catalog_root()) pager.set_catalog_root(*root);  // marks the header dirty
    return {};
}

Result<void> update_catalog_columns(PagedStorage& storage, std::string_view table, std::vector<Column> columns) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    (*entry)->columns = std::move(columns);
    // Columns may have moved: if one is added in front, an index over position 1 now needs
    // position 2. The positions are therefore worked out again before the entry is used or
    // written.
    refresh_catalog_positions(**entry);
    return write_catalog_entry(storage, table, **entry);
}

// No positions depend on the policy, so none are refreshed. Passing no policy clears it, and the
// record is then written without that member.
Result<void> set_catalog_merge_policy(PagedStorage& storage, std::string_view table,
                                      std::optional<std::string> policy) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    (*entry)->merge_policy = std::move(policy);
    return write_catalog_entry(storage, table, **entry);
}

// The sort makes the result independent of the cache's own iteration order; check_catalog_roots
// relies on this to report the same damage the same way. Names are compared byte by byte, so upper
// case comes before lower case.
std::vector<std::string> catalog_table_names(const CatalogCache& catalog) {
    std::vector<std::string> names;
    names.reserve(catalog.size());
    for (const auto& [name, entry] : catalog) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

Result<void> check_table_name(std::string_view name) {
    // A zero byte is keyed as two; identifiers never hold one, other callers may.
    const std::size_t keyed = name.size() + static_cast<std::size_t>(std::count(name.begin(), name.end(), '\0'));
    // The limit applies to the length as stored in the key: a name of three bytes with a zero byte
    // in the middle counts as four. A name whose keyed length equals the maximum still passes, and
    // so does an empty one.
    if (keyed > MAX_TABLE_NAME_LEN)
        return fail(Error::execution(
            fmt::format("table name length {} exceeds maximum {} bytes", name.size(), MAX_TABLE_NAME_LEN)));
    return {};
}

}  // namespace quorlix
