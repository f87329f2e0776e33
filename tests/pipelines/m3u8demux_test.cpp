// The HLS source: playlists and variant choice, trimming, keys and IVs,
// protocol limits and the slice cache, against a local HTTP peer serving
// ffmpeg's HLS output.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "core/exception.h"
#include "graph/graph.h"
#include "m3u8_playlist_fuzz.h"
#include "m3u8demux_test_support.h"
#include "net/silent_peer.h"
#include "pipelines/m3u8demux.h"
#include "streams/tsconverter.h"
#include "support/fresh_process.h"
#include "support/scratch_dir.h"

namespace {

using hlstest::HlsSite;

// Runs the playlist phase of a source for url inside a graph.
struct M3u8Run {
    explicit M3u8Run(std::string const& url, char const* keypack = "") : graph("m3u8_test") {
        demux = new M3u8Demux(url.c_str(), keypack, true);
        graph.AddComponent(demux, 10);
    }
    std::string init() {
        return hlstest::error_of([&] { demux->Init(); });
    }
    // The playlist phase alone, for playlists whose segments are not served.
    std::string playlists() {
        return hlstest::error_of([&] { demux->ReadPlaylists(); });
    }
    long long integer(char const* key) {
        long long v = -2;
        EXPECT_TRUE(demux->QueryInt(key, v)) << key;
        return v;
    }
    std::string text(char const* key) {
        std::string v = "unset";
        EXPECT_TRUE(demux->QueryStr(key, v)) << key;
        return v;
    }
    quarlo::GenericGraph graph;
    M3u8Demux* demux = nullptr;
};

// The video tags a TS converter makes of bytes, decrypted with key and iv
// when key is given.
std::string m3u8_video_of(unsigned char const* bytes, long size, unsigned char* key, unsigned char* iv) {
    SliceReader reader;
    reader.Point(bytes, size);
    TsConverter converter(&reader);
    if (key != nullptr) converter.SetKeyData(key, iv);
    while (reader.BytesLeft() > 0) converter.ConvertData(true);
    converter.Flush();
    auto const merged = converter.getVideoQ()->Merge();
    return merged ? std::string(reinterpret_cast<char const*>(merged->data), merged->size) : std::string();
}

}  // namespace

TEST(M3u8Demux, VariantChoiceFollowsTheBitrateLimit) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string const master = hlstest::slurp(site.file("master.m3u8"));
    ASSERT_NE(master.find("BANDWIDTH=2000000"), std::string::npos) << master;
    ASSERT_NE(master.find("BANDWIDTH=4000000"), std::string::npos) << master;
    // Equal bandwidths: the master with both at 4000000.
    std::string same = master;
    same.replace(same.find("BANDWIDTH=2000000"), 17, "BANDWIDTH=4000000");
    hlstest::spill(site.file("same.m3u8"), same);
    // A bandwidth beyond 32 bits is still the larger one.
    std::string wide = master;
    wide.replace(wide.find("BANDWIDTH=4000000"), 17, "BANDWIDTH=4294967296");
    hlstest::spill(site.file("wide.m3u8"), wide);

    struct Case {
        char const* playlist;
        long long limit;  // -1: not set
        long long bitrate;
        std::string firstSlice;
    };
    Case const cases[] = {
        {"master.m3u8", 3000, 2000000, "v0/index0.ts"},
        {"master.m3u8", 0, 4000000, "v1/index0.ts"},
        {"master.m3u8", 10000, 4000000, "v1/index0.ts"},
        {"master.m3u8", -1, 4000000, "v1/index0.ts"},
        {"same.m3u8", -1, 4000000, "v0/index0.ts"},
        {"wide.m3u8", -1, 4294967296, "v1/index0.ts"},
        {"v1/index.m3u8", 3000, 0, "v1/index0.ts"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.playlist) + " limit " + std::to_string(c.limit));
        M3u8Run run(site.url(c.playlist));
        if (c.limit >= 0) run.graph.SetInt("bitrateLimit", c.limit);
        ASSERT_EQ(run.init(), "");
        EXPECT_EQ(run.integer("selected_bitrate"), c.bitrate);
        EXPECT_EQ(run.text("selected_ray"), "");
        EXPECT_EQ(run.integer("slice_count"), 3);
        EXPECT_EQ(run.integer("duration"), 12);
        auto const& slices = run.demux->sliceLists[run.demux->selectedVariant];
        ASSERT_FALSE(slices.empty());
        EXPECT_EQ(slices.front()->url, site.url(c.firstSlice));
    }
    // The variant over the limit is fetched, then ignored.
    site.reset();
    M3u8Run limited(site.url("master.m3u8"));
    limited.graph.SetInt("bitrateLimit", 3000);
    ASSERT_EQ(limited.init(), "");
    EXPECT_EQ(site.count("/v1/index.m3u8"), 1u);
    EXPECT_EQ(limited.demux->sliceLists.size(), 1u);
    // Every variant over the limit (a Dolby-add's 400 kbit/s): the text says
    // they were skipped for their bit rate.
    M3u8Run over(site.url("master.m3u8"));
    over.graph.SetInt("bitrateLimit", 400);
    EXPECT_EQ(over.init(), "No slices: every variant of " + site.url("master.m3u8") +
                               " is above the bit rate limit of 400000 bit/s, and skipped (" + site.url("v0/index.m3u8") +
                               " (2000000 bit/s))");
}

