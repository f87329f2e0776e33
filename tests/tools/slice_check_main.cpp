// vusk-slice-check FOLDER [WxH ...]: checks the slices a broker received for
// one asset (see slice_check.h); prints one line per slice and every problem.
// Exit status 0 when every check passed, 1 otherwise, 2 for bad arguments.
#include <cstdio>
#include <string>

#include "core/exception.h"
#include "slice_check.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vusk-slice-check FOLDER [WxH ...]  (expected ray sizes, largest first)\n");
        return 2;
    }
    SetLogLevel(3);
    slicecheck::CheckOptions options;
    for (int i = 2; i < argc; ++i) options.sizes.emplace_back(argv[i]);
    slicecheck::FolderReport const r = slicecheck::check_folder(argv[1], options);
    for (auto const& line : r.lines) printf("%s\n", line.c_str());
    for (auto const& p : r.problems) printf("PROBLEM: %s\n", p.c_str());
    printf("%d slices read, %zu problems\n", r.slices, r.problems.size());
    return r.problems.empty() ? 0 : 1;
}
