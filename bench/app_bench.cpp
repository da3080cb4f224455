// An order-entry application through the C interface (the shared library, as a caller links it:
// prepared statements with JSON parameter arrays, every cell read with quorlix_result_value)
// beside SQLite's C API (WAL, synchronous=FULL, 4096-byte pages, 16 MiB cache, prepared
// statements, every cell read with sqlite3_column_text). The data:
//   customers   50,000 rows (id INT unique-indexed, name TEXT, city TEXT indexed, 300 cities)
//   orders     500,000 rows (id INT unique-indexed, customer_id INT indexed, about 10 orders a
//              customer; status TEXT indexed, 5 values of which 'cancelled' is 10%; amount
//              FLOAT, unique; placed DATE)
// Both files are loaded once (the indexes made first, as an application's schema has them) and
// copied for every round that writes. The workloads, each its own ratio:
//   app_bulk_load:           the load, in a fresh process per round and side: BEGIN, 1,100
//                            prepared 500-row INSERTs (100 of customers, 1,000 of orders),
//                            COMMIT; SQLite binds one row at a time through a prepared
//                            single-row INSERT, its own fastest form. The same children give
//                            the peak RSS above the process's size before the open (VmHWM
//                            against VmRSS), printed beside the file's size after close;
//   app_point_lookup:        20,000 prepared `SELECT * FROM orders WHERE id = ?`;
//   app_point_lookup_uniform: the same with ids drawn uniformly at random (a fixed sequence);
//   app_orders_by_customer:  10,000 prepared `... WHERE customer_id = ?` on a handle whose first
//                            statement read all of orders (a read-mostly loop after one scan);
//   app_orders_by_customer_txn: the same inside one transaction;
//   app_top_by_status:       10 `... WHERE status = ? ORDER BY amount DESC LIMIT 20`;
//   app_city_join_sum:       20 `SELECT c.id, c.name, SUM(o.amount) FROM customers c JOIN orders
//                            o ON c.id = o.customer_id WHERE c.city = ? GROUP BY c.id, c.name`;
//   app_update_status:       25,000 prepared `UPDATE orders SET status = ? WHERE id = ?` in one
//                            transaction on a freshly opened handle;
//   app_delete_status:       `DELETE FROM orders WHERE status = ?` (10% of the rows) in one
//                            transaction on a freshly opened handle;
//   app_autocommit_insert:   1,000 prepared autocommit single-row INSERTs into orders on a
//                            freshly opened handle;
//   ..._warm:                the last three on a handle whose first statement was one
//                            autocommit INSERT into orders, so the first write's load of the
//                            table is not in the timed part;
//   app_shared_lookup_4t:    4 threads x 20,000 prepared point lookups on one shared handle
//                            (quorlix_stmt_query_shared) against 4 SQLite connections.
// Every read workload is first run on both sides with its answers compared cell by cell (rows
// in the order given where the query orders them, as sets otherwise; floats as numbers), and
// every timed round checks that both sides read as many cells; every write workload compares
// the tables' state after its first round. A disagreement aborts.
// Prints "ratio <workload> <median> <min> <max>" of ours/SQLite over alternating rounds, the
// memory line of the load, and the first write's load of orders (fresh against warm medians,
// and the warm-up INSERT itself against a warm one), per 100,000 rows.

#include <quorlix.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace quorlix::bench;
namespace fs = std::filesystem;

constexpr int kCustomers = 50'000;
constexpr int kOrders = 500'000;
constexpr int kCities = 300;
constexpr int kRowsPerInsert = 500;
constexpr int kPointLookups = 20'000;
constexpr int kCustomerLookups = 10'000;
constexpr int kTopQueries = 10;
constexpr int kJoinQueries = 20;
constexpr int kUpdates = 25'000;
constexpr int kAutocommitInserts = 1'000;
constexpr int kThreads = 4;
constexpr int kLookupsPerThread = 20'000;
// Answers compared cell by cell before the rounds, for the workloads with many queries.
constexpr int kCheckedQueries = 200;

constexpr const char* kStatuses[] = {"new", "paid", "shipped", "delivered", "cancelled"};
constexpr const char* kDeletedStatus = "cancelled";
// The order id of the warm-up INSERT, beyond every id a workload writes.
constexpr std::int64_t kWarmUpId = 10'000'000;

// ---------------------------------------------------------------------------------------------
// The data

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct Customer {
    std::int64_t id;
    std::string name;
    std::string city;
};

struct Order {
    std::int64_t id;
    std::int64_t customer_id;
    const char* status;
    double amount;
    std::string placed;
};

std::string city_name(std::uint64_t n) { return fmt::format("city{:03}", n); }

Customer customer_row(int i) {
    return {i + 1, fmt::format("Customer {:05}", i + 1), city_name(mix(static_cast<std::uint64_t>(i)) % kCities)};
}

const char* status_of(std::uint64_t draw) {
    const std::uint64_t p = draw % 100;
    return p < 50 ? "delivered" : p < 70 ? "shipped" : p < 80 ? "paid" : p < 90 ? "new" : kDeletedStatus;
}

