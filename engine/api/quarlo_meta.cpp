// Host metadata of a job (for the next frame, for every vusk, timed ID3
// items), host status values in the running graph's status document, calls
// on the running graph, the host's callbacks, and the slice duration.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/graph.h"

namespace quarlo::capi {

namespace {

// Collects metadata for a job, hands status values and settings to its running graph, and reads
// figures back from that graph. Metadata is parked on the job: next-frame entries under
// pending_mutex, permanent and timed ones in their own fields. Calls through on_graph and
// set_status reach the live graph directly, so they raise an error while no graph is there. Most
// checks raise with QZ_FAIL and therefore run inside guarded, after a null job has been turned
// away. Callbacks and plain numbers are simply stored on the job.
constexpr std::int32_t kTxxx = 0x54585858;  // "TXXX"
// 48 ticks per millisecond make 48000 per second, so a timestamp of 1500 ms becomes 72000 ticks.
constexpr long long kTimedMetaTicksPerMs = 48;

// Raises instead of returning a code, so it may only be called inside guarded. The call's name
// leads the message and tells the host which entry point refused.
void meta_require_text(char const* text, char const* call, char const* what) {
    if (text == nullptr) QZ_FAIL("%s: %s is required", call, what);
}

// Changes the next-frame metadata under the job's pending lock (frame calls
// on other threads take it from there).
template <class Change>
int change_next_frame_meta(_QuarloJob* job, char const* call, char const* name, char const* text,
                           Change&& change) noexcept {
    // Handled before guarded, because both guarded and the lock below need a job.
    if (job == nullptr) return refuse_without_job(call);
    return guarded(job, Rule::Check, [&] {
        // Both texts are checked before the lock is taken and before anything changes, so a
        // refused call leaves the pending metadata as it was.
        meta_require_text(name, call, "a name");
        meta_require_text(text, call, "a text");
        std::lock_guard<std::mutex> guard(job->pending_mutex);
        // Runs with pending_mutex held. The change must stay short and must not lock that mutex
        // again, since std::mutex is not recursive.
        change(job->next_frame_meta);
        return static_cast<int>(kOk);
    });
}

// The job's graph; raises "Stream is not active" without one.
Graph& meta_graph(_QuarloJob* job) {
    // Loaded once into a local, so the pointer that is tested is also the one returned, even if
    // another thread changes job->graph in between.
    Graph* const graph = job->graph.load();
    if (graph == nullptr) QZ_FAIL("Stream is not active");
    return *graph;
}

// A call on the running graph under the check rule.
template <class Body>
int on_graph(_QuarloJob* job, char const* call, Body&& body) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    return guarded(job, Rule::Check, [&] {
        // meta_graph runs before the body is entered. Without a graph the host gets "Stream is not
        // active" even when an argument is missing too.
        body(meta_graph(job));
        return static_cast<int>(kOk);
    });
}

// A host status value: "status_" + name in the live graph.
int set_status(_QuarloJob* job, char const* call, char const* name, Json::Value const& value) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    return guarded(job, Rule::Check, [&] {
        // The order of the checks decides which message the host sees: live mode first, then the
        // running graph, then the name.
        if (!job->live) QZ_FAIL("Can only be used with live");
        Graph& graph = meta_graph(job);
        meta_require_text(name, call, "a name");
        // The name "viewers" is set as "status_viewers". The prefix keeps host names apart from
        // keys such as "fps" or "timed_meta" that other calls set on the same graph.
        graph.SetJSON((std::string("status_") + name).c_str(), value);
        return static_cast<int>(kOk);
    });
}

// The C library's atol on the leading part of text, without its overflow:
// out-of-range values saturate.
long long leading_integer(std::string const& text) {
    // Parsing stops at the first character that is not a digit: "12ab" gives 12, and a text
    // without leading digits gives 0 instead of an error.
    return std::strtoll(text.c_str(), nullptr, 10);
}

long long ms_to_ticks(long long ms) {
    long long ticks = 0;
    // Signed overflow would be undefined in a plain multiplication. The factor is positive, so the
    // sign of ms alone tells which limit the result ran past.
    if (__builtin_mul_overflow(ms, kTimedMetaTicksPerMs, &ticks)) {
        return ms < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    }
    return ticks;
}

