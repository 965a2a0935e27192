/*
 * Owns the kiosk's worker threads and stops them. requestStop only asks seven of them to
 * terminate, while stopAll asks first, then stops or releases every worker and leaves the event
 * log for last.
 */
#include "kiosk/MainWorkers.h"

#include "kiosk/Audit.h"
#include "kiosk/BackgroundThreads.h"
#include "kiosk/CoffeeSupervision.h"
#include "kiosk/ConfigLoadThread.h"
#include "kiosk/DevicesDiscovery.h"
#include "kiosk/LogThread.h"
#include "kiosk/PushThread.h"
#include "kiosk/SoftwareUpdate.h"

TMainWorkers::TMainWorkers() = default;

// stopAll leaves four workers stopped but still owned; they are released here in this order.
TMainWorkers::~TMainWorkers() {
  stopAll();
  devicesDiscoveryThread.reset();
  carimaliInitializationThread.reset();
  configLoad.reset();
  eventLog.reset();
}

void TMainWorkers::requestStop() {
  if (eventLog) eventLog->terminate();
  if (uploadingThread) uploadingThread->terminate();
  if (trevaloThread) trevaloThread->terminate();
  if (wallpaperThread) wallpaperThread->terminate();
  if (charmBarThread) charmBarThread->terminate();
  if (configLoad) configLoad->terminate();
  if (softwareUpdate) softwareUpdate->terminate();
}

void TMainWorkers::stopAll() {
  // Every terminate request goes out before anything is stopped or released, and configLoad and
  // eventLog are stopped only after the other workers are released.
  requestStop();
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
