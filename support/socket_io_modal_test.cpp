#include "support/socket_io_modal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/socket_util.h"
#include "support/tcp_client.h"
#include "testing/local_http_server.h"

namespace {

using testing_support::LocalConnection;
using testing_support::LocalHttpServer;

// Cap for every wait on a callback or on the server; a test that reaches it fails instead of
// hanging.
constexpr auto kWait = std::chrono::seconds(10);

// Keeps every trace line, for checks of order.
class RecordingTrace : public ISocketIOTrace {
 public:
  // The first test checks that this already equals the client right after construction, before any
  // connect.
  void Attach(ISocketIOHost* pOwner) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pOwner = pOwner;
  }
  // Trace lines can come from any thread, hence the lock; arrival order is kept so that InOrder
  // can check sequence.
  void WriteLine(const std::string& strText) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_vecLines.push_back(strText);
  }
  // Returns a copy, so the caller can scan it while other threads keep appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_vecLines;
  }
  ISocketIOHost* Owner() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pOwner;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_vecLines;
  ISocketIOHost* m_pOwner = nullptr;
};

// True when every line of `vecWanted` occurs in `vecLines`, in that order.
bool InOrder(const std::vector<std::string>& vecLines, const std::vector<std::string>& vecWanted,
             std::string* pMissing) {
  // Each search resumes after the previous match, so every wanted line must come strictly later
  // and a repeated wanted line needs two occurrences. For example, with lines {a,b,a}, wanted
  // {b,a} finds b at 1 and a at 2, giving true; wanted {a,a,b} finds a at 0 and a at 2, then fails
  // on b.
  auto it = vecLines.begin();
  for (const std::string& strWanted : vecWanted) {
    it = std::find(it, vecLines.end(), strWanted);
    if (it == vecLines.end()) {
      *pMissing = strWanted;
      return false;
    }
    ++it;
  }
  return true;
}

// Records each event as a word ("connected", "received:<bytes>", ...).
class RecordingClient : public CTcpClient {
 public:
  // MakeTrace runs inside the base initializer, so *ppTrace is set by the time the constructor
  // returns, while the owning pointer goes to the base.
  RecordingClient(uint16_t nPort, RecordingTrace** ppTrace)
      : CTcpClient("127.0.0.1", nPort, MakeTrace(ppTrace)) {}
  // Called in the derived destructor so that Close runs while the mutex, condition variable and
  // vectors that the callbacks touch still exist; the base destructor runs after they are gone.
  ~RecordingClient() override { Close(); }

  void OnConnected() override { Record("connected"); }
  void OnConnectError(int nError, const std::string&) override {
    Record("connect error " + std::to_string(nError));
  }
  // Bytes are appended rather than recorded as events, so Events() lists only state changes and
  // data is checked through WaitForReceived.
  void OnReceived(const char* pData, size_t nSize) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_strReceived.append(pData, nSize);
    m_cv.notify_all();
  }
  void OnRecvError(int nError, const std::string&) override {
    Record("recv error " + std::to_string(nError));
  }
  // Each outgoing buffer gets the suffix; SendsInOrderAfterOnSend relies on this, and its sent
  // counts are one byte larger than the payloads.
  void OnSend(std::string* pBuffer) override {
    if (!m_strSendSuffix.empty()) *pBuffer += m_strSendSuffix;
  }
  void OnSent(size_t nBytes) override { Record("sent " + std::to_string(nBytes)); }
  void OnSendError(int nError, const std::string&) override {
    Record("send error " + std::to_string(nError));
  }
  void OnRecvTimeout() override { Record("recv timeout"); }
  void OnDisconnected() override { Record("disconnected"); }

  // Waits until `strEvent` has been recorded `nTimes` times in all.
  bool WaitFor(const std::string& strEvent, int nTimes = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With a predicate, wait_for rechecks after every notify and every spurious wakeup and returns
    // the predicate's last value, so false means the cap passed first. Counting matches lets a
    // test wait for a second identical event.
    return m_cv.wait_for(lock, kWait, [&] {
      return std::count(m_vecEvents.begin(), m_vecEvents.end(), strEvent) >= nTimes;
    });
  }
  bool WaitForReceived(const std::string& strBytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The whole buffer must match, not a prefix, so any extra bytes make this wait until the cap.
    return m_cv.wait_for(lock, kWait, [&] { return m_strReceived == strBytes; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_vecEvents;
  }

  // Read on every OnSend without the lock, so it must not change once sends can run.
  std::string m_strSendSuffix;  // set before the first Send

 private:
  // Static, because it runs in the base-class initializer before this object's members exist.
  static std::unique_ptr<ISocketIOTrace> MakeTrace(RecordingTrace** ppTrace) {
    auto pTrace = std::make_unique<RecordingTrace>();
    *ppTrace = pTrace.get();
    return pTrace;
  }
  // notify_all wakes every waiter, and each one rechecks its own predicate.
  void Record(const std::string& strEvent) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_vecEvents.push_back(strEvent);
    m_cv.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_vecEvents;
  std::string m_strReceived;
};

// A port on 127.0.0.1 where nothing listens: one the system just gave out
// and took back.
uint16_t ClosedPort() {
  // The server is destroyed on return, which frees the port again; a connect to it is refused
  // unless something else takes the port first.
  LocalHttpServer server([](LocalConnection&) {});
  return server.port();
}

// Holds a server connection open until the test lets it go.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Bounded by kWait, so a test that fails before opening the gate still lets the handler end and
  // the server stop.
  void Wait() { opened.wait_for(kWait); }
};

