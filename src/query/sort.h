// ORDER BY: `ExternalSort`, the row comparator `compare_by_order_keys` and its index form
// `sort_key_less`, and the run files a large sort spills to.
//
// A sort reads its whole input on the first `next`. Fewer than `run_rows` rows are sorted in
// memory; otherwise every `run_rows` rows are sorted and written as one run file
// "run_{:04}.sort" in a private directory "quorlix_sort_{uuid}" under the database's temporary
// directory (`SortSpill`), and the runs are merged, so memory holds one run while reading and one row per run while merging.
// Every sort and merge is stable: equal rows keep their input order (the merge prefers the
// lower run number, and lower runs hold earlier rows). The directory is created on the first
// `next` even for small inputs, and removed before the first in-memory row is returned, when
// the first call fails, or when the operator is dropped.
//
// A sort told that its consumer takes at most n rows (a LIMIT above it) hands out the same first
// n rows, and keeps only the first n rows of each sorted run: the merge's k-th row is chosen
// among the runs' heads after k - 1 rows went out, so it never looks past the k-th row of a run,
// whatever the comparisons make of mixed kinds. Rows past the n-th are then not the full sort's.
// Such cut runs stay in memory, and no run file is written, while all of them together hold no
// more than `run_rows` rows; past that every run goes to a file as above. Runs merge alike from
// memory or from files. Under one key, with fewer rows taken than a run holds, the sort also
// offers its input a `TopGate` (top_gate.h), through which the input leaves out rows that cannot
// be among the first n; told to restart, the sort drops what it gathered (run files included)
// and reads the input again from its first row.
//
// Run file: records of a 4-byte little-endian length L followed by L bytes of the row as a
// compact JSON array of value forms ([{"Int":5},{"Text":"a"}]); no header, no trailer. A
// non-finite Float is written {"Float":"NaN"}, "-NaN", "inf" or "-inf" and read back with its
// sign. The directory is 0700 and run files 0600, created exclusively and never through a
// symbolic link.
//
// Errors raised here are Storage: "sort spill dir: {}", "create sort run: {}", "write sort
// row: {}", "sort row too large", "open sort run: {}", "read sort run: {}", "read sort row
// body: {}", "decode sort row: {}", "sort run underflow". Input errors pass through unchanged.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/operator.h"
#include "query/scope.h"

namespace quorlix {

// For each key in turn, `sql_compare` of the two rows' cells, reversed for a descending key;
// the first unequal key decides. Null sorts first ascending and last descending.
std::weak_ordering compare_by_order_keys(const std::vector<OrderKey>& keys, const Row& a, const Row& b) noexcept;

// True when rows[i] sorts before rows[j] under `compare_by_order_keys`.
bool sort_key_less(const std::vector<Row>& rows, const std::vector<OrderKey>& keys, std::size_t i,
                   std::size_t j) noexcept;

// A row's place in a sort: its index, and its first ORDER BY cell read once as a number that
// orders like the cell within its class (an Int, a Float, the first eight bytes of a Text, or
// Null), so that most comparisons never visit the row.
struct SortEntry {
    std::uint64_t key = 0;
    // The cell's class in the top byte, the row's index below it: no memory holds 2^56 rows.
    std::uint64_t tagged = 0;

    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << 56) - 1;
    static SortEntry at(std::size_t index) noexcept { return SortEntry{0, index & kIndexMask}; }
    std::size_t index() const noexcept { return static_cast<std::size_t>(tagged & kIndexMask); }
    std::uint8_t cls() const noexcept { return static_cast<std::uint8_t>(tagged >> 56); }
};

