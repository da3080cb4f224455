#include "ffi/params.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorlix {

namespace {

using nlohmann::json;

// The length of the Unicode White_Space character starting at `s[i]`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && left >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && left >= 3) {
        if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;                                   // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the white-space character ending just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (white_space_at(s, end - len) == len) return len;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = white_space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = white_space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// Bytes of a refused element shown in its failure text; what follows is cut off with "…".
constexpr std::size_t kShownBytes = 64;

// The longest prefix of valid UTF-8 `s` of at most `n` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// A string as compact JSON; only as much of it as an element's shown text can hold.
std::string shown_string(std::string_view s) { return json(std::string(utf8_prefix(s, kShownBytes + 1))).dump(); }

// The reader refuses a number beyond the range of a double and stops. Among the elements such
// a number is the infinite Float of its sign, and the read goes on behind it with this text in
// front of the rest: it opens the array again and stands for the number (the space keeps it
// from running into what follows). Its two events are swallowed.
constexpr std::string_view kResumePrefix = "[0 ";
constexpr int kResumeEvents = 2;

// The characters of `head` and then those of `tail`, as the JSON reader's input.
class JoinedText {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    JoinedText(std::string_view head, std::string_view tail, std::size_t at) : head_(head), tail_(tail), at_(at) {}

    reference operator*() const { return at_ < head_.size() ? head_[at_] : tail_[at_ - head_.size()]; }
    JoinedText& operator++() {
        ++at_;
        return *this;
    }
    JoinedText operator++(int) {
        JoinedText before = *this;
        ++at_;
        return before;
    }
    bool operator==(const JoinedText& other) const { return at_ == other.at_; }

private:
    std::string_view head_;
    std::string_view tail_;
    std::size_t at_;
};

// Turns the JSON reader's events into parameters as they arrive. The first element that
// cannot be a parameter ends the read as soon as its shown text is complete or full, so the
// read follows no element deeper than the bytes it shows.
class ParamsReader final : public nlohmann::json_sax<json> {
public:
    explicit ParamsReader(std::string_view text) : text_(text) {}

    std::vector<Value> params;
    std::optional<std::string> failure;
    // Where the read goes on after a number beyond the range of a double among the elements.
    std::optional<std::size_t> resume_at;

    // Reads the text from `offset`: from the start, or behind kResumePrefix after a number.
    bool read_from(std::size_t offset) {
        offset_ = offset;
        head_ = offset == 0 ? std::string_view() : kResumePrefix;
        swallow_ = offset == 0 ? 0 : kResumeEvents;
        const std::string_view tail = text_.substr(offset);
        return json::sax_parse(JoinedText(head_, tail, 0), JoinedText(head_, tail, head_.size() + tail.size()), this,
                               json::input_format_t::json, true);
    }

    bool null() override { return depth_ > 1 ? show("null") : element(Value::null()); }
    bool boolean(bool v) override { return depth_ > 1 ? show(v ? "true" : "false") : element(Value::boolean(v)); }
    bool number_integer(number_integer_t v) override {
        return depth_ > 1 ? show(fmt::format("{}", v)) : element(Value::integer(v));
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (depth_ > 1) return show(fmt::format("{}", v));
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return element(Value::integer(static_cast<std::int64_t>(v)));
        return element(Value::real(static_cast<double>(v)));
    }
    bool number_float(number_float_t v, const string_t& written) override {
        return depth_ > 1 ? show(written) : element(Value::real(v));
    }
    bool string(string_t& v) override {
        if (depth_ > 1) return show(shown_string(v));
        // Cells are C strings: a text holding U+0000 could never be read back whole.
        if (depth_ == 1 && v.find('\0') != std::string::npos) {
            shown_ = shown_string(v);
            return refuse_element("text holding U+0000");
        }
        return element(Value::text(std::move(v)));
    }
    bool binary(binary_t&) override { return not_array(); }  // never in JSON text

