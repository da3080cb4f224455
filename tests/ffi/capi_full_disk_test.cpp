// A full disk as a host meets it, through the public header and the shared library alone:
// a returned 0 means the change is durable, a returned failure means nothing happened, and the
// handle goes on (reads at once, writes once there is room again) on plain and shared handles.
// The disk fills through RLIMIT_FSIZE: no file of the process may grow past the limit.
#include "quorlix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/capi_handles.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using quorlix::testing::FileSizeLimit;
using quorlix::testing::TempDir;

using Rs = quorlix::testing::OwnedResult;

// One way in: a plain handle or a shared one, the same calls on either.
class Handle {
public:
    Handle(const std::string& path, bool shared) : path_(path), shared_(shared) { open(); }
    ~Handle() { close(); }

    void open() {
        if (shared_) shared_db_ = quorlix_open_shared(path_.c_str());
        else plain_ = quorlix_open(path_.c_str());
        ASSERT_TRUE(shared_ ? shared_db_ != nullptr : plain_ != nullptr);
    }
    void close() {
        if (plain_ != nullptr) quorlix_close(plain_);
        if (shared_db_ != nullptr) quorlix_close_shared(shared_db_);
        plain_ = nullptr;
        shared_db_ = nullptr;
    }
    // "" on success, else the stored error text.
    std::string exec(const std::string& sql) {
        const int rc = shared_ ? quorlix_exec_shared(shared_db_, sql.c_str()) : quorlix_exec(plain_, sql.c_str());
        if (rc == 0) return "";
        const char* e = shared_ ? quorlix_errmsg_shared(shared_db_) : quorlix_errmsg(plain_);
        return e == nullptr ? "<no text>" : e;
    }
    // The first cell of a one-row query, or the error text in angle brackets.
    std::string value(const std::string& sql) {
        Rs r(shared_ ? quorlix_query_shared(shared_db_, sql.c_str()) : quorlix_query(plain_, sql.c_str()));
        if (!r) {
            const char* e = shared_ ? quorlix_errmsg_shared(shared_db_) : quorlix_errmsg(plain_);
            return "<" + std::string(e == nullptr ? "no text" : e) + ">";
        }
        return quorlix_result_row_count(r.get()) == 0 ? "<no row>" : quorlix_result_value(r.get(), 0, 0);
    }
    bool shared() const { return shared_; }

private:
    std::string path_;
    bool shared_;
    DbHandle* plain_ = nullptr;
    SharedHandle* shared_db_ = nullptr;
};

// Rows id from..to-1 with a pad of about a kilobyte, three to a leaf.
std::string insert_rows(int from, int to) {
    std::string sql = "INSERT INTO t (id, pad) VALUES ";
    for (int i = from; i < to; ++i) sql += (i > from ? ", (" : "(") + std::to_string(i) + ", '" + std::string(1000, 'p') + "')";
    return sql;
}

std::uint64_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

class FullDisk : public ::testing::TestWithParam<bool> {
protected:
    // A database of `rows` rows, checkpointed and closed: no log beside it.
    void make(int rows) {
        Handle h(path, false);
        ASSERT_EQ(h.exec("CREATE TABLE t (id INT, pad TEXT)"), "");
        for (int from = 0; from < rows; from += 1000) ASSERT_EQ(h.exec(insert_rows(from, std::min(rows, from + 1000))), "");
    }
    std::string count_after_reopen() {
        Handle h(path, false);
        return h.value("SELECT COUNT(*) FROM t");
    }

    TempDir dir{"full_disk"};
    std::string path = dir.path() + "/x.db";
};

// The COMMIT's frames and its commit frame reach the log and are synced; the checkpoint that
// the grown log then asks for cannot grow the page file. The commit is durable: success, and
// the log stays until a checkpoint can copy it (at close, or at the next open).
TEST_P(FullDisk, CommitThatReachedTheLogSucceedsWhenItsCheckpointCannotGrowThePageFile) {
    make(6000);
    for (bool room_before_close : {true, false}) {
        SCOPED_TRACE(room_before_close ? "room before close" : "full until reopen");
        const std::string before = count_after_reopen();
        const std::uint64_t page_file = size_of(path);
        {
            Handle h(path, GetParam());
            ASSERT_EQ(h.exec("BEGIN"), "");
            for (int from = 0; from < 5000; from += 1000) ASSERT_EQ(h.exec(insert_rows(100000 + from, 101000 + from)), "");
            {
                // Room for the log of the commit (past the checkpoint threshold, and smaller than
                // the page file), not for the page file to take its pages.
                FileSizeLimit full(page_file + (1 << 20));
                EXPECT_EQ(h.exec("COMMIT"), "");
                EXPECT_EQ(h.value("SELECT COUNT(*) FROM t"), std::to_string(std::stoi(before) + 5000));
                if (!room_before_close) h.close();
            }
            EXPECT_GT(size_of(path + ".pwal"), 0u) << "the log holding the commit was removed";
        }
        EXPECT_EQ(count_after_reopen(), std::to_string(std::stoi(before) + 5000));
        EXPECT_EQ(size_of(path + ".pwal"), 0u);
    }
}

