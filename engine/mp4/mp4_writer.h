// The export writer: one H.264 video track and one AAC track written as a
// progressive MP4 (ftyp, moov, mdat) that plays from the start in any player.
// Media bytes go to a temporary file as they arrive; the sample tables stay
// in memory and the headers are laid out once the last frame is known.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/buffer.h"
#include "graph/tracksync.h"
#include "mp4/atom.h"
#include "mp4/movie_atoms.h"

class APVideoCodecInfo;
class Error;

// Everything the headers are made from: what the graph reported and what the
// frames recorded. Filled by MP4Writer; the sample lists are referenced (not
// copied) by the boxes built from them.
struct MP4WriterTables {
    // Reported by the graph.
    double duration = 0;          // seconds; 0 when unknown
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t reportedRate = 0;    // "sampleRate"
    // Taken from the first ADTS header; the audio timescale (else the reported rate).
    uint32_t actualRate = 0;
    int editOffsetMs = 0;         // ms of the video skipped by its edit list
    // 90 kHz: the video's first presentation time less the audio's first
    // time, both on the clock the frames came with; the video track's edit
    // list places the video so that the file keeps that relation.
    int64_t videoDelay = 0;
    uint32_t firstVideoCts = 0;  // the first picture's composition offset

    // The AVC decoder configuration of the video extradata.
    uint8_t avcProfile = 0, avcCompatibility = 0, avcLevel = 0, nalLengthSize = 4;
    std::shared_ptr<Buffer> sps, pps;

    std::deque<uint32_t> videoKeys;     // sample numbers from 1
    std::deque<uint32_t> videoSizes;
    std::deque<uint64_t> videoOffsets;  // from the start of the media data
    std::deque<uint32_t> audioSizes;
    std::deque<uint64_t> audioOffsets;
    STTSAtom videoStts;  // 90 kHz
    CTTSAtom videoCtts;
    uint64_t audioFrames = 0;
    uint64_t videoFrames = 0;
    uint64_t mediaBytes = 0;  // bytes of the media data
    int64_t firstVideoDts = 0, lastVideoDts = 0, gapTotal = 0;
};

// The laid-out file headers: write ftyp, moov, then an 'mdat' of mediaBytes.
struct MP4WriterHeaders {
    std::unique_ptr<Atom> ftyp;
    std::unique_ptr<MOOVAtom> moov;
    uint64_t headerSize = 0;      // ftyp + moov
    uint32_t mdatHeaderSize = 8;  // 16 with a 64-bit size
    bool wideOffsets = false;     // 'co64' instead of 'stco'
};

// Builds ftyp and moov over t (the stss and stsz boxes empty t's key and size
// lists when destroyed). Chunk offsets become absolute file offsets; 'co64'
// is used as soon as one of them passes 32 bits. Tracks without samples are
// left out; raises Error when video samples came without an SPS and PPS.
MP4WriterHeaders BuildMP4WriterHeaders(MP4WriterTables& t);

// "Mux": takes the frames of the export graph in arrival order and writes
// the MP4 at Cleanup. Messages are not passed on.
//
// Files live in the export folder (setting "export_folder"; without one a
// private folder is made at Init and announced with that setting to the
// rest of the graph). "mp4_writer_output_prefix" names them: prefix.tmp and
// prefix.mp4, or "quarlo_export" and "output.mp4" without a prefix.
class MP4Writer : public TrackSync {
public:
    explicit MP4Writer(int edit_offset_ms);
    ~MP4Writer() override;

    // Raises Error when a file cannot be opened (a symbolic link at either
    // path is not followed) or the prefix is not a plain file name.
    void Init() override;
    // Raises Error for a frame without the codec description it needs.
    void Consume(GraphMessage* m) override;
    void Flush() override;
    // Writes the file and removes the temporary one. Raises Error when the
    // file could not be completed; the partial output is removed then.
    void Cleanup() override;
    // "export_folder" and "mp4_writer_output_prefix"; other keys go to TrackSync.
    void SetStr(char const* key, char const* value) override;

    // The files of an export in folder, named by the output prefix (which
    // must be a plain file name or empty).
    static std::string TempPath(std::string const& folder, std::string const& prefix);
    static std::string OutputPath(std::string const& folder, std::string const& prefix);

    // Valid after Init.
    std::string temp_path() const;
    std::string output_path() const;

    MP4WriterTables const& tables() const { return t_; }

private:
    void remove_own_folder();
    void consume_audio(GraphMessage* m);
    void consume_video(GraphMessage* m);
    void parse_avcc(APVideoCodecInfo const& vi);
    void finalise_timing();
    void write_file();
    Error* write_failure() const;
    void close_files();

    std::string folder_;  // guarded by lock until Init
    // The folder Init made for this job ("" when the caller named one): it
    // goes when the export fails.
    std::string ownFolder_;
    std::string prefix_;
    std::string tempPath_, outPath_;
    int tempFd_ = -1, outFd_ = -1;
    MP4WriterTables t_;
    bool rateKnown_ = false;
    int64_t prevVideoDts_ = 0;
    uint32_t prevVideoDelta_ = 0;
    int64_t firstAudioPts_ = 0, lastAudioPts_ = 0;
    // 90 kHz on the frames' common clock; set by the first frame of each.
    bool audioStartKnown_ = false, videoStartKnown_ = false;
    int64_t audioStart90_ = 0, videoStart90_ = 0;
    uint32_t firstVideoCts_ = 0;  // the first picture's pts - dts in the file
    STTSAtom audioDeltas_;  // for the log only
};
