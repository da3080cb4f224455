#include "query/sort.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorlix {

namespace {

constexpr std::size_t kIoBuffer = 1 << 16;
// The run buffer grows as rows arrive; reserving a whole run up front would make a sort of a
// few rows pay for a whole run.
constexpr std::uint64_t kMaxInitialReserve = 4096;

std::string system_text(int err) { return std::system_category().message(err); }

std::string new_uuid_text() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::string run_path(const std::string& dir, std::size_t run) { return fmt::format("{}/run_{:04}.sort", dir, run); }

// The JSON value form, except that a NaN keeps its sign: "-NaN" for a negative one.
void write_run_value(const Value& v, std::string& out) {
    if (v.kind() == Value::Kind::Float) {
        const double x = v.as_float();
        if (std::isnan(x) && std::signbit(x)) {
            out += "{\"Float\":\"-NaN\"}";
            return;
        }
        if (std::isfinite(x)) {
            // The JSON writer's own shortest form, without building a JSON node per cell.
            char digits[64];
            char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, x);
            out += "{\"Float\":";
            out.append(digits, end);
            out += '}';
            return;
        }
    }
    v.write_json(out);
}

// True when one of the eight bytes of `w` ends a plain JSON string or needs a closer look: a
// quote, a backslash, a control byte or a byte of a multi-byte UTF-8 sequence.
constexpr bool word_needs_look(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((w - ones * 0x20) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | w) & highs;
}

// True when `s` goes into JSON as it is: no quote, backslash or control byte, valid UTF-8 (what
// the value writer checks before writing a text without escapes).
bool plain_json_text(std::string_view s) noexcept {
    std::size_t i = 0;
    bool ascii = true;
    for (; s.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (!word_needs_look(w)) continue;
        for (std::size_t j = i; j < i + 8; ++j) {
            const auto c = static_cast<unsigned char>(s[j]);
            if (c < 0x20 || c == '"' || c == '\\') return false;
        }
        ascii = false;
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') return false;
        if (c >= 0x80) ascii = false;
    }
    return ascii || !utf8_error(s);
}

// The opening of a text-carrying cell, up to its text.
std::string_view text_cell_opening(Value::Kind kind) noexcept {
    switch (kind) {
        case Value::Kind::Uuid: return "{\"Uuid\":\"";
        case Value::Kind::Date: return "{\"Date\":\"";
        case Value::Kind::DateTime: return "{\"DateTime\":\"";
        default: return "{\"Text\":\"";
    }
}

// Room for a cell written by `put_cell`, or 0 when the cell goes through `write_run_value`:
// a non-finite Float, or a text that needs escapes.
std::size_t cell_room(const Value& v) noexcept {
    switch (v.kind()) {
        case Value::Kind::Null: return 6;
        case Value::Kind::Int: return 28;
        case Value::Kind::Bool: return 14;
        case Value::Kind::Float: return std::isfinite(v.as_float()) ? 9 + 64 + 1 : 0;
        default:
            if (!plain_json_text(v.as_text())) return 0;
            return text_cell_opening(v.kind()).size() + v.as_text().size() + 2;
    }
}

char* put(char* at, std::string_view bytes) noexcept {
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
}

// Writes a cell `cell_room` made room for: the same bytes as `write_run_value`.
char* put_cell(const Value& v, char* at) noexcept {
    switch (v.kind()) {
        case Value::Kind::Null: return put(at, "\"Null\"");
        case Value::Kind::Int: {
            at = put(at, "{\"Int\":");
            at = std::to_chars(at, at + 20, v.as_int()).ptr;
            *at = '}';
            return at + 1;
        }
        case Value::Kind::Bool: return put(at, v.as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}");
        case Value::Kind::Float: {
            at = put(at, "{\"Float\":");
            at = nlohmann::detail::to_chars(at, at + 64, v.as_float());
            *at = '}';
            return at + 1;
        }
        default:
            at = put(at, text_cell_opening(v.kind()));
            at = put(at, v.as_text());
            return put(at, "\"}");
    }
}

// Appends the row's JSON text. A row of the usual cells is written straight into room made
// once for the whole row, instead of one append per piece.
void write_run_row(const Row& row, std::string& out) {
    std::size_t room = 2 + row.size();
    for (const Value& v : row) {
        const std::size_t r = cell_room(v);
        if (r == 0) {
            out += '[';
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i != 0) out += ',';
                write_run_value(row[i], out);
            }
            out += ']';
            return;
        }
        room += r;
    }
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + room, [&](char* data, std::size_t) noexcept {
        char* at = data + start;
        *at++ = '[';
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i != 0) *at++ = ',';
            at = put_cell(row[i], at);
        }
        *at++ = ']';
        return static_cast<std::size_t>(at - data);
    });
}

Result<Value> read_run_value(const nlohmann::json& node) {
    if (node.is_object() && node.size() == 1) {
        const auto it = node.find("Float");
        if (it != node.end() && it->is_string() && it->get_ref<const std::string&>() == "-NaN")
            return Value::real(-std::numeric_limits<double>::quiet_NaN());
    }
    return Value::from_json(node);
}

