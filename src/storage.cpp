/*
 * Keeps each table's catalog entry as one JSON record in a B-tree keyed by table name, and turns
 * those records into the in-memory catalog and back. On load, read_catalog walks the tree, decodes
 * each record and derives the column positions and next row id that the record does not hold. A
 * change goes the other way: the cached entry is edited, then write_catalog_entry encodes it and
 * inserts it into the tree, moving the pager's catalog root if the insert changed it. Writer and
 * reader must agree on member names and on what an omitted member means.
 */
#include "storage.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bptree.h"
#include "keycodec.h"

namespace quorlix {

using nlohmann::json;

Result<PagedStorage> PagedStorage::create(std::shared_ptr<Vfs> vfs, std::string path) {
    auto pager = Pager::create(std::move(vfs), std::move(path));
    if (!pager) return fail(std::move(pager.error()));
    return PagedStorage{std::move(*pager), {}};
}

// ---------------------------------------------------------------------------
// Writing records

namespace {

// These names are stored in catalog records and matched again by read_data_type, so changing one
// makes existing records unreadable. The return after the switch is reached only by a value
// outside the enum.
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
    // Control bytes, quotes, backslashes and bytes from 0x80 up leave the fast path. A name like
    // user_id is copied between quotes, while one holding a quote or an accented letter goes
    // through the UTF-8 check and the library.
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
    // Checked first so that bad text gets a message saying what is wrong with it; the catch below
    // turns whatever the library still throws into the same kind of storage error.
    if (auto bad = utf8_error(s))
        return fail(Error::storage(fmt::format("catalog encode failed: invalid UTF-8 in text: {}", *bad)));
    try {
        out += json(std::string(s)).dump();
    } catch (const json::exception& e) {
        return fail(Error::storage(fmt::format("catalog encode failed: {}", e.what())));
    }
    return {};
}

void append_u64(std::uint64_t v, std::string& out) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Appends one column object, leaving out what the reader can fill in. A nullable Pk column id
// without default or salt becomes {"name":"id","data_type":"Pk"}; a non-null Str column of length
// 20 carries "data_type":{"Str":20} and ends with "nullable":false. On failure out keeps a partial
// object, which encode_catalog_entry throws away with the rest of its text.
Result<void> append_column(const Column& c, std::string& out) {
    out += "{\"name\":";
    if (auto r = append_json_string(c.name, out); !r) return r;
    out += ",\"data_type\":";
    // Str is the one kind with a parameter, so it is written as an object holding the length; the
    // other kinds are bare names.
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
            // The result of write_json is not examined here, so invalid UTF-8 in a literal has to
            // be caught before it is called.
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
    // Written only when false. A record without this member keeps the initial value of a Column on
    // reading, so that initial value has to stay true for the round trip to hold.
    if (!c.nullable) out += ",\"nullable\":false";
    out += '}';
    return {};
}

}  // namespace

