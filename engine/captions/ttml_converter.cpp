/*
 * Merges captions converted from TTML into a running message stream. The settings feed one
 * converter, which queues frames per track. Init then picks the track to send as CEA-608 and
 * registers caption infos, and Consume uses the clock of each passing message to release the
 * queued frames that have come due, ahead of that message. The width and height must be set before
 * "ttml_files", because the converter is built from them when that key first arrives. Without a
 * converter, messages pass through unchanged.
 */
#include "captions/ttml_converter.h"

#include <cstring>
#include <string>

#include "captions/caption_message.h"
#include "core/exception.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"

namespace {

// A negative index means no slot of this type is left; it must be caught here, since the callers
// narrow the result to uint8_t.
int ttml_reserve(Graph* graph, MediaIndexProvider::TrackType type) {
    int const index = graph->tracks_.reserve(type);
    if (index < 0) throw new Error("Mediaindexprovider exhausted");
    return index;
}

}  // namespace

TTMLConverter::TTMLConverter() : QuarloComponent("TTML") {}

TTMLConverter::~TTMLConverter() = default;

void TTMLConverter::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "src_width") == 0) width_ = static_cast<int>(value);
    if (std::strcmp(key, "src_height") == 0) height_ = static_cast<int>(value);
    if (std::strcmp(key, "suppress6708cc") == 0) suppress6708cc_ = value != 0;
}

bool TTMLConverter::QueryInt(char const* key, long long& value) {
    // Answers only once "ttml_files" has created a converter; until then value is left untouched.
    if (std::strcmp(key, "suppress6708cc") != 0 || !converter_) return false;
    value = suppress6708cc_ ? 1 : 0;
    return true;
}

void TTMLConverter::SetJSON(char const* key, Json::Value const& value) {
    if (std::strcmp(key, "ttml_files") != 0) return;
    if (!converter_) converter_ = quarlo::create_ttml_converter(width_, height_);
    int const before = converter_->NumTracks();
    if (!value.isArray()) throw new Error("Invalid TTML input");
    for (Json::Value const& file : value) {
        if (!file.isObject() || (!file.isMember("file_path") && !file.isMember("lang"))) throw new Error("Invalid TTML input");
        std::string const path = file.get("file_path", "").asString();
        std::string const lang = file.get("lang", "").asString();
        converter_->Convert(path.c_str(), lang.c_str());
        if (converter_->NumTracks() <= before) throw new Error("Invalid or empty TTML file");
    }
}

void TTMLConverter::Init() {
    if (!converter_) return;
    int best = 0;
    for (int i = 0; i < converter_->NumTracks(); ++i) {
        int const percent = converter_->GetPercentConverted(i);
        // The strict comparison lets the first of equal tracks win: shares of 80, 95 and 95 choose
        // track 1. A share of 0 never wins, so track608_ can stay -1 and no CEA-608 track is
        // announced.
        if (percent > best) {
            best = percent;
            track608_ = i;
        }
    }
    if (track608_ >= 0) {
        info608_ = std::make_shared<APCaptionInfo>();
        info608_->subtype = 1;
        info608_->mediaIndex = static_cast<uint8_t>(ttml_reserve(graph, MediaIndexProvider::E_CAPTION_TRACK));
        infos_.push_back(info608_);
    }
    for (int i = 0; i < converter_->NumTracks(); ++i) {
        auto ci = std::make_shared<APCaptionInfo>();
        ci->subtype = 2;
        ci->mediaIndex = static_cast<uint8_t>(ttml_reserve(graph, MediaIndexProvider::E_SUBTITLE_TRACK));
        infos_.push_back(ci);
        // Pushed once per track in track order, so textInfos_[i] belongs to track i; Consume
        // relies on that.
        textInfos_.push_back(ci);
        if (char const* lang = converter_->TrackLang(i)) {
            // The key carries the reserved media index, not the track number.
            graph->SetStr(qz_strfmt("cms_subtitle%d_lang", ci->mediaIndex).c_str(), lang);
        }
        if (char const* desc = converter_->TrackDesc(i)) {
            graph->SetStr(qz_strfmt("cms_subtitle%d_desc", ci->mediaIndex).c_str(), desc);
        }
    }
}

void TTMLConverter::send_due(GraphMessage const* m, int track, bool cc608, std::shared_ptr<APCaptionInfo> const& ci,
                             long long now) {
    for (;;) {
        long long const next = cc608 ? converter_->GetNextPts_608(track) : converter_->GetNextPts_Text(track);
        // A frame due exactly now is sent. With frames at 1000, 1500 and 2100 and now at 1500, two
        // go out and the third waits for a later message.
        if (next == -1 || next > now) return;
        std::shared_ptr<APFrame> frame = cc608 ? converter_->PopFrontFrame608(track) : converter_->PopFrontFrameText(track);
        Put(quarlo::caption_message_from_ms(frame, m->ai, ci));
    }
}

void TTMLConverter::Consume(GraphMessage* m) {
    // A message without a frame or sample clock has no time: nothing is due by it.
    if (!converter_ || !m->frame || !m->ai || m->ai->sampleRate == 0) {
        Put(m);
        return;
    }
    if (track608_ >= 0 && m->IsCaption() && m->ci->subtype == 1) {
        // The TTML captions replace the input's own cc_data.
        m->Decref();
        return;
    }
    // send_due still reads m and may throw, so the reference is held here until the last Put takes
    // it over.
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(m);
    // Ticks of the sample clock become milliseconds: pts 72000 at 48000 gives 1500.
    long long const nowMs = m->frame->pts * 1000 / static_cast<long long>(m->ai->sampleRate);
    for (int i = 0; i < static_cast<int>(textInfos_.size()); ++i) send_due(m, i, false, textInfos_[static_cast<size_t>(i)], nowMs);
    if (!suppress6708cc_ && track608_ >= 0) send_due(m, track608_, true, info608_, nowMs);
    Put(held.release());
}
