// MPEG-TS (optionally AES-128-CBC encrypted) to FLV tags: H.264 video, AAC
// audio, and script data (onMetaData, onTextData for CEA-608 caption bytes,
// onID3 for ID3 timed metadata), each complete tag with its previous-tag
// size, waiting in one of three queues until the caller takes it. A tag's
// buffer carries its times exactly, in 90 kHz ticks (the tag's own header
// holds them in whole milliseconds).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/quarlo_time.h"

class Reader;

class Converter {
public:
    virtual ~Converter() = default;
    virtual BufferList* getVideoQ() = 0;
    virtual BufferList* getAudioQ() = 0;
    virtual BufferList* getMetadataQ() = 0;
    virtual void SetProcessingType(bool audio, bool video) = 0;
    virtual void SetKeyData(unsigned char* key, unsigned char* iv) = 0;
    // Converts input for about 10 ms at most; answers the microseconds spent.
    virtual int64_t ConvertData(bool last) = 0;
    virtual void Flush() = 0;
    virtual void Rewind() = 0;
    virtual void Reset() = 0;
    virtual void Discont() = 0;
    virtual void SetDuration(double seconds) = 0;
    virtual int GetSampleRate() = 0;
};

class TsConverter : public Converter {
public:
    // reader is not owned and must outlive the converter.
    explicit TsConverter(Reader* reader);
    ~TsConverter() override;

    BufferList* getVideoQ() override { return &videoQ_; }
    BufferList* getAudioQ() override { return &audioQ_; }
    BufferList* getMetadataQ() override { return &metadataQ_; }
    // TS packets of a kind switched off are ignored.
    void SetProcessingType(bool audio, bool video) override;
    // A 16-byte AES-128 key and 16-byte IV: the input is decrypted from now on.
    void SetKeyData(unsigned char* key, unsigned char* iv) override;
    // Reads four TS packets at a time (with last set, the rest of the input
    // when less is left, and the cipher padding is removed at its end).
    int64_t ConvertData(bool last) override;
    // End of a segment: the held audio frames and the last video frame are
    // emitted, partial audio forgotten; timestamps start again.
    void Flush() override;
    // Back to the start of the same input: queues and held bytes emptied,
    // the IV back to the one given with the key.
    void Rewind() override;
    // As Rewind, and the held parameter sets are forgotten, decryption is
    // switched off and both kinds are processed again.
    void Reset() override;
    // Flush, then no video until the next key frame.
    void Discont() override;
    void SetDuration(double seconds) override { duration_ = seconds; }
    int GetSampleRate() override { return sampleRate_; }

    // The 20-byte FLV end-of-sequence video tag at time t (its size included).
    static std::shared_ptr<Buffer> WriteEOS(quarlo::Time const& t);

    bool keepAdtsHeaders = false;

private:
    struct ScriptProp {
        std::string key;
        bool isNumber = true;
        double number = 0;
        std::string text;
    };

    void ClearHeld();
    void StartTimes();
    void ConvertPackets(unsigned char* data, long len);
    // Counts a packet that is not TS or of no known stream; true while the
    // segment's log budget for them lasts, so that noise does not log a
    // line per packet.
    bool PacketFaultLogged();
    void ParsePat(unsigned char const* p, size_t len);
    void ParsePmt(unsigned char const* p, size_t len);
    bool ReadPesHeader(unsigned char const* p, size_t len, int64_t* pts, int64_t* dts, int64_t* expected,
                       size_t* payloadOffset);
    // A PES header of the audio or metadata path: its times, its expected
    // payload length, and p and len moved to its payload. False (nothing
    // changed) when the header does not fit the packet.
    bool OpenPes(unsigned char const** p, size_t* len, int64_t* pts, int64_t* dts, int64_t* expected,
                 int64_t* pesBytes);
    void VideoPacket(unsigned char const* p, size_t len, bool start);
    void AppendVideo(unsigned char const* p, size_t len);
    void ScanNals(bool flush);
    void HandlePending(size_t end);
    void EmitVideoFrame(size_t len);
    void HandleSei(unsigned char const* p, size_t len);
    void HandleSps(unsigned char const* p, size_t len);
    void HandlePps(unsigned char const* p, size_t len);
    void AudioPacket(unsigned char const* p, size_t len, bool start);
    void ScanAdts();
    void MetadataPacket(unsigned char const* p, size_t len, bool start);
    void FlushMetadata();
    void QueueScriptTag(std::string const& name, std::vector<ScriptProp> const& props, int64_t ticks);
    void QueueVideoTag(bool key, int packetType, int64_t dts, int64_t pts, unsigned char const* payload,
                       size_t len);
    void QueueAudioTag(int packetType, int64_t ticks, unsigned char const* payload, size_t len);

    // Decryption.
    bool decrypting_ = false;
    unsigned char iv_[16] = {};
    unsigned char savedIv_[16] = {};
    unsigned long rk_[44] = {};
    int rounds_ = 0;

    // Held bytes; each buffer is allocated once.
    // Allocated once and never cleared: only the filled part is read.
    std::unique_ptr<unsigned char[]> video_;
    std::unique_ptr<unsigned char[]> audio_;
    std::unique_ptr<unsigned char[]> metadata_;
    size_t videoFill_ = 0;
    size_t audioFill_ = 0;
    size_t metadataFill_ = 0;
    int64_t audioExpected_ = 0;
    int64_t audioPesBytes_ = 0;
    int64_t metadataExpected_ = 0;
    int64_t metadataPesBytes_ = 0;

    int pmtPid_ = 256;
    int videoPid_ = 257;
    int audioPid_ = 258;
    int metadataPid_ = -1;
    // Whether a PMT chose the stream of each kind (the first it lists, kept
    // while later tables list it); the other streams named in the log.
    bool videoChosen_ = false;
    bool audioChosen_ = false;
    bool metadataChosen_ = false;
    std::set<int> ignoredPids_;

    // 90 kHz ticks, -1 = none.
    int64_t prevVideoPts_ = -1, prevVideoDts_ = -1;
    int64_t videoPts_ = -1, videoDts_ = -1;
    int64_t audioPts_ = -1, audioDts_ = -1;
    int64_t metadataPts_ = -1, metadataDts_ = -1;
    int64_t firstPts_ = -1, firstDts_ = -1;
    bool firstPes_ = true;
    bool metaDataPending_ = true;

    // NAL scan: the next position to look at, the 4-byte start code of the
    // NAL being collected (-1 = none), delimiters seen, the key-frame flag of
    // the access unit, and the header bytes of NALs waiting for their end.
    size_t scanPos_ = 0;
    int64_t nalStart_ = -1;
    int audCount_ = 0;
    bool keyFrame_ = false;
    int64_t seiPos_ = -1, spsPos_ = -1, ppsPos_ = -1;

    std::vector<unsigned char> sps_;
    std::vector<unsigned char> pps_;

    BufferList videoQ_;
    BufferList audioQ_;
    BufferList metadataQ_;

    int64_t adtsFrames_ = 0;
    // Where the next ADTS frame of the current PES starts: 90 kHz ticks after
    // its pts, plus samples at pesRate_ since then (each frame is timed by
    // its own rate, rounded once).
    int64_t pesTicks_ = 0;
    int64_t pesSamples_ = 0;
    int pesRate_ = 0;
    int sampleRate_ = 0;

    bool needKeyFrame_ = true;
    double duration_ = 123.4;
    bool processAudio_ = true;
    bool processVideo_ = true;
    Reader* reader_;
    int64_t offset_ = 0;  // input bytes converted so far, for the log
    int64_t packetFaults_ = 0;  // since the last Flush
};