// Rows by index, read in place: a contiguous array of rows, or an array of pointers to rows
// held elsewhere (rows lent by an operator).
class RowsByIndex {
public:
    RowsByIndex(std::span<const Row> rows) noexcept : rows_(rows.data()), size_(rows.size()) {}
    RowsByIndex(std::span<const Row* const> rows) noexcept : pointers_(rows.data()), size_(rows.size()) {}
    RowsByIndex(const std::vector<Row>& rows) noexcept : RowsByIndex(std::span<const Row>(rows)) {}
    RowsByIndex(const std::vector<const Row*>& rows) noexcept : RowsByIndex(std::span<const Row* const>(rows)) {}
    const Row& operator[](std::size_t i) const noexcept { return pointers_ != nullptr ? *pointers_[i] : rows_[i]; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    const Row* rows_ = nullptr;
    const Row* const* pointers_ = nullptr;
    std::size_t size_ = 0;
};

// Reads the first key cell of each entry's row (rows[index]), then sorts the entries stably by
// `compare_by_order_keys` of their rows: the order of a std::stable_sort with
// `sort_key_less`, with far fewer visits to the rows. Without keys the entries stay as given.
void sort_entries(std::span<SortEntry> entries, RowsByIndex rows, const std::vector<OrderKey>& keys);

// Stably sorts `indices` (into `rows`) by `compare_by_order_keys`, through `sort_entries`.
void stable_sort_by_order_keys(const std::vector<Row>& rows, const std::vector<OrderKey>& keys,
                               std::span<std::size_t> indices);

using RowComparator = std::function<std::weak_ordering(const Row&, const Row&)>;

// A comparator that orders rows by `compare_by_order_keys` over `keys`.
RowComparator order_keys_comparator(std::vector<OrderKey> keys);

// Writes one run file (created exclusively, mode 0600) with the rows in the given order.
Result<void> write_sort_run(const std::string& path, const std::vector<Row>& rows);

// A run file open for reading, read through a buffer.
class SortRunFile {
public:
    // "open sort run: {}".
    static Result<SortRunFile> open(const std::string& path);
    SortRunFile(SortRunFile&& other) noexcept;
    SortRunFile& operator=(SortRunFile&& other) noexcept;
    SortRunFile(const SortRunFile&) = delete;
    SortRunFile& operator=(const SortRunFile&) = delete;
    ~SortRunFile();

    // Fills `out` with up to `n` bytes; fewer only at the end of the file.
    Result<std::size_t> read(char* out, std::size_t n);
    // The next `n` bytes (fewer only at the end of the file), valid until the next read: in
    // place in the buffer when they lie there whole, else gathered into a buffer kept for
    // the next record.
    Result<std::string_view> read_view(std::size_t n);
    // Bytes of the file not yet read.
    std::uint64_t remaining() const noexcept { return size_ - consumed_; }
    // Cells of the last row read from this run, to size the next one (rows of a run are
    // usually of one width).
    std::size_t width_hint = 0;

private:
    SortRunFile() = default;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t consumed_ = 0;
    std::vector<char> buffer_;
    std::size_t buf_pos_ = 0;
    std::size_t buf_len_ = 0;
    std::string gathered_;
};

// The next row of a run, or the end (nullopt) when the file ends at a record boundary. A file
// ending inside a length field is "read sort run: unexpected end of file"; a length beyond
// what the file still holds is refused before anything is allocated.
Result<std::optional<Row>> read_sort_row(SortRunFile& file);

// How a sort spills: rows per run (0 is taken as 1), and the directory its own spill directory
// is made in, the database's temporary directory (TMPDIR as read when the database was built),
// which outlives the sort.
struct SortSpill {
    std::uint64_t run_rows = 1;
    std::string_view temp_dir = "/tmp";
};

class ExternalSort final : public Operator {
public:
    ExternalSort(OperatorPtr input, RowComparator comparator, SortSpill spill);
    // Ordered by `compare_by_order_keys` over `keys`; runs are sorted through
    // `stable_sort_by_order_keys`. With `taken`, the consumer takes at most that many rows.
    ExternalSort(OperatorPtr input, std::vector<OrderKey> keys, SortSpill spill,
                 std::optional<std::uint64_t> taken = std::nullopt);
    ~ExternalSort() override;
    ExternalSort(const ExternalSort&) = delete;
    ExternalSort& operator=(const ExternalSort&) = delete;