// Reads the compact form this file writes ([{"Int":5},"Null",{"Text":"a"}], no white space, no
// escapes) without building a JSON document, appending each cell to the row as it is read.
// Anything else answers false and goes through the strict JSON reader, which decides; so
// nothing is taken here that the strict reader would refuse or read otherwise (numbers follow
// the JSON grammar, texts are valid UTF-8).
class FastRowReader {
public:
    explicit FastRowReader(std::string_view text) noexcept : s_(text) {}

    bool read(Row& row) {
        if (!eat('[')) return false;
        if (eat(']')) return pos_ == s_.size();
        for (;;) {
            if (!value(row)) return false;
            if (eat(',')) continue;
            if (eat(']')) break;
            return false;
        }
        return pos_ == s_.size();
    }

private:
    bool eat(char c) noexcept {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A literal word: its length is known here, so the comparison needs no library call.
    template <std::size_t N>
    bool eat(const char (&word)[N]) noexcept {
        constexpr std::size_t n = N - 1;
        if (s_.size() - pos_ < n) return false;
        // A loop of known length unrolls into a few compares; memcmp stayed a call.
        for (std::size_t i = 0; i < n; ++i)
            if (s_[pos_ + i] != word[i]) return false;
        pos_ += n;
        return true;
    }
    bool digit_at(std::size_t i) const noexcept { return i < s_.size() && ascii_is_digit(s_[i]); }

    // A string without escapes or control bytes, in valid UTF-8.
    std::optional<std::string_view> plain_string() {
        if (!eat('"')) return std::nullopt;
        const std::size_t start = pos_;
        bool ascii = true;
        // Eight bytes at a time while none of them needs a look.
        while (s_.size() - pos_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s_.data() + pos_, 8);
            if (word_needs_look(w)) break;
            pos_ += 8;
        }
        while (pos_ < s_.size() && s_[pos_] != '"') {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c < 0x20 || c == '\\') return std::nullopt;
            if (c >= 0x80) ascii = false;
            ++pos_;
        }
        if (pos_ == s_.size()) return std::nullopt;
        const std::string_view out = s_.substr(start, pos_ - start);
        ++pos_;
        if (!ascii && utf8_error(out)) return std::nullopt;
        return out;
    }

    // A JSON integer (no leading zero, no fraction) that fits an Int; the strict reader gives
    // the error for one that does not.
    bool integer(std::int64_t& out) noexcept {
        const bool negative = eat('-');
        const std::size_t start = pos_;
        std::uint64_t magnitude = 0;
        while (digit_at(pos_)) {
            const auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
            if (__builtin_mul_overflow(magnitude, 10u, &magnitude) || __builtin_add_overflow(magnitude, d, &magnitude))
                return false;
            ++pos_;
        }
        const std::size_t digits = pos_ - start;
        if (digits == 0 || (digits > 1 && s_[start] == '0')) return false;
        const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
        if (magnitude > limit) return false;
        out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return true;
    }

    // A number in the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, converted by
    // `std::from_chars`, which rounds as the strict reader does.
    bool real(double& out) noexcept {
        const std::size_t start = pos_;
        eat('-');
        const auto digits = [&] {
            if (!digit_at(pos_)) return false;
            while (digit_at(pos_)) ++pos_;
            return true;
        };
        if (eat('0')) {
            if (digit_at(pos_)) return false;
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, out);
        return ec == std::errc() && ptr == s_.data() + pos_;
    }

    bool text_value(Value::Kind kind, Row& row) {
        auto str = plain_string();
        if (!str) return false;
        row.push_back(Value::with_text(kind, std::string(*str)));
        return true;
    }

    bool value(Row& row) {
        if (eat("\"Null\"")) {
            row.emplace_back();
            return true;
        }
        if (!eat("{\"") || pos_ == s_.size()) return false;
        switch (s_[pos_]) {
            case 'I': {
                std::int64_t i = 0;
                if (!eat("Int\":") || !integer(i)) return false;
                row.push_back(Value::integer(i));
                break;
            }
            case 'F': {
                if (!eat("Float\":")) return false;
                if (pos_ < s_.size() && s_[pos_] == '"') {
                    auto word = plain_string();
                    if (!word) return false;
                    double d = 0;
                    if (*word == "NaN") d = std::numeric_limits<double>::quiet_NaN();
                    else if (*word == "-NaN") d = -std::numeric_limits<double>::quiet_NaN();
                    else if (*word == "inf") d = std::numeric_limits<double>::infinity();
                    else if (*word == "-inf") d = -std::numeric_limits<double>::infinity();
                    else return false;
                    row.push_back(Value::real(d));
                } else {
                    double d = 0;
                    if (!real(d)) return false;
                    row.push_back(Value::real(d));
                }
                break;
            }
            case 'B':
                if (eat("Bool\":true")) row.push_back(Value::boolean(true));
                else if (eat("Bool\":false")) row.push_back(Value::boolean(false));
                else return false;
                break;
            case 'T':
                if (!eat("Text\":") || !text_value(Value::Kind::Text, row)) return false;
                break;
            case 'U':
                if (!eat("Uuid\":") || !text_value(Value::Kind::Uuid, row)) return false;
                break;
            case 'D':
                if (eat("Date\":")) {
                    if (!text_value(Value::Kind::Date, row)) return false;
                } else if (!eat("DateTime\":") || !text_value(Value::Kind::DateTime, row)) {
                    return false;
                }
                break;
            default: return false;
        }
        return eat('}');
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

Result<Row> decode_run_row(std::string_view text, std::size_t width_hint) {
    Row row;
    row.reserve(width_hint);
    if (FastRowReader(text).read(row)) return row;
    row.clear();
    auto parsed = parse_json_strict(text);
    if (!parsed) return fail(Error::storage(fmt::format("decode sort row: {}", parsed.error().message)));
    if (!parsed->is_array())
        return fail(Error::storage(
            fmt::format("decode sort row: invalid type: {}, expected a sequence", parsed->type_name())));
    row.reserve(parsed->size());
    for (const auto& node : *parsed) {
        auto v = read_run_value(node);
        if (!v) return fail(Error::storage(fmt::format("decode sort row: {}", v.error().message)));
        row.push_back(std::move(*v));
    }
    return row;
}

Result<void> write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(Error::storage(fmt::format("write sort row: {}", system_text(errno))));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace

std::weak_ordering compare_by_order_keys(const std::vector<OrderKey>& keys, const Row& a, const Row& b) noexcept {
    for (const OrderKey& key : keys) {
        const std::weak_ordering c = sql_compare(a[key.position], b[key.position]);
        if (c != 0) return key.ascending ? c : 0 <=> c;
    }
    return std::weak_ordering::equivalent;
}

bool sort_key_less(const std::vector<Row>& rows, const std::vector<OrderKey>& keys, std::size_t i,
                   std::size_t j) noexcept {
    return compare_by_order_keys(keys, rows[i], rows[j]) < 0;
}

namespace {

enum KeyClass : std::uint8_t { kNullKey, kIntKey, kFloatKey, kTextKey, kOtherKey };
// The class of a merge head entry whose run has no row left.
constexpr std::uint8_t kNoHead = 0xff;
constexpr SortEntry no_head() noexcept { return SortEntry{0, std::uint64_t{kNoHead} << 56}; }

// Null below numbers below texts, as in `sql_compare`; an Int and a Float share a rank.
constexpr int key_rank(std::uint8_t cls) noexcept { return cls == kNullKey ? 0 : cls == kTextKey ? 2 : 1; }

// Sets the entry's key cell from its row's first ORDER BY cell.
void read_key_cell(SortEntry& e, const Value& v) noexcept {
    std::uint64_t key = 0;
    std::uint8_t cls = kOtherKey;
    switch (v.kind()) {
        case Value::Kind::Null: cls = kNullKey; break;
        case Value::Kind::Int:
            key = static_cast<std::uint64_t>(v.as_int());
            cls = kIntKey;
            break;
        case Value::Kind::Float: {
            key = static_cast<std::uint64_t>(float_order_key(v.as_float()));
            cls = kFloatKey;
            break;
        }
        case Value::Kind::Text: {
            key = text_prefix_key(v.as_text());
            cls = kTextKey;
            break;
        }
        default: break;
    }
    e.key = key;
    e.tagged = (std::uint64_t{cls} << 56) | (e.tagged & SortEntry::kIndexMask);
}

// `compare_by_order_keys` of rows a and b, whose entries hold their first key cells.
std::weak_ordering compare_keyed(const std::vector<OrderKey>& keys, const SortEntry& ea, const Row& a,
                                 const SortEntry& eb, const Row& b) noexcept {
    const OrderKey& first = keys.front();
    std::weak_ordering c = std::weak_ordering::equivalent;
    const std::uint8_t ca = ea.cls(), cb = eb.cls();
    const int ra = key_rank(ca), rb = key_rank(cb);
    if (ca == kOtherKey || cb == kOtherKey || (ra == rb && ca != cb)) {
        // Uuid, dates and booleans, and an Int against a Float, go the whole way.
        c = sql_compare(a[first.position], b[first.position]);
    } else if (ra != rb) {
        c = ra <=> rb;
    } else if (ca == kIntKey || ca == kFloatKey) {
        c = static_cast<std::int64_t>(ea.key) <=> static_cast<std::int64_t>(eb.key);
    } else if (ca == kTextKey) {
        c = ea.key <=> eb.key;
        if (c == 0) c = sql_compare(a[first.position], b[first.position]);
    }
    if (c != 0) return first.ascending ? c : 0 <=> c;
    for (std::size_t k = 1; k < keys.size(); ++k) {
        c = sql_compare(a[keys[k].position], b[keys[k].position]);
        if (c != 0) return keys[k].ascending ? c : 0 <=> c;
    }
    return std::weak_ordering::equivalent;
}

// Sorts the entries stably by the unsigned order of `key ^ flip` alone: counting passes over
// the key's bytes from the lowest, skipping bytes every entry shares. `buffer` is scratch.
void radix_sort_by_key(std::span<SortEntry> entries, std::uint64_t flip, std::vector<SortEntry>& buffer) {
    const std::size_t n = entries.size();
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (const SortEntry& e : entries) {
        const std::uint64_t k = e.key ^ flip;
        for (std::size_t b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    }
    buffer.resize(n);
    SortEntry* from = entries.data();
    SortEntry* to = buffer.data();
    for (std::size_t b = 0; b < 8; ++b) {
        auto& count = counts[b];
        if (count[(((from[0].key ^ flip) >> (8 * b)) & 0xff)] == n) continue;
        std::size_t at = 0;
        for (std::size_t& c : count) at += std::exchange(c, at);
        for (std::size_t i = 0; i < n; ++i) to[count[((from[i].key ^ flip) >> (8 * b)) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    if (from != entries.data()) std::copy(from, from + n, entries.data());
}

// `sort_entries` once every entry holds its row's first key cell; `scratch` is the radix pass's.
void sort_keyed_entries(std::span<SortEntry> entries, RowsByIndex rows, const std::vector<OrderKey>& keys,
                        std::vector<SortEntry>& scratch) {
    auto less = [&](const SortEntry& a, const SortEntry& b) {
        return compare_keyed(keys, a, rows[a.index()], b, rows[b.index()]) < 0;
    };
    // With one key whose cells are all Ints, all Floats or all Texts, the key cells alone order
    // the entries up to ties: a radix pass replaces most comparisons, and only entries with
    // equal key cells (texts sharing eight leading bytes) are compared whole. Those kinds
    // compare as a strict weak order, so the order is exactly the stable sort's below; with
    // more keys, or other kinds, the comparisons may not be (a Uuid, a Date and a Text can
    // each sort below the next) and the stable sort's own sequence of them decides, as it
    // always has.
    const std::uint8_t cls = entries.front().cls();
    const bool one_class = keys.size() == 1 && (cls == kIntKey || cls == kFloatKey || cls == kTextKey) &&
                           std::all_of(entries.begin(), entries.end(), [cls](const SortEntry& e) { return e.cls() == cls; });
    if (!one_class) {
        std::stable_sort(entries.begin(), entries.end(), less);
        return;
    }
    // Numbers order as signed keys, texts as unsigned ones; descending flips every bit.
    std::uint64_t flip = cls == kTextKey ? 0 : std::uint64_t{1} << 63;
    if (!keys.front().ascending) flip = ~flip;
    radix_sort_by_key(entries, flip, scratch);
    // Equal numbers are equal cells; equal text keys may hide unequal texts.
    if (cls != kTextKey) return;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].key == entries[i].key) ++j;
        if (j - i > 1) std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                        entries.begin() + static_cast<std::ptrdiff_t>(j), less);
        i = j;
    }
}

// `sort_keyed_entries` for a caller that takes only the first `wanted` entries: they come out in
// its order, the rest in none. Under one key whose cells are all Ints or all Floats that order
// is the key cells' as integers (flipped as the radix pass flips them) and then the input's, a
// strict total order on integers, so the first entries are picked out without sorting the rest.
void sort_first_keyed_entries(std::span<SortEntry> entries, RowsByIndex rows, const std::vector<OrderKey>& keys,
                              std::size_t wanted, std::vector<SortEntry>& scratch) {
    const bool numbers = wanted < entries.size() && keys.size() == 1 &&
                         (entries.front().cls() == kIntKey || entries.front().cls() == kFloatKey) &&
                         std::all_of(entries.begin(), entries.end(),
                                     [cls = entries.front().cls()](const SortEntry& e) { return e.cls() == cls; });
    if (!numbers) {
        if (entries.size() > 1) sort_keyed_entries(entries, rows, keys, scratch);
        return;
    }
    std::uint64_t flip = std::uint64_t{1} << 63;
    if (!keys.front().ascending) flip = ~flip;
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(wanted), entries.end(),
                      [flip](const SortEntry& a, const SortEntry& b) {
                          const std::uint64_t ka = a.key ^ flip, kb = b.key ^ flip;
                          return ka < kb || (ka == kb && a.index() < b.index());
                      });
}

}  // namespace