// A COMMIT whose log cannot grow: the call fails, the transaction is over, the handle shows
// what the file holds, reads go on, and writes work again once there is room.
TEST_P(FullDisk, FailedCommitIsTakenBackAndWritesWorkAgainWhenThereIsRoom) {
    make(1000);
    {
        Handle h(path, GetParam());
        ASSERT_EQ(h.exec("BEGIN"), "");
        ASSERT_EQ(h.exec(insert_rows(5000, 8000)), "");
        {
            FileSizeLimit full(size_of(path) + (64 << 10));
            const std::string err = h.exec("COMMIT");
            EXPECT_NE(err, "");
            EXPECT_NE(err.find("File too large"), std::string::npos) << err;
            EXPECT_EQ(err.find("Storage error: Storage error:"), std::string::npos) << err;
            if (!h.shared()) {
                EXPECT_TRUE(err.starts_with("auto-save failed: Storage error: ")) << err;
            }
            EXPECT_EQ(h.value("SELECT COUNT(*) FROM t"), "1000");
            // The transaction is over: a new one opens and ends.
            EXPECT_EQ(h.exec("BEGIN"), "");
            EXPECT_EQ(h.exec("ROLLBACK"), "");
            // A small write fits in the room left.
            EXPECT_EQ(h.exec("INSERT INTO t (id, pad) VALUES (-1, 'small')"), "");
        }
        EXPECT_EQ(h.exec(insert_rows(9000, 9500)), "");
        EXPECT_EQ(h.value("SELECT COUNT(*) FROM t"), "1501");
    }
    EXPECT_EQ(count_after_reopen(), "1501");
}

// A ROLLBACK needs no room: it ends the transaction on a disk with none, and the statements
// acknowledged after it are all there after a reopen.
TEST_P(FullDisk, RollbackNeedsNoRoomAndLosesNoLaterStatement) {
    make(3000);
    {
        Handle h(path, GetParam());
        ASSERT_EQ(h.exec("BEGIN"), "");
        ASSERT_EQ(h.exec("UPDATE t SET pad = 'changed'"), "");
        {
            FileSizeLimit full(0);
            EXPECT_EQ(h.exec("ROLLBACK"), "");
            EXPECT_EQ(h.value("SELECT COUNT(*) FROM t WHERE pad = 'changed'"), "0");
            const std::string err = h.exec("INSERT INTO t (id, pad) VALUES (-1, 'no room')");
            EXPECT_NE(err, "");
            EXPECT_EQ(h.value("SELECT COUNT(*) FROM t WHERE id = -1"), "0");
        }
        EXPECT_EQ(h.exec("INSERT INTO t (id, pad) VALUES (-2, 'room again')"), "");
    }
    Handle h(path, false);
    EXPECT_EQ(h.value("SELECT COUNT(*) FROM t"), "3001");
    EXPECT_EQ(h.value("SELECT COUNT(*) FROM t WHERE id = -2"), "1");
    EXPECT_EQ(h.value("SELECT COUNT(*) FROM t WHERE pad = 'changed'"), "0");
}

// After a failed COMMIT on a shared handle, every thread reads on and writes work again.
TEST(FullDiskShared, ThreadsReadOnAfterAFailedCommit) {
    TempDir dir{"full_disk_shared"};
    const std::string path = dir.path() + "/x.db";
    SharedHandle* db = quorlix_open_shared(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(quorlix_exec_shared(db, "CREATE TABLE t (id INT, pad TEXT)"), 0);
    ASSERT_EQ(quorlix_exec_shared(db, insert_rows(0, 500).c_str()), 0);
    ASSERT_EQ(quorlix_exec_shared(db, "BEGIN"), 0);
    ASSERT_EQ(quorlix_exec_shared(db, insert_rows(1000, 3000).c_str()), 0);
    {
        FileSizeLimit full(size_of(path) + (32 << 10));
        EXPECT_NE(quorlix_exec_shared(db, "COMMIT"), 0);
    }
    std::vector<std::string> seen(4);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        readers.emplace_back([&, i] {
            Rs r(quorlix_query_shared(db, "SELECT COUNT(*) FROM t"));
            seen[i] = r ? quorlix_result_value(r.get(), 0, 0) : "<failed>";
        });
    }
    for (auto& t : readers) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, "500");
    EXPECT_EQ(quorlix_exec_shared(db, insert_rows(600, 700).c_str()), 0);
    quorlix_close_shared(db);
    DbHandle* plain = quorlix_open(path.c_str());
    ASSERT_NE(plain, nullptr);
    Rs r(quorlix_query(plain, "SELECT COUNT(*) FROM t"));
    ASSERT_TRUE(r);
    EXPECT_STREQ(quorlix_result_value(r.get(), 0, 0), "600");
    r.reset();
    quorlix_close(plain);
}

INSTANTIATE_TEST_SUITE_P(Handles, FullDisk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shared" : "Plain"; });

}  // namespace
