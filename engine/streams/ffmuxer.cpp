/*
 * Queues audio and video messages per track and writes them through libavformat in time order,
 * into one continuous output or one numbered output per slice window. consume settles the codec
 * configuration before queueing, because open copies it into the streams ahead of the header; mux
 * then asks choose for the next head, opens an output if none is open and lets pass write. Each
 * queued message holds one reference, which pass moves to a holder that releases it on every exit.
 * streams_ and converter_ live and die with the open output, while extradata_ and filters_ stay
 * for the muxer's life. Blocking I/O is bounded by deadline_, which the interrupt callback polls.
 */
#include "streams/ffmuxer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "codecs/decoders.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/secrets.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/ffhack.h"

std::string ffmuxer_masked_url(std::string const& url) { return quarlo::MaskMediaUrl(url); }

namespace {

// FFmpeg polls this during blocking I/O and gives the operation up on a nonzero result. Deadline 0
// means no limit, while 1 has long passed and stops the next wait, which close_output and abandon
// rely on.
int ffmux_interrupt(void* opaque) {
    auto const* muxer = static_cast<FFMuxer const*>(opaque);
    if (muxer->abortSource_ != nullptr && muxer->abortSource_->aborting()) return 1;
    return muxer->deadline_ > 0 && MonotonicTime() > muxer->deadline_ ? 1 : 0;
}

// While one track waits for the other, it keeps at most this many messages
// (about 20 s of audio in 1024-sample frames, 40 s of 25 fps video): the
// newest ones, so that a late second track starts the output near now.
constexpr size_t kFfmuxLoneTrackLimit = 1000;

// FLV carries uncompressed audio only at these rates: the nearest one at or
// above the input (at most 44100).
int ffmux_flv_pcm_rate(int rate) {
    // So 8000 becomes 11025 and 16000 becomes 22050, while 48000 comes down to 44100.
    if (rate <= 11025) return 11025;
    if (rate <= 22050) return 22050;
    return 44100;
}

// Owns one AVPacket for a scope, so that the throws in write and the early returns in ffmux_filter
// free the payload too. Copying is deleted because two owners would free the same packet.
struct FfmuxPacket {
    FfmuxPacket() : p(av_packet_alloc()) {
        if (p == nullptr) throw std::runtime_error("out of memory for a packet");
    }
    ~FfmuxPacket() { av_packet_free(&p); }
    FfmuxPacket(FfmuxPacket const&) = delete;
    FfmuxPacket& operator=(FfmuxPacket const&) = delete;
    AVPacket* p;
};

// Releases the messages a pass took off the queues, also when it fails.
struct FfmuxTaken {
    ~FfmuxTaken() {
        for (GraphMessage* m : list) m->Decref();
    }
    std::vector<GraphMessage*> list;
};

// Starts a bitstream filter from the message's own description. It refuses a filter that already
// has a context, so a running one is never initialised twice. The AAC caller ignores the result
// and tests filter.ctx instead.
bool ffmux_setup(quarlo::AVBSF& filter, char const* name, GraphMessage const* m) {
    if (filter.ctx != nullptr || !filter.open(name)) return false;
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (par == nullptr) return false;
    if (m->IsVideo()) {
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = static_cast<AVCodecID>(m->vi->codecID);
        par->width = m->vi->width;
        par->height = m->vi->height;
    } else if (m->ai) {
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = static_cast<AVCodecID>(m->ai->codecID);
        par->sample_rate = static_cast<int>(m->ai->sampleRate);
        av_channel_layout_default(&par->ch_layout, m->ai->channels);
    }
    // Without an audio description the messages count at 48 kHz.
    int const rate = m->ai && m->ai->sampleRate > 0 ? static_cast<int>(m->ai->sampleRate) : 48000;
    // ffmux_filter copies message times into its packets unscaled, so the filter's time base has
    // to be one tick of the message clock.
    bool const ok = filter.init(*par, AVRational{1, rate});
    avcodec_parameters_free(&par);
    // A filter that failed to start keeps no context, so it is never used.
    if (!ok && filter.ctx != nullptr) av_bsf_free(&filter.ctx);
    return ok;
}

// Sends a copy of the frame through the filter and takes at most one packet back. No failure is
// raised: out then stays blank, and callers see it as missing side data or a size of 0.
void ffmux_filter(AVPacket* out, quarlo::AVBSF& filter, GraphMessage const* m) {
    APFrame const& f = *m->frame;
    FfmuxPacket in;
    if (av_new_packet(in.p, static_cast<int>(f.data.size())) < 0) return;
    if (!f.data.empty()) memcpy(in.p->data, f.data.bytes(), f.data.size());
    in.p->stream_index = f.mediaIndex;
    in.p->flags = (f.flags & AP_FRAME_KEY) ? AV_PKT_FLAG_KEY : 0;
    in.p->dts = f.dts;
    in.p->pts = f.pts;
    in.p->duration = static_cast<int64_t>(f.dur);
    if (filter.ctx == nullptr) {
        QZ_ASSERT(filter.ctx);
        return;
    }
    // A successful send moves the payload into the filter and leaves in.p blank, so its destructor
    // then frees only the shell.
    int err = av_bsf_send_packet(filter.ctx, in.p);
    if (err == AVERROR(EAGAIN)) {
        // The filter holds output of its own: take it, then offer the packet again.
        av_bsf_receive_packet(filter.ctx, out);
        av_packet_unref(out);
        err = av_bsf_send_packet(filter.ctx, in.p);
    }
    if (err < 0) {
        dlog("av_bsf_send_packet failed: %s", quarlo::av_errstr(err).c_str());
        return;
    }
    av_bsf_receive_packet(filter.ctx, out);
}

// Looks for the configuration that a filter attaches to its output as side data. The bytes are
// copied because the packet is freed soon after; entry is untouched when the result is false.
bool ffmux_get_extradata(std::vector<uint8_t>& entry, AVPacket const* p) {
    for (int i = 0; i < p->side_data_elems; ++i) {
        AVPacketSideData const& sd = p->side_data[i];
        if (sd.type == AV_PKT_DATA_NEW_EXTRADATA) {
            entry.assign(sd.data, sd.data + sd.size);
            return true;
        }
    }
    return false;
}

// MakeS16Converter, with the library's refusal raised as the muxer's errors are.
std::shared_ptr<AudioConverter> ffmux_converter(APAudioCodecInfo const& ai, int rate, int channels) {
    try {
        return MakeS16Converter(ai, rate, channels);
    } catch (Error* e) {
        // The library throws Error by pointer, so the handler has to delete it; the text is copied
        // out first because e is gone afterwards.
        std::string text = e->what();
        delete e;
        throw std::runtime_error(text);
    }
}

void ffmux_set_extradata(AVCodecParameters* par, std::vector<uint8_t> const& bytes) {
    if (bytes.empty()) return;
    // FFmpeg's readers may run past the end of extradata, hence the zeroed padding, which
    // extradata_size leaves out. The memory has to come from the av_malloc family because the
    // context frees it along with the stream.
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) throw std::runtime_error("out of memory for codec configuration");
    memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = static_cast<int>(bytes.size());
}

}  // namespace

