/*
 * Routes each audio frame by its track number, the count of audio indices below its own in the
 * mask that Init reads from the graph.
 */
#include "graph/audiosplitter.h"

#include "core/exception.h"
#include "media/aplofile.h"

AudioSplitter::AudioSplitter(int count, int chosenTrack)
    : TeeComponent(count, -1, "AudioSplitter"), outputCount_(count), chosenTrack_(chosenTrack) {}

void AudioSplitter::Init() { audioMask_ = graph != nullptr ? graph->tracks_.getAudioTrackMask() : 0; }

int AudioSplitter::GetAudioTrackNum(int mediaIndex) const {
    if (mediaIndex <= 0) return 0;
    // Mask 0b1101 and mediaIndex 3 give 2; shifting by 64 or more would be undefined.
    unsigned long long below = mediaIndex >= 64 ? ~0ULL : (1ULL << mediaIndex) - 1;
    return __builtin_popcountll(audioMask_ & below);
}

void AudioSplitter::Consume(GraphMessage* m) {
    if (!(m->frame && m->ai && m->frame->mediaIndex == m->ai->mediaIndex)) {
        TeeComponent::Put(m);
        return;
    }
    int n = GetAudioTrackNum(m->frame->mediaIndex);
    if (n == chosenTrack_) {
        Push(outQ, m);
        return;
    }
    // With chosenTrack_ 1, track 0 takes output 1 and track 2 output 2.
    int output = n < chosenTrack_ ? n + 1 : n;
    // A track beyond the outputs the builder asked for has nowhere to go.
    if (output >= NumQueues()) {
        QZ_ASSERT(output < NumQueues());
        m->Decref();
        return;
    }
    QueueNum(output)->Put(m, 0);
}
