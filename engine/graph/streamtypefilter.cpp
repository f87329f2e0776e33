/*
 * Passes on messages whose frame belongs to one codec and releases the rest after reporting them
 * to the census. Init separately records the graph's tracks of the kinds other than type_ in
 * trackChanges_. The codec alone decides about a message in Consume; the track type matters only
 * in Init.
 */
#include "graph/streamtypefilter.h"

#include "media/aplofile.h"

StreamTypeFilter::StreamTypeFilter(unsigned codecId, MediaIndexProvider::TrackType type, char const* name)
    : QuarloComponent(name), type_(type), codecId_(codecId) {}

void StreamTypeFilter::Init() {
    if (graph == nullptr) return;
    MediaIndexProvider const& tracks = graph->tracks_;
    MediaIndexProvider& changes = graph->trackChanges_;
    if (type_ != MediaIndexProvider::E_VIDEO_TRACK)
        changes.add_track_mask(tracks.getVideoTrackMask(), MediaIndexProvider::E_VIDEO_TRACK);
    if (type_ != MediaIndexProvider::E_AUDIO_TRACK)
        changes.add_track_mask(tracks.getAudioTrackMask(), MediaIndexProvider::E_AUDIO_TRACK);
    // Subtitle tracks are expected to be part of the caption mask, so the XOR leaves the plain
    // captions: 0x6 ^ 0x4 gives 0x2. The subtitles get their own entry below.
    if (type_ != MediaIndexProvider::E_CAPTION_TRACK)
        changes.add_track_mask(tracks.getCaptionTrackMask() ^ tracks.getSubtitleTrackMask(),
                               MediaIndexProvider::E_CAPTION_TRACK);
    if (type_ != MediaIndexProvider::E_SUBTITLE_TRACK)
        changes.add_track_mask(tracks.getSubtitleTrackMask(), MediaIndexProvider::E_SUBTITLE_TRACK);
    if (type_ != MediaIndexProvider::E_TIMED_METADATA_TRACK)
        changes.add_track_mask(tracks.getTimedMetadataTrackMask(), MediaIndexProvider::E_TIMED_METADATA_TRACK);
}

void StreamTypeFilter::Consume(GraphMessage* m) {
    bool pass = false;
    // Dolby frames (and those of flag 8) are never of the filtered codec.
    if (m->frame && (m->frame->flags & (AP_FRAME_DOLBY | 8)) == 0) {
        unsigned const index = m->frame->mediaIndex;
        // A stream description counts only when its media index equals the frame's.
        pass = (m->vi && m->vi->mediaIndex == index && static_cast<unsigned>(m->vi->codecID) == codecId_) ||
               (m->ai && m->ai->mediaIndex == index && static_cast<unsigned>(m->ai->codecID) == codecId_);
    }
    if (pass) {
        Put(m);
    } else {
        // Dropped on purpose: the census (for the tracks it counts) says so.
        quarlo::census_left_out(graph, m, "not part of this job");
        // Released last, because the census call above still uses the message.
        m->Decref();
    }
}
