// Encoding profiles: the renditions (rays) a vusk or a file is encoded into,
// read from and written back to the JSON text the service sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}
namespace quarlo {
struct AvFrmSpecs;
}

// One rendition. The texts preset, profile and extraOpts are owned C texts
// (preset and profile are never null, extraOpts may be); a copy duplicates
// them and the encoder list and shares the colour description.
struct ProfileRay {
    ProfileRay();
    ~ProfileRay();
    ProfileRay(ProfileRay const& other);
    ProfileRay& operator=(ProfileRay const& other);

    // Any encoder name containing "h264" or "x264".
    bool is_h264() const;
    // Any encoder name containing "hevc" or "x265".
    bool is_hevc() const;
    // No encoder name ends with "_nvenc".
    bool IsNvencDisabled() const;
    // Some encoder name ends with "_nvenc".
    bool IsNvencAllowed() const;
    // The only encoder name ends with "_nvenc".
    bool IsNvencRequired() const;
    // The encoder names joined with ", ".
    std::string EncoderStr() const;
    // Fits the source's display shape into maxW x maxH; sets encW and encH (even).
    void CalcEncodedSize(int src_w, int src_h, int sar_num, int sar_den);
    // Stores the colour name; "sdr", "hlg" and "hdr10" (any case) also set
    // specs, any other name leaves specs empty.
    void set_csp(std::string const& name);
    void set_specs(std::shared_ptr<quarlo::AvFrmSpecs> const& s);
    // The frame rate as the fraction it names: fps/1, or for an NTSC rate
    // (fpsDen 1001) fps x 1000/1001; 0/1 for a ray without a rate.
    int frame_rate_num() const { return fpsDen == 1001 ? fps * 1000 : fps; }
    int frame_rate_den() const { return fpsDen == 1001 ? 1001 : 1; }
    double frame_rate() const { return static_cast<double>(frame_rate_num()) / frame_rate_den(); }

    int id = 0;
    int maxW = 0;
    int maxH = 0;
    int aKbps = 0;
    int aMaxChannels = 2;
    double overshoot = 2.0;
    int vKbps = 0;
    int aoKbps = 0;
    // The whole number of the frame rate: 30 for 30 and for 29.97 (fpsDen
    // 1001). 0: the ray names no rate.
    int fps = 0;
    int fpsDen = 1;
    int skipF = 0;
    int threads = -1;
    char* preset = nullptr;
    char* profile = nullptr;
    std::vector<std::string> encoders;
    int vPasses = 0;
    bool isHD = false;
    int EncryptionKey = 0;
    int max_bframes = 0;
    char* extraOpts = nullptr;
    int sampleRate = 0;
    int encW = 0;
    int encH = 0;
    int gop = 0;
    std::string csp = "sdr";
    std::shared_ptr<quarlo::AvFrmSpecs> specs;
};

// A parsed profile. Never changed after construction except through its
// rays (encoded size, colour, the video bit rate lowered at run time).
class Profile {
public:
    // parse: reads text (JSON, comments allowed, nothing but blanks and
    // comments after the object); any failure throws std::runtime_error
    // "failed to parse Profile", followed where the fault is known by ": "
    // and what is wrong, naming the ray ("rays"[1], "dr_ray") and the member,
    // and nothing is kept. A ray refuses bit rates and sizes below 0 and a
    // frame rate not above 0 or neither whole nor an NTSC rate (29.97, 59.94,
    // 23.976...; those are kept as the fractions they name).
    // Without parse, text is ignored (may be null) and the profile holds the
    // DR ray and one copy of it.
    Profile(char const* text, int sample_rate, bool parse);
    ~Profile();
    Profile(Profile const&) = delete;
    Profile& operator=(Profile const&) = delete;

    // Compact JSON ending with a line feed; ids, extraOpts, key maps and the
    // frame rate of a ray without one are not written.
    std::string to_json_str() const;
    // The ray's test; an index outside the rays throws
    // std::runtime_error("invalid ray index").
    bool is_h264(int index) const;
    bool is_hevc(int index) const;

    ProfileRay* dr_ray = nullptr;
    ProfileRay** rays = nullptr;
    int ray_count = 0;
    int slicedur = 4;
    // One key index per ray, in ray order (empty when the JSON had no rays).
    std::vector<int> keymap_for_hls;
    std::vector<int> keymap_for_dash;
    std::vector<int> keymap_for_fairplay;

private:
    ProfileRay const& ray_at(int index) const;
};

// A new ray read from one JSON ray object; index is its position (its id
// unless "id" is given) and is named in warnings. Throws on bad input, a
// std::runtime_error whose text names the ray as "rays"[index] and the
// member.
ProfileRay* parse_ray(int index, Json::Value const& ray, int sample_rate);
// The key map called name for count rays: the member's entry at each ray's
// id, modulo 16; a missing member, or a ray whose id has no entry, gets the
// default (DASH: the ray's EncryptionKey; HLS and FairPlay: its position).
std::vector<int> parse_keymap(Json::Value root, char const* name, ProfileRay** rays, int count);
// The failover ray used when the profile has no "dr_ray".
ProfileRay* make_dr_ray(int sample_rate);
// The JSON object of one ray, as to_json_str writes it.
Json::Value to_json(ProfileRay const& ray);