// A day from 2020-01-01 on as yyyy-mm-dd.
std::string day_text(int day) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{year{2020} / January / 1} + days{day}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// Amounts are distinct multiples of 0.25: every sum is exact, so both sides print the same
// number, and ORDER BY amount has no ties to break differently.
Order order_row(std::int64_t i) {
    const auto u = static_cast<std::uint64_t>(i);
    return {i + 1,
            static_cast<std::int64_t>(1 + mix(u + (1ULL << 32)) % kCustomers),
            status_of(mix(u + (2ULL << 32))),
            1.0 + static_cast<double>((i * 7919) % kOrders) * 0.25,
            day_text(static_cast<int>(i * 1461 / kOrders))};
}

struct Data {
    std::vector<Customer> customers;
    std::vector<Order> orders;
};

Data make_data() {
    Data d;
    d.customers.reserve(kCustomers);
    for (int i = 0; i < kCustomers; ++i) d.customers.push_back(customer_row(i));
    d.orders.reserve(kOrders);
    for (int i = 0; i < kOrders; ++i) d.orders.push_back(order_row(i));
    return d;
}

// A JSON string of texts that need no escaping.
std::string json_text(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string json_amount(double a) { return fmt::format("{:.2f}", a); }

std::string json_order(const Order& o) {
    return fmt::format("{},{},{},{},{}", o.id, o.customer_id, json_text(o.status), json_amount(o.amount),
                       json_text(o.placed));
}

std::string values_list(const char* head, int rows, int columns) {
    std::string text = head;
    for (int r = 0; r < rows; ++r) {
        text += r ? ", (" : " (";
        for (int c = 0; c < columns; ++c) text += c ? ", ?" : "?";
        text += ")";
    }
    return text;
}

// The parameter arrays of the load's 500-row INSERTs: customers first, then orders.
struct LoadParams {
    std::vector<std::string> customers, orders;
};

LoadParams load_params(const Data& d) {
    LoadParams p;
    for (std::size_t first = 0; first < d.customers.size(); first += kRowsPerInsert) {
        std::string a = "[";
        for (std::size_t i = first; i < first + kRowsPerInsert; ++i) {
            const Customer& c = d.customers[i];
            if (i > first) a += ",";
            a += fmt::format("{},{},{}", c.id, json_text(c.name), json_text(c.city));
        }
        p.customers.push_back(a + "]");
    }
    for (std::size_t first = 0; first < d.orders.size(); first += kRowsPerInsert) {
        std::string a = "[";
        for (std::size_t i = first; i < first + kRowsPerInsert; ++i) {
            if (i > first) a += ",";
            a += json_order(d.orders[i]);
        }
        p.orders.push_back(a + "]");
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Both sides

constexpr const char* kOurSchema[] = {
    "CREATE TABLE customers (id INT, name TEXT, city TEXT)",
    "CREATE UNIQUE INDEX customers_id ON customers (id)",
    "CREATE INDEX customers_city ON customers (city)",
    "CREATE TABLE orders (id INT, customer_id INT, status TEXT, amount FLOAT, placed DATE)",
    "CREATE UNIQUE INDEX orders_id ON orders (id)",
    "CREATE INDEX orders_customer ON orders (customer_id)",
    "CREATE INDEX orders_status ON orders (status)",
};

constexpr const char* kTheirSchema[] = {
    "CREATE TABLE customers (id INTEGER, name TEXT, city TEXT)",
    "CREATE UNIQUE INDEX customers_id ON customers (id)",
    "CREATE INDEX customers_city ON customers (city)",
    "CREATE TABLE orders (id INTEGER, customer_id INTEGER, status TEXT, amount REAL, placed TEXT)",
    "CREATE UNIQUE INDEX orders_id ON orders (id)",
    "CREATE INDEX orders_customer ON orders (customer_id)",
    "CREATE INDEX orders_status ON orders (status)",
};

constexpr const char* kInsertOrder = "INSERT INTO orders VALUES (?, ?, ?, ?, ?)";
constexpr const char* kPointLookup = "SELECT * FROM orders WHERE id = ?";
constexpr const char* kByCustomer = "SELECT * FROM orders WHERE customer_id = ?";
constexpr const char* kTopByStatus = "SELECT id, amount, placed FROM orders WHERE status = ? ORDER BY amount DESC LIMIT 20";
constexpr const char* kCityJoinSum =
    "SELECT c.id, c.name, SUM(o.amount) FROM customers c JOIN orders o ON c.id = o.customer_id WHERE c.city = ? "
    "GROUP BY c.id, c.name";
constexpr const char* kUpdateStatus = "UPDATE orders SET status = ? WHERE id = ?";
constexpr const char* kDeleteStatus = "DELETE FROM orders WHERE status = ?";
constexpr const char* kScanOrders = "SELECT * FROM orders";
constexpr const char* kStatusCounts = "SELECT status, COUNT(id) FROM orders GROUP BY status";

using Rows = std::vector<std::vector<std::string>>;

void fail(const char* what, const char* err) {
    fmt::print(stderr, "quorlix: {}: {}\n", what, err ? err : "?");
    std::abort();
}

void exec(DbHandle* db, const char* text) {
    if (quorlix_exec(db, text) != 0) fail(text, quorlix_errmsg(db));
}

DbHandle* open_ours(const std::string& path) {
    DbHandle* db = quorlix_open(path.c_str());
    check(db != nullptr, "quorlix_open");
    return db;
}

PreparedStatement* prepare(DbHandle* db, const char* text) {
    PreparedStatement* st = quorlix_prepare(db, text);
    if (st == nullptr) fail(text, quorlix_errmsg(db));
    return st;
}

ResultSet* query(DbHandle* db, const PreparedStatement* st, const std::string& params) {
    ResultSet* rs = quorlix_stmt_query(db, st, params.c_str());
    if (rs == nullptr) fail(params.substr(0, 80).c_str(), quorlix_errmsg(db));
    return rs;
}

void run(DbHandle* db, const PreparedStatement* st, const std::string& params) {
    if (quorlix_stmt_exec(db, st, params.c_str()) != 0) fail(params.substr(0, 80).c_str(), quorlix_errmsg(db));
}

sqlite3* open_theirs(const std::string& path) {
    sqlite3* db = open_sqlite_wal(path);
    sql(db, "PRAGMA cache_size=-16384");
    sqlite3_busy_timeout(db, 10'000);
    return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* text) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) fail(text, sqlite3_errmsg(db));
    return st;
}

void bind_text(sqlite3_stmt* st, int at, std::string_view s) {
    sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

void bind_order(sqlite3_stmt* st, const Order& o) {
    sqlite3_bind_int64(st, 1, o.id);
    sqlite3_bind_int64(st, 2, o.customer_id);
    bind_text(st, 3, o.status);
    sqlite3_bind_double(st, 4, o.amount);
    bind_text(st, 5, o.placed);
}

void step_done(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) fail("sqlite step", sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
}

// Every cell read as text; the number of cells. The lengths are summed so no read is dropped.
std::size_t read_cells(const ResultSet* rs) {
    std::size_t bytes = 0;
    const int32_t rows = quorlix_result_row_count(rs), cols = quorlix_result_column_count(rs);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) bytes += std::char_traits<char>::length(quorlix_result_value(rs, r, c));
    benchmark::DoNotOptimize(bytes);
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

std::size_t read_cells(sqlite3_stmt* st) {
    std::size_t bytes = 0, cells = 0;
    const int cols = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int c = 0; c < cols; ++c) {
            benchmark::DoNotOptimize(sqlite3_column_text(st, c));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        }
        cells += static_cast<std::size_t>(cols);
    }
    if (rc != SQLITE_DONE) fail("sqlite step", sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
    return cells;
}

Rows rows_of(const ResultSet* rs) {
    Rows out;
    const int32_t rows = quorlix_result_row_count(rs), cols = quorlix_result_column_count(rs);
    for (int32_t r = 0; r < rows; ++r) {
        auto& row = out.emplace_back();
        for (int32_t c = 0; c < cols; ++c) row.emplace_back(quorlix_result_value(rs, r, c));
    }
    return out;
}

Rows rows_of(sqlite3_stmt* st) {
    Rows out;
    const int cols = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto& row = out.emplace_back();
        for (int c = 0; c < cols; ++c) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            row.emplace_back(t ? t : "NULL");
        }
    }
    if (rc != SQLITE_DONE) fail("sqlite step", sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
    return out;
}

Rows ours_rows(DbHandle* db, const PreparedStatement* st, const std::string& params) {
    ResultSet* rs = query(db, st, params);
    Rows r = rows_of(rs);
    quorlix_result_free(rs);
    return r;
}

Rows ours_rows(DbHandle* db, const char* text) {
    ResultSet* rs = quorlix_query(db, text);
    if (rs == nullptr) fail(text, quorlix_errmsg(db));
    Rows r = rows_of(rs);
    quorlix_result_free(rs);
    return r;
}

Rows their_rows(sqlite3* db, const char* text) {
    sqlite3_stmt* st = prepare(db, text);
    Rows r = rows_of(st);
    sqlite3_finalize(st);
    return r;
}

std::optional<double> as_number(std::string_view s) {
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return d;
}

// Floats print differently on the two sides ("2" against "2.0"): a number is the same number.
bool same_cell(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const auto x = as_number(a), y = as_number(b);
    return x && y && *x == *y;
}

// Aborts unless both answers hold the same rows; `ordered` when the query fixes their order.
void same_rows(std::string_view what, Rows ours, Rows theirs, bool ordered) {
    if (!ordered) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
    }
    auto show = [](const Rows& rows, std::size_t i) {
        return i < rows.size() ? fmt::format("{}", fmt::join(rows[i], "|")) : std::string("(none)");
    };
    for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
        bool same = i < ours.size() && i < theirs.size() && ours[i].size() == theirs[i].size();
        for (std::size_t c = 0; same && c < ours[i].size(); ++c) same = same_cell(ours[i][c], theirs[i][c]);
        if (!same) {
            fmt::print(stderr, "{}: the answers differ at row {} of {} (sqlite {}): quorlix {} sqlite {}\n", what, i,
                       ours.size(), theirs.size(), show(ours, i), show(theirs, i));
            std::abort();
        }
    }
}

