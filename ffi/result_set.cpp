/*
 * Turns the outcome of a statement into texts that a C caller can read by index.
 * rows_to_result_set appends the names and cells to one block and records where each begins, while
 * an outcome without rows becomes a single message through exec_result_message. The accessors then
 * do index arithmetic over that layout and return pointers into the block, so nothing may append
 * to it once a pointer is out.
 */
#include "ffi/result_set.h"

#include <climits>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace {

std::int32_t saturated(std::size_t n) noexcept {
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // The comparison happens before the narrowing: 3,000,000,000 gives 2,147,483,647, where a bare
    // cast would give a negative count.
    return static_cast<std::int32_t>(n < max ? n : max);
}

// A negative index, widened with its sign, compares above every count.
bool in_range(std::int32_t index, std::size_t count) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(index)) < static_cast<std::uint64_t>(count);
}

// Ends the text begun at `start`. A text with a zero byte in it cannot cross as a C string:
// `empty_instead` keeps it as "", otherwise it is taken out and reported absent.
std::size_t finish_text(std::string& block, std::size_t start, bool empty_instead) {
    // The search begins at `start` because the texts before it already end in zero bytes of their
    // own.
    if (std::memchr(block.data() + start, '\0', block.size() - start) != nullptr) {
        // Only the current text is cut off, so offsets recorded for earlier ones stay right.
        // NO_TEXT is not an offset and must not be added to the block's pointer.
        block.resize(start);
        if (!empty_instead) return ResultSet::NO_TEXT;
    }
    block.push_back('\0');
    return start;
}

// Rows of a set laid out as `ResultSet::offsets` describes.
std::size_t rows_in(const ResultSet& set) noexcept {
    // With 2 names, 6 cells and 3 rows there are 12 offsets: 12 - 2 - 6 leaves 4 starts, hence 3
    // rows. A message outcome has no starts, and the guard below keeps 0 - 1 from wrapping round.
    const std::size_t starts = set.offsets.size() - set.column_total - set.cell_total;
    return starts == 0 ? 0 : starts - 1;
}

}  // namespace

std::int32_t ResultSet::column_count() const noexcept { return saturated(column_total); }

std::int32_t ResultSet::row_count() const noexcept { return saturated(rows_in(*this)); }

const char* ResultSet::column_name(std::int32_t column) const noexcept {
    if (!in_range(column, column_total)) return nullptr;
    return block.data() + offsets[static_cast<std::size_t>(column)];
}

const char* ResultSet::value(std::int32_t row, std::int32_t column) const noexcept {
    if (!in_range(row, rows_in(*this))) return nullptr;
    const std::size_t* starts = offsets.data() + column_total + cell_total;
    const std::size_t first = starts[static_cast<std::size_t>(row)];
    // The extra start at the end makes this subtraction work for the last row too. The column is
    // checked against this row's own width, so a short row gives NULL instead of the next row's
    // first cell.
    const std::size_t width = starts[static_cast<std::size_t>(row) + 1] - first;
    if (!in_range(column, width)) return nullptr;
    // With 2 columns and starts 0, 2, 4, row 1 column 0 reads offsets[2 + 2 + 0], the third cell.
    return block.data() + offsets[column_total + first + static_cast<std::size_t>(column)];
}

const char* ResultSet::message_text() const noexcept {
    return message == NO_TEXT ? nullptr : block.data() + message;
}

