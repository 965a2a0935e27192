// The client against the in-process stand-in server: handshake, operations,
// refusals, and every failure path the server can be made to produce.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "backoffice/JClient.h"
#include "backoffice/JTable.h"
#include "backoffice/KernelAPI.h"
#include "backoffice/TableStream.h"
#include "platform/Clock.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "testbed/ProtocolServer.h"
#include "tests/support/FastClock.h"

namespace {

using testkit::FastClock;

// Builds a ServerTable from column entries (name, type code, size, then a fourth field) and rows,
// moving both vectors in.
ServerTable table(std::vector<ServerTable::Column> cols, std::vector<TVariantArray> rows) {
  ServerTable t;
  t.columns = std::move(cols);
  t.rows = std::move(rows);
  return t;
}

// Each test gets its own in-process server and a client configured against its port. The login
// handler refuses any password but "secret" with status 1 and the server's text. Otherwise it
// answers with loginStatus, user 42 and a name. The request handler uses the test's handler when
// one is set, else refuses with the request code, so tests swap handler between calls.
class ClientServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing this means a change to loginStatus takes effect at the next login.
    server.setLoginHandler([this](const LoginAttempt& a) {
      if (a.password != QStringLiteral("secret"))
        return LoginDecision{1, QStringLiteral("Неверный пароль"), 0, {}};
      return LoginDecision{loginStatus, {}, 42, QStringLiteral("Демо")};
    });
    server.setRequestHandler([this](const ServerRequest& r, ServerReply& rep) {
      if (handler) return handler(r, rep);
      rep.refuse(QStringLiteral("Unknown request %1").arg(r.code));
    });
    // The server starts first because configure needs its port.
    server.start();
    configure(client);
  }
  void TearDown() override {
    // The clock is cleared first, since any FastClock or ManualClock a test installed lived in the
    // test body and is already destroyed when TearDown runs.
    plat::setClock(nullptr);
    client.disconnect();
    server.stop();
  }
  // Shared so that a second client (the scrambler probe, Assign's source) gets exactly the same
  // settings as the fixture's client.
  void configure(TJClient& c) {
    c.setHost(QStringLiteral("127.0.0.1"));
    c.setPort(server.port());
    c.setLogin(QStringLiteral("demo"));
    c.setPassword(QStringLiteral("secret"));
    c.setServerType(QStringLiteral("DR"));
    c.setApplicationID(QStringLiteral("vekta"));
    c.setClientVersion(QStringLiteral("1.4"));
    c.setShowProgress(false);
    c.setReadPollMs(10);
  }
  // Answers every request 1 with a one-column table holding v.
  void answerSelectWith(const WireValue& v) {
    // The column type is 12 for text and 4 otherwise, the codes the client reads as string and
    // integer fields. v is captured by value, so the handler stays valid after this call returns.
    const int javaType = v.isText() ? 12 : 4;
    handler = [v, javaType](const ServerRequest&, ServerReply& rep) {
      rep.tables.push_back(table({{QStringLiteral("v"), javaType, 100, 0}}, {{v}}));
    };
  }

  int loginStatus = 0;
  RequestHandler handler;
  ProtocolServer server;
  TJClient client;
};

// The expected id 7 and version 5.2.17 are what the fixture's server reports by default. The
// identity the server sees is the client version and the application ID, each ended by a carriage
// return. The client key is 6 bytes.
TEST_F(ClientServer, HandshakeLogsInAndReportsTheServer) {
  client.connect(30);
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.serverID(), 7);
  EXPECT_EQ(client.appServerVersion(), QStringLiteral("5.2.17"));
  EXPECT_FALSE(client.isMultiServer());
  EXPECT_EQ(client.userID(), 42);
  EXPECT_EQ(client.userName(), QStringLiteral("Демо"));
  EXPECT_FALSE(client.softwareIsOutOfDate());
  LoginAttempt a = server.lastLogin();
  EXPECT_EQ(a.identity, QStringLiteral("1.4\rvekta\r"));
  EXPECT_EQ(a.login, QStringLiteral("demo"));
  EXPECT_EQ(a.password, QStringLiteral("secret"));
  EXPECT_EQ(a.clientKey.size(), 6);
  EXPECT_EQ(server.handshakeCount(), 1);
}

// Two connects in a row each send a client key, and the test requires the second to differ from
// the first.
TEST_F(ClientServer, EveryConnectionDrawsFreshKeyBytes) {
  client.connect(30);
  QByteArray first = server.lastLogin().clientKey;
  client.connect(30);
  EXPECT_NE(server.lastLogin().clientKey, first);
}

// Each case runs its own server and client. A trailing "+" on the server's version marks a
// multi-server and is stripped from the reported version. Login status 2 flags the client software
// as out of date. A minimum version above the server's flags the server as old. An empty minimum
// version means the server is never judged old.
TEST(ClientHandshake, ServerVersionAndStatusDecide) {
  struct Case {
    const char* version;
    int status;
    const char* minVersion;
    bool multi;
    bool outOfDate;
    bool serverOld;
  };
  const Case cases[] = {
      {"5.2.17+", 0, "", true, false, false},
      {"5.2.17", 2, "", false, true, false},
      {"5.2.17", 0, "5.3.0", false, false, true},
      {"5.2", 0, "5.3.0", false, false, false},      // not a.b.c: no decision
      {"22.0.0", 0, "21.9.9", false, false, false},  // beyond 32-bit sums
  };
  for (const auto& c : cases) {
    ProtocolServerOptions o;
    o.version = QString::fromLatin1(c.version);
    ProtocolServer s(o);
    // c is captured by reference; that is valid because s and its handler live only within the
    // same iteration.
    s.setLoginHandler([&](const LoginAttempt&) {
      return LoginDecision{c.status, {}, 1, QStringLiteral("u")};
    });
    s.start();
    TJClient cl;
    cl.setShowProgress(false);
    cl.setPort(s.port());
    cl.setLogin(QStringLiteral("x"));
    cl.setServerType(QStringLiteral("DR"));
    cl.setAppServerMinVersion(QString::fromLatin1(c.minVersion));
    cl.connect(30);
    EXPECT_EQ(cl.appServerVersion(), QString::fromLatin1(c.version).remove(u'+')) << c.version;
    EXPECT_EQ(cl.isMultiServer(), c.multi) << c.version;
    EXPECT_EQ(cl.softwareIsOutOfDate(), c.outOfDate) << c.version;
    EXPECT_EQ(cl.appServerIsOutOfDate(), c.serverOld) << c.version;
  }
}

// After the refused login the client is disconnected. The next call connects on its own with the
// corrected password; no explicit connect is needed.
TEST_F(ClientServer, RefusedLoginRaisesTheServersTextAndRetriesNextTime) {
  client.setPassword(QStringLiteral("wrong"));
  try {
    client.connect(30);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Неверный пароль"));
  }
  EXPECT_FALSE(client.connected());
  client.setPassword(QStringLiteral("secret"));
  answerSelectWith(WireValue(5));
  EXPECT_EQ(client.selectValue(QStringLiteral("select 5"), 30).toInt(), 5);
}

TEST_F(ClientServer, WrongServerTypeIsRefused) {
  client.setServerType(QStringLiteral("XX"));
  try {
    client.connect(30);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Wrong server type."));
  }
  EXPECT_FALSE(client.connected());
}

