/*
 * Builds and runs a graph of connected components that turns one in-memory slice into the buffers
 * of a TranscodeCommand. The slice is demuxed and its audio prepared. With several rays a tee then
 * splits the stream: one branch is decoded and re-encoded for the lower rays, the other repackages
 * the top ray without a video encoder. Summaries and some audio writers end in one shared result
 * queue. BuildGraph must finish before Run, and the command is shared state that the components
 * fill while they run. Errors, whether recorded on the graph or thrown, end up in the command's
 * out-info JSON.
 */
#include "pipelines/transcoder_graph.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "captions/sei_caption_inserter.h"
#include "captions/transcode_command.h"
#include "captions/vtt_out.h"
#include "codecs/adts.h"
#include "codecs/aenc_component.h"
#include "codecs/audio_decoder_component.h"
#include "codecs/audio_preproc.h"
#include "codecs/video_decoder_component.h"
#include "codecs/video_encoder_component.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/audiosplitter.h"
#include "graph/graphdump.h"
#include "graph/tee.h"
#include "graph/tracksync.h"
#include "media/sysinfo.h"
#include "mp4/dash_audio_writer.h"
#include "mp4/dash_vtt_writer.h"
#include "mp4/dolby_writer.h"
#include "mp4/fmp4_writer.h"
#include "mp4/ifo_writer.h"
#include "net/profile.h"
#include "slicing/ssreader.h"
#include "slicing/windowfilter.h"
#include "streams/adtsout.h"
#include "streams/tsout.h"
#include "video/debugoverlay.h"
#include "video/frameratereducercomponent.h"
#include "video/ray_summary_component.h"
#include "video/ray_transform_component.h"
#include "video/thumbnail.h"

namespace {

// The AAC codec number of the library's numbering, as the encoders take it.
constexpr int kTranscodeAacCodec = 86018;
// Both schemes go to Fmp4Writer: 'cenc' for the DASH files of either codec, 'cbcs' for the HEVC
// rays.
constexpr uint32_t kSchemeCenc = 0x63656e63;  // 'cenc'
constexpr uint32_t kSchemeCbcs = 0x63626373;  // 'cbcs'

// Parses text as JSON; false (and v untouched) when it does not parse.
bool transcode_parse_json(char const* text, Json::Value& v) {
    Json::Value parsed;
    // Parsing goes into a local first, so a text that fails halfway cannot leave a partial value
    // in v.
    if (!quarlo::parse_json_text(text, parsed)) return false;
    v = std::move(parsed);
    return true;
}

// Ray 0 gives "ray_a" and ray 2 "ray_c"; the names are used as prefixes for the component names.
std::string transcode_ray_name(int ray) {
    char buf[16];
    snprintf(buf, sizeof buf, "ray_%c", 'a' + ray);
    return buf;
}

std::string transcode_alt_name(int track) { return "alt_" + std::to_string(track); }

}  // namespace

TranscoderGraph::TranscoderGraph(char const* workInfo, TranscodeCommand* command, bool withDolby)
    : Graph("TranscoderGraph"), command_(command), withDolby_(withDolby) {
    // A null workInfo skips the parse and leaves workInfo_ a JSON null, which the isObject tests
    // in BuildGraph treat as "nothing given".
    if (workInfo != nullptr && !transcode_parse_json(workInfo, workInfo_)) {
        elog("Failed to parse work info: %s", workInfo);
        workInfo_ = Json::Value();
    }
}

TranscoderGraph::~TranscoderGraph() {
    // Components write into the command until they end: end them while the
    // derived parts are still here.
    if (!Wait(-1)) Abort();
}

