/*
 * Writes values as display, debug and JSON texts, reads the JSON form back, orders and hashes
 * values, and checks or produces the UTF-8 and date texts they carry. JSON input goes from
 * parse_json_strict, which refuses duplicate members and deep nesting, to Value::from_json;
 * write_json and to_json are the way out and must agree with each other. Two orders live side by
 * side: Value::cmp, which ValueEq, ValueLess and the hash follow, and sql_compare, which compares
 * an Int with a Float by number. Short texts sit inside the value and longer ones in a heap block
 * it owns, with tag_ telling which.
 */
#include "value/types.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorlix {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Errors

std::string Error::display() const {
    // Indexed by the numeric value of kind, so the order here has to follow the order of the
    // enumerators, counted from 0. A new error kind needs its prefix added at the same position.
    static constexpr const char* prefixes[] = {"Parse error: ", "Execution error: ", "Storage error: ",
                                               "Type error: "};
    return std::string(prefixes[static_cast<int>(kind)]) + message;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    // Unequal byte lengths settle the answer at once, and also keep b[i] in range in the loop
    // below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the valid UTF-8 sequence starting at `p` (at most `n` bytes available), or 0
// when the bytes there are not one; `incomplete` tells a sequence cut short by the end.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, bool& incomplete) noexcept {
    // Reset on each call, so a caller sees true only when this very sequence ran off the end. p[0]
    // is read without a test, so n must be at least 1.
    incomplete = false;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    std::size_t len;
    // Only the second byte ever has a narrower range than 80..BF. Narrowing it by the lead byte is
    // enough to shut out overlong forms, surrogates and values above U+10FFFF without decoding the
    // code point.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Reached by 80..C1 and F5..FF: stray continuation bytes, the leads C0 and C1 that could
        // only start overlong forms, and leads beyond the Unicode range.
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        // The end is tested before each byte, so a wrong byte met earlier wins: E2 82 at the end
        // of the text is incomplete, whereas E2 41 is invalid even though it is also one byte
        // short.
        if (i >= n) {
            incomplete = true;
            return 0;
        }
        const unsigned char c = p[i];
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) return 0;
    }
    return len;
}

// Number of bytes that form the invalid sequence at `p`: the lead byte and the continuation
// bytes that still fit a valid sequence.
std::size_t utf8_invalid_len(const unsigned char* p, std::size_t n) noexcept {
    const unsigned char b0 = p[0];
    // A byte that can't lead a sequence is an error of length 1 by itself. The byte ranges used
    // below repeat those of utf8_sequence and have to stay in step with them.
    if (b0 < 0xC2 || b0 > 0xF4) return 1;
    const std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    std::size_t i = 1;
    for (; i < want && i < n; ++i) {
        unsigned char lo = 0x80, hi = 0xBF;
        if (i == 1) {
            if (b0 == 0xE0) lo = 0xA0;
            else if (b0 == 0xED) hi = 0x9F;
            else if (b0 == 0xF0) lo = 0x90;
            else if (b0 == 0xF4) hi = 0x8F;
        }
        if (p[i] < lo || p[i] > hi) break;
    }
    // Counts the lead and the bytes that fitted: for E2 82 41 the loop accepts 82 and stops at 41,
    // giving 2.
    return i;
}

}  // namespace

// Returns nothing when the text is valid and a message with the byte index of the first fault
// otherwise, so a result that holds a value means failure. An empty text is valid.
std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // A text all ASCII, as nearly every stored text is, is settled by one OR of its words (the
    // last one overlapping the word before it) instead of the walk below.
    {
        std::uint64_t any = 0;
        if (n >= 8) {
            // Loading the last eight bytes first covers the tail that whole words miss. With n =
            // 11 this reads bytes 3..10 and the loop then reads 0..7; the overlap is harmless
            // because the words are only ORed together.
            std::memcpy(&any, p + n - 8, 8);
            for (std::size_t at = 0; at + 8 <= n; at += 8) {
                std::uint64_t w;
                std::memcpy(&w, p + at, 8);
                any |= w;
            }
        } else {
            // Under eight bytes no whole word may be loaded, so single bytes are gathered in the
            // low byte of the word, where the same mask still tests their top bit.
            for (std::size_t at = 0; at < n; ++at) any |= p[at];
        }
        if ((any & 0x8080808080808080ULL) == 0) return std::nullopt;
    }
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            // memcpy is used because p + i may be unaligned. A set top bit in any of the eight
            // bytes ends the fast run, and the steps below then move byte by byte up to the one
            // that isn't ASCII.
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        bool incomplete = false;
        const std::size_t len = utf8_sequence(p + i, n - i, incomplete);
        if (len == 0) {
            // A cut-off sequence is told apart from a wrong one; utf8_invalid_len is needed only
            // for the second message.
            if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", utf8_invalid_len(p + i, n - i),
                               i);
        }
        i += len;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Float texts

