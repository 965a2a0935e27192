// The server-filled table: loading through the client from the in-process
// stand-in server, parameters, previous values, bulk updates, saved
// positions, the file round trip, and the binding to a query builder.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <memory>

#include "backoffice/JClient.h"
#include "backoffice/JTable.h"
#include "backoffice/Selection.h"
#include "testbed/ProtocolServer.h"

namespace {

// Runs f and returns the text of the Exception it throws, or "<no error>" when it returns
// normally; exceptions of any other type pass through to the test.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message().toStdString();
  }
  return "<no error>";
}

// The assortment's seven columns.
ServerTable assortment() {
  ServerTable t;
  t.columns = {{"id", 4, 0, 0},
               {"cell", 4, 0, 0},
               {"isSnack", 5, 0, 0},
               {"price", 3, 15, 2},
               {"nomenclature", 12, 100, 0},
               {"", 12, 200, 0},
               {"barcode", 2004, 0, 0}};
  for (int i = 1; i <= 50; ++i) {
    // For row 7 this gives price 73.5 and barcode bytes "4600000000007", which the first test
    // locates and checks.
    t.rows.push_back({WireValue(i), WireValue(100 + i), WireValue::smallint(int16_t(i % 2)),
                      WireValue(i * 10.5), WireValue(QStringLiteral("Товар %1").arg(i)),
                      i % 5 ? WireValue(QStringLiteral("Полное имя %1").arg(i)) : WireValue::null(),
                      WireValue(QByteArray::number(4600000000000LL + i))});
  }
  return t;
}

// Runs an in-process server whose handler answers every request with the current reply table, or
// refuses with refusal when it is not empty; tests change either member before a call because the
// handler reads them when each request arrives.
class JTableServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request is ignored; the answer depends only on the fixture members.
    server.setRequestHandler([this](const ServerRequest& r, ServerReply& rep) {
      if (refusal.isEmpty())
        rep.tables.push_back(reply);
      else
        rep.refuse(refusal);
      (void)r;
    });
    server.start();
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(server.port());
    client.setLogin(QStringLiteral("demo"));
    client.setPassword(QStringLiteral("demo"));
    client.setServerType(QStringLiteral("DR"));
    client.setApplicationID(QStringLiteral("vekta"));
    client.setShowProgress(false);
    // A short poll keeps each round trip quick in tests.
    client.setReadPollMs(10);
    // Every test in this fixture loads tb through this client.
    tb.SetJClient(&client);
  }
  void TearDown() override {
    // The client disconnects before the server stops, so no request is left open against a closed
    // socket.
    client.disconnect();
    server.stop();
  }

  ProtocolServer server;
  TJClient client;
  TJTable tb;
  ServerTable reply = assortment();
  QString refusal;
};

}  // namespace

TEST_F(JTableServer, SelectFromDBSendsStatementAndTypedParametersAndFillsTheTable) {
  // The statement uses bare LF line breaks; the request should carry CR LF after every line,
  // including the last.
  tb.SetSQLText(QStringLiteral("select * from tbDocVmServiceSale\nwhere vm_id = ? and cell > ?"));
  tb.addParam(WireValue::int64(7), ftLargeint);
  tb.addParam(QVariant(QStringLiteral("x")));
  // The argument is a timeout; the load should be one request with code 1.
  tb.selectFromDB(30);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].code, 1);
  // The statement, then the parameter count (2), then a type code and a value for each parameter,
  // in the order they were added.
  const TVariantArray expected = {
      WireValue(
          QStringLiteral("select * from tbDocVmServiceSale\r\nwhere vm_id = ? and cell > ?\r\n")),
      WireValue(2),
      WireValue(-5),
      WireValue(7),
      WireValue(12),
      WireValue(QStringLiteral("x"))};
  ASSERT_EQ(reqs[0].params.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(reqs[0].params[i].toString(), expected[i].toString()) << i;

  EXPECT_TRUE(tb.Active());
  EXPECT_EQ(tb.RecordCount(), 50);
  EXPECT_EQ(tb.FieldCount(), 7);
  // An unnamed column is named after its 1-based position: index 5 becomes "fld_6".
  EXPECT_EQ(tb.FieldByIndex(5)->FieldName(), "fld_6");
  EXPECT_EQ(tb.FieldByName("price")->DataType(), ftFloat);
  EXPECT_EQ(tb.FieldByName("price")->Precision(), 15);
  EXPECT_EQ(tb.FieldByName("barcode")->DataType(), ftBlob);
  ASSERT_TRUE(tb.Locate("barcode", QStringLiteral("4600000000007")));
  EXPECT_EQ(tb.FieldByName("nomenclature")->AsString(), QStringLiteral("Товар 7"));
  EXPECT_DOUBLE_EQ(tb.FieldByName("price")->AsFloat(), 73.5);
  // A successful load stamps the refresh time; a refused load leaves it at zero.
  EXPECT_GT(tb.last_refresh_tm, 40000.0);
}

