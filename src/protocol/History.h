#pragma once

// Hands every finished job's history line to whoever shows the history (the status
// pages register here at start-up; the protocol layer knows nothing about them).
//
// The line has the words of a line of logDir/sessions, without the newline: date,
// time, user, two durations, size in bytes, job kind, result and, when asked for,
// the four project texts, blanks inside a word written as "_". As user word the
// status history wants the client's own name and address (clientUserExtra + "@" +
// peerName, blanks as "_") rather than the account id of the file.
using JobRecordListener = void (*)(const char* line);
void setJobRecordListener(JobRecordListener listener);

// Calls the registered listener, if any, with one line.
void announceJobRecord(const char* line);

// Puts the history lines of the jobs a stop of the server cut short (their drives'
// notes, Server::noteJobStarted) into logDir/sessions, with the result
// "cut_by_a_server_stop"; called at start-up before the history is read. Returns how many.
int recordCutJobs();