namespace {

// The shortest decimal digits that read back as |x| (finite), and the decimal exponent of
// the first digit: |x| = d.ddd * 10^exp. Zero gives the single digit 0 with exponent 0.
struct Digits {
    // Not terminated by a zero byte: only the first len characters are set, and readers must go by
    // len.
    char buf[32];
    int len = 0;
    int exp = 0;
};

// Works by taking apart the scientific form that to_chars writes: 1234.5 gives "1.2345e+03", hence
// digits "12345" and exp 3. The argument must be finite, since "inf" and "nan" have no exponent to
// parse; both callers filter these out through append_non_finite first.
Digits shortest_digits(double x) noexcept {
    char tmp[64];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(x), std::chars_format::scientific);
    Digits d;
    const char* p = tmp;
    const char* end = res.ptr;
    while (p < end && *p != 'e') {
        if (*p != '.') d.buf[d.len++] = *p;
        ++p;
    }
    // After the 'e': a sign, then the exponent digits.
    p += 1;
    // The sign is read by hand because from_chars doesn't accept a leading '+', which the
    // scientific form writes for exponents of zero and above.
    const bool neg = *p == '-';
    p += 1;
    int e = 0;
    std::from_chars(p, end, e);
    d.exp = neg ? -e : e;
    return d;
}

// Writes the digits without an exponent by placing the point according to d.exp. Digits "12345"
// with exp 3 give "1234.5", "1" with exp 2 gives "100", and "25" with exp -3 gives "0.0025". The
// sign is the caller's job, as Digits describes only the magnitude.
void append_plain(const Digits& d, bool force_fraction, std::string& out) {
    const std::string_view digits(d.buf, static_cast<std::size_t>(d.len));
    if (d.exp >= 0) {
        const auto int_len = static_cast<std::size_t>(d.exp) + 1;
        // All digits fall before the point, so zeros fill the places up to the units.
        // force_fraction matters only here, because the other two branches write a fraction
        // anyway.
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            if (force_fraction) out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += digits;
    }
}

// Returns true when it has written the whole text, which tells the caller to stop. A NaN is
// written without its sign.
bool append_non_finite(double x, std::string& out) {
    if (std::isnan(x)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// Whole numbers come out without a fraction, so 1.0 is shown as "1"; float_debug keeps the ".0".
void float_display(double x, std::string& out) {
    if (append_non_finite(x, out)) return;
    // signbit rather than x < 0, so that negative zero keeps its sign and shows as "-0".
    if (std::signbit(x)) out += '-';
    append_plain(shortest_digits(x), false, out);
}

void float_debug(double x, std::string& out) {
    if (append_non_finite(x, out)) return;
    if (std::signbit(x)) out += '-';
    const Digits d = shortest_digits(x);
    const double mag = std::fabs(x);
    // Very large and very small magnitudes switch to exponent form, which keeps append_plain from
    // writing long runs of zeros: 1e16 gives "1e16" and 0.00001 gives "1e-5". Zero is excluded
    // from the lower bound and gives "0.0".
    if (mag >= 1e16 || (mag != 0.0 && mag < 1e-4)) {
        out += d.buf[0];
        if (d.len > 1) {
            out += '.';
            out.append(d.buf + 1, static_cast<std::size_t>(d.len - 1));
        }
        out += 'e';
        // Eight characters are enough, since the longest exponent of a double, such as -324, takes
        // four.
        char tmp[8];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, d.exp);
        out.append(tmp, r.ptr);
    } else {
        append_plain(d, true, out);
    }
}

void append_int(std::int64_t v, std::string& out) {
    // The longest 64-bit integer, the minimum with its sign, takes 20 characters, so to_chars
    // can't run out of room here.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, r.ptr);
}

// Code points written as \u{..} in debug texts although they are valid: formatting,
// separator and private-use characters, none of which prints.
bool non_printing(char32_t c) noexcept {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return true;
    if ((c >= 0xE0000 && c <= 0xE007F) || c >= 0xF0000) return true;
    return false;
}

// Produces a quoted text in which each byte or code point is either shown as it is or escaped, and
// it never fails on bytes that aren't UTF-8. Printable ASCII takes the short path; the four named
// escapes come next; the rest is decoded through utf8_sequence.
void append_debug_text(std::string_view s, std::string& out) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b >= 0x20 && b < 0x7F) {
            if (b == '"' || b == '\\') out += '\\';
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        switch (b) {
            case '\t': out += "\\t"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\0': out += "\\0"; ++i; continue;
            default: break;
        }
        bool incomplete = false;
        const std::size_t len = utf8_sequence(p + i, n - i, incomplete);
        if (len == 0) {
            // Not UTF-8 at all: show the raw byte.
            out += fmt::format("\\x{{{:02x}}}", b);
            // Advances one byte only, so the following bytes are judged afresh: FF 41 comes out as
            // \x{ff}A.
            ++i;
            continue;
        }
        // Starts as the byte itself, which is already right for a one-byte sequence. Longer ones
        // drop the marker bits of the lead and take six bits from each continuation byte: C3 A9
        // gives (3 << 6) | 0x29 = 0xE9.
        char32_t c = b;
        if (len == 2) c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
        else if (len == 3) c = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
        else if (len == 4)
            c = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
        if (non_printing(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(s.data() + i, len);
        i += len;
    }
    out += '"';
}

// These names serve the debug text and are also the member names of the JSON form, where from_json
// compares against them. Changing one here changes which stored JSON can be read back.
constexpr const char* kind_name(Value::Kind k) noexcept {
    switch (k) {
        case Value::Kind::Int: return "Int";
        case Value::Kind::Text: return "Text";
        case Value::Kind::Float: return "Float";
        case Value::Kind::Bool: return "Bool";
        case Value::Kind::Null: return "Null";
        case Value::Kind::Uuid: return "Uuid";
        case Value::Kind::Date: return "Date";
        case Value::Kind::DateTime: return "DateTime";
    }
    return "Null";
}

}  // namespace