void sort_entries(std::span<SortEntry> entries, RowsByIndex rows, const std::vector<OrderKey>& keys) {
    if (entries.size() < 2 || keys.empty()) return;
    const std::uint64_t first = keys.front().position;
    for (SortEntry& e : entries) read_key_cell(e, rows[e.index()][first]);
    std::vector<SortEntry> scratch;
    sort_keyed_entries(entries, rows, keys, scratch);
}

void stable_sort_by_order_keys(const std::vector<Row>& rows, const std::vector<OrderKey>& keys,
                               std::span<std::size_t> indices) {
    if (indices.size() < 2 || keys.empty()) return;
    std::vector<SortEntry> entries(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) entries[i] = SortEntry::at(indices[i]);
    sort_entries(entries, std::span<const Row>(rows), keys);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = entries[i].index();
}

RowComparator order_keys_comparator(std::vector<OrderKey> keys) {
    return [keys = std::move(keys)](const Row& a, const Row& b) { return compare_by_order_keys(keys, a, b); };
}

namespace {

// True when the row read back from a run record is sure to be the row itself, and its record
// to fit the 4 GiB its length field holds: no NaN (a record keeps only its sign), no text that
// is not UTF-8 (a record holds it mended), and no more than 80 bytes a cell beside six for each
// byte of its text (the longest escape).
bool reads_back_alike(const Row& row) {
    std::uint64_t bound = 2;
    for (const Value& v : row) {
        bound += 80;
        if (v.kind() == Value::Kind::Float && std::isnan(v.as_float())) return false;
        if (!v.has_text()) continue;
        if (utf8_error(v.as_text())) return false;
        bound += 6 * std::uint64_t{v.as_text().size()};
    }
    return bound <= std::numeric_limits<std::uint32_t>::max();
}

// Appends a row's record (its length, then its JSON text) to `out`.
Result<void> append_record(const Row& row, std::string& out) {
    const std::size_t start = out.size();
    out.append(4, '\0');
    write_run_row(row, out);
    const std::size_t length = out.size() - start - 4;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        out.resize(start);
        return fail(Error::storage("sort row too large"));
    }
    const auto l = static_cast<std::uint32_t>(length);
    const unsigned char bytes[4] = {static_cast<unsigned char>(l), static_cast<unsigned char>(l >> 8),
                                    static_cast<unsigned char>(l >> 16), static_cast<unsigned char>(l >> 24)};
    std::memcpy(out.data() + start, bytes, 4);
    return {};
}

