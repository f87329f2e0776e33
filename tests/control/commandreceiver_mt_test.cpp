// Remote commands: deduplication and forgetting by id, reports to the local
// service stand-in, log extracts by time window, file names, shutdown, and
// many receivers started and stopped at once while other threads log.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json/value.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/commandreceiver.h"
#include "core/exception.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "support/component_harness.h"
#include "net/silent_peer.h"
#include "net/storage_peers.h"
#include "media/sysinfo.h"

namespace {

// The clock counts microseconds: the tests take 60000000 as one minute and 200000000 as 200 s. A
// fixed start keeps log windows and the forgetting of ids independent of the machine's own time.
constexpr int64_t kCommandTestT0 = 1700000000000000LL;

// Polls on the real steady clock, not on a rig's fake one, so moving the fake clock never shortens
// a wait. The condition is tested before the deadline, so one that already holds succeeds at once.
// The deadline is looked at only between calls: a condition that blocks can overrun it.
bool command_test_wait_for(std::function<bool()> const& done, int ms = 8000) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Json::Value command_test_list(std::vector<Json::Value> const& items) {
    Json::Value a(Json::arrayValue);
    for (auto const& i : items) a.append(i);
    return a;
}

// A null argument leaves the key out altogether instead of storing a JSON null, which is how the
// tests build commands without an id or without a command.
Json::Value command_test_cmd(char const* id, char const* command) {
    Json::Value c(Json::objectValue);
    if (id != nullptr) c["id"] = id;
    if (command != nullptr) c["command"] = command;
    return c;
}

// "upload_logs" of enc.log to the s3rver account's bucket, as logs/v1/enc.log.
Json::Value command_test_s3_upload(char const* id) {
    Json::Value c = command_test_cmd(id, "upload_logs");
    c["filename"] = "enc.log";
    c["storage_info"]["push_method"] = "s3";
    // The part before the comma is the bucket and the part after it the first folder. The vuskID
    // and the file name follow it in the object's key.
    c["storage_info"]["push_info"] = "dralox-test,logs";
    c["storage_info"]["vuskID"] = "v1";
    c["storage_info"]["s3_key"] = "S3RVER";
    c["storage_info"]["s3_secret"] = "S3RVER";
    return c;
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes when the file does not exist. Tests that need the file look for text in it as well.
std::string command_test_read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A receiver with a fake clock talking to the local service stand-in.
struct CommandTestRig {
    CommandTestRig() {
        if (!cms.ready()) return;
        api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
        logged_in = api->AuthenticateWithApiKey("u", "k", "app");
        CommandReceiver::Options o;
        o.run_interval_ms = 20;
        // The lambdas hold the rig's address, so the rig must stay where it was built. The clock
        // is atomic because the test moves it while the receiver may be reading it.
        o.clock = [this] { return clock.load(); };
        // Counting here lets a shutdown command be checked inside the test process. Without this
        // option the receiver ends the process, as the shutdown death test expects.
        o.on_shutdown = [this] { shutdowns++; };
        receiver = std::make_unique<CommandReceiver>(api, "Command", o);
        harness = std::make_unique<harnesstest::ComponentHarness>(receiver.get());
        receiver->SetStr("cms_dralox_id", "dralox-3");
        receiver->Init();
    }
    // Cleanup runs before any member is destroyed, so the clock and the shutdown counter that the
    // receiver's callbacks use are still alive. A test may have called Cleanup already, so a
    // second call has to be harmless.
    ~CommandTestRig() {
        if (receiver) receiver->Cleanup();
    }
    // (id, result) of every report so far.
    std::vector<std::pair<std::string, std::string>> reports() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto const& f : cms.forms("dralox/commands")) out.emplace_back(f["id"].asString(), f["result"].asString());
        return out;
    }
    // Returns as soon as n reports are in and accepts more than n. A test that must rule out extra
    // reports sleeps a little afterwards and compares the whole list.
    bool wait_reports(size_t n) {
        return command_test_wait_for([&] { return reports().size() >= n; });
    }

