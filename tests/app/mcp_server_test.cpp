// The MCP server over a raw socket: every reply byte for byte, and the two
// roads of a waiting `ask_user` call.
#include "app/mcp/server.hpp"

#include "app/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "platform/fake/fake_services.hpp"
#include "tests/app/mcp_support.hpp"
#include "tests/app/raw_http.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::app::mcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A server on its own data folder, with the helpers to talk to it over a raw socket. The folder,
// host and random source outlive any one server, so a test can reset `server` and call start()
// again to play a restart that finds the earlier mcp.json.
struct McpRig {
    // start() runs in the constructor's body, when the members declared further down are already
    // built, so it can use the folder, the host and the random source.
    explicit McpRig(std::chrono::milliseconds keepalive = 30s) : keepalive(keepalive) { start(); }
    // ASSERT_TRUE leaves the function it stands in with a plain return, which a constructor cannot
    // hold; hence a separate void method. The old server must be reset before a second call: the
    // new one is started first and assigned afterwards, so the old would still hold the port.
    void start() {
        auto s = McpServer::start(McpServerOptions{dir.path(), host, &random, keepalive, 2, "0.1.170"});
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
    }
    // Asked of the running server each time and not kept, since a restart may move the port or
    // renew the token.
    std::uint16_t port() const { return server->port(); }
    std::string host_header() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string auth() const { return "Bearer " + server->token(); }

    // One request; `close` asks the server to end the connection after it.
    std::string request(std::string method, std::string body, std::vector<std::string> headers = {},
                        std::string target = "/mcp", bool close = true) const {
        std::string r = method + " " + target + " HTTP/1.1\r\n";
        bool has_host = false, has_auth = false;
        // A header given by the caller replaces the rig's own of that name. The entries "-Host"
        // and "-Authorization" are marks that leave the header out altogether: they switch off the
        // default here and are skipped when the headers are written below.
        for (const auto& h : headers) {
            has_host |= h.rfind("Host:", 0) == 0 || h == "-Host";
            has_auth |= h.rfind("Authorization:", 0) == 0 || h == "-Authorization";
        }
        if (!has_host) r += "Host: " + host_header() + "\r\n";
        if (!has_auth) r += "Authorization: " + auth() + "\r\n";
        for (const auto& h : headers)
            if (h[0] != '-') r += h + "\r\n";
        // exchange() reads to the end of the connection, so its requests need this line; a test
        // that sends several requests on one connection passes `close` as false.
        if (close) r += "Connection: close\r\n";
        // Other methods go out without a length, so a body given to them would not be read as part
        // of the request; the callers pass an empty one.
        if (method == "POST")
            r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    // Opens a fresh connection for every call, so nothing a refused request leaves behind can
    // colour the next reply.
    std::string exchange(const std::string& bytes) const {
        test::RawConn c(port());
        EXPECT_TRUE(c.ok());
        c.send(bytes);
        return c.read_all();
    }
    std::string post(const std::string& body, std::vector<std::string> headers = {}) const {
        return exchange(request("POST", body, std::move(headers)));
    }

    test::TempDir dir;
    std::shared_ptr<test::RecordingAskHost> host = std::make_shared<test::RecordingAskHost>();
    platform::fake::FakeRandom random;
    std::chrono::milliseconds keepalive;
    // Declared last and so destroyed first, while the random source it was given by address and
    // the folder it works in still exist.
    std::unique_ptr<McpServer> server;
};

// The whole reply as one string, so the order and the lower case of the header names are part of
// what is tested: the caller's headers come first, then `connection`, then `content-length`, which
// is there even for an empty body as "content-length: 0".
std::string reply(std::string status, std::vector<std::string> headers, std::string body) {
    std::string r = "HTTP/1.1 " + status + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    r += "connection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    return r + body;
}
std::string json_reply_bytes(std::string status, std::string body) {
    return reply(std::move(status), {"content-type: application/json"}, std::move(body));
}

// The delimiter `x` is needed because the message itself contains a closing parenthesis followed
// by a quote, which would end a plain raw string in the middle.
const std::string kBatch =
    R"x({"error":{"code":-32600,"message":"Invalid Request (batching is not supported)"},"id":null,"jsonrpc":"2.0"})x";
// A plain error object without `id` or `jsonrpc`, unlike the 403 replies, which are shaped as
// JSON-RPC errors.
const std::string k401Body = R"({"error":"unauthorized","message":"Missing or invalid bearer token"})";

}  // namespace

