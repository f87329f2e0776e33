// ZEVI records and streams: the engine's media frame (APFrame), the stream
// descriptions (APVideoCodecInfo, APAudioCodecInfo), the small records, and
// the writers and readers of the length-prefixed little-endian record stream
// that every slice is stored in.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include "core/buffer.h"
#include "core/exception.h"
#include "core/memdebug.h"

struct AVBufferRef;

namespace quarlo {
class AvFrm;
}

class APReader;
class APWriter;

// ---- Payload bytes ----------------------------------------------------------

// The bytes of a record or frame: one shared Buffer, possibly none. Copies
// share the buffer; every operation that replaces the payload makes a new
// Buffer, so bytes another APData shares never change through it.
class APData {
public:
    APData() = default;
    // A new owning buffer of n bytes (also for n = 0).
    explicit APData(size_t n);
    // A copy of n bytes at p (empty for a null p or n = 0).
    APData(void const* p, size_t n);

    // A new owning buffer of n uninitialised bytes; n = 0 empties the payload
    // and returns null.
    unsigned char* alloc(size_t n);
    // The same as alloc: fresh storage, the previous bytes are not kept.
    template <class T>
    T* resize(size_t n) {
        return reinterpret_cast<T*>(alloc(n));
    }
    // A new owning buffer holding a copy of the n bytes at p, or an empty
    // payload (and null) for a null p or n = 0.
    template <class T>
    T* assign(T const* p, size_t n);
    // Adopts p (from QuarloMalloc); an empty payload for a null p or n = 0.
    void take_custody(void* p, size_t n);
    // Borrows p, which the caller keeps alive; an empty payload for a null p
    // or n = 0.
    void shallow_ref(void* p, size_t n);

    size_t size() const { return data_ ? static_cast<size_t>(data_->size) : 0; }
    bool empty() const { return size() == 0; }
    explicit operator bool() const { return !empty(); }
    // First byte, or null when empty.
    unsigned char* bytes() const { return data_ ? data_->data : nullptr; }

    // Byte i; an index at or beyond size() is logged and throws
    // std::out_of_range.
    unsigned char& operator[](size_t i) const;

    // The payload as an array of TData.
    template <class TData>
    size_t count() const {
        size_t z = size();
        QZ_ASSERT(z % sizeof(TData) == 0);
        return z / sizeof(TData);
    }
    // Element j of that array; an element not wholly inside the payload is
    // logged and throws std::out_of_range.
    template <class TData>
    TData& at(size_t j) const {
        size_t z = size();
        if (j >= z / sizeof(TData)) out_of_bounds();
        return reinterpret_cast<TData*>(data_->data)[j];
    }

    // Cuts the payload to z bytes (0 empties it). Growing is refused (logged,
    // nothing changes).
    void shrink(size_t z);

    std::shared_ptr<Buffer> data_;

private:
    [[noreturn]] static void out_of_bounds();
};

extern template char* APData::assign<char>(char const*, size_t);
extern template unsigned char* APData::assign<unsigned char>(unsigned char const*, size_t);

// ---- Records ----------------------------------------------------------------

// Record type numbers of the stream.
enum : uint16_t {
    AP_TYPE_HEADER = 1,
    AP_TYPE_FRAME = 2,
    AP_TYPE_VIDEO_CODEC_INFO = 3,
    AP_TYPE_AUDIO_CODEC_INFO = 4,
    AP_TYPE_TIME_MARKER = 5,
    AP_TYPE_BREAK_INFO = 7,
    AP_TYPE_CAPTION_INFO = 9,
    AP_TYPE_TIMED_METADATA_INFO = 10,
    AP_TYPE_RAY_INFO = 256,
    AP_TYPE_VUSK_SEGMENT = 257,
};

// Base of every record: knows its type, reads and writes its payload, copies
// itself.
class APBase {
public:
    explicit APBase(uint16_t type) : type(type) {}
    virtual ~APBase() = default;
    virtual void Read(APReader* r) = 0;
    // Reads a payload of payloadLength bytes (-1: unknown). This version
    // ignores the length.
    virtual void Read(APReader* r, int payloadLength);
    virtual void Write(APWriter* w) = 0;
    // A new record of the same class that the caller owns.
    virtual APBase* Copy() const = 0;

