#pragma once
// The ledger's journal, "ledger.journal" in the data folder: what was added to
// the ledger and may not be on the disk in files of its own yet.
//
// Every event, and every sale with its events and what it adds to the
// counters, is appended on the thread that adds it, in one write and with no
// sync: a crash of the program then loses nothing that was added, and the
// thread that answers the customer never waits for the disk. The ledger's disk
// thread syncs the journal before it writes the events' files and the
// counters file, and once those are on the disk the journal goes (release).
// Nothing in it is ever rewritten, so a power cut can tear only what was being
// appended, never what was on the disk before.
//
// One entry a line, each ending in a checksum of its own, so a damaged line
// costs only itself:
//
//   base  <tab> the counters file's lines   what the sales add to (before the first sale)
//   sale  <tab> time <tab> kopecks <tab> units <tab> first number <tab> its count's lines
//   event <tab> number <tab> the record file's bytes
//
// Texts are in base64; a sale's line comes before the lines of its events.
//
// The journal also keeps the counters file's lines as they are once every sale
// appended is counted (counters()): the ledger writes the counters file from
// them. A full disk is met with a little room kept beside the journal (a file
// of allocated blocks that is given up when an append finds no space).
//
// Thread-safe: append() takes the journal's own lock for its one write; the
// sync runs without it.

#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <vector>

#include "kiosk/ledger/LogRecord.h"

// The file names in the data folder.
inline constexpr const char* kLedgerJournalFile = "ledger.journal";
inline constexpr const char* kLedgerRoomFile = "counters.room";
inline constexpr qint64 kLedgerRoomBytes = 64 * 1024;
// The journal of the version before, which held sales only; read at the start.
inline constexpr const char* kOldSaleJournalFile = "counters.sale";

// What a journal left by an earlier run holds.
struct TJournalReplay {
  bool found = false;
  std::vector<TLogRecord> events;  // every event that reads whole, in order
  // The counters after the sales that read whole; none when no sale did, or
  // when what they add to cannot be read.
  std::optional<QStringList> counters;
  int sales = 0;  // sales whose count reads whole
  // A sale whose count cannot be read: what could be made out of it.
  struct TDamagedSale {
    QString time;               // empty when unknown
    std::optional<qint64> kop;  // the amount, when known
  };
  std::vector<TDamagedSale> damagedSales;
  // Numbers of events that a damaged or torn line held: reported unless the
  // queue holds them whole.
  std::vector<quint32> damagedEvents;
  // Damaged lines of which nothing could be made out.
  int unreadableLines = 0;
  // The counters' base could not be read: the sales' counts are not restored.
  bool baseDamaged = false;
};

class TLedgerJournal {
 public:
  explicit TLedgerJournal(const QString& dataFolder);
  ~TLedgerJournal();
  TLedgerJournal(const TLedgerJournal&) = delete;
  TLedgerJournal& operator=(const TLedgerJournal&) = delete;

  // The counters file's lines before any sale of this run is added.
  void setCounters(const QStringList& lines);
  // The counters file's lines with every sale appended counted.
  QStringList counters() const;

  // Appends the numbered records and, for a sale, what it adds to the
  // counters (delta lines of the counters file's shape; none for plain
  // events). The counters take the sale whatever the disk does. Returns why
  // the journal could not take it, empty when it did.
  QString append(const std::vector<TLogRecord>& records, const QStringList* delta);
  // Appends made so far.
  quint64 mark() const;
  // On the disk thread: what was appended goes to the disk. False when the
  // sync failed.
  bool sync();
  // On the disk thread: everything appended up to mark is on the disk in its
  // own files and the counters file; the journal goes unless more came since
  // or it is kept (keep()).
  void release(quint64 mark);
  // A journal of an earlier run whose contents could not all be put in
  // place: it stays for the next start, whatever is appended to it now.
  void keep();

  // At the start: what the journals of earlier runs hold (this version's and
  // the one before's), and their removal once it is in place.
  static TJournalReplay read(const QString& dataFolder);
  static void remove(const QString& dataFolder);

  // Makes the room for the next journal when there is none (at the start,
  // and once a journal went).
  void keepRoom();

 private:
  const QString path_;
  const QString folder_;
  mutable std::mutex m_;
  int fd_ = -1;
  bool gone_ = false;          // the file of fd_ was removed (release)
  bool folderSynced_ = false;  // the file's entry is on the disk
  bool baseWritten_ = false;
  bool kept_ = false;
  quint64 appended_ = 0;
  QStringList counters_;
};
