// What must be refused, each with its clear refusal, without changing any screen or ending
// any process: bad pictures (the state says why; the screen's program, a recorder here,
// is sent nothing), a wrong password, a screen writing or reading another screen's topics
// (the broker's ACL), a plain connection to the TLS listener.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tests/mqtt/fleet.h"

namespace {

using nlohmann::json;

// Runs a private broker, a controller client and one bridge for screen sa, whose program is a
// recorder. SetUp brings sa to a known state: the controller publishes a good picture, the bridge
// passes its line to the recorder, and the reported state comes back through the broker. The tests
// then do something that must be refused, and most of them call expect_unchanged to compare sa's
// state, the recorded bytes and the processes with that start. Bridges for sb and sc are started
// by the tests that need them, each with its own log.
class Refuses : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    // Both sa and sb are in group g, so a picture for g that got past the ACL would reach sa as
    // well. The group of sc is its own, so the picture published for it in the TLS test leaves the
    // others alone.
    accounts = {{"sa", "pw-sa", {"g"}}, {"sb", "pw-sb", {"g"}}, {"sc", "pw-sc", {"tls"}}};
    std::string error;
    ASSERT_TRUE(broker_prepare(&broker, dir.path, accounts, &error)) << error;
    ASSERT_TRUE(broker_start(&broker, &error)) << error;
    ASSERT_TRUE(client_connect(&controller, broker.port, kControllerUser, kControllerPassword));
    // Subscribing before the bridge starts means the waits below do not depend on the broker
    // having kept a message for a late subscriber.
    client_subscribe(&controller, "lanternboard/screen/+/state");
    client_subscribe(&controller, "lanternboard/screen/+/online");
    record = dir.path + "/sa.record";
    a.screen = "sa";
    a.log_file = dir.path + "/sa.log";
    ASSERT_TRUE(bridge_start(&a, LB_BRIDGE_PATH, bridge_args(broker, accounts[0], LB_RECORDER_PATH),
                             {"LB_RECORD=" + record}));
    // The condition runs with the client's mutex held, so it may read the map directly. For a
    // topic not heard from yet, operator[] gives an empty string, which is not "true", and the
    // wait goes on.
    ASSERT_TRUE(client_wait(&controller, 10000, [&] { return controller.last[online_topic("sa")] == "true"; }));
    // A result of 0 only says that the broker took the message. Whether the bridge acted on it is
    // seen in the two waits that follow.
    ASSERT_EQ(client_publish(&controller, "lanternboard/screen/sa/picture", good, true), 0);
    ASSERT_TRUE(client_wait(&controller, 10000,
                            [&] { return state_picture(controller.last[state_topic("sa")]) == good_shown; }));
    // The recorder is a process of its own and may write its file after the state has arrived, so
    // the file is polled. Tests start only once it holds exactly this one line.
    ASSERT_TRUE(eventually([&] { return read_file(record) == good_line + "\n"; }, 5000)) << read_file(record);
  }
  void TearDown() override {
    // googletest calls TearDown after a failed SetUp or test body too, so these processes are also
    // stopped when an ASSERT ends a test early.
    stop_child(&a.process);
    broker_stop(&broker);
  }

  // The screen still shows the good picture, was sent nothing since, and every process lives.
  void expect_unchanged(const std::string& what) {
    EXPECT_EQ(state_picture(client_last(&controller, state_topic("sa"))), good_shown) << what;
    // The recorder appends every byte it gets, so comparing the whole file also catches the same
    // line sent twice.
    EXPECT_EQ(read_file(record), good_line + "\n") << what;
    // Signal 0 delivers nothing; kill only reports whether the process exists.
    EXPECT_EQ(kill(a.process.pid, 0), 0) << what << ": the bridge died";
    EXPECT_GT(child_of(a.process.pid), 0) << what << ": the screen's program died";
    EXPECT_EQ(kill(broker.process.pid, 0), 0) << what << ": the broker died";
  }

  // Members are destroyed in reverse order, so the folder declared first is removed last, after
  // the members whose files lie in it.
  TempDir dir;
  std::vector<Account> accounts;
  Broker broker;
  TestClient controller;
  BridgeProcess a;
  std::string record;
  // The time given here is what the "older than the picture shown" row is measured against.
  const std::string good = R"({"emergency": {"text": "Café ouvert", "h": "left"}, "at": 1700000000000})";
  // This is the normalised form: "v" is filled in, "at" is gone and the keys are sorted, as the
  // compact text of a parsed picture has them.
  const std::string good_shown = R"({"emergency":{"h":"left","text":"Café ouvert","v":"middle"}})";
  // The 11 counts characters, not bytes: "Café ouvert" has 11 characters but takes 12 bytes in
  // UTF-8, because é takes two.
  const std::string good_line = "0 0 0 11 0 1 Café ouvert";
};

