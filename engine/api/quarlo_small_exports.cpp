// The small entry points of the C interface: one-value job setters and
// readers, the check of a live event's job settings, the running graph's
// stream state and timesheet, FFmpeg constants for hosts without FFmpeg's
// headers, and the texts that name the library's flavour.
#include <cstdint>  // FFmpeg's headers take UINT64_C from here in C++

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include <cstring>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "graph/quarlo_timesheet.h"
#include "vusk-dralox.h"

namespace quarlo::capi {

namespace {

// The names hosts may ask QZGetConst for. The numbers are part of the
// interface: hosts built once keep sending them, so they are written out,
// and checked here against the FFmpeg the engine is built with.
struct FfmpegConst {
    char const* name;
    int value;
};
constexpr FfmpegConst kFfmpegConsts[] = {
    {"AV_CODEC_ID_H264", 27},  {"AV_CODEC_ID_AAC", 86018},   {"AV_CODEC_ID_MP3", 86017},
    {"AV_CODEC_ID_SPEEX", 86051}, {"AV_SAMPLE_FMT_S16", 1}, {"PIX_FMT_YUV420P", 0},
    {"AV_PIX_FMT_YUV420P", 0},
};
static_assert(AV_CODEC_ID_H264 == 27 && AV_CODEC_ID_AAC == 86018 && AV_CODEC_ID_MP3 == 86017 &&
                  AV_CODEC_ID_SPEEX == 86051 && AV_SAMPLE_FMT_S16 == 1 && AV_PIX_FMT_YUV420P == 0,
              "the FFmpeg the engine is built with numbers these names as hosts expect");

// Stores a value in a field of the job: 0, or 4 without a job.
template <class Field, class Value>
int store_one_value(_QuarloJob* job, char const* call, Field _QuarloJob::*field, Value value) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    job->*field = static_cast<Field>(value);
    return kOk;
}

}  // namespace

}  // namespace quarlo::capi

using quarlo::capi::store_one_value;

extern "C" {

// ---- One-value setters and readers -------------------------------------------------

int QZSetMaxRays(_QuarloJob* job, int useRays) {
    return store_one_value(job, "QZSetMaxRays", &_QuarloJob::max_rays, useRays < 0 ? 0 : useRays);
}

int QZSetNielsenEnabled(_QuarloJob* job, int enabled) {
    return store_one_value(job, "QZSetNielsenEnabled", &_QuarloJob::nielsen_enabled, enabled != 0);
}

int QZSetNielsenBreakoutCode(_QuarloJob* job, int code) {
    return store_one_value(job, "QZSetNielsenBreakoutCode", &_QuarloJob::nielsen_breakout_code, code);
}

int QZSetNielsenLog(_QuarloJob* job, int log) {
    return store_one_value(job, "QZSetNielsenLog", &_QuarloJob::nielsen_log, static_cast<std::uint8_t>(log & 0xff));
}

int QZSetNielsenDistributor(_QuarloJob* job, char const* distributor) {
    return quarlo::capi::store_text(job, "QZSetNielsenDistributor", distributor, &_QuarloJob::nielsen_distributor);
}

int QZSetWallclockTagEnabled(_QuarloJob* job, int enabled) {
    return store_one_value(job, "QZSetWallclockTagEnabled", &_QuarloJob::wallclock_tag, enabled);
}

int QZSetCapturedTagEnabled(_QuarloJob* job, int enabled) {
    return store_one_value(job, "QZSetCapturedTagEnabled", &_QuarloJob::captured_tag, enabled);
}

int QZSetMaxBitrate(_QuarloJob* job, int bitrate) {
    return store_one_value(job, "QZSetMaxBitrate", &_QuarloJob::max_bitrate, bitrate);
}

int QZSetSkipUpload(_QuarloJob* job, int skip) {
    // Only the low 8 bits count, as for a byte flag.
    return store_one_value(job, "QZSetSkipUpload", &_QuarloJob::skip_upload, (skip & 0xff) != 0);
}

int QZSetOffset(_QuarloJob* job, int offset) {
    if (job == nullptr) return quarlo::capi::refuse_without_job("QZSetOffset");
    // An offset before the asset's start names no picture; one past its end
    // is refused when the export knows the asset's length.
    if (offset < 0) return quarlo::capi::refuse(job, "QZSetOffset: the offset %d ms is before the asset's start", offset);
    return store_one_value(job, "QZSetOffset", &_QuarloJob::offset, offset);
}

int QZSetStartupInBlackout(_QuarloJob* job) {
    return store_one_value(job, "QZSetStartupInBlackout", &_QuarloJob::start_in_blackout, true);
}

int QZSetInitialBoundary(_QuarloJob* job, char const* boundary) {
    return quarlo::capi::store_text(job, "QZSetInitialBoundary", boundary, &_QuarloJob::initial_boundary);
}

int QZGetNielsenEnabled(_QuarloJob* job) { return job != nullptr && job->nielsen_enabled ? 1 : 0; }

int64_t QZGetStreamState(_QuarloJob* job) {
    if (job == nullptr) QZ_FAIL("QZGetStreamState: no job given");
    Graph* graph = job->graph.load();
    if (graph == nullptr) QZ_FAIL("QZGetStreamState: the job has no graph; start it first");
    return static_cast<int64_t>(graph->QueryInt("state"));
}

// ---- Live events -----------------------------------------------------------------------

void QZValidateLiveEventSettings(_QuarloJob* job) {
    if (job == nullptr) QZ_FAIL("QZValidateLiveEventSettings: no job given");
    int live_event = 0;
    if (QZGetJobInt(job, "live_event", &live_event) != quarlo::capi::kOk || live_event == 0) return;
    if (job->ssl_cert.get() == nullptr) QZ_FAIL("ssl_cert is required for live_event");
    if (!job->misc_params.isObject() || !job->misc_params.isMember("static_ip")) {
        QZ_FAIL("manual_ip is required for live_event");
    }
    if (job->auth_port.get() == nullptr && QZSetJobStr(job, "authPort", "65010") != quarlo::capi::kOk) {
        QZ_FAIL("QZValidateLiveEventSettings: the authenticated port cannot be set");
    }
    if (job->ssl_port.get() == nullptr) job->ssl_port.set("65011");
    job->preview = true;
    job->static_server = true;
}

// ---- Library services for hosts ------------------------------------------------------

int QZGetConst(char const* name) {
    if (name == nullptr) return -1;
    for (auto const& c : quarlo::capi::kFfmpegConsts) {
        if (std::strcmp(name, c.name) == 0) return c.value;
    }
    return -1;
}

char const* QZGetLibvuskFlavor(void) { return "dralox"; }

char const* QZGetLibvuskBuildFlavor(void) { return "RELEASE"; }

}  // extern "C"

namespace quarlo {

Timesheet& timesheet(_QuarloJob* job) {
    QZ_THROW_IF(job == nullptr);
    QZ_THROW_IF(!job->graph);
    return job->graph.load()->timesheet_;
}

}  // namespace quarlo
