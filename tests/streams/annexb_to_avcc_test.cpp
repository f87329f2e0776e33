// Annex B to AVCC conversion and parameter-set extraction: the converted
// sample and its avcC record must equal what FFmpeg's MP4 muxer wrote for the
// same libx264 access unit (tests/data/streams/make.sh).
#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "../media/h264_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "streams/annexb_to_avcc.h"
#include "streams/spsppsextracter.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using quarlo_test::LogCapture;

std::string stream_path(std::string const& name) { return std::string(VUSK_TEST_DATA_DIR) + "/streams/" + name; }

// Keeps what the component passes on.
template <class Component>
class Probe : public Component {
public:
    Probe() : Component("probe") {}
    ~Probe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> out;
};

std::shared_ptr<APVideoCodecInfo> h264_description() {
    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->codecID = AV_CODEC_ID_H264;
    vi->width = 64;
    return vi;
}

GraphMessage* message(Bytes const& data, std::shared_ptr<APVideoCodecInfo> vi = h264_description()) {
    auto* m = new GraphMessage();
    m->frame = std::make_shared<APFrame>();
    m->frame->data = APData(data.data(), data.size());
    m->frame->pts = 3000;
    m->frame->dts = 1500;
    m->vi = std::move(vi);
    m->ai = std::make_shared<APAudioCodecInfo>();
    m->ai->sampleRate = 48000;
    return m;
}

Bytes bytes_of(APData const& d) { return Bytes(d.bytes(), d.bytes() + d.size()); }

// The payload of the first box of that type in an MP4 file.
Bytes box(Bytes const& file, std::string const& type) {
    for (size_t i = 4; i + 4 <= file.size(); ++i) {
        if (std::string(file.begin() + i, file.begin() + i + 4) != type) continue;
        size_t size = (size_t{file[i - 4]} << 24) | (file[i - 3] << 16) | (file[i - 2] << 8) | file[i - 1];
        return Bytes(file.begin() + i + 4, file.begin() + i - 4 + size);
    }
    ADD_FAILURE() << "no " << type << " box";
    return {};
}

Bytes annexb(std::vector<Bytes> const& units, std::vector<int> const& codes) {
    Bytes out;
    for (size_t i = 0; i < units.size(); ++i) {
        if (codes[i] == 4) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), units[i].begin(), units[i].end());
    }
    return out;
}

Bytes const kSps = {0x67, 0x4D, 0x40, 0x0A, 0xEC};
Bytes const kSps2 = {0x67, 0x64, 0x00, 0x1F, 0xAC};
Bytes const kPps = {0x68, 0xEB, 0xE3};
Bytes const kSlice = {0x65, 0x88, 0x84, 0x00};

TEST(AnnexbToAvccTest, ConvertsAnAccessUnitAsFfmpegsMp4MuxerDoes) {
    Bytes au = h264test::load_file(stream_path("main.h264"));
    Bytes mp4 = h264test::load_file(stream_path("main.mp4"));
    Probe<quarlo::AnnexbToAvcc> c;
    auto vi = h264_description();
    c.Consume(message(au, vi));
    ASSERT_EQ(c.out.size(), 1u);
    GraphMessage* m = c.out[0];
    EXPECT_EQ(bytes_of(m->frame->data), box(mp4, "mdat"));
    EXPECT_EQ(bytes_of(m->vi->extradata), box(mp4, "avcC"));
    EXPECT_EQ(m->vi->width, 64);
    EXPECT_TRUE(vi->extradata.empty());  // the incoming description is not changed
    EXPECT_EQ(m->frame->data.data_->pts, quarlo::Time(3000, 48000));
    EXPECT_EQ(m->frame->data.data_->dts, quarlo::Time(1500, 48000));
}

