// Where the lines the library and the socket unit show on the console go,
// below both, so a front end that must never wait on its console can take
// them into its own writer.
#ifndef RAVLYN_BASE_CONSOLE_H
#define RAVLYN_BASE_CONSOLE_H

// The stream a console line is meant for.
enum { RAVLYN_CONSOLE_OUT = 1, RAVLYN_CONSOLE_ERR = 2 };

// Sets the writer every later ravlynConsoleLine goes to (null: the default,
// which writes the line to standard output or standard error at once and may
// wait there). The writer takes one line without its line end. Any thread.
void ravlynSetConsoleWriter(void (*writer)(int stream, const char *line));

// Shows one line (without its line end) on RAVLYN_CONSOLE_OUT or
// RAVLYN_CONSOLE_ERR through the writer set. Any thread.
void ravlynConsoleLine(int stream, const char *line);

#endif
