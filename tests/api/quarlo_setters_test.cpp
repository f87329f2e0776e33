// The typed job setters: what each stores, the audio track slots, gains and
// the name tables, and what a refused call leaves.
#include <cstring>
#include <map>
#include <vector>

#include "api/api_test_support.h"

namespace {

using quarlo::capi::JobText;

// Each test gets a fresh handle and job. The handle is declared first because the job is built on
// its address, and so it also outlives the job. Refusals that have a job leave their reason in the
// handle's last_error; those without one can only be seen in the log.
class QZSettersTest : public quarlo_test::LogCaptureTest {
protected:
    _QuarloHandle handle;
    _QuarloJob job{&handle};
    char const* last_error() const { return handle.last_error.get(); }
};

TEST_F(QZSettersTest, TextSettersStoreCopiesAndRefuseNullTexts) {
    struct Case {
        char const* call;
        // A function pointer paired with a pointer to the member it should fill lets one loop
        // drive setters that differ only in their target. A new text setter needs just a row in
        // the table.
        int (*set)(_QuarloJob*, char const*);
        JobText _QuarloJob::*field;
    };
    // The two ports are stored as texts, like the rest. QZSetChannel writes container_id and also
    // sets container_type, which is checked after the loop.
    Case const cases[] = {
        {"QZSetSourceFile", &QZSetSourceFile, &_QuarloJob::source_path},
        {"QZSetDescription", &QZSetDescription, &_QuarloJob::description},
        {"QZSetExternalID", &QZSetExternalID, &_QuarloJob::external_id},
        {"QZSetBreakRanges", &QZSetBreakRanges, &_QuarloJob::break_ranges},
        {"QZSetExportTTMLPath", &QZSetExportTTMLPath, &_QuarloJob::export_ttml_path},
        {"QZSetSCCPath", &QZSetSCCPath, &_QuarloJob::scc_path},
        {"QZSetPrimaryTrack", &QZSetPrimaryTrack, &_QuarloJob::primary_track},
        {"QZSetLibraries", &QZSetLibraries, &_QuarloJob::libraries},
        {"QZSetAPIPort", &QZSetAPIPort, &_QuarloJob::api_port},
        {"QZSetSSLPort", &QZSetSSLPort, &_QuarloJob::ssl_port},
        {"QZSetSSLCert", &QZSetSSLCert, &_QuarloJob::ssl_cert},
        {"QZSetChannel", &QZSetChannel, &_QuarloJob::container_id},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.call);
        // A writable array, so that the caller's text can be changed after the call. Both texts
        // have 11 characters, so the strcpy below exactly fills the 12 bytes.
        char text[] = "first value";
        EXPECT_EQ(c.set(&job, text), 0);
        std::strcpy(text, "overwritten");  // the job kept its own copy
        EXPECT_STREQ((job.*c.field).get(), "first value");
        EXPECT_EQ(c.set(&job, "second"), 0);  // the first copy is released once
        EXPECT_STREQ((job.*c.field).get(), "second");
        // Refused: the stored text stays and the login says why.
        handle.last_error.clear();
        // 4 is the result for an unusable argument throughout these tests.
        EXPECT_EQ(c.set(&job, nullptr), 4);
        EXPECT_STREQ((job.*c.field).get(), "second");
        EXPECT_EQ(std::string(last_error()), std::string(c.call) + ": a text is required");
        clear();
        // Without a job there is no handle to keep an error, so the reason goes to the log, still
        // prefixed with the setter's name.
        EXPECT_EQ(c.set(nullptr, "x"), 4);
        EXPECT_TRUE(logged(std::string(c.call) + ": no job given"));
    }
    EXPECT_STREQ(QZGetSourcePath(&job), "second");
    EXPECT_EQ(job.container_type, 1);  // QZSetChannel
    EXPECT_EQ(QZSetContainer(&job, 2, "container-9"), 0);
    EXPECT_EQ(job.container_type, 2);
    EXPECT_STREQ(job.container_id.get(), "container-9");
    // The null id refuses the whole call: the new type 3 is not stored either, and the type stays
    // 2.
    EXPECT_EQ(QZSetContainer(&job, 3, nullptr), 4);
    EXPECT_EQ(job.container_type, 2);
}

