// The Nielsen scanner through a scripted SDK: the set-up calls, what each
// kind of track is fed as, found tags as timed metadata, and the refusals.
#include <gtest/gtest.h>

#include <json/value.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "codecs/nielsen_scanner.h"
#include "format_switch_test_support.h"
#include "core/base64.h"
#include "core/mem.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

// Records every call in order; refuses the calls named in refuse; reports
// the tags queued for the n-th input (0-based) while that input is fed.
struct NielsenScript {
    // Holds constructions, set-up calls, Valid and Release as text. Audio goes to inputs instead,
    // so feeding a track does not break up the order of the set-up calls.
    std::vector<std::string> calls;
    // Matched against the bare setter name without its arguments. An empty string in the set
    // matches no setter, so it refuses nothing.
    std::set<std::string> refuse;
    // The answer of Valid(). 0 lets the set-up go on; the refusal test uses 3 to make it fail.
    int valid = 0;
    // InputAudioData looks this up with operator[], so an input with no tags queued gains an empty
    // entry here.
    std::map<int, std::vector<std::string>> tagsAt;
    // The error code and text handed to LogCallback during the n-th input.
    std::map<int, std::pair<int, std::string>> logAt;
    struct Input {
        std::vector<int16_t> samples;
        int64_t timestamp;
    };
    std::vector<Input> inputs;
};

// The setters write to the shared script rather than to the object, so the record remains after
// the properties object is gone.
class NielsenScriptedProperties : public nielsen::CPcmToId3Properties {
public:
    explicit NielsenScriptedProperties(NielsenScript& s) : s_(s) { s_.calls.push_back("CPcmToId3Properties"); }
    bool SetSampleSizeAndPackingMode(int b, int p) override { return note("SetSampleSizeAndPackingMode", b, p); }
    bool SetSampleRate(int r) override { return note("SetSampleRate", r); }
    bool SetDeviceType(int t) override { return note("SetDeviceType", t); }
    bool SetAudioCodec(char const* t, int n) override { return note("SetAudioCodec", t, n); }
    bool SetDistributorId(char const* t, int n) override { return note("SetDistributorId", t, n); }
    // The version text is left out and its length kept, so the expected call list does not depend
    // on what the text says.
    bool SetSystemVersion(char const* /*text*/, int n) override { return note("SetSystemVersion", n); }
    bool SetVendorId(char const* t, int n) override { return note("SetVendorId", t, n); }
    bool SetDeviceId(char const* t, int n) override { return note("SetDeviceId", t, n); }

private:
    // A negative b means the call has one argument: (16, 3) is recorded as "Name(16,3)" and 48000
    // alone as "Name(48000)". The call is recorded before the refusal is looked up, so a refused
    // call is in the list too.
    bool note(std::string name, int a, int b = -1) {
        s_.calls.push_back(name + "(" + std::to_string(a) + (b >= 0 ? "," + std::to_string(b) : "") + ")");
        return s_.refuse.count(name) == 0;
    }
    bool note(std::string name, char const* text, int n) {
        // Takes exactly n bytes rather than stopping at a terminator, so padding shows up in the
        // record, as in the 16 characters of the codec name.
        s_.calls.push_back(name + "(" + std::string(text, static_cast<size_t>(n)) + "," + std::to_string(n) + ")");
        return s_.refuse.count(name) == 0;
    }
    NielsenScript& s_;
};

