// Differential testing: random schemas, data and statements in the dialect this engine shares
// with SQLite, run on this engine through the C interface and on SQLite, results compared.
// The engine also runs each script three ways that must agree exactly with each other: with
// every index, without the non-unique ones, and with nested-loop joins forced.
//
// Environment: QUORLIX_DIFFTEST_SEED=N runs that seed alone (and prints its script);
// QUORLIX_DIFFTEST_SECONDS=S runs fresh seeds for S seconds instead of the fixed CI set
// (scripts/difftest.sh).
//
// COMPARISON RULES (all of them are here; nothing else loosens a comparison)
//  1. Rows are compared as multisets unless ORDER BY fixes the order: neither engine promises
//     an order otherwise. Under ORDER BY, rows of equal sort key (ties) are compared as
//     multisets within their key; under ORDER BY ... LIMIT the last tie group is cut at an
//     arbitrary row, so only its key and the total row count are compared.
//  2. Cells are compared by value: every cell that reads as a number is compared as the
//     double it denotes, because this engine prints Float 2.0 as "2" where SQLite has 2.0,
//     and SUM and AVG are always Float here where SQLite keeps integer sums integer.
//     All generated numbers are small, so doubles hold them exactly.
//  3. Booleans: SQLite has none and stores TRUE as 1, so "true"/"false" read as 1/0.
//  4. A statement must succeed on both or fail on both; error texts are not compared.
// KNOWN DIFFERENCES OF THIS DIALECT, excluded by construction (never generated):
//  - Int and Float are kept apart in DISTINCT, GROUP BY, IN and join keys: every column has one
//    type, INT columns only ever hold integers and FLOAT columns only decimals, and IN
//    subqueries and join and correlation keys pair columns of the same type.
//  - Names in correlated subqueries bind differently: every column is qualified by an alias
//    that is unique in the whole statement.
//  - Window SUM's default frame differs: every window SUM has an explicit ROWS frame, and
//    window ORDER BY ends with the row's unique id, so frames and row numbers are determined.
//  - A scalar subquery of two rows is an error here: scalar subqueries are aggregates.
//  - A ROWS frame is clamped to its partition and a start after the end is swapped here, where
//    SQLite has an empty frame: frames start at or before the current row and end at or after
//    it.
//  - A second index on the same columns of a table is refused here: never generated.
//  - An UPDATE that breaks a unique index keeps here the rows it changed before the offending
//    one (SQLite undoes the whole statement): UPDATE never sets a column of a unique index.
//  - UPDATE and DELETE refuse a WHERE with a subquery here (their conditions are compiled):
//    their WHEREs hold none.
//  - Texts a cell cannot tell apart from other values ("NULL", "true", numbers) are never
//    generated as TEXT values.
#include "quorlix.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------------------------
// Statements of a script

enum class Kind { CreateTable, CreateIndex, Insert, Update, Delete, Select, Begin, Commit, Rollback, Reopen };

struct Stmt {
    Kind kind = Kind::Select;
    std::string text;         // the statement in this engine's dialect (not for Insert)
    std::string sqlite_text;  // SQLite's text where it differs (CREATE TABLE types)
    std::string insert_head;  // Insert: "INSERT INTO t (..) VALUES "
    std::vector<std::string> rows;  // Insert: "(..)" tuples, shrinkable one by one
    bool unique_index = false;
    std::vector<std::size_t> order_keys;  // Select: output positions ORDER BY fixes, in order
    bool limited = false;

    std::string sql() const {
        if (kind != Kind::Insert) return text;
        std::string s = insert_head;
        for (std::size_t i = 0; i < rows.size(); ++i) s += (i ? ", " : "") + rows[i];
        return s;
    }
    std::string sqlite_sql() const { return sqlite_text.empty() ? sql() : sqlite_text; }
};

struct Outcome {
    bool ok = false;
    std::string error;
    Rows rows;
};

// ---------------------------------------------------------------------------------------------
// Comparison (the rules above)

std::string canonical_cell(const std::string& cell) {
    if (cell == "true") return "1";
    if (cell == "false") return "0";
    double d = 0;
    auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), d);
    if (ec == std::errc() && end == cell.data() + cell.size() && !cell.empty()) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        return std::string(buf, r.ptr);
    }
    return cell;
}

Rows canonical(Rows rows) {
    for (auto& row : rows)
        for (auto& cell : row) cell = canonical_cell(cell);
    return rows;
}

std::vector<std::string> key_of(const std::vector<std::string>& row, const std::vector<std::size_t>& keys) {
    std::vector<std::string> k;
    for (std::size_t p : keys) k.push_back(p < row.size() ? row[p] : "");
    return k;
}