    cmstest::CmsMock cms{cmstest::kReusedPeer};
    std::shared_ptr<QuarloAPI> api;
    bool logged_in = false;
    std::atomic<int64_t> clock{kCommandTestT0};
    std::atomic<int> shutdowns{0};
    std::unique_ptr<CommandReceiver> receiver;
    std::unique_ptr<harnesstest::ComponentHarness> harness;
};

}  // namespace

// Seen from the start, "a" arrives at 0 s, 200 s and 499 s and runs once, since no gap reaches 300
// s. At 800 s, 301 s after it was last sent, the arrival of "c" drops it, and the next "a" runs
// again. That makes four reports for ten lists sent.
TEST(CommandReceiverIds, RunOnceAndAgainAfterFiveMinutesOfAbsence) {
    CommandTestRig rig;
    ASSERT_TRUE(rig.logged_in);
    // An unknown command still yields a report, with result "0", so each run can be counted
    // without side effects.
    Json::Value const a = command_test_list({command_test_cmd("a", "bogus")});
    for (int i = 0; i < 5; i++) rig.receiver->SetJSON("commands", a);
    rig.clock += 200000000;  // resent within 300 s keeps it remembered
    rig.receiver->SetJSON("commands", a);
    rig.receiver->SetJSON("commands", command_test_list({command_test_cmd("b", "bogus")}));
    ASSERT_TRUE(rig.wait_reports(2));
    rig.receiver->SetJSON("commands", Json::Value(Json::arrayValue));  // changes nothing
    rig.clock += 299000000;
    rig.receiver->SetJSON("commands", a);  // 499 s after the first, 299 s after the last: still known
    // The clock now stands at 800 s: 301 s since "a" was last sent and 600 s since "b" was.
    rig.clock += 301000000;
    rig.receiver->SetJSON("commands", command_test_list({command_test_cmd("c", "bogus")}));  // prunes a and b
    rig.receiver->SetJSON("commands", a);
    ASSERT_TRUE(rig.wait_reports(4));
    // The wait above returns at the fourth report. This pause gives an unwanted fifth one time to
    // show up before the lists are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"a", "0"}, {"b", "0"}, {"c", "0"}, {"a", "0"}};
    EXPECT_EQ(rig.reports(), expected);
    EXPECT_EQ(rig.cms.forms("dralox/commands")[0]["draloxID"].asString(), "dralox-3");
}

// Six bad entries go in one list. The three without a string id leave no report, and the three
// with one are reported as failed, which also shows that a bad entry does not stop those after it.
TEST(CommandReceiverIds, BadInputIsRefusedAndReportedWhereItHasAnId) {
    CommandTestRig rig;
    ASSERT_TRUE(rig.logged_in);
    Json::Value bad(Json::arrayValue);
    bad.append(command_test_cmd(nullptr, "shutdown"));  // no id: never run
    bad.append(Json::Value(5));
    // The entries without a usable id ask for a shutdown, so running one by mistake would show in
    // the shutdown counter.
    Json::Value number_id = command_test_cmd(nullptr, "shutdown");
    number_id["id"] = 12;
    bad.append(number_id);
    Json::Value typed = command_test_cmd("t1", nullptr);
    typed["command"] = 3;
    bad.append(typed);
    bad.append(command_test_cmd("t2", "upload_logs"));  // no filename
    Json::Value wrong_name = command_test_cmd("t3", "upload_logs");
    wrong_name["filename"] = Json::Value(Json::arrayValue);
    bad.append(wrong_name);
    rig.receiver->SetJSON("commands", Json::Value("not an array"));
    rig.receiver->SetJSON("commands", bad);
    ASSERT_TRUE(rig.wait_reports(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"t1", "0"}, {"t2", "0"}, {"t3", "0"}};
    EXPECT_EQ(rig.reports(), expected);
    EXPECT_EQ(rig.shutdowns.load(), 0);

    // A well-formed shutdown on the same receiver shows that the counter does move, which gives
    // the zero above its meaning.
    rig.receiver->SetJSON("commands", command_test_list({command_test_cmd("s", "shutdown")}));
    ASSERT_TRUE(rig.wait_reports(4));
    EXPECT_EQ(rig.reports().back(), std::make_pair(std::string("s"), std::string("1")));
    // The report and the shutdown callback are observed separately, so the counter is polled
    // instead of being read once after the report.
    EXPECT_TRUE(command_test_wait_for([&] { return rig.shutdowns.load() == 1; }));
}

