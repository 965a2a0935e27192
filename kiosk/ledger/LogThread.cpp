#include "kiosk/ledger/LogThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "backoffice/JClient.h"
#include "backoffice/KernelAPI.h"
#include "backoffice/SqlLiteral.h"
#include "kiosk/ledger/SaleRecord.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Common.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "platform/TextCodec.h"

namespace {

constexpr int kLines = 12;  // with discount
const char kUtf8Mark[] = "\xEF\xBB\xBF";
constexpr int kOldLines = 11;  // files written before discount had a line
constexpr int kTimeoutS = 30;  // every record write
constexpr int kVmStateTimeoutS = 180;
constexpr qint64 kPassIntervalMs = 60'000;

// The information event of a record set aside starts so; such a notice that
// is refused in turn is not announced again.
const char* const kRefusedNotice = "Событие не принято сервером";

const char* const kTerminalLogFields =
    "id,vm_id,terminal_id,event_dt,event_id,event_no,event_descr,creditSource_id,amount,cell,"
    "nomenclature_id,cardProject_id,card_no,loyaltySystem_id,loayalty_card_no,discount";

// The server's answer to a second row with the same terminal and number.
bool isDuplicateMessage(const QString& message) {
  return message.contains(QLatin1String("UNTBTERMINALLOG")) ||
         message.contains(QString::fromUtf8("уже содержит запись"));
}

// A record file holds one value per line, so a line break inside a value
// would shift every line after it.
QString oneLine(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

QVariant oneLine(const QVariant& v) {
  if (v.isNull() || v.typeId() != QMetaType::QString) return v;
  return oneLine(v.toString());
}

// Ten digits that fit the 32-bit record number.
bool isRecordName(const QString& name) {
  if (name.size() != 10) return false;
  for (QChar c : name)
    if (c < u'0' || c > u'9') return false;
  return name.toULongLong() <= 0xFFFFFFFFull;
}

QString valueText(const QVariant& v) {
  if (v.isNull() || !v.isValid()) return QString();
  if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
    return FloatToStrRegional(v.toDouble());
  return oneLine(v.toString());
}

// Two digits at text[at], or -1.
int twoDigits(const QString& text, qsizetype at) {
  const QChar a = text[at], b = text[at + 1];
  if (a < u'0' || a > u'9' || b < u'0' || b > u'9') return -1;
  return (a.unicode() - u'0') * 10 + (b.unicode() - u'0');
}

// The time as the record files write it, "dd.MM.yyyy hh:mm:ss", read without
// the general parser, which costs more than the rest of a record's load.
// Anything else, or a value that is no date, is left to the general parser.
QDateTime recordTime(const QString& text) {
  if (text.size() == 19 && text[2] == u'.' && text[5] == u'.' && text[10] == u' ' &&
      text[13] == u':' && text[16] == u':') {
    const int day = twoDigits(text, 0), month = twoDigits(text, 3);
    const int century = twoDigits(text, 6), year = twoDigits(text, 8);
    const int hour = twoDigits(text, 11), minute = twoDigits(text, 14);
    const int second = twoDigits(text, 17);
    if (std::min({day, month, century, year, hour, minute, second}) >= 0) {
      const QDate date(century * 100 + year, month, day);
      const QTime time(hour, minute, second);
      if (date.isValid() && time.isValid()) {
        QDateTime dt(date, time);
        if (dt.isValid()) return dt;
      }
    }
  }
  return StrToDateTimeRegional(text);
}

[[noreturn]] void badLine(const QString& file, int line, const QString& text) {
  throw EConvertError(QStringLiteral("Event record %1: line %2 \"%3\" is not valid.")
                          .arg(file)
                          .arg(line)
                          .arg(text));
}

QVariant intLine(const QString& file, int line, const QString& text) {
  if (text.isEmpty()) return QVariant();
  bool ok = false;
  const int v = text.trimmed().toInt(&ok);
  if (!ok) badLine(file, line, text);
  return v;
}

// The number as written in the regional format; "." is taken too.
QVariant numberLine(const QString& file, int line, const QString& text) {
  if (text.isEmpty()) return QVariant();
  bool ok = false;
  const double v =
      QString(text).trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
  if (!ok) badLine(file, line, text);
  return v;
}

QVariant textLine(const QString& text) {
  return text.isEmpty() ? QVariant() : QVariant(text);
}

WireValue wireOf(const QVariant& v) {
  if (v.isNull() || !v.isValid()) return WireValue::null();
  return WireValue::fromQVariant(v);
}

bool isKnownId(const QVariant& v) {
  bool ok = false;
  return !v.isNull() && v.toLongLong(&ok) > 0 && ok;
}

// The plain files of a folder, unsorted: the queue can hold thousands, and
// a pass needs only the oldest hundred in order.
QStringList listFiles(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
}

// The row of "tbTerminalLog" for a record, without the generated id.
TVariantArray rowValues(const TLogPass& info, const TLogRecord& r) {
  return {WireValue(info.vm_id.toInt()),
          WireValue(info.terminal_id.toInt()),
          WireValue::dateTime(r.dt),
          WireValue(r.event_id),
          WireValue::longWord(r.no),
          WireValue(r.descr),
          wireOf(r.creditSource_id),
          wireOf(r.amount),
          wireOf(r.cell),
          wireOf(r.nomenclature_id),
          wireOf(r.cardProject_id),
          wireOf(r.card_no),
          wireOf(r.loyaltySystem_id),
          wireOf(r.loayalty_card_no),
          wireOf(r.discount)};
}

// The whole of a small file. Plain system calls: a long queue reads
// thousands of these, and a QFile costs several times the read itself.
bool readWhole(const QString& path, QByteArray& out) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  out.clear();
  if (ok) out.reserve(qsizetype(std::max<off_t>(st.st_size, 0)) + 1);
  char chunk[4096];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    out.append(chunk, qsizetype(n));
  }
  ::close(fd);
  return ok;
}

// Adds the time a scope takes to one figure of the drain statistics.
class Timed {
 public:
  Timed(std::mutex& m, qint64& us) : m_(m), us_(us) { t_.start(); }
  ~Timed() {
    const qint64 us = t_.nsecsElapsed() / 1000;
    std::lock_guard lock(m_);
    us_ += us;
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::mutex& m_;
  qint64& us_;
  QElapsedTimer t_;
};

}  // namespace

// --- TLogRecord ---------------------------------------------------------------

QString TLogRecord::fileNameOf(quint32 no) {
  return QStringLiteral("%1").arg(no, 10, 10, QLatin1Char('0'));
}