    uint16_t type;

protected:
    APBase(APBase const&) = default;
    APBase& operator=(APBase const&) = default;
};

enum : uint8_t {
    AP_FRAME_KEY = 1 << 0,
    AP_FRAME_INTERLACED = 1 << 1,
    AP_FRAME_DOLBY = 1 << 2,
};

// The engine's media frame: a compressed access unit, PCM audio, a decoded
// picture, or a caption or metadata sample of one track. Times are in units
// of the track's time base.
class APFrame : public APBase {
public:
    APFrame();
    APFrame(APFrame const& other) = default;
    // Takes over every field; pointers and payloads are shared, props copied.
    APFrame& operator=(APFrame const& other) = default;
    ~APFrame() override;

    void Write(APWriter* w) override;
    void Read(APReader* r, int payloadLength) override;
    void Read(APReader* r) override { Read(r, -1); }
    // Deep copy: own payload bytes, own picture pixels, own census entry.
    APFrame* Copy() const override;
    // Copy that shares payload, Dolby metadata and census entry; the picture
    // is a new reference to the same buffers.
    APFrame* ShallowCopy() const;

    Json::Value ToJson() const;
    // Sets pts here and on the attached picture.
    void SetPts(int64_t pts);

    uint8_t subtype = 1;  // 0: no mediaSubIndex in the stream
    uint8_t mediaIndex = 0;
    uint8_t mediaSubIndex = 0;
    uint8_t flags = 0;  // AP_FRAME_*
    int64_t dts = 0;
    int64_t pts = 0;
    uint64_t dur = 0;
    uint64_t opaque = 0;  // for the component that made the frame; not stored
    APData data;
    std::shared_ptr<quarlo::AvFrm> avfrm;
    std::shared_ptr<quarlo::Population::Ref> popref_;
    Json::Value props;  // per-frame properties: an object, or null
    APData ddmd;        // Dolby decoder metadata: one 45008-byte record, or empty
    std::shared_ptr<APFrame> dolby_alt;
};

// The stream header: "ZEVI" and the stream version, which decides the layout
// of every record after it.
class APHeader : public APBase {
public:
    static constexpr uint32_t kMagic = 0x4F4C5041;  // "ZEVI" in stream order
    APHeader() : APBase(AP_TYPE_HEADER) {}
    using APBase::Read;
    // Stores the magic unchecked and sets the reader's version.
    void Read(APReader* r) override;
    // Sets the writer's version to this record's version.
    void Write(APWriter* w) override;
    APHeader* Copy() const override { return new APHeader(*this); }

    uint32_t magic = kMagic;
    uint16_t version = 4;
};

// Marks one slice; only start and end are stored.
class APTimeMarker : public APBase {
public:
    APTimeMarker() : APBase(AP_TYPE_TIME_MARKER) {}
    using APBase::Read;
    void Read(APReader* r) override;
    void Write(APWriter* w) override;
    APTimeMarker* Copy() const override { return new APTimeMarker(*this); }

    int64_t start = INT64_MAX;  // unset
    int64_t end = INT64_MIN;    // unset
    int64_t sliceNumber = -1;
    int64_t offset = 0;
    bool blackoutSlice = false;
};

// A track announced by its kind and media index alone.
class APTrackInfo : public APBase {
public:
    using APBase::Read;
    void Read(APReader* r) override;
    void Write(APWriter* w) override;

    uint8_t subtype;
    uint8_t mediaIndex = 255;

protected:
    APTrackInfo(uint16_t type, uint8_t subtype) : APBase(type), subtype(subtype) {}
};

// Announces a caption track: subtype 1 CEA-608 captions, 2 text subtitles.
class APCaptionInfo : public APTrackInfo {
public:
    APCaptionInfo() : APTrackInfo(AP_TYPE_CAPTION_INFO, 1) {}
    APCaptionInfo* Copy() const override { return new APCaptionInfo(*this); }
};