// Writes `count` records into a new run file; append(i, buffer) appends record i.
template <class AppendRecord>
Result<void> write_run_file(const std::string& path, std::size_t count, const AppendRecord& append) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::storage(fmt::format("create sort run: {}", system_text(errno))));
    // The records go out through one buffer: the same bytes, far fewer system calls.
    std::string buffer;
    buffer.reserve(kIoBuffer + 1024);
    Result<void> outcome;
    for (std::size_t r = 0; r < count; ++r) {
        outcome = append(r, buffer);
        if (!outcome) break;
        if (buffer.size() >= kIoBuffer) {
            outcome = write_all(fd, buffer.data(), buffer.size());
            if (!outcome) break;
            buffer.clear();
        }
    }
    if (outcome && !buffer.empty()) outcome = write_all(fd, buffer.data(), buffer.size());
    ::close(fd);
    return outcome;
}

}  // namespace

Result<void> write_sort_run(const std::string& path, const std::vector<Row>& rows) {
    return write_run_file(path, rows.size(),
                          [&](std::size_t i, std::string& out) { return append_record(rows[i], out); });
}

// ---------------------------------------------------------------------------
// Reading runs

Result<SortRunFile> SortRunFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::storage(fmt::format("open sort run: {}", system_text(errno))));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::storage(fmt::format("open sort run: {}", system_text(err))));
    }
    SortRunFile file;
    file.fd_ = fd;
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