// selectValue sends request 1 with the SQL text and a parameter count of 0, and returns the single
// cell of the first table.
TEST_F(ClientServer, SelectValueSendsSqlAndZeroParameters) {
  answerSelectWith(WireValue(QStringLiteral("Кофе")));
  EXPECT_EQ(client.selectValue(QStringLiteral("select name from tbNomenclature"), 30).toString(),
            QStringLiteral("Кофе"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, 1);
  EXPECT_EQ(reqs[0].login, QStringLiteral("demo"));
  ASSERT_EQ(reqs[0].params.size(), 2u);
  EXPECT_EQ(reqs[0].params[0], WireValue(QStringLiteral("select name from tbNomenclature")));
  EXPECT_EQ(reqs[0].params[1].toInt(), 0);

  // A table with columns but no rows makes selectValue return null rather than fail.
  handler = [](const ServerRequest&, ServerReply& rep) {
    rep.tables.push_back(table({{QStringLiteral("v"), 4, 0, 0}}, {}));
  };
  EXPECT_TRUE(client.selectValue(QStringLiteral("select nothing"), 30).isNull());
  EXPECT_EQ(server.handshakeCount(), 1);  // one connection served both
}

TEST_F(ClientServer, RefusalRaisesTheServersTextUnchangedAndKeepsTheConnection) {
  const QString text =
      QStringLiteral("Таблица tbTerminalLog уже содержит запись (UNTBTERMINALLOG)");
  handler = [&](const ServerRequest&, ServerReply& rep) { rep.refuse(text, 3); };
  try {
    client.execSQL(QStringLiteral("update tbVm set x = 1"), 30);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), text);
  }
  answerSelectWith(WireValue(1));
  EXPECT_EQ(client.selectValue(QStringLiteral("select 1"), 30).toInt(), 1);
  EXPECT_EQ(server.handshakeCount(), 1);
  // The failed operation left nothing behind: the next batch holds one request.
  EXPECT_EQ(server.requests().back().requestNo, 1);
}

// insertRec sends request 7: the table name, then for each field a triple of name, type code and
// value. The first name is the key; its value is null on insert, and the second result is the new
// key, here 123. updateRec puts the key's value, 5, in the first triple. The type code is 4 for
// int, 12 for text and 5 for the byte value.
TEST_F(ClientServer, InsertAndUpdateRecordsSendTriples) {
  handler = [](const ServerRequest& r, ServerReply& rep) {
    // params[3] is the value in the key's triple: null for an insert, the key for an update.
    if (r.params[3].isNull()) {  // insert: key asked for
      rep.results = {WireValue(1), WireValue(123)};
    } else {
      rep.results = {WireValue(1)};
    }
  };
  EXPECT_EQ(client.insertRec(QStringLiteral("tbTerminal"), QStringLiteral("id,imei"),
                             WireValue(QStringLiteral("867530900")), 30),
            123);
  EXPECT_EQ(client.updateRec(QStringLiteral("tbTerminal"), QStringLiteral("id,isConnected"),
                             WireValue(TVariantArray{WireValue(5), WireValue::byte(0)}), 30),
            1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, 7);
  EXPECT_EQ(
      reqs[0].params,
      (TVariantArray{WireValue(QStringLiteral("tbTerminal")), WireValue(QStringLiteral("id")),
                     WireValue::shortInt(4), WireValue::null(), WireValue(QStringLiteral("imei")),
                     WireValue::shortInt(12), WireValue(QStringLiteral("867530900"))}));
  EXPECT_EQ(reqs[1].params,
            (TVariantArray{WireValue(QStringLiteral("tbTerminal")), WireValue(QStringLiteral("id")),
                           WireValue::shortInt(4), WireValue::shortInt(5),
                           WireValue(QStringLiteral("isConnected")), WireValue::shortInt(5),
                           WireValue::shortInt(0)}));

  // A first result of 0 means nothing was inserted, and insertRec raises whatever the second
  // result holds.
  handler = [](const ServerRequest&, ServerReply& rep) {
    rep.results = {WireValue(0), WireValue(9)};
  };
  try {
    client.insertRec(QStringLiteral("tbVm"), QStringLiteral("id;name"),
                     WireValue(QStringLiteral("a")), 30);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Record was not inserted (TJClient.insertRec)."));
  }
}

// Each bad call is caught on the client before anything goes out; not even a connection is opened.
// The cases are: two names against three values; a currency value, which has no type code; a
// non-array for update; three names against two values; and two constant types against three
// values.
TEST_F(ClientServer, ArgumentErrorsSendNothing) {
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] {
         client.insertRec("t", "id;a,b", WireValue(TVariantArray{1, 2, 3}), 30);
       },
       "Incorrect fields number in \"fieldNames\" or \"fieldValues\" param (TJClient.insertRec)."},
      {[&] { client.insertRec("t", "id,a", WireValue::currency(1.5), 30); },
       "Unknown Field Type 7 (TJTransport.fieldTypeToJavaType)."},
      {[&] { client.updateRec("t", "id,a", WireValue(5), 30); },
       "Param \"fieldValues\" should be a variant array (TJClient.updateRec)."},
      {[&] {
         client.updateRec("t", "id,a,b", WireValue(TVariantArray{1, 2}), 30);
       },
       "Incorrect fields number inside \"fieldNames\" or \"fieldValues\" param "
       "(TJClient.updateRec)."},
      {[&] {
         client.setConsts({1, 2}, {"a", "b", "c"}, 30);
       },
       "length(constTypes) <> length(values) (TJTransport.setConsts)."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connectionCount(), 0);
}

// Batch insert is request 27: the table name, two counts (both 3 here: three names, three
// records), the names, then every record's values flattened. Each record carries one value fewer
// than the names: two values against "id,x,y".
TEST_F(ClientServer, BatchInsertSendsNamesThenValuesAndEmptiesItsBuffer) {
  handler = [](const ServerRequest&, ServerReply&) {};
  client.batchInsertStart(QStringLiteral("tbX"), QStringLiteral("id,x,y"));
  for (int i = 0; i < 3; ++i) client.batchInsertAdd(WireValue(TVariantArray{i, i * 10}));
  client.batchInsertApply(30);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, 27);
  TVariantArray expected{WireValue(QStringLiteral("tbX")), WireValue::shortInt(3),
                         WireValue::shortInt(3),           WireValue(QStringLiteral("id")),
                         WireValue(QStringLiteral("x")),   WireValue(QStringLiteral("y"))};
  for (int i = 0; i < 3; ++i) {
    expected.push_back(WireValue::shortInt(int8_t(i)));
    expected.push_back(WireValue::shortInt(int8_t(i * 10)));
  }
  EXPECT_EQ(reqs[0].params, expected);

  // A malformed record makes apply throw before sending. The buffer is emptied all the same, so
  // the bad batch cannot be resent by accident.
  client.batchInsertAdd(WireValue(TVariantArray{1, 2}));
  client.batchInsertAdd(WireValue(7));  // one value where two are needed
  EXPECT_THROW(client.batchInsertApply(30), EAbstractError);
  EXPECT_EQ(client.batchInsertRecordCount(), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- failure paths ----

TEST_F(ClientServer, BadReplyHeaderSendsAbortByteDropsAndReconnects) {
  // For each header fault, a good call is made first. The faulty reply then raises teBadReply and
  // drops the connection. The next call must reconnect, raising the handshake count by exactly
  // one.
  for (auto kind : {ServerFault::WrongBatchNumber, ServerFault::WrongFirstByte}) {
    answerSelectWith(WireValue(1));
    EXPECT_EQ(client.selectValue("select 1", 30).toInt(), 1);
    int handshakes = server.handshakeCount();
    server.addFault({kind, 0, 0, {}});
    try {
      client.selectValue("select 1", 30);
      ADD_FAILURE();
    } catch (const ETransportError& e) {
      EXPECT_EQ(e.code(), teBadReply);
      EXPECT_EQ(e.message(), QStringLiteral("Неверный формат ответа."));
    }
    EXPECT_EQ(client.lastErrorCode(), teBadReply);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.selectValue("select 1", 30).toInt(), 1);
    EXPECT_EQ(server.handshakeCount(), handshakes + 1);
  }
  // The abort bytes reach the server on its own schedule, so this polls for up to about 10 s (1000
  // × 10 ms) before checking that both arrived.
  for (int i = 0; i < 1000 && server.abortByteCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.abortByteCount(), 2);
}