bool same_rows(const Stmt& s, Rows a, Rows b) {
    if (a.size() != b.size()) return false;
    if (s.order_keys.empty()) {
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return a == b;
    }
    std::size_t i = 0;
    while (i < a.size()) {
        const auto key = key_of(a[i], s.order_keys);
        std::size_t j = i;
        while (j < a.size() && key_of(a[j], s.order_keys) == key) ++j;
        for (std::size_t k = i; k < j; ++k)
            if (key_of(b[k], s.order_keys) != key) return false;
        if (j == a.size() && s.limited) return true;  // the cut tie group
        if (j < b.size() && key_of(b[j], s.order_keys) == key) return false;
        Rows ga(a.begin() + i, a.begin() + j), gb(b.begin() + i, b.begin() + j);
        std::sort(ga.begin(), ga.end());
        std::sort(gb.begin(), gb.end());
        if (ga != gb) return false;
        i = j;
    }
    return true;
}

std::string show_rows(const Rows& rows) {
    std::string s;
    std::size_t n = 0;
    for (const auto& row : rows) {
        if (++n > 20) {
            s += "  ... (" + std::to_string(rows.size()) + " rows)\n";
            break;
        }
        s += "  (";
        for (std::size_t i = 0; i < row.size(); ++i) s += (i ? ", " : "") + row[i];
        s += ")\n";
    }
    return s.empty() ? "  (no rows)\n" : s;
}

std::string show(const Outcome& o) { return o.ok ? show_rows(o.rows) : "  error: " + o.error + "\n"; }

// ---------------------------------------------------------------------------------------------
// The two engines

class Engine {
public:
    Engine(std::string path, bool skip_plain_indexes, bool nested)
        : path_(std::move(path)), skip_plain_indexes_(skip_plain_indexes), nested_(nested) {
        open();
    }
    ~Engine() { quorlix_close(db_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Outcome run(const Stmt& s) {
        Outcome o;
        if (s.kind == Kind::Reopen) {
            quorlix_close(db_);
            open();
            o.ok = db_ != nullptr;
            if (!o.ok) o.error = "reopen failed";
            return o;
        }
        if (db_ == nullptr) return {false, "no database", {}};
        if (s.kind == Kind::CreateIndex && !s.unique_index && skip_plain_indexes_) return {true, {}, {}};
        const std::string sql = s.sql();
        if (s.kind != Kind::Select) {
            o.ok = quorlix_exec(db_, sql.c_str()) == 0;
            const char* e = quorlix_errmsg(db_);
            if (e != nullptr) {  // a failure, or a success whose auto-save failed
                o.ok = false;
                o.error = e;
            }
            return o;
        }
        ResultSet* r = quorlix_query(db_, sql.c_str());
        if (r == nullptr) {
            const char* e = quorlix_errmsg(db_);
            return {false, e ? e : "?", {}};
        }
        o.ok = true;
        const int32_t cols = quorlix_result_column_count(r);
        for (int32_t i = 0; i < quorlix_result_row_count(r); ++i) {
            std::vector<std::string> row;
            for (int32_t c = 0; c < cols; ++c) {
                const char* v = quorlix_result_value(r, i, c);
                row.emplace_back(v ? v : "<nil>");
            }
            o.rows.push_back(std::move(row));
        }
        quorlix_result_free(r);
        return o;
    }

private:
    void open() {
        if (nested_) setenv("QUORLIX_FORCE_NESTED_JOIN", "1", 1);
        db_ = quorlix_open(path_.c_str());
        if (nested_) unsetenv("QUORLIX_FORCE_NESTED_JOIN");
    }
    std::string path_;
    bool skip_plain_indexes_;
    bool nested_;
    DbHandle* db_ = nullptr;
};

class Oracle {
public:
    Oracle() { sqlite3_open(":memory:", &db_); }
    ~Oracle() { sqlite3_close(db_); }
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    Outcome run(const Stmt& s) {
        Outcome o;
        if (s.kind == Kind::Reopen) return {true, {}, {}};
        const std::string sql = s.sqlite_sql();
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            o.error = sqlite3_errmsg(db_);
            sqlite3_finalize(st);
            return o;
        }
        int rc;
        const int cols = sqlite3_column_count(st);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < cols; ++c) {
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_NULL: row.emplace_back("NULL"); break;
                case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(st, c))); break;
                case SQLITE_FLOAT: {
                    char buf[64];
                    auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(st, c));
                    row.emplace_back(buf, r.ptr);
                    break;
                }
                default: row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
                }
            }
            o.rows.push_back(std::move(row));
        }
        o.ok = rc == SQLITE_DONE;
        if (!o.ok) o.error = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return o;
    }

