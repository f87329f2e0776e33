/*
 * Turns profile JSON into an owned array of rays, a separate dr ray and three key maps, and writes
 * the rays back as JSON. The Profile constructor parses the text, hands each array element to
 * read_ray, then builds the key maps from the finished rays, whose ids they need. The small get_
 * helpers check one member and throw a ProfileFault naming place, key and value, which the
 * constructor turns into a std::runtime_error. Until parsing has succeeded, the rays stay in
 * unique_ptrs, because ~Profile does not run when its constructor throws. Each ray owns three C
 * strings, so its copies are deep.
 */
#include "net/profile.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/slicehelper.h"

namespace {

char* dup_text(char const* s) { return s != nullptr ? cstrdup(s) : nullptr; }

// Clearing the pointer matters when a text is replaced: if reading the new one throws, the ray's
// destructor finds null instead of memory that was already freed.
void free_text(char*& s) {
    QuarloFree(s);
    s = nullptr;
}

// Matches substrings, not whole names, so "libx264" matches "x264"; an empty list gives false.
bool any_name(std::vector<std::string> const& names, char const* a, char const* b) {
    for (auto const& n : names) {
        if (n.find(a) != std::string::npos || n.find(b) != std::string::npos) return true;
    }
    return false;
}

bool is_nvenc(std::string const& name) { return quarlo::ends_with(name, "_nvenc"); }

// What is wrong with a profile, named by where it is ("rays"[1], "dr_ray",
// the profile) and the member; the constructor puts it after
// "failed to parse Profile: ".
class ProfileFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member's value as the profile wrote it, short, for the texts.
std::string profile_value_text(Json::Value const& v) {
    // With 15 digits, 59.94 is shown as it was written; 17 digits would show 59.939999999999998.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["precision"] = 15;
    std::string text = Json::writeString(builder, v);
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

[[noreturn]] void member_fault(std::string const& where, char const* key, Json::Value const& v, char const* what) {
    throw ProfileFault(where + " has \"" + key + "\": " + profile_value_text(v) + ", " + what);
}

// An integer member; missing gives fallback, null gives 0, a value that is
// not a number in the int range throws.
int get_int(Json::Value const& v, char const* key, int fallback, std::string const& where) {
    if (!v.isMember(key)) return fallback;
    Json::Value const& m = v[key];
    try {
        // asInt also converts: true gives 1 and 2.7 gives 2. It throws for a text such as "5" and
        // for a number beyond int, such as 3000000000, which the fault below tells apart by
        // isNumeric.
        return m.asInt();
    } catch (std::exception const&) {
    }
    member_fault(where, key, m, m.isNumeric() ? "which is out of range" : "which is not a number");
}

// A bit rate or a size: an integer member that is 0 or more.
int get_amount(Json::Value const& v, char const* key, std::string const& where) {
    int const n = get_int(v, key, 0, where);
    if (n < 0) member_fault(where, key, v[key], "which is below 0");
    return n;
}

// A text member; anything but a JSON string throws.
std::string get_text(Json::Value const& v, char const* key, std::string const& where) {
    // On a const object a missing key reads as null, which is not a string and so throws as well.
    Json::Value const& t = v[key];
    if (!t.isString()) member_fault(where, key, t, "which is not a text");
    return t.asString();
}

// "fps": missing or null leaves the ray without a rate (0); a whole rate
// and an NTSC rate are kept as the fractions they name (59.94 as
// 60000/1001); anything else is refused.
void read_frame_rate(ProfileRay& r, Json::Value const& ray, std::string const& where) {
    if (!ray.isMember("fps") || ray["fps"].isNull()) return;
    Json::Value const& v = ray["fps"];
    if (!v.isNumeric()) member_fault(where, "fps", v, "which is not a number");
    double const fps = v.asDouble();
    if (!(fps > 0)) member_fault(where, "fps", v, "and a frame rate must be above 0");
    quarlo::FrameRate const rate = quarlo::exact_frame_rate(fps);
    if (!rate.exact()) {
        member_fault(where, "fps", v,
                     "which is neither a whole frame rate nor an NTSC rate (such as 23.976, 29.97 or 59.94)");
    }
    // An NTSC rate is stored as its nominal whole rate with the denominator 1001: 59.94 is
    // 60000/1001, so fps becomes 60 and fpsDen 1001. A whole rate keeps its numerator as it is.
    r.fps = rate.den == 1001 ? rate.num / 1000 : rate.num;
    r.fpsDen = rate.den;
}

std::string ray_place(int index) { return "\"rays\"[" + std::to_string(index) + "]"; }

ProfileRay* read_ray(std::string const& where, int index, Json::Value const& ray, int sample_rate);

// Comment-tolerant JSON reader with the shape the log line names.
struct ProfileReader {
    bool parse(std::string const& text, Json::Value& root) {
        Json::CharReaderBuilder builder;
        // Only blanks and comments may follow the object: a profile with
        // more after it is not the profile it seems to be.
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        try {
            return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
        } catch (std::exception const&) {
            return false;  // nested deeper than the reader goes
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// ProfileRay

ProfileRay::ProfileRay() : preset(cstrdup("")), profile(cstrdup("main")) {}

ProfileRay::~ProfileRay() {
    free_text(preset);
    free_text(profile);
    free_text(extraOpts);
}

// Duplicates the three C strings, since both rays free their own; specs is shared between them. A
// new field must be added here and in operator= by hand, or copies silently miss it.
ProfileRay::ProfileRay(ProfileRay const& o)
    : id(o.id),
      maxW(o.maxW),
      maxH(o.maxH),
      aKbps(o.aKbps),
      aMaxChannels(o.aMaxChannels),
      overshoot(o.overshoot),
      vKbps(o.vKbps),
      aoKbps(o.aoKbps),
      fps(o.fps),
      fpsDen(o.fpsDen),
      skipF(o.skipF),
      threads(o.threads),
      preset(dup_text(o.preset)),
      profile(dup_text(o.profile)),
      encoders(o.encoders),
      vPasses(o.vPasses),
      isHD(o.isHD),
      EncryptionKey(o.EncryptionKey),
      max_bframes(o.max_bframes),
      extraOpts(dup_text(o.extraOpts)),
      sampleRate(o.sampleRate),
      encW(o.encW),
      encH(o.encH),
      gop(o.gop),
      csp(o.csp),
      specs(o.specs) {}

ProfileRay& ProfileRay::operator=(ProfileRay const& o) {
    if (this == &o) return *this;
    // The copy is made before this ray changes, so an exception while copying leaves it untouched.
    // The swaps then hand the old strings to copy, whose destructor frees them.
    ProfileRay copy(o);
    std::swap(preset, copy.preset);
    std::swap(profile, copy.profile);
    std::swap(extraOpts, copy.extraOpts);
    id = o.id;
    maxW = o.maxW;
    maxH = o.maxH;
    aKbps = o.aKbps;
    aMaxChannels = o.aMaxChannels;
    overshoot = o.overshoot;
    vKbps = o.vKbps;
    aoKbps = o.aoKbps;
    fps = o.fps;
    fpsDen = o.fpsDen;
    skipF = o.skipF;
    threads = o.threads;
    encoders = o.encoders;
    vPasses = o.vPasses;
    isHD = o.isHD;
    EncryptionKey = o.EncryptionKey;
    max_bframes = o.max_bframes;
    sampleRate = o.sampleRate;
    encW = o.encW;
    encH = o.encH;
    gop = o.gop;
    csp = o.csp;
    specs = o.specs;
    return *this;
}

// Decided by encoder names alone: "h264_nvenc" and "x264" both count, and a ray without encoders
// is neither H.264 nor HEVC.
bool ProfileRay::is_h264() const { return any_name(encoders, "h264", "x264"); }

bool ProfileRay::is_hevc() const { return any_name(encoders, "hevc", "x265"); }

bool ProfileRay::IsNvencDisabled() const { return !IsNvencAllowed(); }

// One name ending in "_nvenc" is enough, so {"h264_nvenc", "x264"} allows NVENC without requiring
// it.
bool ProfileRay::IsNvencAllowed() const {
    for (auto const& n : encoders) {
        if (is_nvenc(n)) return true;
    }
    return false;
}

bool ProfileRay::IsNvencRequired() const { return encoders.size() == 1 && is_nvenc(encoders[0]); }

// read_ray splits "encoder" at commas and trims the pieces, so this text reads back as the same
// list.
std::string ProfileRay::EncoderStr() const {
    std::string s;
    for (auto const& n : encoders) {
        if (!s.empty()) s += ", ";
        s += n;
    }
    return s;
}

void ProfileRay::CalcEncodedSize(int src_w, int src_h, int sar_num, int sar_den) {
    ScaleDimensions(src_w, src_h, maxW, maxH, sar_num, sar_den, &encW, &encH);
    QZ_ASSERT((encW & 1) == 0);
    QZ_ASSERT((encH & 1) == 0);
}

// Stores the name as given but compares it in lower case: "HDR10" stays in csp and yields the
// hdr10 specs. An unknown name is kept too, but drops specs set earlier, so they cannot go on
// describing another colour space.
void ProfileRay::set_csp(std::string const& name) {
    csp = name;
    std::string const lower = quarlo::to_lower(name);
    if (lower != "sdr" && lower != "hlg" && lower != "hdr10") {
        specs.reset();
        return;
    }
    // The shared preset picks a pixel format too; a ray describes colour
    // only, so the format stays open and the chroma siting is the usual left.
    auto s = std::make_shared<quarlo::AvFrmSpecs>();
    s->set_csp(lower);
    s->format = AV_PIX_FMT_NONE;
    s->chroma_location = AVCHROMA_LOC_LEFT;
    specs = s;
}

void ProfileRay::set_specs(std::shared_ptr<quarlo::AvFrmSpecs> const& s) { specs = s; }

// ---------------------------------------------------------------------------
// Reading and writing rays

ProfileRay* parse_ray(int index, Json::Value const& ray, int sample_rate) {
    return read_ray(ray_place(index), index, ray, sample_rate);
}

namespace {

// Builds the ray in a unique_ptr so that a fault in any member frees it, and releases it to the
// caller at the end. The place text is only for the messages; index serves as the id when the JSON
// gives none.
ProfileRay* read_ray(std::string const& where, int index, Json::Value const& ray, int sample_rate) {
    if (!ray.isObject()) throw ProfileFault(where + " is " + profile_value_text(ray) + ", not a ray object");
    auto r = std::make_unique<ProfileRay>();
    r->id = get_int(ray, "id", index, where);
    r->maxW = get_amount(ray, "maxW", where);
    r->maxH = get_amount(ray, "maxH", where);
    r->aKbps = get_amount(ray, "aKbps", where);
    // Tests for null first because get_int turns null into 0, while here null means the default of
    // 2 channels.
    r->aMaxChannels = ray.isMember("aMaxChannels") && !ray["aMaxChannels"].isNull()
                          ? get_int(ray, "aMaxChannels", 2, where)
                          : 2;

    // A missing overshoot gives 2.0, one that is not a number gives 1.0, and numbers are held
    // within 1.0 to 4.0: 0.5 becomes 1.0 and 7 becomes 4.0.
    double overshoot = 1.0;
    if (!ray.isMember("overshoot")) {
        overshoot = 2.0;
    } else if (ray["overshoot"].isNumeric()) {
        overshoot = ray["overshoot"].asDouble();
    }
    r->overshoot = overshoot <= 1.0 ? 1.0 : overshoot >= 4.0 ? 4.0 : overshoot;

    r->vKbps = get_amount(ray, "vKbps", where);
    r->aoKbps = get_amount(ray, "aoKbps", where);
    read_frame_rate(*r, ray, where);
    r->skipF = get_int(ray, "skipF", 0, where);
    r->threads = get_int(ray, "threads", -1, where);

    if (!ray.isMember("preset")) throw ProfileFault(where + " has no \"preset\"");
    free_text(r->preset);
    r->preset = cstrdup(get_text(ray, "preset", where).c_str());
    if (ray.isMember("profile")) {
        free_text(r->profile);
        r->profile = cstrdup(get_text(ray, "profile", where).c_str());
    }

    // "encoder" wins: when it is present, "nvenc" is not even read. Without it, "required" gives
    // NVENC alone, "allowed" puts NVENC before x264, and any other text means x264 alone.
    if (ray.isMember("encoder")) {
        std::vector<std::string> pieces;
        quarlo::split(get_text(ray, "encoder", where), ',', std::back_inserter(pieces));
        for (auto const& p : pieces) r->encoders.push_back(quarlo::trim(p));
    } else {
        std::string const nvenc = ray.isMember("nvenc") ? get_text(ray, "nvenc", where) : "disabled";
        if (nvenc == "required") {
            r->encoders = {"h264_nvenc"};
        } else if (nvenc == "allowed") {
            r->encoders = {"h264_nvenc", "x264"};
        } else {
            r->encoders = {"x264"};
        }
    }

    r->vPasses = get_int(ray, "vPasses", 0, where);
    if (ray.isMember("isHD")) {
        try {
            r->isHD = ray["isHD"].asBool();
        } catch (std::exception const&) {
            member_fault(where, "isHD", ray["isHD"], "which is not true or false");
        }
    }
    if (ray.isMember("EncryptionKey")) {
        // A key outside 0 to 15 is logged and set to 0 rather than refused; a value that is not an
        // int still throws.
        int const key = get_int(ray, "EncryptionKey", 0, where);
        if (key < 0 || key > 15) {
            elog("WARN: Ray %i EncryptionKey value %d out of bounds, setting to 0\n", index, key);
            r->EncryptionKey = 0;
        } else {
            r->EncryptionKey = key;
        }
    }
    r->max_bframes = get_int(ray, "max_bframes", 0, where);
    if (ray.isMember("extraOpts")) r->extraOpts = cstrdup(get_text(ray, "extraOpts", where).c_str());
    r->sampleRate = sample_rate;
    r->gop = get_int(ray, "gop", 0, where);
    if (ray.isMember("csp")) r->set_csp(get_text(ray, "csp", where));
    return r.release();
}

}  // namespace

// Gives one key per ray, in ray order, but looks the map up by ray id, not by position. With the
// map [3, 17] the stored keys are 3 and 1 (17 % 16), and a ray with id 1 gets 1. A ray at position
// 2 with id 5 lies outside the map and gets 2, or for dash its own EncryptionKey. A null map acts
// like an empty one.
std::vector<int> parse_keymap(Json::Value root, char const* name, ProfileRay** rays, int count) {
    bool const dash = std::string(name) == "keymap_for_dash";
    std::vector<int> given;
    if (root.isMember(name)) {
        Json::Value const& map = root[name];
        if (!map.isNull() && !map.isArray()) {
            throw ProfileFault(std::string("\"") + name + "\" is " + profile_value_text(map) + ", not an array");
        }
        for (Json::ArrayIndex i = 0; i < map.size(); ++i) {
            try {
                given.push_back(map[i].asInt() % 16);
            } catch (std::exception const&) {
                throw ProfileFault(std::string("\"") + name + "\"[" + std::to_string(i) + "] is " +
                                   profile_value_text(map[i]) + ", not a key index");
            }
        }
    }
    bool const has_map = root.isMember(name);
    std::vector<int> keys;
    keys.reserve(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) {
        int const id = rays[i]->id;
        if (has_map && id >= 0 && static_cast<size_t>(id) < given.size()) {
            keys.push_back(given[id]);
        } else {
            keys.push_back(dash ? rays[i]->EncryptionKey % 16 : i % 16);
        }
    }
    return keys;
}

// The dr ray for a profile that gives none: 720p at 30 fps with x264. csp is set directly, not
// through set_csp, so no specs object is built.
ProfileRay* make_dr_ray(int sample_rate) {
    auto r = std::make_unique<ProfileRay>();
    r->id = 0;
    r->maxW = 1280;
    r->maxH = 720;
    r->aKbps = 128;
    r->aMaxChannels = 2;
    r->overshoot = 2.0;
    r->vKbps = 3000;
    r->aoKbps = 128;
    r->fps = 30;
    r->skipF = 0;
    r->threads = -1;
    free_text(r->preset);
    r->preset = cstrdup("veryfast");
    free_text(r->profile);
    r->profile = cstrdup("baseline");
    r->encoders = {"x264"};
    r->vPasses = 1;
    r->isHD = false;
    r->EncryptionKey = 0;
    r->max_bframes = 3;
    r->sampleRate = sample_rate;
    r->gop = 2;
    r->csp = "sdr";
    return r.release();
}

// Leaves out values that a reader restores from the member's absence, such as max_bframes and gop
// at 0 or threads at -1. The id is not written either, so a ray read back from the "rays" array
// gets its index as id.
Json::Value to_json(ProfileRay const& ray) {
    Json::Value v(Json::objectValue);
    v["maxW"] = ray.maxW;
    v["maxH"] = ray.maxH;
    v["aKbps"] = ray.aKbps;
    if (ray.aMaxChannels != 0) v["aMaxChannels"] = ray.aMaxChannels;
    v["overshoot"] = ray.overshoot;
    v["vKbps"] = ray.vKbps;
    v["aoKbps"] = ray.aoKbps;
    // Only a ray with a rate has one to write ("fps" 0 is no rate and is
    // refused); an NTSC rate as it is written: 59.94, 23.976.
    if (ray.fps > 0 && ray.fpsDen == 1001) {
        // 60000/1001 is 59.94005..., which times 1000 rounds to 59940 and gives 59.94, a form
        // read_frame_rate takes back.
        v["fps"] = std::round(ray.frame_rate() * 1000.0) / 1000.0;
    } else if (ray.fps > 0) {
        v["fps"] = ray.fps;
    }
    v["skipF"] = ray.skipF;
    v["preset"] = ray.preset != nullptr ? ray.preset : "";
    v["profile"] = ray.profile != nullptr ? ray.profile : "";
    if (ray.max_bframes != 0) v["max_bframes"] = ray.max_bframes;
    if (!ray.encoders.empty()) v["encoder"] = ray.EncoderStr();
    v["vPasses"] = ray.vPasses;
    v["isHD"] = ray.isHD;
    if (ray.EncryptionKey != 0) v["EncryptionKey"] = ray.EncryptionKey;
    if (ray.threads > 0) v["threads"] = ray.threads;
    if (ray.gop != 0) v["gop"] = ray.gop;
    if (!ray.csp.empty()) v["csp"] = ray.csp;
    return v;
}

// ---------------------------------------------------------------------------
// Profile

Profile::Profile(char const* text, int sample_rate, bool parse) {
    std::vector<std::unique_ptr<ProfileRay>> parsed;
    std::unique_ptr<ProfileRay> dr;
    if (parse) {
        try {
            if (text == nullptr) throw ProfileFault("there is no profile text");
            std::string const profileStr(text);
            ProfileReader reader;
            Json::Value root;
            try {
                QZ_THROW_IF(!reader.parse(profileStr, root));
            } catch (Error* e) {
                delete e;
                throw ProfileFault("the profile is not JSON text");
            }
            // The text null is let through and acts like an empty object.
            if (!root.isNull() && !root.isObject()) throw ProfileFault("the profile is not a JSON object");

            // root is not const, so looking up a missing "rays" adds it as null, whose size of 0
            // skips the loop.
            Json::Value const& list = root["rays"];
            if (!list.isNull() && !list.isArray()) {
                throw ProfileFault("\"rays\" is " + profile_value_text(list) + ", not an array of rays");
            }
            for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
                parsed.emplace_back(parse_ray(static_cast<int>(i), list[i], sample_rate));
            }
            std::vector<ProfileRay*> raw;
            for (auto const& r : parsed) raw.push_back(r.get());
            int const n = static_cast<int>(raw.size());
            keymap_for_hls = parse_keymap(root, "keymap_for_hls", raw.data(), n);
            keymap_for_dash = parse_keymap(root, "keymap_for_dash", raw.data(), n);
            keymap_for_fairplay = parse_keymap(root, "keymap_for_fairplay", raw.data(), n);

            dr.reset(root.isMember("dr_ray") ? read_ray("\"dr_ray\"", 0, root["dr_ray"], sample_rate)
                                             : make_dr_ray(sample_rate));
            if (root.isMember("slicedur")) slicedur = get_int(root, "slicedur", 4, "the profile");
        } catch (ProfileFault const& fault) {
            // This handler must stay ahead of the one for std::exception: ProfileFault derives
            // from it, and its text would otherwise be lost.
            throw std::runtime_error(std::string("failed to parse Profile: ") + fault.what());
        } catch (Error* e) {
            delete e;
            throw std::runtime_error("failed to parse Profile");
        } catch (std::exception const&) {
            throw std::runtime_error("failed to parse Profile");
        }
    } else {
        dr.reset(make_dr_ray(sample_rate));
    }
    // Reached with or without parsing: a profile without rays gets a copy of the dr ray, so
    // ray_count is at least 1 and dr_ray remains a separate object for the destructor to delete.
    if (parsed.empty()) parsed.push_back(std::make_unique<ProfileRay>(*dr));

    // The array is allocated before ownership moves; the releases that follow cannot throw, so no
    // ray leaks.
    rays = new ProfileRay*[parsed.size()];
    ray_count = static_cast<int>(parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i) rays[i] = parsed[i].release();
    dr_ray = dr.release();
}

Profile::~Profile() {
    for (int i = 0; i < ray_count; ++i) delete rays[i];
    delete[] rays;
    delete dr_ray;
}

std::string Profile::to_json_str() const {
    Json::Value root(Json::objectValue);
    for (int i = 0; i < ray_count; ++i) root["rays"].append(to_json(*rays[i]));
    root["dr_ray"] = to_json(*dr_ray);
    if (slicedur != 4) root["slicedur"] = slicedur;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["precision"] = 15;  // 59.94 stays 59.94
    return Json::writeString(builder, root) + "\n";
}

// The bounds check behind is_h264 and is_hevc: an index below 0 or from ray_count upwards throws
// instead of reading outside the array.
ProfileRay const& Profile::ray_at(int index) const {
    if (index < 0 || index >= ray_count) throw std::runtime_error("invalid ray index");
    return *rays[index];
}

bool Profile::is_h264(int index) const { return ray_at(index).is_h264(); }

bool Profile::is_hevc(int index) const { return ray_at(index).is_hevc(); }
