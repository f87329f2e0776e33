/*
 * Makes two E-AC-3 renditions of each slice message, encrypts them and uploads them. Consume
 * drives the path: a short-lived EAC3WriterGraph fills a temporary command, UploadRendition
 * encrypts a copy of each rendition, and UploadData sends it, with retries and changes of site.
 * Keys are unpacked in the constructor, but a bad keypack is reported only by Init or by an
 * upload. The storage target is made on first use under storageLock and kept for later uploads,
 * together with the index of the site in use.
 */
#include "pipelines/slice_handler.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "delivery/encrypt.h"
#include "media/aplofile.h"
#include "mp4/dolby_writer.h"
#include "net/storage.h"
#include "slicing/ssreader.h"

namespace {

// Frees a QuarloMalloc block when it goes.
struct SliceHandlerBlock {
    unsigned char* p = nullptr;
    ~SliceHandlerBlock() { QuarloFree(p); }
};

// Releases the per-slice command's buffers when it goes.
struct SliceHandlerCommand {
    TranscodeCommand c;
    // Starting from all zeros lets Consume tell an unfilled rendition slot by its null pointer or
    // zero length.
    SliceHandlerCommand() { std::memset(&c, 0, sizeof c); }
    ~SliceHandlerCommand() { cleanup(c); }
};

// Releases the handler's reference to the message when it goes.
struct SliceHandlerMessage {
    GraphMessage* m;
    ~SliceHandlerMessage() { m->Decref(); }
};

}  // namespace

// ---- EAC3WriterGraph ------------------------------------------------------------

EAC3WriterGraph::EAC3WriterGraph(APMemoryWriter* slice, TranscodeCommand* command)
    : Graph("Graph"), slice_(slice), command_(command) {}

EAC3WriterGraph::~EAC3WriterGraph() {
    // The reader reads data_ while the graph runs.
    if (!Wait(-1)) Abort();
    QuarloFree(data_);
}

void EAC3WriterGraph::BuildGraph() {
    if (slice_ == nullptr || command_ == nullptr) QZ_FAIL("EAC3WriterGraph needs a slice and a command");
    // The copy is taken once and belongs to this graph; a repeated build reads the same one.
    if (data_ == nullptr) data_ = slice_->AllData();
    AddComponent(new SSReader(tracks_, data_, slice_->totalBytes, "Demux"), 1);
    // The two writers differ only in their flag, one for each rendition, and both fill the same
    // command.
    AddComponent(new DolbyWriter(command_, true, -1, "DolbyWriter"), 100);
    AddComponent(new DolbyWriter(command_, false, -1, "DolbyWriter"), 100);
}

// ---- SliceHandler ---------------------------------------------------------------

SliceHandler::SliceHandler(Json::Value const& settings) : QuarloComponent("SliceHandler"), settings_(settings) {
    // Json::Value raises when an array or a plain value is looked up by name, so anything but an
    // object is replaced before UnpackKeys and the upload code use it.
    if (!settings_.isObject()) settings_ = Json::Value(Json::objectValue);
    UnpackKeys();
}

SliceHandler::~SliceHandler() {
    std::lock_guard<std::mutex> hold(storageLock);
    storage.reset();
}

// Leaves either at least one key or a reason in keypackProblem_, and raises nothing for a bad
// keypack. Two digits make a byte and 16 bytes a key: 70 digits give 35 bytes, hence two keys with
// 3 bytes left over, while 30 digits give 15 bytes and no key.
size_t SliceHandler::UnpackKeys() {
    keys.clear();
    keypackProblem_.clear();
    Json::Value const& v = settings_["keypack"];
    std::string const keypack = v.isString() ? v.asString() : "";
    if (keypack.empty()) {
        keypackProblem_ = "no keypack";
    } else if (keypack.size() % 2 != 0) {
        keypackProblem_ = "a keypack of an odd number of digits";
    } else {
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i < keypack.size(); i += 2) {
            auto const hi = static_cast<unsigned char>(keypack[i]);
            auto const lo = static_cast<unsigned char>(keypack[i + 1]);
            if (std::isxdigit(hi) == 0 || std::isxdigit(lo) == 0) {
                keypackProblem_ = "a keypack with a character that is not a hexadecimal digit";
                // One bad digit rejects the whole keypack, including complete keys before it.
                bytes.clear();
                break;
            }
            bytes.push_back(static_cast<unsigned char>(quarlo::unhex(static_cast<char>(hi)) << 4 |
                                                       quarlo::unhex(static_cast<char>(lo))));
        }
        // An incomplete last key is dropped.
        for (size_t at = 0; keypackProblem_.empty() && at + 16 <= bytes.size(); at += 16) {
            Key k;
            std::memcpy(k.data(), bytes.data() + at, 16);
            keys.push_back(k);
        }
        if (keypackProblem_.empty() && keys.empty()) keypackProblem_ = "a keypack shorter than one key";
    }
    log("[M3u8Demux] Unpacked %lu Keys\n", static_cast<unsigned long>(keys.size()));
    return keys.size();
}

