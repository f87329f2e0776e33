// vusk-demo slice SRC OUTDIR [--profile JSON] [--log FILE]
//
// Cuts SRC into slice containers in OUTDIR with the engine's LocalFileSlice,
// offline, then lists the slices written there. The engine names the files
// itself ("%08X.ss", from 00000000); nothing of SRC's name goes into them.
// Exit codes: 0 done, 3 SRC or OUTDIR unusable, 4 bad arguments, 7 the
// slicing failed (the reason is in the engine's log).
#include "slice_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vusk-dralox.h"

namespace {

constexpr int kSliceBadArguments = 4;
constexpr int kSliceUnusable = 3;
constexpr int kSliceFailed = 7;

// One ray within 640x360, as the main job's generated clip gets.
constexpr char kSliceDefaultProfile[] =
    R"({"id":"demo","rays":[{"preset":"veryfast","maxW":640,"maxH":360,"vKbps":800,"aKbps":96,"fps":30}]})";

void slice_usage() {
    fprintf(stderr,
            "usage: vusk-demo slice SRC OUTDIR [--profile JSON] [--log FILE]\n"
            "  Cuts SRC into numbered slice files (00000000.ss, 00000001.ss, ...) in the\n"
            "  existing folder OUTDIR, offline, and lists them.\n"
            "  --profile JSON  the encoding profile (default: one ray within 640x360)\n"
            "  --log FILE      append the engine's whole log to FILE (default: discarded)\n");
}

}  // namespace

int run_slice_command(int argc, char** argv) {
    if (argc < 4) {
        slice_usage();
        return kSliceBadArguments;
    }
    std::string const source = argv[2];
    std::string const outDir = argv[3];
    std::string profile = kSliceDefaultProfile;
    std::string logFile = "/dev/null";
    for (int i = 4; i < argc; i += 2) {
        if (i + 1 >= argc) {
            slice_usage();
            return kSliceBadArguments;
        }
        if (std::strcmp(argv[i], "--profile") == 0) {
            profile = argv[i + 1];
        } else if (std::strcmp(argv[i], "--log") == 0) {
            logFile = argv[i + 1];
        } else {
            slice_usage();
            return kSliceBadArguments;
        }
    }
    // Without waiting: a named pipe opens only once a writer comes (the
    // engine refuses such a source, saying why).
    int const fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "vusk-demo: cannot open the source file %s: %s\n", source.c_str(), strerror(errno));
        return kSliceUnusable;
    }
    close(fd);
    struct stat st {};
    if (stat(outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(outDir.c_str(), W_OK) != 0) {
        fprintf(stderr, "vusk-demo: %s is not a folder this program can write into\n", outDir.c_str());
        return kSliceUnusable;
    }
    // The tool logs every line; they go to the file, not the terminal.
    if (QZSetLogFile(logFile.c_str()) != 0) {
        fprintf(stderr, "vusk-demo: cannot open the log file %s\n", logFile.c_str());
        return kSliceUnusable;
    }

    int const rc = LocalFileSlice(source.c_str(), profile.c_str(), outDir.c_str(), 0, 0, nullptr);

    // The numbered slices in the folder, in order; the folder may hold other
    // files of the user's, which are not listed.
    int count = 0;
    for (unsigned n = 0;; ++n) {
        char name[16];
        snprintf(name, sizeof name, "%08X.ss", n);
        std::string const path = outDir + "/" + name;
        struct stat s {};
        if (stat(path.c_str(), &s) != 0) break;
        printf("%s %lld bytes\n", path.c_str(), static_cast<long long>(s.st_size));
        ++count;
    }
    if (rc != 0) {
        fprintf(stderr, "vusk-demo: slicing %s failed%s\n", source.c_str(),
                logFile == "/dev/null" ? " (run again with --log FILE to see why)" : "; see the log");
        return kSliceFailed;
    }
    printf("%d slices written to %s\n", count, outDir.c_str());
    return 0;
}