QByteArray TLogRecord::toFileBytes() const {
  const QStringList lines{DateTimeToStrRegional(dt),
                          QString::number(event_id),
                          oneLine(descr),
                          valueText(amount),
                          valueText(cell),
                          valueText(nomenclature_id),
                          valueText(creditSource_id),
                          valueText(cardProject_id),
                          valueText(card_no),
                          valueText(loyaltySystem_id),
                          valueText(loayalty_card_no),
                          valueText(discount)};
  const QString text = lines.join(QLatin1String("\r\n")) + QLatin1String("\r\n");
  // windows-1251 keeps the files as earlier versions wrote and read them; a
  // text it cannot carry ("₽" of a discounted price) goes as UTF-8 behind its
  // byte-order mark, which no record in windows-1251 starts with.
  QByteArray bytes = plat::toAnsi(text);
  if (plat::fromAnsi(bytes) != text) bytes = QByteArray(kUtf8Mark) + text.toUtf8();
  return bytes;
}

TLogRecord TLogRecord::fromFileBytes(const QString& fileName, const QByteArray& bytes) {
  if (!isRecordName(fileName))
    throw EConvertError(QStringLiteral("Event record %1: not a record number.").arg(fileName));
  QString text;
  if (bytes.startsWith(kUtf8Mark)) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    text = utf8(QByteArrayView(bytes).sliced(qsizetype(sizeof kUtf8Mark) - 1));
    if (utf8.hasError())
      throw EConvertError(QStringLiteral("Event record %1: not valid UTF-8.").arg(fileName));
  } else {
    text = plat::fromAnsi(bytes);
  }
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QStringList lines = text.split(QLatin1Char('\n'));
  // Trailing empty lines carry nothing; anything else past the last line
  // means the lines are shifted and no value can be trusted.
  while (lines.size() > kOldLines && lines.last().isEmpty()) lines.removeLast();
  if (lines.size() > kLines)
    throw EConvertError(QStringLiteral("Event record %1: too many lines.").arg(fileName));
  while (lines.size() < kLines) lines << QString();

  TLogRecord r;
  r.no = fileName.toUInt();
  try {
    r.dt = recordTime(lines[0]);
  } catch (const Exception&) {
    badLine(fileName, 1, lines[0]);
  }
  bool ok = false;
  r.event_id = lines[1].trimmed().toInt(&ok);
  if (!ok) badLine(fileName, 2, lines[1]);
  r.descr = lines[2];
  r.amount = numberLine(fileName, 4, lines[3]);
  r.cell = intLine(fileName, 5, lines[4]);
  r.nomenclature_id = intLine(fileName, 6, lines[5]);
  r.creditSource_id = intLine(fileName, 7, lines[6]);
  r.cardProject_id = intLine(fileName, 8, lines[7]);
  r.card_no = textLine(lines[8]);
  r.loyaltySystem_id = intLine(fileName, 10, lines[9]);
  r.loayalty_card_no = textLine(lines[10]);
  r.discount = numberLine(fileName, 12, lines[11]);
  return r;
}

namespace {

QString stagingDir(const QString& logDir) {
  return logDir + QLatin1String("/.tmp");
}

// Written whole beside the queue, then renamed in (enterStaged), so the
// worker never lists a half-written record and a crash of the program leaves
// no torn one. Nothing is synced here: the folder it passes through needs no
// sync, and the record's own syncs are the caller's (saveToFile, or the
// queue's disk thread), so a thread that must not wait for the disk can
// queue an event.
void stageRecord(const TLogRecord& r, const QString& logDir) {
  plat::writeFileWhole(stagingDir(logDir) + QLatin1Char('/') + TLogRecord::fileNameOf(r.no),
                       r.toFileBytes());
}

QString stagedPath(const QString& logDir, quint32 no) {
  return stagingDir(logDir) + QLatin1Char('/') + TLogRecord::fileNameOf(no);
}

// Puts a staged record's bytes on the disk; raises EFileError and drops the
// staged file when that fails.
void syncStaged(const QString& logDir, quint32 no) {
  const QString tmp = stagedPath(logDir, no);
  if (plat::syncFile(tmp)) return;
  QFile::remove(tmp);
  throw EFileError(QStringLiteral("Cannot write file \"%1\".").arg(tmp));
}

// The staged record takes its name in the queue; the queue folder's sync is
// the caller's, once for all the records it enters together.
void enterStaged(const QString& logDir, quint32 no) {
  const QString name = TLogRecord::fileNameOf(no);
  const QString tmp = stagingDir(logDir) + QLatin1Char('/') + name;
  const QString target = logDir + QLatin1Char('/') + name;
  if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) {
    const int error = errno;
    QFile::remove(tmp);
    throw EFileError(QStringLiteral("Cannot write file \"%1\". %2")
                         .arg(target, QString::fromLocal8Bit(::strerror(error))));
  }
}

void syncQueueFolder(const QString& logDir) {
  if (!plat::syncFolderAt(logDir))
    throw EFileError(QStringLiteral("Cannot write file \"%1\".").arg(logDir));
}

// An empty file under the number of an event whose file could not be
// written. Creating it takes no data block, so it is made even on a full
// disk; it keeps the number from being given out again after a restart,
// since the queue's newest name counts then, and it tells the next start
// that the event may be lost. The record's file replaces it once one can be
// written. A disk with no free inode refuses it too; the floor then holds
// the number. Returns why it could not be made, empty when it was.
QString holdNumber(const QString& logDir, quint32 no) {
  const QString path = logDir + QLatin1Char('/') + TLogRecord::fileNameOf(no);
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST)
    return QStringLiteral("пустой файл номера %1 не создан: %2")
        .arg(no)
        .arg(QString::fromLocal8Bit(std::strerror(errno)));
  if (fd >= 0) ::close(fd);
  // Only a synced folder keeps the entry through a power cut.
  if (!plat::syncFolderOf(path))
    return QStringLiteral("пустой файл номера %1 не записан на диск").arg(no);
  return {};
}

// "1–3, 5, 7–20000": runs of consecutive numbers as ranges, so that a notice
// of thousands of numbers stays a line. numbers ascend.
QString numberRanges(const std::vector<quint32>& numbers) {
  QStringList parts;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    parts << (j == i ? QString::number(numbers[i])
                     : QString::number(numbers[i]) + QChar(0x2013) + QString::number(numbers[j]));
    i = j + 1;
  }
  return parts.join(QStringLiteral(", "));
}

}  // namespace

void TLogRecord::saveToFile(const QString& logDir) const {
  stageRecord(*this, logDir);
  syncStaged(logDir, no);
  enterStaged(logDir, no);
  syncQueueFolder(logDir);
}

// --- TVmState -----------------------------------------------------------------