// A back office that restarts closes its connections between two calls. The
// next call notices before it writes, reconnects and succeeds.
TEST_F(ClientServer, ConnectionTheServerClosedIsRenewedBeforeTheNextCall) {
  answerSelectWith(WireValue(1));
  EXPECT_EQ(client.selectValue("select 1", 30).toInt(), 1);
  // The server closes its side. Polling for POLLRDHUP waits until the client's socket has seen the
  // hang-up, so connected() is checked only after the close has reached it.
  server.dropConnections();
  pollfd closeSeen{client.socket()->fd(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&closeSeen, 1, 5000), 1);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.selectValue("select 1", 30).toInt(), 1);
  // The renewal counts as no error: lastErrorCode stays teNone.
  EXPECT_EQ(client.lastErrorCode(), teNone);
  EXPECT_EQ(server.handshakeCount(), 2);
}

// Lets a test see the scrambler state the server mirrors.
class ScramblerProbe : public TJClient {
 public:
  // The wire byte that a "Q" sent now would become.
  uint8_t nextQueryByteOnTheWire() const {
    // Working on a copy leaves the client's real send state unmoved by the probe. 0x51 is ASCII
    // "Q".
    Scrambler next = sendCrypt_;
    char q = 0x51;
    next.encode(&q, 1);
    return uint8_t(q);
  }
};

// The abort byte travels plain, so with some keys and states it reads as the
// "Q" of a new batch. The hang-up that follows it still tells them apart.
TEST_F(ClientServer, AbortByteThatLooksLikeABatchStartIsStillAnAbort) {
  // The probe is a second client with the fixture's settings, so the fixture's client stays unused
  // here.
  ScramblerProbe probe;
  configure(probe);
  answerSelectWith(WireValue(1));
  // Every batch moves the scrambler on; run them until the next "Q" would
  // be 0x66 on the wire (one state in 256). The texts differ, or the same
  // batch over and over could circle through states that never get there.
  bool found = false;
  // With one state in 256 giving the byte, a few hundred batches are expected; 20000 bounds the
  // search.
  for (int i = 0; i < 20000 && !found; ++i) {
    found = probe.nextQueryByteOnTheWire() == 0x66;
    if (!found) probe.selectValue(QStringLiteral("select %1").arg(i), 30);
  }
  ASSERT_TRUE(found);
  // The raw byte goes out unscrambled, and the disconnect right after it supplies the hang-up by
  // which the server still counts it as an abort.
  probe.socket()->writeByte(0x66);
  probe.disconnect();
  for (int i = 0; i < 1000 && server.abortByteCount() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.abortByteCount(), 1);
}

// A caller whose insert failed must know whether the server may have stored
// the row: once the request went out whole, only the answer can be missing.
TEST_F(ClientServer, AFailureSaysWhetherTheRequestWentOut) {
  // The cases run in order: a close before the greeting (nothing sent); a refusal (sent, and a
  // server error); a close with no reply byte; a close after 10 reply bytes; and a 1.5 s stall
  // against a 200 ms cap. All but the first count as sent.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool serverRefusal;  // the server's own answer, not a transport failure
    bool sent;
  };
  const Case cases[] = {
      {"connection closed before the greeting",
       [&] {
         server.addFault({ServerFault::CloseBeforeGreeting, 0, 0, {}});
       },
       false, false},
      {"refused by the server",
       [&] { handler = [](const ServerRequest&, ServerReply& rep) { rep.refuse("no"); }; }, true,
       true},
      {"connection closed instead of the reply",
       [&] {
         server.addFault({ServerFault::CloseAfterBytes, 0, 0, {}});
       },
       false, true},
      {"reply broken off in the middle",
       [&] {
         server.addFault({ServerFault::CloseAfterBytes, 10, 0, {}});
       },
       false, true},
      {"no reply within the time-out",
       [&] {
         client.setTimeoutCapMs(200);
         server.addFault({ServerFault::StallAfterBytes, 0, 1500, {}});
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cap the previous case may have set, so the warm-up call is not cut short.
    client.setTimeoutCapMs(0);
    answerSelectWith(WireValue(1));
    EXPECT_EQ(client.selectValue("select 1", 30).toInt(), 1);
    // The warm-up call succeeds and leaves requestSent true. The disconnect after it makes every
    // insert start on a new connection, so the greeting fault can apply.
    EXPECT_TRUE(client.requestSent());
    client.disconnect();
    // Unfaulted, this handler would let the insert succeed, so only the case's arrangement makes
    // it fail.
    handler = [](const ServerRequest&, ServerReply& rep) {
      rep.results = {WireValue(1), WireValue(5)};
    };
    c.arrange();
    try {
      client.insertRec("tbVmAudit", "id,status", WireValue(1), 30);
      ADD_FAILURE() << "the insert went through";
    } catch (const EServerError&) {
      EXPECT_TRUE(c.serverRefusal);
    } catch (const Exception& e) {
      EXPECT_FALSE(c.serverRefusal) << e.message().toStdString();
    }
    EXPECT_EQ(client.requestSent(), c.sent);
  }
}

// A reply cut after 10 bytes raises and drops the connection. The next call reconnects, which
// makes two handshakes in all.
TEST_F(ClientServer, ServerClosingMidReplyFailsAndNextCallReconnects) {
  answerSelectWith(WireValue(1));
  server.addFault({ServerFault::CloseAfterBytes, 10, 0, {}});
  EXPECT_THROW(client.selectValue("select 1", 30), Exception);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.selectValue("select 1", 30).toInt(), 1);
  EXPECT_EQ(server.handshakeCount(), 2);
}

// The connection is made on the real clock: compressed handshake limits
// would fail it on a busy machine, and they are not what these tests test.
// Each stall lies 0.6 s of real time or more from the limit it tests, so
// that a loaded machine does not move it to the limit's other side.
TEST_F(ClientServer, FirstByteIsWaitedForUpToTheCallersTimeout) {
  answerSelectWith(WireValue(1));
  client.connect(30);
  // The stalls below are real milliseconds. At factor 25, 400 ms is 10 s of the call's 30, longer
  // than the pause allowed inside a reply, so the first byte is bounded by the caller's time-out.
  // 2000 ms is 50 s, beyond it.
  FastClock fast(25);  // 1 s is 40 ms
  plat::setClock(&fast);
  server.addFault({ServerFault::StallAfterBytes, 0, 400, {}});  // 10 s of 30, more than a pause
  EXPECT_EQ(client.selectValue("select 1", 30).toInt(), 1);

  server.addFault({ServerFault::StallAfterBytes, 0, 2000, {}});  // 50 s of 30
  try {
    client.selectValue("select 1", 30);
    FAIL();
  } catch (const ETransportError& e) {
    EXPECT_EQ(e.code(), teTimeout);
    EXPECT_EQ(e.message(), QStringLiteral("Превышено время выполнения запроса."));
  }
}