SortRunFile::SortRunFile(SortRunFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      consumed_(other.consumed_),
      buffer_(std::move(other.buffer_)),
      buf_pos_(other.buf_pos_),
      buf_len_(other.buf_len_) {}

SortRunFile& SortRunFile::operator=(SortRunFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        consumed_ = other.consumed_;
        buffer_ = std::move(other.buffer_);
        buf_pos_ = other.buf_pos_;
        buf_len_ = other.buf_len_;
    }
    return *this;
}

SortRunFile::~SortRunFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> SortRunFile::read(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (buf_pos_ == buf_len_) {
            if (buffer_.empty()) buffer_.resize(kIoBuffer);
            ssize_t r;
            do {
                r = ::read(fd_, buffer_.data(), buffer_.size());
            } while (r < 0 && errno == EINTR);
            if (r < 0) return fail(Error::storage(system_text(errno)));
            if (r == 0) break;
            buf_pos_ = 0;
            buf_len_ = static_cast<std::size_t>(r);
        }
        const std::size_t take = std::min(n - got, buf_len_ - buf_pos_);
        std::memcpy(out + got, buffer_.data() + buf_pos_, take);
        buf_pos_ += take;
        got += take;
    }
    consumed_ += got;
    return got;
}

Result<std::string_view> SortRunFile::read_view(std::size_t n) {
    if (buf_len_ - buf_pos_ >= n) {
        const std::string_view out(buffer_.data() + buf_pos_, n);
        buf_pos_ += n;
        consumed_ += n;
        return out;
    }
    gathered_.resize(n);
    auto got = read(gathered_.data(), n);
    if (!got) return fail(std::move(got.error()));
    return std::string_view(gathered_.data(), *got);
}

