#include "kiosk/update/ProgramCheck.h"

#include <elf.h>
#include <sys/wait.h>

#include <QFile>
#include <QList>
#include <optional>

#include "platform/Clock.h"
#include "platform/Common.h"
#include "platform/ConsoleRunner.h"
#include "platform/Exception.h"

namespace {

constexpr char kAnswerPrefix[] = "vekta ";
// Enough of what a failing program printed to say why (the loader's message).
constexpr qsizetype kReasonOutput = 300;

QString firstLine(const QByteArray& output) {
  const QByteArray line = output.left(output.indexOf('\n')).trimmed();
  return QString::fromUtf8(line.left(kReasonOutput));
}

// The program's own words, when it said any.
QString withOutput(const QString& text, const QByteArray& output) {
  const QString said = QString::fromUtf8(output.trimmed().left(kReasonOutput)).simplified();
  return said.isEmpty() ? text : text + QStringLiteral(": ") + said;
}

// The fields of an ELF header that say where a file runs.
struct ElfTarget {
  uchar elfClass = 0;
  uchar byteOrder = 0;
  quint16 type = 0;
  quint16 machine = 0;
};

// Reads them from file's header, every field within what was read; nothing
// when the file has no whole ELF header, and fault says why.
std::optional<ElfTarget> readElfTarget(const QString& file, QString* fault) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) {
    *fault = QStringLiteral("файл не читается");
    return std::nullopt;
  }
  const QByteArray h = f.read(sizeof(Elf64_Ehdr));
  if (h.size() < EI_NIDENT || !h.startsWith(QByteArray(ELFMAG, SELFMAG))) {
    *fault = QStringLiteral("нет заголовка ELF");
    return std::nullopt;
  }
  ElfTarget t;
  t.elfClass = uchar(h[EI_CLASS]);
  t.byteOrder = uchar(h[EI_DATA]);
  const qsizetype whole = t.elfClass == ELFCLASS64   ? qsizetype(sizeof(Elf64_Ehdr))
                          : t.elfClass == ELFCLASS32 ? qsizetype(sizeof(Elf32_Ehdr))
                                                     : 0;
  if (whole == 0 || h.size() < whole ||
      (t.byteOrder != ELFDATA2LSB && t.byteOrder != ELFDATA2MSB)) {
    *fault = QStringLiteral("заголовок ELF неполон или повреждён");
    return std::nullopt;
  }
  // e_type and e_machine lie at the same offsets in both classes.
  static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type) &&
                offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));
  const auto half = [&](size_t at) {
    const quint16 a = uchar(h[qsizetype(at)]), b = uchar(h[qsizetype(at) + 1]);
    return quint16(t.byteOrder == ELFDATA2LSB ? a | b << 8 : a << 8 | b);
  };
  t.type = half(offsetof(Elf64_Ehdr, e_type));
  t.machine = half(offsetof(Elf64_Ehdr, e_machine));
  return t;
}

int bits(uchar elfClass) {
  return elfClass == ELFCLASS64 ? 64 : 32;
}

}  // namespace

QString programFileFault(const QString& file) {
  // This machine is what the running program was built for.
  static const std::optional<ElfTarget> self = [] {
    QString ignored;
    return readElfTarget(QStringLiteral("/proc/self/exe"), &ignored);
  }();
  if (!self) return QStringLiteral("не удалось прочитать заголовок этой программы");
  QString fault;
  const std::optional<ElfTarget> t = readElfTarget(file, &fault);
  if (!t) return fault;
  if (t->elfClass != self->elfClass)
    return QStringLiteral("программа на %1 бит, а нужна на %2")
        .arg(bits(t->elfClass))
        .arg(bits(self->elfClass));
  if (t->byteOrder != self->byteOrder) return QStringLiteral("другой порядок байт");
  if (t->machine != self->machine)
    return QStringLiteral("программа для машины %1, а нужна для %2")
        .arg(t->machine)
        .arg(self->machine);
  if (t->type != ET_EXEC && t->type != ET_DYN)
    return QStringLiteral("файл ELF типа %1, а не программа").arg(t->type);
  return {};
}

QByteArray versionAnswer() {
  return QByteArray(kAnswerPrefix) + GetAppVersion().toUtf8() + '\n';
}

TProgramCheck checkProgramRuns(const QString& file, const std::function<bool()>& abort,
                               int64_t limitMs) {
  TProgramCheck result;
  const int64_t deadline = plat::clock().nowMs() + limitMs;
  bool timedOut = false;
  const auto stopped = [&] {
    if (abort && abort()) return true;
    timedOut = plat::clock().nowMs() >= deadline;
    return timedOut;
  };
  bool started = false;
  int status = -1;
  // The answer is read from the standard output alone: a loader's warning or
  // a preloaded library's message on standard error must not refuse a
  // program that runs. Both say why one that does not run failed.
  QByteArray answer, errors;
  try {
    answer = plat::runConsoleCommandRaw({file, QLatin1String(kVersionArgument)}, stopped, QString(),
                                        &started, &status, &errors);
  } catch (const Exception& e) {
    result.reason =
        timedOut ? QStringLiteral("не ответила за %1 с").arg(limitMs / 1000) : e.message();
    return result;
  }
  const QByteArray output = errors.trimmed().isEmpty() ? answer : errors + '\n' + answer;
  if (!started) {
    result.reason = QStringLiteral("не запускается");
  } else if (status == -1) {
    result.reason = timedOut ? QStringLiteral("не ответила за %1 с").arg(limitMs / 1000)
                             : QStringLiteral("прервана");
  } else if (WIFSIGNALED(status)) {
    result.reason = withOutput(
        QStringLiteral("завершилась аварийно (сигнал %1)").arg(WTERMSIG(status)), output);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.reason =
        withOutput(QStringLiteral("завершилась с кодом %1").arg(WEXITSTATUS(status)), output);
  } else {
    const QString line = firstLine(answer);
    const QString prefix = QLatin1String(kAnswerPrefix);
    if (!line.startsWith(prefix) || line.size() == prefix.size()) {
      result.reason = withOutput(QStringLiteral("не ответила своей версией"), output);
    } else {
      result.runs = true;
      result.version = line.mid(prefix.size());
    }
  }
  return result;
}