TEST(McpServer, RefusalsByteForByte) {
    McpRig rig;
    const std::string unauthorized =
        reply("401 Unauthorized", {"content-type: application/json", "www-authenticate: Bearer"}, k401Body);
    // A GET without a token gets 401, while the same GET with one gets 405 further down: the token
    // is checked before the method.
    EXPECT_EQ(rig.exchange(rig.request("GET", "", {"-Authorization"})), unauthorized);
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Authorization: Bearer wrong"}), unauthorized);
    // The right token, but with no space after the scheme, so it must not count as a bearer token.
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Authorization: Bearer" + rig.server->token()}),
              unauthorized);
    // The scheme's name is case-insensitive.
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Authorization: bearer " + rig.server->token()}),
              json_reply_bytes("200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"));

    const std::string host_refused =
        json_reply_bytes("403 Forbidden", R"({"error":{"code":-32000,"message":"Forbidden: the Host header does not )"
                                          R"(name this server"},"id":null,"jsonrpc":"2.0"})");
    // The token is right in both of these requests, so the Host header alone causes the refusal.
    // The second shows that the address without the port is not enough.
    EXPECT_EQ(rig.post("{}", {"Host: evil.example:" + std::to_string(rig.port())}), host_refused);
    EXPECT_EQ(rig.post("{}", {"Host: 127.0.0.1"}), host_refused);
    // Exactly one Host: whatever reads the second would see another server.
    const std::string ours = "Host: " + rig.host_header();
    // request() sees a Host header among the caller's and adds none of its own, so exactly these
    // two go out. The second pair is the right name twice, refused all the same: the count
    // matters, not just the values.
    for (const std::vector<std::string>& two :
         {std::vector<std::string>{ours, "Host: evil.example:" + std::to_string(rig.port())},
          std::vector<std::string>{ours, ours}}) {
        EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", two), host_refused) << two[1];
    }
    // Refused before the body is looked at, and before the token.
    EXPECT_EQ(rig.exchange(rig.request("POST", std::string(3'000'000, 'x'), {"Host: evil.example", "-Authorization"})),
              host_refused);
    // An Origin header is judged by its host: the foreign one is refused although the token is
    // right, and localhost passes below even with a port that is not the server's.
    EXPECT_EQ(rig.post("{}", {"Origin: http://evil.example"}),
              json_reply_bytes("403 Forbidden", R"({"error":{"code":-32000,"message":"Forbidden: requests from this )"
                                                R"(origin are not allowed"},"id":null,"jsonrpc":"2.0"})"));
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Origin: http://localhost:5173"}),
              json_reply_bytes("200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"));

    // With a valid token an unknown path gets 404. The second path shows that `/mcp` is matched
    // whole and not as a prefix.
    EXPECT_EQ(rig.exchange(rig.request("GET", "", {}, "/other")), reply("404 Not Found", {}, ""));
    EXPECT_EQ(rig.exchange(rig.request("GET", "", {}, "/mcp/x")), reply("404 Not Found", {}, ""));
    // GET is the one refused method here whose reply carries text; DELETE and PUT get an empty
    // body. The `allow` header is the same for the three.
    EXPECT_EQ(rig.exchange(rig.request("GET", "")),
              reply("405 Method Not Allowed", {"content-type: text/plain; charset=utf-8", "allow: POST"},
                    "SSE stream not supported"));
    EXPECT_EQ(rig.exchange(rig.request("DELETE", "")), reply("405 Method Not Allowed", {"allow: POST"}, ""));
    EXPECT_EQ(rig.exchange(rig.request("PUT", "")), reply("405 Method Not Allowed", {"allow: POST"}, ""));
}