// The stalls start 12 bytes into the reply. At factor 5, 400 ms is 2 s and passes. 2000 ms is 10 s
// and fails even with a 300 s time-out, so this pause has its own limit.
TEST_F(ClientServer, APauseInsideAReplyMayLastSixSeconds) {
  answerSelectWith(WireValue(1));
  client.connect(30);
  FastClock fast(5);  // 1 s is 200 ms
  plat::setClock(&fast);
  server.addFault({ServerFault::StallAfterBytes, 12, 400, {}});  // 2 s
  EXPECT_EQ(client.selectValue("select 1", 300).toInt(), 1);
  server.addFault({ServerFault::StallAfterBytes, 12, 2000, {}});  // 10 s, long timeout or not
  try {
    client.selectValue("select 1", 300);
    FAIL();
  } catch (const ETransportError& e) {
    EXPECT_EQ(e.code(), teTimeout);
  }
}

// The stopper waits until the request has reached the server before interrupting, so the interrupt
// hits a call that is already waiting on the minute-long stall.
TEST_F(ClientServer, InterruptEndsARunningCallAsCancelledUntilReset) {
  answerSelectWith(WireValue(1));
  client.connect(30);
  server.addFault({ServerFault::StallAfterBytes, 0, 60000, {}});  // no reply for a minute
  // The helper thread spins on server.requests() in 2 ms steps, then interrupts the client from
  // outside the calling thread.
  std::thread stopper([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    client.interrupt();
  });
  EXPECT_THROW(client.selectValue("select 1", 300), EAbort);
  stopper.join();
  EXPECT_EQ(client.lastErrorCode(), teCancelled);
  EXPECT_FALSE(client.connected());
  // A stop that came between two calls is not lost: the reconnect gives up.
  EXPECT_THROW(client.selectValue("select 1", 300), EAbort);
  EXPECT_EQ(server.handshakeCount(), 1);

  client.resetInterrupt();
  EXPECT_EQ(client.selectValue("select 1", 300).toInt(), 1);
}

// At factor 5, the 1000 ms stall is 5 s. A cap of 2000 is 2 s, so it cuts both the reply wait and
// the reconnect's greeting, which alone would get 10 s. With the cap set back to 0, the same stall
// fits within the 300 s time-out.
TEST_F(ClientServer, TimeoutCapShortensTheWaitsOfEveryCall) {
  FastClock fast(5);  // 1 s is 200 ms: the handshakes keep their margin under load
  plat::setClock(&fast);
  answerSelectWith(WireValue(1));
  client.connect(30);
  client.setTimeoutCapMs(2000);
  server.addFault({ServerFault::StallAfterBytes, 0, 1000, {}});  // 5 s of 300
  try {
    client.selectValue("select 1", 300);
    FAIL();
  } catch (const ETransportError& e) {
    EXPECT_EQ(e.code(), teTimeout);
  }
  // The greeting of the reconnect is cut short as well.
  server.addFault({ServerFault::StallGreeting, 0, 1000, {}});  // 5 s of 10
  EXPECT_THROW(client.selectValue("select 1", 300), ETransportError);

  client.setTimeoutCapMs(0);
  server.addFault({ServerFault::StallAfterBytes, 0, 1000, {}});  // 5 s of 300
  EXPECT_EQ(client.selectValue("select 1", 300).toInt(), 1);
}

// A call's time-out may cover the reconnection before it (connect, greeting
// and login) as well as its reply, for a caller that may not wait longer than
// the time-out it gave, however slowly the server lets it in.
TEST_F(ClientServer, ACallsTimeOutCanCoverTheReconnectionBeforeIt) {
  // Greeting stalls are given in seconds and turned into real milliseconds by dividing by kFactor;
  // for example, 9 s becomes 2250 ms.
  constexpr int kFactor = 4;  // 1 s is 250 ms
  FastClock fast(kFactor);
  plat::setClock(&fast);
  answerSelectWith(WireValue(1));
  const struct {
    bool covers;
    int greetingStallS;  // of the greeting's own 10
    bool answered;
  } cases[] = {
      {false, 5, true},  // the greeting has a time-out of its own
      {true, 9, false},  // cut at the call's 3 s
      {true, 1, true},   // a 1-s greeting leaves time for the reply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.covers << " " << c.greetingStallS);
    // Disconnecting first makes each case start with a reconnection whose greeting is the stalled
    // one.
    client.disconnect();
    client.setTimeoutCoversReconnect(c.covers);
    server.addFault({ServerFault::StallGreeting, 0, c.greetingStallS * 1000 / kFactor, {}});
    const int64_t start = plat::clock().nowMs();
    bool answered = false;
    try {
      answered = client.selectValue("select 1", 3).toInt() == 1;
    } catch (const ETransportError& e) {
      EXPECT_EQ(e.code(), teTimeout);
    }
    // took is in the fast clock's milliseconds, the same scale as greetingStallS × 1000.
    const int64_t took = plat::clock().nowMs() - start;
    EXPECT_EQ(answered, c.answered);
    if (c.covers && !c.answered) {
      // Cut at its own limit: a call that waited out the greeting took all of its stall.
      EXPECT_LT(took, c.greetingStallS * 1000) << "the call waited for the greeting";
    }
    // Clearing faults keeps a stall from this case from reaching the next case or the last call.
    server.clearFaults();
  }
  // A later call on the open connection gets its whole time-out again.
  client.setTimeoutCoversReconnect(true);
  // The last case left an open connection, so this call has no reconnection and its full 3 s go to
  // the reply.
  EXPECT_EQ(client.selectValue("select 1", 3).toInt(), 1);
}

// A server that accepts and then reads nothing: the request's bytes pile up.
TEST(ClientWrites, AServerThatStopsReadingFailsTheWriteAtTheOperationsTimeout) {
  // deaf accepts but never reads. A 64 MiB parameter is far more than the socket buffers hold, so
  // the write blocks, and only the operation's 30 s time-out, 150 ms here, ends it.
  FastClock fast(200);  // 30 s pass in 150 ms
  testkit::ClockScope scope(&fast);
  plat::TcpServer deaf;
  deaf.listen();
  TJClient c;
  c.setShowProgress(false);
  c.setPort(deaf.port());
  c.setReadPollMs(10);
  c.clearBatch();
  c.addRequest(1).addParam(WireValue(QByteArray(64 * 1024 * 1024, 'x')));
  std::unique_ptr<plat::TcpClient> peer;
  // Accepting on another thread lets the connection complete while execBatch is writing. peer
  // keeps the accepted socket open, unread, until the test ends.
  std::thread acceptor([&] { peer = deaf.accept(5000); });
  try {
    c.execBatch(30);
    FAIL();
  } catch (const ETransportError& e) {
    EXPECT_EQ(e.code(), teTimeout);
    EXPECT_EQ(e.message(), QStringLiteral("Превышено время выполнения запроса."));
  }
  acceptor.join();
  EXPECT_EQ(c.lastErrorCode(), teTimeout);
  EXPECT_FALSE(c.connected());
}