namespace quorlix {

void value_to_text(const Value& value, std::string& out) { value.display_to(out); }

std::string value_to_text(const Value& value) {
    std::string out;
    value.display_to(out);
    return out;
}

std::string exec_result_message(const ExecResult& result) {
    using R = ExecResult;
    // The return type is spelled out because std::visit needs the same one for every alternative,
    // and the branches returning literals would otherwise deduce a pointer.
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, R::TableCreated>) {
                return fmt::format("Table '{}' created.", r.table);
            } else if constexpr (std::is_same_v<T, R::TableAltered>) {
                return fmt::format("Table '{}' altered.", r.table);
            } else if constexpr (std::is_same_v<T, R::MergePolicySet>) {
                // An unset policy prints as DEFAULT.
                return fmt::format("Table '{}' merge policy set to {}.", r.table,
                                   r.policy ? std::string_view(*r.policy) : std::string_view("DEFAULT"));
            } else if constexpr (std::is_same_v<T, R::TableDropped>) {
                return fmt::format("Table '{}' dropped.", r.table);
            } else if constexpr (std::is_same_v<T, R::TableTruncated>) {
                return fmt::format("Table '{}' truncated. ({} row(s) removed)", r.table, r.removed);
            } else if constexpr (std::is_same_v<T, R::Inserted>) {
                // A generated key selects the single-row wording, whose 1 is fixed text; the count
                // is printed only on the other path.
                if (r.generated_pk)
                    return fmt::format("Inserted 1 row into '{}'. PK: {} ({} total)", r.table, *r.generated_pk, r.total);
                return fmt::format("Inserted {} row(s) into '{}'. ({} total)", r.count, r.table, r.total);
            } else if constexpr (std::is_same_v<T, R::Updated>) {
                return fmt::format("Updated {} row(s) in '{}'.", r.count, r.table);
            } else if constexpr (std::is_same_v<T, R::Upserted>) {
                return fmt::format("Upserted into '{}': {} inserted, {} updated.", r.table, r.inserted, r.updated);
            } else if constexpr (std::is_same_v<T, R::Deleted>) {
                return fmt::format("Deleted {} row(s) from '{}'. ({} remaining)", r.count, r.table, r.remaining);
            } else if constexpr (std::is_same_v<T, R::Rows>) {
                return std::string();
            } else if constexpr (std::is_same_v<T, R::TransactionStarted>) {
                return "Transaction started.";
            } else if constexpr (std::is_same_v<T, R::TransactionCommitted>) {
                return "Transaction committed.";
            } else if constexpr (std::is_same_v<T, R::TransactionRolledBack>) {
                return "Transaction rolled back.";
            } else if constexpr (std::is_same_v<T, R::IndexCreated>) {
                return fmt::format("Index '{}' created.", r.index);
            } else {
                // An alternative added to the variant without a branch here stops the build
                // instead of being reported as a dropped index.
                static_assert(std::is_same_v<T, R::IndexDropped>);
                return fmt::format("Index '{}' dropped from '{}'.", r.index, r.table);
            }
        },
        result.value);
}

ResultSet rows_to_result_set(ExecResult result) {
    ResultSet set;
    auto* rows = result.get_if<ExecResult::Rows>();
    if (rows == nullptr) {
        std::string message = exec_result_message(result);
        set.block = std::move(message);
        // The message is alone in the block, so it starts at 0. The offsets stay empty, which
        // makes both counts 0.
        set.message = finish_text(set.block, 0, false);
        return set;
    }

    // One pass to size the block, so filling it never moves it.
    std::size_t estimate = 0;
    for (const std::string& c : rows->columns) estimate += c.size() + 1;
    std::size_t cell_count = 0;
    for (const Row& row : rows->rows) {
        cell_count += row.size();
        // The 20 is an allowance for values without text, and the 1 is for the terminator. A
        // number beside the text "ann" adds 21 + 4 = 25.
        for (const Value& v : row) estimate += (v.has_text() ? v.as_text().size() : 20) + 1;
    }
    set.block.reserve(estimate);
    set.column_total = rows->columns.size();
    set.cell_total = cell_count;
    // Names, cells and one start more than there are rows: the same sum that rows_in takes apart.
    set.offsets.reserve(set.column_total + cell_count + rows->rows.size() + 1);

    for (const std::string& c : rows->columns) {
        const std::size_t start = set.block.size();
        set.block += c;
        // A name with a zero byte must still fill its slot, since column_name uses the stored
        // number as an offset without checking for NO_TEXT.
        set.offsets.push_back(finish_text(set.block, start, true));
    }
    for (const Row& row : rows->rows) {
        for (const Value& v : row) {
            const std::size_t start = set.block.size();
            v.display_to(set.block);
            // Values without text skip the zero byte search; the comma expression appends the
            // terminator and then yields the start.
            set.offsets.push_back(v.has_text() ? finish_text(set.block, start, true)
                                               : (set.block.push_back('\0'), start));
        }
    }
    // The row starts follow the cells, counted again from the rows: no second list to fill.
    std::size_t at = 0;
    // This first start is pushed even when there are no rows, so an empty row set counts 1 - 1 = 0
    // rows. Two rows of two cells give 0, 2, 4.
    set.offsets.push_back(at);
    for (const Row& row : rows->rows) {
        at += row.size();
        set.offsets.push_back(at);
    }
    return set;
}

}  // namespace quorlix
