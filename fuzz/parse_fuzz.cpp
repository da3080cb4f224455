// Arbitrary bytes as SQL text through parse and prepare. Failures must be Parse errors with
// valid UTF-8 messages; without `?` tokens both entry points must agree; accepted trees
// must survive a deep copy.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/lexer.h"
#include "parser/parser.h"
#include "parser/prepared.h"

using namespace quorlix;

namespace {

void check_error(const Error& e) {
    if (e.kind != Error::Kind::Parse) std::abort();
    if (e.message.empty() || utf8_error(e.message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto tokens = tokenize(text);
    if (tokens && (tokens->empty() || !tokens->back().is(TokenKind::Eof))) std::abort();

    auto st = parse(text);
    if (!st) {
        check_error(st.error());
    } else {
        Statement copy = *st;
        if (copy.kind() != st->kind()) std::abort();
    }

    auto p = prepare(text);
    if (!p) {
        check_error(p.error());
        return 0;
    }
    if (!tokens) std::abort();  // prepare cannot accept what the lexer refuses
    const auto questions = static_cast<std::uint64_t>(
        std::count_if(tokens->begin(), tokens->end(), [](const Token& t) { return t.is(TokenKind::Question); }));
    if (questions == 0) {
        // Nothing to bind: prepare must agree with parse.
        if (!st || p->param_count != 0) std::abort();
    }
    if (const auto* g = std::get_if<PreparedStatement::General>(&p->plan)) {
        if (p->param_count != questions) std::abort();
        Statement copy = g->statement;
        (void)copy;
    } else if (p->param_count == 0 || p->param_count != questions) {
        std::abort();
    }
    return 0;
}