TEST_F(QZSettersTest, ListsNumbersAndFlags) {
    EXPECT_EQ(QZAddTTML(&job, "/media/en.ttml", "en"), 0);
    EXPECT_EQ(QZAddTTML(&job, "/media/fr.ttml", "fr"), 0);
    // A missing language refuses the entry as a whole, so the list still has two elements below.
    EXPECT_EQ(QZAddTTML(&job, "/media/de.ttml", nullptr), 4);
    EXPECT_EQ(QZAddThumb(&job, "thumb_", 320, 180), 0);
    EXPECT_EQ(job.ttml_list.size(), 2u);
    EXPECT_EQ(job.ttml_list[1]["file_path"].asString(), "/media/fr.ttml");
    EXPECT_EQ(job.ttml_list[1]["lang"].asString(), "fr");
    EXPECT_EQ(job.thumbs[0]["prefix"].asString(), "thumb_");
    EXPECT_EQ(job.thumbs[0]["bw"].asInt(), 320);
    EXPECT_EQ(job.thumbs[0]["bh"].asInt(), 180);

    EXPECT_EQ(QZSetTrim(&job, 1500, 60000), 0);
    EXPECT_EQ(QZSetAspectRatio(&job, 16, 9), 0);
    EXPECT_EQ(QZSetClearDash(&job, 1), 0);
    // Stored as a flag: 2 simply becomes true.
    EXPECT_EQ(QZSetLowLatency(&job, 2), 0);
    EXPECT_EQ(QZSetRTMPStrictPaths(&job, 1), 0);
    EXPECT_EQ(QZSetFmp4Aes128(&job, 1), 0);
    EXPECT_EQ(QZSetSliceDownloadFailureNonFatal(&job, 1), 0);
    EXPECT_EQ(QZSetAudioLayout(&job, 5), 0);
    EXPECT_EQ(QZSetSourceType(&job, 3), 0);
    EXPECT_EQ(QZSetExpireAge(&job, 86400), 0);
    // Stores type 1, the same value that the name "good" selects in the NameTables test.
    EXPECT_EQ(QZDeinterlace(&job), 0);
    EXPECT_EQ(QZSetJobType(&job, 77), 0);
    EXPECT_EQ(job.trim_start, 1500);
    EXPECT_EQ(job.trim_dur, 60000);
    EXPECT_EQ(job.force_ar_num, 16);
    EXPECT_EQ(job.force_ar_den, 9);
    EXPECT_EQ(job.clear_dash, 1);
    EXPECT_TRUE(job.low_latency);
    EXPECT_TRUE(job.rtmp_strict_paths);
    EXPECT_TRUE(job.fmp4_aes128);
    EXPECT_EQ(job.slice_download_failure_nonfatal, 1);
    EXPECT_EQ(job.audio_layout, 5);
    EXPECT_EQ(job.source_type, 3);
    EXPECT_EQ(job.expire_age, 86400);
    EXPECT_EQ(QZGetDeinterlaceType(&job), 1);

    // The primary track takes the video away; a later choice wins.
    EXPECT_EQ(QZSelectVideoTrack(&job, 1), 0);
    EXPECT_EQ(QZSetPrimaryTrack(&job, "asset-1"), 0);
    // The value -2 replaces the video track 1 chosen just before, so the order of these two
    // setters matters to the caller.
    EXPECT_EQ(job.video_track, -2);
    EXPECT_EQ(QZSelectVideoTrack(&job, 0), 0);
    EXPECT_EQ(job.video_track, 0);
}

