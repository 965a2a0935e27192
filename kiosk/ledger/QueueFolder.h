#pragma once
// The event queue's files on the disk: the folder "Log" of the data folder,
// one file per event waiting for upload (TLogRecord's file), "Log/refused"
// for those the back office keeps refusing (TSetAsidePolicy), "Log/bad" for
// files that can never be read, and "lsln", the number of the last event
// uploaded.
//
// A record file enters "Log" only once its bytes are on the disk: each is
// written to a temporary file beside it (a hidden name, never listed) and
// synced, then the files of a batch are renamed in together and the folder is
// synced once, n + 1 syncs for n records. A power cut leaves a record whole
// or no file under its name, never an empty or zero-filled one.
//
// Not thread-safe by itself. The ledger writes records from its disk thread
// and lists, reads and removes them from its worker; a name enters once, and
// goes only after it was uploaded.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "kiosk/ledger/LogRecord.h"

class TQueueFolder {
 public:
  explicit TQueueFolder(const QString& dataFolder);

  const QString& dir() const { return dir_; }
  QString pathOf(quint32 no) const;
  QString refusedDir() const;

  // At the start: the folder is made, and what earlier versions staged in
  // "Log/.tmp" goes (its events are in the journal, or were never queued).
  void prepare();

  struct TWritten {
    std::vector<bool> written;  // per record: its file is in the folder
    bool durable = true;        // and the folder's entries are on the disk
    QStringList failures;
  };
  // Writes the records' files as one batch. Never raises.
  TWritten write(const std::vector<TLogRecord>& records);

  // The record numbers of the folder, ascending. Other plain files can never
  // be loaded: they are moved to "bad", each told through log.
  std::vector<quint32> list(const std::function<void(const QString&)>& log);
  // The highest number any file of the queue names: in the folder, set
  // aside, or moved to "bad".
  quint32 highestName() const;
  // Whether the queue has the record whole: a file in the folder, or set
  // aside, that reads as a record.
  bool holdsWhole(quint32 no) const;

  // Moves a file of the folder to "bad". False when it cannot.
  bool moveAside(const QString& name);
  void remove(const std::vector<quint32>& numbers);
  // Writes r's file into "refused", durably, under a free name. False when
  // the disk does not take it.
  bool writeAside(const TLogRecord& r);

  // An empty file under the number of an event whose file could not be
  // written. It needs no data block, so a full disk takes it; it keeps the
  // number from coming back after a restart and tells the next start that
  // the event may be lost. Returns why it could not be made, empty when it was.
  QString holdNumber(quint32 no);

  // lsln: the last number uploaded; 0 when unknown.
  quint32 lastSent() const;
  // Raises EFileError.
  void writeLastSent(quint32 no);

  // The whole of a small file; false when it cannot be read.
  static bool readWhole(const QString& path, QByteArray& out);

 private:
  const QString dir_;
  const QString lastSentPath_;
};