TEST(AnnexbToAvccTest, WaitsForBothSetsThenKeepsTheFirstRecord) {
    LogCapture log;
    Probe<quarlo::AnnexbToAvcc> c;
    Bytes slice_only = annexb({kSlice}, {4});
    c.Consume(message(slice_only));
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(bytes_of(c.out[0]->frame->data), slice_only);
    EXPECT_TRUE(c.out[0]->vi->extradata.empty());
    EXPECT_TRUE(LogCapture::logged("graph/annexb_to_avcc:175, QZ_ASSERT(false) failed"));

    c.Consume(message(annexb({kSps, kSps2, kPps, kSlice}, {4, 4, 4, 3})));
    ASSERT_EQ(c.out.size(), 2u);
    Bytes expected_units = {0, 0, 0, 5, 0x67, 0x4D, 0x40, 0x0A, 0xEC, 0, 0, 0, 5, 0x67, 0x64, 0x00, 0x1F, 0xAC,
                            0, 0, 0, 3, 0x68, 0xEB, 0xE3, 0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
    EXPECT_EQ(bytes_of(c.out[1]->frame->data), expected_units);
    Bytes record = {1, 0x4D, 0x40, 0x0A, 0xFF, 0xE2, 0, 5, 0x67, 0x4D, 0x40, 0x0A, 0xEC, 0, 5,
                    0x67, 0x64, 0x00, 0x1F, 0xAC, 1, 0, 3, 0x68, 0xEB, 0xE3};
    EXPECT_EQ(bytes_of(c.out[1]->vi->extradata), record);

    // Later sets do not change the record; the frames are still converted.
    c.Consume(message(annexb({kSps2, kPps, kSlice}, {4, 4, 3})));
    ASSERT_EQ(c.out.size(), 3u);
    EXPECT_EQ(bytes_of(c.out[2]->vi->extradata), record);
    EXPECT_EQ(c.out[2]->frame->data.size(), 3u * 4 + kSps2.size() + kPps.size() + kSlice.size());
}

// One unit behind the prefix 00 00 01 67 (359 bytes) whose bytes, read as
// Annex B, would be an SPS, a PPS and a slice.
Bytes covered_by_one_prefix() {
    Bytes frame = {0, 0, 1, 0x67, 0x4D, 0x40, 0x0A, 0xEC, 0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0, 0, 1, 0x65, 0x88};
    frame.resize(4 + 0x167, 0x11);
    return frame;
}

TEST(AnnexbToAvccTest, PassesOtherFramesUntouched) {
    LogCapture log;
    struct Case {
        char const* what;
        Bytes data;
        std::shared_ptr<APVideoCodecInfo> vi;
    };
    auto hevc = h264_description();
    hevc->codecID = AV_CODEC_ID_HEVC;
    auto avcc = h264_description();
    avcc->extradata = APData(Bytes{1, 0x4D, 0x40, 0x0A}.data(), 4);
    Case const cases[] = {
        {"length-prefixed", {0, 0, 0, 0x1C, 0x65}, h264_description()},
        {"another codec", annexb({kSps, kPps, kSlice}, {4, 4, 3}), hevc},
        {"a description with an avcC record", {0, 0, 0, 1, 0x65, 0x88}, avcc},
        {"a length walk that covers the frame", covered_by_one_prefix(), h264_description()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Probe<quarlo::AnnexbToAvcc> component;
        GraphMessage* m = message(c.data, c.vi);
        component.Consume(m);
        ASSERT_EQ(component.out.size(), 1u);
        EXPECT_EQ(component.out[0], m);
        EXPECT_EQ(bytes_of(m->frame->data), c.data);
    }
    // An SPS too short for the profile bytes gives no record.
    Probe<quarlo::AnnexbToAvcc> component;
    Bytes shortSps = annexb({{0x67, 0x4D}, kPps, kSlice}, {4, 4, 3});
    component.Consume(message(shortSps));
    ASSERT_EQ(component.out.size(), 1u);
    EXPECT_EQ(bytes_of(component.out[0]->frame->data), shortSps);
    EXPECT_TRUE(component.out[0]->vi->extradata.empty());
}

TEST(SpsPpsExtracterTest, AnswersWithTheFirstSetsInBase64) {
    Probe<SpsPpsExtracter> c;
    Json::Value v(5);
    EXPECT_TRUE(c.QueryJSON("sps_pps_nals", v));
    EXPECT_TRUE(v.isNull());
    EXPECT_FALSE(c.QueryJSON("sps_pps_nal", v));

    Bytes sps_only = {0, 0, 0, 4, 0x67, 0x4D, 0x40, 0x0A};
    auto* first = message(sps_only);
    c.Consume(first);
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.out[0], first);
    ASSERT_TRUE(c.QueryJSON("sps_pps_nals", v));
    EXPECT_EQ(v["sps_data"].size(), 1u);
    EXPECT_EQ(v["sps_data"][0].asString(), "Z01ACg==");
    EXPECT_EQ(v["pps_data"].size(), 0u);

    // The SPS list is filled: a second SPS is not taken, the PPS is.
    c.Consume(message({0, 0, 0, 2, 0x67, 0x64, 0, 0, 0, 3, 0x68, 0xEB, 0xE3}));
    ASSERT_TRUE(c.QueryJSON("sps_pps_nals", v));
    EXPECT_EQ(v["sps_data"].size(), 1u);
    ASSERT_EQ(v["pps_data"].size(), 1u);
    EXPECT_EQ(v["pps_data"][0].asString(), "aOvj");

    c.Consume(message({0, 0, 0, 3, 0x68, 0xEE, 0x3C}));  // complete: nothing changes
    Json::Value after;
    ASSERT_TRUE(c.QueryJSON("sps_pps_nals", after));
    EXPECT_EQ(after, v);
    EXPECT_EQ(c.out.size(), 3u);
}

TEST(SpsPpsExtracterTest, GetSpsPpsBorrowsTheUnitsAndStopsAtACutPrefix) {
    LogCapture log;
    Bytes block = {0, 0, 0, 2, 0x67, 0x01, 0, 0, 0, 1, 0x68, 0, 0, 0, 9, 0x67};
    auto b = std::make_shared<Buffer>(block.data(), block.size());
    std::vector<std::shared_ptr<Buffer>> sps, pps;
    SpsPpsExtracter::GetSpsPps(b, sps, pps);
    ASSERT_EQ(sps.size(), 1u);
    ASSERT_EQ(pps.size(), 1u);
    EXPECT_EQ(sps[0]->data, block.data() + 4);
    EXPECT_EQ(pps[0]->data, block.data() + 10);
}

}  // namespace
