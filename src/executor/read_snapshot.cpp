#include "executor/read_snapshot.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "executor/dispatch.h"
#include "value/keycodec.h"

namespace quorlix {

namespace {

constexpr std::size_t kHeaderPageCountAt = 10;
constexpr std::size_t kHeaderCatalogRootAt = 26;

std::uint64_t read_u64_le(const PageImage& img, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{img[at + i]} << (8 * i);
    return v;
}

Result<void> load_catalog(ReadSnapshot& snap, std::uint64_t root) {
    if (root == 0) return {};
    auto cursor = snapshot_scan_start(snap.source, root);
    if (!cursor) return fail(std::move(cursor.error()));
    Bytes key;
    Bytes value;
    for (;;) {
        auto more = cursor->next_into(key, value);
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        auto name = decode_single_key(key);
        if (!name) return fail(std::move(name.error()));
        if (name->kind() != Value::Kind::Text)
            return fail(Error::storage(fmt::format("invalid catalog key: {}", name->debug())));
        const std::string& table = name->as_text();
        auto entry = decode_catalog_entry(table, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
        if (!entry) return fail(std::move(entry.error()));
        snap.catalog.insert_or_assign(table, std::move(*entry));
    }
}

}  // namespace

ReaderPin::ReaderPin(std::shared_ptr<std::atomic<std::uint64_t>> counter) noexcept : counter_(std::move(counter)) {
    if (counter_) counter_->fetch_add(1);
}

ReaderPin::~ReaderPin() {
    if (counter_) counter_->fetch_sub(1);
}

Result<std::unique_ptr<ReadSnapshot>> open_snapshot(Pager& pager) {
    auto snap = std::unique_ptr<ReadSnapshot>(new ReadSnapshot{ReaderPin(pager.readers()), {}, {}, {}, {}, {}});
    SnapshotPageSource& src = snap->source;
    src.index = pager.shared_wal_index();
    src.checksums = pager.checksums();
    auto file = pager.vfs()->open_read_only(pager.path());
    if (!file) return fail(std::move(file.error()));
    src.file = std::move(*file);
    if (!src.index->empty()) {
        const std::string log_path = wal_path(pager.path());
        if (!pager.vfs()->exists(log_path))
            return fail(Error::storage(fmt::format(
                "WAL file '{}' missing while {} committed frame(s) are indexed \u2014 another process touched this "
                "database; reopen it to recover",
                log_path, src.index->size())));
        auto log = pager.vfs()->open_read_only(log_path);
        if (!log) return fail(std::move(log.error()));
        src.log = std::move(*log);
    }
    src.page_count = UINT64_MAX;  // page 0 is read before the header says how many there are
    auto header = read_snapshot_page(src, 0);
    if (!header) return fail(std::move(header.error()));
    if (std::memcmp(header->data(), "DVKP", 4) != 0) return fail(Error::storage("snapshot header corrupt"));
    src.page_count = read_u64_le(*header, kHeaderPageCountAt);
    auto parsed = HeaderPage::parse(*header);
    if (!parsed) return fail(Error::storage("snapshot header corrupt"));
    snap->header = *parsed;
    snap->header.page_count = src.page_count;
    snap->header.catalog_root = read_u64_le(*header, kHeaderCatalogRootAt);
    snap->vfs = pager.vfs();
    snap->path = pager.path();
    if (auto r = load_catalog(*snap, snap->header.catalog_root); !r) return fail(std::move(r.error()));
    return snap;
}

Result<std::optional<Table>> load_snapshot_table(ReadSnapshot& snapshot, std::string_view name) {
    auto entry = snapshot.catalog.find(name);
    if (entry == snapshot.catalog.end()) return std::optional<Table>{};
    Table table;
    table.name = std::string(name);
    table.columns = entry->second.columns;
    auto cursor = snapshot_scan_start(snapshot.source, entry->second.root);
    if (!cursor) return fail(std::move(cursor.error()));
    Bytes key;
    Bytes value;
    for (;;) {
        auto more = cursor->next_into(key, value);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (auto k = decode_single_key(key); !k) return fail(std::move(k.error()));
        auto row = decode_row(value);
        if (!row) return fail(std::move(row.error()));
        table.rows.push_back(std::move(*row));
    }
    table.reset_rowids();
    return std::optional<Table>(std::move(table));
}

std::vector<std::string> query_tables(const SelectQuery& query) {
    std::vector<std::string> names;
    // Subqueries nest as deep as the text allows: walk them with explicit stacks.
    std::vector<const SelectQuery*> queries{&query};
    std::vector<const Expr*> exprs;
    auto operand = [&](const Operand& o) {
        if (const auto* sub = std::get_if<Operand::Subquery>(&o.node)) queries.push_back(sub->query.get());
    };
    while (!queries.empty()) {
        const SelectQuery* q = queries.back();
        queries.pop_back();
        if (q == nullptr) continue;
        names.push_back(q->from.name);
        for (const JoinClause& j : q->joins) {
            names.push_back(j.table.name);
            exprs.push_back(&j.on);
        }
        if (q->items) {
            for (const SelectItem& item : *q->items) {
                if (const auto* sub = std::get_if<SelectItem::Subquery>(&item.node)) queries.push_back(sub->query.get());
            }
        }
        if (q->where) exprs.push_back(&*q->where);
        while (!exprs.empty()) {
            const Expr* e = exprs.back();
            exprs.pop_back();
            if (const auto* c = std::get_if<Expr::Compare>(&e->node)) operand(c->right);
            else if (const auto* x = std::get_if<Expr::Exists>(&e->node)) queries.push_back(x->query.get());
            else if (const auto* in = std::get_if<Expr::InSubquery>(&e->node)) queries.push_back(in->query.get());
            else if (const auto* a = std::get_if<Expr::And>(&e->node)) {
                exprs.push_back(a->right.get());
                exprs.push_back(a->left.get());
            } else if (const auto* o = std::get_if<Expr::Or>(&e->node)) {
                exprs.push_back(o->right.get());
                exprs.push_back(o->left.get());
            } else if (const auto* n = std::get_if<Expr::Not>(&e->node)) {
                exprs.push_back(n->inner.get());
            }
        }
    }
    return names;
}

Result<ExecResult> execute_on_snapshot(Database& private_db, Statement stmt) {
    return execute_statement(private_db, std::move(stmt));
}

Result<Database> load_snapshot_tables(ReadSnapshot& snapshot, const SelectQuery& query) {
    Database private_db = Database::new_();
    for (const std::string& name : query_tables(query)) {
        if (private_db.tables.contains(name)) continue;  // the same rows: read each table once
        auto table = load_snapshot_table(snapshot, name);
        if (!table) return fail(std::move(table.error()));
        if (*table) private_db.tables.insert_or_assign(name, std::move(**table));
    }
    private_db.rebuild_all_pk_indexes();
    return private_db;
}

Result<ExecResult> read_on_snapshot(std::unique_ptr<ReadSnapshot> snapshot, Statement stmt) {
    if (stmt.get_if<Statement::Select>() == nullptr) return fail(Error::execution("only SELECT reads from a snapshot"));
    SnapshotPageSource& src = snapshot->source;
    // The snapshot's files become a private pager's: it reads the committed pages through its
    // own cache. It starts with checkpoint-on-drop off and is never committed, so it writes
    // nothing; the pin held by the snapshot keeps the shared files as they are meanwhile.
    auto pager = std::make_unique<Pager>(snapshot->vfs, snapshot->path, std::move(src.file), snapshot->header,
                                         src.checksums);
    if (src.log) {
        auto len = src.log->len();
        if (!len) return fail(std::move(len.error()));
        pager->adopt_wal(std::move(src.log), *src.index, *len);
    }
    Database private_db = Database::new_();
    private_db.storage = PagedStorage{std::move(pager), std::move(snapshot->catalog)};
    private_db.reload_catalog_state();
    auto result = execute_on_snapshot(private_db, std::move(stmt));
    // The private database goes first, then the snapshot (its files, then its pin).
    { Database gone = std::move(private_db); }
    snapshot.reset();
    return result;
}

}  // namespace quorlix
