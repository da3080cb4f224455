// Layer value: cells, rows, column types, errors, the two value orders, dates, and (keycodec.h)
// the key codec and row record. Depends on nothing of the engine.
//
// Cell values, rows, column types and the error type that every module passes around.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorlix {

// ---------------------------------------------------------------------------
// Errors

struct Error {
    enum class Kind : std::uint8_t { Parse, Execution, Storage, Type };

    Kind kind = Kind::Execution;
    std::string message;

    static Error parse(std::string msg) { return {Kind::Parse, std::move(msg)}; }
    static Error execution(std::string msg) { return {Kind::Execution, std::move(msg)}; }
    static Error storage(std::string msg) { return {Kind::Storage, std::move(msg)}; }
    static Error type(std::string msg) { return {Kind::Type, std::move(msg)}; }

    // "Parse error: {}", "Execution error: {}", "Storage error: {}" or "Type error: {}".
    std::string display() const;

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failure arm: `return fail(Error::storage("..."));`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// ---------------------------------------------------------------------------
// Values

class Value {
public:
    // Declaration order of the variants. It is NOT the rank used by `cmp`.
    enum class Kind : std::uint8_t { Int, Text, Float, Bool, Null, Uuid, Date, DateTime };

    // Texts up to this many bytes live inside the value; longer ones take one heap block of
    // exactly their size. A value is 24 bytes, and a date-time text (23 bytes) still fits:
    // rows of short texts cost no allocation per cell, and a loaded table's rows and its index
    // keys, which hold most of a handle's memory, take three quarters of what 32 would.
    static constexpr std::size_t kInlineText = 23;