// At factor 50, the 1000 ms greeting stall is 50 s, beyond the greeting's 10 s limit, so connect
// itself fails with teTimeout.
TEST_F(ClientServer, GreetingTimeoutFailsTheConnect) {
  FastClock fast(50);
  plat::setClock(&fast);
  server.addFault({ServerFault::StallGreeting, 0, 1000, {}});  // 50 s against 10
  try {
    client.connect(30);
    FAIL();
  } catch (const ETransportError& e) {
    EXPECT_EQ(e.code(), teTimeout);
  }
  EXPECT_FALSE(client.connected());
}

// Each call resets the idle time. 899 s keeps the connection, and the next 900 s make idleTime
// exactly 900, the point at which the next call renews it.
TEST_F(ClientServer, IdleConnectionIsRenewedAt900Seconds) {
  plat::ManualClock manual;
  plat::setClock(&manual);
  answerSelectWith(WireValue(1));
  client.selectValue("select 1", 30);
  manual.advance(899'000);
  client.selectValue("select 1", 30);
  EXPECT_EQ(server.handshakeCount(), 1);
  manual.advance(900'000);
  EXPECT_EQ(client.idleTime(), 900);
  client.selectValue("select 1", 30);
  EXPECT_EQ(server.handshakeCount(), 2);
}

// The raw reply is a valid reply with one stray byte after it. The call still returns 2 on the
// same connection. The leftover byte then makes the next call reconnect.
TEST_F(ClientServer, UnreadBytesForceAReconnection) {
  answerSelectWith(WireValue(1));
  client.selectValue("select 1", 30);
  // A well-formed reply followed by one stray byte.
  QByteArray reply = QByteArray::fromHex("52 02 0000 0000 0000 0001 0000 0001");
  ServerTable t = table({{QStringLiteral("v"), 4, 0, 0}}, {{WireValue(2)}});
  t.encode(reply);
  reply.append('\x00');
  server.addFault({ServerFault::RawReply, 0, 0, reply});
  EXPECT_EQ(client.selectValue("select 2", 30).toInt(), 2);
  EXPECT_EQ(server.handshakeCount(), 1);
  // The pause gives the stray byte time to arrive before the next call checks the socket for
  // unread input.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.selectValue("select 1", 30);
  EXPECT_EQ(server.handshakeCount(), 2);
}

// The raw reply carries more entries than the batch's one request, and the client rejects it as a
// bad reply instead of reading past the batch.
TEST_F(ClientServer, ReplyWithMoreEntriesThanRequestsIsRefused) {
  QByteArray reply = QByteArray::fromHex("52 01 0000 0000 0000 0002 0000 0000 0000 0000");
  server.addFault({ServerFault::RawReply, 0, 0, reply});
  handler = [](const ServerRequest&, ServerReply&) {};
  try {
    client.execSQL("x", 30);
    FAIL();
  } catch (const ETransportError& e) {
    EXPECT_EQ(e.code(), teBadReply);
  }
}

// An unknown value tag fails with a message naming the tag, and it also drops the connection,
// since the rest of the stream cannot be framed.
TEST_F(ClientServer, UnknownTagInAReplyDropsTheConnection) {
  QByteArray reply = QByteArray::fromHex("52 01 0000 0000 0000 0001 0001 0D00000000 0000");
  server.addFault({ServerFault::RawReply, 0, 0, reply});
  try {
    client.execSQL("x", 30);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Unknown variant type 13(TJTransport.recvVariant)."));
  }
  EXPECT_FALSE(client.connected());
}

// A value length this large must be rejected as a bad reply before the client tries to allocate
// it.
TEST_F(ClientServer, HugeValueLengthIsABadReplyNotAnAllocation) {
  QByteArray reply = QByteArray::fromHex("52 01 0000 0000 0000 0001 0001 027FFFFFFF");
  server.addFault({ServerFault::RawReply, 0, 0, reply});
  try {
    client.execSQL("x", 30);
    FAIL();
  } catch (const ETransportError& e) {
    EXPECT_EQ(e.code(), teBadReply);
  }
}

// The 100 ms stall makes sure the progress hook ticks while the outer call waits. Inside tick, a
// nested call on the same client is refused with "Batch already executed.", and the outer select
// still returns 3.
TEST_F(ClientServer, ReenteredOperationIsRefusedWithoutTouchingTheRunningBatch) {
  struct Reenter : TExecutionProgress {
    TJClient* c = nullptr;
    QString error;
    void shown(bool) override {}
    void connecting() override {}
    void executing() override {}
    // error is filled once, so only the first tick tries the nested call. Returning false lets the
    // outer call go on.
    bool tick() override {
      if (error.isEmpty()) {
        try {
          c->execSQL("nested", 30);
          error = QStringLiteral("no error");
        } catch (const Exception& e) {
          error = e.message();
        }
      }
      return false;
    }
    void closed() override {}
  } progress;
  progress.c = &client;
  client.setProgress(&progress);
  client.setShowProgress(true);
  answerSelectWith(WireValue(3));
  client.connect(30);
  server.addFault({ServerFault::StallAfterBytes, 0, 100, {}});
  EXPECT_EQ(client.selectValue("select 3", 30).toInt(), 3);
  EXPECT_EQ(progress.error, QStringLiteral("Batch already executed."));
}

// A tick that returns true cancels the call: it raises EAbort, records teCancelled and drops the
// connection.
TEST_F(ClientServer, CancelFromTheProgressHookAbortsSilently) {
  struct Cancel : TExecutionProgress {
    void shown(bool) override {}
    void connecting() override {}
    void executing() override {}
    bool tick() override { return true; }
    void closed() override {}
  } progress;
  answerSelectWith(WireValue(3));
  client.connect(30);  // before the hook: a greeting late under load must not be cancelled
  client.setProgress(&progress);
  client.setShowProgress(true);
  server.addFault({ServerFault::StallAfterBytes, 0, 200, {}});
  EXPECT_THROW(client.selectValue("select 3", 30), EAbort);
  EXPECT_EQ(client.lastErrorCode(), teCancelled);
  EXPECT_FALSE(client.connected());
}

// Closing right after connect sends request code 0 as a goodbye. After 900 s idle the connection
// counts as stale, so close sends nothing and does not reconnect just to say goodbye. The 50 ms
// sleeps let the server record what arrived.
TEST_F(ClientServer, CloseSaysGoodbyeOnlyOnAFreshConnection) {
  plat::ManualClock manual;
  plat::setClock(&manual);
  client.connect(30);
  client.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, 0);

  client.connect(30);
  manual.advance(900'000);
  client.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connectionCount(), 2);  // and no reconnection for it
}

// Assign from a client with the same settings keeps the open connection. A changed login copies
// the new value and drops the connection.
TEST_F(ClientServer, AssignKeepsTheConnectionWhenNothingChanged) {
  client.connect(30);
  TJClient other;
  configure(other);
  client.Assign(other);
  EXPECT_TRUE(client.connected());
  other.setLogin(QStringLiteral("someone"));
  client.Assign(other);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.login(), QStringLiteral("someone"));
}

// With no handshake on the server and no login on the client, batches go out plain.
// getTableDataVersion sends the table name as its first parameter and returns the first result.
TEST(ClientNoLogin, TalksPlainBatchesWithoutHandshake) {
  ProtocolServerOptions o;
  o.handshake = false;
  ProtocolServer s(o);
  s.setRequestHandler(
      [](const ServerRequest&, ServerReply& rep) { rep.results = {WireValue(11)}; });
  s.start();
  TJClient c;
  c.setShowProgress(false);
  c.setPort(s.port());
  EXPECT_EQ(c.getTableDataVersion("tbVm", 30), 11);
  EXPECT_EQ(s.handshakeCount(), 0);
  EXPECT_EQ(s.requests().at(0).params.at(0), WireValue(QStringLiteral("tbVm")));
}