// "<ms>:<key>=<value>" as a timed metadata item.
Json::Value parse_timed_meta(char const* text) {
    std::string const s = text;
    // Only the first ':' splits off the time, so a value may contain more of them: "1500:TIT2=a:b"
    // keeps "a:b".
    std::size_t const colon = s.find(':');
    if (colon == std::string::npos) QZ_FAIL("No timestamp specified");
    // The first '=' ends the key; later ones belong to the value.
    std::size_t const equals = s.find('=');
    if (equals == std::string::npos) QZ_FAIL("No <key>=<value> specified");
    // A '=' before the ':' leaves no key between them.
    if (equals < colon) throw std::out_of_range("timed metadata: '=' before ':'");
    // In "1500:TIT2=Song" the colon is at 4 and the equals sign at 9, so the key has 9 - 4 - 1 = 4
    // characters. "5:=x" yields an empty key, which takes the TXXX branch below.
    std::string const key = s.substr(colon + 1, equals - colon - 1);
    Json::Value item(Json::objectValue);
    item["ts"] = Json::Int64(ms_to_ticks(leading_integer(s.substr(0, colon))));
    // A four-character key starting with 'T' is taken as an ID3 text frame name and becomes the
    // type itself. Other keys travel as a user-defined text frame, with the key as an extra
    // member.
    if (key.size() == 4 && key[0] == 'T') {
        std::uint32_t code = 0;
        // Packs the characters with the first one highest: "TIT2" becomes 0x54495432. The cast to
        // unsigned char keeps a byte above 0x7F from sign-extending over the bits already placed.
        for (char c : key) code = (code << 8) | static_cast<unsigned char>(c);
        // The top byte is 'T' (0x54), so the code fits a signed 32-bit number and stays positive.
        item["type"] = static_cast<std::int32_t>(code);
    } else {
        item["type"] = kTxxx;
        item["key"] = key;
    }
    // When '=' is the last character this gives an empty value; substr accepts a start equal to
    // the length.
    item["value"] = s.substr(equals + 1);
    return item;
}

}  // namespace

}  // namespace quarlo::capi

extern "C" {

int QZAddMetadata(_QuarloJob* job, const char* name, const char* text) {
    // A name set again before the metadata is taken replaces the earlier text.
    return quarlo::capi::change_next_frame_meta(job, "QZAddMetadata", name, text,
                                                [&](Json::Value& meta) { meta[name] = text; });
}

int QZAddMetadataInt(_QuarloJob* job, const char* name, int64_t value) {
    // The empty text only satisfies the shared null check; the number itself comes in through the
    // lambda.
    return quarlo::capi::change_next_frame_meta(job, "QZAddMetadataInt", name, "",
                                                [&](Json::Value& meta) { meta[name] = Json::Int64(value); });
}

int QZAddMetaMetadata(_QuarloJob* job, const char* name, const char* text) {
    return quarlo::capi::change_next_frame_meta(job, "QZAddMetaMetadata", name, text, [&](Json::Value& meta) {
        Json::Value item(Json::objectValue);
        item[name] = text;
        // Creates a null member on first use, which the next line turns into an object.
        Json::Value& target = meta["meta"];
        // A host may also have stored a plain text under "meta" with QZAddMetadata. It is dropped
        // here, because only an object can take the merged item.
        if (!target.isObject()) target = Json::Value(Json::objectValue);
        UpdateJSONDict(target, item);
    });
}

int QZAddMetadataJSONFile(_QuarloJob* job, const char* path) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZAddMetadataJSONFile");
    // This call picks its own result codes instead of using guarded: a null or unopenable path
    // gives kSourceFileError, unusable content kParameterError, and anything thrown kFailed.
    if (path == nullptr) return kSourceFileError;
    try {
        quarlo::OpenFile file(path, "rb");
        if (!file.isOpen()) return kSourceFileError;
        std::string const text = quarlo::OpenFile::read(file.get());
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
        Json::Value parsed;
        std::string errors;
        if (!quarlo::parse_json_text(*reader, text.data(), text.data() + text.size(), &parsed, &errors)) {
            log("QZAddMetadataJSONFile: %s does not hold JSON", path);
            return kParameterError;
        }
        // Only an object has members to merge.
        if (!parsed.isObject()) {
            log("QZAddMetadataJSONFile: %s does not hold a JSON object", path);
            return kParameterError;
        }
        // Locked only after the file is read and parsed, so slow storage does not hold up frame
        // calls waiting for the same mutex.
        std::lock_guard<std::mutex> guard(job->pending_mutex);
        UpdateJSONDict(job->next_frame_meta, parsed);
        return kOk;
    } catch (Error* e) {
        // Engine errors are thrown as pointers, so the handler that catches one has to delete it.
        delete e;
    } catch (...) {
    }
    return kFailed;
}

int QZAddPermMetadata(_QuarloJob* job, const char* name, const char* text) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZAddPermMetadata");
    return guarded(job, Rule::Check, [&] {
        meta_require_text(name, "QZAddPermMetadata", "a name");
        meta_require_text(text, "QZAddPermMetadata", "a text");
        job->permanent_meta[name] = text;
        return static_cast<int>(kOk);
    });
}

