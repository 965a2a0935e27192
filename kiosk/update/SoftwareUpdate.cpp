#include "kiosk/update/SoftwareUpdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "backoffice/FileTransfer.h"
#include "backoffice/JClient.h"
#include "kiosk/main/KioskHooks.h"
#include "kiosk/update/ProgramCheck.h"
#include "kiosk/update/UpdateTrialSign.h"
#include "kiosk/update/UpdateWatch.h"
#include "platform/AppPaths.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/DisplayPresence.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"

namespace {

constexpr int kDownloadTimeoutS = 30;
constexpr int64_t kLockRetryMs = 250;

void setError(QString* error, const QString& text) {
  if (error) *error = text;
}

bool defaultDownload(TJClient& client, const QString& target, const std::function<bool()>& abort,
                     const std::function<void(int64_t, const QByteArray&)>& offered) {
  // A stop interrupts the socket wait; the progress callback also ends a
  // download that keeps coming in.
  auto progress = [&](double) {
    if (abort()) throw EAbort(QString());
  };
  return getSoftwareUpdateOffered(client, target, QLatin1String(kSoftwareUpdateRemoteName),
                                  progress, kDownloadTimeoutS, offered);
}

// A copy of from at to through an AtomicFile, with from's permission bits:
// to stays as it was, or is the whole copy, on the disk with its folder's
// entry. False in the first case.
bool copyFileDurably(const QString& from, const QString& to) {
  QFile source(from);
  struct stat mode {};
  if (!source.open(QIODevice::ReadOnly) || ::fstat(source.handle(), &mode) != 0) return false;
  try {
    plat::AtomicFile copy(to);
    copy.setPermissions(mode.st_mode);
    for (QByteArray piece; !(piece = source.read(1 << 20)).isEmpty();) copy.write(piece);
    if (source.error() != QFileDevice::NoError) return false;
    copy.commit();
    return true;
  } catch (const EFileError&) {
    return false;
  }
}

}  // namespace

QString updateDownloadPath(const QString& program) {
  return program + QStringLiteral(".new");
}

QString updateBackupPath(const QString& program) {
  return program + QStringLiteral(".tmp");
}

QString updateFetchedPath(const QString& program) {
  return program + QStringLiteral(".fetched");
}

bool makeExecutableLike(const QString& program, const QString& file) {
  QFileDevice::Permissions perms = QFile::permissions(program);
  perms |= QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
           QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
  return QFile::setPermissions(file, perms);
}

bool runInstallStep(TInstallStep step, const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
  switch (step) {
    case TInstallStep::Link:
      return ::link(source.constData(), target.constData()) == 0 && plat::syncFolderOf(to);
    case TInstallStep::Copy:
      return copyFileDurably(from, to);
    case TInstallStep::Rename:
      return std::rename(source.constData(), target.constData()) == 0;
  }
  return false;
}

bool installProgramUpdate(const QString& program, QString* error, const TInstallFileStep& stepFn) {
  const TInstallFileStep step = stepFn ? stepFn : runInstallStep;
  const QString fresh = updateDownloadPath(program);
  const QString backup = updateBackupPath(program);

  const QFileInfo freshInfo(fresh);
  if (!freshInfo.isFile() || freshInfo.size() <= 0) {
    setError(error, QStringLiteral("Файл обновления %1 отсутствует или пуст.").arg(fresh));
    return false;
  }
  // A download of another kind (a script, a Windows program, an error page,
  // a program for another machine) would leave the kiosk unable to start.
  if (const QString fault = programFileFault(fresh); !fault.isEmpty()) {
    setError(error,
             QStringLiteral("Файл обновления %1 не является программой для этой системы (%2).")
                 .arg(fresh, fault));
    return false;
  }
  // The executable bits go on before the swap: a program in place that
  // cannot be started would stop the kiosk at its next start.
  if (!makeExecutableLike(program, fresh)) {
    setError(error, QStringLiteral("Не удалось сделать исполняемым файл %1.").arg(fresh));
    return false;
  }
  // A power cut after the swap must find the whole new program, not a file
  // of the right name whose bytes never reached the disk.
  if (!plat::syncFile(fresh) || !plat::syncFolderOf(fresh)) {
    setError(error, QStringLiteral("Не удалось записать на диск файл %1.").arg(fresh));
    return false;
  }
  // The program on trial has not shown that it runs, so the backup is still
  // the last good program: it stays, and only the program on trial makes way.
  const bool keepBackup = programOnTrial(program) && QFileInfo::exists(backup);
  if (!keepBackup) {
    if (QFileInfo::exists(backup) && !QFile::remove(backup)) {
      setError(error, QStringLiteral("Не удалось удалить файл %1.").arg(backup));
      return false;
    }
    // The mark comes first: a kiosk that stops halfway must still know that
    // the program in place has not shown that it runs.
    if (!markProgramOnTrial(program)) {
      setError(error, QStringLiteral("Не удалось создать файл %1.").arg(updateTrialPath(program)));
      return false;
    }
    // The old program never leaves its name: the backup is a second name of
    // it, or, where a hard link is refused (a program the kiosk's user does
    // not own under fs.protected_hardlinks, a file system without links), a
    // whole copy on the disk. A cut at any step leaves a program in place.
    if (!step(TInstallStep::Link, program, backup) && !step(TInstallStep::Copy, program, backup)) {
      QFile::remove(updateTrialPath(program));
      setError(error, QStringLiteral("Не удалось сохранить копию %1 в %2.").arg(program, backup));
      return false;
    }
  }
  if (step(TInstallStep::Rename, fresh, program)) {
    plat::syncFolderOf(program);
    return true;
  }
  // The old program is still in place: a backup made here and the mark go.
  if (!keepBackup) {
    QFile::remove(backup);
    QFile::remove(updateTrialPath(program));
  }
  setError(error, QStringLiteral("Не удалось переименовать %1 в %2.").arg(fresh, program));
  return false;
}

