/*
 * Implements the Vendotek terminal protocol and its driver. Messages are lists of TLV entries:
 * toString turns one into a body, parse turns a body back into one, and vendotekFrame and
 * readVendotekFrame wrap and unwrap a body with a length, a direction marker and a CRC. TVendotek
 * keeps all link state behind the recursive lock cs, which the public calls, the helpers and the
 * background thread all take, so recvMessage can call sendMessage and open while it already holds
 * the lock. Each tick the thread waits for input and reads one message, and recvMessage dispatches
 * it: a matching VRP starts the FIN exchange of finishPayment, CON, DAT and DSC drive the bank
 * socket, and numeric tags refresh the counters. Serial failures go through linkLost, and the next
 * good frame goes through heard.
 */
#include "devices/Vendotek.h"

#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <limits>

#include "devices/CRC16.h"
#include "platform/Clock.h"

namespace {

// Once the 0x1F start byte has arrived, readVendotekFrame waits this long for each later part: the
// header, the body and the CRC.
constexpr int kPartTimeoutMs = 8000;
// Each wait for a reply in idleHandshake and finishPayment; a silent terminal ends them with
// whatever the receive raises.
constexpr int kAnswerTimeoutMs = 1000;
constexpr int kDrainTimeoutMs = 10;
// Kept short because the thread has already waited in waitForInput, so this read only picks up
// what is there.
constexpr int kLoopRecvTimeoutMs = 10;
// Both the waitForInput time-out and the nap taken while the port is closed and a payment is
// running, so a tick takes at least about this long when nothing arrives.
constexpr int kLoopSleepMs = 100;
constexpr int kBankConnectTimeoutMs = 25000;
// A bank host that stops reading must not hold the driver's lock, and with it
// every payment and the close, for longer than this.
constexpr int kBankWriteTimeoutMs = 30000;
// Quiet gap that ends one batch of bank bytes.
constexpr int kBankGapMs = 10;
// The most bank bytes one "DAT" frame carries: the body holds the name, the
// byte counter, the destination and the block's own tag and length besides.
constexpr qsizetype kMaxBankChunk = kVendotekMaxBody - 64;

// getTagDescr indexes this by tag - 1, so the entries must stay in the order of the VendotekTag
// values 1 to 29.
const char* const kTagNames[] = {"MessageName",
                                 "PinCode",
                                 "OperationNumber",
                                 "AmountMinorCurrency",
                                 "KeepaliveIntervalS",
                                 "OperationTimeoutS",
                                 "EventName",
                                 "EventNumber",
                                 "ProductId",
                                 "QRCode",
                                 "TcpIpDestination",
                                 "OutgoingByteCounter",
                                 "SimpleDataBlock",
                                 "ConfirmableDataBlock",
                                 "ProductName",
                                 "PosManagementData",
                                 "LocalTime",
                                 "SystemInformation",
                                 "BankingReceipt",
                                 "DisplayTimeMs",
                                 "ImageName",
                                 "ImageFlags",
                                 "DisplayText",
                                 "CoordinatesAndColor",
                                 "HostId",
                                 "LoyaltyCode",
                                 "CardUID",
                                 "StageID",
                                 "HMAC"};

// Compared with the vtMessageName value of each message, both to dispatch incoming messages and to
// name outgoing ones.
const QByteArray kIDL = "IDL";
const QByteArray kDIS = "DIS";
const QByteArray kVRP = "VRP";
const QByteArray kFIN = "FIN";
const QByteArray kCON = "CON";
const QByteArray kDAT = "DAT";
const QByteArray kDSC = "DSC";
// A one-byte destination, sent in the DAT confirmation, the DSC answer and bank data sent to the
// terminal.
const QByteArray kZeroDestination(1, '\0');

// Parses a tag's decimal text and raises EConvertError when it does not parse or does not fit T.
// Empty text fails too. For example, "3000000000" raises for int32_t but passes for int64_t.
template <typename T>
T toNumber(const QByteArray& text) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  if (!ok || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    throw EConvertError(
        QStringLiteral("'%1' is not a valid integer value").arg(QString::fromLatin1(text)));
  }
  return T(v);
}

}  // namespace