TEST(CommandReceiverUpload, ExtractsTheAskedWindowToStorage) {
    CommandTestRig rig;
    ASSERT_TRUE(rig.logged_in);
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Logged {
        int64_t minutes_ago;
        char const* text;
    };
    for (Logged const& l : {Logged{90, "line-old"}, Logged{45, "line-middle"}, Logged{10, "line-recent"}}) {
        // The clock is set back before each push so that the line is kept under that time, oldest
        // first.
        rig.clock = kCommandTestT0 - l.minutes_ago * 60000000LL;
        rig.receiver->keeper().Push(l.text);
    }
    // Offsets count back from the current time, so the clock has to return to the start before a
    // command is sent.
    rig.clock = kCommandTestT0;
    rig.receiver->SetStr("log_local_folder", dir.file("store").c_str());

    struct Case {
        char const* id;
        char const* filename;
        char const* start;  // null: absent
        char const* end;
        char const* method;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        char const* result;
    };
    // Offsets are minutes before now: start 60 and end 30 keep the line of 45 minutes ago and drop
    // those of 90 and 10. An end that is not a number, "abc", acts as no end, so the line of 10
    // minutes ago is kept too. With neither offset the whole log is taken. File names that carry a
    // path and an unknown push method are refused.
    std::vector<Case> const cases = {
        {"w1", "window.log", "60", "30", "local", {"line-middle"}, {"line-old", "line-recent"}, "1"},
        {"w2", "upto.log", "60", "abc", "local", {"line-middle", "line-recent"}, {"line-old"}, "1"},
        {"w3", "all.log", nullptr, nullptr, "local", {"line-old", "line-recent"}, {}, "1"},
        {"w4", "../x", "60", nullptr, "local", {}, {}, "0"},
        {"w5", "/etc/x", "60", nullptr, "local", {}, {}, "0"},
        {"w6", "odd.log", nullptr, nullptr, "carrier-pigeon", {}, {}, "0"},
    };
    size_t n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.id);
        Json::Value cmd = command_test_cmd(c.id, "upload_logs");
        cmd["filename"] = c.filename;
        if (c.start != nullptr) cmd["start_offset"] = c.start;
        if (c.end != nullptr) cmd["end_offset"] = c.end;
        cmd["storage_info"]["push_method"] = c.method;
        cmd["storage_info"]["push_info"] = dir.file("store");
        cmd["storage_info"]["vuskID"] = "logs";
        rig.receiver->SetJSON("commands", command_test_list({cmd}));
        // One command is sent per turn and its report awaited, so the last report belongs to this
        // case.
        ASSERT_TRUE(rig.wait_reports(++n));
        EXPECT_EQ(rig.reports().back(), std::make_pair(std::string(c.id), std::string(c.result)));
        std::string const stored = command_test_read(dir.file(("store/logs/" + std::string(c.filename)).c_str()));
        for (auto const& p : c.present) EXPECT_NE(stored.find(p), std::string::npos) << p;
        for (auto const& a : c.absent) EXPECT_EQ(stored.find(a), std::string::npos) << a;
        if (std::string(c.result) == "1") {
            // Finding the first "line-" at offset 28 also shows that no other log line comes
            // before it in the extract.
            EXPECT_EQ(stored.find("line-"), 28u);  // the date prefix
        }
    }
    EXPECT_FALSE(nettest::exists(dir.file("x")));
    EXPECT_FALSE(nettest::exists("/etc/x"));
}

