#pragma once
// The one-copy guard of a data folder: an flock held on the folder itself.
// - Every copy that would share the folder's settings, counters and queues
//   looks there, whatever its session, user or runtime folder.
// - The kernel drops the lock with the process however it ends (a crash,
//   kill -9), so nothing left on disk stops the next start.
// - No file is made, so a disk without a free block or inode does not stop a
//   start either.

#include <QString>

namespace plat {

class SingleInstanceLock {
 public:
  // folder: the data folder; made (owner only) when missing.
  explicit SingleInstanceLock(const QString& folder);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this object holds the lock now (taken here or before); false
  // when another holder has it (another process, or another object of this
  // one). Raises EFileError naming the folder and why when the folder can be
  // neither made nor opened: then nothing is known about another copy.
  bool tryLock();
  void unlock();
  bool isLocked() const { return fd_ >= 0; }
  const QString& folderPath() const { return folder_; }

  // While locked, no writer of this process makes the folder again
  // (plat::holdFolder): once it is gone from its path, nothing of this copy
  // lands in a folder made there later, which another copy may lock.
  //
  // False when the folder's path no longer names the folder this lock holds:
  // it was removed, or renamed aside and made again (a restore from a
  // backup), or replaced through a symlink. Another copy can then take the
  // guard on what the path names now, so this copy must end. Only that
  // evidence counts: a path that cannot be looked at for another reason (a
  // fault of the disk) answers true. True when not locked.
  bool namesLockedFolder() const;
  // A path that reaches the folder this lock holds, wherever it went (while
  // locked; empty otherwise): where this copy may still report that it lost
  // its folder. Gone for good when the folder was removed.
  QString lockedFolderPath() const;

 private:
  QString folder_;
  int fd_ = -1;
};

// Whether some holder has an flock on the file or folder at path. Makes
// nothing: false when there is nothing at path or it cannot be opened.
bool lockHeld(const QString& path);

// The runtime folder: XDG_RUNTIME_DIR when set and present, else /tmp.
QString runtimeFolder();

}  // namespace plat
