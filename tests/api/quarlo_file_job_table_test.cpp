// Whole file jobs on a table of small sources ffmpeg makes for the run:
// containers, codecs, timings, tracks that start late and streams whose
// parameters change along the way. Each ends 0 with what FFmpeg's own
// decoders make of it, picture by picture and to its last sound, at the
// source's own times (one offset for the whole source, within a frame).
// A row is one line: what it is, the file's name and ffmpeg's arguments,
// or the pieces of a transport stream joined byte for byte.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/file_job_sources_support.h"
#include "media/ffmpeg_cli_support.h"
#include "support/scratch_dir.h"

namespace {

using namespace filejobsources;

struct TableRow {
    char const* what;
    std::string name;  // under the run's folder; its extension picks the container
    std::string args;  // ffmpeg's arguments before the output's name
    // Or each piece's arguments (MPEG-TS), joined in order: "{at}" in them
    // is where the piece starts, where the sound of the one before ends
    // and `gap` seconds more.
    std::vector<std::string> pieces{};
    double gap = 0;
    double soundLeftOut = -1;  // seconds the census leaves out on purpose, where checked
    double soundEarly = 0;     // seconds the first sound may come before the source's (see SourcesCase)
};

// Where the sound of an MPEG-TS piece starts and ends, in seconds.
struct TableSound {
    double first = 0;
    double end = 0;
};

TableSound table_sound(std::string const& path) {
    TableSound out{1e9, 0};
    Json::Value const root = ffview::read(path, false, true);
    for (auto const& p : root["packets"]) {
        double const t = std::stod(p.get("pts_time", "0").asString());
        out.first = std::min(out.first, t);
        out.end = std::max(out.end, t + std::stod(p.get("duration_time", "0").asString()));
    }
    return out;
}

// The folder of this run's sources: made once per process, removed with it.
quarlo_test::ScratchDir const& table_dir() {
    static quarlo_test::ScratchDir const dir("vusk_file_job_table");
    return dir;
}

// A start of ffmpeg costs more CPU than making one of these small sources
// (about 0.15 s, most of it the dynamic linker binding its 200 libraries),
// so every row that is one ffmpeg run is made by one start for the whole
// table, each row an output of its own inputs. The encoders run on one
// thread each: one process makes the outputs one frame after another.
char const* const kOneThread = " -threads 1 ";

// A row's ffmpeg arguments split where its inputs end: each input's own
// options and name ("-f", "-itsoffset", "-i"), its pictures before its sound
// as ffmpeg's own choice of streams puts them, and then its output's
// options. False when the inputs hold anything else.
struct TableInputs {
    std::vector<std::string> pictures;  // each input's options and name
    std::vector<std::string> sound;
    std::string output;
};

bool table_inputs(std::string const& args, TableInputs& out) {
    std::vector<std::pair<size_t, size_t>> words;  // where each word starts and ends
    for (size_t at = args.find_first_not_of(' '); at != std::string::npos; at = args.find_first_not_of(' ', at)) {
        size_t const end = std::min(args.find(' ', at), args.size());
        words.emplace_back(at, end);
        at = end;
    }
    auto const word = [&](size_t k) { return args.substr(words[k].first, words[k].second - words[k].first); };
    std::string options;
    size_t outputAt = 0;
    for (size_t k = 0; k + 1 < words.size(); k += 2) {
        std::string const option = word(k);
        if (option != "-f" && option != "-itsoffset" && option != "-i") break;
        options += option + " " + word(k + 1) + " ";
        if (option != "-i") continue;
        std::string const name = word(k + 1);
        if (name.rfind("testsrc2=", 0) == 0) {
            out.pictures.push_back(options);
        } else if (name.rfind("sine=", 0) == 0) {
            out.sound.push_back(options);
        } else {
            return false;
        }
        options.clear();
        outputAt = words[k + 1].second;
    }
    out.output = args.substr(outputAt);
    return !out.pictures.empty() || !out.sound.empty();
}

// Makes the rows' sources that are one ffmpeg run each by one start: true
// when it made them all (else each is made by a start of its own, which
// names the row that fails).
bool table_make_together(std::vector<TableRow const*> const& rows, std::vector<std::string> const& paths) {
    std::string inputs;
    std::string outputs;
    int count = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        TableInputs in;
        if (!table_inputs(rows[i]->args, in)) return false;
        for (auto const* kind : {&in.pictures, &in.sound}) {
            for (std::string const& input : *kind) {
                inputs += input;
                outputs += "-map " + std::to_string(count++) + " ";
            }
        }
        outputs += in.output + kOneThread + paths[i] + " ";
    }
    if (vusk_test::run_ffmpeg(inputs + outputs)) return true;
    for (std::string const& path : paths) std::filesystem::remove(path);
    return false;
}