TEST_F(Refuses, BadPicturesGetTheirReasonInTheState) {
  struct Case {
    const char* name;
    std::string payload;
    const char* key;
    // Held as json so that null and a number both compare directly with the state's "code".
    json code;
    const char* reason_has;
  };
  // An empty key means that the refusal is about the message as a whole and not one of its
  // settings. The last row works because the refused rows before it leave the good picture and its
  // time in force: 1600000000000 is less than 1700000000000.
  const Case table[] = {
      {"malformed JSON", R"({"emergency": )", "", nullptr, "JSON"},
      {"unknown key", R"({"clock": {}, "colour": "red"})", "colour", nullptr, "unknown"},
      {"speed out of range", R"({"ticker": {"text": "a", "speed": 9}})", "ticker.speed", -6, "1, 2 or 3"},
      {"size out of range", R"({"ticker": {"text": "a", "size": 5000}})", "ticker.size", nullptr, "1 to 1000"},
      {"a line longer than one read", R"({"ticker": {"text": ")" + std::string(8200, 'x') + R"("}})", "",
       nullptr, "8192"},
      {"one megabyte", R"({"ticker": {"text": ")" + std::string(1 << 20, 'x') + R"("}})", "", nullptr,
       "bytes"},
      {"a raw line the parser refuses", R"({"raw": "3 0 0"})", "raw", -2, "parser"},
      {"older than the picture shown", R"({"clock": {}, "at": 1600000000000})", "at", nullptr, "older"},
  };
  for (const Case& c : table) {
    // The count is taken before publishing, so that the wait ends with the answer to this message
    // and not with an older state. Taken afterwards, it might already include the answer, and the
    // wait would run out.
    const int before = client_count(&controller, state_topic("sa"));
    // Sent without the retain flag, so the broker keeps the good picture as the retained one. The
    // broker accepts the message with 0; the refusal is the bridge's.
    ASSERT_EQ(client_publish(&controller, "lanternboard/screen/sa/picture", c.payload, false), 0) << c.name;
    ASSERT_TRUE(client_wait(&controller, 10000, [&] { return controller.count[state_topic("sa")] > before; }))
        << c.name;
    const json state = json::parse(client_last(&controller, state_topic("sa")));
    const json& error = state["error"];
    ASSERT_TRUE(error.is_object()) << c.name << ": " << state.dump();
    EXPECT_EQ(error["key"], c.key) << c.name;
    EXPECT_EQ(error["code"], c.code) << c.name;
    EXPECT_EQ(error["topic"], "lanternboard/screen/sa/picture") << c.name;
    EXPECT_NE(error["reason"].get<std::string>().find(c.reason_has), std::string::npos)
        << c.name << ": " << error["reason"];
    expect_unchanged(c.name);
  }
  // The next good message clears the error and is sent; switched on again, the screen
  // shows its picture again, and so does the state.
  ASSERT_EQ(client_publish(&controller, "lanternboard/screen/sa/picture", R"({"off": true})", false), 0);
  ASSERT_TRUE(eventually([&] { return read_file(record) == good_line + "\n80\n"; }, 5000)) << read_file(record);
  // The line goes to the screen before the state goes to the broker.
  EXPECT_TRUE(client_wait(&controller, 5000, [&] {
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object, so the condition is simply false and the wait goes on.
    const json state = json::parse(controller.last[state_topic("sa")], nullptr, false);
    return state.is_object() && state["error"].is_null() && state["picture"] == json::parse(R"({"off": true})");
  })) << client_last(&controller, state_topic("sa"));
  ASSERT_EQ(client_publish(&controller, "lanternboard/screen/sa/picture", R"({"off": false})", false), 0);
  // Switching on sends 81 alone. The emergency line is not sent a second time, yet the state must
  // name that picture again.
  ASSERT_TRUE(eventually([&] { return read_file(record) == good_line + "\n80\n81\n"; }, 5000)) << read_file(record);
  ASSERT_TRUE(client_wait(&controller, 5000, [&] {
    return state_picture(controller.last[state_topic("sa")]) == good_shown;
  })) << client_last(&controller, state_topic("sa"));
}

