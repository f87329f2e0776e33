// Result codes, the catch-and-return rule of the C calls and the error
// queries.
#include <unistd.h>

#include <stdexcept>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/utils.h"
#include "graph/graph.h"

namespace {

using quarlo::capi::Rule;

TEST(QZResultTest, NamesOfTheCodes) {
    struct Case {
        int code;
        char const* name;
    };
    Case const cases[] = {{0, nullptr},
                          {1, "Authentication error"},
                          {2, "Connection error"},
                          {3, "Source file error"},
                          {4, "Parameter error"},
                          {5, "Memory error"},
                          {6, "Encode error"},
                          {7, nullptr},
                          {8, nullptr},
                          {9, nullptr},
                          {-1, nullptr}};
    for (auto const& c : cases) {
        char const* name = quarlo::capi::result_name(c.code);
        EXPECT_STREQ(name, c.name) << c.code;
    }
}

TEST(QZGuardTest, EachRuleTurnsWhatWasRaisedIntoItsCodeAndText) {
    enum Raise { Nothing, AnError, AStdException, SomethingElse, AnErrorWithoutText };
    auto raise = [](Raise what) -> int {
        switch (what) {
        case AnError:
            throw new Error("bad value %d", 3);
        case AStdException:
            throw std::runtime_error("boom");
        case SomethingElse:
            throw 42;
        case AnErrorWithoutText:
            throw new Error(0, nullptr);
        default:
            return 0;
        }
    };
    struct Case {
        Rule rule;
        Raise raise;
        int code;
        char const* text;  // the handle's text afterwards ("before" was set first)
    };
    Case const cases[] = {
        {Rule::Check, Nothing, 0, "before"},         {Rule::Check, AnError, 4, "bad value 3"},
        {Rule::Check, AStdException, 7, nullptr},    {Rule::Check, SomethingElse, 7, nullptr},
        {Rule::Setter, AnError, 5, "bad value 3"},   {Rule::Setter, AStdException, 7, nullptr},
        {Rule::Graph, AnError, 7, "bad value 3"},    {Rule::Graph, SomethingElse, 7, nullptr},
        {Rule::Frame, AnError, 7, "before"},         {Rule::Frame, AStdException, 7, "before"},
        {Rule::Graph, Nothing, 0, "before"},         {Rule::Check, AnErrorWithoutText, 4, nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(i);
        _QuarloHandle handle;
        handle.last_error.set("before");
        int const code = quarlo::capi::guarded(&handle, c.rule, [&] { return raise(c.raise); });
        EXPECT_EQ(code, c.code);
        EXPECT_STREQ(handle.last_error.get(), c.text);
    }
    // Without a handle only the code is given.
    _QuarloHandle* const noHandle = nullptr;
    EXPECT_EQ(quarlo::capi::guarded(noHandle, Rule::Check, []() -> int { throw new Error("x"); }), 4);
    EXPECT_EQ(quarlo::capi::guarded(noHandle, Rule::Setter, []() -> int { return 9; }), 9);

    // A call on a job: the job's text (and its login's) after the same
    // rules, except that a frame that could not be handed over says why.
    Case const jobCases[] = {
        {Rule::Check, AnError, 4, "bad value 3"},
        {Rule::Check, AStdException, 7, nullptr},
        {Rule::Frame, AnError, 7, "bad value 3"},
        {Rule::Frame, AStdException, 7, "boom"},
        {Rule::Frame, SomethingElse, 7, "the frame could not be handed over to the live graph"},
        // A call that succeeds: the earlier text is no longer the job's news.
        {Rule::Frame, Nothing, 0, nullptr},
    };
    for (size_t i = 0; i < std::size(jobCases); ++i) {
        auto const& c = jobCases[i];
        SCOPED_TRACE("job " + std::to_string(i));
        _QuarloHandle handle;
        _QuarloJob job(&handle);
        quarlo::capi::set_last_error(&job, "before");
        int const code = quarlo::capi::guarded(&job, c.rule, [&] { return raise(c.raise); });
        EXPECT_EQ(code, c.code);
        EXPECT_STREQ(job.last_error.get(), c.text);
        EXPECT_STREQ(handle.last_error.get(), c.text);
        EXPECT_EQ(handle.last_error.job(), &job);
    }
}

// Each job shows its own last refusal: another job of the login refusing
// later does not replace it (a host used to read another job's text, or an
// earlier call's), and a text the login got for no job in particular shows
// only while it is newer than the job's own.
TEST(QZGetErrorTest, EachJobShowsItsOwnRefusal) {
    _QuarloHandle handle;
    _QuarloJob a(&handle);
    _QuarloJob b(&handle);
    EXPECT_EQ(4, quarlo::capi::refuse(&a, "QZSetEncodedAudioInfo: %d channels", 10000));
    EXPECT_EQ(4, quarlo::capi::refuse(&b, "QZStartAd: not now"));
    EXPECT_STREQ(QZGetErrorMessage(&a), "QZSetEncodedAudioInfo: 10000 channels");
    EXPECT_STREQ(QZGetErrorMessage(&b), "QZStartAd: not now");
    EXPECT_STREQ(handle.last_error.get(), "QZStartAd: not now") << "the login holds the latest";
    handle.last_error.set("for the login");
    EXPECT_STREQ(QZGetErrorMessage(&a), "for the login");
    EXPECT_EQ(4, quarlo::capi::refuse(&a, "later"));
    EXPECT_STREQ(QZGetErrorMessage(&a), "later");
    EXPECT_STREQ(QZGetErrorMessage(&b), "QZStartAd: not now");
    _QuarloJob fresh(&handle);
    EXPECT_STREQ(QZGetErrorMessage(&fresh), "") << "no text of its own, and the login's is a's";
}

// A job made where a closed job was (the allocator hands the same address
// back) is another job: it used to show the closed job's refusal as its own.
TEST(QZGetErrorTest, AJobAtAClosedJobsAddressHasNoneOfItsText) {
    _QuarloHandle handle;
    alignas(_QuarloJob) unsigned char place[sizeof(_QuarloJob)];
    auto* closed = new (place) _QuarloJob(&handle);
    EXPECT_EQ(4, quarlo::capi::refuse(closed, "QZStartAd: an ad break of -1 s"));
    closed->~_QuarloJob();
    auto* next = new (place) _QuarloJob(&handle);
    EXPECT_STREQ(QZGetErrorMessage(next), "");
    EXPECT_STREQ(handle.last_error.get(), "QZStartAd: an ad break of -1 s") << "the login keeps its latest text";
    EXPECT_EQ(4, quarlo::capi::refuse(next, "its own"));
    EXPECT_STREQ(QZGetErrorMessage(next), "its own");
    next->~_QuarloJob();
}

TEST(QZGuardTest, ReplacedTextsStayReadableUntilTheHandleCloses) {
    quarlo::capi::ErrorText text;
    EXPECT_EQ(text.get(), nullptr);
    text.set("first");
    char const* first = text.get();
    text.set("second");
    text.clear();
    EXPECT_EQ(text.get(), nullptr);
    EXPECT_STREQ(first, "first");  // a host may still hold it
    // An equal text reuses the block already kept.
    text.set("first");
    EXPECT_EQ(text.get(), first);
    text.set(nullptr);
    EXPECT_EQ(text.get(), nullptr);
}

TEST(QZGetErrorTest, GraphErrorsComeBeforeTheHandleText) {
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    // Neither: 0 and nothing to say.
    EXPECT_EQ(QZGetError(&job), 0);
    EXPECT_STREQ(QZGetErrorMessage(&job), "");
    // The login's text, while the job has no failure of its own.
    handle.last_error.set("No source path specified");
    EXPECT_EQ(QZGetError(&job), 0);
    EXPECT_STREQ(QZGetErrorMessage(&job), "No source path specified");
    // A graph without errors changes nothing.
    auto* graph = new quarlo::GenericGraph("errors");
    job.graph = graph;
    EXPECT_EQ(QZGetError(&job), 0);
    EXPECT_STREQ(QZGetErrorMessage(&job), "No source path specified");
    // The first error of a failed graph wins over the login's text.
    graph->add_error(new Error("decoder failed"));
    graph->add_error(new Error("second"));
    EXPECT_EQ(QZGetError(&job), 7);
    EXPECT_STREQ(QZGetErrorMessage(&job), "decoder failed");
    handle.last_error.clear();
    EXPECT_STREQ(QZGetErrorMessage(&job), "decoder failed");

    // A failed job without a graph: 7, and the code has no name.
    _QuarloJob failed(&handle);
    failed.state = quarlo::capi::kJobFailed;
    EXPECT_EQ(QZGetError(&failed), 7);
    EXPECT_STREQ(QZGetErrorMessage(&failed), "Unknown error");
    // Other states are not failures; the answer is only ever 0 or 7.
    for (int state : {0, 1, 2, 3, 4, 5, 7, -1}) {
        failed.state = state;
        EXPECT_EQ(QZGetError(&failed), 0) << state;
    }
    // A job thread's failure: the text is replaced, or cleared for what is
    // not an Error, and the job fails.
    _QuarloJob threaded(&handle);
    handle.last_error.set("older");
    Error const thrown("Cannot slice XML - No Retry -");
    quarlo::capi::fail_job(&threaded, &thrown);
    EXPECT_EQ(QZGetError(&threaded), 7);
    EXPECT_STREQ(QZGetErrorMessage(&threaded), "Cannot slice XML - No Retry -");
    threaded.state = 2;
    quarlo::capi::fail_job(&threaded, nullptr);
    EXPECT_EQ(handle.last_error.get(), nullptr);
    EXPECT_EQ(threaded.state.load(), quarlo::capi::kJobFailed);
    quarlo::capi::fail_job(nullptr, &thrown);
    _QuarloJob no_login(nullptr);
    quarlo::capi::fail_job(&no_login, &thrown);
    EXPECT_EQ(QZGetError(&no_login), 7);

    // An engine assertion reaches the host as a sentence naming the place,
    // from a graph and from a job thread alike.
    char const* const sentence = "The engine stopped on an internal error (audio_encoder.cpp:92); its log has the details";
    std::string assertion;
    try {
        QZ_THROW_IF(assertion.empty());
    } catch (Error* e) {
        assertion = e->what();
        delete e;
    }
    ASSERT_EQ(assertion.rfind("assertion failed: ", 0), 0u) << assertion;
    std::string const text = "assertion failed: engine/codecs/x/../audio_encoder.cpp:92, avcodec_open2(ctx) < 0";
    Error const asserted(text);
    quarlo::capi::fail_job(&threaded, &asserted);
    EXPECT_STREQ(QZGetErrorMessage(&threaded), sentence);
    _QuarloJob graphed(&handle);
    auto* failing = new quarlo::GenericGraph("asserted");
    graphed.graph = failing;
    failing->add_error(new Error(text));
    EXPECT_STREQ(QZGetErrorMessage(&graphed), sentence);
    EXPECT_STREQ(QZGetErrorMessage(&graphed), sentence);

    // No job, or a job without a login.
    EXPECT_EQ(QZGetError(nullptr), 7);
    EXPECT_STREQ(QZGetErrorMessage(nullptr), "Unknown error");
    _QuarloJob orphan(nullptr);
    EXPECT_STREQ(QZGetErrorMessage(&orphan), "");
}

// A call that succeeds ends what an earlier refusal said: a host that reads
// the text after a 0 used to get the old refusal (or "Unknown error"). A
// job that failed keeps the text of its failure whatever succeeds later.
TEST(QZGetErrorTest, ACallThatSucceedsLeavesNoEarlierRefusal) {
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    EXPECT_EQ(QZSetDescription(&job, nullptr), 4);
    EXPECT_STRNE(QZGetErrorMessage(&job), "");
    EXPECT_EQ(QZSetDescription(&job, "a description"), 0);
    EXPECT_STREQ(QZGetErrorMessage(&job), "");
    // A refusal of no job in particular, then the job's own success.
    handle.last_error.set("for the login");
    EXPECT_STREQ(QZGetErrorMessage(&job), "for the login");
    EXPECT_EQ(QZSetExternalID(&job, "id"), 0);
    EXPECT_STREQ(QZGetErrorMessage(&job), "");
    // Another job's refusal stays that job's.
    _QuarloJob other(&handle);
    EXPECT_EQ(QZSetDescription(&other, nullptr), 4);
    EXPECT_EQ(QZSetDescription(&job, "again"), 0);
    EXPECT_STRNE(QZGetErrorMessage(&other), "");

    Error const thrown("the source could not be read");
    quarlo::capi::fail_job(&job, &thrown);
    EXPECT_EQ(QZSetDescription(&job, "after the failure"), 0);
    EXPECT_STREQ(QZGetErrorMessage(&job), "the source could not be read");
}

}  // namespace

namespace {

// A C host sees the same calls: the public header compiles as strict C.
TEST(QZHeaderTest, CompilesForACHost) {
    char path[] = "/tmp/qzhostXXXXXX.c";
    int const fd = mkstemps(path, 2);
    ASSERT_GE(fd, 0);
    std::string const host =
        "#include <vusk-dralox.h>\n"
        "int host(void) {\n"
        "    _QuarloHandle* handle = 0; char* error = 0; _QuarloJob* job = 0;\n"
        "    int rc = QZOpenWithHashAndExtraArgs(\"u\", \"k\", 2, \"app\", \"{}\", &handle, &error);\n"
        "    rc += QZOpen(\"u\", \"k\", 2, \"app\", &handle, &error) + QZOpenWithHash(\"u\", \"k\", 2, \"a\", &handle, 0);\n"
        "    rc += QZOpenWithExtraArgs(\"u\", \"k\", 2, \"app\", 0, &handle, 0);\n"
        "    QZSetLogLevel(2); rc += QZSetLogFile(\"/tmp/x.log\") + QZGetError(job);\n"
        "    { const char* text = QZGetErrorMessage(job); char** config = QZGetRemoteConfig(job, \"d\");\n"
        "      rc += text != 0 && config != 0; }\n"
        "    job = QZNewJob(handle);\n"
        "    { int64_t a = 0, n = 0; int p = 0, out = 0; char id[33]; bool got = QZGetAssetID(job, id, 33);\n"
        "      rc += QZGetJobState(job) + QZGetExportProgress(job, &a, &n, &p) + (int)QZGetSecondsCaptured(job);\n"
        "      rc += QZSetLowLatency(job, (uint8_t)1) + QZGetNoAudio(job) + got + QZAddAudioTrackMix(job, &out);\n"
        "      rc += QZSetGainForTrackAndSubtrack(job, (uint64_t)1, (uint64_t)0, -3.0) + QZGetJobInt(job, \"k\", &out);\n"
        "      rc += QZGetGainForTrackAndSubtrack(job, (size_t)0, (size_t)1) > 0.0; }\n"
        "    rc += QZSetJobStr(job, \"render_608\", \"cc1\") + QZSetJobInt(job, \"dvs\", 1);\n"
        "    rc += QZGetJobMiscParamsJson(job, (QZJobMiscParamsCallback)0, 0) + QZSetSourceFile(job, \"/a.ts\");\n"
        "    { void* block = QZMalloc(16); QZFree(block); QZFree(QZGetGain(job)); }\n"
        "    rc += QZSetMaxRays(job, 2) + QZSetNielsenEnabled(job, 1) + QZGetNielsenEnabled(job);\n"
        "    rc += QZSetNielsenDistributor(job, \"d\") + QZSetInitialBoundary(job, \"b\") + QZSetStartupInBlackout(job);\n"
        "    rc += QZGetConst(\"AV_CODEC_ID_H264\") + QZGetLibvuskFlavor()[0] + QZGetLibvuskBuildFlavor()[0];\n"
        "    rc += QZUpload(job) + QZWaitForUpload(job);\n"
        "    QZCancelJob(job); QZCloseJob(job);\n"
        "    QZClose(handle);\n"
        "    return rc;\n"
        "}\n";
    ASSERT_EQ(write(fd, host.data(), host.size()), static_cast<ssize_t>(host.size()));
    close(fd);
    std::string output;
    bool const ok = quarlo::run_command({"cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-fsyntax-only",
                                         "-I", std::string(VUSK_TEST_DATA_DIR) + "/../../include", path},
                                        &output);
    unlink(path);
    EXPECT_TRUE(ok) << output;
}

}  // namespace