class NielsenScriptedApi : public nielsen::CPcmToId3Api {
public:
    // cb is borrowed: it has to stay alive for as long as audio is fed, because InputAudioData
    // calls back through it.
    NielsenScriptedApi(NielsenScript& s, nielsen::IPcmToId3Callback* cb) : s_(s), cb_(cb) {
        s_.calls.push_back("CPcmToId3Api");
    }
    int Valid() override {
        s_.calls.push_back("Valid");
        return s_.valid;
    }
    void GetEngineVersion(char* text, int size) override {
        s_.calls.push_back("GetEngineVersion(" + std::to_string(size) + ")");
        std::snprintf(text, static_cast<size_t>(size), "scripted 1.0");
    }
    void Initialize() override { s_.calls.push_back("Initialize"); }
    void InputAudioData(uint8_t const* samples, uint32_t bytes, int64_t ts) override {
        // Read before the push below, so the first input looks up logAt and tagsAt under 0.
        int const n = static_cast<int>(s_.inputs.size());
        auto const* p = reinterpret_cast<int16_t const*>(samples);
        // The samples are copied because the tests read them long after the call has returned. The
        // byte count is halved as each sample takes two bytes.
        s_.inputs.push_back({std::vector<int16_t>(p, p + bytes / 2), ts});
        // Both callbacks run inside this call, the log line first, so the scanner gets its results
        // while it is still feeding the frame.
        if (auto it = s_.logAt.find(n); it != s_.logAt.end()) cb_->LogCallback(it->second.first, it->second.second.c_str());
        for (auto const& tag : s_.tagsAt[n]) {
            cb_->ResultCallback(reinterpret_cast<uint8_t const*>(tag.data()), static_cast<uint32_t>(tag.size()));
        }
    }
    void Release() override { s_.calls.push_back("Release"); }

private:
    NielsenScript& s_;
    nielsen::IPcmToId3Callback* cb_;
};

class NielsenScriptedSdk : public nielsen::Sdk {
public:
    explicit NielsenScriptedSdk(NielsenScript& s) : s_(s) {}
    std::unique_ptr<nielsen::CPcmToId3Properties> NewProperties() override {
        return std::make_unique<NielsenScriptedProperties>(s_);
    }
    // The properties are ignored here because their setters have already written to the script
    // that the API object shares.
    std::unique_ptr<nielsen::CPcmToId3Api> NewApi(nielsen::CPcmToId3Properties const&,
                                                  nielsen::IPcmToId3Callback* cb) override {
        return std::make_unique<NielsenScriptedApi>(s_, cb);
    }

private:
    NielsenScript& s_;
};

// Stands in for the graph and keeps what the scanner publishes. A list of pairs is used rather
// than a map, so two values under the same key are both kept, in order.
class NielsenTestGraph : public Graph {
public:
    NielsenTestGraph() : Graph("nielsen test") {}
    void BuildGraph() override {}
    void SetJSON(char const* key, Json::Value const& value) override { json.emplace_back(key, value); }
    std::vector<std::pair<std::string, Json::Value>> json;
};

// Copies the text with its terminator into QuarloMalloc memory. make passes the pointer straight
// to the scanner's constructor and keeps none itself.
char* nielsen_text(char const* s) {
    auto* p = static_cast<char*>(QuarloMalloc(std::strlen(s) + 1));
    std::strcpy(p, s);
    return p;
}

class NielsenScannerTest : public quarlo_test::LogCaptureTest {
protected:
    NielsenScannerTest() : quarlo_test::LogCaptureTest(1) {}
    void TearDown() override {
        // The scanner goes first, while the graph, queue and script it uses still exist, and so
        // that nothing can be queued once the draining below has begun.
        scanner.reset();
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
        LogCaptureTest::TearDown();
    }

    // Tests that call this repeatedly reset the scanner first. Assigning over a live one would
    // destroy it after the new one is built, and its Release would then be recorded in the new
    // case's script.
    NielsenScanner& make(char const* distributor = "acme", int breakout = 0) {
        scanner = std::make_unique<NielsenScanner>(breakout, distributor ? nielsen_text(distributor) : nullptr, true,
                                                   std::make_shared<NielsenScriptedSdk>(script));
        scanner->graph = &g;
        scanner->outQ = &out;
        return *scanner;
    }

    // The defaults describe raw 16-bit audio at 48 kHz: format 1 is AV_SAMPLE_FMT_S16, and codec 0
    // marks a track that is not encoded. Index and channels are narrowed to 8 bits.
    static std::shared_ptr<APAudioCodecInfo> info(int index, int channels, int fmt = 1, int rate = 48000,
                                                  int codec = 0) {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = static_cast<uint8_t>(index);
        ai->channels = static_cast<uint8_t>(channels);
        ai->sampleFormat = static_cast<uint16_t>(fmt);
        ai->sampleRate = static_cast<uint32_t>(rate);
        ai->codecID = codec;
        return ai;
    }

