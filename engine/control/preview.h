// The thumbnail preview: keeps the newest uncompressed picture and running
// audio levels of the live input and serves them to a browser as a JPEG with
// one level bar per audio channel, plus a page that keeps refreshing it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/threadbase.h"
#include "graph/graph.h"

struct AVFrame;
class APFrame;
namespace quarlo {
class AvFrm;
}

class Preview : public WebRequestHandler {
public:
    Preview();
    ~Preview() override;

    Preview(Preview const&) = delete;
    Preview& operator=(Preview const&) = delete;

    // Keeps uncompressed video pictures and adds up signed 16-bit audio
    // levels; every message is passed on.
    void Consume(GraphMessage* m) override;
    // "/preview/genthumb" (a JPEG of at most w x h, 16 to 4096 each, default
    // 512), "/preview/mediolet" (the page); anything else 404. Writes its
    // own reply and leaves the result null on success.
    int HandleRequest(WebRequest& request) override;
    void WebInit() override;

    // Draws the level bars of the audio received since the previous call into
    // an RGB24 picture and starts a new measuring period; raises Error for
    // any other pixel format. Returns true.
    bool MakeThumbWithVolume(AVFrame* frame);

    static constexpr int kMaxChannels = 16;
    static constexpr int kMinThumbSide = 16;
    static constexpr int kMaxThumbSide = 4096;

private:
    int Thumbnail(WebRequest& request);

    // The newest picture and the record whose bytes it may borrow.
    std::shared_ptr<quarlo::AvFrm> newest_;
    std::shared_ptr<APFrame> newestRecord_;
    Lock lock_;  // newest_, newestRecord_, levels
    std::string page_;
    std::array<int64_t, kMaxChannels> levelSums_{};
    int64_t sampleCount_ = 0;  // wide enough for hours without a thumbnail
    int32_t channels_ = 0;
};