// Reloading keeps the cursor on the same id when that id comes back, leaves the tracker's switch
// as it was, and marks none of the loaded rows as changed.
TEST_F(JTableServer, ReloadKeepsTheCurrentIdAndNeverTracksLoadedRows) {
  tb.SetSQLText("select 1");
  tb.selectFromDB(30);
  tb.Locate("id", 42);
  tb.setListenerActive(true);
  tb.selectFromDB(30);
  EXPECT_EQ(tb.FieldByName("id")->AsInteger(), 42);
  EXPECT_TRUE(tb.listener().active);
  EXPECT_FALSE(tb.dataChanged());

  // With only ids 1 to 10 left, the cursor cannot return to 42 and falls back to the first row.
  reply.rows.resize(10);  // id 42 is gone: the first row
  tb.setListenerActive(false);
  tb.selectFromDB(30);
  EXPECT_EQ(tb.FieldByName("id")->AsInteger(), 1);
  EXPECT_FALSE(tb.listener().active);
}

// A refusal surfaces the server's text unchanged, and the failed load turns the tracker back on,
// stamps no time and leaves the client without an open batch.
TEST_F(JTableServer, RefusalRaisesTheServersTextAndRestoresTheListener) {
  tb.SetSQLText("select broken");
  refusal = QStringLiteral("Таблица не найдена");
  EXPECT_EQ(messageOf([&] { tb.selectFromDB(30); }), refusal.toStdString());
  EXPECT_TRUE(tb.listener().active);
  EXPECT_EQ(tb.last_refresh_tm, 0.0);
  EXPECT_EQ(client.batch(), nullptr);
}

TEST_F(JTableServer, SqlHistoryRecordsStatementParametersAndTime) {
  // With history switched on, each load appends its statement, its parameters and the time it
  // took.
  client.logSQLRequestsHistory = true;
  tb.SetSQLText("select 1");
  tb.selectFromDB(30);
  tb.addParam(QVariant(5));
  tb.addParam(WireValue::dateTime(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 6))));
  tb.selectFromDB(30);
  const QStringList& h = client.sqlRequestsHistory;
  // The first load, with no parameters, adds five lines; the second, with two parameters, adds
  // eight.
  ASSERT_EQ(h.size(), 5 + 8);
  EXPECT_EQ(h[3], "select 1\r\n");
  EXPECT_TRUE(h[4].startsWith("Execution time: 00:")) << h[4].toStdString();  // no blank line
  EXPECT_EQ(h[9], "");
  EXPECT_EQ(h[10], "Parameter 0: 5");
  // Date-time parameters are written as day.month.year hours:minutes:seconds.milliseconds.
  EXPECT_EQ(h[11], "Parameter 1: 02.01.2024 03:04:05.006");
}

// Saving to a file and loading it into a fresh table keeps every field's name and type and every
// value, row by row.
TEST_F(JTableServer, LoadedTableSavedToAFileLoadsBackEqual) {
  QTemporaryDir dir;
  tb.SetSQLText("select 1");
  tb.selectFromDB(30);
  const QString path = dir.filePath("tbDocVmServiceSale");
  tb.SaveToFile(path);
  TJTable back;
  back.LoadFromFile(path);
  ASSERT_EQ(back.FieldCount(), tb.FieldCount());
  ASSERT_EQ(back.RecordCount(), tb.RecordCount());
  // Both cursors advance together, so corresponding rows are compared.
  for (tb.First(), back.First(); !tb.Eof(); tb.Next(), back.Next())
    for (int i = 0; i < tb.FieldCount(); ++i) {
      EXPECT_EQ(back.FieldByIndex(i)->FieldName(), tb.FieldByIndex(i)->FieldName());
      EXPECT_EQ(back.FieldByIndex(i)->DataType(), tb.FieldByIndex(i)->DataType());
      EXPECT_EQ(back.FieldByIndex(i)->Value(), tb.FieldByIndex(i)->Value());
    }
}