TEST(SocketIOModalTest, ConnectRaisesOnConnectedAndTracesTheStates) {
  LocalHttpServer server([](LocalConnection& conn) { conn.ReadToClose(); });
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(server.port(), &pTrace);
  EXPECT_EQ(pTrace->Owner(), &client);
  EXPECT_FALSE(client.Connected());

  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.WaitFor("connected"));
  EXPECT_TRUE(client.Connected());
  // Once connected, the model reports ESS_CONNECTED through Modal().
  EXPECT_EQ(client.Modal().GetState(), ESS_CONNECTED);
  // A second connect while connected is refused and changes nothing.
  EXPECT_FALSE(client.Connect());
  EXPECT_TRUE(client.Connected());

  std::string strMissing;
  // Only relative order is checked, so other trace lines may appear between these.
  EXPECT_TRUE(InOrder(pTrace->Lines(),
                      {"!!! CAsioSocketIOModal::Connect() enter",
                       "CAsioSocketIOModal::ChangeState() : State from 0 to 1",
                       "CAsioSocketIOModal::ChangeState() : State from 1 to 2"},
                      &strMissing))
      << "missing or out of order: " << strMissing;
  // The connect may complete before the caller's leave line is written.
  EXPECT_TRUE(InOrder(pTrace->Lines(),
                      {"CAsioSocketIOModal::ChangeState() : State from 0 to 1",
                       "!!! CAsioSocketIOModal::Connect() leave"},
                      &strMissing))
      << "missing or out of order: " << strMissing;
  // Exactly one event: the refused second Connect raised no callback.
  EXPECT_EQ(client.Events(), std::vector<std::string>{"connected"});
}

TEST(SocketIOModalTest, RefusedConnectRaisesOnConnectError) {
  RecordingTrace* pTrace = nullptr;
  // Nothing listens on this port, so Connect itself succeeds and the refusal arrives later as
  // OnConnectError carrying connection_refused's value.
  RecordingClient client(ClosedPort(), &pTrace);
  ASSERT_TRUE(client.Connect());
  const std::string strRefused =
      "connect error " + std::to_string(static_cast<int>(boost::asio::error::connection_refused));
  ASSERT_TRUE(client.WaitFor(strRefused)) << ::testing::PrintToString(client.Events());
  EXPECT_FALSE(client.Connected());

  std::string strMissing;
  const std::string strError =
      "CAsioSocketIOModal::HandleConnect() error(" +
      std::to_string(static_cast<int>(boost::asio::error::connection_refused)) + ") " +
      boost::system::error_code(boost::asio::error::connection_refused).message();
  // The error line carries both the code and its message text, and it comes between the two state
  // changes.
  EXPECT_TRUE(InOrder(pTrace->Lines(),
                      {"CAsioSocketIOModal::ChangeState() : State from 0 to 1", strError,
                       "CAsioSocketIOModal::ChangeState() : State from 1 to 0"},
                      &strMissing))
      << "missing or out of order: " << strMissing;

  // The model is ready for the next attempt.
  EXPECT_TRUE(client.Connect());
  // WaitFor counts in total, so 2 requires a second refusal after the first one.
  EXPECT_TRUE(client.WaitFor(strRefused, 2));
}

