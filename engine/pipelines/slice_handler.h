// The end of the Dolby-add chain: every finished slice is turned into its two
// E-AC-3 renditions (six-channel and two-channel) by a small graph of its
// own, each rendition is encrypted with the job's content key and uploaded
// to the job's storage target.
#pragma once

#include <json/value.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/graph.h"

class APMemoryWriter;
class Storage;
struct TranscodeCommand;

// Reads one written slice container and fills the command's primary Dolby
// slots: the two-channel rendition (dolby6) and the six-channel one (dolby).
class EAC3WriterGraph : public Graph {
public:
    // Neither is owned; both must outlive the graph.
    EAC3WriterGraph(APMemoryWriter* slice, TranscodeCommand* command);
    ~EAC3WriterGraph() override;
    // Raises Error for a slice container the reader refuses.
    void BuildGraph() override;

private:
    APMemoryWriter* slice_;
    TranscodeCommand* command_;
    unsigned char* data_ = nullptr;  // the copy the reader reads, freed last
};

// "SliceHandler". Settings: "keypack" (hex text, 32 digits per key),
// "alt_storages" and the storage keys under the prefix "push" (with
// "vuskID"). Objects: "A%08X.ac3" (six-channel) and "S_A%08X.ac3"
// (two-channel), AES-128-CBC under the first key and an IV of 8 zero bytes
// then the slice number big-endian.
class SliceHandler : public QuarloComponent {
public:
    using Key = std::array<unsigned char, 16>;

    explicit SliceHandler(Json::Value const& settings);
    ~SliceHandler() override;

    // Raises Error when the keypack gave no key (none, too short, an odd
    // number of digits or a character that is not a hex digit).
    void Init() override;
    // One slice message of the slice writer; nothing is passed on. Raises
    // Error when a rendition cannot be made or uploaded.
    void Consume(GraphMessage* m) override;
    // The upload is complete: progress 100.
    void Flush() override;
    // "upload_progress": percent, 100 / slice count per uploaded slice.
    bool QueryDouble(char const* key, double& out) override;

    // Uploads len bytes under name (6 attempts, time-outs 120000 ms more
    // each time, alternate sites between them). False when no storage can
    // be made; true without uploading once the graph holds an error; raises
    // Error "Unknown upload error" after the last attempt. data stays the
    // caller's.
    virtual bool UploadData(unsigned char* data, unsigned int len, char* name);

    // Reads the keypack into keys; the number of keys.
    size_t UnpackKeys();
    // a then b, each 64-bit big-endian.
    static Key MakeIV(uint64_t a, uint64_t b);
    // The next site: main storage, then each of "alt_storages", round.
    void TryAlternateStorage(Storage* storage);
    // Encrypts a copy of length bytes under the first key and iv (PKCS#7
    // padding: 1 to 16 bytes more) and uploads it under name; the result of
    // UploadData. Raises Error without a key.
    bool UploadRendition(uint8_t const* bytes, int32_t length, Key const& iv, char* name);

    std::vector<Key> keys;
    // The upload target, made on the first upload; owned. Tests may put
    // one of their own here before the first upload.
    std::unique_ptr<Storage> storage;
    std::mutex storageLock;
    std::atomic<long long> sliceCount{0};
    std::atomic<double> uploadProgress{0};

    // The prescribed pause between attempts; tests shorten it.
    int retryPauseMs = 500;
    static constexpr int kUploadAttempts = 6;
    static constexpr int kUploadTimeoutStepMs = 120000;

private:
    bool graph_failed() const;

    Json::Value settings_;
    std::string keypackProblem_;  // why the keypack gave no key
};