// Should lanternboard ever refuse a line the bridge checked, the bridge passes its words on
// and the state says so, with the program's code.
TEST_F(Refuses, ALineTheProgramRefusesIsReported) {
  BridgeProcess b;
  b.screen = "sb";
  b.log_file = dir.path + "/sb.log";
  ASSERT_TRUE(bridge_start(&b, LB_BRIDGE_PATH, bridge_args(broker, accounts[1], LB_RECORDER_PATH),
                           {"LB_RECORD=" + dir.path + "/sb.record", "LB_RECORD_REFUSE=1"}));
  ASSERT_TRUE(client_wait(&controller, 10000, [&] { return controller.last[online_topic("sb")] == "true"; }));
  ASSERT_EQ(client_publish(&controller, "lanternboard/screen/sb/picture", R"({"clock": {}})", false), 0);
  // The picture is valid, so the -5 can only come from what the recorder prints on its standard
  // error. The wait looks for the code rather than for the next state, because a state without the
  // error may come first.
  EXPECT_TRUE(client_wait(&controller, 10000, [&] {
    const json state = json::parse(controller.last[state_topic("sb")], nullptr, false);
    return state.is_object() && state["error"].is_object() && state["error"]["code"] == -5;
  })) << client_last(&controller, state_topic("sb"));
  EXPECT_NE(read_file(b.log_file).find("lanternboard: Failed to parse input: -5"), std::string::npos)
      << read_file(b.log_file);
  EXPECT_NE(read_file(b.log_file).find("disagree"), std::string::npos) << read_file(b.log_file);
  // Only sb's program refuses its input, so the check that follows shows that the trouble stayed
  // with that screen.
  stop_child(&b.process);
  expect_unchanged("a line the program refuses");
}

TEST_F(Refuses, WrongPasswordIsRefusedByTheBroker) {
  write_file(dir.path + "/wrong.password", "not-the-password\n");
  BridgeProcess b;
  b.screen = "sb";
  b.log_file = dir.path + "/sb.log";
  std::vector<std::string> args = bridge_args(broker, accounts[1], LB_RECORDER_PATH);
  // Swaps the value that follows the flag and leaves the other arguments as they are. Testing i +
  // 1 against the size keeps args[i + 1] inside the vector, even if it were empty.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--password-file") args[i + 1] = dir.path + "/wrong.password";
  }
  ASSERT_TRUE(bridge_start(&b, LB_BRIDGE_PATH, args, {"LB_RECORD=" + dir.path + "/sb.record"}));
  EXPECT_TRUE(eventually([&] { return read_file(b.log_file).find("refused the connection") != std::string::npos; },
                         10000))
      << read_file(b.log_file);
  // The shortened word matches both "authorised" and "authorized".
  EXPECT_NE(read_file(b.log_file).find("not authori"), std::string::npos) << read_file(b.log_file);
  EXPECT_EQ(read_file(b.log_file).find("not-the-password"), std::string::npos) << "the password was logged";
  // An empty string here means that the controller never got an online message for sb, so the
  // bridge never announced itself.
  EXPECT_EQ(client_last(&controller, online_topic("sb")), "");
  EXPECT_EQ(kill(b.process.pid, 0), 0) << "the bridge gave up";
  std::printf("the bridge said:\n%s", read_file(b.log_file).c_str());
  stop_child(&b.process);
  expect_unchanged("wrong password");
}

TEST_F(Refuses, AScreenCannotWriteOrReadAnotherScreensTopics) {
  // A plain client with sb's own account stands in for the bridge, so the answers come from the
  // broker's rules and not from the bridge's restraint.
  TestClient sb;
  ASSERT_TRUE(client_connect(&sb, broker.port, "sb", "pw-sb"));
  client_subscribe(&sb, "lanternboard/screen/sa/picture");
  client_subscribe(&sb, "lanternboard/screen/sa/state");
  const int kNotAuthorised = 135;
  EXPECT_EQ(client_publish(&sb, "lanternboard/screen/sa/picture", R"({"clock": {}})", true), kNotAuthorised);
  EXPECT_EQ(client_publish(&sb, "lanternboard/screen/sa/state", R"({"picture": null})", true), kNotAuthorised);
  EXPECT_EQ(client_publish(&sb, "lanternboard/screen/sa/online", "false", true), kNotAuthorised);
  // Being a member of g lets sb read the group's pictures but not publish them.
  EXPECT_EQ(client_publish(&sb, "lanternboard/group/g/picture", R"({"clock": {}})", true), kNotAuthorised);
  // Its own state it may write.
  EXPECT_EQ(client_publish(&sb, "lanternboard/screen/sb/online", "false", true), 0);
  // And it reads nothing of sa's: the controller's next picture for sa reaches sa alone.
  const std::string next = R"({"clock": {"hours": 12}})";
  ASSERT_EQ(client_publish(&controller, "lanternboard/screen/sa/picture", next, true), 0);
  // The exact match also shows that none of the refused pictures got through: a clock published to
  // sa or to g would have added the line "1 1 0 0", while the 12-hour clock gives "1 1 0 1".
  ASSERT_TRUE(eventually([&] { return read_file(record) == good_line + "\n1 1 0 1\n"; }, 5000)) << read_file(record);
  // A message that must not come cannot be waited for, so a wrongly delivered one gets a second to
  // arrive before the counts are read.
  sleep(1);
  EXPECT_EQ(client_count(&sb, "lanternboard/screen/sa/picture"), 0);
  EXPECT_EQ(client_count(&sb, "lanternboard/screen/sa/state"), 0);
}