    // bytes of payload; sends and checks the message passes unchanged.
    void send(std::shared_ptr<APAudioCodecInfo> const& ai, std::vector<uint8_t> const& bytes, int64_t pts,
              uint8_t flags = 0) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = ai->mediaIndex;
        m->frame->pts = pts;
        m->frame->flags = flags;
        m->frame->data.assign(bytes.data(), bytes.size());
        scanner->Consume(m);
        // The queue has to be empty before each send, which the Get below ensures for the next
        // one. A failed ASSERT leaves send alone, and the calling test carries on.
        ASSERT_EQ(out.Count(), 1);
        auto* got = static_cast<GraphMessage*>(out.Get(-1));
        EXPECT_EQ(got, m);
        EXPECT_EQ(got->frame->data.size(), bytes.size());
        // The message came back through the queue with the reference it was created with, so it is
        // released here.
        got->Decref();
    }

    template <class T>
    static std::vector<uint8_t> bytes_of(std::vector<T> const& v) {
        std::vector<uint8_t> b(v.size() * sizeof(T));
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    }

    // The scanner is declared last because members are destroyed in reverse order: it points at
    // the three above and has to go before them.
    NielsenScript script;
    NielsenTestGraph g;
    Queue out{-1};
    std::unique_ptr<NielsenScanner> scanner;
};

TEST_F(NielsenScannerTest, SetUpCallsInOrderThenEachTrackKindIsFedAsMono) {
    struct Case {
        int channels;
        int fmt;
    } const cases[] = {{1, AV_SAMPLE_FMT_S16}, {2, AV_SAMPLE_FMT_S16}, {6, AV_SAMPLE_FMT_FLT}};
    for (auto const& c : cases) {
        scanner.reset();
        // Assigning in place keeps the script's address, which the scripted objects hold by
        // reference. The scanner is reset beforehand so that its Release lands in the old record.
        script = NielsenScript();
        make();
        std::vector<uint8_t> payload;
        if (c.fmt == AV_SAMPLE_FMT_S16) {
            std::vector<int16_t> s(static_cast<size_t>(480) * c.channels);
            // The first channel counts up and the others hold -7, so mixing or picking the wrong
            // channel would show. In stereo, fed sample 50 comes from index 100 and has to be
            // 1100.
            for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i % c.channels == 0 ? 1000 + i : -7);
            payload = bytes_of(s);
        } else {
            std::vector<float> s(static_cast<size_t>(480) * c.channels, 0.0f);
            for (size_t i = 0; i < s.size(); i += c.channels) s[i] = 0.5f;  // front left only
            payload = bytes_of(s);
        }
        send(info(1, c.channels, c.fmt), payload, 1000);
        send(info(1, c.channels, c.fmt), payload, 1480);
        ASSERT_EQ(script.inputs.size(), 2u) << c.channels;
        auto const& fed = script.inputs[0].samples;
        ASSERT_EQ(fed.size(), 480u) << c.channels;
        if (c.fmt == AV_SAMPLE_FMT_S16) {
            for (size_t i = 0; i < fed.size(); i += 50) {
                EXPECT_EQ(fed[i], static_cast<int16_t>(1000 + i * c.channels)) << c.channels << " " << i;
            }
        } else {
            // The downmix may scale the channel, so a floor is checked instead of an exact value:
            // 0.5 is 16384 at 16 bits, well above 3000.
            EXPECT_GT(fed[200], 3000);  // the left channel of the stereo conversion
        }
        EXPECT_EQ(script.inputs[1].timestamp, script.inputs[0].timestamp);  // 480 samples: the same second
    }
    // The script now holds just the last case, the six-channel float track. The SDK is still told
    // 16 bits, because the scanner converts before feeding.
    std::vector<std::string> const setup(script.calls.begin(), script.calls.begin() + 13);
    EXPECT_EQ(setup, (std::vector<std::string>{
                         "CPcmToId3Properties", "SetSampleSizeAndPackingMode(16,3)", "SetSampleRate(48000)",
                         "SetDeviceType(2)", "SetAudioCodec(PCM             ,16)", "SetDistributorId(acme,4)",
                         "SetSystemVersion(4)", "SetVendorId(109,3)", "SetDeviceId(uonswy_kuowrm271,16)",
                         "CPcmToId3Api", "Valid", "GetEngineVersion(255)", "Initialize"}));
    EXPECT_TRUE(logged("Initializing Nielsen engine version scripted 1.0"));
    EXPECT_TRUE(logged("Nielsen distributor set to [acme]"));
    // Destroying the scanner has to end the SDK session, with Release as the last call made.
    scanner.reset();
    EXPECT_EQ(script.calls.back(), "Release");
}