TEST(M3u8Demux, PlaylistFailuresAreClearErrors) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    hlstest::spill(site.file("nothing.m3u8"), "#EXTM3U\n#EXT-X-ENDLIST\n");
    hlstest::spill(site.file("allmissing.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nnope/x.m3u8\n");
    // Fragmented MP4 segments are not read: the playlist says so at once.
    hlstest::spill(site.file("fmp4.m3u8"), "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4.0,\nseg0.m4s\n");
    struct Case {
        std::string url;
        std::string error;
    };
    Case const cases[] = {
        {site.url("missing.m3u8"), "Unable to fetch m3u8"},
        {site.url("status/500"), "Unable to fetch m3u8"},
        {"ftp://127.0.0.1:1/x.m3u8", "Unable to fetch m3u8"},
        {site.url("nothing.m3u8"), "No slices: " + site.url("nothing.m3u8") + " lists no media segment"},
        {site.url("allmissing.m3u8"),
         "No slices: no variant playlist could be read (" + site.url("nope/x.m3u8") + ": HTTP 404)"},
        {site.url("fmp4.m3u8"), site.url("fmp4.m3u8") +
                                    ": its segments are fragmented MP4 (EXT-X-MAP), which is not read; only MPEG-TS "
                                    "segments are"},
    };
    for (Case const& c : cases) {
        M3u8Run run(c.url);
        EXPECT_EQ(run.init(), c.error) << c.url;
    }
}

// A first slice that does not come ends the source with an error that names
// the slice and the reason, whatever the reason.
TEST(M3u8Demux, FirstSliceFailuresNameTheSliceAndTheReason) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    struct Pauses {
        Pauses() { SliceInfo::retryPauseDefaultMs = 1; }
        ~Pauses() {
            SliceInfo::retryPauseDefaultMs = 5000;
            SliceInfo::attemptTimeoutDefaultMs = 16000;
        }
    } fast;
    // Only the stalled slice waits out a short attempt: an answer that does
    // come may take longer than that on a loaded machine.
    struct Case {
        std::string segment;
        std::string reason;
        int attemptMs = 16000;
    } const cases[] = {
        {site.url("first/gone.ts"), "HTTP 404"},
        {site.url("status/500"), "HTTP 500"},
        {site.url("stall/clear/index0.ts"), "no answer within 400 ms", 400},
        {"ftp://127.0.0.1:1/a.ts", "not an http or https address"},
        {"http://127.0.0.1:1/a.ts", "the connection failed"},
    };
    for (Case const& c : cases) {
        SliceInfo::attemptTimeoutDefaultMs = c.attemptMs;
        hlstest::spill(site.file("first/index.m3u8"), "#EXTM3U\n#EXTINF:4.0,\n" + c.segment + "\n#EXT-X-ENDLIST\n");
        quarlo_test::LogCapture quiet(4);
        M3u8Run run(site.url("first/index.m3u8"));
        EXPECT_EQ(run.init(), "Unable to download the first slice " + c.segment + ": " + c.reason);
    }
}

// The peer's redirect of path by status (a path from the peer's root or a
// URL), nested hops deep.
std::string m3u8_redirect(std::string const& target, int status = 302, int hops = 1) {
    std::string to = target;
    for (int i = 0; i < hops; ++i) {
        std::string encoded;
        for (unsigned char c : to) {
            if (std::isalnum(c) != 0 || c == '/' || c == '.' || c == '_') {
                encoded += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                encoded += hex;
            }
        }
        to = "/r" + std::to_string(status) + "?to=" + encoded;
    }
    return to.substr(1);
}

// Every redirect a CDN answers with (301, 302, 303, 307, 308) is followed for
// playlists, slices and keys, and references are relative to where the
// playlist came from; a redirect to another protocol or a sixth one is not
// followed, and the failure says so.
TEST(M3u8Demux, RedirectsAreFollowedByTheSameRules) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    struct Pause {
        Pause() { SliceInfo::retryPauseDefaultMs = 1; }
        ~Pause() { SliceInfo::retryPauseDefaultMs = 5000; }
    } fast;
    std::string const playlist = hlstest::slurp(site.file("enc/index.m3u8"));
    std::string moved = playlist;
    moved.replace(moved.find("URI=\"") + 5, 7, "/" + m3u8_redirect("/enc/key.bin", 302));
    moved.replace(moved.find("index0.ts"), 9, "/" + m3u8_redirect("/enc/index0.ts", 303));
    hlstest::spill(site.file("moved/index.m3u8"), moved);
    std::string const gone = "ftp://127.0.0.1:1/index0.ts";
    hlstest::spill(site.file("moved/refused.m3u8"), "#EXTM3U\n#EXTINF:4,\n/" + m3u8_redirect(gone, 307) + "\n");
    hlstest::spill(site.file("moved/far.m3u8"),
                   "#EXTM3U\n#EXTINF:4,\n/" + m3u8_redirect("/clear/index0.ts", 308, 6) + "\n");
    struct Case {
        std::string url;
        std::string error;
        std::string firstSlice;
    } const cases[] = {
        // The master moved: its variants are found where it went.
        {site.url(m3u8_redirect("/master.m3u8", 302)), "", site.url("v1/index0.ts")},
        {site.url(m3u8_redirect("/master.m3u8", 301)), "", site.url("v1/index0.ts")},
        {site.url(m3u8_redirect("/clear/index.m3u8", 301, 4)), "", site.url("clear/index0.ts")},
        {site.url(m3u8_redirect("/clear/index.m3u8", 307, 2)), "", site.url("clear/index0.ts")},
        // The first slice through a 303 and its key through a 302.
        {site.url("moved/index.m3u8"), "", site.url(m3u8_redirect("/enc/index0.ts", 303))},
        {site.url("moved/refused.m3u8"),
         "Unable to download the first slice " + site.url(m3u8_redirect(gone, 307)) + ": redirected to " + gone +
             ", which is not followed",
         ""},
        {site.url("moved/far.m3u8"),
         "Unable to download the first slice " + site.url(m3u8_redirect("/clear/index0.ts", 308, 6)) +
             ": more than 5 redirects",
         ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        quarlo_test::LogCapture quiet(4);
        M3u8Run run(c.url);
        ASSERT_EQ(run.init(), c.error);
        if (!c.error.empty()) continue;
        auto const& slices = run.demux->sliceLists[run.demux->selectedVariant];
        ASSERT_FALSE(slices.empty());
        EXPECT_EQ(slices.front()->url, c.firstSlice);
        EXPECT_EQ(run.integer("slice_count"), 3);
        ASSERT_TRUE(run.demux->audioInfo);
        EXPECT_EQ(run.demux->audioInfo->sampleRate, 48000u);
    }
}

