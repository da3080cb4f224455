/*
 * Selects the logged ops whose row key is in the skipped set and writes them to a second log
 * beside the first. The selection passes op pointers to the writer, so the source vector must stay
 * alive and unmoved until the write returns. Directory, file name and log identity all derive from
 * the shadow path through one split, and writing stops at the first error.
 */
#include "shadow/carry_over.h"

#include <unistd.h>

#include <variant>

namespace quorlix {

namespace {

// Both views point into the path that was split and must not outlive it.
struct PathParts {
    std::string_view dir;   // everything before the file name, its separator included
    std::string_view name;  // empty when the path ends in no plain file name
};

PathParts split_path(std::string_view path) {
    // Trailing slashes are dropped, but a lone "/" stays: "a/b//" gives "a/" and "b", while "/"
    // has no name.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::string_view trimmed = path.substr(0, end);
    const std::size_t slash = trimmed.rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = trimmed.substr(start);
    if (name.empty() || name == "." || name == "..") return {trimmed, {}};
    return {trimmed.substr(0, start), name};
}

}  // namespace

std::vector<const ShadowOp*> skipped_ops(const std::vector<ShadowOp>& ops,
                                         const std::map<std::string, std::optional<std::size_t>>& pk_columns,
                                         const std::set<RowKey>& skipped) {
    std::vector<const ShadowOp*> out;
    if (skipped.empty()) return out;
    for (const ShadowOp& op : ops) {
        auto pk = pk_columns.find(op.table());
        if (pk == pk_columns.end() || !pk->second) continue;
        std::string text;
        // An insert carries no separate key, so its text comes from the row; a row too short to
        // hold one is passed over instead of being indexed past its end.
        if (const auto* ins = std::get_if<ShadowOp::Insert>(&op.op)) {
            if (*pk->second >= ins->row.size()) continue;
            text = ins->row[*pk->second].display();
        } else if (const auto* upd = std::get_if<ShadowOp::Update>(&op.op)) {
            text = upd->pk.display();
        } else {
            text = std::get<ShadowOp::Delete>(op.op).pk.display();
        }
        if (skipped.contains(RowKey{op.table(), std::move(text)})) out.push_back(&op);
    }
    return out;
}

std::string carry_over_stem(std::string_view shadow_path) {
    const std::string_view name = split_path(shadow_path).name;
    if (name.empty()) return "shadow";
    const std::size_t dot = name.rfind('.');
    return utf8_lossy(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

std::string carry_over_path(std::string_view shadow_path) {
    const PathParts parts = split_path(shadow_path);
    std::string out(parts.dir);
    // Without a plain file name the whole path serves as the directory: ".." gives
    // "../shadow.dvkc", and an empty path gives "shadow.dvkc".
    if (parts.name.empty() && !out.empty() && out.back() != '/') out += '/';
    out += carry_over_stem(shadow_path);
    out += ".dvkc";
    return out;
}

Result<std::string> write_carry_over_file(std::string_view shadow_path, const std::vector<const ShadowOp*>& ops,
                                          const FingerprintMap& fingerprints) {
    std::string path = carry_over_path(shadow_path);
    // A file left by an earlier merge of the same branch is replaced; when it cannot be removed
    // the exclusive create below reports why.
    (void)::unlink(path.c_str());
    auto writer = create_shadow_file(path, carry_over_stem(shadow_path), fingerprints);
    if (!writer) return fail(std::move(writer.error()));
    for (const ShadowOp* op : ops) {
        if (auto r = writer->append_op(*op); !r) return fail(std::move(r.error()));
    }
    // Syncing comes last, so a returned path means every frame was appended and synced.
    if (auto r = writer->sync(); !r) return fail(std::move(r.error()));
    return path;
}

}  // namespace quorlix
