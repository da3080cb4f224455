#include "shadow/commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "shadow/carry_over.h"
#include "storage/pager.h"
#include "shadow/change_set.h"
#include "shadow/fingerprint.h"
#include "shadow/merge_apply.h"
#include "shadow/unique_check.h"

namespace quorlix {

namespace {

// What both the commit and the dry run compute from the log and the base.
struct MergeInputs {
    ShadowFile file;            // its frames moved into `ops`
    std::vector<ShadowOp> ops;  // committed, file order
};

Result<MergeInputs> read_committed(const ShadowFileWriter& writer) {
    auto file = read_shadow_file(writer.path());
    if (!file) return fail(std::move(file.error()));
    auto ops = committed_ops(std::move(file->frames));
    if (!ops) return fail(std::move(ops.error()));
    return MergeInputs{std::move(*file), std::move(*ops)};
}

struct Classified {
    ChangeSet set;
    MergePlan plan;
};

// The ops give up their rows to the change set wherever no row of theirs can be skipped: only
// a skipped row's ops are needed again, for the carry-over file.
Result<Classified> classify(Database& base, MergeInputs& in, const ShadowSession& session) {
    // The base is dropped when the commit returns, and the change set finds the changed rows
    // without a primary-key index: building one for every loaded table would be wasted.
    base.without_pk_indexes = true;
    if (auto r = base.load_all_tables(); !r) return fail(std::move(r.error()));
    if (auto r = check_schema_divergence(base.tables, in.file.fingerprints, in.ops); !r) {
        return fail(std::move(r.error()));
    }
    const TakeRows never_skipped = [&](const std::string& table) {
        return merge_policy_for(base, table, session.table_policies, session.default_policy) != MergePolicy::Manual;
    };
    auto set = build_change_set(base, in.ops, never_skipped);
    if (!set) return fail(std::move(set.error()));
    MergePlan plan = classify_conflicts_moving(base, *set, session.table_policies, session.default_policy);
    return Classified{std::move(*set), std::move(plan)};
}

// The base's page log as it was before the merge wrote anything: a failed save may already have
// appended whole frames, commit frame included, which the next open would recover.
struct LogMark {
    std::shared_ptr<Vfs> vfs;
    std::string path;
    std::optional<std::uint64_t> len;  // absent: there was no log
};

std::optional<LogMark> mark_log(Database& base) {
    if (!base.storage || !base.storage->pager) return std::nullopt;
    const Pager& pager = *base.storage->pager;
    LogMark mark{pager.vfs(), wal_path(pager.path()), std::nullopt};
    if (mark.vfs->exists(mark.path)) {
        auto file = mark.vfs->open_read_only(mark.path);
        if (!file) return std::nullopt;
        auto len = (*file)->len();
        if (!len) return std::nullopt;
        mark.len = *len;
    }
    return mark;
}

// Drops the base without letting its close commit or checkpoint the page cache, then cuts its
// log back to the mark: what a failed apply or save left behind never reaches the base.
void close_without_commit(Database base, const std::optional<LogMark>& mark) {
    if (base.storage && base.storage->pager) base.storage->pager->set_checkpoint_on_drop(false);
    { Database closing = std::move(base); }
    if (!mark) return;
    if (!mark->len) {
        if (mark->vfs->exists(mark->path)) mark->vfs->remove(mark->path);
        return;
    }
    auto file = mark->vfs->open(mark->path);
    if (!file) return;
    auto len = (*file)->len();
    if (len && *len > *mark->len && (*file)->truncate(*mark->len)) (void)(*file)->sync(false);
}

// Length of a log's header, read from the file: the offset of its first frame.
std::optional<std::uint64_t> header_length(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head;
    char buf[4096];
    auto need = [&](std::size_t n) {
        while (head.size() < n) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            head.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    };
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint64_t>(static_cast<std::uint8_t>(head[at])) |
               static_cast<std::uint64_t>(static_cast<std::uint8_t>(head[at + 1])) << 8;
    };
    std::optional<std::uint64_t> len;
    if (need(8)) {
        const std::uint64_t version = u16(4);
        std::uint64_t pos = 8 + u16(6);
        bool ok = true;
        if (version >= 3) {
            ok = need(pos + 2);
            if (ok) {
                const std::uint64_t count = u16(pos);
                pos += 2;
                for (std::uint64_t i = 0; ok && i < count; ++i) {
                    ok = need(pos + 2);
                    if (ok) pos += 2 + u16(pos) + 8;
                }
            }
        }
        if (ok) len = pos;
    }
    ::close(fd);
    return len;
}

// A merged log must not be merged again: when it cannot be removed, it is cut back to its
// header through the writer that still holds it open.
void discard_log(ShadowFileWriter& writer) {
    if (::unlink(writer.path().c_str()) == 0 || errno == ENOENT) return;
    if (auto len = header_length(writer.path())) {
        int rc;
        do {
            rc = ::ftruncate(writer.fd(), static_cast<off_t>(*len));
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) (void)::fsync(writer.fd());
    }
}

void reset_after_commit(ShadowSession& session) {
    session.snapshot_stale = true;
    if (!session.branch) session.session_id = new_session_id();
    session.writer.reset();
    session.pending = 0;
}

// `log_mark` is set once the merge is about to write.
Result<std::uint64_t> merge(ShadowSession& session, Database& base, MergeInputs& in,
                            std::optional<LogMark>& log_mark) {
    auto classified = classify(base, in, session);
    if (!classified) return fail(std::move(classified.error()));
    const ChangeSet& set = classified->set;
    const MergePlan& plan = classified->plan;

    const auto aborted = aborted_conflicts(plan.conflicts);
    if (!aborted.empty()) {
        std::string lines;
        for (std::size_t i = 0; i < aborted.size(); ++i) {
            if (i > 0) lines += "; ";
            lines += format_conflict(*aborted[i]);
        }
        return fail(Error::execution(
            fmt::format("merge conflict: {} row(s) diverged from base — {}", aborted.size(), lines)));
    }
    if (auto r = check_unique_indexes(base.mem_indexes, plan.accepted, set.base_keys); !r) {
        return fail(std::move(r.error()));
    }

    // Written before the base is touched: a failure here must not fail a merge already saved.
    const auto carried = skipped_ops(in.ops, set.pk_columns, plan.skipped);
    std::optional<std::string> carry_path;
    if (!carried.empty()) {
        auto path = write_carry_over_file(session.writer->path(), carried, in.file.fingerprints);
        if (!path) return fail(std::move(path.error()));
        carry_path = std::move(*path);
    }
    auto undo_carry = [&] {
        if (carry_path) (void)::unlink(carry_path->c_str());
    };

    log_mark = mark_log(base);
    TableBackup backup = backup_touched_tables(base, set.tables);
    if (auto r = apply_changes_to_base(base, plan.accepted, set.keyless_inserts, set.base_keys); !r) {
        restore_touched_tables(base, std::move(backup));
        undo_carry();
        return fail(std::move(r.error()));
    }
    if (auto r = base.save(); !r) {
        undo_carry();
        return fail(std::move(r.error()));
    }
    return in.ops.size() - carried.size();
}

}  // namespace

