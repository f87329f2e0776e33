#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/quarlo_time.h"
#include "core/rijndael.h"
#include "streams/reader.h"
#include "streams/tsconverter.h"
#include "support/test_support.h"
#include "ts_test_support.h"
#include "tsconverter_fuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

using TsConvMemReader = tsconvfuzz::MemReader;

// One tag read back from a queue or an FLV file.
struct TsConvTag {
    int type = 0;
    int64_t ms = 0;
    Bytes data;
};

TsConvTag tsconv_parse_tag(uint8_t const* p, size_t n) {
    TsConvTag t;
    t.type = p[0];
    size_t size = (size_t(p[1]) << 16) | (p[2] << 8) | p[3];
    t.ms = int64_t((uint32_t(p[7]) << 24) | (uint32_t(p[4]) << 16) | (p[5] << 8) | p[6]);
    EXPECT_EQ(n, size + 15);
    t.data.assign(p + 11, p + 11 + size);
    uint32_t prev = (uint32_t(p[11 + size]) << 24) | (p[12 + size] << 16) | (p[13 + size] << 8) | p[14 + size];
    EXPECT_EQ(prev, size + 11);
    return t;
}

std::vector<TsConvTag> tsconv_drain(BufferList* q) {
    std::vector<TsConvTag> out;
    while (auto b = q->Pop()) out.push_back(tsconv_parse_tag(b->data, b->size));
    return out;
}

// Runs a converter over all of data; the tags of each queue.
struct TsConvRun {
    std::vector<TsConvTag> video, audio, meta;
};

TsConvRun tsconv_convert(TsConverter& c, TsConvMemReader& r, bool flush = true) {
    while (r.BytesLeft() > 0) c.ConvertData(true);
    if (flush) c.Flush();
    return {tsconv_drain(c.getVideoQ()), tsconv_drain(c.getAudioQ()), tsconv_drain(c.getMetadataQ())};
}

TsConvRun tsconv_convert(Bytes const& data, bool keepAdts = false) {
    TsConvMemReader r(data);
    TsConverter c(&r);
    c.keepAdtsHeaders = keepAdts;
    return tsconv_convert(c, r);
}

// --- A small TS writer for hand-made streams ------------------------------

void tsconv_put_ts(Bytes& out, int64_t v, int prefix) {
    out.push_back(uint8_t((prefix << 4) | (((v >> 30) & 7) << 1) | 1));
    out.push_back(uint8_t(v >> 22));
    out.push_back(uint8_t(((v >> 15) & 0x7F) << 1 | 1));
    out.push_back(uint8_t(v >> 7));
    out.push_back(uint8_t((v & 0x7F) << 1 | 1));
}

// A PES in TS packets on pid; the last packet is padded by its adaptation field.
void tsconv_pes(Bytes& ts, int pid, int streamId, int64_t pts, int64_t dts, Bytes const& payload,
                bool withLength = false) {
    Bytes pes = {0, 0, 1, uint8_t(streamId), 0, 0, 0x80, uint8_t(dts != pts ? 0xC0 : 0x80),
                 uint8_t(dts != pts ? 10 : 5)};
    tsconv_put_ts(pes, pts, dts != pts ? 3 : 2);
    if (dts != pts) tsconv_put_ts(pes, dts, 1);
    if (withLength) {
        size_t len = pes.size() - 6 + payload.size();
        pes[4] = uint8_t(len >> 8);
        pes[5] = uint8_t(len);
    }
    pes.insert(pes.end(), payload.begin(), payload.end());
    size_t at = 0;
    bool first = true;
    while (at < pes.size()) {
        size_t n = std::min<size_t>(184, pes.size() - at);
        Bytes pkt = {0x47, uint8_t((first ? 0x40 : 0) | (pid >> 8)), uint8_t(pid), 0x10};
        if (n < 184) {
            pkt[3] = 0x30;
            size_t af = 183 - n;
            pkt.push_back(uint8_t(af));
            if (af > 0) {
                pkt.push_back(0);
                pkt.insert(pkt.end(), af - 1, 0xFF);
            }
        }
        pkt.insert(pkt.end(), pes.begin() + at, pes.begin() + at + n);
        ts.insert(ts.end(), pkt.begin(), pkt.end());
        at += n;
        first = false;
    }
}