// Rows of one ffmpeg run each, with the paths of their sources.
struct TablePlain {
    std::vector<TableRow const*> rows;
    std::vector<std::string> paths;
};

// Makes the rows' sources by one start, or by a start each when that fails
// (which names the row that fails).
void table_make_plain(TablePlain const& plain) {
    if (plain.rows.empty() || table_make_together(plain.rows, plain.paths)) return;
    for (size_t i = 0; i < plain.rows.size(); ++i) {
        EXPECT_TRUE(vusk_test::run_ffmpeg(plain.rows[i]->args + kOneThread + plain.paths[i]))
            << plain.rows[i]->what << ": ffmpeg " << plain.rows[i]->args;
    }
}

// Makes the pieces of the rows `joined` and joins each row's: every
// round of pieces (one of each row that has it, with the time it starts
// at) by one start, as table_make_together makes them (the first round
// with the sources of `along`, rows of one run each), or a start each when
// that fails.
void table_make_pieces(std::vector<TableRow> const& rows, std::vector<size_t> const& which,
                       std::vector<std::string> const& pieces, std::vector<double> const& at, size_t p,
                       TablePlain const& along = {}) {
    std::vector<TableRow> made;
    for (size_t k = 0; k < which.size(); ++k) {
        std::string args = rows[which[k]].pieces[p];
        if (size_t const token = args.find("{at}"); token != std::string::npos) {
            args.replace(token, 4, std::to_string(at[k]));
        }
        made.push_back({rows[which[k]].what, pieces[k], args + " -f mpegts"});
    }
    TablePlain all{along.rows, along.paths};
    for (size_t k = 0; k < made.size(); ++k) {
        all.rows.push_back(&made[k]);
        all.paths.push_back(pieces[k]);
    }
    table_make_plain(all);
}

// How far after its "{at}" ffmpeg puts the first sound of a piece that is
// not the first: its MPEG-TS muxer starts the times 1.4 s on (its default
// delay and preload), and the AAC encoder's first frame comes its 1024
// samples of priming before that. A guess that spares a piece being made
// twice: one whose sound begins elsewhere is made again where it should.
double table_piece_lead(std::string const& args) {
    size_t const at = args.find("sample_rate=");
    double const rate = at == std::string::npos ? 48000 : std::stod(args.substr(at + 12));
    return 1.4 - 1024 / rate;
}

void table_make_joined(std::vector<TableRow> const& rows, std::vector<std::string> const& paths,
                       std::vector<size_t> const& joined, TablePlain const& along) {
    std::vector<vusk_test::Bytes> bytes(rows.size());
    std::vector<double> at(rows.size(), 0);
    std::vector<double> end(rows.size(), 0);  // where the sound of each row's pieces so far ends
    size_t most = 0;
    for (size_t i : joined) most = std::max(most, rows[i].pieces.size());
    for (size_t p = 0; p < most; ++p) {
        std::vector<size_t> which;  // the rows that have a piece p
        for (size_t i : joined) {
            if (p < rows[i].pieces.size()) which.push_back(i);
        }
        std::vector<std::string> pieces;
        std::vector<double> starts;
        for (size_t i : which) {
            pieces.push_back(paths[i] + ".piece" + std::to_string(p) + ".ts");
            starts.push_back(at[i]);
        }
        table_make_pieces(rows, which, pieces, starts, p, p == 0 ? along : TablePlain{});
        std::vector<TableSound> sound(which.size());
        for (size_t k = 0; k < which.size(); ++k) sound[k] = table_sound(pieces[k]);
        // The muxer moves only a piece whose times would begin below 0 (the
        // first), so a later one is made where its sound should begin by
        // table_piece_lead's guess, seen once it is made, and made again
        // to begin where the row says when the guess was wrong.
        std::vector<size_t> again;
        std::vector<std::string> againPieces;
        std::vector<double> againStarts;
        for (size_t k = 0; k < which.size(); ++k) {
            size_t const i = which[k];
            double const off = end[i] + rows[i].gap - sound[k].first;
            if (p == 0 || std::abs(off) < 0.0005) continue;
            at[i] += off;
            again.push_back(i);
            againPieces.push_back(pieces[k]);
            againStarts.push_back(at[i]);
        }
        if (!again.empty()) table_make_pieces(rows, again, againPieces, againStarts, p);
        for (size_t k = 0; k < which.size(); ++k) {
            size_t const i = which[k];
            // Made again, a piece keeps the length it had; where its sound
            // ends is of use to a piece after it alone.
            if (p + 1 < rows[i].pieces.size() && std::count(again.begin(), again.end(), i) != 0) {
                sound[k] = table_sound(pieces[k]);
            }
            end[i] = sound[k].end;
            if (p + 1 < rows[i].pieces.size()) at[i] = end[i] + rows[i].gap - table_piece_lead(rows[i].pieces[p + 1]);
            vusk_test::Bytes const piece = vusk_test::read_file(pieces[k]);
            bytes[i].insert(bytes[i].end(), piece.begin(), piece.end());
        }
    }
    for (size_t i : joined) vusk_test::write_file(paths[i], bytes[i]);
}