Result<std::optional<Row>> read_sort_row(SortRunFile& file) {
    // In place when the buffer holds the whole field: no copy call per record.
    auto field = file.read_view(4);
    if (!field) return fail(Error::storage(fmt::format("read sort run: {}", field.error().message)));
    if (field->empty()) return std::optional<Row>();
    // A file cut inside a length field lost rows: that is an error, not the end of the run.
    if (field->size() < 4) return fail(Error::storage("read sort run: unexpected end of file"));
    const auto* len = reinterpret_cast<const unsigned char*>(field->data());
    const std::uint64_t length = std::uint64_t{len[0]} | (std::uint64_t{len[1]} << 8) |
                                 (std::uint64_t{len[2]} << 16) | (std::uint64_t{len[3]} << 24);
    if (length > file.remaining()) return fail(Error::storage("read sort row body: unexpected end of file"));
    auto body = file.read_view(static_cast<std::size_t>(length));
    if (!body) return fail(Error::storage(fmt::format("read sort row body: {}", body.error().message)));
    if (body->size() < length) return fail(Error::storage("read sort row body: unexpected end of file"));
    auto row = decode_run_row(*body, file.width_hint);
    if (!row) return fail(std::move(row.error()));
    file.width_hint = row->size();
    return std::optional<Row>(std::move(*row));
}

// ---------------------------------------------------------------------------
// The operator

ExternalSort::ExternalSort(OperatorPtr input, RowComparator comparator, SortSpill spill)
    : input_(std::move(input)),
      comparator_(std::move(comparator)),
      run_rows_(std::max<std::uint64_t>(spill.run_rows, 1)),
      temp_dir_(spill.temp_dir) {}

ExternalSort::ExternalSort(OperatorPtr input, std::vector<OrderKey> keys, SortSpill spill,
                           std::optional<std::uint64_t> taken)
    : input_(std::move(input)),
      comparator_(order_keys_comparator(keys)),
      run_rows_(std::max<std::uint64_t>(spill.run_rows, 1)),
      taken_(taken.value_or(UINT64_MAX)),
      temp_dir_(spill.temp_dir) {
    // Without keys every row is equal to every other: the comparator says so without cells.
    if (!keys.empty()) keys_ = std::move(keys);
}

ExternalSort::~ExternalSort() {
    readers_.clear();
    remove_spill_dir();
}

void ExternalSort::remove_spill_dir() noexcept {
    if (spill_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(spill_dir_, ec);
    spill_dir_.clear();
}

RowsByIndex ExternalSort::run_rows() const noexcept {
    if (lent_) return std::span<const Row* const>(run_);
    return std::span<const Row>(held_);
}

void ExternalSort::sort_run() {
    const RowsByIndex rows = run_rows();
    order_.resize(rows.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = SortEntry::at(i);
    if (keys_) {
        sort_entries(order_, rows, *keys_);
        return;
    }
    std::stable_sort(order_.begin(), order_.end(), [&](const SortEntry& a, const SortEntry& b) {
        return comparator_(rows[a.index()], rows[b.index()]) < 0;
    });
}

Result<void> ExternalSort::spill_run(std::size_t number) {
    // Every row is encoded once, in input order, while its cells are still near the rows read
    // before it; the records then go out in sorted order from one compact buffer instead of
    // from rows scattered over the heap.
    // The first key cell is read in the same pass, so the sort itself visits rows only to break
    // ties.
    if (keys_ && taken_ < run_rows_ && !in_files_) {
        if (keep_run_head()) return {};
        if (auto written = write_kept_runs(); !written) return written;
    }
    const RowsByIndex rows = run_rows();
    const std::size_t n = rows.size();
    if (keys_ && taken_ < n) return spill_run_head(number);
    records_.clear();
    record_at_.resize(n + 1);
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        record_at_[i] = records_.size();
        auto encoded = append_record(rows[i], records_);
        if (!encoded) return encoded;
        order_[i] = SortEntry::at(i);
        if (keys_) read_key_cell(order_[i], rows[i][keys_->front().position]);
    }
    record_at_[n] = records_.size();
    if (!keys_) sort_run();
    else if (n > 1) sort_keyed_entries(order_, rows, *keys_, radix_scratch_);
    auto written = write_run_file(run_path(spill_dir_, number), n, [this](std::size_t i, std::string& out) {
        const std::size_t r = order_[i].index();
        out.append(records_, record_at_[r], record_at_[r + 1] - record_at_[r]);
        return Result<void>{};
    });
    run_.clear();
    held_.clear();
    return written;
}

Result<void> ExternalSort::spill_run_head(std::size_t number) {
    // The same order as a whole run's, but only the rows the consumer can take are encoded.
    const RowsByIndex rows = run_rows();
    const std::uint64_t first = keys_->front().position;
    order_.resize(rows.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
        order_[i] = SortEntry::at(i);
        read_key_cell(order_[i], rows[i][first]);
    }
    sort_first_keyed_entries(order_, rows, *keys_, static_cast<std::size_t>(taken_), radix_scratch_);
    auto written = write_run_file(run_path(spill_dir_, number), static_cast<std::size_t>(taken_),
                                  [&](std::size_t i, std::string& out) { return append_record(rows[order_[i].index()], out); });
    run_.clear();
    held_.clear();
    return written;
}

bool ExternalSort::keep_run_head() {
    const RowsByIndex rows = run_rows();
    const std::size_t n = rows.size();
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, taken_));
    if (memory_rows_ + kept > run_rows_) return false;
    // The order a run file of these rows would be written in, and rows that read back from
    // the file as they are: the merge then hands out what it would from the files.
    const std::uint64_t first = keys_->front().position;
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        order_[i] = SortEntry::at(i);
        read_key_cell(order_[i], rows[i][first]);
    }
    sort_first_keyed_entries(order_, rows, *keys_, kept, radix_scratch_);
    for (std::size_t i = 0; i < kept; ++i)
        if (!reads_back_alike(rows[order_[i].index()])) return false;
    std::vector<Row> head;
    head.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const std::size_t r = order_[i].index();
        head.push_back(lent_ ? *run_[r] : std::move(held_[r]));
    }
    memory_runs_.push_back(std::move(head));
    memory_rows_ += kept;
    run_.clear();
    held_.clear();
    return true;
}