Result<std::uint64_t> commit_shadow_session(ShadowSession& session, const BaseOpener& open_base) {
    if (!session.writer) {
        session.snapshot_stale = true;
        return 0;
    }
    if (session.unsealed > 0) {
        return fail(Error::execution(fmt::format(
            "branch has {} unsealed op(s) — seal them (commit -m) before merging", session.unsealed)));
    }
    if (auto r = session.writer->sync(); !r) return fail(std::move(r.error()));
    auto base = open_base(session.db_path);
    if (!base) return fail(std::move(base.error()));
    auto in = read_committed(*session.writer);
    if (!in) return fail(std::move(in.error()));

    std::uint64_t merged = 0;
    if (!in->ops.empty()) {
        std::optional<LogMark> log_mark;
        auto r = merge(session, *base, *in, log_mark);
        if (!r) {
            // Whatever the failure, the base's files stay as they were when it was opened.
            close_without_commit(std::move(*base), log_mark);
            return fail(std::move(r.error()));
        }
        merged = *r;
    }
    discard_log(*session.writer);
    { Database closing = std::move(*base); }
    reset_after_commit(session);
    return merged;
}

Result<std::vector<Conflict>> shadow_conflicts(ShadowSession& session, const BaseOpener& open_base) {
    if (!session.writer) return std::vector<Conflict>{};
    if (auto r = session.writer->sync(); !r) return fail(std::move(r.error()));
    auto base = open_base(session.db_path);
    if (!base) return fail(std::move(base.error()));
    auto in = read_committed(*session.writer);
    if (!in) return fail(std::move(in.error()));
    if (in->ops.empty()) return std::vector<Conflict>{};
    auto classified = classify(*base, *in, session);
    if (!classified) return fail(std::move(classified.error()));
    // The base closes unsaved: the row-id renumbering of the change set stays in memory.
    return std::move(classified->plan.conflicts);
}

}  // namespace quorlix
