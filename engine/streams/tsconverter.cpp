/*
 * Converts MPEG transport stream data, AES-CBC encrypted or plain, into FLV tags on separate
 * video, audio and metadata queues. ConvertData reads and decrypts blocks, and ConvertPackets
 * routes each packet by PID, using the PIDs that the PAT and then the PMT supplied. Payloads
 * gather in one fixed buffer per stream, where scanners cut out H.264 access units, ADTS frames
 * and ID3 tags and queue them with the time of their PES header. A video frame is complete only
 * when the next access unit delimiter arrives, so Flush must follow the end of a segment to
 * release the last one. Rewind and Reset discard held data instead.
 */
#include "streams/tsconverter.h"

#include <algorithm>
#include <cstring>

#include "core/buffer.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/rijndael.h"
#include "media/h264.h"
#include "streams/reader.h"

namespace {

constexpr size_t kTsConvPacket = 188;
// 752 bytes are both 4 whole packets and 47 whole 16-byte cipher blocks, so a full read splits
// neither.
constexpr long kTsConvBlock = 4 * kTsConvPacket;
constexpr int64_t kTsConvBudgetUs = 10000;
// Packets that are not TS, or of no known stream, logged in one segment.
constexpr int64_t kTsConvLoggedFaults = 10;
constexpr size_t kTsConvVideoLimit = 0x200000;
// Room for the zero byte added to every 3-byte start code (at most one per
// four bytes held) on top of the fill limit.
constexpr size_t kTsConvVideoAlloc = kTsConvVideoLimit + kTsConvVideoLimit / 4 + 64;
constexpr size_t kTsConvAudioLimit = 65536;
constexpr size_t kTsConvMetaLimit = 65536;
// Indexed by the 4-bit ADTS rate index, for example 4 for 44100; indexes 13 to 15 have no entry
// and must be caught before the lookup.
constexpr int kTsConvRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

// FLV times are whole milliseconds, floored from 90 kHz ticks.
int64_t tsconv_ms(int64_t ticks) {
    // Plain division would round negative ticks towards zero: -1 must give -1, and -91 gives -(180
    // / 90) = -2.
    return ticks >= 0 ? ticks / 90 : -((-ticks + 89) / 90);
}

void tsconv_put24(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 16);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v);
}

void tsconv_put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    tsconv_put24(p + 1, v);
}

// A new tag of type with dataSize bytes of data at ms: the 11-byte header and
// the trailing previous-tag size are written, the data is the caller's.
std::shared_ptr<Buffer> tsconv_tag(int type, size_t dataSize, int64_t ms) {
    // 15 is the 11-byte header plus the 4-byte size at the end.
    auto tag = std::make_shared<Buffer>(dataSize + 15);
    unsigned char* p = tag->data;
    p[0] = static_cast<unsigned char>(type);
    tsconv_put24(p + 1, static_cast<uint32_t>(dataSize));
    // FLV stores the low 24 bits of the time first and the top 8 bits after them, so 0x01020304 is
    // written as 02 03 04 01.
    uint32_t t = static_cast<uint32_t>(ms);
    tsconv_put24(p + 4, t & 0xFFFFFF);
    p[7] = static_cast<unsigned char>(t >> 24);
    tsconv_put24(p + 8, 0);
    // The trailing size counts the header and data but not itself: 5 bytes of data give 16.
    tsconv_put32(p + 11 + dataSize, static_cast<uint32_t>(dataSize + 11));
    return tag;
}

// A 33-bit PES timestamp; one with its top bit set is taken as negative.
int64_t tsconv_timestamp(unsigned char const* d, int prefix) {
    // A wrong prefix or marker bit is logged and nothing more; the time is still decoded from the
    // remaining bits.
    if ((0xF & (d[0] >> 4)) != prefix) elog("soft assertion failed: (0xF & (data[0] >> 4)) == prefix");
    if (!(d[0] & 0x1)) elog("soft assertion failed: data[0] & 0x1");
    if (!(d[2] & 0x1)) elog("soft assertion failed: data[2] & 0x1");
    if (!(d[4] & 0x1)) elog("soft assertion failed: data[4] & 0x1");
    // The value is spread as 3 + 8 + 7 + 8 + 7 bits, with marker bits between the groups.
    int64_t v = (static_cast<int64_t>((d[0] >> 1) & 7) << 30) | (static_cast<int64_t>(d[1]) << 22) |
                (static_cast<int64_t>(d[2] >> 1) << 15) | (static_cast<int64_t>(d[3]) << 7) | (d[4] >> 1);
    if (v & (int64_t(1) << 32)) v -= int64_t(1) << 33;
    return v;
}

}  // namespace

// The buffers are allocated once and never grow, so every append has to check its limit first.
TsConverter::TsConverter(Reader* reader)
    : video_(new unsigned char[kTsConvVideoAlloc]),
      audio_(new unsigned char[kTsConvAudioLimit]),
      metadata_(new unsigned char[kTsConvMetaLimit]),
      reader_(reader) {}

TsConverter::~TsConverter() = default;

// Switches off just the payload handling of a kind; its PID is still chosen from the PMT.
void TsConverter::SetProcessingType(bool audio, bool video) {
    processAudio_ = audio;
    processVideo_ = video;
}