    Value() noexcept : tag_(tag_of(Kind::Null, 0)) { put_word(std::int64_t{0}); }
    Value(const Value& other) : tag_(tag_of(Kind::Null, 0)) { copy_from(other); }
    // A moved-from value keeps its kind; a text one is left empty.
    Value(Value&& other) noexcept { take_bits(other); }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            release();
            take_bits(other);
        }
        return *this;
    }
    ~Value() { release(); }

    static Value integer(std::int64_t v) noexcept { Value x(Kind::Int); x.put_word(v); return x; }
    static Value real(double v) noexcept { Value x(Kind::Float); x.put_word(v); return x; }
    static Value boolean(bool v) noexcept { Value x(Kind::Bool); x.put_word(std::int64_t{v}); return x; }
    static Value null() noexcept { return Value(); }
    static Value text(std::string_view s) { return with_text(Kind::Text, s); }
    static Value uuid(std::string_view s) { return with_text(Kind::Uuid, s); }
    static Value date(std::string_view s) { return with_text(Kind::Date, s); }
    static Value datetime(std::string_view s) { return with_text(Kind::DateTime, s); }
    // `kind` must be one of the four text-carrying kinds.
    static Value with_text(Kind kind, std::string_view s) { Value x(kind); x.put_text(s); return x; }

    Kind kind() const noexcept { return static_cast<Kind>(tag_ & kKindMask); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    // Text, Uuid, Date and DateTime hold their payload as text.
    bool has_text() const noexcept { return has_text(kind()); }
    static bool has_text(Kind k) noexcept {
        return k == Kind::Text || k == Kind::Uuid || k == Kind::Date || k == Kind::DateTime;
    }
    // Makes this value `with_text(kind, s)` in place: a short text's bytes go straight into the
    // value, with no value built beside it to be moved in.
    void set_text(Kind kind, std::string_view s) {
        release();
        tag_ = tag_of(kind, 0);
        put_text(s);
    }
    // Gives a text-carrying value another text-carrying kind, keeping its bytes (a Text
    // literal bound for a Date column). Both kinds must carry text.
    void set_text_kind(Kind k) noexcept { tag_ = tag_of(k, small()); }

    // Accessors; calling one for another kind is a programming error.
    std::int64_t as_int() const noexcept { return word<std::int64_t>(); }
    double as_float() const noexcept { return word<double>(); }
    bool as_bool() const noexcept { return word<std::int64_t>() != 0; }
    // The bytes of a text-carrying value, valid while the value lives unchanged and unmoved
    // (a short text sits inside the value itself). Not NUL-terminated.
    std::string_view as_text() const noexcept {
        if (small() == kHeap) return {word<const char*>(), heap_size()};
        return {bytes_, small()};
    }

    // The total order of values: maps, sets, index keys, grouping.
    std::weak_ordering cmp(const Value& other) const noexcept;
    // Equality under `cmp` (so Text "x" == Uuid "x", and Int 1 != Float 1.0).
    bool operator==(const Value& other) const noexcept { return cmp(other) == 0; }
    // A hash that agrees with `cmp` equality.
    std::size_t hash() const noexcept;

    // Display text: result cells, plan texts, messages.
    std::string display() const;
    void display_to(std::string& out) const;
    // Debug text: Int(5), Text("a"), Null, Float(1.0).
    std::string debug() const;
    void debug_to(std::string& out) const;

    // JSON form, compact: {"Int":5}, "Null", {"Float":"inf"}.
    void write_json(std::string& out) const;
    std::string to_json_text() const { std::string s; write_json(s); return s; }
    nlohmann::json to_json() const;
    // Reads the JSON form from an already parsed node. Refusals are Storage errors
    // carrying the reason; callers wrap them in their own message.
    static Result<Value> from_json(const nlohmann::json& node);
    // Parses JSON text strictly (no duplicate members, no trailing bytes) and reads it.
    static Result<Value> parse_json(std::string_view text);

private:
    // One byte tells the kind (its low three bits) and the inline text's length (the high
    // five), or `kHeap` there for a text on the heap: `bytes_` then hold its pointer and size.
    static constexpr std::uint8_t kKindMask = 0x07;
    static constexpr unsigned kSmallShift = 3;
    static constexpr std::uint8_t kHeap = 0x1F;
    static_assert(kInlineText < kHeap);
    static constexpr std::uint8_t tag_of(Kind k, std::size_t small) noexcept {
        return static_cast<std::uint8_t>(static_cast<std::uint8_t>(k) | small << kSmallShift);
    }
    std::uint8_t small() const noexcept { return static_cast<std::uint8_t>(tag_ >> kSmallShift); }

    explicit Value(Kind k) noexcept : tag_(tag_of(k, 0)) { put_word(std::int64_t{0}); }

    // Numbers and the heap pointer sit at the value's eighth byte (aligned); memcpy keeps the
    // reinterpretation of the byte storage defined.
    static constexpr std::size_t kWord = 7;
    template <class T>
    T word() const noexcept {
        T v;
        std::memcpy(&v, bytes_ + kWord, sizeof v);
        return v;
    }
    template <class T>
    void put_word(T v) noexcept { std::memcpy(bytes_ + kWord, &v, sizeof v); }
    std::size_t heap_size() const noexcept {
        std::size_t n;
        std::memcpy(&n, bytes_ + kWord + sizeof(char*), sizeof n);
        return n;
    }
    void put_text(std::string_view s);
    void copy_from(const Value& other);
    void take_bits(Value& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        tag_ = other.tag_;
        other.tag_ = tag_of(other.kind(), 0);
    }
    void release() noexcept {
        if (small() == kHeap) delete[] word<char*>();
    }

    // The kind and the number share the first 16 bytes, so a comparison of numbers touches one
    // cache line even when the value straddles two, as index probes compare numbers by the
    // million.
    alignas(8) std::uint8_t tag_;  // kind and inline length, as `tag_of` packs them
    char bytes_[kInlineText];
};
static_assert(sizeof(Value) == 24);
static_assert(Value::kInlineText >= 23, "a date-time text must fit inside its value");

using Row = std::vector<Value>;

// Debug text of a list of values: [Int(5), Text("a")].
std::string debug_list(const std::vector<Value>& values);

// Hash functor agreeing with `Value::cmp` equality, for hash maps keyed by values.
struct ValueHash {
    std::size_t operator()(const Value& v) const noexcept { return v.hash(); }
    std::size_t operator()(std::span<const Value> vs) const noexcept;
};
// Equality under `Value::cmp`, for the same maps.
struct ValueEq {
    bool operator()(const Value& a, const Value& b) const noexcept { return a.cmp(b) == 0; }
    bool operator()(std::span<const Value> a, std::span<const Value> b) const noexcept;
};
// The order `Value::cmp` gives two Floats (IEEE 754's total order: negative NaN < -inf < ... <
// -0 < +0 < ... < +inf < NaN) as a signed integer: the bits, negatives with all but the sign flipped.
constexpr std::int64_t float_order_key(double x) noexcept {
    auto i = std::bit_cast<std::int64_t>(x);
    if (i < 0) i ^= std::numeric_limits<std::int64_t>::max();
    return i;
}