// ---- messages ----

QByteArray TVendotekMessage::getValue(uint8_t tag) const {
  // Only the first entry counts when a tag is repeated; an absent tag and an empty value look the
  // same.
  for (const auto& t : tags) {
    if (t.tag == tag) return t.value;
  }
  return {};
}

// For example, 100 gives 0x64, 200 gives 0x81 0xC8, and 300 gives 0x82 0x01 0x2C. Zero raises, so
// a message with an empty value cannot be serialised.
QByteArray encodeTlvLength(qsizetype n) {
  if (n <= 0) throw Exception(QStringLiteral("Length is too small."));
  if (n <= 0x7F) return QByteArray(1, char(n));
  if (n <= 0xFF) return QByteArray("\x81", 1) + char(n);
  if (n <= 0xFFFF) return QByteArray("\x82", 1) + char(n >> 8) + char(n & 0xFF);
  throw Exception(QStringLiteral("Length is too big"));
}

// False is kept for a length cut off by the end of the body. A first byte of 0x80, or 0x83 and
// above, raises "Length is too big" even when it is the whole problem.
bool readTlvLength(const QByteArray& body, qsizetype& pos, qsizetype& len) {
  if (pos >= body.size()) return false;
  const uint8_t first = uint8_t(body[pos]);
  if (first == 0) throw Exception(QStringLiteral("Zero length"));
  if (first <= 0x7F) {
    len = first;
    pos += 1;
    return true;
  }
  if (first == 0x81) {
    if (pos + 2 > body.size()) return false;
    len = uint8_t(body[pos + 1]);
    pos += 2;
    return true;
  }
  if (first == 0x82) {
    if (pos + 3 > body.size()) return false;
    len = (qsizetype(uint8_t(body[pos + 1])) << 8) | uint8_t(body[pos + 2]);
    pos += 3;
    return true;
  }
  throw Exception(QStringLiteral("Length is too big"));
}

QByteArray TVendotekMessage::toString() const {
  QByteArray out;
  for (const auto& t : tags) {
    out += char(t.tag);
    out += encodeTlvLength(t.value.size());
    out += t.value;
  }
  return out;
}

void TVendotekMessage::parse(const QByteArray& msg) {
  clear();
  qsizetype pos = 0;
  // At least a tag and one length byte must remain; a single trailing byte is silently ignored.
  while (msg.size() - pos >= 2) {
    const uint8_t tag = uint8_t(msg[pos++]);
    qsizetype len = 0;
    if (!readTlvLength(msg, pos, len)) break;
    // A declared length that runs past the end keeps only the bytes present, and pos then reaches
    // the end, ending the loop.
    const qsizetype take = std::min(len, msg.size() - pos);
    add(tag, msg.mid(pos, take));
    pos += take;
  }
}

QString TVendotekMessage::getTagDescr(int tag) {
  if (tag >= 1 && tag <= int(std::size(kTagNames))) return QString::fromLatin1(kTagNames[tag - 1]);
  return QStringLiteral("Unknown tag %1").arg(tag);
}

QString TVendotekMessage::getDescription() const {
  QString out;
  for (const auto& t : tags) {
    QString printable;
    printable.reserve(t.value.size());
    for (char c : t.value) {
      // Only ASCII digits and letters are shown as themselves; spaces, punctuation and non-ASCII
      // bytes become '.'.
      const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      printable += plain ? QChar::fromLatin1(c) : QLatin1Char('.');
    }
    out += getTagDescr(t.tag) + QStringLiteral(": ") + printable + QStringLiteral("\r\n");
  }
  return out;
}

// ---- frames ----

