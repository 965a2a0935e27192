/*
 * Implements the transport's connection handling, batch exchange and byte layer. A batch is built
 * with clearBatch and addRequest, then execBatch marks it running and calls sendBatch, whose
 * writer first reconnects when reconnectDue says so (socket, afterConnect handshake) and then
 * writes the header and requests through the send buffer. recvBatch reads the reply header, the
 * error text and each request's results and tables, matched by position. Every byte passes through
 * _recv or _sendPart, which apply the per-direction scramblers and bound each wait with capped.
 * Failures go through raiseTransportError, which drops the connection at once except while a reply
 * is read; then recvBatch sends 0x66 first and disconnects afterwards.
 */
#include "backoffice/JTransport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Common.h"
#include "platform/TcpClient.h"
#include "platform/TextCodec.h"

namespace {

constexpr int kPauseLimitMs = 6000;  // once data flows, it may pause this long
// Seconds without a received byte after which reconnectDue asks for a fresh connection: 900 s,
// that is 15 minutes.
constexpr int kReconnectIdleSec = 900;
// Seconds for each part of a reply after its 8-byte header; only the header waits for the caller's
// time-out.
constexpr int kValueTimeout = 6;

int64_t nowMs() {
  return plat::clock().nowMs();
}

}  // namespace

// Feeds decodeValue from the transport's timed reads.
class TransportWireSource : public WireSource {
 public:
  explicit TransportWireSource(TJTransport& t) : t_(t) {}
  void recvExact(char* dst, int n, int timeoutSec) override { t_._recv(dst, n, timeoutSec); }
  // raiseTransportError raises for any non-zero code; the throw after it makes sure this function
  // never returns, as [[noreturn]] requires.
  [[noreturn]] void badLength() override {
    t_.raiseTransportError(teBadReply);
    throw ETransportError(teBadReply, TJTransport::transportErrorText(teBadReply));
  }
  [[noreturn]] void unknownTag(int tag) override {
    // While a reply is read, recvBatch drops the connection itself after sending 0x66.
    if (!t_.readingReply_) t_.disconnect();
    throw Exception(unknownVariantTypeMessage(tag));
  }

 private:
  TJTransport& t_;
};

// fLastRecvTime starts now, so idleTime counts from construction; only the first send_buf_pos
// bytes of send_buf are ever read, so it needs no initial value.
TJTransport::TJTransport() : fLastRecvTime(nowMs()), send_buf(kSendBufSize, Qt::Uninitialized) {}

TJTransport::~TJTransport() = default;

void TJTransport::setPort(int port) {
  // Setting the same port keeps the connection.
  if (port != port_) disconnect();
  port_ = port;
}

void TJTransport::Assign(const TJTransport& source) {
  setPort(source.port_);
}

bool TJTransport::connected() const {
  // An exception from the socket's query counts as not connected.
  try {
    return fSocket && fSocket->isConnected();
  } catch (...) {
    return false;
  }
}

bool TJTransport::hasData() {
  if (!connected()) return false;
  try {
    return fSocket->hasData(10);
  } catch (...) {
    return false;
  }
}

bool TJTransport::strayInput() {
  if (!connected()) return false;
  try {
    return fSocket->hasData(0);
  } catch (...) {
    return false;
  }
}

int TJTransport::idleTime() const {
  // Rounded, not truncated: 1499 ms gives 1, 1500 ms gives 2.
  return int(std::lround(double(nowMs() - fLastRecvTime) / 1000.0));
}

void TJTransport::disconnect() {
  authorized = false;
  if (fSocket) fSocket->close();
  // Unsent buffered bytes were scrambled for the dropped connection, so they are discarded, not
  // sent on the next one.
  send_buf_pos = 0;
}

void TJTransport::interrupt() {
  // The pointer is read once, so the test and the call use the same socket.
  if (plat::TcpClient* s = fSocket) s->interrupt();
}

void TJTransport::resetInterrupt() {
  if (plat::TcpClient* s = fSocket) s->resetInterrupt();
}

// Example: cap 2000 turns ms 0 (no limit) or 5000 into 2000 and leaves 1000 alone; with a deadline
// 300 ms away the result is then 300. With neither set, ms comes back unchanged, so 0 still means
// no limit.
int64_t TJTransport::capped(int64_t ms) const {
  const int cap = timeoutCapMs_.load();
  if (cap > 0 && (ms <= 0 || ms > cap)) ms = cap;
  if (operationDeadlineMs_ > 0) {
    // At least a moment, so that a wait past the deadline fails as a time-out.
    const int64_t left = std::max<int64_t>(operationDeadlineMs_ - nowMs(), 1);
    if (ms <= 0 || ms > left) ms = left;
  }
  return ms;
}