// "local" storage is the host's: refused without a configured folder, and
// with one only into that folder, never through a symbolic link, whatever
// folder, identifier or file name the command names. Each refusal is
// reported as a failure and writes nothing anywhere.
TEST(CommandReceiverUpload, LocalStorageStaysInTheConfiguredFolder) {
    CommandTestRig rig;
    ASSERT_TRUE(rig.logged_in);
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string const store = dir.file("store");
    std::string const outside = dir.file("outside");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((store + "/v").c_str(), 0700), 0);
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the links are made and the commands run.
        std::ofstream(outside + "/authorized_keys") << "original\n";
    }
    // Planted links: a vusk folder and a file name that lead outside.
    ASSERT_EQ(symlink(outside.c_str(), (store + "/planted").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/authorized_keys").c_str(), (store + "/v/authorized_keys").c_str()), 0);
    // Here the configured folder is itself a link, unlike the links above, which lie inside the
    // folder.
    ASSERT_EQ(symlink(store.c_str(), dir.file("linked-store").c_str()), 0);
    // A hard link to the file outside, and a FIFO that would hold the command thread.
    ASSERT_EQ(link((outside + "/authorized_keys").c_str(), (store + "/v/hard_keys").c_str()), 0);
    ASSERT_EQ(mkfifo((store + "/v/pipe.log").c_str(), 0600), 0);
    // Every extract in this test would carry this line, so a write that went astray would change
    // the guarded file. The last case finds the line in fresh.log.
    rig.receiver->keeper().Push("ssh-ed25519 AAAA attacker");

    struct Case {
        char const* id;
        char const* configured;  // null: no folder configured
        char const* push_info;   // null: absent
        char const* vusk_id;
        char const* filename;
        char const* result;
    };
    std::string const linked = dir.file("linked-store");
    // In turn: no folder configured, a push_info other than the configured folder, an identifier
    // that climbs out, a linked folder, a linked file, a linked root, a hard link and a FIFO. The
    // accepted case comes last, without push_info, and so also shows that the command thread still
    // works after the refusals.
    std::vector<Case> const cases = {
        {"l1", nullptr, outside.c_str(), "v", "authorized_keys", "0"},
        {"l2", store.c_str(), outside.c_str(), "v", "authorized_keys", "0"},
        {"l3", store.c_str(), store.c_str(), "../outside", "authorized_keys", "0"},
        {"l4", store.c_str(), store.c_str(), "planted", "authorized_keys", "0"},
        {"l5", store.c_str(), store.c_str(), "v", "authorized_keys", "0"},
        {"l6", linked.c_str(), linked.c_str(), "v", "fresh.log", "0"},
        {"l8", store.c_str(), store.c_str(), "v", "hard_keys", "0"},
        {"l9", store.c_str(), store.c_str(), "v", "pipe.log", "0"},
        {"l7", store.c_str(), nullptr, "v", "fresh.log", "1"},
    };
    // A command name with line breaks is logged as one line.
    rig.receiver->SetJSON("commands", command_test_list({command_test_cmd("l0", "x\nssh-ed25519 BBBB forged\r\n")}));
    // Waiting here puts the logged command name into the log before an extract is taken. This
    // report is also why the count below starts at 1.
    ASSERT_TRUE(rig.wait_reports(1));
    size_t n = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.id);
        // The receiver keeps its settings between commands, so the folder is written anew for each
        // case.
        rig.receiver->SetStr("log_local_folder", c.configured != nullptr ? c.configured : "");
        Json::Value cmd = command_test_cmd(c.id, "upload_logs");
        cmd["filename"] = c.filename;
        cmd["storage_info"]["push_method"] = "local";
        if (c.push_info != nullptr) cmd["storage_info"]["push_info"] = c.push_info;
        cmd["storage_info"]["vuskID"] = c.vusk_id;
        rig.receiver->SetJSON("commands", command_test_list({cmd}));
        ASSERT_TRUE(rig.wait_reports(++n));
        EXPECT_EQ(rig.reports().back(), std::make_pair(std::string(c.id), std::string(c.result)));
        // Read after every case, so the trace names the one that changed the file. The hard link
        // shares the same data, so a write through it would show here too.
        EXPECT_EQ(command_test_read(outside + "/authorized_keys"), "original\n");
    }
    EXPECT_FALSE(nettest::exists(outside + "/v"));
    EXPECT_FALSE(nettest::exists(outside + "/fresh.log"));
    std::string const stored = command_test_read(store + "/v/fresh.log");
    EXPECT_NE(stored.find("attacker"), std::string::npos);
    // The line break is stored as a backslash and the letter n, which keeps the name on its own
    // log line. The next check makes sure no line starts with the forged text.
    EXPECT_NE(stored.find("x\\nssh-ed25519 BBBB forged"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("\nssh-ed25519 BBBB"), std::string::npos) << stored;
    struct stat st {};
    ASSERT_EQ(stat((store + "/v/fresh.log").c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A command without storage_info goes to the target given by the receiver's log_ftp settings.
TEST(CommandReceiverUpload, SendsToTheFtpTargetWithoutStorageInfo) {
    if (!nettest::FtpPeer::installed()) VUSK_MISSING_PEER() << "pyftpdlib is not installed: " << nettest::FtpPeer::kInstall;
    nettest::FtpPeer ftp("logsuser", "logspass");
    ASSERT_TRUE(ftp.ready());
    CommandTestRig rig;
    ASSERT_TRUE(rig.logged_in);
    rig.receiver->keeper().Push("ftp-line");
    rig.receiver->SetStr("log_ftp_host", ftp.host().c_str());
    rig.receiver->SetStr("log_ftp_user", "logsuser");
    rig.receiver->SetStr("log_ftp_password", "logspass");
    Json::Value cmd = command_test_cmd("f1", "upload_logs");
    cmd["filename"] = "enc.log";
    rig.receiver->SetJSON("commands", command_test_list({cmd}));
    ASSERT_TRUE(rig.wait_reports(1));
    EXPECT_EQ(rig.reports().back().second, "1");
    EXPECT_NE(command_test_read(ftp.file("enc.log")).find("ftp-line"), std::string::npos);

    // The setting is changed on a running receiver, and the next upload has to use it.
    rig.receiver->SetStr("log_ftp_password", "wrong");  // refused login
    // The command needs a new id: under "f1" it would count as already run and no second report
    // would come.
    cmd["id"] = "f2";
    rig.receiver->SetJSON("commands", command_test_list({cmd}));
    ASSERT_TRUE(rig.wait_reports(2));
    EXPECT_EQ(rig.reports().back().second, "0");
}

TEST(CommandReceiverUpload, SendsToS3rverWithS3StorageInfo) {
    if (nettest::S3rverPeer::package().empty()) VUSK_MISSING_PEER() << "s3rver is not installed: " << nettest::S3rverPeer::kInstall;
    LibVuskInit(nullptr);
    nettest::ProxyEnvironment proxies;
    nettest::S3rverPeer s3;
    ASSERT_TRUE(s3.ready());
    // The command names a bucket but no server, so this redirect is what leads the upload to the
    // local one. It must be in place before the command is sent.
    nettest::RedirectScope redirect({"S3Storage", "S3Handle", "S3MultipartUpload", "S3UploadThread", "S3UploadFileWithCurl",
                                     "S3UploadDataWithCurl"},
                                    "http://127.0.0.1:" + std::to_string(s3.port()));
    CommandTestRig rig;
    ASSERT_TRUE(rig.logged_in);
    rig.receiver->keeper().Push("s3-line");
    Json::Value cmd = command_test_s3_upload("s3a");
    rig.receiver->SetJSON("commands", command_test_list({cmd}));
    ASSERT_TRUE(rig.wait_reports(1));
    EXPECT_EQ(rig.reports().back().second, "1");
    EXPECT_NE(s3.object("logs/v1/enc.log", 1).find("s3-line"), std::string::npos);

    cmd["id"] = "s3b";  // a refused upload reports false
    cmd["storage_info"]["push_info"] = "no-such-bucket,logs";
    rig.receiver->SetJSON("commands", command_test_list({cmd}));
    ASSERT_TRUE(rig.wait_reports(2));
    EXPECT_EQ(rig.reports().back().second, "0");
}

// A log upload to storage that accepts the connection and never answers
// holds the command thread; Cleanup ends that upload instead of waiting for
// it: S3, FTP storage and the built-in FTP target.
TEST(CommandReceiverUpload, CleanupEndsAnUploadToSilentStorage) {
    LibVuskInit(nullptr);
    nettest::ProxyEnvironment proxies;
    for (char const* target : {"s3", "ftp", "built-in ftp"}) {
        SCOPED_TRACE(target);
        // Held by pointer so that the peer can be ended in the middle of the turn, before the
        // receiver and the rig go.
        auto silent = std::make_unique<nettest::SilentPeer>();
        ASSERT_TRUE(silent->ready());
        std::string const host = "127.0.0.1:" + std::to_string(silent->port());
        nettest::RedirectScope redirect(nettest::s3_curl_names(), silent->base_url());
        CommandTestRig rig;
        ASSERT_TRUE(rig.logged_in);
        rig.receiver->keeper().Push("silent-line");
        Json::Value cmd = command_test_s3_upload("hung");
        if (std::string(target) == "ftp") {
            cmd["storage_info"]["push_method"] = "ftp";
            cmd["storage_info"]["push_info"] = host + ",u,p,logs";
        } else if (std::string(target) == "built-in ftp") {
            // Without storage_info the upload falls back to the built-in target, whose host is set
            // on the next line.
            cmd.removeMember("storage_info");
            rig.receiver->SetStr("log_ftp_host", host.c_str());
        }
        rig.receiver->SetJSON("commands", command_test_list({cmd}));
        // Cleanup must meet an upload in progress. Calling it before the connection is made could
        // pass without testing anything.
        ASSERT_TRUE(command_test_wait_for([&] { return silent->accepted() > 0; }));
        auto const start = std::chrono::steady_clock::now();
        // Cleanup runs on another thread so that the test can limit its own wait for it.
        auto cleanup = std::async(std::launch::async, [&rig] { rig.receiver->Cleanup(); });
        // Ending the peer closes the connection, so an upload that Cleanup
        // did not end ends too.
        bool const ended = cleanup.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        auto const took = std::chrono::steady_clock::now() - start;
        // The order matters: the time is taken first, then the peer is ended, and only then is the
        // result fetched. Fetching it earlier could block for good on an upload that Cleanup did
        // not end.
        silent.reset();
        cleanup.get();
        EXPECT_TRUE(ended) << "Cleanup waits for the upload";
        // The FTP transfer asks about once a second while it waits for the
        // server's greeting; the upload itself has no limit.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST(CommandReceiverSkipLogStoreDeathTest, SkippedStoreUploadsAnEmptyExtract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the switch is read at its first line
    nettest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string const store = dir.file("store");
    // There is no API here and so no report to wait for: the child polls for the stored file
    // instead. It cleans up before reading the file and exits with 0 only if the file exists and
    // is empty, so an upload that never happened does not pass as an empty one.
    EXPECT_EXIT(
        {
            setenv("QUARLO_SKIP_LOG_STORE", "1", 1);
            SetLogLevel(0);
            CommandReceiver::Options o;
            o.run_interval_ms = 10;
            CommandReceiver r(nullptr, "Command", o);
            r.SetStr("log_local_folder", store.c_str());
            r.Init();
            log("a line that is not kept");
            Json::Value cmd = command_test_cmd("e1", "upload_logs");
            cmd["filename"] = "empty.log";
            cmd["storage_info"]["push_method"] = "local";
            cmd["storage_info"]["push_info"] = store;
            cmd["storage_info"]["vuskID"] = "v";
            r.SetJSON("commands", command_test_list({cmd}));
            bool const done = command_test_wait_for([&] { return nettest::exists(store + "/v/empty.log"); });
            r.Cleanup();
            std::string const text = command_test_read(store + "/v/empty.log");
            fprintf(stderr, "extract bytes: %zu\n", text.size());
            _exit(done && text.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "extract bytes: 0");
}

TEST(CommandReceiverShutdownDeathTest, ShutsTheGraphDownThenExitsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The receiver is given no shutdown callback, so the command itself must end the child with
    // status 0. If it does not, the child gives up after 60 s with status 3. The pattern spans
    // lines and requires the command's completion to be logged before the graph's cleanup message.
    EXPECT_EXIT(
        {
            SetLogLevel(0);  // the child only
            quarlo::GenericGraph g("shutdown");
            auto* receiver = new CommandReceiver(nullptr, "Command");
            g.AddComponent(receiver);
            g.Run();
            receiver->SetJSON("commands", command_test_list({command_test_cmd("s1", "shutdown")}));
            // A shutdown that never comes fails the test instead of hanging it.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            fprintf(stderr, "no shutdown within 60 s\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "s1 completed successfully(.|\n)*Cleanup Complete");
}

namespace {
// The log callback is a plain function pointer and cannot capture anything, so the count lives at
// file scope. It is atomic because any thread that logs may run the callback.
std::atomic<int> g_command_test_host_lines{0};
void command_test_host_callback(char const* text) {
    // Only the test's own line is counted. What the receiver logs would otherwise upset the exact
    // counts.
    if (std::strstr(text, "host still hears this") != nullptr) ++g_command_test_host_lines;
}
}  // namespace

// A host's own log callback hears every line while a receiver keeps the log,
// and is in force again once the receiver ends (it was left null).
TEST(CommandReceiverThreads, TheHostsLogCallbackStaysAndComesBack) {
    // Log level and callback belong to the whole process, so the level is saved here and both are
    // set back at the end for the tests that follow.
    int const level = quarlo::logstate::level();
    g_command_test_host_lines = 0;
    SetLogLevel(0);
    // Installed before the receiver exists, so that the receiver has a host callback to pass lines
    // to and to put back.
    SetLogCallback(&command_test_host_callback);
    {
        CommandReceiver::Options o;
        o.run_interval_ms = 20;
        CommandReceiver r(nullptr, "Command", o);
        r.Init();
        log("host still hears this");
        // Read straight after the call with no wait, so the line must reach the host before log()
        // returns.
        EXPECT_EQ(g_command_test_host_lines.load(), 1);
        r.Cleanup();
    }
    EXPECT_EQ(quarlo::logstate::callback(), &command_test_host_callback);
    // Comparing the pointer is not enough: a second line shows that the callback is really called
    // again, taking the count from 1 to 2.
    log("host still hears this");
    EXPECT_EQ(g_command_test_host_lines.load(), 2);
    SetLogCallback(nullptr);
    SetLogLevel(level);
}

// No values are compared here. The test passes if all threads finish without a crash or a hang,
// which makes it most useful under a thread or memory checker.
TEST(CommandReceiverThreads, ManyReceiversStartAndStopWhileOthersLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; i++) {
        loggers.emplace_back([&stop, i] {
            while (!stop.load()) {
                log("command stress line %d", i);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // hardware_concurrency may return 0 when the number is unknown, and the lower bound then still
    // gives 8 receivers. With 16 hardware threads there are 32.
    unsigned const owners = std::max(8u, std::thread::hardware_concurrency() * 2);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < owners; i++) {
        threads.emplace_back([i] {
            CommandReceiver::Options o;
            o.run_interval_ms = 2;
            CommandReceiver r(nullptr, "Command", o);
            r.Init();
            for (int k = 0; k < 10; k++) {
                // Ten sends share four ids, so the fifth repeats the first and the duplicate check
                // runs under load too. The owner's number keeps ids apart between receivers.
                std::string const id = std::to_string(i) + "-" + std::to_string(k % 4);
                r.SetJSON("commands", command_test_list({command_test_cmd(id.c_str(), "bogus")}));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            r.Cleanup();
        });
    }
    // The loggers are stopped only after all receivers have ended, so lines keep coming during
    // every Init and Cleanup.
    for (auto& t : threads) t.join();
    stop = true;
    for (auto& t : loggers) t.join();
    // The receivers overlap and end in no fixed order, so the callback is cleared explicitly for
    // later tests.
    SetLogCallback(nullptr);
}