QByteArray vendotekFrame(const QByteArray& body, const QByteArray& marker) {
  // The length field counts the body plus the two marker bytes and is 16 bits, so the body may be
  // at most 0xFFFF - 2 bytes.
  if (body.size() > kVendotekMaxBody) {
    throw Exception(QStringLiteral("Message is too long for a frame."));
  }
  // For example, a 10-byte body gives len 12 and a 17-byte frame: start byte, two length bytes,
  // marker, body and CRC.
  const qsizetype len = body.size() + 2;
  QByteArray frame;
  frame.reserve(body.size() + 7);
  frame += char(0x1F);
  frame += char(len >> 8);
  frame += char(len & 0xFF);
  frame += marker;
  frame += body;
  // The CRC covers the start byte, the length, the marker and the body, and is appended high byte
  // first.
  const uint16_t crc = crc16Ccitt(frame);
  frame += char(crc >> 8);
  frame += char(crc & 0xFF);
  return frame;
}

namespace {

bool frameIsValid(const QByteArray& header, const QByteArray& body, const QByteArray& crc,
                  const QByteArray& marker) {
  // header holds the two length bytes and then the marker, so its bytes 2 and 3 are the marker.
  // The 0x1F is put back in front because the CRC was computed over it.
  if (header.mid(2, 2) != marker) return false;
  const uint16_t want = crc16Ccitt(QByteArray(1, char(0x1F)) + header + body);
  return uint8_t(crc[0]) == (want >> 8) && uint8_t(crc[1]) == (want & 0xFF);
}

}  // namespace

// The loop restarts after each dropped frame, so one call may skip several bad frames before it
// returns one. The consumed bytes are removed from buf whether the frame is kept or not.
bool takeVendotekFrame(QByteArray& buf, const QByteArray& marker, QByteArray* body) {
  for (;;) {
    const qsizetype start = buf.indexOf(char(0x1F));
    if (start < 0) {
      buf.clear();
      return false;
    }
    buf.remove(0, start);
    // Five bytes are needed before the length can be trusted: the start byte, two length bytes and
    // two marker bytes.
    if (buf.size() < 5) return false;
    const qsizetype len = (qsizetype(uint8_t(buf[1])) << 8) | uint8_t(buf[2]);
    if (len <= 2) {  // a header with nothing after it: drop it and look again
      buf.remove(0, 5);
      continue;
    }
    // One start byte, two length bytes, len bytes of marker and body, and two CRC bytes.
    const qsizetype total = 3 + len + 2;
    if (buf.size() < total) return false;
    const QByteArray header = buf.mid(1, 4);
    const QByteArray b = buf.mid(5, len - 2);
    const QByteArray crc = buf.mid(3 + len, 2);
    buf.remove(0, total);
    // A len of 3 is a one-byte body, which is dropped like a bad CRC.
    if (len <= 3 || !frameIsValid(header, b, crc, marker)) continue;
    if (body) *body = b;
    return true;
  }
}

// Unlike takeVendotekFrame, this blocks until a valid frame arrives. Any exception from recvByte
// or recvBuffer ends it, and that is the only way out besides a good frame.
QByteArray readVendotekFrame(TComDevice& dev, int timeoutMs, const QByteArray& marker,
                             const std::function<void()>& onByte) {
  for (;;) {
    for (;;) {
      const uint8_t b = dev.recvByte(timeoutMs);
      if (onByte) onByte();
      if (b == 0x1F) break;
    }
    const QByteArray header = dev.recvBuffer(kPartTimeoutMs, 4);
    if (onByte) onByte();
    const qsizetype len = (qsizetype(uint8_t(header[0])) << 8) | uint8_t(header[1]);
    QByteArray body, crc;
    // With len 2 or less no body or CRC is read, so the frame fails the check below and scanning
    // resumes at the next 0x1F.
    if (len > 2) {
      body = dev.recvBuffer(kPartTimeoutMs, int(len - 2));
      crc = dev.recvBuffer(kPartTimeoutMs, 2);
      if (onByte) onByte();
    }
    if (len <= 3 || !frameIsValid(header, body, crc, marker)) continue;
    return body;
  }
}

