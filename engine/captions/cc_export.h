// Writes the CEA-608 captions of a file or export job as caption files at
// the job's end: one TTML document and one SubRip file per channel, each
// announced to the graph as "uploadfile".
#pragma once

#include <string>

#include "captions/captionparser.h"
#include "graph/graph.h"

// "CC Export": every message passes on unchanged.
class CCExport : public QuarloComponent {
public:
    CCExport();

    // "export_ttml_file": the path prefix of the files; "export_folder" and
    // "mp4_writer_output_prefix": where the export's MP4 goes.
    void SetStr(char const* key, char const* value) override;
    void Consume(GraphMessage* m) override;
    // With a path p: p_cc<n>.srt, then p.ttml. Without, beside the export's
    // MP4 (folder/prefix.ttml and folder/prefix_cc<n>.srt; output.ttml and
    // cc<n>.srt without a prefix), or, with no folder known, the same in a
    // temporary folder of this component's own: never in the working folder,
    // where another job's files would be.
    void Cleanup() override;

private:
    CaptionParser parser_;
    // Guarded by lock (set from other threads).
    std::string path_;
    std::string folder_;
    std::string prefix_;
};
