/*
 * Tests of the real file system layer, run against a fresh temporary directory per test. Most
 * tests build a state with plain library or system calls, act on it through the Vfs, then check
 * the outcome from outside, so the layer does not vouch for itself. Expected errors are written
 * out in full, system text and number included, which ties them to Linux wording. Some tests
 * change state of the whole process, such as the umask, a signal action or a resource limit, and
 * put it back before the first assertion that could leave the test early.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "storage/vfs.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no file or handle carries over from one
// test to the next.
class VfsTest : public ::testing::Test {
protected:
    // Made by each SetUp and removed by each TearDown, so a test can start over with both.
    std::optional<testing::TempDir> tmp;
    void SetUp() override {
        // emplace destroys a directory still held before it makes the new one; dir keeps its own
        // copy of the path.
        dir = tmp.emplace("vfs").path();
    }
    void TearDown() override {
        // Tests take the owner's rights away; the directory cannot be removed without them.
        std::error_code ec;
        // The error code overload does not throw on a file system error, so the reset below still
        // runs.
        fs::permissions(dir, fs::perms::owner_all, ec);
        tmp.reset();
    }
    // Joins text only and normalises nothing, so a name such as "./data/../a.db" reaches the
    // tested call as written.
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next call looks at it. Old content is replaced.
    void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Unwraps a result that should have succeeded. A failure is recorded with its error text and
    // comes back as null; an ASSERT macro cannot be used here because it returns void. A test that
    // wants to stop at a null file has to assert on the pointer itself.
    std::unique_ptr<VfsFile> must(Result<std::unique_ptr<VfsFile>> r) {
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r ? std::move(*r) : nullptr;
    }

    RealVfs vfs;
    std::string dir;
};

// Borrows the string's bytes. A temporary made from a literal lives to the end of the full
// expression, so passing bytes_of("x") straight into a call works, while keeping the span beyond
// that statement would not.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(VfsTest, OpenFailuresNameThePathAndTheSystemError) {
    const std::string missing = at("missing");
    struct Case {
        const char* what;
        Result<std::unique_ptr<VfsFile>> r;
        std::string message;
    } cases[] = {
        {"open", vfs.open(missing), "open failed for '" + missing + "': No such file or directory (os error 2)"},
        {"read only", vfs.open_read_only(missing),
         "open failed for '" + missing + "': No such file or directory (os error 2)"},
        {"create in missing dir", vfs.create_new(at("no/such")),
         "create failed for '" + at("no/such") + "': No such file or directory (os error 2)"},
    };
    // The calls already ran while the array was being initialised; the loop only judges their
    // results.
    for (auto& c : cases) {
        ASSERT_FALSE(c.r.has_value()) << c.what;
        EXPECT_EQ(c.r.error(), Error::storage(c.message)) << c.what;
    }
    EXPECT_FALSE(vfs.exists(missing)) << "open must never create";
}

TEST_F(VfsTest, CreateNewRefusesAnExistingFileAndLeavesItAlone) {
    const std::string p = at("db");
    put(p, "keep me");
    auto r = vfs.create_new(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "create failed for '" + p + "': File exists (os error 17)");
    EXPECT_EQ(slurp(p), "keep me");

    // The same path through the truncating call must succeed and leave the file empty, which shows
    // that the refusal above came from create_new and not from the path.
    ASSERT_TRUE(must(vfs.create_truncate(p)));
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(VfsTest, CreatedFilesAreCloseOnExecWithUmaskedPermissions) {
    // The mask takes away group write and all rights of others: a requested mode of 0666 comes out
    // as 0640. It belongs to the whole process, so it is restored right after the create.
    mode_t old = ::umask(027);
    auto f = must(vfs.create_new(at("a")));
    ::umask(old);
    ASSERT_TRUE(f);
    struct stat st;
    ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
    // The mask 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An unchecked downcast: it holds only while RealVfs hands out RealFile objects.
    int fd = static_cast<RealFile&>(*f).fd();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(f->debug(), "RealFile(File { fd: " + std::to_string(fd) + " })");
    EXPECT_EQ(vfs.debug(), "RealVfs");
}

TEST_F(VfsTest, ReadsAndWritesAtOffsets) {
    auto f = must(vfs.create_new(at("f")));
    // Writing at 10 in an empty file leaves a gap. The second write fills bytes 0 and 1, so bytes
    // 2 to 9 must read as zeros and the length is 10 + 5 = 15.
    ASSERT_TRUE(f->write_at(10, bytes_of("hello")));
    ASSERT_TRUE(f->write_at(0, bytes_of("ab")));
    EXPECT_EQ(*f->len(), 15u);
    std::vector<std::uint8_t> buf(15);
    ASSERT_TRUE(f->read_at(0, buf));
    // The length is passed explicitly because the literal holds NUL bytes, at which the string
    // would otherwise end.
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string("ab\0\0\0\0\0\0\0\0hello", 15));
}

TEST_F(VfsTest, ReadingPastTheEndFails) {
    auto f = must(vfs.create_new(at("f")));
    std::vector<std::uint8_t> data(8192, 7);
    ASSERT_TRUE(f->write_at(0, data));
    std::vector<std::uint8_t> page(4096);
    // Three ways to run out: 100 bytes left of the 4096 wanted, none left exactly at the end, and
    // an offset far beyond it. A partial read must be an error too, not a short success.
    for (std::uint64_t off : {8192u - 100u, 8192u, 100000u}) {
        auto r = f->read_at(off, page);
        ASSERT_FALSE(r.has_value()) << off;
        EXPECT_EQ(r.error(), Error::storage("read failed: failed to fill whole buffer")) << off;
    }
}

TEST_F(VfsTest, TruncateCutsAndExtendsWithZeros) {
    auto f = must(vfs.create_new(at("f")));
    std::vector<std::uint8_t> data(100, 0xAB);
    ASSERT_TRUE(f->write_at(0, data));
    // Cutting to 10 before growing to 5000 matters: bytes 10 to 99 once held 0xAB and must come
    // back as zeros, not as their old content.
    ASSERT_TRUE(f->truncate(10));
    ASSERT_TRUE(f->truncate(5000));
    EXPECT_EQ(*f->len(), 5000u);
    std::vector<std::uint8_t> buf(5000);
    ASSERT_TRUE(f->read_at(0, buf));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 10, [](auto b) { return b == 0xAB; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 10, buf.end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(f->sync(false));
    EXPECT_TRUE(f->sync(true));
}

TEST_F(VfsTest, ReadOnlyFilesRefuseWrites) {
    put(at("r"), "x");
    auto f = must(vfs.open_read_only(at("r")));
    // The descriptor was opened for reading, so it is the write that fails, not the open.
    auto r = f->write_at(0, bytes_of("y"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "write failed: Bad file descriptor (os error 9)");
}

// Offsets beyond what the system can address are refused, not wrapped around.
TEST_F(VfsTest, OffsetsNearTheTopOfTheRangeFailCleanly) {
    auto f = must(vfs.create_new(at("f")));
    std::vector<std::uint8_t> buf(16);
    // This is 2^64 - 5. Adding the 16 bytes of the buffer would wrap round to 11, a perfectly
    // valid offset, and as a signed 64-bit offset it is -5.
    const std::uint64_t huge = ~std::uint64_t{0} - 4;
    EXPECT_EQ(f->read_at(huge, buf).error().message, "read failed: Invalid argument (os error 22)");
    EXPECT_EQ(f->write_at(huge, buf).error().message, "write failed: Invalid argument (os error 22)");
    EXPECT_EQ(f->truncate(huge).error().message, "truncate failed: Invalid argument (os error 22)");
}

TEST_F(VfsTest, GatheredWritesLandBackToBack) {
    auto f = must(vfs.create_new(at("g")));
    // More parts than one system call takes, some empty, of uneven sizes.
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::span<const std::uint8_t>> parts;
    std::vector<std::uint8_t> expect;
    // Sizes run 0 to 6 and repeat, 21 bytes per seven parts: 428 full rounds give 8988 and the
    // last four parts 6 more, 8994 in all. Each part is filled with the low byte of its index, so
    // swapped or lost parts show in the comparison.
    for (int i = 0; i < 3000; ++i) {
        chunks.emplace_back(static_cast<std::size_t>(i % 7), static_cast<std::uint8_t>(i));
        expect.insert(expect.end(), chunks.back().begin(), chunks.back().end());
    }
    // The spans borrow from chunks, which must stay alive and unchanged until the write returns.
    for (auto& c : chunks) parts.emplace_back(c);
    // Starting at 3 rather than 0 shows whether the base offset is kept when the write is split
    // over several calls.
    ASSERT_TRUE(f->write_gather_at(3, parts));
    std::vector<std::uint8_t> got(expect.size());
    ASSERT_TRUE(f->read_at(3, got));
    EXPECT_EQ(got, expect);
    EXPECT_EQ(*f->len(), 3 + expect.size());
}

// A write that the system cuts short is continued; when the rest cannot be written the
// failure is reported instead of retrying forever.
TEST_F(VfsTest, ShortWritesAreCompletedOrFail) {
    auto f = must(vfs.create_new(at("big")));
    std::vector<std::uint8_t> data(20000, 1);
    std::vector<std::uint8_t> more(5000, 2);
    const std::span<const std::uint8_t> parts[] = {data, more};

    struct sigaction ign{}, old_act{};
    // By default this signal ends the process when a write passes the limit; ignored, the write
    // returns an error that the test can see.
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_act), 0);
    rlimit old_lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
    rlimit lim = old_lim;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    lim.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    // Of 20000 bytes the system accepts 10000; the attempt to go on at 10000 then fails. The
    // gathered write of 25000 bytes stops at the same place. Both results are kept and judged only
    // after the limit is back, since an early return would leave it in force for later tests.
    auto plain = f->write_at(0, data);
    auto gathered = f->write_gather_at(0, parts);
    ::setrlimit(RLIMIT_FSIZE, &old_lim);
    ::sigaction(SIGXFSZ, &old_act, nullptr);

    for (auto* r : {&plain, &gathered}) {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().message, "write failed: File too large (os error 27)");
    }
    // What was written before the failure stays in the file: a failed write is not undone.
    EXPECT_EQ(*f->len(), 10000u);
}

// /dev/full refuses every write and every fsync: both failures come back at once, with the
// system's own text.
TEST_F(VfsTest, WriteAndSyncFailuresAreReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto f = must(vfs.open("/dev/full"));
    ASSERT_TRUE(f);
    auto w = f->write_at(0, bytes_of("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), Error::storage("write failed: No space left on device (os error 28)"));
    // Both values of the flag must report the failure with the same text.
    for (bool single : {false, true}) {
        auto s = f->sync(single);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), Error::storage("fsync failed: Invalid argument (os error 22)"));
    }
}

// c_str() would stop at the NUL and reach a different file.
TEST_F(VfsTest, PathsWithANulByteNeverReachThePrefix) {
    const std::string prefix = at("x");
    // The explicit length 2 keeps the NUL and the y; without it the literal would add nothing to
    // the prefix.
    const std::string nul_path = prefix + std::string("\0y", 2);
    auto created = vfs.create_new(nul_path);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message,
              "create failed for '" + nul_path + "': file name contained an unexpected NUL byte");
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_FALSE(vfs.create_truncate(nul_path).has_value());
    EXPECT_FALSE(fs::exists(prefix));

    // From here the prefix exists, so a path cut at the NUL would make the open and exists calls
    // succeed.
    put(prefix, "data");
    EXPECT_FALSE(vfs.open(nul_path).has_value());
    EXPECT_FALSE(vfs.open_read_only(nul_path).has_value());
    EXPECT_FALSE(vfs.exists(nul_path));
    // These two calls give the test no result to check; the unchanged content read below shows
    // that the prefix was not removed.
    vfs.remove(nul_path);
    vfs.sync_dir(nul_path);
    EXPECT_EQ(slurp(prefix), "data");
}

TEST_F(VfsTest, ExistsFollowsLinksAndSwallowsErrors) {
    put(at("f"), "1");
    EXPECT_TRUE(vfs.exists(at("f")));
    fs::create_symlink(at("gone"), at("dangling"));
    EXPECT_FALSE(vfs.exists(at("dangling")));
    EXPECT_FALSE(vfs.exists(at("f/inner")));  // a path through a file

    fs::create_directory(at("locked"));
    put(at("locked/inner"), "1");
    // Without search permission on the directory, looking up a name inside it fails even though
    // the file is there. Root is not held back by this, hence the skip, which comes after the
    // checks that work for any user.
    fs::permissions(at("locked"), fs::perms::none);
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
    EXPECT_FALSE(vfs.exists(at("locked/inner")));
}

TEST_F(VfsTest, RemoveIsSilent) {
    put(at("f"), "1");
    vfs.remove(at("f"));
    EXPECT_FALSE(fs::exists(at("f")));
    vfs.remove(at("f"));  // missing: nothing happens
    // Here the directory is missing as well as the file; returning normally is all that is asked.
    vfs.remove(dir + "/no/such/dir/f");
}

// Works on path text, with no files made for it. A bare name belongs to ".", repeated and trailing
// slashes do not count, and the root and the empty path have no parent.
TEST(ParentDir, PicksTheDirectoryHoldingTheEntry) {
    struct Case {
        std::string path;
        std::optional<std::string> dir;
    } cases[] = {
        {"db", "."},        {"./db", "."},   {"a/b", "a"}, {"a//b", "a"}, {"a/b/", "a"},
        {"/db", "/"},       {"/a/b/c", "/a/b"}, {"/", std::nullopt}, {"//", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_dir(c.path), c.dir) << "'" << c.path << "'";
}

// Every name of one file resolves to one name; a file not made yet keeps its last component
// beneath its resolved directory, a dangling link leading to where its target will be made.
TEST_F(VfsTest, ResolvedPathIsOneNamePerFile) {
    put(at("a.db"), "1");
    fs::create_directory(at("data"));
    // A relative link target is looked up from the directory holding the link, not from the
    // working directory.
    fs::create_symlink("a.db", at("link.db"));
    fs::create_symlink("link.db", at("chain.db"));
    fs::create_symlink(dir, at("abs"));
    fs::create_symlink("data", at("alias"));
    fs::create_symlink("data/new.db", at("dangling.db"));
    // The alias leads to data, so ".." is the test directory itself; dangling.db there leads on to
    // data/new.db. Dropping "alias/.." as text would hide whether links are followed before "..".
    fs::create_symlink("alias/../dangling.db", at("dangling2.db"));
    fs::create_symlink("loop1", at("loop2"));
    fs::create_symlink("loop2", at("loop1"));
    const std::string relative = fs::relative(at("a.db")).string();
    struct Case {
        std::string path;
        std::string resolved;
    } cases[] = {
        {at("a.db"), at("a.db")},
        {at("link.db"), at("a.db")},
        {at("chain.db"), at("a.db")},
        {at("abs/link.db"), at("a.db")},
        {at("./data/../a.db"), at("a.db")},
        {relative, at("a.db")},
        {at("alias/x.db"), at("data/x.db")},        // not made yet: the directory resolved
        {at("dangling.db"), at("data/new.db")},     // a link to a file not made yet
        {at("dangling2.db"), at("data/new.db")},    // through a linked directory and a second link
        {at("no/such/x.db"), at("no/such/x.db")},   // no directory: as given
        {at("loop1"), at("loop1")},                 // a loop of links: as given
        {at("data/"), at("data")},
        {"", ""},
    };
    // The expected side is mostly plain at() paths, so the test directory's own path must not run
    // through a link.
    for (const Case& c : cases) EXPECT_EQ(resolve_path(c.path), c.resolved) << "'" << c.path << "'";
    EXPECT_FALSE(fs::exists(at("data/new.db"))) << "resolving creates nothing";
}

TEST_F(VfsTest, SyncDirNeverFails) {
    put(at("f"), "1");
    // A plain file, a bare name, the root, the empty path and a path in a missing directory; the
    // test passes if each call returns.
    for (const std::string& p : {at("f"), std::string("db"), std::string("/"), std::string(""), at("no/such/f")})
        vfs.sync_dir(p);
}

}  // namespace
}  // namespace quorlix