TEST(SocketIOModalTest, ReceivesWhatTheServerSends) {
  Gate gate;
  LocalHttpServer server([&gate](LocalConnection& conn) {
    conn.Write("hello ");
    // The handler pauses after the first write, so "hello " has to be delivered on its own before
    // the gate opens.
    gate.Wait();
    conn.Write("world");
    conn.ReadToClose();
  });
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(server.port(), &pTrace);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.WaitForReceived("hello "));
  gate.open.set_value();
  // The next read was posted after the first data.
  EXPECT_TRUE(client.WaitForReceived("hello world"));
}

TEST(SocketIOModalTest, SendsInOrderAfterOnSend) {
  std::promise<std::string> got;
  LocalHttpServer server([&got](LocalConnection& conn) {
    std::string strBytes;
    // Reads exactly 16 bytes: "one!" (4), "two!" (4), and seven x plus "!" (8), in send order.
    conn.ReadBytes(16, &strBytes);
    got.set_value(strBytes);
    conn.ReadToClose();
  });
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(server.port(), &pTrace);
  client.m_strSendSuffix = "!";
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.WaitFor("connected"));
  ASSERT_TRUE(client.Send("one"));
  ASSERT_TRUE(client.Send("two"));
  ASSERT_TRUE(client.Send(std::string(7, 'x')));
  std::future<std::string> future = got.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get(), "one!two!xxxxxxx!");
  // Two sends of 4 and one of 8 show that OnSent counts the buffer after OnSend appended its
  // suffix.
  ASSERT_TRUE(client.WaitFor("sent 4", 2));
  ASSERT_TRUE(client.WaitFor("sent 8"));
}

TEST(SocketIOModalTest, ReceiveTimeOutLeavesTheReadOutstanding) {
  Gate gate;
  LocalHttpServer server([&gate](LocalConnection& conn) {
    gate.Wait();
    conn.Write("late");
    conn.ReadToClose();
  });
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(server.port(), &pTrace);
  // A short receive time-out; the server holds its write behind the gate, so the time-out fires
  // before any data arrives.
  client.SetRecvTimeout(20);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.WaitFor("recv timeout"));
  gate.open.set_value();
  // The time-out cancelled neither the read nor the connection: the late bytes still arrive.
  EXPECT_TRUE(client.WaitForReceived("late"));
  EXPECT_TRUE(client.Connected());
  std::string strMissing;
  EXPECT_TRUE(InOrder(pTrace->Lines(), {"CAsioSocketIOModal::HandleTimer() : ETT_TIMEOUT_RECV"},
                      &strMissing));
}

TEST(SocketIOModalTest, PeerCloseIsAReceiveErrorAndDisconnectEndsIt) {
  LocalHttpServer server([](LocalConnection& conn) { conn.Close(); });
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(server.port(), &pTrace);
  ASSERT_TRUE(client.Connect());
  const std::string strEof =
      "recv error " + std::to_string(static_cast<int>(boost::asio::error::eof));
  ASSERT_TRUE(client.WaitFor(strEof)) << ::testing::PrintToString(client.Events());
  // An eof receive error leaves Connected() true; only Disconnect clears it, and it raises
  // OnDisconnected once.
  EXPECT_TRUE(client.Connected());
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Events(), (std::vector<std::string>{"connected", strEof, "disconnected"}));
}

TEST(SocketIOModalTest, DisconnectClosesAndRaisesOnDisconnectedOnce) {
  std::promise<std::string> closed;
  LocalHttpServer server(
      [&closed](LocalConnection& conn) { closed.set_value(conn.ReadToClose()); });
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(server.port(), &pTrace);

  // The final event list shows that this call raised nothing.
  client.Disconnect();  // not connected: nothing
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.WaitFor("connected"));
  client.Disconnect();
  // Disconnect has done its part when it returns.
  EXPECT_FALSE(client.Connected());
  // The native handle is already invalid when Disconnect returns.
  EXPECT_EQ(client.Modal().NativeSocket(), platform::INVALID_SOCKET);
  // A repeated Disconnect must add no second "disconnected" event.
  client.Disconnect();

  std::future<std::string> future = closed.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get(), "");
  // NativeSocket ran on the I/O thread after the aborted read completed: it
  // raised nothing.
  EXPECT_EQ(client.Events(), (std::vector<std::string>{"connected", "disconnected"}));
  std::string strMissing;
  // The state change is traced before Disconnect's leave line, so it happens within the call.
  EXPECT_TRUE(InOrder(pTrace->Lines(),
                      {"CAsioSocketIOModal::ChangeState() : State from 2 to 0",
                       "!!! CAsioSocketIOModal::Disconnect() leave"},
                      &strMissing));
}