void SliceHandler::Init() {
    QuarloComponent::Init();
    if (keys.empty()) QZ_FAIL("SliceHandler has no content key: %s", keypackProblem_.c_str());
}

SliceHandler::Key SliceHandler::MakeIV(uint64_t a, uint64_t b) {
    Key iv;
    // Shifting takes the highest byte first whatever the host's byte order: b = 258 puts 1 and 2
    // in the last two bytes and 0 in the six before them.
    for (int i = 0; i < 8; ++i) {
        iv[static_cast<size_t>(i)] = static_cast<unsigned char>(a >> (56 - 8 * i));
        iv[static_cast<size_t>(8 + i)] = static_cast<unsigned char>(b >> (56 - 8 * i));
    }
    return iv;
}

void SliceHandler::TryAlternateStorage(Storage* target) {
    if (target == nullptr) return;
    Json::Value const& alts = settings_["alt_storages"];
    if (!alts.isArray() || alts.empty()) return;
    int const sites = static_cast<int>(alts.size()) + 1;
    // Site 0 is the main storage. With two alternates the index runs 0, 1, 2 and back to 0; it
    // stays in the target, so the next slice does not return to the main site by itself.
    target->altIndex = (target->altIndex + 1) % sites;
    log("Switching to alternate upload site %d", target->altIndex);
}

// A handler that belongs to no graph counts as not failed, so it can upload on its own.
bool SliceHandler::graph_failed() const { return graph != nullptr && graph->has_errors(); }

bool SliceHandler::QueryDouble(char const* key, double& out) {
    if (key == nullptr || std::strcmp(key, "upload_progress") != 0) return false;
    out = uploadProgress.load();
    return true;
}

// Sets the end value outright, because rounding or an unknown slice count can leave the sum of
// steps short of 100.
void SliceHandler::Flush() { uploadProgress = 100.0; }

bool SliceHandler::UploadRendition(uint8_t const* bytes, int32_t length, Key const& iv, char* name) {
    // Checked again here because keys.front() below needs a key and this method can be called
    // without Init.
    if (keys.empty()) QZ_FAIL("SliceHandler has no content key: %s", keypackProblem_.c_str());
    if (bytes == nullptr || length < 0) QZ_FAIL("SliceHandler has no bytes to upload as %s", name);
    // Room for the padding block that the cipher appends.
    SliceHandlerBlock block;
    // Encryption works in place and grows the data, so the caller's bytes are copied first. A
    // length that is already a multiple of 16 gains a full block: 32 bytes become 48.
    block.p = static_cast<unsigned char*>(QuarloMalloc(static_cast<size_t>(length) + 16));
    std::memcpy(block.p, bytes, static_cast<size_t>(length));
    uint64_t const encrypted = EncryptData(block.p, static_cast<uint64_t>(length), keys.front().data(), iv.data());
    if (encrypted == UINT64_MAX) QZ_FAIL("SliceHandler could not encrypt %s", name);
    return UploadData(block.p, static_cast<unsigned int>(encrypted), name);
}