// A section (PAT or PMT) on pid; the CRC is not looked at.
void tsconv_section(Bytes& ts, int pid, Bytes const& body) {
    Bytes pkt = {0x47, uint8_t(0x40 | (pid >> 8)), uint8_t(pid), 0x10, 0};
    pkt.insert(pkt.end(), body.begin(), body.end());
    pkt.insert(pkt.end(), {0, 0, 0, 0});
    pkt.resize(188, 0xFF);
    ts.insert(ts.end(), pkt.begin(), pkt.end());
}

void tsconv_pmt(Bytes& ts, std::vector<std::pair<int, int>> const& streams) {
    tsconv_section(ts, 0, {0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00});
    Bytes body = {0x02, 0xB0, 0, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00};
    for (auto [type, pid] : streams) body.insert(body.end(), {uint8_t(type), uint8_t(0xE0 | (pid >> 8)), uint8_t(pid), 0xF0, 0});
    body[2] = uint8_t(body.size() - 3 + 4);
    tsconv_section(ts, 0x1000, body);
}

// An access unit in Annex B: a delimiter (unless off) and a slice of type 5 or 1.
Bytes tsconv_au(bool idr, uint8_t fill, bool aud = true) {
    Bytes b;
    if (aud) b.insert(b.end(), {0, 0, 0, 1, 0x09, 0xF0});
    b.insert(b.end(), {0, 0, 1, uint8_t(idr ? 0x65 : 0x41), 0x88, fill, fill, fill});
    return b;
}

// --- Tests against ffmpeg ---------------------------------------------------

struct TsConvMedia {
    std::string dir, ts, flv, enc, key;
    bool ok = false;
};

// A 2 s Main-profile H.264 + AAC-LC 48 kHz stereo TS, ffmpeg's FLV of it,
// and the same TS as an AES-128 HLS segment.
TsConvMedia const& tsconv_media() {
    static TsConvMedia m = [] {
        TsConvMedia r;
        std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi"
                          " -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -profile:v main -bf 2"
                          " -g 25 -c:a aac -ac 2 -f mpegts seg.ts"
                          " && printf '0123456789abcdef' > enc.key"
                          " && printf 'enc.key\\nenc.key\\n000102030405060708090a0b0c0d0e0f\\n' > key.info"
                          " && ffmpeg -v error -i seg.ts -c copy -f flv ref.flv"
                          " -c copy -f hls -hls_time 100 -hls_key_info_file key.info"
                          " -hls_segment_filename enc%d.ts enc.m3u8 && echo done";
        r.dir = tstest::made_once("tsconv_media", cmd);
        r.ok = !r.dir.empty();
        r.ts = r.dir + "/seg.ts";
        r.flv = r.dir + "/ref.flv";
        r.enc = r.dir + "/enc0.ts";
        r.key = r.dir + "/enc.key";
        return r;
    }();
    return m;
}

std::vector<TsConvTag> tsconv_read_flv(std::string const& path) {
    Bytes f = tstest::read_file(path);
    std::vector<TsConvTag> tags;
    size_t at = 9 + 4;
    while (at + 15 <= f.size()) {
        size_t size = (size_t(f[at + 1]) << 16) | (f[at + 2] << 8) | f[at + 3];
        if (at + size + 15 > f.size()) break;
        tags.push_back(tsconv_parse_tag(f.data() + at, size + 15));
        at += size + 15;
    }
    return tags;
}

