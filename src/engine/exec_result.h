// The outcome of one statement, and the merge-policy texts every layer agrees on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "value/types.h"

namespace quorlix {

// The outcome of one statement. The variant order is fixed: statement execution, the
// persist step and the C interface all dispatch on it.
struct ExecResult {
    struct TableCreated {
        std::string table;
    };
    struct TableAltered {
        std::string table;
    };
    struct MergePolicySet {
        std::string table;
        std::optional<std::string> policy;  // canonical text; absent for DEFAULT
    };
    struct TableDropped {
        std::string table;
    };
    struct TableTruncated {
        std::string table;
        std::uint64_t removed = 0;
    };
    struct Inserted {
        std::string table;
        std::optional<std::string> generated_pk;  // text of the generated Pk value, if any
        std::uint64_t count = 0;
        std::uint64_t total = 0;
    };
    struct Updated {
        std::string table;
        std::uint64_t count = 0;
    };
    struct Upserted {
        std::string table;
        std::uint64_t inserted = 0;
        std::uint64_t updated = 0;
    };
    struct Deleted {
        std::string table;
        std::uint64_t count = 0;
        std::uint64_t remaining = 0;
    };
    struct Rows {
        std::vector<std::string> columns;
        std::vector<Row> rows;
    };
    struct TransactionStarted {};
    struct TransactionCommitted {};
    struct TransactionRolledBack {};
    struct IndexCreated {
        std::string index;
    };
    struct IndexDropped {
        std::string index;
        std::string table;
    };

    using Variant = std::variant<TableCreated, TableAltered, MergePolicySet, TableDropped, TableTruncated, Inserted,
                                 Updated, Upserted, Deleted, Rows, TransactionStarted, TransactionCommitted,
                                 TransactionRolledBack, IndexCreated, IndexDropped>;

    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, ExecResult>)
    ExecResult(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&value);
    }

    // The table the outcome names (for IndexDropped, the index's table); absent for rows,
    // transaction outcomes and IndexCreated.
    std::optional<std::string_view> table() const noexcept;
};

// How a table's conflicting rows are resolved when a shadow branch merges.
enum class MergePolicy : std::uint8_t { Lww, Error, FieldMerge, Manual };

// "lww", "error", "field_merge" or "manual".
std::string_view merge_policy_text(MergePolicy policy) noexcept;
// The policy whose canonical text this is, byte for byte; absent for any other text.
std::optional<MergePolicy> merge_policy_from_text(std::string_view text) noexcept;

}  // namespace quorlix