// Announces the timed-metadata (ID3) track.
class APTimedMetadataInfo : public APTrackInfo {
public:
    APTimedMetadataInfo() : APTrackInfo(AP_TYPE_TIMED_METADATA_INFO, 0) {}
    APTimedMetadataInfo* Copy() const override { return new APTimedMetadataInfo(*this); }
};

// A record of older streams, read to stay in step; its contents are unused.
class APRayInfo : public APBase {
public:
    APRayInfo() : APBase(AP_TYPE_RAY_INFO) {}
    using APBase::Read;
    void Read(APReader* r) override;
    void Write(APWriter* w) override;
    APRayInfo* Copy() const override { return new APRayInfo(*this); }

    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    uint16_t word1 = 0;
    uint16_t word2 = 0;
    uint16_t word3 = 0;
    uint32_t dword = 0;
    uint8_t byte3 = 0;
};

// A record of older streams, read to stay in step; its contents are unused.
class APVuskSegment : public APBase {
public:
    APVuskSegment() : APBase(AP_TYPE_VUSK_SEGMENT) {}
    using APBase::Read;
    void Read(APReader* r) override;
    // Texts carry a one-byte length: longer texts are refused.
    void Write(APWriter* w) override;
    APVuskSegment* Copy() const override { return new APVuskSegment(*this); }

    uint8_t version = 0;
    uint8_t id1[16] = {};
    uint8_t id2[16] = {};
    uint32_t u32a[3] = {};
    uint64_t u64[2] = {};
    uint32_t u32b = 0;
    std::string text1;
    std::string text2;
};

// In-memory only; written as record type 7, never read.
class APBreakInfo : public APBase {
public:
    APBreakInfo() : APBase(AP_TYPE_BREAK_INFO) {}
    APBreakInfo(APBreakInfo const&) = default;
    using APBase::Read;
    void Read(APReader* r) override;  // fails: never read
    void Write(APWriter* w) override;
    APBreakInfo* Copy() const override { return new APBreakInfo(*this); }

    std::string text1;
    uint8_t bytes1[3] = {};
    std::string text2;
    uint8_t byte2 = 0;
    std::string text3;
    std::string text4;
    std::string text5;
    uint8_t bytes3[5] = {};
    uint64_t u64[3] = {};
    uint8_t bytes4[2] = {};
    uint32_t u32a = 0;
    std::string text6;
    uint32_t u32b[3] = {};
};

// In-memory only; never read or written.
class APSliceInfo : public APBase {
public:
    APSliceInfo() : APBase(0) {}
    APSliceInfo(APSliceInfo const&) = default;
    using APBase::Read;
    void Read(APReader* r) override;   // fails
    void Write(APWriter* w) override;  // fails
    APSliceInfo* Copy() const override { return new APSliceInfo(*this); }

    int64_t number1 = 0;
    std::string text1;
    int64_t numbers2[3] = {};
    std::string text2;
    int64_t numbers3[3] = {};
    std::string text3;
    Json::Value json;
};

// ---- Codec information --------------------------------------------------------

// Description of a video track. The codec is stored in the numbering that the
// record version calls for; in memory it is the linked library's AVCodecID.
class APVideoCodecInfo : public APBase {
public:
    APVideoCodecInfo();
    // Shares the extradata; takes a reference of its own to hw_frames_ctx.
    APVideoCodecInfo(APVideoCodecInfo const& other);
    APVideoCodecInfo& operator=(APVideoCodecInfo const& other);
    ~APVideoCodecInfo() override;

    using APBase::Read;
    void Read(APReader* r) override;
    void Write(APWriter* w) override;
    APVideoCodecInfo* Copy() const override { return new APVideoCodecInfo(*this); }

    Json::Value ToJson() const;
    // Widens the picture so that its pixels become square (even width, 1:1).
    void MakeSquarePixels();
    // pixelFormat as the library's enumeration; 0xFFFF gives AV_PIX_FMT_NONE.
    AVPixelFormat get_pix_fmt() const;
    // The format of the pixel data: for a hardware format with a frames
    // context, the context's software format.
    AVPixelFormat sw_pix_fmt() const;