    NextRow next() override;
    // Rows still to be handed out, or an upper bound on them when a run was cut to the rows
    // taken; known once the first `next` has read the input (0 before).
    std::uint64_t rows_left() const noexcept { return rows_ - handed_; }

private:
    enum class State : std::uint8_t { NotStarted, InMemory, Merging };

    // A run read from its file, or (without a file) from the rows kept in memory.
    struct RunReader {
        std::optional<SortRunFile> file;
        std::vector<Row> rows;
        std::size_t next_row = 0;
        std::optional<Row> head;
    };

    NextRow next_row();
    Result<void> start();
    Result<void> make_spill_dir();
    // Drops every row and run gathered so far, for an input that starts over.
    Result<void> start_over(std::size_t& runs);
    // The run gathered: `run_` or `held_`.
    RowsByIndex run_rows() const noexcept;
    // Sorts the run gathered into `order_`.
    void sort_run();
    Result<void> spill_run(std::size_t number);
    // `spill_run` for a run longer than the rows taken: only its first `taken_` rows.
    Result<void> spill_run_head(std::size_t number);
    // Keeps the first `taken_` rows of the run gathered, in order, as run `memory_runs_.size()`;
    // false, with nothing done, when that would pass the rows kept in memory beyond `run_rows_`
    // or a row might not fit a run record.
    bool keep_run_head();
    // Writes every run kept in memory to its file: runs go to files from now on.
    Result<void> write_kept_runs();
    Result<void> read_head(RunReader& reader);
    NextRow merge_step();
    // The entry of a run's head: its first key cell, and the run number as its index.
    SortEntry head_entry(std::size_t run) const;
    bool head_less(const SortEntry& a, const SortEntry& b) const;
    // True when run a's head goes out before run b's; a run without a head goes out last.
    bool run_first(std::size_t a, std::size_t b) const;
    // Plays run `run`'s new head up the tree to the root, after it changed.
    void replay(std::size_t run);
    void remove_spill_dir() noexcept;

    // Declared before the input, which may hold it, so that it outlives the input.
    std::optional<TopGate> gate_;
    OperatorPtr input_;
    RowComparator comparator_;
    std::optional<std::vector<OrderKey>> keys_;  // engaged when there is at least one key
    State state_ = State::NotStarted;
    std::uint64_t run_rows_;
    // The most rows the consumer takes: a run spills only its first `taken_` rows.
    std::uint64_t taken_ = UINT64_MAX;
    std::string_view temp_dir_;
    // The run being gathered: the rows the input lends in place when it lends them (`lent_`),
    // otherwise its rows in `held_`; `order_` is their sorted order. Kept across runs for their
    // capacity.
    bool lent_ = false;
    std::vector<Row> held_;
    std::vector<const Row*> run_;
    std::vector<SortEntry> order_;
    std::vector<SortEntry> radix_scratch_;  // the radix pass's, kept across runs
    // A run being spilled: each row's record (length and JSON text), in input order, and
    // where each starts.
    std::string records_;
    std::vector<std::size_t> record_at_;
    // Runs cut to the rows taken, kept in memory until their rows together would pass
    // `run_rows_` (then `in_files_`, and every run is written).
    std::vector<std::vector<Row>> memory_runs_;
    std::uint64_t memory_rows_ = 0;
    bool in_files_ = false;
    // InMemory: position in `order_` of the next row to hand out.
    std::size_t read_pos_ = 0;
    // Merging: readers in run-number order, the entry of each one's head, and a tournament
    // tree over them ordered by (head, run number): `losers_[0]` is the run whose head goes
    // out next, `losers_[i]` the run that lost at node i (children 2i and 2i + 1, run r's leaf
    // at runs + r). Replacing the winner's head costs one comparison per level, half what a
    // heap's sift costs.
    std::vector<RunReader> readers_;
    std::vector<SortEntry> heads_;
    std::vector<std::size_t> losers_;
    std::size_t runs_with_head_ = 0;
    std::string spill_dir_;
    std::uint64_t rows_ = 0;    // rows read from the input
    std::uint64_t handed_ = 0;  // rows handed out
};

}  // namespace quorlix