TEST(M3u8Demux, TrimStartDropsWholeSlices) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    for (int i = 0; i < 8; ++i) text += "#EXTINF:4.0,\n../clear/index" + std::to_string(i % 3) + ".ts\n";
    hlstest::spill(site.file("trim/index.m3u8"), text);
    M3u8Run run(site.url("trim/index.m3u8"));
    run.graph.SetInt("trimStart", 10000);
    run.graph.SetInt("trimDur", 20000);
    ASSERT_EQ(run.init(), "");
    auto const& slices = run.demux->sliceLists[0];
    ASSERT_EQ(slices.size(), 6u);
    EXPECT_EQ(slices.front()->url, site.url("clear/index2.ts"));
    EXPECT_EQ(slices.front()->GetSliceNum(), 2u);
    EXPECT_EQ(run.demux->extraAtStart, 2000);
    EXPECT_EQ(run.demux->trimStart, 10000);  // its own value stays
    EXPECT_EQ(run.demux->trimDur, 12000);
    EXPECT_EQ(run.integer("duration"), 12);

    // Extreme trims stay inside the 64-bit range.
    M3u8Demux far("http://127.0.0.1:1/t/index.m3u8", "", true);
    far.trimStart = INT64_MAX;
    EXPECT_TRUE(far.ParseRay(far.playlistURL, "#EXTINF:1,\na.ts\n" + text).empty());
    far.trimStart = INT64_MIN;
    EXPECT_EQ(far.ParseRay(far.playlistURL, text).size(), 8u);
}

TEST(M3u8Demux, ParseRayReadsDurationsAndTags) {
    M3u8Demux d("http://127.0.0.1:1/p/m.m3u8?tok=a", "", true);
    std::string const text =
        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:4.0107,\na.ts\n#EXTINF:4.0960,\n"
        "#EXT-X-PROGRAM-DATE-TIME:2020-01-01T00:00:00Z\n#EXT-X-BITRATE:800\nb.ts\n#EXTINF:2,\nc.ts\n"
        "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\n/abs/d.ts\nstray.ts\n";
    auto slices = d.ParseRay(d.playlistURL, text);
    ASSERT_EQ(slices.size(), 4u);
    slices.erase(slices.begin() + 2);
    EXPECT_EQ(slices[0]->url, "http://127.0.0.1:1/p/a.ts");
    EXPECT_DOUBLE_EQ(slices[0]->duration, 192513 / 48000.0);  // not a quarlo source: one tick more
    EXPECT_FALSE(slices[0]->discontinuity);
    // Tags between "#EXTINF:" and the URI belong to the slice.
    EXPECT_EQ(slices[1]->url, "http://127.0.0.1:1/p/b.ts");
    EXPECT_DOUBLE_EQ(slices[1]->duration, 196608 / 48000.0);
    EXPECT_EQ(slices[2]->url, "http://127.0.0.1:1/abs/d.ts");
    EXPECT_TRUE(slices[2]->discontinuity);
    EXPECT_EQ(slices[2]->keyLine, "METHOD=NONE");
    EXPECT_EQ(slices[2]->GetSliceNum(), 3u);
    EXPECT_EQ(slices[2]->IV[15], 8);  // media sequence 5 + position 3
    // A length that is no length is refused, naming the line: a segment is
    // never dropped unsaid.
    for (char const* bad : {"0", "-1", "nan", "-inf", "inf", "1e300", "abc", ""}) {
        EXPECT_EQ(hlstest::error_of([&] {
                      d.ParseRay(d.playlistURL, std::string("#EXTM3U\n#EXTINF:4,\na.ts\n\n#EXTINF:") + bad + ",\nb.ts\n");
                  }),
                  std::string("http://127.0.0.1:1/p/m.m3u8?tok=a line 5: \"#EXTINF:") + bad +
                      ",\" gives no segment length (a number of seconds above 0)")
            << bad;
    }
    EXPECT_EQ(hlstest::error_of([&] { d.ParseRay(d.playlistURL, "#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\na.ts\n"); }),
              "Byte-range slices are not supported: http://127.0.0.1:1/p/m.m3u8?tok=a");

    // A quarlo source: fixed tick counts.
    m3u8::SetContentHostPrefixes("127.0.0.1:1", "127.0.0.2");
    M3u8Demux q("http://127.0.0.1:1/0123456789abcdef0123456789abcdef.m3u8", "", true);
    q.quarloSource = m3u8::IsQuarloSource(q.playlistURL);
    m3u8::SetContentHostPrefixes("content.dralox.net", "content.morvane.dralox.net");
    ASSERT_TRUE(q.quarloSource);
    auto qs = q.ParseRay(q.playlistURL, "#EXTINF:4.0107,\na.ts\n#EXTINF:4.0960,\nb.ts\n");
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_DOUBLE_EQ(qs[0]->duration, 192512 / 48000.0);
    EXPECT_DOUBLE_EQ(qs[1]->duration, 196608 / 48000.0);
}

