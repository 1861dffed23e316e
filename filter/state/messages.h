// SPDX-License-Identifier: Apache-2.0
// Standard error as the spooler reads it: one message per line. Message lines ("ERROR: ",
// "WARNING: ", "PAGE: ", ...) start lines of their own, and every diagnostic text, which the
// filter writes without a prefix and often without a line end, leaves as a "DEBUG: " line.
#pragma once

#include <string_view>

// Replaces stderr with a stream that frames what it is given line by line. A write that starts
// with a spooler prefix, or continues a message line still open, is a message: it passes as it
// is, and the text after its last line feed waits for the rest of its line. Any other write is a
// diagnostic text: each of its lines goes out at once behind "DEBUG: " with a line end of its
// own (blank lines are left out). Whatever reaches descriptor 2 therefore always ends at a line
// end, so the lines of any other writer on the descriptor start lines too. Every
// stdio writer and perror pass through it; the stream's own lock orders the threads. Unbuffered,
// like the stderr it replaces.
void installMessageWriter();

// Ends the open message line, if any, and writes it. For the ends of the process that bypass
// stdio's exit.
void flushMessageWriter();

// Writes `text` as a diagnostic text, each of its lines (ended by a line feed or a carriage
// return) behind "DEBUG: " whatever it starts with, in one piece however long it is: for texts
// that carry what a job's submitter chose, such as its options, title or user name.
void writeDiagnosticText(std::string_view text);

// True when `text` starts with one of the spooler's message prefixes.
bool startsSpoolerMessage(const char* text, unsigned long length);