TEST(SocketIOModalTest, ConnectLaterConnectsWhenTheDelayEnds) {
  LocalHttpServer server([](LocalConnection& conn) { conn.ReadToClose(); });
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(server.port(), &pTrace);
  // ConnectLater returns at once; its trace line with host, port and delay precedes the state
  // changes of the actual connect.
  ASSERT_TRUE(client.ConnectLater(30));
  ASSERT_TRUE(client.WaitFor("connected"));
  EXPECT_TRUE(client.Connected());
  std::string strMissing;
  EXPECT_TRUE(InOrder(pTrace->Lines(),
                      {"CAsioSocketIOModal::ConnectLater() : 127.0.0.1:" +
                           std::to_string(server.port()) + " in 30 ms",
                       "CAsioSocketIOModal::ChangeState() : State from 0 to 1",
                       "CAsioSocketIOModal::ChangeState() : State from 1 to 2"},
                      &strMissing))
      << "missing or out of order: " << strMissing;
}

TEST(SocketIOModalTest, SendWhileDisconnectedIsASendError) {
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(ClosedPort(), &pTrace);
  // Send on a client that never connected still returns true; the failure comes back as
  // OnSendError with bad_descriptor.
  ASSERT_TRUE(client.Send("nowhere"));
  const std::string strBad =
      "send error " + std::to_string(static_cast<int>(boost::asio::error::bad_descriptor));
  EXPECT_TRUE(client.WaitFor(strBad)) << ::testing::PrintToString(client.Events());
}

TEST(SocketIOModalTest, AssignedSocketIsConnectedAndRead) {
  LocalHttpServer server([](LocalConnection& conn) {
    conn.Write("adopted");
    conn.ReadToClose();
  });
  SOCKET hSocket = INVALID_SOCKET;
  // A plain socket is connected outside the client and then handed over; the client's own port,
  // from ClosedPort, is never used.
  ASSERT_EQ(ConnectWithTimeout(&hSocket, "127.0.0.1", server.port(), 5000), 1);
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(ClosedPort(), &pTrace);
  ASSERT_TRUE(client.Modal().AssignSocket(hSocket));
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.Modal().NativeSocket(), hSocket);
  EXPECT_TRUE(client.WaitForReceived("adopted"));
  // A second socket is refused and closed, the first one stays.
  SOCKET hOther = INVALID_SOCKET;
  ASSERT_EQ(ConnectWithTimeout(&hOther, "127.0.0.1", server.port(), 5000), 1);
  EXPECT_FALSE(client.Modal().AssignSocket(hOther));
  EXPECT_EQ(client.Modal().NativeSocket(), hSocket);
}

TEST(SocketIOModalTest, AfterShutdownCallsDoNothing) {
  RecordingTrace* pTrace = nullptr;
  RecordingClient client(ClosedPort(), &pTrace);
  // After Close, every call returns false or does nothing, and no callback is raised.
  client.Close();
  EXPECT_FALSE(client.Connect());
  EXPECT_FALSE(client.ConnectLater(1));
  EXPECT_FALSE(client.Send("x"));
  client.Disconnect();
  EXPECT_TRUE(client.Events().empty());
}

TEST(SocketIOModalTest, DestroyingAConnectedClientStopsQuietly) {
  Gate gate;
  LocalHttpServer server([&gate](LocalConnection& conn) {
    gate.Wait();
    conn.ReadToClose();
  });
  {
    RecordingTrace* pTrace = nullptr;
    RecordingClient client(server.port(), &pTrace);
    // A long receive time-out and a 65536-byte send leave work outstanding when the client goes
    // out of scope, while the server handler, held at the gate, reads nothing.
    client.SetRecvTimeout(10000);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.WaitFor("connected"));
    client.Send(std::string(1 << 16, 'z'));
  }
  // Opened only after the client is destroyed, so the destructor had to finish without the server
  // reading; the gate then lets the handler end.
  gate.open.set_value();
}

}  // namespace
