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