TEST_F(NielsenScannerTest, TagsBecomeTimedMetadataWithDistinctTimes) {
    // Both tags are found in the second input, so they share one frame time and the scanner has to
    // tell them apart.
    script.tagsAt[1] = {"ID3-one", "ID3-two"};
    script.logAt[0] = {-2, "bad input"};
    make();
    auto const ai = info(1, 1);
    // 960 bytes are 480 mono 16-bit samples, which is why the second frame follows at 5000 + 480 =
    // 5480.
    std::vector<uint8_t> const payload(960, 0);
    send(ai, payload, 5000);
    send(ai, payload, 5480);
    std::vector<Json::Value> items;
    int statuses = 0;
    for (auto const& [key, value] : g.json) {
        if (key == "timed_meta") items.push_back(value);
        statuses += key == "status_nielsen_last_seen";
    }
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(statuses, 2);
    EXPECT_EQ(items[0]["ts"].asInt64(), 5480);
    // The second tag would also get 5480, so it is moved on by one and the warning checked below
    // is logged.
    EXPECT_EQ(items[1]["ts"].asInt64(), 5481);
    for (auto const& item : items) {
        EXPECT_EQ(item["flags"].asInt(), 16);
        EXPECT_EQ(item["type"].asInt(), 0);
    }
    EXPECT_EQ(items[0]["value"].asString(), quarlo::b64encode("ID3-one", 7));
    EXPECT_TRUE(logged("WARNING: redundant ts values for Nielsen timed metadata"));
    EXPECT_TRUE(logged("Found Nielsen watermark #2, payload size=7"));
    // The code is printed as 16 bits in hex, so -2 appears as FFFE.
    EXPECT_TRUE(logged("Nielsen SDK error: FFFE bad input"));
}

TEST_F(NielsenScannerTest, OnlyTheFirstRawTrackIsChosen) {
    make();
    std::vector<uint8_t> const payload(960, 1);
    send(info(1, 1, 1, 48000, 86018), payload, 0);  // encoded: never chosen
    // Set-up waits until a track is chosen: neither make nor an encoded frame touches the SDK.
    EXPECT_TRUE(script.calls.empty());
    send(info(2, 1), payload, 0, AP_FRAME_DOLBY);    // chooses the track, Dolby copies are not scanned
    EXPECT_TRUE(logged("Selecting Nielsen Index 2"));
    EXPECT_TRUE(script.inputs.empty());
    // Track 3 is raw as well, but track 2 is already chosen, so of this frame and the next just
    // one is fed.
    send(info(3, 1), payload, 0);
    send(info(2, 1), payload, 0);
    EXPECT_EQ(script.inputs.size(), 1u);
}

TEST_F(NielsenScannerTest, SetUpRefusalsRaiseTheirTexts) {
    // Each row breaks one step of the set-up: a refused rate, a refused device type, a missing
    // distributor and a failing Valid(). The error is searched for as part of the raised text.
    struct Case {
        char const* refuse;
        int valid;
        char const* distributor;
        int rate;
        char const* error;
    } const cases[] = {
        {"SetSampleRate", 0, "acme", 22050, "Unsupported sample rate 22050"},
        {"SetDeviceType", 0, "acme", 48000, "!deviceTypeAccepted"},
        {"", 0, nullptr, 48000, "Nielsen requires nielsen_distributor to be set"},
        {"", 3, "acme", 48000, "!sdkAPI || sdkAPI->Valid()"},
    };
    quarlo_test::LogCapture quiet(4);
    for (auto const& c : cases) {
        scanner.reset();
        script = NielsenScript();
        script.refuse = {c.refuse};
        script.valid = c.valid;
        make(c.distributor);
        auto* m = new GraphMessage();
        m->ai = info(1, 1, 1, c.rate);
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->data.alloc(64);
        std::string const text = quarlo_test::error_text([&] { scanner->Consume(m); });
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // Consume raised an error instead of passing the message on, so the test still holds the
        // reference and releases it here.
        m->Decref();
    }
}

