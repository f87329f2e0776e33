// Remote command receiver: deduplication by id, the command thread, the
// process-wide log sink that feeds the active receiver's log keeper.
#include "control/commandreceiver.h"

#include <json/writer.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "net/ftpupload.h"
#include "net/quarloapi.h"

namespace {

// The active receiver; the mutex keeps it alive while a logging thread hands it a line.
std::mutex g_command_receiver_mutex;
// Not owned: Init stores the receiver here and Cleanup clears it. With several receivers the one
// initialised last gets the lines.
CommandReceiver* g_command_receiver = nullptr;
// -1 until the first log line, then whether QUARLO_SKIP_LOG_STORE is "1".
std::atomic<int> g_command_skip_log_store{-1};
// The log callback a host had set before receivers took the log: they pass
// every line on to it and give it back when the last of them ends, so a host
// keeps its log through a live job.
std::atomic<void (*)(char const*)> g_command_host_callback{nullptr};

char const* const kCommandDefaultFtpHost = "logs.quarlo.net";
char const* const kCommandDefaultFtpUser = "guest";
char const* const kCommandDefaultFtpPassword = "zq482";

}  // namespace

CommandReceiver::CommandReceiver(std::shared_ptr<QuarloAPI> api, char const* name)
    : CommandReceiver(std::move(api), name, Options()) {}

CommandReceiver::CommandReceiver(std::shared_ptr<QuarloAPI> api, char const* name, Options options)
    : QuarloComponent(name),
      api_(std::move(api)),
      options_(std::move(options)),
      ftp_host_(kCommandDefaultFtpHost),
      ftp_user_(kCommandDefaultFtpUser),
      ftp_password_(kCommandDefaultFtpPassword),
      keeper_(options_.clock) {
    // now() calls this function without a check, and calling an empty std::function throws, so a
    // missing clock is filled in before any command can arrive.
    if (!options_.clock) options_.clock = [] { return Now(); };
}

CommandReceiver::~CommandReceiver() { Cleanup(); }

void CommandReceiver::LogCallback(char const* text) {
    // The host gets its line before the skip flag and the receiver are looked at, so neither a
    // skipped log store nor a missing receiver costs it a line.
    if (auto host = g_command_host_callback.load()) host(text);
    int skip = g_command_skip_log_store.load();
    if (skip < 0) {
        char const* env = getenv("QUARLO_SKIP_LOG_STORE");
        skip = env != nullptr && strcmp(env, "1") == 0 ? 1 : 0;
        g_command_skip_log_store.store(skip);
    }
    if (skip == 1) return;
    std::lock_guard<std::mutex> g(g_command_receiver_mutex);
    // Pushing under the mutex means Cleanup cannot clear the pointer and let the receiver go
    // halfway through a push. The mutex is not recursive, so Push must not log through this sink
    // itself, or the thread would block on its own lock.
    if (g_command_receiver != nullptr) g_command_receiver->keeper_.Push(text);
}

void CommandReceiver::Init() {
    {
        std::lock_guard<std::mutex> g(run_mutex_);
        // A second Init while the command thread exists changes nothing. After a Cleanup the
        // pointer is null again and Init can start a new thread.
        if (thread_ != nullptr) return;
        running_ = true;
    }
    {
        std::lock_guard<std::mutex> g(g_command_receiver_mutex);
        g_command_receiver = this;
    }
    // The receiver is registered before the callback is switched, so the first line through the
    // sink already finds it. When an earlier receiver has installed the sink, it is not stored as
    // the host callback: LogCallback would then call itself without end.
    void (*const current)(char const*) = quarlo::logstate::callback();
    if (current != &CommandReceiver::LogCallback) g_command_host_callback.store(current);
    SetLogCallback(&CommandReceiver::LogCallback);
    log("[Command] Init");
    thread_ = new Thread(&CommandReceiver::RunnerMain, this);
    thread_->Start();
}