QString TVmState::getEvaErrorCodes(const TCarimaliEvaState* carimali) const {
  QString s;
  if (no_pos_terminal) s += QLatin1String("ZM1\r");
  if (!carimali && no_coffee_vm) s += QLatin1String("ZM2\r");
  if (coffee_vm_err_code > 0) s += QLatin1String("ZM3_") + QString::number(coffee_vm_err_code);
  if (carimali) {
    if (carimali->msSinceStart > 15'000 && carimali->msSinceLastExchange > 5'000)
      s += QLatin1String("ZM2\r");
    if (carimali->noWater) s += QLatin1String("ZM4\r");
    if (carimali->noCoffee) s += QLatin1String("ZM5\r");
    if (carimali->trayFull) s += QLatin1String("ZM6\r");
    if (carimali->bunkerErrorCode != 0)
      s += QLatin1String("ZM7_") + QString::number(carimali->bunkerErrorCode);
  }
  // Trim every control character and blank at both ends, as the server expects.
  qsizetype b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.mid(b, e - b);
}

// --- TLogThread ---------------------------------------------------------------

TLogThread::TLogThread(TLogThreadContext context)
    : ctx_(std::move(context)),
      log_dir(ctx_.dataFolder + QLatin1String("/Log")),
      last_sent_rec_no_file_name(ctx_.dataFolder + QLatin1String("/lsln")),
      floor_(ctx_.dataFolder + QLatin1String("/rec_no")),
      saleLedger_(std::make_unique<TSaleLedger>(ctx_.dataFolder, ctx_.log, *this)) {
  restore();
}

TLogThread::~TLogThread() {
  stop();
}

void TLogThread::stop() {
  terminate();
  if (worker_.joinable()) worker_.join();
  if (forsaken_) return;
  // The disk may have room by now: what waits in memory only is written,
  // and what was sent is settled, before the program ends.
  saveUnsaved();
  std::vector<quint32> none;
  QString marker;
  settle(none, marker, false);
  // The floor back to the last number given, so the next start goes on
  // without a gap; on a full disk the reserve stays, which is safe.
  std::lock_guard lock(cs);
  try {
    floor_.settle(rec_no);
  } catch (const Exception&) {
  }
}

void TLogThread::forsakeDataFolder() {
  forsaken_ = true;
  terminate();
  if (worker_.joinable()) worker_.join();
}

void TLogThread::start() {
  if (worker_.joinable() || terminated_) return;
  worker_ = std::thread([this] { run(); });
}

void TLogThread::terminate() {
  terminated_ = true;
  stop_.interrupt();
  { std::lock_guard lock(cs); }
  wake_.notify_all();
}

void TLogThread::logLine(const QString& text) const {
  if (!ctx_.log) return;
  try {
    ctx_.log(text);
  } catch (...) {
  }
}

void TLogThread::restore() {
  QString floorFailure;
  {
    std::lock_guard lock(cs);
    floor_.load();
    // A move of numbers that a crash cut short goes first, so that no file
    // is listed under the number it had before.
    moving_ = floor_.shift();
    if (moving_.pending()) finishShift();
    QFile lsln(last_sent_rec_no_file_name);
    if (lsln.open(QIODevice::ReadOnly)) {
      bool ok = false;
      const quint32 n = QString::fromLatin1(lsln.readAll()).trimmed().toUInt(&ok);
      if (ok) rec_no = last_sent_ = n;
    }
    plat::tryMakeFolderPath(log_dir);
    // Leftovers of writes a crash cut short; their events were never queued.
    QDir(stagingDir(log_dir)).removeRecursively();
    // Made again now, so that the first sale of the run does not pay for the
    // sync that a new folder's parent takes.
    plat::tryMakeFolderPath(stagingDir(log_dir));
    // A number is never given out twice: not after an upload (lsln), not while
    // its file waits, not after its file was set aside.
    const std::vector<quint32> queue = listQueue(moving_);
    if (!queue.empty()) rec_no = std::max(rec_no, queue.back());
    for (const QString& dir :
         {QStringLiteral("bad"), QString::fromLatin1(TSetAsidePolicy::kFolder)})
      for (const QString& file : listFiles(log_dir + QLatin1Char('/') + dir)) {
        const QString name = TSetAsidePolicy::originalName(file);
        if (isRecordName(name)) rec_no = std::max(rec_no, name.toUInt());
      }
    // And not when nothing of it reached the disk but the floor.
    rec_no = std::max(rec_no, floor_.floor());
    waiting_.assign(queue.begin(), queue.end());
    restoredRecNo_ = rec_no;
    try {
      floor_.reserve(rec_no);
    } catch (const Exception& e) {
      floorRefused_ = true;
      floorFailure = e.message();
    }
  }
  if (!floorFailure.isEmpty()) logLine(QStringLiteral("TLogThread: ") + floorFailure);
  loadWaiting();
}

quint32 TLogThread::nextNumber() {
  const quint32 no = ++rec_no;
  // The worker keeps the reserve ahead; this is for a burst that used it up.
  // Once the disk refused, only the worker tries again, so that a full disk
  // costs no adding thread a failed write per event.
  if (!floor_.covers(no) && !floorRefused_) {
    try {
      floor_.reserve(no);
    } catch (const Exception&) {
      floorRefused_ = true;
    }
  }
  return no;
}

void TLogThread::renewFloor() {
  QString failure;
  {
    std::lock_guard lock(cs);
    if (!floor_.due(rec_no)) return;
    try {
      floor_.reserve(rec_no);
      floorRefused_ = false;
    } catch (const Exception& e) {
      floorRefused_ = true;
      failure = e.message();
    }
  }
  if (!failure.isEmpty() && failure != floorFailure_)
    logLine(QStringLiteral("TLogThread: ") + failure);
  floorFailure_ = failure;
}

void TLogThread::checkNumbers(TJClient& client, const TLogPass& info) {
  {
    std::lock_guard lock(cs);
    if (moving_.pending() && !finishShift())
      throw EFileError(QStringLiteral("Event numbers are still moving in %1").arg(log_dir));
  }
  if (numbersChecked_) return;
  WireValue highest;
  try {
    highest = client.selectValue(
        QStringLiteral("select max(event_no) from tbTerminalLog where terminal_id = %1")
            .arg(SqlLiteral::largeInteger(info.terminal_id.toString())),
        kTimeoutS);
  } catch (const EServerError& e) {
    // A back office that does not let the kiosk read its log: the numbers
    // kept here stand alone, as before.
    numbersChecked_ = true;
    logLine(QStringLiteral("TLogThread: ") + e.message() + QStringLiteral(" (0)"));
    return;
  }
  numbersChecked_ = true;
  if (highest.isNull()) return;
  const qint64 n = highest.toInt64();
  QString line;
  bool done;
  {
    std::lock_guard lock(cs);
    if (n <= qint64(restoredRecNo_) || n > qint64(0xFFFFFFFFu)) return;
    done = shiftNumbers(quint32(n), line);
  }
  logLine(line);
  if (!done) throw EFileError(QStringLiteral("Event numbers are still moving in %1").arg(log_dir));
}