TEST(TsConverterTest, MatchesFfmpegFlvAndFfprobeReadsIt) {
    auto const& m = tsconv_media();
    ASSERT_TRUE(m.ok);
    TsConvRun got = tsconv_convert(tstest::read_file(m.ts));
    std::vector<TsConvTag> refVideo, refAudio;
    for (auto& t : tsconv_read_flv(m.flv)) {
        if (t.type == 9 && t.data.size() > 1 && t.data[1] == 1) refVideo.push_back(t);
        if (t.type == 8 && t.data.size() > 1 && t.data[1] == 1) refAudio.push_back(t);
    }
    // Sequence headers first: AVC then the AudioSpecificConfig of AAC-LC 48 kHz stereo.
    ASSERT_FALSE(got.video.empty());
    ASSERT_FALSE(got.audio.empty());
    EXPECT_EQ(got.video[0].data[0], 0x17);
    EXPECT_EQ(got.video[0].data[1], 0);
    EXPECT_EQ(got.video[0].data[5], 1);
    EXPECT_EQ(got.video[0].data[6], 77);  // Main
    EXPECT_EQ(tstest::hex(got.audio[0].data), "AF 00 11 90");
    EXPECT_EQ(got.audio[0].data.size(), 4u);
    std::vector<TsConvTag> video, audio;
    for (auto& t : got.video) if (t.data[1] == 1) video.push_back(t);
    for (auto& t : got.audio) if (t.data[1] == 1) audio.push_back(t);
    ASSERT_EQ(video.size(), refVideo.size());
    ASSERT_EQ(audio.size(), refAudio.size());
    ASSERT_EQ(video.size(), 50u);
    // ffmpeg moves the whole file to start at 0: compare against the first video tag.
    int64_t base = video[0].ms, refBase = refVideo[0].ms;
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("video " + std::to_string(i));
        EXPECT_EQ(video[i].ms - base, refVideo[i].ms - refBase);
        EXPECT_EQ(video[i].data, refVideo[i].data);  // key flag, composition time, NAL units
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE("audio " + std::to_string(i));
        // We floor 90 kHz to milliseconds, ffmpeg rounds: at most 1 ms apart.
        EXPECT_NEAR(double(audio[i].ms - base), double(refAudio[i].ms - refBase), 1.0);
        EXPECT_EQ(audio[i].data, refAudio[i].data);
    }
    ASSERT_EQ(got.meta.size(), 1u);
    std::string meta(got.meta[0].data.begin(), got.meta[0].data.end());
    EXPECT_NE(meta.find("onMetaData"), std::string::npos);

    // An FLV header plus every tag, in time order, is a file ffprobe reads.
    // Each queue keeps its order (the AVC sequence header carries the pts of
    // its PES, later than the dts of the first frame).
    Bytes flv = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    std::vector<TsConvTag const*> order;
    size_t vi = 0, ai = 0;
    for (auto const& t : got.meta) order.push_back(&t);
    while (vi < got.video.size() || ai < got.audio.size()) {
        bool takeVideo = ai == got.audio.size() || (vi < got.video.size() && got.video[vi].ms <= got.audio[ai].ms);
        order.push_back(takeVideo ? &got.video[vi++] : &got.audio[ai++]);
    }
    for (TsConvTag const* t : order) {
        size_t size = t->data.size();
        Bytes head = {uint8_t(t->type), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                      uint8_t(t->ms >> 16), uint8_t(t->ms >> 8), uint8_t(t->ms), uint8_t(t->ms >> 24), 0, 0, 0};
        flv.insert(flv.end(), head.begin(), head.end());
        flv.insert(flv.end(), t->data.begin(), t->data.end());
        size += 11;
        flv.insert(flv.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
    }
    std::string out = tstest::temp_path("tsconv_ours.flv");
    tstest::write_file(out, flv.data(), flv.size());
    std::string probe = tstest::run("ffprobe -v error -count_packets -show_entries "
                                    "stream=codec_name,width,height,sample_rate,channels,nb_read_packets -of csv=p=0 " +
                                    out);
    EXPECT_NE(probe.find("h264,160,120,50"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,48000,2," + std::to_string(audio.size())), std::string::npos) << probe;
    std::remove(out.c_str());
}

TEST(TsConverterTest, Aes128SegmentGivesTheTagsOfItsPlainText) {
    auto const& m = tsconv_media();
    ASSERT_TRUE(m.ok);
    Bytes enc = tstest::read_file(m.enc);
    ASSERT_EQ(enc.size() % 16, 0u);
    // openssl decrypts the segment for the reference conversion.
    std::string plain = tstest::temp_path("tsconv_dec.ts");
    tstest::run("openssl aes-128-cbc -d -K 30313233343536373839616263646566 -iv 000102030405060708090a0b0c0d0e0f -in " +
                m.enc + " -out " + plain);
    TsConvRun want = tsconv_convert(tstest::read_file(plain));
    std::remove(plain.c_str());
    ASSERT_GT(want.video.size(), 40u);

    TsConvMemReader r(enc);
    TsConverter c(&r);
    unsigned char key[16], iv[16];
    std::memcpy(key, "0123456789abcdef", 16);
    for (int i = 0; i < 16; ++i) iv[i] = uint8_t(i);
    c.SetKeyData(key, iv);
    TsConvRun got = tsconv_convert(c, r);
    ASSERT_EQ(got.video.size(), want.video.size());
    ASSERT_EQ(got.audio.size(), want.audio.size());
    for (size_t i = 0; i < got.video.size(); ++i) EXPECT_EQ(got.video[i].data, want.video[i].data);
    for (size_t i = 0; i < got.audio.size(); ++i) EXPECT_EQ(got.audio[i].data, want.audio[i].data);

    // Rewind restarts the IV chain: the same input read again gives the same tags.
    r.rewind();
    c.Rewind();
    TsConvRun again = tsconv_convert(c, r);
    ASSERT_EQ(again.video.size(), want.video.size());
    for (size_t i = 0; i < again.video.size(); ++i) EXPECT_EQ(again.video[i].data, want.video[i].data);
}

// The cipher padding: the final byte, when at most 16, is how many bytes to drop.
TEST(TsConverterTest, PaddingStrip) {
    struct Case {
        uint8_t last;
        bool fourthPacketParsed;
    } const cases[] = {{0x04, false}, {0x11, true}, {0x00, true}};
    for (auto const& k : cases) {
        SCOPED_TRACE(int(k.last));
        // Four packets (47 AES blocks); the fourth has a bad sync byte, so it logs its offset when parsed.
        Bytes plain;
        for (int i = 0; i < 3; ++i) tsconv_section(plain, 0x1FFF, {});
        Bytes bad(188, 0x00);
        bad.back() = k.last;
        plain.insert(plain.end(), bad.begin(), bad.end());
        unsigned char key[16] = {1, 2, 3}, iv[16] = {9, 8, 7};
        unsigned long rk[44];
        int rounds = rijndaelSetupEncrypt(rk, key, 128);
        unsigned char chain[16];
        std::memcpy(chain, iv, 16);
        Bytes enc(plain.size());
        for (size_t i = 0; i < plain.size(); i += 16) {
            unsigned char blk[16];
            for (int j = 0; j < 16; ++j) blk[j] = plain[i + j] ^ chain[j];
            rijndaelEncrypt(rk, rounds, blk, enc.data() + i);
            std::memcpy(chain, enc.data() + i, 16);
        }
        quarlo_test::LogCapture logs;
        TsConvMemReader r(enc);
        TsConverter c(&r);
        c.SetKeyData(key, iv);
        c.ConvertData(true);
        EXPECT_TRUE(logs.logged("unkown pid: 8191"));
        EXPECT_EQ(logs.logged("Invalid ts packet at 564 (00)"), k.fourthPacketParsed);
    }
}

// --- Hand-made streams ------------------------------------------------------

TEST(TsConverterTest, VideoWaitsForAKeyFrameAgainAfterDiscont) {
    quarlo_test::LogCapture logs;
    Bytes ts;
    int64_t t = 90000;
    for (bool idr : {false, true, false}) {
        tsconv_pes(ts, 257, 0xE0, t, t, tsconv_au(idr, uint8_t(t / 3600)));
        t += 3600;
    }
    TsConvMemReader r(ts);
    TsConverter c(&r);
    while (r.BytesLeft() > 0) c.ConvertData(true);
    c.Discont();
    auto tags = tsconv_drain(c.getVideoQ());
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_TRUE(logs.logged("Need I-Frame, dropping frame"));
    EXPECT_EQ(tags[0].data[0], 0x17);
    EXPECT_EQ(tags[0].ms, 1040);
    EXPECT_EQ(tags[1].data[0], 0x27);
    EXPECT_EQ(tags[1].ms, 1080);
    // Length-prefixed NAL units of the access unit, delimiter included.
    Bytes keyFrame = {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 5, 0x65, 0x88, 26, 26, 26};
    EXPECT_EQ(tags[0].data, keyFrame);

    // After the discontinuity a non-key frame is dropped again.
    Bytes more;
    tsconv_pes(more, 257, 0xE0, t, t, tsconv_au(false, 1));
    tsconv_pes(more, 257, 0xE0, t + 3600, t + 3600, tsconv_au(true, 2));
    r.feed(more);
    while (r.BytesLeft() > 0) c.ConvertData(true);
    c.Flush();
    tags = tsconv_drain(c.getVideoQ());
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].data[0], 0x17);
}