void CommandReceiver::Cleanup() {
    if (thread_ == nullptr) return;
    log("[Command] Cleanup");
    {
        // The flag changes under the mutex that the wait in CommandRunner uses. Otherwise the
        // change could fall between that thread's test and its sleep, and the wake-up would be
        // lost until the interval ran out.
        std::lock_guard<std::mutex> g(run_mutex_);
        running_ = false;
    }
    run_cv_.notify_all();
    // The join has to come before the receiver is unregistered and its members go, because the
    // command thread uses the keeper, the table and the API. A running upload notices the stop
    // through the callback UploadLogs hands it. The null pointer then makes a later Cleanup, such
    // as the destructor's, return at once.
    thread_->Join(-1);
    delete thread_;
    thread_ = nullptr;
    log("[Command] Cleanup Complete");
    bool was_active = false;
    {
        std::lock_guard<std::mutex> g(g_command_receiver_mutex);
        if (g_command_receiver == this) {
            g_command_receiver = nullptr;
            was_active = true;
        }
    }
    // Another receiver that became active since keeps the sink; otherwise
    // the host's own callback (or none) is back in force.
    if (was_active && quarlo::logstate::callback() == &CommandReceiver::LogCallback)
        SetLogCallback(g_command_host_callback.exchange(nullptr));
}

void CommandReceiver::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr) return;
    // The network side sets these texts while the command thread reads them, so both take
    // command_mutex_ and readers copy what they need. Unknown keys are ignored.
    std::lock_guard<std::mutex> g(command_mutex_);
    if (strcmp(key, "cms_dralox_id") == 0) dralox_id_ = value;
    if (strcmp(key, "log_ftp_host") == 0) ftp_host_ = value;
    if (strcmp(key, "log_ftp_user") == 0) ftp_user_ = value;
    if (strcmp(key, "log_ftp_password") == 0) ftp_password_ = value;
    if (strcmp(key, "log_local_folder") == 0) local_folder_ = value;
}

void CommandReceiver::SetJSON(char const* key, Json::Value const& value) {
    if (key != nullptr && strcmp(key, "commands") == 0) RunCommandsFromJSON(value);
}

