#pragma once
// A downloaded program shows that it runs on this machine before it takes
// the running one's place: started with an argument of its own, it loads its
// libraries and answers with its version, within a time limit. A file that
// came whole can still be cut short, built for another machine or missing a
// library; swapped in, it would leave the kiosk without a program.
//
// Nothing is started before its header says that it is a program for this
// machine. The back-office link only scrambles: whoever poses as the back
// office on the shop's network chooses the file, and a script or a program
// for another machine must never be run, made executable or put in place.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>

// The argument the program answers with its version, before it opens a window.
inline constexpr const char* kVersionArgument = "--version";
// How long a program may take to answer (plat::clock()).
inline constexpr int64_t kProgramCheckMs = 20'000;

// What this program answers: "vekta <version>" and a line end.
QByteArray versionAnswer();

// Why file is not a program for this machine, from its ELF header and
// program headers alone; empty when it is one: the class, byte order and
// machine of the running program, the type of a program (fixed or
// position-independent, never a shared library), and whole: program headers
// of their size, a sane number of them, within the file, and each segment
// that the loader reads from the file (PT_LOAD, PT_DYNAMIC, PT_INTERP)
// within it too. The file is only read.
QString programFileFault(const QString& file);

struct TProgramCheck {
  bool runs = false;
  QString version;  // when it runs
  QString reason;   // when it does not: why, for the log and the back office
};

// Runs file with kVersionArgument (never through a shell); the caller has
// looked at its header first (programFileFault). It runs when it
// ends by itself with code 0 and the first line of its standard output is
// the answer of a program of this system; what it says on standard error
// does not matter then. A program still running after limitMs of
// plat::clock(), or when abort() becomes true, is killed.
TProgramCheck checkProgramRuns(const QString& file, const std::function<bool()>& abort,
                               int64_t limitMs = kProgramCheckMs);