TEST_F(Refuses, PlainConnectionToTheTlsListenerAndBridgesOverTls) {
  TestClient plain;
  // The empty CA makes this a plain connection. Since no answer is expected, the wait is cut from
  // the default 10 seconds to 2.
  EXPECT_FALSE(client_connect(&plain, broker.tls_port, kControllerUser, kControllerPassword, "", 2000));
  EXPECT_EQ(plain.connack, -1) << "a plain client got an MQTT answer from the TLS listener";
  expect_unchanged("plain connection to TLS");
  EXPECT_TRUE(controller.connected);

  // Over TLS, with the test CA, a bridge works as over the plain listener.
  BridgeProcess c;
  c.screen = "sc";
  c.log_file = dir.path + "/sc.log";
  std::vector<std::string> args = bridge_args(broker, accounts[2], LANTERNBOARD_PATH);
  // This relies on bridge_args putting the broker's address second, as its element 1.
  args[1] = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port);
  args.insert(args.end(), {"--ca", broker.ca_file});
  // Retained and published before the bridge exists, so sc gets it when it subscribes to its
  // group. The state below therefore shows that both directions work over TLS.
  ASSERT_EQ(client_publish(&controller, "lanternboard/group/tls/picture", R"({"clock": {}})", true), 0);
  ASSERT_TRUE(bridge_start(&c, LB_BRIDGE_PATH, args));
  EXPECT_TRUE(client_wait(&controller, 10000, [&] {
    return state_picture(controller.last[state_topic("sc")]) == R"({"clock":{"corner":"top-right","hours":24}})";
  })) << read_file(c.log_file);
  // A bridge that does not trust the broker's certificate refuses it, and keeps trying.
  BridgeProcess untrusting;
  untrusting.screen = "sb";
  untrusting.log_file = dir.path + "/untrusting.log";
  std::vector<std::string> other = bridge_args(broker, accounts[1], LB_RECORDER_PATH);
  other[1] = args[1];
  // The file is readable but holds server.crt instead of the test CA that the other bridges are
  // given, so the failure has to come from checking the broker's certificate.
  write_file(dir.path + "/other-ca.crt", read_file(dir.path + "/server.crt"));
  other.insert(other.end(), {"--ca", dir.path + "/other-ca.crt"});
  ASSERT_TRUE(bridge_start(&untrusting, LB_BRIDGE_PATH, other, {"LB_RECORD=" + dir.path + "/sb.record"}));
  EXPECT_TRUE(eventually([&] { return read_file(untrusting.log_file).find("cannot reach") != std::string::npos; },
                         10000))
      << read_file(untrusting.log_file);
  sleep(2);
  EXPECT_EQ(kill(untrusting.process.pid, 0), 0) << "the bridge gave up after a TLS failure";
  std::printf("the bridge said:\n%s", read_file(untrusting.log_file).c_str());
  EXPECT_EQ(client_last(&controller, online_topic("sb")), "");
  stop_child(&untrusting.process);
  // The bridges below use the same screen and account, so this one has to be gone before their
  // online messages are counted.
  stop_child(&c.process);

  // A listener that wants a client certificate: the bridge with cert and key gets in, one
  // without them is refused in the handshake and keeps trying.
  std::vector<std::string> mtls = args;
  mtls[1] = "mqtts://127.0.0.1:" + std::to_string(broker.mtls_port);
  BridgeProcess without;
  without.screen = "sc";
  without.log_file = dir.path + "/without.log";
  ASSERT_TRUE(bridge_start(&without, LB_BRIDGE_PATH, mtls));
  EXPECT_TRUE(eventually([&] { return read_file(without.log_file).find("cannot reach") != std::string::npos; },
                         10000))
      << read_file(without.log_file);
  EXPECT_EQ(kill(without.process.pid, 0), 0) << "the bridge gave up";
  std::printf("the bridge without a client certificate said:\n%s", read_file(without.log_file).c_str());
  stop_child(&without.process);
  // The controller has already seen sc online through the earlier bridge. Asking for a higher
  // count as well as "true" makes sure that the message comes from the bridge with the
  // certificate.
  const int before = client_count(&controller, online_topic("sc"));
  mtls.insert(mtls.end(), {"--cert", broker.client_cert, "--key", broker.client_key});
  BridgeProcess with;
  with.screen = "sc";
  with.log_file = dir.path + "/with.log";
  ASSERT_TRUE(bridge_start(&with, LB_BRIDGE_PATH, mtls));
  EXPECT_TRUE(client_wait(&controller, 10000, [&] {
    return controller.count[online_topic("sc")] > before && controller.last[online_topic("sc")] == "true";
  })) << read_file(with.log_file);
  stop_child(&with.process);
  expect_unchanged("bridges over TLS");
}

}  // namespace
