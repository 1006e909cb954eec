// Programs are started with an explicit argument vector, never through a
// shell, so no text given to them can change what runs.
#ifndef VELK_PLATFORM_APP_SPAWN_H
#define VELK_PLATFORM_APP_SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace velk::process {

// Starts program (a path; with no '/' it is looked up in PATH) with argv[0]
// = program and then args. 0 with *pid set, else the errno of the failure.
int Spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid);

// Opens a URL or a folder with the desktop's handler (xdg-open) and does
// not wait for it. 0 when the handler started.
int OpenWithDesktop(const std::string& url_or_folder);

// Waits for a child started by Spawn; its exit status (0..255), or -1 when
// it ended by a signal or the wait failed.
int WaitExit(pid_t pid);

}  // namespace velk::process

#endif
