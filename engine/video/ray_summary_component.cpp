/*
 * Collects the JSON parts published for one ray and, at Cleanup, stores their merged text as a C
 * string with its length in the ray's slot of the request record. SetJSON and Cleanup share
 * summary_ under summaryLock_; the record itself is written outside that lock.
 */
#include "video/ray_summary_component.h"

#include <json/writer.h>

#include <cstring>
#include <string>

#include "core/exception.h"
#include "core/mem.h"
#include "core/threadbase.h"
#include "core/utils.h"

RaySummaryComponent::RaySummaryComponent(char const* name, TranscodeCommand& cmd, int ray_index)
    : QuarloComponent(name), cmd_(cmd), ray_index_(ray_index) {
    // The range check comes first because ray_index_ indexes the record's arrays without further
    // checks.
    if (ray_index < 0 || ray_index >= 32) throw new Error("%s: ray index %d is outside 0 to 31", name, ray_index);
    release_slot();
}

RaySummaryComponent::~RaySummaryComponent() = default;

void RaySummaryComponent::release_slot() {
    if (cmd_.summaries[ray_index_] == nullptr) return;
    QZ_ASSERT(!cmd_.summaries[ray_index_]);
    QuarloFree(cmd_.summaries[ray_index_]);
    cmd_.summaries[ray_index_] = nullptr;
    cmd_.summaryLens[ray_index_] = 0;
}

void RaySummaryComponent::SetJSON(char const* key, Json::Value const& value) {
    if (key == nullptr || std::strcmp(key, "profile_ray_summary") != 0 || !value.isObject()) return;
    Json::Value const index = value.get("ray_index", Json::Value(2147483647));
    // A missing index reads as 2147483647, which no ray_index_ of 0 to 31 can equal, so such a
    // message is ignored.
    if (!index.isIntegral() || index.asLargestInt() != ray_index_) return;
    Json::Value const part = value.get("ray_summary", Json::Value());
    ScopeLock guard(summaryLock_);
    // summary_ stays null until the first object part arrives, which is how Cleanup comes to write
    // "null" rather than "{}".
    if (part.isObject() && !summary_.isObject()) summary_ = Json::Value(Json::objectValue);
    if (part.isObject()) UpdateJSONDict(summary_, part);
}

void RaySummaryComponent::Cleanup() {
    std::string text;
    {
        ScopeLock guard(summaryLock_);
        // The compact one-line form hosts parse, ending in a newline.
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        text = Json::writeString(writer, summary_) + "\n";
    }
    release_slot();
    cmd_.summaries[ray_index_] = cstrdup(text.c_str());
    cmd_.summaryLens[ray_index_] = static_cast<int32_t>(std::strlen(cmd_.summaries[ray_index_]));
}
