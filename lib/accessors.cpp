// Record accessors and callback slots (stub until implemented).
#include "ravlyn.h"

void initializeGlobals(ravlynGlobals *) {}
void printConfigFileValues() {}
void restartConnection() {}
void setSourceURLCallback(ravlynGlobals *, ravlynCallback) {}
void setDestURLCallback(ravlynGlobals *, ravlynCallback) {}
void setServerStatusCallback(ravlynGlobals *, ravlynCallback) {}
void setGeneralStatusCallback(ravlynGlobals *, ravlynCallback) {}
void setWriteBytesCallback(ravlynGlobals *, ravlynCallback) {}
void setServerTypeCallback(ravlynGlobals *, ravlynCallback) {}
void setServerNameCallback(ravlynGlobals *, ravlynCallback) {}
void setStreamTypeCallback(ravlynGlobals *, ravlynCallback) {}
void setBitrateCallback(ravlynGlobals *, ravlynCallback) {}
void setVUCallback(ravlynGlobals *, ravlynVUCallback) {}
void reportStatus(ravlynGlobals *, ravlynCallback, const char *) {}
int getReconnectFlag(ravlynGlobals *) { return 0; }
int getReconnectSecs(ravlynGlobals *) { return 0; }
long getWritten(ravlynGlobals *) { return 0; }
void setWritten(ravlynGlobals *, long) {}
void setAutoConnect(ravlynGlobals *, int) {}
FILE* getSaveFileP(ravlynGlobals *) { return nullptr; }
int getLiveRecordingSetFlag(ravlynGlobals *) { return 0; }
bool getLiveRecordingFlag(ravlynGlobals *) { return false; }
void setLiveRecordingFlag(ravlynGlobals *, bool) {}
int getLiveInSamplerate(ravlynGlobals *) { return 0; }
void setLiveInSamplerate(ravlynGlobals *, int) {}
int getOggFlag(ravlynGlobals *) { return 0; }
char* getServerDesc(ravlynGlobals *) { return nullptr; }
char* getSourceURL(ravlynGlobals *) { return nullptr; }
void setSourceURL(ravlynGlobals *, const char *) {}
int getIsConnected(ravlynGlobals *) { return 0; }
int getCurrentSamplerate(ravlynGlobals *) { return 0; }
int getCurrentBitrate(ravlynGlobals *) { return 0; }
int getCurrentChannels(ravlynGlobals *) { return 0; }
long getVUShow(ravlynGlobals *) { return 0; }
void setVUShow(ravlynGlobals *, long) {}
long getLastXWindow(ravlynGlobals *) { return 0; }
void setLastXWindow(ravlynGlobals *, long) {}
long getLastYWindow(ravlynGlobals *) { return 0; }
void setLastYWindow(ravlynGlobals *, long) {}
long getLastDummyXWindow(ravlynGlobals *) { return 0; }
void setLastDummyXWindow(ravlynGlobals *, long) {}
long getLastDummyYWindow(ravlynGlobals *) { return 0; }
void setLastDummyYWindow(ravlynGlobals *, long) {}
int getSaveAsWAV(ravlynGlobals *) { return 0; }
void setSaveAsWAV(ravlynGlobals *, int) {}
char* getCurrentRecordingName(ravlynGlobals *) { return nullptr; }
void setCurrentRecordingName(ravlynGlobals *, const char *) {}
int getFrontEndType(ravlynGlobals *) { return 0; }
void setFrontEndType(ravlynGlobals *, int) {}
int getReconnectTrigger(ravlynGlobals *) { return 0; }
void setReconnectTrigger(ravlynGlobals *, int) {}
char* getLockedMetadata(ravlynGlobals *) { return nullptr; }
int getLockedMetadataFlag(ravlynGlobals *) { return 0; }
void setLockedMetadataFlag(ravlynGlobals *, int) {}
char* getSaveDirectory(ravlynGlobals *) { return nullptr; }
int getSaveDirectoryFlag(ravlynGlobals *) { return 0; }
void setSaveDirectoryFlag(ravlynGlobals *, int) {}
char* getgLogFile(ravlynGlobals *) { return nullptr; }
void setgLogFile(ravlynGlobals *, const char *) {}
char* getConfigFileName(ravlynGlobals *) { return nullptr; }
void setConfigFileName(ravlynGlobals *, const char *) {}
void setForceStop(ravlynGlobals *, int) {}
char* getCurrentlyPlaying(ravlynGlobals *) { return nullptr; }
char* getWindowsRecordingDevice(ravlynGlobals *) { return nullptr; }
void setWindowsRecordingDevice(ravlynGlobals *, const char *) {}
int getLAMEJointStereoFlag(ravlynGlobals *) { return 0; }
void setLAMEJointStereoFlag(ravlynGlobals *, int) {}
void setOggEncoderText(ravlynGlobals *, const char *) {}
void setSourceDescription(ravlynGlobals *, const char *) {}
