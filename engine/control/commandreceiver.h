// Remote commands sent by the content-management service with check-in and
// broker replies ("upload_logs", "shutdown"): each id runs once however often
// it is resent, and its result is reported back. While the receiver runs it
// also keeps the engine's recent log for "upload_logs".
#pragma once

#include <json/value.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "control/logkeeper.h"
#include "core/threadbase.h"
#include "graph/graph.h"

class QuarloAPI;

class CommandReceiver : public QuarloComponent {
public:
    static constexpr int64_t kForgetAfter = 300000000LL;  // microseconds

    struct Options {
        int run_interval_ms = 3000;
        // Wall clock in microseconds (the engine's corrected clock by default).
        std::function<int64_t()> clock;
        // Runs after "shutdown" has been reported; by default it shuts the
        // graph down in order and ends the process with status 0.
        std::function<void()> on_shutdown;
    };

    CommandReceiver(std::shared_ptr<QuarloAPI> api, char const* name);
    CommandReceiver(std::shared_ptr<QuarloAPI> api, char const* name, Options options);
    ~CommandReceiver() override;

    void Init() override;
    void Cleanup() override;
    // "commands": the array of command records; "cms_dralox_id": the identity;
    // "log_ftp_host", "log_ftp_user", "log_ftp_password": the built-in log
    // upload target; "log_local_folder": the one folder a command's "local"
    // storage may write to (none by default: "local" is refused).
    void SetStr(char const* key, char const* value) override;
    void SetJSON(char const* key, Json::Value const& value) override;

    // Per component in chain order: its output queue's size, high-water
    // count (reset by the call) and limit, its name and its push wait in seconds.
    Json::Value GetMinionData() const;
    Json::Value GetCommandResults() const { return Json::Value(); }
    void Report(std::string const& id, bool success);

    // The engine's log sink while a receiver is active.
    static void LogCallback(char const* text);

    // Test access: the kept log runs on the command thread.
    LogKeeper& keeper() { return keeper_; }

private:
    static void* RunnerMain(void* self);
    void CommandRunner();
    void RunCommandsFromJSON(Json::Value const& commands);
    void Process(std::string const& id);
    bool UploadLogs(Json::Value const& record);
    bool UploadLocal(Json::Value const& storage, std::string const& name, int64_t start, int64_t end);
    int64_t now() const { return options_.clock(); }
    int64_t parse_offset(Json::Value const& record, char const* key) const;

    std::shared_ptr<QuarloAPI> api_;
    Options options_;
    Thread* thread_ = nullptr;
    std::mutex run_mutex_;  // the running flag and the command queue
    std::condition_variable run_cv_;
    bool running_ = true;
    std::deque<std::string> queue_;
    mutable std::mutex command_mutex_;  // the command table, the identity, the FTP target
    std::map<std::string, Json::Value> table_;
    std::string dralox_id_;
    std::string ftp_host_;
    std::string ftp_user_;
    std::string ftp_password_;
    std::string local_folder_;  // "log_local_folder": where "local" extracts may go; empty refuses them
    LogKeeper keeper_;
};
