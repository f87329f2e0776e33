// The embedded HTTP server over real sockets and curl: URI normalisation on
// the way to the callback, refusals with and without the engine's callback,
// keep-alive, Digest authorisation, the access list, slow clients, hand-over,
// request bodies, descriptors above 1024 and start-up failures.
#include <fcntl.h>
#include <sys/resource.h>

#include <condition_variable>

#include "control/mg_server.h"
#include "mg_test_support.h"

namespace {

// What a test's callback saw and how it answers.
struct MgServerProbe {
    // An example is an mg_printf that cuts its text: it raises a log event on the same thread
    // while the request event still holds the lock, and a plain mutex would deadlock there.
    std::recursive_mutex mutex;  // the server reports through the callback from inside it
    // Filled for request events only, so an empty list shows that no request got as far as the
    // handler.
    std::vector<std::string> uris;
    std::vector<std::string> queries;
    std::vector<std::string> logs;
    std::vector<std::string> bodies;
    bool claim_errors = false;  // as the engine's callback: claim error and log events
    bool read_body = false;
    int handover = 0;           // requests to take over instead of answering
    std::vector<int> taken;     // sockets taken over
    std::string printf_text;    // answered with mg_printf when not empty
    bool no_length = false;     // a reply that ends only with the connection
};

// The server's threads call this, and user_data leads back to the test's probe. The lock is held
// for the whole call, so requests are answered one at a time. A null result leaves an event to the
// server, and any other claims it; for a request event, MG_HANDOVER says that the socket now
// belongs to somebody else.
void* mg_server_probe_callback(mg_event event, mg_connection* conn, mg_request_info const* ri) {
    auto* probe = static_cast<MgServerProbe*>(ri->user_data);
    std::lock_guard<std::recursive_mutex> lock(probe->mutex);
    if (event == log_event) {
        // The message is recorded whether or not it is claimed, so tests can look at it in both
        // modes.
        probe->logs.emplace_back(ri->log_message);
        return probe->claim_errors ? reinterpret_cast<void*>(1) : nullptr;
    }
    // Claiming an error keeps the server from writing its own error reply, and as nothing is
    // written here either, the client gets an empty answer.
    if (event == error_event) return probe->claim_errors ? reinterpret_cast<void*>(1) : nullptr;
    if (event != request_event) return nullptr;
    probe->uris.emplace_back(ri->uri);
    probe->queries.emplace_back(ri->query_string != nullptr ? ri->query_string : "<none>");
    // This comes before any read of the body or write of a reply, so whoever takes the socket
    // finds a connection on which nothing has been answered.
    if (probe->handover > 0) {
        probe->handover--;
        probe->taken.push_back(mg_getsocket(conn));
        return reinterpret_cast<void*>(MG_HANDOVER);
    }
    std::string body;
    if (probe->read_body) {
        // The buffer is small on purpose: a body of 20 bytes needs at least three reads, which
        // tests that mg_read carries on where it stopped and gives 0 at the end of the body.
        char buf[7];
        int n;
        while ((n = mg_read(conn, buf, sizeof(buf))) > 0) body.append(buf, static_cast<size_t>(n));
        probe->bodies.push_back(body);
    }
    if (!probe->printf_text.empty()) {
        // Head and text go out in separate calls, so the limit of mg_printf falls on the text
        // alone. No length is sent, and the client knows the end by the close.
        mg_printf(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        mg_printf(conn, "%s", probe->printf_text.c_str());
        return reinterpret_cast<void*>(1);
    }
    std::string const reply = "uri=" + std::string(ri->uri) + " body=" + body;
    if (probe->no_length) {
        mg_printf(conn, "HTTP/1.1 200 OK\r\n\r\n%s", reply.c_str());
        return reinterpret_cast<void*>(1);
    }
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", reply.size());
    // The body goes through mg_write because mg_printf would cut it, and replies here can be as
    // long as the 50000-byte body of a later test.
    mg_write(conn, reply.data(), reply.size());
    return reinterpret_cast<void*>(1);
}

int mg_server_count(std::string const& text, std::string const& part) {
    int n = 0;
    // The search resumes one character after the start of the last match, so overlapping matches
    // count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(MgServerTest, UriReachesTheCallbackNormalised) {
    // The probe is declared before the server here and in the other tests, so it is destroyed
    // after it, when no server thread can still call back into it.
    MgServerProbe probe;
    mgtest::Server server(mg_server_probe_callback, &probe, {});
    ASSERT_NE(server.ctx, nullptr);
    std::string const a = mgtest::exchange(server.port, "GET /a/../b HTTP/1.1\r\n\r\n");
    EXPECT_NE(a.find("uri=/a//b"), std::string::npos) << a;
    // Without --path-as-is curl would resolve the ".." itself and the server would not see it.
    // "/x%2Fy/../z" is decoded to "/x/y/../z" and normalised to "/x/y//z".
    auto curl = mgtest::run_args(
        {"curl", "-s", "--path-as-is", "http://127.0.0.1:" + std::to_string(server.port) + "/x%2Fy/../z?a=1+2"});
    EXPECT_EQ(curl.status, 0);
    EXPECT_NE(curl.out.find("uri=/x/y//z"), std::string::npos) << curl.out;
    // The server is still running, so the lists are read under the lock the callback takes.
    std::lock_guard<std::recursive_mutex> lock(probe.mutex);
    ASSERT_EQ(probe.queries.size(), 2u);
    // The query string is split off before the URI is decoded and reaches the callback as sent,
    // with its plus sign.
    EXPECT_EQ(probe.queries[1], "a=1+2");
}

TEST(MgServerTest, RefusalsWithAndWithoutTheEngineCallback) {
    // The path alone is as long as max_request_size allows for the whole head. With the method and
    // the version the request comes to 32786 bytes, so its end cannot fit.
    std::string const big = "GET /" + std::string(32768, 'a') + " HTTP/1.1\r\n\r\n";
    struct Case {
        char const* name;
        std::string request;
        char const* standalone;  // status line of a server whose callback leaves errors to it
    } const cases[] = {
        {"OPTIONS", "OPTIONS / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP version not supported"},
        {"32768-byte head", big, "HTTP/1.1 413 Request Too Large"},
        {"tab in a header", "GET / HTTP/1.1\r\nX-A:\tb\r\n\r\n", ""},
        {"bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    // The same requests run twice: first the server writes its own refusals, then the callback
    // claims the errors and each reply must be empty. The tab case is empty both times.
    for (bool engine : {false, true}) {
        MgServerProbe probe;
        probe.claim_errors = engine;
        mgtest::Server server(mg_server_probe_callback, &probe, {"max_request_size", "32768"});
        ASSERT_NE(server.ctx, nullptr);
        for (auto const& c : cases) {
            std::string const reply = mgtest::exchange(server.port, c.request);
            EXPECT_EQ(mgtest::status_line(reply), engine ? "" : c.standalone) << c.name << " engine=" << engine;
        }
        // curl sees an empty reply (error 52) under the engine's callback.
        if (engine) {
            auto r = mgtest::run_args({"curl", "-s", "-X", "OPTIONS", "http://127.0.0.1:" + std::to_string(server.port) + "/"});
            EXPECT_EQ(r.status, 52) << r.out;
        }
        std::lock_guard<std::recursive_mutex> lock(probe.mutex);
        // A refused head raises no request event in either mode.
        EXPECT_TRUE(probe.uris.empty());
    }
}

TEST(MgServerTest, KeepAliveFollowsTheOption) {
    // Both requests are sent at once, so the number of replies shows whether the connection
    // outlived the first. The second asks for a close, which ends the exchange even with
    // keep-alive on.
    std::string const two = "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\nConnection: close\r\n\r\n";
    for (char const* setting : {"yes", "no", "YES"}) {
        MgServerProbe probe;
        mgtest::Server server(mg_server_probe_callback, &probe, {"enable_keep_alive", setting});
        ASSERT_NE(server.ctx, nullptr);
        std::string const reply = mgtest::exchange(server.port, two);
        // The option's value is compared exactly: "YES" is not "yes" and leaves keep-alive off, so
        // one reply comes.
        EXPECT_EQ(mg_server_count(reply, "HTTP/1.1 200"), strcmp(setting, "yes") == 0 ? 2 : 1) << setting;
        // HTTP/1.0 without a Connection header is not kept alive.
        std::string const old = mgtest::exchange(server.port, "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
        EXPECT_EQ(mg_server_count(old, "HTTP/1.1 200"), 1) << setting;
    }
}

// The server itself says "Connection: close" on the reply after which it
// closes the connection (once, whatever the handler wrote), and only then;
// a reply that ends only with the close makes it close.
TEST(MgServerTest, ServerSaysCloseExactlyWhenItCloses) {
    struct Case {
        char const* name;
        char const* keep_alive;
        bool no_length;
        std::string request;
        bool closes;
        bool no_body_files = false;  // a body past the request buffers stays on the wire for the handler
    } const cases[] = {
        {"keep-alive off", "no", false, "GET /a HTTP/1.1\r\n\r\n", true},
        {"keep-alive on", "yes", false, "GET /a HTTP/1.1\r\n\r\n", false},
        {"client asks to close", "yes", false, "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.0 without keep-alive", "yes", false, "GET /a HTTP/1.0\r\n\r\n", true},
        {"body partly on the wire, unread", "yes", false,
         "POST /a HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(20000, 'b'), true, true},
        {"reply without a length", "yes", true, "GET /a HTTP/1.1\r\n\r\n", true},
    };
    for (Case const& c : cases) {
        MgServerProbe probe;
        probe.no_length = c.no_length;
        // The budget belongs to the process, not to one server, so it is changed just around the
        // start and then put back. With 0 the unfinished body cannot be moved into a file; 20000
        // of its 2000000 bytes are sent, and the rest stays outstanding when the handler answers.
        int64_t const files_before = mg_server::set_request_file_budget(c.no_body_files ? 0 : int64_t{1} << 30);
        mgtest::Server server(mg_server_probe_callback, &probe, {"enable_keep_alive", c.keep_alive});
        mg_server::set_request_file_budget(files_before);
        ASSERT_NE(server.ctx, nullptr) << c.name;
        int const s = mgtest::connect_to(server.port);
        ASSERT_GE(s, 0) << c.name;
        mgtest::send_all(s, c.request);
        // Closed: the whole reply comes and then the end, long before the
        // wait is over; open: the reply, then nothing for the whole wait.
        int const wait_ms = c.closes ? 5000 : 300;
        auto const start = std::chrono::steady_clock::now();
        std::string const reply = mgtest::read_all(s, wait_ms);
        // The time taken tells the two outcomes apart: a read that ends before its wait is over
        // was ended by the server's close. An open connection uses up the full 300 ms.
        bool const ended = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(wait_ms);
        close(s);
        EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 200 OK") << c.name;
        // Only the head is searched, so text in the body cannot add to the counts. The 4 keeps the
        // empty line and with it the CRLF of the last header.
        std::string const head = reply.substr(0, reply.find("\r\n\r\n") + 4);
        // The first count takes in any Connection header and the second only the closing one.
        // Equal counts mean that no header with another value was sent beside it.
        EXPECT_EQ(mg_server_count(head, "Connection:"), c.closes ? 1 : 0) << c.name << ": " << head;
        EXPECT_EQ(mg_server_count(head, "Connection: close\r\n"), c.closes ? 1 : 0) << c.name << ": " << head;
        EXPECT_NE(reply.find("uri=/a"), std::string::npos) << c.name;
        EXPECT_EQ(ended, c.closes) << c.name;
    }
}

// A proxy port forwards nothing: a request for another host is refused
// with 501, a plain path gets no reply, and the callback sees neither.
TEST(MgServerTest, ProxyPortsForwardNothing) {
    MgServerProbe probe;
    // The port is chosen before the start because its number has to go into the option's text,
    // where the "p" behind it marks a proxy port.
    int const port = mgtest::free_port();
    mgtest::Server server(mg_server_probe_callback, &probe,
                          {"listening_ports", "127.0.0.1:" + std::to_string(port) + "p"});
    ASSERT_NE(server.ctx, nullptr);
    struct Case {
        char const* request;
        char const* status;
    } const cases[] = {
        {"GET http://127.0.0.1:9/x HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"GET /plain HTTP/1.1\r\n\r\n", ""},
    };
    for (auto const& c : cases) {
        std::string const reply = mgtest::exchange(port, c.request);
        EXPECT_EQ(mgtest::status_line(reply), c.status) << c.request;
    }
    std::lock_guard<std::recursive_mutex> lock(probe.mutex);
    // Even the plain path, which an ordinary port would pass on, must not reach the handler.
    EXPECT_TRUE(probe.uris.empty());
}

// A client still sending a body the handler did not read when the server
// closes gets the whole reply, which says the connection closes: the bytes
// still coming do not cost the client its answer.
TEST(MgServerTest, ReplyToAnUnreadBodySurvivesTheClose) {
    // The unread body makes the server close under either setting, so the reply must say so both
    // times.
    for (char const* keep_alive : {"no", "yes"}) {
        MgServerProbe probe;
        mgtest::Server server(mg_server_probe_callback, &probe, {"enable_keep_alive", keep_alive});
        ASSERT_NE(server.ctx, nullptr);
        // Whether a close costs the client its reply depends on timing, so one good round would
        // prove little.
        for (int round = 0; round < 5; ++round) {
            int const s = mgtest::connect_to(server.port);
            ASSERT_GE(s, 0);
            // Sending runs on its own thread so that the body is still on its way while the reply
            // is read, which is the situation under test.
            std::thread sender([s] {
                mgtest::send_all(s, "POST /up HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n");
                std::string const chunk(65536, 'u');
                // 61 chunks of 65536 bytes are 3997696, which is 2304 short of the declared
                // 4000000, so the body stays incomplete even if every chunk is taken.
                for (int i = 0; i < 61; ++i) {
                    // The server may close during the loop. MSG_NOSIGNAL turns that into a failed
                    // send, where a SIGPIPE would end the whole test program.
                    if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
                }
                // Only the sending side is shut, so the server sees the end of the data while the
                // reply can still come in.
                shutdown(s, SHUT_WR);
            });
            std::string const reply = mgtest::read_all(s, 5000);
            // The thread must be finished before the socket is closed, or it could send on a
            // descriptor number that has been given to something else.
            sender.join();
            close(s);
            EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 200 OK") << keep_alive << ", round " << round;
            EXPECT_NE(reply.find("uri=/up"), std::string::npos) << keep_alive << ", round " << round;
            EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << keep_alive << ", round " << round;
        }
    }
}

TEST(MgServerTest, BodiesStopAtContentLength) {
    MgServerProbe probe;
    probe.read_body = true;
    mgtest::Server server(mg_server_probe_callback, &probe, {"enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    // A body, a pipelined request after it, then a request whose body is not declared.
    std::string const reply = mgtest::exchange(
        server.port,
        "POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789abcdefghijGET /g HTTP/1.1\r\n\r\n"
        "POST /n HTTP/1.1\r\nConnection: close\r\n\r\nignored");
    // Three replies mean that the first body ended after exactly its 20 bytes, right where "GET
    // /g" begins. One byte more or less would spoil the second request line.
    EXPECT_EQ(mg_server_count(reply, "HTTP/1.1 200"), 3) << reply;
    // A body that arrives after the head, bigger than the request buffer.
    std::string const body(50000, 'q');
    // The process id in the name keeps test programs that run at the same time from sharing the
    // file.
    std::string const body_file = ::testing::TempDir() + "/mg_server_body_" + std::to_string(getpid());
    std::ofstream(body_file, std::ios::binary) << body;
    auto curl = mgtest::run_args(
        {"curl", "-s", "--data-binary", "@" + body_file, "http://127.0.0.1:" + std::to_string(server.port) + "/big"});
    std::filesystem::remove(body_file);
    // The comparison is made inside EXPECT_TRUE so that a failure prints the size and the first
    // 200 characters, not two texts of 50000.
    EXPECT_TRUE(curl.out == "uri=/big body=" + body) << curl.out.size() << " bytes: " << curl.out.substr(0, 200);
    std::lock_guard<std::recursive_mutex> lock(probe.mutex);
    // None of these requests is an error, so anything the server logged counts as a failure, with
    // the message as its text.
    for (auto const& l : probe.logs) ADD_FAILURE() << l;
    ASSERT_GE(probe.bodies.size(), 3u);
    EXPECT_EQ(probe.bodies[0], "0123456789abcdefghij");
    EXPECT_EQ(probe.bodies[1], "");
    // Without a Content-Length the body counts as empty, and the "ignored" behind the head is not
    // handed to the handler.
    EXPECT_EQ(probe.bodies[2], "");
}

TEST(MgServerTest, PrintfCutsAt1023Characters) {
    MgServerProbe probe;
    probe.printf_text = std::string(2000, 'x');
    mgtest::Server server(mg_server_probe_callback, &probe, {});
    ASSERT_NE(server.ctx, nullptr);
    std::string const reply = mgtest::exchange(server.port, "GET / HTTP/1.1\r\n\r\n");
    // What is left after the head and its 4-byte empty line is the body: 1023 of the 2000
    // characters sent.
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, 1023u);
    std::lock_guard<std::recursive_mutex> lock(probe.mutex);
    ASSERT_FALSE(probe.logs.empty());
    // Searching backwards from position 0 can match at the very start only, so this tests for a
    // prefix. The message goes on with the text that was cut.
    EXPECT_EQ(probe.logs.back().rfind("truncating vsnprintf buffer: [", 0), 0u);
}

TEST(MgServerTest, DigestAuthorisationWithCurl) {
    std::string const dir = ::testing::TempDir() + "/mg_server_digest_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string const passwords = dir + "/passwords";
    // The arguments are the file, the realm, the user and the password. The realm must equal the
    // server's authentication_domain, as it is part of the stored hash.
    ASSERT_EQ(mg_modify_passwords_file(passwords.c_str(), "vusk", "joe", "secret"), 1);
    ASSERT_EQ(mg_modify_passwords_file(passwords.c_str(), "vusk", "ann", "other"), 1);
    MgServerProbe probe;
    mgtest::Server server(mg_server_probe_callback, &probe,
                          {"global_passwords_file", passwords, "authentication_domain", "vusk",
                           "enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    std::string const url = "http://127.0.0.1:" + std::to_string(server.port) + "/status";
    struct Case {
        std::string user;
        char const* code;
    } const cases[] = {{"joe:secret", "200"}, {"joe:wrong", "401"}, {"ann:other", "200"}, {"bob:secret", "401"}};
    // The results are matched to the cases by position, so the transfers go in the same order. The
    // one without credentials is added last and is read through runs.back().
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) {
        transfers.push_back({"-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--digest", "-u", c.user, url});
    }
    transfers.push_back({"-i", "--max-time", "5", url});
    auto const runs = mgtest::curl_each(transfers);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(runs[i].out, cases[i].code) << cases[i].user;
    auto const& none = runs.back();
    EXPECT_NE(none.out.find("WWW-Authenticate: Digest qop=\"auth\", realm=\"vusk\""), std::string::npos) << none.out;
    // A user removed by an empty password is refused from then on.
    ASSERT_EQ(mg_modify_passwords_file(passwords.c_str(), "vusk", "ann", ""), 1);
    // The server was not restarted after the change, so the refusal also shows that it does not go
    // on using the entries it knew before.
    auto gone = mgtest::run_args({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "ann:other", url});
    EXPECT_EQ(gone.out, "401");
    std::ifstream in(passwords);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ann:"), std::string::npos);
    // The file holds a hash in place of the password, so the password's own text must not be found
    // in it.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Credentials hold for one request: a nonce this server issued, a count above
// the last one used with it, and the URI of the request itself.
TEST(MgServerTest, DigestRefusesReplaysForeignNoncesAndForeignUris) {
    std::string const dir = ::testing::TempDir() + "/mg_server_replay_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string const passwords = dir + "/passwords";
    ASSERT_EQ(mg_modify_passwords_file(passwords.c_str(), "vusk", "joe", "secret"), 1);
    MgServerProbe probe;
    mgtest::Server server(mg_server_probe_callback, &probe,
                          {"global_passwords_file", passwords, "authentication_domain", "vusk"});
    ASSERT_NE(server.ctx, nullptr);
    // A request without credentials is refused with a challenge, and the nonce for the headers
    // below is taken from that.
    std::string const challenge = mgtest::exchange(server.port, "GET /status HTTP/1.1\r\n\r\n");
    size_t const at = challenge.find("nonce=\"");
    ASSERT_NE(at, std::string::npos) << challenge;
    // The 7 skips the opening nonce=" and its quote, and the text runs up to the next quote.
    std::string const nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
    // The header a client that knows the password would send.
    auto header = [](std::string const& n, std::string const& nc, std::string const& uri) {
        char ha1[33], ha2[33], response[33];
        // This is the Digest calculation with qop=auth: one hash of user, realm and password, one
        // of method and URI, and a last one that binds both to the nonce, the count and the client
        // nonce. The method is fixed, so the header fits GET requests alone.
        mg_md5(ha1, "joe", ":", "vusk", ":", "secret", nullptr);
        mg_md5(ha2, "GET", ":", uri.c_str(), nullptr);
        mg_md5(response, ha1, ":", n.c_str(), ":", nc.c_str(), ":", "c0ffee", ":", "auth", ":", ha2, nullptr);
        // The URI in the header is the one that was hashed, so the answer for "/admin" is correct
        // in itself and is refused only because the request asks for "/status".
        return "Authorization: Digest username=\"joe\", realm=\"vusk\", nonce=\"" + n + "\", uri=\"" + uri +
               "\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" + response + "\"\r\n";
    };
    // The cases depend on their order, as the server remembers the last count used with the nonce.
    // Count 1 is taken, its repeat is refused, count 2 is taken, and then 1 is too low. The last
    // two cases use 3 and 4 so that their counts cannot be the ground for a refusal.
    struct Case {
        char const* name;
        std::string target;
        std::string authorization;
        char const* status;
    } const cases[] = {
        {"first use", "/status", header(nonce, "00000001", "/status"), "200"},
        {"replay", "/status", header(nonce, "00000001", "/status"), "401"},
        {"next count", "/status", header(nonce, "00000002", "/status"), "200"},
        {"lower count", "/status", header(nonce, "00000001", "/status"), "401"},
        {"nonce never issued", "/status", header(std::to_string(time(nullptr)), "00000001", "/status"), "401"},
        {"another uri", "/status", header(nonce, "00000003", "/admin"), "401"},
        {"query is part of the uri", "/status?a=1", header(nonce, "00000004", "/status?a=1"), "200"},
    };
    for (auto const& c : cases) {
        std::string const reply =
            mgtest::exchange(server.port, "GET " + c.target + " HTTP/1.1\r\n" + c.authorization + "\r\n");
        EXPECT_EQ(mgtest::status_line(reply), "HTTP/1.1 " + std::string(c.status) + (c.status[0] == '2' ? " OK" : " Unauthorized"))
            << c.name;
    }
    // Every challenge brings a nonce of its own.
    std::string const second = mgtest::exchange(server.port, "GET /status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(second.find(nonce), std::string::npos);
    // Nonces live five minutes unless changed; one that has aged is refused
    // with a challenge that says so, and curl then logs in with a new one.
    long const lifetime = mg_server::set_digest_nonce_lifetime_ms(300);
    EXPECT_EQ(lifetime, 300000);
    mgtest::Server short_lived(mg_server_probe_callback, &probe,
                               {"global_passwords_file", passwords, "authentication_domain", "vusk"});
    mg_server::set_digest_nonce_lifetime_ms(lifetime);
    ASSERT_NE(short_lived.ctx, nullptr);
    std::string const fresh = mgtest::exchange(short_lived.port, "GET /status HTTP/1.1\r\n\r\n");
    size_t const fresh_at = fresh.find("nonce=\"");
    ASSERT_NE(fresh_at, std::string::npos) << fresh;
    std::string const aged = fresh.substr(fresh_at + 7, fresh.find('"', fresh_at + 7) - fresh_at - 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // longer than the lifetime: its age is the point
    std::string const stale = mgtest::exchange(
        short_lived.port, "GET /status HTTP/1.1\r\n" + header(aged, "00000001", "/status") + "\r\n");
    // The header is right in everything but the age of its nonce, so the refusal can only come
    // from that.
    EXPECT_EQ(mgtest::status_line(stale), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(stale.find(", stale=true"), std::string::npos) << stale;
    auto const curl = mgtest::run_args({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                                        "joe:secret", "http://127.0.0.1:" + std::to_string(short_lived.port) + "/status"});
    EXPECT_EQ(curl.out, "200");
    std::filesystem::remove_all(dir);
}

// A body whose end two parties could see in different places is never
// read: conflicting lengths are refused, transfer codings are not
// implemented, and nothing behind them is taken for the next request.
// Requests whose body's end a reader could find elsewhere than the server:
// each is refused, and nothing behind it is served as a second request.
TEST(MgServerTest, AmbiguousBodiesAreRefused) {
    std::string filler;
    // The 64 fillers use up all the headers a head may have, so the length or coding that follows
    // comes one too many. The head must be refused as a whole, because a server that just dropped
    // the extra headers would see no body and take its bytes for a new request.
    for (int i = 0; i < 64; ++i) filler += "X-Filler-" + std::to_string(i) + ": f\r\n";
    // This stands behind the end of the body as one of the possible readings has it. If the server
    // read on there, it would answer with a second reply.
    std::string const smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
    struct Case {
        char const* name;
        std::string request;
        char const* status;
    } const cases[] = {
        {"a length after 64 headers", "POST /a HTTP/1.1\r\n" + filler + "Content-Length: 5\r\n\r\nhello" + smuggled,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a coding after 64 headers",
         "POST /a HTTP/1.1\r\n" + filler + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a length after 70 headers",
         "POST /a HTTP/1.1\r\n" + filler + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nContent-Length: 5\r\n\r\nhello" +
             smuggled,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"space before the colon of a coding",
         "POST /a HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request"},
        {"space before the colon of a length", "POST /a HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400 Bad Request"},
        {"a folded coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: identity\r\n chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400 Bad Request"},
        {"a folded length", "POST /a HTTP/1.1\r\nX-A: a\r\n Content-Length: 5\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400 Bad Request"},
        // A tab is a control byte: the connection just ends.
        {"folded with a tab", "POST /a HTTP/1.1\r\nX-A: a\r\n\tContent-Length: 5\r\n\r\nhello" + smuggled, ""},
        {"a lone carriage return", "POST /a HTTP/1.1\r\nX-A: a\rContent-Length: 5\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400 Bad Request"},
        {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 30\r\n\r\nhelloGET /smuggled HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {"chunked and a length", "POST /a HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
    };
    MgServerProbe probe;
    // The handler would read and record a body if one of these requests reached it.
    probe.read_body = true;
    // Keep-alive has to be on: without it the server would close after the first reply in any
    // case, and a request behind the body would go unnoticed.
    mgtest::Server server(mg_server_probe_callback, &probe, {"enable_keep_alive", "yes"});
    ASSERT_NE(server.ctx, nullptr);
    for (auto const& c : cases) {
        std::string const reply = mgtest::exchange(server.port, c.request);
        EXPECT_EQ(mgtest::status_line(reply), c.status) << c.name;
        // One reply (a 400 quotes the request, so status lines are counted by their codes), or none.
        std::string const code = std::string(c.status).substr(0, 12);
        // The code is the first 12 characters of the status, such as "HTTP/1.1 400". For the case
        // without a reply it is empty, and then no "HTTP/1.1" at all may be found.
        EXPECT_EQ(mg_server_count(reply, code.empty() ? "HTTP/1.1" : code), code.empty() ? 0 : 1) << c.name << ": " << reply;
        // A success would mean that the first or the smuggled request had been served.
        EXPECT_EQ(mg_server_count(reply, "HTTP/1.1 2"), 0) << c.name << ": " << reply;
        // The connection ends after the refusal, and the reply says so (keep-alive is on).
        if (!code.empty()) {
            EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << reply;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(probe.mutex);
    EXPECT_TRUE(probe.uris.empty());
}

TEST(MgServerTest, AccessListRefusesDeniedAddresses) {
    struct Case {
        char const* acl;
        bool served;
    } const cases[] = {
        {"-0.0.0.0/0,+127.0.0.1", true},
        {"+10.0.0.0/8", false},
        {"+127.0.0.0/8,-127.0.0.1/32", false},
    };
    for (auto const& c : cases) {
        MgServerProbe probe;
        mgtest::Server server(mg_server_probe_callback, &probe, {"access_control_list", c.acl});
        ASSERT_NE(server.ctx, nullptr) << c.acl;
        std::string const reply = mgtest::exchange(server.port, "GET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.find("200 OK") != std::string::npos, c.served) << c.acl;
        if (!c.served) {
            std::lock_guard<std::recursive_mutex> lock(probe.mutex);
            // A refused connection raises no request event, so the log message is what shows that
            // the access list was the reason.
            ASSERT_FALSE(probe.logs.empty());
            EXPECT_EQ(probe.logs.back(), "accept_new_connection: 127.0.0.1 is not allowed to connect");
        }
    }
}

TEST(MgServerTest, StartFailuresAreReported) {
    // Each case is a single option that must stop the start, with the message the callback gets
    // for it.
    struct Case {
        std::vector<std::string> options;
        char const* message;
    } const cases[] = {
        {{"no_such_option", "1"}, "Invalid option: no_such_option"},
        {{"listening_ports", "127.0.0.1:1s"}, "Cannot add SSL socket, is -ssl_cert option set?"},
        {{"listening_ports", "80x"},
         "set_ports_option: 80x: invalid port spec. Expecting list of: [IP_ADDRESS:]PORT[s|p]"},
        {{"access_control_list", "+1.2.3"}, "check_acl: subnet must be [+|-]x.x.x.x[/x]"},
        {{"access_control_list", "*1.2.3.4"}, "check_acl: flag must be + or -: [*1.2.3.4]"},
        {{"access_control_list", "+1.2.3.400"}, "check_acl: bad ip address: [+1.2.3.400]"},
        {{"access_control_list", "+1.2.3.4/33"}, "check_acl: bad subnet mask: 33 [+1.2.3.4/33]"},
        {{"max_request_size", "0"}, "max_request_size: invalid value [0]"},
        {{"ssl_certificate", "/nonexistent/cert.pem"}, "set_ssl_option: cannot open /nonexistent/cert.pem: "},
    };
    for (auto const& c : cases) {
        MgServerProbe probe;
        mgtest::Server server(mg_server_probe_callback, &probe, c.options);
        // A failed start leaves a null context, and the reason comes through the callback while
        // the server is still being set up.
        EXPECT_EQ(server.ctx, nullptr) << c.message;
        std::lock_guard<std::recursive_mutex> lock(probe.mutex);
        ASSERT_FALSE(probe.logs.empty()) << c.message;
        // Only the beginning is compared, since a message such as that for the certificate goes on
        // with the reason for the failure.
        EXPECT_EQ(probe.logs.back().rfind(c.message, 0), 0u) << probe.logs.back();
    }
    // A port in use.
    MgServerProbe probe;
    mgtest::Server first(mg_server_probe_callback, &probe, {});
    ASSERT_NE(first.ctx, nullptr);
    // The first server still listens on this port, so the second cannot bind it and must not
    // start.
    mgtest::Server second(mg_server_probe_callback, &probe,
                          {"listening_ports", "127.0.0.1:" + std::to_string(first.port)});
    EXPECT_EQ(second.ctx, nullptr);
    // Options read back by short and long name; unknown names give null.
    EXPECT_STREQ(mg_get_option(first.ctx, "k"), "no");
    // document_root has a null default in the option table but reads back as an empty string, so a
    // null result is kept for names that do not exist.
    EXPECT_STREQ(mg_get_option(first.ctx, "document_root"), "");
    EXPECT_EQ(mg_get_option(first.ctx, "nope"), nullptr);
}

TEST(MgServerTest, SilentClientsDoNotHoldTheWorkers) {
    // The time-out is set for the whole process and the call returns the old one. It is lowered
    // just around the start so that servers of other tests keep theirs.
    long const old = mg_server::set_socket_timeout_ms(500);
    MgServerProbe probe;
    mgtest::Server server(mg_server_probe_callback, &probe, {});
    mg_server::set_socket_timeout_ms(old);
    ASSERT_NE(server.ctx, nullptr);
    std::vector<int> silent;
    // These ten connect and send nothing, so a worker that waits for one of them is released only
    // by the 500 ms time-out.
    for (int i = 0; i < 10; ++i) silent.push_back(mgtest::connect_to(server.port));
    auto const start = std::chrono::steady_clock::now();
    // The exchange may take 5 s, longer than the 2.5 s allowed below, so a slow answer still
    // arrives and fails on its time.
    std::string const reply = mgtest::exchange(server.port, "GET /eleventh HTTP/1.1\r\n\r\n", 5000);
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(reply.find("uri=/eleventh"), std::string::npos);
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    // The silent sockets stay open until the answer has been measured, because closing them
    // earlier would free the workers by itself.
    for (int s : silent) close(s);
}

TEST(MgServerTest, StopShutsDownConnectionsInService) {
    MgServerProbe probe;
    // The server is held by a pointer so that its destruction can be started, and timed, in the
    // middle of the test.
    auto server = std::make_unique<mgtest::Server>(mg_server_probe_callback, &probe, std::vector<std::string>{});
    ASSERT_NE(server->ctx, nullptr);
    int const s = mgtest::connect_to(server->port);
    // The head lacks its empty line, so the worker that reads it goes on waiting for more.
    mgtest::send_all(s, "GET /partial HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a worker is now reading it
    auto const start = std::chrono::steady_clock::now();
    server.reset();  // with the 15 s time-out, only the shutdown ends the read
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    close(s);
}

TEST(MgServerTest, HandOverLeavesTheSocketToTheTaker) {
    MgServerProbe probe;
    probe.handover = 1;
    mgtest::Server server(mg_server_probe_callback, &probe, {});
    ASSERT_NE(server.ctx, nullptr);
    int const s = mgtest::connect_to(server.port);
    mgtest::send_all(s, "GET /ws HTTP/1.1\r\n\r\n");
    int taken = -1;
    // The callback runs on a worker, so the test looks for the socket up to 200 times, 10 ms
    // apart, for about two seconds in all.
    for (int i = 0; i < 200 && taken < 0; ++i) {
        {
            // The inner block gives the lock back before the sleep. Held on, it would block the
            // callback that is to fill the list.
            std::lock_guard<std::recursive_mutex> lock(probe.mutex);
            if (!probe.taken.empty()) taken = probe.taken[0];
        }
        if (taken < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(taken, 0);
    // The server wrote nothing and keeps the socket open; the taker answers later.
    pollfd p{s, POLLIN, 0};
    // A result of 0 covers both halves: neither data nor a close, which would also wake the poll,
    // came within 200 ms.
    EXPECT_EQ(poll(&p, 1, 200), 0);
    std::string const late = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlater";
    ASSERT_EQ(send(taken, late.data(), late.size(), MSG_NOSIGNAL), static_cast<ssize_t>(late.size()));
    // After the hand-over the descriptor belongs to the taker, here the test, which has to close
    // it. That also gives the client its end of the stream.
    close(taken);
    EXPECT_EQ(mgtest::read_all(s), late);
    close(s);
    // The same workers go on serving.
    EXPECT_NE(mgtest::exchange(server.port, "GET /next HTTP/1.1\r\n\r\n").find("uri=/next"), std::string::npos);
}

TEST(MgServerTest, DescriptorsAbove1024Work) {
    // A soft limit of 1024 (a common default) is raised for the test, as far
    // as the hard limit allows, and set back at its end.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    rlim_t const soft = lim.rlim_cur;
    // A process may raise its soft limit up to the hard one without special rights. The limit is
    // then read again, so the check below works with what was really granted.
    if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
        lim.rlim_cur = 1200;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    // The destructor puts the limit back on every way out of the test, including the early return
    // of a failed ASSERT. It reads the current limits first so that just the soft one changes.
    struct SoftLimitBack {
        rlim_t soft;
        ~SoftLimitBack() {
            rlimit l{};
            getrlimit(RLIMIT_NOFILE, &l);
            l.rlim_cur = soft;
            setrlimit(RLIMIT_NOFILE, &l);
        }
    } const back{soft};
    if (lim.rlim_cur < 1200) VUSK_MISSING_PEER() << "the descriptor limit is " << lim.rlim_max << " (1200 needed)";
    // New descriptors get the lowest free number, so holding /dev/null open up to number 1100
    // pushes the sockets opened afterwards above 1024, the size of an fd_set. The limit of 1200
    // leaves about a hundred numbers for the server and its clients.
    std::vector<int> filler;
    while (filler.empty() || filler.back() < 1100) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    MgServerProbe probe;
    {
        // The server lives in a block of its own, so it has stopped before the fillers are closed
        // and low numbers become free again.
        mgtest::Server server(mg_server_probe_callback, &probe, {});
        ASSERT_NE(server.ctx, nullptr);
        for (int i = 0; i < 3; ++i) {
            std::string const reply = mgtest::exchange(server.port, "GET /high HTTP/1.1\r\n\r\n");
            EXPECT_NE(reply.find("uri=/high"), std::string::npos);
        }
    }
    for (int fd : filler) close(fd);
}

TEST(MgServerTest, ProtectedPrefixesStayClosedWithoutTheirPasswords) {
    std::string const dir = ::testing::TempDir() + "/mg_server_protect_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string const passwords = dir + "/passwords";
    ASSERT_EQ(mg_modify_passwords_file(passwords.c_str(), "vusk", "joe", "secret"), 1);
    MgServerProbe probe;
    // protect_uri takes prefix=file pairs separated by commas. No global passwords file is set, so
    // a path outside both prefixes such as "/open" needs no login. The file named for "/lost" is
    // not created.
    mgtest::Server server(mg_server_probe_callback, &probe,
                          {"authentication_domain", "vusk", "protect_uri",
                           "/admin=" + passwords + ",/lost=" + dir + "/missing"});
    ASSERT_NE(server.ctx, nullptr);
    std::string const base = "http://127.0.0.1:" + std::to_string(server.port);
    struct Case {
        char const* path;
        bool with_password;
        char const* code;
    } const cases[] = {
        {"/open", false, "200"},
        {"/admin/x", false, "401"},
        {"/admin/x", true, "200"},
        {"/lost/x", false, "401"},  // a passwords file that cannot be read refuses
        {"/lost/x", true, "401"},
    };
    std::vector<std::vector<std::string>> transfers;
    for (auto const& c : cases) {
        // The first request to "/admin/x" and the first to "/lost/x" carry no login. For those
        // marked with_password the Digest options are added, and joe's password then opens
        // "/admin" but not "/lost", as there is no file to check it against.
        transfers.push_back({"-o", "/dev/null", "-w", "%{http_code}", base + c.path});
        if (c.with_password) transfers.back().insert(transfers.back().end(), {"--digest", "-u", "joe:secret"});
    }
    // The results come back in the order of the transfers, so the same index serves both lists.
    auto const runs = mgtest::curl_each(transfers);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(runs[i].out, cases[i].code) << cases[i].path << (cases[i].with_password ? " with the password" : "");
    }
    std::filesystem::remove_all(dir);
}