TEST(TsConverterTest, WithoutDelimitersTheVideoIsOneFrameAtFlush) {
    Bytes es = tsconv_au(true, 7, false);
    Bytes more = tsconv_au(false, 8, false);
    es.insert(es.end(), more.begin(), more.end());
    Bytes ts;
    // Small PES pieces so start codes fall across packet and PES boundaries.
    tsconv_pes(ts, 257, 0xE0, 9000, 9000, Bytes(es.begin(), es.begin() + 5));
    tsconv_pes(ts, 257, 0xE0, 9000, 9000, Bytes(es.begin() + 5, es.end()));
    TsConvRun run = tsconv_convert(ts);
    ASSERT_EQ(run.video.size(), 1u);
    // 3-byte start codes become 4-byte lengths.
    Bytes want = {0x17, 1, 0, 0, 0, 0, 0, 0, 5, 0x65, 0x88, 7, 7, 7, 0, 0, 0, 5, 0x41, 0x88, 8, 8, 8};
    EXPECT_EQ(run.video[0].data, want);
}

Bytes tsconv_sei(std::vector<std::array<uint8_t, 3>> const& triplets) {
    Bytes m = {0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03, uint8_t(0x40 | triplets.size()), 0xFF};
    for (auto const& t : triplets) m.insert(m.end(), t.begin(), t.end());
    m.push_back(0xFF);
    Bytes sei = {0, 0, 0, 1, 0x06, 0x04, uint8_t(m.size())};
    sei.insert(sei.end(), m.begin(), m.end());
    sei.push_back(0x80);
    return sei;
}

