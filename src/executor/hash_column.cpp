#include "executor/hash_column.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <argon2.h>
#include <openssl/evp.h>

namespace quorlix {

namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kTagBytes = 32;
constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Standard Base64 without the trailing '=' padding, as PHC strings write it.
void append_b64(std::string& out, const unsigned char* bytes, std::size_t n) {
    std::array<unsigned char, 4 * ((kTagBytes + 2) / 3) + 1> buf{};
    const int written = EVP_EncodeBlock(buf.data(), bytes, static_cast<int>(n));
    std::size_t len = written > 0 ? static_cast<std::size_t>(written) : 0;
    while (len > 0 && buf[len - 1] == '=') --len;
    out.append(reinterpret_cast<const char*>(buf.data()), len);
}

bool is_hex_digit(char c) noexcept {
    return ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The HASH column a comparison's left side names, if any.
const Column* find_scope_column(const ScopeList& scopes, const ColumnRef& ref) {
    for (const TableScope& s : scopes) {
        if (ref.table && !(s.name == *ref.table || (s.alias && *s.alias == *ref.table))) continue;
        for (const Column& c : s.columns)
            if (c.name == ref.column) return &c;
    }
    return nullptr;
}

}  // namespace

std::string hash_column_value(std::string_view text, std::string_view salt) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    if (EVP_Digest(salt.data(), salt.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1)
        std::abort();  // SHA-256 of a memory buffer fails only when the library is broken

    std::array<unsigned char, kTagBytes> tag{};
    const int rc = argon2_hash(kPasses, kMemoryKiB, kLanes, text.data(), text.size(), digest.data(), kSaltBytes,
                               tag.data(), tag.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    // The parameters are fixed and valid for any input: only a failed allocation of the
    // working area lands here, which the engine treats like any other allocation failure.
    if (rc != ARGON2_OK) std::abort();

    std::string out;
    out.reserve(kPrefix.size() + 22 + 1 + 43);
    out.append(kPrefix);
    append_b64(out, digest.data(), kSaltBytes);
    out.push_back('$');
    append_b64(out, tag.data(), tag.size());
    return out;
}

bool looks_like_stored_hash(std::string_view literal) noexcept {
    if (literal.size() >= 10 && literal.starts_with("$argon2id$")) return true;
    if (literal.size() != 64) return false;
    for (char c : literal)
        if (!is_hex_digit(c)) return false;
    return true;
}

void rewrite_hashed_literals(Expr& where, const ScopeList& scopes) {
    if (scopes.empty()) return;
    // Conditions can be long AND/OR chains: an explicit stack, left operands first.
    std::vector<Expr*> stack{&where};
    while (!stack.empty()) {
        Expr* e = stack.back();
        stack.pop_back();
        if (e == nullptr) continue;
        if (auto* a = std::get_if<Expr::And>(&e->node)) {
            stack.push_back(a->right.get());
            stack.push_back(a->left.get());
        } else if (auto* o = std::get_if<Expr::Or>(&e->node)) {
            stack.push_back(o->right.get());
            stack.push_back(o->left.get());
        } else if (auto* n = std::get_if<Expr::Not>(&e->node)) {
            stack.push_back(n->inner.get());
        } else if (auto* c = std::get_if<Expr::Compare>(&e->node)) {
            auto* lit = std::get_if<Operand::Literal>(&c->right.node);
            if (lit == nullptr || lit->value.kind() != Value::Kind::Text) continue;
            const Column* col = find_scope_column(scopes, c->left);
            if (col == nullptr || !col->salt) continue;
            if (looks_like_stored_hash(lit->value.as_text())) continue;
            lit->value = Value::text(hash_column_value(lit->value.as_text(), *col->salt));
        }
    }
}

}  // namespace quorlix
