// The trailing capture's rolling files driven by a test clock: a dump holds
// between the window and one file more, whole and in order; stale files go;
// two files started within one second do not overwrite each other.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/capture.h"
#include "control/capture_test_support.h"
#include "core/monoclock.h"
#include "support/test_support.h"

namespace {

using quarlo_test::LogCapture;

constexpr int64_t kWindowTestBase = 1700000000;  // Unix seconds

// One 4-byte second number; counts the blocks written so that the test knows
// when the writer thread has caught up.
class WindowTestBlock : public DataWriter {
public:
    WindowTestBlock(int32_t value, std::atomic<int>* written) : value_(value), written_(written) {}
    bool Write(FILE* file) override {
        bool const ok = fwrite(&value_, sizeof(value_), 1, file) == 1;
        ++*written_;
        return ok;
    }

private:
    int32_t value_;
    std::atomic<int>* written_;
};

std::vector<int32_t> window_test_read(std::string const& path) {
    std::string const bytes = capturetest::read_file(path);
    std::vector<int32_t> values(bytes.size() / sizeof(int32_t));
    if (!values.empty()) memcpy(values.data(), bytes.data(), values.size() * sizeof(int32_t));
    return values;
}

// The start seconds of the temporary files in dir.
std::vector<int64_t> window_test_temp_starts(std::string const& dir) {
    std::vector<int64_t> starts;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string const name = e->d_name;
            if (name.rfind("capture.ts.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
                starts.push_back(std::stoll(name.substr(11)));
            }
        }
        closedir(d);
    }
    return starts;
}

}  // namespace

TEST(MovingWindowWriter, DumpHoldsTheWindowAndAtMostOneFileMore) {
    LogCapture log;
    capturetest::Dir folder;
    std::string const& dir = folder.path();
    std::string const path = folder.file("capture.ts");
    std::atomic<int64_t> clock{kWindowTestBase * 1000000};
    std::atomic<int> written{0};
    int queued = 0;
    {
        MovingWindowWriter writer(path.c_str(), 20, 180, [&] { return clock.load(); });
        writer.WriteFile();
        EXPECT_TRUE(LogCapture::logged("[FileWriter] No data"));
        EXPECT_FALSE(writer.DumpPending());

        ASSERT_TRUE(writer.NewFile());
        int64_t const end = kWindowTestBase + 300;
        for (int64_t t = kWindowTestBase; t < end; ++t) {
            clock = t * 1000000;
            // The manager starts a new file once more than 20 s have passed.
            if (t - writer.FileStart() > 20) {
                ASSERT_TRUE(capturetest::wait_for([&] { return writer.FileStart() == t; }));
            }
            writer.WriteData(new WindowTestBlock(static_cast<int32_t>(t - kWindowTestBase), &written));
            ++queued;
            ASSERT_TRUE(capturetest::wait_for([&] { return written.load() == queued; }));
        }
        clock = end * 1000000;
        writer.WriteFile();
        EXPECT_TRUE(LogCapture::logged("[FileWriter]Write scheduled"));
        ASSERT_TRUE(capturetest::wait_for([&] { return !writer.DumpPending(); }));

        // Whole seconds, in order, from at least the window before the
        // request up to the request, and at most one 21 s file more.
        std::vector<int32_t> const dumped = window_test_read(path);
        ASSERT_FALSE(dumped.empty());
        for (size_t i = 1; i < dumped.size(); ++i) ASSERT_EQ(dumped[i], dumped[i - 1] + 1) << i;
        int32_t const request = static_cast<int32_t>(end - kWindowTestBase);
        EXPECT_EQ(dumped.back(), request - 1);
        EXPECT_LE(dumped.front(), request - 180);
        EXPECT_GE(dumped.front(), request - 180 - 21);

        // Files wholly older than the window are deleted from disk.
        EXPECT_TRUE(capturetest::wait_for([&] {
            for (int64_t start : window_test_temp_starts(dir)) {
                if (start < end - 180 - 21) return false;
            }
            return true;
        }));
        EXPECT_TRUE(LogCapture::logged("[FileWriter]deleting old tempfile"));

        // A second dump within the same second starts a second file in that
        // second; the first one, holding what came after the first dump, stays.
        writer.WriteData(new WindowTestBlock(9999, &written));
        ++queued;
        ASSERT_TRUE(capturetest::wait_for([&] { return written.load() == queued; }));
        writer.WriteFile();
        ASSERT_TRUE(capturetest::wait_for([&] { return !writer.DumpPending(); }));
        std::vector<int32_t> const again = window_test_read(path);
        ASSERT_EQ(again.size(), dumped.size() + 1);
        EXPECT_EQ(again.back(), 9999);
        EXPECT_EQ(again.front(), dumped.front());
        // The file started by the second dump took what came next, in a file of its own.
        writer.WriteData(new WindowTestBlock(7777, &written));
        ++queued;
        ASSERT_TRUE(capturetest::wait_for([&] { return written.load() == queued; }));
        clock = (end + 1) * 1000000;
        writer.WriteFile();
        ASSERT_TRUE(capturetest::wait_for([&] { return !writer.DumpPending(); }));
        std::vector<int32_t> expected = again;
        expected.push_back(7777);
        EXPECT_EQ(window_test_read(path), expected);
    }
    // Ending the writer removes every temporary file and keeps the capture file.
    EXPECT_TRUE(window_test_temp_starts(dir).empty());
    EXPECT_FALSE(window_test_read(path).empty());
}