// ---------------------------------------------------------------------------
// without a server

TEST(JTable, OperationsWithoutAClientRaiseAndSendNothing) {
  // A table with no client raises before anything is sent; switching selection on reports through
  // selectFromDB and leaves it off.
  TJTable t;
  EXPECT_EQ(messageOf([&] { t.selectFromDB(30); }),
            "Property JClient is not defined (TJTable.selectFromDB).");
  EXPECT_EQ(messageOf([&] { t.prepare(30); }),
            "Property JClient is not defined (TJTable.prepare).");
  EXPECT_EQ(messageOf([&] { t.SetSelected(true); }),
            "Property JClient is not defined (TJTable.selectFromDB).");
  EXPECT_FALSE(t.selected());
}

TEST(JTable, AddParamConvertsByTypeAndKeepsNull) {
  struct Case {
    WireValue value;
    TFieldType type;
    TFieldType storedType;
    VarType storedKind;
  };
  // A given type converts the value, e.g. the string "12" to an integer; with ftUnknown the type
  // follows the value's kind: string to ftString, double to ftFloat, byte to ftSmallint, while
  // null stays ftUnknown.
  const Case cases[] = {
      {WireValue::int64(5), ftLargeint, ftLargeint, VarType::Integer},
      {WireValue(QStringLiteral("12")), ftInteger, ftInteger, VarType::Integer},
      {WireValue(1), ftFloat, ftFloat, VarType::Double},
      {WireValue(1), ftBoolean, ftBoolean, VarType::Boolean},
      {WireValue(45000.5), ftDateTime, ftDateTime, VarType::Date},
      {WireValue::null(), ftInteger, ftInteger, VarType::Null},
      {WireValue(QStringLiteral("a")), ftUnknown, ftString, VarType::UString},
      {WireValue(2.5), ftUnknown, ftFloat, VarType::Double},
      {WireValue::byte(200), ftUnknown, ftSmallint, VarType::Integer},
      {WireValue::null(), ftUnknown, ftUnknown, VarType::Null},
  };
  TJTable t;
  for (const Case& c : cases) t.addParam(c.value, c.type);
  ASSERT_EQ(t.paramCount(), int(std::size(cases)));
  for (int i = 0; i < t.paramCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.getParam(i).dataType, cases[i].storedType);
    EXPECT_EQ(t.getParam(i).value.type(), cases[i].storedKind);
  }
  // The valid indexes are 0 to paramCount()-1; the count itself is out of bounds.
  EXPECT_EQ(messageOf([&] { t.getParam(t.paramCount()); }),
            "Index is out of bounds (TJTable.getParam).");
  t.clearParams();
  t.addParam(QVariant(1));
  t.addParam(QVariant(QStringLiteral("b")));
  // The parameter text joins the values with a NUL character.
  EXPECT_EQ(t.paramsText(), QString("1") + QChar(0) + "b");
}

namespace {

// Makes an open table of three integer fields and appends one row per pair; field b is never set
// and stays null.
void fill(TJTable& t, std::initializer_list<std::pair<int, int>> rows) {
  t.AddField("id", ftInteger);
  t.AddField("a", ftInteger);
  t.AddField("b", ftInteger);
  t.Open();
  for (auto [id, a] : rows) {
    t.Append();
    t.FieldByName("id")->SetAsInteger(id);
    t.FieldByName("a")->SetAsInteger(a);
    t.Post();
  }
}

}  // namespace

