// Prepared statements at the C interface: prepare through a plain or a shared handle, run
// with a JSON parameter array (params.h) on any handle. A statement belongs to no database and
// never changes when it runs.
#pragma once

#include <memory>

#include "ffi/handle.h"
#include "ffi/result_set.h"
#include "ffi/shared_handle.h"
#include "parser/prepared.h"

// Declared at global scope: the C header names it as an opaque struct.
struct PreparedStatement {
    quorlix::PreparedStatement prepared;
};

namespace quorlix {

// NULL with "invalid SQL string" or the prepare error's display text as the last error; a new
// statement (last error cleared) otherwise.
::PreparedStatement* prepare_plain(DbHandle& handle, const char* sql);
::PreparedStatement* prepare_on_shared(SharedHandle& handle, const char* sql);

// Run a statement (NULL: "null statement"). A bad parameter array stores its own text
// unprefixed. The plain forms apply the auto-save rule to every outcome, rows included; the
// shared forms never save.
int stmt_exec_plain(DbHandle& handle, const ::PreparedStatement* stmt, const char* params);
std::unique_ptr<ResultSet> stmt_query_plain(DbHandle& handle, const ::PreparedStatement* stmt, const char* params);
int stmt_exec_on_shared(SharedHandle& handle, const ::PreparedStatement* stmt, const char* params);
std::unique_ptr<ResultSet> stmt_query_on_shared(SharedHandle& handle, const ::PreparedStatement* stmt,
                                                const char* params);

}  // namespace quorlix
