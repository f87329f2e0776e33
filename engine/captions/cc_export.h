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

    // "export_ttml_file": the path prefix of the files.
    void SetStr(char const* key, char const* value) override;
    void Consume(GraphMessage* m) override;
    // With a path p: p_cc<n>.srt, then p.ttml. Without: output.ttml, then
    // cc<n>.srt in the working folder.
    void Cleanup() override;

private:
    CaptionParser parser_;
    std::string path_;  // guarded by lock (set from other threads)
};
