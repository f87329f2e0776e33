/*
 * Watches video messages on their way through and remembers whether one held a caption block that
 * ScanForMP2Captions accepts. The flag is never cleared, so scanning stops after the first hit.
 */
#include "captions/caption_scan.h"

#include <cstring>

#include "captions/captionparser.h"
#include "media/aplofile.h"

CaptionScan::CaptionScan() : QuarloComponent("CaptionScan") {}

void CaptionScan::Consume(GraphMessage* m) {
    if (!found_ && m->IsVideo() && m->vi->codecID != 0 && !m->frame->data.empty()) {
        if (ScanForMP2Captions(reinterpret_cast<char const*>(m->frame->data.bytes()), m->frame->data.size(), nullptr) != 0)
            found_ = true;
    }
    Put(m);
}

bool CaptionScan::QueryInt(char const* key, long long& value) {
    if (std::strcmp(key, "foundCaptions") != 0) return false;
    value = found_ ? 1 : 0;
    return true;
}