void SliceHandler::Consume(GraphMessage* m) {
    SliceHandlerMessage held{m};  // the handler ends the chain
    if (!m->slice) {
        dlog("SliceHandler passes over a message without a slice");
        return;
    }
    auto const slice = static_cast<int32_t>(m->tm ? m->tm->sliceNumber : m->sliceNum);
    // The graph is asked again for each slice until it reports a count other than zero.
    if (sliceCount.load() == 0 && graph != nullptr) sliceCount = graph->QueryInt("slice_count", 0LL);

    // Declared outside the inner block so that it outlives the writer graph, and its buffers last
    // until both uploads are over.
    SliceHandlerCommand command;
    {
        EAC3WriterGraph writer(m->slice.get(), &command.c);
        writer.BuildGraph();
        writer.Run();
        writer.Wait(0);
        if (writer.has_errors()) {
            QZ_FAIL("SliceHandler could not write the E-AC-3 of slice %d: %s", slice,
                    writer.get_errors().front()->what());
        }
    }
    TranscodeCommand const& c = command.c;
    // Both renditions are required before either is uploaded, so a slice that yields only one
    // leaves no half pair in storage.
    if (c.dolby[0] == nullptr || c.dolbyLens[0] <= 0 || c.dolby6[0] == nullptr || c.dolby6Lens[0] <= 0) {
        QZ_FAIL("SliceHandler found no E-AC-3 in slice %d", slice);
    }
    // The IV and both object names come from the same slice number: slice 26 gives an IV ending in
    // 0x1A and the names A0000001A.ac3 and S_A0000001A.ac3.
    Key const iv = MakeIV(0, static_cast<uint64_t>(static_cast<int64_t>(slice)));
    char six[32];
    char two[32];
    std::snprintf(six, sizeof six, "A%08X.ac3", static_cast<unsigned>(slice));
    std::snprintf(two, sizeof two, "S_A%08X.ac3", static_cast<unsigned>(slice));
    bool const sixUploaded = UploadRendition(c.dolby[0], c.dolbyLens[0], iv, six);
    bool const twoUploaded = UploadRendition(c.dolby6[0], c.dolby6Lens[0], iv, two);
    // A zero count is not known yet: no step rather than a division by it.
    long long const count = sliceCount.load();
    // With 8 slices each one adds 12.5.
    if (count > 0) uploadProgress = uploadProgress.load() + 100.0 / static_cast<double>(count);
    if (!sixUploaded || !twoUploaded) QZ_FAIL("SliceHandler Upload Failure on EC3 Slice %d", slice);
}

bool SliceHandler::UploadData(unsigned char* data, unsigned int len, char* name) {
    // Set before the storage is made, since the target is built from these settings.
    settings_["output_filename"] = name;
    Storage* target = nullptr;
    {
        std::lock_guard<std::mutex> hold(storageLock);
        // A failed creation leaves storage empty, so the next upload tries again. The pointer
        // taken here is used after the lock is released, so storage must not be replaced or reset
        // during an upload.
        if (!storage) {
            try {
                storage.reset(Storage::FromStorageInfo("push", settings_));
            } catch (Error* e) {
                std::unique_ptr<Error> owned(e);
                elog("SliceHandler: %s", e->what());
            }
        }
        target = storage.get();
    }
    if (target == nullptr) {
        elog("\n[SliceHandler] UploadData - Failed to create storage, could not upload\n");
        return false;
    }
    target->isPublic = true;
    // The graph already holds an error, so true keeps Consume from raising another one for this
    // slice.
    if (graph_failed()) return true;

    // The time-out grows from 120000 ms to 720000 ms at the sixth attempt. Six attempts that use
    // theirs up take 42 minutes, plus five pauses.
    int timeout = kUploadTimeoutStepMs;
    // Stands when the storage returns false without raising; otherwise the text of the latest
    // exception replaces it.
    std::string reason = "the storage refused it";
    for (int attempt = 1;; ++attempt) {
        bool uploaded = false;
        try {
            uploaded = target->UploadData(data, static_cast<int>(len), name, timeout);
        } catch (Error* e) {
            std::unique_ptr<Error> owned(e);
            elog("SliceHandler: %s", e->what());
            reason = e->what();
        } catch (std::exception const& e) {
            elog("SliceHandler: %s", e.what());
            reason = e.what();
        }
        if (uploaded) return true;
        // Tested before the pause and the change of site, so the last failure raises at once.
        if (attempt >= kUploadAttempts) {
            elog("Failed to Upload Slice: %s after %d retries, aborting", name, attempt);
            // The object and the last reason: the host can tell a full or
            // read-only folder from a storage that does not answer.
            throw new Error("Unknown upload error: %s could not be uploaded after %d attempts (%s)", name, attempt,
                            reason.c_str());
        }
        elog("Error uploading slice %s, will retry", name);
        Sleep(retryPauseMs);
        TryAlternateStorage(target);
        timeout += kUploadTimeoutStepMs;
        // Looked at again after the pause, so a failure elsewhere in the graph ends the retries
        // early.
        if (graph_failed()) return true;
    }
}