// Reads 16 bytes from each pointer. The second copy of the IV is needed because iv_ changes with
// each decrypted block, and Rewind has to return to the first value.
void TsConverter::SetKeyData(unsigned char* key, unsigned char* iv) {
    std::memcpy(iv_, iv, 16);
    std::memcpy(savedIv_, iv, 16);
    rounds_ = rijndaelSetupDecrypt(rk_, key, 128);
    decrypting_ = true;
}

// Works until the time budget is used up or less than one packet is read, and returns the time
// spent. The clock is checked after a block, so a call with data available converts at least one.
int64_t TsConverter::ConvertData(bool last) {
    int64_t start = MonotonicTime();
    unsigned char block[kTsConvBlock];
    do {
        long want = kTsConvBlock;
        long left = reader_->BytesLeft();
        if (last && left < kTsConvBlock) want = left;
        long got = reader_->ReadBytes(block, want);
        if (got < static_cast<long>(kTsConvPacket)) break;
        if (decrypting_) {
            // CBC, whole blocks only; the chain runs on into the next call.
            for (long i = 0; i + 16 <= got; i += 16) {
                // Decryption overwrites the block in place, but its ciphertext is what the next
                // block is XORed with, so it is copied first.
                unsigned char cipher[16];
                std::memcpy(cipher, block + i, 16);
                rijndaelDecrypt(rk_, rounds_, cipher, block + i);
                for (int k = 0; k < 16; ++k) block[i + k] ^= iv_[k];
                std::memcpy(iv_, cipher, 16);
            }
            // The last byte of the final block gives the number of padding bytes. A final read of
            // 192 bytes ending in 4 shrinks to 188, exactly one packet; a value above 16 is not
            // treated as padding.
            if (last && reader_->BytesLeft() == 0) {
                unsigned pad = block[got - 1];
                if (pad <= 16) got -= pad;
            }
        }
        ConvertPackets(block, got);
    } while (MonotonicTime() - start < kTsConvBudgetUs);
    return MonotonicTime() - start;
}

void TsConverter::ConvertPackets(unsigned char* data, long len) {
    for (long off = 0; off + static_cast<long>(kTsConvPacket) <= len; off += kTsConvPacket) {
        unsigned char const* p = data + off;
        // The position is advanced before the checks, so a skipped packet still counts and logged
        // positions stay right.
        int64_t at = offset_;
        offset_ += kTsConvPacket;
        if (p[0] != 0x47) {
            if (PacketFaultLogged()) log("Invalid ts packet at %ld (%02x)", static_cast<long>(at), p[0]);
            continue;
        }
        size_t start = 4;
        if (p[3] & 0x20) {
            // The length byte does not count itself. A value of 183 gives 4 + 1 + 183 = 188, a
            // packet without payload that is passed over silently below; a larger one is a fault.
            start += 1 + p[4];
            if (start > kTsConvPacket) {
                if (PacketFaultLogged()) {
                    log("Invalid ts packet at %ld: adaptation field of %d bytes", static_cast<long>(at), p[4]);
                }
                continue;
            }
        }
        if (start >= kTsConvPacket) continue;
        bool unitStart = (p[1] & 0x40) != 0;
        int pid = ((p[1] & 0x1F) << 8) | p[2];
        unsigned char const* payload = p + start;
        size_t n = kTsConvPacket - start;
        if (pid == 0) {
            ParsePat(payload, n);
        } else if (pid == pmtPid_) {
            ParsePmt(payload, n);
        } else if (pid == videoPid_) {
            if (processVideo_) VideoPacket(payload, n, unitStart);
        } else if (pid == audioPid_) {
            if (processAudio_) AudioPacket(payload, n, unitStart);
        } else if (pid == metadataPid_) {
            MetadataPacket(payload, n, unitStart);
        } else {
            // Packets of streams that ParsePmt passed over land here too, which is why the log is
            // limited.
            if (PacketFaultLogged()) log("unkown pid: %d", pid);
        }
    }
}

// Counts the fault and tells the caller whether to log it. Faults 1 to 10 are logged, the 11th
// writes the closing line instead, and later ones are silent until Flush resets the count.
bool TsConverter::PacketFaultLogged() {
    ++packetFaults_;
    if (packetFaults_ == kTsConvLoggedFaults + 1) {
        log("Further invalid or unknown ts packets of this segment are not logged");
    }
    return packetFaults_ <= kTsConvLoggedFaults;
}

// Takes the PMT's PID from the section. Program 0 names no PMT and is skipped; with several
// programs the last one listed wins.
void TsConverter::ParsePat(unsigned char const* p, size_t len) {
    // The first payload byte says how many bytes to skip before the section starts.
    size_t sec = 1 + size_t(p[0]);
    if (sec + 8 > len) return;
    size_t sectionLength = ((p[sec + 1] & 0x0F) << 8) | p[sec + 2];
    if (sectionLength < 10) return;
    // The last 4 bytes of the section are its CRC. With p[0] = 0 and a section length of 13, end
    // is 1 + 3 + 13 - 4 = 13, which leaves room for the single entry at 9. A section longer than
    // the packet is read as far as the packet goes.
    size_t end = std::min(len, sec + 3 + sectionLength - 4);
    for (size_t e = sec + 8; e + 4 <= end; e += 4) {
        int program = (p[e] << 8) | p[e + 1];
        if (program != 0) pmtPid_ = ((p[e + 2] & 0x1F) << 8) | p[e + 3];
    }
}