// ---- table streams ----

TEST_F(ClientServer, TableStreamFillsTypedFieldsAndNamesEmptyColumns) {
  // The column types cover int (4), text (12) with the largest allowed size 8191, a nameless type
  // 3 column read as a float with its precision taken from the size, a timestamp (93), a big
  // integer (-5), bytes (-3) and a boolean (16). The second row is all nulls except the boolean.
  handler = [](const ServerRequest&, ServerReply& rep) {
    rep.tables.push_back(
        table({{QStringLiteral("id"), 4, 0, 0},
               {QStringLiteral("name"), 12, 8191, 0},
               {QString(), 3, 12, 0},
               {QStringLiteral("dt"), 93, 0, 0},
               {QStringLiteral("big"), -5, 0, 0},
               {QStringLiteral("raw"), -3, 4, 0},
               {QStringLiteral("ok"), 16, 0, 0}},
              {{WireValue(1), WireValue(QStringLiteral("Чай")), WireValue(1.5),
                WireValue::dateTime(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9))),
                WireValue::int64(1LL << 40), WireValue(QByteArray("\x01\xFF", 2)), WireValue(true)},
               {WireValue(2), WireValue::null(), WireValue::null(), WireValue::null(),
                WireValue::null(), WireValue::null(), WireValue(false)}}));
  };
  plat::MemTable t;
  int afterOpen = 0;
  t.AfterOpen = [&](plat::MemTable&) { ++afterOpen; };
  client.select(&t, "select *", 30);
  ASSERT_TRUE(t.Active());
  EXPECT_EQ(afterOpen, 1);  // once, after the whole reply
  ASSERT_EQ(t.FieldCount(), 7);
  // A nameless column is named after its 1-based position: the third column becomes fld_3.
  EXPECT_EQ(t.FieldByIndex(2)->FieldName(), QStringLiteral("fld_3"));
  EXPECT_EQ(t.FieldByIndex(2)->DataType(), ftFloat);
  EXPECT_EQ(t.FieldByIndex(2)->Precision(), 12);
  EXPECT_EQ(t.FieldByIndex(1)->Size(), 8191);
  EXPECT_EQ(t.RecordCount(), 2);
  t.First();
  EXPECT_EQ(t.FieldByName("name")->AsString(), QStringLiteral("Чай"));
  EXPECT_EQ(t.FieldByName("dt")->AsDateTime(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
  EXPECT_EQ(t.FieldByName("big")->AsLargeInt(), 1LL << 40);
  EXPECT_EQ(t.FieldByName("raw")->AsBytes(), QByteArray("\x01\xFF", 2));
  EXPECT_TRUE(t.FieldByName("ok")->AsBoolean());
  t.Next();
  EXPECT_TRUE(t.FieldByName("name")->IsNull());
}

// Each case spoils an otherwise valid one-column table: a server error where the columns belong, a
// server error after the row, a field size one over 8191, and an unknown type code. Every case
// must raise and leave the table closed, even though it was open beforehand with another field.
TEST_F(ClientServer, TableStreamFailuresRaiseAndCloseTheTable) {
  struct Case {
    const char* what;
    std::function<void(ServerTable&)> spoil;
    QString message;
  };
  const Case cases[] = {
      {"column count -1",
       [](ServerTable& t) {
         t.failInsteadOfColumns = true;
         t.errorInsteadOfColumns = QStringLiteral("Ошибка SQL: нет таблицы");
       },
       QStringLiteral("Ошибка SQL: нет таблицы")},
      {"marker 2 after a row",
       [](ServerTable& t) {
         t.failAfterRows = true;
         t.errorAfterRows = QStringLiteral("deadlock");
       },
       QStringLiteral("deadlock")},
      {"size 8192", [](ServerTable& t) { t.columns[0].size = 8192; },
       QStringLiteral(
           "Field size (8192) is too big (maximum size is 8191). Cast column to BLOB data type.")},
      {"unknown JDBC code", [](ServerTable& t) { t.columns[0].javaType = 1111; },
       QStringLiteral("Unknown Java SQL Type 1111 (TJTransport.javaTypeToFieldType).")},
  };
  for (const auto& c : cases) {
    // c is captured by reference; the handler is replaced in the next iteration, so it is only
    // used while c is alive.
    handler = [&](const ServerRequest&, ServerReply& rep) {
      ServerTable t = table({{QStringLiteral("id"), 4, 0, 0}}, {{WireValue(1)}});
      c.spoil(t);
      rep.tables.push_back(t);
    };
    plat::MemTable t;
    t.AddField("old", ftInteger);
    t.Open();
    try {
      client.select(&t, "select", 30);
      ADD_FAILURE() << c.what;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
    EXPECT_FALSE(t.Active()) << c.what;
  }
  // Each failure dropped the connection after the abort byte.
  for (int i = 0; i < 1000 && server.abortByteCount() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.abortByteCount(), 4);
}

// A stream with no columns but rows ("04 00", "04 00", "04 01") gives an open
// table of empty rows that the kiosk can use and cache like any other.
TEST_F(ClientServer, TableStreamWithoutColumnsGivesEmptyRows) {
  // No columns and two empty rows must still give an open table. The save and load round trip
  // keeps both rows.
  handler = [](const ServerRequest&, ServerReply& rep) {
    rep.tables.push_back(table({}, {{}, {}}));
  };
  plat::MemTable t;
  client.select(&t, "select", 30);
  ASSERT_TRUE(t.Active());
  EXPECT_EQ(t.FieldCount(), 0);
  EXPECT_EQ(t.RecordCount(), 2);
  plat::MemTable copy;
  copy.LoadFromBytes(t.SaveToBytes());
  EXPECT_EQ(copy.RecordCount(), 2);
}

// Each request's result is its 1-based request number, followed by two tables nobody asked for.
// The client must read and drop them, so the second request still finds its own result, 2.
TEST_F(ClientServer, ExtraTablesAreReadAndDroppedKeepingTheReplyInStep) {
  handler = [](const ServerRequest& r, ServerReply& rep) {
    rep.results = {WireValue(int(r.requestNo))};
    for (int i = 0; i < 2; ++i)
      rep.tables.push_back(
          table({{QStringLiteral("a"), 12, 10, 0}}, {{WireValue(QStringLiteral("x"))}}));
  };
  client.clearBatch();
  client.addRequest(1);
  client.addRequest(1);
  TRequestBatchPtr b = client.execBatch(30);
  ASSERT_EQ(b->count(), 2);
  EXPECT_EQ(b->request(1).resultParam(0).toInt(), 2);
}

// A reload keeps the current record when its id, 42, comes back. When the id is gone, as in round
// 2's ids 1 and 2, it falls back to the first row.
TEST_F(ClientServer, ReloadKeepsTheCurrentId) {
  int round = 0;
  handler = [&](const ServerRequest&, ServerReply& rep) {
    std::vector<TVariantArray> rows;
    for (int id : round == 0 ? std::vector<int>{10, 42, 50} : std::vector<int>{5, 42, 60})
      rows.push_back({id});
    if (round == 2) rows = {{WireValue(1)}, {WireValue(2)}};
    rep.tables.push_back(table({{QStringLiteral("id"), 4, 0, 0}}, rows));
  };
  plat::MemTable t;
  client.select(&t, "s", 30);
  ASSERT_TRUE(t.Locate("id", 42));
  round = 1;
  client.select(&t, "s", 30);
  EXPECT_EQ(t.FieldByName("id")->AsInteger(), 42);
  round = 2;
  client.select(&t, "s", 30);
  EXPECT_EQ(t.FieldByName("id")->AsInteger(), 1);  // gone: the first row
}

// The request carries the SQL at index 0, the parameter count 1, the parameter's type code -5 for
// ftLargeint, and the value 77. The server echoes that value into vm_id. Saving, loading and
// saving again must give the same bytes.
TEST_F(ClientServer, JTableSelectWithParametersSavesAndLoadsBackEqual) {
  handler = [](const ServerRequest& r, ServerReply& rep) {
    ServerTable t = table({{QStringLiteral("id"), 4, 0, 0},
                           {QStringLiteral("name"), 12, 50, 0},
                           {QStringLiteral("price"), 8, 10, 0},
                           {QStringLiteral("barcode"), 12, 20, 0},
                           {QStringLiteral("dt"), 93, 0, 0},
                           {QStringLiteral("qty"), 5, 0, 0},
                           {QStringLiteral("vm_id"), -5, 0, 0}},
                          {});
    for (int i = 1; i <= 3; ++i)
      t.rows.push_back({WireValue(i), WireValue(QStringLiteral("Товар %1").arg(i)),
                        WireValue(i * 10.5), WireValue(QStringLiteral("46000%1").arg(i)),
                        WireValue::dateTime(QDateTime(QDate(2024, 1, i), QTime(10, 0))),
                        WireValue(i), r.params.at(3)});
    rep.tables.push_back(t);
  };
  TJTable tb;
  tb.SetJClient(&client);
  tb.SetSQLText(QStringLiteral("select * from tbDocVmServiceSale where vm_id = ?"));
  tb.addParam(WireValue::int64(77), ftLargeint);
  tb.selectFromDB(30);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].params.at(1).toInt(), 1);
  EXPECT_EQ(reqs[0].params.at(2).toInt(), -5);
  EXPECT_EQ(reqs[0].params.at(3).toInt64(), 77);
  ASSERT_EQ(tb.RecordCount(), 3);
  QByteArray saved = tb.SaveToBytes();
  TJTable back;
  back.LoadFromBytes(saved);
  EXPECT_EQ(back.SaveToBytes(), saved);
  back.Last();
  EXPECT_EQ(back.FieldByName("name")->AsString(), QStringLiteral("Товар 3"));
  EXPECT_EQ(back.FieldByName("vm_id")->AsLargeInt(), 77);
}