TEST_F(NielsenScannerTest, AHugeFrameGoesInBufferSizedPieces) {
    make(NielsenScanner::kDefaultDistributor, 7);
    std::vector<int16_t> big(500000);
    // The counter wraps at 16 bits, so a sample's value still tells its position within 65536
    // samples.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int16_t>(i);
    send(info(1, 1), bytes_of(big), 0);
    ASSERT_EQ(script.inputs.size(), 2u);
    EXPECT_EQ(script.inputs[0].samples.size(), 480000u);
    EXPECT_EQ(script.inputs[1].samples.size(), 20000u);
    // 480000 less 7 times 65536 is 21248. Finding it first shows that the second piece starts
    // right where the first one ended.
    EXPECT_EQ(script.inputs[1].samples[0], static_cast<int16_t>(480000));
    EXPECT_EQ(script.inputs[1].timestamp, script.inputs[0].timestamp + 10);  // 480000 samples are 10 s
    EXPECT_FALSE(logged("Nielsen distributor set to"));
    EXPECT_TRUE(logged("Nielsen using breakout code 7"));
}

TEST_F(NielsenScannerTest, SampleFormatChangeRebuildsTheConverter) {
    // The SDK gets the left channel of the ramp whatever format each frame has.
    for (auto const& sw : format_switch::kSwitches) {
        scanner.reset();
        script = NielsenScript();
        make();
        int from = 0;
        // Going back to the first format covers both directions of the change within one scanner.
        for (int fmt : {sw.first, sw.second, sw.first}) {
            send(info(1, 2, fmt), format_switch::ramp_bytes(fmt, 2, from, 480), from);
            ASSERT_FALSE(script.inputs.empty());
            std::vector<int16_t> left(480);
            for (int i = 0; i < 480; ++i) left[static_cast<size_t>(i)] = format_switch::ramp_value(from + i, 0);
            // An exact match also shows that no samples are held back or lost at the change. With
            // from at 480, the left channel starts at 480 * 16 - 8000 = -320, the right at 2680.
            EXPECT_EQ(script.inputs.back().samples, left) << "format " << fmt << " after " << sw.first;
            from += 480;
        }
    }
}

TEST_F(NielsenScannerTest, RateChangeIsBroughtToTheEnginesRate) {
    // Set up at 48 kHz; a second of 44.1 kHz audio reaches it as about a
    // second at 48 kHz.
    make();
    std::vector<uint8_t> const tenth = format_switch::ramp_bytes(AV_SAMPLE_FMT_S16, 2, 0, 4800);
    // This frame chooses the track and fixes the engine's rate at 48 kHz before the rate changes.
    send(info(1, 2, AV_SAMPLE_FMT_S16, 48000), tenth, 0);
    for (int i = 0; i < 10; ++i) {
        // Ten frames of 4410 samples make one second at 44.1 kHz. They repeat the same ramp and
        // time, since the test counts samples and does not compare them.
        send(info(1, 2, AV_SAMPLE_FMT_S16, 44100), format_switch::ramp_bytes(AV_SAMPLE_FMT_S16, 2, 0, 4410), 4800);
    }
    size_t fed = 0;
    // Starts at 1 to leave out the 48 kHz frame. The tolerance below allows for samples the
    // resampler still holds.
    for (size_t i = 1; i < script.inputs.size(); ++i) fed += script.inputs[i].samples.size();
    EXPECT_NEAR(static_cast<double>(fed), 48000.0, 64.0);
}

}  // namespace
