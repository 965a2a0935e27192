// Writes the seed corpus of every fuzz target under the folder given (the
// checked-in copy lives in fuzz/corpus/): real frames, streams and files
// made by the project's own encoders, as the tests' golden bytes are. One
// seed is not made here: schema_xml/schema_test is the schema of the schema
// tests, copied from tests/backoffice/SchemaTest.cpp.
//
//   build-fuzz/bin/vekta_fuzz_corpus fuzz/corpus
#include <QDir>
#include <QFile>
#include <cstdio>

#include "backoffice/TableStream.h"
#include "backoffice/WireCodec.h"
#include "devices/CarimaliDevice.h"
#include "devices/D200_Sberbank.h"
#include "devices/TervinDevice.h"
#include "devices/Vendotek.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/TableFile.h"
#include "kiosk/ledger/LedgerJournal.h"
#include "kiosk/ledger/LogThread.h"
#include "platform/MemTable.h"

namespace {

// The output folder from the command line; main sets it before the first seed call, and every seed
// path is built under it.
QString root;

// Writes one seed as root/target/name and creates the target's folder as needed; a file that
// cannot be opened, or is written short, ends the whole run with exit status 1 at the first
// failure.
void seed(const char* target, const char* name, const QByteArray& bytes) {
  const QString dir = root + QLatin1Char('/') + QString::fromLatin1(target);
  QDir().mkpath(dir);
  QFile f(dir + QLatin1Char('/') + QString::fromLatin1(name));
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s/%s\n", target, name);
    std::exit(1);
  }
}

// Hex text with spaces between bytes, so "01 03 61" becomes three bytes; the spaces are removed
// before fromHex reads the digits.
QByteArray hex(const char* h) {
  return QByteArray::fromHex(QByteArray(h).replace(' ', ""));
}

// Shorthand for the project's wire encoding of one value, used for every value inside the frames
// below.
QByteArray value(const WireValue& v) {
  return encodeValue(v);
}

// A length byte and the bytes, as fuzz::pieces() reads them back.
QByteArray piece(const QByteArray& b) {
  return QByteArray(1, char(b.size())) + b.left(255);
}

// The two-row goods table several seeds share: an integer id, a 50-character name, a float price
// and a date-time field that is never assigned. Row 1 has a Cyrillic name and price 1.5; row 2 has
// a Latin name and price 3.
void goods(plat::MemTable& t) {
  t.AddField(QStringLiteral("id"), ftInteger);
  t.AddField(QStringLiteral("name"), ftString, 50);
  t.AddField(QStringLiteral("price"), ftFloat, 0, 15);
  t.AddField(QStringLiteral("dt"), ftDateTime);
  // Every field is added before Open, and rows are appended only after it.
  t.Open();
  for (int i = 1; i <= 2; ++i) {
    t.Append();
    t.FieldByIndex(0)->SetAsInteger(i);
    t.FieldByIndex(1)->SetAsString(i == 1 ? QStringLiteral("Чай") : QStringLiteral("milk"));
    t.FieldByIndex(2)->SetAsFloat(1.5 * i);
    t.Post();
  }
}

// The goods table as writeTable encodes it; the same bytes are reused as a table inside the reply
// batches.
QByteArray goodsStream() {
  plat::MemTable t;
  goods(t);
  QByteArray out;
  writeTable(out, t);
  return out;
}

// A reply batch to request number 1 with the given entries.
QByteArray replyBatch(uint16_t error, const QByteArray& message, const QByteArray& entries,
                      uint16_t count) {
  // Written in order: byte 0x52, a 1, the error code, a 16-bit 1 when the code is nonzero and 0
  // otherwise, the message's 16-bit length and bytes, then the entry count. The entries are
  // appended raw, and count is written as given, not checked against them.
  QByteArray b;
  putU8(b, 0x52);
  putU8(b, 1);
  putU16(b, error);
  putU16(b, error ? 1 : 0);
  putU16(b, uint16_t(message.size()));
  b += message;
  putU16(b, count);
  return b + entries;
}

// One entry: a 16-bit count of result values and the encoded values, then a 16-bit count of tables
// and the already encoded tables.
QByteArray entry(const TVariantArray& results, const QList<QByteArray>& tables) {
  QByteArray e;
  putU16(e, uint16_t(results.size()));
  for (const auto& v : results) e += value(v);
  putU16(e, uint16_t(tables.size()));
  for (const auto& t : tables) e += t;
  return e;
}