TEST(TsConverterTest, CaptionTripletsBecomeOnTextData) {
    Bytes au = {0, 0, 0, 1, 0x09, 0xF0};
    Bytes sei = tsconv_sei({{0xFC, 0x94, 0x2C}, {0xFD, 0x80, 0x80}, {0xFE, 1, 2}, {0xFF, 3, 4}, {0xF8, 5, 6}});
    au.insert(au.end(), sei.begin(), sei.end());
    Bytes slice = tsconv_au(true, 3, false);
    au.insert(au.end(), slice.begin(), slice.end());
    Bytes ts;
    tsconv_pes(ts, 257, 0xE0, 180000, 180000, au);
    TsConvRun run = tsconv_convert(ts);
    ASSERT_EQ(run.meta.size(), 2u);  // cc_type 2 and 3 and the invalid triplet give nothing
    for (size_t i = 0; i < 2; ++i) {
        auto const& d = run.meta[i].data;
        EXPECT_EQ(run.meta[i].type, 18);
        EXPECT_EQ(run.meta[i].ms, 2000);
        std::string text(d.begin(), d.end());
        EXPECT_EQ(text.substr(3, 10), "onTextData");
        EXPECT_EQ(d[17], 3);  // three properties
        // CC_Data1 as a double.
        double v = 0;
        uint64_t raw = 0;
        for (int k = 0; k < 8; ++k) raw = raw << 8 | d[29 + k];
        std::memcpy(&v, &raw, 8);
        EXPECT_EQ(v, i == 0 ? 0x94 : 0x80);
    }
    ASSERT_EQ(run.video.size(), 1u);  // the SEI stays in the frame
}

