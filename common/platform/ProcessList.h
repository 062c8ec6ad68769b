// The running instances of a command's program, as the server's "Single" handling of
// external processes finds and ends them: found through /proc and ended through pidfds,
// so that a process id reused in the meantime is never signalled.
//
// A process is an instance of a command, whatever its other arguments, when
//   - the command names an interpreter (the program's file name, or that of the file its
//     path leads to, version digits aside, is one of sh, bash, dash, zsh, ksh, mksh,
//     fish, python, pypy, perl, ruby, node, nodejs, php, lua, luajit, tclsh, wish,
//     Rscript, java, awk, gawk, mawk: python3.11 is python) and names a script: its first
//     argument that names an existing file (a relative one taken in the command's
//     working folder). The process's program file (/proc/<pid>/exe) is that interpreter
//     and the first word of its command line after the interpreter that names an
//     existing file (taken in the process's working folder) is that script. An
//     interpreter command that names no existing file matches the interpreter run with
//     exactly the command's arguments. So `python3 a.py` never matches `python3 -c ...`
//     or `python3 b.py`, and `python3 a.py 1` matches `python3 -u a.py 2`;
//   - otherwise, when the program is a script ("#!" on its first line): the process is
//     the interpreter its "#!" line names running it: the first word of its command line
//     after the interpreter is the script's path, or the second one when the first is an
//     option ("-..."), as a "#!" line with an option runs it;
//   - otherwise its program file is the program.
// Paths are compared once resolved (links, "..", a relative path against its working
// folder), so the same program under another folder never matches, nor does an editor or
// a viewer that has the script open, nor an interpreter that runs another script with the
// script's path among its later arguments.
//
// Only processes of the calling user (same effective user id) are considered; the
// calling process itself never is. Safe to call from any thread; an object is only read
// after its construction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korva {

// The longest command line (/proc/<pid>/cmdline) read; a process with a longer one is
// never taken to run an interpreter's script.
constexpr size_t MaxCommandLineBytes = 64 * 1024;

class TProgramInstances {
 public:
  // Program: the command's program (made absolute against the working folder of this
  // process); Arguments: the command's arguments; WorkingFolder: the folder the command
  // runs in, against which a relative script argument is taken.
  TProgramInstances(const std::string& Program, const std::vector<std::string>& Arguments,
                    const std::string& WorkingFolder);

  // The file name of what the instances run: the script of an interpreter command that
  // names one, else the program.
  std::string Name() const;
  // The ids of the user's running instances.
  std::vector<pid_t> Find() const;
  // Ends process Pid with SIGKILL when it is still an instance (checked after its handle
  // is opened, so the signal reaches that very process), together with the processes of
  // the group it leads (what it started and did not move elsewhere), and waits up to
  // Milliseconds for Pid to go. True when Pid was ended.
  bool Terminate(pid_t Pid, unsigned Milliseconds) const;

 private:
  bool Runs(pid_t Pid) const;
  bool RunsInterpreterCommand(pid_t Pid, const std::string& ProgramFile) const;
  bool RunsScript(pid_t Pid, const std::string& ProgramFile) const;

  std::string FProgram;  // resolved
  // The command names an interpreter: FScript is the resolved script it names (empty:
  // none; then FArguments must equal the process's).
  bool FInterpreter = false;
  std::string FScript;
  std::vector<std::string> FArguments;
  // The program is a "#!" script: the base names of the words of its "#!" line (the
  // interpreter, its option, or the program env looks up).
  std::vector<std::string> FScriptInterpreters;
};

}  // namespace korva
