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

// The fields of an ELF header that say where a file runs, and where its
// program headers lie.
struct ElfTarget {
  uchar elfClass = 0;
  uchar byteOrder = 0;
  quint16 type = 0;
  quint16 machine = 0;
  quint64 phoff = 0;
  quint16 phentsize = 0;
  quint16 phnum = 0;
};

// The unsigned field of n bytes at at in b, in the byte order given; 0 when
// it does not lie wholly within b.
quint64 field(const QByteArray& b, qsizetype at, qsizetype n, uchar byteOrder) {
  if (at < 0 || at + n > b.size()) return 0;
  quint64 v = 0;
  for (qsizetype i = 0; i < n; ++i)
    v |= quint64(uchar(b[at + i])) << 8 * (byteOrder == ELFDATA2LSB ? i : n - 1 - i);
  return v;
}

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
  const auto half = [&](size_t at) { return quint16(field(h, qsizetype(at), 2, t.byteOrder)); };
  t.type = half(offsetof(Elf64_Ehdr, e_type));
  t.machine = half(offsetof(Elf64_Ehdr, e_machine));
  const bool is64 = t.elfClass == ELFCLASS64;
  t.phoff = is64 ? field(h, offsetof(Elf64_Ehdr, e_phoff), 8, t.byteOrder)
                 : field(h, offsetof(Elf32_Ehdr, e_phoff), 4, t.byteOrder);
  t.phentsize = half(is64 ? offsetof(Elf64_Ehdr, e_phentsize) : offsetof(Elf32_Ehdr, e_phentsize));
  t.phnum = half(is64 ? offsetof(Elf64_Ehdr, e_phnum) : offsetof(Elf32_Ehdr, e_phnum));
  return t;
}

// A position-independent file (ET_DYN) is a program or a library, and both
// can be started. The loader marks a program DF_1_PIE, a static one
// included, which has no interpreter; a program linked before that mark has
// an interpreter and no library name (DT_SONAME). A library is never run:
// one with an entry point of its own (the C library) would say anything,
// and any other crashes.
bool positionIndependentProgram(const QString& file, const ElfTarget& t) {
  const bool is64 = t.elfClass == ELFCLASS64;
  const qsizetype word = is64 ? 8 : 4;
  // The kernel's own bounds: headers of its size, 64 KiB of them at most.
  constexpr qsizetype kMaxHeaders = 64 * 1024, kMaxDynamic = 1024 * 1024;
  const qsizetype phSize = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  QFile f(file);
  if (t.phentsize != phSize || qsizetype(t.phnum) * phSize > kMaxHeaders ||
      !f.open(QIODevice::ReadOnly) || !f.seek(qint64(t.phoff)))
    return false;
  const QByteArray ph = f.read(qsizetype(t.phnum) * phSize);
  bool interpreter = false;
  quint64 dynamicAt = 0, dynamicSize = 0;
  for (qsizetype at = 0; at + phSize <= ph.size(); at += phSize) {
    const quint64 type = field(ph, at, 4, t.byteOrder);
    interpreter = interpreter || type == PT_INTERP;
    if (type != PT_DYNAMIC) continue;
    dynamicAt =
        field(ph, at + (is64 ? offsetof(Elf64_Phdr, p_offset) : offsetof(Elf32_Phdr, p_offset)),
              word, t.byteOrder);
    dynamicSize =
        field(ph, at + (is64 ? offsetof(Elf64_Phdr, p_filesz) : offsetof(Elf32_Phdr, p_filesz)),
              word, t.byteOrder);
  }
  if (dynamicSize == 0 || dynamicSize > kMaxDynamic || !f.seek(qint64(dynamicAt)))
    return interpreter;
  const QByteArray dynamic = f.read(qint64(dynamicSize));
  bool named = false;
  for (qsizetype at = 0; at + 2 * word <= dynamic.size(); at += 2 * word) {
    const quint64 tag = field(dynamic, at, word, t.byteOrder);
    if (tag == DT_NULL) break;
    if (tag == DT_FLAGS_1 && (field(dynamic, at + word, word, t.byteOrder) & DF_1_PIE)) return true;
    named = named || tag == DT_SONAME;
  }
  return interpreter && !named;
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
  if (t->type == ET_DYN && !positionIndependentProgram(file, *t))
    return QStringLiteral("разделяемая библиотека, а не программа");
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