// The first eight bytes of a text, big-endian and zero-padded: texts whose prefixes differ
// order as these do; equal ones leave the order to the texts.
inline std::uint64_t text_prefix_key(std::string_view t) noexcept {
    std::uint64_t key = 0;
    if (t.size() >= 8) {
        std::memcpy(&key, t.data(), 8);
        if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
        return key;
    }
    for (std::size_t i = 0; i < t.size(); ++i) key |= std::uint64_t{static_cast<unsigned char>(t[i])} << (56 - 8 * i);
    return key;
}

// Strict less under `Value::cmp` (a total order), for ordered maps keyed by values.
struct ValueLess {
    bool operator()(const Value& a, const Value& b) const noexcept { return a.cmp(b) < 0; }
    bool operator()(std::span<const Value> a, std::span<const Value> b) const noexcept;
};

// Lexicographic `Value::cmp` over two lists; a prefix sorts first.
std::weak_ordering cmp_values(std::span<const Value> a, std::span<const Value> b) noexcept;

// The comparison of query evaluation. Not a strict weak order across kinds:
// never hand it to std::sort, std::set or a heap; use std::stable_sort or a merge.
std::weak_ordering sql_compare(const Value& a, const Value& b) noexcept;

// ---------------------------------------------------------------------------
// Column types

struct DataType {
    enum class Kind : std::uint8_t { Int, Text, Float, Bool, Pk, Date, DateTime, Str };

    Kind kind = Kind::Int;
    std::uint16_t max_len = 0;  // only for Str

    static DataType of(Kind k) { return DataType{k, 0}; }
    static DataType str(std::uint16_t n) { return DataType{Kind::Str, n}; }

    // "INT", "TEXT", ..., "STRING(20)".
    std::string display() const;
    // "Int", "Text", ..., "Str(20)".
    std::string debug() const;

    bool operator==(const DataType&) const = default;
};

struct ColumnDefault {
    enum class Kind : std::uint8_t { Literal, Today };

    Kind kind = Kind::Literal;
    Value value;  // only for Literal

    static ColumnDefault literal(Value v) { return ColumnDefault{Kind::Literal, std::move(v)}; }
    static ColumnDefault today() { return ColumnDefault{Kind::Today, Value()}; }
};

struct Column {
    std::string name;
    DataType data_type;
    std::optional<ColumnDefault> default_;  // absent when the column has no default
    std::optional<std::string> salt;        // present exactly for a HASH column
    bool nullable = true;

    // The value a row receives for this column when none is given.
    Value default_value() const;
};

// ---------------------------------------------------------------------------
// Date and time texts

// Checks a DATETIME text "YYYY-MM-DD HH:MM:SS:mmm"; Type errors name the column.
Result<void> validate_datetime_text(std::string_view column, std::string_view text);
// The current local date as a Date value.
Value today_text();
// The current local date and time, with milliseconds, as a DateTime value.
Value now_text();
// The same texts for a given instant (seconds and nanoseconds since the Unix epoch),
// in the local time zone.
Value today_text_at(std::int64_t unix_seconds);
Value now_text_at(std::int64_t unix_seconds, std::int64_t nanoseconds);
// True when `text` is a real calendar date "YYYY-MM-DD" (four-digit year, two-digit month
// and day, leap years honoured).
bool is_valid_date_text(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Small helpers shared by the engine

// Locale-free ASCII helpers.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr bool ascii_is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool ascii_is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Checks that bytes are valid UTF-8; on failure returns a description of the fault.
std::optional<std::string> utf8_error(std::string_view bytes);
// Bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Parses JSON text strictly: duplicate object members, trailing bytes and nesting deeper than
// 512 levels are refused. Failures are Storage errors carrying the reason; a failure of the
// JSON reader itself reads "{reason} at line {L} column {C}" (see json_failure_text).
Result<nlohmann::json> parse_json_strict(std::string_view text);

// The reason in the text of a JSON library exception (`what()`) without the library's own
// tag ("[json.exception...] ") and position prefix, as valid UTF-8.
std::string json_reason(std::string_view what);
// A failure the JSON reader reports through its event interface, as the engine shows it:
// "{reason} at line {L} column {C}", e.g. "syntax error while parsing value - invalid literal
// at line 1 column 5" or "number overflow at line 2 column 9". The reason leaves out the bytes
// the reader quotes (`last_read`, unbounded and possibly a character cut in two). `position`
// is the reader's count of bytes read when it failed (1-based position of the offending byte);
// lines count from 1 and columns in bytes of `text`, the text the reader was given.
std::string json_failure_text(std::string_view what, std::size_t position, std::string_view last_read,
                              std::string_view text);
// Compact JSON text of a node: no white space, raw UTF-8, shortest round-trip floats.
std::string dump_json(const nlohmann::json& node);

}  // namespace quorlix