// ---- the business API ----

TEST_F(ClientServer, KernelApiSendsItsParametersAndReadsItsResults) {
  // Every request is recorded, and known codes get fixed results: the 1068 reply holds values
  // above 32 bits and a null last field, and the 1101/1102 reply holds all 15 values the loyalty
  // card info reads.
  std::vector<ServerRequest> seen;
  handler = [&](const ServerRequest& r, ServerReply& rep) {
    seen.push_back(r);
    switch (r.code) {
      case 1068:
        rep.results = {WireValue(501),
                       WireValue::int64(3000000001LL),
                       WireValue::int64(4000000002LL),
                       WireValue::dateTime(45000.5),
                       WireValue(12),
                       WireValue(7),
                       WireValue::null()};
        break;
      case 1086:
        rep.results = {WireValue(900)};
        break;
      case 1088:
        rep.results = {WireValue(QStringLiteral("https://qr.nspk.ru/AB12")), WireValue::int64(99)};
        break;
      case 1089:
        rep.results = {WireValue(5)};
        break;
      case 1100:
        rep.results = {WireValue(500.0), WireValue(true), WireValue(380.5)};
        break;
      case 1101:
      case 1102:
        rep.results = {WireValue::int64(11),
                       WireValue::int64(22),
                       "Иван",
                       "Петров",
                       "+79990000000",
                       "2000001",
                       "t",
                       WireValue(100.0),
                       WireValue(50.0),
                       WireValue(5.0),
                       WireValue(3.0),
                       "gold",
                       WireValue(0.0),
                       WireValue(10.0),
                       "silver"};
        break;
      default:
        break;
    }
  };
  TKernelAPI api(&client);
  TCheckInfo check =
      api.sendSaleReportToCashRegister(true, 45000.25, 17, QStringLiteral("VM-1"), 1002, 10.5, 0,
                                       {{258, QStringLiteral("Чай"), 55.5, 2}}, 30);
  EXPECT_EQ(check.id, 501);
  EXPECT_EQ(check.fdNumber, 3000000001u);
  EXPECT_EQ(check.fp, 4000000002u);
  EXPECT_EQ(check.shiftNo, 12);
  EXPECT_EQ(check.checkNumberInShift, 7);
  // The null in the last 1068 result becomes an empty serial number rather than an error.
  EXPECT_EQ(check.fnSerialNumber, QString());
  api.vekta_vm_state(3, QStringLiteral("ZM1"), 180);
  EXPECT_EQ(api.sendDocument(QStringLiteral("tbDocVmService"), QStringLiteral("<d/>"), 180), 900);
  QString qr;
  int64_t session = 0;
  api.sbpGenerateQrCode(3, 120.0, qr, session, 180);
  EXPECT_EQ(qr, QStringLiteral("https://qr.nspk.ru/AB12"));
  EXPECT_EQ(session, 99);
  EXPECT_EQ(api.sbpGetSessionStatus(99, 180), 5);
  api.yandexBadgePayment(3, {{QStringLiteral("Кофе"), 1, 90.0}}, 30);
  TIdentityCardPayment pay = api.identityCardPayment(3, QStringLiteral("0042"), 119.5, 30);
  EXPECT_TRUE(pay.payment_done);
  EXPECT_DOUBLE_EQ(pay.final_balance, 380.5);
  TLoyalityCardInfo card = api.getLoyalityCardInfo(3, QStringLiteral("2000001"), 3);
  EXPECT_TRUE(card.isActive);
  EXPECT_EQ(card.user.operation_id, 22);
  EXPECT_EQ(card.discount.loyalty_level, QStringLiteral("silver"));
  api.loyalityCardOperation(3, QStringLiteral("2000001"), 90.0, {{QStringLiteral("Кофе"), 1, 90.0}},
                            30);
  api.loyalityCardSubmitOperation(3, card, 30);
  api.loyalityCardBonusWriteOff(3, card, 15.0, 30);

  // One request per API call, in call order, so seen[k] is the k-th call above.
  ASSERT_EQ(seen.size(), 11u);
  // 1068: isOnline, day count, sale number, machine text, firm, kopecks, goods.
  const TVariantArray& p = seen[0].params;
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(encodeValue(p[0]), QByteArray::fromHex("0401"));
  EXPECT_EQ(p[1], WireValue(45000.25));
  EXPECT_EQ(encodeValue(p[2]), QByteArray::fromHex("080000000000000011"));
  EXPECT_EQ(p[3].toString(), QStringLiteral("VM-1"));
  // 55.5 per item goes out the same way, as 5550 at p[9].
  EXPECT_EQ(encodeValue(p[5]), QByteArray::fromHex("08000000000000041A"));  // 10.50 as 1050
  EXPECT_EQ(p[7].toInt(), 1);
  EXPECT_EQ(p[8].toBytes(),
            QByteArray::fromHex("02010000") + QByteArray::fromHex("97a0a9"));  // "Чай" in IBM866
  EXPECT_EQ(p[9], WireValue::int64(5550));
  EXPECT_EQ(p[10].toInt(), 2);

  EXPECT_EQ(seen[1].params,
            (TVariantArray{WireValue::shortInt(3), WireValue(QStringLiteral("ZM1"))}));
  EXPECT_EQ(seen[4].params, (TVariantArray{WireValue::int64(99)}));
  EXPECT_EQ(seen[5].params, (TVariantArray{WireValue::shortInt(3), WireValue::shortInt(1),
                                           WireValue(QStringLiteral("Кофе")),
                                           WireValue::shortInt(1), WireValue(90.0)}));
  EXPECT_EQ(seen[6].params, (TVariantArray{WireValue::shortInt(3),
                                           WireValue(QStringLiteral("0042")), WireValue(119.5)}));
  EXPECT_EQ(seen[8].params.size(), 7u);  // machine, barcode, amount, count, one position
  ASSERT_EQ(seen[10].params.size(), 9u);
  // The write-off sends both ids read from the card info reply (11 and 22) and the amount last.
  EXPECT_EQ(seen[10].params[1], WireValue::int64(11));
  EXPECT_EQ(seen[10].params[2], WireValue::int64(22));
  EXPECT_EQ(seen[10].params[8], WireValue(15.0));
}