// job.tracks is both the number of slots in use and the index of the next free one. The language,
// description and Dolby setters write to that next slot without advancing it; QZSelectAudioTrack
// and QZAddAudioTrackMix take the slot and advance.
TEST_F(QZSettersTest, AudioTrackSlotsFillInOrderUntilAllAreUsed) {
    // Describe first, then add: the description lands on the added slot.
    EXPECT_EQ(QZSetLanguageCode(&job, "spa"), 0);
    EXPECT_EQ(QZSetTrackDescription(&job, "Spanish"), 0);
    EXPECT_EQ(QZSetDolbyOnTrack(&job), 0);
    // Takes slot 0 for source track 3, and with it the three settings made above; it also sets bit
    // 3 of the mask.
    EXPECT_EQ(QZSelectAudioTrack(&job, 3), 0);
    EXPECT_EQ(QZSelectAudioTrack(&job, 5), 0);
    EXPECT_EQ(QZSetLanguageCode(&job, "eng"), 0);  // for slot 2, the next one
    // Starts at a value that is neither a slot nor the -1 reported on failure, so the checks prove
    // that the call wrote it.
    int out = -7;
    EXPECT_EQ(QZAddAudioTrackMix(&job, &out), 0);
    EXPECT_EQ(out, 2);
    EXPECT_STREQ(job.track_lang[0].get(), "spa");
    EXPECT_STREQ(job.track_desc[0].get(), "Spanish");
    EXPECT_EQ(job.track_dolby[0], 1);
    // Slot 1 was added with nothing described beforehand, so the language of slot 0 has not
    // carried over.
    EXPECT_EQ(job.track_lang[1].get(), nullptr);
    EXPECT_STREQ(job.track_lang[2].get(), "eng");
    EXPECT_EQ(job.track_index[0], 3);
    EXPECT_EQ(job.track_index[1], 5);
    EXPECT_EQ(job.track_index[2], 2);  // a mix output is its own slot
    // Only selected source tracks have a bit, 8 + 32 = 40 here; the mix in slot 2 adds none.
    EXPECT_EQ(job.selected_audio_mask, (1ull << 3) | (1ull << 5));

    // Source tracks outside the 64-bit mask are refused.
    for (int bad : {64, -1, 1000}) {
        // 64 is the first value past the mask. Shifting a 64-bit one by 64 or by a negative count
        // is undefined in C++, so the range has to be checked before the bit is formed.
        SCOPED_TRACE(bad);
        EXPECT_EQ(QZSelectAudioTrack(&job, bad), 4);
        EXPECT_NE(std::string(last_error()).find("outside 0 to 63"), std::string::npos);
    }
    EXPECT_EQ(QZSelectAudioTrack(&job, 63), 0);
    EXPECT_EQ(job.selected_audio_mask >> 63, 1u);
    // Slots went to track 3, track 5, the mix and track 63; the three refused calls used none.
    EXPECT_EQ(job.tracks, 4);

    while (job.tracks < 31) ASSERT_EQ(QZSelectAudioTrack(&job, 0), 0);
    // The last two slots are remembered to show that calls on a full job do not overwrite them.
    int const index_before[] = {job.track_index[29], job.track_index[30]};
    auto const mask_before = job.selected_audio_mask;
    clear();
    // A full job gives 5 here but 9 from QZAddAudioTrackMix, which also sets its output to -1 so
    // that no stale slot number is left with the caller.
    EXPECT_EQ(QZSelectAudioTrack(&job, 7), 5);
    EXPECT_EQ(job.tracks, 31);
    EXPECT_EQ(QZAddAudioTrackMix(&job, &out), 9);
    EXPECT_EQ(out, -1);
    EXPECT_TRUE(logged("job->tracks < MAX_TRACKS"));
    // The describing setters need a next slot to write to. With 31 in use that index would be 31,
    // past the last slot, so they refuse as well.
    EXPECT_EQ(QZSetLanguageCode(&job, "deu"), 5);
    EXPECT_EQ(QZSetTrackDescription(&job, "German"), 5);
    EXPECT_EQ(QZSetDolbyOnTrack(&job), 5);
    EXPECT_STREQ(last_error(), "QZSetDolbyOnTrack: all 31 audio track slots are in use");
    EXPECT_EQ(job.tracks, 31);
    // The mask is unchanged: the refused selection of track 7 did not set its bit before finding
    // the slots full.
    EXPECT_EQ(job.selected_audio_mask, mask_before);
    EXPECT_EQ(job.track_index[29], index_before[0]);
    EXPECT_EQ(job.track_index[30], index_before[1]);
    // The job is still full, yet the result is 4 and not 9: the missing output pointer decides.
    EXPECT_EQ(QZAddAudioTrackMix(&job, nullptr), 4);
}

