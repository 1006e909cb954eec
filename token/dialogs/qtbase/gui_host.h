// Where a library's dialog runs. A host may run a QApplication on the
// calling thread (the key manager), on another thread, or not at all (a
// plain process that loaded a provider); the dialog goes to the thread that
// owns the QApplication, and a library in a host without one starts its own
// GUI thread, which lives until the process exits or the library is
// unloaded.
#ifndef VELK_DIALOGS_QTBASE_GUI_HOST_H
#define VELK_DIALOGS_QTBASE_GUI_HOST_H

#include <functional>

namespace velk::qtbase {

// Runs work on the GUI thread and returns when it is done: directly when the
// caller is that thread, else queued to it and waited for. False, with work
// not run, when no widget can be shown here (no usable display, or a host
// that runs only a QCoreApplication) or when the GUI thread ended before the
// work's turn came.
bool runOnGuiThread(const std::function<void()>& work);

}  // namespace velk::qtbase

#endif
