/*
 * Builds one statement from a token array by recursive descent. All methods share the read
 * position `pos_`: each starts at the current token and leaves the position after what it
 * consumed. parse_statement picks a method by the first token and afterwards insists that the text
 * ends there. The first failure travels straight up through QX_TRY and QX_CHECK, so nothing
 * rewinds the position and a partly filled statement is dropped.
 */
#include "parser/parser.h"

#include <fmt/format.h>

#include "parser/parser_support.h"

namespace quorlix {

using K = TokenKind;

namespace {

// Stands in for every position past the end of the array. It has static lifetime because peek
// hands out references to it.
const Token kEof = Token::of(TokenKind::Eof);

// These three words are not keywords of the lexer. They arrive as identifiers and are compared by
// text where they matter, so they stay usable as table and column names.
constexpr std::string_view kExcluded = "excluded";
constexpr std::string_view kTransaction = "TRANSACTION";
constexpr std::string_view kWork = "WORK";

}  // namespace

Error got_error(std::string_view prefix, const Token& found) {
    std::string msg(prefix);
    found.debug_to(msg);
    return Error::parse(std::move(msg));
}

// Any distance ahead is allowed: past the array the answer is Eof, so callers can look several
// tokens on without a bounds check.
const Token& Parser::peek(std::size_t ahead) const noexcept {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : kEof;
}

// Advances even at the end of the tokens; later reads then keep giving Eof.
const Token& Parser::next_token() noexcept {
    const Token& t = peek();
    ++pos_;
    return t;
}

// Consumes the token even when it is the wrong one, which is fine because a mismatch ends the
// parse. `INSERT t` gives `expected Into, got Identifier("t")`.
Result<void> Parser::expect(TokenKind k) {
    const Token& t = next_token();
    if (t.kind == k) return {};
    std::string msg = "expected ";
    msg += token_kind_name(k);
    msg += ", got ";
    t.debug_to(msg);
    return fail(Error::parse(std::move(msg)));
}

Result<std::string> Parser::expect_identifier() {
    // Keywords are not accepted as names: a table called `order` fails with `expected identifier,
    // got Order`.
    if (!peek_is(K::Identifier)) return fail(got_error("expected identifier, got ", next_token()));
    return next_token().text();
}

Result<void> Parser::enter_nesting(int cost) {
    // Tested before adding, so a refused step leaves `depth_` as it was. A depth of exactly
    // kMaxNesting is still allowed.
    if (depth_ + cost > kMaxNesting)
        return fail(Error::parse(fmt::format("statement nested too deeply (more than {} levels)", kMaxNesting)));
    depth_ += cost;
    return {};
}

Result<Statement> Parser::parse_statement() {
    Result<Statement> st = [&]() -> Result<Statement> {
        switch (peek().kind) {
            case K::Select: {
                // SELECT is consumed here and not in parse_select, because EXPLAIN also calls that
                // method after reading the word itself. The other parse methods skip their own
                // first keyword.
                ++pos_;
                QX_TRY(q, parse_select());
                return Statement{Statement::Select{std::move(q)}};
            }
            case K::Insert: return parse_insert();
            case K::Create: return parse_create();
            case K::Update: return parse_update();
            case K::Delete: return parse_delete();
            case K::Begin: skip_transaction_word(); return Statement{Statement::Begin{}};
            case K::Commit: skip_transaction_word(); return Statement{Statement::Commit{}};
            case K::Rollback: skip_transaction_word(); return Statement{Statement::Rollback{}};
            case K::Explain: {
                ++pos_;
                QX_CHECK(expect(K::Select));
                QX_TRY(q, parse_select());
                return Statement{Statement::Explain{std::move(q)}};
            }
            case K::Alter: return parse_alter();
            case K::Drop: return parse_drop();
            case K::Truncate: {
                ++pos_;
                QX_CHECK(expect(K::Table));
                QX_TRY(name, expect_identifier());
                return Statement{Statement::Truncate{std::move(name)}};
            }
            default: return fail(got_error("unexpected token: ", peek()));
        }
    }();
    // One statement per text: whatever follows it would otherwise be dropped unread, and SQL
    // this dialect lacks (HAVING, OFFSET, UNION, RETURNING, IF EXISTS, a second statement)
    // would run as something else. (`st` is the only thing returned, so it is never moved.)
    if (st) {
        // The semicolon is optional, and one is the limit: a second gives `unexpected token:
        // Semicolon`. This runs only after a success, so an earlier error is not replaced.
        take(K::Semicolon);
        if (!peek_is(K::Eof)) st = fail(got_error("unexpected token: ", peek()));
    }
    return st;
}

void Parser::skip_transaction_word() noexcept {
    ++pos_;  // BEGIN, COMMIT or ROLLBACK
    const Token& t = peek();
    if (t.is(K::Identifier) && (ascii_iequals(t.word(), kTransaction) || ascii_iequals(t.word(), kWork))) ++pos_;
}

// The caller has already consumed the `(`; the `)` is consumed here, so no caller may expect it
// again. At least one name is needed, and a trailing comma fails because a name must follow it.
Result<std::vector<std::string>> Parser::parse_name_list() {
    std::vector<std::string> names;
    for (;;) {
        QX_TRY(name, expect_identifier());
        names.push_back(std::move(name));
        if (!peek_is(K::Comma)) break;
        ++pos_;
    }
    QX_CHECK(expect(K::RightParen));
    return names;
}

Result<Statement> Parser::parse_insert() {
    ++pos_;  // INSERT
    Statement::Insert ins;
    QX_CHECK(expect(K::Into));
    QX_TRY(table, expect_identifier());
    ins.table = std::move(table);
    // Without a parenthesis `columns` keeps its initial state, which keeps an INSERT with no
    // column list apart from one that names its columns.
    if (peek_is(K::LeftParen)) {
        ++pos_;
        QX_TRY(cols, parse_name_list());
        ins.columns = std::move(cols);
    }
    QX_CHECK(expect(K::Values));
    for (;;) {
        const std::size_t row_start = pos_;
        QX_CHECK(expect(K::LeftParen));
        Row row;
        // The first row's length only sizes the buffer. Rows are not compared with each other
        // here, so `(1, 2), (3)` yields rows of different lengths.
        if (!ins.rows.empty()) row.reserve(ins.rows.front().size());
        for (;;) {
            QX_TRY(v, parse_literal());
            row.push_back(std::move(v));
            if (!peek_is(K::Comma)) break;
            ++pos_;
        }
        QX_CHECK(expect(K::RightParen));
        if (ins.rows.empty()) {
            // Rows of one text are mostly alike: the first one's tokens estimate how many follow.
            const std::size_t per_row = pos_ - row_start + 1;
            // In `INSERT INTO t VALUES (1, 2), (3, 4), (5, 6)` a row has 5 tokens and, with its
            // comma, `per_row` is 6. After the first row 13 of the 22 tokens remain, Eof included,
            // so 1 + 13 / 6 reserves 3 rows. The subtraction cannot wrap, as a `)` has just been
            // read and Eof follows it. A wrong estimate affects only memory.
            ins.rows.reserve(1 + (tokens_.size() - pos_) / per_row);
        }
        ins.rows.push_back(std::move(row));
        if (!peek_is(K::Comma)) break;
        ++pos_;
    }
    if (peek_is(K::On)) {
        ++pos_;
        QX_CHECK(expect(K::Conflict));
        QX_CHECK(expect(K::LeftParen));
        QX_TRY(target, parse_name_list());
        ins.conflict_target = std::move(target);
        QX_CHECK(expect(K::Do));
        // With NOTHING, `conflict_set` stays unset while `conflict_target` is filled; that
        // difference tells the two actions apart.
        if (peek_is(K::Nothing)) {
            ++pos_;
        } else {
            // Anything but NOTHING must be UPDATE, and is reported as such.
            QX_CHECK(expect(K::Update));
            QX_CHECK(expect(K::Set));
            std::vector<UpsertAssignment> set;
            for (;;) {
                QX_TRY(column, expect_identifier());
                QX_CHECK(expect(K::Equals));
                UpsertValue value;
                const Token& t = peek();
                // The dot must follow, so that `excluded.c` is read as a reference. A bare
                // `excluded` goes to parse_literal and is refused as a value.
                if (t.is(K::Identifier) && t.word().size() == kExcluded.size() && ascii_iequals(t.word(), kExcluded) &&
                    peek_is(K::Dot, 1)) {
                    pos_ += 2;
                    QX_TRY(col, expect_identifier());
                    value.node = UpsertValue::Excluded{std::move(col)};
                } else {
                    QX_TRY(lit, parse_literal());
                    value.node = UpsertValue::Literal{std::move(lit)};
                }
                set.push_back(UpsertAssignment{std::move(column), std::move(value)});
                if (!peek_is(K::Comma)) break;
                ++pos_;
            }
            ins.conflict_set = std::move(set);
        }
    }
    return Statement{std::move(ins)};
}

Result<Statement> Parser::parse_update() {
    ++pos_;  // UPDATE
    Statement::Update up;
    QX_TRY(table, expect_identifier());
    up.table = std::move(table);
    QX_CHECK(expect(K::Set));
    for (;;) {
        QX_TRY(column, expect_identifier());
        QX_CHECK(expect(K::Equals));
        // The right side is a literal only, so `SET a = b` fails with `expected value, got
        // Identifier("b")`.
        QX_TRY(value, parse_literal());
        up.assignments.push_back(Assignment{std::move(column), std::move(value)});
        if (!peek_is(K::Comma)) break;
        ++pos_;
    }
    // Without WHERE the condition stays unset, and DELETE below does the same.
    if (take(K::Where)) {
        QX_TRY(cond, parse_or());
        up.where = std::move(cond);
    }
    return Statement{std::move(up)};
}

Result<Statement> Parser::parse_delete() {
    ++pos_;  // DELETE
    Statement::Delete del;
    QX_CHECK(expect(K::From));
    QX_TRY(table, expect_identifier());
    del.table = std::move(table);
    if (take(K::Where)) {
        QX_TRY(cond, parse_or());
        del.where = std::move(cond);
    }
    return Statement{std::move(del)};
}

// Shared by CREATE TABLE and by ALTER TABLE ADD and MODIFY, so a change to the column syntax
// affects all three. Name and type are required in that order; the options may be absent.
Result<ColumnDef> Parser::parse_column_def() {
    ColumnDef def;
    QX_TRY(name, expect_identifier());
    def.name = std::move(name);
    QX_TRY(type, parse_data_type());
    def.data_type = type;
    QX_TRY(opts, parse_column_options());
    def.nullable = opts.nullable;
    def.default_ = std::move(opts.default_);
    def.hash = opts.hash;
    return def;
}

Result<Statement> Parser::parse_create() {
    ++pos_;  // CREATE
    bool unique = false;
    if (peek_is(K::Unique)) {
        ++pos_;
        unique = true;
    }
    // Kept by reference so that the final error can name the token found in place of TABLE or
    // INDEX.
    const Token& what = next_token();
    if (what.is(K::Table)) {
        Statement::CreateTable ct;
        QX_TRY(name, expect_identifier());
        ct.name = std::move(name);
        QX_CHECK(expect(K::LeftParen));
        for (;;) {
            QX_TRY(def, parse_column_def());
            ct.columns.push_back(std::move(def));
            if (!peek_is(K::Comma)) break;
            ++pos_;
        }
        QX_CHECK(expect(K::RightParen));
        return Statement{std::move(ct)};
    }
    if (what.is(K::Index)) {
        Statement::CreateIndex ci{};
        ci.unique = unique;
        QX_TRY(name, expect_identifier());
        ci.name = std::move(name);
        QX_CHECK(expect(K::On));
        QX_TRY(table, expect_identifier());
        ci.table = std::move(table);
        QX_CHECK(expect(K::LeftParen));
        QX_TRY(cols, parse_name_list());
        ci.columns = std::move(cols);
        return Statement{std::move(ci)};
    }
    return fail(got_error("expected TABLE or INDEX after CREATE, got ", what));
}

// DEFAULT gives a success holding an empty optional, which is distinct from a failure. Any other
// word is returned in lower case without being compared with the names listed in the error text.
Result<std::optional<std::string>> Parser::parse_merge_policy() {
    const Token& t = peek();
    if (t.is(K::Default)) {
        ++pos_;
        return std::optional<std::string>();
    }
    if (!t.is(K::Identifier) && !t.is(K::StringLiteral))
        return fail(got_error("expected merge policy (lww, error, field_merge, manual or DEFAULT), got ", next_token()));
    std::string word = next_token().text();
    // field-merge written bare lexes as three tokens; read it as the one word it means.
    if (t.is(K::Identifier) && peek_is(K::Minus) && peek_is(K::Identifier, 1)) {
        // `Field-Merge` arrives as Identifier, Minus, Identifier and leaves as `field-merge`.
        // Tokens keep no spacing, so `field - merge` gives the same word. A quoted policy is a
        // single token and skips this step.
        ++pos_;
        word += '-';
        word += next_token().word();
    }
    for (char& c : word) c = ascii_lower(c);
    return std::optional<std::string>(std::move(word));
}

Result<Statement> Parser::parse_alter() {
    ++pos_;  // ALTER
    QX_CHECK(expect(K::Table));
    Statement::AlterTable at;
    QX_TRY(table, expect_identifier());
    at.table = std::move(table);
    const Token& action = next_token();
    switch (action.kind) {
        case K::Add:
        case K::Modify: {
            const bool add = action.is(K::Add);
            // The word COLUMN is optional, here and after DROP.
            if (peek_is(K::Column)) ++pos_;
            QX_TRY(def, parse_column_def());
            if (add) at.action.node = AlterAction::AddColumn{std::move(def)};
            else at.action.node = AlterAction::ModifyColumn{std::move(def)};
            break;
        }
        case K::Drop: {
            if (peek_is(K::Column)) ++pos_;
            QX_TRY(name, expect_identifier());
            at.action.node = AlterAction::DropColumn{std::move(name)};
            break;
        }
        case K::Set: {
            // MERGE and POLICY are ordinary identifiers to the lexer, so they are compared by
            // text, without regard to case.
            for (std::string_view want : {std::string_view("MERGE"), std::string_view("POLICY")}) {
                QX_TRY(word, expect_identifier());
                if (!ascii_iequals(word, want)) return fail(Error::parse("expected SET MERGE POLICY, got " + word));
            }
            QX_TRY(policy, parse_merge_policy());
            at.action.node = AlterAction::SetMergePolicy{std::move(policy)};
            break;
        }
        default: return fail(got_error("expected ADD, DROP, MODIFY or SET MERGE POLICY, got ", action));
    }
    return Statement{std::move(at)};
}

Result<Statement> Parser::parse_drop() {
    ++pos_;  // DROP
    const Token& what = next_token();
    if (what.is(K::Table)) {
        QX_TRY(name, expect_identifier());
        return Statement{Statement::DropTable{std::move(name)}};
    }
    if (what.is(K::Index)) {
        QX_TRY(name, expect_identifier());
        return Statement{Statement::DropIndex{std::move(name)}};
    }
    return fail(got_error("expected TABLE or INDEX after DROP, got ", what));
}

// A `?` counts as a value only when the parser was created with placeholders allowed; otherwise it
// falls to the default case and gives `expected value, got Question`.
Result<Value> Parser::parse_literal() {
    if (allow_placeholders_ && peek_is(K::Question)) {
        ++pos_;
        return placeholder_value();
    }
    const Token& t = peek();
    switch (t.kind) {
        case K::Null: ++pos_; return Value::null();
        case K::True: ++pos_; return Value::boolean(true);
        case K::False: ++pos_; return Value::boolean(false);
        case K::IntegerLiteral: {
            ++pos_;
            // Catches two common slips before they turn into a vague error about a stray Minus. An
            // unquoted 2026-09-03 lexes as 2026, Minus, 9, Minus, 3, so the tokens at distances 0
            // to 3 have the date pattern. `5 - 3` matches only the first two and gets the
            // arithmetic message.
            if (peek_is(K::Minus) && peek_is(K::IntegerLiteral, 1)) {
                if (peek_is(K::Minus, 2) && peek_is(K::IntegerLiteral, 3))
                    return fail(Error::parse(fmt::format(
                        "unquoted date near {}-\u2026: dates go in single quotes, e.g. '2026-09-03'", t.int_value)));
                return fail(Error::parse(
                    fmt::format("arithmetic is not supported near {} - \u2026: write the final value", t.int_value)));
            }
            return Value::integer(t.int_value);
        }
        case K::FloatLiteral: ++pos_; return Value::real(t.float_value);
        case K::StringLiteral: return Value::text(next_token().text());
        case K::Minus: {
            ++pos_;
            // One sign is allowed: `- - 5` fails with `expected number after '-', got Minus`.
            // White space between sign and number makes no difference to the tokens.
            const Token& n = next_token();
            // Negated as unsigned: the smallest integer, lexed as itself, stays itself.
            if (n.is(K::IntegerLiteral))
                return Value::integer(static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(n.int_value)));
            if (n.is(K::FloatLiteral)) return Value::real(-n.float_value);
            return fail(got_error("expected number after '-', got ", n));
        }
        default: return fail(got_error("expected value, got ", next_token()));
    }
}