// ---------------------------------------------------------------------------
// Display and debug texts

void Value::display_to(std::string& out) const {
    switch (kind()) {
        case Kind::Int: append_int(as_int(), out); break;
        case Kind::Float: float_display(as_float(), out); break;
        case Kind::Bool: out += as_bool() ? "true" : "false"; break;
        case Kind::Null: out += "NULL"; break;
        // The text kinds are appended as they are, without quotes or escapes, so a Text holding
        // NULL looks the same as a Null. debug_to is the form that keeps the two apart.
        case Kind::Text:
        case Kind::Uuid:
        case Kind::Date:
        case Kind::DateTime: out += as_text(); break;
    }
}

std::string Value::display() const {
    std::string s;
    display_to(s);
    return s;
}

void Value::debug_to(std::string& out) const {
    out += kind_name(kind());
    switch (kind()) {
        // Null has no payload and returns before the closing parenthesis; each other case opens
        // one that is closed after the switch.
        case Kind::Null: return;
        case Kind::Int: out += '('; append_int(as_int(), out); break;
        case Kind::Float: out += '('; float_debug(as_float(), out); break;
        case Kind::Bool: out += as_bool() ? "(true" : "(false"; break;
        case Kind::Text:
        case Kind::Uuid:
        case Kind::Date:
        case Kind::DateTime: out += '('; append_debug_text(as_text(), out); break;
    }
    out += ')';
}

std::string Value::debug() const {
    std::string s;
    debug_to(s);
    return s;
}

std::string debug_list(const std::vector<Value>& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        values[i].debug_to(s);
    }
    s += ']';
    return s;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

// Bounds the nesting that StrictReader.open admits: an object or array at level 512 is accepted
// and one inside it is refused.
constexpr std::size_t kMaxJsonDepth = 512;

// True when the text can be written between quotes as it is (what the JSON writer would
// produce anyway): no quote, backslash or control byte, and valid UTF-8.
bool json_plain_string(std::string_view s) noexcept {
    bool ascii = true;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '"' || c == '\\') return false;
        if (c >= 0x80) ascii = false;
    }
    // The full UTF-8 check runs only when a byte of 0x80 or above was seen. utf8_error returns a
    // value on failure, hence the negation.
    return ascii || !utf8_error(s);
}

// Builds the document with the library's own builder while refusing what the library would
// accept: a member given twice in one object, and nesting deeper than kMaxJsonDepth. Reading
// through events keeps the position of every reader failure, a number too large included.
class StrictReader final : public nlohmann::json_sax<json> {
public:
    // The reader holds a view of the text and builds into root, so both must outlive it.
    StrictReader(json& root, std::string_view text) : dom_(root, false), text_(text) {}

