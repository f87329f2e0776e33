/*
 * Turns the boxes of an MP4 file into a JSON tree and offers small helpers to save, print, parse
 * and compare such JSON. The file is walked one top-level box at a time: the header gives the
 * size, the whole box is loaded into memory, ReadBox builds its object tree, and inspect appends
 * one JSON object per box, calling itself for the children. The reader's IV size is state shared
 * beyond a single call, so it is reset for each file and put back afterwards.
 */
#include "mp4/box_json.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/utils.h"
#include "mp4/box_reader.h"

namespace {

std::string boxinspect_hex(uint8_t const* p, size_t n, size_t group = 0) { return quarlo::to_hex(p, n, group); }

// A list key that holds JSON null until its first item.
Json::Value& boxinspect_list(Json::Value& o, char const* key) { return o[key] = Json::Value(Json::nullValue); }

// Adds the type-specific keys to o by trying one dynamic_cast after another. The first match in
// the long chain wins, so a type derived from another listed type would have to stand before it. A
// box that matches nothing adds no keys and still appears with the general ones from inspect. A
// new box type needs its own row here before its fields show up.
void boxinspect_fields(Box const* box, Json::Value& o) {
    using Json::Int;
    using Json::Int64;
    using Json::UInt;
    using Json::UInt64;
    if (auto* b = dynamic_cast<Ftyp const*>(box)) {
        o[".major_brand"] = b->major_brand;
        // Key names do not always follow the member names, as here with minor_version. They are
        // part of the output, so changing one changes what a consumer of the JSON or a stored
        // result sees.
        o[".minor_brand"] = b->minor_version;
        // The reference points into o, so items appended to it land in the object directly. The
        // first append turns the null into an array; a list without items is therefore printed as
        // null, not as [].
        auto& l = boxinspect_list(o, "compatible_brands");
        for (auto const& s : b->compatible_brands) l.append(s);
    } else if (auto* b = dynamic_cast<Mvhd const*>(box)) {
        o[".timescale"] = UInt(b->timescale);
        o[".duration"] = UInt(b->duration);
        o[".rate"] = Int(b->rate);
        o[".volume"] = Int(b->volume);
        o[".matrix"] = quarlo::to_json_array(b->matrix, 9);
        o[".next_track_id"] = UInt(b->next_track_ID);
    } else if (auto* b = dynamic_cast<Mehd const*>(box)) {
        o[".fragment_duration"] = UInt64(b->fragment_duration);
    } else if (auto* b = dynamic_cast<Trex const*>(box)) {
        o[".track_id"] = UInt(b->track_ID);
        o[".default_sample_description_index"] = UInt(b->default_sample_description_index);
        o[".default_sample_duration"] = UInt(b->default_sample_duration);
        o[".default_sample_size"] = UInt(b->default_sample_size);
        o[".default_sample_flags"] = UInt(b->default_sample_flags);
    } else if (auto* b = dynamic_cast<Sidx const*>(box)) {
        o[".reference_id"] = UInt(b->reference_ID);
        o[".timescale"] = UInt(b->timescale);
        o[".earliest_presentation_time"] = UInt64(b->earliest_presentation_time);
        o[".first_offset"] = UInt64(b->first_offset);
        auto& l = boxinspect_list(o, "entries");
        for (auto const& e : b->entries) {
            Json::Value v;
            v["ref_type"] = Int(e.reference_type);
            v["ref_size"] = UInt(e.referenced_size);
            v["subsegment_duration"] = UInt(e.subsegment_duration);
            v["starts_with_SAP"] = Int(e.starts_with_SAP);
            v["SAP_type"] = Int(e.SAP_type);
            v["SAP_delta"] = UInt(e.SAP_delta_time);
            l.append(v);
        }
    } else if (auto* b = dynamic_cast<Tkhd const*>(box)) {
        o[".track_id"] = UInt(b->track_ID);
        o[".duration"] = UInt64(b->duration);
        o[".layer"] = Int(b->layer);
        o[".alternate_group"] = Int(b->alternate_group);
        o[".volume"] = Int(b->volume);
        o[".matrix"] = quarlo::to_json_array(b->matrix, 9);
        o[".width"] = UInt(b->width);
        o[".height"] = UInt(b->height);
    } else if (auto* b = dynamic_cast<Hdlr const*>(box)) {
        o[".handler_type"] = b->handler_type;
        o[".name"] = b->name;
    } else if (auto* b = dynamic_cast<Vmhd const*>(box)) {
        o[".graphics_mode"] = Int(b->graphicsmode);
        o[".opcolor"] = quarlo::to_json_array(b->opcolor, 3);
    } else if (auto* b = dynamic_cast<DrefUrl const*>(box)) {
        o[".location"] = b->location;
    } else if (auto* b = dynamic_cast<DrefUrn const*>(box)) {
        o[".name"] = b->name;
        o[".location"] = b->location;
    } else if (auto* b = dynamic_cast<Emsg const*>(box)) {
        o[".scheme_id_uri"] = b->scheme_id_uri;
        o[".value"] = b->value;
        o[".timescale"] = UInt(b->timescale);
        o[".presentation_time_delta"] = UInt(b->presentation_time_delta);
        o[".event_duration"] = UInt(b->event_duration);
        o[".id"] = UInt(b->id);
        o[".message_data_len"] = Int(b->message_data.size());
        o[".message_data"] = boxinspect_hex(b->message_data.data(), b->message_data.size(), 4);
    } else if (auto* b = dynamic_cast<Mfhd const*>(box)) {
        o[".sequence_number"] = UInt(b->sequence_number);
    } else if (auto* b = dynamic_cast<Elst const*>(box)) {
        auto& l = boxinspect_list(o, "entries");
        for (auto const& e : b->entries) {
            Json::Value v;
            v["segment_duration"] = UInt64(e.segment_duration);
            v["media_time"] = Int64(e.media_time);
            v["media_rate_integer"] = Int(e.media_rate_integer);
            v["media_rate_fraction"] = Int(e.media_rate_fraction);
            l.append(v);
        }
    } else if (auto* b = dynamic_cast<Pasp const*>(box)) {
        o[".hSpacing"] = UInt(b->hSpacing);
        o[".vSpacing"] = UInt(b->vSpacing);
    } else if (auto* b = dynamic_cast<Frma const*>(box)) {
        o[".data_format"] = b->data_format;
    } else if (auto* b = dynamic_cast<Schm const*>(box)) {
        o[".scheme_type"] = b->scheme_type;
        o[".scheme_version"] = UInt(b->scheme_version);
        o[".scheme_uri"] = b->scheme_uri;
    } else if (auto* b = dynamic_cast<Tenc const*>(box)) {
        o[".default_IsEncrypted"] = UInt(b->default_isProtected);
        o[".default_IV_size"] = Int(b->default_Per_Sample_IV_Size);
        o[".default_KID"] = boxinspect_hex(b->default_KID, 16);
    } else if (auto* b = dynamic_cast<Stts const*>(box)) {
        auto& l = boxinspect_list(o, "entries");
        for (auto const& e : b->entries) {
            Json::Value v;
            v["sample_count"] = UInt(e.sample_count);
            v["sample_delta"] = UInt(e.sample_delta);
            l.append(v);
        }
    } else if (auto* b = dynamic_cast<Stsc const*>(box)) {
        auto& l = boxinspect_list(o, "entries");
        for (auto const& e : b->entries) {
            Json::Value v;
            v["first_chunk"] = UInt(e.first_chunk);
            v["samples_per_chunk"] = UInt(e.samples_per_chunk);
            v["sample_description_index"] = UInt(e.sample_description_index);
            l.append(v);
        }
    } else if (auto* b = dynamic_cast<Stsz const*>(box)) {
        o[".sample_size"] = UInt(b->sample_size);
        o[".sample_count"] = UInt(b->sample_count);
        auto& l = boxinspect_list(o, "entries");
        for (auto s : b->entries) l.append(UInt(s));
    } else if (auto* b = dynamic_cast<Stco const*>(box)) {
        // A constant, not something read from the box.
        o[".mdat_offset"] = UInt(0);
        auto& l = boxinspect_list(o, "entries");
        for (auto s : b->chunk_offsets) l.append(UInt64(s));
    } else if (auto* b = dynamic_cast<Trun const*>(box)) {
        o[".data_offset"] = Int(b->data_offset);
        o[".first_sample_flags"] = UInt(b->first_sample_flags);
        auto& l = boxinspect_list(o, "entries");
        for (auto const& e : b->entries) {
            Json::Value v;
            v["sample_duration"] = UInt(e.sample_duration);
            v["sample_size"] = UInt(e.sample_size);
            // Left out when zero, so a missing key stands for the value 0. The other three keys
            // are written for every entry.
            if (e.sample_flags != 0) v["sample_flags"] = UInt(e.sample_flags);
            v["sample_composition_time_offset"] = Int64(e.sample_composition_time_offset);
            l.append(v);
        }
    } else if (auto* b = dynamic_cast<Tfhd const*>(box)) {
        // Every field is listed whatever the box's flags say. In this box type the flags tell
        // which optional fields are present in the bytes, so read these values together with
        // "..flags".
        o[".track_id"] = UInt(b->track_ID);
        o[".base_data_offset"] = UInt64(b->base_data_offset);
        o[".sample_description_index"] = UInt(b->sample_description_index);
        o[".default_sample_duration"] = UInt(b->default_sample_duration);
        o[".default_sample_size"] = UInt(b->default_sample_size);
        o[".default_sample_flags"] = UInt(b->default_sample_flags);
    } else if (auto* b = dynamic_cast<Tfdt const*>(box)) {
        o[".baseMediaDecodeTime"] = UInt64(b->baseMediaDecodeTime);
    } else if (auto* b = dynamic_cast<Sgpd const*>(box)) {
        // Only the grouping type and the default length are shown; the group descriptions
        // themselves are not listed.
        o[".grouping_type"] = b->grouping_type;
        o[".default_length"] = UInt(b->default_length);
    } else if (auto* b = dynamic_cast<Sbgp const*>(box)) {
        o[".grouping_type"] = b->grouping_type;
        o[".grouping_type_parameter"] = UInt(b->grouping_type_parameter);
        auto& l = boxinspect_list(o, "entries");
        for (auto const& e : b->entries) {
            Json::Value v;
            v["sample_count"] = UInt(e.sample_count);
            v["group_description_index"] = UInt(e.group_description_index);
            l.append(v);
        }
    } else if (auto* b = dynamic_cast<Saiz const*>(box)) {
        o[".aux_info_type"] = b->aux_info_type;
        o[".aux_info_type_parameter"] = UInt(b->aux_info_type_parameter);
        o[".default_sample_info_size"] = Int(b->default_sample_info_size);
        auto& l = boxinspect_list(o, "sample_info_size");
        for (auto s : b->sample_info_size) l.append(Int(s));
    } else if (auto* b = dynamic_cast<Saio const*>(box)) {
        o[".aux_info_type"] = b->aux_info_type;
        o[".aux_info_type_parameter"] = UInt(b->aux_info_type_parameter);
        auto& l = boxinspect_list(o, "offset");
        for (auto s : b->offsets) l.append(UInt64(s));
    } else if (auto* b = dynamic_cast<Senc const*>(box)) {
        o[".iv_size"] = Int(b->ivSize);
        auto& l = boxinspect_list(o, "entries");
        for (auto const& e : b->entries) {
            Json::Value v;
            v["IV"] = boxinspect_hex(e.IV, 8);
            l.append(v);
        }
    } else if (auto* b = dynamic_cast<Pssh const*>(box)) {
        o[".SystemID"] = boxinspect_hex(b->SystemID, 16);
        o[".data_size"] = UInt(b->data_size);
        auto& l = boxinspect_list(o, "entries");
        for (auto const& k : b->kids) l.append(boxinspect_hex(k.data(), 16));
    } else if (auto* b = dynamic_cast<Avcc const*>(box)) {
        o[".version"] = Int(b->version);
        o[".avc_profile"] = Int(b->avc_profile);
        o[".avc_compat"] = Int(b->avc_compat);
        o[".avc_level"] = Int(b->avc_level);
        o[".nalu_size"] = Int(b->nalu_size);
        // The key is missing when the box has no such parameter set, which keeps that case apart
        // from one that is present but empty.
        if (b->has_sps) o["sps"] = boxinspect_hex(b->sps.data(), b->sps.size());
        if (b->has_pps) o["pps"] = boxinspect_hex(b->pps.data(), b->pps.size());
    } else if (auto* b = dynamic_cast<Mdhd const*>(box)) {
        o[".timescale"] = UInt(b->timescale);
        o[".duration"] = UInt64(b->duration);
        std::string lang;
        // Each letter is held as its distance from 0x60, the character before 'a'. The values 5,
        // 14 and 7 become 0x65, 0x6E and 0x67, which reads "eng".
        for (auto c : b->language) lang += static_cast<char>(c + 0x60);
        o[".language"] = lang;
    }
    // Sample entries may match more than one row.
    if (auto* b = dynamic_cast<StsdEntry const*>(box)) o[".data_reference_index"] = Int(b->data_reference_index);
    // A separate test rather than another branch of the chain, so a sample entry gets these keys
    // in addition to the data reference index above.
    if (auto* b = dynamic_cast<AudioSampleEntry const*>(box)) {
        o[".channelcount"] = Int(b->channelcount);
        o[".samplesize"] = Int(b->samplesize);
        o[".samplerate"] = UInt(b->samplerate);
    }
    if (auto* b = dynamic_cast<VideoSampleEntry const*>(box)) {
        o[".width"] = Int(b->width);
        o[".height"] = Int(b->height);
        o[".horizresolution"] = UInt(b->horizresolution);
        o[".vertresolution"] = UInt(b->vertresolution);
        o[".frame_count"] = Int(b->frame_count);
        o[".depth"] = Int(b->depth);
        // The length is given explicitly because the field is a fixed-size array: the whole of it
        // is copied, zero bytes included, instead of stopping at the first zero.
        o[".compressorname"] = std::string(b->compressorname, sizeof b->compressorname);
    }
}

}  // namespace