TEST_F(QZSettersTest, GainTablesFromTextAndSingleEntries) {
    // Visits all 31 tracks with 2 subtracks each. Exact comparison is fine because the gains used
    // are small whole numbers, which a double holds exactly.
    auto all_gains_are = [&](double value) {
        for (size_t t = 0; t < 31; ++t) {
            for (size_t s = 0; s < 2; ++s) {
                if (QZGetGainForTrackAndSubtrack(&job, t, s) != value) return false;
            }
        }
        return true;
    };
    // A bare number fills the whole table.
    EXPECT_EQ(QZSetGain(&job, "3"), 0);
    EXPECT_TRUE(all_gains_are(3.0));
    EXPECT_TRUE(job.gain_set);
    // In an array, each element belongs to the track at its position: a number sets both
    // subtracks, a pair sets one each. Tracks past the end become 0 and do not keep the 3 from the
    // call before, as track 2 shows.
    EXPECT_EQ(QZSetGain(&job, "[1, [2, 4]]"), 0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 0, 0), 1.0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 0, 1), 1.0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 1, 0), 2.0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 1, 1), 4.0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 2, 0), 0.0);
    // A pair element that is not a number: refused, the table stays.
    EXPECT_EQ(QZSetGain(&job, "[[\"loud\", 1]]"), 4);
    EXPECT_NE(std::string(last_error()).find("QZSetGain: unusable gain text"), std::string::npos);
    // The previous table is still in force, so the bad element was found before anything was
    // replaced.
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 1, 1), 4.0);
    // Not JSON, or null: every gain 0, and the table counts as set.
    job.gain_set = false;
    EXPECT_EQ(QZSetGain(&job, "{not json"), 0);
    EXPECT_TRUE(all_gains_are(0.0));
    EXPECT_TRUE(job.gain_set);
    // Gives track 0 a gain other than 0, so that the null text after it has something to reset.
    EXPECT_EQ(QZSetGain(&job, "[5]"), 0);
    EXPECT_EQ(QZSetGain(&job, nullptr), 0);
    EXPECT_TRUE(all_gains_are(0.0));

    // Track 30, subtrack 1 is the last valid entry; the next three calls each go beyond one limit
    // and return 8, not the 4 used for bad arguments.
    EXPECT_EQ(QZSetGainForTrackAndSubtrack(&job, 30, 1, -6.0), 0);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 30, 1), -6.0);
    EXPECT_EQ(QZSetGainForTrackAndSubtrack(&job, 31, 0, 1.0), 8);
    EXPECT_EQ(QZSetGainForTrackAndSubtrack(&job, 0, 2, 1.0), 8);
    // All bits set is what -1 becomes as an unsigned 64-bit index, so a negative track from a
    // caller is refused as too large.
    EXPECT_EQ(QZSetGainForTrackAndSubtrack(&job, ~0ull, 0, 1.0), 8);
    EXPECT_EQ(QZGetGainForTrackAndSubtrack(&job, 0, 0), 0.0);
}

