#pragma once
// One event of the kiosk's ledger and its file, and the machine's error codes.
//
// Each event is one small text file in "Log/" under the data folder, named by
// its 10-digit sequence number, as earlier versions wrote and read them.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <vector>

// Event kinds the kiosk queues.
enum TEventId : int {
  evInformation = 1,
  evProgramStarted = 32,
  evProgramStopped = 33,
  evUserAction = 42,
  evUnitSold = 46,  // one event per unit, with its payment source
  evPaymentError = 47,
  evEquipmentError = 51,
  evEquipmentErrorsCleared = 52,
  evBarcodeNotFound = 201,
};

// Payment sources of a sale event.
enum TCreditSource : int {
  csCard = 2,
  csIdentityCard = 4,
  csSBP = 7,
  csYandexBadge = 8,
};

// One queued event. The optional values are null QVariants when absent.
struct TLogRecord {
  quint32 no = 0;  // the number this kiosk gave it; the back office may see it plus an offset
  QDateTime dt;    // local time, whole seconds (what the file keeps)
  int event_id = 0;
  QString descr;
  QVariant creditSource_id;   // int
  QVariant amount;            // double, roubles
  QVariant cell;              // int
  QVariant nomenclature_id;   // int
  QVariant cardProject_id;    // int
  QVariant card_no;           // text
  QVariant loyaltySystem_id;  // int
  QVariant loayalty_card_no;  // text
  QVariant discount;          // double, roubles

  // A record of now, without its number; line breaks in the texts become
  // blanks, since the file keeps one value per line.
  static TLogRecord create(int event_id, const QString& descr, const QVariant& creditSource_id = {},
                           const QVariant& amount = {}, const QVariant& cell = {},
                           const QVariant& nomenclature_id = {},
                           const QVariant& cardProject_id = {}, const QVariant& card_no = {},
                           const QVariant& loyaltySystem_id = {},
                           const QVariant& loayalty_card_no = {}, const QVariant& discount = {});

  // The file's text: 12 lines, CR LF, in windows-1251, or in UTF-8 behind its
  // byte-order mark when windows-1251 lacks a character of the record. Older
  // files of 11 lines (no discount) still load.
  QByteArray toFileBytes() const;
  // Parses a record file. Raises EConvertError when the name is not a record
  // number or a line does not hold what its position requires.
  static TLogRecord fromFileBytes(const QString& fileName, const QByteArray& bytes);
  // The file name of a number: 10 digits, zero-padded.
  static QString fileNameOf(quint32 no);
  // Whether a name is a record's: ten digits that fit 32 bits.
  static bool isFileName(const QString& name);
};

// What the coffee-machine supervision knows, for the error codes of a kiosk
// that drives its own coffee machine.
struct TCarimaliEvaState {
  qint64 msSinceStart = 0;
  qint64 msSinceLastExchange = 0;
  bool noWater = false;
  bool noCoffee = false;
  bool trayFull = false;
  int bunkerErrorCode = 0;
};

// The machine's error flags, as the main form keeps them.
struct TVmState {
  bool no_pos_terminal = false;
  bool no_coffee_vm = false;   // the payment module's machine does not answer
  int coffee_vm_err_code = 0;  // the payment module's error code

  // The error-code text sent to the back office ("ZM1\rZM3_5"); empty when all
  // is well. carimali is null unless the kiosk drives a coffee machine itself.
  QString getEvaErrorCodes(const TCarimaliEvaState* carimali = nullptr) const;
};

// "1–3, 5, 7–20000": runs of consecutive numbers as ranges, so that a notice
// of thousands of numbers stays a line.
QString eventNumberRanges(std::vector<quint32> numbers);