// The timed loops of one read workload read as many cells on both sides in every round.
struct CellCount {
    std::size_t ours = 0;
    void theirs(std::string_view what, std::size_t n) const {
        if (n != ours) {
            fmt::print(stderr, "{}: quorlix read {} cells, sqlite {}\n", what, ours, n);
            std::abort();
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Loading and the template files

// `profiled`: the timed part is the one a profiler started on the control pipe records (the
// template's load is setup, not the workload).
double load_ours(const std::string& path, const LoadParams& p, bool profiled) {
    DbHandle* db = open_ours(path);
    for (const char* s : kOurSchema) exec(db, s);
    PreparedStatement* customers = prepare(db, values_list("INSERT INTO customers VALUES", kRowsPerInsert, 3).c_str());
    PreparedStatement* orders = prepare(db, values_list("INSERT INTO orders VALUES", kRowsPerInsert, 5).c_str());
    std::optional<ProfiledPart> part;
    if (profiled) part.emplace();
    const auto start = Clock::now();
    exec(db, "BEGIN");
    for (const std::string& a : p.customers) run(db, customers, a);
    for (const std::string& a : p.orders) run(db, orders, a);
    exec(db, "COMMIT");
    const double s = since(start);
    part.reset();
    quorlix_stmt_free(customers);
    quorlix_stmt_free(orders);
    quorlix_close(db);
    return s;
}

double load_theirs(const std::string& path, const Data& d) {
    sqlite3* db = open_theirs(path);
    for (const char* s : kTheirSchema) sql(db, s);
    sqlite3_stmt* customers = prepare(db, "INSERT INTO customers VALUES (?, ?, ?)");
    sqlite3_stmt* orders = prepare(db, kInsertOrder);
    const auto start = Clock::now();
    sql(db, "BEGIN");
    for (const Customer& c : d.customers) {
        sqlite3_bind_int64(customers, 1, c.id);
        bind_text(customers, 2, c.name);
        bind_text(customers, 3, c.city);
        step_done(customers);
    }
    for (const Order& o : d.orders) {
        bind_order(orders, o);
        step_done(orders);
    }
    sql(db, "COMMIT");
    const double s = since(start);
    sqlite3_finalize(customers);
    sqlite3_finalize(orders);
    sqlite3_close(db);
    return s;
}

const Data& data() {
    static const Data d = make_data();
    return d;
}

// Each side's loaded database, closed (its log copied into the file).
const std::string& ours_template() {
    static const std::string path = [] {
        std::string p = scratch().fresh("ours_template");
        load_ours(p, load_params(data()), false);
        return p;
    }();
    return path;
}

const std::string& theirs_template() {
    static const std::string path = [] {
        std::string p = scratch().fresh("theirs_template");
        load_theirs(p, data());
        return p;
    }();
    return path;
}

std::string copy_of(const std::string& from, const char* name, std::initializer_list<const char*> suffixes) {
    std::string to = scratch().fresh(name);
    for (const char* s : suffixes)
        if (fs::exists(from + s)) fs::copy_file(from + s, to + s);
    return to;
}

std::string ours_copy() { return copy_of(ours_template(), "ours", {"", ".pwal"}); }
std::string theirs_copy() { return copy_of(theirs_template(), "theirs", {"", "-wal"}); }

// ---------------------------------------------------------------------------------------------
// app_bulk_load: a child process per round and side

// The child's side: the data and parameters made first, then the size of the process before
// the open, the load, the close, the peak. Prints "<seconds> <base KiB> <peak KiB> <file bytes>".
int bulk_load_child(std::string_view side, const std::string& path) {
    const Data d = make_data();
    double s = 0;
    std::uint64_t base = 0;
    if (side == "ours") {
        const LoadParams p = load_params(d);
        base = status_kib("VmRSS:");
        s = load_ours(path, p, true);
    } else {
        base = status_kib("VmRSS:");
        s = load_theirs(path, d);
    }
    fmt::print("{:.9f} {} {} {}\n", s, base, status_kib("VmHWM:"), fs::file_size(path));
    return 0;
}

struct ChildLoad {
    double seconds = 0;
    double peak_mib = 0;  // above the size before the open
    double file_mib = 0;
};

ChildLoad run_load_child(const char* side) {
    const std::string path = scratch().fresh(side);
    std::istringstream in(run_self({"--bulk-load-child", side, path.c_str()}));
    double seconds = 0;
    std::uint64_t base = 0, peak = 0, bytes = 0;
    in >> seconds >> base >> peak >> bytes;
    check(static_cast<bool>(in) && peak >= base, "bulk load child output");
    scratch().discard(path);
    return {seconds, static_cast<double>(peak - base) / 1024.0, static_cast<double>(bytes) / (1024.0 * 1024.0)};
}

struct LoadMemory {
    std::vector<double> ours_peak, ours_file, theirs_peak, theirs_file;
};

LoadMemory& load_memory() {
    static LoadMemory m;
    return m;
}

void BM_BulkLoad(benchmark::State& state) {
    LoadMemory& m = load_memory();
    alternate(
        state, "app_bulk_load",
        [&] {
            const ChildLoad r = run_load_child("ours");
            m.ours_peak.push_back(r.peak_mib);
            m.ours_file.push_back(r.file_mib);
            return r.seconds;
        },
        [&] {
            const ChildLoad r = run_load_child("theirs");
            m.theirs_peak.push_back(r.peak_mib);
            m.theirs_file.push_back(r.file_mib);
            return r.seconds;
        });
}

void print_load_memory() {
    const LoadMemory& m = load_memory();
    if (m.ours_peak.empty()) return;
    const double peak = spread_of(m.ours_peak).median, file = spread_of(m.ours_file).median;
    fmt::print("memory app_bulk_load peak_mb {:.1f} file_mb {:.1f} sqlite_peak_mb {:.1f} sqlite_file_mb {:.1f}\n", peak,
               file, spread_of(m.theirs_peak).median, spread_of(m.theirs_file).median);
    fmt::print("memory app_bulk_load peak/file {:.2f} (target at most 2): {}\n", peak / file,
               peak <= 2 * file ? "met" : "MISSED");
}

// ---------------------------------------------------------------------------------------------
// Reads on one handle per workload, on copies of the templates

// A key spread over 1..n so that consecutive queries do not walk the same pages.
std::int64_t spread(int i, int n) { return 1 + (static_cast<std::int64_t>(i) * 7919) % n; }

struct Handles {
    DbHandle* ours = open_ours(ours_copy());
    sqlite3* theirs = open_theirs(theirs_copy());
    Handles() = default;
    ~Handles() {
        quorlix_close(ours);
        sqlite3_close(theirs);
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
};

struct Prepared {
    PreparedStatement* ours;
    sqlite3_stmt* theirs;
    Prepared(const Handles& h, const char* text) : ours(prepare(h.ours, text)), theirs(prepare(h.theirs, text)) {}
    ~Prepared() {
        quorlix_stmt_free(ours);
        sqlite3_finalize(theirs);
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
};

// The rounds of one read workload on `h`: the i-th query runs with params[i] on our side and
// with bind(statement, i) on SQLite's. The first `checked` queries' answers are compared before.
template <class Bind>
void read_rounds(benchmark::State& state, const char* workload, Handles& h, const char* text,
                 const std::vector<std::string>& params, Bind bind, std::size_t checked, bool ordered,
                 bool in_transaction = false) {
    Prepared st(h, text);
    const int count = static_cast<int>(params.size());
    for (int i = 0; i < std::min(count, static_cast<int>(checked)); ++i) {
        const std::string& p = params[static_cast<std::size_t>(i)];
        bind(st.theirs, i);
        same_rows(fmt::format("{} {}", workload, p), ours_rows(h.ours, st.ours, p), rows_of(st.theirs), ordered);
    }
    CellCount cells;
    alternate(
        state, workload,
        [&] {
            std::size_t n_cells = 0;
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            if (in_transaction) exec(h.ours, "BEGIN");
            for (const std::string& p : params) {
                ResultSet* rs = query(h.ours, st.ours, p);
                n_cells += read_cells(rs);
                quorlix_result_free(rs);
            }
            if (in_transaction) exec(h.ours, "COMMIT");
            const double s = since(start);
            cells.ours = n_cells;
            return s;
        },
        [&] {
            std::size_t n_cells = 0;
            const auto start = Clock::now();
            if (in_transaction) sql(h.theirs, "BEGIN");
            for (int i = 0; i < count; ++i) {
                bind(st.theirs, i);
                n_cells += read_cells(st.theirs);
            }
            if (in_transaction) sql(h.theirs, "COMMIT");
            const double s = since(start);
            cells.theirs(workload, n_cells);
            return s;
        });
}

// A key drawn uniformly from 1..n; the i-th is the same in every round and on both sides.
std::int64_t uniform_key(int i, int n) {
    return 1 + static_cast<std::int64_t>(mix(static_cast<std::uint64_t>(i) + (3ULL << 32)) % static_cast<std::uint64_t>(n));
}

// Lookups of `count` integer keys over 1..n, the i-th being key(i, n) (spread by default).
void int_lookups(benchmark::State& state, const char* workload, Handles& h, const char* text, int count, int n,
                 bool in_transaction = false, std::int64_t (*key)(int, int) = spread) {
    std::vector<std::string> params;
    for (int i = 0; i < count; ++i) params.push_back(fmt::format("[{}]", key(i, n)));
    read_rounds(
        state, workload, h, text, params, [n, key](sqlite3_stmt* s, int i) { sqlite3_bind_int64(s, 1, key(i, n)); },
        kCheckedQueries, false, in_transaction);
}

// `count` queries whose text keys cycle through `keys`, every answer compared.
void text_queries(benchmark::State& state, const char* workload, const char* text, const std::vector<std::string>& keys,
                  int count, bool ordered) {
    Handles h;
    auto key = [&](int i) -> const std::string& { return keys[static_cast<std::size_t>(i) % keys.size()]; };
    std::vector<std::string> params;
    for (int i = 0; i < count; ++i) params.push_back(fmt::format("[{}]", json_text(key(i))));
    read_rounds(
        state, workload, h, text, params, [&](sqlite3_stmt* s, int i) { bind_text(s, 1, key(i)); }, params.size(),
        ordered);
}

void BM_PointLookup(benchmark::State& state) {
    Handles h;
    int_lookups(state, "app_point_lookup", h, kPointLookup, kPointLookups, kOrders);
}

void BM_PointLookupUniform(benchmark::State& state) {
    Handles h;
    int_lookups(state, "app_point_lookup_uniform", h, kPointLookup, kPointLookups, kOrders, false, uniform_key);
}

// One full read of orders, every cell, before the loop; both sides read the same rows.
void scan_orders(Handles& h) {
    ResultSet* rs = quorlix_query(h.ours, kScanOrders);
    if (rs == nullptr) fail(kScanOrders, quorlix_errmsg(h.ours));
    const std::size_t ours = read_cells(rs);
    quorlix_result_free(rs);
    sqlite3_stmt* st = prepare(h.theirs, kScanOrders);
    const std::size_t theirs = read_cells(st);
    sqlite3_finalize(st);
    check(ours == theirs && ours == 5u * kOrders, "full scan of orders");
}

template <bool InTransaction>
void BM_OrdersByCustomer(benchmark::State& state) {
    Handles h;
    scan_orders(h);
    int_lookups(state, InTransaction ? "app_orders_by_customer_txn" : "app_orders_by_customer", h, kByCustomer,
                kCustomerLookups, kCustomers, InTransaction);
}

void BM_TopByStatus(benchmark::State& state) {
    text_queries(state, "app_top_by_status", kTopByStatus, {std::begin(kStatuses), std::end(kStatuses)}, kTopQueries,
                 true);
}

void BM_CityJoinSum(benchmark::State& state) {
    std::vector<std::string> cities;
    for (int i = 0; i < kJoinQueries; ++i) cities.push_back(city_name(static_cast<std::uint64_t>(i) * 37 % kCities));
    text_queries(state, "app_city_join_sum", kCityJoinSum, cities, kJoinQueries, false);
}

// ---------------------------------------------------------------------------------------------
// Writes: each round on fresh copies of the templates

// The first statement of a warm handle: an autocommit INSERT into orders, the same on both
// sides; our side's time of it is kept to show what the first write costs.
Order warm_up_order() {
    Order o = order_row(0);
    o.id = kWarmUpId;
    o.status = "new";
    return o;
}

std::vector<double>& warm_up_seconds() {
    static std::vector<double> v;
    return v;
}

void warm_up(DbHandle* db) {
    PreparedStatement* st = prepare(db, kInsertOrder);
    const std::string params = fmt::format("[{}]", json_order(warm_up_order()));
    const auto start = Clock::now();
    run(db, st, params);
    warm_up_seconds().push_back(since(start));
    quorlix_stmt_free(st);
}

void warm_up(sqlite3* db) {
    sqlite3_stmt* st = prepare(db, kInsertOrder);
    const Order o = warm_up_order();
    bind_order(st, o);
    step_done(st);
    sqlite3_finalize(st);
}

// The rounds of one write workload: each side on a fresh copy, opened (and warmed when asked),
// `text` prepared; the timed part runs ours(db, statement) or theirs(db, statement), inside one
// transaction when asked. After the first round both sides' tables are compared.
template <class Ours, class Theirs>
void write_rounds(benchmark::State& state, const std::string& workload, bool warm, const char* text,
                  bool in_transaction, Ours ours, Theirs theirs) {
    std::optional<Rows> ours_state;
    bool compared = false;
    alternate(
        state, workload,
        [&] {
            const std::string path = ours_copy();
            DbHandle* db = open_ours(path);
            if (warm) warm_up(db);
            PreparedStatement* st = prepare(db, text);
            std::optional<ProfiledPart> profiled(std::in_place);
            const auto start = Clock::now();
            if (in_transaction) exec(db, "BEGIN");
            ours(db, st);
            if (in_transaction) exec(db, "COMMIT");
            const double s = since(start);
            profiled.reset();
            quorlix_stmt_free(st);
            if (!compared) ours_state = ours_rows(db, kStatusCounts);
            quorlix_close(db);
            scratch().discard(path);
            return s;
        },
        [&] {
            const std::string path = theirs_copy();
            sqlite3* db = open_theirs(path);
            if (warm) warm_up(db);
            sqlite3_stmt* st = prepare(db, text);
            const auto start = Clock::now();
            if (in_transaction) sql(db, "BEGIN");
            theirs(db, st);
            if (in_transaction) sql(db, "COMMIT");
            const double s = since(start);
            sqlite3_finalize(st);
            if (!compared) {
                same_rows(workload + " state", *ours_state, their_rows(db, kStatusCounts), false);
                compared = true;
            }
            sqlite3_close(db);
            scratch().discard(path);
            return s;
        });
}

void BM_UpdateStatus(benchmark::State& state, bool warm) {
    auto status = [](int i) { return kStatuses[i % std::size(kStatuses)]; };
    std::vector<std::string> params;
    for (int i = 0; i < kUpdates; ++i) params.push_back(fmt::format("[{},{}]", json_text(status(i)), spread(i, kOrders)));
    write_rounds(
        state, warm ? "app_update_status_warm" : "app_update_status", warm, kUpdateStatus, true,
        [&](DbHandle* db, PreparedStatement* st) {
            for (const std::string& p : params) run(db, st, p);
        },
        [&](sqlite3*, sqlite3_stmt* st) {
            for (int i = 0; i < kUpdates; ++i) {
                bind_text(st, 1, status(i));
                sqlite3_bind_int64(st, 2, spread(i, kOrders));
                step_done(st);
            }
        });
}

void BM_DeleteStatus(benchmark::State& state, bool warm) {
    const std::string params = fmt::format("[{}]", json_text(kDeletedStatus));
    write_rounds(
        state, warm ? "app_delete_status_warm" : "app_delete_status", warm, kDeleteStatus, true,
        [&](DbHandle* db, PreparedStatement* st) { run(db, st, params); },
        [&](sqlite3*, sqlite3_stmt* st) {
            bind_text(st, 1, kDeletedStatus);
            step_done(st);
        });
}

// New orders past the loaded ones, for customers and statuses as the load draws them.
Order new_order(int i) {
    Order o = order_row(i);
    o.id = kOrders + 1 + i;
    return o;
}

void BM_AutocommitInsert(benchmark::State& state, bool warm) {
    std::vector<Order> orders;
    std::vector<std::string> params;
    for (int i = 0; i < kAutocommitInserts; ++i) {
        orders.push_back(new_order(i));
        params.push_back(fmt::format("[{}]", json_order(orders.back())));
    }
    write_rounds(
        state, warm ? "app_autocommit_insert_warm" : "app_autocommit_insert", warm, kInsertOrder, false,
        [&](DbHandle* db, PreparedStatement* st) {
            for (const std::string& p : params) run(db, st, p);
        },
        [&](sqlite3*, sqlite3_stmt* st) {
            for (const Order& o : orders) {
                bind_order(st, o);
                step_done(st);
            }
        });
}

// What the first write to orders costs on a fresh handle: the fresh median less the warm one of
// each write workload, and the warm-up INSERT less one warm autocommit INSERT; each per 100,000
// rows of the table it loads.
void print_first_write() {
    const double per = 100'000.0 / kOrders;
    for (const char* w : {"app_update_status", "app_delete_status", "app_autocommit_insert"}) {
        for (const auto& [side, key] : {std::pair{"quorlix", ours_key(w)}, std::pair{"sqlite", theirs_key(w)}}) {
            const auto fresh = median_seconds(key);
            const auto warm = median_seconds(fmt::format("{}_warm/{}", w, key.substr(key.rfind('/') + 1)));
            if (!fresh || !warm) continue;
            fmt::print("first_write {} {}: fresh {:.1f} ms warm {:.1f} ms, first-write load {:.1f} ms per 100,000 rows\n",
                       w, side, *fresh * 1e3, *warm * 1e3, (*fresh - *warm) * per * 1e3);
        }
    }
    const auto warm_insert = median_seconds(ours_key("app_autocommit_insert_warm"));
    if (!warm_up_seconds().empty() && warm_insert) {
        const double first = spread_of(warm_up_seconds()).median, one = *warm_insert / kAutocommitInserts;
        fmt::print("first_write warm-up INSERT quorlix: {:.1f} ms against {:.2f} ms for a warm one: {:.1f} ms per "
                   "100,000 rows\n",
                   first * 1e3, one * 1e3, (first - one) * per * 1e3);
    }
}

// ---------------------------------------------------------------------------------------------
// app_shared_lookup_4t

// Runs `work(t)` on `threads` threads started together; the seconds until the last one ends.
template <class Work>
double run_threads(int threads, Work work) {
    std::latch ready(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.arrive_and_wait();
            work(t);
        });
    const auto start = Clock::now();
    ready.arrive_and_wait();
    for (std::thread& th : pool) th.join();
    return since(start);
}

// Thread t's i-th order id.
std::int64_t thread_key(int t, int i) { return spread(i + t * 31'337, kOrders); }

void BM_SharedLookup(benchmark::State& state) {
    const std::string our_path = ours_copy();
    SharedHandle* ours = quorlix_open_shared(our_path.c_str());
    check(ours != nullptr, "quorlix_open_shared");
    PreparedStatement* our_st = quorlix_prepare_shared(ours, kPointLookup);
    if (our_st == nullptr) fail(kPointLookup, quorlix_errmsg_shared(ours));
    const std::string their_path = theirs_copy();
    std::vector<sqlite3*> conns;
    std::vector<sqlite3_stmt*> stmts;
    for (int t = 0; t < kThreads; ++t) {
        conns.push_back(open_theirs(their_path));
        stmts.push_back(prepare(conns.back(), kPointLookup));
    }
    std::vector<std::vector<std::string>> params(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLookupsPerThread; ++i)
            params[static_cast<std::size_t>(t)].push_back(fmt::format("[{}]", thread_key(t, i)));
    for (int i = 0; i < kCheckedQueries; ++i) {
        ResultSet* rs = quorlix_stmt_query_shared(ours, our_st, params[0][static_cast<std::size_t>(i)].c_str());
        if (rs == nullptr) fail("shared lookup", quorlix_errmsg_shared(ours));
        sqlite3_bind_int64(stmts[0], 1, thread_key(0, i));
        same_rows("app_shared_lookup_4t", rows_of(rs), rows_of(stmts[0]), true);
        quorlix_result_free(rs);
    }
    std::atomic<std::size_t> ours_cells{0};
    alternate(
        state, "app_shared_lookup_4t",
        [&] {
            ours_cells = 0;
            std::optional<ProfiledPart> profiled(std::in_place);
            return run_threads(kThreads, [&](int t) {
                std::size_t n = 0;
                for (const std::string& p : params[static_cast<std::size_t>(t)]) {
                    ResultSet* rs = quorlix_stmt_query_shared(ours, our_st, p.c_str());
                    if (rs == nullptr) fail("shared lookup", quorlix_errmsg_shared(ours));
                    n += read_cells(rs);
                    quorlix_result_free(rs);
                }
                ours_cells += n;
            });
        },
        [&] {
            std::atomic<std::size_t> theirs_cells{0};
            const double s = run_threads(kThreads, [&](int t) {
                std::size_t n = 0;
                sqlite3_stmt* st = stmts[static_cast<std::size_t>(t)];
                for (int i = 0; i < kLookupsPerThread; ++i) {
                    sqlite3_bind_int64(st, 1, thread_key(t, i));
                    n += read_cells(st);
                }
                theirs_cells += n;
            });
            CellCount{ours_cells.load()}.theirs("app_shared_lookup_4t", theirs_cells.load());
            return s;
        });
    for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
    for (sqlite3* c : conns) sqlite3_close(c);
    quorlix_stmt_free(our_st);
    quorlix_close_shared(ours);
}

constexpr const char* kWorkloads[] = {
    "app_bulk_load",          "app_point_lookup",           "app_point_lookup_uniform", "app_orders_by_customer",
    "app_orders_by_customer_txn", "app_top_by_status",      "app_city_join_sum",        "app_update_status",
    "app_update_status_warm", "app_delete_status",          "app_delete_status_warm",   "app_autocommit_insert",
    "app_autocommit_insert_warm", "app_shared_lookup_4t",
};

ROUNDS_BENCHMARK(BM_BulkLoad, "app_bulk_load");
ROUNDS_BENCHMARK(BM_PointLookup, "app_point_lookup");
ROUNDS_BENCHMARK(BM_PointLookupUniform, "app_point_lookup_uniform");
ROUNDS_BENCHMARK(BM_OrdersByCustomer<false>, "app_orders_by_customer");
ROUNDS_BENCHMARK(BM_OrdersByCustomer<true>, "app_orders_by_customer_txn");
ROUNDS_BENCHMARK(BM_TopByStatus, "app_top_by_status");
ROUNDS_BENCHMARK(BM_CityJoinSum, "app_city_join_sum");
void BM_UpdateStatusFresh(benchmark::State& state) { BM_UpdateStatus(state, false); }
void BM_UpdateStatusWarm(benchmark::State& state) { BM_UpdateStatus(state, true); }
void BM_DeleteStatusFresh(benchmark::State& state) { BM_DeleteStatus(state, false); }
void BM_DeleteStatusWarm(benchmark::State& state) { BM_DeleteStatus(state, true); }
void BM_AutocommitInsertFresh(benchmark::State& state) { BM_AutocommitInsert(state, false); }
void BM_AutocommitInsertWarm(benchmark::State& state) { BM_AutocommitInsert(state, true); }

ROUNDS_BENCHMARK(BM_UpdateStatusFresh, "app_update_status");
ROUNDS_BENCHMARK(BM_UpdateStatusWarm, "app_update_status_warm");
ROUNDS_BENCHMARK(BM_DeleteStatusFresh, "app_delete_status");
ROUNDS_BENCHMARK(BM_DeleteStatusWarm, "app_delete_status_warm");
ROUNDS_BENCHMARK(BM_AutocommitInsertFresh, "app_autocommit_insert");
ROUNDS_BENCHMARK(BM_AutocommitInsertWarm, "app_autocommit_insert_warm");
ROUNDS_BENCHMARK(BM_SharedLookup, "app_shared_lookup_4t");

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--bulk-load-child") return bulk_load_child(argv[2], argv[3]);
    if (!run_benchmarks(argc, argv)) return 1;
    for (const char* w : kWorkloads) print_ratio(w, ours_key(w), theirs_key(w));
    print_load_memory();
    print_first_write();
    return 0;
}