Result<DataType> Parser::parse_data_type() {
    const Token& t = next_token();
    switch (t.kind) {
        case K::Int: return DataType::of(DataType::Kind::Int);
        case K::Text: return DataType::of(DataType::Kind::Text);
        case K::Float: return DataType::of(DataType::Kind::Float);
        case K::Bool: return DataType::of(DataType::Kind::Bool);
        case K::Pk: return DataType::of(DataType::Kind::Pk);
        case K::Date: return DataType::of(DataType::Kind::Date);
        case K::DateTime: return DataType::of(DataType::Kind::DateTime);
        case K::Str: {
            // STRING without a size means 255. TEXT and its spelling VARCHAR take no size, so in a
            // CREATE TABLE `VARCHAR(20)` fails at the parenthesis with `expected RightParen, got
            // LeftParen`.
            if (!peek_is(K::LeftParen)) return DataType::str(255);
            ++pos_;
            const Token& size = next_token();
            // A negative size stops here, because its `-` is a token of its own; the number tested
            // below is therefore never below zero.
            if (!size.is(K::IntegerLiteral)) return fail(got_error("expected size, got ", size));
            // Checked on the full integer: a size such as 65536 must not wrap into range.
            if (size.int_value > 8000)
                return fail(Error::parse(fmt::format("STRING size must be 0-8000, got {}", size.int_value)));
            QX_CHECK(expect(K::RightParen));
            // Lossless, as the value is now known to be 0 to 8000. Without that test 65536 would
            // become 0.
            return DataType::str(static_cast<std::uint16_t>(size.int_value));
        }
        default: return fail(got_error("expected data type, got ", t));
    }
}