// Makes every row's source, each once per run: the rows of one ffmpeg run
// by one start, the joined ones a round of pieces at a time (the first
// round by that same start); answers their paths, in order.
std::vector<std::string> table_make(std::vector<TableRow> const& rows) {
    std::vector<std::string> paths(rows.size());
    TablePlain plain;
    // The joined rows' pieces, the first of every row, then the second, and
    // so on, each round of them by one start.
    std::vector<size_t> joined;
    for (size_t i = 0; i < rows.size(); ++i) {
        paths[i] = table_dir().path(rows[i].name);
        std::error_code ec;
        if (std::filesystem::file_size(paths[i], ec) > 0 && !ec) continue;
        if (!rows[i].pieces.empty()) {
            joined.push_back(i);
        } else {
            plain.rows.push_back(&rows[i]);
            plain.paths.push_back(paths[i]);
        }
    }
    if (joined.empty()) {
        table_make_plain(plain);
    } else {
        table_make_joined(rows, paths, joined, plain);
    }
    return paths;
}

// Makes the rows' sources and runs their jobs, all at once.
void table_expect(std::vector<TableRow> const& rows) {
    std::vector<std::string> const paths = table_make(rows);
    std::vector<SourcesCase> cases;
    for (size_t i = 0; i < rows.size(); ++i) {
        SourcesCase c{rows[i].what, paths[i]};
        c.soundLeftOut = rows[i].soundLeftOut;
        c.soundEarly = rows[i].soundEarly;
        cases.push_back(c);
    }
    sources_expect(cases);
}

// Pictures: 64x36 test pattern at rate for seconds (or at size).
std::string pictures(char const* rate = "30", double seconds = 3, char const* size = "64x36") {
    return "-f lavfi -i testsrc2=size=" + std::string(size) + ":rate=" + rate + ":duration=" + std::to_string(seconds) +
           " ";
}
// Sound: a 440 Hz tone at rate for seconds, mono or stereo.
std::string tone(int rate = 48000, double seconds = 3, int channels = 1) {
    return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
           std::to_string(seconds) + " " + (channels == 2 ? "-ac 2 " : "");
}

char const* const kH264 = "-c:v libx264 -preset ultrafast -g 30 -bf 2 ";  // B-frames
char const* const kH264NoB = "-c:v libx264 -preset ultrafast -g 30 -bf 0 ";
char const* const kAac = "-c:a aac ";

// One piece of a transport stream joined to others: seconds of pictures at
// size and of a tone at rate with channels, placed where the row says.
std::string table_piece(int rate, int channels = 1, char const* size = "64x36", double seconds = 1.5) {
    return pictures("30", seconds, size) + tone(rate, seconds, channels) + kH264 + kAac + "-output_ts_offset {at}";
}

}  // namespace