// The header block starts every temporary file, so each file of a dump opens
// with it; only the first header given counts.
TEST(MovingWindowWriter, HeaderStartsEveryTemporaryFile) {
    LogCapture log;
    capturetest::Dir folder;
    std::string const path = folder.file("capture.ts");
    std::atomic<int64_t> clock{kWindowTestBase * 1000000};
    std::atomic<int> written{0};
    auto const block = [](char const* text) {
        void* data = malloc(strlen(text));
        memcpy(data, text, strlen(text));
        return data;
    };
    auto owned = std::make_unique<MovingWindowWriter>(path.c_str(), 20, 180, [&] { return clock.load(); });
    MovingWindowWriter& writer = *owned;
    writer.HeaderData(block("HDR"), 3);
    writer.HeaderData(block("XXXX"), 4);
    ASSERT_TRUE(writer.NewFile());
    writer.WriteData(block("one"), 3);
    writer.WriteData(new WindowTestBlock(0, &written));  // marks the writer's progress
    ASSERT_TRUE(capturetest::wait_for([&] { return written.load() == 1; }));
    clock = (kWindowTestBase + 5) * 1000000;
    writer.WriteFile();
    ASSERT_TRUE(capturetest::wait_for([&] { return !writer.DumpPending(); }));
    writer.WriteData(block("two"), 3);
    writer.WriteData(new WindowTestBlock(0, &written));
    ASSERT_TRUE(capturetest::wait_for([&] { return written.load() == 2; }));
    clock = (kWindowTestBase + 9) * 1000000;
    writer.WriteFile();
    ASSERT_TRUE(capturetest::wait_for([&] { return !writer.DumpPending(); }));
    std::string const zero(4, '\0');
    EXPECT_EQ(capturetest::read_file(path), "HDRone" + zero + "HDRtwo" + zero);

    // A dump asked for just before the writer ends is still written (a
    // trailing capture stopped right after its write).
    writer.WriteData(block("three"), 5);
    writer.WriteData(new WindowTestBlock(0, &written));
    ASSERT_TRUE(capturetest::wait_for([&] { return written.load() == 3; }));
    clock = (kWindowTestBase + 12) * 1000000;
    writer.WriteFile();
    owned.reset();
    EXPECT_EQ(capturetest::read_file(path), "HDRone" + zero + "HDRtwo" + zero + "HDRthree" + zero);
    EXPECT_EQ(capturetest::list_dir(folder.path()), std::vector<std::string>{"capture.ts"});
}

// Links planted at the next temporary file's name and at the capture file
// are not followed: the temporary file takes another name, the dump replaces
// the link with a file of its own, and the files they point to keep their
// bytes. Every file made is the owner's alone (0600).
TEST(MovingWindowWriter, PlantedLinksAreNotFollowed) {
    LogCapture log;
    capturetest::Dir folder;
    std::string const path = folder.file("capture.ts");
    std::string const victim = folder.file("victim");
    {
        FILE* v = fopen(victim.c_str(), "wb");
        ASSERT_NE(v, nullptr);
        fputs("precious", v);
        fclose(v);
    }
    std::string const temp = path + "." + std::to_string(kWindowTestBase) + ".tmp";
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    std::atomic<int> written{0};
    {
        MovingWindowWriter writer(path.c_str(), 20, 180, [] { return kWindowTestBase * 1000000; });
        ASSERT_TRUE(writer.NewFile());
        struct stat st {};
        std::string const taken = path + "." + std::to_string(kWindowTestBase) + ".1.tmp";
        ASSERT_EQ(lstat(taken.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        writer.WriteData(new WindowTestBlock(42, &written));
        ASSERT_TRUE(capturetest::wait_for([&] { return written.load() == 1; }));
        writer.WriteFile();
        ASSERT_TRUE(capturetest::wait_for([&] { return !writer.DumpPending(); }));
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(window_test_read(path), std::vector<int32_t>{42});
    }
    EXPECT_EQ(capturetest::read_file(victim), "precious");
    struct stat st {};
    EXPECT_EQ(lstat(temp.c_str(), &st), 0) << "the planted link is left alone";
    EXPECT_TRUE(LogCapture::logged("already exists; left alone"));
}