Bytes tsconv_id3(char const* id, Bytes const& body) {
    Bytes f = {'I', 'D', '3', 4, 0, 0};
    size_t size = 10 + body.size();
    f.insert(f.end(), {uint8_t(size >> 21 & 0x7F), uint8_t(size >> 14 & 0x7F), uint8_t(size >> 7 & 0x7F), uint8_t(size & 0x7F)});
    f.insert(f.end(), id, id + 4);
    f.insert(f.end(), {0, 0, uint8_t(body.size() >> 7), uint8_t(body.size() & 0x7F), 0, 0});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

TEST(TsConverterTest, Id3FramesBecomeOnId3) {
    struct Case {
        char const* id;
        Bytes body;
        std::string key, value;  // empty key: no tag
    } const cases[] = {
        {"PRIV", {'o', 'w', 'n', 0, 1, 2, 3}, "PRIV", "own"},
        {"TIT2", {3, 'h', 'i', 0}, "TIT2", "hi"},
        {"TXXX", {3, 'd', 0, 'v', 'a', 'l', 0}, "TXXX", "val"},
        {"TIT2", {0, 'h', 'i', 0}, "", ""},  // not UTF-8
        {"TXXX", {3, 'd', 'e', 's', 'c'}, "", ""},  // description without its end
        {"APIC", {0, 1, 2}, "", ""},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.id);
        Bytes ts;
        tsconv_pmt(ts, {{0x15, 0x110}});
        tsconv_pes(ts, 0x110, 0xBD, 450000, 450000, tsconv_id3(k.id, k.body), true);
        TsConvRun run = tsconv_convert(ts);
        if (k.key.empty()) {
            EXPECT_TRUE(run.meta.empty());
            continue;
        }
        ASSERT_EQ(run.meta.size(), 1u);
        EXPECT_EQ(run.meta[0].ms, 5000);
        Bytes want = {0x02, 0, 5, 'o', 'n', 'I', 'D', '3', 0x08, 0, 0, 0, 1, 0, uint8_t(k.key.size())};
        want.insert(want.end(), k.key.begin(), k.key.end());
        want.insert(want.end(), {0x02, 0, uint8_t(k.value.size())});
        want.insert(want.end(), k.value.begin(), k.value.end());
        want.insert(want.end(), {0, 0, 9});
        EXPECT_EQ(run.meta[0].data, want);
    }
}

Bytes tsconv_adts(int index, int bytes, uint8_t fill) {
    int len = bytes + 7;
    Bytes f = {0xFF, 0xF1, uint8_t(1 << 6 | index << 2), uint8_t(2 << 6 | (len >> 11)), uint8_t(len >> 3),
               uint8_t((len & 7) << 5 | 0x1F), 0xFC};
    f.insert(f.end(), bytes, fill);
    return f;
}

