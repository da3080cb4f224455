// Shared setup of the shadow tests: a base database in a temporary directory built with SQL,
// and short ways to run SQL in a session and read rows back.
//
//   ShadowFixture f;
//   f.base({"CREATE TABLE t (id PK, name TEXT)", "INSERT INTO t (name) VALUES ('a')"});
//   auto s = open_shadow_session(f.db_path());
//   f.run(*s, "UPDATE t SET name = 'b'");
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "executor/driver.h"
#include "parser/parser.h"
#include "shadow/capture.h"
#include "shadow/session.h"
#include "support/temp_dir.h"

namespace quorlix {
// Debug text in test failure output.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug(); }
}  // namespace quorlix

namespace quorlix::testing {

class ShadowFixture {
public:
    ShadowFixture() : dir_("shadow") {}

    const std::string& dir() const { return dir_.path(); }
    std::string db_path() const { return dir_.path() + "/base.db"; }

    // Runs statements on the base through a plain open, then closes it.
    void base(std::initializer_list<std::string_view> sqls) {
        auto db = Database::open(db_path());
        ASSERT_TRUE(db) << db.error().display();
        for (std::string_view sql : sqls) {
            auto stmt = parse(sql);
            ASSERT_TRUE(stmt) << sql << ": " << stmt.error().display();
            auto r = run_statement(*db, std::move(*stmt));
            ASSERT_TRUE(r) << sql << ": " << r.error().display();
        }
        ASSERT_TRUE(db->save());
    }

    // Runs a statement in the session and expects success.
    static void run(ShadowSession& s, std::string_view sql) {
        auto r = exec_shadow_statement(s, sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().display();
    }

    // The display text of an error, or "ok".
    static std::string outcome(ShadowSession& s, std::string_view sql) {
        auto r = exec_shadow_statement(s, sql);
        return r ? "ok" : r.error().display();
    }

    static std::vector<Row> rows(ShadowSession& s, std::string_view sql) {
        auto r = exec_shadow_statement(s, sql);
        EXPECT_TRUE(r) << sql << ": " << r.error().display();
        if (!r || !r->is<ExecResult::Rows>()) return {};
        return r->get_if<ExecResult::Rows>()->rows;
    }

private:
    TempDir dir_;
};

}  // namespace quorlix::testing
