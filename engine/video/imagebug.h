// Image overlays ("bugs"): still images blended over decoded video inside
// time windows. Every active bug is fitted and centred to the frame size;
// their combined blend (later bugs on top) is computed once per change of the
// active set and applied to every picture until the next change. Bugs are
// added, removed and listed while the graph runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/quarlo_time.h"
#include "graph/graph.h"

class Buffer;
class ImageBug;
namespace quarlo {
class AvFrm;
}

// A premultiplied blend at one frame size: new = premultiplied + old * keep,
// luma plane then the two 4:2:0 chroma planes.
class BlendData {
public:
    // Every sample 0, every weight 0.
    BlendData(int width, int height);

    void Copy(BlendData const& src);
    // Composes top over this blend.
    void Blend(BlendData const& top);
    // Draws into the message's picture (or raw picture bytes) in place; a
    // picture of another size is left undrawn.
    void Overlay(GraphMessage* m) const;
    void Overlay(quarlo::AvFrm& picture) const;

    int width, height;
    int total, n, nc;  // n + n/2, luma count, chroma count
    std::vector<uint8_t> pre;  // Y', then U' at n, V' at n + nc
    std::vector<float> keep;   // kY, kU, kV laid out the same way

private:
    void overlay_planes(uint8_t* const data[4], int const linesize[4], int format) const;
};

// One image with its window.
class Bug {
public:
    // id null: the file name is the id. data: the encoded image (empty for a
    // file bug). setup: start and duration are final.
    Bug(ImageBug& owner, char const* id, quarlo::Time start, quarlo::Time duration, char const* filename,
        std::shared_ptr<Buffer> data, bool setup);
    ~Bug();
    Bug(Bug const&) = delete;
    Bug& operator=(Bug const&) = delete;

    // Final times for a file bug: a negative start counts back from the end
    // of the source. Error for a negative duration.
    void Setup(Graph* graph, GraphMessage const* m);
    // Loads the image at width x height and premultiplies it; false (logged)
    // when it cannot be loaded now. Errors of the image decoder pass through.
    bool Init(int width, int height);
    // Forgets the loaded image (for a new frame size).
    void Unload();

    bool setUp = false;
    bool started = false;
    bool removeRequested = false;
    quarlo::Time start;
    quarlo::Time duration;
    int width = 0;  // the size the image was loaded at
    int height = 0;
    std::unique_ptr<BlendData> blend;
    std::string id;

private:
    bool Load(int width, int height);

    [[maybe_unused]] ImageBug& owner_;
    uint8_t* alpha_ = nullptr;
    uint8_t* yuv_ = nullptr;
    std::string filename_;
    bool hasFile_ = false;
    std::shared_ptr<Buffer> data_;
};

class ImageBug : public QuarloComponent {
public:
    ImageBug();
    ~ImageBug() override;

    void Consume(GraphMessage* m) override;
    // Deletes every bug and the blend.
    void Cleanup() override;
    // "listbugs": [{"id", "start", "duration"}] in milliseconds, list order.
    bool QueryJSON(char const* key, Json::Value& out) override;
    // "removebug": the first bug with that id goes at the next picture.
    void SetStr(char const* key, char const* value) override;
    // "bug": {start, duration (ms), filename | id + imageData (Base64)};
    // Error for a missing member.
    void SetJSON(char const* key, Json::Value const& value) override;

    // A live bug from Base64 image data, loaded now at the current frame
    // size; false when it cannot be loaded yet (no picture has passed) or the
    // data is not an image it can use. Callable from any thread.
    bool AddImageBug(char const* id, quarlo::Time start, quarlo::Time duration, char const* imageData);

    int bug_count() const;

private:
    bool apply(GraphMessage* m, int width, int height);
    void recompute_blend(quarlo::Time const& t);

    std::deque<std::unique_ptr<Bug>> bugs_;  // guarded by lock
    int frameWidth_ = 0;                     // guarded by lock
    int frameHeight_ = 0;
    std::unique_ptr<BlendData> blend_;  // guarded by lock
};
