/*
 * Checks how a Profile is built from JSON text: the defaults of its rays, the choice of encoders,
 * key maps, colours and frame rates, and the error text for many kinds of bad input. A typical
 * test builds a small text, parses it through parse() or one_ray() and looks at the public members
 * of the rays. The rays are reached through pointers in the Profile, so it has to stay alive while
 * they are read. Writing is checked by parsing the written text again, because some members are
 * left out and come back as defaults.
 */
#include "net/profile.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/quarlo_ffmpeg_utils.h"
#include "support/test_support.h"

namespace {

// The text of the std::runtime_error f throws, or "" when it throws none.
template <class F>
std::string runtime_error_text(F&& f) {
    // Just std::runtime_error is caught. Another type, such as an exception of the JSON library,
    // passes through and fails the test that called this.
    try {
        f();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

// The last argument asks for the text to be parsed; with false, as in the first test, the text may
// be null and the profile holds its built-in values.
std::unique_ptr<Profile> parse(std::string const& text, int sample_rate = 48000) {
    return std::make_unique<Profile>(text.c_str(), sample_rate, true);
}

// A profile with one ray made of the given members plus a preset.
std::unique_ptr<Profile> one_ray(std::string const& members) {
    // JSON allows no comma before the closing brace, so one is added just when members follow: no
    // members give {"preset":"fast"}, and "fps":30 gives {"preset":"fast","fps":30}.
    std::string const sep = members.empty() ? "" : ",";
    return parse(R"({"rays":[{"preset":"fast")" + sep + members + "}]}");
}

Json::Value read_json(std::string const& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
    return v;
}

// Compares mainly through the written JSON. That leaves out id, so it is compared on its own, and
// extraOpts, which callers check themselves where it matters.
void expect_same_ray(ProfileRay const& a, ProfileRay const& b, std::string const& what) {
    EXPECT_EQ(to_json(a), to_json(b)) << what;
    EXPECT_EQ(a.id, b.id) << what;
    EXPECT_EQ(a.sampleRate, b.sampleRate) << what;
    EXPECT_EQ(a.encoders, b.encoders) << what;
}

// The built-in dr_ray, used when the profile gives none, differs from a parsed ray whose members
// are missing: it has preset veryfast, profile baseline, 1 pass and 3 B-frames, where such a ray
// gets profile main, 0 passes and 0 B-frames and must name its own preset. The two sets of
// defaults are separate.
void expect_dr_ray(ProfileRay const& r, int sample_rate, std::string const& what) {
    EXPECT_EQ(r.id, 0) << what;
    EXPECT_EQ(r.maxW, 1280) << what;
    EXPECT_EQ(r.maxH, 720) << what;
    EXPECT_EQ(r.aKbps, 128) << what;
    EXPECT_EQ(r.aMaxChannels, 2) << what;
    EXPECT_EQ(r.overshoot, 2.0) << what;
    EXPECT_EQ(r.vKbps, 3000) << what;
    EXPECT_EQ(r.aoKbps, 128) << what;
    EXPECT_EQ(r.fps, 30) << what;
    EXPECT_EQ(r.skipF, 0) << what;
    EXPECT_EQ(r.threads, -1) << what;
    EXPECT_STREQ(r.preset, "veryfast") << what;
    EXPECT_STREQ(r.profile, "baseline") << what;
    EXPECT_EQ(r.encoders, std::vector<std::string>{"x264"}) << what;
    EXPECT_EQ(r.vPasses, 1) << what;
    EXPECT_FALSE(r.isHD) << what;
    EXPECT_EQ(r.EncryptionKey, 0) << what;
    EXPECT_EQ(r.max_bframes, 3) << what;
    EXPECT_EQ(r.extraOpts, nullptr) << what;
    EXPECT_EQ(r.sampleRate, sample_rate) << what;
    EXPECT_EQ(r.gop, 2) << what;
    EXPECT_EQ(r.csp, "sdr") << what;
    EXPECT_EQ(r.specs, nullptr) << what;
}

class ProfileTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(ProfileTest, EmptyProfileAndUnparsedProfileHoldTheDrRayAndOneCopy) {
    auto p = parse("{}", 44100);
    Profile unparsed(nullptr, 32000, false);
    struct Case {
        Profile const* p;
        int rate;
        char const* what;
    } const cases[] = {{p.get(), 44100, "{}"}, {&unparsed, 32000, "not parsed"}};
    for (auto const& c : cases) {
        ASSERT_EQ(c.p->ray_count, 1) << c.what;
        expect_dr_ray(*c.p->dr_ray, c.rate, c.what);
        expect_dr_ray(*c.p->rays[0], c.rate, c.what);
        EXPECT_NE(c.p->rays[0], c.p->dr_ray) << c.what;
        EXPECT_NE(c.p->rays[0]->preset, c.p->dr_ray->preset) << c.what;  // owned copies
        EXPECT_EQ(c.p->slicedur, 4) << c.what;
        EXPECT_TRUE(c.p->keymap_for_hls.empty()) << c.what;
        EXPECT_TRUE(c.p->keymap_for_dash.empty()) << c.what;
        EXPECT_TRUE(c.p->keymap_for_fairplay.empty()) << c.what;
        EXPECT_TRUE(c.p->is_h264(0)) << c.what;
        EXPECT_FALSE(c.p->is_hevc(0)) << c.what;
    }
}

// The three rays show missing members, given members and null members in turn. The text also holds
// a comment, a text "id" of the profile and an unknown array, none of which stops the parse.
TEST_F(ProfileTest, RayMembersAndTheirDefaults) {
    auto p = parse(R"({
        // the service sends members the engine does not use
        "id": "profile-7", "slicedur": 6,
        "rays": [
          {"preset": "fast"},
          {"id": 9, "maxW": 1920, "maxH": 1080, "aKbps": 96, "aMaxChannels": 6, "overshoot": 1.5,
           "vKbps": 4500, "aoKbps": 64, "fps": 60, "skipF": 1, "threads": 3, "preset": "slow",
           "profile": "high", "vPasses": 2, "isHD": true, "EncryptionKey": 7, "max_bframes": 2,
           "extraOpts": "rc-lookahead=10", "gop": 4, "csp": "sdr", "unknown": [1, 2]},
          {"preset": "medium", "aMaxChannels": null, "max_bframes": null, "vKbps": null}
        ]})");
    ASSERT_EQ(p->ray_count, 3);
    EXPECT_EQ(p->slicedur, 6);

    ProfileRay const& d = *p->rays[0];
    EXPECT_EQ(d.id, 0);
    EXPECT_EQ(d.maxW, 0);
    EXPECT_EQ(d.aMaxChannels, 2);
    EXPECT_EQ(d.overshoot, 2.0);
    EXPECT_EQ(d.threads, -1);
    EXPECT_STREQ(d.preset, "fast");
    EXPECT_STREQ(d.profile, "main");
    EXPECT_EQ(d.encoders, std::vector<std::string>{"x264"});
    EXPECT_EQ(d.vPasses, 0);
    EXPECT_EQ(d.max_bframes, 0);
    EXPECT_EQ(d.extraOpts, nullptr);
    EXPECT_EQ(d.sampleRate, 48000);
    EXPECT_EQ(d.csp, "sdr");
    EXPECT_EQ(d.specs, nullptr);  // only a given "csp" makes a description

    ProfileRay const& f = *p->rays[1];
    EXPECT_EQ(f.id, 9);
    EXPECT_EQ(f.maxW, 1920);
    EXPECT_EQ(f.maxH, 1080);
    EXPECT_EQ(f.aKbps, 96);
    EXPECT_EQ(f.aMaxChannels, 6);
    EXPECT_EQ(f.overshoot, 1.5);
    EXPECT_EQ(f.vKbps, 4500);
    EXPECT_EQ(f.aoKbps, 64);
    EXPECT_EQ(f.fps, 60);
    EXPECT_EQ(f.skipF, 1);
    EXPECT_EQ(f.threads, 3);
    EXPECT_STREQ(f.preset, "slow");
    EXPECT_STREQ(f.profile, "high");
    EXPECT_EQ(f.vPasses, 2);
    EXPECT_TRUE(f.isHD);
    EXPECT_EQ(f.EncryptionKey, 7);
    EXPECT_EQ(f.max_bframes, 2);
    EXPECT_STREQ(f.extraOpts, "rc-lookahead=10");
    EXPECT_EQ(f.gop, 4);
    ASSERT_NE(f.specs, nullptr);

    // Null counts as a missing member for these three. That does not hold for all members: a null
    // overshoot gives 1.0 and a null preset fails the profile, as later tests show.
    ProfileRay const& n = *p->rays[2];
    EXPECT_EQ(n.aMaxChannels, 2);
    EXPECT_EQ(n.max_bframes, 0);
    EXPECT_EQ(n.vKbps, 0);
    // A missing id becomes the position in the array, here 2; the given 9 of the ray before has no
    // effect on it.
    EXPECT_EQ(n.id, 2);
}

// A missing member gives 2.0, a given number is limited to the range from 1 to 4, and a given
// value that is not a number ends at the lower limit. So 0.5 becomes 1.0, 3.25 stays and 7 becomes
// 4.0, while the text "3" becomes 1.0 and not 3.0.
TEST_F(ProfileTest, OvershootIsClampedToOneToFour) {
    struct Case {
        char const* member;
        double expected;
    } const cases[] = {
        {"", 2.0},
        {R"("overshoot": 0.5)", 1.0},
        {R"("overshoot": 1.0)", 1.0},
        {R"("overshoot": 3.25)", 3.25},
        {R"("overshoot": 4)", 4.0},
        {R"("overshoot": 7)", 4.0},
        {R"("overshoot": -2)", 1.0},
        {R"("overshoot": "3")", 1.0},  // not a number
        {R"("overshoot": null)", 1.0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(one_ray(c.member)->rays[0]->overshoot, c.expected) << c.member;
    }
}

TEST_F(ProfileTest, EncoderChoice) {
    using Names = std::vector<std::string>;
    // An "encoder" list wins over "nvenc" when both are given. It is split at commas and trimmed,
    // and may come out empty. Without it, nvenc "required" gives h264_nvenc, "allowed" gives
    // h264_nvenc with x264 after it, and "disabled" gives x264, as does "Required" with a capital.
    struct Case {
        char const* member;
        Names encoders;
        bool disabled, allowed, required, h264, hevc;
        char const* joined;
    } const cases[] = {
        {"", {"x264"}, true, false, false, true, false, "x264"},
        {R"("encoder": " h264_nvenc , x264 ")",
         {"h264_nvenc", "x264"},
         false,
         true,
         false,
         true,
         false,
         "h264_nvenc, x264"},
        {R"("nvenc": "required")", {"h264_nvenc"}, false, true, true, true, false, "h264_nvenc"},
        {R"("nvenc": "Required")", {"x264"}, true, false, false, true, false, "x264"},
        {R"("nvenc": "allowed")", {"h264_nvenc", "x264"}, false, true, false, true, false, "h264_nvenc, x264"},
        {R"("nvenc": "disabled")", {"x264"}, true, false, false, true, false, "x264"},
        {R"("encoder": "hevc_nvenc", "nvenc": "allowed")",
         {"hevc_nvenc"},
         false,
         true,
         true,
         false,
         true,
         "hevc_nvenc"},
        {R"("encoder": "libx265")", {"libx265"}, true, false, false, false, true, "libx265"},
        {R"("encoder": "_nvenc")", {"_nvenc"}, true, false, false, false, false, "_nvenc"},
        {R"("encoder": "")", {}, true, false, false, false, false, ""},
    };
    for (auto const& c : cases) {
        auto p = one_ray(c.member);
        ProfileRay const& r = *p->rays[0];
        EXPECT_EQ(r.encoders, c.encoders) << c.member;
        // NVENC is allowed when a name in the list is an NVENC encoder, and required when the list
        // has nothing else: h264_nvenc with x264 is just allowed, hevc_nvenc alone is required as
        // well. The bare name _nvenc does not count as one.
        EXPECT_EQ(r.IsNvencDisabled(), c.disabled) << c.member;
        EXPECT_EQ(r.IsNvencAllowed(), c.allowed) << c.member;
        EXPECT_EQ(r.IsNvencRequired(), c.required) << c.member;
        EXPECT_EQ(r.is_h264(), c.h264) << c.member;
        EXPECT_EQ(p->is_h264(0), c.h264) << c.member;
        EXPECT_EQ(r.is_hevc(), c.hevc) << c.member;
        EXPECT_EQ(p->is_hevc(0), c.hevc) << c.member;
        EXPECT_EQ(r.EncoderStr(), c.joined) << c.member;
    }
}

// A key index out of range is replaced and logged, whereas a negative bit rate or size fails the
// whole profile.
TEST_F(ProfileTest, EncryptionKeyOutsideZeroToFifteenBecomesZeroWithAWarning) {
    struct Case {
        int given, expected;
        bool warned;
    } const cases[] = {{15, 15, false}, {0, 0, false}, {16, 0, true}, {-1, 0, true}};
    for (auto const& c : cases) {
        clear();
        auto p = parse(R"({"rays":[{"preset":"a"},{"preset":"b","EncryptionKey":)" + std::to_string(c.given) + "}]}");
        EXPECT_EQ(p->rays[1]->EncryptionKey, c.expected) << c.given;
        std::string const line =
            "WARN: Ray 1 EncryptionKey value " + std::to_string(c.given) + " out of bounds, setting to 0";
        EXPECT_EQ(logged(line), c.warned) << c.given;
    }
}

TEST_F(ProfileTest, KeyMaps) {
    using Map = std::vector<int>;
    // The expected maps hold one entry for each ray, in array order. In the first case the ray at
    // position 0 has id 1 and takes entry 1, 17 % 16 = 1, and the ray at position 1 has id 0 and
    // takes 3, hence {1, 3}. In the third, id 5 lies past the end of [4] and id -1 before its
    // start, so both take their EncryptionKey, 6 and 7. In the last, -17 % 16 is -1 in C++.
    struct Case {
        char const* text;
        Map hls, dash, fairplay;
    } const cases[] = {
        // entries are picked by ray id, modulo 16
        {R"({"keymap_for_hls":[3,17],"rays":[{"id":1,"preset":"a"},{"id":0,"preset":"b"}]})", {1, 3}, {0, 0}, {0, 1}},
        // defaults: DASH from each ray's key, HLS and FairPlay from the position
        {R"({"rays":[{"preset":"a","EncryptionKey":2},{"preset":"b","EncryptionKey":5}]})", {0, 1}, {2, 5}, {0, 1}},
        // a map too short for an id, and a negative id, fall back to the default
        {R"({"keymap_for_dash":[4],"keymap_for_fairplay":[9,8],
             "rays":[{"preset":"a","EncryptionKey":3},{"id":5,"preset":"b","EncryptionKey":6},
                     {"id":-1,"preset":"c","EncryptionKey":7}]})",
         {0, 1, 2},
         {4, 6, 7},
         {9, 1, 2}},
        // negative entries keep their sign; a null map is an empty one
        {R"({"keymap_for_hls":[-17,32],"keymap_for_dash":null,"rays":[{"preset":"a","EncryptionKey":1},{"preset":"b"}]})",
         {-1, 0},
         {1, 0},
         {0, 1}},
    };
    for (auto const& c : cases) {
        auto p = parse(c.text);
        EXPECT_EQ(p->keymap_for_hls, c.hls) << c.text;
        EXPECT_EQ(p->keymap_for_dash, c.dash) << c.text;
        EXPECT_EQ(p->keymap_for_fairplay, c.fairplay) << c.text;
    }

    // Sixteen rays and more wrap the position-based default.
    std::string many = R"({"rays":[)";
    for (int i = 0; i < 18; ++i) many += std::string(i ? "," : "") + R"({"preset":"p"})";
    auto p = parse(many + "]}");
    ASSERT_EQ(p->keymap_for_hls.size(), 18u);
    EXPECT_EQ(p->keymap_for_hls[16], 0);
    EXPECT_EQ(p->keymap_for_fairplay[17], 1);
}

TEST_F(ProfileTest, ColourNames) {
    // The name stays in csp exactly as given, capitals included, and goes back into the JSON that
    // way. A name without a description is no error; it leaves specs null.
    struct Case {
        char const* name;
        bool described;
        AVColorSpace matrix;
        AVColorPrimaries primaries;
        AVColorTransferCharacteristic transfer;
    } const cases[] = {
        {"sdr", true, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709},
        {"hlg", true, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67},
        {"HDR10", true, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084},
        {"rec709", false, {}, {}, {}},
        {"preserve", false, {}, {}, {}},
    };
    for (auto const& c : cases) {
        auto p = one_ray(std::string(R"("csp": ")") + c.name + "\"");
        ProfileRay const& r = *p->rays[0];
        EXPECT_EQ(r.csp, c.name);
        EXPECT_EQ(to_json(r)["csp"].asString(), c.name);
        if (!c.described) {
            EXPECT_EQ(r.specs, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(r.specs, nullptr) << c.name;
        EXPECT_EQ(r.specs->colorspace, c.matrix) << c.name;
        EXPECT_EQ(r.specs->color_primaries, c.primaries) << c.name;
        EXPECT_EQ(r.specs->color_trc, c.transfer) << c.name;
        EXPECT_EQ(r.specs->color_range, AVCOL_RANGE_MPEG) << c.name;
        EXPECT_EQ(r.specs->chroma_location, AVCHROMA_LOC_LEFT) << c.name;
        // The description covers colour alone; pixel format and size stay unset, since the name
        // says nothing about them.
        EXPECT_EQ(r.specs->format, AV_PIX_FMT_NONE) << c.name;
        EXPECT_EQ(r.specs->width, 0) << c.name;
        EXPECT_EQ(r.specs->height, 0) << c.name;
    }

    // Another name drops an earlier description; set_specs replaces it.
    ProfileRay r;
    r.set_csp("hlg");
    ASSERT_NE(r.specs, nullptr);
    r.set_csp("rec709");
    EXPECT_EQ(r.specs, nullptr);
    auto s = std::make_shared<quarlo::AvFrmSpecs>();
    r.set_specs(s);
    EXPECT_EQ(r.specs, s);
}

TEST_F(ProfileTest, WrittenTextLeavesOutDefaultsAndReadsBackToEqualRays) {
    // threads is 0 in one ray and -4 in the other, and neither is written; dr_ray has threads 2
    // and gop 1, which are. slicedur 4 is the default and is left out, but the HLS key map is left
    // out although it was given.
    auto p = parse(R"({"slicedur": 4, "keymap_for_hls": [5, 6],
        "dr_ray": {"preset": "superfast", "maxW": 640, "maxH": 360, "threads": 2, "gop": 1},
        "rays": [
          {"id": 1, "preset": "fast", "maxW": 960, "threads": 0, "EncryptionKey": 0, "extraOpts": "x=1",
           "aMaxChannels": 0, "max_bframes": 0, "gop": 0, "encoder": "h264_nvenc,x264", "csp": "hlg"},
          {"id": 0, "preset": "slow", "threads": -4, "EncryptionKey": 3, "overshoot": 3.5, "isHD": true}
        ]})");
    std::string const text = p->to_json_str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // compact: one line

    Json::Value const v = read_json(text);
    EXPECT_FALSE(v.isMember("slicedur"));
    EXPECT_FALSE(v.isMember("keymap_for_hls"));
    Json::Value const& r0 = v["rays"][0];
    Json::Value const& r1 = v["rays"][1];
    for (char const* absent : {"id", "extraOpts", "threads", "EncryptionKey", "aMaxChannels", "max_bframes", "gop"}) {
        EXPECT_FALSE(r0.isMember(absent)) << absent;
    }
    EXPECT_FALSE(r1.isMember("threads"));
    EXPECT_EQ(r1["EncryptionKey"].asInt(), 3);
    EXPECT_EQ(r0["encoder"].asString(), "h264_nvenc, x264");
    EXPECT_EQ(v["dr_ray"]["threads"].asInt(), 2);
    EXPECT_EQ(v["dr_ray"]["gop"].asInt(), 1);

    auto again = parse(text);
    ASSERT_EQ(again->ray_count, p->ray_count);
    for (int i = 0; i < p->ray_count; ++i) {
        EXPECT_EQ(again->rays[i]->id, i);  // ids are not written: rays count by position
        // A changed copy holds what is expected after reading back: the id becomes the position,
        // so ray 0 goes from id 1 to 0, and aMaxChannels 0 is not written and returns as the
        // default 2.
        ProfileRay expected = *p->rays[i];
        expected.id = i;
        expected.aMaxChannels = expected.aMaxChannels == 0 ? 2 : expected.aMaxChannels;
        expect_same_ray(*again->rays[i], expected, "ray " + std::to_string(i));
        EXPECT_EQ(again->rays[i]->extraOpts, nullptr);
    }
    expect_same_ray(*again->dr_ray, *p->dr_ray, "dr_ray");
    // The first profile had {6, 5} here, from [5, 6] picked by the ids 1 and 0. The map was not
    // written, so the positions count now.
    EXPECT_EQ(again->keymap_for_hls, (std::vector<int>{0, 1}));  // default maps
    std::string const second = again->to_json_str();
    EXPECT_EQ(parse(second)->to_json_str(), second);  // stable from the first reading on

    auto six = parse(R"({"slicedur": 6})");
    EXPECT_EQ(read_json(six->to_json_str())["slicedur"].asInt(), 6);
    EXPECT_EQ(read_json(six->to_json_str())["rays"].size(), 1u);
}

// Every fault fails the whole profile with "failed to parse Profile" and,
// where the reader knows it, what is wrong: which ray ("rays"[i] or
// "dr_ray") and which member, with the value as it was written.
TEST_F(ProfileTest, BadInputFailsAsAWholeWithOneText) {
    // The brackets balance, so it is the depth alone that fails this text. It has to be reported
    // as a syntax error and not as a text that is no object.
    std::string huge_nest(5000, '[');
    huge_nest += std::string(5000, ']');
    std::string const notJson = "failed to parse Profile: the profile is not JSON text";
    std::string const notObject = "failed to parse Profile: the profile is not a JSON object";
    std::string const ray0 = "failed to parse Profile: \"rays\"[0] ";
    std::string const ray1 = "failed to parse Profile: \"rays\"[1] ";
    std::string const noRate =
        ", which is neither a whole frame rate nor an NTSC rate (such as 23.976, 29.97 or 59.94)";
    // Each text is paired with the whole message, so a changed wording shows here. Numbers in the
    // messages are printed anew and may look different from the input: 1e20 comes back as 1e+20
    // and 1e12 as 1000000000000.0. Rays are named by position, and one bad ray fails the profile
    // even when the ray before it is good.
    struct Case {
        std::string text;
        std::string error;
    } const cases[] = {
        {"", notJson},
        {"{", notJson},
        {R"({"rays":[{"preset":"a"}})", notJson},
        {huge_nest, notJson},
        {R"({"rays":[{"preset":"a"}]} trailing)", notJson},  // text after the object
        {R"({"slicedur":4}{"slicedur":6})", notJson},
        {"{} ]", notJson},
        {"[]", notObject},
        {"7", notObject},
        {R"({"rays":{}})", R"(failed to parse Profile: "rays" is {}, not an array of rays)"},
        {R"({"rays":5})", R"(failed to parse Profile: "rays" is 5, not an array of rays)"},
        {R"({"rays":{"a":{"preset":"a"}}})", R"(failed to parse Profile: "rays" is {"a":{"preset":"a"}}, not an array of rays)"},
        {R"({"rays":[null]})", ray0 + "is null, not a ray object"},
        {R"({"rays":[7]})", ray0 + "is 7, not a ray object"},
        {R"({"rays":[{"maxW":640}]})", ray0 + "has no \"preset\""},
        {R"({"rays":[{"preset":"a"},{"maxW":640}]})", ray1 + "has no \"preset\""},
        {R"({"rays":[{"preset":5}]})", ray0 + "has \"preset\": 5, which is not a text"},
        {R"({"rays":[{"preset":null}]})", ray0 + "has \"preset\": null, which is not a text"},
        {R"({"rays":[{"preset":"a","encoder":["x264"]}]})", ray0 + "has \"encoder\": [\"x264\"], which is not a text"},
        {R"({"rays":[{"preset":"a","csp":7}]})", ray0 + "has \"csp\": 7, which is not a text"},
        {R"({"rays":[{"preset":"a","vKbps":"4500"}]})", ray0 + "has \"vKbps\": \"4500\", which is not a number"},
        {R"({"rays":[{"preset":"a","vKbps":1e20}]})", ray0 + "has \"vKbps\": 1e+20, which is out of range"},
        {R"({"rays":[{"preset":"a","EncryptionKey":"1"}]})", ray0 + "has \"EncryptionKey\": \"1\", which is not a number"},
        {R"({"rays":[{"preset":"a","isHD":"yes"}]})", ray0 + "has \"isHD\": \"yes\", which is not true or false"},
        // Bit rates and sizes below 0, a frame rate not above 0 or neither
        // whole nor NTSC: refused, not read as an audio-only ray or as "the
        // slice's own rate".
        {R"({"rays":[{"preset":"a","vKbps":-800}]})", ray0 + "has \"vKbps\": -800, which is below 0"},
        {R"({"rays":[{"preset":"a"},{"preset":"a","aKbps":-1}]})", ray1 + "has \"aKbps\": -1, which is below 0"},
        {R"({"rays":[{"preset":"a","aoKbps":-64}]})", ray0 + "has \"aoKbps\": -64, which is below 0"},
        {R"({"rays":[{"preset":"a","maxW":-640}]})", ray0 + "has \"maxW\": -640, which is below 0"},
        {R"({"rays":[{"preset":"a","maxH":-2}]})", ray0 + "has \"maxH\": -2, which is below 0"},
        {R"({"rays":[{"preset":"a","fps":0}]})", ray0 + "has \"fps\": 0, and a frame rate must be above 0"},
        {R"({"rays":[{"preset":"a","fps":-30}]})", ray0 + "has \"fps\": -30, and a frame rate must be above 0"},
        {R"({"rays":[{"preset":"a","fps":0.5}]})", ray0 + "has \"fps\": 0.5" + noRate},
        {R"({"rays":[{"preset":"a"},{"preset":"a","fps":29.5}]})", ray1 + "has \"fps\": 29.5" + noRate},
        {R"({"rays":[{"preset":"a","fps":59.9}]})", ray0 + "has \"fps\": 59.9" + noRate},
        {R"({"rays":[{"preset":"a","fps":"30"}]})", ray0 + "has \"fps\": \"30\", which is not a number"},
        {R"({"rays":[{"preset":"a","fps":[30]}]})", ray0 + "has \"fps\": [30], which is not a number"},
        {R"({"rays":[{"preset":"a","fps":1e12}]})", ray0 + "has \"fps\": 1000000000000.0" + noRate},
        {R"({"dr_ray":null})", R"(failed to parse Profile: "dr_ray" is null, not a ray object)"},
        {R"({"dr_ray":{"maxW":1}})", R"(failed to parse Profile: "dr_ray" has no "preset")"},
        {R"({"dr_ray":{"preset":"a","fps":23.9}})",
         R"(failed to parse Profile: "dr_ray" has "fps": 23.9)" + noRate},
        {R"({"slicedur":"4"})", R"(failed to parse Profile: the profile has "slicedur": "4", which is not a number)"},
        {R"({"keymap_for_hls":{"0":1},"rays":[{"preset":"a"}]})",
         R"(failed to parse Profile: "keymap_for_hls" is {"0":1}, not an array)"},
        {R"({"keymap_for_dash":["x"],"rays":[{"preset":"a"}]})",
         R"(failed to parse Profile: "keymap_for_dash"[0] is "x", not a key index)"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(runtime_error_text([&] { parse(c.text); }), c.error) << c.text.substr(0, 80);
    }
    // Null is refused when parsing is asked for, while the first test passes null with false and
    // gets the built-in values.
    EXPECT_EQ(runtime_error_text([] { Profile p(nullptr, 48000, true); }),
              "failed to parse Profile: there is no profile text");

    // The loop above has already logged errors, among them one for this same text; without this,
    // the check below would pass on those.
    clear();
    EXPECT_EQ(runtime_error_text([] { parse("{"); }), notJson);
    EXPECT_TRUE(logged("ERROR at profile.cpp:"));  // the hard assertion on the syntax

    // Blanks and comments after the object are no trailing text.
    auto const p = parse("{\"slicedur\":6}\n  // last line\n\t ");
    EXPECT_EQ(6, p->slicedur);
}

// The NTSC rates are the fractions they name, however many decimals the
// profile gives (23.98 is the usual short form of 23.976); whole rates stay
// whole; a ray without a rate has none. Each is written back as the profile
// wrote it and reads back to the same fraction.
TEST_F(ProfileTest, FrameRatesAreTheFractionsTheyName) {
    // A rate counts as NTSC when it is close to N * 1000 / 1001 for a whole N: 24000 / 1001 is
    // about 23.976, so 23.98 is taken, being about 0.004 off, while 59.9 is about 0.04 from 60000
    // / 1001 and is refused in the test of bad input. The written number is a short form of the
    // fraction and not a copy of the input, so 23.98 comes out as 23.976 and 30.0 as 30.
    struct Case {
        char const* fps;  // as the profile writes it; null: no "fps"
        int num, den;
        char const* written;  // to_json_str's "fps"; null: none
    } const cases[] = {
        {"59.94", 60000, 1001, "59.94"},   {"29.97", 30000, 1001, "29.97"},  {"23.976", 24000, 1001, "23.976"},
        {"23.98", 24000, 1001, "23.976"},  {"47.952", 48000, 1001, "47.952"}, {"119.88", 120000, 1001, "119.88"},
        {"59.94005994", 60000, 1001, "59.94"}, {"14.985", 15000, 1001, "14.985"},
        {"30", 30, 1, "30"},               {"30.0", 30, 1, "30"},            {"25", 25, 1, "25"},
        {"1000", 1000, 1, "1000"},         {"null", 0, 1, nullptr},          {nullptr, 0, 1, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fps != nullptr ? c.fps : "no fps");
        auto const p = one_ray(c.fps != nullptr ? std::string("\"fps\":") + c.fps : "");
        ProfileRay const& r = *p->rays[0];
        EXPECT_EQ(r.frame_rate_num(), c.num);
        EXPECT_EQ(r.frame_rate_den(), c.den);
        // The cast keeps the decimals, since 30000 / 1001 in integers is 29. A ray without a rate
        // is 0 / 1, so the division gives 0 and not an error.
        EXPECT_DOUBLE_EQ(r.frame_rate(), static_cast<double>(c.num) / c.den);
        std::string const text = p->to_json_str();
        Json::Value const v = read_json(text)["rays"][0];
        if (c.written == nullptr) {
            EXPECT_FALSE(v.isMember("fps")) << text;
        } else {
            // The search runs on the raw text because a parsed value would lose the digits as
            // written. The comma after the number keeps 59.94 from matching a longer 59.94005994.
            EXPECT_NE(text.find(std::string("\"fps\":") + c.written + ","), std::string::npos) << text;
        }
        auto const again = parse(text);
        EXPECT_EQ(again->rays[0]->frame_rate_num(), c.num);
        EXPECT_EQ(again->rays[0]->frame_rate_den(), c.den);
        ProfileRay copy(r);
        EXPECT_EQ(copy.frame_rate_num(), c.num);
        EXPECT_EQ(copy.frame_rate_den(), c.den);
    }
}

TEST_F(ProfileTest, HugeArraysAreReadWhole) {
    // Entry i of the map holds i, and the rays have ids from 99999 down to 99500, so they pick
    // from the far end of the array: 99999 % 16 is 15 and 99500 % 16 is 12. With those entries
    // lost, the rays would fall back to their EncryptionKey, 0, and the checks would fail.
    std::string text = R"({"keymap_for_dash":[)";
    for (int i = 0; i < 100000; ++i) text += std::string(i ? "," : "") + std::to_string(i);
    text += R"(],"rays":[)";
    for (int i = 0; i < 500; ++i)
        text += std::string(i ? "," : "") + R"({"id":)" + std::to_string(99999 - i) + R"(,"preset":"p"})";
    auto p = parse(text + "]}");
    ASSERT_EQ(p->ray_count, 500);
    EXPECT_EQ(p->keymap_for_dash[0], 99999 % 16);
    EXPECT_EQ(p->keymap_for_dash[499], 99500 % 16);
}

TEST_F(ProfileTest, RayIndexOutsideTheRaysIsRefused) {
    auto p = parse(R"({"rays":[{"preset":"a"},{"preset":"b","encoder":"libx265"}]})");
    EXPECT_TRUE(p->is_hevc(1));
    // 2 is the first index past the two rays. The functions throw for it and do not answer false,
    // which would look like a ray with another encoder.
    for (int index : {-1, 2, 1000}) {
        EXPECT_EQ(runtime_error_text([&] { p->is_h264(index); }), "invalid ray index") << index;
        EXPECT_EQ(runtime_error_text([&] { p->is_hevc(index); }), "invalid ray index") << index;
    }
}

TEST_F(ProfileTest, CopiesOwnTheirTextsAndShareTheColourDescription) {
    auto p = one_ray(R"("extraOpts": "a=1", "csp": "hdr10", "encoder": "x264")");
    ProfileRay const& src = *p->rays[0];
    ProfileRay copy(src);
    // Different addresses show that the texts were duplicated. With one text shared, destroying a
    // ray would leave the other with a dead pointer.
    EXPECT_NE(copy.preset, src.preset);
    EXPECT_NE(copy.extraOpts, src.extraOpts);
    EXPECT_STREQ(copy.extraOpts, "a=1");
    EXPECT_EQ(copy.specs, src.specs);
    expect_same_ray(copy, src, "copy");

    ProfileRay assigned;
    assigned = src;
    // Names the same object, so the next line assigns the ray to itself. An operator that freed
    // the old texts before copying would read freed memory there.
    ProfileRay const& self = assigned;
    assigned = self;  // self-assignment keeps the texts
    EXPECT_STREQ(assigned.preset, "fast");
    EXPECT_STREQ(assigned.extraOpts, "a=1");
    expect_same_ray(assigned, src, "assigned");
    // A fresh ray brings no extraOpts and profile main, so the old text must be gone and the
    // default back in place.
    assigned = ProfileRay();
    EXPECT_EQ(assigned.extraOpts, nullptr);
    EXPECT_STREQ(assigned.profile, "main");
}

TEST_F(ProfileTest, EncodedSizeFitsTheDisplayShapeIntoTheBox) {
    // The size is first brought to the display shape, then scaled down to fit the box. 720 x 576
    // with pixels of 16:15 is 768 wide and fits as it is. 1080 x 1920 is scaled by 720 / 1920 to
    // 405 x 720, and 405 becomes the even 406. A pixel shape of 0:0 counts as square.
    struct Case {
        int maxW, maxH, w, h, sarNum, sarDen, encW, encH;
    } const cases[] = {
        {1280, 720, 1920, 1080, 1, 1, 1280, 720}, {1280, 720, 720, 576, 16, 15, 768, 576},
        {1280, 720, 1080, 1920, 0, 0, 406, 720},  {640, 360, 1920, 1080, 1, 1, 640, 360},
        {1920, 1080, 640, 360, 1, 1, 640, 360},  // never enlarged
    };
    for (auto const& c : cases) {
        ProfileRay r;
        r.maxW = c.maxW;
        r.maxH = c.maxH;
        r.CalcEncodedSize(c.w, c.h, c.sarNum, c.sarDen);
        EXPECT_EQ(r.encW, c.encW) << c.w << "x" << c.h;
        EXPECT_EQ(r.encH, c.encH) << c.w << "x" << c.h;
    }
    EXPECT_FALSE(logged("QZ_ASSERT"));
}
