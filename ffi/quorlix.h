/*
** Quorlix: an embedded SQL database engine.
**
** This header is the whole public interface of libquorlix. It compiles as C99 and as C++.
**
** CONVENTIONS
**
**   Status results are int: 0 means success, 1 means failure.
**   A call that returns a pointer returns NULL on failure.
**   Texts going in are NUL-terminated and must be valid UTF-8; texts coming out are
**   NUL-terminated UTF-8 owned by the library (never free them yourself).
**
**   A failing call on a handle stores a text that quorlix_errmsg() returns, either a fixed
**   text of this interface ("invalid SQL string", "invalid path", "no file path set") or an
**   engine error shown with its kind: "Parse error: ...", "Execution error: ...",
**   "Storage error: ...", "Type error: ...". A successful statement or save clears it. A call
**   given a NULL handle fails without storing anything. A failed open stores nothing anywhere.
**
**   Auto-save: a statement run outside a transaction, and every COMMIT, is made durable
**   before the call returns. If that save fails the call still reports success, and
**   quorlix_errmsg() returns "auto-save failed: " followed by the error.
**
**   Threads: a handle takes no lock. Use one handle (and its result sets) from one thread at
**   a time; different handles may be used from different threads at once.
**
**   Files: a database at path "x" is the page file "x", its write-ahead log "x.pwal" (present
**   between commits and the next checkpoint) and its lock file "x.lock". One handle at a time,
**   in this process or any other, may hold a database open.
**
**   Nothing unwinds out of the library: an internal fault (a broken invariant, exhausted
**   memory) terminates the process rather than returning half done.
**
** EXAMPLE
**
**   DbHandle *db = quorlix_open("app.db");
**   if (db == NULL) { ... the file cannot be opened, or another handle holds it ... }
**   if (quorlix_exec(db, "CREATE TABLE t (id INT, name TEXT)") != 0)
**       fprintf(stderr, "%s\n", quorlix_errmsg(db));
**   ResultSet *r = quorlix_query(db, "SELECT id, name FROM t");
**   for (int32_t i = 0; i < quorlix_result_row_count(r); i++)
**       printf("%s\n", quorlix_result_value(r, i, 1));
**   quorlix_result_free(r);
**   quorlix_close(db);
*/
#ifndef QUORLIX_H
#define QUORLIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
** A connection to one database. Created by quorlix_open() or quorlix_open_memory(), owned by
** the library, released by quorlix_close().
*/
typedef struct DbHandle DbHandle;

/*
** The result of a query call: the column names and rows of a SELECT or EXPLAIN, every cell as
** text, or for any other statement its message. Owned by the caller from the query call to
** quorlix_result_free(); independent of the handle that made it, so it stays readable after
** that handle is closed.
*/
typedef struct ResultSet ResultSet;

/* ---------------------------------------------------------------------------------------- */
/* Connections                                                                              */

/*
** The library's version text, "0.1.0-lotvenka". Never NULL; the same static text on every
** call, valid as long as the library is loaded; never free it.
*/
const char *quorlix_version(void);

/*
** Opens the database at `path`, creating an empty one when nothing is there. A database in
** an older format is migrated to the current one (the old file is kept as "{path}.bak").
**
** Returns a new handle, or NULL when `path` is NULL or not UTF-8, when the file cannot be read
** or is not a database, or when another handle (in this process or another) holds the
** database open. A failed open stores no error text. Close the handle with quorlix_close().
*/
DbHandle *quorlix_open(const char *path);

/*
** Opens a new, empty in-memory database. It has no file until quorlix_save_as() gives it one;
** large databases spill into a temporary file in $TMPDIR (or /tmp), removed at close.
** Never returns NULL.
*/
DbHandle *quorlix_open_memory(void);

/*
** Closes the handle: an open transaction is rolled back, the log is copied into the database
** file, the lock is released. The handle and every text obtained from it through
** quorlix_errmsg() are invalid afterwards; result sets stay valid. NULL is a no-op.
*/
void quorlix_close(DbHandle *db);