TEST(M3u8Demux, HelpersFollowTheirRules) {
    struct Case {
        char const* base;
        char const* ref;
        char const* want;  // null: Error
    };
    Case const cases[] = {
        {"http://h:1/p/m.m3u8?t=a", "v/x.m3u8", "http://h:1/p/v/x.m3u8"},
        {"http://h:1/p/m.m3u8?t=a", "/q/x.m3u8", "http://h:1/q/x.m3u8"},
        {"http://h:1", "/q/x.m3u8", "http://h:1/q/x.m3u8"},
        {"http://h:1/p/m.m3u8", "https://o/x.m3u8", "https://o/x.m3u8"},
        // RFC 3986: a query holding "://" stays relative, a network-path
        // reference takes the base's scheme, dot segments are removed.
        {"http://h:1/p/m.m3u8", "v0_001.ts?origin=https://cdn.example/x", "http://h:1/p/v0_001.ts?origin=https://cdn.example/x"},
        {"https://h:1/p/m.m3u8", "//o:2/a/b.ts", "https://o:2/a/b.ts"},
        {"http://h:1/p/q/m.m3u8", "../r/./b.ts", "http://h:1/p/r/b.ts"},
        {"http://h:1/p/m.m3u8?t=a", "?t=b", "http://h:1/p/m.m3u8?t=b"},
        {"nohost", "/q", nullptr},
        {"noslash", "x", nullptr},
    };
    for (Case const& c : cases) {
        std::string got;
        std::string const err = hlstest::error_of([&] { got = m3u8::AbsoluteURL(c.base, c.ref); });
        if (c.want == nullptr) {
            EXPECT_EQ(err, std::string("Unable to build absolute URL from ") + c.base + " and " + c.ref);
        } else {
            EXPECT_EQ(got, c.want) << c.base << " " << c.ref;
        }
    }
    std::string t = " \t x y\r\n";
    m3u8::trim(t);
    EXPECT_EQ(t, "x y");

    EXPECT_TRUE(m3u8::ProtocolAllowed("HTTPS://a", false));
    EXPECT_FALSE(m3u8::ProtocolAllowed("file:///etc/passwd", false));
    EXPECT_TRUE(m3u8::ProtocolAllowed("file:///x", true));
    EXPECT_FALSE(m3u8::ProtocolAllowed("ftp://a/x", true));

    unsigned char iv[16];
    ASSERT_TRUE(m3u8::ParseIV("1", iv));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(iv), 16), std::string(15, '\0') + '\x01');
    ASSERT_TRUE(m3u8::ParseIV("80000000000000000000000000000001", iv));
    EXPECT_EQ(iv[0], 0x80);
    EXPECT_EQ(iv[15], 0x01);
    EXPECT_FALSE(m3u8::ParseIV("", iv));
    EXPECT_FALSE(m3u8::ParseIV("zz", iv));
    EXPECT_FALSE(m3u8::ParseIV(std::string(33, '1'), iv));

    // Keypacks: 40 digits give one key; odd or non-hex ones are refused.
    M3u8Demux k("http://h/x.m3u8", "00112233445566778899AABBCCDDEEFF01020304", true);
    EXPECT_EQ(k.UnpackKeys(), 1u);
    EXPECT_EQ(k.keys[0][15], 0xFF);
    for (char const* bad : {"001", "zz112233445566778899aabbccddeeff"}) {
        M3u8Demux b("http://h/x.m3u8", bad, true);
        EXPECT_EQ(hlstest::error_of([&] { b.UnpackKeys(); }), "Unable to get key") << bad;
    }
}

TEST(M3u8Demux, QuarloSourceSelectsTheLastRayAndItsKey) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string const variant = hlstest::slurp(site.file("v0/index.m3u8"));
    std::string master = "#EXTM3U\n";
    int bw = 3000000;
    for (char const* ray : {"c", "a", "b"}) {
        hlstest::spill(site.file(std::string("q/") + ray + ".m3u8"), variant);
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bw) + "\n" + ray + ".m3u8\n";
        bw += 100000;
    }
    hlstest::spill(site.file("q/0123456789abcdef0123456789abcdef.m3u8"), master);
    std::string keypack;
    for (int i = 0; i < 3; ++i) keypack += std::string(31, '0') + char('1' + i);
    m3u8::SetContentHostPrefixes("127.0.0.1:", "unused");
    M3u8Run run(site.url("q/0123456789abcdef0123456789abcdef.m3u8"), keypack.c_str());
    std::string const err = run.playlists();
    m3u8::SetContentHostPrefixes("content.dralox.net", "content.morvane.dralox.net");
    ASSERT_EQ(err, "");
    EXPECT_EQ(run.text("selected_ray"), "c");
    EXPECT_EQ(run.integer("selected_bitrate"), 3000000);
    auto const& slices = run.demux->sliceLists[run.demux->selectedVariant];
    ASSERT_FALSE(slices.empty());
    ASSERT_NE(slices.front()->key, nullptr);
    EXPECT_EQ(slices.front()->key[15], 3);
}

TEST(M3u8Demux, AnalyzerGraphCopiesTheVariants) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    M3u8AnalyzerGraph g(site.url("master.m3u8"));
    g.BuildGraph();
    g.Analyze();
    ASSERT_EQ(g.variantURLs.size(), 2u);
    EXPECT_EQ(g.variantURLs[1], site.url("v1/index.m3u8"));
    EXPECT_EQ(g.bandwidths[0], 2000000);
    M3u8AnalyzerGraph bad("http://127.0.0.1:1/x.mp4");
    EXPECT_NE(hlstest::error_of([&] { bad.BuildGraph(); }).find("IsM3u8URL"), std::string::npos);
}

