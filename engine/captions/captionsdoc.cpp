#include "captions/captionsdoc.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <string>

#include "core/exception.h"
#include "core/utils.h"
#include "graph/graph.h"

using quarlo::Caption;

namespace {

// Channels 1 (CC1), 2 (CC3) and 3 (CC2); CC4 is not written.
constexpr int kWrittenChannels[] = {1, 2, 3};

// The channel's cues for a document, at most six lines each, overlaps
// shared out. The screen still shown when the stream ended is closed at the
// last pair of its field, so a document keeps its last caption.
std::list<Caption> document_cues(quarlo::Cea608Renderer const& renderer, int cc) {
    std::list<Caption> cues;
    renderer.get_final_transcript(cc, cues, 6, false);
    return cues;
}

bool write_text(FILE* file, std::string const& text) { return quarlo::OpenFile::write(file, text.data(), text.size()); }

}  // namespace

void CaptionsDoc::append608(unsigned char field, long long pts, unsigned char b1, unsigned char b2) {
    if (field > 1) return;
    renderer_.push(field, quarlo::Time(pts, 48000), b1, b2);
}

bool CaptionsDoc::writeTTML(Graph& graph, char const* path) const {
    quarlo::OpenFile file(path, "w+");
    if (!file.isOpen()) {
        elog("err (%d) unable to open file at path: %s", errno, path != nullptr ? path : "(null)");
        return false;
    }
    static char const head[] =
        "<tt xml:lang=\"en\" xmlns=\"http://www.w3.org/ns/ttml\">\n"
        "    <head>\n"
        "        <metadata/>\n"
        "        <styling/>\n"
        "        <layout/>\n"
        "    </head>\n"
        "    <body>\n";
    static_assert(sizeof(head) - 1 == 144, "the TTML head is 144 bytes");
    if (!quarlo::OpenFile::write(file.get(), head, sizeof(head) - 1)) return false;

    // xml:id values are unique in the whole document, so the paragraphs are
    // numbered on over the divisions.
    unsigned long long n = 0;
    for (int cc : kWrittenChannels) {
        std::list<Caption> const cues = document_cues(renderer_, cc);
        if (cues.empty()) continue;
        bool ok = write_text(file.get(), "   <div xml:lang=\"cc" + std::to_string(cc) + "\">\n");
        for (auto const& cue : cues) ok = ok && write_text(file.get(), cue.to_ttml(++n));
        ok = ok && write_text(file.get(), "    </div>\n");
        if (!ok) {
            elog("failed to write to %s file", path);
            return false;
        }
    }
    if (!write_text(file.get(), "    </body>\n</tt>\n\n") || fflush(file.get()) != 0) {
        elog("failed to write to %s file", path);
        return false;
    }
    file.close();
    graph.SetStr("uploadfile", path);
    return true;
}

bool CaptionsDoc::writeSRT(Graph& graph, char const* prefix) const {
    for (int cc : kWrittenChannels) {
        std::list<Caption> const cues = document_cues(renderer_, cc);
        if (cues.empty()) continue;
        std::string const name = std::string(prefix != nullptr ? prefix : "") + "cc" + std::to_string(cc) + ".srt";
        quarlo::OpenFile file(name, "wb");
        if (!file.isOpen()) {
            elog("err (%d) unable to open file at path: %s", errno, name.c_str());
            return false;
        }
        bool ok = write_text(file.get(), "\xEF\xBB\xBF");
        unsigned long long n = 0;
        for (auto const& cue : cues) ok = ok && write_text(file.get(), cue.to_srt(++n));
        if (!ok || fflush(file.get()) != 0) {
            elog("failed to write to %s file", name.c_str());
            return false;
        }
        file.close();
        graph.SetStr("uploadfile", name.c_str());
    }
    return true;
}