    // Set by the first refusal and empty while nothing has been refused. parse_json_strict reads
    // it once the parse has returned false.
    std::optional<std::string> failure;

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool start_object(std::size_t n) override {
        if (!open()) return false;
        // A sibling object at the same depth may have left its names here. In
        // {"a":{"x":1},"b":{"x":2}} both inner objects use the set of depth 2, and without the
        // clear the second "x" would be refused as a duplicate.
        keys_[depth_].clear();
        return dom_.start_object(n);
    }
    bool key(string_t& k) override {
        // The check comes before the builder sees the name, because a builder given the same name
        // again would simply replace the earlier member.
        if (!keys_[depth_].insert(k).second) return refuse(fmt::format("duplicate member '{}'", k));
        return dom_.key(k);
    }
    bool end_object() override {
        // Going back up makes keys_[depth_] the enclosing object's set again, with the names it
        // had already collected, so duplicates on either side of a nested object are still found.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) override { return open() && dom_.start_array(n); }
    bool end_array() override {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& last_read,
                     const nlohmann::detail::exception& ex) override {
        // Faults in the syntax arrive here as an event, with the position and the last text read;
        // turning them into a message needs the whole input, which is why text_ is kept.
        return refuse(json_failure_text(ex.what(), position, last_read, text_));
    }

private:
    // Keeps the first reason if called again, and returns false, which in an event handler tells
    // the parser to stop.
    bool refuse(std::string why) {
        if (!failure) failure = std::move(why);
        return false;
    }
    // Called before an object or array is handed to the builder, so too deep a level is refused
    // before anything is built for it. Depth counts from 1 inside the outermost container, which
    // leaves keys_[0] unused; the vector only grows, so sets are reused by later containers.
    bool open() {
        if (depth_ >= kMaxJsonDepth) return refuse(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
        ++depth_;
        if (keys_.size() <= depth_) keys_.resize(depth_ + 1);
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::string_view text_;
    std::size_t depth_ = 0;
    // Member names seen so far in the open object of each depth.
    std::vector<std::unordered_set<std::string>> keys_;
};

}  // namespace

// Returns either the finished document or a storage error, never a partly built root. Exceptions
// from the library and failed allocations during the parse become errors too.
Result<json> parse_json_strict(std::string_view text) {
    json root;
    StrictReader reader(root, text);
    try {
        // The last argument makes anything but whitespace after the first value an error, so "1 2"
        // is refused. reader.failure holds the reason when one of the handlers refused; the fixed
        // text covers a stop without a recorded reason.
        if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true))
            return fail(Error::storage(reader.failure.value_or("invalid JSON")));
    } catch (const json::exception& e) {
        return fail(Error::storage(json_reason(e.what())));
    } catch (const std::bad_alloc&) {
        return fail(Error::storage("out of memory while parsing JSON"));
    }
    return root;
}