TEST(M3u8Demux, RandomPlaylistsEndWithAClearError) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::mt19937 rng(92);
    quarlo_test::LogCapture capture(1);
    for (int round = 0; round < 20; ++round) {
        std::string bytes(1 + rng() % 4000, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        if (round % 2 == 1) {  // text that looks like a playlist
            for (auto& c : bytes) c = "#EXT-INF:X0123456789,\n./=ab"[static_cast<unsigned char>(c) % 27];
        }
        hlstest::spill(site.file("random.m3u8"), bytes);
        M3u8Run run(site.url("random.m3u8"));
        std::string const err = run.playlists();
        EXPECT_TRUE(err.empty() || err.rfind("No slices: ", 0) == 0 || err.rfind("Unable to build absolute URL", 0) == 0)
            << err;
        EXPECT_LT(quarlo_test::LogCapture::lines().size(), 200u);
        quarlo_test::LogCapture::clear();
    }
}

// The resident-set figure (kB) /proc/self/status gives under name.
long m3u8_status_kb(char const* name) {
    std::istringstream in(hlstest::slurp("/proc/self/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
    }
    return -1;
}

// A master of 16 variants, each of a higher bandwidth, that all name one
// playlist of 100000 slices (3 MB), read from files: the playlist phase
// reads them in a process of its own (the memory allocator's quarantine
// off, so that freed blocks count as free) without its peak growing by
// 200 MB, and within a minute even under the sanitizers.
TEST(M3u8Demux, ManyVariantsOfAHugePlaylistStayWithinMemory) {
    char const* asan = std::getenv("ASAN_OPTIONS");
    std::string const previous = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (previous + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    quarlo_test::in_fresh_process([] {
        quarlo_test::ScratchDir dir("vusk_hls_huge");
        std::string huge = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
        for (int i = 0; i < 100000; ++i) huge += "#EXTINF:4.000,\nseg_" + std::to_string(i) + ".ts\n";
        hlstest::spill(dir.path("index.m3u8"), huge);
        std::string master = "#EXTM3U\n";
        for (int i = 0; i < 16; ++i) {
            master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(100000 * (i + 1)) + "\nindex.m3u8\n";
        }
        hlstest::spill(dir.path("master.m3u8"), master);
        M3u8Run run("file://" + dir.path("master.m3u8"));
        long const before = m3u8_status_kb("VmRSS:");
        ASSERT_GT(before, 0);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        auto const start = std::chrono::steady_clock::now();
        ASSERT_EQ(run.playlists(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(run.integer("slice_count"), 100000);
        EXPECT_EQ(run.integer("selected_bitrate"), 1600000);
        EXPECT_LT(m3u8_status_kb("VmHWM:") - before, 200 * 1024);
    });
    setenv("ASAN_OPTIONS", previous.c_str(), 1);
}

// Variant playlists from servers that take the request and never answer
// cost the job one deadline for all of them, not 15 s each: the variant
// that answered plays. A playlist that lists more slices than the source
// takes is refused by name.
TEST(M3u8Demux, VariantScanHasOneDeadlineAndPlaylistsABound) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    nettest::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + site.url("v0/index.m3u8") + "\n";
    for (int i = 0; i < 8; ++i) {
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(2000 + i) + "\n" + silent.base_url() + "/v" +
                  std::to_string(i) + ".m3u8\n";
    }
    hlstest::spill(site.file("stalling.m3u8"), master);
    M3u8Run run(site.url("stalling.m3u8"));
    EXPECT_EQ(run.demux->variantScanMs, 30000);  // the prescribed deadline
    run.demux->variantScanMs = 1500;
    quarlo_test::LogCapture quiet(4);
    auto const start = std::chrono::steady_clock::now();
    ASSERT_EQ(run.playlists(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(run.integer("selected_bitrate"), 1000);
    EXPECT_EQ(run.integer("slice_count"), 3);
    EXPECT_LE(silent.accepted(), 8);

    std::string text = "#EXTM3U\n";
    for (uint64_t i = 0; i <= m3u8::kSliceCountLimit; ++i) text += "#EXTINF:1,\ns.ts\n";
    M3u8Demux d("http://127.0.0.1:1/p/many.m3u8", "", true);
    EXPECT_EQ(hlstest::error_of([&] { d.ParseRay(d.playlistURL, text); }),
              "The playlist http://127.0.0.1:1/p/many.m3u8 lists more than 100000 slices");
}

TEST(SliceInfo, DownloadDecryptsWithFetchedKeysOnce) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string const clear = hlstest::slurp(site.file("clear/index0.ts"));
    ASSERT_FALSE(clear.empty());
    std::string const clearVideo =
        m3u8_video_of(reinterpret_cast<unsigned char const*>(clear.data()), static_cast<long>(clear.size()), nullptr,
                      nullptr);
    ASSERT_FALSE(clearVideo.empty());

    // The key cache lives as long as the process: a key an earlier test (or
    // an earlier run of this one) fetched would be taken from it unasked.
    {
        std::lock_guard<std::mutex> hold(SliceInfo::keysLock);
        SliceInfo::keys.erase(site.url("enc/key.bin"));
    }
    site.reset();
    M3u8Run run(site.url("enc/index.m3u8"));
    ASSERT_EQ(run.init(), "");
    auto& slices = run.demux->sliceLists[0];
    ASSERT_EQ(slices.size(), 3u);
    for (auto& s : slices) {
        ASSERT_NE(s->Download(run.demux->http, false), nullptr);
        ASSERT_NE(s->key, nullptr);
    }
    EXPECT_EQ(slices[0]->keyURI, site.url("enc/key.bin"));  // relative, resolved
    EXPECT_EQ(site.count("/enc/key.bin"), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slices[0]->key), 16), hlstest::key_bytes());
    EXPECT_EQ(m3u8_video_of(slices[0]->data, slices[0]->length, slices[0]->key, slices[0]->IV), clearVideo);
    // ffmpeg writes the IV of each key line; the second slice decodes as well.
    std::string const clear1 = hlstest::slurp(site.file("clear/index1.ts"));
    EXPECT_EQ(m3u8_video_of(slices[1]->data, slices[1]->length, slices[1]->key, slices[1]->IV),
              m3u8_video_of(reinterpret_cast<unsigned char const*>(clear1.data()), static_cast<long>(clear1.size()),
                            nullptr, nullptr));

    // Media sequence 5 without IV: segments encrypted by openssl with 5, 6, 7.
    std::filesystem::create_directories(site.file("seq"));
    std::string playlist = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                           site.url("enc/key.bin") + "\"\n";
    for (int i = 0; i < 3; ++i) {
        char iv[33];
        snprintf(iv, sizeof iv, "%032x", 5 + i);
        std::string out;
        ASSERT_TRUE(quarlo::run_command({"openssl", "aes-128-cbc", "-K", hlstest::kKeyHex, "-iv", iv, "-in",
                                         site.file("clear/index" + std::to_string(i) + ".ts"), "-out",
                                         site.file("seq/s" + std::to_string(i) + ".ts")},
                                        &out))
            << out;
        playlist += "#EXTINF:4.0,\ns" + std::to_string(i) + ".ts\n";
    }
    hlstest::spill(site.file("seq/index.m3u8"), playlist);
    M3u8Run seq(site.url("seq/index.m3u8"));
    ASSERT_EQ(seq.init(), "");
    auto& s0 = seq.demux->sliceLists[0].front();
    ASSERT_NE(s0->Download(seq.demux->http, false), nullptr);
    EXPECT_EQ(s0->GetSliceNum(), 0u);
    EXPECT_EQ(m3u8_video_of(s0->data, s0->length, s0->key, s0->IV), clearVideo);
    EXPECT_EQ(site.count("/enc/key.bin"), 1u);  // the process-wide key cache
}

TEST(SliceInfo, KeyLinesAndRefusedKeys) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    VuskCurl http("M3u8Demux");
    // An AES-128 key is 16 bytes: one byte more, or two keys, is no key.
    hlstest::spill(site.file("key17.bin"), hlstest::key_bytes() + "x");
    hlstest::spill(site.file("key32.bin"), hlstest::key_bytes() + hlstest::key_bytes());
    struct Case {
        std::string line;
        std::string error;
    };
    Case const cases[] = {
        {"METHOD=SAMPLE-AES,URI=\"" + site.url("enc/key.bin") + "\"", "Unsupported encryption method"},
        {"METHOD=AES-128,URI=\"" + site.url("key15.bin") + "\"",
         "Unable to get key " + site.url("key15.bin") + ": it holds 15 bytes, not 16"},
        {"METHOD=AES-128,URI=\"" + site.url("key17.bin") + "\"",
         "Unable to get key " + site.url("key17.bin") + ": it holds 17 bytes, not 16"},
        {"METHOD=AES-128,URI=\"" + site.url("key32.bin") + "\"",
         "Unable to get key " + site.url("key32.bin") + ": it holds 32 bytes, not 16"},
        {"METHOD=AES-128,URI=\"" + site.url("nokey.bin") + "\"", "Unable to get key " + site.url("nokey.bin") + ": HTTP 404"},
        {"METHOD=AES-128,URI=\"file:///etc/hostname\"",
         "Unable to get key file:///etc/hostname: not an http or https address"},
        {"METHOD=AES-128,URI=\"x\",IV=0xzz", "Unsupported IV: IV=0xzz"},
    };
    for (Case const& c : cases) {
        SliceInfo s(site.url("clear/index0.ts"), c.line, 4, false, 0);
        EXPECT_EQ(hlstest::error_of([&] { s.Download(http, false); }), c.error) << c.line;
    }
    // METHOD=NONE: no key; a keypack key with an explicit IV: no fetch.
    SliceInfo none(site.url("clear/index0.ts"), "METHOD=NONE,URI=\"" + site.url("nokey.bin") + "\"", 4, false, 0);
    ASSERT_NE(none.Download(http, false), nullptr);
    EXPECT_EQ(none.key, nullptr);
    EXPECT_EQ(none.keyLine, "");
    site.reset();
    SliceInfo packed(site.url("clear/index0.ts"), "METHOD=AES-128,URI=\"" + site.url("unfetched.bin") + "\",IV=0x1",
                     4, false, 9);
    packed.SetKey(reinterpret_cast<unsigned char const*>("0123456789abcdef"), 16);
    ASSERT_NE(packed.Download(http, false), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packed.IV), 16), std::string(15, '\0') + '\x01');
    EXPECT_EQ(packed.GetSliceNum(), 9u);
    EXPECT_EQ(site.count("/unfetched.bin"), 0u);
}

