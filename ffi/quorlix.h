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
**   SQL: one statement per text, optionally followed by a semicolon; after it only white space
**   and "--" comments may follow, anything else fails with "Parse error: unexpected token:
**   ...". A statement nests at most 256 levels deep, each parenthesis or NOT counting one and
**   each subquery 20 (so at most 12 nested subqueries); a deeper one fails with "Parse error:
**   statement nested too deeply (more than 256 levels)". The dialect is described in the
**   README.
**
**   Auto-save: a statement run outside a transaction, and every COMMIT, is made durable
**   before the call returns; success always means durable, on every kind of handle. If that
**   save fails, the call fails and quorlix_errmsg() returns "auto-save failed: " followed by
**   the error. The handle then shows exactly what the file holds (the statement's change is
**   taken back) or, where that cannot be done, refuses every later write and save with that
**   error until the database is opened again; reads go on.
**
**   Transactions: nothing of a transaction reaches the log before its COMMIT. ROLLBACK, and a
**   COMMIT that fails, take the database back to its last commit without writing, so both work
**   on a full disk and the transaction is over either way (CREATE INDEX, DROP INDEX and SET
**   MERGE POLICY run inside it go with it). A COMMIT succeeds once its frames are synced in the
**   log, whatever the checkpoint after it does: a log that cannot be copied into the page file
**   yet (a full disk) stays until a later commit, the close or the next open copies it.
**
**   Failed undo: when a failed COMMIT or write cannot be taken back either ("... transaction
**   recovery also failed: ..."), the handle refuses every later write, COMMIT and save with one
**   message of the same shape naming the first cause, however often retried, until the
**   database is closed and opened again; reads go on, and the file keeps its last good commit.
**
**   Threads: a plain handle takes no lock: use it from one thread at a time; different handles
**   may be used from different threads at once. A result set belongs to the caller, not to
**   the handle, and never changes: any thread may read it, several at once; free it once no
**   thread reads it any more.
**   A prepared statement belongs to no database and running it never changes it: any thread
**   may run it, on several handles at once; free it when no call uses it.
**
**   Memory: a handle on a page file keeps, until it is closed, a cache of up to 16 MiB of
**   page images (4096 pages), in buffers that hold at most 256 KiB beyond the cache's peak,
**   with the numbers of at most 9216 pages it follows to choose which images to keep (the
**   4096 used last, those whose images it keeps, and 1024 whose images it gave up lately;
**   under 2 MiB), and beside it parses of up to 512 of the tree pages above the leaves,
**   taken as they are first read (at most 450 KiB) and of the last leaf an index's rows were
**   fetched from (about 1 KiB), a buffer for row records of at most 64 KiB, and the kinds of
**   value held by up to 64 index trees (under 2 KiB) until the file changes. The library
**   faults in ahead only memory it allocated itself, and never asks for huge pages.
**   Each reader of a shared handle keeps parses of its own in the same bound. A thread keeps
**   nothing of a call once it has returned, except the copy of the error text that
**   quorlix_errmsg_shared() gave it; the library reserves under 1 KiB of thread-local storage
**   in each thread of the process.
**
**   Files: a database at path "x" is the page file "x", its write-ahead log "x.pwal" (present
**   between commits and the next checkpoint) and its lock file "x.lock". One handle at a time,
**   in this process or any other, may hold a database open. These names are made after "x"
**   with its symbolic links followed (of the file and of its directories), so every name of one
**   file leads to one lock and one log; never open one database through two hard links.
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
** or is not a database, when its write-ahead log "{path}.pwal" cannot be trusted (both files
** are then left untouched; see the README), or when another handle (in this process or
** another) holds the database open. A failed open stores no error text, whatever the cause.
** Close the handle with quorlix_close().
*/
DbHandle *quorlix_open(const char *path);

/*
** Opens a new, empty in-memory database. It has no file until quorlix_save_as() gives it one;
** large databases spill into a temporary file in $TMPDIR (or /tmp) as this call found it,
** removed at close. Never returns NULL.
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
** succeeded or when `db` is NULL. The text belongs to
** the handle and stays valid until the next statement, save or save-as call on it, or its
** close. A failure whose text holds a zero byte reads as NULL. Call it once the failed call
** has returned, never in the same argument list as that call: C may evaluate it first.
*/
const char *quorlix_errmsg(DbHandle *db);

/* ---------------------------------------------------------------------------------------- */
/* Statements                                                                               */

/*
** Runs one SQL statement. Any result rows are discarded.
**
** Applies the auto-save rule (see CONVENTIONS): even a SELECT run outside a transaction is
** followed by a save, which writes nothing when nothing changed. Returns 0 on success.
** Returns 1 on failure: for a NULL handle (nothing stored), for NULL or non-UTF-8 `sql`
** ("invalid SQL string"), with the engine's error text ("Parse error: ...", ...), or with
** "auto-save failed: ..." when the statement's save failed.
*/
int quorlix_exec(DbHandle *db, const char *sql);

/*
** Runs one SQL statement and returns its result as a new result set: for SELECT and EXPLAIN
** the column names and the rows, with no message; for any other statement no columns, no
** rows and the statement's message (for example "Table 't' created.").
**
** A SELECT is not followed by a save; any other statement follows the auto-save rule.
** Returns NULL on failure, a failed auto-save included, with the text stored as for
** quorlix_exec(). The caller frees the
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
** policies; the file must not exist yet. A file database is copied, with its permission bits,
** replacing any file already at `path`. Naming the database's own file (or a link to it) is a
** plain save.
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

/* ---------------------------------------------------------------------------------------- */
/* Shadow sessions                                                                          */

/*
** A shadow session: a private in-memory working copy of a database (the "base") on which
** INSERT, UPDATE, DELETE and queries run without touching the base. Every row a statement
** changes is appended to a shadow log in the directory "{base}.shadows" beside the base:
** "{uuid}.dvkv" for an anonymous session, "{branch}.dvkb" for a named branch, created with
** the session's first change. A named branch outlives its session: reopening it replays its
** log onto a fresh copy of the base. Its changes are grouped into commits by
** quorlix_shadow_seal().
**
** The base is opened only while a copy of it is taken (at open, refresh, and the first
** statement after a merge), never between calls: a session holds no lock while the caller
** works in it. When another handle holds the base open, taking a copy retries every 15 ms for
** 10 seconds and then fails.
**
** A failing call stores a text that quorlix_shadow_errmsg() returns: the engine error shown
** with its kind ("Execution error: ...", "Storage error: ...") or a fixed text of this
** interface; a successful call clears it. A NULL handle fails without storing anything. A
** session takes no lock: use it from one thread at a time. Sessions never save anything to the
** base by themselves.
*/
typedef struct ShadowHandle ShadowHandle;

/*
** Opens an anonymous session over a copy of the database at `db_path` (an empty database is
** created there when nothing exists). Its identity is a new random UUID; no file is written
** until its first change. Returns NULL when `db_path` is NULL or not UTF-8, when the base
** cannot be opened or read, or when another handle held it open for 10 seconds. A failed open
** stores no text. Close the session with quorlix_shadow_close().
*/
ShadowHandle *quorlix_shadow_open(const char *db_path);

/*
** Opens the named branch `branch` over a copy of the database at `db_path`. A name is 1 to 64
** characters of A-Z, a-z, 0-9, '_', '-' and '.', not starting with '.'. When the branch's log
** exists, its changes are replayed onto the copy and later changes are appended to it (a torn
** tail left by a crash is cut off first); otherwise the branch starts empty.
**
** Returns NULL for NULL or non-UTF-8 arguments, an invalid name, a base that cannot be opened
** (or stays held elsewhere for 10 seconds), a log that cannot be read, a log written against a
** table whose columns have changed on the base since, or a log that cannot be replayed.
*/
ShadowHandle *quorlix_shadow_open_branch(const char *db_path, const char *branch);

/*
** Runs one SQL statement in the session: SELECT and EXPLAIN read the session's copy; INSERT,
** UPDATE and DELETE change it and log each changed row. Any other statement is refused with
** "Execution error: shadow sessions are DML-only: DDL, TRUNCATE and transactions must run on a
** classic exclusive connection (RFC GIT_MERGE §3.5)". UPDATE and DELETE need a table with a PK
** column. Result rows are discarded.
**
** Returns 0, or 1 with the text stored ("invalid SQL string" for NULL or non-UTF-8 `sql`). A
** failed statement logs nothing. One whose changes cannot all be logged (for example
** "Storage error: shadow append: File too large" on a full disk) changes nothing either: the
** session's copy, its log and quorlix_shadow_pending() are as before it. Only an UPDATE or
** an upsert that a unique index refuses part-way keeps, unlogged, the rows it changed first.
*/
int quorlix_shadow_exec(ShadowHandle *session, const char *sql);

/*
** As quorlix_shadow_exec(), returning the result as a new result set (see quorlix_query()):
** rows for SELECT and EXPLAIN, otherwise no columns and the statement's message. Returns NULL
** on failure. Free the result with quorlix_result_free().
*/
ResultSet *quorlix_shadow_query(ShadowHandle *session, const char *sql);

/*
** On a named branch, seals the changes logged since the last seal into one commit carrying
** `author` ("quorlix" when NULL or not UTF-8), `message` ("" when NULL or not UTF-8), the time
** and the number of changes, and syncs the log. Returns that number (at least 1), or -1 with
** the text stored: "Execution error: seal() is for named branches; anonymous shadows merge on
** commit()", "Execution error: nothing to commit (no unsealed ops)", or a storage error.
*/
int64_t quorlix_shadow_seal(ShadowHandle *session, const char *author, const char *message);

/*
** Takes a new copy of the base and replays the session's whole log onto it, so the session
** sees the base as it is now with its own changes on top. Nothing is merged into the base and
** the log and counters are unchanged. Returns 0, or 1 with the text stored (for example
** "Execution error: shadow references unknown table 't'" when the base dropped a table the log
** names); on failure the session keeps its old copy.
*/
int quorlix_shadow_refresh(ShadowHandle *session);

/*
** Chooses, for this session only, how merge conflicts of `table` are resolved, or of every
** table without a choice of its own when `table` is NULL (or not UTF-8). `policy` is one of
** "lww", "error", "field_merge" (also "field-merge", "fieldmerge") and "manual", in any letter
** case, white space around it ignored. Table names are taken exactly as given. Never stored.
** Returns 0, or 1 with "invalid merge policy (lww|error|field_merge|manual)" stored and nothing
** changed.
*/
int quorlix_shadow_set_merge_policy(ShadowHandle *session, const char *table, const char *policy);

/*
** The number of changes in the session's current log, or -1 for NULL. Changes nothing.
*/
int64_t quorlix_shadow_pending(const ShadowHandle *session);

/*
** The number of changes logged since the branch's last seal (always 0 on an anonymous
** session), or -1 for NULL. Changes nothing.
*/
int64_t quorlix_shadow_unsealed(const ShadowHandle *session);

/*
** Merges what the session has logged into its base: a named branch's sealed changes, an
** anonymous session's whole log. Each changed row is compared with the base's current row;
** a row changed on both sides is resolved by its table's merge policy (the session's
** override, else the table's stored policy, else the session's default, which is "lww" until
** quorlix_shadow_set_merge_policy() with a NULL table changes it): "lww" writes the
** session's row, "field_merge" merges the columns each side changed, "manual" leaves the base
** row and copies the row's logged changes into "{name}.dvkc" beside the log, and "error"
** refuses the whole merge with "Execution error: merge conflict: {n} row(s) diverged from
** base — {lines}", the refused rows listed as quorlix_shadow_conflicts() shows them, joined by
** "; ". The base is opened (waiting up to 10 seconds while another handle holds it), written
** and saved, and closed again before this returns.
**
** Returns the number of logged changes merged (those carried over for "manual" rows not
** counted), 0 when nothing was logged (the base is not opened), or -1 on failure with the
** text for quorlix_shadow_errmsg(), among them "Execution error: branch has {n} unsealed
** op(s) — seal them (commit -m) before merging". A failed commit leaves the base, the log and
** the session as they were, so it can be repeated. A merge is done once it is synced to the
** base's page log: when the disk then has no room to copy it into the base's file, the commit
** still succeeds and the page log stays beside the base until a later close or open of the
** base can copy it. After a success the session's log is removed, and an anonymous session
** logs its next change under a new name. NULL returns -1.
*/
int64_t quorlix_shadow_commit(ShadowHandle *session);

/*
** The dry run of quorlix_shadow_commit(): the number of rows changed both in the session and
** in the base since the session's snapshot, whatever their policy would do with them, or -1
** on failure. When there are any, the session's message (quorlix_shadow_errmsg()) is the
** report: one line "{table}[{pk}]: {reason} ({resolution})" per row, ordered by table name
** and then key, joined by "\n" with none after the last; the reason is one of "update
** diverged", "update on deleted row", "delete diverged", "insert on existing pk" and "same
** columns edited on both sides: {columns}", the resolution one of Ours, Merged, Skipped and
** Aborted. Nothing is written; 0 clears the message. NULL returns -1.
*/
int64_t quorlix_shadow_conflicts(ShadowHandle *session);

/*
** The text of the session's last failure, or NULL when the last call succeeded or `session`
** is NULL. The text belongs to the session and stays valid until the next call that stores or
** clears it, or the session's close.
*/
const char *quorlix_shadow_errmsg(ShadowHandle *session);

/*
** Closes the session and frees it. Its log stays on disk as written (a named branch can be
** reopened later); the base is not touched. NULL is a no-op.
*/
void quorlix_shadow_close(ShadowHandle *session);

/*
** ---------------------------------------------------------------------------------------------
** Shared handles
**
** A shared handle lets any number of threads of one process use one database through one
** pointer. Statements are serialised. A transaction belongs to the thread whose BEGIN opened
** it: until that thread's COMMIT or ROLLBACK, other threads' statements wait, and their COMMIT
** or ROLLBACK fails at once with "Execution error: no active transaction on this thread (BEGIN
** must run on the same thread)". Nothing notices a thread that ends with its transaction open:
** every other thread then waits until the handle is closed. A SELECT outside a transaction
** reads a snapshot of the committed database and runs beside other readers and one writer;
** it still waits while another thread's statement or transaction holds the database. The
** handle keeps as many readers as threads have read at once, up to the number of CPUs the
** process may run on (its CPU affinity when the handle was opened), at least one, each with
** read-only file handles of its own, until it is closed; a SELECT that finds them all busy
** gets a reader for the call only. All readers of one handle share the page images they cache,
** within one budget of 16 MiB however many there are (a page is held once for all readers that
** read it as one commit has it; a reader that finds the budget spent while it caches nothing
** reads through one 4 KiB page of its own); pages they let go may be kept for the next read,
** at most 512 KiB of them beside the budget, until the handle is closed. Every other
** statement outside a transaction is durable when its call returns success, and fails when
** its commit fails (see Auto-save under CONVENTIONS). A COMMIT or ROLLBACK ends the
** thread's transaction whether it works or not; when the handle refuses writes (see Failed
** undo under CONVENTIONS), its COMMIT fails with that refusal and the transaction goes, as a
** ROLLBACK would take it.
*/

/* An open shared database; opaque. */
typedef struct SharedHandle SharedHandle;

/*
** Opens the page-file database at `path` for shared use, creating it when nothing is there.
** Returns NULL, keeping no error text, for a NULL or non-UTF-8 path, a file in an older format
** (open those once with quorlix_open() to migrate them), a database open elsewhere, or any
** other failure. Close with quorlix_close_shared().
*/
SharedHandle *quorlix_open_shared(const char *path);

/*
** Closes a shared handle and its database. A transaction still open is dropped without
** COMMIT. Must not run while another call on the handle runs. NULL is a no-op.
*/
void quorlix_close_shared(SharedHandle *handle);

/*
** Runs one SQL statement from the calling thread. Returns 0 on success and 1 on failure; a
** failure stores its text for quorlix_errmsg_shared(). A failed COMMIT or ROLLBACK still ends
** the transaction, back at the last commit; where even that cannot be done, every later
** write, COMMIT and save fails with one "... transaction recovery also failed: ..." message
** until the database is closed and opened again, while reads go on (Failed undo under
** CONVENTIONS).
*/
int quorlix_exec_shared(SharedHandle *handle, const char *sql);

/*
** As quorlix_exec_shared(), returning a result set (free it with quorlix_result_free()) or
** NULL on failure.
*/
ResultSet *quorlix_query_shared(SharedHandle *handle, const char *sql);

/*
** The handle's last error text as a copy private to the calling thread, or NULL when the last
** call succeeded. The copy stays valid until the same thread calls this function again (on
** any handle) or ends, whatever other threads do. A text that held a zero byte reads "".
*/
const char *quorlix_errmsg_shared(SharedHandle *handle);

/*
** ---------------------------------------------------------------------------------------------
** Prepared statements
**
** SQL with `?` placeholders prepared once and run many times with parameters given as a JSON
** array of scalars, bound to the placeholders in order: null, true/false, numbers (integers
** within the signed 64-bit range as integers, every other number as a float, infinite beyond
** the range of a double) and strings. NULL, empty or blank parameter text means no parameters.
** A statement belongs to the caller, to no database: it may run on any plain or shared handle,
** also after the handle that prepared it is closed, and running it never changes it.
**
** Parameter failures, stored as they are:
**   "params must be a JSON array: <reason> at line L column C": text that is not JSON, or not
**     UTF-8 (L and C count bytes of the text without its leading white space);
**   "params must be a JSON array": a text that is not an array;
**   "unsupported param (only scalars): <element>": an array or object among the elements;
**   "unsupported param (text holding U+0000): <element>": a string with "\u0000" in it, which a
**     result cell (a C string) could never give back;
**   "Execution error: expected N parameter(s), got M": an array of another length than
**     quorlix_stmt_param_count();
**   "Execution error: statement binds N parameter(s), got M": a statement with a `?` where no
**     parameter is bound (a JOIN condition, a DEFAULT option), which fails every run.
** <element> is the element's compact JSON, cut after 64 bytes with "…"; reading stops there.
*/

/* A prepared statement; opaque. */
typedef struct PreparedStatement PreparedStatement;

/*
** Prepares `sql`. Returns the statement (free it with quorlix_stmt_free()), or NULL with the
** handle's error text set ("invalid SQL string", or the parse error). NULL handle: NULL.
*/
PreparedStatement *quorlix_prepare(DbHandle *db, const char *sql);
/* As quorlix_prepare(), storing its error text on a shared handle. */
PreparedStatement *quorlix_prepare_shared(SharedHandle *handle, const char *sql);

/*
** Runs a prepared statement with a JSON parameter array (may be NULL). Returns 0 or 1; a NULL
** statement fails with "null statement". On a plain handle the auto-save rule of quorlix_exec()
** applies, a failed save failing the call; a shared handle runs it as quorlix_exec_shared()
** runs the same text: a SELECT outside the calling thread's transaction reads a snapshot of
** the committed database beside other readers, anything else commits before the call returns.
*/
int quorlix_stmt_exec(DbHandle *db, const PreparedStatement *stmt, const char *params);
int quorlix_stmt_exec_shared(SharedHandle *handle, const PreparedStatement *stmt, const char *params);

/*
** As quorlix_stmt_exec(), returning a result set (free it with quorlix_result_free()) or NULL
** on failure. On a plain handle a row result is auto-saved too when no transaction is open.
*/
ResultSet *quorlix_stmt_query(DbHandle *db, const PreparedStatement *stmt, const char *params);
ResultSet *quorlix_stmt_query_shared(SharedHandle *handle, const PreparedStatement *stmt, const char *params);

/* The number of `?` placeholders of a statement; -1 for NULL. */
int32_t quorlix_stmt_param_count(const PreparedStatement *stmt);

/* Frees a prepared statement. NULL is a no-op. */
void quorlix_stmt_free(PreparedStatement *stmt);

#ifdef __cplusplus
}
#endif

#endif /* QUORLIX_H */