// The order of the AddComponent calls is the wiring: a component added without an input queue
// continues from the one added before it, and a queue is passed only where a branch starts. Moving
// a call therefore changes what its neighbours receive.
void TranscoderGraph::BuildGraph() {
    TranscodeCommand& cmd = *command_;
    // Errors are thrown as pointers, so a handler has to catch Error* and delete it, as
    // note_current_exception does.
    if (cmd.profile == nullptr) throw new Error("no profile");
    Profile const profile(cmd.profile, 48000, true);
    // A profile that lists no rays stands in its failover ray for a job's
    // own use, with no key maps: a transcode has nothing to encode for it.
    if (profile.ray_count < 1 || profile.keymap_for_hls.empty()) throw new Error("the profile has no rays");
    // Has to come before the ray count is used: ray numbers index the request's per-ray slots and
    // are shift counts into ifoRayMask.
    quarlo::check_ray_slots(profile);
    rayCount_ = profile.ray_count;
    cmd.numRays = rayCount_;
    cmd.thumbnail = nullptr;
    // The last ray is the top one. With 3 rays, top is 2: rays 0 and 1 are encoded from decoded
    // pictures, ray 2 is repackaged.
    int const top = rayCount_ - 1;

    if (cmd.input == nullptr || cmd.inputLen <= 0) throw new Error("no input slice");
    // The reader is constructed first because the track counts read from tracks_ just below decide
    // which components are added at all.
    AddComponent(new SSReader(tracks_, cmd.input, static_cast<size_t>(cmd.inputLen), "Demux"), 10);
    // Without the Dolby path the slice's AAC passes the audio encoders to the
    // writers and the FairPlay encryptor, which take ADTS; slices from files
    // carry it raw with its AudioSpecificConfig. (The Dolby path decodes it,
    // whatever ADTS could carry.)
    if (!withDolby_) AddComponent(new quarlo::AacToAdts("AacToAdts"), 10);

    int const audioTracks = tracks_.getNumAudioTracks();
    // The first audio track is the primary one: 3 tracks give 2 alternates, while 1 or 0 tracks
    // give none rather than a negative count.
    int const altTracks = audioTracks > 1 ? audioTracks - 1 : 0;
    cmd.numAltTracks = altTracks;
    bool hasVideo = tracks_.getNumVideoTracks() > 0;
    // Judged on the slice's own tracks, before any reserved for the work info.
    bool const malformed = quarlo::is_malformed_slice(tracks_);
    // A slice that has no video track can still belong to a stream with video. The work info then
    // says so, a video track is reserved, and the video components are added as for any other
    // slice.
    if (!hasVideo && workInfo_.isObject() && workInfo_.isMember("top_ray_summary")) {
        Json::Value const& s = workInfo_["top_ray_summary"];
        hasVideo = s.isObject() && s.get("hasVideo", 0).asInt() != 0;
        if (hasVideo) tracks_.reserve(MediaIndexProvider::E_VIDEO_TRACK);
    }
    // isObject is tested first because isMember accepts only an object or null, and a text such as
    // [] parses without being either.
    if (workInfo_.isObject() && workInfo_.isMember("csp_xform")) cspXform_.load(workInfo_["csp_xform"]);

    // WebVTT segments only for a slice with subtitles: the writer fills all
    // 64 subtitle slots, empty ones too, some 70 KB a call.
    bool const subtitles = tracks_.getNumSubtitleTracks() > 0;
    if (cmd.dashEnabled > 0 && subtitles) AddComponent(new DashVTTWriter(&cmd), 10);
    AddComponent(new WindowFilter(9, 2, "WindowFilter"), 10);
    if (subtitles) AddComponent(new VttOut(&cmd), 1);
    if (withDolby_) {
        AddComponent(new DolbyEncoderRouter(), 100);
        AddComponent(new AudioDecoderComponent(false, "AudioDecoder"), 100);
    }
    AudioSplitter* splitter = nullptr;
    if (altTracks >= 1) {
        // One output per audio track: output 0 carries on down the main chain, outputs 1 and up
        // feed the alternate chains at the end of this method.
        splitter = new AudioSplitter(altTracks + 1, cmd.primaryAudioTrack);
        AddComponent(splitter, 2);
    }
    // The writer's flag selects its second (six-channel) rendition.
    AddComponent(new DolbyWriter(&cmd, false, -1, "DolbyWriter"), 100);
    AddComponent(new DolbyWriter(&cmd, true, -1, "DolbyWriter"), 100);
    AddComponent(new AudioPreProc(cmd.audioGains[0], cmd.downmixLayout, "AudioPreProc"), 100);

    Queue* resultQ = nullptr;
    // Adds a writer whose output is the result queue (made by the first).
    auto into_result = [&](QuarloComponent* c, Queue* in = nullptr) {
        // On the first call resultQ is null and AddComponent returns a new queue; later calls pass
        // that queue back in, so all these branches end in the same place.
        Queue* q = AddComponent(c, 100, in, resultQ);
        resultQ = q;
    };

    std::string const topName = transcode_ray_name(top);
    auto named = [](std::string const& base, char const* suffix) { return base + suffix; };

    // A single ray is the top ray, so nothing is decoded to pictures: no tee, transform, thumbnail
    // or video encoder is added.
    if (rayCount_ < 2) {
        AddComponent(new AudioEncoderComponent(kTranscodeAacCodec, -1, true, named(topName, "_aenc").c_str()), 100);
        AddComponent(new WindowFilter(-1, -1, named(topName, "_window_filter").c_str()), 10);
    } else {
        // Output 0 runs on into the decoder and the lower rays; output 1 is picked up after the
        // loop, by queue number, for the top ray.
        auto* tee = new TeeComponent(2, 100, "Tee");
        tee->SetMode(TeeComponent::shallow_copy);
        AddComponent(tee, 100);
        AddComponent(new VideoDecoderComponent(false, "VideoDecoder"), 1);
        AddComponent(new ThumbnailComponent(&cmd, "ThumbnailComponent"), 1);
        auto* transform = new RayTransformComponent("ray_transform");
        AddComponent(transform, 100);
        for (int i = 0; i < top; ++i) {
            std::string const name = transcode_ray_name(i);
            Queue* q = transform->add_ray((*profile.rays[i]));
            // The encoder, the writers and the summary below are all given i as their ray number,
            // so the queue they read must be the transform's output i.
            if (q != transform->QueueNum(i)) {
                ::quarlo::detail::soft_assert("graph/transcodergraph", __LINE__, "QZ_ASSERT",
                                              "ray_q == profileT->QueueNum(i)");
            }
            AddComponent(new AudioEncoderComponent(kTranscodeAacCodec, i, true, named(name, "_aenc").c_str()), 100, q);
            AddComponent(new WindowFilter(-1, -1, named(name, "_window_filter").c_str()), 10);
            // A ray with vKbps 0 is audio only: it gets no reducer, video encoder, caption
            // inserter or DASH video writer, but still its audio encoder and its segment writers.
            bool const videoChain = hasVideo && (*profile.rays[i]).vKbps > 0;
            if (videoChain) {
                auto* reducer = new FramerateReducerComponent(i, false, named(name, "_fps_reducer").c_str());
                reducer->windowMode = 1;
                AddComponent(reducer, 10);
                // Placed ahead of the encoder, so the overlay becomes part of the encoded picture.
                if (debugOverlay) AddComponent(new DebugOverlay(i, named(name, "_debug_overlay").c_str()), 100);
                auto* encoder = new VideoEncoderComponent(1, i, false, named(name, "_venc").c_str());
                // Goes with the reducer that precedes the encoder in this chain.
                encoder->picturesReduced = true;
                AddComponent(encoder, 100);
                AddComponent(new SeiCaptionInserter(&cmd, i, named(name, "_sei_ccinserter").c_str()), 100);
            }
            // Kind 2 writes bare ADTS audio per ray; other kinds write transport stream or
            // fragmented MP4 segments.
            if (cmd.outputKind == 2) {
                AddComponent(new ADTSOut(&cmd, i, false, -1, false, named(name, "_aac").c_str()), 100);
                if (cmd.FPenabled == 1)
                    AddComponent(new ADTSOut(&cmd, i, true, -1, false, named(name, "_fp_aac").c_str()), 100);
            } else {
                bool const hevc = hasVideo && profile.is_hevc(i);
                // One bit per ray: a mask of 5 (binary 101) gives index files to rays 0 and 2.
                if ((cmd.ifoRayMask >> i) & 1u) AddComponent(new IFOWriter(&cmd, i, hevc, named(name, "_ifo").c_str()), 100);
                // Greater than zero here, but not equal to zero for the top ray: a negative
                // dashEnabled yields the top ray's DASH files without those of the lower rays.
                if (cmd.dashEnabled > 0 && videoChain) {
                    AddComponent(new Fmp4Writer(&cmd, i, cmd.dashKeys, cmd.dashKeyIds, kSchemeCenc,
                                                named(name, "_aes_ctr").c_str()),
                                 100);
                }
                // Collected over the lower rays because the top ray's layout below depends on
                // whether any ray of the profile is HEVC, not just on its own codec.
                if (hevc) hevcSeen_ = true;
                if (hevc) {
                    AddComponent(new Fmp4Writer(&cmd, i, cmd.dashKeys, cmd.dashKeyIds, kSchemeCbcs,
                                                named(name, "_aes_cbcs").c_str()),
                                 100);
                } else {
                    AddComponent(new TSOut(&cmd, i, false, named(name, "_ts").c_str()), 100);
                }
                // SAMPLE-AES TS carries H.264 only: an HEVC ray's FairPlay
                // form is its 'cbcs' fragmented MP4 (and I-frame index).
                if (cmd.FPenabled == 1 && !hevc) {
                    AddComponent(new TSOut(&cmd, i, true, named(name, "_fp_ts").c_str()), 100);
                }
            }
            // The summary closes the ray's chain; the next pass of the loop starts again from its
            // own transform queue.
            into_result(new RaySummaryComponent(named(name, "_summary").c_str(), cmd, i));
        }
        // Starts from the tee's second output, so the top ray's video arrives here without having
        // gone through the decoder.
        AddComponent(new AudioEncoderComponent(kTranscodeAacCodec, top, true, named(topName, "_aenc").c_str()), 100,
                     tee->QueueNum(1));
        AddComponent(new WindowFilter(-1, -1, named(topName, "_window_filter").c_str()), 10);
    }

    // The top ray's outputs.
    if (cmd.outputKind == 2) {
        if (cmd.dashEnabled != 0) {
            AddComponent(new DashAudioWriter(&cmd, top, cmd.dashKeys, cmd.dashKeyIds, -1,
                                             named(topName, "_dash_audio").c_str()),
                         100);
            // Counts the primary audio; each alternate track adds one further down, so 2
            // alternates make 3.
            cmd.numDashAudio = 1;
        }
        AddComponent(new ADTSOut(&cmd, top, false, -1, false, named(topName, "_aac").c_str()), 100);
        if (cmd.FPenabled == 1) AddComponent(new ADTSOut(&cmd, top, true, -1, false, named(topName, "_fp_aac").c_str()), 100);
    } else {
        bool const hevc = hasVideo && profile.is_hevc(top);
        if ((cmd.ifoRayMask >> top) & 1u) AddComponent(new IFOWriter(&cmd, top, hevc, named(topName, "_ifo").c_str()), 100);
        bool const captionSync = hasVideo && (*profile.rays[top]).vKbps > 0;
        // The top ray has no encoder in its chain, so captions go into the slice's own coded
        // video, between two TrackSync components.
        if (captionSync) {
            AddComponent(new TrackSync(named(topName, "_cc_sync_in").c_str()), 10);
            AddComponent(new SeiCaptionInserter(&cmd, top, named(topName, "_sei_ccinserver").c_str()), 100);
            AddComponent(new TrackSync(named(topName, "_cc_sync_out").c_str()), 10);
        }
        if (cmd.dashEnabled != 0) {
            if (captionSync) {
                AddComponent(new Fmp4Writer(&cmd, top, cmd.dashKeys, cmd.dashKeyIds, kSchemeCenc,
                                            named(topName, "_aes_ctr").c_str()),
                             100);
            }
            AddComponent(new DashAudioWriter(&cmd, top, cmd.dashKeys, cmd.dashKeyIds, -1,
                                             named(topName, "_dash_audio").c_str()),
                         100);
            cmd.numDashAudio = 1;
        }
        if (hevc) hevcSeen_ = true;
        // One HEVC ray is enough for a separate AAC output. With an H.264 top ray over an HEVC
        // lower one, the tee feeds both this ADTS writer and the plain TS writer.
        if (hevcSeen_) {
            auto* tee = new TeeComponent(2, 100, "Tee");
            Queue* teeOut = AddComponent(tee, 100);
            // This branch ends in the result queue. The writer on the tee's second output is added
            // after it, so that the FairPlay writer and the summary below continue from that one.
            into_result(new ADTSOut(&cmd, top, true, -1, true, named(topName, "_fp_aac").c_str()), teeOut);
            Queue* second = tee->QueueNum(1);
            if (hevc) {
                AddComponent(new Fmp4Writer(&cmd, top, cmd.dashKeys, cmd.dashKeyIds, kSchemeCbcs,
                                            named(topName, "_aes_cbcs").c_str()),
                             100, second);
            } else {
                AddComponent(new TSOut(&cmd, top, false, named(topName, "_ts").c_str()), 100, second);
            }
        } else if (hevc) {
            AddComponent(new Fmp4Writer(&cmd, top, cmd.dashKeys, cmd.dashKeyIds, kSchemeCbcs,
                                        named(topName, "_aes_cbcs").c_str()),
                         100);
        } else {
            AddComponent(new TSOut(&cmd, top, false, named(topName, "_ts").c_str()), 100);
        }
        if (cmd.FPenabled == 1 && !hevc) AddComponent(new TSOut(&cmd, top, true, named(topName, "_fp_ts").c_str()), 100);
    }
    // Ends the main chain. The alternates that follow branch off earlier, at the splitter.
    into_result(new RaySummaryComponent(named(topName, "_summary").c_str(), cmd, top));

    // Alternate audio tracks, each from its own output of the splitter.
    if (splitter != nullptr) {
        for (int k = 0; k < altTracks; ++k) {
            std::string const name = transcode_alt_name(k);
            // Track k reads splitter output k + 1 and uses gain k + 1: alt_0 takes output 1 and
            // audioGains[1]. The writers get k itself, where the primary audio passes -1.
            AddComponent(new DolbyWriter(&cmd, false, k, named(name, "_dd2").c_str()), 100, splitter->QueueNum(k + 1));
            AddComponent(new DolbyWriter(&cmd, true, k, named(name, "_dd6").c_str()), 100);
            AddComponent(new AudioPreProc(cmd.audioGains[k + 1], cmd.downmixLayout, named(name, "_audio_preproc").c_str()),
                         100);
            AddComponent(new AudioEncoderComponent(kTranscodeAacCodec, top, true, named(name, "_aenc").c_str()), 100);
            AddComponent(new WindowFilter(-1, -1, named(name, "_window_filter").c_str()), 10);
            if (cmd.dashEnabled != 0) {
                AddComponent(new DashAudioWriter(&cmd, top, cmd.dashKeys, cmd.dashKeyIds, k,
                                                 named(name, "_dash_audio").c_str()),
                             100);
                cmd.numDashAudio += 1;
            }
            // Whichever writer comes last has to end in the result queue: the encrypted one with
            // FairPlay on, otherwise the plain one.
            if (cmd.FPenabled == 1) {
                AddComponent(new ADTSOut(&cmd, top, false, k, false, named(name, "_aac").c_str()), 100);
                into_result(new ADTSOut(&cmd, top, true, k, false, named(name, "_fp_aac").c_str()));
            } else {
                into_result(new ADTSOut(&cmd, top, false, k, false, named(name, "_aac").c_str()));
            }
        }
    }

    SetStr("profileStr", cmd.profile);
    SetInt("amfEnabled", cmd.amfEnabled);
    // Recorded rather than thrown, so the finished graph can still be dumped; transcode_in_memory
    // then sees the error and does not run it.
    if (malformed) add_error(new Error("malformed slice"));
}