// Every container ffmpeg writes that a user may hand the job, with the
// codecs it usually holds.
TEST(FileJobTable, EveryContainerEndsWhole) {
    std::string const av = pictures() + tone();
    table_expect({
        {"MP4, H.264 with B-frames and AAC", "plain.mp4", av + kH264 + kAac},
        {"fragmented MP4", "fragmented.mp4", av + kH264 + kAac + "-movflags +frag_keyframe+empty_moov"},
        {"MOV, H.264 and PCM", "pcm.mov", av + kH264 + "-c:a pcm_s16le"},
        {"MKV, x264's own defaults and Vorbis", "defaults.mkv", av + "-c:v libx264 -c:a libvorbis"},
        {"WebM, VP9 and Opus", "vp9.webm", av + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus"},
        {"AVI, H.264 without B-frames and MP3", "h264.avi", av + kH264NoB + "-c:a libmp3lame"},
        {"AVI, H.264 with B-frames and MP3", "h264_b.avi", av + kH264 + "-c:a libmp3lame"},
        {"MPEG-TS, H.264 and AAC", "h264.ts", av + kH264 + kAac},
        {"MPEG-PS, MPEG-2 and AC-3", "mpeg2.mpg", av + "-c:v mpeg2video -c:a ac3 -f vob"},
        {"FLV at 15 fps, H.264 and AAC", "h264.flv", pictures("15") + tone() + kH264 + kAac},
        {"ADTS", "alone.aac", tone() + kAac + "-f adts"},
        {"MP3", "alone.mp3", tone(44100) + "-c:a libmp3lame"},
        {"WAV", "alone.wav", tone(22050) + "-c:a pcm_s16le"},
    });
}

// Each video and audio codec a user may hand the job.
TEST(FileJobTable, EveryCodecEndsWhole) {
    std::string const av = pictures() + tone();
    table_expect({
        {"H.264 without B-frames, MP3 in MP4", "nob.mp4", av + kH264NoB + "-c:a libmp3lame"},
        {"HEVC and AAC in MP4", "hevc.mp4",
         av + "-c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hvc1 " + kAac},
        {"HEVC and AC-3 in MPEG-TS", "hevc.ts", av + "-c:v libx265 -preset ultrafast -x265-params log-level=none -c:a ac3"},
        {"VP9 and Opus in MKV", "vp9.mkv", av + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus"},
        {"AV1 and Opus in MKV", "av1.mkv", av + "-c:v libaom-av1 -cpu-used 8 -c:a libopus"},
        {"MPEG-2 and MP2 in MPEG-TS", "mpeg2.ts", av + "-c:v mpeg2video -c:a mp2"},
        {"H.264 and AC-3 in MKV", "ac3.mkv", av + kH264 + "-c:a ac3"},
        {"VP9 and Vorbis in WebM", "vorbis.webm", av + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libvorbis"},
        {"H.264 and 24-bit PCM at 44.1 kHz in MOV", "pcm24.mov", pictures() + tone(44100) + kH264 + "-c:a pcm_s24le"},
    });
}

// Picture rates and timings: NTSC rates, pictures that come unevenly, at
// half the rate their stream declares, and clean gaps and jumps.
TEST(FileJobTable, EveryTimingEndsWhole) {
    // Screen-recording timing: 20 pictures 1 to 300 ms apart.
    std::string const uneven = pictures("30", 3) + "-frames:v 20 -vf \"settb=1/1000,setpts='if(eq(N,0),0,PREV_OUTPTS+1+"
                                                   "floor(random(0)*300))'\" -fps_mode passthrough " +
                               kH264;
    table_expect({
        {"23.976 fps in MP4", "ntsc24.mp4", pictures("24000/1001") + tone() + kH264 + kAac},
        {"59.94 fps in MKV", "ntsc60.mkv", pictures("60000/1001") + tone() + kH264 + kAac},
        {"pictures 1 to 300 ms apart in MP4", "uneven.mp4", uneven + "-video_track_timescale 1000"},
        {"pictures 1 to 300 ms apart in MKV", "uneven.mkv", uneven},
        {"pictures 1 to 300 ms apart without B-frames in MP4", "uneven_nob.mp4", uneven + kH264NoB},
        {"MPEG-2 at 12.5 pictures a second in a 25 fps stream, MPEG-TS", "half.ts",
         pictures("25", 1.5) + tone() + "-c:v mpeg2video -bf 0 -bsf:v setts=pts=PTS*2:dts=DTS*2 -c:a mp2"},
        {"MPEG-TS with a 40 ms pause in the sound", "pause.ts",
         pictures() + tone() + kH264 + kAac + "-af \"asetpts='PTS+gte(T,1.5)*0.04/TB'\""},
        {"MPEG-TS with a 40 ms pause in 44.1 kHz sound (decoded and resampled)", "pause441.ts",
         pictures() + tone(44100) + kH264 + kAac + "-af \"asetpts='PTS+gte(T,1.5)*0.04/TB'\""},
        {"MPEG-TS with one picture time absent", "absent.ts",
         pictures() + tone() + kH264 + kAac + "-vf \"setpts='PTS+gte(T,1.5)/30/TB'\" -fps_mode passthrough"},
        {"MPEG-TS whose clock leaps 4 s ahead", "leap.ts",
         pictures() + tone() + kH264 + kAac +
             "-vf \"setpts='PTS+gte(T,1.5)*4/TB'\" -fps_mode passthrough -af \"asetpts='PTS+gte(T,1.5)*4/TB'\""},
        {"MP4 with a 1 s hole in the sound", "hole.mp4",
         pictures() + tone() + kH264 + kAac + "-af \"asetpts='PTS+gte(T,1)/TB'\""},
        // A window in the pause holds no picture of the source's: it carries
        // one made of the picture before it.
        {"MPEG-TS whose pictures pause 8 s under the sound", "picture_pause.ts",
         pictures("30", 3) + tone(48000, 11) + kH264 + kAac + "-vf \"setpts='PTS+gte(T,1)*8/TB'\" -fps_mode passthrough"},
        {"two MPEG-TS clips joined 0.3 s apart", "apart.ts", "", {table_piece(48000), table_piece(48000)}, 0.3},
    });
}

// One track that starts well after the other (up to 10 s): both keep the
// times the source gives them.
TEST(FileJobTable, ALateTrackKeepsItsTime) {
    table_expect({
        {"sound 10 s after the pictures, MPEG-TS", "late10.ts",
         pictures("30", 11) + "-itsoffset 10 " + tone(48000, 1) + kH264 + kAac + "-f mpegts"},
        {"sound 5 s after the pictures, MP4", "late5.mp4", pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + kH264 + kAac},
        {"pictures 2 s after the sound, MKV", "video2.mkv", "-itsoffset 2 " + pictures("30", 1) + tone() + kH264 + kAac},
        // The windows before the first picture carry one made of it.
        {"pictures 5 s after the sound, MKV", "video5.mkv", "-itsoffset 5 " + pictures("30", 1) + tone(48000, 6) + kH264 + kAac},
        {"pictures 5 s after the sound, MPEG-TS", "video5.ts",
         "-itsoffset 5 " + pictures("30", 1) + tone(48000, 6) + kH264 + kAac + "-f mpegts"},
        // Sound the slices carry as the source holds it, in codecs other
        // than AAC: the windows before it hold silence of its own kind.
        {"MP3 sound 5 s after the pictures, MP4", "late5mp3.mp4",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + kH264 + "-c:a libmp3lame "},
        {"AC-3 sound 5 s after the pictures, MP4", "late5ac3.mp4",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + kH264 + "-c:a ac3 "},
        {"MP2 sound 5 s after the pictures, MPEG-TS", "late5mp2.ts",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + kH264 + "-c:a mp2 -f mpegts"},
        {"PCM sound 5 s after the pictures, MOV", "late5pcm.mov",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + kH264 + "-c:a pcm_s16le "},
        // Opus: the silence is of the other mode than the first frame's, so
        // that the decoder meets that frame as a fresh one does.
        {"Opus sound 5 s after the pictures, MKV", "late5opus.mkv",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + kH264 + "-c:a libopus "},
        // Vorbis: the silence is made for the source's own setup. Its first
        // packet, which starts a decoder and gives nothing there, now gives
        // the overlap of its block with the silence: the encoder's spill of
        // the tone into the quarter block before it (2.7 ms at most).
        {"Vorbis sound 6 s after the pictures, MKV", "late6vorbis.mkv",
         pictures("30", 7) + "-itsoffset 6 " + tone(48000, 1) + kH264 + "-c:a libvorbis ", {}, 0, -1, 256.0 / 48000},
        {"stereo Vorbis 5 s after the pictures, WebM", "late5vorbis.webm",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1, 2) +
             "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis -q:a 2 ",
         {}, 0, -1, 256.0 / 48000},
        // No silence of its kind can be made (Opus beyond two channels maps
        // its streams its own way): the sound is decoded.
        {"5.1 Opus 5 s after the pictures, MKV", "late5opus6.mkv",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + kH264 + "-ac 6 -c:a libopus "},
        // Decoded sound (at 44.1 kHz): silence up to where the decoder's
        // first samples begin (a first Vorbis packet gives none).
        {"stereo Vorbis at 44.1 kHz 5 s after the pictures, WebM", "late5vorbis441.webm",
         pictures("30", 6) + "-itsoffset 5 " + tone(44100, 1, 2) +
             "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis -q:a 2 "},
        {"AAC at 44.1 kHz 5 s after the pictures, MP4", "late5aac441.mp4",
         pictures("30", 6) + "-itsoffset 5 " + tone(44100, 1) + kH264 + kAac},
        {"Opus sound 5 s after VP8 pictures, Ogg", "late5vp8.ogg",
         pictures("30", 6) + "-itsoffset 5 " + tone(48000, 1) + "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libopus "},
    });
}

// Sound that ends well before the pictures: the windows after its end
// carry silence of its own kind up to where the pictures end, or decoded
// silence where the sound is decoded. Pictures that end well before the
// sound: each window after them carries one picture made of the last, and
// the census counts it made.
TEST(FileJobTable, AnEarlyEndKeepsItsTime) {
    table_expect({
        {"sound ending 5 s before the pictures, AAC in MP4", "early5.mp4", pictures("30", 6) + tone(48000, 1) + kH264 + kAac},
        {"MP3 sound ending 5 s before the pictures, MKV", "early5mp3.mkv",
         pictures("30", 6) + tone(48000, 1) + kH264 + "-c:a libmp3lame "},
        {"AC-3 sound ending 5 s before the pictures, MPEG-TS", "early5ac3.ts",
         pictures("30", 6) + tone(48000, 1) + kH264 + "-c:a ac3 -f mpegts"},
        {"Vorbis sound ending 5 s before the pictures, WebM", "early5vorbis.webm",
         pictures("30", 6) + tone(48000, 1) + "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis -q:a 2 "},
        // Decoded (at 44.1 kHz): decoded silence, counted read.
        {"AAC at 44.1 kHz ending 5 s before the pictures, MP4", "early5aac441.mp4",
         pictures("30", 6) + tone(44100, 1) + kH264 + kAac},
        {"5.1 Opus ending 5 s before the pictures, MKV", "early5opus6.mkv",
         pictures("30", 6) + tone(48000, 1) + kH264 + "-ac 6 -c:a libopus "},
        {"pictures ending 5 s before the sound, MP4", "vearly5.mp4", pictures("30", 1) + tone(48000, 6) + kH264 + kAac},
        {"pictures ending 5 s before the sound, MKV", "vearly5.mkv", pictures("30", 1) + tone(48000, 6) + kH264 + kAac},
        {"pictures ending 5 s before the sound, MPEG-TS", "vearly5.ts",
         pictures("30", 1) + tone(48000, 6) + kH264 + kAac + "-f mpegts"},
    });
}

// Transport streams whose sound changes its channels, or whose pictures
// change their size, at a join of two pieces.
TEST(FileJobTable, AChangeAlongTheStreamKeepsItsTime) {
    table_expect({
        {"MPEG-TS, sound from mono to stereo", "stereo.ts", "", {table_piece(48000), table_piece(48000, 2)}},
        {"MPEG-TS, pictures from 64x36 to 96x54", "bigger.ts", "",
         {table_piece(48000), table_piece(48000, 1, "96x54")}},
    });
}

// Transport streams whose sound changes its sample rate at a join, where
// ffmpeg's muxer puts several AAC frames in each PES packet (FFmpeg's
// demuxer times the frames after the first by the old rate): every sample
// is delivered at the time its PES packet and its own rate give it, up and
// down, with the channels changing too, inside a window and at its edge.
TEST(FileJobTable, ASampleRateChangeKeepsItsTime) {
    table_expect({
        {"MPEG-TS, sound from 44.1 to 48 kHz", "rate_up.ts", "", {table_piece(44100), table_piece(48000)}},
        {"MPEG-TS, sound from 48 to 44.1 kHz", "rate_down.ts", "", {table_piece(48000), table_piece(44100)}},
        {"MPEG-TS, mono 44.1 to stereo 48 kHz inside the first of two windows", "rate_inside.ts", "",
         {table_piece(44100, 1, "64x36", 2.5), table_piece(48000, 2, "64x36", 3)}},
        // (192 frames of 48 kHz sound: 4.096 s, where the first window ends.)
        {"MPEG-TS, stereo 48 to mono 44.1 kHz where the first window ends", "rate_edge.ts", "",
         {table_piece(48000, 2, "64x36", 4.07), table_piece(44100, 1, "64x36", 2)}},
        // Clips joined where the next one's sound begins 50 ms before the
        // last one's ends: what lies over the sound before is left out
        // (named so in the census), the rest keeps its time.
        {"MPEG-TS, 44.1 then 48 kHz sound beginning 50 ms early", "overlap.ts", "",
         {table_piece(44100), table_piece(48000)}, -0.05, 0.05},
    });
}

