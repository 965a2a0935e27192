#include "kiosk/update/ProgramCheck.h"

#include <elf.h>
#include <sys/wait.h>

#include <QFile>
#include <QList>
#include <optional>
#include <vector>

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

// Reads them from the header of file, open for reading, every field within
// what was read; nothing when the file has no whole ELF header, and fault
// says why.
std::optional<ElfTarget> readElfTarget(QFile& f, QString* fault) {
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

// A program header: what the loader takes from where in the file.
struct Segment {
  quint64 type = 0;
  quint64 offset = 0;
  quint64 size = 0;  // bytes in the file
};

QString segmentName(quint64 type) {
  switch (type) {
    case PT_LOAD:
      return QStringLiteral("PT_LOAD");
    case PT_DYNAMIC:
      return QStringLiteral("PT_DYNAMIC");
    default:
      return QStringLiteral("PT_INTERP");
  }
}

// The program headers of f, each segment that the loader reads lying whole
// within the file; nothing otherwise, and fault says why. A file cut short
// or with absurd numbers in its header would be started and fail, or worse.
std::optional<std::vector<Segment>> readSegments(QFile& f, const ElfTarget& t, QString* fault) {
  const bool is64 = t.elfClass == ELFCLASS64;
  const quint64 phSize = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  // The kernel's own bound: 64 KiB of program headers at most.
  constexpr quint64 kMaxHeaders = 64 * 1024;
  const quint64 fileSize = quint64(f.size()), tableSize = t.phnum * phSize;
  quint64 tableEnd = 0;
  if (t.phentsize != phSize)
    *fault = QStringLiteral("заголовок сегмента в %1 байт, а не в %2").arg(t.phentsize).arg(phSize);
  else if (t.phnum == 0 || t.phnum == PN_XNUM || tableSize > kMaxHeaders)
    *fault = QStringLiteral("заголовков сегментов %1").arg(t.phnum);
  else if (__builtin_add_overflow(t.phoff, tableSize, &tableEnd) || tableEnd > fileSize)
    *fault = QStringLiteral("заголовки сегментов за концом файла");
  if (!fault->isEmpty()) return std::nullopt;
  const QByteArray ph = f.seek(qint64(t.phoff)) ? f.read(qint64(tableSize)) : QByteArray();
  if (quint64(ph.size()) != tableSize) {
    *fault = QStringLiteral("файл не читается");
    return std::nullopt;
  }
  const qsizetype word = is64 ? 8 : 4;
  const size_t offsetAt = is64 ? offsetof(Elf64_Phdr, p_offset) : offsetof(Elf32_Phdr, p_offset);
  const size_t sizeAt = is64 ? offsetof(Elf64_Phdr, p_filesz) : offsetof(Elf32_Phdr, p_filesz);
  std::vector<Segment> segments;
  bool loads = false;
  for (qsizetype at = 0; at < ph.size(); at += qsizetype(phSize)) {
    const Segment s{field(ph, at, 4, t.byteOrder),
                    field(ph, at + qsizetype(offsetAt), word, t.byteOrder),
                    field(ph, at + qsizetype(sizeAt), word, t.byteOrder)};
    quint64 end = 0;
    const bool read = s.type == PT_LOAD || s.type == PT_DYNAMIC || s.type == PT_INTERP;
    if (read && (__builtin_add_overflow(s.offset, s.size, &end) || end > fileSize)) {
      *fault = QStringLiteral("сегмент %1 за концом файла").arg(segmentName(s.type));
      return std::nullopt;
    }
    loads = loads || s.type == PT_LOAD;
    segments.push_back(s);
  }
  if (!loads) {
    *fault = QStringLiteral("нет загружаемых сегментов");
    return std::nullopt;
  }
  return segments;
}

// A position-independent file (ET_DYN) is a program or a library, and both
// can be started. The loader marks a program DF_1_PIE, a static one
// included, which has no interpreter; a program linked before that mark has
// an interpreter and no library name (DT_SONAME). A library is never run:
// one with an entry point of its own (the C library) would say anything,
// and any other crashes.
bool positionIndependentProgram(QFile& f, const ElfTarget& t,
                                const std::vector<Segment>& segments) {
  const qsizetype word = t.elfClass == ELFCLASS64 ? 8 : 4;
  constexpr quint64 kMaxDynamic = 1024 * 1024;
  bool interpreter = false;
  Segment dynamic;
  for (const Segment& s : segments) {
    interpreter = interpreter || s.type == PT_INTERP;
    if (s.type == PT_DYNAMIC) dynamic = s;
  }
  if (dynamic.size == 0 || dynamic.size > kMaxDynamic || !f.seek(qint64(dynamic.offset)))
    return interpreter;
  const QByteArray entries = f.read(qint64(dynamic.size));
  bool named = false;
  for (qsizetype at = 0; at + 2 * word <= entries.size(); at += 2 * word) {
    const quint64 tag = field(entries, at, word, t.byteOrder);
    if (tag == DT_NULL) break;
    if (tag == DT_FLAGS_1 && (field(entries, at + word, word, t.byteOrder) & DF_1_PIE)) return true;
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
    QFile running(QStringLiteral("/proc/self/exe"));
    QString ignored;
    return running.open(QIODevice::ReadOnly) ? readElfTarget(running, &ignored) : std::nullopt;
  }();
  if (!self) return QStringLiteral("не удалось прочитать заголовок этой программы");
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("файл не читается");
  QString fault;
  const std::optional<ElfTarget> t = readElfTarget(f, &fault);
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
  // Whole, for a fixed-address program as for a position-independent one.
  const std::optional<std::vector<Segment>> segments = readSegments(f, *t, &fault);
  if (!segments) return fault;
  if (t->type == ET_DYN && !positionIndependentProgram(f, *t, *segments))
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
