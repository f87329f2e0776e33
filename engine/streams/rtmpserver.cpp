/*
 * Publishes the messages given to Consume to an RTMP address through an FFMuxer, which it creates
 * when needed and closes when disabled, restarted or told so by a "dr_mode" of "off". SetInt and
 * SetStr only store values, with the address and the switches under the lock; Consume copies those
 * at the start of each message and acts on them. A failure in Consume drops the connection, starts
 * a growing pause before the next attempt and is reported to the graph.
 */
#include "streams/rtmpserver.h"

#include <algorithm>
#include <exception>

extern "C" {
#include <libavutil/dict.h>
}

#include "core/exception.h"
#include "core/monoclock.h"
#include "graph/graphmessage.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "streams/ffmuxer.h"

namespace {

// The address is set through the control interface: only the RTMP family
// (and what it runs on) may be opened, never a local file or pipe.
constexpr char const* kRtmpProtocols = "rtmp,rtmps,rtmpt,rtmpts,rtmpe,rtmpte,ffrtmphttp,ffrtmpcrypt,tcp,tls,http,https,httpproxy";

}  // namespace

RTMPServerComponent::RTMPServerComponent(char const* name, bool keepEnabled)
    : QuarloComponent(name), keepEnabled_(keepEnabled) {}

RTMPServerComponent::~RTMPServerComponent() { muxer_.reset(); }

void RTMPServerComponent::set_network_limits(int ioTimeoutMs, int backoffMinMs, int backoffMaxMs) {
    ioTimeoutMs_ = ioTimeoutMs;
    backoffMinMs_ = backoffMinMs;
    // The upper bound is lifted to the lower one when it is smaller: 500 and 100 give 500 and 500.
    backoffMaxMs_ = std::max(backoffMinMs, backoffMaxMs);
}

void RTMPServerComponent::Init() {
    if (graph == nullptr) return;
    primaryMediaIndex_ =
        quarlo::output_audio_track_to_media_index(primaryTrack_.load(), graph->tracks_, graph->trackChanges_);
}

void RTMPServerComponent::SetInt(char const* key, long long value) {
    if (key == nullptr) return;
    std::string const k = key;
    if (k == name + "_enable") {
        ScopeLock guard(lock);
        enabled_ = value != 0;
        // Even when enabled again before the next message: the connection
        // that was open ends, the next one starts afresh.
        if (!enabled_) restart_ = true;
    } else if (k == "cms_primary_track") {
        primaryTrack_ = static_cast<int>(value);
    }
}

void RTMPServerComponent::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr) return;
    if (name + "_url" == key) {
        ScopeLock guard(lock);
        // A new address waits for the next muxer; an open connection keeps the one it was made
        // with.
        url_ = value;
    }
}

void RTMPServerComponent::drop_muxer(char const* what, std::string const& text) {
    elog("%s %s failed, error: %s", what, muxerUrl_.c_str(), text.c_str());
    // The connection is broken: no trailer, no wait for the peer.
    muxer_->abandon();
    muxer_.reset();
}

void RTMPServerComponent::close_muxer() {
    if (!muxer_) return;
    try {
        muxer_->cleanup(graph);
    } catch (std::exception const& x) {
        elog("muxer cleanup %s failed, error: %s", muxerUrl_.c_str(), x.what());
        muxer_->abandon();
    }
    muxer_.reset();
}

void RTMPServerComponent::Consume(GraphMessage* m) {
    std::string url;
    bool enabled;
    bool restart;
    {
        ScopeLock guard(lock);
        url = url_;
        enabled = enabled_;
        restart = restart_;
        // Cleared in the same locked step as it is read, so a request closes the connection once,
        // and one made after this point waits for the next message.
        restart_ = false;
    }
    if (restart) close_muxer();
    if (!enabled) {
        // Disabled means not publishing: an open connection ends here.
        close_muxer();
        m->Decref();
        return;
    }
    if (!muxer_) {
        // Messages arriving during the pause are released unsent; a retryAt_ of 0 means no pause.
        if (retryAt_ != 0 && MonotonicTime() < retryAt_) {
            m->Decref();
            return;
        }
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", kRtmpProtocols, 0);
        muxer_ = std::make_shared<FFMuxer>("flv", true, url.c_str(), "", options);
        av_dict_free(&options);
        muxer_->set_io_timeout(ioTimeoutMs_);
        muxer_->set_abort_source(graph);
        muxerUrl_ = ffmuxer_masked_url(url);
    }
    if (!m->frame || m->frame->data.empty()) {
        m->Decref();
        return;
    }
    if (m->ai && m->ai->mediaIndex == m->frame->mediaIndex) {
        APFrame const& f = *m->frame;
        // When the audio info belongs to this frame, it goes out only from the primary track's
        // sub-index 0, without the Dolby flag and with codecID 0. Frames without such a match skip
        // this test.
        bool const send = !(f.flags & AP_FRAME_DOLBY) && f.mediaIndex == primaryMediaIndex_ &&
                          f.mediaSubIndex == 0 && m->ai->codecID == 0;
        if (!send) {
            m->Decref();
            return;
        }
    }
    bool failed = false;
    try {
        muxer_->consume(graph, m);
        if (muxer_->is_open()) {
            backoffMs_ = 0;
            retryAt_ = 0;
        }
    } catch (std::exception const& x) {
        drop_muxer("muxer", x.what());
        // The pause doubles up to the limit: bounds of 500 and 3000 give 500, 1000, 2000, then
        // 3000. It starts over only after the muxer has been seen open.
        backoffMs_ = backoffMs_ == 0 ? backoffMinMs_ : std::min(backoffMs_ * 2, backoffMaxMs_);
        retryAt_ = MonotonicTime() + int64_t(backoffMs_) * 1000;
        failed = true;
    }
    if (!failed) return;
    // Without keepEnabled_ a single failure switches publishing off until the enable key is set
    // again.
    if (!keepEnabled_) {
        ScopeLock guard(lock);
        enabled_ = false;
    }
    // Reported without holding the lock: whoever reacts may set our
    // settings on this very thread.
    if (graph != nullptr) graph->SetStr("rtmp_output_failed", name.c_str());
}

void RTMPServerComponent::Control(GraphMessage* m) {
    Json::Value const meta = m->GetMeta();
    if (meta.isObject() && meta.isMember("dr_mode")) {
        Json::Value const& mode = meta["dr_mode"];
        // The type is tested first because asString throws on arrays and objects. enabled_ stays
        // as it is, so a later data message can open a new connection.
        if (mode.isConvertibleTo(Json::stringValue) && mode.asString() == "off") Cleanup();
    }
    Put(m);
}

void RTMPServerComponent::Flush() {
    if (!muxer_) return;
    try {
        muxer_->flush(graph);
    } catch (std::exception const& x) {
        drop_muxer("muxer flush", x.what());
    }
}

void RTMPServerComponent::Cleanup() { close_muxer(); }