void TsConverter::ParsePmt(unsigned char const* p, size_t len) {
    size_t sec = 1 + size_t(p[0]);
    if (sec + 12 > len) return;
    size_t sectionLength = ((p[sec + 1] & 0x0F) << 8) | p[sec + 2];
    size_t infoLength = ((p[sec + 10] & 0x0F) << 8) | p[sec + 11];
    // 13 is the 9 header bytes after the length field plus the CRC. The first test must come
    // first, as the unsigned subtraction in the second would wrap for a shorter section.
    if (sectionLength < 13 || infoLength >= sectionLength - 13) return;
    size_t end = std::min(len, sec + 3 + sectionLength - 4);
    // The table's streams in order, each PID with the kind of its last entry.
    struct Entry {
        int pid;
        int type;
    };
    std::vector<Entry> entries;
    for (size_t e = sec + 12 + infoLength; e + 5 <= end;) {
        int type = p[e];
        int pid = ((p[e + 1] & 0x1F) << 8) | p[e + 2];
        size_t esInfo = ((p[e + 3] & 0x0F) << 8) | p[e + 4];
        // Other types are logged but still listed, so that choose can see that a PID has changed
        // its kind.
        if (type != 0x1B && type != 0x0F && type != 0x15) log("Unknown stream type %02x", type);
        entries.erase(std::remove_if(entries.begin(), entries.end(), [pid](Entry const& x) { return x.pid == pid; }),
                      entries.end());
        entries.push_back({pid, type});
        e += 5 + esInfo;
    }
    // One stream of each kind is read: the one read so far while the table
    // still lists it as that kind, else the first the table lists. Another
    // stream of the kind (a second rendition, a commentary) never takes its
    // place; each is named in the log once.
    auto choose = [&](int type, int& pid, bool& chosen, char const* kind) {
        bool listed = false;
        int first = -1;
        for (Entry const& x : entries) {
            if (x.type != type) continue;
            if (first < 0) first = x.pid;
            if (chosen && x.pid == pid) listed = true;
        }
        // When the table lists neither this kind nor its PID, the PID stays in use.
        if (first < 0) {
            // A PID of another kind now is no longer this kind's.
            for (Entry const& x : entries) {
                if (x.pid == pid) pid = -1;
            }
            return;
        }
        if (!listed) pid = first;
        chosen = true;
        for (Entry const& x : entries) {
            // The insert comes last in the condition, so it records just the passed-over streams
            // of this kind, and it succeeds once per PID, which limits the log to one line each.
            if (x.type != type || x.pid == pid || !ignoredPids_.insert(x.pid).second) continue;
            log("TS stream PID %d (type %02x) is not read: the %s read is PID %d", x.pid, x.type, kind, pid);
        }
    };
    choose(0x1B, videoPid_, videoChosen_, "video");
    choose(0x0F, audioPid_, audioChosen_, "audio");
    choose(0x15, metadataPid_, metadataChosen_, "metadata");
}

// Reads times, payload length and payload start from a PES header, which has to lie whole within
// this one packet. The times are in-out: a header without them leaves the caller's values
// standing.
bool TsConverter::ReadPesHeader(unsigned char const* p, size_t len, int64_t* pts, int64_t* dts,
                                int64_t* expected, size_t* payloadOffset) {
    if (len < 9 || 9 + size_t(p[8]) > len) {
        log("PES header of %zu bytes does not fit its packet, dropping it", len < 9 ? len : 9 + size_t(p[8]));
        return false;
    }
    size_t headerData = p[8];
    int flags = p[7] >> 6;
    // Flags of 3 mean PTS and DTS, 2 a PTS alone, which then serves as DTS too.
    if (flags == 3 && headerData >= 10) {
        *pts = tsconv_timestamp(p + 9, 3);
        *dts = tsconv_timestamp(p + 14, 1);
    } else if (flags == 2 && headerData >= 5) {
        *pts = *dts = tsconv_timestamp(p + 9, 2);
    }
    // The PES length also counts 3 fixed bytes and the optional header data: 200 with 10 bytes of
    // header data leaves 187 of payload. An expected size of 0 means the end is not known in
    // advance.
    size_t pesLength = (p[4] << 8) | p[5];
    *expected = pesLength > 3 + headerData ? int64_t(pesLength - 3 - headerData) : 0;
    *payloadOffset = 9 + headerData;
    // The first PES header after StartTimes sets these, whichever stream it belongs to; onMetaData
    // reports them.
    if (firstPes_) {
        firstPes_ = false;
        firstPts_ = *pts;
        firstDts_ = *dts;
    }
    return true;
}

