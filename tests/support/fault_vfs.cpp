/*
 * Wraps an inner file layer and makes chosen calls fail or kill the process. Path operations and
 * the files opened here share one State: a call that can fail first goes to State::hit, which
 * numbers it within its kind and compares that number with the armed one. If an arm fires, the
 * call returns an error without reaching the inner layer, except that a cut write first stores its
 * leading bytes. Arming turns a count from now into an absolute call number.
 */
#include "support/fault_vfs.h"

#include <signal.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace quorlix::testing {

namespace {
// Sizes the per-kind arrays, which works only while Count_ stays the last enumerator.
constexpr int OPS = static_cast<int>(FaultVfs::Op::Count_);
}

struct FaultVfs::State {
    struct Arm {
        std::uint64_t at = 0;  // absolute call number that fails; 0 = disarmed
        bool persistent = false;
        int err = EIO;
        std::size_t keep = SIZE_MAX;  // writes only: bytes stored before failing
    };
    std::uint64_t counts[OPS] = {};
    Arm arms[OPS];

    // Counts the call; returns the arm that fires for it, if any.
    // Counts down to a requested kill.
    void tick() {
        // Zero means no kill is pending; with 1 the very next tick raises the signal, before the
        // inner call.
        if (kill_left != 0 && --kill_left == 0) ::raise(SIGKILL);
    }
    std::uint64_t kill_left = 0;

    const Arm* hit(Op op) {
        tick();
        int i = static_cast<int>(op);
        std::uint64_t n = ++counts[i];
        Arm& a = arms[i];
        // With 5 calls counted and nth 2, at is 7: call 6 passes here and call 7 fires.
        if (a.at == 0 || n < a.at) return nullptr;
        if (!a.persistent && n != a.at) return nullptr;
        // Callers read this copy, since the slot itself may be disarmed on the next line; the next
        // arm to fire, of any kind, overwrites it.
        fired = a;
        if (!a.persistent) a.at = 0;
        return &fired;
    }
    Arm fired;
};

namespace {

Error os_fail(const char* what, int err) {
    return Error::storage(fmt::format("{} failed: {}", what, os_error_text(err)));
}

class FaultFile final : public VfsFile {
public:
    FaultFile(std::unique_ptr<VfsFile> inner, std::shared_ptr<FaultVfs::State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

    std::string debug() const override { return "FaultFile(" + inner_->debug() + ")"; }

    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (auto a = state_->hit(FaultVfs::Op::Read)) return fail(os_fail("read", a->err));
        return inner_->read_at(offset, buf);
    }

    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        // One part handed to the gathering write, so a plain write is counted once and torn by the
        // same code.
        const std::span<const std::uint8_t> parts[] = {bytes};
        return write_gather_at(offset, parts);
    }

    Result<void> write_gather_at(std::uint64_t offset,
                                 std::span<const std::span<const std::uint8_t>> parts) override {
        auto a = state_->hit(FaultVfs::Op::Write);
        if (!a) return inner_->write_gather_at(offset, parts);
        // Store the leading bytes the arm lets through, then fail like a torn write.
        std::size_t keep = a->keep;
        for (const auto& p : parts) {
            // SIZE_MAX marks a plain failure, which stores nothing. With keep 100 and parts of 60
            // and 80 bytes, 60 then 40 are stored; these inner writes bypass the counter.
            if (keep == 0 || keep == SIZE_MAX) break;
            std::size_t n = std::min(keep, p.size());
            if (auto r = inner_->write_at(offset, p.first(n)); !r) return r;
            offset += n;
            keep -= n;
        }
        return fail(os_fail("write", a->err));
    }

    Result<void> truncate(std::uint64_t len) override {
        if (auto a = state_->hit(FaultVfs::Op::Truncate)) return fail(os_fail("truncate", a->err));
        return inner_->truncate(len);
    }

    Result<std::uint64_t> len() override { return inner_->len(); }
    bool unlinked() override { return inner_->unlinked(); }

    Result<void> sync(bool single_attempt) override {
        if (auto a = state_->hit(FaultVfs::Op::Sync)) return fail(os_fail("fsync", a->err));
        return inner_->sync(single_attempt);
    }

private:
    std::unique_ptr<VfsFile> inner_;
    std::shared_ptr<FaultVfs::State> state_;
};

}  // namespace

FaultVfs::FaultVfs(std::shared_ptr<Vfs> inner) : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

void FaultVfs::fail(Op op, std::uint64_t nth, bool persistent, int err) {
    int i = static_cast<int>(op);
    // Replaces any earlier arm of this kind, a cut write included.
    state_->arms[i] = State::Arm{state_->counts[i] + nth, persistent, err, SIZE_MAX};
}

void FaultVfs::cut_write(std::uint64_t nth, std::size_t keep, int err) {
    int i = static_cast<int>(Op::Write);
    state_->arms[i] = State::Arm{state_->counts[i] + nth, false, err, keep};
}

void FaultVfs::kill_at(std::uint64_t nth) { state_->kill_left = nth; }

void FaultVfs::remove(const std::string& path) {
    // A removal has no Op and returns no status, so no arm can fail it, but it still moves the
    // kill countdown.
    state_->tick();
    inner_->remove(path);
}

void FaultVfs::sync_dir(const std::string& path) {
    state_->tick();
    inner_->sync_dir(path);
}

void FaultVfs::clear() {
    for (auto& a : state_->arms) a = State::Arm{};
}

bool FaultVfs::armed(Op op) const {
    int i = static_cast<int>(op);
    // The count reaches at on the call that fires, so a persistent arm also reads as fired after
    // its first failure.
    return state_->arms[i].at != 0 && state_->counts[i] < state_->arms[i].at;
}

std::uint64_t FaultVfs::count(Op op) const { return state_->counts[static_cast<int>(op)]; }

Result<std::unique_ptr<VfsFile>> FaultVfs::wrap(Result<std::unique_ptr<VfsFile>> file) {
    // Qualified because the member fail hides the free function of that name.
    if (!file) return quorlix::fail(file.error());
    return std::make_unique<FaultFile>(std::move(*file), state_);
}

// The four ways to open share Op::Open and its count. The arm is checked before the inner call, so
// a failed create or truncating open leaves the path untouched.
#define QUORLIX_FAULT_OPEN(method, verb)                                                                  \
    Result<std::unique_ptr<VfsFile>> FaultVfs::method(const std::string& path) {                         \
        if (auto a = state_->hit(Op::Open))                                                               \
            return quorlix::fail(                                                                         \
                Error::storage(fmt::format("{} failed for '{}': {}", verb, path, os_error_text(a->err)))); \
        return wrap(inner_->method(path));                                                                \
    }

QUORLIX_FAULT_OPEN(open, "open")
QUORLIX_FAULT_OPEN(create_new, "create")
QUORLIX_FAULT_OPEN(create_truncate, "create")
QUORLIX_FAULT_OPEN(open_read_only, "open")

#undef QUORLIX_FAULT_OPEN

Result<void> FaultVfs::rename(const std::string& from, const std::string& to) {
    if (auto a = state_->hit(Op::Rename)) return quorlix::fail(Error::storage(os_error_text(a->err)));
    return inner_->rename(from, to);
}

Result<void> FaultVfs::link(const std::string& from, const std::string& to) {
    if (auto a = state_->hit(Op::Link)) return quorlix::fail(Error::storage(os_error_text(a->err)));
    return inner_->link(from, to);
}

}  // namespace quorlix::testing
