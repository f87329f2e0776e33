#include "pipelines/live_flv_graph.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "codecs/audio_decoder_component.h"
#include "codecs/video_decoder_component.h"
#include "codecs/video_encoder_component.h"
#include "core/exception.h"
#include "core/mem.h"
#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "graph/tracksync.h"
#include "net/quarloapi.h"
#include "pipelines/ffdemux.h"
#include "pipelines/graph_chain.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"
#include "slicing/timedbreak.h"

namespace {

// How often a reader waiting for the host's next block, or a host waiting
// for room in the queue, looks whether the graph is being aborted.
constexpr long kLiveFLVAbortCheckMs = 200;

int32_t live_flv_block_count(uint8_t const* block) {
    int32_t count = 0;
    std::memcpy(&count, block + LiveFLVGraph::kBlockData, sizeof count);
    return std::min(count, static_cast<int32_t>(LiveFLVGraph::kBlockData));
}

// The demuxer of the pushed stream: given a format context whose I/O
// context reads the graph's queue, it opens it under the name it is sent
// ("filename") on its own thread, where waiting for the first bytes holds
// up nothing else. Until then it answers no questions. The first message
// read after damaged bytes were left out carries a discontinuity.
class LiveFLVDemux : public FFDemux {
public:
    LiveFLVDemux(AVFormatContext* ctx, AVIOContext* io, quarlo::FLVTagChecker& tags, std::atomic<bool>& gone)
        : FFDemux("Demux"), io_(io), tags_(tags), gone_(gone) {
        input = ctx;
    }
    ~LiveFLVDemux() override {
        // The format context reads through io_: closed first.
        avformat_close_input(&input);
        if (io_ != nullptr) av_freep(&io_->buffer);
        avio_context_free(&io_);
    }

    void Init() override {}

    void Main() override {
        // However the thread leaves (at the end of the stream, or failing),
        // a host waiting for room in the queue must not wait on.
        struct Gone {
            std::atomic<bool>& flag;
            ~Gone() { flag.store(true, std::memory_order_release); }
        } const gone{gone_};
        std::string name;
        {
            ScopeLock guard(lock);
            name = name_;
        }
        if (name.empty()) QZ_FAIL("No file name specified");
        try {
            Open(name.c_str());
        } catch (Error* e) {
            std::unique_ptr<Error> owned(e);
            // A push closed before any byte: nothing was sent, nothing is lost.
            if (tags_.ended() && tags_.pushed() == 0) {
                log("[%s] the pushed stream ended before its first byte", this->name.c_str());
                Put(ShutdownMessage());
                return;
            }
            QZ_FAIL("The pushed stream is no FLV stream this engine can read: %s",
                    tags_.failed() ? tags_.reason().c_str() : e->what());
        }
        FFDemux::Init();
        opened_.store(true, std::memory_order_release);
        FFDemux::Main();
    }

    // A packet from at or past the first tag after a gap follows damaged
    // bytes: the demuxer measures what each stream lost there.
    bool damaged_before(int64_t pos) override {
        bool crossed = false;
        while (pos >= 0 && !tags_.gaps().empty() && pos >= tags_.gaps().front().at) {
            if (!crossed) {
                log("[%s] the first packet after %lld damaged bytes of the pushed stream is at %lld", name.c_str(),
                    static_cast<long long>(tags_.gaps().front().skipped), static_cast<long long>(pos));
            }
            crossed = true;
            tags_.pop_gap();
        }
        return crossed;
    }

    void SetStr(char const* key, char const* value) override {
        if (key != nullptr && std::strcmp(key, "filename") == 0) {
            ScopeLock guard(lock);
            name_ = value != nullptr ? value : "";
            return;
        }
        FFDemux::SetStr(key, value);
    }
    bool QueryInt(char const* key, long long& out) override {
        return opened_.load(std::memory_order_acquire) && FFDemux::QueryInt(key, out);
    }
    bool QueryStr(char const* key, std::string& out) const override {
        return opened_.load(std::memory_order_acquire) && FFDemux::QueryStr(key, out);
    }
    bool QueryDouble(char const* key, double& out) override {
        return opened_.load(std::memory_order_acquire) && FFDemux::QueryDouble(key, out);
    }

private:
    AVIOContext* io_;
    quarlo::FLVTagChecker& tags_;  // the demuxer's thread only
    std::atomic<bool>& gone_;
    std::string name_;  // guarded by lock
    std::atomic<bool> opened_{false};
};

}  // namespace

LiveFLVGraph::LiveFLVGraph(std::shared_ptr<QuarloAPI> client)
    : Graph("Graph"), client_(std::move(client)), flv_(std::make_unique<Queue>(kMaxQueuedBlocks)) {}

LiveFLVGraph::~LiveFLVGraph() {
    // The demuxer reads the queue while the graph runs.
    if (!Wait(-1)) Abort();
    while (void* block = flv_->Get(-1)) QuarloFree(block);
}