bool TJTransport::reconnectDue() {
  return !connected() || idleTime() >= kReconnectIdleSec || strayInput();
}

void TJTransport::connect(int timeout) {
  // disconnect makes reconnectDue true and fExecuting is cleared, so running an empty batch
  // connects, runs the handshake and exchanges a header with zero requests; the reply is dropped.
  disconnect();
  fExecuting = false;
  fBatch = std::make_unique<TRequestBatch>();
  (void)execBatch(timeout, nullptr);
}

// ---- transport errors ----

QString TJTransport::transportErrorText(int code, const QString& detail) {
  QString text;
  switch (code) {
    case teTimeout:
      text = Translate(QStringLiteral("Превышено время выполнения запроса"));
      break;
    case teBadReply:
      text = Translate(QStringLiteral("Неверный формат ответа"));
      break;
    case teRivalQuery:
      text = QStringLiteral("Rival query received");
      break;
    case teNoCachedQuery:
      text = QStringLiteral("No cached query");
      break;
    case teCancelled:
      text = Translate(QStringLiteral("Выполнение запроса отменено"));
      break;
    case teCannotSend:
      text = Translate(QStringLiteral("Не удается отправить запрос на сервер"));
      break;
    default:
      text = QStringLiteral("Unknown error");
      break;
  }
  // Example: teTimeout with detail "x" gives its text, " (x)."; without detail only a full stop is
  // added. Codes without a case get "Unknown error".
  if (!detail.isEmpty()) return text + QStringLiteral(" (") + detail + QStringLiteral(").");
  return text + u'.';
}

void TJTransport::raiseTransportError(int code, const QString& detail) {
  fLastErrorCode = code;
  if (code == teNone) return;
  // A reply that fails is dropped by its reader, after the abort byte.
  if (!readingReply_) disconnect();
  // A cancel raises EAbort, not ETransportError, so callers that sort failures can tell the user's
  // stop from a broken connection.
  if (code == teCancelled) throw EAbort(transportErrorText(code, detail));
  throw ETransportError(code, transportErrorText(code, detail));
}

// ---- batches ----

void TJTransport::clearBatch() {
  if (fExecuting) throw Exception(QStringLiteral("Batch already executed."));
  fBatch.reset();
}

TRequest& TJTransport::addRequest(uint16_t code) {
  if (fExecuting) throw Exception(QStringLiteral("Batch already executed."));
  // The batch is created on the first request, so clearBatch followed by addRequest always starts
  // empty.
  if (!fBatch) fBatch = std::make_unique<TRequestBatch>();
  if (fBatch->requests.size() >= size_t(kMaxBatchItems))
    throw Exception(QStringLiteral("Number of requests in the batch exceeds maximal value (%1).")
                        .arg(kMaxBatchItems));
  fBatch->requests.push_back(std::make_unique<TRequest>(this, code));
  return *fBatch->requests.back();
}

TRequestBatchPtr TJTransport::execBatch(int timeout, TCustomAccessValidator* accessValidator) {
  if (fExecuting) throw Exception(QStringLiteral("Batch already executed."));
  fExecuting = true;
  fRequestSent = false;
  executionFormError = 0;
  // The batches that a reconnection's login runs inside this one share its
  // deadline.
  const bool deadlineHere = timeoutCoversReconnect_ && timeout > 0 && operationDeadlineMs_ == 0;
  if (deadlineHere) operationDeadlineMs_ = nowMs() + int64_t(timeout) * 1000;
  // The destructor runs on return and on throw alike, so fExecuting, the write deadline and the
  // deadline this batch set are always restored.
  struct Done {
    TJTransport* t;
    ~Done() {
      t->fExecuting = false;
      t->writeTimeoutSec_ = writeTimeoutSec;
      if (deadlineHere) t->operationDeadlineMs_ = 0;
      if (t->fShowProgress && t->progress_) t->progress_->closed();
    }
    int writeTimeoutSec;
    bool deadlineHere;
  } done{this, writeTimeoutSec_, deadlineHere};
  // A positive time-out also becomes the deadline of each socket write for this batch.
  if (timeout > 0) writeTimeoutSec_ = timeout;
  if (fShowProgress && progress_) progress_->shown(reconnectDue());
  sendBatch(accessValidator);
  return recvBatch(timeout);
}

void TJTransport::sendBatch(TCustomAccessValidator* accessValidator) {
  writeBatch(accessValidator);
}

