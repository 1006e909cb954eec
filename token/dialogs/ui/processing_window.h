// Dialog 5002: the modeless "processing" window, at most one per process.
#ifndef VELK_DIALOGS_UI_PROCESSING_WINDOW_H
#define VELK_DIALOGS_UI_PROCESSING_WINDOW_H

namespace ylvane {

// Shows the window, centred and without title bar; a window already shown
// is kept. Call on the GUI thread.
void showProcessingWindow();
// Destroys the shown window, if any. Call on the GUI thread.
void destroyProcessingWindow();
bool processingWindowShown();

}  // namespace ylvane

#endif