// The first reply has 14 results, one short of the 15 the card info reads, so reading the 15th
// fails at index 14 and no card is returned. The second shows that a refusal passes the server's
// own text through.
TEST_F(ClientServer, KernelApiShortLoyaltyReplyFailsWithoutARecord) {
  handler = [](const ServerRequest&, ServerReply& rep) {
    for (int i = 0; i < 14; ++i) rep.results.push_back(WireValue::int64(i));
  };
  TKernelAPI api(&client);
  try {
    api.getLoyalityCardInfo(3, QStringLiteral("1"), 3);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(),
              QStringLiteral("Index is out of bounds (14, TRequest.nextResultParam)."));
  }
  handler = [](const ServerRequest&, ServerReply& rep) {
    rep.refuse(QStringLiteral("Карта не найдена"));
  };
  try {
    api.getLoyalityCardInfo(3, QStringLiteral("1"), 3);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Карта не найдена"));
  }
}

// Small numbers go out as shortInt and 300, which does not fit a byte, as smallint. bc_credit
// sends four parameters, with 0.0 third and a 17-character stamp starting with "tst". The true
// flag goes out as shortInt 1, and a null result reads as an empty string.
TEST_F(ClientServer, KernelApiMachineCommandsLayouts) {
  std::vector<ServerRequest> seen;
  handler = [&](const ServerRequest& r, ServerReply& rep) {
    seen.push_back(r);
    if (r.code == 1006 || r.code == 1002) rep.results = {WireValue::null()};
  };
  TKernelAPI api(&client);
  api.vms_audit({1, 2, 300}, 30);
  api.bc_credit(4, 12.5, 30);
  EXPECT_EQ(api.trm_vm_exec_program(4, QStringLiteral("p"), true, 30), QString());
  EXPECT_EQ(seen[0].params, (TVariantArray{WireValue::shortInt(1), WireValue::shortInt(2),
                                           WireValue::smallint(300)}));
  ASSERT_EQ(seen[1].params.size(), 4u);
  EXPECT_EQ(seen[1].params[2], WireValue(0.0));
  QString stamp = seen[1].params[3].toString();
  EXPECT_TRUE(stamp.startsWith(QStringLiteral("tst")));
  EXPECT_EQ(stamp.size(), 17);
  EXPECT_EQ(seen[2].params[2], WireValue::shortInt(1));
}

// ---- the key switch inside the handshake, byte by byte ----

// Reference unscrambler, written out here so the test does not lean on the
// code under test. Returns plain bytes and moves (i, p).
QByteArray unscramble(const QByteArray& wire, const QByteArray& key, int& i, uint8_t& p) {
  // The key index i runs 1 to key.size and wraps back to 1. Each key byte k is 7p + 5·key[i−1] mod
  // 256, where p is the previous wire byte, so every byte's key depends on the bytes before it.
  // For example, from i = 0 and p = 0 with key byte 01, k = 5.
  QByteArray plain = wire;
  for (int j = 0; j < wire.size(); ++j) {
    i = i + 1 > key.size() ? 1 : i + 1;
    uint8_t k = uint8_t(7 * p + 5 * uint8_t(key[i - 1]));
    plain[j] = char(uint8_t(wire[j]) ^ k);
    p = uint8_t(wire[j]);
  }
  return plain;
}

// The fake server sends a plain greeting with a 3-byte key, reads the client's 42 bytes and hangs
// up before any login status, so connect throws. The bytes are then checked by hand: the identity
// goes out plain, the key value is scrambled with the server key, and the login and password are
// scrambled with the server key followed by the client's new bytes.
TEST(HandshakeBytes, KeyBytesUseTheServerKeyThenTheConnectionKeyCarriesTheState) {
  plat::TcpServer listener;
  listener.listen();
  QByteArray fromClient;
  std::thread server([&] {
    auto peer = listener.accept(5000);
    ASSERT_TRUE(peer);
    // Greeting: "DR", id 1, version "1.0.0", key 01 02 03; all plain.
    peer->write(QByteArray::fromHex("01024452 0401 0105312e302e30 020000000301 0203"));
    // Identity "1.4\rv\r" (tag 13, 12 bytes) = 17, key value 11, login "ab" 9, password "" 5.
    while (fromClient.size() < 17 + 11 + 9 + 5) {
      QByteArray part = peer->read(256, 2000);
      if (part.isEmpty()) break;
      fromClient += part;
    }
    peer->close();
  });
  TJClient c;
  c.setShowProgress(false);
  c.setPort(listener.port());
  c.setLogin(QStringLiteral("ab"));
  c.setServerType(QStringLiteral("DR"));
  c.setApplicationID(QStringLiteral("v"));
  c.setClientVersion(QStringLiteral("1.4"));
  EXPECT_THROW(c.connect(5), Exception);  // the server hangs up before the status
  server.join();
  // The 42 bytes are 17 (identity) + 11 (key value) + 9 (login) + 5 (password).
  ASSERT_EQ(fromClient.size(), 42);

  EXPECT_EQ(fromClient.left(17), QByteArray::fromHex("0d0000000c 31002e0034000d0076000d00"));
  const QByteArray serverKey = QByteArray::fromHex("010203");
  int i = 0;
  uint8_t p = 0;
  QByteArray keyValue = unscramble(fromClient.mid(17, 11), serverKey, i, p);
  // With i = 0 and p = 0, the first key byte 01 gives k = 5, so the tag byte 0x02 leaves as 0x02 ^
  // 0x05.
  EXPECT_EQ(uint8_t(fromClient[17]), 0x02 ^ 0x05);  // first byte: tag 2 with key byte 5
  ASSERT_EQ(keyValue.left(5), QByteArray::fromHex("0200000006"));
  // The 11-byte key value is a 5-byte header and 6 key bytes. Those 6 bytes, appended to the
  // server key, form the key the rest of the handshake uses.
  const QByteArray connectionKey = serverKey + keyValue.mid(5);
  // No reset between the two keys: index and last byte carry on.
  QByteArray rest = unscramble(fromClient.mid(28), connectionKey, i, p);
  EXPECT_EQ(rest, QByteArray::fromHex("0d00000004 61006200 0d00000000"));
}

}  // namespace