// A key server that takes the request and never answers fails the slice
// within the slice's own attempt time-out instead of holding the job.
TEST(SliceInfo, KeyFromAServerThatNeverAnswersFailsInTime) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    nettest::SilentPeer silent;
    ASSERT_TRUE(silent.ready());
    VuskCurl http("M3u8Demux");
    SliceInfo s(site.url("clear/index0.ts"), "METHOD=AES-128,URI=\"" + silent.base_url() + "/key.bin\"", 4, false, 0);
    s.attemptTimeoutMs = 300;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(hlstest::error_of([&] { s.Download(http, false); }),
              "Unable to get key " + silent.base_url() + "/key.bin: no answer within 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(silent.accepted(), 1);
}

TEST(SliceInfo, OtherProtocolsAndFailedDownloadsFetchNothing) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    hlstest::spill(site.file("proto/index.m3u8"),
                   "#EXTINF:4,\nfile:///etc/hostname\n#EXTINF:4,\nftp://127.0.0.1:1/x.ts\n");
    M3u8Run run(site.url("proto/index.m3u8"));
    ASSERT_EQ(run.playlists(), "");
    for (auto& s : run.demux->sliceLists[0]) {
        EXPECT_THROW(s->Download(run.demux->http, false), std::runtime_error) << s->url;
        EXPECT_EQ(s->data, nullptr);
    }
    // Five attempts, then the URL and the reason as a runtime error; the
    // default pauses.
    SliceInfo failing(site.url("status/503"), "", 4, false, 0);
    EXPECT_EQ(failing.attempts, 5);
    EXPECT_EQ(failing.attemptTimeoutMs, 16000);
    EXPECT_EQ(failing.retryPauseMs, 5000);
    failing.retryPauseMs = 1;
    try {
        failing.Download(run.demux->http, false);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), site.url("status/503") + ": HTTP 503");
    }
}