TEST(TsConverterTest, AdtsFramesAreTimedByTheirRate) {
    Bytes es;
    for (int i = 0; i < 3; ++i) {
        Bytes f = tsconv_adts(3, 100, uint8_t(i));
        es.insert(es.end(), f.begin(), f.end());
    }
    Bytes ts;
    tsconv_pes(ts, 258, 0xC0, 90000, 90000, es, true);
    // Same PES, headers kept.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        TsConvRun run = tsconv_convert(ts, keep);
        ASSERT_EQ(run.audio.size(), 4u);
        EXPECT_EQ(tstest::hex(run.audio[0].data), "AF 00 11 90");
        EXPECT_EQ(run.audio[1].ms, 1000);
        EXPECT_EQ(run.audio[2].ms, 1021);
        EXPECT_EQ(run.audio[3].ms, 1042);
        EXPECT_EQ(run.audio[3].data.size(), 2u + 100 + (keep ? 7 : 0));
        EXPECT_EQ(run.audio[3].data.back(), 2);
    }
    // An unknown rate: no tags and no time for the frames; sample rate 0.
    Bytes bad;
    Bytes f = tsconv_adts(13, 50, 1);
    tsconv_pes(bad, 258, 0xC0, 90000, 90000, f, true);
    TsConvMemReader r(bad);
    TsConverter c(&r);
    quarlo_test::LogCapture logs;
    TsConvRun run = tsconv_convert(c, r);
    EXPECT_TRUE(run.audio.empty());
    EXPECT_EQ(c.GetSampleRate(), 0);
    EXPECT_TRUE(logs.logged("Unknown sample rate"));
}

TEST(TsConverterTest, PmtEntriesSharingAPidKeepTheLaterKind) {
    Bytes ts;
    tsconv_pmt(ts, {{0x1B, 0x140}, {0x0F, 0x140}});
    tsconv_pes(ts, 0x140, 0xC0, 90000, 90000, tsconv_adts(4, 20, 0), true);
    TsConvRun run = tsconv_convert(ts);
    EXPECT_EQ(run.audio.size(), 2u);
    EXPECT_TRUE(run.video.empty());
}

// The first stream of each kind a table lists is read, and stays while later
// tables list it; another stream of the kind never takes its place (named
// in the log once). A table that no longer lists it reads its first again.
TEST(TsConverterTest, TheFirstStreamOfEachKindIsReadAndStays) {
    quarlo_test::LogCapture logs;
    Bytes ts;
    auto streams = [&](int64_t t) {
        for (int pid : {0x100, 0x101}) tsconv_pes(ts, pid, 0xE0, t, t, tsconv_au(true, uint8_t(pid)));
        for (int pid : {0x102, 0x103}) tsconv_pes(ts, pid, 0xC0, t, t, tsconv_adts(3, 20, uint8_t(pid)), true);
    };
    tsconv_pmt(ts, {{0x1B, 0x100}, {0x1B, 0x101}, {0x0F, 0x102}, {0x0F, 0x103}});
    streams(90000);
    // The same streams in another order: the ones read stay.
    tsconv_pmt(ts, {{0x1B, 0x101}, {0x0F, 0x103}, {0x1B, 0x100}, {0x0F, 0x102}});
    streams(180000);
    TsConvMemReader r(ts);
    TsConverter c(&r);
    TsConvRun run = tsconv_convert(c, r);
    std::vector<int> videoFills;
    for (auto const& t : run.video) {
        if (t.data[1] == 1) videoFills.push_back(t.data.back());
    }
    EXPECT_EQ(videoFills, (std::vector<int>{0x00, 0x00}));  // the low byte of PID 0x100
    std::vector<int> audioFills;
    for (auto const& t : run.audio) {
        if (t.data[1] == 1) audioFills.push_back(t.data.back());
    }
    EXPECT_EQ(audioFills, (std::vector<int>{0x02, 0x02}));
    auto const lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](std::string const& l) { return l.find("is not read") != std::string::npos; }),
              2);
    EXPECT_TRUE(logs.logged("TS stream PID 257 (type 1b) is not read: the video read is PID 256"));
    EXPECT_TRUE(logs.logged("TS stream PID 259 (type 0f) is not read: the audio read is PID 258"));
    // A table without them: its first of each kind.
    Bytes next;
    tsconv_pmt(next, {{0x0F, 0x150}, {0x1B, 0x151}});
    tsconv_pes(next, 0x151, 0xE0, 270000, 270000, tsconv_au(true, 0x51));
    tsconv_pes(next, 0x150, 0xC0, 270000, 270000, tsconv_adts(3, 20, 0x50), true);
    r.feed(next);
    run = tsconv_convert(c, r);
    ASSERT_FALSE(run.video.empty());
    EXPECT_EQ(run.video.back().data.back(), 0x51);
    ASSERT_FALSE(run.audio.empty());
    EXPECT_EQ(run.audio.back().data.back(), 0x50);
}