bool TLogThread::shiftNumbers(quint32 highest, QString& line) {
  const quint32 from = restoredRecNo_ + 1, to = rec_no;
  const quint32 top = std::max(highest, to);
  const QString known = QStringLiteral(
                            "TLogThread: сервер знает номера событий до %1, а здесь были известны "
                            "только до %2")
                            .arg(highest)
                            .arg(restoredRecNo_);
  if (to < from) {
    // Nothing numbered yet in this run: numbering simply goes on above.
    rec_no = top;
    restoredRecNo_ = top;
    try {
      floor_.reserve(rec_no);
    } catch (const Exception&) {
      floorRefused_ = true;
    }
    line = known;
    return true;
  }
  // Above both the server's numbers and this run's own, so that a name in
  // from..to is always one not moved yet, whatever a crash leaves.
  const TNumberShift shift{from, to, top - restoredRecNo_};
  moving_ = shift;
  try {
    floor_.write(std::max(floor_.floor(), top + (to - restoredRecNo_) + TNumberFloor::kReserve),
                 shift);
  } catch (const Exception&) {
    // A full disk: the move goes on all the same, since holding the queue
    // back would cost more than a crash during the renames could.
    floorRefused_ = true;
  }
  auto moved = [&](quint32 no) { return shift.covers(no) ? no + shift.by : no; };
  std::map<quint32, TLogRecord> renumbered;
  for (auto& [no, r] : records) {
    r.no = moved(no);
    renumbered.emplace(r.no, std::move(r));
  }
  records.swap(renumbered);
  for (quint32& no : waiting_) no = moved(no);
  std::set<quint32> unsaved;
  for (quint32 no : unsaved_) unsaved.insert(moved(no));
  unsaved_.swap(unsaved);
  rec_no = to + shift.by;
  auto span = [](quint32 a, quint32 b) {
    return a == b ? QString::number(a) : QString::number(a) + QChar(0x2013) + QString::number(b);
  };
  line = known + QStringLiteral(": события № %1 этого запуска получают номера %2")
                     .arg(span(from, to), span(from + shift.by, to + shift.by));
  return finishShift();
}

bool TLogThread::finishShift() {
  const TNumberShift shift = moving_;
  std::vector<quint32> nos;
  for (const QString& name : listFiles(log_dir))
    if (isRecordName(name) && shift.covers(name.toUInt())) nos.push_back(name.toUInt());
  // Highest first: the name a file moves to is free, since any file under
  // it was moved before.
  std::sort(nos.rbegin(), nos.rend());
  bool done = true;
  for (quint32 no : nos) {
    const QString path = log_dir + QLatin1Char('/') + TLogRecord::fileNameOf(no);
    const QString target = log_dir + QLatin1Char('/') + TLogRecord::fileNameOf(no + shift.by);
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()))
      done = false;
  }
  if (!nos.empty() && !plat::syncFolderOf(QDir(log_dir).filePath(TLogRecord::fileNameOf(0))))
    done = false;
  if (!done) return false;
  moving_ = {};
  if (!floor_.shift().pending()) return true;
  try {
    floor_.write(floor_.floor(), {});
  } catch (const Exception&) {
    // Left in the file, the move finds nothing more to rename: its numbers
    // lie below every number given out since.
    floor_.dropShift();
  }
  return true;
}

std::vector<quint32> TLogThread::listQueue(const TNumberShift& moving) {
  Timed timed(statsMutex_, stats_.listUs);
  std::vector<quint32> nos;
  for (const QString& name : listFiles(log_dir)) {
    if (isRecordName(name)) {
      if (!moving.covers(name.toUInt())) nos.push_back(name.toUInt());
    } else
      moveAside(name);
  }
  std::sort(nos.begin(), nos.end());
  std::lock_guard lock(statsMutex_);
  ++stats_.listings;
  return nos;
}

void TLogThread::loadWaiting() {
  Timed timed(statsMutex_, stats_.loadUs);
  // One file at a time under the lock, so add() waits for one read at most.
  for (;;) {
    std::lock_guard lock(cs);
    if (int(records.size()) >= kMaxRecords || waiting_.empty()) return;
    const quint32 no = waiting_.front();
    waiting_.pop_front();
    loadInto(TLogRecord::fileNameOf(no));
  }
}

bool TLogThread::loadInto(const QString& name) {
  if (!isRecordName(name)) {
    moveAside(name);
    return false;
  }
  const quint32 no = name.toUInt();
  if (records.count(no)) return true;
  // Sent already; its file goes once lsln can say so.
  if (unsettled_.count(no)) return false;
  QByteArray bytes;
  if (!readWhole(log_dir + QLatin1Char('/') + name, bytes)) {
    // Gone since the listing (uploaded meanwhile) or not readable now: try again later.
    return false;
  }
  if (bytes.isEmpty()) {
    // A number held for an event whose file could not be written. One of
    // this run's numbers waits in memory; an earlier run's ended with the
    // program before its file could be written.
    if (no <= restoredRecNo_) lost_.insert(no);
    return false;
  }
  try {
    records.emplace(no, TLogRecord::fromFileBytes(name, bytes));
    return true;
  } catch (const Exception& e) {
    logLine(QStringLiteral("TLogThread: ") + e.message());
    moveAside(name);
    return false;
  }
}

void TLogThread::moveAside(const QString& name) {
  if (!TSetAsidePolicy::moveInto(log_dir + QLatin1Char('/') + name,
                                 log_dir + QLatin1String("/bad")))
    logLine(QStringLiteral("TLogThread: cannot move %1 aside").arg(name));
}

void TLogThread::add(int event_id, const QString& descr) {
  add(event_id, descr, {}, {}, {}, {}, {}, {}, {}, {}, {});
}

void TLogThread::add(int event_id, const QString& descr, const QVariant& creditSource_id,
                     const QVariant& amount, const QVariant& cell,
                     const QVariant& nomenclature_id) {
  add(event_id, descr, creditSource_id, amount, cell, nomenclature_id, {}, {}, {}, {}, {});
}

void TLogThread::add(int event_id, const QString& descr, const QVariant& creditSource_id,
                     const QVariant& amount, const QVariant& cell, const QVariant& nomenclature_id,
                     const QVariant& cardProject_id, const QVariant& card_no) {
  add(event_id, descr, creditSource_id, amount, cell, nomenclature_id, cardProject_id, card_no, {},
      {}, {});
}

TLogRecord TLogThread::newRecord(int event_id, const QString& descr,
                                 const QVariant& creditSource_id, const QVariant& amount,
                                 const QVariant& cell, const QVariant& nomenclature_id,
                                 const QVariant& cardProject_id, const QVariant& card_no,
                                 const QVariant& loyaltySystem_id, const QVariant& loayalty_card_no,
                                 const QVariant& discount) {
  TLogRecord r;
  QDateTime now = QDateTime::currentDateTime();
  now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
  r.dt = now;
  r.event_id = event_id;
  r.descr = oneLine(descr);
  r.creditSource_id = creditSource_id;
  r.amount = amount;
  r.cell = cell;
  r.nomenclature_id = nomenclature_id;
  r.cardProject_id = cardProject_id;
  r.card_no = oneLine(card_no);
  r.loyaltySystem_id = loyaltySystem_id;
  r.loayalty_card_no = oneLine(loayalty_card_no);
  r.discount = discount;
  return r;
}

