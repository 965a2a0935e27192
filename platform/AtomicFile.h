#pragma once
// Atomic replacement of the files the kiosk must not lose.
//
// A kept file is replaced only by a complete copy that is on the disk: the
// new bytes go to a temporary file in the same folder, every write, the
// fsync and the close are checked, and only then is the temporary renamed
// over the old file and the folder synced. Any failure removes the temporary
// file and leaves the old file as it was, byte for byte.
//
// Written with plain system calls on purpose: Qt 6.4's QSaveFile::commit()
// reports success after its final flush failed (a full disk), and renames the
// short temporary file over the good one.

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

namespace plat {

// Who may read a file written here, and the folders made for it.
enum class FileAccess {
  // A new file gets the usual mode (0666 less the umask) and a replaced one
  // keeps the mode it had; folders made for it get 0777 less the umask.
  Usual,
  // The owner alone: the file is 0600 whatever the mode of the file it
  // replaces, and every folder made for it is 0700. For files that hold a
  // secret (the settings, with the back office's login and password).
  OwnerOnly,
};

// Creates folder with every missing parent; those made here get the mode of
// access. An existing folder is left as it is. Each folder made is durable
// when this returns: its parent is synced, so a file put into it later is not
// lost with the folder's own entry at a power cut. A folder that a
// SingleInstanceLock holds is never made again (see holdFolder). Raises
// EFileError naming the folder that could not be made and why.
void makeFolderPath(const QString& folder, FileAccess access = FileAccess::Usual);
// The same for callers that carry on without the folder (the next write into
// it raises): false instead of the error.
bool tryMakeFolderPath(const QString& folder, FileAccess access = FileAccess::Usual) noexcept;

// The folder that a running copy holds the one-copy guard on (the data
// folder) must be found, never made: once it is removed or renamed aside, a
// folder made in its place is a new one, which a second copy can lock while
// this copy goes on writing into it. While held, makeFolderPath and every
// writer raise "No such file or directory" for it instead. Any thread.
void holdFolder(const QString& folder);
void releaseFolder(const QString& folder);

// Removes, in folder and every folder below it (symlinks are not followed),
// the temporary files that writers of processes no longer running left
// behind: a crash, a kill or a power cut in the middle of a replacement. A
// temporary of another live process is its write in flight and stays, and so
// does anything that is not named as this writer names its temporaries. Call
// it before this process writes into folder (at the start, under the one-copy
// guard): temporaries under this process's own number count as left behind,
// since a number comes back after a restart. Returns the files removed.
int removeStaleTemporaries(const QString& folder);

// One replacement of a kept file, written piece by piece (a download) or at
// once (writeFileAtomic). Nothing is visible at path until commit() returns;
// an object destroyed without a successful commit removes its temporary file.
// Every failure raises EFileError: "Cannot create file \"path\". reason" when
// the folder or the temporary file cannot be made, "Cannot write file
// \"path\". reason" for any later step, with the system's reason ("No space
// left on device"). After a failure the object is spent: the old file is
// untouched and the temporary file gone.
class AtomicFile {
 public:
  // Makes missing parent folders and the temporary file beside path.
  explicit AtomicFile(const QString& path, FileAccess access = FileAccess::Usual);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes to the temporary file; a short write is retried, and one
  // that makes no progress raises.
  void write(const char* data, qint64 size);
  void write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }
  // Gives the new file the permission bits mode (as chmod) in place of those
  // it would get; a copy of a program keeps it a program.
  void setPermissions(unsigned mode);
  // fsync and close the temporary file, rename it over path, fsync the
  // folder. A failure before the rename leaves the old file; a failure of
  // the folder's fsync after it raises too, though path then holds the new
  // bytes, since they cannot be known to survive a power cut.
  void commit();

  // The two halves of commit() for callers that sync later or in groups.
  // sync(): the temporary file's bytes go to the disk (fsync); nothing is
  // visible at path yet. replace(): close and rename over path, without
  // syncing the folder: after it the new file survives a crash of the
  // program, and a power cut only once its bytes (sync(), or syncFile) and
  // the folder (syncFolder) are on the disk. Both raise as commit() does.
  void sync();
  void replace();

  const QString& path() const { return path_; }

 private:
  // Removes the temporary file and raises "Cannot <step> file ...".
  [[noreturn]] void fail(const QString& step, int error);
  void discard();

  QString path_;
  QByteArray finalName_;  // encoded name of the file replaced (a symlink's target)
  QByteArray tmp_;        // encoded name of the temporary file; empty once gone
  int fd_ = -1;
};

// Replaces path with bytes through an AtomicFile: the old file or the new,
// never part of one, and never the new one short. Raises EFileError as
// AtomicFile does.
void writeFileAtomic(const QString& path, const QByteArray& bytes,
                     FileAccess access = FileAccess::Usual);

// Replaces path with bytes as writeFileAtomic does, but syncs nothing: the
// new file is whole at once and survives a crash of the program; the caller
// makes it durable later (syncFile, then syncFolder), off the thread that
// must not wait for the disk. Raises EFileError as AtomicFile does.
void writeFileWhole(const QString& path, const QByteArray& bytes,
                    FileAccess access = FileAccess::Usual);

// Replaces several files as one step: every new copy is written and synced,
// then all are renamed, then each folder is synced once (n + folders syncs
// instead of 2n). A copy that cannot be written keeps its old file; the others
// still take their new bytes, and the first failure is raised afterwards.
void writeFilesAtomic(const std::vector<std::pair<QString, QByteArray>>& files,
                      FileAccess access = FileAccess::Usual);

// Renames from to to (same file system; an existing to is replaced) and
// syncs to's folder, so the entry survives a power cut. Never copies: a
// failed rename raises EFileError "Cannot write file \"to\". reason" and
// leaves both names as they were.
void renameFileDurably(const QString& from, const QString& to);

// Puts the file's bytes on the disk (fsync); false when that failed.
bool syncFile(const QString& path);
// Puts the entries of the folder that holds path on the disk (fsync of the
// folder): a rename or a new file is only there for good after this.
bool syncFolderOf(const QString& path);
// The same for the folder itself.
bool syncFolderAt(const QString& folder);

}  // namespace plat