// Drops the library's bracketed exception name and then its own position prefix, leaving only the
// cause. Text that has neither prefix passes unchanged apart from utf8_lossy, which makes the
// result valid UTF-8 even when the message quotes broken input.
std::string json_reason(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
    if (what.starts_with("[json.exception.")) {
        if (const std::size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
        if (const std::size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return utf8_lossy(what);
}

std::string json_failure_text(std::string_view what, std::size_t position, std::string_view last_read,
                              std::string_view text) {
    std::string reason = json_reason(what);
    // The reader quotes what it read since the last number or text began, which can be as long
    // as the input (and hold anything, quotes included); the position says where instead.
    for (std::string_view lead : {"; last read: '", " parsing '"}) {
        // json_reason has already replaced invalid bytes in the message, so the quoted part has to
        // go through the same replacement or the search wouldn't find it.
        const std::string quoted = fmt::format("{}{}'", lead, utf8_lossy(last_read));
        if (const std::size_t at = reason.find(quoted); at != std::string::npos) {
            reason.erase(at, quoted.size());
            break;
        }
    }
    // The position counts the characters read, the offending one included, so the text before it
    // is one shorter. Zero is handled apart to avoid wrapping below zero, and the upper bound
    // covers a position reported past the end of the input.
    const std::string_view before = text.substr(0, std::min(position == 0 ? 0 : position - 1, text.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = before.size() - (last_break == std::string_view::npos ? 0 : last_break + 1) + 1;
    return fmt::format("{} at line {} column {}", reason, line, column);
}

std::string dump_json(const json& node) {
    // Replacement instead of an exception for invalid UTF-8: every text reaching here has
    // been checked on entry, and a text form must not fail.
    return node.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Each value but Null becomes an object with one member named after its kind, so a Date and a Text
// with the same characters stay distinct when read back by from_json.
json Value::to_json() const {
    switch (kind()) {
        case Kind::Null: return json("Null");
        case Kind::Int: return json{{"Int", as_int()}};
        case Kind::Bool: return json{{"Bool", as_bool()}};
        case Kind::Float:
            // JSON has no numbers for NaN and the infinities, and the library would write them as
            // null. The strings used here are the ones from_json accepts under "Float".
            if (std::isnan(as_float())) return json{{"Float", "NaN"}};
            if (std::isinf(as_float())) return json{{"Float", as_float() < 0 ? "-inf" : "inf"}};
            return json{{"Float", as_float()}};
        case Kind::Text:
        case Kind::Uuid:
        case Kind::Date:
        case Kind::DateTime: {
            json obj = json::object();
            obj[kind_name(kind())] = std::string(as_text());
            return obj;
        }
    }
    return json("Null");
}

// Writes the same text as dump_json(to_json()) but skips building a document in the common cases.
// A break means the short path can't be used and leads to the general path after the switch,
// before anything has been appended to out.
void Value::write_json(std::string& out) const {
    switch (kind()) {
        case Kind::Null: out += "\"Null\""; return;
        case Kind::Int: out += "{\"Int\":"; append_int(as_int(), out); out += '}'; return;
        case Kind::Bool: out += as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}"; return;
        case Kind::Float:
            if (!std::isfinite(as_float())) break;
            out += "{\"Float\":";
            // The library formats the number here as well, so that both paths give the same
            // digits.
            out += json(as_float()).dump();
            out += '}';
            return;
        case Kind::Text:
        case Kind::Uuid:
        case Kind::Date:
        case Kind::DateTime:
            if (!json_plain_string(as_text())) break;
            out += "{\"";
            out += kind_name(kind());
            out += "\":\"";
            out += as_text();
            out += "\"}";
            return;
    }
    out += dump_json(to_json());
}

// Accepts what to_json produces and a little more: {"Null":null} and {"Float":null} are read as
// well, the latter as NaN. Any other shape gives a storage error that names what was found and
// what was expected.
Result<Value> Value::from_json(const json& node) {
    if (node.is_string()) {
        if (node.get_ref<const std::string&>() == "Null") return Value();
        return fail(Error::storage(fmt::format("unknown variant '{}', expected a value object or \"Null\"",
                                               node.get_ref<const std::string&>())));
    }
    if (!node.is_object())
        return fail(Error::storage(fmt::format("invalid type: {}, expected a value", node.type_name())));
    // Exactly one member is required because its name alone selects the kind. It also makes
    // node.begin() below valid to dereference.
    if (node.size() != 1)
        return fail(Error::storage(
            fmt::format("expected an object with exactly one member, got {} members", node.size())));
    const auto member = node.begin();
    const std::string& name = member.key();
    const json& v = member.value();
    auto invalid = [&](const char* expected) {
        return fail(Error::storage(fmt::format("invalid type for '{}': {}, expected {}", name, v.type_name(),
                                               expected)));
    };
    if (name == "Int") {
        // Must come before the is_number_integer test, which is true for unsigned numbers too. The
        // parser stores non-negative integers as unsigned, so this is where 9223372036854775808,
        // one above the Int maximum, is refused instead of turning negative.
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(Error::storage(
                    fmt::format("integer {} out of range for Int", v.get<std::uint64_t>())));
            return integer(static_cast<std::int64_t>(v.get<std::uint64_t>()));
        }
        if (v.is_number_integer()) return integer(v.get<std::int64_t>());
        return invalid("an integer");
    }
    if (name == "Float") {
        // Any JSON number will do, so {"Float":3} gives 3.0. The reverse isn't allowed:
        // {"Int":3.0} is refused.
        if (v.is_number()) return real(v.get<double>());
        if (v.is_null()) return real(std::numeric_limits<double>::quiet_NaN());
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (s == "NaN") return real(std::numeric_limits<double>::quiet_NaN());
            if (s == "inf") return real(std::numeric_limits<double>::infinity());
            if (s == "-inf") return real(-std::numeric_limits<double>::infinity());
        }
        return invalid("a number, \"NaN\", \"inf\", \"-inf\" or null");
    }
    if (name == "Bool") {
        if (v.is_boolean()) return boolean(v.get<bool>());
        return invalid("a boolean");
    }
    if (name == "Null") {
        if (v.is_null()) return Value();
        return invalid("null");
    }
    for (Kind k : {Kind::Text, Kind::Uuid, Kind::Date, Kind::DateTime}) {
        if (name == kind_name(k)) {
            if (v.is_string()) return with_text(k, v.get_ref<const std::string&>());
            return invalid("a string");
        }
    }
    return fail(Error::storage(fmt::format(
        "unknown variant '{}', expected one of Int, Text, Float, Bool, Null, Uuid, Date, DateTime", name)));
}

Result<Value> Value::parse_json(std::string_view text) {
    auto node = parse_json_strict(text);
    if (!node) return fail(std::move(node.error()));
    return from_json(*node);
}

// ---------------------------------------------------------------------------
// Orders and hashing

namespace {

// Lets cases that compare integers or bools return the common weak type. It takes only a strong
// ordering, so comparing doubles directly, where NaN is unordered, wouldn't compile.
constexpr std::weak_ordering weak(std::strong_ordering o) noexcept { return o; }

std::weak_ordering bytes_cmp(std::string_view a, std::string_view b) noexcept {
    const int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Rank of each kind in Value::cmp between different kinds (not the declaration order).
constexpr int cmp_rank(Value::Kind k) noexcept {
    // Text and Uuid have neighbouring ranks on purpose of the order: cmp compares those two by
    // bytes, and as no other kind ranks between them, the order across all kinds remains
    // consistent.
    switch (k) {
        case Value::Kind::Null: return 0;
        case Value::Kind::Bool: return 1;
        case Value::Kind::Int: return 2;
        case Value::Kind::Float: return 3;
        case Value::Kind::Text: return 4;
        case Value::Kind::Uuid: return 5;
        case Value::Kind::Date: return 6;
        case Value::Kind::DateTime: return 7;
    }
    return 0;
}

constexpr bool text_or_uuid(Value::Kind k) noexcept { return k == Value::Kind::Text || k == Value::Kind::Uuid; }

// Spreads the input over all 64 bits. Each step can be undone, the multipliers being odd, so
// different inputs never give the same result; zero stays zero.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

// Stores the text but frees nothing, so the value must not own a heap block when this is called.
// The kind is read back from tag_, which therefore has to be set beforehand; only the size part of
// the tag changes here.
void Value::put_text(std::string_view s) {
    if (s.size() <= kInlineText) {
        if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
        tag_ = tag_of(kind(), s.size());
        return;
    }
    // Allocated before any member is touched, so if new throws, the value still has its earlier
    // tag and doesn't claim a block it lacks.
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    put_word(p);
    const std::size_t n = s.size();
    // The length goes right behind the pointer, because a heap text's tag holds only the kHeap
    // mark and not a size.
    std::memcpy(bytes_ + kWord + sizeof(char*), &n, sizeof n);
    tag_ = tag_of(kind(), kHeap);
}

// Only on a value holding nothing on the heap.
void Value::copy_from(const Value& other) {
    if (other.small() == kHeap) {
        // Sets the kind for put_text with a size of 0, which isn't the heap mark. Should the
        // allocation in put_text fail, the value is an empty one of that kind and owns nothing.
        tag_ = tag_of(other.kind(), 0);
        put_text(other.as_text());
    } else {
        // Scalars and inline texts have no outside storage, so copying the raw bytes and the tag
        // makes a full copy.
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        tag_ = other.tag_;
    }
}

Value& Value::operator=(const Value& other) {
    // Without this test a self-assignment would release the value and then copy from what was just
    // released.
    if (this == &other) return *this;
    if (other.small() != kHeap) {
        // Nothing after the release allocates, since other isn't on the heap, so no failure can
        // leave this value half assigned.
        release();
        copy_from(other);
        return *this;
    }
    // A heap text of the same length takes the new bytes in its own block (an UPDATE or a
    // merge writing a row over its older image): nothing is freed or allocated.
    if (small() == kHeap && heap_size() == other.heap_size()) {
        std::memcpy(word<char*>(), other.word<const char*>(), heap_size());
        // The two blocks have equal lengths but the kinds may differ, as when a Uuid overwrites a
        // Text. Copying the tag changes the kind and keeps the heap mark.
        tag_ = other.tag_;
        return *this;
    }
    // Copy first, so a failed allocation leaves this value as it was.
    Value copy(other);
    return *this = std::move(copy);
}

// A total order over all values: within a kind by content, Text with Uuid by bytes, other pairs by
// cmp_rank alone. An Int is thus below each Float whatever the numbers, so Int 5 sorts before
// Float 1.0; sql_compare is the order that compares them numerically.
std::weak_ordering Value::cmp(const Value& other) const noexcept {
    const Kind a = kind(), b = other.kind();
    if (a == b) {
        switch (a) {
            case Kind::Null: return std::weak_ordering::equivalent;
            case Kind::Int: return weak(as_int() <=> other.as_int());
            // Comparing keys instead of doubles gives each float a place in the order, NaN
            // included, which sorting and ValueEq depend on.
            case Kind::Float: return weak(float_order_key(as_float()) <=> float_order_key(other.as_float()));
            case Kind::Bool: return weak(as_bool() <=> other.as_bool());
            default: return bytes_cmp(as_text(), other.as_text());
        }
    }
    if (text_or_uuid(a) && text_or_uuid(b)) return bytes_cmp(as_text(), other.as_text());
    return weak(cmp_rank(a) <=> cmp_rank(b));
}

// Values that cmp calls equivalent have to hash alike, or a hash table using ValueEq would miss
// them. The constants mixed in per kind only keep equal payloads of different kinds, such as a
// Date and a Text, from colliding.
std::size_t Value::hash() const noexcept {
    switch (kind()) {
        case Kind::Null: return 0x6e756c6cULL;
        case Kind::Bool: return mix64(as_bool() ? 0x11 : 0x10);
        case Kind::Int: return mix64(static_cast<std::uint64_t>(as_int()) ^ 0x2000000000000000ULL);
        case Kind::Float: return mix64(std::bit_cast<std::uint64_t>(as_float()) ^ 0x3000000000000000ULL);
        case Kind::Text:
        case Kind::Uuid:  // equal to a Text with the same bytes, so hashed alike
            return std::hash<std::string_view>{}(as_text());
        case Kind::Date: return std::hash<std::string_view>{}(as_text()) ^ 0x6000000000000000ULL;
        case Kind::DateTime: return std::hash<std::string_view>{}(as_text()) ^ 0x7000000000000000ULL;
    }
    return 0;
}

std::size_t ValueHash::operator()(std::span<const Value> vs) const noexcept {
    // Starts from the length and remixes after each value, so both the number of values and their
    // order affect the result.
    std::uint64_t h = mix64(vs.size());
    for (const Value& v : vs) h = mix64(h ^ v.hash()) + 0x9e3779b97f4a7c15ULL;
    return h;
}

bool ValueEq::operator()(std::span<const Value> a, std::span<const Value> b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].cmp(b[i]) != 0) return false;
    return true;
}

bool ValueLess::operator()(std::span<const Value> a, std::span<const Value> b) const noexcept {
    return cmp_values(a, b) < 0;
}

// Compares position by position and stops at the first difference. If one list is a prefix of the
// other, the shorter comes first, and an empty list precedes each non-empty one.
std::weak_ordering cmp_values(std::span<const Value> a, std::span<const Value> b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto c = a[i].cmp(b[i]);
        if (c != 0) return c;
    }
    return weak(a.size() <=> b.size());
}

std::weak_ordering sql_compare(const Value& a, const Value& b) noexcept {
    using K = Value::Kind;
    // Classes of the table: Null < Bool < numbers < text kinds.
    auto cls = [](K k) {
        switch (k) {
            case K::Null: return 0;
            case K::Bool: return 1;
            case K::Int:
            case K::Float: return 2;
            default: return 3;
        }
    };
    const K ka = a.kind(), kb = b.kind();
    const int ca = cls(ka), cb = cls(kb);
    // Different classes are settled by class alone, so below this line both values are of one
    // class and the accessors used in each case fit.
    if (ca != cb) return weak(ca <=> cb);
    switch (ca) {
        case 0: return std::weak_ordering::equivalent;
        case 1: return weak(a.as_bool() <=> b.as_bool());
        case 2:
            // Two Ints are compared as integers because a double can't hold them all:
            // 9007199254740993 becomes 9007199254740992 when converted and would look equal to its
            // neighbour.
            if (ka == K::Int && kb == K::Int) return weak(a.as_int() <=> b.as_int());
            {
                // With a Float on at least one side both are compared as doubles, so Int 2 and
                // Float 2.0 are equivalent.
                const double x = ka == K::Int ? static_cast<double>(a.as_int()) : a.as_float();
                const double y = kb == K::Int ? static_cast<double>(b.as_int()) : b.as_float();
                return weak(float_order_key(x) <=> float_order_key(y));
            }
        default:
            // A Uuid sorts below every Date and DateTime whatever the bytes.
            if (ka == K::Uuid && (kb == K::Date || kb == K::DateTime)) return std::weak_ordering::less;
            if (kb == K::Uuid && (ka == K::Date || ka == K::DateTime)) return std::weak_ordering::greater;
            // Covers the remaining pairs, Date with DateTime among them: "2024-01-01" comes before
            // "2024-01-01 00:00:00:000" because it is a prefix of it.
            return bytes_cmp(a.as_text(), b.as_text());
    }
}

// ---------------------------------------------------------------------------
// Column types and defaults

std::string DataType::display() const {
    switch (kind) {
        case Kind::Int: return "INT";
        case Kind::Text: return "TEXT";
        case Kind::Float: return "FLOAT";
        case Kind::Bool: return "BOOL";
        case Kind::Pk: return "PK";
        case Kind::Date: return "DATE";
        case Kind::DateTime: return "DATETIME";
        case Kind::Str: return fmt::format("STRING({})", max_len);
    }
    return "INT";
}

std::string DataType::debug() const {
    switch (kind) {
        case Kind::Int: return "Int";
        case Kind::Text: return "Text";
        case Kind::Float: return "Float";
        case Kind::Bool: return "Bool";
        case Kind::Pk: return "Pk";
        case Kind::Date: return "Date";
        case Kind::DateTime: return "DateTime";
        case Kind::Str: return fmt::format("Str({})", max_len);
    }
    return "Int";
}

// A missing default gives Null. A default that isn't a literal is worked out at each call from the
// column type: today's date for DATE, the current time for DATETIME and Null for the other types,
// so two calls may give different results.
Value Column::default_value() const {
    if (!default_) return Value();
    if (default_->kind == ColumnDefault::Kind::Literal) return default_->value;
    if (data_type.kind == DataType::Kind::Date) return today_text();
    if (data_type.kind == DataType::Kind::DateTime) return now_text();
    return Value();
}

// ---------------------------------------------------------------------------
// Date and time texts

namespace {

// Century years count only when divisible by 400: 2000 is a leap year, 1900 isn't.
constexpr bool leap_year(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int days_in_month(int y, int m) noexcept {
    // Indexed with m - 1, so m must be in 1..12; parse_date tests the month before it calls this.
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Exactly `width` ASCII digits at `s[pos]`; advances `pos`.
bool fixed_digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) noexcept {
    // Relies on pos never exceeding the size, or the unsigned subtraction would wrap. When the
    // function fails, neither pos nor out has been changed.
    if (s.size() - pos < width) return false;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = s[pos + i];
        if (!ascii_is_digit(c)) return false;
        v = v * 10 + (c - '0');
    }
    pos += width;
    out = v;
    return true;
}

bool expect_char(std::string_view s, std::size_t& pos, char c) noexcept {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "YYYY-MM-DD" at s[pos], a real calendar date.
bool parse_date(std::string_view s, std::size_t& pos) noexcept {
    int y, m, d;
    // The || chain stops at the first failure, so y, m and d are read below only after all three
    // have been set. pos is left behind the date for valid_date_time, which goes on from there.
    if (!fixed_digits(s, pos, 4, y) || !expect_char(s, pos, '-') || !fixed_digits(s, pos, 2, m) ||
        !expect_char(s, pos, '-') || !fixed_digits(s, pos, 2, d))
        return false;
    return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// "YYYY-MM-DD HH:MM:SS", second 60 accepted as a leap second.
bool valid_date_time(std::string_view s) noexcept {
    std::size_t pos = 0;
    int h, mi, se;
    if (!parse_date(s, pos) || !expect_char(s, pos, ' ') || !fixed_digits(s, pos, 2, h) ||
        !expect_char(s, pos, ':') || !fixed_digits(s, pos, 2, mi) || !expect_char(s, pos, ':') ||
        !fixed_digits(s, pos, 2, se))
        return false;
    // The comparison of pos with the size refuses trailing characters. The lower bounds need no
    // test, since fixed_digits accepts no sign.
    return pos == s.size() && h <= 23 && mi <= 59 && se <= 60;
}

struct tm local_tm(std::int64_t unix_seconds) noexcept {
    // tzset first so that a TZ changed since the last call is honoured.
    tzset();
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    // A failed conversion yields an all-zero structure instead of whatever the call may have left
    // in it.
    if (!localtime_r(&t, &tm)) tm = {};
    return tm;
}

struct timespec realtime_now() noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

}  // namespace

bool is_valid_date_text(std::string_view text) noexcept {
    // parse_date accepts a date followed by more text, so the whole length has to be checked here.
    std::size_t pos = 0;
    return parse_date(text, pos) && pos == text.size();
}

// Accepts texts such as "2024-02-29 12:30:05:250": a date and time, then milliseconds behind a
// third colon. The two parts are checked separately so that a fault in the milliseconds gets its
// own message.
Result<void> validate_datetime_text(std::string_view column, std::string_view text) {
    auto invalid = [&] {
        return fail(Error::type(
            fmt::format("column '{}': invalid datetime '{}', expected yyyy-MM-dd HH:mm:ss:ms", column, text)));
    };
    std::size_t colons = 0;
    for (char c : text) colons += c == ':';
    // Exactly three colons also guarantee that rfind below finds one, and that the last of them is
    // the one before the milliseconds.
    if (colons != 3) return invalid();
    const std::size_t last = text.rfind(':');
    if (!valid_date_time(text.substr(0, last))) return invalid();
    const std::string_view ms = text.substr(last + 1);
    std::string_view digits = ms;
    // from_chars takes no leading '+', so one is removed here. A minus sign is refused by
    // from_chars, as the target is unsigned.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Refuses an empty part, a number too large for 32 bits and any characters left over. The
    // number of digits isn't fixed, so "5" and "005" both pass as 5, and 1000 fails only at the
    // range check below.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return fail(Error::type(fmt::format("column '{}': invalid milliseconds '{}'", column, ms)));
    if (value >= 1000)
        return fail(Error::type(fmt::format("column '{}': milliseconds must be 0-999, got {}", column, value)));
    return {};
}

Value today_text_at(std::int64_t unix_seconds) {
    const struct tm tm = local_tm(unix_seconds);
    // struct tm counts years from 1900 and months from 0, hence the two additions. The padding
    // gives the ten-character form that is_valid_date_text expects.
    return Value::date(fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

Value now_text_at(std::int64_t unix_seconds, std::int64_t nanoseconds) {
    const struct tm tm = local_tm(unix_seconds);
    // The division truncates, so 999,999,999 nanoseconds give 999 and never round up into the next
    // second; 5,000,000 gives "005". nanoseconds has to be in 0..999,999,999 for the last field to
    // keep its three digits.
    return Value::datetime(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03}", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                       nanoseconds / 1'000'000));
}

Value today_text() { return today_text_at(realtime_now().tv_sec); }

Value now_text() {
    // The clock is read once for both parts; with two reads the milliseconds could belong to a
    // different second.
    const struct timespec ts = realtime_now();
    return now_text_at(ts.tv_sec, ts.tv_nsec);
}

// Gives back valid UTF-8 for any input. Valid text is copied unchanged; otherwise the good
// sequences are kept and each broken stretch becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    if (!utf8_error(bytes)) return std::string(bytes);
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        std::size_t need = 0;
        // The same second-byte limits as in utf8_sequence, needed so that what is kept here is
        // also what utf8_error accepts.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // A maximal valid prefix of a sequence is replaced by one U+FFFD.
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < bytes.size()) {
            const auto b = static_cast<std::uint8_t>(bytes[j]);
            const std::uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            // The byte that doesn't fit isn't consumed. In E2 82 41 the first two bytes become one
            // U+FFFD, and 41 is then read as the letter A in the next round.
            if (b < l || b > h) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += REPLACEMENT;
        }
        // j is at least i + 1, so the loop moves forward even when no continuation byte followed
        // the lead.
        i = j;
    }
    return out;
}

}  // namespace quorlix