// Options may come in any order and may repeat, the last one winning: `NOT NULL NULL` ends up
// nullable. The first token that is no option ends the list and is left for the caller, normally a
// comma or a closing parenthesis.
Result<ColumnOptions> Parser::parse_column_options() {
    ColumnOptions opts;
    for (;;) {
        switch (peek().kind) {
            case K::Default: {
                ++pos_;
                // The parentheses are required, so `DEFAULT 5` fails. TODAY is tested first
                // because parse_literal does not know it.
                QX_CHECK(expect(K::LeftParen));
                if (peek_is(K::Today)) {
                    ++pos_;
                    opts.default_ = ColumnDefault::today();
                } else {
                    QX_TRY(v, parse_literal());
                    opts.default_ = ColumnDefault::literal(std::move(v));
                }
                QX_CHECK(expect(K::RightParen));
                break;
            }
            case K::Hash: ++pos_; opts.hash = true; break;
            case K::Not:
                ++pos_;
                QX_CHECK(expect(K::Null));
                opts.nullable = false;
                break;
            case K::Null: ++pos_; opts.nullable = true; break;
            default: return opts;
        }
    }
}

Result<Statement> parse(std::string_view text) {
    // The whole text is lexed before parsing starts, so a bad byte near the end is reported ahead
    // of a syntax error near the beginning. The tokens point into `text`, which must stay alive
    // until the parser returns.
    QX_TRY(tokens, tokenize(text));
    // Placeholders are off here, so a `?` in the text is refused as a value.
    Parser parser(tokens, false);
    return parser.parse_statement();
}

}  // namespace quorlix