void CommandReceiver::RunCommandsFromJSON(Json::Value const& commands) {
    // Null and an empty array are ordinary replies without commands and return silently; other
    // non-array values are logged. This early return also skips the forgetting of old ids.
    if (commands.isNull() || (commands.isArray() && commands.empty())) return;
    if (!commands.isArray()) {
        elog("[Command] Ignoring commands that are not an array");
        return;
    }
    int64_t const t = now();
    std::vector<std::string> fresh;
    {
        std::lock_guard<std::mutex> g(command_mutex_);
        for (Json::Value const& command : commands) {
            if (!command.isObject() || !command["id"].isString() || command["id"].asString().empty()) {
                elog("[Command] Ignoring a command without an id");
                continue;
            }
            std::string const id = command["id"].asString();
            auto it = table_.find(id);
            if (it != table_.end()) {
                // A repeated id has its time renewed, so an id that keeps being resent stays in
                // the table and is not run again, even when it was first seen long ago.
                it->second["lastseen"] = Json::Int64(t);
                log("[Command] Skipping id %s already processed", id.c_str());
                continue;
            }
            Json::Value const& what = command["command"];
            log("[Command] Running from JSON: %s", what.isString() ? what.asCString() : "(not a text)");
            Json::Value record = command;
            record["lastseen"] = Json::Int64(t);
            table_[id] = record;
            fresh.push_back(id);
        }
        for (auto it = table_.begin(); it != table_.end();) {
            // Forgetting comes after the renewal above, so ids in this batch survive it. With
            // kForgetAfter at 300000000, an id last seen exactly 300 seconds ago stays and one
            // seen a microsecond earlier is erased.
            if (it->second["lastseen"].asInt64() < t - kForgetAfter) {
                it = table_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (fresh.empty()) return;
    {
        // The ids are queued after command_mutex_ has been released, so the two mutexes are not
        // nested here. The records are already in the table by then, which is where Process looks
        // them up.
        std::lock_guard<std::mutex> g(run_mutex_);
        for (auto& id : fresh) queue_.push_back(std::move(id));
    }
    run_cv_.notify_all();
}

void* CommandReceiver::RunnerMain(void* self) {
    static_cast<CommandReceiver*>(self)->CommandRunner();
    return nullptr;
}

void CommandReceiver::CommandRunner() {
    std::unique_lock<std::mutex> g(run_mutex_);
    while (running_) {
        while (!queue_.empty() && running_) {
            std::string const id = std::move(queue_.front());
            queue_.pop_front();
            // The lock is dropped while a command runs, so new commands can be queued and Cleanup
            // can set the flag. It is also required for uploads: their stop test locks run_mutex_
            // on this same thread and would deadlock if it were still held.
            g.unlock();
            Process(id);
            g.lock();
        }
        // Woken early by new commands or the stop.
        run_cv_.wait_for(g, std::chrono::milliseconds(options_.run_interval_ms),
                         [this] { return !running_ || !queue_.empty(); });
        // This part runs after each wait, whether it ended by time-out, new commands or the stop,
        // so the kept log gets one more turn before the loop ends.
        g.unlock();
        keeper_.AddMsg();
        keeper_.Clean();
        g.lock();
    }
}

void CommandReceiver::Process(std::string const& id) {
    // The record is copied out so that command_mutex_ is free during a long upload;
    // RunCommandsFromJSON and SetStr need it meanwhile.
    Json::Value record;
    {
        std::lock_guard<std::mutex> g(command_mutex_);
        auto it = table_.find(id);
        if (it != table_.end()) record = it->second;
    }
    Json::Value const& command = record["command"];
    std::string const name = command.isString() ? command.asString() : "(not a text)";
    log("[Command] Processing %s:%s", id.c_str(), name.c_str());
    if (command.isString() && name == "shutdown") {
        // The result goes out first, since after the shutdown there may be no process left to send
        // it.
        Report(id, true);
        if (options_.on_shutdown) {
            options_.on_shutdown();
            return;
        }
        // The graph ends the data and cleans up in order (which joins this
        // thread), so the wait and the exit run on a thread of their own.
        Graph* const g = graph;
        std::thread([g] {
            if (g != nullptr) {
                g->Shutdown();
                // Bounded to 600 waits, so a graph that does not finish cannot keep the process
                // from ending.
                for (int i = 0; i < 600 && !g->Wait(100); i++) {
                }
            }
            // _exit skips the flushing of stdio buffers that exit would do, so it is done by hand
            // here.
            fflush(nullptr);
            _exit(0);
        }).detach();
        return;
    }
    if (command.isString() && name == "upload_logs") {
        Report(id, UploadLogs(record));
        return;
    }
    elog("[Command] Unknown command %s", name.c_str());
    Report(id, false);
}

int64_t CommandReceiver::parse_offset(Json::Value const& record, char const* key) const {
    Json::Value const& v = record[key];
    // Returns -1 both for an absent offset and for one that cannot be read, though the latter is
    // logged. Otherwise the offset counts minutes back from now: "5" gives the current time less
    // 300000000 microseconds.
    if (!v.isString()) return -1;
    std::string const text = v.asString();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not reset it on success, so an old value
    // would look like a failure.
    errno = 0;
    long long const minutes = text.empty() ? 0 : strtoll(text.c_str(), &end, 10);
    // The empty test comes first because end is still null in that case. "5x" fails since end
    // stops at the x. The upper limit keeps the product below at 6000000000000000, well within 64
    // bits.
    if (text.empty() || *end != '\0' || errno != 0 || minutes < 0 || minutes > 100000000LL) {
        elog("[Command] Could not parse %s [%s]", key, text.c_str());
        return -1;
    }
    return now() - minutes * 60000000LL;
}

bool CommandReceiver::UploadLogs(Json::Value const& record) {
    if (!record["filename"].isString()) {
        elog("[Command] upload_logs without a filename");
        return false;
    }
    std::string const name = record["filename"].asString();
    // The name comes from the network and ends up in a path or upload target, so it is checked
    // before any of the three destinations is chosen.
    if (!quarlo::is_plain_name(name)) {
        elog("[Command] Refusing log file name [%s]: one path component expected", name.c_str());
        return false;
    }
    int64_t const end = parse_offset(record, "end_offset");
    int64_t const start = parse_offset(record, "start_offset");
    // Lines logged since the last turn belong in the extract too.
    keeper_.AddMsg();
    // The uploads have no time limit: Cleanup ends them rather than wait for
    // storage that stopped answering.
    auto const stopped = [this] {
        std::lock_guard<std::mutex> g(run_mutex_);
        return !running_;
    };
    Json::Value const& storage = record["storage_info"];
    // No storage_info means the configured FTP target, a push_method of "local" the folder on this
    // machine, and anything else goes to UploadS3.
    if (!storage.isNull()) {
        if (!storage.isObject()) {
            elog("[Command] upload_logs: storage_info is not an object");
            return false;
        }
        Json::Value const& method = storage["push_method"];
        if (method.isString() && method.asString() == "local") return UploadLocal(storage, name, start, end);
        return keeper_.UploadS3(storage, name, start, end, stopped);
    }
    quarlo::FtpFolder folder;
    {
        std::lock_guard<std::mutex> g(command_mutex_);
        folder.url = "ftp://" + ftp_host_ + "/";
        folder.user = ftp_user_;
        folder.password = ftp_password_;
    }
    return keeper_.Upload(name, start, end, folder, stopped);
}

// A folder on this machine belongs to the host's own configuration: a command
// from the network may only name the one folder the host set, and nothing in
// it follows a symbolic link.
bool CommandReceiver::UploadLocal(Json::Value const& storage, std::string const& name, int64_t start, int64_t end) {
    std::string folder;
    {
        std::lock_guard<std::mutex> g(command_mutex_);
        folder = local_folder_;
    }
    if (folder.empty()) {
        elog("[Command] upload_logs: local storage refused, no log folder is configured");
        return false;
    }
    Json::Value const& asked = storage["push_info"];
    // The folder may be left out, but if given it must match the configured text exactly: with
    // "/logs" configured, "/logs/" is refused.
    if (!asked.isNull() && (!asked.isString() || asked.asString() != folder)) {
        elog("[Command] upload_logs: local storage refused, only the configured log folder is accepted");
        return false;
    }
    Json::Value const& vusk_id = storage["vuskID"];
    return keeper_.UploadLocal(folder, vusk_id.isString() ? vusk_id.asString() : "", name, start, end);
}

void CommandReceiver::Report(std::string const& id, bool success) {
    if (success) {
        log("[Command] %s completed successfully", id.c_str());
    } else {
        log("[Command] %s failed", id.c_str());
    }
    if (!api_) return;
    std::string dralox_id;
    {
        std::lock_guard<std::mutex> g(command_mutex_);
        dralox_id = dralox_id_;
    }
    try {
        // The identity was copied beforehand, so no lock is held over this call. An error ends
        // here after being logged: the report is not tried again, and the command thread goes on.
        api_->ReportResult(dralox_id, id, success);
    } catch (Error* e) {
        elog("[Command] Report of %s failed: %s", id.c_str(), e->what());
        delete e;
    }
}

Json::Value CommandReceiver::GetMinionData() const {
    Json::Value out(Json::arrayValue);
    if (graph == nullptr) return out;
    for (QuarloComponent* c = graph->head(); c != nullptr; c = c->next) {
        Json::Value item(Json::objectValue);
        // A component without an output queue still gets an entry, with zeros, so the array keeps
        // one item per component.
        item["size"] = c->outQ != nullptr ? c->outQ->Count() : 0;
        item["high"] = c->outQ != nullptr ? c->outQ->GetHighCount() : 0;
        item["limit"] = c->outQ != nullptr ? c->outQ->Capacity() : 0;
        item["name"] = c->current_name();
        // waitTime is divided by a million: 2500000 is reported as 2.5 seconds.
        item["wait"] = static_cast<double>(c->waitTime.load()) / 1e6;
        out.append(item);
    }
    return out;
}