// For example, an offset of 10800 s gives a bias of -180, so the zone is "+0300"; an offset of
// -18000 s gives a bias of 300 and "-0500". Daylight saving is left out because the caller passes
// the standard offset.
QByteArray vendotekLocalTime(const QDateTime& local, int standardOffsetSecs) {
  // The terminal wants the bias the original platform reports: UTC minus
  // local time, in minutes, "+" when it is zero or negative.
  const int bias = -standardOffsetSecs / 60;
  const int a = std::abs(bias);
  const QString zone = QStringLiteral("%1%2%3")
                           .arg(bias <= 0 ? QLatin1Char('+') : QLatin1Char('-'))
                           .arg(a / 60, 2, 10, QLatin1Char('0'))
                           .arg(a % 60, 2, 10, QLatin1Char('0'));
  return (local.toString(QStringLiteral("yyyyMMdd'T'HHmmss")) + zone).toLatin1();
}

// nearbyint rounds with the current floating-point mode, which by default is to nearest even:
// 0.125 gives 12.5 and then "12". NaN, infinities, negative values and more than 1e15 kopecks
// raise.
QByteArray vendotekKopecks(double amount) {
  const double k = std::nearbyint(amount * 100);
  if (!std::isfinite(k) || k < 0 || k > 1e15) {
    throw Exception(QStringLiteral("Неверная сумма платежа."));
  }
  return QByteArray::number(qint64(k));
}

// ---- driver ----

TVendotek::TVendotek(std::function<void(const QString&)> log, EventFn events,
                     std::function<void(const QString&)> recovered)
    : log_(std::move(log), std::move(recovered)),
      events_(std::move(events)),
      thread_([this](std::stop_token st) { execute(st); }) {}

// The stop is requested and the blocking waits are broken before the join, so the thread cannot
// sit in a serial read, a bank connect or a sleep. The lock is taken only after the join, when no
// other holder of cs remains.
TVendotek::~TVendotek() {
  thread_.request_stop();
  // Breaks a receive loop of the thread at its next deadline check, and a
  // wait on the bank host at once.
  comDevice.terminated = true;
  tcpSocket.interrupt();
  sleepCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(cs);
  tcpSocket.close();
  comDevice.closeSocket();
  fIsOpen = false;
}

int64_t TVendotek::now() const {
  return plat::clock().nowMs();
}

// Like the other getters below, this waits for cs, so it can stall while the thread is inside a
// bank connect or write.
int32_t TVendotek::operationNumber() const {
  std::lock_guard lock(cs);
  return operationNumber_;
}
int32_t TVendotek::keepaliveInterval() const {
  std::lock_guard lock(cs);
  return keepaliveInterval_;
}
int32_t TVendotek::operationTimeout() const {
  std::lock_guard lock(cs);
  return operationTimeout_;
}
int64_t TVendotek::outgoingByteCounter() const {
  std::lock_guard lock(cs);
  return outgoingByteCounter_;
}

// close() runs first so that a port already open is released before it is connected again. A port
// number of zero or less raises before any connect.
void TVendotek::open() {
  close();
  std::lock_guard lock(cs);
  if (fComPort <= 0) throw Exception(QStringLiteral("Не указан номер COM-порта."));
  comDevice.connect(QStringLiteral("COM%1").arg(fComPort.load()), 115200, 8, 0, 0, false, false);
  fIsOpen = true;
  heardSinceOpen_ = false;
  last_recv_dt = 0;
  last_send_dt = 0;
  payment_in_progress = false;
  payment_done = false;
  { std::lock_guard lk(sleepMutex_); }
  sleepCv_.notify_all();
}

void TVendotek::close() {
  std::lock_guard lock(cs);
  comDevice.closeSocket();
  fIsOpen = false;
}

void TVendotek::setComPort(int port) {
  std::lock_guard lock(cs);
  comDevice.closeSocket();
  // Otherwise the next message would be written to the closed handle
  // instead of opening the new port.
  fIsOpen = false;
  fComPort = port;
}

