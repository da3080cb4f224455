/*
** Quorlix quick start: open a database file, create a table, insert rows, query them and
** print the result with its column names, and show what a failing statement reports.
**
**   cc quickstart.c $(pkg-config --cflags --libs quorlix) -o quickstart
**   ./quickstart [path]          (default: quickstart.db; the file is replaced)
*/
#include <stdio.h>
#include <string.h>

#include <quorlix.h>

static void print_result(const ResultSet *r) {
    int32_t columns = quorlix_result_column_count(r);
    int32_t rows = quorlix_result_row_count(r);
    for (int32_t c = 0; c < columns; c++) printf("%s%s", c ? " | " : "", quorlix_result_column_name(r, c));
    printf("\n");
    for (int32_t i = 0; i < rows; i++) {
        for (int32_t c = 0; c < columns; c++) printf("%s%s", c ? " | " : "", quorlix_result_value(r, i, c));
        printf("\n");
    }
    printf("(%d row(s))\n", (int)rows);
}

/*
** Runs one statement and prints its outcome. A statement whose auto-save fails fails with it
** (NULL, "auto-save failed: ..."), so the NULL check covers every failure. The error text is read
** once the call has returned, never in the same argument list as the call.
*/
static void run(DbHandle *db, const char *sql) {
    ResultSet *r = quorlix_query(db, sql);
    if (r == NULL) {
        printf("error in \"%s\": %s\n", sql, quorlix_errmsg(db));
        return;
    }
    const char *message = quorlix_result_message(r);
    if (message != NULL) printf("%s\n", message);
    else print_result(r);
    quorlix_result_free(r);
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "quickstart.db";
    char side[4096];
    remove(path);
    snprintf(side, sizeof side, "%s.pwal", path);
    remove(side);

    printf("Quorlix %s\n", quorlix_version());
    DbHandle *db = quorlix_open(path);
    if (db == NULL) {
        fprintf(stderr, "cannot open %s (unreadable, not a database, or held by another handle)\n", path);
        return 1;
    }

    run(db, "CREATE TABLE fruit (id INT NOT NULL, name TEXT, price FLOAT)");
    run(db, "INSERT INTO fruit (id, name, price) VALUES (1, 'apple', 0.5), (2, 'pear', 0.75)");
    run(db, "INSERT INTO fruit (id, name, price) VALUES (3, 'fig', 2.25)");
    run(db, "SELECT id, name, price FROM fruit ORDER BY id");

    /* A statement that fails returns 1 and leaves its reason in quorlix_errmsg(). */
    if (quorlix_exec(db, "INSERT INTO fruit (id, name, price) VALUES (NULL, 'no id', 1.0)") != 0)
        printf("refused: %s\n", quorlix_errmsg(db));
    if (quorlix_exec(db, "SELEC name FROM fruit") != 0) printf("refused: %s\n", quorlix_errmsg(db));

    quorlix_close(db);

    /* Everything acknowledged is in the file: open it again and count. */
    db = quorlix_open(path);
    if (db == NULL) return 1;
    run(db, "SELECT COUNT(*) FROM fruit");
    quorlix_close(db);
    return 0;
}