TEST(SliceInfo, CacheIsUsedOnlyWhenSafe) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    quarlo_test::ScratchDir scratch("vusk_hls_cache");
    std::string const cache = scratch.path("cache");
    std::filesystem::create_directories(cache);
    chmod(cache.c_str(), 0700);
    SliceInfo::SetCacheFolders(cache + "/", "");
    VuskCurl http("M3u8Demux");
    std::string const clear = hlstest::slurp(site.file("clear/index1.ts"));

    site.reset();
    {
        // Named by the SHA-256 of the whole URL (as sha256sum gives it).
        SliceInfo a(site.url("clear/index1.ts?tok=1"), "", 4, false, 0);
        ASSERT_NE(a.Download(http, true), nullptr);
        a.StoreInCache(true);
        std::string digest;
        quarlo::run_command({"sh", "-c", "printf %s \"$0\" | sha256sum", a.url}, &digest);
        EXPECT_EQ(a.CachePath(true), cache + "/" + digest.substr(0, 64));
        EXPECT_EQ(hlstest::slurp(a.CachePath(true)), clear);
        SliceInfo again(a.url, "", 4, false, 0);
        ASSERT_NE(again.Download(http, true), nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(again.data), again.length), clear);
        EXPECT_EQ(site.count("/clear/index1.ts"), 1u);
        // An empty cache file is a miss.
        hlstest::spill(a.CachePath(true), "");
        SliceInfo c(a.url, "", 4, false, 0);
        ASSERT_NE(c.Download(http, true), nullptr);
        c.StoreInCache(true);
        EXPECT_EQ(c.length, static_cast<int>(clear.size()));
        EXPECT_EQ(site.count("/clear/index1.ts"), 2u);
    }
    // Different URLs never share a file: a CDN that names its segments in
    // the query, or paths that differ only where "/" and "." stand.
    {
        std::vector<std::string> urls;
        for (int i = 0; i < 3; ++i) urls.push_back(site.url("q?f=clear/index" + std::to_string(i) + ".ts"));
        hlstest::spill(site.file("a.b/c"), "first");
        hlstest::spill(site.file("a/b.c"), "second");
        urls.push_back(site.url("a.b/c"));
        urls.push_back(site.url("a/b.c"));
        for (int round = 0; round < 2; ++round) {  // downloaded, then from the cache
            for (size_t i = 0; i < urls.size(); ++i) {
                SliceInfo s(urls[i], "", 4, false, 0);
                ASSERT_NE(s.Download(http, true), nullptr);
                s.StoreInCache(true);
                std::string const want = i < 3 ? hlstest::slurp(site.file("clear/index" + std::to_string(i) + ".ts"))
                                               : (i == 3 ? "first" : "second");
                EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data), s.length), want) << urls[i] << " " << round;
            }
        }
        EXPECT_EQ(site.count("/q?f=clear/index2.ts"), 1u);
        EXPECT_EQ(site.count("/a/b.c"), 1u);
    }
    // A link planted under the slice's name is neither read nor written through.
    {
        std::string const victim = scratch.path("victim");
        hlstest::spill(victim, "keep me");
        SliceInfo probe(site.url("clear/index2.ts"), "", 4, false, 0);
        std::string const path = probe.CachePath(true);
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        ASSERT_NE(probe.Download(http, true), nullptr);
        probe.StoreInCache(true);
        EXPECT_EQ(probe.length, static_cast<int>(hlstest::slurp(site.file("clear/index2.ts")).size()));
        EXPECT_EQ(hlstest::slurp(victim), "keep me");
    }
    // Unsafe folders are not used: a link, another owner, group-writable.
    std::string const real = scratch.path("real");
    std::filesystem::create_directories(real);
    chmod(real.c_str(), 0700);
    std::string const link = scratch.path("link");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string const foreign = scratch.path("foreign");
    std::filesystem::create_directories(foreign);
    chmod(foreign.c_str(), 0700);
    bool const canChown = chown(foreign.c_str(), 65534, 65534) == 0;
    std::string const open = scratch.path("open");
    std::filesystem::create_directories(open);
    chmod(open.c_str(), 0770);
    for (std::string const& folder : {link, foreign, open}) {
        if (folder == foreign && !canChown) continue;
        SliceInfo::SetCacheFolders(folder + "/", "");
        EXPECT_EQ(SliceInfo::CacheFolder(true), "") << folder;
        SliceInfo s(site.url("clear/index0.ts"), "", 4, false, 0);
        EXPECT_EQ(s.CachePath(true), "");
        ASSERT_NE(s.Download(http, true), nullptr);
        s.StoreInCache(true);
    }
    EXPECT_TRUE(std::filesystem::is_empty(real));
    // A long URL still gets a short name.
    SliceInfo::SetCacheFolders(cache + "/", "");
    SliceInfo longName(site.url(std::string(3000, 'y') + ".ts"), "", 4, false, 0);
    EXPECT_EQ(longName.CachePath(true).size(), cache.size() + 65);
    SliceInfo::SetCacheFolders("", "");
}