// Opens the port on first use. A port error is reported through linkLost, which closes the port,
// and then raised again. last_send_dt changes only after a successful write.
void TVendotek::sendMessage(const TVendotekMessage& msg) {
  std::lock_guard lock(cs);
  if (!fIsOpen) open();
  try {
    comDevice.sendBuffer(vendotekFrame(msg.toString(), kVendotekToTerminal));
  } catch (const EComPortError& e) {
    linkLost(e.message());
    throw;
  }
  last_send_dt = now();
}

TVendotekMessage TVendotek::recvMessage(int timeout) {
  std::lock_guard lock(cs);
  QByteArray body;
  try {
    // The callback stamps last_recv_dt as bytes arrive, so partial traffic also counts as activity
    // for the keepalive check in execute.
    body = readVendotekFrame(comDevice, timeout, kVendotekFromTerminal,
                             [this] { last_recv_dt = now(); });
  } catch (const EComPortError& e) {
    linkLost(e.message());
    throw;
  }
  heard();
  TVendotekMessage msg;
  msg.parse(body);
  const QByteArray name = msg.getValue(vtMessageName);

  // The operation number is compared before the tag loop below overwrites operationNumber_ from
  // this message. finishing_ stops a VRP that arrives inside finishPayment's own receive loop from
  // starting a nested FIN exchange.
  if (name == kVRP && !finishing_ &&
      msg.getValue(vtOperationNumber) == QByteArray::number(operationNumber_)) {
    // Only a payment still waiting is confirmed: an approval that comes after
    // the payment ended must not be finished, or the terminal would charge a
    // card the kiosk has already given up on.
    if (payment_in_progress &&
        msg.getValue(vtAmountMinorCurrency) == vendotekKopecks(payment_amount)) {
      // One retry, then any failure is swallowed. In every case the payment stops counting as in
      // progress below, and payment_done stays false unless the FIN was confirmed.
      try {
        finishPayment();
      } catch (const std::exception&) {
        try {
          finishPayment();
        } catch (const std::exception&) {
        }
      }
    }
    payment_in_progress = false;
  }

  if (name == kCON) {
    handleConnect(msg);
  } else if (name == kDAT) {
    handleData(msg);
  } else if (name == kDSC) {
    handleDisconnect();
  }

  // Runs after dispatch, so the handlers see the old counters. A value that does not parse raises
  // EConvertError: the tags after it are not applied and the message is not returned.
  for (const auto& t : msg.tags) {
    switch (t.tag) {
      case vtOperationNumber:
        operationNumber_ = toNumber<int32_t>(t.value);
        break;
      case vtKeepaliveIntervalS:
        keepaliveInterval_ = toNumber<int32_t>(t.value);
        break;
      case vtOperationTimeoutS:
        operationTimeout_ = toNumber<int32_t>(t.value);
        break;
      case vtOutgoingByteCounter:
        outgoingByteCounter_ = toNumber<int64_t>(t.value);
        break;
      default:
        break;
    }
  }
  return msg;
}

// The local time is computed before cs is taken. Messages that arrive before the terminal's IDL
// are each dispatched by recvMessage, and only a receive error ends the loop early.
void TVendotek::idleHandshake() {
  const QDateTime local = QDateTime::currentDateTime();
  const QByteArray time =
      vendotekLocalTime(local, QTimeZone::systemTimeZone().standardTimeOffset(local));
  std::lock_guard lock(cs);
  TVendotekMessage msg;
  msg.add(vtMessageName, kIDL);
  msg.add(vtLocalTime, time);
  sendMessage(msg);
  while (recvMessage(kAnswerTimeoutMs).getValue(vtMessageName) != kIDL) {
  }
}