Result<void> ExternalSort::write_kept_runs() {
    for (std::size_t r = 0; r < memory_runs_.size(); ++r) {
        if (auto written = write_sort_run(run_path(spill_dir_, r), memory_runs_[r]); !written) return written;
    }
    memory_runs_.clear();
    memory_rows_ = 0;
    in_files_ = true;
    return {};
}

Result<void> ExternalSort::read_head(RunReader& reader) {
    if (!reader.file) {
        if (reader.next_row < reader.rows.size()) {
            reader.head = std::move(reader.rows[reader.next_row++]);
        } else {
            reader.head.reset();
            std::vector<Row>().swap(reader.rows);
        }
        return {};
    }
    auto head = read_sort_row(*reader.file);
    if (!head) return fail(std::move(head.error()));
    reader.head = std::move(*head);
    return {};
}

SortEntry ExternalSort::head_entry(std::size_t run) const {
    SortEntry e = SortEntry::at(run);
    if (keys_) read_key_cell(e, (*readers_[run].head)[keys_->front().position]);
    return e;
}

bool ExternalSort::head_less(const SortEntry& a, const SortEntry& b) const {
    const Row& ra = *readers_[a.index()].head;
    const Row& rb = *readers_[b.index()].head;
    const std::weak_ordering c = keys_ ? compare_keyed(*keys_, a, ra, b, rb) : comparator_(ra, rb);
    return c < 0 || (c == 0 && a.index() < b.index());
}

bool ExternalSort::run_first(std::size_t a, std::size_t b) const {
    const SortEntry& ea = heads_[a];
    const SortEntry& eb = heads_[b];
    if (ea.cls() == kNoHead) return false;
    if (eb.cls() == kNoHead) return true;
    // Unequal first key cells of one class decide without visiting the rows, as they do in
    // `compare_keyed`: most steps of a merge on distinct keys.
    if (keys_ && ea.cls() == eb.cls() && ea.key != eb.key) {
        const std::uint8_t cls = ea.cls();
        if (cls == kIntKey || cls == kFloatKey)
            return (static_cast<std::int64_t>(ea.key) < static_cast<std::int64_t>(eb.key)) == keys_->front().ascending;
        if (cls == kTextKey) return (ea.key < eb.key) == keys_->front().ascending;
    }
    return head_less(ea, eb);
}

void ExternalSort::replay(std::size_t run) {
    const std::size_t runs = readers_.size();
    std::size_t winner = run;
    for (std::size_t node = (runs + run) / 2; node >= 1; node /= 2)
        if (run_first(losers_[node], winner)) std::swap(losers_[node], winner);
    losers_[0] = winner;
}

Result<void> ExternalSort::make_spill_dir() {
    std::error_code ec;
    std::filesystem::create_directories(temp_dir_, ec);
    if (ec) return fail(Error::storage(fmt::format("sort spill dir: {}", ec.message())));
    std::string dir = fmt::format("{}/quorlix_sort_{}", temp_dir_, new_uuid_text());
    // Private: the rows of a query (hashes included) must not be readable by other users.
    if (::mkdir(dir.c_str(), 0700) != 0)
        return fail(Error::storage(fmt::format("sort spill dir: {}", system_text(errno))));
    spill_dir_ = std::move(dir);
    return {};
}

Result<void> ExternalSort::start_over(std::size_t& runs) {
    run_.clear();
    held_.clear();
    memory_runs_.clear();
    memory_rows_ = 0;
    rows_ = 0;
    in_files_ = false;
    if (runs == 0) return {};
    runs = 0;
    // Run files already written would collide with the new runs' names.
    remove_spill_dir();
    return make_spill_dir();
}

