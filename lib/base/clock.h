// The one clock every deadline and interval of the program is measured on.
// Below the socket unit and the library, so both read the same time.
#ifndef RAVLYN_BASE_CLOCK_H
#define RAVLYN_BASE_CLOCK_H

// Milliseconds on the monotonic clock, from an arbitrary start: for
// deadlines and intervals only, never a date (a change of the wall clock
// does not move it). Any thread, including JACK's; never fails.
long long monotonicMilliseconds();

#endif