void TLogThread::enter(const TLogRecord& r) {
  if (records.count(r.no)) return;
  if (int(records.size()) < kMaxRecords) {
    records.emplace(r.no, r);
    immediate_checking = true;
  } else if (std::find(waiting_.begin(), waiting_.end(), r.no) == waiting_.end()) {
    // In number order, so the oldest is loaded first.
    waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), r.no), r.no);
  }
}

void TLogThread::add(int event_id, const QString& descr, const QVariant& creditSource_id,
                     const QVariant& amount, const QVariant& cell, const QVariant& nomenclature_id,
                     const QVariant& cardProject_id, const QVariant& card_no,
                     const QVariant& loyaltySystem_id, const QVariant& loayalty_card_no,
                     const QVariant& discount) {
  std::vector<TLogRecord> one;
  try {
    one.push_back(newRecord(event_id, descr, creditSource_id, amount, cell, nomenclature_id,
                            cardProject_id, card_no, loyaltySystem_id, loayalty_card_no, discount));
  } catch (const std::exception& e) {
    logLine(QStringLiteral("TLogThread: ") + exceptionMessage(e));
    return;
  }
  addNow(one);
}

void TLogThread::addNow(std::vector<TLogRecord>& batch) {
  QStringList failures;
  std::vector<std::pair<QString, quint32>> written;
  try {
    // Whole and in place under the lock, so the worker never meets a number
    // without its file; the syncs come later, on the disk thread, and until
    // they are done the record is not uploaded: once the server has a
    // number, a power cut must not leave the number free for a new event.
    std::lock_guard lock(cs);
    for (TLogRecord& r : batch) {
      r.no = nextNumber();
      bool saved = false;
      try {
        stageRecord(r, log_dir);
        enterStaged(log_dir, r.no);
        saved = true;
        written.emplace_back(log_dir + QLatin1Char('/') + TLogRecord::fileNameOf(r.no), r.no);
        inFlight_.insert(r.no);
      } catch (const Exception& e) {
        // Still sent while the program runs, and written when the disk has
        // room again; only an end of the program before that loses it.
        failures << e.message();
      }
      if (!saved) {
        if (const QString held = keepUnsaved(r); !held.isEmpty()) failures << held;
      } else {
        enter(r);
      }
    }
  } catch (const std::exception& e) {
    failures << exceptionMessage(e);
  } catch (...) {
    failures << QStringLiteral("unknown error");
  }
  wake_.notify_all();
  for (const auto& [path, no] : written) syncLater(path, no);
  for (const QString& failure : failures) logLine(QStringLiteral("TLogThread: ") + failure);
}

void TLogThread::syncLater(const QString& path, quint32 no) {
  {
    std::lock_guard lock(syncMutex_);
    unsynced_.emplace_back(path, no);
    if (syncPosted_) return;
    syncPosted_ = true;
  }
  syncer_.post([this] { syncWritten(); });
}

void TLogThread::syncWritten() {
  std::vector<std::pair<QString, quint32>> files;
  {
    std::lock_guard lock(syncMutex_);
    files.swap(unsynced_);
    syncPosted_ = false;
  }
  // A file that fails its sync is written again by nobody, so the failure
  // is only told. A power cut before these syncs leaves it empty or without
  // its name: an empty file counts as a lost event at the next start, and
  // is reported.
  int failed = 0;
  for (const auto& [path, no] : files)
    if (!plat::syncFile(path) && QFileInfo::exists(path)) ++failed;
  if (!plat::syncFolderAt(log_dir)) ++failed;
  {
    std::lock_guard lock(cs);
    for (const auto& [path, no] : files) inFlight_.erase(no);
    immediate_checking = true;
  }
  wake_.notify_all();
  if (failed)
    logLine(QStringLiteral("TLogThread: %1 syncs of the queue folder failed").arg(failed));
}

void TLogThread::waitForSyncs() {
  const qint64 deadline = plat::clock().nowMs() + kDrainSliceMs;
  std::unique_lock lock(cs);
  plat::waitUntilMs(wake_, lock, deadline, [this] { return terminated_ || inFlight_.empty(); });
}

std::vector<quint32> TLogThread::addAll(
    std::vector<TLogRecord> batch, const std::function<void(const std::vector<quint32>&)>& commit,
    std::function<void()> durable) {
  std::vector<quint32> numbers;
  if (!commit) {
    // Nothing else proves them: their files are written at once, as add's.
    addNow(batch);
    for (const TLogRecord& r : batch) numbers.push_back(r.no);
    return numbers;
  }
  QStringList failures;
  try {
    std::lock_guard lock(cs);
    for (TLogRecord& r : batch) {
      r.no = nextNumber();
      numbers.push_back(r.no);
      inFlight_.insert(r.no);
    }
    if (commit) {
      try {
        commit(numbers);
      } catch (const std::exception& e) {
        failures << exceptionMessage(e);
      }
    }
  } catch (const std::exception& e) {
    failures << exceptionMessage(e);
  } catch (...) {
    failures << QStringLiteral("unknown error");
  }
  for (const QString& failure : failures) logLine(QStringLiteral("TLogThread: ") + failure);
  syncer_.post([this, batch = std::move(batch), durable = std::move(durable)] {
    if (durable) {
      try {
        durable();
      } catch (const std::exception& e) {
        logLine(QStringLiteral("TLogThread: ") + exceptionMessage(e));
      }
    }
    writeStep(batch);
  });
  return numbers;
}

void TLogThread::writeStep(const std::vector<TLogRecord>& batch) {
  // Write all, sync all, rename all, sync the folder once: n + 1 syncs for
  // n records, and no lock held across any of them.
  QStringList failures;
  std::vector<bool> entered(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    try {
      stageRecord(batch[i], log_dir);
      syncStaged(log_dir, batch[i].no);
      entered[i] = true;
    } catch (const Exception& e) {
      failures << e.message();
    }
  }
  bool any = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!entered[i]) continue;
    try {
      enterStaged(log_dir, batch[i].no);
      any = true;
    } catch (const Exception& e) {
      failures << e.message();
      entered[i] = false;
    }
  }
  if (any) {
    try {
      syncQueueFolder(log_dir);
    } catch (const Exception& e) {
      failures << e.message();
    }
  }
  {
    std::lock_guard lock(cs);
    for (size_t i = 0; i < batch.size(); ++i) {
      inFlight_.erase(batch[i].no);
      if (entered[i])
        enter(batch[i]);
      else if (const QString held = keepUnsaved(batch[i]); !held.isEmpty())
        failures << held;
    }
  }
  wake_.notify_all();
  for (const QString& failure : failures) logLine(QStringLiteral("TLogThread: ") + failure);
}