TEST(McpServer, BodyLimitComesBeforeTheToken) {
    McpRig rig;
    const std::string too_long = reply("413 Payload Too Large", {"content-type: text/plain; charset=utf-8"},
                                       "Failed to buffer the request body: length limit exceeded");
    // One byte over the limit of 2,097,152 (2 MiB), and no token either: the reply is 413 and not
    // 401, which fixes the order of the two checks.
    EXPECT_EQ(rig.exchange(rig.request("POST", std::string(2'097'153, ' '), {"-Authorization"})), too_long);
    // Exactly the limit is read: then the token decides, then the JSON.
    const std::string at_limit = std::string(2'097'151, ' ') + "x";
    // 2,097,151 spaces and the "x" make exactly 2,097,152 bytes, so the length passes and the
    // missing token is what gets refused.
    EXPECT_EQ(rig.exchange(rig.request("POST", at_limit, {"-Authorization"})),
              reply("401 Unauthorized", {"content-type: application/json", "www-authenticate: Bearer"}, k401Body));
    // The same bytes with the token get as far as the JSON parser, which fails on them.
    EXPECT_EQ(rig.post(at_limit),
              json_reply_bytes("400 Bad Request", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,)"
                                                  R"("jsonrpc":"2.0"})"));
    // A chunked body is counted as it arrives.
    std::string chunked = rig.request("POST", "", {"Transfer-Encoding: chunked"});
    // Cutting at Content-Length drops that header and the blank line after it, so the added line
    // break is what ends the headers. A request must not carry both a length and a chunked
    // encoding.
    chunked = chunked.substr(0, chunked.find("Content-Length")) + "\r\n";
    // Chunk sizes are written in hex: 100000 is 1,048,576 bytes. Two chunks reach the limit
    // exactly and the third goes over it, so the refusal can only come from counting, as no header
    // announces the total.
    for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(rig.exchange(chunked), too_long);
}

TEST(McpServer, JsonRpcRepliesByteForByte) {
    McpRig rig;
    struct Case {
        std::string body;
        std::string status;
        std::string reply;
    };
    // A body that is not a JSON object gets 400 with a null id; an object gets 200 even when the
    // answer is an error, and its id comes back with its type kept (7, "a", null). A null id still
    // counts as an id, so that ping is answered. The request's `jsonrpc` value is not enforced:
    // "1.0" passes. Tool names are case-sensitive, and an unknown protocol version is answered
    // with the server's own.
    const std::vector<Case> cases = {
        {"", "400 Bad Request", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":1} x)", "400 Bad Request",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"[]", "400 Bad Request", kBatch},
        {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", "400 Bad Request", kBatch},
        {"3", "400 Bad Request", kBatch},
        {R"({"id":7})", "200 OK", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":"a","method":5})", "200 OK",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "200 OK", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"1.0","id":"p-1","method":"ping"})", "200 OK", R"({"id":"p-1","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})", "200 OK",
         R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", "200 OK",
         R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Ask_User"}})", "200 OK",
         R"({"error":{"code":-32602,"message":"Unknown tool: Ask_User"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", "200 OK",
         R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
         R"("protocolVersion":"2025-06-18","serverInfo":{"name":"tallyhand","version":"0.1.170"}}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rig.post(c.body), json_reply_bytes(c.status, c.reply)) << c.body;

    // A message without an id is a notification: it is accepted with 202 and gets no JSON at all.
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), reply("202 Accepted", {}, ""));
}

// A client written in JavaScript sends half a surrogate pair as it stands:
// that character reads as U+FFFD and the call is answered.
TEST(McpServer, HalfASurrogatePairCostsOneCharacterNotTheCall) {
    // The tool name is the probe: an unknown name is echoed in the error message, so the reply
    // shows how the server read the characters.
    McpRig rig;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string escaped;
        std::string read;
    };
    // The raw strings keep the backslash, so the escape itself travels in the JSON and not the
    // character. In the reversed pair neither half finds its partner, which gives two replacement
    // characters; in the right order they join into U+1F600, four bytes in UTF-8.
    const Case cases[] = {
        {"lone high", R"(\ud800)", fffd},
        {"lone low", R"(\udc00)", fffd},
        {"reversed pair", R"(\ude00\ud83d)", fffd + fffd},
        {"valid pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        const std::string body =
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"ask)" + c.escaped + R"("}})";
        EXPECT_EQ(rig.post(body), json_reply_bytes("200 OK", R"({"error":{"code":-32602,"message":"Unknown tool: ask)" +
                                                                 c.read + R"("},"id":4,"jsonrpc":"2.0"})"))
            << c.what;
    }
}

