// The GUI convenience calls: boxes of logins and jobs, what a failed step
// leaves in them, the status call's figures and its always-terminated
// message copy, and where SetLogFileFromGUI sends the log.
#include <filesystem>
#include <fstream>

#include "api/api_test_support.h"
#include "api/quarlo_gui_calls.h"
#include "api/quarlo_login.h"
#include "support/cms_mock_server.h"
#include "support/scratch_dir.h"

namespace {

using namespace quarlo::capi;

// A box of a login that needs no network, as GetQuarloHandleForGUI hands out.
_QuarloHandle** gui_handle_box() { return make_gui_box(apitest::logged_in_handle()); }

// A box over a job the test owns: emptied before it is disposed of, so that
// only the box is freed.
struct GuiJobBox {
    explicit GuiJobBox(_QuarloJob* job) : box(make_gui_box(job)) {}
    ~GuiJobBox() {
        *box = nullptr;
        DisposeQuarloJob(box);
    }
    _QuarloJob** box;
};

std::string gui_file_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GuiLoginTest : public quarlo_test::LogCaptureTest {};

TEST_F(GuiLoginTest, LoginBoxOrNullWithTheReason) {
    cmstest::CmsMock cms(cmstest::kReusedPeer, {"u:gui-K3Y"});
    ASSERT_TRUE(cms.ready());
    std::string const previous = set_service_base_url(cms.base_url());
    _QuarloHandle** box = GetQuarloHandleForGUI("u", "gui-K3Y", "CameraDralox");
    ASSERT_NE(box, nullptr);
    ASSERT_NE(*box, nullptr);
    EXPECT_STREQ((*box)->client_name, "CameraDralox");
    EXPECT_EQ(cms.requests()[1]["login"]["app_name"].asString(), "CameraDralox");
    DisposeQuarloHandle(box);

    for (char const* key : {"wrong-K3Y", ""}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(GetQuarloHandleForGUI("u", key, "CameraDralox"), nullptr) << key;
        std::string const err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Unable to log in", 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
        EXPECT_EQ(err.find("K3Y"), std::string::npos) << err;
    }
    // Null or empty texts: refused at the call, no request reaches the service.
    ASSERT_TRUE(cms.clear_requests());
    for (auto const& [user, key] : {std::pair<char const*, char const*>{nullptr, nullptr}, {"u", nullptr}, {"", "k"}}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(GetQuarloHandleForGUI(user, key, nullptr), nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to log in: a user name and an API key are required\n");
    }
    EXPECT_EQ(cms.requests().size(), 0u);
    set_service_base_url(previous);
    DisposeQuarloHandle(nullptr);
}

TEST_F(GuiLoginTest, FailedJobCreationClosesTheLoginAndEmptiesItsBox) {
    _QuarloHandle** box = gui_handle_box();
    (*box)->api.reset();  // a login without its service client makes no job
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateQuarloJobForGUI(box, "/tmp/a.mp4", "a", 0, 2), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to start job");
    EXPECT_EQ(*box, nullptr);
    // Only the box is left to free (a leak or a second close would show).
    DisposeQuarloHandle(box);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateQuarloJobForGUI(nullptr, "/tmp/a.mp4", "a", 0, 2), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to start job");
}

TEST_F(GuiLoginTest, JobBoxCarriesSourceDescriptionAndDrmChoice) {
    _QuarloHandle** handle = gui_handle_box();
    for (uint8_t drm : {0, 1}) {
        _QuarloJob** job = CreateQuarloJobForGUI(handle, "/media/in.mp4", "Evening news", drm, 1);
        ASSERT_NE(job, nullptr);
        ASSERT_NE(*job, nullptr);
        EXPECT_STREQ(QZGetSourcePath(*job), "/media/in.mp4");
        EXPECT_STREQ((*job)->description.get(), "Evening news");
        EXPECT_EQ(QZGetDRMMode(*job), drm == 0 ? 1 : -1);  // "skip", or left unset
        EXPECT_EQ(quarlo::logstate::level(), 1);
        // Never started: cancel and wait return at once.
        CancelQuarloJob(job);
        WaitForQuarloJob(job);
        DisposeQuarloJob(job);
    }
    DisposeQuarloHandle(handle);
}

TEST_F(GuiLoginTest, FailedStartClosesTheJobAndEmptiesItsBox) {
    _QuarloHandle** handle = gui_handle_box();
    _QuarloJob** job = CreateQuarloJobForGUI(handle, nullptr, "no source", 1, 2);
    ASSERT_NE(job, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProcessQuarloJobForGUI(job), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to upload: No source path specified\n");
    EXPECT_EQ(*job, nullptr);
    // The emptied box: the other calls do nothing, the status says there is no job.
    CancelQuarloJob(job);
    WaitForQuarloJob(job);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProcessQuarloJobForGUI(job), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to upload: no job given\n");
    char id[33] = "untouched";
    EXPECT_EQ(GetQuarloJobVuskID(job, id, sizeof id), 0);
    EXPECT_STREQ(id, "untouched");
    DisposeQuarloJob(job);
    // The login is still open and the handle box whole.
    ASSERT_NE(*handle, nullptr);
    DisposeQuarloHandle(handle);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProcessQuarloJobForGUI(nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to upload: no job given\n");
    EXPECT_EQ(GetQuarloJobVuskID(nullptr, id, sizeof id), 0);
    CancelQuarloJob(nullptr);
    WaitForQuarloJob(nullptr);
    DisposeQuarloJob(nullptr);
}

// A disposed box holds nothing any call reads: each call takes it, and a
// disposed login box, for an empty box (status "no job given", nothing
// cancelled, waited for, started or closed twice).
TEST_F(GuiLoginTest, DisposedBoxesReadAsEmpty) {
    _QuarloHandle** handle = gui_handle_box();
    _QuarloJob** job = CreateQuarloJobForGUI(handle, "/media/in.mp4", "stale", 1, 3);
    ASSERT_NE(job, nullptr);
    DisposeQuarloJob(job);
    int percent = -1;
    uint8_t flag = 0;
    char message[32] = {};
    EXPECT_EQ(GetQuarloJobStatusForGUI(job, &percent, &flag, message, sizeof message), kJobFailed);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(percent, 0);
    EXPECT_STREQ(message, "no job given");
    CancelQuarloJob(job);
    WaitForQuarloJob(job);
    char id[33] = "untouched";
    EXPECT_EQ(GetQuarloJobVuskID(job, id, sizeof id), 0);
    EXPECT_STREQ(id, "untouched");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProcessQuarloJobForGUI(job), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to upload: no job given\n");
    DisposeQuarloJob(job);

    DisposeQuarloHandle(handle);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateQuarloJobForGUI(handle, "/media/in.mp4", "after", 1, 3), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to start job");
    DisposeQuarloHandle(handle);
}

TEST(GetQuarloJobStatusForGUITest, PercentFollowsTheState) {
    struct Case {
        int state;
        bool running;  // a graph answering 37 for the slicing progress is running
        int percent;
    };
    Case const cases[] = {
        {kJobDone, true, 100},  // whatever the slice counter says
        {kJobSlicing, true, 37},
        {kJobAnalysing, false, 100},  // the analysis finished
        {kJobMade, false, 0},
        {kJobExporting, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        _QuarloHandle handle;
        _QuarloJob job(&handle);
        job.state = c.state;
        job.analysed = true;
        apitest::ScriptedGraph scripted;
        scripted.answers->SetInt("uploadPercent", 37);
        scripted.answers->SetInt("encodingDone", 0);
        scripted.graph->Run();
        job.graph = scripted.graph;
        GuiJobBox boxed(&job);
        _QuarloJob** box = boxed.box;
        int percent = -5;
        uint8_t flag = 9;
        char message[8] = "keep";
        EXPECT_EQ(GetQuarloJobStatusForGUI(box, &percent, &flag, message, sizeof message), c.state);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(flag, 0);
        EXPECT_STREQ(message, "keep");
        // Null outputs are skipped.
        EXPECT_EQ(GetQuarloJobStatusForGUI(box, nullptr, nullptr, nullptr, 8), c.state);
        scripted.graph->Shutdown();
        EXPECT_TRUE(scripted.graph->Wait(30000)) << "the graph did not end";
    }
}

TEST(GetQuarloJobStatusForGUITest, MessageCopyIsCutAndAlwaysTerminated) {
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    job.state = kJobFailed;
    handle.last_error.set("the source cannot be decoded");
    GuiJobBox boxed(&job);
    _QuarloJob** box = boxed.box;
    struct Case {
        int length;
        char const* expected;  // null: the buffer untouched
    };
    Case const cases[] = {
        {4, "the"}, {1, ""}, {0, nullptr}, {-3, nullptr}, {64, "the source cannot be decoded"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.length);
        char buffer[80];
        std::memset(buffer, 'Z', sizeof buffer);
        int percent = -1;
        uint8_t flag = 0;
        EXPECT_EQ(GetQuarloJobStatusForGUI(box, &percent, &flag, buffer, c.length), kJobFailed);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(percent, 0);
        if (c.expected == nullptr) {
            EXPECT_EQ(buffer[0], 'Z');
        } else {
            EXPECT_STREQ(buffer, c.expected);
        }
        // Nothing written past the given length.
        int const used = c.length > 0 ? c.length : 0;
        EXPECT_EQ(std::string(buffer + used, 8), std::string(8, 'Z'));
    }

    // No job at all: failed, with a text that says so.
    char buffer[32] = {};
    uint8_t flag = 0;
    int percent = -1;
    EXPECT_EQ(GetQuarloJobStatusForGUI(nullptr, &percent, &flag, buffer, sizeof buffer), kJobFailed);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(percent, 0);
    EXPECT_STREQ(buffer, "no job given");
}

// The log's destination is process state: each case puts it back.
class SetLogFileFromGUITest : public ::testing::Test {
protected:
    void TearDown() override {
        SetLogFile(stderr);
        quarlo::logstate::set_log_file_path(nullptr);
        SetLogLevel(3);
    }
    quarlo_test::ScratchDir dir_{"vusk_gui_log"};
};

TEST_F(SetLogFileFromGUITest, TruncatesFallsBackToStandardErrorOrWritesNoFile) {
    SetLogLevel(2);
    std::string const path = dir_.path("gui.log");
    std::ofstream(path) << "old run\n";
    SetLogFileFromGUI(path.c_str());
    log("gui-log line one");
    EXPECT_EQ(gui_file_text(path).find("old run"), std::string::npos);
    EXPECT_NE(gui_file_text(path).find("gui-log line one"), std::string::npos);

    // A path that cannot be opened: the log goes to standard error, which says why.
    std::string const bad = dir_.path("missing/folder/gui.log");
    ::testing::internal::CaptureStderr();
    SetLogFileFromGUI(bad.c_str());
    log("gui-log line two");
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open the log file " + bad), std::string::npos) << err;
    EXPECT_NE(err.find("gui-log line two"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(bad));

    // Null: no file at all; the earlier file gets nothing more.
    ::testing::internal::CaptureStderr();
    SetLogFileFromGUI(nullptr);
    log("gui-log line three");
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("gui-log line three"), std::string::npos);
    EXPECT_EQ(gui_file_text(path).find("gui-log line three"), std::string::npos);
}

}  // namespace