// avformat_free_context does not close pb, so pb goes first, except for formats that do their own
// I/O. Closing flushes buffered bytes and can block, so the caller sets deadline_ beforehand. A
// context whose open failed has a null pb, which avio_closep accepts.
void FFMuxer::OutputCloser::operator()(AVFormatContext* ctx) const {
    if (ctx == nullptr) return;
    if (ctx->oformat != nullptr && !(ctx->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
}

// format_ keeps the caller's pointer, not a copy, so that string has to outlive the muxer;
// location, suffix and options are copied.
FFMuxer::FFMuxer(char const* format, bool continuous, char const* location, char const* suffix,
                 AVDictionary const* options)
    : format_(format),
      numbered_(!continuous),
      location_(location != nullptr ? location : ""),
      suffix_(suffix != nullptr ? suffix : "") {
    if (options != nullptr) av_dict_copy(&options_, options, 0);
}

FFMuxer::~FFMuxer() {
    // The owner may outlive its graph: the last trailer counts on the deadline.
    abortSource_ = nullptr;
    for (GraphMessage* m : audio_) m->Decref();
    audio_.clear();
    for (GraphMessage* m : video_) m->Decref();
    video_.clear();
    try {
        // A null graph makes cleanup skip its final pass, and the queues are empty by now anyway,
        // so only the trailer and the close remain.
        cleanup(nullptr);
    } catch (std::exception const& x) {
        elog("FFMuxer %s: closing failed, error: %s", ffmuxer_masked_url(location_).c_str(), x.what());
    }
    out_.reset();
    av_dict_free(&options_);
}

// Every path either queues the message or drops its reference, so the caller must not touch it
// afterwards. Each track's configuration is taken once per media index, from the description or
// else from the stream, and later ones do not replace it.
void FFMuxer::consume(Graph* graph, GraphMessage* m) {
    if (m == nullptr) return;
    bool const hadMarker = static_cast<bool>(m->tm);
    if (m->IsVideo()) {
        if (m->frame->data.empty()) {
            m->Decref();
            return;
        }
        auto& entry = extradata_[m->frame->mediaIndex];
        if (entry.empty() && !m->vi->extradata.empty())
            entry.assign(m->vi->extradata.bytes(), m->vi->extradata.bytes() + m->vi->extradata.size());
        if (entry.empty()) {
            // This filter serves only as a probe: its side data fills entry, and the message
            // itself is queued unchanged. Once entry is filled, later frames skip the probe.
            quarlo::AVBSF filter;
            if (!ffmux_setup(filter, "extract_extradata", m)) {
                m->Decref();
                return;
            }
            FfmuxPacket p;
            ffmux_filter(p.p, filter, m);
            if (!ffmux_get_extradata(entry, p.p)) {
                // No parameter sets yet: nothing can be decoded before them.
                m->Decref();
                return;
            }
        }
        QZ_ASSERT(m->vi->codecID);
        video_.push_back(m);
    } else if (m->IsAudio()) {
        auto& entry = extradata_[m->frame->mediaIndex];
        if (entry.empty() && !m->ai->extradata.empty())
            entry.assign(m->ai->extradata.bytes(), m->ai->extradata.bytes() + m->ai->extradata.size());
        // AAC described without its configuration comes in ADTS: every frame
        // goes through the filter, which also yields the configuration.
        if (m->ai->extradata.empty() && m->ai->codecID == AV_CODEC_ID_AAC) {
            auto& filter = filters_[m->frame->mediaIndex];
            if (!filter) {
                // Kept per media index because the filter has state: it hands out the
                // configuration with its first packet only, and entry stores it from there.
                filter = std::make_shared<quarlo::AVBSF>();
                ffmux_setup(*filter, "aac_adtstoasc", m);
            }
            if (filter->ctx != nullptr) {
                // The payload is replaced below, so the work is done on a frame record of our own;
                // other branches may still hold the original.
                GraphMessage* copy = m->CopyWithFrame(m->frame->ShallowCopy());
                FfmuxPacket p;
                ffmux_filter(p.p, *filter, copy);
                if (entry.empty()) ffmux_get_extradata(entry, p.p);
                copy->frame->data = APData(p.p->data, static_cast<size_t>(p.p->size));
                m->Decref();
                m = copy;
            }
        }
        // This also drops a frame for which the filter gave no packet, since p then has size 0.
        if (m->frame->data.empty()) {
            m->Decref();
            return;
        }
        audio_.push_back(m);
    } else {
        m->Decref();
        return;
    }

    if (audio_.empty() || video_.empty()) {
        trim_lone_track();
        return;
    }
    trimming_ = false;
    // Messages without a marker start a pass at once. With markers, a pass waits until both queues
    // reach from one window into another: audio holding windows A and B while video holds only A
    // keeps waiting, because more video for A may come. Markers are compared by pointer, so a
    // window is one shared object.
    bool const spansWindows =
        audio_.front()->tm != audio_.back()->tm && video_.front()->tm != video_.back()->tm;
    if (spansWindows || !hadMarker) mux(graph, false);
}

void FFMuxer::trim_lone_track() {
    // Called with at least one queue empty, so the other one is the track that waits.
    MessageQueue* lone = audio_.empty() ? &video_ : &audio_;
    if (lone->size() <= kFfmuxLoneTrackLimit) return;
    // Logged once per wait: consume clears trimming_ as soon as both queues hold something.
    if (!trimming_) {
        log("FFMuxer %s: only %s arrives, its oldest messages are dropped until %s comes",
            ffmuxer_masked_url(location_).c_str(), lone == &audio_ ? "audio" : "video",
            lone == &audio_ ? "video" : "audio");
        trimming_ = true;
    }
    while (lone->size() > kFfmuxLoneTrackLimit) {
        lone->front()->Decref();
        lone->pop_front();
    }
    // Video then starts where a decoder can.
    while (lone == &video_ && !video_.empty() && !(video_.front()->frame->flags & AP_FRAME_KEY)) {
        video_.front()->Decref();
        video_.pop_front();
    }
}

// Picks the queue whose head is written next. Unless flushing, an empty queue means null, because
// the missing track may still bring an earlier message. Window start decides before dts, so a
// window is finished on both tracks before the next begins; at equal dts audio goes first. The dts
// comparison needs both tracks to count in the same unit.
FFMuxer::MessageQueue* FFMuxer::choose(bool flushing) {
    if (audio_.empty()) return !video_.empty() && flushing ? &video_ : nullptr;
    if (video_.empty()) return flushing ? &audio_ : nullptr;
    GraphMessage const* a = audio_.front();
    GraphMessage const* v = video_.front();
    if (a->tm && v->tm && a->tm->start != v->tm->start) return a->tm->start < v->tm->start ? &audio_ : &video_;
    return a->frame->dts > v->frame->dts ? &video_ : &audio_;
}

// Restarts the limit for one operation. MonotonicTime counts microseconds here, so 5000 ms adds
// 5000000; widening before the multiplication keeps limits above about 2147 s from overflowing
// int.
void FFMuxer::arm_deadline() { deadline_ = ioTimeoutMs_ > 0 ? MonotonicTime() + int64_t(ioTimeoutMs_) * 1000 : 0; }

// Builds the output in locals and commits at the end, so a throw leaves out_, streams_ and
// converter_ as they were. counter_ advances before anything can fail, so a failed attempt uses up
// its number. In numbered mode location "seg", counter 7 and suffix ".flv" give "seg000007.flv".
void FFMuxer::open() {
    std::string name = location_;
    if (numbered_) {
        char digits[32];
        snprintf(digits, sizeof digits, "%06" PRIu64, counter_);
        name += digits;
    }
    name += suffix_;
    ++counter_;

    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, format_, name.c_str());
    if (err < 0 || raw == nullptr) throw std::runtime_error(quarlo::av_errstr(err < 0 ? err : AVERROR(EINVAL)));
    // From here on a throw closes and frees the half-built output through OutputCloser.
    std::unique_ptr<AVFormatContext, OutputCloser> ctx(raw);
    ctx->interrupt_callback.callback = &ffmux_interrupt;
    ctx->interrupt_callback.opaque = this;
    // This holds when no audio is queued; otherwise the audio sample rate replaces it, and video
    // times are read in that unit too.
    timeBase_ = 48000;
    std::map<MessageQueue const*, AVStream*> streams;
    std::shared_ptr<AudioConverter> converter;

    // A track gets a stream only if it has a message queued now. None can be added after the
    // header, so write drops that track's messages until the next output.
    if (!audio_.empty()) {
        GraphMessage const* head = audio_.front();
        APAudioCodecInfo const& ai = *head->ai;
        if (ai.sampleRate == 0 || ai.channels == 0)
            throw std::runtime_error("audio track " + std::to_string(ai.mediaIndex) +
                                     " has no sample rate or no channels");
        AVStream* st = avformat_new_stream(ctx.get(), nullptr);
        if (st == nullptr) throw std::runtime_error("out of memory for a stream");
        streams[&audio_] = st;
        timeBase_ = ai.sampleRate;
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = ai.codecID != AV_CODEC_ID_NONE ? static_cast<AVCodecID>(ai.codecID) : AV_CODEC_ID_PCM_S16LE;
        par->sample_rate = static_cast<int>(ai.sampleRate);
        int channels = ai.channels;
        par->block_align = 0;
        par->frame_size = 0;
        ffmux_set_extradata(par, extradata_[head->frame->mediaIndex]);
        if (par->codec_id == AV_CODEC_ID_PCM_S16LE) {
            par->bits_per_coded_sample = 16;
            if (strcmp(ctx->oformat->name, "flv") == 0) {
                par->sample_rate = ffmux_flv_pcm_rate(par->sample_rate);
                channels = std::min(channels, 2);
            }
            // The stream carries interleaved 16-bit samples: anything else is
            // converted (rate, channel count or sample format).
            converter = ffmux_converter(ai, par->sample_rate, channels);
            if (converter) channels = converter->output_channels();
        }
        // Set last because FLV caps the count at 2 and the converter may settle on another one;
        // the header has to describe what is really written.
        av_channel_layout_default(&par->ch_layout, channels);
    }
    if (!video_.empty()) {
        GraphMessage const* head = video_.front();
        AVStream* st = avformat_new_stream(ctx.get(), nullptr);
        if (st == nullptr) throw std::runtime_error("out of memory for a stream");
        streams[&video_] = st;
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = static_cast<AVCodecID>(head->vi->codecID);
        par->width = head->vi->width;
        par->height = head->vi->height;
        ffmux_set_extradata(par, extradata_[head->frame->mediaIndex]);
    }

    if (!(ctx->oformat->flags & AVFMT_NOFILE)) {
        // avio_open2 removes the options it recognises from the dictionary it is given, so it gets
        // a copy and options_ stays complete for the next numbered output.
        AVDictionary* dict = nullptr;
        if (options_ != nullptr) av_dict_copy(&dict, options_, 0);
        arm_deadline();
        err = avio_open2(&ctx->pb, name.c_str(), AVIO_FLAG_WRITE, &ctx->interrupt_callback, &dict);
        av_dict_free(&dict);
        if (err < 0) throw std::runtime_error(quarlo::av_errstr(err));
    }
    arm_deadline();
    // Writing the header may change each stream's time_base, which is why write rescales to
    // st->time_base and not to a base chosen here.
    err = avformat_write_header(ctx.get(), nullptr);
    if (err < 0) throw std::runtime_error(quarlo::av_errstr(err));

    out_ = std::move(ctx);
    streams_ = std::move(streams);
    converter_ = std::move(converter);
    dlog("FFMuxer output: %s", ffmuxer_masked_url(name).c_str());
}

// Writes one message as one packet and leaves its reference to pass. Input that no longer fits the
// converter gets a new one, but the header is out, so the result must still match the stream's
// channel count.
void FFMuxer::write(GraphMessage* m, bool audio) {
    auto it = streams_.find(audio ? &audio_ : &video_);
    if (it == streams_.end()) {
        // The output was opened before this track had anything to write.
        dlog("FFMuxer: no %s stream in the open output, message dropped", audio ? "audio" : "video");
        return;
    }
    AVStream* st = it->second;
    APFrame const* f = m->frame.get();
    std::shared_ptr<APFrame> converted;
    AVCodecParameters const* par = st->codecpar;
    if (audio && m->IsAudio() && par->codec_id == AV_CODEC_ID_PCM_S16LE && (!converter_ || !converter_->Reads(*m->ai))) {
        // The track changed its sample format, rate or channel count since
        // the stream was set up: its samples are read as what they are now.
        converter_ = ffmux_converter(*m->ai, par->sample_rate, par->ch_layout.nb_channels);
        if (converter_ && converter_->output_channels() != par->ch_layout.nb_channels)
            throw std::runtime_error("audio track " + std::to_string(m->ai->mediaIndex) + " cannot be brought to " +
                                     std::to_string(par->ch_layout.nb_channels) + " channels");
    }
    if (converter_ && audio && m->IsAudio()) {
        // Converted on a record of our own: other branches may share the frame.
        converted.reset(f->ShallowCopy());
        converter_->Convert(converted.get());
        if (converted->data.empty()) return;
        f = converted.get();
    }
    FfmuxPacket p;
    int err = av_new_packet(p.p, static_cast<int>(f->data.size()));
    if (err < 0) throw std::runtime_error(quarlo::av_errstr(err));
    if (!f->data.empty()) memcpy(p.p->data, f->data.bytes(), f->data.size());
    // A pts of 96000 at timeBase_ 48000 becomes 2000 in FLV's millisecond base.
    AVRational const from{1, static_cast<int>(timeBase_)};
    p.p->stream_index = st->index;
    p.p->flags = (f->flags & AP_FRAME_KEY) ? AV_PKT_FLAG_KEY : 0;
    p.p->pts = av_rescale_q(f->pts, from, st->time_base);
    p.p->dts = av_rescale_q(f->dts, from, st->time_base);
    // The message's own duration: a converted frame counts at another rate.
    p.p->duration = av_rescale_q(static_cast<int64_t>(m->frame->dur), from, st->time_base);
    arm_deadline();
    // av_write_frame does not interleave, so the order across tracks is exactly the one choose
    // produced. It also leaves the packet to us, and p frees it.
    err = av_write_frame(out_.get(), p.p);
    if (err < 0) throw std::runtime_error(quarlo::av_errstr(err));
}

// A continuous output gets one pass and stays open. In numbered mode each round writes and closes
// one window's output: one round normally, and when flushing as many as it takes to empty the
// queues.
void FFMuxer::mux(Graph*, bool flushing) {
    for (;;) {
        MessageQueue* picked = choose(flushing);
        // Nothing to write opens nothing: an idle muxer never connects.
        if (picked == nullptr) return;
        // Held by value because pass releases the message it came from, while the second pass
        // still compares against it.
        std::shared_ptr<APTimeMarker> const reference = picked->front()->tm;
        if (!out_) open();
        // Only a flush of a continuous output runs across windows; every other pass stops at the
        // first head with a different marker.
        pass(flushing, numbered_ || !flushing, reference);
        if (!numbered_) return;
        // This window's output is complete: drain what is left of the window
        // (not beyond it: that belongs to the next output) and close it.
        pass(true, true, reference);
        close_output(true);
        if (!flushing) return;
    }
}

void FFMuxer::pass(bool flushing, bool stopAtWindow, std::shared_ptr<APTimeMarker> const& reference) {
    FfmuxTaken taken;
    MessageQueue* picked;
    while ((picked = choose(flushing)) != nullptr) {
        GraphMessage* head = picked->front();
        // Checked before the pop, so the head stays queued for the next pass. A null reference
        // sets no limit.
        if (reference && head->tm != reference && stopAtWindow) break;
        picked->pop_front();
        // Handed to the holder before the write, so a throw releases the message exactly once and
        // it is not tried again.
        taken.list.push_back(head);
        bool const audio = picked == &audio_;
        // A continuous output skips audio outside its own window, start included and end excluded:
        // for a window from 96000 to 192000, pts 96000 is written while 95999 and 192000 are only
        // released.
        if (!numbered_ && audio && head->tm && (head->frame->pts < head->tm->start || head->frame->pts >= quarlo::window_end(*head->tm)))
            continue;
        write(head, audio);
    }
}

void FFMuxer::flush(Graph* graph) { mux(graph, true); }

// Does nothing without an open output, so repeated calls are harmless. The pointers in streams_
// belong to the context and are cleared together with it.
void FFMuxer::close_output(bool trailer) {
    if (!out_) return;
    // Trailer and close share one deadline; after a failed trailer the close
    // does not wait for the peer.
    arm_deadline();
    if (trailer && av_write_trailer(out_.get()) < 0) deadline_ = 1;
    out_.reset();
    streams_.clear();
    converter_.reset();
    deadline_ = 0;
}

// Queued messages, codec configuration and filters survive, so the next pass can open a fresh
// output and go on from there.
void FFMuxer::abandon() {
    deadline_ = 1;  // long past: every blocking call gives up
    out_.reset();
    streams_.clear();
    converter_.reset();
    deadline_ = 0;
}

int FFMuxer::cleanup(Graph* graph) {
    if (graph != nullptr) mux(graph, true);
    close_output(true);
    return 0;
}
