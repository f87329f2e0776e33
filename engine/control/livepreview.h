// The live preview: a small, low-rate MPEG-1 picture of the live input with
// audio level meters, pushed over WebSocket to browsers. It never holds up
// the live graph: frames are rate-limited and queued only while somebody
// watches, and a busy or failed preview simply skips frames.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "control/websocket_server.h"
#include "core/threadbase.h"
#include "graph/graph.h"

struct AVCodec;
struct AVCodecContext;
class VideoScaler;

class LivePreview : public WebRequestHandler, public WebSocketFrameHandler {
public:
    LivePreview();
    ~LivePreview() override;

    LivePreview(LivePreview const&) = delete;
    LivePreview& operator=(LivePreview const&) = delete;

    // With every place taken, a viewer that has taken nothing of its waiting
    // pictures for this long makes room for a new one.
    static constexpr long kStalledViewerMs = 2000;

    void Consume(GraphMessage* m) override;
    void Cleanup() override;
    // "livepreview_max_viewers" at any time; "livepreview_fps", "_width",
    // "_height" and "_bitrate" until the first frame set the preview up.
    void SetInt(char const* key, long long value) override;
    // "/livepreview/reconfigure", or a viewer's WebSocket upgrade.
    int HandleRequest(WebRequest& request) override;
    // From viewers: a text frame is answered "livepreview".
    void OnFrame(WebSocketOpCode op, char const* data, int64_t length, WebSocketInterface* source) override;

    // The viewers in the server's set, or queued to join it.
    int Viewers() const;

    static constexpr int kMaxChannels = 15;

    // One queued item: a counted reference to the message and its timecode
    // (-1 for audio, or video without one).
    struct FrameHolder {
        quarlo::AutoRefPtr<GraphMessage> message;
        int64_t timecode = -1;
    };

private:
    struct Settings {
        int fps = 15;
        int width = 320;
        int height = 240;
        int bitrate = 64000;
    };
    // Sets up scaler, encoder and worker for the first accepted frame;
    // false (preview off, logged) when the encoder cannot be had.
    bool SetUp(GraphMessage const* m);
    void StopLivePreview();
    void StopWorker();
    void ReleaseEncoder();
    static void* WorkerMain(void* self);
    void Work();
    void MeterAudio(GraphMessage const* m);
    void EncodeVideo(FrameHolder const& h);
    void SendPicture(unsigned char const* data, int size, int channels);
    int Reconfigure(WebRequest& request);
    int AcceptViewer(WebRequest& request);

    AVCodec const* encoder_ = nullptr;
    AVCodecContext* context_ = nullptr;
    std::shared_ptr<VideoScaler> scaler_;
    int32_t frameInterval_ = 0;
    int64_t lastPts_ = INT64_MIN;
    std::unique_ptr<Thread> worker_;
    Queue queue_{1};
    std::unique_ptr<WebSocketServer> viewers_;
    // The same server, for calls that may come while viewers_ is being reset:
    // closing connections tells this object through OnFrame.
    WebSocketServer* const server_;
    std::atomic<int> maxViewers_{10};
    Settings settings_;
    std::array<unsigned char, 10> streamHeader_{};
    // Worker only:
    int64_t currentTimecode_ = -1;
    std::array<unsigned char, 24> levelBlock_{};
    int64_t sampleCount_ = 0;
    std::array<int64_t, 16> levelSums_{};

    bool stopped_ = false;
    bool failed_ = false;  // the encoder could not be opened: off until reconfigured
    Lock lock_;            // set-up, stop and the flags
    std::mutex viewerMutex_;  // keeps the viewer limit exact under simultaneous joins
};
