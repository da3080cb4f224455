/*
 * Matches one fixed SELECT shape straight on the bytes and builds its statement. A single Scanner
 * moves left to right through the whole shape, and the first piece that does not match ends the
 * attempt with nothing. The statement is put together only once the last byte has been accepted,
 * so a refused text costs a partial scan and the names copied so far.
 */
#include "parser/fast_select.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "parser/fast_scan.h"

namespace quorlix {

namespace {

using fast_scan::Scanner;

// Form feed is left out on purpose: the lexer's notion of it differs, so such texts go to
// the parser.
bool select_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The white space is required, so a keyword at the very end of the text fails. A failure can leave
// the position past the word; the caller copes by giving up at once.
bool keyword_then_space(Scanner& s, std::string_view word) {
    return fast_scan::scan_keyword(s, word) && s.skip(select_space) > 0;
}

// An optional "-" directly followed by digits, as a signed 64-bit integer.
std::optional<std::int64_t> scan_integer(Scanner& s) {
    const bool negative = s.take('-');
    const std::size_t start = s.pos;
    while (!s.at_end() && fast_scan::is_digit(s.text[s.pos])) ++s.pos;
    const char* first = s.text.data() + start;
    const char* last = s.text.data() + s.pos;
    // No digits directly after the sign: `- 5` ends here, and so does `--5`, which the lexer reads
    // as a comment.
    if (first == last) return std::nullopt;
    std::int64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    // The digits are read without their sign, so -9223372036854775808 is out of range here and is
    // left to the parser, which can build it. Every value that passes can be negated without
    // overflow.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return negative ? -v : v;
}

Expr equality(ColumnRef left, Operand right) {
    return Expr{Expr::Compare{std::move(left), CompareOp::Eq, std::move(right)}};
}

}  // namespace

std::vector<SelectItem> fast_select_items(std::vector<ColumnRef> columns) {
    std::vector<SelectItem> items;
    items.reserve(columns.size());
    for (ColumnRef& c : columns) items.push_back(SelectItem{SelectItem::Column{std::move(c)}});
    return items;
}

std::optional<Statement> try_fast_select(std::string_view sql) {
    Scanner s{sql};
    s.skip(select_space);
    if (!keyword_then_space(s, "SELECT")) return std::nullopt;
    auto selected = fast_scan::scan_qualified_column(s);
    if (!selected || s.skip(select_space) == 0 || !keyword_then_space(s, "FROM")) return std::nullopt;
    auto from = fast_scan::scan_identifier(s);
    if (!from || s.skip(select_space) == 0) return std::nullopt;
    if (!keyword_then_space(s, "INNER") || !keyword_then_space(s, "JOIN")) return std::nullopt;
    auto joined = fast_scan::scan_identifier(s);
    if (!joined || s.skip(select_space) == 0 || !keyword_then_space(s, "ON")) return std::nullopt;
    auto on_left = fast_scan::scan_qualified_column(s);
    if (!on_left) return std::nullopt;
    s.skip(select_space);
    if (!s.take('=')) return std::nullopt;
    s.skip(select_space);
    auto on_right = fast_scan::scan_qualified_column(s);
    if (!on_right || s.skip(select_space) == 0 || !keyword_then_space(s, "WHERE")) return std::nullopt;
    auto where_left = fast_scan::scan_qualified_column(s);
    if (!where_left) return std::nullopt;
    s.skip(select_space);
    if (!s.take('=')) return std::nullopt;
    s.skip(select_space);
    auto key = scan_integer(s);
    if (!key) return std::nullopt;
    s.skip(select_space);
    s.take(';');
    s.skip(select_space);
    // Leftover text refuses the shape: for `1.5` the scan stopped before `.5`, and a further `AND`
    // is unread too.
    if (!s.at_end()) return std::nullopt;

    SelectQuery q;
    std::vector<ColumnRef> columns;
    columns.push_back(std::move(*selected));
    q.items = fast_select_items(std::move(columns));
    q.from = TableRef{std::move(*from), std::nullopt};
    JoinClause join;
    join.table = TableRef{std::move(*joined), std::nullopt};
    join.on = equality(std::move(*on_left), Operand{Operand::Column{std::move(*on_right)}});
    join.kind = JoinKind::Inner;
    q.joins.push_back(std::move(join));
    q.where = equality(std::move(*where_left), Operand{Operand::Literal{Value::integer(*key)}});
    return Statement{Statement::Select{std::move(q)}};
}

}  // namespace quorlix