private:
    sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Running a script on all four

struct Mismatch {
    std::size_t index = 0;  // of the statement
    std::string sql;
    std::string what;
};

std::filesystem::path scratch_root() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";  // fsync is free there
    return std::filesystem::temp_directory_path();
}

std::optional<Mismatch> run_script(const std::vector<Stmt>& script, std::size_t* compared = nullptr) {
    std::string templ = (scratch_root() / "quorlix_difftest_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return Mismatch{0, "", "cannot make a scratch directory"};
    const std::filesystem::path dir = templ;
    std::optional<Mismatch> found;
    {
        Engine indexed((dir / "indexed.db").string(), false, false);
        Engine plain((dir / "plain.db").string(), true, false);
        Engine nested((dir / "nested.db").string(), false, true);
        Oracle oracle;
        for (std::size_t i = 0; i < script.size() && !found; ++i) {
            const Stmt& s = script[i];
            const Outcome a = indexed.run(s), b = plain.run(s), c = nested.run(s), q = oracle.run(s);
            if (compared) ++*compared;
            auto differ = [&](const Outcome& x, const Outcome& y, bool by_value) {
                if (x.ok != y.ok) return true;
                if (!x.ok || s.kind != Kind::Select) return false;
                return by_value ? !same_rows(s, canonical(x.rows), canonical(y.rows)) : !same_rows(s, x.rows, y.rows);
            };
            auto report = [&](const char* who_a, const Outcome& x, const char* who_b, const Outcome& y) {
                found = Mismatch{i, s.sql(),
                                 std::string(who_a) + ":\n" + show(x) + who_b + ":\n" + show(y)};
            };
            if (differ(a, b, false)) report("engine with indexes", a, "engine without plain indexes", b);
            else if (differ(a, c, false)) report("engine with indexes", a, "engine with nested-loop joins", c);
            else if (differ(a, q, true)) report("engine", a, "SQLite", q);
        }
    }
    std::filesystem::remove_all(dir);
    return found;
}

// Shrinks a failing script: drops statements, then INSERT rows, as long as the same statement
// still mismatches. Bounded by a number of reruns.
std::vector<Stmt> shrink(std::vector<Stmt> script, const std::string& failing_sql) {
    int budget = 400;
    auto still_fails = [&](const std::vector<Stmt>& s) {
        if (budget-- <= 0) return false;
        auto m = run_script(s);
        return m && m->sql == failing_sql;
    };
    for (std::size_t chunk = std::max<std::size_t>(1, script.size() / 2); chunk >= 1; chunk /= 2) {
        for (std::size_t at = 0; at < script.size();) {
            std::vector<Stmt> trial = script;
            const std::size_t end = std::min(script.size(), at + chunk);
            bool holds_failing = false;
            for (std::size_t k = at; k < end; ++k) holds_failing |= trial[k].sql() == failing_sql;
            if (holds_failing) {
                at = end;
                continue;
            }
            trial.erase(trial.begin() + at, trial.begin() + end);
            if (still_fails(trial)) script = std::move(trial);
            else at = end;
        }
        if (chunk == 1) break;
    }
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i].kind != Kind::Insert) continue;
        for (std::size_t r = 0; r < script[i].rows.size() && script[i].rows.size() > 1;) {
            std::vector<Stmt> trial = script;
            trial[i].rows.erase(trial[i].rows.begin() + r);
            if (still_fails(trial)) script = std::move(trial);
            else ++r;
        }
    }
    return script;
}

// ---------------------------------------------------------------------------------------------
// The generator

enum class Type { Int, Text, Float, Bool };

struct Col {
    std::string name;
    Type type;
};

struct Table {
    std::string name;
    std::vector<Col> cols;  // cols[0] is id INT, unique, never NULL, never updated
    std::int64_t next_id = 1;
};