// Opens a PES for audio or metadata and moves p and len past its header. The new values are held
// in locals until the header is accepted, so a rejected one leaves the stream's state unchanged.
bool TsConverter::OpenPes(unsigned char const** p, size_t* len, int64_t* pts, int64_t* dts, int64_t* expected,
                          int64_t* pesBytes) {
    int64_t newPts = *pts, newDts = *dts, newExpected = 0;
    size_t off = 0;
    if (!ReadPesHeader(*p, *len, &newPts, &newDts, &newExpected, &off)) return false;
    *pts = newPts;
    *dts = newDts;
    *expected = newExpected;
    *pesBytes = 0;
    *p += off;
    *len -= off;
    return true;
}

void TsConverter::VideoPacket(unsigned char const* p, size_t len, bool start) {
    if (start) {
        // Frames completed by bytes already held must go out before the times below are replaced.
        ScanNals(false);
        int64_t pts = videoPts_, dts = videoDts_, expected = 0;
        size_t off = 0;
        if (!ReadPesHeader(p, len, &pts, &dts, &expected, &off)) return;
        // A frame is emitted when the delimiter of the next one is found, and by then videoPts_ is
        // already the next frame's. With PES times 1000 and 4000, the delimiter in the second PES
        // emits the first frame with the previous time, 1000.
        prevVideoPts_ = videoPts_;
        prevVideoDts_ = videoDts_;
        videoPts_ = pts;
        videoDts_ = dts;
        // The first PES has no predecessor, so its own times stand in.
        if (prevVideoPts_ == -1) prevVideoPts_ = videoPts_;
        if (prevVideoDts_ == -1) prevVideoDts_ = videoDts_;
        p += off;
        len -= off;
    }
    AppendVideo(p, len);
    ScanNals(false);
}

void TsConverter::AppendVideo(unsigned char const* p, size_t len) {
    if (videoFill_ + len > kTsConvVideoLimit) {
        // A scan may emit a frame and free its room. If the payload still does not fit, it is
        // dropped and the bytes held stay.
        ScanNals(false);
        if (videoFill_ + len > kTsConvVideoLimit) {
            log("PES video packet overflow!");
            return;
        }
    }
    std::memcpy(video_.get() + videoFill_, p, len);
    videoFill_ += len;
}

// Turns start-code-delimited NALs into length-prefixed ones inside the buffer and emits a frame at
// each access unit delimiter after the first. scanPos_ carries the search over to the next call,
// and nalStart_ is the offset of the NAL still open, or -1.
void TsConverter::ScanNals(bool flush) {
    unsigned char* v = video_.get();
    size_t i = std::max<size_t>(scanPos_, 2);
    while (i + 1 < videoFill_) {
        if (v[i] != 1 || v[i - 1] != 0 || v[i - 2] != 0) {
            ++i;
            continue;
        }
        // A start code whose header byte is held: make it the 4-byte form.
        size_t sc = i - 2;
        // The open NAL's 4-byte prefix and its header byte must not be taken for the leading zero
        // of the next start code.
        size_t lowest = nalStart_ >= 0 ? size_t(nalStart_) + 5 : 0;
        if (sc >= 1 && sc - 1 >= lowest && v[sc - 1] == 0) {
            sc -= 1;
        } else {
            if (videoFill_ + 1 > kTsConvVideoAlloc) {
                log("PES video packet overflow!");
                videoFill_ = 0;
                scanPos_ = 0;
                nalStart_ = -1;
                // These are offsets into the buffer and mean nothing once its contents are
                // discarded.
                seiPos_ = spsPos_ = ppsPos_ = -1;
                return;
            }
            std::memmove(v + sc + 1, v + sc, videoFill_ - sc);
            v[sc] = 0;
            ++videoFill_;
        }
        if (nalStart_ < 0 && sc > 0) {
            // Bytes before the first start code belong to no NAL.
            std::memmove(v, v + sc, videoFill_ - sc);
            videoFill_ -= sc;
            sc = 0;
        }
        // The open NAL ends here, so its start code can be replaced by its length: from offset 0
        // to a start code at 104 that is 104 - 0 - 4 = 100.
        if (nalStart_ >= 0) tsconv_put32(v + nalStart_, static_cast<uint32_t>(sc - nalStart_ - 4));
        // Has to run before the new NAL's position is recorded and before an emitted frame shifts
        // the buffer, since it reads the finished NAL by offset.
        HandlePending(sc);
        int type = v[sc + 4] & 0x1F;
        if (type == 5) {
            keyFrame_ = true;
        } else if (type == 6) {
            seiPos_ = int64_t(sc) + 4;
        } else if (type == 7) {
            spsPos_ = int64_t(sc) + 4;
        } else if (type == 8) {
            ppsPos_ = int64_t(sc) + 4;
        } else if (type == 9) {
            // The second delimiter ends the first frame. The frame's bytes are removed even if
            // EmitVideoFrame drops it, and the delimiter moves to offset 0 to start the next
            // frame.
            ++audCount_;
            if (audCount_ >= 2 && sc > 0) {
                EmitVideoFrame(sc);
                std::memmove(v, v + sc, videoFill_ - sc);
                videoFill_ -= sc;
                sc = 0;
                keyFrame_ = false;
            }
        }
        nalStart_ = int64_t(sc);
        // The earliest next start code follows the header byte at sc + 4, with zeros at sc + 5 and
        // sc + 6 and its 1 at sc + 7. Starting lower could match this same start code again.
        i = sc + 7;
    }
    scanPos_ = i;
    // With no further delimiter to come, the end of the data closes the last NAL. A NAL at offset
    // 0 alone, such as a lone delimiter, is not emitted.
    if (flush && nalStart_ > 0 && videoFill_ >= size_t(nalStart_) + 6) {
        tsconv_put32(v + nalStart_, static_cast<uint32_t>(videoFill_ - nalStart_ - 4));
        EmitVideoFrame(videoFill_);
        videoFill_ = 0;
        keyFrame_ = false;
    }
}

