// The engine's recent log kept in memory (at most 24 hours and 400,000
// lines) so that a remote "upload_logs" command can send an extract of it.
// Lines arrive from any logging thread; deduplication, pruning and extracts
// happen on the one thread that owns the keeper.
#pragma once

#include <json/value.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/ftpupload.h"

class LogKeeper {
public:
    static constexpr int64_t kMaxAge = 86400000000LL;  // microseconds
    static constexpr size_t kMaxLines = 400000;
    static constexpr size_t kPrefixLength = 28;       // "YYYY-MM-DD HH:MM:SS.uuuuuu: "

    // `clock` gives the wall clock in microseconds (the engine's corrected clock by default).
    explicit LogKeeper(std::function<int64_t()> clock = {});

    // Any thread: queues one line with its date prefix. Lines holding a
    // signature, token, password or key are dropped here, never stored.
    void Push(char const* text);
    // Owner thread: moves queued lines into the list, folding repeats into
    // "Last message repeated %d times".
    void AddMsg();
    // Owner thread: drops lines older than 24 hours and beyond 400,000.
    void Clean();
    size_t Count() const { return lines_.size(); }

    // Writes the kept lines whose time lies in [start, end] (-1: open) into
    // a new file of a private folder; returns its path, "" on failure.
    std::string WriteExtract(int64_t start, int64_t end) const;
    // Writes the extract and sends it under `name` (one plain path component)
    // to an FTP folder (TLS first when the server offers it); the real result.
    // `abort`, asked while the upload runs, ends it as a failed one when it turns true.
    bool Upload(std::string const& name, int64_t start, int64_t end, quarlo::FtpFolder const& folder,
                std::function<bool()> const& abort = {}) const;
    // Writes the extract and sends it under `name` (one plain path component) to the storage described by
    // `storage_info` (prefix "push"); the real result of the upload. `abort`, asked while the upload runs,
    // ends it as a failed one when it turns true.
    bool UploadS3(Json::Value storage_info, std::string const& name, int64_t start, int64_t end,
                  std::function<bool()> const& abort = {}) const;
    // Writes the extract as folder/vusk_id/name (vusk_id and name one plain
    // path component each), opening every folder on the way and the file
    // without following a symbolic link; missing folders are made (0700),
    // the file is 0600. False, with nothing written, when any of that fails.
    bool UploadLocal(std::string const& folder, std::string const& vusk_id, std::string const& name, int64_t start,
                     int64_t end) const;

    // "%Y-%m-%d %H:%M:%S.%06d: text\n" (local time), cut to 1022 characters.
    static std::string AddDateToLine(char const* text, int64_t now);
    // True for text that must never be stored.
    static bool HoldsSecret(char const* text);

private:
    // Writes the extract to a private file, hands its path to send, removes it.
    bool SendExtract(std::string const& name, int64_t start, int64_t end,
                     std::function<bool(std::string const&)> const& send) const;
    struct Line {
        std::string text;
        int64_t time;
    };
    std::function<int64_t()> clock_;
    std::mutex incoming_mutex_;
    std::vector<Line> incoming_;
    std::deque<Line> lines_;
    int repeats_ = 0;
};