    bool start_array(std::size_t) override { return open('['); }
    bool start_object(std::size_t) override { return open('{'); }
    bool key(string_t& k) override { return show(shown_string(k) + ':'); }
    bool end_array() override { return close(']'); }
    bool end_object() override { return close('}'); }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) override {
        // `position` counts the bytes read of kResumePrefix and the text from `offset_`.
        const std::size_t read = offset_ + (position > head_.size() ? position - head_.size() : 0);
        if (ex.id == 406) {  // a number beyond the range of a double, `token` its text
            if (depth_ == 0) return not_array();
            if (depth_ > 1) {
                append(token);
                return refuse_element("only scalars", false);
            }
            const double inf = std::numeric_limits<double>::infinity();
            params.push_back(Value::real(token.starts_with('-') ? -inf : inf));
            resume_at = read;
            return false;
        }
        failure = "params must be a JSON array: " + json_failure_text(ex.what(), read, token, text_);
        return false;
    }

private:
    bool not_array() {
        failure = "params must be a JSON array";
        return false;
    }

    bool element(Value v) {
        if (swallow_ > 0) {
            --swallow_;
            return true;
        }
        if (depth_ == 0) return not_array();
        params.push_back(std::move(v));
        return true;
    }

    bool open(char bracket) {
        if (swallow_ > 0) {
            --swallow_;
            return true;
        }
        if (depth_ == 0) {
            if (bracket == '{') return not_array();
            depth_ = 1;
            return true;
        }
        ++depth_;
        return show(std::string_view(&bracket, 1));
    }

    bool close(char bracket) {
        if (--depth_ == 0) return true;  // the end of the array
        shown_ += bracket;
        if (depth_ == 1) return refuse_element("only scalars");  // the whole element is shown
        return shown_.size() <= kShownBytes || refuse_element("only scalars");
    }

    // Appends a value, a member name or an opening bracket of the refused element to its shown
    // text, after the comma the compact form puts there.
    void append(std::string_view token) {
        if (!shown_.empty() && shown_.back() != '[' && shown_.back() != '{' && shown_.back() != ':') shown_ += ',';
        shown_ += token;
    }
    bool show(std::string_view token) {
        append(token);
        return shown_.size() <= kShownBytes || refuse_element("only scalars");
    }

    // Ends the read with the refusal of the element shown so far; `whole` when its text is
    // complete (as far as kShownBytes allow).
    bool refuse_element(std::string_view why, bool whole = true) {
        if (!whole || shown_.size() > kShownBytes) {
            shown_.resize(utf8_prefix(shown_, kShownBytes).size());
            shown_ += "\xE2\x80\xA6";
        }
        failure = fmt::format("unsupported param ({}): {}", why, shown_);
        return false;
    }

    std::string_view text_;
    std::size_t offset_ = 0;
    std::string_view head_;
    int swallow_ = 0;
    // 0 before the array, 1 among its elements, more inside a refused element.
    std::size_t depth_ = 0;
    // The compact JSON text of the refused element so far.
    std::string shown_;
};

}  // namespace

std::expected<std::vector<Value>, std::string> parse_json_params(const char* text) {
    if (text == nullptr) return std::vector<Value>();
    const std::string_view trimmed = trim_white_space(std::string_view(text, std::strlen(text)));
    if (trimmed.empty()) return std::vector<Value>();
    ParamsReader reader(trimmed);
    // Room for one element per comma, within a bound: growing the list element by element
    // costs several times the read of a long array (page faults of each larger copy).
    constexpr std::size_t kMostReserved = 1 << 16;
    reader.params.reserve(std::min<std::size_t>(std::count(trimmed.begin(), trimmed.end(), ',') + 1, kMostReserved));
    bool done = reader.read_from(0);
    while (reader.resume_at) done = reader.read_from(*std::exchange(reader.resume_at, std::nullopt));
    if (reader.failure) return std::unexpected(std::move(*reader.failure));
    if (!done) return std::unexpected(std::string("params must be a JSON array"));
    return std::move(reader.params);
}

}  // namespace quorlix