// Handles the SEI, SPS or PPS that ends at end, the offset of the next start code. Clearing the
// positions here keeps them from outliving a shift of the buffer.
void TsConverter::HandlePending(size_t end) {
    unsigned char const* v = video_.get();
    if (seiPos_ >= 0 && size_t(seiPos_) < end) HandleSei(v + seiPos_, end - seiPos_);
    if (spsPos_ >= 0 && size_t(spsPos_) < end) HandleSps(v + spsPos_, end - spsPos_);
    if (ppsPos_ >= 0 && size_t(ppsPos_) < end) HandlePps(v + ppsPos_, end - ppsPos_);
    seiPos_ = spsPos_ = ppsPos_ = -1;
}

void TsConverter::EmitVideoFrame(size_t len) {
    if (len < 1) return;
    // After Discont or Rewind a decoder has no reference frames, so frames are dropped until one
    // contains an IDR slice.
    if (needKeyFrame_ && !keyFrame_) {
        log("Need I-Frame, dropping frame");
        return;
    }
    if (keyFrame_) needKeyFrame_ = false;
    QueueVideoTag(keyFrame_, 1, prevVideoDts_, prevVideoPts_, video_.get(), len);
}

// Walks the SEI messages and queues an onTextData tag for each valid caption byte pair of types 0
// and 1. A message whose size runs past the NAL ends the walk.
void TsConverter::HandleSei(unsigned char const* p, size_t len) {
    size_t pos = 1;
    while (pos < len) {
        if (len - pos == 1 && p[pos] == 0x80) break;  // trailing bits
        // Type and size are each coded as a run of 0xFF bytes plus one final byte, all summed: FF
        // 05 is 260.
        size_t type = 0, size = 0;
        while (pos < len && p[pos] == 0xFF) type += p[pos++];
        if (pos >= len) break;
        type += p[pos++];
        while (pos < len && p[pos] == 0xFF) size += p[pos++];
        if (pos >= len) break;
        size += p[pos++];
        if (size > len - pos) break;
        unsigned char const* m = p + pos;
        if (type == 4 && size >= 10 && m[0] == 0xB5 && m[1] == 0x00 && m[2] == 0x31 &&
            std::memcmp(m + 3, "GA94", 4) == 0 && m[7] == 3) {
            size_t count = m[8] & 0x1F;
            int64_t at = videoPts_ != -1 ? videoPts_ : prevVideoPts_;
            // The count is what the message claims; the second condition keeps each 3-byte entry
            // within its real size.
            for (size_t k = 0; k < count && 10 + 3 * k + 3 <= size; ++k) {
                unsigned char const* t = m + 10 + 3 * k;
                int ccType = t[0] & 0x03;
                if (!(t[0] & 0x04) || ccType > 1) continue;
                std::vector<ScriptProp> props(3);
                props[0].key = "CC_Data1";
                props[0].number = t[1];
                props[1].key = "CC_Data2";
                props[1].number = t[2];
                props[2].key = "CC_Type";
                props[2].number = ccType;
                QueueScriptTag("onTextData", props, at);
            }
        }
        pos += size;
    }
}