Result<void> ExternalSort::start() {
    if (auto made = make_spill_dir(); !made) return made;

    // An input that lends its rows in place is sorted and spilled by reference: no row is
    // copied until it is handed out.
    lent_ = input_->lends_rows();
    // Rows past the n-th of a run are never handed out: the input may leave out those it can
    // tell will be among them. Only the first call offers the gate.
    if (keys_ && keys_->size() == 1 && taken_ < run_rows_ && !gate_) {
        gate_.emplace(keys_->front().position, keys_->front().ascending, taken_);
        if (!input_->take_top_gate(*gate_)) gate_.reset();
    }
    const auto reserve = static_cast<std::size_t>(std::min(run_rows_, kMaxInitialReserve));
    if (lent_) run_.reserve(reserve);
    else held_.reserve(reserve);
    std::size_t runs = 0;
    auto failed = [this](Error e) -> Result<void> {
        readers_.clear();
        heads_.clear();
        losers_.clear();
        runs_with_head_ = 0;
        run_.clear();
        held_.clear();
        memory_runs_.clear();
        memory_rows_ = 0;
        rows_ = 0;
        remove_spill_dir();
        return fail(std::move(e));
    };

    for (;;) {
        if (lent_) {
            const Row* row = input_->next_lent();
            if (row == nullptr) break;
            run_.push_back(row);
        } else {
            auto pulled = input_->next();
            if (!pulled) return failed(std::move(pulled.error()));
            if (gate_ && gate_->take_restart()) {
                if (auto over = start_over(runs); !over) return failed(std::move(over.error()));
            }
            if (!*pulled) break;
            held_.push_back(std::move(**pulled));
        }
        ++rows_;
        if ((lent_ ? run_.size() : held_.size()) == run_rows_) {
            auto written = spill_run(runs);
            if (!written) return failed(std::move(written.error()));
            ++runs;
        }
    }

    if (runs == 0) {
        sort_run();
        remove_spill_dir();
        read_pos_ = 0;
        state_ = State::InMemory;
        return {};
    }
    if (!run_.empty() || !held_.empty()) {
        auto written = spill_run(runs);
        if (!written) return failed(std::move(written.error()));
        ++runs;
    }
    run_ = std::vector<const Row*>();
    held_ = std::vector<Row>();
    order_ = std::vector<SortEntry>();
    radix_scratch_ = std::vector<SortEntry>();
    records_ = std::string();
    record_at_ = std::vector<std::size_t>();

    // Runs kept in memory are all the runs there are: once one went to a file, every one did.
    const bool in_memory = !memory_runs_.empty();
    if (in_memory) remove_spill_dir();
    readers_.reserve(runs);
    heads_.assign(runs, no_head());
    for (std::size_t r = 0; r < runs; ++r) {
        if (in_memory) {
            readers_.push_back(RunReader{std::nullopt, std::move(memory_runs_[r]), 0, std::nullopt});
        } else {
            auto file = SortRunFile::open(run_path(spill_dir_, r));
            if (!file) return failed(std::move(file.error()));
            readers_.push_back(RunReader{std::move(*file), {}, 0, std::nullopt});
        }
        auto head = read_head(readers_.back());
        if (!head) return failed(std::move(head.error()));
        if (readers_.back().head) {
            heads_[r] = head_entry(r);
            ++runs_with_head_;
        }
    }
    // Winners of each node from the leaves up; each node keeps the loser.
    std::vector<std::size_t> winners(2 * runs);
    losers_.assign(runs, 0);
    for (std::size_t r = 0; r < runs; ++r) winners[runs + r] = r;
    for (std::size_t node = runs; node-- > 1;) {
        const std::size_t a = winners[2 * node], b = winners[2 * node + 1];
        const bool a_first = run_first(a, b) || (!run_first(b, a) && a < b);
        winners[node] = a_first ? a : b;
        losers_[node] = a_first ? b : a;
    }
    losers_[0] = winners[1];
    memory_runs_ = std::vector<std::vector<Row>>();
    memory_rows_ = 0;
    state_ = State::Merging;
    return {};
}

NextRow ExternalSort::merge_step() {
    if (runs_with_head_ == 0) return std::optional<Row>();
    const std::size_t run = losers_[0];
    RunReader& reader = readers_[run];
    if (!reader.head) return fail(Error::storage("sort run underflow"));
    Row taken = std::move(*reader.head);
    auto next = read_head(reader);
    if (!next) {
        reader.head.reset();
        heads_[run] = no_head();
        --runs_with_head_;
        replay(run);
        return fail(std::move(next.error()));
    }
    if (reader.head) {
        heads_[run] = head_entry(run);
    } else {
        heads_[run] = no_head();
        --runs_with_head_;
    }
    replay(run);
    return std::optional<Row>(std::move(taken));
}

NextRow ExternalSort::next() {
    NextRow row = next_row();
    if (row && *row) ++handed_;
    return row;
}

NextRow ExternalSort::next_row() {
    switch (state_) {
        case State::NotStarted: {
            auto started = start();
            if (!started) return fail(std::move(started.error()));
            return next_row();
        }
        case State::InMemory: {
            if (read_pos_ >= order_.size()) return std::optional<Row>();
            const std::size_t i = order_[read_pos_++].index();
            if (lent_) return std::optional<Row>(*run_[i]);
            return std::optional<Row>(std::move(held_[i]));
        }
        case State::Merging: return merge_step();
    }
    return std::optional<Row>();
}

}  // namespace quorlix