    uint8_t version = 4;
    uint8_t mediaIndex = 0;
    // The library's AVCodecID, or -1 for no codec (a value outside the
    // enumeration's range, hence held as an int).
    int32_t codecID = AV_CODEC_ID_NONE;
    uint32_t codec4CC = 0;            // first character in the top byte
    uint8_t bitsPerCodedSample = 0;   // for the decoder when not 0; not stored
    uint16_t pixelFormat = 0;         // AVPixelFormat of the linked library; 0xFFFF none
    uint16_t pixelARNum = 0;
    uint16_t pixelARDen = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    APData extradata;
    AVBufferRef* hw_frames_ctx = nullptr;  // owned reference, not stored
};

// Description of an audio track.
class APAudioCodecInfo : public APBase {
public:
    APAudioCodecInfo();
    APAudioCodecInfo(APAudioCodecInfo const& other) = default;
    APAudioCodecInfo& operator=(APAudioCodecInfo const& other) = default;

    using APBase::Read;
    void Read(APReader* r) override;
    void Write(APWriter* w) override;
    APAudioCodecInfo* Copy() const override { return new APAudioCodecInfo(*this); }

    Json::Value ToJson() const;

    uint8_t version = 5;
    uint8_t mediaIndex = 0;
    uint8_t mediaSubIndex = 0;
    int32_t codecID = AV_CODEC_ID_NONE;  // AVCodecID, or -1 for no codec
    uint32_t codec4CC = 0;
    uint16_t sampleFormat = 0;  // AVSampleFormat
    uint8_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bitrate = 0;
    uint32_t block_align = 0;
    APData extradata;
};

// ---- Writers ------------------------------------------------------------------

// Appends little-endian values. version is the stream version of the header
// written last (0xFFFF before any: the newest layout).
class APWriter {
public:
    APWriter() = default;
    virtual ~APWriter() = default;
    virtual void W8(uint8_t v) = 0;
    virtual void W16(uint16_t v) = 0;
    virtual void W32(uint32_t v) = 0;
    virtual void W64(uint64_t v) = 0;
    virtual void WI64(int64_t v) = 0;
    virtual void WN(unsigned char const* bytes, int n) = 0;
    virtual void Close() = 0;

    // The version-4 header record; the writer's version becomes 4.
    void WriteHeader();
    // A time-marker record without making the object.
    void WriteTimeMarker(int64_t start, int64_t end);

    uint16_t version = 0xFFFF;

    APWriter(APWriter const&) = delete;
    APWriter& operator=(APWriter const&) = delete;
};

class APFileWriter : public APWriter {
public:
    explicit APFileWriter(char const* path);
    // Closes; a failing close is logged, not thrown.
    ~APFileWriter() override;
    void W8(uint8_t v) override;
    void W16(uint16_t v) override;
    void W32(uint32_t v) override;
    void W64(uint64_t v) override;
    void WI64(int64_t v) override;
    void WN(unsigned char const* bytes, int n) override;
    void Close() override;

    FILE* f = nullptr;
};

// Singly linked lists of borrowed items, nodes from QuarloMalloc.
struct APMemorySlab {
    uint8_t* first;
    uint8_t* end;  // next free byte
    int32_t capacity;
};

#define AP_DECLARE_LIST(Prefix, Item)                                             \
    struct Prefix##Node {                                                         \
        Item* item;                                                               \
        Prefix##Node* next;                                                       \
    };                                                                            \
    struct Prefix##List {                                                         \
        Prefix##Node* head;                                                       \
        Prefix##Node* tail;                                                       \
    };                                                                            \
    void Prefix##ListInit(Prefix##List* list);                                    \
    Prefix##Node* Prefix##NodeNew(Item* item);                                    \
    void Prefix##ListAddNode(Prefix##List* list, Prefix##Node* node);             \
    Prefix##Node* Prefix##ListAppend(Prefix##List* list, Item* item);             \
    Item* Prefix##ListPop(Prefix##List* list);                                    \
    /* fn returning false unlinks and frees that node (not its item) */          \
    void Prefix##ListIterate(Prefix##List* list, bool (*fn)(Item*, void*), void* ctx);

