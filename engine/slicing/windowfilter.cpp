/*
 * Takes a message's type and version byte from the first of its ci, vi and ai that is set, and
 * drops a matching message that lies outside its window.
 */
#include "slicing/windowfilter.h"

#include "media/aplofile.h"

WindowFilter::WindowFilter(int recordType, int versionByte, char const* name)
    : QuarloComponent(name), recordType_(recordType), versionByte_(versionByte) {}

void WindowFilter::Consume(GraphMessage* m) {
    int type = -2;
    int byte = -2;
    if (m->ci) {
        type = m->ci->type;
        byte = m->ci->subtype;
    } else if (m->vi) {
        type = m->vi->type;
        byte = m->vi->version;
    } else if (m->ai) {
        type = m->ai->type;
        byte = m->ai->version;
    }
    if ((recordType_ != -1 && recordType_ != type) || (versionByte_ != -1 && versionByte_ != byte)) {
        Put(m);
        return;
    }
    // The subtraction is done in 128 bits, since end minus start can overflow 64 bits when the
    // start is negative.
    bool const inside = m->tm && m->frame && m->frame->pts >= 0 &&
                        static_cast<__int128>(m->frame->pts) < static_cast<__int128>(quarlo::window_end(*m->tm)) - m->tm->start;
    if (inside) {
        Put(m);
    } else {
        // A dropped message is not handed to Put, so its reference is released here.
        m->Decref();
    }
}