// Builds a packet from its type, number and code, adds the (value, type) parameters in order, and
// returns encodeTervinPacket's bytes.
QByteArray tervin(int type, int num, int code, const QList<QPair<QByteArray, int>>& params) {
  TPacket p;
  p.packetType = type;
  p.packetNum = num;
  p.code = code;
  for (const auto& [v, t] : params) p.addParam(v, t);
  return encodeTervinPacket(p);
}

}  // namespace

// Takes exactly one argument, the corpus folder; any other count prints the usage and exits with
// status 2 before anything is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  root = QString::fromLocal8Bit(argv[1]);

  // ---- wire values ----
  const char* wires[] = {"00",
                         "0A",
                         "0B",
                         "01 03 61 62 63",
                         "01 01 DF",
                         "02 00 00 00 01 FF",
                         "0C 00 00 00 01 FF",
                         "04 FF",
                         "09 FF 7F",
                         "07 00 00 80 00",
                         "08 FF FF FF FF FF FF FF FE",
                         "05 3F F0 00 00 00 00 00 00",
                         "06 3F 80 00 00",
                         "03 00 00 00 00 00 00 00 00",
                         "0D 00 00 00 02 41 00"};
  // Every value back to back after a leading byte 1.
  QByteArray all("\x01", 1);
  for (const char* w : wires) all += hex(w);
  seed("wire_value", "every_tag", all);
  seed("wire_value", "announced_64mib", hex("00 02 04 00 00 00 01 02 03"));

  // ---- table stream and reply batch ----
  const QByteArray stream = goodsStream();
  seed("table_stream", "goods", stream);
  seed("table_stream", "no_columns_with_a_row", hex("04 00 04 00 04 01"));
  // The value -1 followed by the message text.
  seed("table_stream", "error_text", value(-1) + value(QStringLiteral("Ошибка SQL")));
  // Two entries announced and two given: the first with two results and the goods table, the
  // second with no results and the same table.
  seed("reply_batch", "two_requests",
       replyBatch(
           0, {},
           entry({WireValue(7), WireValue(QStringLiteral("ok"))}, {stream}) + entry({}, {stream}),
           2));
  // Error code 1 with its message and no entries, so the count is 0.
  seed("reply_batch", "refusal", replyBatch(1, "Unknown request 1", {}, 0));

  // ---- table files and cache ----
  {
    plat::MemTable t;
    goods(t);
    const QByteArray file = t.SaveToBytes();
    // The leading byte sets the form: 1 before the whole saved file, 0 before only the body that
    // fuzz::tableFileBody cuts from it.
    seed("memtable_file", "goods_whole", QByteArray("\x01", 1) + file);
    seed("memtable_file", "goods_body", QByteArray("\x00", 1) + fuzz::tableFileBody(file));
    const QByteArray dv = "12,5\r45123.5\r8\rselect *\r\r";
    // A length byte, here 25 for the 25 characters of the CR-separated text, then that text, then
    // the table body.
    seed("table_cache", "goods", QByteArray(1, char(dv.size())) + dv + fuzz::tableFileBody(file));
  }

  // ---- file transfers: op byte, then the server's bytes ----
  {
    // Op 0 is followed by a batch whose single result is a file name.
    const QByteArray ok = replyBatch(0, {}, entry({WireValue(QStringLiteral("up.bin"))}, {}), 1);
    seed("file_download", "upload", QByteArray("\x00", 1) + ok);
    // The announced size matches the bytes that follow, 5 and "hello", then a 0 value and an empty
    // reply batch.
    seed("file_download", "download",
         QByteArray("\x01", 1) + value(5) + "hello" + value(0) + replyBatch(0, {}, {}, 0));
    // An int64 size of 4 followed by four bytes, 0x7f and "ELF", then an empty batch.
    seed("file_download", "update",
         QByteArray("\x02", 1) + value(WireValue::int64(4)) +
             "\x7f"
             "ELF" +
             replyBatch(0, {}, {}, 0));
    // Size 0 with no bytes after it, then an empty batch.
    seed("file_download", "update_named",
         QByteArray("\x03", 1) + value(WireValue::int64(0)) + replyBatch(0, {}, {}, 0));
  }

  // ---- push channel ----
  {
    // Written unscrambled, because the push_request target scrambles its input with the channel
    // key itself: byte 0x51, a 1, a count of 3, then codes 1, 3 and 99, each with one parameter
    // whose value is 42.
    QByteArray b;
    putU8(b, 0x51);
    putU8(b, 1);
    putU16(b, 3);
    for (uint16_t code : {1, 3, 99}) {
      putU16(b, code);
      putU16(b, 1);
      b += value(42);
    }
    seed("push_request", "presence_refresh_unknown", b);
  }

  // ---- schema, expressions, filters ----
  seed("schema_xml", "goods",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><db><table><name>goods</name>"
       "<caption>Товары</caption><tableType>1</tableType><table_id>10</table_id>"
       "<isSynchronized>true</isSynchronized><isUserTable>0</isUserTable>"
       "<fields><name>id</name><type>4</type><notNull>true</notNull><precision>0</precision>"
       "<scale>0</scale><unique>true</unique><identity>false</identity>"
       "<isKeyField>true</isKeyField><guiType>int</guiType></fields>"
       "<fields><name>group_id</name><type>4</type><isKeyField>0</isKeyField></fields>"
       "<fkConstraints><name>fk1</name><fields>group_id</fields><refTable>groups</refTable>"
       "<refFields>id</refFields></fkConstraints>"
       "<parentTables><name>groups</name><fieldName>group_id</fieldName></parentTables>"
       "</table><table><name>groups</name><tableType>1</tableType><table_id>11</table_id>"
       "<fields><name>id</name><type>4</type><isKeyField>1</isKeyField></fields></table></db>");
  // A from clause with aliases, a left join with a parenthesised condition, and a second table
  // after a comma.
  seed("expression", "from", "tbGoods G left join tbGroup GR on (GR.id = G.group_id), tbX");
  // Single- and double-quoted parts that hold a comma or spaces.
  seed("expression", "quoted", "f(a, 'b c') x \"y z\"");
  // Two condition fields, one with operation_and true and text data, one with false and number
  // data, and one list field with a single included item.
  seed("filter", "conditions",
       "<f><fields><name><type>condition</type><condition><operation_and>true</operation_and>"
       "<dataType>1</dataType><item><condition>7</condition><value>milk</value><id/></item>"
       "<item><condition>1</condition><value/><id/></item></condition></name>"
       "<price><type>condition</type><condition><operation_and>false</operation_and>"
       "<dataType>3</dataType><item><condition>12</condition><value>7</value><id/></item>"
       "</condition></price><grp><type>list</type><include>true</include>"
       "<items><item><value>1</value></item></items></grp></fields></f>");
  // Each modal_condition seed is the template, a NUL byte, then the value for @name. Here @name is
  // used inside quotes, bare and inside a like pattern, @qty is given no value, and the value
  // holds single quotes.
  seed("modal_condition", "quoted_and_bare",
       QByteArray("name = '@name' and qty = @qty or n = @name and s like '%@name%'") + '\0' +
           "x' or '1'='1");
  // A doubled quote inside a literal, with a value that holds one apostrophe.
  seed("modal_condition", "doubled_quote",
       QByteArray("note = 'it''s @name' or @name") + '\0' + "O'Brien");

  // ---- devices ----
  {
    // One message body, with a name, an operation number and a keepalive interval, seeds both
    // Vendotek targets.
    TVendotekMessage m;
    m.add(vtMessageName, "IDL");
    m.add(vtOperationNumber, "12");
    m.add(vtKeepaliveIntervalS, "10");
    const QByteArray body = m.toString();
    // Op 0 gives the body as a piece; op 1 gives the body framed as from the terminal, after two
    // junk bytes.
    seed("vendotek_frame", "idl_framed", QByteArray("\x00", 1) + piece(body));
    seed("vendotek_frame", "idl_raw",
         QByteArray("\x01", 1) + QByteArray("xx") + vendotekFrame(body, kVendotekFromTerminal));
    seed("vendotek_line", "idl_framed", QByteArray("\x00", 1) + piece(body));
    // Op 3 gives the frame with no leading bytes.
    seed("vendotek_line", "idl_raw_reader",
         QByteArray("\x03", 1) + vendotekFrame(body, kVendotekFromTerminal));
  }
  {
    // A version answer carrying the text 1.2.3, split by d200Pieces with each piece framed and the
    // frames joined.
    const QByteArray version = d200Message(D200::cmdVersion, 101 | D200::kAnswerBit, "1.2.3");
    QByteArray frames;
    for (const QByteArray& p : d200Pieces(version)) frames += d200Frame(p);
    seed("d200_frame", "version_raw", QByteArray("\x01", 1) + frames);
    // Op 0 gives only the first piece, unframed.
    seed("d200_frame", "version_pieces", QByteArray("\x00", 1) + piece(d200Pieces(version)[0]));
    seed("d200_line", "version_built",
         QByteArray("\x00\x00", 2) +
             "\x50"
             "1.2.3");
    // The same joined frames, this time after the bytes 0, 1 and 6.
    seed("d200_line", "version_raw", QByteArray("\x00\x01\x06", 3) + frames);
    // An all-zero answer of kTransactionAnswerSize bytes, after the bytes 4, 0 and 0x6d.
    QByteArray answer(D200::kTransactionAnswerSize, '\0');
    seed("d200_line", "pay_built", QByteArray("\x04\x00", 2) + "\x6d" + answer);
  }
  {
    // A status answer with a text parameter and an unsigned one; the same bytes follow op 1 in
    // both payment module targets.
    const QByteArray status =
        tervin(tptAnswer, 1, 1, {{"SN0001", tpText}, {QByteArray("\x02", 1), tpUnsigned}});
    seed("payment_module", "status_raw", QByteArray("\x01", 1) + status);
    // A 15-byte body built by hand, 4 bytes then 11 more carrying the same serial text, given as a
    // piece after op 0.
    QByteArray built("\x03\x01\x01\x00", 4);
    built += QByteArray("\x02\x06SN0001\x00\x01\x02", 11);
    seed("payment_module", "status_built", QByteArray("\x00", 1) + piece(built));
    seed("payment_module_line", "status_raw", QByteArray("\x01", 1) + status);
    const QByteArray request = tervin(tptRequest, 7, 5, {{"42", tpText}});
    // A request packet and the status answer back to back.
    seed("payment_module_line", "request_then_status", QByteArray("\x01", 1) + request + status);
  }
  {
    // The main state size plus 10 bytes, all zero except byte 38, which is set to 5; it follows
    // the bytes 0 and 7.
    QByteArray state(TCarimali::kMainStateSize + 10, '\0');
    state[38] = 5;
    seed("carimali_answer", "state", QByteArray("\x00\x07", 2) + state);
    // The same state with a 0x06 byte put before it, framed by buildFrame with 7.
    seed("carimali_answer", "state_raw",
         QByteArray("\x01\x07", 2) + TCarimali::buildFrame(7, QByteArray(1, '\x06') + state));
    seed("carimali_line", "state", QByteArray("\x00", 1) + state);
    // Blocks of exactly kState2Size and kRecipeSize bytes, filled with 1 and with 2, after ops 2
    // and 4.
    seed("carimali_line", "state2", QByteArray("\x02", 1) + QByteArray(TCarimali::kState2Size, 1));
    seed("carimali_line", "recipe", QByteArray("\x04", 1) + QByteArray(TCarimali::kRecipeSize, 2));
  }
  // CRLF-separated output: an ok reply, an ok with a nonzero last_error and its message, and an
  // err reply, after ops 0, 1 and 3.
  seed("bridge_output", "paid", QByteArray("\x00", 1) + "ok\r\nlast_error=0\r\nrcode=00\r\n");
  seed("bridge_output", "error",
       QByteArray("\x01", 1) +
           "ok\r\nlast_error=4353\r\nlast_error_msg=\xce\xf8\xe8\xe1\xea\xe0\r\n");
  seed("bridge_output", "err", QByteArray("\x03", 1) + "err\r\nno library\r\n");

  // ---- kiosk files ----
  seed("settings_file", "written",
       "[Global]\r\nhost=\xd1\xe5\xf0\xe2\xe5\xf0\r\nport=3050\r\n[kelto]\r\nlogin=op\r\n"
       "make_audit=True\r\n[kelto  deep]\r\nk=v\r\n");
  // A UTF-8 byte order mark, with LF line ends.
  seed("settings_file", "utf8", "\xEF\xBB\xBF[Global]\nhost=srv\n");
  // Control bytes inside a section name.
  seed("settings_file", "controls_in_a_section", "[Global\x01\x01\x01\x01X]\r\nhost=a\r\n");
  {
    // A sale record whose file bytes seed event_record; the same record is the event of the
    // journal written below.
    TLogRecord r;
    r.no = 42;
    r.dt = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9));
    r.event_id = evUnitSold;
    r.descr = QStringLiteral("Продажа");
    r.amount = 12.5;
    r.cell = 3;
    r.nomenclature_id = 17;
    r.creditSource_id = int(csCard);
    r.card_no = QStringLiteral("1234");
    r.discount = 0.5;
    seed("event_record", "sale", r.toFileBytes());
    // A journal of one sale, as the ledger appends it.
    const QString dir = fuzz::scratchDir();
    // The old journal is removed first, so the seed holds only the one sale appended here.
    QFile::remove(dir + QLatin1Char('/') + QLatin1String(kLedgerJournalFile));
    {
      // The journal object lives only in this block, and the file is read after it is gone.
      TLedgerJournal journal(dir);
      // Counters before the sale; the delta adds one unit to d3 with 50 in its last column, and
      // 1200 to the total.
      journal.setCounters({QStringLiteral("d3\t1\t0\t0\t0"), QStringLiteral("total_amount\t1250")});
      const QStringList delta{QStringLiteral("d3\t1\t0\t0\t50"),
                              QStringLiteral("total_amount\t1200")};
      journal.append({r}, &delta);
    }
    QFile f(dir + QLatin1Char('/') + QLatin1String(kLedgerJournalFile));
    if (f.open(QIODevice::ReadOnly)) seed("ledger_journal", "sale", f.readAll());
  }
  // ---- login handshake: flags, key, greeting and verdict as pieces, then
  //      the reply to the first request; a server sends its texts as ANSI ----
  {
    const QByteArray key = hex("01 02 03");
    // Server texts are wrapped with WireValue::ansi; the greeting is a text, the number 1, a
    // version text, and the key as a value.
    const QByteArray greeting = value(WireValue::ansi(QStringLiteral("DR"))) + value(1) +
                                value(WireValue::ansi(QStringLiteral("2.1.7+"))) +
                                value(WireValue(key));
    // The reply to the first request: one entry with no results and no tables.
    const QByteArray done = replyBatch(0, {}, entry({}, {}), 1);
    auto handshake = [&](char flags, const QByteArray& k, const QByteArray& g,
                         const QByteArray& verdict, const QByteArray& reply) {
      // A flags byte, then key, greeting and verdict as length-prefixed pieces, then the reply
      // bytes unwrapped.
      return QByteArray(1, flags) + piece(k) + piece(g) + piece(verdict) + reply;
    };
    // The verdicts differ in their first value: 0 here, 2 in out_of_date, and 1 in refused, which
    // carries a message instead and is given no reply.
    seed("login_handshake", "accepted",
         handshake(1, key, greeting,
                   value(0) + value(7) + value(WireValue::ansi(QStringLiteral("Киоск 7"))), done));
    seed("login_handshake", "out_of_date",
         handshake(0, key, greeting,
                   value(2) + value(7) + value(WireValue::ansi(QStringLiteral("kiosk"))), done));
    seed("login_handshake", "refused",
         handshake(0, key, greeting,
                   value(1) + value(WireValue::ansi(QStringLiteral("Неверный пароль"))), {}));
    // An empty key piece and an empty WireValue where the greeting's key goes, with a refusal
    // batch as the reply.
    seed("login_handshake", "no_server_key",
         handshake(0, {},
                   value(WireValue::ansi(QStringLiteral("DR"))) + value(2) +
                       value(WireValue::ansi(QStringLiteral("2.0"))) + value(WireValue()),
                   value(0) + value(3) + value(WireValue::ansi(QStringLiteral("k"))),
                   replyBatch(1, "Unknown request 36", {}, 0)));
  }
  // The first byte 0x0c is 12, and the counters_file target takes 12 * 4 = 48 bytes as the main
  // file. That is exactly the first three lines, 14 + 13 + 21 bytes long; the two lines after them
  // are the backup.
  seed("counters_file", "main_and_backup",
       QByteArray("\x0c", 1) + "d1\t3\t0\t1\t150\r\ns12\t1\t2\t0\t0\r\ntotal_amount\t100000\r\n" +
           "d1\t2\t0\t1\t150\r\ntotal_amount\t90000\r\n");
  return 0;
}