// A tag's buffer carries its times exactly in 90 kHz (its header only whole
// milliseconds), each ADTS frame after the first of a PES timed by its rate.
TEST(TsConverterTest, TagBuffersCarryExactTimes) {
    Bytes es;
    for (int i = 0; i < 3; ++i) {
        Bytes f = tsconv_adts(4, 30, uint8_t(i));  // 44.1 kHz
        es.insert(es.end(), f.begin(), f.end());
    }
    Bytes ts;
    tsconv_pes(ts, 258, 0xC0, 90001, 90001, es, true);
    tsconv_pes(ts, 257, 0xE0, 93604, 90001, tsconv_au(true, 1));
    TsConvMemReader r(ts);
    TsConverter c(&r);
    while (r.BytesLeft() > 0) c.ConvertData(true);
    c.Flush();
    std::vector<quarlo::Time> audio;
    while (auto b = c.getAudioQ()->Pop()) {
        if (b->data[12] == 1) audio.push_back(b->pts);
    }
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0], quarlo::Time(90001, 90000));
    // 1024 samples at 44.1 kHz are 2089.8 ticks: rounded once per frame's start.
    EXPECT_EQ(audio[1], quarlo::Time(90001 + 2090, 90000));
    EXPECT_EQ(audio[2], quarlo::Time(90001 + 4180, 90000));
    auto video = c.getVideoQ()->Pop();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->pts, quarlo::Time(93604, 90000));
    EXPECT_EQ(video->dts, quarlo::Time(90001, 90000));
}

TEST(TsConverterTest, EndOfSequenceTag) {
    auto b = TsConverter::WriteEOS(quarlo::Time(0x1234567890LL, 1000));
    EXPECT_EQ(tstest::hex(b), "09 00 00 05 56 78 90 34 00 00 00 17 02 00 00 00 00 00 00 10");
}

// Broken packets are logged and skipped; nothing is written past the buffers.
TEST(TsConverterTest, BrokenHeadersAreBounded) {
    quarlo_test::LogCapture logs;
    Bytes ts;
    Bytes pkt = {0x47, 0x41, 0x01, 0x30, 190};  // adaptation field longer than the packet
    pkt.resize(188, 0);
    ts.insert(ts.end(), pkt.begin(), pkt.end());
    Bytes pes = {0x47, 0x41, 0x01, 0x10, 0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 250};  // header data past the packet
    pes.resize(188, 0);
    ts.insert(ts.end(), pes.begin(), pes.end());
    // A huge video PES without start codes passes the 2 MiB fill limit.
    Bytes big(3 << 20, 0xAB);
    tsconv_pes(ts, 257, 0xE0, 0, 0, big);
    TsConvRun run = tsconv_convert(ts);
    EXPECT_TRUE(logs.logged("Invalid ts packet at 0"));
    EXPECT_TRUE(logs.logged("PES video packet overflow!"));
    EXPECT_TRUE(run.video.empty());
}

}  // namespace