// The cache stays within its limit: once it would pass it, the slices used
// longest ago go first (a slice read from the cache counts as used), and a
// temporary file an ended writer left goes once it is an hour old. Other
// files in the folder stay.
TEST(SliceInfo, CacheKeepsWithinItsLimit) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    EXPECT_EQ(SliceInfo::CacheLimit(), 1LL << 30);  // the prescribed bound
    quarlo_test::ScratchDir scratch("vusk_hls_bound");
    std::string const cache = scratch.path("cache");
    std::filesystem::create_directories(cache);
    chmod(cache.c_str(), 0700);
    SliceInfo::SetCacheFolders(cache + "/", cache + "/");
    hlstest::spill(cache + "/notes.txt", "not a slice");
    std::string const stale = cache + "/" + std::string(64, 'a') + ".part.1.1";
    hlstest::spill(stale, "left by a writer that ended");
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    std::string const segment = hlstest::slurp(site.file("clear/index0.ts"));
    // Room for three slices.
    SliceInfo::SetCacheLimit(static_cast<long long>(segment.size()) * 3 + 100);
    VuskCurl http("M3u8Demux");
    std::vector<std::string> paths;
    auto const start = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    for (int i = 0; i < 5; ++i) {
        SliceInfo s(site.url("clear/index0.ts?n=" + std::to_string(i)), "", 4, false, 0);
        ASSERT_NE(s.Download(http, false), nullptr);
        s.StoreInCache(false);
        paths.push_back(s.CachePath(false));
        ASSERT_TRUE(std::filesystem::exists(paths.back())) << i;
        // Each cached a minute after the one before.
        std::filesystem::last_write_time(paths.back(), start + std::chrono::minutes(i));
        if (i == 2) {
            // The first slice is used again: it is now the most recent.
            SliceInfo again(site.url("clear/index0.ts?n=0"), "", 4, false, 0);
            ASSERT_NE(again.Download(http, false), nullptr);
            EXPECT_TRUE(again.cached);
        }
    }
    std::vector<bool> kept;
    for (auto const& p : paths) kept.push_back(std::filesystem::exists(p));
    EXPECT_EQ(kept, (std::vector<bool>{true, false, false, true, true}));
    EXPECT_TRUE(std::filesystem::exists(cache + "/notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(stale));
    SliceInfo::SetCacheLimit(0);
    SliceInfo::SetCacheFolders("", "");
}

TEST(SliceReader, ReadsWhatIsLeft) {
    unsigned char const bytes[5] = {1, 2, 3, 4, 5};
    SliceReader r;
    EXPECT_EQ(r.BytesLeft(), 0);
    r.Point(bytes, 5);
    unsigned char out[8] = {};
    EXPECT_EQ(r.ReadBytes(out, 3), 3);
    EXPECT_EQ(r.BytesLeft(), 2);
    EXPECT_EQ(r.ReadBytes(out, 8), 2);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(r.ReadBytes(out, 8), 0);
}

// The fuzz target's seed corpus (ffmpeg's playlists and crafted ones),
// replayed in every build.
TEST(M3u8Demux, FuzzCorpusReplays) {
    quarlo_test::LogCapture capture(1);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/fuzz/m3u8_playlist";
    size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::string const bytes = hlstest::slurp(entry.path().string());
        SCOPED_TRACE(entry.path().string());
        m3u8_playlist_fuzz::run_one(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
        ++files;
    }
    EXPECT_GE(files, 5u);
}

// A playlist without EXT-X-ENDLIST (still growing) is read once per job: a
// second reading given the first one's playlists (the graph after the
// analysis) works on the same segments, even after the playlist grew or
// went, and fetches no playlist itself; a master's chosen variant is kept
// the same way.
TEST(M3u8Demux, ASecondReadingUsesTheFirstReadingsPlaylists) {
    HlsSite& site = HlsSite::get();
    ASSERT_TRUE(site.ready());
    std::string const head = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    std::string const one = "#EXTINF:4.0,\n../clear/index0.ts\n";
    for (std::string const path : {"growing/index.m3u8", "master.m3u8"}) {
        SCOPED_TRACE(path);
        bool const growing = path == "growing/index.m3u8";
        if (growing) hlstest::spill(site.file(path), head + one);
        M3u8Run first(site.url(path));
        ASSERT_EQ(first.playlists(), "");
        Json::Value const read = first.graph.QueryJSON("hls_playlists");
        ASSERT_TRUE(read.isObject());
        EXPECT_EQ(read.size(), growing ? 1u : 2u);
        std::vector<std::string> urls;
        for (auto const& s : first.demux->sliceLists[first.demux->selectedVariant]) urls.push_back(s->url);
        if (growing) hlstest::spill(site.file(path), head + one + one + one);
        site.reset();
        M3u8Run second(site.url(path));
        second.graph.SetJSON("hls_playlists", read);
        ASSERT_EQ(second.playlists(), "");
        std::vector<std::string> again;
        for (auto const& s : second.demux->sliceLists[second.demux->selectedVariant]) again.push_back(s->url);
        EXPECT_EQ(again, urls);
        EXPECT_EQ(site.count("/" + path), 0u);
        // Without them the playlist as it is now is read.
        M3u8Run third(site.url(path));
        ASSERT_EQ(third.playlists(), "");
        EXPECT_EQ(third.demux->sliceLists[third.demux->selectedVariant].size(), growing ? 3u : urls.size());
    }
}