// Within the change handler, prevValue gives the value before the current assignment, so two edits
// report 10 and then 11.
TEST(JTable, PrevValueInsideTheChangeHandlerGivesTheValueBeforeTheChange) {
  TJTable t;
  fill(t, {{1, 10}});
  std::vector<QVariant> seen;
  t.OnFieldChange = [&](plat::Field& f) { seen.push_back(t.prevValue(&f)); };
  t.Edit();
  t.FieldByName("a")->SetAsInteger(11);
  t.FieldByName("a")->SetAsInteger(12);
  t.Post();
  EXPECT_EQ(seen, (std::vector<QVariant>{10, 11}));
  // After Post there is no previous value left to report.
  EXPECT_TRUE(t.prevValue("a").isNull());
  t.Append();
  t.FieldByName("a")->SetAsInteger(1);
  // On an appended row the previous value is an empty QVariant.
  EXPECT_EQ(seen.back(), QVariant());  // a new row had nothing before
  t.Cancel();
}

// Writing every row while the view is sorted by the written field moves rows under the cursor, yet
// each row must be written exactly once.
TEST(JTable, UpdateRecordsWritesEveryRowAndKeepsTheCursor) {
  TJTable t;
  fill(t, {{1, 5}, {2, 6}, {3, 7}});
  t.SetIndexFieldNames("a");  // the written field moves rows in the view
  t.Locate("id", 2);
  // Field names are separated by ';' and paired in order with the list's values; a single field
  // takes a single value.
  t.updateRecords("a;b", QVariantList{1, 2});
  for (t.First(); !t.Eof(); t.Next()) {
    EXPECT_EQ(t.FieldByName("a")->AsInteger(), 1);
    EXPECT_EQ(t.FieldByName("b")->AsInteger(), 2);
  }
  t.Locate("id", 3);
  t.updateRecords("b", 9);
  // The cursor returns to the row it was on before the update.
  EXPECT_EQ(t.FieldByName("id")->AsInteger(), 3);
  EXPECT_EQ(t.FieldByName("b")->AsInteger(), 9);
}

// Saves stack up: each save records the sorting and the current row and clears the sorting, and
// each restore takes back the most recent save.
TEST(JTable, SavedPositionsAndSortingsNest) {
  TJTable t;
  fill(t, {{1, 3}, {2, 1}, {3, 2}});
  // Restoring with nothing saved does nothing and leaves controls enabled.
  t.restorePositionAndSorting();  // nothing saved: nothing happens
  EXPECT_FALSE(t.ControlsDisabled());
  t.SetIndexFieldNames("a");
  t.Locate("id", 3);
  t.savePositionAndSorting();
  EXPECT_EQ(t.IndexFieldNames(), "");
  t.SetIndexFieldNames("id:D");
  t.Last();
  t.savePositionAndSorting();
  t.First();
  t.restorePositionAndSorting();
  EXPECT_EQ(t.IndexFieldNames(), "id:D");
  EXPECT_EQ(t.FieldByName("id")->AsInteger(), 1);
  t.restorePositionAndSorting();
  EXPECT_EQ(t.IndexFieldNames(), "a");
  EXPECT_EQ(t.FieldByName("id")->AsInteger(), 3);
  // Saves and restores balance, so controls end enabled.
  EXPECT_FALSE(t.ControlsDisabled());
}

// A full copy takes the rows together with the data versions and last statement; a copy of the
// current row takes only that row and the refresh time, without the statement.
TEST(JTable, CopiesTakeRowsAndLoadInformation) {
  TJTable src;
  fill(src, {{1, 3}, {2, 1}});
  src.sourceTablesDataVersions = "7\r\n";
  src.last_refresh_tm = 45000.25;
  src.lastRefreshSQL = "select 1\r\n";
  src.Locate("id", 2);

  TJTable full;
  full.loadFromDataSet(src);
  EXPECT_EQ(full.RecordCount(), 2);
  EXPECT_EQ(full.sourceTablesDataVersions, "7\r\n");
  EXPECT_EQ(full.lastRefreshSQL, "select 1\r\n");

  TJTable one;
  one.loadFromDataSetCurrentRecord(src);
  EXPECT_EQ(one.RecordCount(), 1);
  EXPECT_EQ(one.FieldByName("id")->AsInteger(), 2);
  EXPECT_EQ(one.last_refresh_tm, 45000.25);
  EXPECT_EQ(one.lastRefreshSQL, "");
}

