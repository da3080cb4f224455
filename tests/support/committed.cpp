/*
 * Rebuilds the last committed state of a page file from the file and its log. The header is taken
 * from the file's page 0, then the log is walked frame by frame into an index from page number to
 * the offset of that page's image, which grows only at commit frames. The pager built at the end
 * receives the log, that index and the offset where the last commit frame ends.
 */
#include "support/committed.h"

#include <cstring>

namespace quorlix::testing {

Result<std::unique_ptr<Pager>> open_committed(const std::string& path, std::shared_ptr<Vfs> vfs) {
    auto file = vfs->open(path);
    if (!file) return fail(file.error());
    auto len = (*file)->len();
    if (!len) return fail(len.error());
    std::optional<HeaderPage> header;
    if (*len >= PAGE_SIZE) {
        PageImage img;
        if (auto r = (*file)->read_at(0, img); !r) return fail(r.error());
        // A header with a page count of zero is left unset here, so only a committed page 0 in the
        // log can still supply one.
        if (auto h = HeaderPage::parse(img); h && h->page_count != 0) header = *h;
    }

    std::unique_ptr<VfsFile> log;
    Pager::PageIndex committed;
    std::uint64_t end = 0;
    const std::string wp = wal_path(path);
    if (vfs->exists(wp)) {
        auto opened = vfs->open_read_only(wp);
        if (!opened) return fail(opened.error());
        log = std::move(*opened);
        auto log_len = log->len();
        if (!log_len) return fail(log_len.error());
        std::uint8_t head[WAL_HEADER_SIZE];
        if (*log_len >= WAL_HEADER_SIZE) {
            if (auto r = log->read_at(0, head); !r) return fail(r.error());
            if (std::memcmp(head, "DWAL", 4) != 0) return fail(Error::storage("invalid WAL header"));
            Pager::PageIndex since_commit;
            // A partial frame at the tail fails the bound and is not read.
            for (std::uint64_t s = WAL_HEADER_SIZE; s + WAL_FRAME_SIZE <= *log_len; s += WAL_FRAME_SIZE) {
                std::uint8_t fh[WAL_FRAME_HEADER_SIZE];
                PageImage img;
                if (auto r = log->read_at(s, fh); !r) return fail(r.error());
                if (auto r = log->read_at(s + WAL_FRAME_HEADER_SIZE, img); !r) return fail(r.error());
                std::uint64_t n = 0;
                for (int i = 7; i >= 0; --i) n = (n << 8) | fh[i];
                auto digest = wal_frame_digest(n, fh[8], img);
                if (!digest) return fail(digest.error());
                // A bad digest ends the walk, and whatever since_commit holds is dropped; it is an
                // error only when no commit came before it.
                if (std::memcmp(digest->data(), fh + 9, 32) != 0) {
                    if (committed.empty()) return fail(Error::storage("WAL checksum mismatch before any recoverable commit"));
                    break;
                }
                since_commit[n] = s + WAL_FRAME_HEADER_SIZE;
                if (fh[8] & 1) {
                    for (auto& [p, off] : since_commit) committed[p] = off;
                    since_commit.clear();
                    end = s + WAL_FRAME_SIZE;
                }
            }
        }
        if (committed.empty()) log.reset();
    }

    // A committed page 0 in the log supersedes the file's copy, so its header wins.
    if (auto it = committed.find(0); it != committed.end()) {
        auto img = read_wal_page(*log, it->second);
        if (!img) return fail(img.error());
        if (auto h = HeaderPage::parse(*img)) header = *h;
    }
    if (!header) return fail(Error::storage("not a DVKP page file"));
    auto pager = std::make_unique<Pager>(vfs, path, std::move(*file), *header, header->version >= 2);
    if (log) pager->adopt_wal(std::move(log), std::move(committed), end);
    return pager;
}

}  // namespace quorlix::testing
