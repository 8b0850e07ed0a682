// Archive internals reachable from the tests; not part of the library's interface.
#ifndef RAVLYN_ARCHIVE_INTERNAL_H
#define RAVLYN_ARCHIVE_INTERNAL_H

#include <stdint.h>
#include <time.h>

#include "ravlyn.h"

// Largest WAV data size: the RIFF size (data + 36) must fit 32 bits, and the
// data stays whole frames.
#define RAVLYN_WAV_DATA_LIMIT ((int64_t)0xFFFFFFD8)

// A name taken by an earlier archive gets "_2", "_3", ... up to this copy.
#define RAVLYN_MAX_ARCHIVE_COPIES 999

// Builds the archive file name for the local time `when`: the description,
// "_", the asctime text cleaned up, "_<copy>" when copy is 2 or more, and the
// extension. The description is cut so the name stays a valid file name
// within cap. With ArchiveNameTemplate set, the template (strftime fields,
// {name} for the description, cleaned the same way) takes the place of the
// description and the time. Returns 1, or 0 when nothing sensible fits.
int buildArchiveName(ravlynGlobals *g, const struct tm *when, int copy, char *name, size_t cap);

// The archive's file name extension: ".wav" for WAV archives, else the
// selected codec's (its row's); empty when none is selected. Cut to cap.
void archiveExtension(const ravlynGlobals *g, char *ext, size_t cap);

// The first boundary after `now` of a local clock divided into periods of
// `minutes` (above 0) counted from local midnight: on the hour for 60, on
// the quarter hour for 15. A minute is 60 s unless a test shortened it.
time_t ravlynNextArchiveSplit(time_t now, int minutes);

// Test hooks: the WAV data size at which an archive rolls over to a new file
// (0 restores the format's limit) and the interval between header refreshes
// in milliseconds (negative restores the default).
void setWavDataLimitForTests(int64_t limit);
void setWavRefreshIntervalForTests(long milliseconds);
// Test hook: the seconds in ArchiveSplitMinutes' minute, so a split test
// runs in seconds (0 or less restores the program's 60); returns the value
// now in effect. The program takes it from RAVLYN_TEST_SPLIT_MINUTE_SECONDS.
long setArchiveSplitMinuteForTests(long seconds);

#endif
