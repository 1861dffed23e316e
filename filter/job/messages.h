// Standard error as the spooler reads it: every message line ("ERROR: ", "WARNING: ", "PAGE: ",
// ...) must start a line of its own, while many diagnostic texts end without a line feed.
#pragma once

// Replaces stderr with a stream that holds back the text after the last line feed it was given
// and ends that text with a line feed when the next write starts a spooler message. Whatever
// reaches descriptor 2 therefore always ends at a line end, so the lines of other writers on the
// descriptor (the converter) start lines too. Every stdio writer and perror pass through it; the
// stream's own lock orders the threads. Unbuffered, like the stderr it replaces.
void installMessageWriter();

// Writes the held-back text as it is. For the ends of the process that bypass stdio's exit.
void flushMessageWriter();

// True when `text` starts with one of the spooler's message prefixes.
bool startsSpoolerMessage(const char* text, unsigned long length);