void TVendotek::disableHandshake() {
  // Tried in short steps rather than with a timed lock, which the race
  // detector cannot follow.
  std::unique_lock lock(cs, std::try_to_lock);
  // For example, if the thread is in a 25 s bank connect, this gives up after 1500 ms, logs the
  // text through the limiter and raises ETimeout. The unique_lock releases cs when the function
  // returns.
  const int64_t deadline = now() + kDisableLockWaitMs;
  while (!lock.owns_lock()) {
    const int64_t left = deadline - now();
    if (left <= 0) {
      const QString text =
          QStringLiteral(
              "Банковский терминал Vendotek (COM%1) не отключён: линия занята дольше %2 мс")
              .arg(fComPort.load())
              .arg(kDisableLockWaitMs);
      log_.log(text);
      throw ETimeout(text);
    }
    // Naps of 1 to 5 ms between tries keep the last try within a few milliseconds of the deadline.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::clamp<int64_t>(plat::clock().realWaitMs(left), 1, 5)));
    lock.try_lock();
  }
  TVendotekMessage msg;
  msg.add(vtMessageName, kDIS);
  msg.add(vtOperationNumber, QByteArray::number(operationNumber_));
  sendMessage(msg);
}

// Reads with a 10 ms time-out until a read raises, and swallows that exception, a lost port
// included. Each frame read is still dispatched as usual.
void TVendotek::drainInput() {
  try {
    for (;;) recvMessage(kDrainTimeoutMs);
  } catch (const std::exception&) {
  }
}

// The amount is converted first, so a bad amount raises before the port or any state is touched.
void TVendotek::startPayment(double amount) {
  std::lock_guard lock(cs);
  if (payment_in_progress) throw Exception(QStringLiteral("Процесс оплаты уже выполняется."));
  const QByteArray kopecks = vendotekKopecks(amount);
  // Opening resets the payment state, so it must come before the state is set.
  if (!fIsOpen) open();
  // Drained before the new state is set: a late approval of the previous
  // operation still on the line must not count for this payment.
  drainInput();
  payment_amount = amount;
  payment_start_dt = now();
  payment_done = false;
  payment_in_progress = true;
  // The increment is done in unsigned arithmetic, so 2147483647 wraps to -2147483648 instead of
  // overflowing a signed int.
  operationNumber_ = int32_t(uint32_t(operationNumber_) + 1);
  TVendotekMessage msg;
  msg.add(vtMessageName, kVRP);
  msg.add(vtOperationNumber, QByteArray::number(operationNumber_));
  msg.add(vtAmountMinorCurrency, kopecks);
  // If the VRP cannot be sent, the payment is marked not running, so a later startPayment is not
  // refused as a duplicate.
  try {
    sendMessage(msg);
  } catch (...) {
    payment_in_progress = false;
    throw;
  }
}

void TVendotek::finishPayment() {
  // A scope guard keeps finishing_ set only for this call, and clears it even when the call
  // raises.
  struct Finishing {
    bool& flag;
    explicit Finishing(bool& f) : flag(f) { flag = true; }
    ~Finishing() { flag = false; }
  } finishing(finishing_);
  const QByteArray op = QByteArray::number(operationNumber_);
  const QByteArray kopecks = vendotekKopecks(payment_amount);
  TVendotekMessage fin;
  fin.add(vtMessageName, kFIN);
  fin.add(vtOperationNumber, op);
  fin.add(vtAmountMinorCurrency, kopecks);
  sendMessage(fin);
  // Only a FIN echo with the same operation number and amount ends the wait. Other messages are
  // dispatched meanwhile, and a receive error leaves payment_done false.
  for (;;) {
    const TVendotekMessage m = recvMessage(kAnswerTimeoutMs);
    if (m.getValue(vtMessageName) == kFIN && m.getValue(vtOperationNumber) == op &&
        m.getValue(vtAmountMinorCurrency) == kopecks) {
      break;
    }
  }
  payment_done = true;
}