void TJTransport::writeBatch(TCustomAccessValidator* accessValidator) {
  fLastErrorCode = 0;
  if (!fBatch) throw Exception(QStringLiteral("There is no requests in the batch."));
  std::unique_ptr<TCustomAccessValidator> clone;
  // The clone is taken before a reconnection, whose login may run batches of its own; it is
  // checked only once the connection stands.
  if (accessValidator) clone = accessValidator->getClone();
  // Stray bytes from an earlier exchange arrived long ago, so the test for
  // them looks at what is there now instead of waiting 10 ms per batch.
  if (reconnectDue()) {
    disconnect();
    // A new connection starts both scramblers from scratch.
    sendCrypt_.reset();
    recvCrypt_.reset();
    if (fShowProgress && progress_) progress_->connecting();
    if (!fSocket) raiseTransportError(teNotConnected);
    try {
      fSocket->connect(host_, port_, int(capped(connectTimeoutMs_)));
    } catch (const plat::ETcpInterrupted&) {
      raiseTransportError(teCancelled);
    }
    // Reset before afterConnect, so batches the handshake runs do not find the old idle time and
    // reconnect once more.
    fLastRecvTime = nowMs();
    if (fShowProgress && progress_) progress_->executing();
    try {
      afterConnect();
    } catch (...) {
      disconnect();
      throw;
    }
  }
  if (clone) clone->check();
  clone.reset();
  // Here rather than at the start: the login of a new connection may run
  // batches of its own before this one.
  fRequestSent = false;
  try {
    writeBatchBody();
  } catch (...) {
    // A half-written batch would put the peer out of step: start afresh.
    disconnect();
    throw;
  }
  fRequestSent = true;
}

void TJTransport::writeBatchBody() {
  // The number wraps from 255 to 0; readReplyBatch rejects a reply that does not echo it.
  fRequestNo = uint8_t(fRequestNo + 1);
  QByteArray h;
  h.reserve(8);
  // Header: 0x51, the request number, then the request count; each request follows as its code,
  // its parameter count and its values.
  putU8(h, 0x51);
  putU8(h, fRequestNo);
  putU16(h, uint16_t(fBatch->requests.size()));
  _send(h);
  for (const auto& r : fBatch->requests) {
    h.resize(0);
    putU16(h, r->requestCode);
    putU16(h, uint16_t(r->params.size()));
    _send(h);
    for (const auto& p : r->params) sendVariant(p);
  }
  flushSendBuffer();
}

TRequestBatchPtr TJTransport::recvBatch(int timeout) {
  fTablesChanged = false;
  try {
    readReplyBatch(timeout);
    readingReply_ = false;
    return std::move(fBatch);
  } catch (...) {
    readingReply_ = false;
    try {
      // Sent only while the socket is still connected, with at most one second's wait; its failure
      // is swallowed so the original exception is the one that escapes.
      if (fSocket && fSocket->isConnected()) fSocket->writeByte(0x66, int(capped(1000)));
    } catch (...) {
    }
    try {
      disconnect();
    } catch (...) {
    }
    // Tables a partial reply has already started filling are closed, so none keeps half a result.
    if (fTablesChanged && fBatch) {
      for (const auto& r : fBatch->requests)
        for (plat::MemTable* t : r->tables) {
          try {
            if (t) t->Close();
          } catch (...) {
          }
        }
    }
    // Success or failure, the transport has no current batch afterwards.
    fBatch.reset();
    throw;
  }
}

void TJTransport::readReplyBatch(int timeout) {
  if (!fBatch) throw Exception(QStringLiteral("There is no requests in the batch."));
  readingReply_ = true;
  char h[8];
  _recv(h, 8, timeout);
  // Reply header: 0x52, the echoed request number, the error code, the failing request's number
  // and the length of the error text, as 16-bit values.
  if (uint8_t(h[0]) != 0x52 || uint8_t(h[1]) != fRequestNo) raiseTransportError(teBadReply);
  fBatch->errorCode = getU16(h + 2);
  fBatch->errorRequestNo = getU16(h + 4);
  int len = getU16(h + 6);
  QByteArray msg(len, Qt::Uninitialized);
  _recv(msg.data(), len, kValueTimeout);
  fBatch->errorMessage = plat::fromAnsi(msg);
  _recv(h, 2, kValueTimeout);
  const int entries = getU16(h);
  // Entries are matched by position; more than were asked for is garbage.
  if (entries > fBatch->count()) raiseTransportError(teBadReply);
  for (int i = 0; i < entries; ++i) {
    TRequest& r = fBatch->request(i);
    _recv(h, 2, kValueTimeout);
    const int nResults = getU16(h);
    r.results.clear();
    r.results.reserve(size_t(nResults));
    r.resultParamIndex = 0;
    for (int k = 0; k < nResults; ++k) r.results.push_back(recvVariant(kValueTimeout));
    _recv(h, 2, kValueTimeout);
    const int nTables = getU16(h);
    for (int j = 0; j < nTables; ++j)
      recvTable(j < int(r.tables.size()) ? r.tables[size_t(j)] : nullptr, timeout);
  }
  // AfterOpen handlers run only once the whole reply is in, so none sees a half-read batch.
  readingReply_ = false;
  for (const auto& r : fBatch->requests)
    for (plat::MemTable* t : r->tables)
      if (t && t->Active() && t->AfterOpen) t->AfterOpen(*t);
}