namespace quarlo {

// Appends one object for box to out, which must be null or an array because append accepts nothing
// else. The box is only read and stays with the caller. The recursion goes as deep as the boxes
// are nested.
void inspect(Box const* box, Json::Value& out) {
    Json::Value o(Json::objectValue);
    // The leading dots set the order of the output. JsonCpp keeps an object's members sorted by
    // key, and a dot sorts before letters, so the type comes first, then the two-dot keys, the
    // one-dot fields, and last the plain keys such as "children".
    o["...type"] = box->type.text;
    o["..size"] = Json::Int(box->size);
    if (auto* ex = dynamic_cast<BoxEx const*>(box)) {
        o["..version"] = Json::Int(ex->version);
        o["..flags"] = Json::UInt(ex->flags);
    }
    boxinspect_fields(box, o);
    // Null means the box type has no child list, and then the key is missing. A list that exists
    // but is empty gives "children": null.
    if (auto const* children = box->HasChildren()) {
        auto& list = boxinspect_list(o, "children");
        for (Box const* c : *children) inspect(c, list);
    }
    // This has to come last: append stores a copy of o, so keys or children added to o afterwards
    // would not reach out.
    out.append(o);
}

// Appends each top-level box of the file to out as soon as it is parsed, so a failure part-way
// leaves the earlier boxes in out. Memory use follows the largest top-level box, since each one is
// loaded whole, a large 'mdat' included.
void parse_mp4_to_json(std::string const& path, Json::Value& out) {
    OpenFile file(path, "rb");
    if (!file.isOpen()) QZ_FAIL("Unable to open %s: %s", path.c_str(), std::strerror(errno));
    // IV sizes found in this file's tenc boxes apply to this file only.
    struct IvScope {
        // Members are initialised before the constructor body runs, so this holds the old value by
        // the time the body sets -1. The destructor puts it back on every way out of the function,
        // exceptions included.
        int saved = boxread::iv_size();
        IvScope() { boxread::set_iv_size(-1); }
        ~IvScope() { boxread::set_iv_size(saved); }
    } scope;
    FILE* f = file.get();
    // The file's length where it has one, so that a box claiming more than
    // is left is refused before anything is read or allocated for it.
    off_t fileEnd = -1;
    // A failed seek leaves or makes fileEnd -1. That is below every valid start, so the length
    // check in the loop is then skipped and a short box is noticed only when reading it falls
    // short. The second seek also returns to the first box.
    if (fseeko(f, 0, SEEK_END) == 0) fileEnd = ftello(f);
    if (fseeko(f, 0, SEEK_SET) != 0) fileEnd = -1;
    // The type follows the 4-byte size, hence head + 4. Bytes outside printable ASCII become '?'
    // so that damaged data cannot garble the message: 00 61 62 63 gives "?abc".
    auto const type_of = [](unsigned char const* head) {
        std::string type(reinterpret_cast<char const*>(head + 4), 4);
        for (char& c : type) c = c >= 0x20 && c < 0x7F ? c : '?';
        return type;
    };
    // Both size and left count from the start of the box, so they include its header.
    auto const cut_short = [&](off_t start, uint64_t size, uint64_t left, unsigned char const* head) {
        QZ_FAIL("box '%s' at byte %jd declares %ju bytes, but the file ends after %ju of them", type_of(head).c_str(),
                (intmax_t)start, uintmax_t(size), uintmax_t(left));
    };
    while (true) {
        // Each pass must begin exactly on a box boundary. The previous pass ensures this by
        // reading exactly size bytes from its own start.
        off_t start = ftello(f);
        unsigned char head[16];
        size_t const got = fread(head, 1, 8, f);
        // Getting nothing at a boundary is the normal end of the walk; one to seven bytes are a
        // cut header and an error.
        if (got == 0) break;
        if (got < 8) QZ_FAIL("%zu bytes at byte %jd are too few for a box header", got, (intmax_t)start);
        uint64_t header = 8;
        // Sizes are big-endian and count the header too: 00 00 01 00 is 256 bytes, of which 248
        // follow the 8-byte header.
        uint64_t size = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
        if (size == 1) {
            // A 64-bit size follows the type.
            if (fread(head + 8, 1, 8, f) < 8) QZ_FAIL("box at byte %jd: 64-bit size cut short", (intmax_t)start);
            header = 16;
            // Cleared because the marker value 1 would otherwise be shifted into the result. The
            // bytes 00 00 00 01 00 00 00 00 then give 4294967296.
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
        } else if (size == 0) {
            // To the end of the file.
            if (fseeko(f, 0, SEEK_END) != 0) QZ_FAIL("%s: cannot find its end: %s", path.c_str(), std::strerror(errno));
            // The cursor now stands at the end of the file, so the difference is everything from
            // this header on: a box starting at 100 in a 500-byte file gets 400. The seek back to
            // start further down is needed after this.
            size = static_cast<uint64_t>(ftello(f) - start);
        }
        // Catches the 32-bit sizes 2 to 7 and 64-bit sizes below 16. It also guarantees progress,
        // since every accepted box moves the loop forward by at least 8 bytes.
        if (size < header) {
            QZ_FAIL("box at byte %jd has size %ju, less than its %ju-byte header", (intmax_t)start, uintmax_t(size),
                    uintmax_t(header));
        }
        // The first comparison keeps the unsigned difference from wrapping around. A box at byte
        // 900 of a 1000-byte file that declares 200 bytes is refused, with 100 left.
        if (fileEnd >= start && size > static_cast<uint64_t>(fileEnd - start)) {
            cut_short(start, size, static_cast<uint64_t>(fileEnd - start), head);
        }
        // Goes back over the header, because ReadBox is given the box from its first byte and
        // parses the size and type itself.
        if (fseeko(f, start, SEEK_SET) != 0) {
            QZ_FAIL("%s: cannot go back to byte %jd: %s", path.c_str(), (intmax_t)start, std::strerror(errno));
        }
        // Read in steps, so that a size larger than what a file without a
        // length holds fails on the read instead of allocating the claimed
        // size up front.
        std::vector<uint8_t> data;
        uint64_t read = 0;
        while (read < size) {
            // A step is at most 1 << 24 bytes, so a box of 40 MiB is read as 16, 16 and 8 MiB.
            size_t step = static_cast<size_t>(std::min<uint64_t>(size - read, 1u << 24));
            data.resize(read + step);
            // The target address is worked out anew on each pass, as the resize above may have
            // moved the buffer.
            size_t n = fread(data.data() + read, 1, step, f);
            read += n;
            if (n < step) break;
        }
        // After a short read, data is longer than what was really read, so this check must come
        // before the buffer is parsed.
        if (read != size) cut_short(start, size, read, head);
        Bits bits(data.data(), data.size());
        // The object tree is owned here and freed at the end of the pass, before bits and data,
        // which are declared earlier. A null result adds nothing to out, and the walk goes on with
        // the next box.
        std::unique_ptr<Box> box(ReadBox(0, &bits));
        if (box) inspect(box.get(), out);
    }
}

namespace test {

// Writes value as tab-indented JSON, replacing a file that already exists. Failure to open, write
// or flush is reported as false.
bool save(std::string const& path, Json::Value const& value) {
    OpenFile f(path, "wb");
    if (!f.isOpen()) return false;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "\t";
    std::string text = Json::writeString(builder, value);
    bool ok = OpenFile::write(f.get(), text.data(), text.size());
    // The flush comes first in the condition, so it runs even after a failed write. Without it, an
    // error that shows up only when buffered bytes reach the disk, such as a full disk, would go
    // unnoticed here.
    return fflush(f.get()) == 0 && ok;
}

// Gives compact text without indentation or surrounding white space, so that two results can be
// compared as strings.
std::string to_str(Json::Value const& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, value);
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    // The end position is inclusive, hence the + 1: for " {} " b is 1 and e is 2, which gives 2
    // characters. Text of white space alone becomes an empty string.
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// As to_str, but without a top-level "captured" member: {"a":1,"captured":2} gives {"a":1}. A
// member of that name deeper inside is kept.
std::string to_str_sans_captured(Json::Value const& value) {
    Json::Value copy = value;
    // removeMember may only be called on an object or null, so other values skip it. Working on a
    // copy leaves the caller's value unchanged.
    if (copy.isObject() || copy.isNull()) copy.removeMember("captured");
    return to_str(copy);
}

Json::Value to_json(char const* text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = true;
    // newCharReader hands over ownership of the reader, so it is held in a unique_ptr.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // A null pointer is treated like empty text, here and in the parse call.
    size_t n = text ? strlen(text) : 0;
    reader->parse(text ? text : "", (text ? text : "") + n, &value, &errors);
    return value;
}

Json::Value to_json(std::string const& text) { return to_json(text.c_str()); }

// Walks both values side by side and compares the items as compact text. A "captured" member is
// ignored inside each item, though not at the level of a and b themselves.
bool same(Json::Value const& a, Json::Value const& b) {
    // Scalars have no members, so their walks end at once.
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (to_str_sans_captured(*ia) != to_str_sans_captured(*ib)) return false;
    }
    // Both walks must end together, so [1,2] and [1] differ although their common part is equal.
    return ia == a.end() && ib == b.end();
}

}  // namespace test
}  // namespace quarlo