// ---------------------------------------------------------------------------
// bound to a query builder: default values of new rows, document
// descriptions, and the pointers that the table, its builder and its
// transport hold of each other when one of them goes away

TEST(TableSelection, NewRowsTakeTheColumnsDefaultValues) {
  // A column's default becomes the value of a new row's field: "date" gives today at midnight,
  // "TIME" the current time, "Now" the current date and time, and other text is converted to the
  // field's type; a column with no default stays null.
  TSelection s;
  s.from = "tbDoc D";
  s.addCol("D.id", "id");
  s.addCol("D.dt", "dt", "", "date");
  s.addCol("D.tm", "tm", "", "TIME");
  s.addCol("D.stamp", "stamp", "", "Now");
  s.addCol("D.state", "state", "", "new");
  s.addCol("D.qty", "qty", "", "3");
  s.addCol("D.note", "note");
  TJTable t;
  t.AddField("id", ftInteger);
  t.AddField("dt", ftDateTime);
  t.AddField("tm", ftTime);
  t.AddField("stamp", ftDateTime);
  t.AddField("state", ftString, 10);
  t.AddField("qty", ftInteger);
  t.AddField("note", ftString, 10);
  t.Open();
  s.SetTable(&t);
  ASSERT_EQ(t.selection(), &s);

  // One second either side allows for the clock's granularity; the date may fall on either side of
  // midnight.
  const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
  t.Append();
  const QDateTime after = QDateTime::currentDateTime().addMSecs(1000);
  const QDateTime dt = t.FieldByName("dt")->AsDateTime();
  EXPECT_EQ(dt.time(), QTime(0, 0));
  EXPECT_TRUE(dt.date() == before.date() || dt.date() == after.date());
  const QTime tm = t.FieldByName("tm")->Value().toTime();
  EXPECT_TRUE(tm.isValid());
  // Allows a minute of drift between Append and the check.
  EXPECT_LE(std::abs(tm.msecsTo(QTime::currentTime())), 60'000);  // however slow the machine
  const QDateTime stamp = t.FieldByName("stamp")->AsDateTime();
  EXPECT_TRUE(stamp >= before && stamp <= after) << stamp.toString().toStdString();
  EXPECT_EQ(t.FieldByName("state")->AsString(), "new");
  EXPECT_EQ(t.FieldByName("qty")->AsInteger(), 3);
  EXPECT_TRUE(t.FieldByName("note")->IsNull());
  // The tracker gives a new row the key -1.
  EXPECT_EQ(t.FieldByName("id")->AsInteger(), -1);  // the tracker's key comes first
  t.Cancel();

  // Loads and key updates switch the tracker off: no defaults then.
  t.setListenerActive(false);
  // With the tracker off, Append applies no defaults, so state stays null.
  t.Append();
  EXPECT_TRUE(t.FieldByName("state")->IsNull());
  t.Cancel();
}

// Journal and document columns add calculated fields whose text combines a row's number, date and
// caption; an empty number gives an empty description.
TEST(TableSelection, JournalAndDocumentColumnsAreDescribed) {
  TSelection s;
  s.from = "tbPay P";
  s.addCol("P.id", "id");
  s.addJournCol("P.journ_id", "", "journ", "journ_id");
  s.addDocCol("P.order_id", "tbOrder", "", "ord", "order_id");
  TJTable t;
  for (int i = 0; i < s.columnCount(); ++i)
    t.AddField(s.getColumn(i)->alias, i == 0 ? ftInteger : ftString, 30);
  for (const TCalcField& c : s.calcs())
    t.AddField(c.fieldName, c.fieldType, c.size, c.precision, plat::fkCalculated);
  t.Open();
  // The tracker is off so Append leaves the typed fields alone.
  t.setListenerActive(false);
  s.SetTable(&t);

  struct Row {
    const char *docNo, *docDt, *caption, *orderNo, *orderDt;
    const char *journ, *ord;
  } rows[] = {
      {"17", "01.02.2026", "Накладная", "5", "03.04.2026", "Накладная №17 от 01.02.2026",
       "№5 от 03.04.2026"},
      {"", "01.02.2026", "Накладная", "", "03.04.2026", "", ""},  // no number: no description
      {"100%", "", "", "7", "", " №100% от ", "№7 от "},
  };
  // The third row shows that empty parts still leave their separators, and a '%' in the number is
  // kept as written.
  for (const Row& r : rows) {
    t.Append();
    t.FieldByName("journ_docNo")->SetAsString(r.docNo);
    t.FieldByName("journ_docDt")->SetAsString(r.docDt);
    t.FieldByName("journ_table_caption")->SetAsString(QString::fromUtf8(r.caption));
    t.FieldByName("ord_docNo")->SetAsString(r.orderNo);
    t.FieldByName("ord_docDt")->SetAsString(r.orderDt);
    t.Post();
    EXPECT_EQ(t.FieldByName("journ")->AsString(), QString::fromUtf8(r.journ)) << r.docNo;
    EXPECT_EQ(t.FieldByName("ord")->AsString(), QString::fromUtf8(r.ord)) << r.orderNo;
  }
  // Without the selection nothing is described.
  s.SetTable(nullptr);
  t.First();
  t.Edit();
  t.FieldByName("ord_docNo")->SetAsString("6");
  EXPECT_EQ(t.FieldByName("ord")->AsString(), "");
  t.Cancel();
}

// Neither the table nor its selection keeps a pointer to the other, or to the
// transport, after that one is destroyed.
TEST(TableSelection, DestroyedTransportOrSelectionIsForgotten) {
  // Destroying the client clears the table's pointer to it, and binding the same client twice
  // registers the table only once.
  auto client = std::make_unique<TJClient>();
  TJTable t;
  t.SetJClient(client.get());
  t.SetJClient(client.get());  // the same again changes nothing
  client.reset();
  EXPECT_EQ(t.JClient(), nullptr);
  EXPECT_EQ(messageOf([&] { t.selectFromDB(30); }),
            "Property JClient is not defined (TJTable.selectFromDB).");

  // A table destroyed first leaves nothing behind in the transport.
  auto other = std::make_unique<TJClient>();
  {
    // A table destroyed first leaves no dangling entry in its client, so destroying that client
    // later touches only live tables.
    TJTable gone;
    gone.SetJClient(other.get());
  }
  t.SetJClient(other.get());
  other.reset();
  EXPECT_EQ(t.JClient(), nullptr);

  auto s = std::make_unique<TSelection>();
  s->SetTable(&t);
  EXPECT_EQ(t.selection(), s.get());
  s.reset();
  EXPECT_EQ(t.selection(), nullptr);
  // Without a selection the key field's SQL name is "id".
  EXPECT_EQ(t.keyFieldSQLName(), "id");

  // A selection moved to another table unbinds the first.
  TSelection moved;
  TJTable second;
  // Binding a selection to a second table unbinds it from the first.
  moved.SetTable(&t);
  moved.SetTable(&second);
  EXPECT_EQ(t.selection(), nullptr);
  EXPECT_EQ(second.selection(), &moved);
  {
    // Destroying the bound table clears the selection's pointer, so its next load reports a
    // missing table.
    TJTable shortLived;
    moved.SetTable(&shortLived);
  }
  EXPECT_EQ(moved.table(), nullptr);
  EXPECT_EQ(messageOf([&] { moved.selectFromDB(30); }),
            "Table is not specified (TSelection.selectFromDB).");
}

// The client is checked before the current row's key is read: a table
// without rows or key field reports what is really missing.
TEST(TableSelection, ServerChangesCheckTheClientFirst) {
  // Both server changes pass through prepare, which checks for a client before reading the current
  // row's key; with a client, the missing TableName is what gets reported.
  TJTable t;
  for (const auto& run : std::vector<std::function<void()>>{[&] { t.setIsDeleted(true, 30); },
                                                            [&] { t.setParent(4, 30); }}) {
    EXPECT_EQ(messageOf(run), "Property JClient is not defined (TJTable.prepare).");
  }
  TJClient client;
  t.SetJClient(&client);
  EXPECT_EQ(messageOf([&] { t.setIsDeleted(false, 30); }),
            "TableName is not defined (TJTable.prepare).");
  EXPECT_EQ(messageOf([&] { t.setParent(4, 30); }), "TableName is not defined (TJTable.prepare).");
}
