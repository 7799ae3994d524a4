/*
 * Tests ProtocolClient against a FakeRemoteServer on the loopback address. Each test gives the
 * fake a handler that maps the received line to the bytes it answers with. The test then checks
 * the parsed reply lines, what the fake received, or the error class thrown. The cases cover CR LF
 * framing, the dot line that ends a reply, doubled dots, pipelined sends, connections closed
 * early, a port with no listener and a server that never answers.
 */
#include "tools/protocol_client.h"

#include <gtest/gtest.h>

#include "testsupport/child_process.h"
#include "testsupport/fake_remote_server.h"

namespace tarnby {
namespace {

using testing::FakeRemoteServer;

// A generous bound so that a slow machine does not turn a passing test into a timeout; only
// SilentServiceTimesOut uses a short one.
constexpr std::chrono::milliseconds kTimeout{10000};

TEST(ProtocolClientTest, SendsLineWithCrLfAndReadsReplyUntilDotLine) {
  FakeRemoteServer server([](const std::string&) {
    return FakeRemoteServer::Answer{"2\r\nversion=2\r\nservername=db\r\n.\r\n"};
  });
  ProtocolClient client("127.0.0.1", server.port(), kTimeout);
  EXPECT_EQ(client.Request("HANDSHAKE*2"),
            (std::vector<std::string>{"2", "version=2", "servername=db"}));
  EXPECT_EQ(server.Received(), "HANDSHAKE*2\r\n");
}

TEST(ProtocolClientTest, DoubledDotLineIsOneDotAndOtherDotLinesStay) {
  FakeRemoteServer server([](const std::string&) {
    // "..\r\n" comes back as one ".", while ".x" and "..y" stay as sent, an empty line stays an
    // empty element and a line ended by a bare LF still counts; only ".\r\n" ends the reply.
    return FakeRemoteServer::Answer{"a\r\n..\r\n.x\r\n..y\r\n\r\nlf-only\n.\r\n"};
  });
  ProtocolClient client("127.0.0.1", server.port(), kTimeout);
  EXPECT_EQ(client.Request("READDEFAULTS"),
            (std::vector<std::string>{"a", ".", ".x", "..y", "", "lf-only"}));
}

TEST(ProtocolClientTest, TwoLinesSentTogetherGetTheirRepliesInTurn) {
  FakeRemoteServer server([](const std::string& line) {
    // One answer line per received line, so each ReadReply must return the answer to the matching
    // Send, in order, even though both lines were sent before either reply was read.
    return FakeRemoteServer::Reply({"re " + line});
  });
  ProtocolClient client("127.0.0.1", server.port(), kTimeout);
  client.Send("ONE");
  client.Send("TWO");
  EXPECT_EQ(client.ReadReply(), std::vector<std::string>{"re ONE"});
  EXPECT_EQ(client.ReadReply(), std::vector<std::string>{"re TWO"});
}

TEST(ProtocolClientTest, ConnectionClosedBeforeOrDuringReplyIsAnError) {
  // The connection closes with nothing sent, after a full line but before the dot line, or inside
  // an unterminated line; each case must throw rather than return the partial reply.
  for (std::string sent_before_close : {"", "partial\r\n", "no line end"}) {
    SCOPED_TRACE(sent_before_close);
    FakeRemoteServer server([&](const std::string&) {
      return FakeRemoteServer::Answer{sent_before_close, true};
    });
    ProtocolClient client("127.0.0.1", server.port(), kTimeout);
    EXPECT_THROW(client.Request("READCONFIG*x"), ConnectionClosedError);
  }
}

TEST(ProtocolClientTest, NothingListeningIsAConnectError) {
  try {
    // FreeLocalPort gives a port with no listener, so the constructor itself must throw
    // ConnectError, and the message must name the host and the port.
    ProtocolClient client("127.0.0.1", testing::FreeLocalPort(), kTimeout);
    FAIL() << "connected to a port where nothing listens";
  } catch (const ConnectError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect to 127.0.0.1 port"), std::string::npos)
        << e.what();
  }
}

TEST(ProtocolClientTest, SilentServiceTimesOut) {
  // The handler sends nothing back, so with a 200 ms timeout Request must give up with
  // ConnectError instead of waiting on.
  FakeRemoteServer server([](const std::string&) { return FakeRemoteServer::Answer{}; });
  ProtocolClient client("127.0.0.1", server.port(), std::chrono::milliseconds(200));
  EXPECT_THROW(client.Request("STATUS"), ConnectError);
}

}  // namespace
}  // namespace tarnby
