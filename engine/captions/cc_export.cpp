#include "captions/cc_export.h"

#include <cstring>

#include "core/threadbase.h"
#include "media/aplofile.h"

CCExport::CCExport() : QuarloComponent("CC Export") {}

void CCExport::SetStr(char const* key, char const* value) {
    if (std::strcmp(key, "export_ttml_file") != 0) return;
    ScopeLock guard(lock);
    path_ = value != nullptr ? value : "";
}

void CCExport::Consume(GraphMessage* m) {
    if (m->IsCaption() && m->ci->subtype == 1) {
        parser_.collect = true;
        parser_.ParseCaptions(m->frame->data.bytes(), static_cast<unsigned long>(m->frame->data.size()),
                              m->frame->pts);
    }
    Put(m);
}

void CCExport::Cleanup() {
    std::string path;
    {
        ScopeLock guard(lock);
        path = path_;
    }
    if (!path.empty()) {
        parser_.doc.writeSRT(*graph, (path + "_").c_str());
        parser_.doc.writeTTML(*graph, (path + ".ttml").c_str());
    } else {
        parser_.doc.writeTTML(*graph, "output.ttml");
        parser_.doc.writeSRT(*graph, nullptr);
    }
}
