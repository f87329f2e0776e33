// Adds the captions of a file job's TTML files to its stream: one CEA-608
// caption track (the best converted division) and one subtitle track per
// division, their frames inserted in time as the job's messages pass.
#pragma once

#include <list>
#include <memory>

#include "captions/ttml_convert.h"
#include "graph/graph.h"

class APCaptionInfo;

// "TTML". Settings come before the graph runs: "src_width", "src_height",
// "suppress6708cc", then "ttml_files" ([{"file_path", "lang"}, ...]), which
// converts the files at once and raises Error for a bad entry or file.
class TTMLConverter : public QuarloComponent {
public:
    TTMLConverter();
    ~TTMLConverter() override;

    // Chooses the 608 track and reserves the media indices; Error
    // "Mediaindexprovider exhausted" when the graph has none left.
    void Init() override;
    void Consume(GraphMessage* m) override;
    bool QueryInt(char const* key, long long& value) override;
    void SetInt(char const* key, long long value) override;
    void SetJSON(char const* key, Json::Value const& value) override;

    std::list<std::shared_ptr<APCaptionInfo>> const& caption_infos() const { return infos_; }
    int chosen_608_track() const { return track608_; }

private:
    void send_due(GraphMessage const* m, int track, bool cc608, std::shared_ptr<APCaptionInfo> const& ci, long long now);

    std::shared_ptr<quarlo::TTMLConvert> converter_;
    std::list<std::shared_ptr<APCaptionInfo>> infos_;
    std::shared_ptr<APCaptionInfo> info608_;
    std::vector<std::shared_ptr<APCaptionInfo>> textInfos_;
    int track608_ = -1;
    bool suppress6708cc_ = false;
    int width_ = 0;
    int height_ = 0;
};
