// vusk-slice-check FOLDER [--video-out FILE] [WxH ...]: checks the slices a
// broker received for one asset (see slice_check.h); prints one line per
// slice and every problem; FILE gets the largest ray's elementary video of
// every slice in order.
// Exit status 0 when every check passed, 1 otherwise, 2 for bad arguments.
#include <cstdio>
#include <string>

#include "core/exception.h"
#include "slice_check.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: vusk-slice-check FOLDER [--video-out FILE] [WxH ...]  (expected ray sizes, largest first;\n"
                "       FILE gets the largest ray's video of every slice, in order)\n");
        return 2;
    }
    SetLogLevel(3);
    slicecheck::CheckOptions options;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--video-out") {
            if (i + 1 >= argc) {
                fprintf(stderr, "vusk-slice-check: --video-out needs a file\n");
                return 2;
            }
            options.videoOut = argv[++i];
            continue;
        }
        options.sizes.emplace_back(argv[i]);
    }
    slicecheck::FolderReport const r = slicecheck::check_folder(argv[1], options);
    for (auto const& line : r.lines) printf("%s\n", line.c_str());
    for (auto const& p : r.problems) printf("PROBLEM: %s\n", p.c_str());
    printf("%d slices read, %zu problems\n", r.slices, r.problems.size());
    return r.problems.empty() ? 0 : 1;
}