void TLogThread::flush() {
  syncer_.flush();
}

std::vector<quint32> TLogThread::adoptStaged(const QString& dataFolder,
                                             const std::vector<quint32>& numbers) {
  const QString logDir = dataFolder + QLatin1String("/Log");
  std::vector<quint32> adopted;
  for (quint32 no : numbers) {
    const QString name = TLogRecord::fileNameOf(no);
    // One already in the queue, or uploaded and gone, is not staged any more.
    if (!QFileInfo::exists(stagingDir(logDir) + QLatin1Char('/') + name) ||
        QFileInfo::exists(logDir + QLatin1Char('/') + name))
      continue;
    try {
      enterStaged(logDir, no);
      adopted.push_back(no);
    } catch (const Exception&) {
    }
  }
  if (!adopted.empty()) plat::syncFolderAt(logDir);
  return adopted;
}

quint32 TLogThread::recNo() const {
  std::lock_guard lock(cs);
  return rec_no;
}

int TLogThread::queuedCount() const {
  std::lock_guard lock(cs);
  return int(records.size());
}

std::vector<TLogRecord> TLogThread::queued() const {
  std::lock_guard lock(cs);
  std::vector<TLogRecord> out;
  for (const auto& [no, r] : records) out.push_back(r);
  return out;
}

int TLogThread::waitingOnDiskCount() const {
  std::lock_guard lock(cs);
  return int(waiting_.size());
}

TLogDrainStats TLogThread::drainStats() const {
  std::lock_guard lock(statsMutex_);
  return stats_;
}

void TLogThread::run() {
  auto client = std::make_unique<TJClient>();
  TClientInterrupt::Scope interruptible(stop_, client.get());
  while (!terminated_) {
    runPass(*client);
    if (terminated_) break;
    waitForWork();
  }
}

void TLogThread::runPass(TJClient& client) {
  pass(client, marker_);
}

bool TLogThread::refused(const TLogRecord& r, const QString& message) {
  const QString name = TLogRecord::fileNameOf(r.no);
  if (!setAside_.refused(name)) return false;
  const QString dir = log_dir + QLatin1Char('/') + QLatin1String(TSetAsidePolicy::kFolder);
  bool moved = false;
  bool inMemory = false;
  {
    std::lock_guard lock(cs);
    const QString source = log_dir + QLatin1Char('/') + name;
    if (!unsaved_.count(r.no) && QFileInfo::exists(source)) {
      moved = TSetAsidePolicy::moveInto(source, dir);
    } else {
      // Its file could not be written when it was queued. It is kept all
      // the same, on disk if that works now, else in memory; the empty
      // file holding its number stays until it is on disk.
      moved = true;
      inMemory = !writeSetAside(r, dir);
      if (inMemory)
        setAsideInMemory_.emplace(r.no, r);
      else
        ::unlink(QFile::encodeName(source));
      unsaved_.erase(r.no);
    }
    if (moved) records.erase(r.no);
  }
  if (!moved) {
    logLine(QStringLiteral("TLogThread: запись %1 не перенесена в Log/refused").arg(name));
    return false;
  }
  logLine(QStringLiteral("TLogThread: запись %1 (событие %2) отклонена сервером не менее %3 раз "
                         "подряд за час и %4: %5")
              .arg(name)
              .arg(r.event_id)
              .arg(TSetAsidePolicy::kRefusalLimit)
              .arg(inMemory ? QStringLiteral("отложена в памяти, её файл не записывается")
                            : QStringLiteral("перенесена в Log/refused"))
              .arg(message));
  if (!(r.event_id == evInformation && r.descr.startsWith(QString::fromUtf8(kRefusedNotice))))
    add(evInformation,
        QString::fromUtf8(kRefusedNotice) + QStringLiteral(" и отложено: № %1, код %2 (%3)")
                                                .arg(r.no)
                                                .arg(r.event_id)
                                                .arg(message));
  return true;
}

bool TLogThread::sendRow(TJClient& client, const TLogPass& info, const TLogRecord& r,
                         QString& refusal) {
  try {
    Timed timed(statsMutex_, stats_.uploadUs);
    client.insertRec(QStringLiteral("tbTerminalLog"), QLatin1String(kTerminalLogFields),
                     WireValue(rowValues(info, r)), kTimeoutS);
  } catch (const EServerError& e) {
    if (isDuplicateMessage(e.message())) return true;
    // Only the server's own answer counts against the record; a transport
    // failure says nothing about it.
    refusal = e.message();
    return false;
  } catch (const Exception& e) {
    if (!isDuplicateMessage(e.message())) throw;
  }
  return true;
}

bool TLogThread::writeSetAside(const TLogRecord& r, const QString& dir) {
  try {
    stageRecord(r, log_dir);
    syncStaged(log_dir, r.no);
  } catch (const Exception&) {
    return false;
  }
  const QString staged = stagingDir(log_dir) + QLatin1Char('/') + TLogRecord::fileNameOf(r.no);
  if (TSetAsidePolicy::moveInto(staged, dir)) return true;
  QFile::remove(staged);
  return false;
}

void TLogThread::keepSetAsideOnDisk(const QString& dir) {
  // Only the worker changes these; the writes, with their syncs, go without
  // the lock that add() needs.
  std::vector<TLogRecord> pending;
  {
    std::lock_guard lock(cs);
    for (const auto& [no, r] : setAsideInMemory_) pending.push_back(r);
  }
  for (const TLogRecord& r : pending) {
    if (!writeSetAside(r, dir)) continue;
    std::lock_guard lock(cs);
    ::unlink(QFile::encodeName(log_dir + QLatin1Char('/') + TLogRecord::fileNameOf(r.no)));
    setAsideInMemory_.erase(r.no);
  }
}

void TLogThread::retrySetAside(TJClient& client, const TLogPass& info, QString& marker) {
  marker = QStringLiteral("13");
  const QString dir = log_dir + QLatin1Char('/') + QLatin1String(TSetAsidePolicy::kFolder);
  keepSetAsideOnDisk(dir);
  QStringList names = TSetAsidePolicy::files(dir);
  {
    std::lock_guard lock(cs);
    for (const auto& [no, r] : setAsideInMemory_) names << TLogRecord::fileNameOf(no);
  }
  const qint64 sliceEnd = plat::clock().nowMs() + TSetAsidePolicy::kRoundSliceMs;
  for (const QString& item : setAside_.roundAhead(names)) {
    if (terminated_) return;
    // A record the server refuses slowly must not hold back a sale: new
    // events go first, and the round goes on in a later pass.
    if (queuedCount() > 0 || waitingOnDiskCount() > 0 || plat::clock().nowMs() >= sliceEnd) {
      immediate_checking = true;
      return;
    }
    retryOne(client, info, dir, item);
    setAside_.handled(item);
  }
  setAside_.retried();
}