bool startInstalledProgram(IKioskHooks& hooks) {
  const QString program = plat::programFilePath();
  return hooks.startProgram(updateBackupPath(program),
                            watchArguments(program, QCoreApplication::applicationPid()));
}

std::optional<int> runUpdateCommand(int argc, char** argv) {
  const QByteArray first(argc >= 2 ? argv[1] : "");
  if (first == kVersionArgument) {
    const QByteArray answer = versionAnswer();
    return std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout) ==
                       size_t(answer.size()) &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
  }
  if (first == kWatchUpdateArgument) {
    QCoreApplication app(argc, argv);
    return runUpdateWatch(QCoreApplication::arguments().mid(2));
  }
  const bool afterUpdate = std::any_of(
      argv + 1, argv + argc, [](const char* a) { return a == QByteArray(kAfterUpdateArgument); });
  takeUpdateTrialSign(plat::programFilePath(), afterUpdate);
  // Started for a trial with no display to open: Qt would abort, and a
  // watcher of an earlier build takes an abort for a crash of the program.
  // An end with a code while the display is not there leaves the trial for
  // the next start, with any watcher.
  if (updateTrialSignTaken() && !plat::displayReachable()) {
    std::fputs("vekta: no display to show the program on\n", stderr);
    return 1;
  }
  return resumeUpdateTrial(plat::programFilePath(), afterUpdate);
}

bool waitForInstanceLock(const std::function<bool()>& tryLock, int64_t waitMs) {
  const int64_t deadline = plat::clock().nowMs() + waitMs;
  for (;;) {
    if (tryLock()) return true;
    if (plat::clock().nowMs() >= deadline) return false;
    plat::clock().sleepMs(kLockRetryMs);
  }
}

// --- the worker --------------------------------------------------------------

TSoftwareUpdateThread::TSoftwareUpdateThread(TSoftwareUpdateContext context)
    : ctx_(std::move(context)),
      refused_(updateRefusedPath(ctx_.programPath.isEmpty() ? plat::programFilePath()
                                                            : ctx_.programPath),
               updateFetchedPath(ctx_.programPath.isEmpty() ? plat::programFilePath()
                                                            : ctx_.programPath)),
      target_(updateDownloadPath(ctx_.programPath.isEmpty() ? plat::programFilePath()
                                                            : ctx_.programPath)) {
  requireWiring(ctx_.report, "TSoftwareUpdateContext::report");
  if (ctx_.programPath.isEmpty()) ctx_.programPath = plat::programFilePath();
  if (!ctx_.download) ctx_.download = defaultDownload;
}

TSoftwareUpdateThread::~TSoftwareUpdateThread() {
  terminate();
  if (worker_.joinable()) worker_.join();
}

void TSoftwareUpdateThread::start() {
  if (worker_.joinable() || terminated_) return;
  worker_ = std::thread([this] { run(); });
}

void TSoftwareUpdateThread::terminate() {
  {
    std::lock_guard lock(m_);
    terminated_ = true;
  }
  stop_.interrupt();
  wake_.notify_all();
}

