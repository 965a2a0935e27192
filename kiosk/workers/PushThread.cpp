/*
 * Runs the push channel's worker. Each pass hands the worker's client to the main thread to
 * synchronize and fetch the machine id, registers the channel again when needed, and serves any
 * waiting request batch by sending the same batch back as the reply. registerPushChannel sends the
 * registration without reading a reply; a TServerTransport is then built on the client's socket
 * and given pushChannelKey(). terminate() sets terminated_ under m_, breaks off the exchange in
 * flight through stop_ and wakes pause(). A failure is logged and marks the channel failing, and
 * the next successful registration logs the recovery line.
 */
#include "kiosk/workers/PushThread.h"

#include <chrono>
#include <memory>

#include "backoffice/JClient.h"
#include "backoffice/ServerTransport.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"

namespace {

// Put on a reply batch whose request raised, but only when the request left no error code of its
// own.
constexpr uint16_t kFailedRequestError = 5;

}  // namespace

void registerPushChannel(TJClient& client, qint64 vm_id) {
  client.clearBatch();
  client.addRequest(TTrevaloThread::kRegistrationRequest).addParam(WireValue(qint32(vm_id)));
  try {
    client.sendBatch();
  } catch (...) {
    // The batch is dropped even when sending failed, so the next registration starts empty; a
    // failure to clear must not hide the send's error, which is rethrown.
    try {
      client.clearBatch();
    } catch (...) {
    }
    throw;
  }
  // The server answers registrations with pushed batches, never a reply.
  client.clearBatch();
}

TTrevaloThread::TTrevaloThread(TPushContext context) : ctx_(std::move(context)) {}

TTrevaloThread::~TTrevaloThread() {
  terminate();
  if (worker_.joinable()) worker_.join();
}

void TTrevaloThread::start() {
  // terminated_ is never reset, so a terminated worker is never started again.
  if (worker_.joinable() || terminated_) return;
  worker_ = std::thread([this] { run(); });
}

void TTrevaloThread::terminate() {
  {
    std::lock_guard lock(m_);
    terminated_ = true;
  }
  // A registration or a read in flight is broken off.
  stop_.interrupt();
  wake_.notify_all();
}

void TTrevaloThread::log(const QString& text) const {
  if (ctx_.log) ctx_.log(text);
}

void TTrevaloThread::logRecovery(const QString& text) const {
  if (ctx_.logRecovery)
    ctx_.logRecovery(text);
  else
    log(text);
}

bool TTrevaloThread::pause(int64_t ms) {
  const int64_t deadline = plat::clock().nowMs() + ms;
  std::unique_lock lock(m_);
  return !plat::waitUntilMs(wake_, lock, deadline, [this] { return terminated_.load(); });
}

void TTrevaloThread::handlePushRequest(const TRequest& request) {
  switch (request.requestCode) {
    // Nothing to do: the reply batch itself answers, and the header relies on these checks to keep
    // a healthy channel under the silence limit.
    case 1:  // presence check
      return;
    case 2:
      // The reply waits until the main thread has run the audit; a stop refuses the hand-over
      // through &terminated_.
      if (ctx_.makeAudit) plat::runOnMain(ctx_.makeAudit, &terminated_);
      return;
    case 3:
      if (ctx_.refreshConfig) plat::runOnMain(ctx_.refreshConfig, &terminated_);
      return;
    default:
      throw Exception(QStringLiteral("Unknown request %1.").arg(request.requestCode));
  }
}

void TTrevaloThread::run() {
  auto client = std::make_unique<TJClient>();
  TClientInterrupt::Scope interruptible(stop_, client.get());
  client->setShowProgress(false);
  std::unique_ptr<TServerTransport> transport;
  // A technician reading the failures needs to see where they end.
  bool failing = false;
  while (!terminated_) {
    qint64 vm_id = 0;
    if (ctx_.synchronize) {
      // vm_id stays 0 unless synchronize sets it; a hand-over refused because of a stop ends the
      // loop.
      const bool ran = plat::runOnMain([&] { ctx_.synchronize(*client, vm_id); }, &terminated_);
      if (!ran) break;
    }
    try {
      // Registers on the first pass, after kSilenceLimitS seconds without traffic, or when the
      // connection dropped once the machine id is known; with vm_id 0, a lost connection waits for
      // the silence limit.
      if ((vm_id > 0 && !client->connected()) || !transport ||
          transport->idleTime() > kSilenceLimitS) {
        // The old transport borrows the client's socket, so it goes together with the closed
        // connection.
        client->close();
        transport.reset();
        registerPushChannel(*client, vm_id);
        transport = std::make_unique<TServerTransport>();
        transport->setSocket(client->socket());
        transport->setCryptKey(pushChannelKey());
        if (failing)
          logRecovery(QStringLiteral("Связь с сервером %1:%2 восстановлена")
                          .arg(client->host())
                          .arg(client->port()));
        failing = false;
      }
      if (client->connected() && transport->hasData()) {
        TRequestBatchPtr batch = transport->recvRequestBatch();
        for (int i = 0; i < batch->count(); ++i) {
          try {
            handlePushRequest(batch->request(i));
          } catch (const std::exception& e) {
            // errorRequestNo counts from 1; the requests after the failing one are not served, and
            // a message the request already set is kept.
            batch->errorRequestNo = uint16_t(i + 1);
            if (batch->errorCode == 0) batch->errorCode = kFailedRequestError;
            if (batch->errorMessage.isEmpty()) batch->errorMessage = exceptionMessage(e);
            break;
          }
        }
        transport->sendReplyBatch(*batch);
      }
    } catch (const std::exception& e) {
      log(exceptionMessage(e));
      failing = true;
      // The pass pause below follows as well, so a failing pass waits 5000 + 250 = 5250 ms in all.
      if (!pause(kFailurePauseMs)) break;
    }
    if (!pause(kPassPauseMs)) break;
  }
  // The transport borrows the client's socket: it goes first.
  transport.reset();
}