TEST_F(QZSettersTest, NameTables) {
    struct Case {
        int (*set)(_QuarloJob*, char const*);
        int (*get)(_QuarloJob*);
        char const* name;
        int result;
        int stored;  // afterwards (the value before the call when refused)
    };
    // The rows share one job and depend on their order: a refused row expects what the last
    // accepted row stored, as "Good" leaves the 3 from "doubler". Deinterlace types and DRM modes
    // must match in case, and some names share a value: "wasteful" and "doubler" are both 3,
    // "quarlo" and "normal" both 0.
    Case const cases[] = {
        {&QZSetDeinterlaceType, &QZGetDeinterlaceType, "good", 0, 1},
        {&QZSetDeinterlaceType, &QZGetDeinterlaceType, "wasteful", 0, 3},
        {&QZSetDeinterlaceType, &QZGetDeinterlaceType, "none", 0, 2},
        {&QZSetDeinterlaceType, &QZGetDeinterlaceType, "doubler", 0, 3},
        {&QZSetDeinterlaceType, &QZGetDeinterlaceType, "Good", 4, 3},
        {&QZSetDeinterlaceType, &QZGetDeinterlaceType, nullptr, 4, 3},
        {&QZSetDeinterlaceFieldOrder, &QZGetDeinterlaceFieldOrder, "TFF", 0, 0},
        {&QZSetDeinterlaceFieldOrder, &QZGetDeinterlaceFieldOrder, "bff", 0, 1},
        {&QZSetDeinterlaceFieldOrder, &QZGetDeinterlaceFieldOrder, "top", 4, 1},
        {&QZSetDeinterlaceFieldOrder, &QZGetDeinterlaceFieldOrder, nullptr, 4, 1},
        {&QZSetDeinterlaceFieldOrder, &QZGetDeinterlaceFieldOrder, "Auto", 0, -1},
        {&QZSetDRMMode, &QZGetDRMMode, "quarlo", 0, 0},
        {&QZSetDRMMode, &QZGetDRMMode, "studio", 0, 2},
        {&QZSetDRMMode, &QZGetDRMMode, "off", 0, 1},
        {&QZSetDRMMode, &QZGetDRMMode, "Quarlo", 4, 1},
        {&QZSetDRMMode, &QZGetDRMMode, "widevine", 4, 1},
        {&QZSetDRMMode, &QZGetDRMMode, "normal", 0, 0},
        {&QZSetDRMMode, &QZGetDRMMode, "studio_drm_required", 0, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(c.set(&job, c.name), c.result);
        EXPECT_EQ(c.get(&job), c.stored);
    }
    EXPECT_TRUE(logged("Unknown drm mode: widevine"));
    EXPECT_TRUE(logged("QZSetDeinterlaceFieldOrder: unknown field order top"));
    EXPECT_EQ(QZSetDRMMode(nullptr, "quarlo"), 4);
    // Getters without a job give the initial values.
    EXPECT_EQ(QZGetDRMMode(nullptr), -1);
    EXPECT_EQ(QZGetDeinterlaceFieldOrder(nullptr), -1);
    // 0 is none of the values that the type names store, so an untouched job can be told from one
    // set to "none", which is 2.
    EXPECT_EQ(QZGetDeinterlaceType(nullptr), 0);
    EXPECT_EQ(QZGetNoAudio(nullptr), 0);
    EXPECT_EQ(QZGetDraloxID(nullptr), nullptr);
    EXPECT_EQ(QZSetDraloxID(&job, "dralox-7"), 0);
    // Compares addresses, not texts: the getter lends the job's own text, so the caller must not
    // release it.
    EXPECT_EQ(QZGetDraloxID(&job), job.dralox_id.get());
}

// Within an output, a channel takes one input and an input goes to one channel. An input must also
// not be selected as a track of its own; the refusals below break these rules one at a time.
TEST_F(QZSettersTest, MixedOutputTracksTakeEachInputOnOneChannel) {
    int out = -1;
    ASSERT_EQ(QZAddAudioTrackMix(&job, &out), 0);
    ASSERT_EQ(out, 0);
    EXPECT_EQ(QZMixAudioTrack(&job, 0, 1, 0), 0);
    // Channels need not be filled in order: 1 stays free, and the next refusals use it.
    EXPECT_EQ(QZMixAudioTrack(&job, 0, 2, 2), 0);
    clear();
    EXPECT_EQ(QZMixAudioTrack(&job, 0, 3, 0), 4);  // channel 0 has its input
    EXPECT_TRUE(logged("false"));
    // Channel 1 is free, so the input's earlier use is the only ground for refusal.
    EXPECT_EQ(QZMixAudioTrack(&job, 0, 1, 1), 4);  // input 1 is mixed already
    // Sets bit 4 of the mask, which is what the mix call then runs into: input 4 is in no mix and
    // channel 1 is still free.
    QZSelectAudioTrack(&job, 4);
    EXPECT_EQ(QZMixAudioTrack(&job, 0, 4, 1), 4);  // input 4 is selected
    struct Case {
        int output, input, channel;
        // The name of the check expected in the log, which shows which limit refused the call; the
        // result is 4 in each case.
        char const* assertion;
    };
    // Outputs and inputs run from 0 to 30, channels from 0 to 63. Two rows aim at channel 0 of
    // output 0, which already has an input, and still report the index check.
    Case const out_of_range[] = {{31, 5, 0, "sane_track_index"}, {0, 31, 0, "sane_track_index"},
                                 {-1, 5, 0, "sane_track_index"}, {0, -2, 0, "sane_track_index"},
                                 {0, 5, 64, "sane_channel"},     {0, 5, -1, "sane_channel"}};
    for (auto const& c : out_of_range) {
        SCOPED_TRACE(testing::Message() << c.output << " " << c.input << " " << c.channel);
        clear();
        EXPECT_EQ(QZMixAudioTrack(&job, c.output, c.input, c.channel), 4);
        EXPECT_TRUE(logged(c.assertion));
    }
    // Only the accepted inputs are in the mix and the mask.
    ASSERT_EQ(job.mixes.size(), 1u);
    quarlo::AMix const& mix = job.mixes.at(0);
    // The two maps mirror each other, and each accepted input must appear in both: channel 0 holds
    // track 1, and track 1 points back to channel 0.
    EXPECT_EQ(mix.channelToTrack, (std::map<int32_t, int32_t>{{0, 1}, {2, 2}}));
    EXPECT_EQ(mix.trackToChannel, (std::map<int32_t, int32_t>{{1, 0}, {2, 2}}));
    // Bits 1 and 2 come from the mix and bit 4 from the selection, 22 in all; the refused inputs 3
    // and 5 left no bit.
    EXPECT_EQ(job.selected_audio_mask, (1ull << 1) | (1ull << 2) | (1ull << 4));
    // Only slots 0 and 1 are taken at this point, yet output 3 is accepted: the index is held to
    // the table's limit, not to the slots in use. 30 and 63 are the highest input and channel.
    EXPECT_EQ(QZMixAudioTrack(&job, 3, 30, 63), 0);  // an output of its own
    EXPECT_EQ(job.mixes.at(3).channelToTrack.at(63), 30);
}

TEST_F(QZSettersTest, RoutingTextsGoToTheNextSlot) {
    using quarlo::audio::audio_routing_channel_source_data_t;
    // Flattens the sources of one channel to {track, channel, level} triples, so that they can be
    // compared with a plain list.
    auto sources = [](quarlo::audio::audio_routing_channel_data_t const& c) {
        std::vector<std::vector<unsigned>> out;
        for (auto const& s : c.sources) out.push_back({s.track, s.channel, s.level});
        return out;
    };
    // The text reads codec=layout|output=track:channel, with commas between outputs. The codec
    // word sends it to the aac table, at the index given by job.tracks, here 0.
    EXPECT_EQ(QZSetMix(&job, "aac=stereo|L=0:0,R=0:1"), 0);
    ASSERT_EQ(job.routing.aac.size(), 1u);
    EXPECT_EQ(job.routing.aac[0].codec, "aac");
    EXPECT_EQ(job.routing.aac[0].layout, "stereo");
    ASSERT_EQ(job.routing.aac[0].channels.size(), 2u);
    EXPECT_EQ(job.routing.aac[0].channels[1].channel, 2u);  // R
    // R=0:1 means track 0, channel 1; with no @ part the level is 1000.
    EXPECT_EQ(sources(job.routing.aac[0].channels[1]), (std::vector<std::vector<unsigned>>{{0, 1, 1000}}));
    EXPECT_EQ(job.tracks, 0);  // the slot count is the host's to advance

    // Advances the slot count, so the next routing text lands at index 1.
    QZSelectAudioTrack(&job, 0);
    // Blanks around the parts are ignored, & joins several sources for one output, and @500 sets
    // the level of the one source it follows; the other keeps 1000.
    EXPECT_EQ(QZSetMix(&job, " aac = stereo | L = 0:0@500 & 1:0 "), 0);
    EXPECT_EQ(sources(job.routing.aac[1].channels[0]), (std::vector<std::vector<unsigned>>{{0, 0, 500}, {1, 0, 1000}}));
    QZSelectAudioTrack(&job, 1);
    EXPECT_EQ(QZSetMix(&job, "stereo|L=0,R=1"), 0);  // no codec word: both outputs
    // The dolby table had no text for slots 0 and 1 but still has three elements, because its
    // index must match the slot number.
    ASSERT_EQ(job.routing.dolby.size(), 3u);
    EXPECT_EQ(job.routing.aac[2].codec, "aac");
    EXPECT_EQ(job.routing.dolby[2].codec, "dolby");
    // The dolby side is given layout 5.1 even though the text says stereo.
    EXPECT_EQ(job.routing.dolby[2].layout, "5.1");
    QZSelectAudioTrack(&job, 2);
    EXPECT_EQ(QZSetMix(&job, "dolby=5.1|L=0,C=1,R=2,LFE=3,RL=4,RR=5"), 0);
    EXPECT_EQ(job.routing.dolby[3].channels.size(), 6u);

    // Sizes taken before the refused texts; comparing them afterwards shows that no bad text added
    // an element to either table.
    auto const aac_before = job.routing.aac.size();
    auto const dolby_before = job.routing.dolby.size();
    for (char const* bad : {"dolby=stereo|L=0", "both=stereo|L=0", "stereo|L=16", "7.1|L=0", "aac=stereo|L=0 x",
                            "aac=stereo|L=0@1001", "", "   ", "aac=stereo|", "aac=mono|L=0"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(QZSetMix(&job, bad), 4);
    }
    EXPECT_TRUE(logged("QZSetMix: unusable routing text \"dolby=stereo|L=0\""));
    EXPECT_EQ(QZSetMix(&job, nullptr), 4);
    EXPECT_EQ(QZSetMix(nullptr, "stereo|L=0"), 4);
    EXPECT_EQ(job.routing.aac.size(), aac_before);
    EXPECT_EQ(job.routing.dolby.size(), dolby_before);

    while (job.tracks < 31) QZSelectAudioTrack(&job, 9);
    // With every slot used the result is 9, as for QZAddAudioTrackMix on a full job, and the aac
    // table does not grow.
    EXPECT_EQ(QZSetMix(&job, "aac=mono|X=0"), 9);
    EXPECT_EQ(job.routing.aac.size(), aac_before);
}

}  // namespace