void TVendotek::handleConnect(const TVendotekMessage& msg) {
  QByteArray dest = msg.getValue(vtTcpIpDestination);
  char status = 0;
  // Anything shorter than 8 bytes is padded with zero bytes to 8 so that status byte 7 exists; it
  // is answered with status 4.
  if (dest.size() < 8) {
    // No address to connect to: report a failed connection.
    dest = dest.leftJustified(8, '\0');
    status = 4;
  } else if (dest[0] == 0) {
    dest.truncate(8);
    tcpSocket.close();
    const QString host = QStringLiteral("%1.%2.%3.%4")
                             .arg(uint8_t(dest[1]))
                             .arg(uint8_t(dest[2]))
                             .arg(uint8_t(dest[3]))
                             .arg(uint8_t(dest[4]));
    const int port = (int(uint8_t(dest[5])) << 8) | uint8_t(dest[6]);
    try {
      tcpSocket.connect(host, port, kBankConnectTimeoutMs);
      status = 1;
    } catch (const std::exception&) {
      status = 4;
    }
  } else {
    dest.truncate(8);
  }
  dest[7] = status;
  TVendotekMessage answer;
  answer.add(vtMessageName, kCON);
  answer.add(vtTcpIpDestination, dest);
  sendMessage(answer);
}

void TVendotek::handleData(const TVendotekMessage& msg) {
  // A simple block is taken when present; the confirmable block is read only when the simple one
  // is empty. Only a confirmable block is acknowledged.
  QByteArray data = msg.getValue(vtSimpleDataBlock);
  bool confirmable = false;
  if (data.isEmpty()) {
    data = msg.getValue(vtConfirmableDataBlock);
    confirmable = !data.isEmpty();
  }
  // Without a bank connection this raises; the thread logs the message through guarded.
  if (!tcpSocket.isConnected()) throw Exception(QStringLiteral("Socket error."));
  tcpSocket.write(data, kBankWriteTimeoutMs);
  plat::clock().sleepMs(10);
  if (confirmable) {
    TVendotekMessage answer;
    answer.add(vtMessageName, kDAT);
    answer.add(vtTcpIpDestination, kZeroDestination);
    // The acknowledgement echoes the terminal's own byte counter.
    answer.add(vtOutgoingByteCounter, msg.getValue(vtOutgoingByteCounter));
    sendMessage(answer);
  }
}

void TVendotek::handleDisconnect() {
  tcpSocket.close();
  TVendotekMessage answer;
  answer.add(vtMessageName, kDSC);
  answer.add(vtTcpIpDestination, kZeroDestination);
  sendMessage(answer);
}

void TVendotek::sendBankData(const QByteArray& data) {
  TVendotekMessage msg;
  msg.add(vtMessageName, kDAT);
  // Uses the counter the terminal reported last; nothing here advances it.
  msg.add(vtOutgoingByteCounter, QByteArray::number(outgoingByteCounter_));
  msg.add(vtTcpIpDestination, kZeroDestination);
  msg.add(vtSimpleDataBlock, data);
  sendMessage(msg);
}

void TVendotek::forwardBankData() {
  // Only looks at first, so an idle bank link does not hold the lock; then
  // gathers the batch until the host pauses. A batch larger than a frame can
  // carry goes out in several messages.
  QByteArray data;
  // The first read waits 0 ms, so an idle host costs no time under cs; later reads wait kBankGapMs
  // for more bytes.
  int waitMs = 0;
  for (;;) {
    QByteArray part;
    try {
      // Each read asks only for the room left in the current chunk, so data never exceeds
      // kMaxBankChunk. For example, 70000 bytes go out as 65469 and then 4531.
      part = tcpSocket.read(int(kMaxBankChunk - data.size()), waitMs);
    } catch (const std::exception&) {
      break;  // the host closed: pass on what came before
    }
    if (part.isEmpty()) break;
    data += part;
    waitMs = kBankGapMs;
    if (data.size() >= kMaxBankChunk) {
      sendBankData(data);
      data.clear();
    }
  }
  if (!data.isEmpty()) sendBankData(data);
}