void TSoftwareUpdateThread::log(const QString& text) const {
  if (ctx_.log) ctx_.log(text);
}

bool TSoftwareUpdateThread::waitUntil(int64_t untilMs) {
  std::unique_lock lock(m_);
  if (untilMs == INT64_MAX) {
    // Only the end can come: sleep until terminate() says so, without waking
    // every slice to look at a clock that can never reach the deadline.
    wake_.wait(lock, [this] { return terminated_.load(); });
    return false;
  }
  return !plat::waitUntilMs(wake_, lock, untilMs, [this] { return terminated_.load(); });
}

void TSoftwareUpdateThread::knowInPlace() {
  // Known from its file, so that no start fetches it whole to learn it. Its
  // last whole fetch is in the fetch record, which the kiosk writes itself
  // whoever owns the program's file; the file's time stands in for a program
  // that builds before put in place.
  inPlaceDigest_ = fileDigest(ctx_.programPath, [this] { return terminated_.load(); });
  if (!inPlaceDigest_.isEmpty())
    refused_.knowInPlace(inPlaceDigest_, updateOfferOf(ctx_.programPath),
                         QFileInfo(ctx_.programPath).lastModified().toMSecsSinceEpoch());
}

void TSoftwareUpdateThread::wrote(bool ok, const QString& file) {
  // Said once a run: the same file fails again at every look.
  if (ok || unwritable_.contains(file)) return;
  unwritable_ << file;
  log(QStringLiteral("Не удалось записать файл %1.").arg(file));
}

void TSoftwareUpdateThread::run() {
  if (waitForTrialEnd()) {
    tellPutBack();
    knowInPlace();
    auto client = std::make_unique<TJClient>();
    // Gone before the client: a stop from another thread never reaches a
    // client that is already gone.
    TClientInterrupt::Scope interruptible(stop_, client.get());
    for (TLook look; !terminated_ && (look = lookOnce(*client)) != TLook::Ended;) {
      if (look == TLook::NoOffer) {
        waitUntil(INT64_MAX);
        break;
      }
      // The pause counts from the end of the look, as seen before the count.
      const int64_t lookedAt = plat::clock().nowMs();
      ++(look == TLook::Failed ? failures_ : declined_);
      if (!waitUntil(lookedAt + kRetryPauseMs)) break;
    }
  }
  finished_ = !terminated_;
}

bool TSoftwareUpdateThread::waitForTrialEnd() {
  // While the program in place is on trial, its watcher alone may put the
  // backup back, and the backup must stay the last good program: no update
  // is taken until the trial is over.
  while (!terminated_ && programOnTrial(ctx_.programPath))
    waitUntil(plat::clock().nowMs() + kTrialLookMs);
  // Whatever mark comes from now on is that of an update installed here.
  if (!terminated_) updateTrialOver();
  return !terminated_;
}

void TSoftwareUpdateThread::tellPutBack() {
  // A program put back after its trial is told about once.
  refused_.load();
  if (const QString report = refused_.takeReport(); !report.isEmpty()) {
    log(report);
    ctx_.report(report);
  }
}

TSoftwareUpdateThread::TLook TSoftwareUpdateThread::lookOnce(TJClient& client) {
  try {
    TUpdateOffer offer;
    if (!fetch(client, offer)) return terminated_ ? TLook::Ended : TLook::NoOffer;
    const std::optional<TLook> notTaken = judge(offer);
    if (!notTaken && !terminated_) {
      install();
      return TLook::Ended;
    }
    QFile::remove(target_);
    return terminated_ ? TLook::Ended : *notTaken;
  } catch (const EUpdateDeclined& e) {
    QFile::remove(target_);
    if (terminated_) return TLook::Ended;
    // Said once a run: the same offer comes back every pause.
    if (!declineLogged_)
      log(e.message() +
          QStringLiteral(" Загрузка прервана после первых %1 байт.").arg(kUpdateHeadBytes));
    declineLogged_ = true;
    return TLook::Declined;
  } catch (const std::exception& e) {
    // Half a program must never be mistaken for the update later.
    QFile::remove(target_);
    if (terminated_) return TLook::Ended;
    log(QStringLiteral("Ошибка загрузки обновления программы (%1)").arg(exceptionMessage(e)));
    return TLook::Failed;
  }
}