void LiveFLVGraph::BuildGraph() {
    if (head() != nullptr) QZ_FAIL("The live FLV graph is already built");
    // The I/O layer may replace its buffer, so it comes from FFmpeg's allocator.
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBlockData));
    if (buffer == nullptr) QZ_FAIL("Out of memory");
    AVIOContext* io = avio_alloc_context(buffer, kBlockData, 0, this, &LiveFLVGraph::read_io, nullptr, nullptr);
    if (io == nullptr) {
        av_free(buffer);
        QZ_FAIL("Out of memory");
    }
    io->seekable = 0;
    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx == nullptr) {
        av_freep(&io->buffer);
        avio_context_free(&io);
        QZ_FAIL("Out of memory");
    }
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The push carries FLV and nothing else: pushed bytes can never select
    // a demuxer that opens other files or URLs (a playlist, a list).
    ctx->format_whitelist = av_strdup("flv");
    if (ctx->format_whitelist == nullptr) {
        avformat_free_context(ctx);
        av_freep(&io->buffer);
        avio_context_free(&io);
        QZ_FAIL("Out of memory");
    }

    quarlo::GraphChain chain;
    chain.add(std::make_unique<LiveFLVDemux>(ctx, io, tags_, readerGone_), 10);
    AddProcessing(chain);
    chain.attach(*this);
    SetStr("filename", "bogus");
}

void LiveFLVGraph::AddProcessing(quarlo::GraphChain& chain) {
    chain.add(std::make_unique<TrackSync>("Sync"), 1);
    chain.add(std::make_unique<AudioDecoderComponent>(true, "AudioValidator"), 10);
    chain.add(std::make_unique<VideoDecoderComponent>(true, "VideoDecoder"), 10);
    chain.add(std::make_unique<TimedBreak>(nullptr, "Breaks"), 10);
    chain.add(std::make_unique<Dralox2>(), 10);
    chain.add(std::make_unique<VideoEncoderComponent>(-1, -1, false, "VideoEncoder"), 10);
    chain.add(std::make_unique<SSWriter>(), 10);
    // The login says which brokers take the slices: 1 the HTTP ones, any
    // other kind the WebSocket ones.
    if (!client_ || client_->UseBrokers() == 1) {
        chain.add(std::make_unique<LegitBrokerDeliver>(client_, -1, ""), 10);
    } else {
        chain.add(std::make_unique<LegitWSBrokerDeliver>(client_, -1, ""), 10);
    }
}

LiveFLVGraph::PushResult LiveFLVGraph::Push(uint8_t const* data, int len) {
    if (len < 0 || len > kBlockData || (len > 0 && data == nullptr)) return PushResult::kBadLength;
    // A failed graph reads nothing more: what came after the failure would
    // only pile up.
    if (has_errors()) return PushResult::kFailed;
    if (pushEnded_.load(std::memory_order_acquire)) return PushResult::kEnded;
    auto* block = static_cast<uint8_t*>(QuarloMalloc(kBlockSize));
    std::memset(block, 0, kBlockData);
    if (len > 0) std::memcpy(block, data, static_cast<size_t>(len));
    int32_t const count = len;
    std::memcpy(block + kBlockData, &count, sizeof count);
    while (!flv_->Put(block, kLiveFLVAbortCheckMs)) {
        if (has_errors() || aborting() || readerGone_.load(std::memory_order_acquire)) {
            QuarloFree(block);
            // An abort (a cancel) is no failure of the stream.
            return has_errors() && !aborting() ? PushResult::kFailed : PushResult::kEnded;
        }
    }
    if (len == 0) pushEnded_.store(true, std::memory_order_release);
    return PushResult::kQueued;
}

int LiveFLVGraph::read_io(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<LiveFLVGraph*>(opaque);
    quarlo::FLVTagChecker& tags = self->tags_;
    for (;;) {
        size_t const gaps = tags.gaps().size();
        bool const waiting = tags.waiting_for_key_frame();
        size_t const n = tags.take(buf, static_cast<size_t>(std::max(size, 0)));
        if (n > 0) return static_cast<int>(n);
        if (tags.failed()) return AVERROR_INVALIDDATA;
        if (tags.ended()) return AVERROR_EOF;
        void* item = nullptr;
        while ((item = self->flv_->Get(kLiveFLVAbortCheckMs)) == nullptr) {
            if (self->aborting()) return AVERROR_EXIT;
        }
        auto* block = static_cast<uint8_t*>(item);
        int32_t const count = live_flv_block_count(block);
        if (count <= 0) {
            // The host's standard output is its own: the engine says so in its log.
            dlog("Live FLV: the pushed stream has ended");
            tags.end();
        } else {
            tags.push(block, static_cast<size_t>(count));
        }
        QuarloFree(block);
        if (tags.gaps().size() > gaps) {
            log("Live FLV: %lld damaged bytes of the pushed stream left out; going on at the next valid tag",
                static_cast<long long>(tags.gaps().back().skipped));
        }
        if (waiting && !tags.waiting_for_key_frame()) log("Live FLV: a key frame after damaged bytes");
    }
}

void LiveFLVGraph::SetInt(char const* key, long long value) {
    if (key != nullptr && std::strcmp(key, "cms_audio_only") == 0) return;
    Graph::SetInt(key, value);
}

int LiveFLVGraph::queued() const { return flv_->Count(); }