int QZSetTimedMeta(_QuarloJob* job, const char* text) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZSetTimedMeta");
    return guarded(job, Rule::Check, [&] {
        meta_require_text(text, "QZSetTimedMeta", "a text");
        // Parsed before the list is touched, so a malformed text raises without leaving a trace in
        // timed_meta.
        Json::Value item = parse_timed_meta(text);
        // The first item turns the field into an array; from then on items are appended in call
        // order.
        if (!job->timed_meta.isArray()) job->timed_meta = Json::Value(Json::arrayValue);
        job->timed_meta.append(std::move(item));
        return static_cast<int>(kOk);
    });
}

int QZAddTimedMeta(_QuarloJob* job, int64_t ts, const char* key, const char* value) {
    return quarlo::capi::on_graph(job, "QZAddTimedMeta", [&](Graph& graph) {
        quarlo::capi::meta_require_text(key, "QZAddTimedMeta", "a key");
        quarlo::capi::meta_require_text(value, "QZAddTimedMeta", "a value");
        Json::Value item(Json::objectValue);
        // Passed on as given, whereas QZSetTimedMeta converts milliseconds to ticks. This item
        // also goes straight to the running graph and not into job->timed_meta.
        item["ts"] = Json::Int64(ts);
        item["type"] = quarlo::capi::kTxxx;
        item["key"] = key;
        item["value"] = value;
        graph.SetJSON("timed_meta", item);
    });
}

int QZSetStatus(_QuarloJob* job, const char* name, const char* text) {
    // A null job is let through here, so that set_status reports it in the same way as for the
    // other status calls.
    if (job != nullptr && text == nullptr) return quarlo::capi::refuse(job, "QZSetStatus: a text is required");
    // With both job and text null this line is still reached. The empty value avoids building a
    // Json::Value from a null pointer before set_status refuses the job.
    return quarlo::capi::set_status(job, "QZSetStatus", name, text != nullptr ? Json::Value(text) : Json::Value());
}

int QZSetStatusInt(_QuarloJob* job, const char* name, int64_t value) {
    return quarlo::capi::set_status(job, "QZSetStatusInt", name, Json::Value(Json::Int64(value)));
}

int QZSetInt(_QuarloJob* job, const char* key, int value) {
    return quarlo::capi::on_graph(job, "QZSetInt", [&](Graph& graph) {
        quarlo::capi::meta_require_text(key, "QZSetInt", "a key");
        // The key reaches the graph unchanged, without the prefix that set_status adds.
        graph.SetInt(key, value);
    });
}

int QZWriteCapture(_QuarloJob* job) {
    return quarlo::capi::on_graph(job, "QZWriteCapture", [](Graph& graph) { graph.SetInt("capture", 1); });
}

int QZSetCapture(_QuarloJob* job, const char* address, int port, uint8_t trailing, int seconds) {
    return quarlo::capi::on_graph(job, "QZSetCapture", [&](Graph& graph) {
        quarlo::capi::meta_require_text(address, "QZSetCapture", "a UDP address");
        graph.SetStr("udp_ip", address);
        graph.SetInt("udp_port", port);
        graph.SetInt("capture_seconds", seconds);
        // With trailing set, the type becomes 1 and "capture" goes back to 0 until QZWriteCapture
        // sets it to 1. Otherwise "capture" keeps its value.
        if (trailing != 0) {
            graph.SetInt("capture_type", 1);
            graph.SetInt("capture", 0);
        } else {
            graph.SetInt("capture_type", 0);
        }
    });
}

int QZSetFPS(_QuarloJob* job, double fps) {
    return quarlo::capi::on_graph(job, "QZSetFPS", [&](Graph& graph) { graph.SetDouble("fps", fps); });
}