// A table reference of the statement being built: the table and its unique alias.
struct Ref {
    const Table* table;
    std::string alias;
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::vector<Stmt> script(std::size_t length) {
        std::vector<Stmt> out;
        const int tables = 2 + pick(2);
        for (int t = 0; t < tables; ++t) create_table(out, t);
        for (int t = 0; t < tables; ++t) out.push_back(insert(tables_[t], 3 + pick(12)));
        const int indexes = pick(4);
        for (int i = 0; i < indexes; ++i) out.push_back(create_index());
        bool in_txn = false;
        while (out.size() < length) {
            const int r = pick(100);
            if (r < 45) out.push_back(select());
            else if (r < 57) out.push_back(insert(any_table(), 1 + pick(6)));
            else if (r < 67) out.push_back(update());
            else if (r < 74) out.push_back(erase());
            else if (r < 78 && !in_txn) out.push_back(create_index());
            else if (r < 84 && !in_txn) {
                out.push_back(plain(Kind::Begin, "BEGIN"));
                in_txn = true;
            } else if (r < 90 && in_txn) {
                out.push_back(pick(2) ? plain(Kind::Commit, "COMMIT") : plain(Kind::Rollback, "ROLLBACK"));
                in_txn = false;
            } else if (r < 93 && !in_txn) out.push_back(plain(Kind::Reopen, "-- close and reopen"));
            else out.push_back(select());
        }
        if (in_txn) out.push_back(plain(Kind::Commit, "COMMIT"));
        return out;
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    template <class T> const T& one(const std::vector<T>& v) { return v[pick(static_cast<int>(v.size()))]; }
    const Table& any_table() { return one(tables_); }

    static Stmt plain(Kind k, std::string text) {
        Stmt s;
        s.kind = k;
        s.text = std::move(text);
        return s;
    }

    void create_table(std::vector<Stmt>& out, int n) {
        Table t;
        t.name = "t" + std::to_string(n);
        t.cols.push_back({"id", Type::Int});
        const int extra = 2 + pick(3);
        for (int c = 1; c <= extra; ++c) t.cols.push_back({"c" + std::to_string(c), static_cast<Type>(pick(4))});
        static const char* ours[] = {"INT", "TEXT", "FLOAT", "BOOL"};
        static const char* theirs[] = {"INTEGER", "TEXT", "REAL", "BOOLEAN"};
        Stmt s = plain(Kind::CreateTable, "");
        std::string a = "CREATE TABLE " + t.name + " (", b = a;
        for (std::size_t c = 0; c < t.cols.size(); ++c) {
            a += (c ? ", " : "") + t.cols[c].name + " " + ours[static_cast<int>(t.cols[c].type)];
            b += (c ? ", " : "") + t.cols[c].name + " " + theirs[static_cast<int>(t.cols[c].type)];
        }
        s.text = a + ")";
        s.sqlite_text = b + ")";
        out.push_back(std::move(s));
        tables_.push_back(std::move(t));
    }

    std::string literal(Type type, bool allow_null = true) {
        if (allow_null && chance(12)) return "NULL";
        switch (type) {
        case Type::Int: return std::to_string(pick(10) - 3);
        case Type::Text: {
            static const std::vector<std::string> texts = {"'a'", "'b'", "'c'", "'ab'", "'B'", "''", "'zz'"};
            return one(texts);
        }
        case Type::Float: {
            static const std::vector<std::string> floats = {"-1.5", "0.25", "0.5", "1.0", "2.5", "3.0", "-0.75"};
            return one(floats);
        }
        case Type::Bool: return pick(2) ? "TRUE" : "FALSE";
        }
        return "NULL";
    }

    Stmt insert(const Table& t_in, int count) {
        Table& t = const_cast<Table&>(t_in);
        Stmt s = plain(Kind::Insert, "");
        // Sometimes a column list that leaves columns out (they get NULL).
        std::vector<std::size_t> cols;
        for (std::size_t c = 0; c < t.cols.size(); ++c)
            if (c == 0 || !chance(15)) cols.push_back(c);
        s.insert_head = "INSERT INTO " + t.name + " (";
        for (std::size_t i = 0; i < cols.size(); ++i) s.insert_head += (i ? ", " : "") + t.cols[cols[i]].name;
        s.insert_head += ") VALUES ";
        for (int r = 0; r < count; ++r) {
            std::string row = "(";
            for (std::size_t i = 0; i < cols.size(); ++i) {
                row += i ? ", " : "";
                row += cols[i] == 0 ? std::to_string(t.next_id++) : literal(t.cols[cols[i]].type);
            }
            s.rows.push_back(row + ")");
        }
        return s;
    }

    Stmt create_index() {
        const Table& t = any_table();
        Stmt s = plain(Kind::CreateIndex, "");
        s.unique_index = chance(25);
        std::vector<std::string> cols;
        const int n = 1 + pick(2);
        for (int i = 0; i < n; ++i) {
            const std::string& c = one(t.cols).name;
            if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
        }
        std::vector<std::string> key = cols;
        std::sort(key.begin(), key.end());
        key.insert(key.begin(), t.name);
        if (std::find(indexed_.begin(), indexed_.end(), key) != indexed_.end()) return select();
        indexed_.push_back(key);
        if (s.unique_index)
            for (const auto& c : cols) unique_columns_.push_back(t.name + "." + c);
        s.text = std::string("CREATE ") + (s.unique_index ? "UNIQUE " : "") + "INDEX i" + std::to_string(index_no_++) +
                 " ON " + t.name + " (";
        for (std::size_t i = 0; i < cols.size(); ++i) s.text += (i ? ", " : "") + cols[i];
        s.text += ")";
        return s;
    }

    // A column of one of the references, as "alias.name", with its type.
    std::pair<std::string, Type> column(const std::vector<Ref>& refs, bool qualified = true) {
        const Ref& r = one(refs);
        const Col& c = one(r.table->cols);
        return {qualified ? r.alias + "." + c.name : c.name, c.type};
    }

    const Col* column_of_type(const Table& t, Type type) {
        std::vector<const Col*> same;
        for (const auto& c : t.cols)
            if (c.type == type) same.push_back(&c);
        return same.empty() ? nullptr : one(same);
    }

    std::string op() {
        static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
        return one(ops);
    }

    // A subquery over another table, with its own alias; `outer` columns may be correlated.
    std::string subquery_where(const Ref& inner, const std::vector<Ref>& outer, bool correlate) {
        std::string w;
        if (correlate && !outer.empty()) {
            const Ref& o = one(outer);
            const Col& oc = one(o.table->cols);
            if (const Col* ic = column_of_type(*inner.table, oc.type))
                w = inner.alias + "." + ic->name + " " + op() + " " + o.alias + "." + oc.name;
        }
        if (chance(40)) {
            auto [c, type] = column({inner});
            const std::string extra = c + " " + op() + " " + literal(type, false);
            w = w.empty() ? extra : w + " AND " + extra;
        }
        return w.empty() ? "" : " WHERE " + w;
    }

    std::string condition(const std::vector<Ref>& refs, int depth, bool qualified, bool allow_subquery,
                          bool correlate) {
        if (chance(12)) return "NOT (" + condition(refs, depth, qualified, allow_subquery, correlate) + ")";
        if (depth > 0 && chance(35)) {
            const std::string l = condition(refs, depth - 1, qualified, allow_subquery, correlate);
            const std::string r = condition(refs, depth - 1, qualified, allow_subquery, correlate);
            return "(" + l + (pick(2) ? " AND " : " OR ") + r + ")";
        }
        auto [c, type] = column(refs, qualified);
        const int k = pick(allow_subquery ? 100 : 60);
        if (k < 35) {
            // Int columns meet a decimal now and then: comparisons are numeric in both.
            const Type lit = type == Type::Int && chance(15) ? Type::Float : type;
            return c + " " + op() + " " + literal(lit, false);
        }
        if (k < 45) return chance(25) ? "NOT (" + c + " IS NULL)" : c + (pick(2) ? " IS NULL" : " IS NOT NULL");
        if (k < 60) {
            auto [c2, type2] = column(refs, qualified);
            if (type2 == type) return c + " " + op() + " " + c2;
            return c + " IS NOT NULL";
        }
        // Subqueries over a fresh alias.
        const Ref inner{&any_table(), "s" + std::to_string(alias_no_++)};
        const std::string where = subquery_where(inner, refs, correlate && qualified);
        if (k < 75) {
            const Col* ic = column_of_type(*inner.table, type);
            if (ic == nullptr) return c + " IS NULL";
            const std::string sub = "(SELECT " + inner.alias + "." + ic->name + " FROM " + inner.table->name + " " +
                                    inner.alias + where + ")";
            return c + (chance(70) ? " IN " : " NOT IN ") + sub;
        }
        if (k < 88)
            return std::string(chance(30) ? "NOT " : "") + "EXISTS (SELECT * FROM " + inner.table->name + " " +
                   inner.alias + where + ")";
        // A scalar subquery: always one row (an aggregate).
        if (type == Type::Int && chance(40))
            return c + " " + op() + " (SELECT COUNT(*) FROM " + inner.table->name + " " + inner.alias + where + ")";
        const Col* ic = column_of_type(*inner.table, type);
        if (ic == nullptr) return c + " IS NOT NULL";
        return c + " " + op() + " (SELECT " + (pick(2) ? "MAX" : "MIN") + "(" + inner.alias + "." + ic->name +
               ") FROM " + inner.table->name + " " + inner.alias + where + ")";
    }

    Stmt update() {
        const Table& t = any_table();
        Stmt s = plain(Kind::Update, "UPDATE " + t.name + " SET ");
        std::vector<const Col*> settable;
        for (std::size_t c = 1; c < t.cols.size(); ++c)
            if (std::find(unique_columns_.begin(), unique_columns_.end(), t.name + "." + t.cols[c].name) ==
                unique_columns_.end())
                settable.push_back(&t.cols[c]);
        if (settable.empty()) return select();
        const int n = 1 + pick(2);
        for (int i = 0; i < n; ++i) {
            const Col& c = *one(settable);
            s.text += (i ? ", " : "") + c.name + " = " + literal(c.type);
        }
        if (chance(85)) s.text += " WHERE " + condition({{&t, t.name}}, 1, false, false, false);
        return s;
    }

    Stmt erase() {
        const Table& t = any_table();
        Stmt s = plain(Kind::Delete, "DELETE FROM " + t.name);
        if (chance(90)) s.text += " WHERE " + condition({{&t, t.name}}, 1, false, false, false);
        return s;
    }

    // ORDER BY over some of the output columns `out` (alias.name each); with LIMIT sometimes.
    void order_by(Stmt& s, const std::vector<std::string>& out, bool allow) {
        if (!allow || out.empty() || !chance(50)) return;
        std::vector<std::size_t> positions(out.size());
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        std::shuffle(positions.begin(), positions.end(), rng_);
        positions.resize(1 + pick(static_cast<int>(std::min<std::size_t>(positions.size(), 3))));
        s.text += " ORDER BY ";
        for (std::size_t i = 0; i < positions.size(); ++i)
            s.text += (i ? ", " : "") + out[positions[i]] + (chance(30) ? " DESC" : "");
        s.order_keys = positions;
        if (chance(50)) {
            s.text += " LIMIT " + std::to_string(pick(6));
            s.limited = true;
        }
    }

    Stmt select() {
        alias_no_ = 0;
        const int shape = pick(100);
        if (shape < 15) return window_select();
        if (shape < 35) return aggregate_select();
        Stmt s = plain(Kind::Select, "");
        std::vector<Ref> refs{{&any_table(), "a0"}};
        std::string from = refs[0].table->name + " a0";
        const int joins = shape < 65 ? (chance(70) ? 1 : 2) : 0;
        for (int j = 0; j < joins; ++j) {
            Ref next{&any_table(), "a" + std::to_string(j + 1)};
            static const std::vector<std::string> kinds = {" JOIN ", " LEFT JOIN ", " RIGHT JOIN ", " INNER JOIN "};
            std::string on;
            // An equi-join key of one type (join keys keep Int and Float apart), or another
            // comparison now and then.
            for (int tries = 0; tries < 4 && on.empty(); ++tries) {
                const Ref& prev = one(refs);
                const Col& pc = one(prev.table->cols);
                if (const Col* nc = column_of_type(*next.table, pc.type))
                    on = prev.alias + "." + pc.name + (chance(85) ? " = " : " " + op() + " ") + next.alias + "." + nc->name;
                if (!on.empty() && chance(10)) on = "NOT (" + on + ")";
            }
            if (on.empty()) on = "a0.id = " + next.alias + ".id";
            refs.push_back(next);
            if (chance(25)) on += " AND " + condition({refs.back()}, 0, true, false, false);
            from += one(kinds) + next.table->name + " " + next.alias + " ON " + on;
        }
        std::vector<std::string> out;
        const bool star = chance(20);
        if (star) {
            for (const auto& r : refs)
                for (const auto& c : r.table->cols) out.push_back(r.alias + "." + c.name);
        } else {
            const int n = 1 + pick(4);
            for (int i = 0; i < n; ++i) out.push_back(column(refs).first);
        }
        const bool distinct = chance(20);
        s.text = std::string("SELECT ") + (distinct ? "DISTINCT " : "");
        if (star) s.text += "*";
        for (std::size_t i = 0; i < out.size() && !star; ++i) s.text += (i ? ", " : "") + out[i];
        // A correlated scalar subquery as an item now and then.
        if (!star && !distinct && chance(15)) {
            const Ref inner{&any_table(), "s" + std::to_string(alias_no_++)};
            s.text += ", (SELECT COUNT(*) FROM " + inner.table->name + " " + inner.alias +
                      subquery_where(inner, refs, true) + ")";
        }
        s.text += " FROM " + from;
        if (chance(75)) s.text += " WHERE " + condition(refs, 2, true, true, true);
        order_by(s, out, true);
        return s;
    }

    Stmt aggregate_select() {
        Stmt s = plain(Kind::Select, "");
        const Table& t = any_table();
        std::vector<Ref> refs{{&t, "a0"}};
        std::string from = t.name + " a0";
        if (chance(30)) {
            const Table& u = any_table();
            const Col* uc = column_of_type(u, Type::Int);
            from += std::string(chance(50) ? " LEFT JOIN " : " JOIN ") + u.name + " a1 ON a0.id = a1." + uc->name;
            refs.push_back({&u, "a1"});
        }
        std::vector<std::string> groups;
        if (chance(70)) {
            const int n = 1 + pick(2);
            for (int i = 0; i < n; ++i) {
                const std::string g = column(refs).first;
                if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
            }
        }
        std::vector<std::string> items = groups;
        const int aggs = 1 + pick(3);
        for (int i = 0; i < aggs; ++i) {
            auto [c, type] = column(refs);
            const bool numeric = type == Type::Int || type == Type::Float;
            const int f = pick(6);
            if (f == 0) items.push_back("COUNT(*)");
            else if (f == 1) items.push_back("COUNT(" + c + ")");
            else if (f == 2 && numeric) items.push_back("SUM(" + c + ")");
            else if (f == 3 && numeric) items.push_back("AVG(" + c + ")");
            else items.push_back(std::string(pick(2) ? "MIN(" : "MAX(") + c + ")");
        }
        s.text = "SELECT ";
        for (std::size_t i = 0; i < items.size(); ++i) s.text += (i ? ", " : "") + items[i];
        s.text += " FROM " + from;
        if (chance(50)) s.text += " WHERE " + condition(refs, 1, true, chance(30), true);
        if (!groups.empty()) {
            s.text += " GROUP BY ";
            for (std::size_t i = 0; i < groups.size(); ++i) s.text += (i ? ", " : "") + groups[i];
        }
        order_by(s, groups, !groups.empty());
        return s;
    }

    std::string frame_bound(int kind) {
        switch (kind) {
        case 0: return "UNBOUNDED PRECEDING";
        case 1: return std::to_string(pick(3)) + " PRECEDING";
        case 2: return "CURRENT ROW";
        case 3: return std::to_string(pick(3)) + " FOLLOWING";
        default: return "UNBOUNDED FOLLOWING";
        }
    }

    Stmt window_select() {
        Stmt s = plain(Kind::Select, "");
        const Table& t = any_table();
        const std::vector<Ref> refs{{&t, "a0"}};
        std::string partition;
        if (chance(60)) partition = "PARTITION BY " + column(refs).first + " ";
        std::string order = "ORDER BY ";
        if (chance(60)) order += column(refs).first + (chance(30) ? " DESC" : "") + ", ";
        order += std::string("a0.id") + (chance(30) ? " DESC" : "");
        std::string item;
        const int f = pick(3);
        if (f == 0) item = "ROW_NUMBER() OVER (" + partition + order + ")";
        else if (f == 1) {
            std::string rank_order = "ORDER BY " + column(refs).first;
            item = "RANK() OVER (" + partition + rank_order + ")";
        } else {
            const Col* num = column_of_type(t, chance(50) ? Type::Float : Type::Int);
            const std::string arg = "a0." + (num ? num->name : std::string("id"));
            const int start = pick(3), end = 2 + pick(3);
            item = "SUM(" + arg + ") OVER (" + partition + order + " ROWS BETWEEN " + frame_bound(start) + " AND " +
                   frame_bound(end) + ")";
        }
        s.text = "SELECT a0.id, " + item + " FROM " + t.name + " a0";
        if (chance(40)) s.text += " WHERE " + condition(refs, 1, true, false, false);
        if (chance(50)) {
            s.text += " ORDER BY a0.id";
            s.order_keys = {0};
        }
        return s;
    }

    std::mt19937_64 rng_;
    std::vector<Table> tables_;
    std::vector<std::vector<std::string>> indexed_;  // table, then sorted columns, of each index
    std::vector<std::string> unique_columns_;  // "table.column" of every unique index
    int index_no_ = 0;
    int alias_no_ = 0;
};

// ---------------------------------------------------------------------------------------------

std::string script_text(const std::vector<Stmt>& script) {
    std::string s;
    for (const auto& st : script) s += st.sql() + ";\n";
    return s;
}

struct Tally {
    std::size_t seeds = 0, statements = 0;
};

// Runs one seed; on a mismatch fails the test with the seed and a shrunk script.
void check_seed(std::uint64_t seed, Tally& tally, std::size_t length) {
    Generator gen(seed);
    const auto script = gen.script(length);
    std::size_t compared = 0;
    const auto m = run_script(script, &compared);
    ++tally.seeds;
    tally.statements += compared;
    if (!m) return;
    const auto small = shrink(script, m->sql);
    const auto again = run_script(small);
    const Mismatch& shown = again ? *again : *m;
    ADD_FAILURE() << "difftest mismatch, seed " << seed << " (QUORLIX_DIFFTEST_SEED=" << seed << ")\n"
                  << "statement: " << shown.sql << "\n"
                  << shown.what << "reproducing script:\n"
                  << script_text(again ? small : script);
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    std::uint64_t n = fallback;
    std::from_chars(v, v + std::char_traits<char>::length(v), n);
    return n;
}

// Each difference the generator steers around, found by this test and kept here as a case:
// if one stops differing, its exclusion above can go.
TEST(DifferentialAgainstSqlite, KnownDialectDifferencesStillDiffer) {
    struct Case {
        const char* label;
        std::vector<const char*> setup;
        const char* query;  // SELECT, or the last statement whose outcome differs
        const char* ours;   // the engine's rows (canonical, ";" between rows) or "error"
        const char* theirs;
    };
    const std::vector<Case> cases = {
        {"ROWS frame past the partition is clamped",
         {"CREATE TABLE t (id INT)", "INSERT INTO t VALUES (3)"},
         "SELECT id, SUM(id) OVER (ORDER BY id ROWS BETWEEN 2 FOLLOWING AND UNBOUNDED FOLLOWING) FROM t", "3,3",
         "3,NULL"},
        {"UPDATE breaking a unique index keeps its earlier rows",
         {"CREATE TABLE t (id INT, x INT)", "CREATE UNIQUE INDEX tx ON t (x)", "INSERT INTO t VALUES (1, NULL), (2, 1)",
          "UPDATE t SET x = 5"},
         "SELECT id, x FROM t ORDER BY id", "1,5;2,1", "1,NULL;2,1"},
        {"UPDATE refuses a subquery in its WHERE",
         {"CREATE TABLE t (id INT)"},
         "UPDATE t SET id = 1 WHERE id IN (SELECT s.id FROM t s)", "error", ""},
        {"a second index on the same columns is refused",
         {"CREATE TABLE t (id INT)", "CREATE INDEX a ON t (id)"},
         "CREATE INDEX b ON t (id)", "error", ""},
    };
    auto rows_text = [](const Outcome& o) {
        if (!o.ok) return std::string("error");
        std::string s;
        for (const auto& row : canonical(o.rows)) {
            s += s.empty() ? "" : ";";
            for (std::size_t i = 0; i < row.size(); ++i) s += (i ? "," : "") + row[i];
        }
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string templ = (scratch_root() / "quorlix_difftest_XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        {
            Engine ours(templ + "/db", false, false);
            Oracle theirs;
            for (const char* sql : c.setup) {
                Stmt st;
                st.kind = Kind::Update;  // a statement without rows; its outcome is not checked here
                st.text = sql;
                ours.run(st);
                theirs.run(st);
            }
            Stmt q;
            q.kind = std::string_view(c.query).starts_with("SELECT") ? Kind::Select : Kind::Update;
            q.text = c.query;
            EXPECT_EQ(rows_text(ours.run(q)), c.ours);
            EXPECT_EQ(rows_text(theirs.run(q)), c.theirs);
        }
        std::filesystem::remove_all(templ);
    }
}

TEST(DifferentialAgainstSqlite, RandomScriptsAgreeWithSqliteAndAcrossPlans) {
    constexpr std::size_t LENGTH = 60;
    Tally tally;
    if (std::getenv("QUORLIX_DIFFTEST_SEED")) {
        const std::uint64_t seed = env_number("QUORLIX_DIFFTEST_SEED", 0);
        Generator gen(seed);
        std::cout << script_text(gen.script(LENGTH));
        check_seed(seed, tally, LENGTH);
    } else if (const std::uint64_t seconds = env_number("QUORLIX_DIFFTEST_SECONDS", 0); seconds > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::uint64_t seed = std::random_device{}();
        seed = seed << 20;
        while (std::chrono::steady_clock::now() < until && ::testing::Test::HasFailure() == false)
            check_seed(seed++, tally, LENGTH);
    } else {
        const std::uint64_t seeds = env_number("QUORLIX_DIFFTEST_SEEDS", 60);
        for (std::uint64_t seed = 1; seed <= seeds; ++seed) check_seed(seed, tally, LENGTH);
    }
    std::cout << "difftest: " << tally.seeds << " seeds, " << tally.statements << " statements compared\n";
}

}  // namespace