bool TSoftwareUpdateThread::fetch(TJClient& client, TUpdateOffer& offer) {
  if (ctx_.synchronize && !plat::runOnMain([&] { ctx_.synchronize(client); }, &terminated_))
    return false;
  client.setShowProgress(false);
  // A file left by an earlier attempt is never resumed: the offer may have
  // changed since.
  if (QFileInfo::exists(target_) && !QFile::remove(target_))
    throw EFileError(QStringLiteral("Не удалось удалить файл %1.").arg(target_));
  ++attempts_;
  const auto offered = [&](int64_t size, const QByteArray& head) {
    offer = updateOfferOf(size, head);
    switch (refused_.held(offer)) {
      case THeldOffer::No:
        return;
      case THeldOffer::InPlace:
        throw EUpdateDeclined(
            QStringLiteral("Предложена программа, которая уже установлена (%1 байт).").arg(size));
      case THeldOffer::Refused:
        throw EUpdateDeclined(
            QStringLiteral("Предложено отклонённое ранее обновление программы (%1 байт).")
                .arg(size));
    }
  };
  const auto aborted = [this] { return terminated_.load(); };
  if (!ctx_.download(client, target_, aborted, offered)) return false;
  // A download that showed no offer first is known by the file.
  if (offer.size <= 0) offer = updateOfferOf(target_);
  return true;
}

std::optional<TSoftwareUpdateThread::TLook> TSoftwareUpdateThread::judge(
    const TUpdateOffer& offer) {
  const QByteArray digest = fileDigest(target_, [this] { return terminated_.load(); });
  if (terminated_) return TLook::Ended;
  // The program in place, whose size and first piece any other file may
  // share: known by its whole digest, held off for a day again, also by the
  // starts to come when its file takes the time.
  if (offer.size == QFileInfo(ctx_.programPath).size() && digest == inPlaceDigest_) {
    wrote(refused_.fetchedInPlace(digest, offer), updateFetchedPath(ctx_.programPath));
    log(QStringLiteral("Предложена программа, которая уже установлена (%1 байт, SHA-256 %2): "
                       "загружена целиком и сравнена.")
            .arg(offer.size)
            .arg(QString::fromLatin1(digest)));
    return TLook::Declined;
  }
  if (refused_.refusedNow(digest)) {
    // Fetched whole once more: the next whole fetch of it waits a day again.
    wrote(refused_.fetchedAgain(digest, offer), updateRefusedPath(ctx_.programPath));
    log(QStringLiteral("Обновление программы отклонено ранее (SHA-256 %1).")
            .arg(QString::fromLatin1(digest)));
    return TLook::Failed;
  }
  if (refused_.refused(digest))
    log(QStringLiteral("Обновление программы (SHA-256 %1), отклонённое однажды, проверяется снова.")
            .arg(QString::fromLatin1(digest)));
  const QString reason = fault();
  if (terminated_) return std::nullopt;
  if (reason.isEmpty()) {
    // The download that puts it in place is its last whole fetch.
    wrote(refused_.fetchedWhole(digest), updateFetchedPath(ctx_.programPath));
    return std::nullopt;
  }
  wrote(refused_.add(digest, offer), updateRefusedPath(ctx_.programPath));
  QString text = QStringLiteral("Обновление программы %1 (%2 байт, SHA-256 %3) отклонено: %4.")
                     .arg(QLatin1String(kSoftwareUpdateRemoteName))
                     .arg(QFileInfo(target_).size())
                     .arg(QString::fromLatin1(digest), reason);
  if (refused_.refusedForGood(digest))
    text += QStringLiteral(" Отклонено второй раз и больше не принимается.");
  log(text);
  ctx_.report(text);
  return TLook::Failed;
}

QString TSoftwareUpdateThread::fault() {
  // The header first: nothing that is not a program for this machine is
  // made executable or run.
  if (const QString header = programFileFault(target_); !header.isEmpty())
    return QStringLiteral("не является программой для этой системы (%1)").arg(header);
  if (!makeExecutableLike(ctx_.programPath, target_))
    throw EFileError(QStringLiteral("Не удалось сделать исполняемым файл %1.").arg(target_));
  const TProgramCheck check = checkProgramRuns(target_, [this] { return terminated_.load(); });
  return check.runs ? QString() : check.reason;
}

void TSoftwareUpdateThread::install() {
  QString error;
  if (installProgramUpdate(ctx_.programPath, &error)) {
    log(QStringLiteral("Установлено обновление программы."));
    if (ctx_.installed) plat::runOnMain(ctx_.installed, &terminated_);
  } else {
    log(QStringLiteral("Ошибка установки обновления программы (%1)").arg(error));
    QFile::remove(target_);
  }
}