void TLogThread::retryOne(TJClient& client, const TLogPass& info, const QString& dir,
                          const QString& item) {
  const QString name = TSetAsidePolicy::originalName(item);
  if (!isRecordName(name)) return;
  const QString path = dir + QLatin1Char('/') + item;
  TLogRecord r;
  bool inMemory = false;
  QByteArray bytes;
  if (readWhole(path, bytes)) {
    try {
      r = TLogRecord::fromFileBytes(name, bytes);
    } catch (const Exception& e) {
      logLine(QStringLiteral("TLogThread: ") + e.message());
      return;
    }
  } else {
    std::lock_guard lock(cs);
    const auto it = setAsideInMemory_.find(name.toUInt());
    if (item != name || it == setAsideInMemory_.end()) return;
    r = it->second;
    inMemory = true;
  }
  QString refusal;
  if (!sendRow(client, info, r, refusal)) return;  // still refused: next round
  // lsln first, as for the queue: the number must not be given out again
  // once its file is gone.
  writeLastSent(r.no);
  if (inMemory) {
    std::lock_guard lock(cs);
    setAsideInMemory_.erase(r.no);
    ::unlink(QFile::encodeName(log_dir + QLatin1Char('/') + name));  // the held number
  } else {
    ::unlink(QFile::encodeName(path));
  }
  logLine(QStringLiteral("TLogThread: отложенная запись %1 (событие %2) принята сервером")
              .arg(name)
              .arg(r.event_id));
}

void TLogThread::pass(TJClient& client, QString& marker) {
  // Cleared before the hand-over, so an event added from here on always
  // earns the next pass instead of being lost between the two.
  immediate_checking = false;
  {
    std::lock_guard lock(statsMutex_);
    ++stats_.passes;
  }
  TLogPass info;
  if (ctx_.synchronize) {
    Timed timed(statsMutex_, stats_.handOverUs);
    const bool ran = plat::runOnMain([&] { ctx_.synchronize(client, info); }, &terminated_);
    if (!ran) return;
  }
  if (!info.evaErrorCodes.isEmpty()) cleared_event_queued_ = false;
  renewFloor();
  announceLost();
  saveUnsaved();
  // Rows and codes belong to a machine: until the ids are known nothing goes
  // out, and nothing is lost, since the records wait on disk.
  const bool idsKnown = isKnownId(info.vm_id) && isKnownId(info.terminal_id);
  std::vector<quint32> sent;  // uploaded; lsln and their files not yet updated
  try {
    if (isKnownId(info.vm_id) && info.evaErrorCodes != prev_eva_error_codes) {
      if (info.evaErrorCodes.isEmpty() && !cleared_event_queued_) {
        add(evEquipmentErrorsCleared, QString());
        cleared_event_queued_ = true;
      }
      TKernelAPI(&client).vekta_vm_state(info.vm_id.toInt(), info.evaErrorCodes, kVmStateTimeoutS);
      prev_eva_error_codes = info.evaErrorCodes;
    }

    // Before anything of this run goes out: a number the server has seen
    // already would lose its event as a duplicate.
    if (idsKnown) {
      marker = QStringLiteral("0");
      checkNumbers(client, info);
    }
    settle(sent, marker);
    marker = QStringLiteral("1");
    // A long queue goes batch after batch within one pass, each batch loaded
    // from the files known to wait, so the hand-over and the folder's
    // listing are paid once rather than once per batch.
    const qint64 sliceEnd = plat::clock().nowMs() + kDrainSliceMs;
    qint64 nextSettle = plat::clock().nowMs() + kSettleIntervalMs;
    while (idsKnown && !terminated_) {
      // What was added a moment ago (this pass's own notices too) goes
      // once it is on the disk.
      waitForSyncs();
      marker = QStringLiteral("11");
      loadWaiting();
      marker = QStringLiteral("2");
      std::vector<TLogRecord> batch;
      {
        std::lock_guard lock(cs);
        batch.reserve(std::min<size_t>(records.size(), kMaxBatch));
        // Nothing numbered after a sale whose files are still to come goes
        // first: lsln must not pass a number that a restart still needs.
        const quint32 barrier = inFlight_.empty() ? 0xFFFFFFFFu : *inFlight_.begin();
        for (const auto& [no, r] : records) {
          if (no >= barrier || int(batch.size()) >= kMaxBatch) break;
          batch.push_back(r);
        }
      }
      if (batch.empty()) break;
      marker = QStringLiteral("3");
      upload(client, info, batch, sent);
      // lsln costs two disk syncs (its file and its folder), so a long
      // queue writes it once per interval rather than once per batch; the
      // pass ends with it. What a crash catches unsettled is sent again,
      // and the server absorbs it.
      if (plat::clock().nowMs() >= nextSettle) {
        settle(sent, marker);
        nextSettle = plat::clock().nowMs() + kSettleIntervalMs;
      }
      if (plat::clock().nowMs() >= sliceEnd) {
        if (queuedCount() > 0 || waitingOnDiskCount() > 0) immediate_checking = true;
        break;
      }
    }
    settle(sent, marker);
    reloadFromDisk(marker, idsKnown);
    // What was set aside goes again once nothing else waits, so it never
    // holds back the queue.
    if (idsKnown && !terminated_ && queuedCount() == 0 && waitingOnDiskCount() == 0 &&
        setAside_.retryDue())
      retrySetAside(client, info, marker);
  } catch (const std::exception& e) {
    logLine(QStringLiteral("TLogThread: ") + exceptionMessage(e) + QStringLiteral(" (") + marker +
            QStringLiteral(")"));
    // What went out before the failure is done with all the same.
    QString settleMarker;
    try {
      settle(sent, settleMarker);
    } catch (const std::exception& e2) {
      logLine(QStringLiteral("TLogThread: ") + exceptionMessage(e2) + QStringLiteral(" (") +
              settleMarker + QStringLiteral(")"));
    }
  }
}

void TLogThread::forget(quint32 no) {
  std::lock_guard lock(cs);
  records.erase(no);
}

void TLogThread::upload(TJClient& client, const TLogPass& info,
                        const std::vector<TLogRecord>& batch, std::vector<quint32>& sent) {
  if (batch.size() == 1) return uploadRowByRow(client, info, batch, sent);
  try {
    Timed timed(statsMutex_, stats_.uploadUs);
    client.batchInsertStart(QStringLiteral("tbTerminalLog"), QLatin1String(kTerminalLogFields));
    for (const TLogRecord& r : batch) client.batchInsertAdd(WireValue(rowValues(info, r)));
    client.batchInsertApply(kTimeoutS);
  } catch (const EServerError&) {
    // The server refuses the whole request for one row it will not take and
    // does not say which, and may have stored the rows before it. Row by row,
    // a row already there counts as sent and a refusal counts against its
    // own record only.
    {
      std::lock_guard lock(statsMutex_);
      ++stats_.rowByRow;
    }
    return uploadRowByRow(client, info, batch, sent);
  }
  for (const TLogRecord& r : batch) {
    sent.push_back(r.no);
    forget(r.no);
  }
  std::lock_guard lock(statsMutex_);
  ++stats_.batches;
  stats_.rows += qint64(batch.size());
}

