// The live job: the track declarations that make its graph, the start that
// sends the job's values to that graph in a fixed order and runs it on the
// caller's thread, and the frame calls that feed it without waiting.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "codecs/audio_gain.h"
#include "vusk-dralox.h"

class FrameBufferGraph;
class QuarloAPI;

namespace quarlo::capi {

// Why a live track of these values cannot be taken, for a refusal's text
// ("" when it can): the picture sizes the track records carry and the
// pixel formats the chain converts; the audio rates and channel counts the
// chain's analysis and converters take, with a layout code the audio
// stages know.
std::string live_video_refusal(int width, int height, int pixelFormat);
std::string live_audio_refusal(int sampleRate, int channels, int layout = -1);
// The most bytes one picture of a live track takes: an 8K picture of any
// format the chain converts fits.
constexpr int kMaxLivePictureBytes = 256 << 20;

// Whether the job's live chain is built: its tracks are all declared then
// (a track declared later would reach no component). A declaration call
// refuses with refuse_late_track, which answers -1 with the job's text.
bool live_tracks_closed(_QuarloJob* job);
int refuse_late_track(_QuarloJob* job, char const* call);

// The job's live graph, made at the first track declaration; null (the
// login's text says why) when the job holds another graph or the graph
// cannot be made.
FrameBufferGraph* SetupLive(_QuarloJob* job);

// Sends the job's values to its live graph as settings, builds the chain
// and runs it: 0; 4 without a live graph or for a value the graph refuses;
// 7 when building or running fails.
int StartLive(_QuarloJob* job);

// How a live job makes its graph; tests substitute one that records what it
// is sent. An empty maker restores the engine's own; returns the previous.
using LiveGraphMaker = std::function<FrameBufferGraph*(std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain)>;
LiveGraphMaker set_live_graph_maker(LiveGraphMaker maker);

}  // namespace quarlo::capi