AP_DECLARE_LIST(APFrame, APFrame)
AP_DECLARE_LIST(APBreakInfo, APBreakInfo)
AP_DECLARE_LIST(APMemorySlab, APMemorySlab)

#undef AP_DECLARE_LIST

// Collects a stream in slabs of at least 1 MiB; AllData joins them.
class APMemoryWriter : public APWriter {
public:
    APMemoryWriter();
    ~APMemoryWriter() override;
    void W8(uint8_t v) override;
    void W16(uint16_t v) override;
    void W32(uint32_t v) override;
    void W64(uint64_t v) override;
    void WI64(int64_t v) override;
    void WN(unsigned char const* bytes, int n) override;
    void Close() override {}

    void AddData(unsigned char const* bytes, unsigned int n);
    // A new QuarloMalloc block of totalBytes bytes holding the stream so far;
    // the caller releases it (or hands it to APData::take_custody).
    unsigned char* AllData();

    APMemorySlabList slabs;
    uint32_t totalBytes = 0;
};

// ---- Readers ------------------------------------------------------------------

// Reads little-endian values. No read goes past the end of the input: a short
// read raises Error. version is the stream version of the header read last.
class APReader {
public:
    APReader() = default;
    virtual ~APReader() = default;
    // The next byte (0-255), or -1 at the end.
    virtual int RC() = 0;
    virtual uint8_t R8() = 0;
    virtual uint16_t R16() = 0;
    virtual uint32_t R32() = 0;
    virtual uint64_t R64() = 0;
    virtual int64_t RI64() = 0;
    // The next count bytes in a new owning buffer followed by pad zero bytes
    // (its size is count); an empty pointer when count + pad is 0.
    virtual std::shared_ptr<Buffer> RN(int count, int pad) = 0;
    // Bytes consumed so far.
    virtual int Pos() = 0;
    virtual void Skip(unsigned int n) = 0;

    // The next record (the caller owns it), or null at the end. Record types
    // without a class are skipped.
    APBase* NextObject();

    uint16_t version = 0xFFFF;
    // Frames whose payload field disagrees with their record: the first few
    // are logged each, the rest counted once the stream ends.
    static constexpr uint64_t kLoggedPayloadSizeMismatches = 5;
    uint64_t payloadSizeMismatches = 0;
    uint64_t payloadSizeMismatchesReported = kLoggedPayloadSizeMismatches;

    APReader(APReader const&) = delete;
    APReader& operator=(APReader const&) = delete;
};

class APFileReader : public APReader {
public:
    explicit APFileReader(char const* path);
    ~APFileReader() override;
    int RC() override;
    uint8_t R8() override;
    uint16_t R16() override;
    uint32_t R32() override;
    uint64_t R64() override;
    int64_t RI64() override;
    std::shared_ptr<Buffer> RN(int count, int pad) override;
    int Pos() override;
    void Skip(unsigned int n) override;
    void Close();

    FILE* f = nullptr;

private:
    long remaining();

    int64_t pos_ = 0;  // bytes read or skipped so far
};

class APMemoryReader : public APReader {
public:
    // copy: the reader keeps its own copy of the bytes (refused for size 0);
    // otherwise the caller keeps them alive as long as the reader.
    APMemoryReader(unsigned char const* data, unsigned int size, bool copy);
    ~APMemoryReader() override;
    int RC() override;
    uint8_t R8() override;
    uint16_t R16() override;
    uint32_t R32() override;
    uint64_t R64() override;
    int64_t RI64() override;
    std::shared_ptr<Buffer> RN(int count, int pad) override;
    int Pos() override { return static_cast<int>(cursor - buffer); }
    void Skip(unsigned int n) override;

    bool owned = false;
    uint32_t size = 0;
    uint8_t const* cursor = nullptr;
    uint8_t const* buffer = nullptr;

private:
    template <class T>
    T take();
};
