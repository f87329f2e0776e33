// Test support for the broker deliveries (HTTP and WebSocket brokers): starts the Node fake broker
// (tests/support/fake_broker.js) on a free port of 127.0.0.1, scripts its
// replies, reads what it received, and stops it (also mid-run).
//
//   brokertest::FakeBroker broker;                  // default id and keys
//   ASSERT_TRUE(broker.ready());
//   cms.configure(broker.service_config());         // the service hands it out
//   broker.records()["uploads"];                    // every slice PUT
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cms_mock_server.h"
#include "support/peer_process.h"

namespace brokertest {

struct FakeBrokerOptions {
    std::string id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    std::string slicing_key = "3a91c7e05b2d84f6a1c3e9d7052b8f4e";
    std::string iv_hex = "7175617a6c6f627230306b6976763031";  // the engine's default control IV
    std::string encrypt{};  // slice key text; empty: slices travel clear
    std::string out_dir{};  // where accepted slices are written, decrypted
    int port = 0;         // 0: a free port
    // A running broker of an earlier test (reset to these options) where
    // one is free; its port then stays open after the object goes, unless
    // stop() ended it.
    bool reuse = false;
};

class FakeBroker {
public:
    explicit FakeBroker(FakeBrokerOptions options = {}) : options_(std::move(options)) { start(); }
    ~FakeBroker() {
        if (reused() && ready() && post("/_fake/reset", Json::Value(Json::objectValue))) {
            cmstest::PeerPool::give(pool_arguments(), std::move(peer_));
        }
    }
    FakeBroker(FakeBroker const&) = delete;
    FakeBroker& operator=(FakeBroker const&) = delete;

    static std::string script_path() { return std::string(VUSK_TEST_DATA_DIR) + "/../support/fake_broker.js"; }

    void start() {
        if (reused()) {
            peer_ = cmstest::PeerPool::take("/usr/bin/node", pool_arguments());
            Json::Value options(Json::objectValue);
            options["id"] = options_.id;
            options["slicing_key"] = options_.slicing_key;
            options["iv"] = options_.iv_hex;
            options["encrypt"] = options_.encrypt;
            options["out"] = options_.out_dir;
            if (post("/_fake/reset", options)) return;
        }
        std::vector<std::string> args = {"node", script_path(), "--id", options_.id, "--slicing-key",
                                         options_.slicing_key, "--iv", options_.iv_hex,
                                         "--port", std::to_string(options_.port)};
        if (!options_.encrypt.empty()) args.insert(args.end(), {"--encrypt", options_.encrypt});
        if (!options_.out_dir.empty()) args.insert(args.end(), {"--out", options_.out_dir});
        peer_ = std::make_unique<peertest::PeerProcess>();
        peer_->start("/usr/bin/node", args);
    }
    // Ends the process at once (SIGTERM), as a broker that goes away mid-run.
    void stop() { peer_->stop(); }

    bool ready() const { return peer_->ready(); }
    int port() const { return peer_->port(); }
    std::string const& id() const { return options_.id; }
    // "127.0.0.1:<port>", the broker_path the engine puts in its URLs.
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }

    // One entry of a service broker list naming this broker.
    Json::Value broker_entry(std::string const& zone = "test") const {
        Json::Value b(Json::objectValue);
        b["id"] = options_.id;
        b["hostname"] = "127.0.0.1";
        b["broker_path"] = host_port();
        b["port"] = port();
        b["zone"] = zone;
        return b;
    }
    // The service mock's configuration that hands out this broker, its
    // slicing key and its slice key.
    Json::Value service_config() const {
        Json::Value c(Json::objectValue);
        c["brokers"].append(broker_entry());
        c["slicingKey"] = options_.slicing_key;
        c["encrypt"] = options_.encrypt;
        return c;
    }

    // kind "status" or "upload"; each reply as described in fake_broker.js.
    bool script(std::string const& kind, Json::Value const& replies) {
        Json::Value request(Json::objectValue);
        request["kind"] = kind;
        request["replies"] = replies;
        return post("/_fake/script", request);
    }
    bool configure(Json::Value const& config) { return post("/_fake/config", config); }
    // The WebSocket broker's answers: {"commands", "schedule", "upload_uri",
    // "withhold_complete", "ack_updates", "report_done"} (see fake_broker.js).
    bool configure_ws(Json::Value const& config) { return post("/_fake/ws", config); }
    // Sends one event (or broken frame) to every open WebSocket connection.
    bool ws_send(Json::Value const& what) { return post("/_fake/ws_send", what); }
    // Broker faults: {"stall_puts_ms", "stall_puts", "release_stalled"} (see
    // fake_broker.js).
    bool faults(Json::Value const& faults) { return post("/_fake/faults", faults); }
    bool clear() { return post("/_fake/clear", Json::Value(Json::objectValue)); }
    // {"uploads": [...], "status": [...], "ws_connects": [...], "ws_events":
    // [...], "ws_bad": [...]}; null when the broker is not running.
    Json::Value records() const { return fetch("/_fake/records"); }
    // One of those lists alone ("uploads", "status", ...): cheaper to poll.
    Json::Value record_list(std::string const& name) const {
        return fetch(("/_fake/records?only=" + name).c_str())[name];
    }

private:
    Json::Value fetch(char const* path) const {
        std::string body;
        if (cmstest::local_exchange(port(), "GET", path, "", &body) != 200) return Json::Value();
        return cmstest::parse_json_text(body);
    }
    bool reused() const { return options_.reuse && options_.port == 0; }
    // Every reused broker starts with its defaults and gets its options from the reset.
    static std::vector<std::string> pool_arguments() { return {"node", script_path()}; }
    bool post(char const* path, Json::Value const& body) {
        return cmstest::local_exchange(port(), "POST", path, Json::writeString(Json::StreamWriterBuilder(), body)) ==
               200;
    }

    FakeBrokerOptions options_;
    std::unique_ptr<peertest::PeerProcess> peer_;
};

}  // namespace brokertest