namespace quarlo {

int transcode_wait_ms = 60000;

void check_ray_slots(Profile const& profile) {
    // Taken from the array itself, so the limit follows the record's declaration. A profile with
    // exactly that many rays passes, one more is refused.
    int const slots = static_cast<int>(sizeof(TranscodeCommand::dests) / sizeof(TranscodeCommand::dests[0]));
    if (profile.ray_count > slots) {
        throw new Error("the profile has %d rays; a request has room for %d", profile.ray_count, slots);
    }
}

bool is_malformed_slice(MediaIndexProvider const& tracks) {
    // Any video track settles it; only without one does index 0 have to be audio. A slice whose
    // sole track is captions is malformed.
    return tracks.getNumVideoTracks() == 0 && !tracks.verify(0, MediaIndexProvider::E_AUDIO_TRACK);
}

// Without earlier out-info or errors the result is "null" and a line feed, length 5. With one
// error "x" it is {"errors":["x"]} and a line feed, length 17.
void update_out_info_json(TranscodeCommand* command, std::list<std::shared_ptr<Error>> const& errors) {
    Json::Value info;
    if (command->outInfo != nullptr) transcode_parse_json(command->outInfo, info);
    if (!errors.empty()) {
        // A null may stay, since jsoncpp turns it into an object on the first keyed write. Other
        // non-objects are replaced, but only when there are errors to add.
        if (!info.isObject() && !info.isNull()) info = Json::Value(Json::objectValue);  // only an object takes "errors"
        Json::Value list = info.get("errors", Json::Value(Json::arrayValue));
        if (!list.isArray()) list = Json::Value(Json::arrayValue);
        for (auto const& e : errors) list.append(e->what());
        info["errors"] = list;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string const text = Json::writeString(builder, info) + "\n";
    // The copy includes the terminating zero, which the next parse relies on, while outInfoLen
    // leaves it out. The old buffer is released with QuarloFree, so out-info set by a caller must
    // come from the matching allocator.
    auto* copy = static_cast<char*>(QuarloMalloc(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    QuarloFree(command->outInfo);
    command->outInfo = copy;
    command->outInfoLen = static_cast<uint32_t>(text.size());
}

void update_out_info_json(TranscodeCommand* command, Graph const& graph) {
    update_out_info_json(command, graph.get_errors());
}

void update_out_info_json(TranscodeCommand* command, std::string const& text) {
    update_out_info_json(command, {std::make_shared<Error>(text)});
}

void drop_transcode_outputs(TranscodeCommand* command) {
    char* info = command->outInfo;
    // The out-info pointer is hidden from cleanup and put back afterwards; otherwise the error
    // texts would be released along with the media buffers.
    command->outInfo = nullptr;
    cleanup(*command);
    clear_output_sizes(*command);
    command->outInfo = info;
}

void note_current_exception(TranscodeCommand* command) {
    try {
        // Rethrows the exception in flight to sort it by type. Outside a handler there is none,
        // and this statement would end the process.
        throw;
    } catch (Error* e) {
        // Takes ownership before the text is used, so the Error is deleted even if writing the
        // out-info throws.
        std::unique_ptr<Error> owned(e);
        update_out_info_json(command, std::string(e->what()));
    } catch (std::exception const& e) {
        update_out_info_json(command, std::string(e.what()));
    } catch (...) {
        update_out_info_json(command, std::string("unexpected exception"));
    }
}

int transcode_in_memory(char const* workInfo, TranscodeCommand* command, bool withDolby) {
    // Without a command there is nowhere to put an error text, so the return value is the only
    // report.
    if (command == nullptr) return 1;
    route_ffmpeg_log();
    // What an earlier call on the record left (transcode_command_cleanup
    // frees its buffers, not its lengths and counts) is not this call's.
    drop_transcode_outputs(command);
    int result = 0;
    try {
        // The graph lives inside the try block: its destructor, which waits for the components,
        // runs before the handler writes the out-info and before any outputs are dropped below.
        auto graph = std::make_shared<TranscoderGraph>(workInfo, command, withDolby);
        graph->BuildGraph();
        if (char const* dir = getenv("QUARLO_DOT_FILE_DIR")) GraphDumper(graph.get(), dir).Dump("encodergraph");
        // An error recorded while building skips the run and is reported like one from the run
        // itself.
        if (!graph->has_errors()) {
            graph->Run();
            if (!graph->Wait(transcode_wait_ms)) {
                // Recorded before Abort, so the timeout stands ahead of errors that aborting may
                // add.
                graph->add_error(new Error("transcode did not finish before timeout deadline"));
                graph->Abort();
                result = 2;
            }
        }
        update_out_info_json(command, *graph);
        // The timeout is also a graph error, so without this test its 2 would turn into 1.
        if (result != 2) result = graph->has_errors() ? 1 : 0;
    } catch (...) {
        note_current_exception(command);
        result = 1;
    }
    // Writers may have filled some buffers before the failure; these are dropped, and the out-info
    // with the errors stays.
    if (result != 0) drop_transcode_outputs(command);
    return result;
}

}  // namespace quarlo