// Builds the record by hand in a fixed member order, so equal entries give equal bytes. Derived
// fields (pk_position, the index positions, next_rowid) are not written; decode_catalog_entry
// computes them again.
Result<std::string> encode_catalog_entry(const CatalogEntry& entry) {
    std::string out;
    // Only an estimate to spare reallocations: three columns and one index reserve 64 + 144 + 64 =
    // 272 bytes, and longer names simply make the string grow.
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
    // An unset policy is omitted rather than written as null; the reader takes both as unset.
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

// The readers below give only the cause, such as a missing field; decode_catalog_entry puts the
// table name in front of it.
Error reason(std::string text) { return Error::storage(std::move(text)); }

// Names the JSON type that was found: a root stored as "5" gives "invalid type for 'root': string,
// expected an unsigned integer".
Error wrong_type(std::string_view member, const json& v, std::string_view expected) {
    return reason(fmt::format("invalid type for '{}': {}, expected {}", member, v.type_name(), expected));
}

// The pointer refers into obj and is usable only while the parsed document lives; the readers copy
// out what they keep.
const json* member(const json& obj, std::string_view name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// Tests presence only. A member that is present but null passes here and is refused by the type
// check that follows.
Result<const json*> required(const json& obj, std::string_view name) {
    const json* v = member(obj, name);
    if (!v) return fail(reason(fmt::format("missing field '{}'", name)));
    return v;
}

// Accepts only what the parser stored as an unsigned integer, so -1 and 5.0 are both errors
// instead of being converted.
Result<std::uint64_t> read_u64(const json& v, std::string_view name) {
    if (!v.is_number_unsigned()) return fail(wrong_type(name, v, "an unsigned integer"));
    return v.get<std::uint64_t>();
}

Result<std::string> read_string(const json& v, std::string_view name) {
    if (!v.is_string()) return fail(wrong_type(name, v, "a string"));
    return v.get<std::string>();
}

// Reverses the two forms append_column writes. Str is left out of the name list on purpose of
// form: a bare "Str" has no length and is reported as an unknown type.
Result<DataType> read_data_type(const json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        for (auto k : {DataType::Kind::Int, DataType::Kind::Text, DataType::Kind::Float, DataType::Kind::Bool,
                       DataType::Kind::Pk, DataType::Kind::Date, DataType::Kind::DateTime})
            if (s == data_type_name(k)) return DataType::of(k);
        return fail(reason(fmt::format("unknown data type '{}'", s)));
    }
    // Exactly one member is allowed, so an object with anything beside Str is refused.
    if (v.is_object() && v.size() == 1 && v.begin().key() == "Str") {
        const json& n = v.begin().value();
        // The type test comes first because the number is read as unsigned only after it passes.
        // The range test keeps the cast below from wrapping: 65536 would otherwise become length
        // 0.
        if (!n.is_number_unsigned() || n.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
            return fail(wrong_type("Str", n, "an integer from 0 to 65535"));
        return DataType::str(static_cast<std::uint16_t>(n.get<std::uint64_t>()));
    }
    return fail(wrong_type("data_type", v, "a data type name or {\"Str\":n}"));
}

Result<ColumnDefault> read_default(const json& v) {
    if (v.is_string() && v.get_ref<const std::string&>() == "Today") return ColumnDefault::today();
    if (v.is_object() && v.size() == 1 && v.begin().key() == "Literal") {
        auto value = Value::from_json(v.begin().value());
        if (!value) return fail(std::move(value.error()));
        return ColumnDefault::literal(std::move(*value));
    }
    return fail(wrong_type("default", v, "\"Today\" or {\"Literal\":value}"));
}

// Requires name and data_type and treats the rest as optional. Members it does not know are
// ignored without an error.
Result<Column> read_column(const json& v) {
    if (!v.is_object()) return fail(wrong_type("columns", v, "a column object"));
    Column c;
    auto name = required(v, "name");
    if (!name) return fail(std::move(name.error()));
    auto name_text = read_string(**name, "name");
    if (!name_text) return fail(std::move(name_text.error()));
    c.name = std::move(*name_text);
    auto dt = required(v, "data_type");
    if (!dt) return fail(std::move(dt.error()));
    auto data_type = read_data_type(**dt);
    if (!data_type) return fail(std::move(data_type.error()));
    c.data_type = *data_type;
    // A null member counts as no default. A literal default of null stays distinct from that,
    // because it is wrapped in a Literal object.
    if (const json* d = member(v, "default"); d && !d->is_null()) {
        auto def = read_default(*d);
        if (!def) return fail(std::move(def.error()));
        c.default_ = std::move(*def);
    }
    if (const json* s = member(v, "salt"); s && !s->is_null()) {
        auto salt = read_string(*s, "salt");
        if (!salt) return fail(std::move(salt.error()));
        c.salt = std::move(*salt);
    }
    if (const json* n = member(v, "nullable")) {
        if (!n->is_boolean()) return fail(wrong_type("nullable", *n, "a boolean"));
        c.nullable = n->get<bool>();
    }
    return c;
}

Result<IndexCatalogEntry> read_index(const json& v) {
    if (!v.is_object()) return fail(wrong_type("indexes", v, "an index object"));
    IndexCatalogEntry ix;
    auto name = required(v, "name");
    if (!name) return fail(std::move(name.error()));
    auto name_text = read_string(**name, "name");
    if (!name_text) return fail(std::move(name_text.error()));
    ix.name = std::move(*name_text);
    if (const json* cols = member(v, "columns")) {
        if (!cols->is_array()) return fail(wrong_type("columns", *cols, "an array of column names"));
        ix.columns.reserve(cols->size());
        for (const json& c : *cols) {
            auto text = read_string(c, "columns");
            if (!text) return fail(std::move(text.error()));
            ix.columns.push_back(std::move(*text));
        }
    }
    // The single column is type-checked even when columns already filled the list, but used only
    // when that list is empty, so columns wins if a record has both. A record with just
    // "column":"email" yields the one-element list email.
    std::string single;
    if (const json* col = member(v, "column")) {
        auto text = read_string(*col, "column");
        if (!text) return fail(std::move(text.error()));
        single = std::move(*text);
    }
    // Older records name one column in `column`; the engine only ever writes `columns`.
    if (ix.columns.empty()) ix.columns.push_back(std::move(single));
    auto root = required(v, "root");
    if (!root) return fail(std::move(root.error()));
    auto root_page = read_u64(**root, "root");
    if (!root_page) return fail(std::move(root_page.error()));
    ix.root = *root_page;
    if (const json* u = member(v, "unique")) {
        if (!u->is_boolean()) return fail(wrong_type("unique", *u, "a boolean"));
        ix.unique = u->get<bool>();
    }
    return ix;
}

// Parses one record and stops at the first problem. Column positions and next_rowid are still
// unset in the result; decode_catalog_entry fills them in.
Result<CatalogEntry> read_entry(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return fail(std::move(parsed.error()));
    const json& obj = *parsed;
    if (!obj.is_object()) return fail(reason(fmt::format("invalid type: {}, expected a catalog entry", obj.type_name())));
    CatalogEntry e;

    auto cols = required(obj, "columns");
    if (!cols) return fail(std::move(cols.error()));
    if (!(*cols)->is_array()) return fail(wrong_type("columns", **cols, "an array of columns"));
    e.columns.reserve((*cols)->size());
    for (const json& c : **cols) {
        auto col = read_column(c);
        if (!col) return fail(std::move(col.error()));
        e.columns.push_back(std::move(*col));
    }
    // Both counters are mandatory, so a record lacking either is refused instead of starting from
    // zero.
    for (auto [name, field] : {std::pair{"root", &e.root}, std::pair{"rowid_hint", &e.rowid_hint}}) {
        auto v = required(obj, name);
        if (!v) return fail(std::move(v.error()));
        auto n = read_u64(**v, name);
        if (!n) return fail(std::move(n.error()));
        *field = *n;
    }
    if (const json* ixs = member(obj, "indexes")) {
        if (!ixs->is_array()) return fail(wrong_type("indexes", *ixs, "an array of indexes"));
        e.indexes.reserve(ixs->size());
        for (const json& i : *ixs) {
            auto ix = read_index(i);
            if (!ix) return fail(std::move(ix.error()));
            e.indexes.push_back(std::move(*ix));
        }
    }
    if (const json* p = member(obj, "merge_policy"); p && !p->is_null()) {
        auto policy = read_string(*p, "merge_policy");
        if (!policy) return fail(std::move(policy.error()));
        e.merge_policy = std::move(*policy);
    }
    return e;
}

// Linear search with exact, case-sensitive comparison; if two columns shared a name, the first
// would be found.
std::optional<std::uint64_t> column_position(const std::vector<Column>& columns, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return i;
    return std::nullopt;
}

}  // namespace

// Reads a single column outside a whole catalog record. JSON library exceptions become storage
// errors here, so callers deal only with the Result.
Result<Column> column_from_json(const json& node) {
    try {
        return read_column(node);
    } catch (const json::exception& e) {
        return fail(reason(e.what()));
    }
}

// Recomputes every position from the current column list, so it must run after any change to the
// columns or to an index's column names. With columns id (Pk), name, email, an index over email
// and id gets positions 2 and 0, and pk_position is 0. If several columns are Pk, the first one
// counts.
bool refresh_catalog_positions(CatalogEntry& entry) {
    entry.pk_position.reset();
    for (std::size_t i = 0; i < entry.columns.size(); ++i) {
        if (entry.columns[i].data_type.kind == DataType::Kind::Pk) {
            entry.pk_position = i;
            break;
        }
    }
    bool all_found = true;
    for (IndexCatalogEntry& ix : entry.indexes) {
        ix.positions.clear();
        ix.positions.reserve(ix.columns.size());
        for (const std::string& name : ix.columns) {
            auto pos = column_position(entry.columns, name);
            if (!pos) all_found = false;
            // An unknown name still pushes a 0, which keeps positions the same length as columns.
            // Since 0 is also a real position, only the false return value tells the two apart.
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
    // The refresh reports only that some name is missing, so the loops search again to name the
    // first such index and column in the error.
    if (!refresh_catalog_positions(*entry)) {
        // An index over a column the table lacks would index the wrong values.
        for (const IndexCatalogEntry& ix : entry->indexes)
            for (const std::string& name : ix.columns)
                if (!column_position(entry->columns, name))
                    return corrupt(reason(fmt::format("index '{}' names unknown column '{}'", ix.name, name)));
    }
    // The row id counter resumes from the stored hint, as the record has no separate field for it.
    entry->next_rowid = entry->rowid_hint;
    return entry;
}

// ---------------------------------------------------------------------------
// The catalog tree and the cache

Result<CatalogCache> read_catalog(Pager& pager) {
    // Root 0 means that no catalog tree exists, which is an error here and not an empty catalog.
    if (pager.catalog_root() == 0) return fail(Error::storage("page file has no catalog"));
    auto cursor = btree_seek(pager, pager.catalog_root(), std::nullopt);
    if (!cursor) return fail(std::move(cursor.error()));
    CatalogCache cache;
    for (;;) {
        // Two layers are checked: a failed Result is a read error, while a successful but empty
        // one marks the end of the tree.
        auto next = cursor->next(pager);
        if (!next) return fail(std::move(next.error()));
        if (!*next) break;
        auto& [key, value] = **next;
        auto name = decode_single_key(key);
        if (!name) return fail(std::move(name.error()));
        if (name->kind() != Value::Kind::Text)
            return fail(Error::storage(fmt::format("invalid catalog key: {}", name->debug())));
        // A view over the record's bytes, not a copy; it is used only within this pass of the
        // loop, while next still owns them.
        std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
        auto entry = decode_catalog_entry(name->as_text(), text);
        if (!entry) return fail(std::move(entry.error()));
        // The name is moved out only now, after decode_catalog_entry has used it for its messages.
        // One bad record fails the whole load, so a partly filled cache is never returned.
        cache.insert_or_assign(std::move(name->text_mut()), std::move(*entry));
    }
    return cache;
}

// Returns a pointer into the cache: edits through it show at once to other users of
// storage.catalog, but reach the tree only through write_catalog_entry. It must not be used after
// the entry is erased.
Result<CatalogEntry*> find_catalog_entry(PagedStorage& storage, std::string_view table) {
    auto it = storage.catalog.find(table);
    if (it == storage.catalog.end()) return fail(Error::execution(fmt::format("table '{}' not found", table)));
    return &it->second;
}

// Gives the caller its own copy, so changing it leaves the cache alone.
Result<CatalogEntry> load_catalog_entry(const PagedStorage& storage, std::string_view table) {
    auto it = storage.catalog.find(table);
    if (it == storage.catalog.end()) return fail(Error::execution(fmt::format("table '{}' not found", table)));
    return it->second;
}

// Encodes before touching the tree, so an entry that cannot be encoded changes no page. The cache
// is not updated here; callers edit it themselves.
Result<void> write_catalog_entry(PagedStorage& storage, std::string_view table, const CatalogEntry& entry) {
    auto text = encode_catalog_entry(entry);
    if (!text) return fail(std::move(text.error()));
    Bytes key;
    encode_key_str(key_tag::Text, table, key);
    Pager& pager = *storage.pager;
    auto root = btree_insert(pager, pager.catalog_root(), key, as_bytes(*text));
    if (!root) return fail(std::move(root.error()));
    // An insert can give the tree a new root, for example when the old one splits. Without this
    // step the pager would go on pointing at the old root, and later lookups would start there.
    if (*root != pager.catalog_root()) pager.set_catalog_root(*root);  // marks the header dirty
    return {};
}

Result<void> update_catalog_columns(PagedStorage& storage, std::string_view table, std::vector<Column> columns) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    (*entry)->columns = std::move(columns);
    // Index positions refer to places in the old column list. If the first of three columns is
    // dropped, an index on the last one has to move from position 2 to 1.
    refresh_catalog_positions(**entry);
    return write_catalog_entry(storage, table, **entry);
}

// Passing nullopt clears the policy, and the record is then written without the member. The text
// is not compared with known policy names here.
Result<void> set_catalog_merge_policy(PagedStorage& storage, std::string_view table,
                                      std::optional<std::string> policy) {
    auto entry = find_catalog_entry(storage, table);
    if (!entry) return fail(std::move(entry.error()));
    (*entry)->merge_policy = std::move(policy);
    return write_catalog_entry(storage, table, **entry);
}

std::vector<std::string> catalog_table_names(const CatalogCache& catalog) {
    std::vector<std::string> names;
    names.reserve(catalog.size());
    for (const auto& [name, entry] : catalog) names.push_back(name);
    // Sorting makes the result independent of the cache's own iteration order. The comparison is
    // bytewise, so Zebra comes before apple.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorlix
