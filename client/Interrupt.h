#pragma once

// Ctrl-C while talking to the server: the handler only notes it and wakes the waiting
// reader through a pipe, so that a running job can be cancelled in an orderly way.
namespace interrupt {
void install();
// Readable once Ctrl-C was pressed (and stays readable); -1 before install().
int fd();
bool requested();
// How many times Ctrl-C was pressed.
int count();
// Empties the pipe (count() keeps every press), so that it wakes only at the next one.
void drain();
} // namespace interrupt