TEST(McpServer, OneConnectionServesRequestsInOrder) {
    McpRig rig;
    test::RawConn c(rig.port());
    // Sends without asking for a close and reads a single response, since reading to the end would
    // wait on a connection that stays open.
    const auto call = [&](const std::string& body) {
        c.send(rig.request("POST", body, {}, "/mcp", false));
        auto r = c.read_response();
        EXPECT_TRUE(r);
        return r.value_or("");
    };
    const std::string init = call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_NE(init.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << init;
    // Written out and not built with reply(), because a kept connection's answer has no
    // `connection: close` line.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
              "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 36\r\n\r\n"
              R"({"id":2,"jsonrpc":"2.0","result":{}})");
    const std::string list = call(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    // The 4 skips the blank line's own bytes, so the body starts right after the headers.
    const std::string body = list.substr(list.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, json::compact(json::Value{{"id", 3}, {"jsonrpc", "2.0"}, {"result", tools_list_result()}}));
    EXPECT_NE(call(R"({"jsonrpc":"2.0","id":4,"method":"nope"})").find(R"("code":-32601)"), std::string::npos);
}

TEST(McpServer, ConfigurationIsPrivateAndSurvivesARestart) {
    McpRig rig;
    const fs::path file = rig.dir / "mcp.json";
    // Read back from the disk and not asked of the server, so what is compared is what a restart
    // would find.
    auto first = load_mcp_config(test::real_disk, rig.dir.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, rig.port());
    EXPECT_TRUE(std::regex_match(first->token, std::regex("[0-9a-f]{48}"))) << first->token;
    // The file is compared to the byte: two-space indent, port before token, no line break at the
    // end.
    EXPECT_EQ(test::read_file(file),
              "{\n  \"port\": " + std::to_string(rig.port()) + ",\n  \"token\": \"" + first->token + "\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits of the mode and leaves the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(rig.host->ready(), 1);

    const auto before = test::read_file(file);
    // The old server has to be gone before the new one starts, or the saved port would still be
    // taken and the server would move.
    rig.server.reset();
    rig.start();
    EXPECT_EQ(rig.port(), first->port);
    EXPECT_EQ(rig.server->token(), first->token);
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
              json_reply_bytes("200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"));
}

// Whoever holds the old port receives the token of every client that still
// knocks there: the server moves, and its token with it.
TEST(McpServer, TakenPortMovesWithAFreshToken) {
    McpRig rig;
    // A copy taken now, since the next start writes a new port and token over the file.
    const auto old = *load_mcp_config(test::real_disk, rig.dir.path());
    rig.server.reset();
    // Another program holds the port now.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(old.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The holder listens until start() has returned, so the saved port is in use for the whole of
    // the server's attempt.
    ASSERT_EQ(::listen(holder, 1), 0);
    // Has to exist before the start, whose log line is looked for below.
    test::LogCapture logs;
    rig.start();
    ::close(holder);
    EXPECT_NE(rig.port(), old.port);
    EXPECT_NE(rig.server->token(), old.token);
    EXPECT_EQ(rig.server->token().size(), 48u);
    EXPECT_EQ(rig.server->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    // The new pair must be on disk as well, or the next start would go back to the old port and
    // token.
    EXPECT_EQ(load_mcp_config(test::real_disk, rig.dir.path()), (McpConfig{rig.port(), rig.server->token()}));
    EXPECT_TRUE(
        logs.contains({"persisted MCP port unavailable; choosing a new one", "port=" + std::to_string(old.port)}));
}

// An earlier version wrote the token into Claude Code's entry, which sent it
// to whatever held the port while no program ran: the port stays, the token
// it had opens nothing.
TEST(McpServer, ATokenHandedOutIsRenewedOnTheSamePort) {
    McpRig rig;
    const auto old = *load_mcp_config(test::real_disk, rig.dir.path());
    test::LogCapture logs;
    // rig.start() has no way to pass a handed-out token, so this does the same restart with that
    // option filled in; the two empty braces before it leave the options between at their
    // defaults.
    const auto start = [&](std::string handed_out) {
        rig.server.reset();
        auto s = McpServer::start(
            McpServerOptions{rig.dir.path(), rig.host, &rig.random, 30s, 2, "0.1.170", {}, {}, std::move(handed_out)});
        ASSERT_TRUE(s) << s.error();
        rig.server = std::move(*s);
    };
    // The token handed out is the very one in mcp.json, which is the case that forces a new one.
    start(old.token);
    EXPECT_EQ(rig.port(), old.port);
    EXPECT_NE(rig.server->token(), old.token);
    EXPECT_EQ(load_mcp_config(test::real_disk, rig.dir.path()), (McpConfig{old.port, rig.server->token()}));
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Authorization: Bearer " + old.token}),
              reply("401 Unauthorized", {"content-type: application/json", "www-authenticate: Bearer"}, k401Body));
    EXPECT_EQ(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
              json_reply_bytes("200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})"));
    EXPECT_TRUE(logs.contains({"MCP token renewed"}));
    // The entry still carries the old token (it could not be replaced): the
    // token of this run never went out, and the next start keeps it.
    const auto renewed = rig.server->token();
    // The same argument as before, but mcp.json now holds the renewed token, so the two differ and
    // nothing is renewed. Without that comparison, every start would throw away a good token.
    start(old.token);
    EXPECT_EQ(rig.server->token(), renewed);
    EXPECT_EQ(rig.port(), old.port);
}

TEST(McpServer, UnusableConfigurationIsReplaced) {
    // The well-formed token: 48 lower-case hex digits. The planted ones each miss this by one
    // property, such as 47 or 49 digits, upper case, or a "g" or a space at the end.
    const std::string made(48, 'c');
    const auto with_token = [](const std::string& token) { return R"({"port":4100,"token":")" + token + R"("})"; };
    // A token the program never makes is one someone else chose: refused
    // like a broken file, whatever its port.
    const std::string planted[] = {with_token("x"),
                                   with_token(std::string(47, 'c')),
                                   with_token(std::string(49, 'c')),
                                   with_token(std::string(48, 'C')),
                                   with_token(std::string(47, 'c') + "g"),
                                   with_token(std::string(47, 'c') + " ")};
    // Broken in other ways: a port of 0 or above 65535, a port given as a string, a missing or
    // empty token, or text that is not JSON.
    std::vector<std::string> texts = {
        R"({"port":0,"token":"abc"})",    R"({"port":4100,"token":""})",  "not json", R"({"port":4100})",
        R"({"port":"4100","token":"t"})", R"({"port":70000,"token":"t"})"};
    texts.insert(texts.end(), std::begin(planted), std::end(planted));
    for (const std::string& text : texts) {
        test::TempDir dir;
        test::write_file(dir / "mcp.json", text);
        platform::fake::FakeRandom random;
        // The fake source counts up from here, so the 24 bytes of a new token are A0 to B7.
        // Finding exactly that text below proves the token was made afresh and not taken from the
        // file.
        random.next = 0xA0;
        auto s = McpServer::start(McpServerOptions{dir.path(), nullptr, &random, 30s, 1, "v"});
        ASSERT_TRUE(s) << text;
        EXPECT_EQ((*s)->token(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7") << text;
    }
    // A well-made token in a file someone else can still change (through a
    // second name, or a link to their own file) is not taken either.
    for (const bool hard : {true, false}) {
        test::TempDir dir;
        // The content is valid in every respect, so only the way mcp.json is linked to this file
        // can be the reason for refusing it.
        test::write_file(dir / "kept", with_token(made));
        if (hard) {
            fs::create_hard_link(dir / "kept", dir / "mcp.json");
        } else {
            fs::create_symlink(dir / "kept", dir / "mcp.json");
        }
        platform::fake::FakeRandom random;
        random.next = 0xA0;
        auto s = McpServer::start(McpServerOptions{dir.path(), nullptr, &random, 30s, 1, "v"});
        ASSERT_TRUE(s) << hard;
        EXPECT_EQ((*s)->token(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7") << hard;
        EXPECT_EQ(load_mcp_config(test::real_disk, dir.path())->token, (*s)->token())
            << "replaced by a file of its own";
    }
    // The parser refuses the planted texts by itself, without a server or a file.
    for (const std::string& text : planted) EXPECT_EQ(parse_mcp_config(text), std::nullopt) << text;
    // An extra key in an object is ignored, and an array of port and token in that order is read
    // too. A key given twice or an array with a third element is refused, as there it is not clear
    // what is meant.
    EXPECT_EQ(parse_mcp_config(R"({"port":4100,"token":")" + made + R"(","extra":1})"), (McpConfig{4100, made}));
    EXPECT_EQ(parse_mcp_config(R"([4100,")" + made + R"("])"), (McpConfig{4100, made}));
    EXPECT_EQ(parse_mcp_config(R"({"port":4100,"port":4101,"token":")" + made + R"("})"), std::nullopt);
    EXPECT_EQ(parse_mcp_config(R"([4100,")" + made + R"(",1])"), std::nullopt);
    EXPECT_EQ(current_mcp_config(test::real_disk, "/nonexistent/folder"), std::nullopt);
}

TEST(McpServer, ConfigurationThatCannotBeSavedFailsTheStart) {
    // The server's folder is otherwise usable, so the start can fail only over the configuration
    // file.
    test::TempDir dir;
    // Something that is not a file stands where mcp.json must go.
    test::write_file(dir / "mcp.json" / "inside", "x");
    auto host = std::make_shared<test::RecordingAskHost>();
    auto s = McpServer::start(McpServerOptions{dir.path(), host, nullptr, 30s, 1, "v"});
    ASSERT_FALSE(s);
    // The error has to name the file, so that the user can tell what stands in the way.
    EXPECT_NE(s.error().find("mcp.json"), std::string::npos) << s.error();
    EXPECT_EQ(host->ready(), 0);  // asks of a previous run stay where they are
}

TEST(McpServer, KeepAlivePeriodFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::chrono::milliseconds period;
    };
    // Spaces around the number and a leading plus are accepted, and 50 shows that short periods
    // are not raised. Zero, a negative number, a fraction, text, or a number too large for 64 bits
    // falls back to 30 s instead of failing.
    for (const Case& c : {Case{" 1500 ", 1500ms}, Case{"+1500", 1500ms}, Case{"50", 50ms}, Case{std::nullopt, 30s},
                          Case{"-5", 30s}, Case{"1.5", 30s}, Case{"abc", 30s}, Case{"", 30s}, Case{"0", 30s},
                          Case{"99999999999999999999", 30s}, Case{"\xFF", 30s}}) {
        Environment env;
        // Without a value the variable stays unset, which is a different case from the empty
        // string in the list; both end at the default.
        if (c.value) env.set(kKeepAliveEnv, *c.value);
        EXPECT_EQ(mcp_keepalive_period(env), c.period) << c.value.value_or("<unset>");
    }
}
