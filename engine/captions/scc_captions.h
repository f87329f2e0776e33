// Adds CEA-608 captions read from a Scenarist SCC file (field 1, or field 2
// for .sc2) or from the engine's own text file of cc_data triplets (.ccp) to
// a file job's stream: one caption frame per data word, in time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "graph/graph.h"

class APCaptionInfo;
class APFrame;

// "SCCCaptions". The file comes from the setting "scc_file" and is read
// whole at Init; each passing message carries at most one due caption
// frame in front of it.
class SCCCaptions : public QuarloComponent {
public:
    SCCCaptions();

    void SetStr(char const* key, char const* value) override;
    // Reads and times the file. Error for a missing name, an unreadable
    // file, an empty file, an unknown first line, or no media index left.
    void Init() override;
    void Consume(GraphMessage* m) override;
    // Init's work on an open file; the name's extension decides the kind. A
    // UTF-8 byte order mark and CR LF line ends read as a plain file does.
    void Read(FILE* f, std::string const& name);

    // The word parser: hexadecimal words separated by white space.
    void Parse(char c);
    void ShiftWord(char c);

    double frame_rate() const { return fps_; }
    // Frames still waiting (times in milliseconds).
    std::deque<std::shared_ptr<APFrame>> const& frames() const { return frames_; }
    std::shared_ptr<APCaptionInfo> const& caption_info() const { return ci_; }

private:
    enum class Kind { Triplets, Field1, Field2 };
    void estimate_rate(FILE* f);
    void read_lines(FILE* f, Kind kind);
    // Counts a problem of the file being read; true while it is one of the
    // first few, which are logged.
    bool shows_warning();

    std::string path_;  // guarded by lock
    std::string name_;  // of the file being read, for the log
    double fps_ = 29.97;
    int state_ = 0;
    uint32_t word_ = 0;
    int warnings_ = 0;
    std::deque<uint16_t> words_;
    std::deque<std::shared_ptr<APFrame>> frames_;
    std::shared_ptr<APCaptionInfo> ci_;
};
