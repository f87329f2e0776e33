// The RTMP output of the live chain's alternate branch: publishes the
// encoded video track and the primary uncompressed audio track as FLV to the
// configured URL, and reports a failed connection to the graph.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "graph/graph.h"

class FFMuxer;

// A sink: data messages end here. Settings name + "_url" (SetStr) and
// name + "_enable" (SetInt) may come from any thread; network I/O runs on the
// component's thread only, never while a setter waits.
class RTMPServerComponent : public QuarloComponent {
public:
    // keepEnabled: after a failure stay enabled and reconnect (after a
    // back-off); otherwise disable until enabled again. Disabling ends the
    // open connection at the next message, even if enabled again by then.
    RTMPServerComponent(char const* name, bool keepEnabled);
    ~RTMPServerComponent() override;

    void Init() override;
    void Consume(GraphMessage* m) override;
    // A "dr_mode" of "off" closes the output first.
    void Control(GraphMessage* m) override;
    void Flush() override;
    void Cleanup() override;
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;

    // Each network operation gives up after ioTimeoutMs; after a failure no
    // connection is tried for backoffMinMs, doubling per failure up to
    // backoffMaxMs, back to the minimum once a connection has carried data.
    void set_network_limits(int ioTimeoutMs, int backoffMinMs, int backoffMaxMs);

    static constexpr char const* kDefaultUrl = "rtmp://0.0.0.0/dralox";

private:
    void drop_muxer(char const* what, std::string const& text);
    void close_muxer();

    // Guarded by lock: what the setters change.
    std::string url_ = kDefaultUrl;
    bool enabled_ = false;
    bool restart_ = false;  // disabled since the last message

    std::atomic<int> primaryTrack_{-1};
    int64_t primaryMediaIndex_ = -1;
    bool keepEnabled_;

    // The component's thread only.
    std::shared_ptr<FFMuxer> muxer_;
    std::string muxerUrl_;  // masked, for the log
    int ioTimeoutMs_ = 5000;
    int backoffMinMs_ = 1000;
    int backoffMaxMs_ = 30000;
    int backoffMs_ = 0;
    int64_t retryAt_ = 0;  // monotonic; no connection before
};