// Stores the SPS for the decoder configuration and, for the first readable one after StartTimes,
// queues onMetaData. An unreadable SPS is not stored while onMetaData is due, and the next one is
// tried.
void TsConverter::HandleSps(unsigned char const* p, size_t len) {
    // HandlePps reads bytes 1 to 3 of the stored SPS.
    if (len < 4) return;
    if (metaDataPending_) {
        SPS sps;
        try {
            // Parsing needs the emulation prevention bytes removed, while the configuration record
            // below takes the SPS as it was sent.
            std::shared_ptr<Buffer> clean = h264_remove_emulation(p, static_cast<int>(len));
            Bits bits(clean);
            bits.seek(8);
            sps.Parse(&bits);
        } catch (Error* e) {
            log("Unreadable SPS: %s", e->what());
            // The error is thrown as a pointer, so the handler has to free it.
            delete e;
            return;
        }
        std::vector<ScriptProp> props(5);
        // Sizes are coded in 16-pixel macroblocks less one: 119 gives 1920 and 67 gives 1088.
        // Cropping counts in steps of 2 pixels, so a bottom offset of 4 turns 1088 into 1080.
        int64_t width = 16 * (int64_t(sps.pic_width_in_mbs_minus1) + 1);
        int64_t height = 16 * (int64_t(sps.pic_height_in_map_units_minus1) + 1);
        if (sps.frame_cropping_flag) {
            width -= 2 * (int64_t(sps.frame_crop_left_offset) + sps.frame_crop_right_offset);
            height -= 2 * (int64_t(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset);
        }
        props[0].key = "width";
        props[0].number = double(width);
        props[1].key = "height";
        props[1].number = double(height);
        props[2].key = "duration";
        props[2].number = duration_;
        props[3].key = "pts";
        props[3].number = double(firstPts_);
        props[4].key = "dts";
        props[4].number = double(firstDts_);
        QueueScriptTag("onMetaData", props, firstDts_);
        metaDataPending_ = false;
    }
    sps_.assign(p, p + len);
    // A PPS that came ahead of its SPS has been waiting; the null pointer asks for the record to
    // be built from it.
    if (!pps_.empty()) HandlePps(nullptr, 0);
}

// Builds the AVC decoder configuration record once an SPS and a PPS are both held, in whichever
// order they came.
void TsConverter::HandlePps(unsigned char const* p, size_t len) {
    if (p) pps_.assign(p, p + len);
    if (sps_.empty() || pps_.empty() || sps_.size() > 0xFFFF || pps_.size() > 0xFFFF) return;
    std::vector<unsigned char> record;
    // 11 is 6 bytes ahead of the SPS size, two 2-byte sizes and the PPS count.
    record.reserve(11 + sps_.size() + pps_.size());
    record.push_back(1);
    record.push_back(sps_[1]);
    record.push_back(sps_[2] & 0xFC);
    record.push_back(sps_[3]);
    // The low two bits give the NAL length size less one, here 4 bytes, matching the prefixes
    // ScanNals writes.
    record.push_back(0xFF);
    record.push_back(0xE1);
    record.push_back(static_cast<unsigned char>(sps_.size() >> 8));
    record.push_back(static_cast<unsigned char>(sps_.size()));
    record.insert(record.end(), sps_.begin(), sps_.end());
    record.push_back(1);
    record.push_back(static_cast<unsigned char>(pps_.size() >> 8));
    record.push_back(static_cast<unsigned char>(pps_.size()));
    record.insert(record.end(), pps_.begin(), pps_.end());
    int64_t at = videoPts_ != -1 ? videoPts_ : prevVideoPts_;
    // This is queued ahead of the frame that carried the sets, because that frame waits for the
    // next delimiter or a flush.
    QueueVideoTag(true, 0, at, at, record.data(), record.size());
    // Both are cleared, so another record needs a new SPS and a new PPS.
    sps_.clear();
    pps_.clear();
}

void TsConverter::AudioPacket(unsigned char const* p, size_t len, bool start) {
    // Complete frames still held belong to the previous PES and must be timed before OpenPes
    // replaces audioPts_.
    ScanAdts();
    if (start) {
        if (!OpenPes(&p, &len, &audioPts_, &audioDts_, &audioExpected_, &audioPesBytes_)) return;
        pesTicks_ = pesSamples_ = 0;
    }
    if (audioFill_ + len > kTsConvAudioLimit) {
        log("PES audio packet overflow!");
        return;
    }
    std::memcpy(audio_.get() + audioFill_, p, len);
    audioFill_ += len;
    audioPesBytes_ += int64_t(len);
    // A PES of known length is scanned as soon as it is complete; otherwise its last frames wait
    // for the next packet or Flush.
    if (audioExpected_ > 0 && audioPesBytes_ >= audioExpected_) ScanAdts();
}

// Cuts whole ADTS frames out of the buffer and queues them, then moves an unfinished one to the
// front for the next call.
void TsConverter::ScanAdts() {
    unsigned char const* a = audio_.get();
    size_t pos = 0;
    while (audioFill_ - pos >= 8) {
        unsigned char const* h = a + pos;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
            log("Invalid ADTS marker, bailing on this chunk of audio");
            pos += 2;
            break;
        }
        // The 13-bit length includes the header, so 7 or less leaves no audio and the buffer is
        // discarded.
        size_t frameLength = (size_t(h[3] & 0x03) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        if (frameLength <= 7) {
            log("bogus size, bailing");
            audioFill_ = 0;
            return;
        }
        if (frameLength > audioFill_ - pos) break;
        int profile = h[2] >> 6;
        int index = (h[2] >> 2) & 0x0F;
        int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
        int const rate = index <= 12 ? kTsConvRates[index] : 0;
        if (rate != 0 && rate != pesRate_) {
            // Frames of another rate go on from where the last one ended.
            if (pesRate_ != 0) pesTicks_ += (pesSamples_ * 90000 + pesRate_ / 2) / pesRate_;
            pesSamples_ = 0;
            pesRate_ = rate;
        }
        // The time comes from the sample total, so rounding errors do not add up: at 44100 Hz the
        // frame after 3072 samples is 6269 ticks in, where three rounded steps of 2090 would give
        // 6270.
        int64_t const at = audioPts_ + pesTicks_ + (rate != 0 ? (pesSamples_ * 90000 + rate / 2) / rate : 0);
        if (adtsFrames_ == 0) {
            sampleRate_ = rate;
            if (sampleRate_ == 0) {
                log("Error calculating blockTime: Unknown sample rate");
            } else {
                // Packs 5 bits of object type, 4 of rate index and 4 of channels. Profile 1, index
                // 4 and 2 channels give 0x1000 | 0x200 | 0x10 = 0x1210.
                unsigned config = unsigned(profile + 1) << 11 | unsigned(index) << 7 | unsigned(channels) << 3;
                unsigned char asc[2] = {static_cast<unsigned char>(config >> 8), static_cast<unsigned char>(config)};
                QueueAudioTag(0, at, asc, 2);
            }
        }
        pos += frameLength;
        if (rate == 0) continue;  // no time for the frame without a rate
        ++adtsFrames_;
        // Each raw data block of the frame holds 1024 samples.
        pesSamples_ += 1024 * ((h[6] & 0x03) + 1);
        if (keepAdtsHeaders) {
            QueueAudioTag(1, at, h, frameLength);
        } else {
            QueueAudioTag(1, at, h + 7, frameLength - 7);
        }
    }
    pos = std::min(pos, audioFill_);
    std::memmove(audio_.get(), a + pos, audioFill_ - pos);
    audioFill_ -= pos;
}

void TsConverter::MetadataPacket(unsigned char const* p, size_t len, bool start) {
    if (start) {
        // The tag held so far is queued before OpenPes changes the metadata time.
        FlushMetadata();
        if (!OpenPes(&p, &len, &metadataPts_, &metadataDts_, &metadataExpected_, &metadataPesBytes_)) return;
    }
    if (metadataFill_ + len > kTsConvMetaLimit) {
        // FlushMetadata always empties the buffer, so the copy below starts at its beginning.
        FlushMetadata();
        log("PES metadata packet overflow!");
    }
    std::memcpy(metadata_.get() + metadataFill_, p, len);
    metadataFill_ += len;
    metadataPesBytes_ += int64_t(len);
    if (metadataExpected_ > 0 && metadataPesBytes_ >= metadataExpected_) FlushMetadata();
}

// Queues the first frame of a held ID3 tag as onID3. The fill is zeroed up front, so each early
// return also discards the data.
void TsConverter::FlushMetadata() {
    unsigned char const* m = metadata_.get();
    size_t held = metadataFill_;
    metadataFill_ = 0;
    // 21 bytes are the 10-byte tag header, the 10-byte frame header and one byte of data.
    if (held < 21 || std::memcmp(m, "ID3", 3) != 0) return;
    // Each size byte carries 7 bits, so 00 00 02 01 is 2 * 128 + 1 = 257.
    size_t size = (size_t(m[6] & 0x7F) << 21) | (size_t(m[7] & 0x7F) << 14) | (size_t(m[8] & 0x7F) << 7) |
                  (m[9] & 0x7F);
    if (size < 11 || held < size - 1) return;
    // The frame's data runs from byte 20 to the end of the tag, within what is held.
    size_t end = std::min(held, 10 + size);
    ScriptProp prop;
    prop.isNumber = false;
    if (std::memcmp(m + 10, "PRIV", 4) == 0) {
        prop.key = "PRIV";
        prop.text.assign(reinterpret_cast<char const*>(m + 20), strnlen(reinterpret_cast<char const*>(m + 20), end - 20));
    } else if (m[10] == 'T' && m[20] == 3) {
        prop.key.assign(reinterpret_cast<char const*>(m + 10), 4);
        size_t textEnd = std::min(end, 21 + (size - 11));
        size_t from = 21;
        // A TXXX frame has a zero-terminated description before its value. For "ab", 0, "cd", 0
        // from byte 21, from becomes 24 and the text is "cd".
        if (prop.key == "TXXX") from += strnlen(reinterpret_cast<char const*>(m + 21), textEnd - 21) + 1;
        if (from + 1 > textEnd) return;  // the last byte is the terminator
        prop.text.assign(reinterpret_cast<char const*>(m + from), textEnd - 1 - from);
    } else {
        return;
    }
    if (prop.text.size() > 0xFFFF) return;
    QueueScriptTag("onID3", {prop}, metadataPts_);
}

void TsConverter::QueueScriptTag(std::string const& name, std::vector<ScriptProp> const& props, int64_t ticks) {
    // The size is computed in advance and must match the writes below byte for byte: string
    // marker, name length, name, array marker, property count and the 3-byte end marker.
    size_t dataSize = 1 + 2 + name.size() + 1 + 4 + 3;
    for (ScriptProp const& prop : props) dataSize += 2 + prop.key.size() + (prop.isNumber ? 9 : 3 + prop.text.size());
    int64_t ms = tsconv_ms(ticks);
    auto tag = tsconv_tag(18, dataSize, ms);
    Bits bits(tag->data + 11, dataSize);
    bits.Write(0x02, 8);
    bits.Write(name.size(), 16);
    bits.WriteBytes(name.data(), name.size());
    bits.Write(0x08, 8);
    bits.Write(props.size(), 32);
    for (ScriptProp const& prop : props) {
        bits.Write(prop.key.size(), 16);
        bits.WriteBytes(prop.key.data(), prop.key.size());
        if (prop.isNumber) {
            uint64_t raw = 0;
            // AMF numbers are raw 64-bit doubles, so the bits are copied and not converted.
            std::memcpy(&raw, &prop.number, 8);
            bits.Write(0x00, 8);
            bits.Write(raw, 64);
        } else {
            bits.Write(0x02, 8);
            bits.Write(prop.text.size(), 16);
            bits.WriteBytes(prop.text.data(), prop.text.size());
        }
    }
    bits.Write(0x000009, 24);
    tag->pts = quarlo::Time(ticks, 90000);
    metadataQ_.Append(tag);
}

void TsConverter::QueueVideoTag(bool key, int packetType, int64_t dts, int64_t pts, unsigned char const* payload,
                                size_t len) {
    int64_t ms = tsconv_ms(dts);
    // Subtracting the two floored times makes tag time plus offset equal the floored PTS: DTS 89
    // and PTS 180 give 0 and 2, although they are just 91 ticks apart.
    int64_t cts = tsconv_ms(pts) - ms;
    auto tag = tsconv_tag(9, len + 5, ms);
    unsigned char* d = tag->data + 11;
    d[0] = key ? 0x17 : 0x27;
    d[1] = static_cast<unsigned char>(packetType);
    tsconv_put24(d + 2, static_cast<uint32_t>(cts) & 0xFFFFFF);
    std::memcpy(d + 5, payload, len);
    tag->pts = quarlo::Time(pts, 90000);
    tag->dts = quarlo::Time(dts, 90000);
    videoQ_.Append(tag);
}

void TsConverter::QueueAudioTag(int packetType, int64_t ticks, unsigned char const* payload, size_t len) {
    int64_t ms = tsconv_ms(ticks);
    auto tag = tsconv_tag(8, len + 2, ms);
    unsigned char* d = tag->data + 11;
    // FLV fixes this byte for AAC; the real rate and channels are in the configuration tag.
    d[0] = 0xAF;
    d[1] = static_cast<unsigned char>(packetType);
    std::memcpy(d + 2, payload, len);
    tag->pts = quarlo::Time(ticks, 90000);
    tag->dts = quarlo::Time(ticks, 90000);
    audioQ_.Append(tag);
}

// Returns an AVC end-of-sequence tag to the caller and does not queue it.
std::shared_ptr<Buffer> TsConverter::WriteEOS(quarlo::Time const& t) {
    auto tag = tsconv_tag(9, 5, t.get(1000));
    unsigned char* d = tag->data + 11;
    d[0] = 0x17;
    d[1] = 0x02;
    tsconv_put24(d + 2, 0);
    return tag;
}

// -1 stands for no time yet. The next PES header sets the first times again and the next readable
// SPS produces a new onMetaData.
void TsConverter::StartTimes() {
    prevVideoPts_ = prevVideoDts_ = videoPts_ = videoDts_ = -1;
    audioPts_ = audioDts_ = -1;
    firstPes_ = true;
    metaDataPending_ = true;
}

// Discards partial data without emitting it. Fills, offsets and counters go together, as an offset
// kept past its data would point into later bytes.
void TsConverter::ClearHeld() {
    videoFill_ = audioFill_ = metadataFill_ = 0;
    audioExpected_ = audioPesBytes_ = metadataExpected_ = metadataPesBytes_ = 0;
    scanPos_ = 0;
    nalStart_ = -1;
    audCount_ = 0;
    keyFrame_ = false;
    seiPos_ = spsPos_ = ppsPos_ = -1;
    adtsFrames_ = pesTicks_ = pesSamples_ = 0;
    pesRate_ = 0;
}

// Ends a segment: whole audio frames and the last video frame are queued, leftovers are dropped,
// and the next segment starts with a new audio configuration. StartTimes comes last because the
// scans still need the current times.
void TsConverter::Flush() {
    ScanAdts();
    audioFill_ = 0;
    audioPesBytes_ = audioExpected_ = 0;
    adtsFrames_ = 0;
    // The last frame belongs to the current PES, and no later one will move its times to the
    // previous ones that EmitVideoFrame uses.
    prevVideoPts_ = videoPts_;
    prevVideoDts_ = videoDts_;
    ScanNals(true);
    videoFill_ = 0;
    scanPos_ = 0;
    nalStart_ = -1;
    audCount_ = 0;
    keyFrame_ = false;
    seiPos_ = spsPos_ = ppsPos_ = -1;
    packetFaults_ = 0;
    StartTimes();
}

void TsConverter::Discont() {
    Flush();
    // Set after the flush, so the last frame before the break is not dropped for lacking an IDR
    // slice.
    needKeyFrame_ = true;
}

// Prepares for reading the same segment again from its start: queued tags and partial data go, and
// the cipher chain returns to its first IV.
void TsConverter::Rewind() {
    videoQ_ = BufferList();
    audioQ_ = BufferList();
    metadataQ_ = BufferList();
    ClearHeld();
    StartTimes();
    needKeyFrame_ = true;
    std::memcpy(iv_, savedIv_, 16);
}

// Goes further than Rewind by forgetting parameter sets and the key, and by enabling both kinds.
// The PIDs taken from the tables are kept.
void TsConverter::Reset() {
    Rewind();
    sps_.clear();
    pps_.clear();
    decrypting_ = false;
    processAudio_ = processVideo_ = true;
}