void TLogThread::uploadRowByRow(TJClient& client, const TLogPass& info,
                                const std::vector<TLogRecord>& batch, std::vector<quint32>& sent) {
  for (const TLogRecord& r : batch) {
    if (terminated_) return;
    QString refusal;
    if (!sendRow(client, info, r, refusal)) {
      // It stays first in line until the policy lets it go; the rows
      // behind it wait for the next pass.
      if (!refused(r, refusal)) throw EServerError(refusal);
      continue;
    }
    sent.push_back(r.no);
    forget(r.no);
    std::lock_guard lock(statsMutex_);
    ++stats_.rows;
  }
}

void TLogThread::settle(std::vector<quint32>& sent, QString& marker, bool withLost) {
  std::vector<quint32> done;
  {
    std::lock_guard lock(cs);
    unsettled_.insert(sent.begin(), sent.end());
    sent.clear();
    done.assign(unsettled_.begin(), unsettled_.end());
    if (withLost)
      for (quint32 no : lost_)
        if (lostAnnounced_.count(no)) done.push_back(no);
  }
  if (done.empty()) return;
  // lsln before the files: a crash between the two re-sends a few records
  // (the server absorbs them), where the other order could hand their
  // numbers out again after a restart and lose new events as "duplicates".
  // Once for many records rather than per record, since each write syncs the disk.
  // Never backwards: a stale older record sent late must not lower it.
  marker = QStringLiteral("4");
  try {
    writeLastSent(*std::max_element(done.begin(), done.end()));
  } catch (const Exception& e) {
    // A full disk. The files stay, since with lsln behind they are what
    // keeps their numbers from being given out again after a restart; they
    // are not sent again meanwhile, and the queue goes on. Said once.
    if (e.message() != settleFailure_)
      logLine(QStringLiteral("TLogThread: ") + e.message() + QStringLiteral(" (4)"));
    settleFailure_ = e.message();
    return;
  }
  settleFailure_.clear();
  marker = QStringLiteral("5");
  {
    Timed timed(statsMutex_, stats_.removeUs);
    for (quint32 no : done)
      ::unlink(QFile::encodeName(log_dir + QLatin1Char('/') + TLogRecord::fileNameOf(no)));
  }
  std::lock_guard lock(cs);
  for (quint32 no : done) {
    unsettled_.erase(no);
    lost_.erase(no);
  }
}

QString TLogThread::keepUnsaved(const TLogRecord& r) {
  records.emplace(r.no, r);
  immediate_checking = true;
  unsaved_.insert(r.no);
  return holdNumber(log_dir, r.no);
}

void TLogThread::saveUnsaved() {
  // The records are copied under the lock and written without it: a write
  // costs syncs, and add() on the main thread must not wait for them.
  std::vector<TLogRecord> pending;
  {
    std::lock_guard lock(cs);
    for (auto it = unsaved_.begin(); it != unsaved_.end();) {
      const auto r = records.find(*it);
      // Sent (its held number goes with the settled files) or set aside.
      if (r == records.end()) {
        it = unsaved_.erase(it);
        continue;
      }
      pending.push_back(r->second);
      ++it;
    }
  }
  for (const TLogRecord& r : pending) {
    try {
      r.saveToFile(log_dir);
    } catch (const Exception&) {
      return;  // the disk is full still
    }
    std::lock_guard lock(cs);
    // Set aside meanwhile: its file in the queue would be sent again.
    if (!unsaved_.count(r.no) || !records.count(r.no)) {
      ::unlink(QFile::encodeName(log_dir + QLatin1Char('/') + TLogRecord::fileNameOf(r.no)));
      continue;
    }
    unsaved_.erase(r.no);
  }
}

void TLogThread::announceLost() {
  std::vector<quint32> lost;
  {
    std::lock_guard lock(cs);
    for (quint32 no : lost_)
      if (lostAnnounced_.insert(no).second) lost.push_back(no);
  }
  if (lost.empty()) return;
  // One event for all of them: on a disk that stays full, each notice is
  // itself held in memory only, and one per number would multiply.
  const QString text = QStringLiteral(
                           "Не записаны на диск до закрытия программы события № %1; "
                           "те из них, что не дошли до сервера, потеряны")
                           .arg(numberRanges(lost));
  logLine(QStringLiteral("TLogThread: ") + text);
  add(evInformation, text);
}

void TLogThread::writeLastSent(quint32 newest) {
  const quint32 last = std::max(last_sent_, newest);
  {
    Timed timed(statsMutex_, stats_.lastSentUs);
    plat::writeFileAtomic(last_sent_rec_no_file_name, QByteArray::number(last));
  }
  last_sent_ = last;
}

void TLogThread::reloadFromDisk(QString& marker, bool uploading) {
  marker = QStringLiteral("7");
  bool known;
  {
    std::lock_guard lock(cs);
    known = !waiting_.empty();
  }
  // Until the files known to wait are all loaded, nothing new can have
  // appeared that add() did not note; after that a listing finds any file
  // whose load failed for a while, or that came from outside.
  if (!known) {
    plat::tryMakeFolderPath(log_dir);
    marker = QStringLiteral("8");
    TNumberShift moving;
    {
      std::lock_guard lock(cs);
      moving = moving_;
    }
    std::vector<quint32> nos = listQueue(moving);
    marker = QStringLiteral("9");
    std::lock_guard lock(cs);
    nos.insert(nos.end(), waiting_.begin(), waiting_.end());  // added meanwhile
    std::sort(nos.begin(), nos.end());
    nos.erase(std::unique(nos.begin(), nos.end()), nos.end());
    std::erase_if(nos, [&](quint32 no) {
      return records.count(no) != 0 || unsettled_.count(no) || lost_.count(no);
    });
    waiting_.assign(nos.begin(), nos.end());
  }
  marker = QStringLiteral("10");
  loadWaiting();
  marker = QStringLiteral("12");
  // More waiting than fits in memory: the next pass follows at once, unless
  // nothing can be uploaded yet, which would only spin.
  if (uploading && waitingOnDiskCount() > 0) immediate_checking = true;
}

void TLogThread::waitForWork() {
  const qint64 deadline = plat::clock().nowMs() + kPassIntervalMs;
  std::unique_lock lock(cs);
  plat::waitUntilMs(wake_, lock, deadline, [this] { return terminated_ || immediate_checking; });
}