// Returns a zero-terminated styled JSON text in a QuarloMalloc block that passes to the caller, or
// null when there is no job, no graph, no memory or the query fails in another way than
// QueryFailed.
char* QZGetStatus(_QuarloJob* job) {
    if (job == nullptr) return nullptr;
    Graph* const graph = job->figures_graph();
    if (graph == nullptr) return nullptr;
    try {
        Json::Value status(Json::objectValue);
        try {
            status = graph->QueryJSON("unified_status");
        } catch (QueryFailed const&) {
            // A graph without a status component still has its census.
        }
        // An answer that is not an object goes out without a census, because JsonCpp does not
        // allow named members on it.
        if (status.isObject()) {
            // What the job took in and delivered so far; the capture
            // application reads the pictures missing from it.
            // While the graph runs, what it took and has not delivered yet
            // is in flight, not lost.
            bool const running = !graph->Wait(-1);
            // The three figures below share one reading of running, so a graph that ends meanwhile
            // cannot mix both ways of counting.
            Json::Value census(Json::objectValue);
            census["summary"] = graph->census_.summary(running);
            census["shortfall"] = graph->census_.shortfall(running);
            census["pictures_missing"] = static_cast<Json::Int64>(graph->census_.pictures_missing(running));
            status["census"] = census;
        }
        std::string const text = status.toStyledString();
        // One byte more than the text for the terminating zero, which the copy from c_str()
        // includes.
        auto* copy = static_cast<char*>(QuarloMalloc(text.size() + 1));
        if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return nullptr;
}

bool QZGetExternalID(_QuarloJob* job, char* buffer, int size) {
    // size counts the terminating zero, so at least 1 is needed; this also keeps maxSize - 1 below
    // from wrapping around.
    if (job == nullptr || buffer == nullptr || size <= 0) return false;
    Graph* const graph = job->polled_graph();
    if (graph == nullptr) return false;
    try {
        std::string const ext_id = graph->QueryStr("external_id");
        std::size_t const maxSize = static_cast<std::size_t>(size);
        QZ_ASSERT(ext_id.size() < maxSize);
        // Clips to the buffer if execution gets past the assertion: with size 8, at most 7
        // characters are copied before the zero.
        std::size_t const n = std::min(ext_id.size(), maxSize - 1);
        std::memcpy(buffer, ext_id.data(), n);
        buffer[n] = '\0';
        return true;
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return false;
}

int QZQueueUtilization(_QuarloJob* job) {
    if (job == nullptr) return 0;
    Graph* const graph = job->polled_graph();
    QuarloComponent* const head = graph != nullptr ? graph->head() : nullptr;
    // No graph, no head component and no input queue all read as 0 percent, the same as an empty
    // queue.
    if (head == nullptr || head->inQ == nullptr) return 0;
    long long const capacity = head->inQ->Capacity();
    if (capacity <= 0) return 0;
    // Multiplied before dividing, since count / capacity alone would round down to 0 for a partly
    // filled queue: 3 of 8 gives 300 / 8 = 37.
    return static_cast<int>(static_cast<long long>(head->inQ->Count()) * 100 / capacity);
}

int QZSetStopCallback(_QuarloJob* job, QZStopCallback callback) {
    if (job == nullptr) return quarlo::capi::refuse_without_job("QZSetStopCallback");
    job->stop_callback = callback;
    return 0;
}

int QZSetScteCallback(_QuarloJob* job, QZScteCallback callback) {
    if (job == nullptr) return quarlo::capi::refuse_without_job("QZSetScteCallback");
    dlog("Got scte callback");
    job->scte_callback = callback;
    return 0;
}

int QZSetCaptureCallback(_QuarloJob* job, QZCaptureCallback callback) {
    if (job == nullptr) return quarlo::capi::refuse_without_job("QZSetCaptureCallback");
    log("Got cap callback");
    job->capture_callback = callback;
    return 0;
}

int QZSetProfileCallback(_QuarloJob* job, QZProfileCallback callback, void* user) {
    if (job == nullptr) return quarlo::capi::refuse_without_job("QZSetProfileCallback");
    job->profile_callback = callback;
    job->profile_user = user;
    // A graph that already runs gets the callback at once; the job's fields keep it as well. The
    // user pointer is only passed along, and its lifetime stays with the host.
    if (Graph* graph = job->graph.load()) graph->SetProfileCallback(callback, user);
    return 0;
}

int QZSetSliceDur(_QuarloJob* job, int seconds) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZSetSliceDur");
    return guarded(job, Rule::Check, [&] {
        // Whole seconds from 1 to 9 are accepted; a refused value leaves slice_dur as it was.
        if (seconds >= 10) QZ_FAIL("Slice duration must be less than 10");
        if (seconds <= 0) QZ_FAIL("Slice duration must be greater than 0");
        job->slice_dur = seconds;
        return static_cast<int>(kOk);
    });
}

int QZSetEncoderWorkers(_QuarloJob* job, int count) {
    if (job == nullptr) return quarlo::capi::refuse_without_job("QZSetEncoderWorkers");
    job->encoder_workers = count;
    return 0;
}

}  // extern "C"

// Stands outside the extern "C" block because it takes a C++ reference. The value is only read:
// set_status takes it as const.
int QZSetStatusJson(_QuarloJob* job, const char* name, Json::Value& value) {
    return quarlo::capi::set_status(job, "QZSetStatusJson", name, value);
}
