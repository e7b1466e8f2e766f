#pragma once
// The engine log: leveled messages to standard error or to one file per day, and the
// log-message event.
#include <exception>
#include <string>
#include <string_view>

namespace eng {

enum class LogType { Error, Assert, Warning, Log, Exception };

const char* LogTypeName(LogType type) noexcept;

// Handlers of the log-message event: (message, stack trace, type). Plain functions, so that
// removing a handler finds the very registration that was added.
using LogHandler = void (*)(const std::string& message, const std::string& stackTrace, LogType type);

namespace enginelog {

// Writes one message; any thread. Goes to standard error (coloured on a terminal unless NO_COLOR
// is set). For a message written on the main thread the event is raised synchronously, before
// this returns; for a message of another thread it is raised on the main thread when that next
// drains its queue, the messages of other threads in the order they were written (at most 1000
// wait; more are counted and reported as one warning).
void Write(LogType type, std::string_view message, std::string_view stackTrace = {});
// Writes a copy of a line that the program's own log already holds (its copy to the engine log):
// to the output like Write, and its event is raised only on the main thread, synchronously, where
// the log that is writing the line recognises it. A copy written on another thread is never
// carried over to the main thread: the line is already in the program's log.
void WriteEcho(LogType type, std::string_view message);
// Writes a failure as an exception message: the type, "Exception:" and the text
// ("std::runtime_error Exception: boom"; "<type>: <text>" when the type's name holds
// "Exception"), with `where` as its stack trace.
void WriteException(std::exception_ptr error, std::string_view where = {});

// Main thread. Add appends a registration; Remove drops the last registration of that handler.
void AddHandler(LogHandler handler);
void RemoveHandler(LogHandler handler);
int HandlerCount(LogHandler handler);

// Output switch (tests and the headless console quiet the stream): true by default.
void SetOutputEnabled(bool enabled);
// Any thread. Output to one file per local day in `folder` instead of standard error when folder
// is non-empty ("" goes back to standard error). The files are named as the console's day files,
// YEAR-MONTH-DAY.log without leading zeros ("2026-12-3.log"), and follow their rules:
//   - each message goes to the file of the local day at which it is written, the clock
//     (eng::clock) read under the output's lock, so no message is lost or misfiled at midnight;
//   - files of days seven or more days back (a name that is a calendar date, any extension; a
//     regular file or a link to one, the link alone removed) are deleted by this call and when
//     the first message of a new day is written; other names are left alone;
//   - the folder is created when missing; the day's path is opened for appending, so a
//     symbolic link there is followed and a device written in place; a file removed or replaced
//     at the path is created again with the next message.
// A message that cannot go to its file (the folder cannot be made, a full disk) goes to standard
// error instead, after one line there saying why per run of such failures. Never throws.
void SetOutputFolder(const std::string& folder);

}  // namespace enginelog

// A readable name for the dynamic type of a failure ("std::runtime_error").
std::string ExceptionTypeName(const std::exception_ptr& error);
std::string ExceptionMessage(const std::exception_ptr& error);

}  // namespace eng
