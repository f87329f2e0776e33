// Writes the messages of one video and one audio track through a libavformat
// output (FLV published over RTMP for the live chain's alternate branch):
// per-track queues, codec configuration found in the stream, time
// interleaving, one packet per message.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class APTimeMarker;
class AudioConverter;
class Graph;
class GraphMessage;
struct AVDictionary;
struct AVFormatContext;
struct AVStream;

namespace quarlo {
class AVBSF;
}

// The URL as it may be logged: a password, the last path segment (an RTMP
// stream key) and the query replaced by "***".
std::string ffmuxer_masked_url(std::string const& url);

// A plain object, called on its owner's thread; failures of the output
// (open, header, packet) raise std::runtime_error with FFmpeg's text.
class FFMuxer {
public:
    // continuous false: every pass writes a separate output named location,
    // a six-digit number and suffix. options are copied. Opens nothing.
    FFMuxer(char const* format, bool continuous, char const* location, char const* suffix,
            AVDictionary const* options);
    // Releases queued messages and writes the trailer of an open output
    // without a further pass. Never throws.
    ~FFMuxer();

    // Takes over the message's reference: queues it or releases it; may run
    // a pass.
    void consume(Graph* graph, GraphMessage* message);
    // One pass: opens the output when there is something to write, then
    // writes in time order (a pass without flushing stops when a queue runs
    // dry or at the next slice window). In numbered mode the output is then
    // finished with the rest of its window.
    void mux(Graph* graph, bool flushing);
    void flush(Graph* graph);
    // With a graph a final flushing pass first; then trailer and close.
    int cleanup(Graph* graph);

    // Every blocking operation of the output (connect, header, each packet,
    // trailer, close) gives up after ms; 0: no limit (the default).
    void set_io_timeout(int ms) { ioTimeoutMs_ = ms; }
    // Once graph is aborted every blocking operation gives up at once: a
    // cancelled job does not wait for a peer that stopped answering. The
    // graph must outlive the muxer (the destructor no longer asks it).
    void set_abort_source(Graph const* graph) { abortSource_ = graph; }
    // After a failure: drops the output without a trailer and without
    // waiting for the peer (the close gives up at once).
    void abandon();
    bool is_open() const { return static_cast<bool>(out_); }
    // Outputs opened so far.
    uint64_t outputs() const { return counter_; }

    FFMuxer(FFMuxer const&) = delete;
    FFMuxer& operator=(FFMuxer const&) = delete;

    struct OutputCloser {
        void operator()(AVFormatContext* ctx) const;
    };

private:
    using MessageQueue = std::list<GraphMessage*>;

    MessageQueue* choose(bool flushing);
    void open();
    void pass(bool flushing, bool stopAtWindow, std::shared_ptr<APTimeMarker> const& reference);
    void write(GraphMessage* m, bool audio);
    void close_output(bool trailer);
    void arm_deadline();
    void trim_lone_track();

    char const* format_;
    bool numbered_;
    std::string location_;
    std::string suffix_;
    uint64_t counter_ = 0;
    MessageQueue audio_;
    MessageQueue video_;
    std::shared_ptr<AudioConverter> converter_;
    AVDictionary* options_ = nullptr;
    std::unique_ptr<AVFormatContext, OutputCloser> out_;
    int64_t timeBase_ = 48000;  // message times are counts of 1/timeBase_ s
    std::map<MessageQueue const*, AVStream*> streams_;
    std::map<int, std::vector<uint8_t>> extradata_;
    std::map<int, std::shared_ptr<quarlo::AVBSF>> filters_;
    int ioTimeoutMs_ = 0;
    bool trimming_ = false;  // a lone track is losing its oldest messages

public:
    // Read by the I/O interrupt callback: the monotonic time after which a
    // blocking operation gives up (0: none), and the graph whose abort ends
    // it at once (none: only the deadline counts).
    int64_t deadline_ = 0;
    Graph const* abortSource_ = nullptr;
};
