/*
 * Gathers the CEA-608 pairs of passing caption messages in the parser's document and writes them
 * out as TTML and SRT files in Cleanup. SetStr stores the output names under the lock, and Cleanup
 * works from copies, so a name set after that point has no effect on the files.
 */
#include "captions/cc_export.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/exception.h"
#include "core/threadbase.h"
#include "media/aplofile.h"

CCExport::CCExport() : QuarloComponent("CC Export") {}

void CCExport::SetStr(char const* key, char const* value) {
    std::string* target = nullptr;
    if (std::strcmp(key, "export_ttml_file") == 0) {
        target = &path_;
    } else if (std::strcmp(key, "export_folder") == 0) {
        target = &folder_;
    } else if (std::strcmp(key, "mp4_writer_output_prefix") == 0) {
        target = &prefix_;
    } else {
        return;
    }
    ScopeLock guard(lock);
    *target = value != nullptr ? value : "";
}

void CCExport::Consume(GraphMessage* m) {
    if (m->IsCaption() && m->ci->subtype == 1) {
        // Has to be set before parsing, or the pairs would not reach the document.
        parser_.collect = true;
        parser_.ParseCaptions(m->frame->data.bytes(), static_cast<unsigned long>(m->frame->data.size()),
                              m->frame->pts);
    }
    Put(m);
}

void CCExport::Cleanup() {
    std::string path, folder, prefix;
    {
        ScopeLock guard(lock);
        path = path_;
        folder = folder_;
        prefix = prefix_;
    }
    if (!path.empty()) {
        // An explicit path overrides folder and prefix: "a" gives "a_cc1.srt" and "a.ttml".
        parser_.doc.writeSRT(*graph, (path + "_").c_str());
        parser_.doc.writeTTML(*graph, (path + ".ttml").c_str());
        return;
    }
    if (folder.empty()) {
        std::string templ = (std::filesystem::temp_directory_path() / "vusk_captions_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so templ then holds the real folder name.
        if (mkdtemp(templ.data()) == nullptr) {
            elog("[CCExport] Unable to make a folder for the caption files (%d): none written", errno);
            return;
        }
        folder = templ;
        log("[CCExport] Caption files go to %s", folder.c_str());
    }
    // The MP4 writer refuses a prefix that is not a plain file name.
    if (prefix.find('/') != std::string::npos || prefix == "." || prefix == "..") prefix.clear();
    // With folder "/d", prefix "x" gives "/d/x.ttml" and "/d/x_cc1.srt"; an empty prefix gives
    // "/d/output.ttml" and "/d/cc1.srt".
    std::string const base = folder + "/" + (prefix.empty() ? std::string("output") : prefix);
    parser_.doc.writeTTML(*graph, (base + ".ttml").c_str());
    parser_.doc.writeSRT(*graph, (folder + "/" + (prefix.empty() ? std::string() : prefix + "_")).c_str());
}
