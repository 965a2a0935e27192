/*
 * Shuts down the main form's workers. requestStop signals each one to end without waiting, and
 * stopAll then waits for or frees them group by group. The destructor runs stopAll first and only
 * afterwards frees the objects that stopAll keeps, so none of them is destroyed while still
 * running.
 */
#include "kiosk/main/MainWorkers.h"

#include "kiosk/ledger/Audit.h"
#include "kiosk/workers/BackgroundThreads.h"
#include "kiosk/workers/CoffeeSupervision.h"
#include "kiosk/config/ConfigLoadThread.h"
#include "kiosk/workers/DevicesDiscovery.h"
#include "kiosk/ledger/LogThread.h"
#include "kiosk/workers/PushThread.h"
#include "kiosk/update/SoftwareUpdate.h"

TMainWorkers::TMainWorkers() = default;

TMainWorkers::~TMainWorkers() {
  stopAll();
  devicesDiscoveryThread.reset();
  carimaliInitializationThread.reset();
  configLoad.reset();
  eventLog.reset();
}

void TMainWorkers::requestStop() {
  // A pointer is null when its worker was never created, and such workers are skipped here and in
  // stopAll.
  if (eventLog) eventLog->terminate();
  if (uploadingThread) uploadingThread->terminate();
  if (trevaloThread) trevaloThread->terminate();
  if (wallpaperThread) wallpaperThread->terminate();
  if (charmBarThread) charmBarThread->terminate();
  if (configLoad) configLoad->terminate();
  if (softwareUpdate) softwareUpdate->terminate();
}

void TMainWorkers::stopAll() {
  requestStop();
  // This comes after requestStop so that these waits overlap with the other workers that are
  // already winding down.
  if (devicesDiscoveryThread) devicesDiscoveryThread->stop();
  if (carimaliInitializationThread) carimaliInitializationThread->stop();
  trevaloThread.reset();
  uploadingThread.reset();
  wallpaperThread.reset();
  charmBarThread.reset();
  softwareUpdate.reset();
  if (configLoad) configLoad->stop();
  if (eventLog) eventLog->stop();
}