// cs is taken even when it is already held, which the recursive mutex allows, because the thread,
// the public calls and recvMessage all end up here.
void TVendotek::linkLost(const QString& reason) {
  std::lock_guard lock(cs);
  comDevice.closeSocket();
  fIsOpen = false;
  // The bank host's connection belonged to the terminal's session.
  tcpSocket.close();
  // A candidate port that never answered is not a terminal that went away.
  if (!heardSinceOpen_) return;
  heardSinceOpen_ = false;
  const QString text = QStringLiteral("Потеряна связь с банковским терминалом Vendotek (COM%1): %2")
                           .arg(fComPort.load())
                           .arg(reason);
  log_.log(text);
  lostReported_ = true;
  // Any exception from the event callback is swallowed so that the caller still gets its own port
  // error.
  if (events_) {
    try {
      events_(51, text);
    } catch (...) {
    }
  }
}

// Only the first frame after opening does anything, and only after a reported loss does it log
// recovery, through the limiter's recovery sink.
void TVendotek::heard() {
  if (heardSinceOpen_) return;
  heardSinceOpen_ = true;
  if (!lostReported_) return;
  lostReported_ = false;
  log_.logRecovery(QStringLiteral("Связь с банковским терминалом Vendotek восстановлена (COM%1)")
                       .arg(fComPort.load()));
}

void TVendotek::execute(std::stop_token st) {
  while (!st.stop_requested()) {
    // Wakes early when the terminal sends, so an approval is finished at
    // once rather than on the next tick.
    if (fIsOpen) {
      // Returns early when bytes arrive, or after at most kLoopSleepMs.
      comDevice.waitForInput(kLoopSleepMs);
    } else if (payment_in_progress) {
      // The port went while a payment ran: the pass still ends the payment
      // at its time-out.
      std::unique_lock lk(sleepMutex_);
      // The predicate is always false, so this is a plain sleep of kLoopSleepMs that a stop
      // request cuts short.
      sleepCv_.wait_for(lk, st, std::chrono::milliseconds(kLoopSleepMs), [] { return false; });
    } else {
      // A closed port has nothing to read or greet: sleep until open().
      std::unique_lock lk(sleepMutex_);
      sleepCv_.wait(lk, st, [this] { return fIsOpen || payment_in_progress; });
    }
    if (st.stop_requested()) break;

    // cs is held for the rest of the tick, so public calls wait until the tick's read, handshake
    // and bank forwarding are done.
    std::lock_guard lock(cs);
    // Time-outs, terminations and port errors are silent here, the last because linkLost has
    // already reported them. Any other failure is logged, and the next step still runs.
    auto guarded = [this](auto&& step) {
      try {
        step();
      } catch (const ETimeout&) {
      } catch (const ETerminated&) {
      } catch (const EComPortError&) {
        // Reported once, and the port closed, where it failed.
      } catch (const Exception& e) {
        log_.log(e.message());
      } catch (const std::exception& e) {
        log_.log(QString::fromLocal8Bit(e.what()));
      }
    };
    if (fIsOpen) guarded([this] { recvMessage(kLoopRecvTimeoutMs); });
    // Checked after the read, so an approval that arrives in the same tick is finished first. For
    // example, with operationTimeout_ 60 the payment is dropped after 60000 ms, and payment_done
    // stays false.
    if (payment_in_progress && now() - payment_start_dt > int64_t(operationTimeout_) * 1000) {
      payment_in_progress = false;
    }
    // last_recv_dt of zero means nothing has arrived since opening, so the handshake is sent at
    // once. Otherwise, with keepaliveInterval_ 10, it is sent after more than 10000 ms of silence.
    if (fIsOpen && keepalive && !payment_in_progress &&
        (last_recv_dt == 0 || now() - last_recv_dt > int64_t(keepaliveInterval_) * 1000)) {
      guarded([this] { idleHandshake(); });
    }
    if (fIsOpen && tcpSocket.isConnected()) guarded([this] { forwardBankData(); });
  }
}