/*
** The text of the handle's last failure, or NULL when the last statement or save call
** succeeded (and its auto-save, if any, did too) or when `db` is NULL. The text belongs to
** the handle and stays valid until the next statement, save or save-as call on it, or its
** close. A failure whose text holds a zero byte reads as NULL.
*/
const char *quorlix_errmsg(DbHandle *db);

/* ---------------------------------------------------------------------------------------- */
/* Statements                                                                               */

/*
** Runs one SQL statement. Any result rows are discarded.
**
** Returns 0 on success, then applies the auto-save rule (see CONVENTIONS): even a SELECT run
** outside a transaction is followed by a save, which writes nothing when nothing changed.
** Returns 1 on failure: for a NULL handle (nothing stored), for NULL or non-UTF-8 `sql`
** ("invalid SQL string"), or with the engine's error text ("Parse error: ...", ...).
*/
int quorlix_exec(DbHandle *db, const char *sql);

/*
** Runs one SQL statement and returns its result as a new result set: for SELECT and EXPLAIN
** the column names and the rows, with no message; for any other statement no columns, no
** rows and the statement's message (for example "Table 't' created.").
**
** A SELECT is not followed by a save; any other statement follows the auto-save rule.
** Returns NULL on failure, with the text stored as for quorlix_exec(). The caller frees the
** result with quorlix_result_free().
*/
ResultSet *quorlix_query(DbHandle *db, const char *sql);

/* ---------------------------------------------------------------------------------------- */
/* Saving                                                                                   */

/*
** Makes the database durable in its own file. Returns 0, or 1 with the text stored:
** "no file path set" for an in-memory database, "Execution error: cannot save while a
** transaction is open", or the storage error. Nothing is stored for a NULL handle.
*/
int quorlix_save(DbHandle *db);

/*
** Writes the database to `path` and moves the handle there: later statements go to the new
** file; the old file stays where it was, closed and unlocked.
**
** An in-memory database becomes a new database file with all its tables, indexes and merge
** policies; the file must not exist yet. A file database is copied, with its permission bits.
** Naming the database's own file (or a link to it) is a plain save.
**
** Returns 0, or 1 with the text stored: "invalid path" for NULL or non-UTF-8 `path`; a
** storage error such as "Storage error: database '{path}' is locked by another process" (the
** other database is not touched) or "Storage error: copy failed: ..."; "Execution error:
** cannot save while a transaction is open". On failure the handle keeps its database.
** Nothing is stored for a NULL handle.
*/
int quorlix_save_as(DbHandle *db, const char *path);

/* ---------------------------------------------------------------------------------------- */
/* Result sets                                                                              */

/*
** Number of columns of a row result; 0 for any other result and for NULL. A count above
** INT32_MAX reads as INT32_MAX.
*/
int32_t quorlix_result_column_count(const ResultSet *result);

/*
** Name of column `column` (0-based), or NULL when the index is negative, not below the count,
** or `result` is NULL. The text lives until quorlix_result_free(result).
*/
const char *quorlix_result_column_name(const ResultSet *result, int32_t column);

/*
** Number of rows; 0 for a result that is not a row result and for NULL. A count above
** INT32_MAX reads as INT32_MAX.
*/
int32_t quorlix_result_row_count(const ResultSet *result);

/*
** Text of the cell at (`row`, `column`), both 0-based, or NULL when either index is out of
** range or `result` is NULL. Integers are decimal; floats use the shortest digits that read
** back as the same number, without exponent ("2", "0.1", "-0", "NaN", "inf", "-inf");
** booleans "true"/"false"; NULL reads "NULL"; text, dates and keys read as themselves (a text
** holding a zero byte reads ""). The text lives until quorlix_result_free(result).
*/
const char *quorlix_result_value(const ResultSet *result, int32_t row, int32_t column);

/*
** The message of a result that is not a row result, for example "Inserted 2 row(s) into 't'.
** (2 total)"; NULL for a row result (even one without rows) and for NULL. The text lives
** until quorlix_result_free(result).
*/
const char *quorlix_result_message(const ResultSet *result);

/*
** Frees a result set and every text read from it. Free each result set exactly once.
** NULL is a no-op.
*/
void quorlix_result_free(ResultSet *result);

#ifdef __cplusplus
}
#endif

#endif /* QUORLIX_H */