// ---- byte layer ----

void TJTransport::_recv(char* dst, int len, int timeout) {
  if (len <= 0) return;
  // Bytes already buffered were stamped when they arrived: no clock, no wait.
  if (fSocket && fSocket->pending() >= len && fSocket->isConnected()) {
    fSocket->read(dst, len, 0);
    recvCrypt_.decode(dst, size_t(len));
    return;
  }
  const int64_t start = nowMs();
  // A time-out of 0 or less, with no cap, leaves the first-byte wait unbounded.
  const int64_t firstByteMs = capped(timeout > 0 ? int64_t(timeout) * 1000 : 0);
  const int64_t pauseMs = capped(kPauseLimitMs);
  int got = 0;
  for (;;) {
    if (!fSocket || !fSocket->isConnected()) raiseTransportError(teNotConnected);
    int n = 0;
    try {
      // Asked of the clock, as every wait for it is: a test's clock may move
      // at another pace, and a test that moves it sees the wait begin.
      n = fSocket->read(dst + got, len - got, int(plat::clock().realWaitMs(readPollMs_)));
    } catch (const plat::ETcpInterrupted&) {
      raiseTransportError(teCancelled);
    }
    if (n > 0) {
      got += n;
      fLastRecvTime = nowMs();
    }
    if (got == len) break;
    if (fShowProgress && progress_ && progress_->tick()) executionFormError = teCancelled;
    if (executionFormError != 0) raiseTransportError(executionFormError);
    // Example: time-out 30 means up to 30000 ms for the first byte; once any byte came, 6000 ms of
    // silence since the last one raises teTimeout instead.
    if (got == 0) {
      if (firstByteMs > 0 && nowMs() - start > firstByteMs) raiseTransportError(teTimeout);
    } else if (n == 0 && nowMs() - fLastRecvTime > pauseMs) {
      raiseTransportError(teTimeout);
    }
  }
  // The len bytes are decoded together, only after all of them arrived.
  recvCrypt_.decode(dst, size_t(len));
}

void TJTransport::_sendPart(const char* data, int start, int count) {
  if (count <= 0) return;
  // The scrambler moves on now, whatever later happens to these bytes.
  if (scratch_.size() < count) scratch_.resize(count);
  std::memcpy(scratch_.data(), data + start, size_t(count));
  sendCrypt_.encode(scratch_.data(), size_t(count));
  // Example: at position 4000, 200 bytes flush first and are then buffered; 5000 bytes flush and
  // then go straight to the socket.
  if (send_buf_pos + count >= kSendBufSize) flushSendBuffer();
  if (send_buf_pos + count < kSendBufSize) {
    std::memcpy(send_buf.data() + send_buf_pos, scratch_.constData(), size_t(count));
    send_buf_pos += count;
  } else {
    if (!fSocket || !fSocket->isConnected()) raiseTransportError(teNotConnected);
    writeSocket(scratch_.constData(), count);
  }
}

void TJTransport::writeSocket(const char* data, int len) {
  try {
    fSocket->write(data, len, int(capped(int64_t(writeTimeoutSec_) * 1000)));
  } catch (const plat::ETcpTimeout&) {
    raiseTransportError(teTimeout);
  } catch (const plat::ETcpInterrupted&) {
    raiseTransportError(teCancelled);
  }
}

void TJTransport::flushSendBuffer() {
  if (send_buf_pos == 0) return;
  if (!fSocket || !fSocket->isConnected()) raiseTransportError(teNotConnected);
  int n = send_buf_pos;
  // Cleared before the write, so a failed write does not send the same bytes twice.
  send_buf_pos = 0;
  writeSocket(send_buf.constData(), n);
}

void TJTransport::sendVariant(const WireValue& v) {
  QByteArray b;
  encodeValue(b, v);
  _send(b);
}

WireValue TJTransport::recvVariant(int timeout) {
  TransportWireSource src(*this);
  return decodeValue(src, timeout);
}

WireValue TJTransport::recvTaggedVariant(int tag, int timeout) {
  TransportWireSource src(*this);
  return decodeTaggedValue(src, tag, timeout);
}
